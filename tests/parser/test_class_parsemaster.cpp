/*
 * Tests for tParseMaster, which decodes one captured frame into a chain of protocol parsers and
 * answers questions about that chain. Each test builds a frame with tFrameBuilder, or from
 * hand-written bytes. It passes the frame to Decode, which wraps the bytes in a tRawFrame with a
 * chosen link type, wire size and frame index and constructs a tParseMaster over it in one parse
 * mode. The checks then read the results: the list of parser type ids, layer offsets, how
 * remaining payload, padding and frame check sequence split the trailing bytes, socket pairs,
 * checksum verdicts, and collected diagnostic messages. The master is queried right after
 * construction, with no further call.
 */
#include "parser/class_parsemaster.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "parser/class_parser_802dot1q.h"
#include "parser/class_parser_ipv4.h"
#include "parser/frame_stack_builder.h"

using fb::tBytes;
using fb::tFrameBuilder;

namespace {

// A frame and its decoding; the frame outlives the master.
struct tDecoded {
  // Declared before master on purpose: C++ destroys members in reverse order, so master goes first
  // and the frame it was built on is still alive while it is torn down.
  std::unique_ptr<tRawFrame> frame;
  std::unique_ptr<tParseMaster> master;
  // Lets tests write d->Method() straight on the master; ownership stays with this struct.
  tParseMaster *operator->() const { return master.get(); }

  // Parser indices are 1-based and run up to ParserCount(). AccessorsOutsideTheList shows that
  // index 0 or ParserCount()+1 would yield 0xFFFFF instead of a real id.
  std::vector<std::int32_t> ids() const {
    std::vector<std::int32_t> v;
    // Builds the chain in decoding order, outermost layer first, so a whole stack can be compared
    // with one vector equality.
    for (std::int32_t i = 1; i <= master->ParserCount(); ++i) v.push_back(master->getParserTypeByIndex(i));
    return v;
  }
  tBytes payload() const {
    // Copies the bytes left after the last decoded layer, so tests can compare them with the
    // payload they built.
    tFrameChunk c = master->RemainingPayloadCopy();
    return tBytes(c.Data.begin(), c.Data.end());
  }
};

// Defaults: link type 1, used for every Ethernet frame here; a wire size of -1, meaning nothing
// was cut off; and frame index 7, an arbitrary value that the message tests override to see it
// come back in diagnostics.
tDecoded Decode(const tBytes &bytes, tParseProcessMode mode = ppmUpToLayer4, std::uint32_t linkType = 1,
                std::int64_t wireSize = -1, std::uint64_t frameIndex = 7) {
  tTimingDetails t;
  // Each detail record is reset with initialize() before any field is set, so fields not set here
  // keep their reset values.
  t.initialize();
  tWireDetails w;
  w.initialize();
  w.LinkType = linkType;
  w.CaptureSize = static_cast<std::uint32_t>(bytes.size());
  // A negative wireSize makes the wire size equal to the capture size. TruncatedFrames passes 1514
  // with 68 bytes captured, which gives 1514 - 68 = 1446 truncated bytes.
  w.WireSize = static_cast<std::uint32_t>(wireSize < 0 ? static_cast<std::int64_t>(bytes.size()) : wireSize);
  tFileFrameLocation loc;
  loc.initialize();
  loc.FileIndex = 3;
  // This index shows up as frameindex in diagnostic messages: 4711 and 99 in the message tests.
  loc.FileFrameIndex = static_cast<std::int64_t>(frameIndex);
  tDecoded d;
  d.frame = std::make_unique<tRawFrame>(t, w, loc, bytes.data());
  // Constructing the master with the mode is all the tests do before reading results.
  d.master = std::make_unique<tParseMaster>(*d.frame, mode);
  return d;
}

// Counting bytes rather than zeros, so a payload taken from a wrong offset fails the byte-for-byte
// comparison.
tBytes Seq(std::size_t n, std::uint8_t start = 1) {
  tBytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

} // namespace

TEST(ParseMaster, IdTableLevelsAndStops) {
  struct tCase {
    std::int32_t id;
    std::int32_t level;
    bool tunnel;
    bool sanitizeStop;
  };
  // Static lookups that need no frame. Each row is checked against all three predicates, and a
  // failure prints the id that diverged.
  const tCase cases[] = {
      {1, 3, false, false},          {6, 4, false, false},         {17, 4, false, false},
      {47, 3, true, false},          {59, 7, false, false},        {97, 2, false, false},
      {113, 7, false, false},        {178, 7, false, true},        {0x0800, 3, false, false},
      {0x8100, 2, false, false},     {0x8847, 2, false, false},    {0x88BE, 3, true, true},
      {0x8903, 7, false, true},      {65589, 7, false, true},      {65616, 7, false, true},
      {65663, 1, false, false},      {67688, 3, true, false},      {70325, 3, true, false},
      {70783, 3, true, true},        {71617, 3, true, true},       {102544, 3, true, true},
      {0xFFFF8, 2, false, false},    {0xFFFF9, 1, false, false},   {0xFFFFC, 7, false, false},
      {0xFFFFD, 7, false, false},    {12345, 7, false, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(tParseMaster::LayerOfParserType(c.id), c.level) << c.id;
    EXPECT_EQ(tParseMaster::IsTunnelType(c.id), c.tunnel) << c.id;
    EXPECT_EQ(tParseMaster::IsSanitizeStop(c.id), c.sanitizeStop) << c.id;
  }
  // One protocol maps to one id, yet IPv6 shows up in chains as 0x86DD after a link layer and as
  // 41 inside IPv4 or inside an ICMPv6 quote. MPLS has no single id at all (see the MPLS test).
  EXPECT_EQ(tParseMaster::ParserTypeOfProtocol(ppIPv6), 41);
  EXPECT_EQ(tParseMaster::ParserTypeOfProtocol(ppVLANTag), 0x8100);
  EXPECT_EQ(tParseMaster::ParserTypeOfProtocol(ppRTPS), 0x20001);
}

TEST(ParseMaster, EthernetIPv4LayersWithChecksumVerdicts) {
  const tBytes payload = Seq(10);
  // 14-byte Ethernet header, 20-byte IPv4 header and 10 payload bytes, with no transport layer the
  // master knows.
  const tBytes frame = tFrameBuilder().Ethernet().IPv4().Raw(payload).Build();
  const tDecoded d = Decode(frame, ppmUpToLayer4);
  EXPECT_EQ(d.ids(), (std::vector<std::int32_t>{97, 0x0800}));
  EXPECT_TRUE(d->ParsedProtocols().contains(ppEthernet));
  EXPECT_TRUE(d->ParsedProtocols().contains(ppIPv4));
  // Index 1 is Ethernet and index 2 is IPv4. The verdict is false where a layer has no checksum to
  // check.
  EXPECT_FALSE(d->getParserCRCOkayByIndex(1)); // Ethernet has no checksum verdict
  EXPECT_TRUE(d->getParserCRCOkayByIndex(2));
  EXPECT_EQ(d->EtherLayerCount(), 1);
  EXPECT_EQ(d->IPLayerCount(), 1);
  EXPECT_EQ(d->FirstIPLayerVersion(), 4);
  EXPECT_EQ(d->LastIPLayerVersion(), 4);
  EXPECT_EQ(d->Identification(), 0x1234);
  // The builder's protocol number passes through unchanged for IPv4, while the IPv6 test expects 0
  // for the same number; Layer4NextProtocol stays l4Any.
  EXPECT_EQ(d->Layer4Protocol(), 253);
  EXPECT_EQ(d->IPv4SocketPair().Source.IPAddress.ValueAsString(), "10.0.0.1");
  EXPECT_EQ(d->IPv4SocketPair().Destination.IPAddress.ValueAsString(), "10.0.0.2");
  EXPECT_EQ(d->MACAddressPair().Source.RangeBytes, fb::kMacA);
  EXPECT_EQ(d->MACAddressPair().Destination.RangeBytes, fb::kMacB);
  ASSERT_EQ(d->IPLayers().size(), 1u);
  EXPECT_EQ(d->IPLayers()[0].IPVersion, 4);
  EXPECT_EQ(d->IPLayers()[0].EthernetAddrPair.Source.RangeBytes, fb::kMacA);
  EXPECT_EQ(d->IPLayers()[0].IPv4SocketPair.Destination.IPAddress.ValueAsString(), "10.0.0.2");
  EXPECT_EQ(d->IPLayers()[0].Layer4NextProtocol, l4Any);
  // Layer offsets by level: link 0..14, network 14..34.
  EXPECT_EQ(d->LayerOffsetAt(2).StartOffset, 0);
  EXPECT_EQ(d->LayerOffsetAt(2).NextLayerOffset, 14);
  EXPECT_EQ(d->LayerOffsetAt(3).StartOffset, 14);
  EXPECT_EQ(d->LayerOffsetAt(3).NextLayerOffset, 34);
  EXPECT_EQ(d->LayerOffsetAt(4).StartOffset, -1);
  EXPECT_EQ(d->RemainingPayloadLen(), 10);
  EXPECT_EQ(d.payload(), payload);
  EXPECT_EQ(d->PaddingByteCount(), 0);
  EXPECT_FALSE(d->HasEthernetFCS());
  // Without a frame check sequence the FCS verdict stays true, so "correct" is only meaningful
  // together with HasEthernetFCS.
  EXPECT_TRUE(d->EthernetFSCCorrect());
  EXPECT_FALSE(d->IsTruncated());
  EXPECT_EQ(d->ParserErrorCount(), 0);
  EXPECT_EQ(d->FrameToParse(), d.frame.get());

  // A wrong header checksum is reported, decoding goes on.
  const tDecoded bad = Decode(tFrameBuilder().Ethernet().IPv4().BadChecksum().Raw(payload).Build());
  EXPECT_EQ(bad.ids(), (std::vector<std::int32_t>{97, 0x0800}));
  EXPECT_FALSE(bad->getParserCRCOkayByIndex(2));
}

TEST(ParseMaster, StopRulesOfTheModes) {
  const tBytes frame = tFrameBuilder().Ethernet().IPv4().Raw(Seq(12)).Build();
  struct tCase {
    tParseProcessMode mode;
    std::vector<std::int32_t> ids;
    std::int32_t payloadOffset;
  };
  // ppmUpToLayer2 stops after Ethernet at offset 14. Every other mode goes through IPv4 at offset
  // 34, because the raw payload behind it has no parser.
  const tCase cases[] = {
      {ppmParseAll, {97, 0x0800}, 34},   {ppmSanitize, {97, 0x0800}, 34},
      {ppmEdit, {97, 0x0800}, 34},       {ppmUpToLayer2, {97}, 14},
      {ppmUpToLayer3, {97, 0x0800}, 34}, {ppmUpToLayer4, {97, 0x0800}, 34},
  };
  for (const auto &c : cases) {
    const tDecoded d = Decode(frame, c.mode);
    EXPECT_EQ(d.ids(), c.ids) << int(c.mode);
    EXPECT_EQ(d->RemainingPayloadOffset(), c.payloadOffset) << int(c.mode);
    // Remaining length is frame size minus offset because this frame has no padding or trailer.
    EXPECT_EQ(d->RemainingPayloadLen(), static_cast<std::int32_t>(frame.size()) - c.payloadOffset);
    EXPECT_EQ(d->ParseMode(), c.mode);
  }
}

TEST(ParseMaster, VLANStacksAndTheirIds) {
  {
    const tDecoded d = Decode(tFrameBuilder().Ethernet().VLAN(100).IPv4().Raw(Seq(4)).Build());
    // Each 802.1Q tag is its own parser with id 0x8100, between Ethernet and IPv4.
    EXPECT_EQ(d.ids(), (std::vector<std::int32_t>{97, 0x8100, 0x0800}));
    EXPECT_EQ(d->VLANCount(), 1);
    EXPECT_EQ(d->VLANID(), 100);
    EXPECT_EQ(d->VLANIDsAsString(), "100");
    EXPECT_TRUE(d->ParsedProtocols().contains(ppVLANTag));
    // The VLAN id goes nowhere else: socket pairs keep VLAN 0.
    EXPECT_EQ(d->IPv4SocketPair().Source.VLANID, 0);
  }
  {
    // Two 802.1Q tags: both listed.
    const tDecoded d = Decode(tFrameBuilder().Ethernet().VLAN(100).VLAN(200).IPv4().Build());
    EXPECT_EQ(d.ids(), (std::vector<std::int32_t>{97, 0x8100, 0x8100, 0x0800}));
    EXPECT_EQ(d->VLANCount(), 2);
    // VLANID reports the innermost tag, 200, while VLANIDsAsString joins all 802.1Q ids outermost
    // first with '-'.
    EXPECT_EQ(d->VLANID(), 200);
    EXPECT_EQ(d->VLANIDsAsString(), "100-200");
    // The second argument picks the n-th occurrence of the protocol, counting from 1.
    EXPECT_EQ(static_cast<t802dot1qParser *>(d->getParserByProtocol(ppVLANTag, 2))->VLANID(), 200);
  }
  {
    // QinQ: the outer tag is announced as 0x88A8 and is not found by protocol lookups.
    const tDecoded d = Decode(tFrameBuilder().Ethernet().VLAN(300, 0x88A8).VLAN(42).IPv4().Build());
    // The outer tag gets id 0x88A8. VLANCount counts it, but VLANIDsAsString lists only the 0x8100
    // tag, 42.
    EXPECT_EQ(d.ids(), (std::vector<std::int32_t>{97, 0x88A8, 0x8100, 0x0800}));
    EXPECT_EQ(d->VLANCount(), 2);
    EXPECT_EQ(d->VLANID(), 42);
    EXPECT_EQ(d->VLANIDsAsString(), "42");
  }
}

TEST(ParseMaster, MPLSStackMarksCarriersLayersAndPayload) {
  const tDecoded d = Decode(tFrameBuilder().Ethernet().MPLS(16).MPLS(17).IPv4().Raw(Seq(8)).Build());
  ASSERT_EQ(d.ids(), (std::vector<std::int32_t>{97, 0x8847, 0x8847, 0x0800}));
  EXPECT_TRUE(d->ParsedProtocols().contains(ppMPLS));
  // Flags are per layer: Ethernet and the first label carry the tunnel, the second label is the
  // tunnel layer, and IPv4 is its payload.
  EXPECT_TRUE(d->getParserParseInfoByIndex(1).TunnelFlags ==
              (tTunnelFlagSet{tfTunnelCarrier, tfTunnelMPLS}));
  EXPECT_TRUE(d->getParserParseInfoByIndex(2).TunnelFlags ==
              (tTunnelFlagSet{tfTunnelCarrier, tfTunnelMPLS}));
  EXPECT_TRUE(d->getParserParseInfoByIndex(3).TunnelFlags == (tTunnelFlagSet{tfTunnelLayer, tfTunnelMPLS}));
  EXPECT_TRUE(d->getParserParseInfoByIndex(4).TunnelFlags == (tTunnelFlagSet{tfTunnelPayload}));
  EXPECT_EQ(d->RemainingPayloadLen(), 8);
  // MPLS has no single parser id.
  EXPECT_THROW(d->getParserByProtocol(ppMPLS, 1), Exception);
}

TEST(ParseMaster, LinuxCookedCaptureCarriesIPv4AndIPv6) {
  struct tCase {
    std::uint16_t packetType;
    bool ipv6;
    bool srcIsAddr;
    bool dstIsAddr;
  };
  // The packet type decides which side of the MAC pair receives the captured link address; the
  // other side stays all zero.
  const tCase cases[] = {
      {0, false, false, true}, // to us: (zero, address)
      {4, false, true, false}, // sent by us: (address, zero)
      {1, true, false, false}, // broadcast: (zero, zero)
      {4, true, true, false},
  };
  fb::tMAC zero{};
  for (const auto &c : cases) {
    tFrameBuilder b;
    b.LinuxSLL(c.packetType, fb::kMacA);
    if (c.ipv6)
      b.IPv6().Raw(Seq(6));
    else
      b.IPv4().Raw(Seq(6));
    // Link type 113 selects the cooked header as the first layer, whose own id is 113.
    const tDecoded d = Decode(b.Build(), ppmUpToLayer4, 113);
    EXPECT_EQ(d.ids(), (std::vector<std::int32_t>{113, c.ipv6 ? 0x86DD : 0x0800})) << c.packetType;
    EXPECT_TRUE(d->ParsedProtocols().contains(ppLinuxCooked));
    EXPECT_EQ(d->ParsedProtocols().contains(ppIPv6), c.ipv6);
    EXPECT_EQ(d->MACAddressPair().Source.RangeBytes, c.srcIsAddr ? fb::kMacA : zero) << c.packetType;
    EXPECT_EQ(d->MACAddressPair().Destination.RangeBytes, c.dstIsAddr ? fb::kMacA : zero) << c.packetType;
    ASSERT_EQ(d->IPLayers().size(), 1u);
    EXPECT_EQ(d->IPLayers()[0].IPVersion, c.ipv6 ? 6 : 4);
    // The IP layer record copies the frame's MAC pair, so both checks move together.
    EXPECT_EQ(d->IPLayers()[0].EthernetAddrPair, d->MACAddressPair());
    EXPECT_EQ(d->RemainingPayloadLen(), 6);
    // The cooked header is not counted as an Ethernet layer.
    EXPECT_EQ(d->EtherLayerCount(), 0);
  }
  // A VLAN tag inside the cooked header: IPv6 follows at offset 20.
  const tDecoded v = Decode(tFrameBuilder().LinuxSLL(0, fb::kMacA, 0x2064).IPv6().Build(), ppmUpToLayer4, 113);
  EXPECT_EQ(v.ids(), (std::vector<std::int32_t>{113, 0x86DD}));
  // 20 is the 16-byte cooked header plus the 4 tag bytes. The tag does not become a VLAN layer, so
  // VLANCount stays 0.
  EXPECT_EQ(v->getParserByIndex(2)->FrameOffset(), 20);
  EXPECT_EQ(v->VLANCount(), 0);
}

TEST(ParseMaster, IPv6LayerAndFragments) {
  {
    const tDecoded d = Decode(tFrameBuilder().Ethernet().IPv6().Raw(Seq(5)).Build());
    EXPECT_EQ(d.ids(), (std::vector<std::int32_t>{97, 0x86DD}));
    EXPECT_EQ(d->IPv6SocketPair().Destination.IPAddress.ValueAsString(), "2001:db8::2");
    EXPECT_EQ(d->LastIPLayerVersion(), 6);
    EXPECT_EQ(d->Layer4Protocol(), 0); // 253 is not TCP, UDP or ICMPv6
    // IPv6 has no header checksum, so its verdict is false, as for Ethernet.
    EXPECT_FALSE(d->getParserCRCOkayByIndex(2));
    EXPECT_FALSE(d->IsFragment());
    EXPECT_EQ(d->RemainingPayloadLen(), 5);
  }
  {
    // The fragment header marks the frame as a fragment.
    const tDecoded d = Decode(tFrameBuilder().Ethernet().IPv6().IPv6Fragment(0x05A9).Raw(Seq(5)).Build());
    EXPECT_EQ(d.ids(), (std::vector<std::int32_t>{97, 0x86DD, 44}));
    EXPECT_TRUE(d->IsFragment());
    // 14 bytes of Ethernet, 40 of fixed IPv6 header, 8 of fragment header.
    EXPECT_EQ(d->RemainingPayloadOffset(), 14 + 40 + 8);
  }
  {
    // IPv4 fragments: a first fragment is decoded further, a later one is not.
    const tDecoded first = Decode(tFrameBuilder().Ethernet().IPv4(fb::kIPA, fb::kIPB, 1, 0x2000).Raw(Seq(5)).Build());
    EXPECT_TRUE(first->IsFragment());
    // 0x00B9 is a nonzero offset. The chain stops at IPv4 and all 5 bytes after it stay payload.
    const tDecoded later = Decode(tFrameBuilder().Ethernet().IPv4(fb::kIPA, fb::kIPB, 1, 0x00B9).Raw(Seq(5)).Build());
    EXPECT_TRUE(later->IsFragment());
    EXPECT_EQ(later.ids(), (std::vector<std::int32_t>{97, 0x0800}));
    EXPECT_EQ(later->RemainingPayloadLen(), 5);
  }
  {
    // IPv6 in IPv4 and IPv4 in IPv6: two socket entries, the summary describes the inner layer.
    const tDecoded d = Decode(tFrameBuilder().Ethernet().IPv4().IPv6().Raw(Seq(3)).Build());
    // The inner IPv6 gets id 41 here, not 0x86DD, and still counts as ppIPv6.
    EXPECT_EQ(d.ids(), (std::vector<std::int32_t>{97, 0x0800, 41}));
    EXPECT_EQ(d->IPLayerCount(), 2);
    ASSERT_EQ(d->IPLayers().size(), 2u);
    EXPECT_EQ(d->IPLayers()[0].IPVersion, 4);
    EXPECT_EQ(d->IPLayers()[1].IPVersion, 6);
    EXPECT_EQ(d->FirstIPLayerVersion(), 4);
    EXPECT_EQ(d->LastIPLayerVersion(), 6);
    EXPECT_TRUE(d->ParsedProtocols().contains(ppIPv6));
    EXPECT_NE(d->getParserByProtocol(ppIPv6, 1), nullptr);
  }
}

TEST(ParseMaster, PaddingAndFrameCheckSequence) {
  // A 40-byte datagram in a 60-byte Ethernet frame: 6 zero bytes of padding.
  const tBytes ip40 = tFrameBuilder().Ethernet().IPv4().Raw(Seq(20)).Build(60);
  ASSERT_EQ(ip40.size(), 60u);
  for (tParseProcessMode mode : {ppmUpToLayer4, ppmParseAll}) {
    const tDecoded d = Decode(ip40, mode);
    EXPECT_EQ(d->PaddingByteCount(), 6);
    EXPECT_FALSE(d->HasEthernetFCS());
    EXPECT_EQ(d->RemainingPayloadLen(), 20);
    tFrameChunk pad = d->PaddingByteCopy();
    EXPECT_EQ(pad.Len, 6);
    EXPECT_EQ(pad.Data, tBytes(6, 0));
  }
  struct tCase {
    const char *what;
    tBytes frame;
    std::int32_t padding;
    bool fcs;
    bool correct;
    std::int32_t payload;
  };
  // base is 54 bytes with no trailer. The trailers added below are what the IPv4 total length
  // leaves over.
  const tBytes base = tFrameBuilder().Ethernet().IPv4().Raw(Seq(20)).Build();
  tBytes oddTrailer = base;
  for (std::uint8_t b : {0, 1, 0, 0, 0, 0, 0, 0}) oddTrailer.push_back(b); // not all zero before the last 4
  tBytes zeroFCS = base;
  for (int i = 0; i < 8; ++i) zeroFCS.push_back(0);
  tBytes shortTrailer = base;
  for (std::uint8_t b : {9, 9, 9}) shortTrailer.push_back(b);
  // The first three frames expect a detected FCS, correct or wrong. The last three, whose trailers
  // are 8 bytes with a non-zero byte before the last four, 8 zero bytes, and 3 bytes, expect all
  // trailer bytes counted as padding and no FCS.
  const tCase cases[] = {
      {"padding and correct FCS", tFrameBuilder().Ethernet().IPv4().Raw(Seq(20)).Build(60, true), 6, true, true, 20},
      {"padding and wrong FCS", tFrameBuilder().Ethernet().IPv4().Raw(Seq(20)).Build(60, true, true), 6, true,
       false, 20},
      {"FCS without padding", tFrameBuilder().Ethernet().IPv4().Raw(Seq(40)).Build(0, true), 0, true, true, 40},
      {"non-zero bytes before the last four", oddTrailer, 8, false, true, 20},
      {"all-zero trailer", zeroFCS, 8, false, true, 20},
      {"three trailing bytes", shortTrailer, 3, false, true, 20},
  };
  for (const auto &c : cases) {
    const tDecoded d = Decode(c.frame);
    EXPECT_EQ(d->PaddingByteCount(), c.padding) << c.what;
    EXPECT_EQ(d->HasEthernetFCS(), c.fcs) << c.what;
    EXPECT_EQ(d->EthernetFSCCorrect(), c.correct) << c.what;
    EXPECT_EQ(d->RemainingPayloadLen(), c.payload) << c.what;
    if (c.fcs) {
      const std::size_t n = c.frame.size();
      // The FCS value is the last four frame bytes read as a big-endian 32-bit number.
      EXPECT_EQ(d->EthernetFCS(), (std::uint32_t{c.frame[n - 4]} << 24) | (c.frame[n - 3] << 16) |
                                      (c.frame[n - 2] << 8) | c.frame[n - 1]);
    }
  }
  // A frame check sequence over Linux cooked capture is found but not computed.
  tBytes sll = tFrameBuilder().LinuxSLL(0).IPv4().Raw(Seq(4)).Build();
  for (std::uint8_t b : {0xDE, 0xAD, 0xBE, 0xEF}) sll.push_back(b);
  const tDecoded s = Decode(sll, ppmUpToLayer4, 113);
  EXPECT_TRUE(s->HasEthernetFCS());
  EXPECT_TRUE(s->EthernetFSCCorrect());
  EXPECT_EQ(s->EthernetFCS(), 0xDEADBEEFu);
}

TEST(ParseMaster, TruncatedFrames) {
  // Captured 68 of 1514 bytes: the trailer is not guessed from the missing bytes.
  tBytes full = tFrameBuilder().Ethernet().IPv4().Raw(Seq(1480)).Build();
  // 14 + 20 + 1480 = 1514.
  ASSERT_EQ(full.size(), 1514u);
  const tBytes cut(full.begin(), full.begin() + 68);
  const tDecoded d = Decode(cut, ppmUpToLayer4, 1, 1514);
  EXPECT_TRUE(d->IsTruncated());
  // 1514 wire bytes minus 68 captured. Of the 68, 34 belong to headers and 34 remain as payload.
  EXPECT_EQ(d->TruncatedByteCount(), 1446);
  EXPECT_EQ(d.ids(), (std::vector<std::int32_t>{97, 0x0800}));
  EXPECT_EQ(d->RemainingPayloadLen(), 68 - 34);
  EXPECT_EQ(d->PaddingByteCount(), 0);
  EXPECT_FALSE(d->HasEthernetFCS());

  // A 60-byte wire frame with 6 bytes of padding of which only 54 bytes were captured: the
  // padding was not captured, so nothing of the datagram is taken for trailer.
  const tBytes padded = tFrameBuilder().Ethernet().IPv4().Raw(Seq(20)).Build(60);
  const tBytes snap(padded.begin(), padded.begin() + 54);
  const tDecoded s = Decode(snap, ppmUpToLayer4, 1, 60);
  // 54 captured bytes end exactly at the datagram, so no byte is counted as padding.
  EXPECT_EQ(s->PaddingByteCount(), 0);
  EXPECT_EQ(s->RemainingPayloadLen(), 20);
  // Captured 57 of 60: three of the padding bytes are there.
  const tBytes snap57(padded.begin(), padded.begin() + 57);
  const tDecoded s57 = Decode(snap57, ppmUpToLayer4, 1, 60);
  // 57 - 54 = 3 captured padding bytes are counted, and the payload is still 20.
  EXPECT_EQ(s57->PaddingByteCount(), 3);
  EXPECT_EQ(s57->RemainingPayloadLen(), 20);

  // A frame shorter than an Ethernet header: the Ethernet layer fails and the bytes are payload.
  const tDecoded tiny = Decode(tBytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  // Ten bytes are fewer than the 14 of an Ethernet header: no parser is kept and all bytes are
  // payload.
  EXPECT_EQ(tiny->ParserCount(), 0);
  EXPECT_EQ(tiny->RemainingPayloadLen(), 10);
  EXPECT_EQ(tiny.payload(), (tBytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST(ParseMaster, LinkTypesChooseTheFirstLayer) {
  // An IPv4 packet with no link header, for the raw link types.
  const tBytes ip = tFrameBuilder().IPv4().Raw(Seq(6)).Build();
  {
    // Raw IP (101) and IPv4 (228) start with IPv4.
    for (std::uint32_t lt : {101u, 228u}) {
      const tDecoded d = Decode(ip, ppmUpToLayer4, lt);
      EXPECT_EQ(d.ids(), (std::vector<std::int32_t>{0x0800})) << lt;
      EXPECT_EQ(d->EtherLayerCount(), 0);
      EXPECT_EQ(d->IPLayers().size(), 1u);
      EXPECT_EQ(d->RemainingPayloadLen(), 6);
    }
  }
  {
    // Raw IP (101) holding IPv6 and IPv6 (229) start with IPv6.
    const tBytes ip6 = tFrameBuilder().IPv6().Raw(Seq(6)).Build();
    for (std::uint32_t lt : {101u, 229u}) {
      const tDecoded d = Decode(ip6, ppmUpToLayer4, lt);
      EXPECT_EQ(d.ids(), (std::vector<std::int32_t>{0x86DD})) << lt;
      EXPECT_EQ(d->IPLayers().size(), 1u);
      EXPECT_EQ(d->RemainingPayloadLen(), 6);
    }
    // IPv4 (228) stays IPv4 whatever the first byte says: the IPv6 bytes fail its checks.
    EXPECT_NE(Decode(ip6, ppmUpToLayer4, 228).ids(), (std::vector<std::int32_t>{0x86DD}));
  }
  {
    // Unknown link types (147 is the first of the user-defined ones; 9, PPP, is decoded now):
    // nothing decoded, everything is remaining payload.
    for (std::uint32_t lt : {147u, 200u, 12u, 0xFFFFFFFFu}) {
      const tDecoded d = Decode(ip, ppmUpToLayer4, lt);
      EXPECT_EQ(d->ParserCount(), 0) << lt;
      // With no decodable first layer the whole capture is remaining payload and the protocol set
      // stays empty.
      EXPECT_EQ(d->RemainingPayloadLen(), static_cast<std::int32_t>(ip.size())) << lt;
      EXPECT_EQ(d.payload(), ip);
      EXPECT_TRUE(d->ParsedProtocols().empty());
    }
  }
  {
    // Five bytes of raw IP: the plausibility check fails, no entry remains.
    const tBytes five = {0x45, 0, 0, 5, 0};
    const tDecoded d = Decode(five, ppmUpToLayer4, 101);
    EXPECT_EQ(d->ParserCount(), 0);
    EXPECT_EQ(d->RemainingPayloadLen(), 5);
    EXPECT_EQ(d.payload(), five);
  }
  {
    // Juniper with the layer-2 header stripped: IPv4 follows the 6-byte header.
    tBytes j = {'M', 'G', 'C', 0x03, 0, 0};
    j.insert(j.end(), ip.begin(), ip.end());
    // Link type 178 gives a first layer with id 178, 6 bytes long, followed by IPv4.
    const tDecoded d = Decode(j, ppmUpToLayer4, 178);
    EXPECT_EQ(d.ids(), (std::vector<std::int32_t>{178, 0x0800}));
    EXPECT_EQ(d->RemainingPayloadLen(), 6);
  }
  {
    // FabricPath: an Ethernet link-type frame whose word at 12 is 0x8903.
    tBytes f(16, 0);
    // 16 bytes with 0x8903 at offset 12 become a layer of their own, followed by a complete inner
    // Ethernet frame.
    f[12] = 0x89;
    f[13] = 0x03;
    const tBytes inner = tFrameBuilder().Ethernet().IPv4().Raw(Seq(2)).Build();
    f.insert(f.end(), inner.begin(), inner.end());
    const tDecoded d = Decode(f);
    EXPECT_EQ(d.ids(), (std::vector<std::int32_t>{0x8903, 97, 0x0800}));
    EXPECT_EQ(d->RemainingPayloadLen(), 2);
  }
}

TEST(ParseMaster, AccessorsOutsideTheList) {
  const tDecoded d = Decode(tFrameBuilder().Ethernet().IPv4().Build());
  ASSERT_EQ(d->ParserCount(), 2);
  // Index 0, one past the end and negative indices all give the same empty answers: id 0xFFFFF,
  // nullptr, false, and an entry with no parser.
  for (std::int32_t i : {0, 3, -1}) {
    EXPECT_EQ(d->getParserTypeByIndex(i), 0xFFFFF) << i;
    EXPECT_EQ(d->getParserByIndex(i), nullptr) << i;
    EXPECT_FALSE(d->getParserCRCOkayByIndex(i)) << i;
    const tParseEntry e = d->getParserParseInfoByIndex(i);
    EXPECT_EQ(e.Parser, nullptr);
    EXPECT_EQ(e.Anchor.HeaderType, 0);
  }
  // Occurrence 0 behaves like occurrence 1, and an occurrence past the last one gives nullptr.
  EXPECT_EQ(d->getParserByProtocol(ppIPv4, 0), d->getParserByIndex(2));
  EXPECT_EQ(d->getParserByProtocol(ppIPv4, 1), d->getParserByIndex(2));
  EXPECT_EQ(d->getParserByProtocol(ppIPv4, 2), nullptr);
  EXPECT_EQ(d->getParserByProtocol(ppTCP, 1), nullptr);
  EXPECT_EQ(d->getParserParseInfoByIndex(2).Anchor.Offset, 14);
  // IPv4's parent anchor names Ethernet (97) at offset 0. The first layer has anchor {0, 0}.
  EXPECT_EQ(d->getParserByIndex(2)->ParentAnchor(), (tProtocolAnchor{97, 0}));
  EXPECT_EQ(d->getParserByIndex(1)->ParentAnchor(), (tProtocolAnchor{0, 0}));
  // With no messages collected, message 1 comes back as an empty record with id 0.
  EXPECT_EQ(d->getDiagnosticMsg(1).id, 0);
  EXPECT_EQ(d->LayerOffsetAt(1).StartOffset, -1);
  EXPECT_EQ(d->LayerOffsetAt(8).StartOffset, -1);
}

TEST(ParseMaster, ParserMessagesAreCollectedWithLayerAndFrame) {
  // A total length of 0 (segmentation offload) makes the IPv4 parser raise message 300.
  const tDecoded d = Decode(tFrameBuilder().Ethernet().IPv4().ZeroTotalLength().Raw(Seq(30)).Build(), ppmUpToLayer4,
                            1, -1, 4711);
  ASSERT_EQ(d->getDiagnosticMsgCount(), 1);
  const tDiagnosticMsg m = d->getDiagnosticMsg(1);
  EXPECT_EQ(m.id, MSG_IP_TOTAL_LENGTH_ZERO);
  EXPECT_EQ(m.severity, msWarning);
  EXPECT_EQ(m.parsertype, 0x0800);
  EXPECT_EQ(m.frameindex, 4711);
  // The length is taken from the captured bytes.
  EXPECT_EQ(static_cast<tIPv4Parser *>(d->getParserByIndex(2))->TotalLength(), 50);
  EXPECT_EQ(d->RemainingPayloadLen(), 30);
  // Clearing empties the list; the parser chain is untouched.
  d->clearDiagnosticMsgList();
  EXPECT_EQ(d->getDiagnosticMsgCount(), 0);
}

TEST(ParseMaster, ComplexityRating) {
  struct tCase {
    tBytes frame;
    std::int32_t rating;
  };
  const tCase cases[] = {
      {tFrameBuilder().Ethernet().IPv4().Build(), 0},
      {tFrameBuilder().Ethernet().VLAN(5).IPv4().Build(), 0},
      {tFrameBuilder().Ethernet().MPLS(1).MPLS(2).IPv4().Build(), 10},
  };
  for (const auto &c : cases) EXPECT_EQ(Decode(c.frame)->ComplexityRating(), c.rating);
}

TEST(ParseMaster, FramesWithManyLayersAndHostileLengths) {
  // 2000 stacked VLAN tags: far more layers than the inline storage holds.
  tFrameBuilder b;
  b.Ethernet();
  // i % 4096 keeps each id within 12 bits.
  for (int i = 0; i < 2000; ++i) b.VLAN(static_cast<std::uint16_t>(i % 4096));
  b.IPv4().Raw(Seq(3));
  const tDecoded d = Decode(b.Build());
  // Ethernet + 2000 tags + IPv4 = 2002 parsers, and the last index holds IPv4.
  EXPECT_EQ(d->ParserCount(), 2002);
  EXPECT_EQ(d->VLANCount(), 2000);
  EXPECT_EQ(d->RemainingPayloadLen(), 3);
  EXPECT_EQ(d->getParserTypeByIndex(2002), 0x0800);

  // An IPv4 header claiming 60 header bytes of which 10 are captured, a huge total length and a
  // wire size far beyond the capture.
  tBytes h = tFrameBuilder().Ethernet().IPv4().Build();
  // 0x4F claims a 60-byte IPv4 header, and bytes 16-17 set total length 0xFFFF. The frame still
  // holds only the 20 bytes the builder wrote after Ethernet.
  h[14] = 0x4F;
  h[16] = 0xFF;
  h[17] = 0xFF;
  const tDecoded x = Decode(h, ppmParseAll, 1, 100000);
  // The check only bounds the result: no more payload than the 20 bytes after the Ethernet header.
  EXPECT_LE(x->RemainingPayloadLen(), 20);
  EXPECT_EQ(x->PaddingByteCount(), 0);
}

// ---- Transport layers ----

TEST(ParseMaster, EthernetIPv4TCPWithAndWithoutVLAN) {
  const tBytes data = Seq(100);
  for (bool vlan : {false, true}) {
    tFrameBuilder b;
    b.Ethernet();
    if (vlan) b.VLAN(100);
    // Arguments are ports, sequence, acknowledgement, flags and payload.
    b.IPv4().TCP(51000, 80, 0x01020304, 0x0A0B0C0D, fb::ACK | fb::PSH, data);
    const tBytes frame = b.Build();
    const tDecoded d = Decode(frame);
    const std::vector<std::int32_t> expected =
        vlan ? std::vector<std::int32_t>{97, 0x8100, 0x0800, 6} : std::vector<std::int32_t>{97, 0x0800, 6};
    ASSERT_EQ(d.ids(), expected);
    const std::int32_t tcpIndex = vlan ? 4 : 3;
    EXPECT_TRUE(d->ParsedProtocols() == (vlan ? tParsedProtocolSet{ppEthernet, ppVLANTag, ppIPv4, ppTCP}
                                              : tParsedProtocolSet{ppEthernet, ppIPv4, ppTCP}));
    // TCP alone rates 1. The VLAN tag adds one more only when TCP is present, compared with the 0
    // of ComplexityRating.
    EXPECT_EQ(d->ComplexityRating(), vlan ? 2 : 1);
    EXPECT_TRUE(d->getParserCRCOkayByIndex(tcpIndex - 1));
    EXPECT_TRUE(d->getParserCRCOkayByIndex(tcpIndex));
    EXPECT_EQ(d.payload(), data);
    // The payload starts right after the TCP header, so its offset is frame size minus 100.
    EXPECT_EQ(d->RemainingPayloadOffset(), static_cast<std::int32_t>(frame.size() - data.size()));
    EXPECT_EQ(d->TCPSequenceNo().Value, 0x01020304u);
    EXPECT_EQ(d->TCPAcknowledgeNo().Value, 0x0A0B0C0Du);
    EXPECT_TRUE(d->TCPFlags().contains(tcpACK));
    EXPECT_TRUE(d->TCPFlags().contains(tcpPSH));
    EXPECT_FALSE(d->TCPFlags().contains(tcpSYN));
    EXPECT_EQ(d->TCPPayloadLength(), 100);
    EXPECT_EQ(d->Layer4Protocol(), 6);
    EXPECT_EQ(d->IPv4SocketPair().Source.Port, 51000);
    EXPECT_EQ(d->IPv4SocketPair().Destination.Port, 80);
    ASSERT_EQ(d->Tuples().size(), 1u);
    // Key format: protocol name, then source address:port, '-', destination address:port.
    EXPECT_EQ(d->Tuples()[0].DictionaryKey(), "TCP10.0.0.1:51000-10.0.0.2:80");
    ASSERT_EQ(d->IPLayers().size(), 1u);
    EXPECT_EQ(d->IPLayers()[0].Layer4NextProtocol, l4TCP);
    EXPECT_EQ(d->IPLayers()[0].IPv4SocketPair.Source.Port, 51000);
    // TCP starts after 14 + 20 bytes, plus 4 with the tag, and its 20-byte header ends at 54 or
    // 58.
    EXPECT_EQ(d->LayerOffsetAt(4).StartOffset, vlan ? 38 : 34);
    EXPECT_EQ(d->LayerOffsetAt(4).NextLayerOffset, vlan ? 58 : 54);
    EXPECT_EQ(d->VLANIDsAsString(), vlan ? "100" : "");

    // A spoiled TCP checksum is reported for that layer only.
    tFrameBuilder bad;
    bad.Ethernet();
    if (vlan) bad.VLAN(100);
    // BadChecksum here spoils the TCP checksum and leaves the IPv4 header checksum intact.
    bad.IPv4().TCP(51000, 80, 1, 2, fb::ACK, data).BadChecksum();
    const tDecoded e = Decode(bad.Build());
    EXPECT_TRUE(e->getParserCRCOkayByIndex(tcpIndex - 1));
    EXPECT_FALSE(e->getParserCRCOkayByIndex(tcpIndex));
  }
}

TEST(ParseMaster, SegmentWithoutPayloadEndsInTrailer) {
  // 40-byte IPv4/TCP datagram in a 60-byte frame: 6 bytes of padding, no payload.
  const tBytes frame = tFrameBuilder().Ethernet().IPv4().TCP(1025, 80, 5, 6, fb::SYN).Build(60);
  for (tParseProcessMode mode : {ppmUpToLayer4, ppmParseAll}) {
    const tDecoded d = Decode(frame, mode);
    EXPECT_EQ(d.ids(), (std::vector<std::int32_t>{97, 0x0800, 6}));
    // With no payload, TCP's next anchor carries type 59 and the chain ends there.
    EXPECT_EQ(d->getParserByIndex(3)->NextAnchor().HeaderType, 59);
    EXPECT_EQ(d->PaddingByteCount(), 6);
    EXPECT_FALSE(d->HasEthernetFCS());
    // The padding is not remaining payload.
    EXPECT_FALSE(d->HasRemainingPayload());
    EXPECT_TRUE(d->getParserCRCOkayByIndex(3));
  }
  // The same with a correct frame check sequence after the padding.
  const tDecoded f = Decode(tFrameBuilder().Ethernet().IPv4().TCP(1025, 80, 5, 6, fb::SYN).Build(60, true));
  EXPECT_TRUE(f->HasEthernetFCS());
  EXPECT_TRUE(f->EthernetFSCCorrect());
  EXPECT_EQ(f->PaddingByteCount(), 6);
  EXPECT_FALSE(f->HasRemainingPayload());
}

TEST(ParseMaster, IPv6TCPAndUDP) {
  const tDecoded t = Decode(tFrameBuilder().Ethernet().IPv6().TCP(443, 50000, 9, 9, fb::ACK, Seq(33)).Build());
  // TCP after IPv6 gets id 6, and its checksum covers the IPv6 pseudo header.
  EXPECT_EQ(t.ids(), (std::vector<std::int32_t>{97, 0x86DD, 6}));
  EXPECT_TRUE(t->getParserCRCOkayByIndex(3));
  EXPECT_EQ(t->Layer4Protocol(), 6);
  EXPECT_EQ(t->IPv6SocketPair().Source.Port, 443);
  ASSERT_EQ(t->Tuples().size(), 1u);
  // The tuple records IP version 6.
  EXPECT_EQ(t->Tuples()[0].IPVersion, 6);
  EXPECT_EQ(t->RemainingPayloadLen(), 33);

  const tDecoded u = Decode(tFrameBuilder().Ethernet().IPv6().UDP(5000, 5001, Seq(17)).Build());
  EXPECT_EQ(u.ids(), (std::vector<std::int32_t>{97, 0x86DD, 17}));
  EXPECT_TRUE(u->getParserCRCOkayByIndex(3));
  EXPECT_EQ(u->RemainingPayloadLen(), 17);
  EXPECT_EQ(u->Tuples()[0].Layer4Protocol, l4UDP);

  // A wrong UDP checksum over IPv6 gives a false verdict at index 3.
  const tDecoded bad = Decode(tFrameBuilder().Ethernet().IPv6().UDP(5000, 5001, Seq(17)).BadChecksum().Build());
  EXPECT_FALSE(bad->getParserCRCOkayByIndex(3));
}

TEST(ParseMaster, UDPServicesArePayloadUpToLayer4) {
  const tBytes dns = Seq(30);
  const tBytes frame = tFrameBuilder().Ethernet().IPv4().UDP(40000, 53, dns).Build();
  const tDecoded d = Decode(frame, ppmUpToLayer4);
  EXPECT_EQ(d.ids(), (std::vector<std::int32_t>{97, 0x0800, 17}));
  // The 30 bytes after the UDP header are left as payload.
  EXPECT_EQ(d.payload(), dns);
  EXPECT_TRUE(d->getParserCRCOkayByIndex(3));
  EXPECT_TRUE(d->ParsedProtocols().contains(ppUDP));
  EXPECT_EQ(d->IPLayers()[0].Layer4NextProtocol, l4UDP);
  // Without a DNS parser in this build the service id ends the chain in every mode.
  const tDecoded all = Decode(frame, ppmParseAll);
  EXPECT_EQ(all.ids(), (std::vector<std::int32_t>{97, 0x0800, 17}));
  EXPECT_EQ(all.payload(), dns);
}

TEST(ParseMaster, ICMPv4AndItsQuotedDatagram) {
  {
    // Type 8, code 0 with a 56-byte body. The body is part of the ICMP layer, so nothing remains
    // as payload.
    const tDecoded d = Decode(tFrameBuilder().Ethernet().IPv4().ICMPv4(8, 0, 0x00010002, Seq(56)).Build());
    EXPECT_EQ(d.ids(), (std::vector<std::int32_t>{97, 0x0800, 1}));
    EXPECT_TRUE(d->getParserCRCOkayByIndex(3));
    EXPECT_TRUE(d->ParsedProtocols().contains(ppICMPv4));
    EXPECT_EQ(d->IPLayers()[0].Layer4NextProtocol, l4ICMP);
    EXPECT_FALSE(d->HasRemainingPayload());
  }
  {
    const tDecoded d = Decode(tFrameBuilder().Ethernet().IPv4().ICMPv4(8, 0, 0x00010002, Seq(56)).BadChecksum().Build());
    EXPECT_FALSE(d->getParserCRCOkayByIndex(3));
  }
  {
    // Destination unreachable quoting an IPv4 header with the more-fragments flag and 8 bytes
    // of its TCP header: the quote does not make the frame a fragment.
    const tBytes quoted = tFrameBuilder().IPv4(fb::kIPB, fb::kIPA, 7, 0x2000).Raw(Seq(8)).Build();
    const tDecoded d = Decode(tFrameBuilder().Ethernet().IPv4().ICMPv4(3, 4, 1400, quoted).Build());
    // The quote is decoded as a second IPv4 layer, marked isICMPQuote. The fragment flag of a
    // quote does not make the frame a fragment.
    EXPECT_EQ(d.ids(), (std::vector<std::int32_t>{97, 0x0800, 1, 0x0800}));
    EXPECT_FALSE(d->IsFragment());
    EXPECT_TRUE(static_cast<tIPv4Parser *>(d->getParserByIndex(4))->isICMPQuote());
    EXPECT_EQ(d->IPLayerCount(), 2);
    // The socket pair follows the quoted header, whose source is kIPB, and its 8 bytes are the
    // remaining payload.
    EXPECT_EQ(d->IPv4SocketPair().Source.IPAddress.ValueAsString(), "10.0.0.2");
    EXPECT_EQ(d->RemainingPayloadLen(), 8);
  }
}

TEST(ParseMaster, TCPMessagesAndTruncation) {
  // An MSS option of length 3: message 400 from the TCP layer.
  const tBytes opts = {2, 3, 5, 0};
  const tDecoded d = Decode(tFrameBuilder().Ethernet().IPv4().TCP(1, 2, 3, 4, fb::SYN, {}, opts).Build(), ppmUpToLayer4,
                            1, -1, 99);
  // At least one message is required, and the first must be the MSS-length one raised by TCP (id
  // 6) with this frame's index.
  ASSERT_GE(d->getDiagnosticMsgCount(), 1);
  EXPECT_EQ(d->getDiagnosticMsg(1).id, MSG_TCP_BAD_MSS_OPTION_LEN);
  EXPECT_EQ(d->getDiagnosticMsg(1).parsertype, 6);
  EXPECT_EQ(d->getDiagnosticMsg(1).frameindex, 99);

  // A zero-length option makes the TCP layer fail: the frame is no TCP frame.
  const tBytes loop = {8, 0, 0, 0};
  const tDecoded z = Decode(tFrameBuilder().Ethernet().IPv4().TCP(1, 2, 3, 4, fb::ACK, Seq(5), loop).Build());
  EXPECT_EQ(z.ids(), (std::vector<std::int32_t>{97, 0x0800}));
  EXPECT_FALSE(z->ParsedProtocols().contains(ppTCP));
  EXPECT_EQ(z->RemainingPayloadOffset(), 34);
  // TCP is dropped, so everything after IPv4 at 34 is payload: 20 header bytes, 4 option bytes, 5
  // data bytes.
  EXPECT_EQ(z->RemainingPayloadLen(), 20 + 4 + 5);

  // Captured 68 of a 1514-byte segment: TCP is decoded, its checksum cannot be right.
  const tBytes full = tFrameBuilder().Ethernet().IPv4().TCP(1, 2, 3, 4, fb::ACK, Seq(1460)).Build();
  const tBytes cut(full.begin(), full.begin() + 68);
  // 34 + 20 header bytes leave 14 of the 1460 payload bytes captured.
  const tDecoded t = Decode(cut, ppmUpToLayer4, 1, 1514);
  EXPECT_EQ(t.ids(), (std::vector<std::int32_t>{97, 0x0800, 6}));
  EXPECT_TRUE(t->IsTruncated());
  EXPECT_EQ(t->TruncatedByteCount(), 1446);
  // The payload length comes from the IPv4 total length, not from what was captured.
  EXPECT_EQ(t->TCPPayloadLength(), 1460);
  EXPECT_EQ(t->RemainingPayloadLen(), 14);
  // The checksum covers bytes that were never captured, so its verdict is false.
  EXPECT_FALSE(t->getParserCRCOkayByIndex(3));
}

TEST(ParseMaster, ICMPv6AndItsQuotedPacket) {
  {
    const tDecoded d = Decode(tFrameBuilder().Ethernet().IPv6().ICMPv6(128, 0, 0x00070001, Seq(32)).Build());
    EXPECT_EQ(d.ids(), (std::vector<std::int32_t>{97, 0x86DD, 58}));
    EXPECT_TRUE(d->getParserCRCOkayByIndex(3));
    EXPECT_TRUE(d->ParsedProtocols().contains(ppICMPv6));
    EXPECT_EQ(d->Layer4Protocol(), 58);
    EXPECT_EQ(d->IPLayers()[0].Layer4NextProtocol, l4ICMP);
    EXPECT_FALSE(d->HasRemainingPayload());
    // Level 4 starts after 14 + 40 bytes.
    EXPECT_EQ(d->LayerOffsetAt(4).StartOffset, 54);
  }
  {
    const tDecoded d = Decode(tFrameBuilder().Ethernet().IPv6().ICMPv6(128, 0, 1, Seq(32)).BadChecksum().Build());
    EXPECT_FALSE(d->getParserCRCOkayByIndex(3));
  }
  {
    // Packet too big, quoting an IPv6 packet with the first bytes of its TCP header: the quote
    // is decoded as a second IPv6 layer.
    const tBytes quoted = tFrameBuilder().IPv6(fb::kIP6B, fb::kIP6A).Raw(Seq(8)).Build();
    const tDecoded d = Decode(tFrameBuilder().Ethernet().IPv6().ICMPv6(2, 0, 1280, quoted).Build());
    // The quote becomes a second IPv6 layer with id 41.
    EXPECT_EQ(d.ids(), (std::vector<std::int32_t>{97, 0x86DD, 58, 41}));
    EXPECT_TRUE(d->getParserCRCOkayByIndex(3));
    EXPECT_EQ(d->IPLayerCount(), 2);
    // The socket pair reports the quoted packet's source, kIP6B.
    EXPECT_EQ(d->IPv6SocketPair().Source.IPAddress.ValueAsString(), "2001:db8::2");
    EXPECT_EQ(d->RemainingPayloadLen(), 8);
  }
}
