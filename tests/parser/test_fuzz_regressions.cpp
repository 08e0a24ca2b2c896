// Replays every input kept under fuzz/regressions/ through the fuzz target's code: inputs the
// fuzzer found to crash, hang or break an invariant once, and hand-made inputs for the hostile
// corners of the tunnel parsers. Each must now decode without a sanitizer report.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "tests/parser/parsemaster_fuzz_input.h"

namespace {

TEST(FuzzRegressions, EveryKeptInputDecodes) {
  const std::filesystem::path dir = SEGSCOPE_FUZZ_REGRESSIONS_DIR;
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  std::vector<std::filesystem::path> files;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() != ".md") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  for (const auto &f : files) {
    SCOPED_TRACE(f.filename().string());
    std::ifstream in(f, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Every processing mode and wire-size relation the control byte can select.
    for (int control = 0; control < 0x60; control += (control & 0x0F) == 5 ? 11 : 1) {
      std::vector<std::uint8_t> input = bytes;
      if (input.size() >= 2) input[1] = static_cast<std::uint8_t>(control);
      EXPECT_EQ(segscope_fuzz::RunParseMasterInput(input.data(), input.size()), 0);
    }
  }
}

} // namespace
