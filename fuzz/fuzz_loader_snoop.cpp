// libFuzzer target: arbitrary bytes read as a Solaris snoop file.
#include "fuzz_loader.h"
#include "loader/class_loader_snoop.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, std::size_t Size) {
  return fuzzloader::FuzzOneInput<tSnoopLoader>(Data, Size, [](tSnoopLoader &, std::uint64_t &) {});
}
