// libFuzzer target: arbitrary bytes through the parse master with each supported link type, in
// every processing mode. The input layout is described in fuzz_parsemaster_input.h.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_parsemaster_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, std::size_t Size) {
  RunParseMasterInput(Data, Size);
  return 0;
}
