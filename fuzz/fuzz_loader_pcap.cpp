// libFuzzer target: arbitrary bytes read as a pcap file, also in parts as a run on several threads
// reads one: each part looks for its first record and reads the records that start in it.
#include "fuzz_loader.h"
#include "loader/class_loader_pcap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, std::size_t Size) {
  return fuzzloader::FuzzOneInput<tPCAPLoader>(
      Data, Size, [Size](tPCAPLoader &Loader, std::uint64_t &Sink) { fuzzloader::ReadInParts(Loader, Size, Sink); });
}
