#include "parser/class_parser_ipv6.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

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

TEST(IPv6Parser, PseudoHeaderKeepsOnlyKnownNextHeadersAndExtensionHeadersEndTheChain) {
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
    // Extension headers other than hop-by-hop options are named as they are; the parse master has
    // no parser for them, so the rest becomes payload. The 8 zero bytes after a next header 0 are
    // a hop-by-hop header (padding only) that names hop-by-hop options again: skipped, named 0.
    EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{c.next, c.next == 0 ? 48 : 40}));
  }
}

// Hop-by-hop options are skipped as part of the layer; the jumbo payload option (type 0xC2,
// RFC 2675) gives the payload length of a packet whose payload length field is 0.
TEST(IPv6Parser, HopByHopOptionsAndJumbograms) {
  struct tCase {
    const char *what;
    std::uint16_t payloadField;
    std::vector<std::uint8_t> hopByHop; // after the fixed header
    std::int32_t captured;              // bytes after the fixed header; -1: all of them
    std::uint32_t jumbo;
    std::int32_t skipped;
    std::tuple<std::int32_t, std::int32_t> next;
    std::uint32_t pseudoLength;
  };
  const tCase cases[] = {
      {"jumbogram", 0, {6, 0, 0xC2, 4, 0x00, 0x01, 0x86, 0xA8}, -1, 100008, 8, {6, 48}, 100000},
      {"jumbogram after Pad1 and PadN", 0, {6, 1, 0, 1, 2, 0, 0, 0xC2, 4, 0x00, 0x02, 0x00, 0x00, 1, 0, 0}, -1,
       131072, 16, {6, 56}, 131056},
      {"router alert, no jumbo option", 28, {17, 0, 5, 2, 0, 0, 1, 0}, -1, 0, 8, {17, 48}, 20},
      // RFC 2675: with a payload length field other than 0 the jumbo option is invalid.
      {"jumbo option with a payload length", 40, {6, 0, 0xC2, 4, 0x00, 0x01, 0x86, 0xA8}, -1, 0, 8, {6, 48}, 32},
      // An option running past the header ends the walk; the header is still skipped.
      {"option past the header", 0, {6, 0, 0x01, 9, 0, 0, 0, 0}, -1, 0, 8, {6, 48}, 0},
      // A header not captured in full is not skipped: the chain ends with it, as before.
      {"header cut", 0, {6, 0, 0xC2, 4, 0x00, 0x01, 0x86, 0xA8}, 7, 0, 0, {0, 40}, 0},
      {"length byte not captured", 0, {6, 0, 0xC2, 4, 0x00, 0x01, 0x86, 0xA8}, 1, 0, 0, {0, 40}, 0},
  };
  for (const tCase &c : cases) {
    SCOPED_TRACE(c.what);
    tFrameBuilder f;
    f.ipv6({1, 0, 0, 0, 0, 0, 0, 1}, {1, 0, 0, 0, 0, 0, 0, 2}, 0, c.payloadField);
    f.bytes(c.hopByHop);
    f.zeros(20);
    const std::int32_t len = c.captured < 0 ? static_cast<std::int32_t>(f.len()) : 40 + c.captured;
    tIPv6Parser p(f.data(), 0, len, len, 1);
    ASSERT_EQ(p.parse(), prSuccess);
    EXPECT_EQ(p.NextHeader(), 0);
    EXPECT_EQ(p.PayloadLength(), c.payloadField);
    EXPECT_EQ(p.JumboPayloadLength(), c.jumbo);
    EXPECT_EQ(p.DatagramPayloadLength(), c.jumbo != 0 ? c.jumbo : c.payloadField);
    EXPECT_EQ(p.HopByHopLength(), c.skipped);
    EXPECT_EQ(p.LayerSize(), 40 + c.skipped);
    EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{std::get<0>(c.next), std::get<1>(c.next)}));
    EXPECT_EQ(p.UpperLayerHeader(), std::get<0>(c.next));
    EXPECT_EQ(p.PseudoHeader().L4Length, c.pseudoLength);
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
