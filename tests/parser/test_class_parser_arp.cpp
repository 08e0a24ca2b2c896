/*
 * Checks the ARP parser on a 28-byte request followed by 18 padding bytes: every header field is
 * read, the layer and next anchor stop at byte 28 so the padding is not counted, and a capture one
 * byte short fails before any field is set.
 */
#include "parser/class_parser_arp.h"

#include <gtest/gtest.h>

#include "parser/frame_builder.h"

TEST(ARPParser, RequestFieldsAndTrailerAfterIt) {
  tFrameBuilder f;
  f.u16(1).u16(0x0800).u8(6).u8(4).u16(1);
  f.mac(0x001122334455ull).u32(0xC0A80001).mac(0).u32(0xC0A800FE);
  f.zeros(18); // padding to the Ethernet minimum
  // f.len() is 46 here, the 28 ARP bytes plus 18 of padding; the parser is still expected to
  // report a layer of 28.
  tARPParser p(f.data(), 0, f.len(), f.len(), 1);
  ASSERT_TRUE(p.checkIsPlausible());
  ASSERT_EQ(p.parse(), prSuccess);
  EXPECT_EQ(p.HardwareType(), 1);
  EXPECT_EQ(p.ProtocolType(), 0x0800);
  EXPECT_EQ(p.HardwareSize(), 6);
  EXPECT_EQ(p.ProtocolSize(), 4);
  EXPECT_EQ(p.OpCode(), 1);
  EXPECT_EQ(p.SenderMAC().RangeBytes, (tMACBytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
  EXPECT_EQ(p.SenderIP().ValueAsLong, 0xC0A80001u);
  EXPECT_EQ(p.SenderIP().MaskBitCount, 32);
  EXPECT_EQ(p.TargetMAC().RangeBytes, (tMACBytes{}));
  EXPECT_EQ(p.TargetIP().ValueAsLong, 0xC0A800FEu);
  EXPECT_EQ(p.TargetIP().MaskBitCount, 32);
  EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{59, 28}));
  EXPECT_EQ(p.LayerSize(), 28);
  EXPECT_EQ(p.OSILayer(), 3);

  // 27 bytes is one short of the fixed 28-byte body, so parse fails and OpCode stays 0.
  tARPParser cut(f.data(), 0, 27, 27, 1);
  EXPECT_EQ(cut.parse(), prFailUndersize);
  EXPECT_EQ(cut.OpCode(), 0);
}
