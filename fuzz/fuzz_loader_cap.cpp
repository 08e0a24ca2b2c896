// libFuzzer target: arbitrary bytes read as a Sniffer CAP file.
#include "fuzz_loader.h"
#include "loader/class_loader_cap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, std::size_t Size) {
  return fuzzloader::FuzzOneInput<tCAPLoader>(Data, Size, [](tCAPLoader &, std::uint64_t &) {});
}
