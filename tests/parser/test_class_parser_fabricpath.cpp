/*
 * Tests the FabricPath parser on two 6-byte identifiers, EtherType 0x8903 and a 16-bit tag word,
 * followed by an inner Ethernet header. It checks the bit fields split out of each identifier and
 * the tag, the next anchor at byte 16, and that plausibility needs both that EtherType and 16
 * captured bytes.
 */
#include "parser/class_parser_fabricpath.h"

#include <gtest/gtest.h>

#include "parser/frame_builder.h"

TEST(FabricPathParser, IdentifiersFTAGAndTTL) {
  tFrameBuilder f;
  // Destination: EID bits, U/L and I/G set, OOO/DL set, switch 0x9AB, subswitch 0x12, LID 0x3456.
  f.bytes({0xFF, 0xC9, 0xAB, 0x12, 0x34, 0x56});
  // Source: all clear but the switch id 1 and LID 2.
  f.bytes({0x00, 0x00, 0x01, 0x00, 0x00, 0x02});
  // An all-ones tag word gives FTAG 1023 and TTL 63, the largest values of a 10-bit and a 6-bit
  // field.
  f.u16(0x8903).u16(0xFFFF);
  f.ethernet(1, 2, 0x0800);
  tFabricPathParser p(f.data(), 0, f.len(), f.len(), 1);
  ASSERT_TRUE(p.checkIsPlausible());
  ASSERT_EQ(p.parse(), prSuccess);
  EXPECT_EQ(p.FTAG(), 1023);
  EXPECT_EQ(p.TTL(), 63);
  const auto &d = p.DestinationIdentifier();
  EXPECT_EQ(d.EID, 0xFC + 3);
  EXPECT_TRUE(d.ULBit);
  EXPECT_TRUE(d.IGBit);
  EXPECT_TRUE(d.OOODLBit);
  EXPECT_EQ(d.SwitchID, 0x9AB);
  EXPECT_EQ(d.SubSwitchID, 0x12);
  EXPECT_EQ(d.SourceLID, 0x3456);
  const auto &s = p.SourceIdentifier();
  EXPECT_EQ(s.EID, 0);
  EXPECT_FALSE(s.ULBit || s.IGBit || s.OOODLBit);
  EXPECT_EQ(s.SwitchID, 1);
  EXPECT_EQ(s.SourceLID, 2);
  // The anchor is set at the end of the 16-byte FabricPath header, where the inner Ethernet header
  // starts.
  EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{97, 16}));
  EXPECT_EQ(p.LayerSize(), 16);
}

TEST(FabricPathParser, PlausibilityNeedsTheEtherTypeAndSixteenBytes) {
  tFrameBuilder f;
  // Twelve zero bytes for the identifiers, then the EtherType and tag, make exactly 16 bytes.
  f.zeros(12).u16(0x8903).u16(0x0041);
  EXPECT_TRUE(tFabricPathParser(f.data(), 0, 16, 16, 1).checkIsPlausible());
  EXPECT_FALSE(tFabricPathParser(f.data(), 0, 15, 15, 1).checkIsPlausible());
  tFrameBuilder g;
  g.zeros(12).u16(0x0800).u16(0);
  // Sixteen bytes with another EtherType are rejected, so length alone is not enough.
  EXPECT_FALSE(tFabricPathParser(g.data(), 0, 16, 16, 1).checkIsPlausible());
  tFabricPathParser p(f.data(), 0, 15, 15, 1);
  EXPECT_EQ(p.parse(), prFailUndersize);
}
