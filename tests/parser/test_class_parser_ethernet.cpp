/*
 * Tests the Ethernet parser: the 16-bit value after the two addresses chooses between an 802.3
 * length and an EtherType, and so the next protocol id. It also checks the parsed addresses and
 * their pair, and that fewer than 14 captured bytes fail before any field is set.
 */
#include "parser/class_parser_ethernet.h"

#include <gtest/gtest.h>

#include "parser/frame_builder.h"

TEST(EthernetParser, EtherTypeOrLengthNamesTheNextLayer) {
  // The cutoff is tested on both sides: 0x05FF still counts as a length, 0x0600 is the first
  // EtherType, and 0 also counts as a length.
  struct Case {
    std::uint16_t value;
    std::int32_t nextId;
    tEtherFrameType type;
  } cases[] = {
      {0x05DC, 0xFFFF8, et802dot3},    // 1500: an 802.3 length, LLC follows
      {0x05FF, 0xFFFF8, et802dot3},
      {0x0600, 0x0600, etEthernetII},  // 1536: the first EtherType
      {0x0800, 0x0800, etEthernetII},
      {0x8100, 0x8100, etEthernetII},
      {0x0000, 0xFFFF8, et802dot3},
  };
  for (const auto &c : cases) {
    tFrameBuilder f;
    f.zeros(2); // the header need not start at 0
    f.ethernet(0x0123456789ABull, 0xA1B2C3D4E5F6ull, c.value);
    f.zeros(4);
    tEthernetParser p(f.data(), 2, f.len(), f.len(), 1);
    ASSERT_TRUE(p.checkIsPlausible());
    ASSERT_EQ(p.parse(), prSuccess) << c.value;
    // The anchor offset is 16, the header start 2 plus the 14 header bytes, so it is counted from
    // the buffer start.
    EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{c.nextId, 16})) << c.value;
    EXPECT_EQ(p.EtherFrameType(), c.type) << c.value;
    EXPECT_EQ(p.EtherTypeLength(), c.value);
    EXPECT_EQ(p.OSILayer(), 2);
    EXPECT_EQ(p.LayerSize(), 14);
  }
}

TEST(EthernetParser, AddressesAndAddressPair) {
  tFrameBuilder f;
  f.ethernet(0x0123456789ABull, 0xA1B2C3D4E5F6ull, 0x0800);
  tEthernetParser p(f.data(), 0, f.len(), f.len(), 1);
  ASSERT_EQ(p.parse(), prSuccess);
  EXPECT_EQ(p.DestinationAddress().RangeBytes, (tMACBytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}));
  EXPECT_EQ(p.SourceAddress().RangeBytes, (tMACBytes{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}));
  const tMACAddressPair pair = p.EthernetAddressPair();
  EXPECT_EQ(pair.Source, p.SourceAddress());
  EXPECT_EQ(pair.Destination, p.DestinationAddress());
  // An untagged frame gives a VLAN id of 0 in the pair.
  EXPECT_EQ(pair.VLANID, 0);
}

TEST(EthernetParser, ThirteenBytesAreUndersize) {
  tFrameBuilder f;
  f.ethernet(1, 2, 0x0800);
  // 13 is one byte short of the 14-byte header; the wire length of 60 does not make up for missing
  // captured bytes.
  for (std::int32_t captured : {13, 0}) {
    tEthernetParser p(f.data(), 0, captured, 60, 1);
    EXPECT_EQ(p.parse(), prFailUndersize);
    EXPECT_EQ(p.LayerSize(), 0);
    EXPECT_EQ(p.EtherTypeLength(), 0); // nothing set before the check
  }
}
