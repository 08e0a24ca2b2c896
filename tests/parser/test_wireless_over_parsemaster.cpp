// 802.11 frames through the parse master: radiotap (link type 127) and bare 802.11 (link type 105)
// in front of LLC/SNAP, IP and TCP; the check sequence the radiotap flags announce; frames whose
// body is not decoded. And the service parsers, which only the modes beyond layer 4 reach.
#include "parser/class_parsemaster.h"

#include <gtest/gtest.h>

#include <vector>

#include "parser/class_parser_802dot11management.h"
#include "parser/class_parser_dns.h"
#include "tests/parser/wlan_frame_builder.h"

using wlan::tBytes;
using wlan::tDot11;

namespace {

// Keeps the frame bytes next to the parse master because the frame view passed to the master
// points into bytes. Moving a std::vector keeps its buffer, so returning this struct by value
// leaves that pointer valid.
struct tDecoded {
  tBytes bytes;
  std::unique_ptr<tParseMaster> master;
  tParseMaster *operator->() const { return master.get(); }
  // Parser indices run from 1 to ParserCount inclusive. The result is the stack of parser types
  // from the outermost header inward, for comparison with one expected list.
  std::vector<std::int32_t> ids() const {
    std::vector<std::int32_t> v;
    for (std::int32_t i = 1; i <= master->ParserCount(); ++i) v.push_back(master->getParserTypeByIndex(i));
    return v;
  }
  // Copies the undecoded remainder into a plain byte vector, so a test can compare it with the
  // exact body it built.
  tBytes payload() const {
    const tFrameChunk c = master->RemainingPayloadCopy();
    return tBytes(c.Data.begin(), c.Data.end());
  }
};

// Captured below zero means the whole buffer was captured. A smaller value makes the capture end
// early while the wire size stays the full frame. The tests read results straight after
// construction, with no other call.
tDecoded Decode(tBytes Bytes, std::uint32_t LinkType, tParseProcessMode Mode = ppmUpToLayer4, std::int32_t Captured = -1) {
  tDecoded d;
  d.bytes = std::move(Bytes);
  tParseFrameView v;
  v.Data = d.bytes.data();
  v.WireSize = static_cast<std::int32_t>(d.bytes.size());
  v.CaptureSize = Captured < 0 ? v.WireSize : Captured;
  v.LinkType = LinkType;
  v.FileFrameID = 1;
  v.TracefileID = 1;
  d.master = std::make_unique<tParseMaster>(v, Mode);
  return d;
}

// Joins the capture header (empty for bare 802.11), the MAC header and the body. Callers append
// any check sequence afterwards, so it lies at the very end of the frame.
tBytes Frame(const tBytes &Head, const tDot11 &Mac, const tBytes &Body) {
  tBytes b = Head;
  wlan::Append(b, Mac.Build());
  wlan::Append(b, Body);
  return b;
}

// The expected stack for a TCP segment carried behind radiotap with an LLC/SNAP header.
const std::vector<std::int32_t> kRadioTapTCP = {ptRadioTap, pt802dot11Header, ptLLC, ptIPv4, ptTCP};

} // namespace

// The trailing comments give each MAC header's length. Whatever the header shape, the LLC header
// must start right after it for the TCP results to match.
TEST(WirelessParseMaster, TCPOverEveryDataHeaderShape) {
  tBytes body = wlan::SNAP(0x0800);
  wlan::Append(body, wlan::TCPPacket(1000, 0, fb::PSH | fb::ACK, 10));
  const tDot11 shapes[] = {
      {2, 0, wlan::fcToDS},                      // 24
      {2, 8, wlan::fcToDS},                      // 26: QoS
      {2, 0, 0x03},                              // 30: four addresses
      {2, 8, 0x03},                              // 32: QoS and four addresses
      {2, 8, wlan::fcFromDS | wlan::fcOrder},    // 30: QoS and HT control
      {2, 8, 0x03 | wlan::fcOrder},              // 36
  };
  for (const tDot11 &mac : shapes) {
    // Traces the header length so that a failure shows which shape broke.
    SCOPED_TRACE(mac.Build().size());
    // Bare 802.11.
    {
      const tDecoded d = Decode(Frame({}, mac, body), 105);
      EXPECT_EQ(d.ids(), (std::vector<std::int32_t>{pt802dot11Header, ptLLC, ptIPv4, ptTCP}));
      EXPECT_TRUE(d->ParsedProtocols().contains(ppTCP));
      EXPECT_EQ(d->IPv4SocketPair().Source.Port, 50000);
      EXPECT_EQ(d->IPv4SocketPair().Destination.Port, 80);
      EXPECT_EQ(d->TCPPayloadLength(), 10);
      // Index 4 is the TCP parser in this four-parser stack.
      EXPECT_TRUE(d->getParserCRCOkayByIndex(4));
      EXPECT_EQ(d->RemainingPayloadLen(), 10);
      // A bare 802.11 frame has no radiotap flags, so no check sequence is assumed.
      EXPECT_FALSE(d->HasEthernetFCS());
    }
    // Behind radiotap, with and without a check sequence.
    for (bool fcs : {false, true}) {
      SCOPED_TRACE(fcs);
      const tBytes rt = wlan::SimpleRadioTap(fcs ? wlan::rtFCS : 0);
      tBytes f = Frame(rt, mac, body);
      // The check sequence is appended only when the flag announces it. It is given the radiotap
      // length, so the radiotap header is not part of the span it covers.
      if (fcs) wlan::AppendFCS(f, rt.size());
      const tDecoded d = Decode(f, 127);
      EXPECT_EQ(d.ids(), kRadioTapTCP);
      EXPECT_EQ(d->TCPPayloadLength(), 10);
      // Stays 10 with a check sequence present: its four bytes count neither as payload nor as
      // padding.
      EXPECT_EQ(d->RemainingPayloadLen(), 10);
      EXPECT_EQ(d->HasEthernetFCS(), fcs);
      EXPECT_TRUE(d->EthernetFSCCorrect());
      EXPECT_EQ(d->PaddingByteCount(), 0);
    }
  }
}

TEST(WirelessParseMaster, CheckSequenceAndPaddingFromTheRadioTapFlags) {
  tBytes body = wlan::SNAP(0x0800);
  wlan::Append(body, wlan::TCPPacket());
  // A wrong check sequence is found and reported as wrong.
  {
    const tBytes rt = wlan::SimpleRadioTap(wlan::rtFCS);
    tBytes f = Frame(rt, {2, 8, wlan::fcToDS}, body);
    wlan::AppendFCS(f, rt.size());
    // Flipping one bit in the last byte spoils only the check sequence. The parser stack must come
    // out the same, and only the correctness result changes.
    f.back() ^= 0x01;
    const tDecoded d = Decode(f, 127);
    EXPECT_EQ(d.ids(), kRadioTapTCP);
    EXPECT_TRUE(d->HasEthernetFCS());
    EXPECT_FALSE(d->EthernetFSCCorrect());
  }
  // The data-pad flag: a QoS header padded from 26 to 28 bytes.
  {
    // QoS data with ToDS makes a 26-byte header; PadTo4 adds 2 bytes to reach 28.
    tDot11 mac{2, 8, wlan::fcToDS};
    mac.PadTo4 = true;
    const tDecoded d = Decode(Frame(wlan::SimpleRadioTap(wlan::rtPad), mac, body), 127);
    EXPECT_EQ(d.ids(), kRadioTapTCP);
    // Index 3 is the LLC parser. It must start after the radiotap header (the 14 expected here)
    // plus the padded 28-byte header, not at 26.
    EXPECT_EQ(d->getParserByIndex(3)->FrameOffset(), 14 + 28);
  }
  // A radiotap header with extended presence words in front of the same frame.
  {
    // With two presence words the radiotap header runs to 12 bytes. The 4 zero bytes align the
    // 8-byte TSFT field (bit 0) to offset 16, and the flags byte (bit 1) follows it. Bit 31 of the
    // first word says a second presence word follows.
    tBytes fields = {0, 0, 0, 0};
    wlan::AddLE64(fields, 99);
    fields.push_back(wlan::rtFCS);
    const tBytes rt = wlan::RadioTap({0x80000003, 0x00000000}, fields);
    tBytes f = Frame(rt, {2, 8, wlan::fcFromDS}, body);
    wlan::AppendFCS(f, rt.size());
    const tDecoded d = Decode(f, 127);
    EXPECT_EQ(d.ids(), kRadioTapTCP);
    EXPECT_TRUE(d->HasEthernetFCS());
    EXPECT_TRUE(d->EthernetFSCCorrect());
  }
}

TEST(WirelessParseMaster, FramesWithoutDecodedBody) {
  const tBytes rt = wlan::SimpleRadioTap(wlan::rtFCS);
  // Opaque body bytes that no parser may decode; they must come back unchanged as payload.
  const tBytes secret = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC};
  // Each case gives the MAC header, its body, the expected parser stack and the bytes that must
  // remain as payload. In the plain LLC case 0x42 0x42 0x03 is the LLC header, and only 1, 2, 3
  // remain.
  struct tCase {
    const char *name;
    tDot11 mac;
    tBytes body;
    std::vector<std::int32_t> ids;
    tBytes payload;
  } cases[] = {
      {"protected data", {2, 8, wlan::fcToDS | wlan::fcProtected}, secret, {ptRadioTap, pt802dot11Header}, secret},
      {"null function", {2, 4, wlan::fcToDS}, {}, {ptRadioTap, pt802dot11Header}, {}},
      {"QoS null", {2, 12, wlan::fcToDS}, {}, {ptRadioTap, pt802dot11Header}, {}},
      {"acknowledgement", {1, 13, 0}, {}, {ptRadioTap, pt802dot11Header}, {}},
      {"probe response: body not decoded", {0, 5, 0}, secret, {ptRadioTap, pt802dot11Header}, secret},
      {"plain LLC", {2, 0, wlan::fcToDS}, {0x42, 0x42, 0x03, 1, 2, 3}, {ptRadioTap, pt802dot11Header, ptLLC}, {1, 2, 3}},
  };
  for (const tCase &c : cases) {
    SCOPED_TRACE(c.name);
    tBytes f = Frame(rt, c.mac, c.body);
    wlan::AppendFCS(f, rt.size());
    const tDecoded d = Decode(f, 127);
    EXPECT_EQ(d.ids(), c.ids);
    EXPECT_FALSE(d->ParsedProtocols().contains(ppTCP));
    EXPECT_EQ(d.payload(), c.payload);
    // The check sequence is never payload, and it is checked.
    EXPECT_TRUE(d->HasEthernetFCS());
    EXPECT_TRUE(d->EthernetFSCCorrect());
  }
}

TEST(WirelessParseMaster, BeaconBodyGetsItsSubtypeAndCheckSequence) {
  const tBytes rt = wlan::SimpleRadioTap(wlan::rtFCS);
  tBytes beacon;
  // Fixed beacon fields: an 8-byte timestamp, a beacon interval of 100 and capability 0x0001.
  wlan::AddLE64(beacon, 1);
  wlan::AddLE16(beacon, 100);
  wlan::AddLE16(beacon, 0x0001);
  // Two tagged parameters: tag 0 (SSID) of length 3 holding "net", and tag 3 (DS parameter set) of
  // length 1 holding channel 11.
  wlan::Append(beacon, {0, 3, 'n', 'e', 't', 3, 1, 11});
  tBytes f = Frame(rt, {0, 8, 0}, beacon);
  wlan::AppendFCS(f, rt.size());
  const tDecoded d = Decode(f, 127);
  ASSERT_EQ(d.ids(), (std::vector<std::int32_t>{ptRadioTap, pt802dot11Header, pt802dot11Management}));
  const auto *m = static_cast<const t802dot11ManagementParser *>(d->getParserByIndex(3));
  EXPECT_EQ(m->SubType(), mgmtftBeacon);
  ASSERT_EQ(m->TaggedParameters().size(), 2u);
  EXPECT_EQ(m->TaggedParameters()[0].SSID, "net");
  EXPECT_EQ(m->TaggedParameters()[1].CurrentChannel, 11);
  EXPECT_TRUE(d->HasEthernetFCS());
  EXPECT_TRUE(d->EthernetFSCCorrect());
  // Without the check-sequence flag the body runs to the end of the capture.
  tBytes g = Frame(wlan::SimpleRadioTap(0), {0, 8, 0}, beacon);
  const tDecoded e = Decode(g, 127);
  ASSERT_EQ(e->ParserCount(), 3);
  // Both tags are still found when the body ends at the capture end rather than four bytes before
  // it.
  EXPECT_EQ(static_cast<const t802dot11ManagementParser *>(e->getParserByIndex(3))->TaggedParameters().size(), 2u);
  EXPECT_FALSE(e->HasEthernetFCS());
}

TEST(WirelessParseMaster, BrokenCaptureHeaders) {
  tBytes body = wlan::SNAP(0x0800);
  wlan::Append(body, wlan::TCPPacket());
  const tBytes frame = Frame(wlan::SimpleRadioTap(0), {2, 8, wlan::fcToDS}, body);
  // Captured bytes end inside the radiotap header, inside the 802.11 header, inside the IP header.
  for (std::int32_t cut : {4, 8, 12, 20, 40, 50}) {
    SCOPED_TRACE(cut);
    // Cuts at 4 and 8 end inside the radiotap header, and the later ones fall further into the
    // frame. None may be reported as a parser error.
    const tDecoded d = Decode(frame, 127, ppmUpToLayer4, cut);
    EXPECT_EQ(d->ParserErrorCount(), 0);
    EXPECT_FALSE(d->ParsedProtocols().contains(ppTCP));
    if (d->HasRemainingPayload()) {
      // Any payload left over must end within the captured bytes.
      EXPECT_LE(d->RemainingPayloadOffset() + d->RemainingPayloadLen(), cut);
    }
  }
  // A radiotap length of 0: the header is refused and the frame is payload.
  tBytes zero = frame;
  // Bytes 2 and 3 are the little-endian radiotap length field.
  zero[2] = zero[3] = 0;
  const tDecoded d = Decode(zero, 127);
  EXPECT_EQ(d->ParserCount(), 0);
  EXPECT_EQ(d.payload(), zero);
}

TEST(ServiceParsersInTheParseMaster, ReachedOnlyBeyondLayer4) {
  // A DNS query: ID 0x1234, recursion-desired flag, one question and no other records, for name
  // "www" with type A and class IN. 21 bytes in all.
  tBytes dns = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'w', 'w', 'w', 0, 0, 1, 0, 1};
  // 240 bytes with op 1 (request), then option 53 of length 1 with value 1 (discover), then the
  // end option 255.
  tBytes dhcp(240, 0);
  dhcp[0] = 1;
  dhcp.insert(dhcp.end(), {53, 1, 1, 255});
  tBytes ntp(48, 0);
  // 0x23 is NTP version 4 in client mode.
  ntp[0] = 0x23;
  // NetFlow version 5, padded to its 24-byte header.
  tBytes netflow = {0, 5, 0, 0};
  netflow.resize(24, 0);
  // HSRP hello: state 16, hello time 3, hold time 10, priority 100, group 1, 8 bytes of
  // authentication data and virtual address 10.0.0.254.
  tBytes hsrp = {0, 0, 16, 3, 10, 100, 1, 0, 'c', 'i', 's', 'c', 'o', 0, 0, 0, 10, 0, 0, 254};
  // RTPS magic, protocol version 2.1 and vendor 1.1, padded to 20 bytes to cover the 12-byte GUID
  // prefix.
  tBytes rtps = {'R', 'T', 'P', 'S', 2, 1, 1, 1};
  rtps.resize(20, 0);
  struct tCase {
    std::uint16_t sport, dport;
    tBytes payload;
    std::int32_t id;
    // True only for DNS: only there does sanitize mode stop at UDP.
    bool sanitizeStops;
  } cases[] = {
      {40000, 53, dns, ptDNS, true},     {68, 67, dhcp, ptDHCPv4, false},  {123, 123, ntp, ptNTP, false},
      {4000, 2055, netflow, ptNetFlow, false}, {1985, 1985, hsrp, ptHSRP, false}, {7400, 7410, rtps, ptRTPS, false},
  };
  for (const tCase &c : cases) {
    SCOPED_TRACE(c.id);
    const tBytes f = fb::tFrameBuilder().Ethernet().IPv4().UDP(c.sport, c.dport, c.payload).Build();
    const std::vector<std::int32_t> udp = {ptEthernet, ptIPv4, ptUDP};
    std::vector<std::int32_t> all = udp;
    all.push_back(c.id);
    // The program's mode stops after UDP: the message is payload.
    const tDecoded l4 = Decode(f, 1, ppmUpToLayer4);
    EXPECT_EQ(l4.ids(), udp);
    EXPECT_EQ(l4.payload(), c.payload);
    for (tParseProcessMode mode : {ppmParseAll, ppmEdit}) {
      const tDecoded d = Decode(f, 1, mode);
      EXPECT_EQ(d.ids(), all) << int(mode);
      EXPECT_EQ(d->ParserErrorCount(), 0);
    }
    EXPECT_EQ(Decode(f, 1, ppmSanitize).ids(), c.sanitizeStops ? udp : all);
  }
  // DNS over TCP is not decoded.
  const tBytes overTCP = fb::tFrameBuilder().Ethernet().IPv4().TCP(40000, 53, 1, 1, fb::ACK, dns).Build();
  // Port 53 alone is not enough: over TCP the stack ends at TCP even in ppmParseAll.
  EXPECT_EQ(Decode(overTCP, 1, ppmParseAll).ids(), (std::vector<std::int32_t>{ptEthernet, ptIPv4, ptTCP}));
  // The DNS section is the UDP payload: the trailing Ethernet padding is not read as records.
  const tDecoded d = Decode(fb::tFrameBuilder().Ethernet().IPv4().UDP(40000, 53, dns).Build(80), 1, ppmParseAll);
  ASSERT_EQ(d->ParserCount(), 4);
  const auto *p = static_cast<const tDNSParser *>(d->getParserByIndex(4));
  // 14 Ethernet + 20 IPv4 + 8 UDP + 21 DNS = 63, the end of the DNS message.
  EXPECT_EQ(p->NextAnchor().Offset, 14 + 20 + 8 + static_cast<std::int32_t>(dns.size()));
  ASSERT_EQ(p->QueryRecordSet().size(), 1u);
  EXPECT_EQ(p->QueryRecordSet()[0].Name.FullFQDN, "www");
  // 80 - 63 = 17 bytes of Ethernet padding, counted as padding and not read as DNS records.
  EXPECT_EQ(d->PaddingByteCount(), 80 - 14 - 20 - 8 - static_cast<std::int32_t>(dns.size()));
}
