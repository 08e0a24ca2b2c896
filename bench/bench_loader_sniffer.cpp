// Sniffer CAP and ENC loader throughput: a file of each format written once into the temporary
// directory (200,000 frames of mixed lengths, about 130 MB) is read the way the run reads it (batches,
// every frame taken and released). Reports frames per second and MB/s. A third file is a CAP ring
// buffer whose oldest records lie in the middle of the file.
#include "bench_read_capture.h"
#include "tests/loader/sniffer_test_writer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::int64_t kFrames = 200'000;
constexpr std::uint32_t kSizes[] = {60, 66, 590, 1514, 54, 1066, 1514, 74};

struct BenchFile {
  std::string path;
  std::int64_t size = 0;
};

BenchFile Store(const std::vector<std::uint8_t> &bytes) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "segscope-bench-sniffer-XXXXXX").string();
  const int fd = mkstemp(tmpl.data());
  if (fd < 0) std::abort();
  close(fd);
  static std::vector<std::string> toRemove;
  if (toRemove.empty())
    std::atexit([] {
      for (const auto &p : toRemove) std::remove(p.c_str());
    });
  toRemove.push_back(tmpl);
  std::ofstream(tmpl, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return {tmpl, static_cast<std::int64_t>(bytes.size())};
}

BenchFile MakeCap(bool ring) {
  sniffertest::CapFile::Header h;
  h.FrameCount = static_cast<std::uint32_t>(kFrames);
  sniffertest::CapFile f(h);
  f.Data.reserve(140 << 20);
  const std::vector<std::uint8_t> payload = sniffertest::Packet(1514);
  sniffertest::CapFile::Record r;
  std::size_t oldest = 0;
  for (std::int64_t i = 0; i < kFrames; ++i) {
    if (ring && i == kFrames / 2) oldest = f.Data.size();
    r.Ticks = static_cast<std::uint64_t>(i) * 10;
    r.Data.assign(payload.begin(), payload.begin() + kSizes[i % 8]);
    f.add(r);
  }
  if (ring) { // the newer half was written last and ends where the oldest record begins
    f.setFirstRecord(static_cast<std::uint32_t>(oldest));
    f.setDataEnd(static_cast<std::uint32_t>(oldest));
  }
  return Store(f.Data);
}

BenchFile MakeEnc() {
  sniffertest::EncFile f;
  f.Data.reserve(140 << 20);
  const std::vector<std::uint8_t> payload = sniffertest::Packet(1514);
  sniffertest::EncFile::Frame frame;
  for (std::int64_t i = 0; i < kFrames; ++i) {
    frame.Ticks = static_cast<std::uint64_t>(i) * 12;
    frame.Data.assign(payload.begin(), payload.begin() + kSizes[i % 8]);
    f.frame(frame);
  }
  return Store(f.end().Data);
}

void BM_LoadCAP(benchmark::State &state) {
  static const BenchFile f = MakeCap(false);
  ReadCaptureFile(state, f.path, f.size, false);
}
void BM_LoadCAPRingBuffer(benchmark::State &state) {
  static const BenchFile f = MakeCap(true);
  ReadCaptureFile(state, f.path, f.size, false);
}
const BenchFile &Enc() {
  static const BenchFile f = MakeEnc();
  return f;
}
void BM_LoadENC(benchmark::State &state) { ReadCaptureFile(state, Enc().path, Enc().size, false); }
void BM_LoadENCAndReadEveryByte(benchmark::State &state) { ReadCaptureFile(state, Enc().path, Enc().size, true); }

} // namespace

BENCHMARK(BM_LoadCAP)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LoadCAPRingBuffer)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LoadENC)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LoadENCAndReadEveryByte)->Unit(benchmark::kMillisecond)->MinTime(2.0);
