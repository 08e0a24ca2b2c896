// Helpers shared by the loader tests: a temporary directory, a byte writer for building capture
// files, and a guard that switches the process time zone for the length of a test.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace loadertest {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "segscope-loader-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    priv_Path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(priv_Path, ec);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  std::string file(const std::string &name) const { return (priv_Path / name).string(); }

private:
  std::filesystem::path priv_Path;
};

inline void WriteFile(const std::string &path, const std::vector<std::uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Appends integers in a chosen byte order.
class ByteWriter {
public:
  explicit ByteWriter(bool bigEndian = false) : priv_Big(bigEndian) {}
  ByteWriter &u8(std::uint8_t v) {
    Bytes.push_back(v);
    return *this;
  }
  ByteWriter &u16(std::uint16_t v) { return put(v, 2); }
  ByteWriter &u32(std::uint32_t v) { return put(v, 4); }
  ByteWriter &u64(std::uint64_t v) { return put(v, 8); }
  // Little-endian regardless of the writer's byte order (magic numbers as the readers see them).
  ByteWriter &le32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) Bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  ByteWriter &bytes(const std::vector<std::uint8_t> &b) {
    Bytes.insert(Bytes.end(), b.begin(), b.end());
    return *this;
  }
  ByteWriter &fill(std::size_t n, std::uint8_t v) {
    Bytes.insert(Bytes.end(), n, v);
    return *this;
  }
  std::vector<std::uint8_t> Bytes;

private:
  ByteWriter &put(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) {
      const int shift = priv_Big ? 8 * (n - 1 - i) : 8 * i;
      Bytes.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    return *this;
  }
  bool priv_Big;
};

// Sets TZ for its lifetime and restores the previous setting afterwards.
class ScopedTimeZone {
public:
  explicit ScopedTimeZone(const char *tz) {
    if (const char *old = std::getenv("TZ")) priv_Old = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (priv_Old)
      setenv("TZ", priv_Old->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone &) = delete;
  ScopedTimeZone &operator=(const ScopedTimeZone &) = delete;

private:
  std::optional<std::string> priv_Old;
};

// Offset of local time from UTC in minutes at a POSIX time, as the C library reports it.
inline long LocalOffsetMinutes(std::int64_t unixSeconds) {
  const auto t = static_cast<time_t>(unixSeconds);
  std::tm tmLocal{};
  localtime_r(&t, &tmLocal);
  return tmLocal.tm_gmtoff / 60;
}

} // namespace loadertest
