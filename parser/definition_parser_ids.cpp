/*
 * Gathers every parser type id into one constant table of rows and builds three indexes over it at
 * compile time: by id, by link type and by protocol. Each index builder throws on a duplicate or
 * out-of-range entry, so a bad row stops the build instead of giving a wrong answer at run time.
 * The lookup functions at the end only read these indexes. A row's factory turns the
 * tParserContext that the parse master fills from earlier layers into a parser in the master's
 * arena.
 */
#include "parser/definition_parser_ids.h"

#include <array>
#include <cstddef>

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

// ---- Factories ----

// Parsers that need only the frame geometry.
template <typename P> tFrameParser *Make(tParserArena &A, const tParserContext &C) {
  // Only the frame geometry and frame index are passed, so the parser bounds itself by the capture
  // alone and sees no section length from an enclosing layer.
  return A.create<P>(C.Data, C.Offset, C.CaptureSize, C.WireSize, C.FrameIndex);
}
// Transport parsers: their section is the payload of the last IP layer.
template <typename P> tFrameParser *MakeWithIPSection(tParserArena &A, const tParserContext &C) {
  // IPPayloadLength comes from the last IP layer, so for example TCP inside an IP tunnel is
  // bounded by the inner IP payload, not the outer one.
  return A.create<P>(C.Data, C.Offset, C.CaptureSize, C.WireSize, C.IPPayloadLength, C.FrameIndex);
}
// Services found by port: their section is the payload of the last TCP or UDP layer.
template <typename P> tFrameParser *MakeWithL4Section(tParserArena &A, const tParserContext &C) {
  return A.create<P>(C.Data, C.Offset, C.CaptureSize, C.WireSize, C.L4PayloadLength, C.FrameIndex);
}
// The 802.11 header learns from the radiotap flags whether it is padded.
tFrameParser *Make802dot11Header(tParserArena &A, const tParserContext &C) {
  return A.create<t802dot11HeaderParser>(C.Data, C.Offset, C.CaptureSize, C.WireSize, C.FrameIndex, C.WlanDataPad);
}
// A management body needs its header's subtype and the check sequence that ends the frame.
tFrameParser *Make802dot11Management(tParserArena &A, const tParserContext &C) {
  // FrameSubType is kept as a byte in the context and cast back to the 802.11 subtype enum here.
  // WlanFCSLength lets the body stop before the trailing check sequence.
  return A.create<t802dot11ManagementParser>(static_cast<t802dot11FrameSubType>(C.FrameSubType), C.Data, C.Offset,
                                             C.CaptureSize, C.WireSize, C.FrameIndex, C.WlanFCSLength);
}
// IPv4 after an ICMP message is a quoted header.
tFrameParser *MakeIPv4(tParserArena &A, const tParserContext &C) {
  // Both IPv4 rows, ptIPv4 and ptIPv4inIP, use this factory, so either one becomes a quoted header
  // once an ICMP message was met.
  return A.create<tIPv4Parser>(C.Data, C.Offset, C.CaptureSize, C.WireSize, C.QuotedIP, C.FrameIndex);
}

// ---- The table ----

constexpr std::uint8_t pp(tParsedProtocols P) { return static_cast<std::uint8_t>(P); }
// Stores a tunnel flag as a byte in the row's TunnelKind column, alongside kNoTunnel (0xFF) for
// rows that mark no tunnel.
constexpr std::uint8_t tk(tTunnelFlags K) { return static_cast<std::uint8_t>(K); }

// One row per id. Ids that name a layer this build has no parser for yet keep their level and
// stop-rule roles, so the stop rules see them as the full table describes them; without a factory
// they end the chain like an unknown id.
//   Id, Level, Kind, Factory, Protocol, TunnelKind, Flags, LinkTypes
constexpr tParserTypeInfo kRows[] = {
    {ptICMPv4, 3, lkICMPv4, Make<tICMPv4Parser>, pp(ppICMPv4), kNoTunnel, pfProtocolsOwnId, {-1, -1}},
    {ptIPv4inIP, 3, lkIPv4, MakeIPv4, pp(ppIPv4), kNoTunnel, 0, {-1, -1}},
    {ptTCP, 4, lkTCP, MakeWithIPSection<tTCPParser>, pp(ppTCP), kNoTunnel, pfProtocolsOwnId, {-1, -1}},
    {ptUDP, 4, lkUDP, MakeWithIPSection<tUDPParser>, pp(ppUDP), kNoTunnel, pfProtocolsOwnId, {-1, -1}},
    {ptIPv6inIP, 3, lkIPv6, Make<tIPv6Parser>, pp(ppIPv6), kNoTunnel, pfProtocolsOwnId, {-1, -1}},
    {ptIPv6Fragment, 3, lkIPv6Fragment, Make<tIPv6FragmentationParser>, kNoProtocol, kNoTunnel, 0, {-1, -1}},
    {ptGRE, 3, lkGRE, Make<tGREParser>, pp(ppGRE), tk(tfTunnelGRE), pfTunnel | pfProtocolsOwnId, {-1, -1}},
    {ptICMPv6, 3, lkICMPv6, MakeWithIPSection<tICMPv6Parser>, pp(ppICMPv6), kNoTunnel, pfProtocolsOwnId, {-1, -1}},
    {ptEthernet, 2, lkEthernet, Make<tEthernetParser>, pp(ppEthernet), kNoTunnel, pfProtocolsOwnId, {1, -1}},
    {ptLinuxSLL, 7, lkLinuxSLL, Make<tLinuxSLLParser>, pp(ppLinuxCooked), kNoTunnel, pfProtocolsOwnId, {113, -1}},
    {ptJuniper, 7, lkJuniper, Make<tJuniperParser>, kNoProtocol, kNoTunnel, pfSanitizeStop, {178, -1}},
    {ptIPv4, 3, lkIPv4, MakeIPv4, pp(ppIPv4), kNoTunnel, pfProtocolsOwnId, {101, 228}},
    {ptARP, 2, lkARP, Make<tARPParser>, pp(ppARP), kNoTunnel, pfProtocolsOwnId, {-1, -1}},
    {ptRARP, 2, lkARP, Make<tARPParser>, pp(ppARP), kNoTunnel, 0, {-1, -1}},
    {ptTransparentEthernet, 2, lkEthernet, Make<tEthernetParser>, pp(ppEthernet), kNoTunnel, 0, {-1, -1}},
    {ptIPv6, 3, lkIPv6, Make<tIPv6Parser>, pp(ppIPv6), kNoTunnel, 0, {229, -1}},
    {ptVLAN, 2, lkVLAN, Make<t802dot1qParser>, pp(ppVLANTag), kNoTunnel, pfProtocolsOwnId, {-1, -1}},
    {ptVLANQinQ, 2, lkVLAN, Make<t802dot1qParser>, pp(ppVLANTag), kNoTunnel, 0, {-1, -1}},
    {ptVLAN9100, 2, lkVLAN, Make<t802dot1qParser>, pp(ppVLANTag), kNoTunnel, 0, {-1, -1}},
    {ptVLAN9200, 2, lkVLAN, Make<t802dot1qParser>, pp(ppVLANTag), kNoTunnel, 0, {-1, -1}},
    {ptVLAN9300, 2, lkVLAN, Make<t802dot1qParser>, pp(ppVLANTag), kNoTunnel, 0, {-1, -1}},
    {ptMPLSUnicast, 2, lkMPLS, Make<tMPLSParser>, pp(ppMPLS), tk(tfTunnelMPLS), 0, {-1, -1}},
    {ptMPLSMulticast, 2, lkMPLS, Make<tMPLSParser>, pp(ppMPLS), tk(tfTunnelMPLS), 0, {-1, -1}},
    {ptERSPAN, 3, lkERSPAN, Make<tERSPANParser>, pp(ppERSPAN), tk(tfTunnelERSPAN), pfSanitizeStop | pfTunnel | pfProtocolsOwnId, {-1, -1}},
    {ptERSPANTypeIII, 3, lkERSPAN, Make<tERSPANParser>, pp(ppERSPAN), tk(tfTunnelERSPAN), pfSanitizeStop | pfTunnel, {-1, -1}},
    {ptFabricPath, 7, lkFabricPath, Make<tFabricPathParser>, kNoProtocol, kNoTunnel, pfSanitizeStop, {-1, -1}},
    {ptCiscoMetaData, 2, lkCiscoMetaData, Make<tCiscoMetaDataParser>, kNoProtocol, kNoTunnel, 0, {-1, -1}},
    {ptDNS, 7, lkDNS, MakeWithL4Section<tDNSParser>, pp(ppDNS), kNoTunnel, pfSanitizeStop | pfProtocolsOwnId, {-1, -1}},
    {ptDHCPv4, 7, lkDHCPv4, MakeWithL4Section<tDHCPv4Parser>, pp(ppDHCPv4), kNoTunnel, pfProtocolsOwnId, {-1, -1}},
    {ptHTTP, 7, lkHTTP, Make<tHTTPParser>, pp(ppHTTP), kNoTunnel, pfSanitizeStop | pfProtocolsOwnId, {-1, -1}},
    {ptRadioTap, 1, lkRadioTap, Make<t802dot11RadioTapParser>, kNoProtocol, kNoTunnel, 0, {127, -1}},
    {ptHSRP, 7, lkHSRP, Make<tHSRPParser>, kNoProtocol, kNoTunnel, 0, {-1, -1}},
    {ptGTPv1, 3, lkGTPv1, Make<tGTPv1Parser>, pp(ppGTPv1), tk(tfTunnelGTPv1), pfTunnel | pfProtocolsOwnId, {-1, -1}},
    {ptVXLAN, 3, lkVXLAN, Make<tVXLANParser>, pp(ppVXLAN), tk(tfTunnelVXLAN), pfTunnel | pfProtocolsOwnId, {-1, -1}},
    {ptAYIYA, 3, lkAYIYA, Make<tAYIYAParser>, pp(ppAYIYA), tk(tfTunnelAYIYA), pfTunnel | pfProtocolsOwnId, {-1, -1}},
    {ptCAPWAP, 3, lkCAPWAP, Make<tCAPWAPParser>, pp(ppCAPWAP), tk(tfTunnelCAPWAP), pfSanitizeStop | pfTunnel | pfProtocolsOwnId, {-1, -1}},
    {ptGeneve, 3, lkGeneve, Make<tGeneveParser>, pp(ppGeneve), tk(tfTunnelGeneve), pfSanitizeStop | pfTunnel | pfProtocolsOwnId, {-1, -1}},
    {ptNetFlow, 7, lkNetFlow, Make<tNetFlowParser>, kNoProtocol, kNoTunnel, 0, {-1, -1}},
    {ptTZSP, 3, lkTZSP, Make<tTZSPParser>, pp(ppTZSP), tk(tfTunnelTZSP), pfSanitizeStop | pfTunnel | pfProtocolsOwnId, {-1, -1}},
    {ptRTPS, 7, lkRTPS, MakeWithL4Section<tRTPSParser>, pp(ppRTPS), kNoTunnel, pfProtocolsOwnId, {-1, -1}},
    {ptNTP, 7, lkNTP, Make<tNTPParser>, kNoProtocol, kNoTunnel, 0, {-1, -1}},
    {ptLLC, 2, lkLLC, Make<tLLCParser>, kNoProtocol, kNoTunnel, 0, {-1, -1}},
    {pt802dot11Header, 1, lk802dot11Header, Make802dot11Header, kNoProtocol, kNoTunnel, 0, {105, -1}},
    {pt802dot11Management, 1, lk802dot11Management, Make802dot11Management, kNoProtocol, kNoTunnel, 0, {-1, -1}},
    {ptNullLoopback, 2, lkNullLoopback, Make<tNullLoopbackParser>, kNoProtocol, kNoTunnel, 0, {0, 108}},
    {ptLinuxSLL2, 2, lkLinuxSLL2, Make<tLinuxSLL2Parser>, kNoProtocol, kNoTunnel, 0, {276, -1}},
    {ptPPPoESession, 2, lkPPPoESession, Make<tPPPoESessionParser>, kNoProtocol, kNoTunnel, 0, {-1, -1}},
    {ptNFLOG, 2, lkNFLOG, Make<tNFLOGParser>, kNoProtocol, kNoTunnel, 0, {239, -1}},
    {ptPPI, 1, lkPPI, Make<tPPIParser>, kNoProtocol, kNoTunnel, 0, {192, -1}},
    {ptCiscoHDLC, 2, lkCiscoHDLC, Make<tCiscoHDLCParser>, kNoProtocol, kNoTunnel, 0, {104, -1}},
    {ptFDDI, 2, lkFDDI, Make<tFDDIParser>, kNoProtocol, kNoTunnel, 0, {10, -1}},
    {ptIPoIB, 2, lkIPoIB, Make<tIPoIBParser>, kNoProtocol, kNoTunnel, 0, {242, -1}},
    {ptPPP, 2, lkPPP, Make<tPPPParser>, kNoProtocol, kNoTunnel, 0, {9, 50}},
};
constexpr std::size_t kRowCount = std::size(kRows);
// The index stores row numbers in bytes and uses 0xFF as the empty mark, so every row number must
// stay below 255 to be told apart from an empty slot.
static_assert(kRowCount < 255, "row indexes are bytes");

// Returned for ids without a row: Id 0, level 7, kind lkNone, no factory, no protocol, no tunnel,
// no flags and no link types. It has static lifetime, so handing out a reference to it is fine.
constexpr tParserTypeInfo kUnknownRow{};

// ---- Lookup by id: an open-addressing index built at compile time ----

constexpr std::size_t kSlots = 256; // a power of two, well above twice the rows
// At least half the slots stay empty, which keeps probe runs short and guarantees that every probe
// loop reaches an empty slot.
static_assert(kSlots >= 2 * kRowCount);
constexpr std::uint8_t kEmpty = 0xFF;

constexpr std::size_t SlotOf(std::int32_t Id) {
  // Multiplies in 32-bit arithmetic, where the product wraps, and keeps the top 8 bits. For
  // example, Id 1 gives 0x9E3779B1, whose top byte is 158. Negative ids wrap to a valid slot too.
  return (static_cast<std::uint32_t>(Id) * 0x9E3779B1u) >> 24; // top 8 bits: 0..255
}

struct tIdIndex {
  std::array<std::uint8_t, kSlots> Slot{};
};

// Linear probing: each row goes into the first free slot at or after its hashed slot. Because this
// runs in a constexpr context, reaching a throw makes the build fail.
constexpr tIdIndex BuildIdIndex() {
  tIdIndex index;
  for (auto &s : index.Slot) s = kEmpty;
  for (std::size_t r = 0; r < kRowCount; ++r) {
    std::size_t s = SlotOf(kRows[r].Id);
    // Two rows with the same id hash to the same start slot, so the second row's probe always
    // passes the first before it can reach an empty slot. That makes this check complete.
    while (index.Slot[s] != kEmpty) {
      // Two rows for one id would make the table ambiguous.
      if (kRows[index.Slot[s]].Id == kRows[r].Id) throw "duplicate parser type id";
      // Wraps from slot 255 back to slot 0; the mask works because kSlots is a power of two.
      s = (s + 1) & (kSlots - 1);
    }
    index.Slot[s] = static_cast<std::uint8_t>(r);
  }
  return index;
}
// Evaluated once at compile time; the lookups read only this array and kRows.
constexpr tIdIndex kIdIndex = BuildIdIndex();

// ---- Lookup by link type ----

constexpr std::size_t kLinkTypeLimit = 512; // link types above have no first layer

// Maps each pcap link type below 512 to the id its frames begin with. For example, the
// null-loopback row fills entries 0 and 108.
constexpr std::array<std::int32_t, kLinkTypeLimit> BuildLinkIndex() {
  std::array<std::int32_t, kLinkTypeLimit> index{};
  // ptRemainingPayload marks a link type without a first layer. It is also the test for "already
  // claimed" at the duplicate check below.
  for (auto &id : index) id = ptRemainingPayload;
  for (const tParserTypeInfo &row : kRows)
    for (std::int16_t lt : row.LinkTypes) {
      // -1 marks an unused link-type column of a row.
      if (lt < 0) continue;
      if (static_cast<std::size_t>(lt) >= kLinkTypeLimit) throw "link type outside the index";
      if (index[static_cast<std::size_t>(lt)] != ptRemainingPayload) throw "link type named twice";
      index[static_cast<std::size_t>(lt)] = row.Id;
    }
  return index;
}
constexpr std::array<std::int32_t, kLinkTypeLimit> kLinkIndex = BuildLinkIndex();

// ---- Lookup by protocol ----

constexpr std::array<std::int32_t, kParsedProtocolCount> BuildProtocolIndex() {
  // Only rows flagged pfProtocolsOwnId enter this index. For example, ptIPv4 and ptIPv4inIP share
  // ppIPv4, but only ptIPv4 carries the flag, so ppIPv4 maps to 0x0800. ppMPLS has no flagged row
  // and stays -1.
  std::array<std::int32_t, kParsedProtocolCount> index{};
  for (auto &id : index) id = -1;
  for (const tParserTypeInfo &row : kRows) {
    if (!(row.Flags & pfProtocolsOwnId)) continue;
    // Catches a flagged row whose Protocol is kNoProtocol (0xFF), which would otherwise index past
    // the array.
    if (row.Protocol >= kParsedProtocolCount) throw "the protocol's own id has no protocol";
    if (index[row.Protocol] != -1) throw "two ids stand for one protocol";
    index[row.Protocol] = row.Id;
  }
  return index;
}
constexpr std::array<std::int32_t, kParsedProtocolCount> kProtocolIndex = BuildProtocolIndex();

} // namespace

// Probes from the hashed slot until it finds a slot holding a row with this id or an empty slot.
// The loop always ends because at least half the slots are empty.
const tParserTypeInfo &ParserTypeInfo(std::int32_t Id) noexcept {
  std::size_t s = SlotOf(Id);
  for (;;) {
    const std::uint8_t r = kIdIndex.Slot[s];
    // An empty slot ends the probe run, so no row with this id exists.
    if (r == kEmpty) return kUnknownRow;
    if (kRows[r].Id == Id) return kRows[r];
    s = (s + 1) & (kSlots - 1);
  }
}

// The rows in source order. Rows for ids without a factory are included as well.
std::span<const tParserTypeInfo> ParserTypeTable() noexcept { return {kRows, kRowCount}; }

std::int32_t ParserTypeOfLinkType(std::uint32_t LinkType) noexcept {
  // LinkType is unsigned, so one comparison rejects every value outside the index.
  return LinkType < kLinkTypeLimit ? kLinkIndex[LinkType] : ptRemainingPayload;
}

std::int32_t ParserTypeOfProtocol(tParsedProtocols Protocol) noexcept {
  // Values outside the enum, including kNoProtocol, answer -1, the same as a protocol without a
  // flagged row.
  return Protocol < kParsedProtocolCount ? kProtocolIndex[Protocol] : -1;
}

// The names cover more link types than kLinkIndex does, so a name does not mean a first layer. For
// example, 6 and 12 have names, but ParserTypeOfLinkType answers ptRemainingPayload for them.
std::string LinkTypeName(std::uint32_t LinkType) {
  switch (LinkType) {
  case 0: return "BSD loopback";
  case 1: return "Ethernet";
  case 6: return "Token Ring";
  case 7: return "ARCnet";
  case 9: return "PPP";
  case 10: return "FDDI";
  case 12: return "Raw IP";
  case 50: return "PPP in HDLC framing";
  case 51: return "PPPoE";
  case 100: return "ATM RFC 1483";
  case 101: return "Raw IP";
  case 104: return "Cisco HDLC";
  case 105: return "IEEE 802.11";
  case 108: return "OpenBSD loopback";
  case 113: return "Linux cooked";
  case 127: return "IEEE 802.11 radiotap";
  case 178: return "Juniper Ethernet";
  case 192: return "PPI";
  case 228: return "Raw IPv4";
  case 229: return "Raw IPv6";
  case 239: return "Linux NFLOG";
  case 242: return "IP over InfiniBand";
  case 276: return "Linux cooked v2";
  // Unnamed link types give an empty string, which callers can test before printing.
  default: return "";
  }
}
