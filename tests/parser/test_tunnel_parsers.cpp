// The tunnel parsers on small frames made here: GRE with its optional fields, ERSPAN types I, II
// and III, GTPv1-U with optional fields and extension headers, AYIYA, VXLAN, Geneve with options,
// CAPWAP placed by its header length, TZSP with whole, invalid and cut tag lists. Each frame is
// copied into a heap block of exactly its size, so AddressSanitizer catches a read past its end.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "parser/class_parser_ayiya.h"
#include "parser/class_parser_capwap.h"
#include "parser/class_parser_erspan.h"
#include "parser/class_parser_geneve.h"
#include "parser/class_parser_gre.h"
#include "parser/class_parser_gtpv1.h"
#include "parser/class_parser_tzsp.h"
#include "parser/class_parser_vxlan.h"
#include "parser/definition_parser_ids.h"

namespace {

using tBytes = std::vector<std::uint8_t>;

// The bytes in a block of their own size; Offset is where the layer begins (the bytes before it
// stand for outer layers).
struct tFrame {
  std::unique_ptr<std::uint8_t[]> data;
  std::int32_t size;
  explicit tFrame(const tBytes &b) : data(new std::uint8_t[b.empty() ? 1 : b.size()]), size(static_cast<std::int32_t>(b.size())) {
    if (!b.empty()) std::memcpy(data.get(), b.data(), b.size());
  }
};

template <typename P> struct tParsed {
  tFrame frame;
  P parser;
  bool plausible;
  tParseResult result;
  tParsed(const tBytes &b, std::int32_t Offset = 0)
      : frame(b), parser(frame.data.get(), Offset, frame.size, frame.size, 7), plausible(parser.checkIsPlausible()),
        result(parser.parse()) {}
  std::int32_t nextId() const { return parser.NextAnchor().HeaderType; }
  std::int32_t nextOffset() const { return parser.NextAnchor().Offset; }
};

tBytes Cat(std::initializer_list<tBytes> parts) {
  tBytes out;
  for (const tBytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const tBytes kOuter(10, 0xEE);                          // stands for the layers before the tunnel
const tBytes kIPv4Start = {0x45, 0x00, 0x00, 0x28};     // first bytes of an IPv4 header
const tBytes kIPv6Start = {0x60, 0x00, 0x00, 0x00};

// ---- GRE ----

TEST(GREParser, PlainHeaderNamesTheEtherType) {
  tParsed<tGREParser> g(Cat({kOuter, {0x00, 0x00, 0x08, 0x00}, kIPv4Start}), 10);
  EXPECT_TRUE(g.plausible);
  ASSERT_EQ(g.result, prSuccess);
  EXPECT_EQ(g.parser.OSILayer(), 3);
  EXPECT_EQ(g.parser.LayerSize(), 4);
  EXPECT_EQ(g.parser.ProtocolType(), 0x0800);
  EXPECT_EQ(g.nextId(), ptIPv4);
  EXPECT_EQ(g.nextOffset(), 14);
  EXPECT_FALSE(g.parser.KeyPresent());
  EXPECT_EQ(g.parser.Key(), 0u);
}

TEST(GREParser, ChecksumKeyAndSequenceAreReadAndSkipped) {
  tParsed<tGREParser> g(
      Cat({kOuter, {0xB0, 0x00, 0x86, 0xDD, 0xAB, 0xCD, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x00, 0x00, 0x00, 0x2A},
           kIPv6Start}),
      10);
  ASSERT_EQ(g.result, prSuccess);
  EXPECT_TRUE(g.parser.CheckSumPresent());
  EXPECT_TRUE(g.parser.KeyPresent());
  EXPECT_TRUE(g.parser.SequencePresent());
  EXPECT_EQ(g.parser.Checksum(), 0xABCD);
  EXPECT_EQ(g.parser.Key(), 0x11223344u);
  EXPECT_EQ(g.parser.Sequence(), 42u);
  EXPECT_EQ(g.parser.LayerSize(), 16);
  EXPECT_EQ(g.nextId(), ptIPv6);
  EXPECT_EQ(g.nextOffset(), 26);

  // Key and sequence only (0x3000): the inner packet at + 12.
  tParsed<tGREParser> ks(Cat({{0x30, 0x00, 0x08, 0x00, 0, 0, 0, 1, 0, 0, 0, 2}, kIPv4Start}));
  EXPECT_EQ(ks.parser.Key(), 1u);
  EXPECT_EQ(ks.parser.Sequence(), 2u);
  EXPECT_EQ(ks.nextOffset(), 12);
  EXPECT_EQ(ks.nextId(), ptIPv4);
}

TEST(GREParser, OptionalFieldsBeyondTheCaptureReadAsZero) {
  // C, K and S announced, only two bytes of the checksum field captured.
  tParsed<tGREParser> g({0xB0, 0x00, 0x08, 0x00, 0xAB});
  ASSERT_EQ(g.result, prSuccess);
  EXPECT_EQ(g.parser.Checksum(), 0);
  EXPECT_EQ(g.parser.Key(), 0u);
  EXPECT_EQ(g.parser.Sequence(), 0u);
  EXPECT_EQ(g.parser.LayerSize(), 16);
  EXPECT_EQ(g.nextOffset(), 16); // beyond the capture: the next parser finds nothing

  tParsed<tGREParser> tiny({0x00, 0x00, 0x08});
  EXPECT_EQ(tiny.result, prFailUndersize);
}

TEST(GREParser, RoutingVersionAndNonEtherTypesEndTheChain) {
  tParsed<tGREParser> r({0x40, 0x00, 0x08, 0x00, 0, 0, 0, 0, 0x45});
  EXPECT_TRUE(r.parser.RoutingPresent());
  EXPECT_EQ(r.nextId(), ptNone);
  EXPECT_EQ(r.parser.LayerSize(), 8); // checksum and offset are present with R

  tParsed<tGREParser> v2({0x00, 0x02, 0x08, 0x00, 0x45});
  EXPECT_EQ(v2.parser.VersionNumber(), 2);
  EXPECT_EQ(v2.nextId(), ptNone);

  // A protocol type below 0x0600 is no EtherType (6 would otherwise name TCP).
  tParsed<tGREParser> six({0x00, 0x00, 0x00, 0x06, 0x45});
  EXPECT_EQ(six.nextId(), ptNone);
}

TEST(GREParser, EnhancedGREOfVersionOneSkipsTheAcknowledgment) {
  // PPTP: K, S and A set, version 1, PPP payload.
  tParsed<tGREParser> g({0x30, 0x81, 0x88, 0x0B, 0x00, 0x10, 0x00, 0x01, 0, 0, 0, 5, 0, 0, 0, 4, 0xFF});
  EXPECT_TRUE(g.parser.AcknowledgmentPresent());
  EXPECT_EQ(g.parser.Acknowledgment(), 4u);
  EXPECT_EQ(g.parser.LayerSize(), 16);
  EXPECT_EQ(g.nextId(), 0x880B);
  EXPECT_EQ(g.nextOffset(), 16);
}

TEST(GREParser, ERSPANTypeIAndArubaPayloads) {
  // 0x88BE without a sequence number: ERSPAN type I, the mirrored frame at once.
  tParsed<tGREParser> t1({0x00, 0x00, 0x88, 0xBE, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
  EXPECT_EQ(t1.nextId(), ptEthernet);
  EXPECT_EQ(t1.nextOffset(), 4);
  // With a sequence number: type II, whose header follows.
  tParsed<tGREParser> t2({0x10, 0x00, 0x88, 0xBE, 0, 0, 0, 9, 0x10, 0x64});
  EXPECT_EQ(t2.nextId(), ptERSPAN);
  EXPECT_EQ(t2.nextOffset(), 8);
  // Type III has a protocol type of its own.
  tParsed<tGREParser> t3({0x10, 0x00, 0x22, 0xEB, 0, 0, 0, 9, 0x20, 0x64});
  EXPECT_EQ(t3.nextId(), ptERSPANTypeIII);
  // Aruba's WLAN types carry 802.11 frames.
  for (std::uint16_t type : {0x8200, 0x8210, 0x8370, 0x9000}) {
    tParsed<tGREParser> a({0x00, 0x00, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0x08});
    EXPECT_EQ(a.nextId(), pt802dot11Header) << type;
  }
  tParsed<tGREParser> notAruba({0x00, 0x00, 0x82, 0x01, 0x08});
  EXPECT_EQ(notAruba.nextId(), 0x8201);
}

// WCCP redirection (0x883E): an IPv4 header at once (version 1), or a 4-byte redirect header
// first (version 2), told by the first nibble; optional GRE fields come before either.
TEST(GREParser, WCCPWithAndWithoutTheRedirectHeader) {
  struct tCase {
    const char *what;
    tBytes bytes;
    bool redirect;
    std::uint32_t redirectValue;
    std::int32_t next, offset, size;
  };
  const tCase cases[] = {
      {"version 1", Cat({{0x00, 0x00, 0x88, 0x3E}, kIPv4Start}), false, 0, ptIPv4, 4, 4},
      {"well-known service 0", Cat({{0x00, 0x00, 0x88, 0x3E, 0x00, 0x00, 0x00, 0x00}, kIPv4Start}), true, 0, ptIPv4, 8, 8},
      {"dynamic service, IPv6", Cat({{0x00, 0x00, 0x88, 0x3E, 0x01, 0x5A, 0x02, 0x3F}, kIPv6Start}), true, 0x015A023F,
       ptIPv6inIP, 8, 8},
      {"with a key", Cat({{0x20, 0x00, 0x88, 0x3E, 0, 0, 0, 7, 0x00, 0x5A, 0x00, 0x01}, kIPv4Start}), true, 0x005A0001,
       ptIPv4, 12, 12},
      {"neither IPv4 nor IPv6 after it", {0x00, 0x00, 0x88, 0x3E, 0x00, 0x00, 0x00, 0x00, 0x20}, true, 0, ptNone, 8, 8},
      {"nothing after the GRE header", {0x00, 0x00, 0x88, 0x3E}, false, 0, ptIPv4, 4, 4},
      {"redirect header cut", {0x00, 0x00, 0x88, 0x3E, 0x00, 0x5A}, true, 0, ptIPv4, 8, 8},
  };
  for (const tCase &c : cases) {
    SCOPED_TRACE(c.what);
    tParsed<tGREParser> g(c.bytes);
    ASSERT_EQ(g.result, prSuccess);
    EXPECT_EQ(g.parser.ProtocolType(), 0x883E);
    EXPECT_EQ(g.parser.WCCPRedirectHeaderPresent(), c.redirect);
    EXPECT_EQ(g.parser.WCCPRedirectHeader(), c.redirectValue);
    EXPECT_EQ(g.nextId(), c.next);
    EXPECT_EQ(g.nextOffset(), c.offset);
    EXPECT_EQ(g.parser.LayerSize(), c.size);
  }
  // Routing information still ends the chain.
  EXPECT_EQ(tParsed<tGREParser>({0x40, 0x00, 0x88, 0x3E, 0, 0, 0, 0, 0x00, 0, 0, 0, 0x45}).nextId(), ptNone);
}

// ---- ERSPAN ----

TEST(ERSPANParser, TypeII) {
  tParsed<tERSPANParser> e(Cat({kOuter, {0x10, 0x64, 0xB0, 0x05, 0x00, 0x00, 0x00, 0x07}, tBytes(14, 0)}), 10);
  EXPECT_TRUE(e.plausible);
  ASSERT_EQ(e.result, prSuccess);
  EXPECT_EQ(e.parser.Version(), 2);
  EXPECT_EQ(e.parser.VLAN(), 100);
  EXPECT_EQ(e.parser.ClassOfService(), 5);
  EXPECT_EQ(e.parser.EncapsulationType(), tet8021qEncapsulated);
  EXPECT_FALSE(e.parser.Truncated());
  EXPECT_EQ(e.parser.ERSPANID(), 5);
  EXPECT_EQ(e.parser.PortIndex(), 7u);
  EXPECT_EQ(e.parser.LayerSize(), 8);
  EXPECT_EQ(e.nextId(), ptEthernet);
  EXPECT_EQ(e.nextOffset(), 18);
}

TEST(ERSPANParser, TypeIIIByFrameTypeAndPlatformSubheader) {
  // Version 2, VLAN 100, session 5; timestamp; SGT; frame type 0 (Ethernet), no subheader.
  const tBytes base = {0x20, 0x64, 0x00, 0x05, 0x01, 0x02, 0x03, 0x04, 0x00, 0x10};
  tParsed<tERSPANParser> eth(Cat({base, {0x00, 0x00}, tBytes(14, 0)}));
  EXPECT_TRUE(eth.plausible);
  ASSERT_EQ(eth.result, prSuccess);
  EXPECT_EQ(eth.parser.Version(), 3);
  EXPECT_EQ(eth.parser.Timestamp(), 0x01020304u);
  EXPECT_EQ(eth.parser.SecurityGroupTag(), 0x10);
  EXPECT_EQ(eth.parser.LayerSize(), 12);
  EXPECT_EQ(eth.nextId(), ptEthernet);
  EXPECT_EQ(eth.nextOffset(), 12);
  // With the platform-specific subheader (O): 8 more bytes.
  tParsed<tERSPANParser> sub(Cat({base, {0x00, 0x01}, tBytes(8, 0), tBytes(14, 0)}));
  EXPECT_TRUE(sub.parser.PlatformSubHeaderPresent());
  EXPECT_EQ(sub.parser.LayerSize(), 20);
  EXPECT_EQ(sub.nextOffset(), 20);
  // Frame type 2: an IP packet, told by its version nibble.
  tParsed<tERSPANParser> ip(Cat({base, {0x08, 0x00}, kIPv4Start}));
  EXPECT_EQ(ip.parser.FrameType(), 2);
  EXPECT_EQ(ip.nextId(), ptIPv4);
  // Frame type 7: nothing this program decodes.
  tParsed<tERSPANParser> other(Cat({base, {0x1C, 0x00}, kIPv4Start}));
  EXPECT_EQ(other.parser.FrameType(), 7);
  EXPECT_EQ(other.nextId(), ptNone);
}

TEST(ERSPANParser, Plausibility) {
  EXPECT_FALSE(tParsed<tERSPANParser>({0x00, 0x64, 0, 0, 0, 0, 0, 0}).plausible); // version 0
  EXPECT_FALSE(tParsed<tERSPANParser>({0x30, 0x64, 0, 0, 0, 0, 0, 0}).plausible); // version 3
  EXPECT_FALSE(tParsed<tERSPANParser>({0x10, 0x64, 0, 0, 0, 0, 0}).plausible);    // 7 bytes
  EXPECT_FALSE(tParsed<tERSPANParser>({0x20, 0x64, 0, 0, 0, 0, 0, 0}).plausible); // type III, 8 bytes
  EXPECT_EQ(tParsed<tERSPANParser>({0x10, 0x64, 0, 0}).result, prFailUndersize);
}

// ---- GTPv1 ----

// A G-PDU header with the given flags byte; the caller appends optional fields and extensions.
tBytes GTPHeader(std::uint8_t flags, std::uint16_t length = 40) {
  return {flags, 0xFF, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 0x00, 0x01, 0x02, 0x03};
}

TEST(GTPv1Parser, NoOptionalFields) {
  tParsed<tGTPv1Parser> g(Cat({kOuter, GTPHeader(0x30), kIPv4Start}), 10);
  EXPECT_TRUE(g.plausible);
  ASSERT_EQ(g.result, prSuccess);
  EXPECT_EQ(g.parser.Version(), 1);
  EXPECT_EQ(g.parser.ProtocolType(), gtpptGTP);
  EXPECT_TRUE(g.parser.Flags().empty());
  EXPECT_EQ(g.parser.TEID(), 0x00010203u);
  EXPECT_EQ(g.parser.TotalLength(), 40);
  EXPECT_EQ(g.parser.LayerSize(), 8);
  EXPECT_EQ(g.nextId(), ptIPv4);
  EXPECT_EQ(g.nextOffset(), 18);
}

TEST(GTPv1Parser, SequenceAndNPDUFlagsAddTheOptionalWord) {
  tParsed<tGTPv1Parser> s(Cat({GTPHeader(0x32), {0x12, 0x34, 0x00, 0x00}, kIPv4Start}));
  EXPECT_TRUE(s.parser.Flags().contains(gtpSequencePresent));
  EXPECT_EQ(s.parser.SequenceNo(), 0x1234);
  EXPECT_EQ(s.nextOffset(), 12);
  EXPECT_EQ(s.nextId(), ptIPv4);

  tParsed<tGTPv1Parser> pn(Cat({GTPHeader(0x31), {0x12, 0x34, 0x56, 0x00}, kIPv6Start}));
  EXPECT_EQ(pn.parser.SequenceNo(), 0);  // S not set
  EXPECT_EQ(pn.parser.NPDUNumber(), 0x56);
  EXPECT_EQ(pn.nextOffset(), 12);
  EXPECT_EQ(pn.nextId(), ptIPv6inIP);
}

TEST(GTPv1Parser, ExtensionHeadersAreWalkedOver) {
  // E set, first extension 0x85 (PDU session container): length 1 (4 bytes), next type 0.
  tParsed<tGTPv1Parser> one(Cat({GTPHeader(0x34), {0x00, 0x00, 0x00, 0x85}, {0x01, 0x10, 0x09, 0x00}, kIPv4Start}));
  ASSERT_EQ(one.result, prSuccess);
  EXPECT_TRUE(one.parser.Flags().contains(gtpExtensionPresent));
  EXPECT_EQ(one.parser.NextExtHdr(), 0x85);
  EXPECT_EQ(one.parser.ExtensionHeaderCount(), 1);
  EXPECT_FALSE(one.parser.ExtensionChainIncomplete());
  EXPECT_EQ(one.parser.LayerSize(), 16);
  EXPECT_EQ(one.nextId(), ptIPv4);
  EXPECT_EQ(one.nextOffset(), 16);

  // Two extensions (4 and 8 bytes) with S and PN set as well.
  tParsed<tGTPv1Parser> two(Cat({GTPHeader(0x37), {0x00, 0x07, 0x03, 0xC0}, {0x01, 0xAA, 0xBB, 0x85},
                                 {0x02, 1, 2, 3, 4, 5, 6, 0x00}, kIPv6Start}));
  ASSERT_EQ(two.result, prSuccess);
  EXPECT_EQ(two.parser.SequenceNo(), 7);
  EXPECT_EQ(two.parser.NPDUNumber(), 3);
  EXPECT_EQ(two.parser.NextExtHdr(), 0xC0);
  EXPECT_EQ(two.parser.ExtensionHeaderCount(), 2);
  EXPECT_EQ(two.nextOffset(), 24);
  EXPECT_EQ(two.nextId(), ptIPv6inIP);
}

TEST(GTPv1Parser, BrokenOrCutExtensionChainsNameNoPacket) {
  // A length of 0 would not advance.
  tParsed<tGTPv1Parser> zero(Cat({GTPHeader(0x34), {0x00, 0x00, 0x00, 0x85}, {0x00, 0x45, 0x00, 0x00}, kIPv4Start}));
  ASSERT_EQ(zero.result, prSuccess);
  EXPECT_TRUE(zero.parser.ExtensionChainIncomplete());
  EXPECT_EQ(zero.nextId(), ptNone);
  // An extension longer than the capture.
  tParsed<tGTPv1Parser> cut(Cat({GTPHeader(0x34), {0x00, 0x00, 0x00, 0x85}, {0x03, 0x45, 0x00}}));
  EXPECT_TRUE(cut.parser.ExtensionChainIncomplete());
  EXPECT_EQ(cut.nextId(), ptNone);
  // The optional word itself cut.
  tParsed<tGTPv1Parser> word(Cat({GTPHeader(0x34), {0x00, 0x00}}));
  EXPECT_TRUE(word.parser.ExtensionChainIncomplete());
  EXPECT_EQ(word.nextId(), ptNone);
  // A chain that ends exactly at the capture's end: no inner byte to look at.
  tParsed<tGTPv1Parser> end(Cat({GTPHeader(0x34), {0x00, 0x00, 0x00, 0x85}, {0x01, 0x10, 0x09, 0x00}}));
  EXPECT_FALSE(end.parser.ExtensionChainIncomplete());
  EXPECT_EQ(end.nextId(), ptNone);
}

TEST(GTPv1Parser, OnlyGPDUsArePlausible) {
  tBytes echo = GTPHeader(0x32);
  echo[1] = 1;
  EXPECT_FALSE(tParsed<tGTPv1Parser>(Cat({echo, {0, 0, 0, 0}})).plausible);
  EXPECT_FALSE(tParsed<tGTPv1Parser>({0x30, 0xFF, 0, 0, 0, 0, 0}).plausible);
  EXPECT_EQ(tParsed<tGTPv1Parser>({0x30, 0xFF, 0, 0}).result, prFailUndersize);
  // A payload that is no IP packet.
  EXPECT_EQ(tParsed<tGTPv1Parser>(Cat({GTPHeader(0x30), {0x12}})).nextId(), ptNone);
}

// ---- AYIYA ----

TEST(AYIYAParser, IdentityAndSignatureAreSkipped) {
  // Identity 2^4 = 16 bytes (integer), signature 5 x 4 = 20 bytes (SHA-1), shared secret,
  // forward, next header 41.
  tBytes h = {0x41, 0x52, 0x11, 41, 0x12, 0x34, 0x56, 0x78};
  tBytes id(16, 0xAA), sig(20, 0xBB);
  tParsed<tAYIYAParser> a(Cat({kOuter, h, id, sig, kIPv6Start}), 10);
  EXPECT_TRUE(a.plausible);
  ASSERT_EQ(a.result, prSuccess);
  EXPECT_EQ(a.parser.IDLength(), 16);
  EXPECT_EQ(a.parser.IDType(), aitInteger);
  EXPECT_EQ(a.parser.SignatureLength(), 20);
  EXPECT_EQ(a.parser.HashMethod(), ahmSHA1);
  EXPECT_EQ(a.parser.AuthMethod(), aamSharedSecret);
  EXPECT_EQ(a.parser.OpCode(), aocForward);
  EXPECT_EQ(a.parser.EpochTime(), 0x12345678u);
  EXPECT_EQ(a.parser.LayerSize(), 44);
  EXPECT_EQ(a.parser.Identity().size(), 16u);
  EXPECT_EQ(a.parser.Identity()[0], 0xAA);
  EXPECT_EQ(a.parser.Signature().size(), 20u);
  EXPECT_EQ(a.nextId(), ptIPv6inIP);
  EXPECT_EQ(a.nextOffset(), 54);
}

TEST(AYIYAParser, CutIdentityAndOtherNextHeaders) {
  // Identity of 2^15 bytes announced, 4 captured: only those are offered.
  tParsed<tAYIYAParser> cut({0xF0, 0x00, 0x01, 41, 0, 0, 0, 0, 1, 2, 3, 4});
  ASSERT_EQ(cut.result, prSuccess);
  EXPECT_EQ(cut.parser.IDLength(), 32768);
  EXPECT_EQ(cut.parser.Identity().size(), 4u);
  EXPECT_TRUE(cut.parser.Signature().empty());
  EXPECT_EQ(cut.nextOffset(), 8 + 32768);
  // Next header 4, 59 and a number of another numbering space.
  EXPECT_EQ(tParsed<tAYIYAParser>({0x00, 0x00, 0x01, 4, 0, 0, 0, 0, 0}).nextId(), ptIPv4inIP);
  EXPECT_EQ(tParsed<tAYIYAParser>({0x00, 0x00, 0x02, 59, 0, 0, 0, 0, 0}).nextId(), ptNoNextHeader);
  EXPECT_EQ(tParsed<tAYIYAParser>({0x00, 0x00, 0x01, 113, 0, 0, 0, 0, 0}).nextId(), ptNone);
}

TEST(AYIYAParser, Plausibility) {
  EXPECT_FALSE(tParsed<tAYIYAParser>({0x03, 0x00, 0x01, 41, 0, 0, 0, 0}).plausible); // identity type 3
  EXPECT_FALSE(tParsed<tAYIYAParser>({0x00, 0x03, 0x01, 41, 0, 0, 0, 0}).plausible); // hash method 3
  EXPECT_FALSE(tParsed<tAYIYAParser>({0x00, 0x00, 0x31, 41, 0, 0, 0, 0}).plausible); // auth method 3
  EXPECT_FALSE(tParsed<tAYIYAParser>({0x00, 0x00, 0x08, 41, 0, 0, 0, 0}).plausible); // operation 8
  EXPECT_FALSE(tParsed<tAYIYAParser>({0x00, 0x00, 0x01, 41, 0, 0, 0}).plausible);    // 7 bytes
  EXPECT_TRUE(tParsed<tAYIYAParser>({0x00, 0x00, 0x27, 41, 0, 0, 0, 0}).plausible);
}

// ---- VXLAN ----

TEST(VXLANParser, NetworkIdentifierAndEthernet) {
  tParsed<tVXLANParser> v(Cat({kOuter, {0x08, 0, 0, 0, 0x00, 0x12, 0x34, 0x00}, tBytes(14, 0)}), 10);
  EXPECT_TRUE(v.plausible);
  ASSERT_EQ(v.result, prSuccess);
  EXPECT_TRUE(v.parser.VXLANIDPresent());
  EXPECT_EQ(v.parser.NetworkIndicator(), 4660u);
  EXPECT_EQ(v.parser.LayerSize(), 8);
  EXPECT_EQ(v.nextId(), ptEthernet);
  EXPECT_EQ(v.nextOffset(), 18);
  EXPECT_FALSE(tParsed<tVXLANParser>({0x00, 0, 0, 0, 0, 0x12, 0x34, 0}).plausible);
  EXPECT_FALSE(tParsed<tVXLANParser>({0x08, 0, 0, 0, 0, 0x12, 0x34}).plausible);
  EXPECT_EQ(tParsed<tVXLANParser>({0x08, 0, 0, 0}).result, prFailUndersize);
}

// RFC 7348: the reserved flag bits and bytes are ignored on receipt; the I flag alone decides.
TEST(VXLANParser, OnlyTheIFlagDecides) {
  struct tCase {
    std::uint8_t flags;
    bool decoded;
  };
  const tCase cases[] = {
      {0x08, true}, {0x88, true}, {0x0C, true}, {0x09, true}, {0xFF, true}, // G (policy), reserved bits
      {0x00, false}, {0x80, false}, {0xF7, false},                         // I clear
  };
  for (const tCase &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.flags));
    // Reserved bytes hold junk too: they do not matter either.
    tParsed<tVXLANParser> v(Cat({kOuter, {c.flags, 0xAB, 0xCD, 0xEF, 0x00, 0x12, 0x34, 0x5A}, tBytes(14, 0)}), 10);
    EXPECT_EQ(v.plausible, c.decoded);
    ASSERT_EQ(v.result, prSuccess);
    EXPECT_EQ(v.parser.VXLANIDPresent(), c.decoded);
    EXPECT_EQ(v.parser.NetworkIndicator(), 4660u);
    EXPECT_EQ(v.nextId(), ptEthernet);
    EXPECT_EQ(v.nextOffset(), 18);
  }
}

// ---- Geneve ----

TEST(GeneveParser, OptionsAreSkipped) {
  // Option length 2 words (one option with 4 bytes of data), OAM, Ethernet.
  tBytes h = {0x02, 0x80, 0x65, 0x58, 0x00, 0x00, 0x2A, 0x00};
  tBytes opt = {0x01, 0x02, 0x03, 0x01, 0xDE, 0xAD, 0xBE, 0xEF};
  tParsed<tGeneveParser> g(Cat({kOuter, h, opt, tBytes(14, 0)}), 10);
  EXPECT_TRUE(g.plausible);
  ASSERT_EQ(g.result, prSuccess);
  EXPECT_EQ(g.parser.Version(), 0);
  EXPECT_EQ(g.parser.OptionLength(), 8);
  EXPECT_TRUE(g.parser.Flags().contains(gfOAMFrame));
  EXPECT_FALSE(g.parser.Flags().contains(gfCriticalOptions));
  EXPECT_EQ(g.parser.ProtocolType(), 0x6558);
  EXPECT_EQ(g.parser.VirtualNetworkIndicator(), 42u);
  EXPECT_EQ(g.parser.LayerSize(), 16);
  EXPECT_EQ(g.nextId(), ptTransparentEthernet);
  EXPECT_EQ(g.nextOffset(), 26);

  // The largest option area (63 words), IPv4 inside.
  tBytes big = {0x3F, 0x40, 0x08, 0x00, 0, 0, 1, 0};
  tParsed<tGeneveParser> b(Cat({big, tBytes(252, 0), kIPv4Start}));
  EXPECT_TRUE(b.parser.Flags().contains(gfCriticalOptions));
  EXPECT_EQ(b.nextId(), ptIPv4);
  EXPECT_EQ(b.nextOffset(), 260);
}

TEST(GeneveParser, Plausibility) {
  EXPECT_FALSE(tParsed<tGeneveParser>({0x40, 0, 0x65, 0x58, 0, 0, 0, 0}).plausible); // version 1
  EXPECT_FALSE(tParsed<tGeneveParser>({0x00, 0, 0x65, 0x58, 0, 0, 0}).plausible);
  EXPECT_EQ(tParsed<tGeneveParser>({0x00, 0, 0x00, 0x06, 0, 0, 0, 0}).nextId(), ptNone);
}

// ---- CAPWAP ----

// The first word from HLEN, the flag bits (T 0x100, F 0x80, L 0x40, W 0x20, M 0x10, K 0x08) and
// the wireless binding id 1 (IEEE 802.11); then fragment id and offset.
tBytes CAPWAPHeader(std::uint32_t hlen, std::uint32_t flags, std::uint16_t fragOffset = 0) {
  const std::uint32_t w = (hlen << 19) | (1u << 9) | flags;
  const std::uint16_t off = static_cast<std::uint16_t>(fragOffset << 3);
  return {0x00, static_cast<std::uint8_t>(w >> 16), static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w),
          0x00, 0x07, static_cast<std::uint8_t>(off >> 8), static_cast<std::uint8_t>(off)};
}

TEST(CAPWAPParser, PayloadPlacedByHeaderLength) {
  tParsed<tCAPWAPParser> t(Cat({kOuter, CAPWAPHeader(2, 0x100), tBytes(24, 0)}), 10);
  EXPECT_TRUE(t.plausible);
  ASSERT_EQ(t.result, prSuccess);
  EXPECT_EQ(t.parser.HeaderLength(), 2);
  EXPECT_EQ(t.parser.WirelessBindingID(), 1);
  EXPECT_EQ(t.parser.FragmentID(), 7);
  EXPECT_TRUE(t.parser.HeaderFlags().contains(cwhfPayloadTypeNative));
  EXPECT_EQ(t.parser.LayerSize(), 8);
  EXPECT_EQ(t.nextId(), pt802dot11Header);
  EXPECT_EQ(t.nextOffset(), 18);

  // Radio MAC field (length 6, padded to 8) and wireless information (length 4): HLEN 6.
  tBytes mac = {0x06, 1, 2, 3, 4, 5, 6, 0};
  tBytes wi = {0x04, 0xC4, 30, 54, 0, 0, 0, 0};
  tParsed<tCAPWAPParser> mw(Cat({CAPWAPHeader(6, 0x100 | 0x20 | 0x10), mac, wi, tBytes(24, 0)}));
  ASSERT_EQ(mw.result, prSuccess);
  EXPECT_EQ(mw.parser.OptionalWirelessData().WirelessRSSI, -60);
  EXPECT_EQ(mw.parser.OptionalWirelessData().WirelessSNR, 30);
  EXPECT_EQ(mw.parser.OptionalWirelessData().WirelessDataRateMbps, 54);
  EXPECT_EQ(mw.parser.LayerSize(), 24);
  EXPECT_EQ(mw.nextOffset(), 24);

  // HLEN counts more than the fields the flags announce: HLEN decides.
  tParsed<tCAPWAPParser> longer(Cat({CAPWAPHeader(4, 0x10), mac, tBytes(8, 0), tBytes(14, 0)}));
  EXPECT_EQ(longer.nextId(), ptEthernet);
  EXPECT_EQ(longer.nextOffset(), 16);
  // HLEN shorter than the announced fields: the wireless field outside the header is not read.
  tParsed<tCAPWAPParser> shorter(Cat({CAPWAPHeader(4, 0x20 | 0x10), mac, wi}));
  EXPECT_EQ(shorter.parser.OptionalWirelessData().WirelessRSSI, 0);
  EXPECT_EQ(shorter.nextOffset(), 16);
}

TEST(CAPWAPParser, KeepAlivesFragmentsAndBadLengths) {
  EXPECT_EQ(tParsed<tCAPWAPParser>(Cat({CAPWAPHeader(2, 0x08), tBytes(8, 0)})).nextId(), ptNone);
  // The first fragment holds the frame's start; later ones do not.
  EXPECT_EQ(tParsed<tCAPWAPParser>(Cat({CAPWAPHeader(2, 0x100 | 0x80), tBytes(8, 0)})).nextId(), pt802dot11Header);
  tParsed<tCAPWAPParser> later(Cat({CAPWAPHeader(2, 0x100 | 0x80 | 0x40, 100), tBytes(8, 0)}));
  EXPECT_EQ(later.parser.FragmentOffset(), 100);
  EXPECT_EQ(later.nextId(), ptRemainingPayload);
  // A header length below the fixed header.
  EXPECT_EQ(tParsed<tCAPWAPParser>(Cat({CAPWAPHeader(1, 0), tBytes(8, 0)})).result, prFailInvalidValues);
  EXPECT_EQ(tParsed<tCAPWAPParser>(Cat({CAPWAPHeader(0, 0), tBytes(8, 0)})).result, prFailInvalidValues);
  // A radio MAC field whose length byte is not captured.
  tParsed<tCAPWAPParser> cut(CAPWAPHeader(4, 0x10));
  EXPECT_EQ(cut.result, prSuccess);
  EXPECT_EQ(cut.nextOffset(), 16);
  // Plausibility: DTLS preamble, version 1, too short.
  EXPECT_FALSE(tParsed<tCAPWAPParser>(Cat({{0x01, 0, 0x10, 0}, {0, 0, 0, 0}})).plausible);
  EXPECT_FALSE(tParsed<tCAPWAPParser>(Cat({{0x10, 0, 0x10, 0}, {0, 0, 0, 0}})).plausible);
  EXPECT_FALSE(tParsed<tCAPWAPParser>({0x00, 0, 0x10, 0, 0, 0, 0}).plausible);
}

// ---- TZSP ----

TEST(TZSPParser, TagsUpToTheEndTag) {
  // Received, Ethernet; RSSI -56, data rate 54, end.
  tParsed<tTZSPParser> t(Cat({kOuter, {0x01, 0x00, 0x00, 0x01, 0x0A, 0x01, 0xC8, 0x0C, 0x01, 0x6C, 0x01}, tBytes(14, 0)}), 10);
  EXPECT_TRUE(t.plausible);
  ASSERT_EQ(t.result, prSuccess);
  EXPECT_EQ(t.parser.Version(), 1);
  EXPECT_EQ(t.parser.TZSPType(), tzspReceivedTagList);
  EXPECT_EQ(t.parser.EncapsulatedProtocol(), static_cast<std::uint32_t>(ptEthernet));
  EXPECT_EQ(t.parser.RawRSSI(), -56);
  EXPECT_DOUBLE_EQ(t.parser.DataRateMBps(), 54.0);
  EXPECT_TRUE(t.parser.TaggedFields().contains(tzfRawRSSI));
  EXPECT_TRUE(t.parser.TaggedFields().contains(tzfDataRate));
  EXPECT_TRUE(t.parser.TaggedFields().contains(tzfEnd));
  EXPECT_EQ(t.parser.TagWalkEnd(), tzwEndTag);
  EXPECT_EQ(t.parser.TaggedFieldTotalLength(), 7);
  EXPECT_EQ(t.parser.LayerSize(), 11);
  EXPECT_EQ(t.nextId(), ptEthernet);
  EXPECT_EQ(t.nextOffset(), 10 + 4 + 7);
}

TEST(TZSPParser, UnknownAndInvalidTagsAreSkippedByTheirLength) {
  // Padding, an unlisted tag 0x50 of length 2, an RSSI of length 3 (invalid), channel 6, serial,
  // end; 802.11 inside.
  tParsed<tTZSPParser> t({0x01, 0x00, 0x00, 0x12, 0x00, 0x50, 0x02, 0xAA, 0xBB, 0x0A, 0x03, 1, 2, 3, 0x12, 0x01, 0x06,
                          0x3C, 0x02, 0x77, 0x88, 0x29, 0x02, 0x05, 0xDC, 0x01, 0x08, 0x00});
  ASSERT_EQ(t.result, prSuccess);
  EXPECT_TRUE(t.parser.InvalidTagSeen());
  EXPECT_FALSE(t.parser.TaggedFields().contains(tzfRawRSSI));
  EXPECT_TRUE(t.parser.TaggedFields().contains(tzfPadding));
  EXPECT_EQ(t.parser.RXChannel(), 6);
  EXPECT_EQ(t.parser.RXFrameLength(), 1500);
  ASSERT_EQ(t.parser.WLANRadioHdrSerial().size(), 2u);
  EXPECT_EQ(t.parser.WLANRadioHdrSerial()[1], 0x88);
  EXPECT_EQ(t.parser.TagWalkEnd(), tzwEndTag);
  EXPECT_EQ(t.nextId(), pt802dot11Header);
  EXPECT_EQ(t.nextOffset(), 26);
}

TEST(TZSPParser, CutTagListLeavesNoFrameInsideTheTags) {
  // The length byte of the second tag is not captured.
  tParsed<tTZSPParser> len({0x01, 0x00, 0x00, 0x01, 0x0A, 0x01, 0xC8, 0x0D});
  ASSERT_EQ(len.result, prSuccess);
  EXPECT_EQ(len.parser.TagWalkEnd(), tzwNotCaptured);
  EXPECT_EQ(len.nextId(), ptNone);
  EXPECT_EQ(len.nextOffset(), 7); // where the cut tag begins, not inside the tag list's start
  EXPECT_EQ(len.parser.RawRSSI(), -56);
  // The value of a timestamp tag cut after two of its four bytes.
  tParsed<tTZSPParser> value({0x01, 0x00, 0x00, 0x01, 0x0D, 0x04, 0x00, 0x01});
  EXPECT_EQ(value.nextId(), ptNone);
  EXPECT_EQ(value.nextOffset(), 4);
  EXPECT_FALSE(value.parser.TaggedFields().contains(tzfTimestamp));
  // Whole tags, but the capture ends before the end tag.
  tParsed<tTZSPParser> noEnd({0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x0C, 0x01, 0x02});
  EXPECT_EQ(noEnd.parser.TagWalkEnd(), tzwNotCaptured);
  EXPECT_EQ(noEnd.nextId(), ptNone);
  EXPECT_EQ(noEnd.nextOffset(), 9);
  EXPECT_DOUBLE_EQ(noEnd.parser.DataRateMBps(), 1.0);
  // Header only.
  tParsed<tTZSPParser> bare({0x01, 0x04, 0x00, 0x01});
  EXPECT_EQ(bare.result, prSuccess);
  EXPECT_EQ(bare.nextId(), ptNone);
}

TEST(TZSPParser, PlausibilityAndRates) {
  EXPECT_FALSE(tParsed<tTZSPParser>({0x02, 0x00, 0x00, 0x01, 0x01}).plausible); // version 2
  EXPECT_FALSE(tParsed<tTZSPParser>({0x01, 0x06, 0x00, 0x01, 0x01}).plausible); // type 6
  EXPECT_FALSE(tParsed<tTZSPParser>({0x01, 0x00, 0x00, 0x05, 0x01}).plausible); // encapsulation 5
  EXPECT_FALSE(tParsed<tTZSPParser>({0x01, 0x00, 0x00}).plausible);
  EXPECT_EQ(tParsed<tTZSPParser>({0x01, 0x00, 0x00}).result, prFailUndersize);
  EXPECT_DOUBLE_EQ(tTZSPParser::DataRateOfCode(55), 5.5);
  EXPECT_DOUBLE_EQ(tTZSPParser::DataRateOfCode(110), 11.0);
  EXPECT_DOUBLE_EQ(tTZSPParser::DataRateOfCode(13), 0.0);
}

} // namespace
