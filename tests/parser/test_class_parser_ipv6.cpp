#include "parser/class_parser_ipv6.h"

#include <gtest/gtest.h>

#include "parser/frame_builder.h"

TEST(IPv6Parser, HeaderFieldsAndNextHeader) {
  tFrameBuilder f;
  f.ethernet(1, 2, 0x86DD);
  f.ipv6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, {0xfe80, 0, 0, 0, 0x0200, 0x5eff, 0xfe00, 0x5301}, 6, 20, 57);
  f.put16(14, 0x6ABC); // traffic class 0xAB, flow label 0xC1234
  f.put16(16, 0x1234);
  f.zeros(20);
  tIPv6Parser p(f.data(), 14, f.len(), f.len(), 1);
  ASSERT_TRUE(p.checkIsPlausible());
  ASSERT_EQ(p.parse(), prSuccess);
  EXPECT_EQ(p.Version(), 6);
  EXPECT_EQ(p.TrafficClass(), 0xAB);
  EXPECT_EQ(p.FlowLabel(), 0xC1234u);
  EXPECT_EQ(p.PayloadLength(), 20);
  EXPECT_EQ(p.NextHeader(), 6);
  EXPECT_EQ(p.HopLimit(), 57);
  EXPECT_EQ(p.Source().ValueAsWordStruct, (tIPv6AddressWordStruct{0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(p.Source().MaskBitCount, 64);
  EXPECT_EQ(p.Destination().ValueAsWordStruct,
            (tIPv6AddressWordStruct{0xfe80, 0, 0, 0, 0x0200, 0x5eff, 0xfe00, 0x5301}));
  EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{6, 54}));
  EXPECT_EQ(p.LayerSize(), 40);
  EXPECT_EQ(p.OSILayer(), 3);
  const tIPv6PseudoHeader ph = p.PseudoHeader();
  EXPECT_EQ(ph.Source, p.Source().ValueAsWordStruct);
  EXPECT_EQ(ph.Destination, p.Destination().ValueAsWordStruct);
  EXPECT_EQ(ph.L4Length, 20u);
  EXPECT_EQ(ph.NextHeader, 6);
}

TEST(IPv6Parser, PseudoHeaderKeepsOnlyKnownNextHeadersAndHopByHopEndsTheChain) {
  struct Case {
    std::uint8_t next;
    std::uint8_t inPseudo;
  } cases[] = {{6, 6}, {17, 17}, {44, 44}, {58, 58}, {0, 0}, {43, 0}, {59, 0}};
  for (const auto &c : cases) {
    tFrameBuilder f;
    f.ipv6({1, 0, 0, 0, 0, 0, 0, 1}, {1, 0, 0, 0, 0, 0, 0, 2}, c.next, 8);
    f.zeros(8);
    tIPv6Parser p(f.data(), 0, f.len(), f.len(), 1);
    ASSERT_EQ(p.parse(), prSuccess);
    EXPECT_EQ(p.PseudoHeader().NextHeader, c.inPseudo) << int(c.next);
    // Hop-by-hop options (0) and the other extension headers are named as they are; the parse
    // master has no parser for them, so the rest becomes payload.
    EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{c.next, 40}));
  }
}

TEST(IPv6Parser, ThirtyNineBytesAreUndersize) {
  tFrameBuilder f;
  f.ipv6({1, 0, 0, 0, 0, 0, 0, 1}, {1, 0, 0, 0, 0, 0, 0, 2}, 6, 0);
  tIPv6Parser p(f.data(), 0, 39, 39, 1);
  EXPECT_EQ(p.parse(), prFailUndersize);
  EXPECT_EQ(p.Version(), 0);
  EXPECT_EQ(p.LayerSize(), 0);
}
