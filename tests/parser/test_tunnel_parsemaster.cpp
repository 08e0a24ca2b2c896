// Tunnelled frames through the parse master: how UDP ports and GRE protocol types lead into the
// tunnel parsers, the tunnel flags of carrier, tunnel and payload layers, and the innermost
// addresses, ports and TCP values the master keeps. Also the IPv4 super-packet whose total length
// is 0 and whose captured bytes exceed what the field can hold.
#include "parser/class_parsemaster.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "parser/class_parser_tcp.h"
#include "parser/frame_stack_builder.h"

using fb::tBytes;
using fb::tFrameBuilder;

namespace {

struct tDecoded {
  std::unique_ptr<tRawFrame> frame;
  std::unique_ptr<tParseMaster> master;
  tParseMaster *operator->() const { return master.get(); }
  std::vector<std::int32_t> ids() const {
    std::vector<std::int32_t> v;
    for (std::int32_t i = 1; i <= master->ParserCount(); ++i) v.push_back(master->getParserTypeByIndex(i));
    return v;
  }
  tTunnelFlagSet flags(std::int32_t i) const { return master->getParserParseInfoByIndex(i).TunnelFlags; }
};

tDecoded Decode(const tBytes &bytes, tParseProcessMode mode = ppmUpToLayer4) {
  tTimingDetails t;
  t.initialize();
  tWireDetails w;
  w.initialize();
  w.LinkType = 1;
  w.CaptureSize = static_cast<std::uint32_t>(bytes.size());
  w.WireSize = static_cast<std::uint32_t>(bytes.size());
  tFileFrameLocation loc;
  loc.initialize();
  tDecoded d;
  d.frame = std::make_unique<tRawFrame>(t, w, loc, bytes.data());
  d.master = std::make_unique<tParseMaster>(*d.frame, mode);
  return d;
}

const fb::tIP4 kOuterA = {192, 168, 1, 1}, kOuterB = {192, 168, 1, 2};
const tBytes kPayload = {'G', 'E', 'T', ' ', '/', '\r', '\n'};

// Ethernet / IPv4 / UDP (Sport -> Dport) / Header / inner layers added by the caller.
tFrameBuilder OverUDP(std::uint16_t Sport, std::uint16_t Dport, tBytes Header) {
  tFrameBuilder b;
  b.Ethernet().IPv4(kOuterA, kOuterB, 7).UDP(Sport, Dport, std::move(Header));
  return b;
}

// The tunnel's own flags, the carrier's and the inner layers' for a chain whose tunnel header is
// entry T (1-based) of N entries.
void ExpectTunnelFlags(const tDecoded &d, std::int32_t T, tTunnelFlags Kind) {
  EXPECT_TRUE(d.flags(T - 1) == (tTunnelFlagSet{tfTunnelCarrier, Kind}));
  EXPECT_TRUE(d.flags(T) == (tTunnelFlagSet{tfTunnelLayer, Kind}));
  for (std::int32_t i = T + 1; i <= d->ParserCount(); ++i) EXPECT_TRUE(d.flags(i) == tTunnelFlagSet{tfTunnelPayload}) << i;
}

// The innermost TCP segment: addresses, ports, payload and a correct checksum.
void ExpectInnerTCP(const tDecoded &d) {
  EXPECT_TRUE(d->ParsedProtocols().contains(ppTCP));
  EXPECT_EQ(d->IPv4SocketPair().Source.IPAddress.ValueAsString(), "10.0.0.1");
  EXPECT_EQ(d->IPv4SocketPair().Destination.IPAddress.ValueAsString(), "10.0.0.2");
  EXPECT_EQ(d->IPv4SocketPair().Source.Port, 50000);
  EXPECT_EQ(d->IPv4SocketPair().Destination.Port, 80);
  EXPECT_EQ(d->TCPPayloadLength(), static_cast<std::int32_t>(kPayload.size()));
  EXPECT_TRUE(d->getParserCRCOkayByIndex(d->ParserCount()));
  EXPECT_EQ(d->IPLayerCount(), 2);
  EXPECT_EQ(d->ParserErrorCount(), 0);
}

TEST(TunnelParseMaster, VXLANOnItsPort) {
  const tDecoded d = Decode(OverUDP(5000, 4789, {0x08, 0, 0, 0, 0, 0x12, 0x34, 0})
                                .Ethernet()
                                .IPv4()
                                .TCP(50000, 80, 1000, 1, fb::ACK | fb::PSH, kPayload)
                                .Build());
  EXPECT_EQ(d.ids(), (std::vector<std::int32_t>{97, 0x0800, 17, 70325, 97, 0x0800, 6}));
  ExpectTunnelFlags(d, 4, tfTunnelVXLAN);
  EXPECT_TRUE(d->ParsedProtocols().contains(ppVXLAN));
  ExpectInnerTCP(d);
  EXPECT_EQ(d->IPLayers().size(), 2u);
  EXPECT_EQ(d->EtherLayerCount(), 2);
}

// A reserved flag bit (here the Group Based Policy G bit with a policy id in the reserved bytes)
// does not hide the inner frame; without the I flag the datagram is UDP payload.
TEST(TunnelParseMaster, VXLANDecidedByTheIFlag) {
  for (std::uint8_t flags : {0x88, 0x0C, 0xFF}) {
    SCOPED_TRACE(static_cast<int>(flags));
    const tDecoded d = Decode(OverUDP(5000, 4789, {flags, 0x00, 0x12, 0x34, 0, 0x12, 0x34, 0})
                                  .Ethernet()
                                  .IPv4()
                                  .TCP(50000, 80, 1000, 1, fb::ACK | fb::PSH, kPayload)
                                  .Build());
    EXPECT_EQ(d.ids(), (std::vector<std::int32_t>{97, 0x0800, 17, 70325, 97, 0x0800, 6}));
    ExpectTunnelFlags(d, 4, tfTunnelVXLAN);
    ExpectInnerTCP(d);
  }
  const tDecoded clear = Decode(OverUDP(5000, 4789, {0x80, 0, 0, 0, 0, 0x12, 0x34, 0}).Ethernet().IPv4().TCP(50000, 80).Build());
  EXPECT_EQ(clear.ids(), (std::vector<std::int32_t>{97, 0x0800, 17}));
  EXPECT_FALSE(clear->ParsedProtocols().contains(ppTCP));
}

TEST(TunnelParseMaster, GeneveWithOptions) {
  const tDecoded d = Decode(OverUDP(6081, 6081, {0x02, 0x00, 0x65, 0x58, 0, 0, 1, 0, 0x01, 0x02, 0x03, 0x01, 1, 2, 3, 4})
                                .Ethernet()
                                .IPv4()
                                .TCP(50000, 80, 1000, 1, fb::ACK, kPayload)
                                .Build());
  EXPECT_EQ(d.ids(), (std::vector<std::int32_t>{97, 0x0800, 17, 71617, 0x6558, 0x0800, 6}));
  ExpectTunnelFlags(d, 4, tfTunnelGeneve);
  ExpectInnerTCP(d);
}

TEST(TunnelParseMaster, GTPv1WithExtensionHeaderOverEitherPort) {
  for (auto [s, dport] : {std::pair<std::uint16_t, std::uint16_t>{2152, 2152}, {5906, 2152}, {2152, 40000}}) {
    SCOPED_TRACE(s);
    const tDecoded d = Decode(OverUDP(s, dport, {0x34, 0xFF, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x85, 0x01, 0x10, 0x09, 0x00})
                                  .IPv4()
                                  .TCP(50000, 80, 1000, 1, fb::ACK, kPayload)
                                  .Build());
    EXPECT_EQ(d.ids(), (std::vector<std::int32_t>{97, 0x0800, 17, 67688, 0x0800, 6}));
    ExpectTunnelFlags(d, 4, tfTunnelGTPv1);
    ExpectInnerTCP(d);
  }
}

TEST(TunnelParseMaster, AYIYACarriesIPv6) {
  tBytes h = {0x41, 0x52, 0x11, 41, 0, 0, 0, 0};
  h.resize(8 + 16 + 20, 0xAB);
  const tDecoded d = Decode(OverUDP(5072, 5072, h).IPv6().TCP(50000, 80, 1000, 1, fb::ACK, kPayload).Build());
  EXPECT_EQ(d.ids(), (std::vector<std::int32_t>{97, 0x0800, 17, 70608, 41, 6}));
  ExpectTunnelFlags(d, 4, tfTunnelAYIYA);
  EXPECT_EQ(d->LastIPLayerVersion(), 6);
  EXPECT_EQ(d->IPv6SocketPair().Destination.Port, 80);
  EXPECT_EQ(d->TCPPayloadLength(), static_cast<std::int32_t>(kPayload.size()));
  EXPECT_TRUE(d->getParserCRCOkayByIndex(6));
}

TEST(TunnelParseMaster, CAPWAPPlacesTheFrameByHeaderLength) {
  // HLEN 4 (16 bytes) with a radio MAC field; 802.3 payload (T clear).
  const tDecoded d = Decode(OverUDP(12345, 5247, {0x00, 0x20, 0x02, 0x10, 0, 1, 0, 0, 6, 1, 2, 3, 4, 5, 6, 0})
                                .Ethernet()
                                .IPv4()
                                .TCP(50000, 80, 1000, 1, fb::ACK, kPayload)
                                .Build());
  EXPECT_EQ(d.ids(), (std::vector<std::int32_t>{97, 0x0800, 17, 70783, 97, 0x0800, 6}));
  ExpectTunnelFlags(d, 4, tfTunnelCAPWAP);
  ExpectInnerTCP(d);
}

TEST(TunnelParseMaster, TZSPOnItsPortOnly) {
  const tBytes tzsp = {0x01, 0x00, 0x00, 0x01, 0x0A, 0x01, 0xC8, 0x01};
  const tDecoded d = Decode(OverUDP(40000, 37008, tzsp).Ethernet().IPv4().TCP(50000, 80, 1000, 1, fb::ACK, kPayload).Build());
  EXPECT_EQ(d.ids(), (std::vector<std::int32_t>{97, 0x0800, 17, 102544, 97, 0x0800, 6}));
  ExpectTunnelFlags(d, 4, tfTunnelTZSP);
  ExpectInnerTCP(d);
  // The same on another port is UDP payload (the port table names TZSP by 37008 only).
  const tDecoded other = Decode(OverUDP(40000, 31337, tzsp).Ethernet().IPv4().TCP(50000, 80).Build());
  EXPECT_EQ(other.ids(), (std::vector<std::int32_t>{97, 0x0800, 17}));
  EXPECT_FALSE(other->ParsedProtocols().contains(ppTCP));
}

// Ethernet / IPv4 (protocol 47) / GRE bytes / inner layers.
tBytes OverGRE(const tBytes &gre, tFrameBuilder inner) {
  tFrameBuilder b;
  b.Ethernet().IPv4(kOuterA, kOuterB, 7).Raw(gre);
  tBytes outer = b.Build();
  tBytes in = inner.Build();
  outer.insert(outer.end(), in.begin(), in.end());
  outer[14 + 9] = 47;
  const std::uint16_t total = static_cast<std::uint16_t>(outer.size() - 14);
  outer[14 + 2] = static_cast<std::uint8_t>(total >> 8);
  outer[14 + 3] = static_cast<std::uint8_t>(total);
  return outer;
}

TEST(TunnelParseMaster, GREWithKeyAndSequence) {
  tFrameBuilder inner;
  inner.IPv4().TCP(50000, 80, 1000, 1, fb::ACK, kPayload);
  // The raw inner IPv4 packet: strip the builder's Ethernet-less frame as it is.
  const tDecoded d = Decode(OverGRE({0x30, 0x00, 0x08, 0x00, 0, 0, 0, 9, 0, 0, 0, 1}, std::move(inner)));
  EXPECT_EQ(d.ids(), (std::vector<std::int32_t>{97, 0x0800, 47, 0x0800, 6}));
  ExpectTunnelFlags(d, 3, tfTunnelGRE);
  ExpectInnerTCP(d);
}

// WCCP version 2: GRE protocol type 0x883E, the redirect header, the redirected IPv4 packet.
TEST(TunnelParseMaster, WCCPRedirectionInsideGRE) {
  for (const tBytes &gre : {tBytes{0x00, 0x00, 0x88, 0x3E, 0x00, 0x00, 0x00, 0x00}, tBytes{0x00, 0x00, 0x88, 0x3E}}) {
    SCOPED_TRACE(gre.size());
    tFrameBuilder inner;
    inner.IPv4().TCP(50000, 80, 1000, 1, fb::ACK, kPayload);
    const tDecoded d = Decode(OverGRE(gre, std::move(inner)));
    EXPECT_EQ(d.ids(), (std::vector<std::int32_t>{97, 0x0800, 47, 0x0800, 6}));
    ExpectTunnelFlags(d, 3, tfTunnelGRE);
    ExpectInnerTCP(d);
  }
}

TEST(TunnelParseMaster, ERSPANTypesIIAndI) {
  tFrameBuilder inner2;
  inner2.Ethernet().IPv4().TCP(50000, 80, 1000, 1, fb::ACK, kPayload);
  const tDecoded t2 = Decode(
      OverGRE({0x10, 0x00, 0x88, 0xBE, 0, 0, 0, 1, 0x10, 0x64, 0x00, 0x01, 0, 0, 0, 0}, std::move(inner2)));
  EXPECT_EQ(t2.ids(), (std::vector<std::int32_t>{97, 0x0800, 47, 0x88BE, 97, 0x0800, 6}));
  // GRE is the carrier of ERSPAN, itself marked as a GRE tunnel layer first and then re-marked.
  EXPECT_TRUE(t2.flags(4) == (tTunnelFlagSet{tfTunnelLayer, tfTunnelERSPAN}));
  EXPECT_TRUE(t2.flags(3) == (tTunnelFlagSet{tfTunnelCarrier, tfTunnelERSPAN}));
  EXPECT_TRUE(t2->ParsedProtocols().contains(ppERSPAN));
  ExpectInnerTCP(t2);

  tFrameBuilder inner1;
  inner1.Ethernet().IPv4().TCP(50000, 80, 1000, 1, fb::ACK, kPayload);
  const tDecoded t1 = Decode(OverGRE({0x00, 0x00, 0x88, 0xBE}, std::move(inner1)));
  EXPECT_EQ(t1.ids(), (std::vector<std::int32_t>{97, 0x0800, 47, 97, 0x0800, 6}));
  ExpectInnerTCP(t1);

  tFrameBuilder inner3;
  inner3.Ethernet().IPv4().TCP(50000, 80, 1000, 1, fb::ACK, kPayload);
  const tDecoded t3 = Decode(OverGRE({0x10, 0x00, 0x22, 0xEB, 0, 0, 0, 1, 0x20, 0x64, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0},
                                     std::move(inner3)));
  EXPECT_EQ(t3.ids(), (std::vector<std::int32_t>{97, 0x0800, 47, 0x22EB, 97, 0x0800, 6}));
  EXPECT_TRUE(t3->ParsedProtocols().contains(ppERSPAN));
  ExpectInnerTCP(t3);
}

TEST(TunnelParseMaster, ArubaGRENamesThe80211Layer) {
  tFrameBuilder inner;
  inner.Raw({0x08, 0x01, 0x00, 0x00});
  const tDecoded d = Decode(OverGRE({0x00, 0x00, 0x82, 0x00}, std::move(inner)));
  ASSERT_GE(d->ParserCount(), 3);
  EXPECT_EQ(d->getParserTypeByIndex(3), 47);
  EXPECT_EQ(d->getParserByIndex(3)->NextAnchor().HeaderType, pt802dot11Header);
  EXPECT_EQ(d->getParserByIndex(3)->NextAnchor().Offset, 14 + 20 + 4);
}

TEST(TunnelParseMaster, NestedTunnelsEndAtTheInnermostTCP) {
  // VXLAN inside GTP inside GRE.
  tFrameBuilder inner;
  inner.IPv4(kOuterB, kOuterA, 3)
      .UDP(2152, 2152, {0x30, 0xFF, 0, 0, 0, 0, 0, 1})
      .IPv4(kOuterA, kOuterB, 4)
      .UDP(1, 4789, {0x08, 0, 0, 0, 0, 0, 1, 0})
      .Ethernet()
      .IPv4()
      .TCP(50000, 80, 1000, 1, fb::ACK, kPayload);
  const tDecoded d = Decode(OverGRE({0x00, 0x00, 0x08, 0x00}, std::move(inner)));
  EXPECT_EQ(d.ids(), (std::vector<std::int32_t>{97, 0x0800, 47, 0x0800, 17, 67688, 0x0800, 17, 70325, 97, 0x0800, 6}));
  EXPECT_EQ(d->IPLayerCount(), 4);
  EXPECT_EQ(d->TCPPayloadLength(), static_cast<std::int32_t>(kPayload.size()));
  EXPECT_TRUE(d->getParserCRCOkayByIndex(12));
}

TEST(TunnelParseMaster, SuperPacketLongerThanTheLengthFieldCan) {
  // Total length 0 and 70,000 bytes of TCP payload (a segmentation-offload super-packet).
  const tBytes big(70000, 0x5A);
  const tDecoded d = Decode(tFrameBuilder().Ethernet().IPv4().ZeroTotalLength().TCP(50000, 80, 1000, 1, fb::ACK, big).Build());
  EXPECT_EQ(d.ids(), (std::vector<std::int32_t>{97, 0x0800, 6}));
  EXPECT_EQ(d->TCPPayloadLength(), 70000);
  EXPECT_EQ(d->RemainingPayloadLen(), 70000);
  EXPECT_EQ(d->PaddingByteCount(), 0);
  // The builder sums the pseudo header's length as a 32-bit number folded into 16 bits.
  EXPECT_TRUE(d->getParserCRCOkayByIndex(3));
}

} // namespace
