/*
 * Tests the UDP parser on datagrams built by the segment builder and placed behind kOff filler
 * bytes. The tests cover header decoding, the next-layer anchor chosen from ports and payload,
 * failures on short or cut captures, how the length field bounds the word buffer, and checksum
 * checks. Each test builds a tParsedUDP, which parses once in its constructor, and then reads the
 * parser's accessors. The checksum tests pass the parser's word buffer to UDPChecksumIPv4 or
 * UDPChecksumIPv6 and compare the result with the Checksum() field.
 */
#include "parser/class_parser_udp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base_checksums.h"
#include "segment_builder.h"

using namespace segtest;

namespace {

// 34 = 14 Ethernet bytes + 20 IPv4 header bytes, so every expected next anchor sits at kOff + 8,
// just behind the 8-byte UDP header.
constexpr int kOff = 34; // behind Ethernet and IPv4 headers

// Runs a UDP parser over Datagram placed kOff bytes into a frame. Section: the IP payload length
// (-1: the datagram's size). Captured: captured bytes after kOff (-1: all). Wire: bytes on the
// wire after kOff (-1: as captured... i.e. the whole datagram).
struct tParsedUDP {
  // Declaration order matters: members are initialised in this order, so frame must exist before
  // parser takes frame.data(), and result must come after parser.
  tBytes frame;
  tUDPParser parser;
  tParseResult result;
  // The parser gets absolute ends. For a 20-byte datagram with Captured 8, the captured end is
  // 34+8=42 and the wire end is 34+20=54.
  tParsedUDP(const tBytes &Datagram, int Section = -1, int Captured = -1, int Wire = -1)
      : frame(Concat({tBytes(kOff, 0xEE), Datagram})),
        parser(frame.data(), kOff, kOff + (Captured >= 0 ? Captured : static_cast<int>(Datagram.size())),
               kOff + (Wire >= 0 ? Wire : static_cast<int>(Datagram.size())),
               Section >= 0 ? Section : static_cast<int>(Datagram.size()), 5),
        result(parser.parse()) {}
};

// Packs the 16-byte addresses into big-endian 16-bit words, so the bytes 0x12 0x34 become 0x1234.
// It uses next header 17, the UDP protocol number.
tIPv6PseudoHeader Pseudo6(std::uint32_t Length) {
  tIPv6PseudoHeader ph;
  for (int i = 0; i < 8; ++i) {
    ph.Source[i] = static_cast<std::uint16_t>((kClient6[2 * i] << 8) | kClient6[2 * i + 1]);
    ph.Destination[i] = static_cast<std::uint16_t>((kServer6[2 * i] << 8) | kServer6[2 * i + 1]);
  }
  ph.L4Length = Length;
  ph.NextHeader = 17;
  return ph;
}

} // namespace

TEST(UDPParser, DecodesTheHeader) {
  tParsedUDP u(BuildUDP(5353, 53, Pattern(20), -1, 0xABCD));
  const tUDPParser &p = u.parser;
  ASSERT_EQ(u.result, prSuccess);
  EXPECT_EQ(p.OSILayer(), 4);
  EXPECT_EQ(p.LayerSize(), 8);
  EXPECT_EQ(p.SourcePort(), 5353);
  EXPECT_EQ(p.DestinationPort(), 53);
  // 28 = 8 header bytes + 20 payload bytes. The 0xABCD checksum is only decoded here and is not
  // checked.
  EXPECT_EQ(p.Length(), 28);
  EXPECT_EQ(p.Checksum(), 0xABCD);
  EXPECT_EQ(p.PortPair().Value1, 5353);
  EXPECT_EQ(p.PortPair().Value2, 53);
  EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{0xFFFFC, kOff + 8}));
  EXPECT_TRUE(p.SectionComplete());
  EXPECT_EQ(p.UDPSectionAsWordBuffer().ByteLength, 28);
}

TEST(UDPParser, NextLayer) {
  struct tCase {
    const char *name;
    tBytes datagram;
    int section;
    int captured;
    std::int32_t id;
  };
  // Eight bytes starting with the letters RTPS. The cases below show that only an exact uppercase
  // match with more than four bytes, all inside the IP payload, picks the RTPS id.
  const tBytes rtps = {'R', 'T', 'P', 'S', 2, 3, 1, 15};
  const std::vector<tCase> cases = {
      {"no payload", BuildUDP(1000, 2000, {}), -1, -1, 59},
      {"length field 8 although bytes follow", BuildUDP(1000, 2000, Pattern(10), 8), -1, -1, 59},
      {"length field below 8", BuildUDP(1000, 2000, Pattern(10), 3), -1, -1, 59},
      {"DNS payload is chosen by port", BuildUDP(40000, 53, Pattern(30)), -1, -1, 0xFFFFC},
      {"RTPS with more bytes", BuildUDP(7400, 7401, rtps), -1, -1, 0x20001},
      {"exactly the four letters RTPS", BuildUDP(7400, 7401, {'R', 'T', 'P', 'S'}), -1, -1, 0xFFFFC},
      {"RTPS beyond the IP payload", BuildUDP(7400, 7401, rtps), 12, -1, 0xFFFFC},
      {"RTPS lowercase", BuildUDP(7400, 7401, {'r', 't', 'p', 's', 0, 0}), -1, -1, 0xFFFFC},
      {"payload not captured", BuildUDP(40000, 53, Pattern(30)), -1, 8, 59},
      {"IP payload ends with the header", BuildUDP(40000, 53, Pattern(30)), 8, -1, 59},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A limited capture is paired with the full datagram size on the wire, so the capture is
    // shorter than the wire. Otherwise both values default to the datagram size.
    tParsedUDP u(c.datagram, c.section, c.captured, c.captured >= 0 ? static_cast<int>(c.datagram.size()) : -1);
    // Both results are accepted because a truncated payload still yields a next anchor.
    EXPECT_TRUE(u.result == prSuccess || u.result == prFailPayloadTruncated);
    EXPECT_EQ(u.parser.NextAnchor(), (tProtocolAnchor{c.id, kOff + 8}));
  }
}

TEST(UDPParser, TooShortAndTruncatedFrames) {
  const tBytes d = BuildUDP(1000, 2000, Pattern(40));
  // Each of these captures is shorter than the 8-byte header, so nothing is decoded.
  for (int captured : {0, 1, 7}) {
    tParsedUDP u(d, -1, captured, static_cast<int>(d.size()));
    EXPECT_EQ(u.result, prFailUndersize) << captured;
  }
  // Captured shorter than on the wire: the header is decoded, the checksum cannot be verified.
  tParsedUDP cut(d, -1, 20, static_cast<int>(d.size()));
  EXPECT_EQ(cut.result, prFailPayloadTruncated);
  EXPECT_EQ(cut.parser.SourcePort(), 1000);
  EXPECT_EQ(cut.parser.Length(), 48);
  // An empty word buffer means the checksum cannot be computed, yet the ports, length and next
  // anchor stay available.
  EXPECT_TRUE(cut.parser.UDPSectionAsWordBuffer().empty());
  EXPECT_FALSE(cut.parser.SectionComplete());
  EXPECT_EQ(cut.parser.NextAnchor(), (tProtocolAnchor{0xFFFFC, kOff + 8}));
}

TEST(UDPParser, ChecksumOverIPv4AndIPv6) {
  struct tCase {
    int ipVersion;
    std::size_t payload;
    bool corrupt;
  };
  const std::vector<tCase> cases = {{4, 0, false}, {4, 17, false}, {4, 17, true}, {6, 0, false}, {6, 33, false}, {6, 33, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "IPv" << c.ipVersion << " payload " << c.payload << (c.corrupt ? " corrupt" : ""));
    tBytes d = BuildUDP(40000, 53, Pattern(c.payload, 0x61));
    const std::uint32_t len = static_cast<std::uint32_t>(d.size());
    const tBytes pseudo = c.ipVersion == 4 ? PseudoHeader4(kClient4, kServer4, 17, len) : PseudoHeader6(kClient6, kServer6, 17, len);
    // 6 is the offset of the checksum field in the UDP header.
    std::uint16_t sum = ChecksumWithPseudo(pseudo, d, 6);
    // A sum of 0 is sent as 0xFFFF, as the next test relies on.
    if (sum == 0) sum = 0xFFFF;
    // Adding one gives a field that cannot equal the computed sum.
    if (c.corrupt) sum = static_cast<std::uint16_t>(sum + 1);
    SetU16(d, 6, sum);
    tParsedUDP u(d);
    ASSERT_EQ(u.result, prSuccess);
    const std::uint16_t computed =
        c.ipVersion == 4 ? UDPChecksumIPv4(tIPv4PseudoHeader{kClient4, kServer4, 17, static_cast<std::uint16_t>(len)},
                                           u.parser.UDPSectionAsWordBuffer())
                         : UDPChecksumIPv6(Pseudo6(len), u.parser.UDPSectionAsWordBuffer());
    EXPECT_EQ(computed == u.parser.Checksum(), !c.corrupt);
  }
}

TEST(UDPParser, ZeroChecksumFieldNeverMatches) {
  // A sender that computes no checksum sends 0; the computed value is never 0 (a sum that
  // complements to 0 is sent as 0xFFFF), so the field does not verify.
  for (std::size_t n : {0u, 1u, 2u, 100u}) {
    // Sizes 0, 1, 2 and 100 cover an empty payload, an odd length and even lengths. The field is
    // forced to 0.
    tParsedUDP u(BuildUDP(68, 67, Pattern(n), -1, 0));
    ASSERT_EQ(u.result, prSuccess);
    EXPECT_EQ(u.parser.Checksum(), 0);
    const std::uint16_t computed = UDPChecksumIPv4(
        tIPv4PseudoHeader{kClient4, kServer4, 17, static_cast<std::uint16_t>(8 + n)}, u.parser.UDPSectionAsWordBuffer());
    EXPECT_NE(computed, 0);
  }
}

TEST(UDPParser, LengthFieldAgainstTheCapturedBytes) {
  struct tCase {
    const char *name;
    int lengthField;
    int wordBytes;
    bool complete;
  };
  // 20 bytes of datagram are captured (and on the wire).
  const std::vector<tCase> cases = {
      {"length matches", 20, 20, true},
      {"length shorter: the rest is not part of the datagram", 12, 12, true},
      {"length beyond the captured bytes", 1400, 20, false},
      {"length 65535", 65535, 20, false},
      {"length below the header size", 4, 4, false},
      {"length 0", 0, 0, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Pattern(12) makes a 20-byte datagram, and the fourth argument overrides only the length
    // field.
    tParsedUDP u(BuildUDP(1, 2, Pattern(12), c.lengthField));
    EXPECT_EQ(u.result, prSuccess);
    EXPECT_EQ(u.parser.Length(), c.lengthField);
    // The word buffer covers the lesser of the length field and the 20 captured bytes: 1400 gives
    // 20, 12 gives 12 and 0 gives 0. The section counts as complete only when the field is at
    // least 8 and fits within the capture. Parsing still succeeds in every case.
    EXPECT_EQ(u.parser.UDPSectionAsWordBuffer().ByteLength, c.wordBytes);
    EXPECT_EQ(u.parser.SectionComplete(), c.complete);
  }
}
