// Loader throughput: a large pcap file written once into the temporary directory is read the way
// the run reads it (batches, every frame taken and released). Reports frames per second and MB/s,
// both per CPU second of the process (system time for page faults included), so the figures hold
// on a busy machine too; the Time column shows the elapsed time.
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

void Put32(std::vector<char> &out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// A little-endian microsecond pcap with Ethernet-sized frames of mixed lengths (small ACKs,
// mid-sized and full-sized segments), 10 microseconds apart.
BenchFile MakeFile() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "segscope-bench-loader-XXXXXX").string();
  const int fd = mkstemp(tmpl.data());
  if (fd < 0) std::abort();
  close(fd);
  static std::string toRemove;
  toRemove = tmpl;
  std::atexit([] { std::remove(toRemove.c_str()); });

  static const std::uint32_t sizes[] = {60, 66, 590, 1514, 54, 1066, 1514, 74};
  std::vector<char> out;
  out.reserve(64 << 20);
  std::ofstream file(tmpl, std::ios::binary | std::ios::trunc);
  Put32(out, 0xA1B2C3D4);
  out.push_back(2), out.push_back(0), out.push_back(4), out.push_back(0);
  Put32(out, 0), Put32(out, 0), Put32(out, 262'144), Put32(out, 1);
  std::uint64_t micros = 1'700'000'000ULL * 1'000'000;
  for (std::int64_t i = 0; i < kFrames; ++i) {
    const std::uint32_t len = sizes[i % 8];
    Put32(out, static_cast<std::uint32_t>(micros / 1'000'000));
    Put32(out, static_cast<std::uint32_t>(micros % 1'000'000));
    Put32(out, len), Put32(out, len);
    for (std::uint32_t k = 0; k < len; ++k) out.push_back(static_cast<char>(i + k));
    micros += 10;
    if (out.size() > (60 << 20)) {
      file.write(out.data(), static_cast<std::streamsize>(out.size()));
      out.clear();
    }
  }
  file.write(out.data(), static_cast<std::streamsize>(out.size()));
  file.close();
  return {tmpl, static_cast<std::int64_t>(std::filesystem::file_size(tmpl))};
}

const BenchFile &File() {
  static const BenchFile f = MakeFile();
  return f;
}

// Reads the whole file (see ReadCaptureFile).
void ReadFile(benchmark::State &state, bool touchBytes) {
  const BenchFile &f = File();
  ReadCaptureFile(state, f.path, f.size, touchBytes);
}

void BM_LoadPcap(benchmark::State &state) { ReadFile(state, false); }
void BM_LoadPcapAndReadEveryByte(benchmark::State &state) { ReadFile(state, true); }

} // namespace

BENCHMARK(BM_LoadPcap)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LoadPcapAndReadEveryByte)->Unit(benchmark::kMillisecond)->MinTime(2.0);
