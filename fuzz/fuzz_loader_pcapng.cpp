// libFuzzer target: arbitrary bytes read as a pcapng file.
#include "fuzz_loader.h"
#include "loader/class_loader_pcapng.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, std::size_t Size) {
  return fuzzloader::FuzzOneInput<tPCAPNGLoader>(Data, Size, [](tPCAPNGLoader &, std::uint64_t &) {});
}
