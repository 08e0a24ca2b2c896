// libFuzzer target: arbitrary bytes through the parse master with each supported link type, in
// every processing mode. The input layout and the checks are in tests/fuzz/parsemaster_fuzz_input.h,
// which the regression test (tests/fuzz/test_fuzz_parsemaster_regressions.cpp) shares.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/parsemaster_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, std::size_t Size) {
  return segscope_fuzz::RunParseMasterInput(Data, Size);
}
