// Replays, under the sanitizers of the test build, the parse-master inputs kept in
// parsemaster-regressions/: inputs with which the fuzz target once found a fault, and hand-made
// hostile frames for the 802.11 and service parsers. Each input is decoded exactly as the fuzz
// target decodes it (fuzz/fuzz_parsemaster_input.h) and must also decode with every link type
// and in every mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "../../fuzz/fuzz_parsemaster_input.h"

TEST(FuzzParseMasterRegressions, EveryKeptInputDecodes) {
  const std::filesystem::path dir = std::filesystem::path(__FILE__).parent_path() / "parsemaster-regressions";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  std::vector<std::filesystem::path> files;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  for (const auto &path : files) {
    SCOPED_TRACE(path.filename().string());
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(input.size(), 2u);
    RunParseMasterInput(input.data(), input.size());
    // The same frame with every link type selector and every mode.
    for (std::uint8_t link = 0; link < 8; ++link)
      for (std::uint8_t mode = 0; mode < 6; ++mode) {
        input[0] = link;
        input[1] = static_cast<std::uint8_t>((input[1] & 0xF0) | mode);
        RunParseMasterInput(input.data(), input.size());
      }
  }
}
