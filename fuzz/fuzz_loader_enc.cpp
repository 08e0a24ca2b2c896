// libFuzzer target: arbitrary bytes read as an ENC file.
#include "fuzz_loader.h"
#include "loader/class_loader_enc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, std::size_t Size) {
  return fuzzloader::FuzzOneInput<tENCLoader>(Data, Size, [](tENCLoader &, std::uint64_t &) {});
}
