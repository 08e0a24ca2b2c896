// Helpers shared by the loader tests: a temporary directory, a byte writer for building capture
// files, and a guard that switches the process time zone for the length of a test.
#pragma once

#include "base/base_exceptions.h"
#include "loader/class_traceloader.h"
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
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

inline std::vector<std::uint8_t> ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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

// Builds a pcap file: the header in the chosen byte order, then records. Magic is given as the
// standard-order value (0xA1B2C3D4, 0xA1B2CD34 modified, 0xA1B23C4D nanoseconds); a big-endian
// writer turns it into the swapped variant as a reader sees it.
class PcapBuilder {
public:
  explicit PcapBuilder(bool bigEndian = false, std::uint32_t magic = 0xA1B2C3D4, std::uint32_t linkType = 1,
                       std::uint16_t major = 2, std::uint16_t minor = 4)
      : W(bigEndian), priv_Modified(magic == 0xA1B2CD34) {
    W.u32(magic).u16(major).u16(minor).u32(0).u32(0).u32(262144).u32(linkType);
  }
  // A record; captureLength/wireLength override the header fields (default: the data size).
  PcapBuilder &record(std::uint32_t seconds, std::uint32_t fraction, const std::vector<std::uint8_t> &data,
                      std::int64_t captureLength = -1, std::int64_t wireLength = -1) {
    const auto size = static_cast<std::uint32_t>(data.size());
    W.u32(seconds).u32(fraction);
    W.u32(captureLength < 0 ? size : static_cast<std::uint32_t>(captureLength));
    W.u32(wireLength < 0 ? size : static_cast<std::uint32_t>(wireLength));
    if (priv_Modified) W.u32(0).u16(0).u8(0).u8(0);
    W.bytes(data);
    return *this;
  }
  const std::vector<std::uint8_t> &bytes() const { return W.Bytes; }
  ByteWriter W;

private:
  bool priv_Modified;
};

// n bytes counting up from seed.
inline std::vector<std::uint8_t> Payload(std::size_t n, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i);
  return v;
}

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

// True when the loader holds a message with exactly this text.
inline bool HasMessage(const tTraceLoader &loader, const std::string &text) {
  for (const auto &m : loader.MessageList())
    if (m.MessageText == text) return true;
  return false;
}

// The first captured byte of a frame (0 for an empty one): test frames carry their number there.
inline std::uint8_t FirstByte(const tRawFrame &f) { return f.FrameSize() > 0 ? f.Data()[0] : 0; }

// The frames of a whole capture and the error that ended the reading ("" when none).
struct ReadResult {
  std::vector<std::unique_ptr<tRawFrame>> frames;
  std::string error;
};

// Reads the header, then batches until an empty one or an error (at most 1000 batches, so a
// loader that never ends its file fails the test instead of hanging it).
inline ReadResult ReadAllBatches(tTraceLoader &loader) {
  ReadResult r;
  try {
    loader.readTraceFileheader();
    for (int guard = 0; guard < 1000; ++guard) {
      loader.readBatchFromDisk();
      const std::int64_t n = loader.FramesAvailable();
      if (n == 0) break;
      for (std::int64_t i = 1; i <= n; ++i) r.frames.push_back(loader.getRawFrame(i));
    }
  } catch (const EInOutError &e) {
    r.error = e.what();
  }
  return r;
}

// One question to a loader's search for a record start: from From up to To, the answer Expected.
struct RecordStartCase {
  std::int64_t From, To, Expected;
};

// Reading in parts, checked the same way for every format that allows it: each case's search
// for a record start gives its answer, and the records that start from Starts[First] before
// Starts[Last] are read as frames First + 1 ... Last with the sizes Sizes gives them, numbered as
// in the whole file. Returns those frames for further checks.
inline std::vector<std::unique_ptr<tRawFrame>> ExpectReadInParts(tTraceLoader &loader,
                                                               const std::vector<RecordStartCase> &cases,
                                                               const std::vector<std::int64_t> &starts,
                                                               const std::vector<std::size_t> &sizes,
                                                               std::size_t first, std::size_t last) {
  for (const RecordStartCase &c : cases) EXPECT_EQ(loader.FindRecordStart(c.From, c.To), c.Expected) << c.From;
  std::vector<std::unique_ptr<tRawFrame>> frames;
  EXPECT_TRUE(loader.setReadRange(starts[first], starts[last], static_cast<std::int64_t>(first)));
  try {
    for (int guard = 0; guard < 1000; ++guard) {
      loader.readBatchFromDisk();
      const std::int64_t n = loader.FramesAvailable();
      if (n == 0) break;
      for (std::int64_t i = 1; i <= n; ++i) frames.push_back(loader.getRawFrame(i));
    }
  } catch (const EInOutError &e) {
    ADD_FAILURE() << e.what();
  }
  EXPECT_EQ(frames.size(), last - first);
  for (std::size_t k = 0; k < frames.size() && first + k < last; ++k) {
    EXPECT_EQ(frames[k]->FileFrameID(), first + k + 1);
    EXPECT_EQ(frames[k]->FrameSize(), sizes[first + k]);
  }
  return frames;
}

} // namespace loadertest
