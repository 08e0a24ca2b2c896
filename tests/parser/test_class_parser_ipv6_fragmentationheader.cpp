/*
 * Checks the IPv6 fragment header parser on a header placed after a 40-byte IPv6 header. The
 * 16-bit word splits into a fragment offset in its upper 13 bits and a more-fragments flag in its
 * lowest bit, the 32-bit identification follows, and seven captured bytes are too few to parse.
 */
#include "parser/class_parser_ipv6_fragmentationheader.h"

#include <gtest/gtest.h>

#include "parser/frame_builder.h"

TEST(IPv6FragmentationParser, OffsetFlagsAndIdentification) {
  struct Case {
    std::uint16_t word;
    std::uint16_t offset;
    tIPFlagSet flags;
  } cases[] = {
      {0x05A9, 181, {ipfMoreFragments}},
      {0x05A8, 181, {ipfLastFragment}},
      {0x0001, 0, {ipfMoreFragments}},
      {0xFFF8, 8191, {ipfLastFragment}},
  };
  for (const auto &c : cases) {
    tFrameBuilder f;
    f.ipv6({1, 0, 0, 0, 0, 0, 0, 1}, {1, 0, 0, 0, 0, 0, 0, 2}, 44, 16);
    // 0x05A9 is 1449, and shifting off three bits gives 181. Its low bit 1 means more fragments
    // follow, while 0x05A8 gives the same offset as the last fragment.
    f.u8(17).u8(0).u16(c.word).u32(0xDEADBEEF).zeros(8);
    tIPv6FragmentationParser p(f.data(), 40, f.len(), f.len(), 1);
    ASSERT_EQ(p.parse(), prSuccess);
    EXPECT_EQ(p.Offset(), c.offset) << std::hex << c.word;
    EXPECT_EQ(p.Flags(), c.flags) << std::hex << c.word;
    EXPECT_EQ(p.Identification(), 0xDEADBEEFu);
    // Later fragments are decoded further like first ones.
    EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{17, 48}));
    EXPECT_EQ(p.LayerSize(), 8);
    EXPECT_EQ(p.OSILayer(), 3);
  }
  tFrameBuilder f;
  f.u8(6).u8(0).u16(1).u16(0).u8(0);
  tIPv6FragmentationParser p(f.data(), 0, 7, 7, 1);
  EXPECT_EQ(p.parse(), prFailUndersize);
  EXPECT_EQ(p.Identification(), 0u);
}
