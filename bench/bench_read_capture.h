// Reading a capture file frame by frame through its loader, shared by the benchmarks.
#pragma once

#include "tests/loader/capture_frames.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <numeric>
#include <string>

// Reads the whole file once per iteration; with TouchBytes every captured byte is also read once,
// as a consumer of the frames would. Reports frames/s, MB/s and the frames per iteration.
inline void ReadCaptureFile(benchmark::State &state, const std::string &Path, std::int64_t Size,
                            bool TouchBytes) {
  std::int64_t frames = 0;
  std::uint64_t sum = 0;
  for (auto _ : state) {
    const std::int64_t n = ForEachCaptureFrame(Path, [&](const tRawFrame &frame) {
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
