// libFuzzer target: arbitrary bytes read as a pcap file.
#include "fuzz_loader.h"
#include "loader/class_loader_pcap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, std::size_t Size) {
  return fuzzloader::FuzzOneInput<tPCAPLoader>(Data, Size, [](tPCAPLoader &, std::uint64_t &) {});
}
