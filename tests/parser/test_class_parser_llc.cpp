/*
 * Tests the LLC parser. DSAP, SSAP and control take three bytes, and with DSAP 0xAA a SNAP header
 * of vendor code and protocol type follows, whose type names the next layer at offset 8. Other
 * SAPs report a layer size of 4 but anchor id 0xFFFFD at offset 3. A SNAP header or base header
 * cut short fails as undersize and leaves the fields and anchor at zero.
 */
#include "parser/class_parser_llc.h"

#include <gtest/gtest.h>

#include "parser/frame_builder.h"

TEST(LLCParser, SNAPNamesItsProtocolTypeOtherSAPsEndInPayload) {
  struct Case {
    tFrameBuilder::Bytes bytes;
    std::int32_t captured;
    tParseResult result;
    tProtocolAnchor next;
    std::int32_t layerSize;
  } cases[] = {
      {{0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00}, 8, prSuccess, {0x0800, 8}, 8},
      {{0xAA, 0xAA, 0x03, 0x00, 0x00, 0x0C, 0x20, 0x00}, 8, prSuccess, {0x2000, 8}, 8},
      {{0x42, 0x42, 0x03}, 3, prSuccess, {0xFFFFD, 3}, 4},
      {{0xF0, 0xF0, 0x03, 0x00}, 4, prSuccess, {0xFFFFD, 3}, 4},
      {{0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08}, 7, prFailUndersize, {0, 0}, 0}, // SNAP cut short
      {{0x42, 0x42}, 2, prFailUndersize, {0, 0}, 0},
  };
  for (const auto &c : cases) {
    tLLCParser p(c.bytes.data(), 0, c.captured, c.captured, 1);
    EXPECT_EQ(p.parse(), c.result) << c.captured;
    EXPECT_EQ(p.NextAnchor(), c.next) << c.captured;
    EXPECT_EQ(p.LayerSize(), c.layerSize) << c.captured;
    EXPECT_EQ(p.OSILayer(), 2);
  }
}

TEST(LLCParser, Fields) {
  // DSAP 0xAA with SSAP 0xAB still decodes the SNAP fields: vendor 00 00 F8 and type 0x809B, read
  // big-endian.
  const tFrameBuilder::Bytes b = {0xAA, 0xAB, 0x03, 0x00, 0x00, 0xF8, 0x80, 0x9B};
  tLLCParser p(b.data(), 0, 8, 8, 1);
  ASSERT_EQ(p.parse(), prSuccess);
  EXPECT_EQ(p.DSAP(), 0xAA);
  EXPECT_EQ(p.SSAP(), 0xAB);
  EXPECT_EQ(p.Control(), 0x03);
  EXPECT_EQ(p.VendorCode(), (tSNAPVendorCode{0x00, 0x00, 0xF8}));
  EXPECT_EQ(p.ProtocolType(), 0x809B);
  // A failed SNAP header leaves every field unset.
  tLLCParser q(b.data(), 0, 7, 7, 1);
  EXPECT_EQ(q.parse(), prFailUndersize);
  EXPECT_EQ(q.DSAP(), 0);
}
