// The link-layer parsers of Linux cooked v2, BSD null/loopback, PPPoE sessions, NFLOG, PPI, Cisco
// HDLC, FDDI, IP over InfiniBand and PPP: each parser on its own, and each link type through the parse master down to TCP.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "parser/class_parsemaster.h"
#include "parser/class_parser_cisco_hdlc.h"
#include "parser/class_parser_fddi.h"
#include "parser/class_parser_ipoib.h"
#include "parser/class_parser_linux_sll2.h"
#include "parser/class_parser_nflog.h"
#include "parser/class_parser_null.h"
#include "parser/class_parser_ppi.h"
#include "parser/class_parser_ppp.h"
#include "parser/class_parser_pppoe.h"
#include "parser/definition_parser_ids.h"
#include "parser/frame_stack_builder.h"

namespace {

using tBytes = std::vector<std::uint8_t>;

// Takes the first vector by value so the caller's copy is left alone, appends the second and
// returns the joined bytes; nested calls build a frame header by header.
tBytes Cat(tBytes a, const tBytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An IPv4 (or IPv6) packet with a TCP segment of PayloadLength bytes.
tBytes IPv4TCP(std::size_t PayloadLength = 10) {
  return fb::tFrameBuilder().IPv4().TCP(40000, 80, 1000, 0, fb::ACK, tBytes(PayloadLength, 'x')).Build();
}
// The PPP cases pick this builder when the expected next layer is IPv6, and IPv4TCP otherwise.
tBytes IPv6TCP(std::size_t PayloadLength = 10) {
  return fb::tFrameBuilder().IPv6().TCP(40000, 80, 1000, 0, fb::ACK, tBytes(PayloadLength, 'x')).Build();
}

// Parser indices in the master start at 1 and run up to ParserCount inclusive; the result lists
// the type id of each decoded layer in frame order, and is empty when nothing decoded.
std::vector<std::int32_t> Ids(const tParseMaster &M) {
  std::vector<std::int32_t> v;
  for (std::int32_t i = 1; i <= M.ParserCount(); ++i) v.push_back(M.getParserTypeByIndex(i));
  return v;
}

// The frame view handed to the master points into bytes, so the two are kept together; members are
// destroyed in reverse order, so master goes before the buffer it reads.
struct tDecoded {
  tBytes bytes;
  std::unique_ptr<tParseMaster> master;
};

// A negative WireSize means the frame was captured whole (wire size equals capture size); passing
// a larger value makes the bytes look like a snapshot cut of a longer frame.
tDecoded Decode(tBytes Bytes, std::uint32_t LinkType, std::int32_t WireSize = -1) {
  tDecoded d;
  d.bytes = std::move(Bytes);
  tParseFrameView v;
  v.Data = d.bytes.data();
  v.CaptureSize = static_cast<std::int32_t>(d.bytes.size());
  v.WireSize = WireSize < 0 ? v.CaptureSize : WireSize;
  v.LinkType = LinkType;
  // Decodes in the mode the tests expect to end at TCP, so each chain is checked down to layer 4.
  d.master = std::make_unique<tParseMaster>(v, ppmUpToLayer4);
  return d;
}

tBytes LE16(std::uint16_t v) { return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}; }
tBytes BE16(std::uint16_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }
// Built from two 16-bit halves, so LE32(2) gives {2,0,0,0} and BE32(2) gives {0,0,0,2}.
tBytes LE32(std::uint32_t v) { return Cat(LE16(static_cast<std::uint16_t>(v)), LE16(static_cast<std::uint16_t>(v >> 16))); }
tBytes BE32(std::uint32_t v) { return Cat(BE16(static_cast<std::uint16_t>(v >> 16)), BE16(static_cast<std::uint16_t>(v))); }

// ---- Linux cooked v2 ----

tBytes SLL2(std::uint16_t Protocol, std::uint8_t PacketType = 4, std::uint8_t AddressLength = 6) {
  // Protocol (big-endian) then two reserved zero bytes; with the fields below the header is
  // 2+2+4+2+1+1+8 = 20 bytes, the offset of the next layer.
  tBytes h = Cat(BE16(Protocol), {0, 0});
  h = Cat(h, BE32(3));                // interface index
  h = Cat(h, BE16(1));                // ARPHRD_ETHER
  h.push_back(PacketType);
  h.push_back(AddressLength);
  // The address field is always 8 bytes; with AddressLength 6 only the first six hold the MAC.
  h = Cat(h, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0, 0});
  return h;
}

TEST(LinuxSLL2Parser, FieldsAndNextLayer) {
  const tBytes f = Cat(SLL2(0x0800), IPv4TCP());
  // Arguments are the bytes, offset 0, then capture size and wire size, both the whole frame here.
  tLinuxSLL2Parser p(f.data(), 0, static_cast<std::int32_t>(f.size()), static_cast<std::int32_t>(f.size()), 1);
  ASSERT_EQ(p.parse(), prSuccess);
  EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{ptIPv4, 20}));
  EXPECT_EQ(p.ProtocolType(), 0x0800);
  EXPECT_EQ(p.InterfaceIndex(), 3u);
  EXPECT_EQ(p.ARPHeaderType(), 1);
  // The default packet type 4 in SLL2 is expected to read as sptSentByUs.
  EXPECT_EQ(p.PacketType(), sptSentByUs);
  EXPECT_EQ(p.MACAddress().RangeBytes, (tMACBytes{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}));
  EXPECT_EQ(p.LayerSize(), 20);
  EXPECT_EQ(p.OSILayer(), 2);

  // 802.2 LLC and the kernel's other pseudo protocols below 0x0600; a cut header.
  const tBytes llc = SLL2(0x0004);
  // Capture and wire size are exactly the 20-byte header: the parser needs no payload bytes to
  // choose the next layer.
  tLinuxSLL2Parser q(llc.data(), 0, 20, 20, 1);
  ASSERT_EQ(q.parse(), prSuccess);
  EXPECT_EQ(q.NextAnchor().HeaderType, ptLLC);
  // An address length of 8 is expected to give an empty MAC, since the MAC is only filled when the
  // length is 6.
  const tBytes other = SLL2(0x0003, 9, 8);
  tLinuxSLL2Parser r(other.data(), 0, 20, 20, 1);
  ASSERT_EQ(r.parse(), prSuccess);
  EXPECT_EQ(r.NextAnchor().HeaderType, ptRemainingPayload);
  EXPECT_EQ(r.PacketType(), sptUnicastToUs);
  EXPECT_EQ(r.MACAddress().RangeBytes, tMACBytes{});
  // One byte short of the 20-byte header.
  tLinuxSLL2Parser cut(f.data(), 0, 19, 19, 1);
  EXPECT_EQ(cut.parse(), prFailUndersize);
}

TEST(LinuxSLL2Parser, ThroughTheMasterWithAndWithoutVLANTag) {
  const tDecoded d = Decode(Cat(SLL2(0x86DD), IPv6TCP()), 276);
  EXPECT_EQ(Ids(*d.master), (std::vector<std::int32_t>{ptLinuxSLL2, ptIPv6, ptTCP}));
  EXPECT_EQ(d.master->TCPPayloadLength(), 10);
  // A VLAN tag with TCI 0x0064 (VLAN 100) and inner EtherType 0x0800 sits between the cooked
  // header and IPv4; link type 276 selects the cooked v2 parser.
  const tDecoded v = Decode(Cat(Cat(SLL2(0x8100), {0x00, 0x64, 0x08, 0x00}), IPv4TCP()), 276);
  EXPECT_EQ(Ids(*v.master), (std::vector<std::int32_t>{ptLinuxSLL2, ptVLAN, ptIPv4, ptTCP}));
  EXPECT_EQ(v.master->VLANIDsAsString(), "100");
}

// ---- Null / loopback ----

TEST(NullLoopbackParser, AddressFamilyInEitherByteOrder) {
  struct tCase {
    tBytes header;
    std::uint32_t family;
    std::int32_t next;
  };
  // Family 2 leads to IPv4 and 24, 28 and 30 each lead to IPv6, whichever byte order they are
  // stored in; 7 and 0x1234 lead nowhere.
  const tCase cases[] = {
      {LE32(2), 2, ptIPv4},   {BE32(2), 2, ptIPv4},   {LE32(24), 24, ptIPv6}, {BE32(24), 24, ptIPv6},
      {LE32(28), 28, ptIPv6}, {BE32(28), 28, ptIPv6}, {LE32(30), 30, ptIPv6}, {BE32(30), 30, ptIPv6},
      {LE32(7), 7, ptRemainingPayload}, {BE32(0x1234), 0x1234, ptRemainingPayload},
  };
  for (const tCase &c : cases) {
    SCOPED_TRACE(c.family);
    // The header is the 4-byte family alone; no payload is needed to pick the next layer.
    tNullLoopbackParser p(c.header.data(), 0, 4, 4, 1);
    ASSERT_EQ(p.parse(), prSuccess);
    EXPECT_EQ(p.AddressFamily(), c.family);
    EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{c.next, 4}));
    EXPECT_EQ(p.LayerSize(), 4);
  }
  // Three bytes cannot hold the 4-byte family field.
  const tBytes three = {2, 0, 0};
  tNullLoopbackParser cut(three.data(), 0, 3, 3, 1);
  EXPECT_EQ(cut.parse(), prFailUndersize);
}

TEST(NullLoopbackParser, LinkTypes0And108ThroughTheMaster) {
  // Both link types are expected to reach the same parser, and the family is read in either byte
  // order.
  for (std::uint32_t lt : {0u, 108u}) {
    SCOPED_TRACE(lt);
    EXPECT_EQ(Ids(*Decode(Cat(LE32(2), IPv4TCP()), lt).master), (std::vector<std::int32_t>{ptNullLoopback, ptIPv4, ptTCP}));
    EXPECT_EQ(Ids(*Decode(Cat(BE32(2), IPv4TCP()), lt).master), (std::vector<std::int32_t>{ptNullLoopback, ptIPv4, ptTCP}));
    EXPECT_EQ(Ids(*Decode(Cat(BE32(30), IPv6TCP()), lt).master), (std::vector<std::int32_t>{ptNullLoopback, ptIPv6, ptTCP}));
  }
}

// ---- PPPoE session ----

tBytes PPPoE(std::uint16_t Length, std::uint16_t PPPProtocol, std::uint8_t VersionType = 0x11, std::uint8_t Code = 0) {
  // Version/type byte, code, session 0x1234, then the length and the PPP protocol, making an
  // 8-byte header; the length counts the protocol field plus the packet after it.
  return Cat({VersionType, Code, 0x12, 0x34}, Cat(BE16(Length), BE16(PPPProtocol)));
}

TEST(PPPoESessionParser, FieldsAndNextLayer) {
  const tBytes ip = IPv4TCP();
  // Length is the IP packet plus the 2-byte protocol field.
  const tBytes f = Cat(PPPoE(static_cast<std::uint16_t>(ip.size() + 2), 0x0021), ip);
  tPPPoESessionParser p(f.data(), 0, static_cast<std::int32_t>(f.size()), static_cast<std::int32_t>(f.size()), 1);
  ASSERT_EQ(p.parse(), prSuccess);
  // The byte 0x11 splits into version 1 (high nibble) and type 1 (low nibble).
  EXPECT_EQ(p.Version(), 1);
  EXPECT_EQ(p.Type(), 1);
  EXPECT_EQ(p.Code(), 0);
  EXPECT_EQ(p.SessionID(), 0x1234);
  EXPECT_EQ(p.PayloadLength(), ip.size() + 2);
  EXPECT_EQ(p.PPPProtocol(), 0x0021);
  EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{ptIPv4, 8}));

  const tBytes v6 = PPPoE(42, 0x0057);
  // The length says 42 but only the 8 header bytes are given; the next layer is still chosen from
  // the protocol.
  tPPPoESessionParser q(v6.data(), 0, 8, 8, 1);
  ASSERT_EQ(q.parse(), prSuccess);
  EXPECT_EQ(q.NextAnchor(), (tProtocolAnchor{ptIPv6, 8}));
  // A compressed protocol field (one byte, 0x21).
  const tBytes compressed = {0x11, 0, 0, 1, 0, 30, 0x21};
  tPPPoESessionParser c(compressed.data(), 0, 7, 7, 1);
  ASSERT_EQ(c.parse(), prSuccess);
  EXPECT_EQ(c.NextAnchor(), (tProtocolAnchor{ptIPv4, 7}));
  // LCP, a discovery code and another version are not decoded further; a cut header fails.
  for (const tBytes &b : {PPPoE(10, 0xC021), PPPoE(10, 0x0021, 0x11, 0x09), PPPoE(10, 0x0021, 0x21)}) {
    tPPPoESessionParser o(b.data(), 0, 8, 8, 1);
    ASSERT_EQ(o.parse(), prSuccess);
    EXPECT_EQ(o.NextAnchor().HeaderType, ptRemainingPayload);
  }
  // Six bytes hold the session header but no protocol byte.
  tPPPoESessionParser cut(f.data(), 0, 6, 6, 1);
  EXPECT_EQ(cut.parse(), prFailUndersize);
}

TEST(PPPoESessionParser, OverEthernetAndVLANAndItsLengthBoundsTheIPPacket) {
  const tBytes ip = IPv4TCP(10);
  // Destination 02:00:00:00:00:01 and source 02:00:00:00:00:02; EtherType 0x8864 follows.
  const tBytes eth = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2};
  const tBytes f = Cat(Cat(Cat(eth, {0x88, 0x64}), PPPoE(static_cast<std::uint16_t>(ip.size() + 2), 0x0021)), ip);
  const tDecoded d = Decode(f, 1);
  EXPECT_EQ(Ids(*d.master), (std::vector<std::int32_t>{ptEthernet, ptPPPoESession, ptIPv4, ptTCP}));
  EXPECT_EQ(d.master->TCPPayloadLength(), 10);

  // A VLAN tag with TCI 0x000A (VLAN 10) comes before the PPPoE EtherType.
  const tBytes q = Cat(Cat(Cat(eth, {0x81, 0x00, 0x00, 0x0A, 0x88, 0x64}), PPPoE(static_cast<std::uint16_t>(ip.size() + 2), 0x0021)), ip);
  EXPECT_EQ(Ids(*Decode(q, 1).master), (std::vector<std::int32_t>{ptEthernet, ptVLAN, ptPPPoESession, ptIPv4, ptTCP}));

  // The session header says the PPP frame is 6 bytes shorter than the IP header claims: the IP
  // packet ends with the PPP frame, so the TCP segment carries only 4 bytes (as tshark counts).
  const tBytes s = Cat(Cat(Cat(eth, {0x88, 0x64}), PPPoE(static_cast<std::uint16_t>(ip.size() + 2 - 6), 0x0021)), ip);
  // ip.size() is 50 (20 + 20 + 10), so the length is 46; minus the 2 protocol bytes leaves 44
  // bytes of IP, and after the 40 header bytes only 4 bytes of TCP payload.
  const tDecoded short_ = Decode(s, 1);
  EXPECT_EQ(Ids(*short_.master), (std::vector<std::int32_t>{ptEthernet, ptPPPoESession, ptIPv4, ptTCP}));
  EXPECT_EQ(short_.master->TCPPayloadLength(), 4);
  // A length shorter than the IP header leaves no TCP payload at all.
  const tBytes t = Cat(Cat(Cat(eth, {0x88, 0x64}), PPPoE(4, 0x0021)), ip);
  const tDecoded tiny = Decode(t, 1);
  // Only checks that no positive payload is reported; zero or below both pass.
  EXPECT_LE(tiny.master->TCPPayloadLength(), 0);
}

// ---- NFLOG ----

// One record: length (header included) and type in the given byte order, the value padded to 4.
tBytes Record(std::uint16_t Type, const tBytes &Value, bool LittleEndian) {
  // The length counts the 4-byte record header and the value but not the padding: a 5-byte value
  // gives length 9 and a 12-byte record.
  const auto length = static_cast<std::uint16_t>(4 + Value.size());
  tBytes r = LittleEndian ? Cat(LE16(length), LE16(Type)) : Cat(BE16(length), BE16(Type));
  r = Cat(r, Value);
  while (r.size() % 4) r.push_back(0);
  return r;
}

tBytes NFLOG(std::uint8_t Family, const tBytes &Packet, bool LittleEndian) {
  // Family, version 0, resource id 5 stored big-endian.
  tBytes f = {Family, 0, 0x00, 0x05};
  // A hardware protocol 0x0800 and hook 3 in an 8-byte record.
  f = Cat(f, Record(1, {0x08, 0x00, 3, 0}, LittleEndian)); // NFULA_PACKET_HDR
  f = Cat(f, Record(10, {'t', 'e', 's', 't', 0}, LittleEndian)); // NFULA_PREFIX
  // The payload record goes last, so its value starts at 4 + 8 + 12 + 4 = 28.
  f = Cat(f, Record(9, Packet, LittleEndian));             // NFULA_PAYLOAD
  return f;
}

TEST(NFLOGParser, RecordsInEitherByteOrderAndThePayload) {
  const tBytes ip = IPv4TCP(7); // 47 bytes: the payload record is padded
  for (bool le : {true, false}) {
    SCOPED_TRACE(le);
    const tBytes f = NFLOG(2, ip, le);
    tNFLOGParser p(f.data(), 0, static_cast<std::int32_t>(f.size()), static_cast<std::int32_t>(f.size()), 1);
    ASSERT_EQ(p.parse(), prSuccess);
    EXPECT_EQ(p.AddressFamily(), 2);
    EXPECT_EQ(p.ResourceID(), 5);
    // The parser finds out which byte order the records use; both orders are run through the same
    // checks.
    EXPECT_EQ(p.LittleEndianRecords(), le);
    EXPECT_EQ(p.RecordCount(), 3);
    EXPECT_EQ(p.PayloadOffset(), 4 + 8 + 12 + 4);
    // Reports the unpadded 47 bytes, not the 48 the record takes with padding.
    EXPECT_EQ(p.PayloadLength(), static_cast<std::int32_t>(ip.size()));
    EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{ptIPv4, 28}));

    // Link type 239 selects the NFLOG parser in the master.
    const tDecoded d = Decode(f, 239);
    EXPECT_EQ(Ids(*d.master), (std::vector<std::int32_t>{ptNFLOG, ptIPv4, ptTCP}));
    EXPECT_EQ(d.master->TCPPayloadLength(), 7);
    const tDecoded d6 = Decode(NFLOG(10, IPv6TCP(3), le), 239);
    EXPECT_EQ(Ids(*d6.master), (std::vector<std::int32_t>{ptNFLOG, ptIPv6, ptTCP}));
    EXPECT_EQ(d6.master->TCPPayloadLength(), 3);
  }
}

TEST(NFLOGParser, CutRecordsOtherFamiliesAndGarbage) {
  const tBytes ip = IPv4TCP(100);
  const tBytes f = NFLOG(2, ip, true);
  // Cut by the snapshot length inside the payload record: the packet is decoded as far as captured.
  const std::int32_t cut = 28 + 40;
  tNFLOGParser p(f.data(), 0, cut, static_cast<std::int32_t>(f.size()), 1);
  ASSERT_EQ(p.parse(), prSuccess);
  EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{ptIPv4, 28}));
  // The same cut in a frame that claims to be complete is no consistent record list.
  tNFLOGParser q(f.data(), 0, cut, cut, 1);
  ASSERT_EQ(q.parse(), prSuccess);
  EXPECT_EQ(q.NextAnchor(), (tProtocolAnchor{ptRemainingPayload, 4}));
  // Another family; no payload record; a record length below 4; only the header; less.
  const tBytes bridge = NFLOG(7, ip, true);
  tNFLOGParser b(bridge.data(), 0, static_cast<std::int32_t>(bridge.size()), static_cast<std::int32_t>(bridge.size()), 1);
  ASSERT_EQ(b.parse(), prSuccess);
  EXPECT_EQ(b.NextAnchor().HeaderType, ptRemainingPayload);
  // A header followed only by a prefix record: one record, no payload.
  const tBytes nopayload = Cat({2, 0, 0, 0}, Record(10, {'x'}, true));
  tNFLOGParser n(nopayload.data(), 0, static_cast<std::int32_t>(nopayload.size()), static_cast<std::int32_t>(nopayload.size()), 1);
  ASSERT_EQ(n.parse(), prSuccess);
  EXPECT_EQ(n.NextAnchor().HeaderType, ptRemainingPayload);
  EXPECT_EQ(n.RecordCount(), 1);
  // After the header, a record of length 0 and type 9; a length below the 4-byte record header
  // ends the record list.
  const tBytes zero = {2, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0};
  tNFLOGParser z(zero.data(), 0, 12, 12, 1);
  ASSERT_EQ(z.parse(), prSuccess);
  EXPECT_EQ(z.NextAnchor().HeaderType, ptRemainingPayload);
  // Only the 4-byte NFLOG header: success with no records.
  tNFLOGParser h(zero.data(), 0, 4, 4, 1);
  ASSERT_EQ(h.parse(), prSuccess);
  EXPECT_EQ(h.RecordCount(), 0);
  // Three bytes are less than the NFLOG header.
  tNFLOGParser s(zero.data(), 0, 3, 3, 1);
  EXPECT_EQ(s.parse(), prFailUndersize);
}

// ---- PPI ----

tBytes PPI(std::uint32_t LinkType, bool FCS, std::uint8_t Flags = 0) {
  // One 802.11-Common field (type 2, 20 bytes): TSF timer, flags, rate, channel, FHSS, signal.
  tBytes common(20, 0);
  // The tests expect the value 1 in byte 8 of this field to make HasFCSAtEnd report true.
  common[8] = FCS ? 1 : 0;
  // Field header: type 2 and length 20, both little-endian.
  tBytes field = Cat(Cat(LE16(2), LE16(20)), common);
  // And an unknown field of 3 bytes (padded when aligned).
  tBytes other = Cat(Cat(LE16(0x7777), LE16(3)), {1, 2, 3});
  // Flag bit 0 asks for aligned fields, so the 3-byte value is padded to 4.
  if (Flags & 1) other.push_back(0);
  tBytes fields = Cat(field, other);
  const auto length = static_cast<std::uint16_t>(8 + fields.size());
  // Version 0, flags, header length and link type, all little-endian; the length is 8 + 24 + 7 =
  // 39, or 40 with the alignment pad.
  return Cat(Cat(Cat({0, Flags}, LE16(length)), LE32(LinkType)), fields);
}

TEST(PPIParser, FieldsAndTheAnnouncedLinkType) {
  for (std::uint8_t flags : {std::uint8_t{0}, std::uint8_t{1}}) {
    // Link type 105 inside PPI makes an 802.11 header start right after the PPI header.
    const tBytes h = PPI(105, true, flags);
    tPPIParser p(h.data(), 0, static_cast<std::int32_t>(h.size()), static_cast<std::int32_t>(h.size()), 1);
    ASSERT_EQ(p.parse(), prSuccess);
    EXPECT_EQ(p.Version(), 0);
    EXPECT_EQ(p.Flags(), flags);
    EXPECT_EQ(p.HeaderLength(), h.size());
    EXPECT_EQ(p.LinkType(), 105u);
    EXPECT_EQ(p.FieldCount(), 2);
    EXPECT_TRUE(p.HasFCSAtEnd());
    EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{pt802dot11Header, static_cast<std::int32_t>(h.size())}));
    EXPECT_EQ(p.OSILayer(), 1);
  }
  // Ethernet and raw IP (IPv4 or IPv6 by the version nibble) after the header.
  const tBytes eth = Cat(PPI(1, false), Cat({2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x08, 0x00}, IPv4TCP()));
  // Link type 192 selects PPI; the inner link type 1 sends decoding on to Ethernet.
  EXPECT_EQ(Ids(*Decode(eth, 192).master), (std::vector<std::int32_t>{ptPPI, ptEthernet, ptIPv4, ptTCP}));
  // Inner link type 101 is raw IP, and the version nibble chooses between IPv6 and IPv4.
  EXPECT_EQ(Ids(*Decode(Cat(PPI(101, false), IPv6TCP()), 192).master), (std::vector<std::int32_t>{ptPPI, ptIPv6, ptTCP}));
  EXPECT_EQ(Ids(*Decode(Cat(PPI(101, false), IPv4TCP()), 192).master), (std::vector<std::int32_t>{ptPPI, ptIPv4, ptTCP}));
  // A header length below 8 or beyond the capture; a link type without a parser.
  tBytes bad = PPI(1, false);
  // Sets the low byte of the little-endian header length to 4, below the 8-byte fixed part; any
  // failure result passes.
  bad[2] = 4;
  tPPIParser b(bad.data(), 0, static_cast<std::int32_t>(bad.size()), static_cast<std::int32_t>(bad.size()), 1);
  EXPECT_NE(b.parse(), prSuccess);
  tBytes far = PPI(1, false);
  // A header length of 200 runs past the captured bytes.
  far[2] = 200;
  tPPIParser f(far.data(), 0, static_cast<std::int32_t>(far.size()), static_cast<std::int32_t>(far.size()), 1);
  EXPECT_EQ(f.parse(), prFailUndersize);
  // Link type 147 has no parser, so the bytes after the header stay undecoded.
  const tBytes unknown = PPI(147, false);
  tPPIParser u(unknown.data(), 0, static_cast<std::int32_t>(unknown.size()), static_cast<std::int32_t>(unknown.size()), 1);
  ASSERT_EQ(u.parse(), prSuccess);
  EXPECT_EQ(u.NextAnchor().HeaderType, ptRemainingPayload);
}

// ---- Cisco HDLC ----

TEST(CiscoHDLCParser, FieldsAndNextLayer) {
  // Address 0x0F, control 0, then protocol 0x0800 as in an EtherType.
  const tBytes f = Cat({0x0F, 0x00, 0x08, 0x00}, IPv4TCP());
  tCiscoHDLCParser p(f.data(), 0, static_cast<std::int32_t>(f.size()), static_cast<std::int32_t>(f.size()), 1);
  ASSERT_EQ(p.parse(), prSuccess);
  EXPECT_EQ(p.Address(), 0x0F);
  EXPECT_EQ(p.Control(), 0);
  EXPECT_EQ(p.ProtocolType(), 0x0800);
  EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{ptIPv4, 4}));
  EXPECT_EQ(Ids(*Decode(f, 104).master), (std::vector<std::int32_t>{ptCiscoHDLC, ptIPv4, ptTCP}));
  // Address 0x8F is accepted as well; link type 104 selects this parser in the master.
  EXPECT_EQ(Ids(*Decode(Cat({0x8F, 0x00, 0x86, 0xDD}, IPv6TCP()), 104).master),
            (std::vector<std::int32_t>{ptCiscoHDLC, ptIPv6, ptTCP}));
  // A protocol value below 0x0600 names no layer (6 would otherwise be TCP).
  const tBytes low = {0x0F, 0x00, 0x00, 0x06};
  tCiscoHDLCParser q(low.data(), 0, 4, 4, 1);
  ASSERT_EQ(q.parse(), prSuccess);
  EXPECT_EQ(q.NextAnchor().HeaderType, ptRemainingPayload);
  // Three bytes are less than the 4-byte header.
  tCiscoHDLCParser cut(f.data(), 0, 3, 3, 1);
  EXPECT_EQ(cut.parse(), prFailUndersize);
}

// ---- FDDI ----

TEST(FDDIParser, BitSwappedAddressesAndLLC) {
  // Destination 00:00:30:7e:9a:05 and source 00:07:2c:a8:06:06 as link type 10 stores them.
  const tBytes header = {0x50, 0x00, 0x00, 0x0c, 0x7e, 0x59, 0xa0, 0x00, 0xe0, 0x34, 0x15, 0x60, 0x60};
  // An LLC/SNAP header: DSAP and SSAP 0xAA, control 3, OUI 0 and EtherType 0x0800.
  const tBytes snap = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
  const tBytes f = Cat(Cat(header, snap), IPv4TCP());
  // Link type 10 stores each address byte bit-reversed: 0x0c becomes 0x30 and 0xa0 becomes 0x05,
  // as the expected addresses below show.
  tFDDIParser p(f.data(), 0, static_cast<std::int32_t>(f.size()), static_cast<std::int32_t>(f.size()), 1);
  ASSERT_EQ(p.parse(), prSuccess);
  EXPECT_EQ(p.FrameControl(), 0x50);
  EXPECT_TRUE(p.IsLLCFrame());
  EXPECT_EQ(p.Destination().RangeBytes, (tMACBytes{0x00, 0x00, 0x30, 0x7e, 0x9a, 0x05}));
  EXPECT_EQ(p.Source().RangeBytes, (tMACBytes{0x00, 0x07, 0x2c, 0xa8, 0x06, 0x06}));
  // Frame control plus two 6-byte addresses make the 13 bytes before LLC.
  EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{ptLLC, 13}));
  EXPECT_EQ(Ids(*Decode(f, 10).master), (std::vector<std::int32_t>{ptFDDI, ptLLC, ptIPv4, ptTCP}));
  // A MAC or SMT frame (frame control 0x41) carries no LLC.
  tBytes smt = f;
  // Frame control 0x41 makes the same bytes a non-LLC frame.
  smt[0] = 0x41;
  tFDDIParser q(smt.data(), 0, static_cast<std::int32_t>(smt.size()), static_cast<std::int32_t>(smt.size()), 1);
  ASSERT_EQ(q.parse(), prSuccess);
  EXPECT_EQ(q.NextAnchor().HeaderType, ptRemainingPayload);
  // Twelve bytes are less than the 13-byte header.
  tFDDIParser cut(f.data(), 0, 12, 12, 1);
  EXPECT_EQ(cut.parse(), prFailUndersize);
}

// ---- IP over InfiniBand ----

// The 44-byte header as Linux captures it: source link address (zero), destination link address
// (flags 0x80, queue pair 0x000550, GID fe80::10:e000:664a:b451), protocol type, reserved.
tBytes IPoIB(std::uint16_t Protocol) {
  // Twenty zero bytes for the source link address, then 20 for the destination; with the protocol
  // and 2 reserved bytes the header is 44 bytes.
  tBytes h(20, 0);
  h = Cat(h, {0x80, 0x00, 0x05, 0x50, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x00, 0x10, 0xe0, 0x00, 0x66, 0x4a, 0xb4, 0x51});
  return Cat(Cat(h, BE16(Protocol)), {0, 0});
}

TEST(IPoIBParser, FieldsAndNextLayer) {
  const tBytes f = Cat(IPoIB(0x0800), IPv4TCP());
  tIPoIBParser p(f.data(), 0, static_cast<std::int32_t>(f.size()), static_cast<std::int32_t>(f.size()), 1);
  ASSERT_EQ(p.parse(), prSuccess);
  // The queue pair number is read from the three bytes after the 0x80 flags byte, and the GID from
  // the 16 bytes after that.
  EXPECT_EQ(p.DestinationQPN(), 0x000550u);
  EXPECT_EQ(p.DestinationGID()[0], 0xfe);
  EXPECT_EQ(p.DestinationGID()[15], 0x51);
  EXPECT_EQ(p.ProtocolType(), 0x0800);
  EXPECT_EQ(p.LayerSize(), 44);
  EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{ptIPv4, 44}));
  struct tCase {
    tBytes frame;
    std::vector<std::int32_t> ids;
  };
  const tCase cases[] = {
      {f, {ptIPoIB, ptIPv4, ptTCP}},
      {Cat(IPoIB(0x86DD), IPv6TCP()), {ptIPoIB, ptIPv6, ptTCP}},
      {Cat(IPoIB(0x0806), tBytes(28, 0)), {ptIPoIB, ptARP}},
      // A protocol value below 0x0600 names no layer (6 would otherwise be TCP).
      {Cat(IPoIB(0x0006), IPv4TCP()), {ptIPoIB}},
      // One byte short of the header: nothing is decoded.
      {tBytes(f.begin(), f.begin() + 43), {}},
  };
  // Link type 242 selects the InfiniBand parser; the cut case yields an empty chain.
  for (const tCase &c : cases) EXPECT_EQ(Ids(*Decode(c.frame, 242).master), c.ids);
  tIPoIBParser cut(f.data(), 0, 43, 43, 1);
  EXPECT_EQ(cut.parse(), prFailUndersize);
}

// ---- PPP (link types 9 and 50) ----

TEST(PPPParser, FramingsProtocolFieldsAndNextLayer) {
  struct tCase {
    const char *what;
    tBytes header;
    bool addressControl, cisco;
    std::uint16_t protocol;
    std::int32_t next, size;
  };
  // An odd first protocol byte is a compressed one-byte protocol; a leading 0xFF 0x03 is address
  // and control; 0x0F or 0x8F starts Cisco framing, which uses an EtherType.
  const tCase cases[] = {
      {"HDLC-like framing, IPv4", {0xFF, 0x03, 0x00, 0x21}, true, false, 0x0021, ptIPv4, 4},
      {"HDLC-like framing, IPv6", {0xFF, 0x03, 0x00, 0x57}, true, false, 0x0057, ptIPv6, 4},
      {"address and control compressed", {0x00, 0x21}, false, false, 0x0021, ptIPv4, 2},
      {"protocol field compressed", {0xFF, 0x03, 0x21}, true, false, 0x0021, ptIPv4, 3},
      {"both compressed", {0x57}, false, false, 0x0057, ptIPv6, 1},
      {"MPLS", {0xFF, 0x03, 0x02, 0x81}, true, false, 0x0281, ptMPLSUnicast, 4},
      {"LCP ends the chain", {0xFF, 0x03, 0xC0, 0x21}, true, false, 0xC021, ptRemainingPayload, 4},
      {"compressed TCP/IP ends the chain", {0x00, 0x2D}, false, false, 0x002D, ptRemainingPayload, 2},
      {"Cisco framing", {0x0F, 0x00, 0x08, 0x00}, false, true, 0x0800, ptIPv4, 4},
      {"Cisco framing, not an EtherType", {0x8F, 0x00, 0x00, 0x06}, false, true, 0x0006, ptRemainingPayload, 4},
  };
  for (const tCase &c : cases) {
    SCOPED_TRACE(c.what);
    // The header is followed by an IPv6 packet when the next layer is IPv6 and an IPv4 packet
    // otherwise.
    const tBytes f = Cat(c.header, c.next == ptIPv6 ? IPv6TCP() : IPv4TCP());
    tPPPParser p(f.data(), 0, static_cast<std::int32_t>(f.size()), static_cast<std::int32_t>(f.size()), 1);
    ASSERT_EQ(p.parse(), prSuccess);
    EXPECT_EQ(p.HasAddressAndControl(), c.addressControl);
    EXPECT_EQ(p.IsCiscoFraming(), c.cisco);
    EXPECT_EQ(p.Protocol(), c.protocol);
    EXPECT_EQ(p.LayerSize(), c.size);
    EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{c.next, c.size}));
    // Through the master on both link types: down to TCP where the protocol carries IP (the IP
    // packet after the MPLS header is read as labels, so only the first two layers are checked).
    const bool ip = c.next == ptIPv4 || c.next == ptIPv6;
    for (std::uint32_t lt : {9u, 50u}) {
      std::vector<std::int32_t> ids = Ids(*Decode(f, lt).master);
      // Cuts the chain to PPP and MPLS before comparing.
      if (c.next == ptMPLSUnicast) ids.resize(std::min<std::size_t>(ids.size(), 2));
      // Protocols carrying IP reach TCP, MPLS stops at two layers, and every other protocol leaves
      // PPP alone.
      const std::vector<std::int32_t> expected = ip ? std::vector<std::int32_t>{ptPPP, c.next, ptTCP}
                                                 : c.next == ptMPLSUnicast ? std::vector<std::int32_t>{ptPPP, c.next}
                                                                           : std::vector<std::int32_t>{ptPPP};
      EXPECT_EQ(ids, expected) << lt;
    }
  }
  // Cut headers.
  for (const tBytes &cut : {tBytes{}, tBytes{0xFF}, tBytes{0xFF, 0x03}, tBytes{0xFF, 0x03, 0x00}, tBytes{0x0F, 0x00, 0x08}}) {
    tPPPParser p(cut.data(), 0, static_cast<std::int32_t>(cut.size()), static_cast<std::int32_t>(cut.size()), 1);
    EXPECT_EQ(p.parse(), prFailUndersize) << cut.size();
  }
}

// Every new link-layer parser over hostile bytes: every prefix of a valid frame, and random
// bytes, decode without reading outside the frame (the sanitizer build checks).
TEST(LinkTypeParsers, EveryPrefixAndNoiseThroughTheMaster) {
  // Each pair is a link type and a valid frame that the master decodes down to TCP.
  const std::pair<std::uint32_t, tBytes> frames[] = {
      {276, Cat(SLL2(0x0800), IPv4TCP())},
      {0, Cat(BE32(30), IPv6TCP())},
      {108, Cat(LE32(2), IPv4TCP())},
      {239, NFLOG(2, IPv4TCP(), false)},
      {192, Cat(PPI(101, true, 1), IPv4TCP())},
      {104, Cat({0x0F, 0x00, 0x08, 0x00}, IPv4TCP())},
      {10, Cat(Cat({0x50, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2}, {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00}), IPv4TCP())},
      {242, Cat(IPoIB(0x86DD), IPv6TCP())},
      {9, Cat({0xFF, 0x03, 0x00, 0x57}, IPv6TCP())},
      {50, Cat({0x21}, IPv4TCP())},
  };
  // A linear congruential generator with a fixed seed, so every run mutates the same bytes.
  std::uint32_t seed = 12345;
  for (const auto &[lt, frame] : frames) {
    SCOPED_TRACE(lt);
    for (std::size_t n = 0; n <= frame.size(); ++n) {
      const tBytes prefix(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n));
      // The wire size stays the full frame length, so each prefix looks like a snapshot cut, not a
      // short frame.
      const tDecoded d = Decode(prefix, lt, static_cast<std::int32_t>(frame.size()));
      // The check is that decoding returns; reads outside the prefix are caught by the sanitizer
      // build.
      EXPECT_GE(d.master->ParserCount(), 0);
    }
    for (int round = 0; round < 200; ++round) {
      tBytes noise = frame;
      for (int k = 0; k < 4; ++k) {
        seed = seed * 1103515245u + 12345u;
        // Each round overwrites four bytes: the position comes from bits above 8 of the seed and
        // the value from its top byte.
        noise[(seed >> 8) % noise.size()] = static_cast<std::uint8_t>(seed >> 24);
      }
      // Noisy frames are decoded as complete, with wire size equal to capture size.
      const tDecoded d = Decode(noise, lt);
      EXPECT_GE(d.master->ParserCount(), 0);
    }
  }
}

} // namespace
