// pcapng loader throughput: a large pcapng file written once into the temporary directory is read
// the way the run reads it (batches, every frame taken and released). Reports frames per second
// and MB/s. The file has one section with one Ethernet interface (nanosecond time stamps) and
// enhanced packet blocks of mixed lengths, every eighth one with a flags option; a second file
// holds the same packets in a big-endian section.
#include "bench_read_capture.h"
#include "loader/tracefile_utils.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::int64_t kFrames = 1'000'000;

struct BenchFile {
  std::string path;
  std::int64_t size = 0;
};

class Out {
public:
  explicit Out(bool big) : priv_Big(big) {}
  void u16(std::uint16_t v) { put(v, 2); }
  void u32(std::uint32_t v) { put(v, 4); }
  std::vector<char> bytes;

private:
  void put(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<char>(v >> (priv_Big ? 8 * (n - 1 - i) : 8 * i)));
  }
  bool priv_Big;
};

BenchFile MakeFile(bool big) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "segscope-bench-pcapng-XXXXXX").string();
  const int fd = mkstemp(tmpl.data());
  if (fd < 0) std::abort();
  close(fd);
  static std::vector<std::string> toRemove;
  if (toRemove.empty())
    std::atexit([] {
      for (const auto &p : toRemove) std::remove(p.c_str());
    });
  toRemove.push_back(tmpl);

  static const std::uint32_t sizes[] = {60, 66, 590, 1514, 54, 1066, 1514, 74};
  std::ofstream file(tmpl, std::ios::binary | std::ios::trunc);
  Out out(big);
  out.bytes.reserve(64 << 20);
  // Section header without options, then the interface with if_tsresol 9.
  out.u32(0x0A0D0D0A), out.u32(28), out.u32(0x1A2B3C4D), out.u16(1), out.u16(0), out.u32(0xFFFFFFFF),
      out.u32(0xFFFFFFFF), out.u32(28);
  out.u32(1), out.u32(32), out.u16(1), out.u16(0), out.u32(262'144), out.u16(9), out.u16(1);
  out.bytes.push_back(9), out.bytes.push_back(0), out.bytes.push_back(0), out.bytes.push_back(0);
  out.u32(0), out.u32(32);
  std::uint64_t nanos = 1'700'000'000ULL * 1'000'000'000ULL;
  for (std::int64_t i = 0; i < kFrames; ++i) {
    const std::uint32_t len = sizes[i % 8];
    const std::uint32_t padded = (len + 3) & ~3u;
    const bool flags = i % 8 == 0;
    const std::uint32_t total = 32 + padded + (flags ? 12 : 0);
    out.u32(6), out.u32(total), out.u32(0);
    out.u32(static_cast<std::uint32_t>(nanos >> 32)), out.u32(static_cast<std::uint32_t>(nanos));
    out.u32(len), out.u32(len);
    for (std::uint32_t k = 0; k < padded; ++k) out.bytes.push_back(k < len ? static_cast<char>(i + k) : 0);
    if (flags) out.u16(2), out.u16(4), out.u32(1), out.u32(0);
    out.u32(total);
    nanos += 10'000;
    if (out.bytes.size() > (60 << 20)) {
      file.write(out.bytes.data(), static_cast<std::streamsize>(out.bytes.size()));
      out.bytes.clear();
    }
  }
  file.write(out.bytes.data(), static_cast<std::streamsize>(out.bytes.size()));
  file.close();
  return {tmpl, static_cast<std::int64_t>(std::filesystem::file_size(tmpl))};
}

const BenchFile &File(bool big) {
  static const BenchFile little = MakeFile(false);
  if (!big) return little;
  static const BenchFile bigFile = MakeFile(true);
  return bigFile;
}

// Reads the whole file (see ReadCaptureFile).
void ReadFile(benchmark::State &state, bool big, bool touchBytes) {
  const BenchFile &f = File(big);
  ReadCaptureFile(state, f.path, f.size, touchBytes);
}

void BM_LoadPcapng(benchmark::State &state) { ReadFile(state, false, false); }
void BM_LoadPcapngBigEndian(benchmark::State &state) { ReadFile(state, true, false); }
void BM_LoadPcapngAndReadEveryByte(benchmark::State &state) { ReadFile(state, false, true); }

} // namespace

BENCHMARK(BM_LoadPcapng)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LoadPcapngBigEndian)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LoadPcapngAndReadEveryByte)->Unit(benchmark::kMillisecond)->MinTime(2.0);
