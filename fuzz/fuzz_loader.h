// Shared driver of the loader fuzz targets: reads a capture held in memory the way the run does
// (header, then batches until one is empty, every frame taken and its bytes touched), then asks
// for single frames by number and by offset. The input is copied into a heap block of exactly its
// size, so AddressSanitizer reports any read past the end of the "file".
//
// EInOutError is how a loader ends the reading of a damaged file and is expected. Any other
// exception (a failed consistency check above all) escapes and counts as a finding, as do
// crashes, sanitizer reports and hangs.
#pragma once

#include "base/base_exceptions.h"
#include "base/class_rawframe.h"
#include "loader/class_traceloader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace fuzzloader {

inline volatile std::uint64_t gSink;

// Every field a consumer of the frame reads, and every captured byte.
inline std::uint64_t TouchFrame(const tRawFrame &Frame) {
  std::uint64_t s = Frame.FrameSize() + Frame.WireSize() + Frame.LinkType() + Frame.InterfaceID();
  const std::uint8_t *p = Frame.Data();
  for (std::uint32_t i = 0; p != nullptr && i < Frame.FrameSize(); ++i) s += p[i];
  s += static_cast<std::uint64_t>(Frame.Ticks()) + Frame.FrameFlags().Value + Frame.DropCount();
  return s;
}

// Runs Step and swallows the I/O error with which a loader reports a damaged file.
template <typename tStep> bool Try(tStep &&Step) {
  try {
    Step();
    return true;
  } catch (const EInOutError &) {
    return false;
  }
}

// A copy of the input that frames and the loader share.
inline std::shared_ptr<std::uint8_t[]> CopyInput(const std::uint8_t *Data, std::size_t Size) {
  std::shared_ptr<std::uint8_t[]> copy(new std::uint8_t[Size]);
  std::memcpy(copy.get(), Data, Size);
  return copy;
}

// Batch reading as the run does it, with a small batch size so batch boundaries are exercised.
// Returns the number of frames read.
inline std::uint64_t ReadAllBatches(tTraceLoader &Loader, std::uint64_t &Sink) {
  std::uint64_t frames = 0;
  if (!Try([&] { Loader.readTraceFileheader(); })) return 0;
  for (bool more = true; more;) {
    more = Try([&] { Loader.readBatchFromDisk(); });
    std::int64_t available = 0;
    if (!Try([&] { available = Loader.FramesAvailable(); }) || available == 0) break;
    for (std::int64_t k = 1; k <= available; ++k) {
      std::unique_ptr<tRawFrame> frame = Loader.getRawFrame(k);
      if (frame) Sink += TouchFrame(*frame);
      ++frames;
    }
  }
  return frames;
}

// Random access on a fresh loader of the same input: the first, a middle and one past the last
// frame by number, and a few offsets taken from the input itself.
template <typename tLoader>
void ReadSingleFrames(const std::shared_ptr<std::uint8_t[]> &Copy, std::size_t Size, std::uint64_t Frames,
                      std::uint64_t &Sink) {
  tLoader loader("fuzz", 1);
  if (!loader.openMemory(Copy.get(), Size, Copy)) return;
  if (!Try([&] { loader.readTraceFileheader(); })) return;
  for (std::uint64_t index : {std::uint64_t{1}, Frames / 2 + 1, Frames + 1}) {
    Try([&] {
      if (auto f = loader.readSingleFrameFromDisk(index)) Sink += TouchFrame(*f);
    });
  }
  const std::int64_t size = static_cast<std::int64_t>(Size);
  for (std::int64_t offset : {std::int64_t{0}, size / 3, size / 2, size - 40, size - 1, size}) {
    Try([&] {
      if (auto f = loader.readSingleFrameByOffset(offset, 1)) Sink += TouchFrame(*f);
    });
  }
}

// Reading in parts as a run on several threads does: the file cut into parts of a few sizes,
// each read from the record start found in it (with the header read first), frame by frame where
// the format allows it, else batch by batch.
inline void ReadInParts(tTraceLoader &Loader, std::size_t Size, std::uint64_t &Sink) {
  if (!Try([&] { Loader.readTraceFileheader(); }) || !Loader.readsInParts()) return;
  const auto size = static_cast<std::int64_t>(Size);
  const std::int64_t first = Loader.Position();
  for (std::int64_t part : {std::int64_t{1}, std::int64_t{7}, size / 5 + 1, size / 2 + 1}) {
    for (std::int64_t start = first; start < size; start += part) {
      const std::int64_t end = std::min(size, start + part);
      Sink += static_cast<std::uint64_t>(Loader.RecordEnd(start) + 1);
      const std::int64_t record = Loader.FindRecordStart(start, end);
      if (record >= 0 && Loader.setReadRange(record, end, 0)) {
        for (bool more = true; more;) {
          std::int64_t visited = 0;
          bool visiting = false;
          more = Try([&] {
            visiting = Loader.readBatchVisiting([&](const tRawFrame &Frame) {
              Sink += TouchFrame(Frame);
              return true;
            }, visited);
          });
          if (visiting || !more) {
            if (visited == 0) break;
            continue;
          }
          more = Try([&] { Loader.readBatchFromDisk(); });
          std::int64_t available = 0;
          if (!Try([&] { available = Loader.FramesAvailable(); }) || available == 0) break;
          for (std::int64_t k = 1; k <= available; ++k)
            if (std::unique_ptr<tRawFrame> frame = Loader.getRawFrame(k)) Sink += TouchFrame(*frame);
        }
      }
      if (part == 1 && start > first + 4096) break; // single-byte parts: the first few thousand only
    }
  }
}

// The whole drive for one loader class; Extra(loader) runs format-specific operations on a third
// loader after its header was read.
template <typename tLoader, typename tExtra>
int FuzzOneInput(const std::uint8_t *Data, std::size_t Size, tExtra &&Extra) {
  if (Size == 0) return 0;
  std::shared_ptr<std::uint8_t[]> copy = CopyInput(Data, Size);
  std::uint64_t sink = 0;
  std::uint64_t frames = 0;
  {
    tLoader loader("fuzz", 1);
    loader.setUTCDelta(1); // no time zone lookups: they are not what is tested here
    loader.setMaxFramesInMem(3);
    if (loader.openMemory(copy.get(), Size, copy)) frames = ReadAllBatches(loader, sink);
    for (const tTraceLoaderMessage &m : loader.MessageList()) sink += m.MessageText.size();
  }
  ReadSingleFrames<tLoader>(copy, Size, frames, sink);
  {
    tLoader loader("fuzz", 1);
    loader.setUTCDelta(1);
    if (loader.openMemory(copy.get(), Size, copy)) Extra(loader, sink);
  }
  gSink = sink;
  return 0;
}

} // namespace fuzzloader
