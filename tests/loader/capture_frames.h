// Reading a capture file frame by frame through its loader, for tests and benchmarks.
#pragma once

#include "base/class_rawframe.h"
#include "loader/class_traceloader.h"
#include "loader/tracefile_utils.h"

#include <cstdint>
#include <memory>
#include <string>

// Hands every frame of the file to Visit, batch by batch; returns the number of frames, or -1
// when the file is not a capture or cannot be opened. Loader errors propagate.
template <typename tVisit> std::int64_t ForEachCaptureFrame(const std::string &Path, tVisit &&Visit) {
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
