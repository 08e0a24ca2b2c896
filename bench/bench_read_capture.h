// Reading a capture file frame by frame through its loader, shared by the benchmarks.
#pragma once

#include "base/class_rawframe.h"
#include "loader/class_traceloader.h"
#include "loader/tracefile_utils.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <numeric>
#include <string>

// Hands every frame of the file to Visit, batch by batch; returns the number of frames, or -1
// when the file is not a capture or cannot be opened.
template <typename tVisit> std::int64_t ForEachFrame(const std::string &Path, tVisit &&Visit) {
  std::unique_ptr<tTraceLoader> loader = CreateLoaderForFile(Path, 1, cfUnknown);
  if (!loader || !loader->openFile()) return -1;
  loader->readTraceFileheader();
  std::int64_t frames = 0;
  for (;;) {
    loader->readBatchFromDisk();
    const std::int64_t n = loader->FramesAvailable();
    if (n == 0) break;
    for (std::int64_t i = 1; i <= n; ++i) Visit(*loader->getRawFrame(i));
    frames += n;
  }
  loader->closeFile();
  return frames;
}

// Reads the whole file once per iteration; with TouchBytes every captured byte is also read once,
// as a consumer of the frames would. Reports frames/s, MB/s and the frames per iteration.
inline void ReadCaptureFile(benchmark::State &state, const std::string &Path, std::int64_t Size,
                            bool TouchBytes) {
  std::int64_t frames = 0;
  std::uint64_t sum = 0;
  for (auto _ : state) {
    const std::int64_t n = ForEachFrame(Path, [&](const tRawFrame &frame) {
      if (TouchBytes) sum = std::accumulate(frame.Data(), frame.Data() + frame.FrameSize(), sum);
    });
    if (n < 0) {
      state.SkipWithError("cannot open the bench file");
      return;
    }
    frames += n;
  }
  benchmark::DoNotOptimize(sum);
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["MB/s"] = benchmark::Counter(
      static_cast<double>(Size) * static_cast<double>(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
  state.counters["frames"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
}
