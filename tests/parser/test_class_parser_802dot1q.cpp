/*
 * Tests t802dot1qParser on 4-byte VLAN tags. Each parse reads priority, CFI and VLAN ID from the
 * tag's first 16 bits. The next 16 bits become the anchor's protocol, and the anchor's offset
 * falls just past the tag. Stacked tags are decoded by starting a second parser at the first one's
 * anchor offset.
 */
#include "parser/class_parser_802dot1q.h"

#include <gtest/gtest.h>

#include "parser/frame_builder.h"

TEST(VLANParser, StackedTagsDecodeAsOneLayerEach) {
  // Ethernet with an 802.1ad service tag (0x88A8) carrying an 802.1Q customer tag.
  tFrameBuilder f;
  f.ethernet(1, 2, 0x88A8);
  f.vlan(0xA00A, 0x8100); // priority 5, CFI 0, VLAN 10
  f.vlan(0x3FFF, 0x86DD); // priority 1, CFI 1, VLAN 4095
  f.zeros(40);
  // Offset 14 skips the Ethernet header, so the first tag spans bytes 14..17 and its anchor lands
  // at 18.
  t802dot1qParser outer(f.data(), 14, f.len(), f.len(), 1);
  ASSERT_EQ(outer.parse(), prSuccess);
  EXPECT_EQ(outer.NextAnchor(), (tProtocolAnchor{0x8100, 18}));
  EXPECT_EQ(outer.Priority(), 5);
  EXPECT_FALSE(outer.CFI());
  EXPECT_EQ(outer.VLANID(), 10);
  t802dot1qParser inner(f.data(), outer.NextAnchor().Offset, f.len(), f.len(), 1);
  ASSERT_EQ(inner.parse(), prSuccess);
  EXPECT_EQ(inner.NextAnchor(), (tProtocolAnchor{0x86DD, 22}));
  EXPECT_EQ(inner.Priority(), 1);
  EXPECT_TRUE(inner.CFI());
  EXPECT_EQ(inner.VLANID(), 4095);
  EXPECT_EQ(inner.EtherType(), 0x86DD);
  EXPECT_EQ(inner.LayerSize(), 4);
  EXPECT_EQ(inner.OSILayer(), 2);
}

TEST(VLANParser, LengthValueIsNotTurnedIntoLLCAndShortTagFails) {
  tFrameBuilder f;
  // 0x05DC is 1500, a length rather than an EtherType. It still passes through unchanged as the
  // anchor protocol.
  f.vlan(0x0064, 0x05DC);
  t802dot1qParser p(f.data(), 0, 4, 4, 1);
  ASSERT_EQ(p.parse(), prSuccess);
  EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{0x05DC, 4}));
  t802dot1qParser shortTag(f.data(), 0, 3, 3, 1);
  EXPECT_EQ(shortTag.parse(), prFailUndersize);
  // A failed 3-byte parse leaves the VLAN ID at its initial 0.
  EXPECT_EQ(shortTag.VLANID(), 0);
}
