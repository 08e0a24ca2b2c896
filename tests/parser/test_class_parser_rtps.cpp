/*
 * Tests the RTPS parser. A 20-byte header is followed by submessages, each with an id, a flags
 * byte whose bit 0 selects little-endian order, and a 16-bit length in that order. DATA
 * submessages (id 0x15) are decoded into reader and writer entities, a sequence number, an inline
 * QoS parameter list when flag bit 1 is set, an encapsulation kind, and either raw data or a
 * parameter list. The section length passed to the constructor bounds the submessage walk, and the
 * anchor lands at that section's end.
 */
#include "parser/class_parser_rtps.h"

#include <gtest/gtest.h>

#include "parser/definition_parser_ids.h"
#include "tests/parser/wlan_frame_builder.h"

using fb::tBytes;

namespace {

// Magic, protocol version 2.3, vendor 0x0101, then three big-endian 32-bit ids: host, app and a
// third.
tBytes Header() {
  tBytes b = {'R', 'T', 'P', 'S', 2, 3, 1, 1};
  fb::add32(b, 0x0A000001);
  fb::add32(b, 0x00001234);
  fb::add32(b, 0x00000001);
  return b;
}

// A DATA submessage in the given byte order with inline QoS (a parameter and the sentinel) when
// asked, an encapsulation and Payload.
tBytes Data(bool Little, std::uint32_t Writer, const tBytes &Payload, bool InlineQoS) {
  tBytes body;
  auto w16 = [&](std::uint16_t v) { Little ? wlan::AddLE16(body, v) : fb::add16(body, v); };
  auto w32 = [&](std::uint32_t v) { Little ? wlan::AddLE32(body, v) : fb::add32(body, v); };
  // Extra flags 0 and an inline-QoS offset of 16, which skips the reader and writer entities and
  // the two sequence-number halves: 4 + 4 + 8 = 16.
  w16(0);
  w16(16);
  // The entity ids are always written big-endian, whatever the submessage's byte order.
  fb::add32(body, 0x00000007); // reader entity
  fb::add32(body, Writer);
  w32(0);
  w32(42); // sequence number 42
  if (InlineQoS) {
    w16(0x0070);
    w16(4);
    body.insert(body.end(), {1, 2, 3, 4});
    w16(1); // sentinel
    w16(0);
  }
  // Encapsulation kind 3 in little-endian messages and 2 in big-endian ones, followed by two
  // option bytes.
  body.insert(body.end(), {0x00, Little ? std::uint8_t{0x03} : std::uint8_t{0x02}, 0x00, 0x00});
  body.insert(body.end(), Payload.begin(), Payload.end());
  // The length written after the id and flags counts only the body, not these four bytes.
  tBytes sub = {0x15, static_cast<std::uint8_t>((Little ? 1 : 0) | (InlineQoS ? 2 : 0))};
  if (Little)
    wlan::AddLE16(sub, static_cast<std::uint16_t>(body.size()));
  else
    fb::add16(sub, static_cast<std::uint16_t>(body.size()));
  sub.insert(sub.end(), body.begin(), body.end());
  return sub;
}

} // namespace

TEST(RTPSParser, HeaderAndDataSubmessagesInBothByteOrders) {
  for (bool little : {true, false}) {
    SCOPED_TRACE(little);
    tBytes m = Header();
    wlan::Append(m, Data(little, 0x00000102, {'h', 'e', 'l', 'l', 'o'}, true));
    // A discovery DATA: its payload is a parameter list in the encapsulation's byte order.
    tBytes params;
    little ? wlan::AddLE16(params, 0x0005) : fb::add16(params, 0x0005);
    little ? wlan::AddLE16(params, 4) : fb::add16(params, 4);
    params.insert(params.end(), {'t', 'o', 'p', 0});
    little ? wlan::AddLE16(params, 1) : fb::add16(params, 1);
    little ? wlan::AddLE16(params, 0) : fb::add16(params, 0);
    wlan::Append(m, Data(little, 65730, params, false));
    const std::int32_t n = static_cast<std::int32_t>(m.size());
    // Captured bytes, frame length and section all equal the message size, so the layer covers
    // everything.
    tRTPSParser p(m.data(), 0, n, n, n, 1);
    ASSERT_TRUE(p.checkIsPlausible());
    ASSERT_EQ(p.parse(), prSuccess);
    EXPECT_EQ(p.OSILayer(), 7);
    EXPECT_EQ(p.MajorVersion(), 2);
    EXPECT_EQ(p.MinorVersion(), 3);
    EXPECT_EQ(p.VendorID(), 0x0101);
    EXPECT_EQ(p.GUIDHostID(), 0x0A000001u);
    EXPECT_EQ(p.GUIDAppID(), 0x1234u);
    EXPECT_FALSE(p.IsPing());
    EXPECT_EQ(p.LayerSize(), n);
    EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{ptNoNextHeader, n}));
    ASSERT_EQ(p.SubMessages().size(), 2u);
    const tRTPSDataMessage &d = p.SubMessages()[0].DataMessage;
    EXPECT_EQ(p.SubMessages()[0].Flags.contains(rtpsfEndianess), little);
    EXPECT_EQ(d.LenQoS, 16);
    EXPECT_EQ(d.ReaderEntity, 7u);
    EXPECT_EQ(d.WriterEntity, 0x102u);
    EXPECT_EQ(d.WriterSeq, 42u);
    // The QoS list keeps both the 0x70 parameter and the sentinel.
    ASSERT_EQ(d.InlineQoSList.size(), 2u);
    EXPECT_EQ(d.InlineQoSList[0].DataType, 0x70);
    EXPECT_EQ(d.InlineQoSList[0].Data, (std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(d.EncapsulationKind, little ? 3 : 2);
    EXPECT_EQ(d.Data, (std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}));
    const tRTPSDataMessage &disc = p.SubMessages()[1].DataMessage;
    // The second DATA carries its payload as a parameter list, so Data stays empty and DataList
    // holds the 0x0005 parameter and the sentinel.
    EXPECT_TRUE(disc.Data.empty());
    ASSERT_EQ(disc.DataList.size(), 2u);
    EXPECT_EQ(disc.DataList[0].DataType, 5);
    EXPECT_EQ(disc.DataList[0].Available, 4);
  }
}

TEST(RTPSParser, PingsAndCutSubmessages) {
  // Eight bytes of magic, version and vendor, followed by the NDDSPING text, make a ping with no
  // submessages.
  tBytes ping = {'R', 'T', 'P', 'S', 2, 1, 1, 1, 'N', 'D', 'D', 'S', 'P', 'I', 'N', 'G'};
  tRTPSParser p(ping.data(), 0, 16, 16, 16, 1);
  ASSERT_EQ(p.parse(), prSuccess);
  EXPECT_TRUE(p.IsPing());
  EXPECT_TRUE(p.SubMessages().empty());
  // A section of 7 is shorter than even the eight bytes before the ping text, so the parse fails
  // as undersize.
  EXPECT_EQ(tRTPSParser(ping.data(), 0, 16, 16, 7, 1).parse(), prFailUndersize);

  // A submessage that runs past the section is not kept; the ones before it are. Submessages of
  // length 0 still move the walk on.
  tBytes m = Header();
  m.insert(m.end(), {0x01, 0x01, 0x00, 0x00}); // PAD, length 0
  wlan::Append(m, Data(true, 0x102, {1, 2, 3}, false));
  const std::int32_t whole = static_cast<std::int32_t>(m.size());
  // The id 9 submessage claims 0xFFFF bytes but only seven follow, so it runs past any section.
  m.insert(m.end(), {0x09, 0x01, 0xFF, 0xFF, 1, 2, 3}); // claims 65535 bytes
  const std::int32_t n = static_cast<std::int32_t>(m.size());
  // With section n or whole + 2, PAD and DATA fit and the cut submessage is dropped, keeping 2. At
  // whole − 1 the DATA itself no longer fits, leaving only PAD.
  for (std::int32_t section : {n, whole + 2, whole - 1}) {
    SCOPED_TRACE(section);
    tRTPSParser q(m.data(), 0, n, n, section, 1);
    ASSERT_EQ(q.parse(), prSuccess);
    EXPECT_EQ(q.SubMessages().size(), section >= whole ? 2u : 1u);
    EXPECT_EQ(q.NextAnchor().Offset, section);
  }
}
