// libFuzzer target: arbitrary bytes read as a pcap file, also in parts as a run on several threads
// reads one: each part looks for its first record and reads the records that start in it.
#include "fuzz_loader.h"
#include "loader/class_loader_pcap.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, std::size_t Size) {
  return fuzzloader::FuzzOneInput<tPCAPLoader>(Data, Size, [Size](tPCAPLoader &Loader, std::uint64_t &Sink) {
    if (!fuzzloader::Try([&] { Loader.readTraceFileheader(); })) return;
    const auto size = static_cast<std::int64_t>(Size);
    for (std::int64_t part : {std::int64_t{1}, std::int64_t{7}, size / 5 + 1, size / 2 + 1}) {
      for (std::int64_t start = 24; start < size; start += part) {
        const std::int64_t end = std::min(size, start + part);
        Sink += static_cast<std::uint64_t>(Loader.RecordEnd(start) + 1);
        const std::int64_t first = Loader.FindRecordStart(start, end);
        if (first < 0 || !Loader.setReadRange(first, end, 0)) continue;
        fuzzloader::Try([&] {
          for (;;) {
            std::int64_t visited = 0;
            if (!Loader.readBatchVisiting([&](const tRawFrame &Frame) {
                  Sink += fuzzloader::TouchFrame(Frame);
                  return true;
                }, visited) || visited == 0)
              break;
          }
        });
        if (part == 1 && start > 4096) break; // single-byte parts: the first few thousand only
      }
    }
  });
}
