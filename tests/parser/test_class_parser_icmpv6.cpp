/*
 * Tests the ICMPv6 parser on hand-built messages placed after 54 filler bytes. The tests cover
 * echo fields and the pseudo-header checksum, quoted packets in error messages, router
 * advertisement fields and flag bits, and neighbour discovery and redirect options. They also
 * cover where the option walk stops and what it reports on bad options, DNS server and search-list
 * options, and short captures. The section length bounds the message apart from the frame, so
 * trailing padding is never walked as options.
 */
#include "parser/class_parser_icmpv6.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base_checksums.h"
#include "segment_builder.h"

using namespace segtest;

namespace {

constexpr int kOff = 54; // behind Ethernet and IPv6 headers

// Runs an ICMPv6 parser over Message placed kOff bytes into a frame with Trailer bytes after it.
// Section: the IP payload length (-1: the message's size). Captured: captured bytes after kOff
// (-1: all, trailer included); the wire holds the whole frame.
struct tParsedICMPv6 {
  tBytes frame;
  tICMPv6Parser parser;
  tParseResult result;
  // frame is declared before parser so its buffer exists when the parser is built. The fifth
  // parser argument is the section length, and a given Captured sets the absolute capture end to
  // kOff + Captured.
  tParsedICMPv6(const tBytes &Message, int Section = -1, int Captured = -1, const tBytes &Trailer = {})
      : frame(Concat({tBytes(kOff, 0xEE), Message, Trailer})),
        parser(frame.data(), kOff, Captured >= 0 ? kOff + Captured : static_cast<int>(frame.size()),
               static_cast<int>(frame.size()), Section >= 0 ? Section : static_cast<int>(Message.size()), 3),
        result(parser.parse()) {}
};

// Type, code and a zero checksum, then Rest as four bytes, high byte first.
tBytes Header(std::uint8_t Type, std::uint8_t Code, std::uint32_t Rest) {
  tBytes b = {Type, Code, 0, 0};
  PutU32(b, Rest);
  return b;
}
tBytes Addr(const tIPv6 &a) { return tBytes(a.begin(), a.end()); }
// Length 1 counts one eight-byte unit: type, length and six MAC bytes, most significant first, so
// 0x001122334455 becomes 00:11:22:33:44:55.
tBytes LinkLayerOption(std::uint8_t Type, std::uint64_t Mac) {
  tBytes b = {Type, 1};
  for (int i = 5; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(Mac >> (8 * i)));
  return b;
}
// A 32-byte option (4 units) holding the prefix length and flags, a valid lifetime of 86400, a
// preferred lifetime of 14400, four reserved bytes and the 16-byte prefix.
tBytes PrefixOption(std::uint8_t Length, std::uint8_t Flags, const tIPv6 &Prefix) {
  tBytes b = {3, 4, Length, Flags};
  PutU32(b, 86400);
  PutU32(b, 14400);
  PutU32(b, 0);
  Append(b, Addr(Prefix));
  return b;
}
// An 8-byte option of type 5: two reserved bytes, then the 32-bit MTU.
tBytes MTUOption(std::uint32_t MTU) {
  tBytes b = {5, 1, 0, 0};
  PutU32(b, MTU);
  return b;
}

std::string Mac(const tMACAddress &m) { return m.asString(":", true); }

} // namespace

TEST(ICMPv6Parser, EchoRequestAndChecksum) {
  // Type 128 with identifier 0x42, sequence 1 and 31 pattern bytes, an odd length. The checksum is
  // computed over a pseudo header with next header 58 and the 39-byte length.
  tBytes m = Concat({Header(128, 0, 0x00420001), Pattern(31)});
  const std::uint32_t len = static_cast<std::uint32_t>(m.size());
  SetU16(m, 2, ChecksumWithPseudo(PseudoHeader6(kClient6, kServer6, 58, len), m, 2));
  tParsedICMPv6 t(m);
  const tICMPv6Parser &p = t.parser;
  ASSERT_EQ(t.result, prSuccess);
  EXPECT_EQ(p.OSILayer(), 4);
  EXPECT_EQ(p.ICMPType(), 128);
  EXPECT_EQ(p.EchoIdentifier(), 0x42);
  EXPECT_EQ(p.EchoSequence(), 1);
  EXPECT_EQ(p.PayloadLength(), 31);
  EXPECT_EQ(p.PayloadAsString().size(), 31u);
  EXPECT_EQ(p.LayerSize(), 39);
  EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{59, kOff + 39}));

  // Builds each 16-bit pseudo-header word from two address bytes, high byte first. With an empty
  // payload buffer, the header words alone reproduce the stored checksum.
  tIPv6PseudoHeader ph;
  for (int i = 0; i < 8; ++i) {
    ph.Source[i] = static_cast<std::uint16_t>((kClient6[2 * i] << 8) | kClient6[2 * i + 1]);
    ph.Destination[i] = static_cast<std::uint16_t>((kServer6[2 * i] << 8) | kServer6[2 * i + 1]);
  }
  ph.L4Length = len;
  EXPECT_EQ(ICMPv6Checksum(ph, p.HeaderAsWordBuffer(), tBufferWords{}), p.Checksum());
  ph.L4Length = len + 2; // a different pseudo header gives a different sum
  EXPECT_NE(ICMPv6Checksum(ph, p.HeaderAsWordBuffer(), tBufferWords{}), p.Checksum());
}

TEST(ICMPv6Parser, ErrorMessagesQuoteIPv6) {
  struct tCase {
    std::uint8_t type;
    std::uint32_t rest;
    std::uint32_t mtu, problem;
  };
  // The rest word carries the MTU for type 2 and the problem pointer for type 4; types 1 and 3
  // leave both at 0. All four hand the quoted packet on with id 41 at kOff+8, while the layer
  // spans all 56 bytes.
  const std::vector<tCase> cases = {{1, 0, 0, 0}, {2, 1280, 1280, 0}, {3, 0, 0, 0}, {4, 40, 0, 40}};
  for (const auto &c : cases) {
    SCOPED_TRACE(int{c.type});
    tParsedICMPv6 t(Concat({Header(c.type, 0, c.rest), Pattern(48)}));
    ASSERT_EQ(t.result, prSuccess);
    EXPECT_EQ(t.parser.NextAnchor(), (tProtocolAnchor{41, kOff + 8}));
    EXPECT_EQ(t.parser.NextHopMTU(), c.mtu);
    EXPECT_EQ(t.parser.ParameterProblemOffset(), c.problem);
    EXPECT_EQ(t.parser.LayerSize(), 56);
  }
  // Unknown type 200 gets id 0xFFFFF at the same offset.
  tParsedICMPv6 other(Concat({Header(200, 0, 0), Pattern(8)}));
  EXPECT_EQ(other.parser.NextAnchor(), (tProtocolAnchor{0xFFFFF, kOff + 8}));
}

TEST(ICMPv6Parser, RouterAdvertisementWithPrefixAndMTU) {
  tBytes m = Header(134, 0, 0x40C80708); // hop limit 64, flags 0xC8, lifetime 0x0708
  // Reachable time and retransmit timer follow the rest word, and the options come after them.
  PutU32(m, 30000);
  PutU32(m, 1000);
  const tIPv6 prefix = {0x20, 0x01, 0x0d, 0xb8, 0, 0x0a, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Append(m, PrefixOption(64, 0xC0, prefix));
  Append(m, MTUOption(1500));
  tParsedICMPv6 t(m);
  const tICMPv6Parser &p = t.parser;
  ASSERT_EQ(t.result, prSuccess);
  EXPECT_EQ(p.RAHopLimit(), 64);
  // 0xC8 sets the top two bits, which are managed and other.
  EXPECT_EQ(p.RAFlags(), (tICMPv6RtrAdvtFlagSet{rfManaged, rfOther}));
  EXPECT_EQ(p.RAPreference(), rpHigh); // bits 4-3 of 0xC8 are 01
  EXPECT_EQ(p.RALifeTime(), 0x0708);
  EXPECT_EQ(p.RAReachableTime(), 30000u);
  EXPECT_EQ(p.RARetransTimer(), 1000u);
  EXPECT_EQ(p.RAMTU(), 1500u);
  ASSERT_EQ(p.OptionList().size(), 2u);
  const tICMPv6NDOption &o = p.OptionList()[0];
  EXPECT_EQ(o.option_type, 3);
  // option_len is given in bytes: 4 units x 8 = 32.
  EXPECT_EQ(o.option_len, 32);
  EXPECT_EQ(o.PrefixLength, 64);
  // Flag byte 0xC0 yields on-link and autonomous, and the prefix length becomes the address mask.
  EXPECT_EQ(o.PrefixFlags, (tIPv6PrefixOptionFlagSet{poOnLink, poAutonomous}));
  EXPECT_EQ(o.PrefixValidLifetime, 86400u);
  EXPECT_EQ(o.PrefixPrefLifetime, 14400u);
  EXPECT_EQ(o.PrefixAddress.ValueAsString(), "2001:db8:a::");
  EXPECT_EQ(o.PrefixAddress.MaskBitCount, 64);
  EXPECT_EQ(p.OptionList()[1].MTU, 1500u);
  // Without a redirected packet, the anchor is id 59 at the end of the message.
  EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{59, static_cast<int>(kOff + m.size())}));
  EXPECT_EQ(p.getDiagnosticMsgCount(), 0);
}

TEST(ICMPv6Parser, RouterPreferenceAndFlagBits) {
  struct tCase {
    std::uint8_t flags;
    tICMPv6RtrPreference pref;
    tICMPv6RtrAdvtFlagSet set;
  };
  // Bits 4-3 of the flag byte choose the preference: 00 is medium, 01 high, 10 reserved and 11
  // low. 0x26 sets bits 5, 2 and 1 and leaves the preference at medium.
  const std::vector<tCase> cases = {{0x00, rpMedium, {}},
                                    {0x08, rpHigh, {}},
                                    {0x10, rpReserved, {}},
                                    {0x18, rpLow, {}},
                                    {0x26, rpMedium, {rfHomeAgent, rfProxy, rfReserved}}};
  for (const auto &c : cases) {
    // The flag byte is the second byte of the rest word, after hop limit 0x40; reachable time and
    // retransmit timer stay 0.
    tBytes m = Header(134, 0, 0x40000000u | (std::uint32_t{c.flags} << 16));
    PutU32(m, 0);
    PutU32(m, 0);
    tParsedICMPv6 t(m);
    EXPECT_EQ(t.parser.RAPreference(), c.pref) << int{c.flags};
    EXPECT_EQ(t.parser.RAFlags(), c.set) << int{c.flags};
  }
}

TEST(ICMPv6Parser, NeighbourDiscovery) {
  // Solicitation with a source link-layer address option.
  tParsedICMPv6 ns(Concat({Header(135, 0, 0), Addr(kServer6), LinkLayerOption(1, 0x001122334455)}));
  ASSERT_EQ(ns.result, prSuccess);
  EXPECT_EQ(ns.parser.NDTargetAddress().ValueAsString(), "2001:db8:0:1:fe80::abcd");
  EXPECT_EQ(Mac(ns.parser.SourceLinkLayerAddress()), "00:11:22:33:44:55");
  EXPECT_EQ(ns.parser.NextAnchor(), (tProtocolAnchor{59, kOff + 32}));

  // Solicitation without options: nothing to walk, no message.
  tParsedICMPv6 bare(Concat({Header(135, 0, 0), Addr(kServer6)}));
  EXPECT_TRUE(bare.parser.OptionList().empty());
  EXPECT_EQ(bare.parser.getDiagnosticMsgCount(), 0);
  EXPECT_EQ(bare.parser.NextAnchor(), (tProtocolAnchor{59, kOff + 24}));

  // Advertisement whose target link-layer option ends exactly at the last byte of the message,
  // followed by Ethernet padding that is not part of it.
  tParsedICMPv6 na(Concat({Header(136, 0, 0xE0000000), Addr(kServer6), LinkLayerOption(2, 0x0A0B0C0D0E0F)}), -1, -1,
                   tBytes(6, 0));
  // The section defaults to the 32-byte message, so the 6 padding bytes stay outside the walk and
  // add no option or diagnostic.
  ASSERT_EQ(na.result, prSuccess);
  // Rest 0xE0000000 sets the top three bits: router, solicited and override.
  EXPECT_EQ(na.parser.NeighborAdvertisementFlags(), (tICMPv6NDAdvFlagSet{afRouter, afSolicited, afOverride}));
  EXPECT_EQ(Mac(na.parser.TargetLinkLayerAddress()), "0a:0b:0c:0d:0e:0f");
  ASSERT_EQ(na.parser.OptionList().size(), 1u);
  EXPECT_EQ(na.parser.NextAnchor(), (tProtocolAnchor{59, kOff + 32}));
  EXPECT_EQ(na.parser.getDiagnosticMsgCount(), 0);

  // Router solicitation without options.
  tParsedICMPv6 rs(Header(133, 0, 0));
  EXPECT_TRUE(rs.parser.OptionList().empty());
  EXPECT_EQ(rs.parser.getDiagnosticMsgCount(), 0);
  EXPECT_EQ(rs.parser.NextAnchor(), (tProtocolAnchor{59, kOff + 8}));
}

TEST(ICMPv6Parser, OptionWalkStopsOnBadOptions) {
  struct tCase {
    const char *name;
    tBytes options;
    int captured; // -1: all
    std::size_t recorded;
    std::vector<std::int32_t> messages;
    std::vector<std::string> params; // of the first message
  };
  const int base = kOff + 8; // where a router solicitation's options begin
  // In each case the 8-byte link-layer option comes first, so the faulty option starts at base+8.
  // An option claiming 16 bytes when the message ends at base+15 gives 202 with its start, its
  // length and the last byte. A lone trailing byte gives 201. Capturing 20 bytes cuts the MTU
  // option after base+11. A length byte of 0 stops the walk without a message, and unknown type
  // 200 is recorded while the walk goes on.
  const std::vector<tCase> cases = {
      {"length byte 0 ends the walk", Concat({LinkLayerOption(1, 1), {7, 0, 0, 0, 0, 0, 0, 0}}), -1, 1, {}, {}},
      {"option longer than the message", Concat({LinkLayerOption(1, 1), {1, 2, 0, 0, 0, 0, 0, 0}}), -1, 1,
       {202}, {"ICMPv6", std::to_string(base + 8), "16", std::to_string(base + 15)}},
      {"one byte left", Concat({LinkLayerOption(1, 1), {1}}), -1, 1,
       {201}, {"ICMPv6", std::to_string(base + 8), std::to_string(base + 8)}},
      {"option cut by the capture", Concat({LinkLayerOption(1, 1), MTUOption(1400)}), 8 + 12, 1,
       {202}, {"ICMPv6", std::to_string(base + 8), "8", std::to_string(base + 11)}},
      {"unknown option types are recorded", Concat({{200, 1, 9, 9, 9, 9, 9, 9}, MTUOption(1280)}), -1, 2, {}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const tBytes m = Concat({Header(133, 0, 0), c.options});
    tParsedICMPv6 t(m, -1, c.captured);
    EXPECT_EQ(t.parser.OptionList().size(), c.recorded);
    ASSERT_EQ(t.parser.getDiagnosticMsgCount(), static_cast<int>(c.messages.size()));
    for (std::size_t i = 0; i < c.messages.size(); ++i) {
      // Diagnostic messages are numbered from 1.
      const tDiagnosticMsg msg = t.parser.getDiagnosticMsg(static_cast<int>(i) + 1);
      EXPECT_EQ(msg.id, c.messages[i]);
      EXPECT_EQ(msg.severity, msWarning);
    }
    if (!c.messages.empty()) {
      const tDiagnosticMsg msg = t.parser.getDiagnosticMsg(1);
      const std::string got[4] = {msg.param1, msg.param2, msg.param3, msg.param4};
      // Parameters beyond the listed ones must be empty strings.
      for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(got[k], k < c.params.size() ? c.params[k] : "");
    }
  }
}

TEST(ICMPv6Parser, DNSOptions) {
  // Length 5 units = 40 bytes: type, length, two reserved bytes, lifetime 600 and two 16-byte
  // addresses.
  tBytes rdnss = {25, 5, 0, 0};
  PutU32(rdnss, 600);
  Append(rdnss, Addr(kClient6));
  Append(rdnss, Addr(kServer6));
  // Length 4 units = 32 bytes: 8 header bytes, then 18 bytes of length-prefixed labels for two
  // names, zero-padded to 32. The padding yields no third name.
  tBytes dnssl = {31, 4, 0, 0};
  PutU32(dnssl, 1200);
  Append(dnssl, {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 3, 'l', 'a', 'n', 0});
  dnssl.resize(32, 0);
  tBytes m = Header(134, 0, 0x40000000);
  PutU32(m, 0);
  PutU32(m, 0);
  Append(m, rdnss);
  Append(m, dnssl);
  tParsedICMPv6 t(m);
  ASSERT_EQ(t.result, prSuccess);
  ASSERT_EQ(t.parser.OptionList().size(), 2u);
  const tICMPv6NDOption &r = t.parser.OptionList()[0];
  EXPECT_EQ(r.DNSLifeTime, 600u);
  ASSERT_EQ(r.DNSServerList.size(), 2u);
  EXPECT_EQ(r.DNSServerList[0].ValueAsString(), "2001:db8::1");
  EXPECT_EQ(r.DNSServerList[1].ValueAsString(), "2001:db8:0:1:fe80::abcd");
  const tICMPv6NDOption &s = t.parser.OptionList()[1];
  EXPECT_EQ(s.DNSLifeTime, 1200u);
  ASSERT_EQ(s.DNSDomainNameList.size(), 2u);
  EXPECT_EQ(s.DNSDomainNameList[0].FullFQDN, "example.com");
  EXPECT_EQ(s.DNSDomainNameList[1].FullFQDN, "lan");
  EXPECT_EQ(t.parser.getDiagnosticMsgCount(), 0);

  // A compression pointer that loops on itself is cut off by the depth limit.
  tBytes looping = {31, 2, 0, 0, 0, 0, 0, 0, 0xC0, 0x08, 0, 0, 0, 0, 0, 0};
  // The parse still succeeds, with the option recorded but holding no names.
  tParsedICMPv6 loop(Concat({Header(133, 0, 0), looping}));
  ASSERT_EQ(loop.result, prSuccess);
  ASSERT_EQ(loop.parser.OptionList().size(), 1u);
  EXPECT_TRUE(loop.parser.OptionList()[0].DNSDomainNameList.empty());
  ASSERT_EQ(loop.parser.getDiagnosticMsgCount(), 1);
  EXPECT_EQ(loop.parser.getDiagnosticMsg(1).id, 505);
}

TEST(ICMPv6Parser, RedirectNamesTheRedirectedPacket) {
  // Target link-layer option first, then the redirected header option (8 bytes, then the packet).
  const tBytes inner = Concat({{0x60, 0, 0, 0, 0, 8, 17, 64}, Addr(kClient6), Addr(kServer6), Pattern(8)});
  // The inner packet is 8 + 16 + 16 + 8 = 48 bytes, so the option length is 1 + 48 / 8 = 7 units,
  // or 56 bytes.
  const tBytes redirectedHeader = Concat({{4, static_cast<std::uint8_t>(1 + inner.size() / 8), 0, 0, 0, 0, 0, 0}, inner});
  tParsedICMPv6 t(Concat({Header(137, 0, 0), Addr(kServer6), Addr(kClient6), LinkLayerOption(2, 0x020000000001),
                          redirectedHeader}));
  ASSERT_EQ(t.result, prSuccess);
  EXPECT_EQ(t.parser.RedirectTargetAddress().ValueAsString(), "2001:db8:0:1:fe80::abcd");
  EXPECT_EQ(t.parser.RedirectDestinationAddress().ValueAsString(), "2001:db8::1");
  ASSERT_EQ(t.parser.OptionList().size(), 2u);
  // The quoted packet starts after the 40-byte fixed part (header, target, destination), the
  // 8-byte link-layer option and the option's own 8 leading bytes.
  EXPECT_EQ(t.parser.NextAnchor(), (tProtocolAnchor{41, kOff + 40 + 8 + 8}));

  // Without a redirected header option nothing follows.
  tParsedICMPv6 plain(Concat({Header(137, 0, 0), Addr(kServer6), Addr(kClient6), LinkLayerOption(2, 1)}));
  // The 40 fixed bytes plus one 8-byte option end at kOff+48.
  EXPECT_EQ(plain.parser.NextAnchor(), (tProtocolAnchor{59, kOff + 48}));
}

TEST(ICMPv6Parser, ShortAndTruncatedMessages) {
  const tBytes m = Concat({Header(128, 0, 0x00010002), Pattern(20)});
  // Three captured bytes are too few and give undersize.
  tParsedICMPv6 tiny(m, -1, 3);
  EXPECT_EQ(tiny.result, prFailUndersize);
  // Captured shorter than on the wire: values that were captured, no checksum words.
  tParsedICMPv6 cut(m, -1, 12);
  EXPECT_EQ(cut.result, prFailPayloadTruncated);
  EXPECT_EQ(cut.parser.EchoIdentifier(), 1);
  // 12 captured bytes minus the 8-byte header leave 4 payload bytes.
  EXPECT_EQ(cut.parser.PayloadLength(), 4);
  EXPECT_TRUE(cut.parser.HeaderAsWordBuffer().empty());
  // Neighbour advertisement cut inside its target address.
  tParsedICMPv6 na(Concat({Header(136, 0, 0), Addr(kServer6), LinkLayerOption(2, 1)}), -1, 14);
  EXPECT_EQ(na.result, prFailPayloadTruncated);
  // 14 captured bytes end inside the target, which spans bytes 8-23, so no option is read.
  EXPECT_TRUE(na.parser.OptionList().empty());
}
