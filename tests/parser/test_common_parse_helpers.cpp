#include "parser/common_parse_helpers.h"

#include <gtest/gtest.h>

TEST(CommonParseHelpers, BytesAsTextStopsAtZeroOrCount) {
  const std::uint8_t ssid[] = {'h', 'o', 'm', 'e', 0, 'x', 'y'};
  EXPECT_EQ(BytesAsText(ssid, 7), "home");
  EXPECT_EQ(BytesAsText(ssid, 2), "ho");
  EXPECT_EQ(BytesAsText(ssid, 0), "");
  EXPECT_EQ(BytesAsText(ssid + 4, 3), "");
  // Bytes above 127 are kept as they are.
  const std::uint8_t high[] = {0xE9, 0x41};
  EXPECT_EQ(BytesAsText(high, 2), std::string("\xE9" "A"));
  EXPECT_EQ(ByteAt(high), 0xE9);

  t802dot1qData d{5, true, 100};
  d.initialize();
  EXPECT_EQ(d.priority, 0);
  EXPECT_FALSE(d.cfi);
  EXPECT_EQ(d.vlanid, 0);
}
