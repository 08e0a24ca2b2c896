/*
 * Tests the Juniper capture header parser. The header holds a three-byte magic, a flag byte and a
 * 16-bit extension length that only counts when the extensions flag is set. The parser walks
 * type-length-value extensions, staying within both the announced length and the captured bytes,
 * and keeps every extension except type 0. It then anchors the next layer right after the layer:
 * id 97 when layer 2 is present, or 0x0800 when the layer 2 header was stripped.
 */
#include "parser/class_parser_juniper.h"

#include <gtest/gtest.h>

#include "parser/frame_builder.h"

TEST(JuniperParser, HeaderWithExtensionsFromARealCapture) {
  // Juniper Ethernet header of a BGP frame: outbound, layer 2 present, 16 bytes of extensions
  // (media type, logical encapsulation, interface index 140, logical interface index 332).
  tFrameBuilder f;
  // After the six fixed bytes (magic, flag 0x80, length 0x0010 = 16) come four extensions as type,
  // length and value: 3/1, 6/1, 1/2 and 4/4. The layer size is 6 + 16 = 22.
  f.bytes({0x4d, 0x47, 0x43, 0x80, 0x00, 0x10, 0x03, 0x01, 0x01, 0x06, 0x01, 0x0e, 0x01, 0x02, 0x8c, 0x00,
           0x04, 0x04, 0x4c, 0x01, 0x00, 0x00});
  f.ethernet(0x0050568b5e9full, 0x0050568b6ddeull, 0x0800);
  tJuniperParser p(f.data(), 0, f.len(), f.len(), 1);
  ASSERT_TRUE(p.checkIsPlausible());
  ASSERT_EQ(p.parse(), prSuccess);
  EXPECT_EQ(p.MagicNumber(), 0x4D4743u);
  EXPECT_EQ(p.Direction(), pdOutbound);
  EXPECT_FALSE(p.Layer2HeaderStripped());
  EXPECT_TRUE(p.ExtensionsPresent());
  EXPECT_EQ(p.ExtensionTotalLength(), 16);
  EXPECT_EQ(p.LayerSize(), 22);
  EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{97, 22}));
  EXPECT_EQ(p.OSILayer(), 1);
  const auto &ext = p.ExtensionList();
  ASSERT_EQ(ext.size(), 4u);
  // The type-4 value 4C 01 00 00 is read little-endian, giving 0x014C = 332.
  const std::uint8_t types[] = {3, 6, 1, 4}, lens[] = {1, 1, 2, 4};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(ext[i].ExtType, types[i]);
    EXPECT_EQ(ext[i].ExtLen, lens[i]);
    EXPECT_EQ(ext[i].ExtValue32, i == 3 ? 332u : 0u); // only type 4 carries its value
  }
}

TEST(JuniperParser, FlagsAndLayerSize) {
  struct Case {
    tFrameBuilder::Bytes header;
    tPacketDirection dir;
    bool stripped;
    std::int32_t layerSize;
    std::int32_t nextId;
  } cases[] = {
      {{'M', 'G', 'C', 0x03, 0x00, 0x00}, pdInbound, true, 6, 0x0800},             // no extensions
      {{'M', 'G', 'C', 0x00, 0xFF, 0xFF}, pdOutbound, false, 6, 97},               // length ignored
      {{'M', 'G', 'C', 0x82, 0x00, 0x02, 0x00, 0x00}, pdOutbound, true, 12, 0x0800}, // + 10 stripped
      {{'M', 'G', 'C', 0x81, 0x00, 0x02, 0x05, 0x00}, pdInbound, false, 8, 97},      // + 6
  };
  // Bit 0x01 of the flag byte means inbound, bit 0x02 a stripped layer 2 header (next id 0x0800
  // instead of 97), and bit 0x80 extensions present. Without 0x80 the length field is ignored, so
  // 0x00 with 0xFFFF still gives 6. With 0x81 and length 2, the layer size is 6 + 2 = 8.
  for (const auto &c : cases) {
    tFrameBuilder f;
    f.bytes(c.header).zeros(30);
    tJuniperParser p(f.data(), 0, f.len(), f.len(), 1);
    ASSERT_EQ(p.parse(), prSuccess);
    EXPECT_EQ(p.Direction(), c.dir);
    EXPECT_EQ(p.Layer2HeaderStripped(), c.stripped);
    EXPECT_EQ(p.LayerSize(), c.layerSize);
    EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{c.nextId, c.layerSize}));
  }
  // Type 0 extensions are walked over but not kept.
  tFrameBuilder f;
  // A type 0 extension of length 0 uses its two bytes of the announced length but adds no list
  // entry.
  f.bytes({'M', 'G', 'C', 0x80, 0x00, 0x02, 0x00, 0x00});
  tJuniperParser p(f.data(), 0, f.len(), f.len(), 1);
  ASSERT_EQ(p.parse(), prSuccess);
  EXPECT_EQ(p.ExtensionList().size(), 0u);
}

TEST(JuniperParser, ExtensionWalkStaysInsideCapturedBytesAndAnnouncedLength) {
  // Announced 200 bytes of extensions, captured: one whole extension, then one whose value is cut.
  tFrameBuilder f;
  // Length 0xC8 announces 200 bytes, but the walk also stops at the capture. The type 7 extension
  // claims 16 value bytes and has one, so it is dropped, while the layer size still counts the
  // announced 6 + 200 = 206.
  f.bytes({'M', 'G', 'C', 0x80, 0x00, 0xC8}).bytes({0x04, 0x04, 0x01, 0x02, 0x03, 0x04}).bytes({0x07, 0x10, 0xAA});
  tJuniperParser p(f.data(), 0, f.len(), f.len(), 1);
  ASSERT_EQ(p.parse(), prSuccess);
  ASSERT_EQ(p.ExtensionList().size(), 1u);
  EXPECT_EQ(p.ExtensionList()[0].ExtValue32, 0x04030201u);
  // The layer size follows the announced length, not the captured bytes.
  EXPECT_EQ(p.LayerSize(), 206);
  // Announced 6 bytes although the extensions go on: the walk stops at the announced end.
  tFrameBuilder g;
  // Length 3 covers exactly the first extension (type 1, one value byte). The type 9 extension
  // after it lies outside the announced area and is not read.
  g.bytes({'M', 'G', 'C', 0x80, 0x00, 0x03}).bytes({0x01, 0x01, 0x09, 0x02, 0x01, 0x08});
  tJuniperParser q(g.data(), 0, g.len(), g.len(), 1);
  ASSERT_EQ(q.parse(), prSuccess);
  ASSERT_EQ(q.ExtensionList().size(), 1u);
  EXPECT_EQ(q.ExtensionList()[0].ExtType, 1);
  // A short type-4 value gives the bytes it has.
  tFrameBuilder h;
  // A type-4 extension of length 2 yields its two bytes little-endian, 0x1234, with the upper
  // bytes zero.
  h.bytes({'M', 'G', 'C', 0x80, 0x00, 0x04}).bytes({0x04, 0x02, 0x34, 0x12});
  tJuniperParser r(h.data(), 0, h.len(), h.len(), 1);
  ASSERT_EQ(r.parse(), prSuccess);
  ASSERT_EQ(r.ExtensionList().size(), 1u);
  EXPECT_EQ(r.ExtensionList()[0].ExtValue32, 0x1234u);
  // Many extensions are all kept.
  tFrameBuilder m;
  // Twenty two-byte extensions of types 1 to 20, each of length 0, fill the announced 40 bytes
  // exactly, and none is lost to a list limit.
  m.bytes({'M', 'G', 'C', 0x80, 0x00, 40});
  for (int i = 1; i <= 20; ++i) m.u8(static_cast<std::uint8_t>(i)).u8(0);
  tJuniperParser s(m.data(), 0, m.len(), m.len(), 1);
  ASSERT_EQ(s.parse(), prSuccess);
  ASSERT_EQ(s.ExtensionList().size(), 20u);
  EXPECT_EQ(s.ExtensionList()[19].ExtType, 20);
}

TEST(JuniperParser, PlausibilityNeedsMagicAndSixBytes) {
  // Plausibility needs the 'MGC' magic and all six fixed bytes captured. Five bytes fail both the
  // check and the parse.
  const tFrameBuilder::Bytes good = {'M', 'G', 'C', 0x03, 0x00, 0x00};
  const tFrameBuilder::Bytes bad = {'M', 'G', 'D', 0x03, 0x00, 0x00};
  EXPECT_TRUE(tJuniperParser(good.data(), 0, 6, 6, 1).checkIsPlausible());
  EXPECT_FALSE(tJuniperParser(good.data(), 0, 5, 5, 1).checkIsPlausible());
  EXPECT_FALSE(tJuniperParser(bad.data(), 0, 6, 6, 1).checkIsPlausible());
  tJuniperParser p(good.data(), 0, 5, 5, 1);
  EXPECT_EQ(p.parse(), prFailUndersize);
}
