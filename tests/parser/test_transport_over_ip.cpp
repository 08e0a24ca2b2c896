// TCP, UDP and ICMP layers behind the real IPv4 and IPv6 parsers: the section length and the
// pseudo header come from the IP layer, as the parse master hands them on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base_checksums.h"
#include "frame_builder.h"
#include "parser/class_parser_icmpv4.h"
#include "parser/class_parser_icmpv6.h"
#include "parser/class_parser_ipv4.h"
#include "parser/class_parser_ipv6.h"
#include "parser/class_parser_tcp.h"
#include "parser/class_parser_udp.h"
#include "segment_builder.h"

using namespace segtest;

namespace {

// The two Ethernet addresses that IPFrame writes into every frame; the parsers here start after
// the 14-byte Ethernet header and never read them.
constexpr std::uint64_t kMacA = 0x001A2B3C4D5E, kMacB = 0x001A2B3C4D5F;
// IPv6 addresses as eight 16-bit groups, the form the frame builder takes; the pseudo header needs
// the same addresses through V6, or every IPv6 checksum would differ.
const std::initializer_list<std::uint16_t> kSrc6 = {0x2001, 0x0db8, 0, 0, 0, 0, 0, 1};
const std::initializer_list<std::uint16_t> kDst6 = {0x2001, 0x0db8, 0, 0, 0, 0, 0, 2};

// PutU16 appends each group, so eight groups give the 16 bytes of an address.
tBytes V6Bytes(std::initializer_list<std::uint16_t> g) {
  tBytes b;
  for (auto w : g) PutU16(b, w);
  return b;
}
// Turns the groups into the address type PseudoHeader6 takes; eight groups fill its 16 bytes
// exactly.
tIPv6 V6(std::initializer_list<std::uint16_t> g) {
  tIPv6 a{};
  const tBytes b = V6Bytes(g);
  std::copy(b.begin(), b.end(), a.begin());
  return a;
}

// An Ethernet frame with an IP header (version 4 or 6) around a transport Segment whose
// checksum field at ChecksumAt is filled in correctly, then Padding bytes.
tFrameBuilder IPFrame(int Version, std::uint8_t Protocol, tBytes Segment, std::size_t ChecksumAt,
                      std::size_t Padding = 0) {
  // The length of the segment alone; Padding is added later, so neither the pseudo header nor the
  // IP length counts it.
  const std::uint32_t len = static_cast<std::uint32_t>(Segment.size());
  const tBytes pseudo = Version == 4 ? PseudoHeader4(kClient4, kServer4, Protocol, len)
                                     : PseudoHeader6(V6(kSrc6), V6(kDst6), Protocol, len);
  // The sum covers the pseudo header and the segment, and its result is then written into the
  // field at ChecksumAt.
  std::uint16_t sum = ChecksumWithPseudo(pseudo, Segment, ChecksumAt);
  // For UDP a zero in the checksum field means no checksum was sent, so a computed zero is carried
  // as 0xFFFF, which is the same value in ones' complement.
  if (Protocol == 17 && sum == 0) sum = 0xFFFF;
  SetU16(Segment, ChecksumAt, sum);
  tFrameBuilder f;
  if (Version == 4) {
    f.ethernet(kMacA, kMacB, 0x0800);
    // The IP length covers only the segment, so padding zeros after it lie outside the packet, and
    // the IP parser must leave them out of the section it hands on.
    f.ipv4(kClient4, kServer4, Protocol, static_cast<std::uint16_t>(len));
  } else {
    f.ethernet(kMacA, kMacB, 0x86DD);
    f.ipv6(kSrc6, kDst6, Protocol, static_cast<std::uint16_t>(len));
  }
  f.bytes(Segment).zeros(Padding);
  return f;
}

// The IP layer of a frame built by IPFrame: its payload start, payload length and checksum
// function inputs.
struct tIPLayer {
  // Offset where the transport header starts: 34 after IPv4, 54 after IPv6.
  std::int32_t next = 0;
  // Section length for the transport parser, taken from the IP header and not from the frame size.
  std::int32_t payloadLength = 0;
  // Only the pseudo header of the parsed version is filled; the other keeps its default.
  tIPv4PseudoHeader ph4;
  tIPv6PseudoHeader ph6;
};
// Captured below f.len() stands for a snapshot length while the wire length stays the full frame.
// EXPECT is used instead of ASSERT because gtest's ASSERT macros need a function that returns
// void.
tIPLayer ParseIP(int Version, const tFrameBuilder &f, std::int32_t Captured) {
  tIPLayer r;
  if (Version == 4) {
    tIPv4Parser ip(f.data(), 14, Captured, f.len(), false, 1);
    EXPECT_EQ(ip.parse(), prSuccess);
    r.next = ip.NextAnchor().Offset;
    r.payloadLength = ip.IPPayloadLength();
    r.ph4 = ip.PseudoHeader();
  } else {
    tIPv6Parser ip(f.data(), 14, Captured, f.len(), 1);
    EXPECT_EQ(ip.parse(), prSuccess);
    r.next = ip.NextAnchor().Offset;
    r.payloadLength = ip.PayloadLength();
    r.ph6 = ip.PseudoHeader();
  }
  return r;
}

} // namespace

TEST(TransportOverIP, TCPChecksumWithThePseudoHeaderOfTheIPLayer) {
  struct tCase {
    int version;
    std::size_t payload;
    std::size_t padding;
    int corruptAt; // byte of the segment to change, -1 none
  };
  // A 40-byte IPv4 packet in a 60-byte Ethernet frame carries 6 padding bytes, which are not part
  // of the TCP section.
  const std::vector<tCase> cases = {{4, 0, 6, -1},   {4, 0, 6, 13},  {4, 333, 0, -1}, {4, 333, 0, 40},
                                    {4, 1, 5, -1},   {6, 0, 0, -1},  {6, 77, 0, -1},  {6, 77, 0, 20},
                                    {6, 4, 0, -1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "IPv" << c.version << " payload " << c.payload << " corrupt " << c.corruptAt);
    tTCPSpec s;
    // ACK and PSH in TCP's flag bits (0x10 and 0x08).
    s.FlagBits = 0x018;
    // NOP, NOP and a 10-byte timestamp option (kind 8) with values 1 and 2: 12 bytes, a multiple
    // of 4, so the data offset can express the header length.
    s.Options = {0x01, 0x01, 0x08, 0x0A, 0, 0, 0, 1, 0, 0, 0, 2};
    s.Payload = Pattern(c.payload, 0x20);
    // The TCP checksum field sits 16 bytes into the TCP header.
    tFrameBuilder f = IPFrame(c.version, 6, BuildTCP(s), 16, c.padding);
    // 14 bytes of Ethernet plus a 20-byte IPv4 or a 40-byte IPv6 header.
    const std::size_t segStart = c.version == 4 ? 34 : 54;
    // Changes one segment byte after the checksum is set: 13 is the flags byte, 20 the first
    // option byte, 40 a payload byte behind the 32-byte header.
    if (c.corruptAt >= 0) f.put8(segStart + static_cast<std::size_t>(c.corruptAt), 0x5A);

    const tIPLayer ip = ParseIP(c.version, f, f.len());
    ASSERT_EQ(ip.next, static_cast<std::int32_t>(segStart));
    // The section length comes from the IP layer, so in the padded IPv4 cases the trailing zeros
    // stay outside the TCP section and outside the checksum.
    tTCPParser tcp(f.data(), ip.next, f.len(), f.len(), ip.payloadLength, 1);
    ASSERT_EQ(tcp.parse(), prSuccess);
    EXPECT_EQ(tcp.PayloadLength(), static_cast<std::int32_t>(c.payload));
    EXPECT_TRUE(tcp.SectionComplete());
    const std::uint16_t computed = c.version == 4 ? TCPChecksumIPv4(ip.ph4, tcp.TCPSectionAsWordBuffer())
                                                  : TCPChecksumIPv6(ip.ph6, tcp.TCPSectionAsWordBuffer());
    // The checksum must match exactly when no byte was changed.
    EXPECT_EQ(computed == tcp.Checksum(), c.corruptAt < 0);
  }
}

TEST(TransportOverIP, UDPChecksumWithThePseudoHeaderOfTheIPLayer) {
  for (int version : {4, 6}) {
    for (bool corrupt : {false, true}) {
      SCOPED_TRACE(testing::Message() << "IPv" << version << (corrupt ? " corrupt" : ""));
      // A 21-byte payload gives an odd-length datagram, so the checksum has to pad the last byte;
      // the UDP checksum field is 6 bytes in, and IPv6 frames get 3 padding bytes after it.
      tFrameBuilder f = IPFrame(version, 17, BuildUDP(40000, 53, Pattern(21)), 6, version == 4 ? 0 : 3);
      // Five bytes from the end lies inside the payload both without padding and with the 3 IPv6
      // padding bytes.
      if (corrupt) f.put8(f.size() - 5, 0xFF);
      const tIPLayer ip = ParseIP(version, f, f.len());
      tUDPParser udp(f.data(), ip.next, f.len(), f.len(), ip.payloadLength, 1);
      ASSERT_EQ(udp.parse(), prSuccess);
      const std::uint16_t computed = version == 4 ? UDPChecksumIPv4(ip.ph4, udp.UDPSectionAsWordBuffer())
                                                  : UDPChecksumIPv6(ip.ph6, udp.UDPSectionAsWordBuffer());
      EXPECT_EQ(computed == udp.Checksum(), !corrupt);
    }
  }
}

TEST(TransportOverIP, TruncatedCaptureLeavesTheTCPChecksumUnverifiable) {
  tTCPSpec s;
  s.FlagBits = 0x018;
  s.Payload = Pattern(1000);
  tFrameBuilder f = IPFrame(4, 6, BuildTCP(s), 16);
  // 96 of 1054 bytes (14 + 20 + 20 + 1000): the TCP header is captured, most of its payload is
  // not.
  const std::int32_t captured = 96; // snapshot length
  const tIPLayer ip = ParseIP(4, f, captured);
  tTCPParser tcp(f.data(), ip.next, captured, f.len(), ip.payloadLength, 1);
  ASSERT_EQ(tcp.parse(), prSuccess);
  // The payload length still follows the IP header, not the captured bytes.
  EXPECT_EQ(tcp.PayloadLength(), 1000);
  EXPECT_FALSE(tcp.SectionComplete());
  // Only the captured part is summed, so the sum cannot match.
  EXPECT_NE(TCPChecksumIPv4(ip.ph4, tcp.TCPSectionAsWordBuffer()), tcp.Checksum());
}

TEST(TransportOverIP, ICMPv4ErrorQuotingIPv4AndTCP) {
  // The dropped packet: IPv4 with more-fragments set, TCP; the router quotes its IP header and
  // the first 8 bytes of TCP.
  tFrameBuilder original;
  // Flags and fragment field 0x2000 set only more-fragments, with offset 0.
  original.ipv4(kClient4, kServer4, 6, 1480, 0x2000);
  tTCPSpec s;
  s.SourcePort = 50123;
  s.DestinationPort = 443;
  s.Sequence = 0x01020304;
  original.bytes(BuildTCP(s));
  // 28 bytes: the 20-byte IP header and the first 8 TCP bytes, which hold the ports and the
  // sequence number.
  const tBytes quote(original.frame().begin(), original.frame().begin() + 28);

  // Type 3 code 4 (fragmentation needed); its last two bytes carry the next-hop MTU, 0x0578 =
  // 1400.
  tBytes icmp = {3, 4, 0, 0, 0, 0, 0x05, 0x78};
  Append(icmp, quote);
  // ICMPv4 sums the message alone, without a pseudo header; the field is still zero when summed.
  SetU16(icmp, 2, FoldComplement(SumWords(icmp)));
  tFrameBuilder f;
  f.ethernet(kMacA, kMacB, 0x0800);
  // Protocol 1 is ICMP; the reply goes from server to client.
  f.ipv4(kServer4, kClient4, 1, static_cast<std::uint16_t>(icmp.size()));
  f.bytes(icmp);

  const tIPLayer ip = ParseIP(4, f, f.len());
  tICMPv4Parser icmpParser(f.data(), ip.next, f.len(), f.len(), 1);
  ASSERT_EQ(icmpParser.parse(), prSuccess);
  EXPECT_EQ(icmpParser.NextHopMTU(), 1400);
  EXPECT_EQ(ICMPv4Checksum(icmpParser.HeaderAsWordBuffer(), icmpParser.PayloadAsWordBuffer()), icmpParser.Checksum());
  ASSERT_EQ(icmpParser.NextAnchor().HeaderType, 0x0800);

  tIPv4Parser quoted(f.data(), icmpParser.NextAnchor().Offset, f.len(), f.len(), true, 1);
  ASSERT_TRUE(quoted.checkIsPlausible());
  ASSERT_EQ(quoted.parse(), prSuccess);
  EXPECT_FALSE(quoted.IsFragment());
  EXPECT_EQ(quoted.Protocol(), 6);
  ASSERT_EQ(quoted.NextAnchor().HeaderType, 6);

  // The quoted header announces far more TCP bytes than the quote holds.
  tTCPParser tcp(f.data(), quoted.NextAnchor().Offset, f.len(), f.len(), quoted.IPPayloadLength(), 1);
  ASSERT_EQ(tcp.parse(), prSuccess);
  EXPECT_TRUE(tcp.HeaderWasTruncated());
  // Three values fit in 8 bytes: both ports and the sequence number.
  EXPECT_EQ(tcp.ValuesAvailable(), 3);
  EXPECT_EQ(tcp.SourcePort(), 50123);
  EXPECT_EQ(tcp.DestinationPort(), 443);
  EXPECT_EQ(tcp.SequenceNumber(), tTCPSequence(0x01020304u));
  // Next header 59 (no next header) at the end of the frame: nothing follows the cut header.
  EXPECT_EQ(tcp.NextAnchor(), (tProtocolAnchor{59, f.len()}));
}

TEST(TransportOverIP, ICMPv6ChecksumAndQuotedPacket) {
  // Packet too big quoting an IPv6/TCP packet.
  tFrameBuilder original;
  original.ipv6(kDst6, kSrc6, 6, 1440);
  tTCPSpec s;
  s.SourcePort = 443;
  s.DestinationPort = 50000;
  original.bytes(BuildTCP(s));
  // Type 2 (packet too big), then the MTU as a 32-bit value.
  tBytes icmp = {2, 0, 0, 0};
  PutU32(icmp, 1280);
  Append(icmp, original.frame());
  // Unlike ICMPv4, ICMPv6 is summed with the IPv6 pseudo header, here through IPFrame with
  // protocol 58 and the field at offset 2.
  tFrameBuilder f = IPFrame(6, 58, icmp, 2);

  const tIPLayer ip = ParseIP(6, f, f.len());
  tICMPv6Parser icmpParser(f.data(), ip.next, f.len(), f.len(), ip.payloadLength, 1);
  ASSERT_EQ(icmpParser.parse(), prSuccess);
  EXPECT_EQ(icmpParser.NextHopMTU(), 1280u);
  EXPECT_EQ(ICMPv6Checksum(ip.ph6, icmpParser.HeaderAsWordBuffer(), tBufferWords{}), icmpParser.Checksum());
  // The quoted IPv6 packet (41) starts after the 8-byte ICMPv6 header.
  ASSERT_EQ(icmpParser.NextAnchor(), (tProtocolAnchor{41, ip.next + 8}));

  tIPv6Parser quoted(f.data(), icmpParser.NextAnchor().Offset, f.len(), f.len(), 1);
  ASSERT_EQ(quoted.parse(), prSuccess);
  // The section length comes from the quoted header, 1440, not from the bytes present.
  tTCPParser tcp(f.data(), quoted.NextAnchor().Offset, f.len(), f.len(), quoted.PayloadLength(), 1);
  ASSERT_EQ(tcp.parse(), prSuccess);
  EXPECT_FALSE(tcp.HeaderWasTruncated());
  EXPECT_EQ(tcp.SourcePort(), 443);
  // The quote holds 20 of the 1440 bytes: the header, nothing of the payload.
  EXPECT_FALSE(tcp.SectionComplete());
}
