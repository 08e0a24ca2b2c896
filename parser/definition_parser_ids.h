// Parser type ids and the one table that says everything about them.
//
// A layer of a frame is named by a parser type id: the protocol number of the header that
// announces it (IP protocol numbers, EtherTypes, link-layer types, 65536 + a port for protocols
// found by port); values above 0xFFFF0 are internal. Per id the table gives its layer level (for
// the stop rules), the kind of layer (which parser class decodes it and which results the parse
// master and the TCP analysis take over), the parser factory, the protocol-set member, the tunnel
// kind it marks, its roles in the stop rules and the link types whose frames begin with it.
//
// Adding a parser: write its unit (parser/class_parser_<name>.h/.cpp), add a tLayerKind value
// when it is a new class, and add its row (or rows, one per id) to the table in
// definition_parser_ids.cpp. The parse master and the analysis derive everything else from it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/base_enumset.h"
#include "base/base_structures.h"
#include "parser/class_parser_baseclass.h"

// ---- Parser type ids ----
inline constexpr std::int32_t ptNotNamed = 0;            // no layer named: ends the chain
inline constexpr std::int32_t ptICMPv4 = 1;
inline constexpr std::int32_t ptIPv4inIP = 4;
inline constexpr std::int32_t ptTCP = 6;
inline constexpr std::int32_t ptUDP = 17;
inline constexpr std::int32_t ptIPv6inIP = 41;
inline constexpr std::int32_t ptIPv6Fragment = 44;
inline constexpr std::int32_t ptGRE = 47;
inline constexpr std::int32_t ptICMPv6 = 58;
inline constexpr std::int32_t ptNoNextHeader = 59;       // nothing follows: the rest is trailer
inline constexpr std::int32_t ptEthernet = 97;
inline constexpr std::int32_t ptLinuxSLL = 113;
inline constexpr std::int32_t ptJuniper = 178;
inline constexpr std::int32_t ptIPv4 = 0x0800;
inline constexpr std::int32_t ptARP = 0x0806;
inline constexpr std::int32_t ptRARP = 0x8035;
inline constexpr std::int32_t ptERSPANTypeIII = 0x22EB;  // GRE protocol type of ERSPAN type III
inline constexpr std::int32_t ptTransparentEthernet = 0x6558;
inline constexpr std::int32_t ptIPv6 = 0x86DD;
inline constexpr std::int32_t ptVLAN = 0x8100;
inline constexpr std::int32_t ptVLANQinQ = 0x88A8;
inline constexpr std::int32_t ptVLAN9100 = 0x9100;
inline constexpr std::int32_t ptVLAN9200 = 0x9200;
inline constexpr std::int32_t ptVLAN9300 = 0x9300;
inline constexpr std::int32_t ptPPPoESession = 0x8864;
inline constexpr std::int32_t ptMPLSUnicast = 0x8847;
inline constexpr std::int32_t ptMPLSMulticast = 0x8848;
inline constexpr std::int32_t ptERSPAN = 0x88BE;
inline constexpr std::int32_t ptFabricPath = 0x8903;
inline constexpr std::int32_t ptCiscoMetaData = 0x8909;
inline constexpr std::int32_t ptDNS = 65589;
inline constexpr std::int32_t ptDHCPv4 = 65603;
inline constexpr std::int32_t ptHTTP = 65616;
inline constexpr std::int32_t ptRadioTap = 65663;
// Link-layer headers that begin a frame only: 0x10000 + their link type (like radiotap), so
// that no IP protocol number or EtherType names them.
inline constexpr std::int32_t ptNullLoopback = 0x10000 + 0; // link types 0 and 108
inline constexpr std::int32_t ptPPP = 0x10000 + 9;  // link types 9 and 50
inline constexpr std::int32_t ptFDDI = 0x10000 + 10;
inline constexpr std::int32_t ptCiscoHDLC = 0x10000 + 104;
inline constexpr std::int32_t ptPPI = 0x10000 + 192;
inline constexpr std::int32_t ptNFLOG = 0x10000 + 239;
inline constexpr std::int32_t ptIPoIB = 0x10000 + 242;
inline constexpr std::int32_t ptLinuxSLL2 = 0x10000 + 276;
inline constexpr std::int32_t ptHSRP = 67521;
inline constexpr std::int32_t ptGTPv1 = 67688;
inline constexpr std::int32_t ptVXLAN = 70325;
inline constexpr std::int32_t ptAYIYA = 70608;
inline constexpr std::int32_t ptCAPWAP = 70783;
inline constexpr std::int32_t ptGeneve = 71617;
inline constexpr std::int32_t ptNetFlow = 75532;
inline constexpr std::int32_t ptTZSP = 102544;
inline constexpr std::int32_t ptRTPS = 0x20001;
inline constexpr std::int32_t ptNTP = 0x20002;
inline constexpr std::int32_t ptLLC = 0xFFFF8;
inline constexpr std::int32_t pt802dot11Header = 0xFFFF9;
inline constexpr std::int32_t pt802dot11Management = 0xFFFFA;
inline constexpr std::int32_t ptChooseByPort = 0xFFFFC;     // TCP and UDP: the master chooses by port
inline constexpr std::int32_t ptRemainingPayload = 0xFFFFD; // no parser: the rest is payload
inline constexpr std::int32_t ptNone = 0xFFFFF;             // no parser follows
inline constexpr std::int32_t ptInvalidIndex = ptNone;      // answer for a list index outside the list

// Protocols a decoded frame can contain (bit n of tParsedProtocolSet for value n).
enum tParsedProtocols : std::uint8_t {
  ppEthernet,
  ppLinuxCooked,
  ppVLANTag,
  ppARP,
  ppMPLS,
  ppIPv4,
  ppIPv6,
  ppICMPv4,
  ppICMPv6,
  ppGRE,
  ppGTPv1,
  ppAYIYA,
  ppVXLAN,
  ppERSPAN,
  ppCAPWAP,
  ppGeneve,
  ppTZSP,
  ppTCP,
  ppUDP,
  ppDNS,
  ppDHCPv4,
  ppHTTP,
  ppRTPS
};
inline constexpr std::uint8_t kParsedProtocolCount = 23;
using tParsedProtocolSet = tEnumSet<tParsedProtocols, kParsedProtocolCount>;

// The kind of a layer: one value per parser class. The parse master takes over a layer's results
// and the TCP analysis reads a layer by its kind, never by its id.
enum tLayerKind : std::uint8_t {
  lkNone, // no parser
  lkEthernet,
  lkLLC,
  lkVLAN,
  lkMPLS,
  lkARP,
  lkLinuxSLL,
  lkJuniper,
  lkFabricPath,
  lkCiscoMetaData,
  lkIPv4,
  lkIPv6,
  lkIPv6Fragment,
  lkTCP,
  lkUDP,
  lkICMPv4,
  lkICMPv6,
  // Tunnel headers: the master keeps none of their values; their rows mark the tunnel.
  lkGRE,
  lkGTPv1,
  lkAYIYA,
  lkVXLAN,
  lkGeneve,
  lkCAPWAP,
  lkERSPAN,
  lkTZSP,
  lkRadioTap,
  lk802dot11Header,
  lk802dot11Management,
  lkDNS,
  lkDHCPv4,
  lkHTTP,
  lkNTP,
  lkRTPS,
  lkNetFlow,
  lkHSRP,
  lkNullLoopback,
  lkLinuxSLL2,
  lkPPPoESession,
  lkNFLOG,
  lkPPI,
  lkCiscoHDLC,
  lkFDDI,
  lkIPoIB,
  lkPPP,
};

// What a factory may need besides the frame geometry: values of the layers decoded before.
struct tParserContext {
  const std::uint8_t *Data = nullptr;
  std::int32_t Offset = 0;
  std::int32_t CaptureSize = 0;
  std::int32_t WireSize = 0;
  std::int64_t FrameIndex = 0;
  std::int32_t IPPayloadLength = 0; // of the last IP layer: TCP, UDP and ICMPv6 section length
  std::int32_t L4PayloadLength = 0; // of the last TCP or UDP layer: section of port-found services
  std::uint8_t FrameSubType = 0;    // of the last 802.11 header
  bool QuotedIP = false;            // an ICMP message was met: IPv4 headers are quotes
  std::int32_t WlanFCSLength = 0;   // check sequence bytes captured at the end of the 802.11 frame
  bool WlanDataPad = false;         // the 802.11 header is padded to a multiple of four bytes
};

// Creates the parser of one id in the master's arena.
using tParserFactory = tFrameParser *(*)(tParserArena &Arena, const tParserContext &Context);

inline constexpr std::uint8_t kNoProtocol = 0xFF; // the id has no member of tParsedProtocols
inline constexpr std::uint8_t kNoTunnel = 0xFF;   // the id marks no tunnel

// Flags of a row.
enum : std::uint8_t {
  pfSanitizeStop = 1,    // ppmSanitize stops before this id
  pfTunnel = 2,          // ppmUpToLayer4 goes on after layer 4 into this id
  pfProtocolsOwnId = 4,  // the id that ParserTypeOfProtocol answers for the row's protocol
};

struct tParserTypeInfo {
  std::int32_t Id = 0;
  std::uint8_t Level = 7;            // layer level for the stop rules
  tLayerKind Kind = lkNone;          // parser class and results taken over
  tParserFactory Factory = nullptr;  // nullptr: no parser in this build, the id ends the chain
  std::uint8_t Protocol = kNoProtocol;
  std::uint8_t TunnelKind = kNoTunnel; // a tTunnelFlags kind the layer sets on itself and its carrier
  std::uint8_t Flags = 0;
  std::int16_t LinkTypes[2] = {-1, -1}; // link types whose frames begin with this id

  bool HasParser() const noexcept { return Factory != nullptr; }
  bool IsSanitizeStop() const noexcept { return (Flags & pfSanitizeStop) != 0; }
  bool IsTunnel() const noexcept { return (Flags & pfTunnel) != 0; }
};

// The row of Id; for an id not in the table a row with level 7 and no parser.
const tParserTypeInfo &ParserTypeInfo(std::int32_t Id) noexcept;
// Every row, in table order.
std::span<const tParserTypeInfo> ParserTypeTable() noexcept;
// Name of a link type (pcap numbering), "" for one without a name here.
std::string LinkTypeName(std::uint32_t LinkType);

// The id that frames of LinkType begin with; ptRemainingPayload for link types without one.
std::int32_t ParserTypeOfLinkType(std::uint32_t LinkType) noexcept;
// The id that stands for Protocol; -1 for ppMPLS (its two ids share the member).
std::int32_t ParserTypeOfProtocol(tParsedProtocols Protocol) noexcept;

// Shorthands of the rows' columns.
inline std::int32_t LayerOfParserType(std::int32_t Id) noexcept { return ParserTypeInfo(Id).Level; }
inline bool HasParserFor(std::int32_t Id) noexcept { return ParserTypeInfo(Id).HasParser(); }
inline tLayerKind LayerKindOfParserType(std::int32_t Id) noexcept { return ParserTypeInfo(Id).Kind; }
