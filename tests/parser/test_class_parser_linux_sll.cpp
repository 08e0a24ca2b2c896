/*
 * Tests the Linux cooked capture parser. Its 16-byte header holds packet type, ARP header type,
 * address length, an 8-byte address field and a protocol type, which becomes the next anchor at
 * offset 16. When the protocol is 0x8100 and the whole 4-byte tag is captured, the parser reads
 * the tag's control word and takes the inner protocol, moving the anchor to 20 while the layer
 * size stays 16.
 */
#include "parser/class_parser_linux_sll.h"

#include <gtest/gtest.h>

#include "parser/frame_builder.h"

namespace {
// Builds the 16-byte header with ARP header type 1 and an address padded to eight bytes. The
// caller appends whatever follows.
tFrameBuilder SLL(std::uint16_t packetType, std::uint16_t addrLen, std::uint16_t protocol) {
  tFrameBuilder f;
  f.u16(packetType).u16(1).u16(addrLen).bytes({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x00, 0x00}).u16(protocol);
  return f;
}
} // namespace

TEST(LinuxSLLParser, IPv4AndIPv6OverCookedCapture) {
  auto f = SLL(4, 6, 0x0800);
  f.ipv4(0x0A000001, 0x0A000002, 6, 0);
  tLinuxSLLParser p(f.data(), 0, f.len(), f.len(), 1);
  ASSERT_EQ(p.parse(), prSuccess);
  EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{0x0800, 16}));
  EXPECT_EQ(p.PacketType(), sptSentByUs);
  EXPECT_EQ(p.ARPHeaderType(), 1);
  EXPECT_EQ(p.LinkLayerAddressLength(), 6);
  EXPECT_EQ(p.MACAddress().RangeBytes, (tMACBytes{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}));
  EXPECT_EQ(p.LinkLayerAddress(), 0x001A2B3C4D5E0000ull);
  EXPECT_FALSE(p.ContainsVLANInfo());
  EXPECT_EQ(p.LayerSize(), 16);
  EXPECT_EQ(p.OSILayer(), 2);

  // A VLAN tag kept in the header: control word 0x2064 (priority 1, VLAN 100), then IPv6.
  auto g = SLL(0, 6, 0x8100);
  // In 0x2064 the top three bits give priority 1, the next bit CFI 0, and the low twelve bits VLAN
  // 0x064 = 100.
  g.u16(0x2064).u16(0x86DD);
  g.ipv6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, {0xfe80, 0, 0, 0, 0, 0, 0, 2}, 59, 0);
  tLinuxSLLParser q(g.data(), 0, g.len(), g.len(), 1);
  ASSERT_EQ(q.parse(), prSuccess);
  EXPECT_TRUE(q.ContainsVLANInfo());
  EXPECT_EQ(q.VLANInfo().priority, 1);
  EXPECT_FALSE(q.VLANInfo().cfi);
  EXPECT_EQ(q.VLANInfo().vlanid, 100);
  EXPECT_EQ(q.ProtocolType(), 0x86DD);
  EXPECT_EQ(q.NextAnchor(), (tProtocolAnchor{0x86DD, 20}));
  EXPECT_EQ(q.LayerSize(), 16);
}

TEST(LinuxSLLParser, PacketTypesAddressLengthsAndShortHeaders) {
  const tSLLPacketType expect[] = {sptUnicastToUs, sptBroadcast, sptMulticast, sptUnicastToOtherHost, sptSentByUs,
                                   sptUnicastToUs, sptUnicastToUs};
  // Wire values 0 to 4 map in order, while 5 and 0xFFFF fall back to unicast to us.
  const std::uint16_t wire[] = {0, 1, 2, 3, 4, 5, 0xFFFF};
  for (int i = 0; i < 7; ++i) {
    auto f = SLL(wire[i], 6, 0x0800);
    tLinuxSLLParser p(f.data(), 0, f.len(), f.len(), 1);
    ASSERT_EQ(p.parse(), prSuccess);
    EXPECT_EQ(p.PacketType(), expect[i]) << wire[i];
  }
  // Only a 6-byte address is a MAC address.
  auto f = SLL(0, 8, 0x0800);
  tLinuxSLLParser p(f.data(), 0, f.len(), f.len(), 1);
  ASSERT_EQ(p.parse(), prSuccess);
  EXPECT_EQ(p.MACAddress().RangeBytes, (tMACBytes{}));
  // With address length 8 the MAC stays empty, but the eight address bytes are still read
  // big-endian into LinkLayerAddress.
  EXPECT_EQ(p.LinkLayerAddress(), 0x001A2B3C4D5E0000ull);

  // Fifteen captured bytes are one short of the fixed header.
  tLinuxSLLParser cut(f.data(), 0, 15, 15, 1);
  EXPECT_EQ(cut.parse(), prFailUndersize);
  // A VLAN tag announced but not captured: nothing after the header is decoded.
  auto g = SLL(0, 6, 0x8100);
  g.u16(0x2064).u8(0x86);
  tLinuxSLLParser q(g.data(), 0, g.len(), g.len(), 1);
  ASSERT_EQ(q.parse(), prSuccess);
  EXPECT_FALSE(q.ContainsVLANInfo());
  // Only three of the four tag bytes are captured, so the anchor stays at 16 with id 0xFFFFD
  // rather than naming IPv6.
  EXPECT_EQ(q.NextAnchor(), (tProtocolAnchor{0xFFFFD, 16}));
}
