/*
 * Tests the NetFlow parser on version 5 exports: a 24-byte header whose count says how many
 * 48-byte flow records follow, decoded into a header struct and a record list. When the count
 * needs more bytes than are captured, no record is read and the data after the header is left as
 * payload. Another version is not plausible but still parses.
 */
#include "parser/class_parser_netflow.h"

#include <gtest/gtest.h>

#include "parser/definition_parser_ids.h"
#include "tests/parser/frame_stack_builder.h"

using fb::tBytes;

namespace {

// Builds a v5 export with version 5, Count in the header, four 32-bit time and sequence words,
// engine type 1 and ID 2, the sampling word, then Records records whose three addresses rise by
// the record index.
tBytes Export(std::uint16_t Count, std::uint16_t Records, std::uint16_t Sampling = 0x4064) {
  tBytes b;
  fb::add16(b, 5);
  fb::add16(b, Count);
  for (std::uint32_t v : {1000u, 1700000000u, 500u, 77u}) fb::add32(b, v);
  b.push_back(1);
  b.push_back(2);
  // In the sampling word the top two bits give the mode and the low 14 bits the interval. 0x4064
  // is mode 1 (packet interval) with 0x064 = 100, and 0x8010 is mode 2 (random) with 16.
  fb::add16(b, Sampling);
  for (std::uint16_t r = 0; r < Records; ++r) {
    for (std::uint32_t a : {0x0A000001u, 0x0A000002u, 0x0A0000FEu}) fb::add32(b, a + r);
    fb::add16(b, 3);
    fb::add16(b, 4);
    fb::add32(b, 10);
    fb::add32(b, 1500);
    fb::add32(b, 900);
    fb::add32(b, 999);
    fb::add16(b, 50000);
    fb::add16(b, 443);
    b.insert(b.end(), {0, 0x12, 6, 0}); // pad, SYN+ACK, TCP, ToS
    fb::add16(b, 65001);
    fb::add16(b, 65002);
    b.insert(b.end(), {24, 16, 0, 0});
  }
  return b;
}

} // namespace

TEST(NetFlowParser, Version5HeaderAndRecords) {
  const tBytes b = Export(2, 2);
  const std::int32_t n = static_cast<std::int32_t>(b.size());
  tNetFlowParser p(b.data(), 0, n, n, 1);
  ASSERT_TRUE(p.checkIsPlausible());
  ASSERT_EQ(p.parse(), prSuccess);
  // 24 + 2 × 48 = 120, the offset where the anchor ends with no next header.
  EXPECT_EQ(p.LayerSize(), 24 + 2 * 48);
  EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{ptNoNextHeader, 120}));
  const tNetFlowV5Header &h = p.NetFlowV5Header();
  EXPECT_EQ(h.RecordCount, 2);
  EXPECT_EQ(h.UnixSeconds, 1700000000u);
  EXPECT_EQ(h.FlowSequence, 77u);
  EXPECT_EQ(h.EngineID, 2);
  EXPECT_EQ(h.SamplingMode, nfsmPacketInterval);
  EXPECT_EQ(h.SamplingInterval, 100);
  ASSERT_EQ(p.NetFlowV5Records().size(), 2u);
  const tNetFlowV5Record &r = p.NetFlowV5Records()[1];
  EXPECT_EQ(r.SourceAddress.ValueAsLong, 0x0A000002u);
  // Record 1 adds 1 to each address, so next hop 0x0A0000FE becomes 0x0A0000FF.
  EXPECT_EQ(r.NextHop.ValueAsLong, 0x0A0000FFu);
  EXPECT_EQ(r.FlowPacketOctets, 1500u);
  EXPECT_EQ(r.DestinationPort, 443);
  EXPECT_TRUE(r.TCPFlags.contains(tcpSYN));
  EXPECT_TRUE(r.TCPFlags.contains(tcpACK));
  EXPECT_FALSE(r.TCPFlags.contains(tcpFIN));
  EXPECT_EQ(r.IPProtocolType, 6);
  EXPECT_EQ(r.DestinationAS, 65002);
  EXPECT_EQ(r.SourceMask, 24);
}

TEST(NetFlowParser, CountsThatTheCaptureDoesNotHold) {
  // 65535 records announced, 1 captured: the header stays, no record is read, the rest is payload.
  const tBytes b = Export(0xFFFF, 1);
  const std::int32_t n = static_cast<std::int32_t>(b.size());
  tNetFlowParser p(b.data(), 0, n, n, 1);
  // The result is a truncated payload rather than undersize, and the anchor stays right after the
  // 24-byte header.
  EXPECT_EQ(p.parse(), prFailPayloadTruncated);
  EXPECT_TRUE(p.NetFlowV5Records().empty());
  EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{ptRemainingPayload, 24}));
  // Sampling mode random; a header cut short; other versions.
  const tBytes r = Export(0, 0, 0x8010);
  tNetFlowParser q(r.data(), 0, 24, 24, 1);
  ASSERT_EQ(q.parse(), prSuccess);
  EXPECT_EQ(q.NetFlowV5Header().SamplingMode, nfsmRandom);
  EXPECT_EQ(q.NetFlowV5Header().SamplingInterval, 16);
  EXPECT_EQ(tNetFlowParser(r.data(), 0, 23, 23, 1).parse(), prFailUndersize);
  tBytes v9 = r;
  // Byte 1 is the low byte of the version word, turning 5 into 9.
  v9[1] = 9;
  tNetFlowParser s(v9.data(), 0, 24, 24, 1);
  EXPECT_FALSE(s.checkIsPlausible());
  EXPECT_EQ(s.parse(), prSuccess);
  EXPECT_EQ(s.NetFlowVersion(), 9);
  EXPECT_GE(s.NextAnchor().Offset, 0);
}
