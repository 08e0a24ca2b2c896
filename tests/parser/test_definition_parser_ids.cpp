/*
 * Checks the table that ties each numeric parser id to its layer kind, factory, level, tunnel role
 * and reported protocol. It pins every id constant to its number, builds one parser per row
 * through the row's factory, and uses dynamic_cast to confirm the parser is of the class its kind
 * names and starts at the given offset. Further tests check that lookup by id returns the table
 * row itself, or a level-7 row with no roles for ids without a row. They also cover tunnel flags
 * against levels, the first id of each link type, and the id that stands for each parsed protocol.
 */
#include "parser/definition_parser_ids.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "parser/class_parser_802dot11_radiotap.h"
#include "parser/class_parser_802dot11header.h"
#include "parser/class_parser_802dot11management.h"
#include "parser/class_parser_802dot1q.h"
#include "parser/class_parser_arp.h"
#include "parser/class_parser_ayiya.h"
#include "parser/class_parser_capwap.h"
#include "parser/class_parser_cisco_hdlc.h"
#include "parser/class_parser_cisco_metadata.h"
#include "parser/class_parser_dhcpv4.h"
#include "parser/class_parser_dns.h"
#include "parser/class_parser_erspan.h"
#include "parser/class_parser_ethernet.h"
#include "parser/class_parser_fddi.h"
#include "parser/class_parser_fabricpath.h"
#include "parser/class_parser_geneve.h"
#include "parser/class_parser_gre.h"
#include "parser/class_parser_gtpv1.h"
#include "parser/class_parser_hsrp.h"
#include "parser/class_parser_http.h"
#include "parser/class_parser_icmpv4.h"
#include "parser/class_parser_icmpv6.h"
#include "parser/class_parser_ipoib.h"
#include "parser/class_parser_ipv4.h"
#include "parser/class_parser_ipv6.h"
#include "parser/class_parser_ipv6_fragmentationheader.h"
#include "parser/class_parser_juniper.h"
#include "parser/class_parser_linux_sll.h"
#include "parser/class_parser_linux_sll2.h"
#include "parser/class_parser_llc.h"
#include "parser/class_parser_mpls.h"
#include "parser/class_parser_netflow.h"
#include "parser/class_parser_nflog.h"
#include "parser/class_parser_ntp.h"
#include "parser/class_parser_null.h"
#include "parser/class_parser_ppi.h"
#include "parser/class_parser_ppp.h"
#include "parser/class_parser_pppoe.h"
#include "parser/class_parser_rtps.h"
#include "parser/class_parser_tcp.h"
#include "parser/class_parser_tzsp.h"
#include "parser/class_parser_udp.h"
#include "parser/class_parser_vxlan.h"

namespace {

// Ids are protocol numbers of the wire, the link-type table and the port rules; the report's
// decoding depends on every one of them.
TEST(ParserIds, KeepTheirProtocolNumbers) {
  // Ids built as 65536 + n, such as ptDNS = 65536 + 53 = 65589, and as 0x10000 + n, such as ptFDDI
  // = 0x10000 + 10, lie above every 16-bit EtherType. The 0xFFFF8 to 0xFFFFF group lies above even
  // 0x10000 + 65535 = 0x1FFFF, so none of these ranges can collide with another.
  const std::pair<std::int32_t, std::int32_t> ids[] = {
      {ptNotNamed, 0},          {ptICMPv4, 1},          {ptIPv4inIP, 4},
      {ptTCP, 6},               {ptUDP, 17},            {ptIPv6inIP, 41},
      {ptIPv6Fragment, 44},     {ptGRE, 47},            {ptICMPv6, 58},
      {ptNoNextHeader, 59},     {ptEthernet, 97},       {ptLinuxSLL, 113},
      {ptJuniper, 178},         {ptIPv4, 0x0800},       {ptARP, 0x0806},
      {ptRARP, 0x8035},         {ptTransparentEthernet, 0x6558},
      {ptIPv6, 0x86DD},         {ptVLAN, 0x8100},       {ptVLANQinQ, 0x88A8},
      {ptVLAN9100, 0x9100},     {ptVLAN9200, 0x9200},   {ptVLAN9300, 0x9300},
      {ptMPLSUnicast, 0x8847},  {ptMPLSMulticast, 0x8848},
      {ptERSPAN, 0x88BE},       {ptERSPANTypeIII, 0x22EB}, {ptFabricPath, 0x8903}, {ptDNS, 65536 + 53},
      {ptDHCPv4, 65536 + 67},   {ptHTTP, 65536 + 80},   {ptRadioTap, 0x10000 + 127},
      {ptHSRP, 65536 + 1985},   {ptGTPv1, 65536 + 2152}, {ptVXLAN, 65536 + 4789},
      {ptAYIYA, 65536 + 5072},  {ptCAPWAP, 65536 + 5247}, {ptGeneve, 65536 + 6081},
      {ptNetFlow, 65536 + 9996}, {ptTZSP, 65536 + 37008}, {ptRTPS, 0x20001},
      {ptNTP, 0x20002},         {ptLLC, 0xFFFF8},       {pt802dot11Header, 0xFFFF9},
      {pt802dot11Management, 0xFFFFA}, {ptChooseByPort, 0xFFFFC},
      {ptRemainingPayload, 0xFFFFD}, {ptNone, 0xFFFFF},
      {ptPPPoESession, 0x8864}, {ptNullLoopback, 0x10000}, {ptFDDI, 0x10000 + 10},
      {ptCiscoHDLC, 0x10000 + 104}, {ptPPI, 0x10000 + 192}, {ptNFLOG, 0x10000 + 239},
      {ptLinuxSLL2, 0x10000 + 276}, {ptIPoIB, 0x10000 + 242}, {ptPPP, 0x10000 + 9},
  };
  // A renumbered constant fails here with both its value and the expected one shown.
  for (const auto &[constant, value] : ids) EXPECT_EQ(constant, value);
}

// The class each kind of layer is decoded by: the master and the analysis cast a layer's parser
// to it after looking only at the kind.
bool IsOfKind(tLayerKind Kind, tFrameParser *P) {
  // Every enumerator is listed with no default case. A kind added later falls through to the final
  // return false, so the factory test fails for it until a case is written here.
  switch (Kind) {
  // lkNone is the kind of rows without a factory, so no parser can match it.
  case lkNone: return false;
  case lkEthernet: return dynamic_cast<tEthernetParser *>(P) != nullptr;
  case lkLLC: return dynamic_cast<tLLCParser *>(P) != nullptr;
  case lkVLAN: return dynamic_cast<t802dot1qParser *>(P) != nullptr;
  case lkMPLS: return dynamic_cast<tMPLSParser *>(P) != nullptr;
  case lkARP: return dynamic_cast<tARPParser *>(P) != nullptr;
  case lkLinuxSLL: return dynamic_cast<tLinuxSLLParser *>(P) != nullptr;
  case lkJuniper: return dynamic_cast<tJuniperParser *>(P) != nullptr;
  case lkFabricPath: return dynamic_cast<tFabricPathParser *>(P) != nullptr;
  case lkCiscoMetaData: return dynamic_cast<tCiscoMetaDataParser *>(P) != nullptr;
  case lkIPv4: return dynamic_cast<tIPv4Parser *>(P) != nullptr;
  case lkIPv6: return dynamic_cast<tIPv6Parser *>(P) != nullptr;
  case lkIPv6Fragment: return dynamic_cast<tIPv6FragmentationParser *>(P) != nullptr;
  case lkTCP: return dynamic_cast<tTCPParser *>(P) != nullptr;
  case lkUDP: return dynamic_cast<tUDPParser *>(P) != nullptr;
  case lkICMPv4: return dynamic_cast<tICMPv4Parser *>(P) != nullptr;
  case lkICMPv6: return dynamic_cast<tICMPv6Parser *>(P) != nullptr;
  case lkGRE: return dynamic_cast<tGREParser *>(P) != nullptr;
  case lkGTPv1: return dynamic_cast<tGTPv1Parser *>(P) != nullptr;
  case lkAYIYA: return dynamic_cast<tAYIYAParser *>(P) != nullptr;
  case lkVXLAN: return dynamic_cast<tVXLANParser *>(P) != nullptr;
  case lkGeneve: return dynamic_cast<tGeneveParser *>(P) != nullptr;
  case lkCAPWAP: return dynamic_cast<tCAPWAPParser *>(P) != nullptr;
  case lkERSPAN: return dynamic_cast<tERSPANParser *>(P) != nullptr;
  case lkTZSP: return dynamic_cast<tTZSPParser *>(P) != nullptr;
  case lkRadioTap: return dynamic_cast<t802dot11RadioTapParser *>(P) != nullptr;
  case lk802dot11Header: return dynamic_cast<t802dot11HeaderParser *>(P) != nullptr;
  case lk802dot11Management: return dynamic_cast<t802dot11ManagementParser *>(P) != nullptr;
  case lkDNS: return dynamic_cast<tDNSParser *>(P) != nullptr;
  case lkDHCPv4: return dynamic_cast<tDHCPv4Parser *>(P) != nullptr;
  case lkHTTP: return dynamic_cast<tHTTPParser *>(P) != nullptr;
  case lkNTP: return dynamic_cast<tNTPParser *>(P) != nullptr;
  case lkRTPS: return dynamic_cast<tRTPSParser *>(P) != nullptr;
  case lkNetFlow: return dynamic_cast<tNetFlowParser *>(P) != nullptr;
  case lkHSRP: return dynamic_cast<tHSRPParser *>(P) != nullptr;
  case lkNullLoopback: return dynamic_cast<tNullLoopbackParser *>(P) != nullptr;
  case lkLinuxSLL2: return dynamic_cast<tLinuxSLL2Parser *>(P) != nullptr;
  case lkPPPoESession: return dynamic_cast<tPPPoESessionParser *>(P) != nullptr;
  case lkNFLOG: return dynamic_cast<tNFLOGParser *>(P) != nullptr;
  case lkPPI: return dynamic_cast<tPPIParser *>(P) != nullptr;
  case lkCiscoHDLC: return dynamic_cast<tCiscoHDLCParser *>(P) != nullptr;
  case lkFDDI: return dynamic_cast<tFDDIParser *>(P) != nullptr;
  case lkIPoIB: return dynamic_cast<tIPoIBParser *>(P) != nullptr;
  case lkPPP: return dynamic_cast<tPPPParser *>(P) != nullptr;
  }
  // Reached only for a value that matches none of the named kinds.
  return false;
}

// Offset 14, capture size 64 and frame index 9 are distinct values, so each accessor below can
// only pass by returning the field it belongs to.
TEST(ParserIds, EveryFactoryCreatesAParserOfItsKindAtTheGivenOffset) {
  const std::uint8_t frame[64] = {};
  tParserContext context;
  context.Data = frame;
  context.Offset = 14;
  context.CaptureSize = sizeof frame;
  context.WireSize = sizeof frame;
  context.FrameIndex = 9;
  std::size_t withFactory = 0;
  for (const tParserTypeInfo &row : ParserTypeTable()) {
    SCOPED_TRACE(row.Id);
    // A kind and a factory must come together. A row with a factory but kind lkNone could never be
    // cast by kind, and the reverse would leave a kind with no way to build its parser.
    EXPECT_EQ(row.HasParser(), row.Kind != lkNone) << "a kind without a parser, or the reverse";
    if (!row.HasParser()) continue;
    ++withFactory;
    // A fresh arena for each row. The parser it returns lives in that arena, so p must not outlive
    // this iteration.
    tParserArena arena;
    tFrameParser *p = row.Factory(arena, context);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(IsOfKind(row.Kind, p));
    EXPECT_EQ(p->FrameOffset(), 14);
    EXPECT_EQ(p->FrameLength(), 64);
    EXPECT_EQ(p->FrameIndex(), 9);
  }
  // Keeps an empty table from passing every loop above without checking anything.
  EXPECT_GT(withFactory, 0u);
}

TEST(ParserIds, LookupByIdFindsEveryRowAndNothingElse) {
  std::set<std::int32_t> seen;
  for (const tParserTypeInfo &row : ParserTypeTable()) {
    // set::insert reports false on a second insert, which flags an id that has two rows.
    EXPECT_TRUE(seen.insert(row.Id).second) << "id listed twice: " << row.Id;
    // Comparing addresses, not contents, proves the lookup returns a reference into the table
    // rather than an equal row built elsewhere.
    EXPECT_EQ(&ParserTypeInfo(row.Id), &row);
  }
  // Ids that end the chain by having no row: level 7, no parser, no roles.
  for (std::int32_t id : {ptNotNamed, ptNoNextHeader, ptChooseByPort, ptRemainingPayload, ptNone, 12345, -1}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(seen.count(id), 0u);
    // Ids with no row, including arbitrary ones such as 12345 and -1, still get a row. It has
    // level 7, no factory, no tunnel or stop role and kNoProtocol, so callers never handle a
    // missing result.
    const tParserTypeInfo &row = ParserTypeInfo(id);
    EXPECT_EQ(row.Level, 7);
    EXPECT_FALSE(row.HasParser());
    EXPECT_FALSE(row.IsTunnel());
    EXPECT_FALSE(row.IsSanitizeStop());
    EXPECT_EQ(row.Protocol, kNoProtocol);
  }
}

// A row that marks a tunnel header is one the stop rules follow after a transport layer, and the
// reverse; MPLS labels, which mark a tunnel but never follow a transport layer, are the exception.
TEST(ParserIds, TunnelHeadersAreFollowedAfterTheTransportLayer) {
  int tunnels = 0;
  for (const tParserTypeInfo &row : ParserTypeTable()) {
    SCOPED_TRACE(row.Id);
    // MPLS rows carry a tunnel kind, which marks their labels, yet IsTunnel stays false because no
    // transport layer is ever followed by MPLS.
    if (row.TunnelKind == tfTunnelMPLS) {
      EXPECT_FALSE(row.IsTunnel());
      continue;
    }
    // Outside MPLS, IsTunnel holds exactly when a tunnel kind other than kNoTunnel is set.
    EXPECT_EQ(row.IsTunnel(), row.TunnelKind != kNoTunnel);
    if (row.IsTunnel()) {
      ++tunnels;
      EXPECT_LE(row.Level, 3) << "a tunnel header is a layer below the transport layer";
    }
  }
  // GRE, GTPv1, VXLAN, AYIYA, CAPWAP, Geneve, TZSP and the two ERSPAN ids.
  EXPECT_EQ(tunnels, 9);
  // TZSP is checked by name as well, since it is the only id in the count that is not listed among
  // the tunnel kinds checked elsewhere.
  EXPECT_TRUE(ParserTypeInfo(ptTZSP).IsTunnel());
  EXPECT_EQ(ParserTypeInfo(ptTZSP).TunnelKind, tfTunnelTZSP);
}

TEST(ParserIds, FirstLayerOfEachLinkType) {
  // Link types 0 and 108 both give the null/loopback parser, 9 and 50 both give PPP, and 101 and
  // 228 both start at IPv4. Unknown values, up to 0xFFFFFFFF, fall back to ptRemainingPayload.
  // Link type 1 gives ptEthernet (97), not 0x10000 + 1.
  const std::pair<std::uint32_t, std::int32_t> cases[] = {
      {1, ptEthernet},           {101, ptIPv4},    {228, ptIPv4},
      {229, ptIPv6},             {113, ptLinuxSLL}, {127, ptRadioTap},
      {178, ptJuniper},          {105, pt802dot11Header},
      {0, ptNullLoopback},       {108, ptNullLoopback}, {276, ptLinuxSLL2}, {239, ptNFLOG},
      {192, ptPPI},              {104, ptCiscoHDLC}, {10, ptFDDI}, {242, ptIPoIB}, {9, ptPPP}, {50, ptPPP}, {51, ptRemainingPayload},
      {511, ptRemainingPayload}, {512, ptRemainingPayload}, {0xFFFFFFFFu, ptRemainingPayload},
  };
  for (const auto &[linkType, id] : cases) EXPECT_EQ(ParserTypeOfLinkType(linkType), id) << linkType;
}

TEST(ParserIds, ProtocolsAndTheIdsThatStandForThem) {
  // Ids are written out as numbers, for example ppGTPv1 at 67688 = 65536 + 2152 and ppTZSP at
  // 102544 = 65536 + 37008. ppMPLS gets -1 because two ids (unicast and multicast) share it and
  // neither stands for it alone.
  const std::pair<tParsedProtocols, std::int32_t> cases[] = {
      {ppEthernet, 97},     {ppLinuxCooked, 113}, {ppVLANTag, 0x8100}, {ppARP, 0x0806},
      {ppMPLS, -1},         {ppIPv4, 0x0800},     {ppIPv6, 41},        {ppICMPv4, 1},
      {ppICMPv6, 58},       {ppGRE, 47},          {ppGTPv1, 67688},    {ppAYIYA, 70608},
      {ppVXLAN, 70325},     {ppERSPAN, 0x88BE},   {ppCAPWAP, 70783},   {ppGeneve, 71617},
      {ppTZSP, 102544},     {ppTCP, 6},           {ppUDP, 17},         {ppDNS, 65589},
      {ppDHCPv4, 65603},    {ppHTTP, 65616},      {ppRTPS, 0x20001},
  };
  // Adding a protocol without a row here stops the build rather than leaving it untested.
  static_assert(std::size(cases) == kParsedProtocolCount);
  for (const auto &[protocol, id] : cases) {
    EXPECT_EQ(ParserTypeOfProtocol(protocol), id) << int(protocol);
    // The id that stands for a protocol is one of the ids that report it.
    if (id >= 0) {
      EXPECT_EQ(ParserTypeInfo(id).Protocol, protocol);
    }
  }
  // Every id of a VLAN tag, of MPLS and of IP reports its protocol.
  for (std::int32_t id : {ptVLAN, ptVLANQinQ, ptVLAN9100, ptVLAN9200, ptVLAN9300})
    EXPECT_EQ(ParserTypeInfo(id).Protocol, ppVLANTag);
  // Both MPLS EtherTypes report ppMPLS and carry the MPLS tunnel kind, which is what lets the
  // tunnel test above single them out.
  for (std::int32_t id : {ptMPLSUnicast, ptMPLSMulticast}) {
    EXPECT_EQ(ParserTypeInfo(id).Protocol, ppMPLS);
    EXPECT_EQ(ParserTypeInfo(id).TunnelKind, tfTunnelMPLS);
  }
  // IPv4-in-IP and the IPv6 EtherType report the same protocols as the ids chosen for them, 0x0800
  // and 41. So several ids may report one protocol, while ParserTypeOfProtocol names just one of
  // them.
  EXPECT_EQ(ParserTypeInfo(ptIPv4inIP).Protocol, ppIPv4);
  EXPECT_EQ(ParserTypeInfo(ptIPv6).Protocol, ppIPv6);
  // Transparent Ethernet bridged inside a tunnel reports ppEthernet, like id 97.
  EXPECT_EQ(ParserTypeInfo(ptTransparentEthernet).Protocol, ppEthernet);
}

} // namespace
