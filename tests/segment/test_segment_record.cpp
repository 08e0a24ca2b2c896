// The segment record: the values it takes from a decoded TCP header, the parts that reset, and
// the rules that tell which side of a connection sent a segment.
#include "segment/segment_record.h"

#include "parser/class_parser_tcp.h"
#include "segment/segment_samples.h"

#include <gtest/gtest.h>

namespace {

tIPAddress IPv4(std::uint32_t Value) {
  tIPAddress a;
  a.initialize(Value);
  return a;
}

// A segment from From:FromPort to To:ToPort.
tTCPSegment Segment(std::uint32_t From, std::uint16_t FromPort, std::uint32_t To, std::uint16_t ToPort) {
  return segtest::IPv4Segment(From, FromPort, To, ToPort);
}

tIPSocketPair Pair(std::uint32_t From, std::uint16_t FromPort, std::uint32_t To, std::uint16_t ToPort) {
  tIPSocketPair p;
  p.Source.initialize(IPv4(From), FromPort);
  p.Destination.initialize(IPv4(To), ToPort);
  return p;
}

} // namespace

TEST(SegmentRecord, ValuesOfADecodedTCPHeader) {
  // SYN 50000 -> 80, seq 1000, window 64240, options MSS 1460, NOP, window scale 7, SACK
  // permitted, NOP, NOP, then 2 bytes of payload.
  const std::uint8_t Bytes[] = {0xC3, 0x50, 0x00, 0x50, 0x00, 0x00, 0x03, 0xE8, 0x00, 0x00, 0x00,
                                0x00, 0x80, 0x02, 0xFA, 0xF0, 0x00, 0x00, 0x00, 0x07, 0x02, 0x04,
                                0x05, 0xB4, 0x01, 0x03, 0x03, 0x07, 0x04, 0x02, 0x01, 0x01, 0xAA,
                                0xBB};
  tTCPParser P(Bytes, 0, sizeof Bytes, sizeof Bytes, sizeof Bytes, 1);
  ASSERT_EQ(P.parse(), prSuccess);
  tTCPSegmentValues V;
  V.initialize(P);
  EXPECT_EQ(V.SourcePort, 50000);
  EXPECT_EQ(V.DestinationPort, 80);
  EXPECT_EQ(V.SequenceNumber, tTCPSequence(1000u));
  EXPECT_EQ(V.NextExpectedSequenceNumber, tTCPSequence(1003u));
  EXPECT_EQ(V.Flags, tTCPFlagSet{tcpSYN});
  EXPECT_TRUE(V.isSYNPacket);
  EXPECT_EQ(V.WindowSize, 64240);
  EXPECT_EQ(V.UrgentPointer, 7);
  EXPECT_EQ(V.PayloadLength, 2);
  EXPECT_EQ(V.MSS, 1460);
  EXPECT_EQ(V.Scalefactor.ShiftCount, 7);
  EXPECT_EQ(V.Scalefactor.Multiplier, 128);
  EXPECT_TRUE(V.TCPOptionsSet.contains(tcpMSS));
  EXPECT_TRUE(V.TCPOptionsSet.contains(tcpSACKPermitted));
  EXPECT_FALSE(V.TCPOptionsSet.contains(tcpTimestamp));
}

TEST(SegmentRecord, IPHeaderDetailsResetKeepsTheFragmentOffset) {
  tIPHeaderDetails d;
  d.Identification = 7;
  d.TTL = 64;
  d.Checksum = 0xBEEF;
  d.Flags.include(ipfDontFragment);
  d.FragmentOffset = 185;
  d.HasICMP = true;
  d.ICMPType = 3;
  d.ICMPCode = 4;
  d.initialize();
  EXPECT_EQ(d.Identification, 0);
  EXPECT_EQ(d.TTL, 0);
  EXPECT_EQ(d.Checksum, 0);
  EXPECT_TRUE(d.Flags.empty());
  EXPECT_FALSE(d.HasICMP);
  EXPECT_EQ(d.ICMPType, 0);
  EXPECT_EQ(d.ICMPCode, 0);
  EXPECT_EQ(d.FragmentOffset, 185);
}

TEST(SegmentRecord, FromClientByAddressThenByPort) {
  const tIPAddress client = IPv4(0x0A000001), server = IPv4(0x0A000002);
  EXPECT_TRUE(FromClient(client, server, client, 50000, 50000));
  EXPECT_TRUE(FromClient(client, server, client, 50000, -1));
  // Between two hosts the address decides; the port is not looked at.
  EXPECT_TRUE(FromClient(client, server, client, 80, 50000));
  EXPECT_FALSE(FromClient(server, client, client, 50000, 50000));
  // Two sockets of one host: the client's port tells the sides apart once it is known.
  EXPECT_TRUE(FromClient(client, client, client, 50000, 50000));
  EXPECT_FALSE(FromClient(client, client, client, 80, 50000));
  EXPECT_TRUE(FromClient(client, client, client, 80, -1));
}

TEST(SegmentRecord, SentByPairSourceByPortThenByAddress) {
  const tIPSocketPair pair = Pair(0x0A000001, 50000, 0x0A000002, 80);
  EXPECT_TRUE(SentByPairSource(pair, Segment(0x0A000001, 50000, 0x0A000002, 80)));
  EXPECT_FALSE(SentByPairSource(pair, Segment(0x0A000002, 80, 0x0A000001, 50000)));
  // Equal ports on both sides: the source address decides.
  const tIPSocketPair same = Pair(0x0A000001, 179, 0x0A000002, 179);
  EXPECT_TRUE(SentByPairSource(same, Segment(0x0A000001, 179, 0x0A000002, 179)));
  EXPECT_FALSE(SentByPairSource(same, Segment(0x0A000002, 179, 0x0A000001, 179)));
}
