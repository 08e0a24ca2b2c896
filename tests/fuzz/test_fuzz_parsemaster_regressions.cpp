// Replays, under the sanitizers of the test build, every input kept under
// fuzz/regressions/parsemaster/: inputs with which the fuzz target once found a fault, and
// hand-made hostile frames for the tunnel, 802.11 and service parsers. Each is decoded exactly as
// the fuzz target decodes it, with every link-type selector, every processing mode and every
// wire-size relation the control byte can select, and must keep the target's invariants.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "tests/fuzz/parsemaster_fuzz_input.h"

TEST(FuzzParseMasterRegressions, EveryKeptInputDecodes) {
  const std::filesystem::path dir = std::filesystem::path(SEGSCOPE_FUZZ_REGRESSIONS_DIR) / "parsemaster";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  std::vector<std::filesystem::path> files;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() != ".md") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  constexpr int kSelectors = sizeof(segscope_fuzz::kLinkTypes) / sizeof(segscope_fuzz::kLinkTypes[0]);
  for (const auto &path : files) {
    SCOPED_TRACE(path.filename().string());
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(segscope_fuzz::RunParseMasterInput(bytes.data(), bytes.size()), 0);
    for (int link = 0; link < kSelectors; ++link)
      for (int control = 0; control < 0x70; control += (control & 0x0F) == 5 ? 11 : 1) {
        std::vector<std::uint8_t> input = bytes;
        input[0] = static_cast<std::uint8_t>(link);
        input[1] = static_cast<std::uint8_t>(control);
        EXPECT_EQ(segscope_fuzz::RunParseMasterInput(input.data(), input.size()), 0);
      }
  }
}
