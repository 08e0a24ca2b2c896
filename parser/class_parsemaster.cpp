/*
 * Decodes one captured frame into a chain of protocol parsers and gathers the results for callers.
 * The constructors take a raw frame or a bare view, set the frame-dependent results and run
 * CreateParseList. For each layer it builds a parser in the arena from the type table row, checks
 * and parses it, and on success TakeOverResults copies addresses, ports, checksum results and the
 * loop state (priv_loop) that later layers' contexts read. Decoding ends on a failure, a stop rule
 * of the process mode, an id without a parser or a lack of progress. EndWithPayload and
 * AnalyseTrailer then split the rest into payload, padding and check sequence. Accessors count
 * layers and messages from 1.
 */
#include "parser/class_parsemaster.h"

#include <algorithm>
#include <exception>

#include "base/base_exceptions.h"
#include "base/class_logging.h"
#include "parser/class_parser_802dot11_radiotap.h"
#include "parser/class_parser_802dot11header.h"
#include "parser/class_parser_802dot1q.h"
#include "parser/class_parser_arp.h"
#include "parser/class_parser_ethernet.h"
#include "parser/class_parser_fabricpath.h"
#include "parser/class_parser_icmpv4.h"
#include "parser/class_parser_icmpv6.h"
#include "parser/class_parser_ipv4.h"
#include "parser/class_parser_ipv6.h"
#include "parser/class_parser_ipv6_fragmentationheader.h"
#include "parser/class_parser_juniper.h"
#include "parser/class_parser_linux_sll.h"
#include "parser/class_parser_llc.h"
#include "parser/class_parser_mpls.h"
#include "parser/class_parser_ppi.h"
#include "parser/class_parser_pppoe.h"
#include "parser/class_parser_tcp.h"
#include "parser/class_parser_udp.h"

namespace {

// A chain normally moves forward with every layer; a few parsers may name the next layer at
// their own offset once. More layers than this in a row without progress end the decoding.
constexpr int kMaxLayersWithoutProgress = 4;

} // namespace

// ---------------------------------------------------------------------------------------------
// Records

void tSocketLayerEntry::initialize() {
  // IPVersion 0 marks an entry that no IP layer has filled yet, which SocketEntryForIP relies on
  // to reuse it.
  IPVersion = 0;
  EthernetAddrPair.initialize();
  IPv4SocketPair.initialize();
  IPv6SocketPair.initialize();
  Layer4NextProtocol = l4Any;
}

// ---------------------------------------------------------------------------------------------
// Construction

static tParseFrameView ViewOfFrame(const tRawFrame &Frame) {
  tParseFrameView v;
  v.Data = Frame.Data();
  // Sizes are clamped to INT32_MAX to fit the signed fields. A frame without data gets capture
  // size 0 but keeps its wire size, so ResetResults counts it as truncated.
  v.CaptureSize = v.Data ? static_cast<std::int32_t>(std::min<std::uint32_t>(Frame.FrameSize(), INT32_MAX)) : 0;
  v.WireSize = static_cast<std::int32_t>(std::min<std::uint32_t>(Frame.WireSize(), INT32_MAX));
  v.LinkType = Frame.LinkType();
  v.FileFrameID = Frame.FileFrameID();
  v.TracefileID = Frame.TracefileID();
  return v;
}

tParseMaster::tParseMaster(const tRawFrame &Frame, tParseProcessMode ProcessMode)
    : priv_frame(&Frame), priv_view(ViewOfFrame(Frame)), priv_parsemode(ProcessMode) {
  ResetResults();
  CreateParseList();
}

tParseMaster::tParseMaster(const tRawFrame &Frame, tParseProcessMode ProcessMode,
                           const tDecodeSettingsList &DecodeSettings)
    : priv_frame(&Frame), priv_view(ViewOfFrame(Frame)), priv_parsemode(ProcessMode),
      priv_DecodeSettings(DecodeSettings) {
  ResetResults();
  // Set before CreateParseList, which may turn it on for an IPv6 fragment header or an IPv4
  // fragment.
  priv_IsFragment = false;
  CreateParseList();
}

tParseMaster::tParseMaster(const tParseFrameView &View, tParseProcessMode ProcessMode)
    : priv_frame(nullptr), priv_view(View), priv_parsemode(ProcessMode) {
  // A null data pointer or a negative size leaves an empty capture of size 0.
  if (!priv_view.Data || priv_view.CaptureSize < 0) priv_view.CaptureSize = 0;
  ResetResults();
  CreateParseList();
}

tParseMaster::~tParseMaster() {
  // Parsers are destroyed newest first by the arena.
  priv_ParseList.clear();
  priv_arena.clear();
  priv_frame = nullptr;
}

// Every result starts in its reset state through the member initialisers (counters and flags 0,
// lists empty, socket pairs reset, layer offsets (-1, -1), the check sequence taken as correct);
// what depends on the frame is set here.
void tParseMaster::ResetResults() {
  // For example, wire size 1514 and capture size 96 give truncatedby 1418; a capture as large as
  // the wire size or larger is not truncated.
  priv_IsTruncated = priv_view.WireSize > priv_view.CaptureSize;
  priv_truncatedby = priv_IsTruncated ? priv_view.WireSize - priv_view.CaptureSize : 0;
}

std::string tParseMaster::FrameText() const {
  return std::to_string(priv_view.FileFrameID) + " of file " + std::to_string(priv_view.TracefileID);
}

// ---------------------------------------------------------------------------------------------
// The decoding loop

std::int32_t tParseMaster::FirstLayerId() const noexcept {
  const tByteView frame(priv_view.Data, static_cast<std::size_t>(priv_view.CaptureSize));
  const std::int32_t id = ParserTypeOfLinkType(priv_view.LinkType);
  // An Ethernet link may carry FabricPath frames, told by their EtherType.
  if (id == ptEthernet && frame.u16(12) == ptFabricPath) return ptFabricPath;
  // Raw IP carries IPv4 or IPv6; the version nibble of the first byte tells which.
  if (id == ptIPv4 && priv_view.LinkType == 101 && (frame.u8(0) >> 4) == 6) return ptIPv6;
  return id;
}

void tParseMaster::CreateParseList() {
  const std::int32_t cap = priv_view.CaptureSize;

  std::int32_t id = FirstLayerId();
  std::int32_t offset = 0;
  // The first parser gets the anchor {0, 0} as its parent; afterwards each layer gets the anchor
  // of the layer before it.
  tProtocolAnchor previous{0, 0};
  int layersWithoutProgress = 0;

  for (;;) {
    // Ids without a parser end the chain.
    if (id == ptNoNextHeader) {
      // Whatever follows the last header is analysed as trailer (padding or check sequence) and
      // never counted as payload, so the payload length is 0.
      const std::int32_t rest = cap - offset;
      if (rest > 0) AnalyseTrailer(rest);
      priv_payloadoffset = offset;
      priv_payloadlength = 0;
      return;
    }
    const tParserTypeInfo &row = ParserTypeInfo(id);
    // An id that has a table row but no parser is kept in priv_undecodedid, and the bytes from its
    // offset on become payload.
    if (!row.HasParser()) {
      priv_undecodedid = id;
      EndWithPayload(offset);
      return;
    }

    tFrameParser *parser = nullptr;
    std::int32_t nextId = ptRemainingPayload;
    std::int32_t nextOffset = offset;
    try {
      // Each layer sees the capture and wire sizes cut to priv_loop.layerEnd, which a PPPoE
      // session may lower, together with the loop state that earlier layers gathered.
      const tParserContext context{priv_view.Data,
                                   offset,
                                   std::min(priv_view.CaptureSize, priv_loop.layerEnd),
                                   std::min(priv_view.WireSize, priv_loop.layerEnd),
                                   static_cast<std::int64_t>(priv_view.FileFrameID),
                                   priv_loop.ipPayloadLength,
                                   priv_loop.l4PayloadLength,
                                   priv_loop.lastFrameSubType,
                                   priv_loop.quotedIP,
                                   priv_loop.wlanFCSLength,
                                   priv_loop.wlanDataPad};
      // The factory builds the parser in priv_arena; the entry is appended only after the factory
      // returns, so a throwing factory leaves no entry.
      parser = row.Factory(priv_arena, context);
      // An IPv6 fragment header marks the frame as a fragment as soon as it is met.
      if (row.Kind == lkIPv6Fragment) priv_IsFragment = true;
      tParseEntry &entry = priv_ParseList.emplace_back();
      entry.Anchor = tProtocolAnchor{id, offset};
      entry.Parser = parser;
      parser->setParentAnchor(previous);
      previous = entry.Anchor;

      tParseResult result;
      if (parser->checkIsPlausible()) {
        result = parser->parse();
        if (parser->getDiagnosticMsgCount() > 0) CollectParserMessages(*parser, id);
      } else {
        result = prFailPlausibleCheck;
      }

      // prFailPayloadTruncated keeps the layer, since its header was read. Any other result
      // removes the entry, gives the parser's memory back, records priv_failedid and sets the id
      // to ptRemainingPayload. Because continue skips the offset update, the next pass ends
      // decoding with this layer's bytes as payload.
      if (result != prSuccess && result != prFailPayloadTruncated) {
        if (result == prFailInvalidValues)
          SEG_LOG_ERROR("Invalid values while parsing frame #" + FrameText());
        priv_ParseList.pop_back();
        // The parser being released is the newest allocation, which matches the arena's
        // newest-first order.
        priv_arena.releaseLast(parser);
        priv_failedid = id;
        id = ptRemainingPayload; // ends the loop with the rest as payload
        continue;
      }

      // Results are taken over only for kept layers and before the successor is read, because a
      // TCP or UDP successor is chosen from the ports stored here.
      TakeOverResults(priv_ParseList.back(), row);

      // Tunnel payload marking.
      const std::size_t n = priv_ParseList.size();
      // A layer that follows a tunnel layer or a tunnel payload is itself marked as tunnel
      // payload, so the mark passes on to every later layer. For example, after a tunnel layer at
      // position 3, the layers at positions 4 and 5 are both marked.
      if (n >= 2) {
        const tTunnelFlagSet &before = priv_ParseList[n - 2].TunnelFlags;
        if (before.contains(tfTunnelLayer) || before.contains(tfTunnelPayload))
          priv_ParseList[n - 1].TunnelFlags.include(tfTunnelPayload);
      }

      nextId = parser->NextAnchor().HeaderType;
      nextOffset = parser->NextAnchor().Offset;
      // TCP and UDP name their successor by port; the take-over has resolved it.
      if (nextId == ptChooseByPort && (row.Kind == lkTCP || row.Kind == lkUDP)) nextId = ProtocolFromPorts(id);

      // Stop rules.
      bool stop = false;
      const tParserTypeInfo &next = ParserTypeInfo(nextId);
      const std::int32_t nextLevel = next.Level;
      const std::uint8_t layer = parser->OSILayer();
      // ppmParseAll and ppmEdit never stop early. ppmSanitize stops before any successor the table
      // marks as a sanitize stop. The layer modes stop after a parser of their OSI layer once the
      // successor lies above that layer, and ppmUpToLayer4 still continues into a tunnel
      // successor.
      switch (priv_parsemode) {
      case ppmParseAll:
      case ppmEdit:
        break;
      case ppmSanitize:
        stop = next.IsSanitizeStop();
        break;
      case ppmUpToLayer2:
        stop = layer == 2 && nextLevel > 2;
        break;
      case ppmUpToLayer3:
        stop = layer == 3 && nextLevel > 3;
        break;
      case ppmUpToLayer4:
        stop = layer == 4 && nextLevel > 4 && !next.IsTunnel();
        break;
      }
      // A stop keeps the current layer; the next pass turns the rest of the frame into payload.
      if (stop) nextId = ptRemainingPayload;
    } catch (...) {
      SEG_LOG_ERROR("Exception triggered while parsing frame #" + FrameText());
      ++priv_ParseErrorCount;
      // The entry of the layer (when it was appended) stays; decoding ends with the bytes from
      // its offset as payload.
      EndWithPayload(offset);
      return;
    }

    // A parser must not lead backwards; a chain that stops advancing is ended.
    if (nextOffset < offset) nextOffset = offset;
    // With kMaxLayersWithoutProgress at 4, the fifth layer in a row that names its own offset ends
    // decoding, which bounds chains of parsers that keep pointing at the same offset.
    if (nextOffset == offset) {
      if (++layersWithoutProgress > kMaxLayersWithoutProgress) {
        EndWithPayload(offset);
        return;
      }
    } else {
      layersWithoutProgress = 0;
    }
    id = nextId;
    offset = nextOffset;
  }
}

void tParseMaster::EndWithPayload(std::int32_t Offset) {
  const std::int32_t cap = priv_view.CaptureSize;
  // For example, with capture 64, an IP datagram ending at 46 and a wire trailer of 18, all 18
  // bytes are analysed; with capture 50 only the 4 captured bytes are.
  std::int32_t trailer = [&] {
    // The trailer counted by the wire size can only be analysed as far as it was captured:
    // the bytes after the last IP datagram's end.
    std::int32_t t = priv_loop.trailerLength;
    if (t <= 0) return 0;
    if (priv_loop.ipDatagramEnd >= 0) {
      const std::int32_t captured = cap - priv_loop.ipDatagramEnd;
      if (captured < t) t = captured > 0 ? captured : 0;
    }
    if (t > cap) t = cap;
    return t;
  }();
  if (trailer > 0) {
    AnalyseTrailer(trailer);
  } else if (priv_loop.wlanFCSLength > 0 && priv_loop.ipDatagramEnd < 0 && Offset <= cap - priv_loop.wlanFCSLength) {
    // An 802.11 frame whose body is not decoded (protected, aggregated, not LLC/SNAP): the check
    // sequence the radiotap header announced ends it and is not payload.
    trailer = priv_loop.wlanFCSLength;
    AnalyseTrailer(trailer);
  }
  priv_payloadoffset = Offset;
  // Payload is everything between Offset and the trailer; for example, capture 64, Offset 54 and a
  // trailer of 6 give 4 payload bytes.
  priv_payloadlength = cap - Offset - trailer;
}

void tParseMaster::AnalyseTrailer(std::int32_t TrailerLength) {
  const std::int32_t cap = priv_view.CaptureSize;
  std::int32_t l = TrailerLength;
  if (l > cap) l = cap;
  if (l <= 0) return;
  // The trailer is the last l captured bytes, and priv_paddingoffset is where it starts.
  const tByteView trailer = tByteView(priv_view.Data, static_cast<std::size_t>(cap)).from(cap - l);
  priv_paddingoffset = cap - l;
  // Fewer than 4 bytes cannot hold a check sequence, so all of them are padding.
  if (l < 4) {
    priv_paddingbytecount = l;
    return;
  }
  const std::uint32_t lastFour = trailer.u32(l - 4);
  bool fcs = false;
  // The last four bytes count as a check sequence when the trailer is exactly 4 bytes long, or
  // when every byte before them is zero and they are not all zero. For example, 6 zero bytes
  // followed by 4 non-zero bytes give 6 padding bytes and a check sequence, while any non-zero
  // earlier byte makes all 10 bytes padding.
  if (l == 4) {
    fcs = true;
  } else {
    bool zeros = true;
    for (std::int32_t i = 0; i < l - 4; ++i)
      if (trailer.u8(i) != 0) {
        zeros = false;
        break;
      }
    fcs = zeros && lastFour != 0;
  }
  if (!fcs) {
    priv_paddingbytecount = l;
    return;
  }
  priv_containsfcs = true;
  priv_ethernetfcs = lastFour;
  priv_paddingbytecount = l - 4;
  // The check sequence covers the frame from its link header to the byte before the sequence.
  const tByteView frame(priv_view.Data, static_cast<std::size_t>(cap));
  auto crcMatches = [&](std::int32_t Start) {
    // Start must leave a covered range inside the frame before the last four bytes; otherwise
    // there is no match.
    if (!frame.has(Start, static_cast<std::int64_t>(cap) - 4 - Start)) return false;
    const tByteView covered = frame.sub(Start, cap - 4 - Start);
    // The computed CRC is byte-swapped before it is compared with the value that u32 read from the
    // trailer.
    return __builtin_bswap32(CalcCRC32(covered.data(), static_cast<std::int32_t>(covered.size()))) ==
           priv_ethernetfcs;
  };
  // Only these two link types are verified; for any other, priv_fcscorrect keeps its initial value
  // of correct.
  if (priv_view.LinkType == 1) {
    priv_fcscorrect = crcMatches(0);
  } else if (priv_view.LinkType == 127 && !priv_ParseList.empty()) {
    // After the radiotap header: the 802.11 frame starts where the first layer names its successor.
    priv_fcscorrect = crcMatches(priv_ParseList[0].Parser ? priv_ParseList[0].Parser->NextAnchor().Offset : 0);
  }
}

std::int32_t tParseMaster::ProtocolFromPorts(std::int32_t Layer4) const noexcept {
  // The ports come from the socket pair of the last IP version; without an IP layer both stay 0
  // and match no rule.
  std::uint16_t s = 0, d = 0;
  if (priv_lastIPLayerVersion == 4) {
    s = priv_IPv4SocketPair.Source.Port;
    d = priv_IPv4SocketPair.Destination.Port;
  } else if (priv_lastIPLayerVersion == 6) {
    s = priv_IPv6SocketPair.Source.Port;
    d = priv_IPv6SocketPair.Destination.Port;
  }
  const bool udp = Layer4 == ptUDP;
  std::int32_t id = ptRemainingPayload;
  // Every rule is tested and later matches overwrite earlier ones, so the last match wins; for
  // example, UDP from port 53 to port 4789 gives ptVXLAN. HSRP and NTP need both ports to match,
  // and NetFlow looks only at the destination.
  if (s == 53 || d == 53) id = ptDNS;
  if (s == 67 || d == 67) id = ptDHCPv4;
  if (s == 1985 && d == 1985) id = ptHSRP;
  if (s == 2152 || d == 2152) id = ptGTPv1;
  if (s == 5072 || d == 5072) id = ptAYIYA;
  // The remaining rules apply only to UDP, so TCP is decided by the shared rules above.
  if (udp) {
    if (s == 4789 || d == 4789) id = ptVXLAN;
    if (s == 6081 || d == 6081) id = ptGeneve;
    if (d == 2055 || d == 9996) id = ptNetFlow;
    if (s == 5247 || d == 5247) id = ptCAPWAP;
    if (s == 123 && d == 123) id = ptNTP;
    if (s == 37008 || d == 37008) id = ptTZSP;
  }
  return id;
}

void tParseMaster::CollectParserMessages(const tFrameParser &Parser, std::int32_t Id) {
  for (const tDiagnosticMsg &m : Parser.DiagnosticMessages()) {
    // Each copy is tagged with this layer's parser type and the frame number, the two fields a
    // parser's message leaves for the master.
    tDiagnosticMsg &copy = priv_diagnosticmsglist.emplace_back(m);
    copy.parsertype = Id;
    copy.frameindex = static_cast<std::int64_t>(priv_view.FileFrameID);
  }
}

// ---------------------------------------------------------------------------------------------
// Taking over a layer's results

void tParseMaster::RecordLayerOffsets(const tFrameParser &P) {
  // Levels 2 to 7 map to slots 0 to 5; a later layer of the same level overwrites the earlier one,
  // so an inner IP header replaces the outer one.
  const std::int32_t level = P.OSILayer();
  if (level < 2 || level > 7) return;
  priv_LayerOffsetList[static_cast<std::size_t>(level - 2)] =
      tLayerOffset{P.FrameOffset(), P.NextAnchor().Offset};
}

void tParseMaster::AppendSocketEntry() { priv_socketlayers.emplace_back(); }

tSocketLayerEntry &tParseMaster::SocketEntryForIP() {
  // Reuses the last entry when no IP layer has filled it yet, for example the one an Ethernet
  // layer opened; otherwise it appends a new one, so each IP layer gets its own entry.
  if (priv_socketlayers.empty() || priv_socketlayers.back().IPVersion != 0) AppendSocketEntry();
  return priv_socketlayers.back();
}

void tParseMaster::SetTunnelFlags(tTunnelFlags Kind) {
  const std::size_t n = priv_ParseList.size();
  // Requires at least one entry; the layer before the tunnel becomes its carrier, and any flags it
  // had are replaced.
  priv_ParseList[n - 1].TunnelFlags = tTunnelFlagSet{tfTunnelLayer, Kind};
  if (n >= 2) priv_ParseList[n - 2].TunnelFlags = tTunnelFlagSet{tfTunnelCarrier, Kind};
}

void tParseMaster::TakeOverResults(tParseEntry &Entry, const tParserTypeInfo &Row) {
  tFrameParser &p = *Entry.Parser;
  // Protocol membership and tunnel flags come from the type table row for every kept layer, before
  // the take-over for its kind.
  if (Row.Protocol != kNoProtocol) priv_parsedprotocolset.include(static_cast<tParsedProtocols>(Row.Protocol));
  if (Row.TunnelKind != kNoTunnel) SetTunnelFlags(static_cast<tTunnelFlags>(Row.TunnelKind));

  switch (Row.Kind) {
  case lkEthernet:
    TakeOverEthernet(static_cast<tEthernetParser &>(p));
    break;
  case lkLinuxSLL:
    TakeOverLinuxSLL(static_cast<tLinuxSLLParser &>(p));
    break;
  case lkVLAN:
    priv_VLANID = static_cast<std::uint16_t>(static_cast<t802dot1qParser &>(p).VLANID());
    ++priv_VLANCount;
    break;
  case lkIPv4:
    TakeOverIPv4(Entry, static_cast<tIPv4Parser &>(p));
    break;
  case lkIPv6:
    TakeOverIPv6(Entry, static_cast<tIPv6Parser &>(p));
    break;
  case lkTCP:
    TakeOverTCP(Entry, static_cast<tTCPParser &>(p));
    break;
  case lkUDP:
    TakeOverUDP(Entry, static_cast<tUDPParser &>(p));
    break;
  case lkICMPv4: {
    auto &icmp = static_cast<tICMPv4Parser &>(p);
    // The ICMPv4 checksum is computed over the header and payload words, with no pseudo-header.
    Entry.CRCWasCorrect = icmp.Checksum() == ICMPv4Checksum(icmp.HeaderAsWordBuffer(), icmp.PayloadAsWordBuffer());
    TakeOverICMP(p);
    break;
  }
  case lkICMPv6: {
    auto &icmp = static_cast<tICMPv6Parser &>(p);
    // The message words hold every byte of the message once; the payload view stays empty.
    if (priv_lastIPLayerVersion == 6)
      Entry.CRCWasCorrect =
          icmp.Checksum() == ICMPv6Checksum(priv_loop.pseudo6, icmp.HeaderAsWordBuffer(), tBufferWords{});
    TakeOverICMP(p);
    break;
  }
  case lkRadioTap:
    TakeOverRadioTap(static_cast<t802dot11RadioTapParser &>(p));
    break;
  case lkPPI: {
    // Like the radiotap flags, the PPI 802.11-Common field announces the check sequence.
    const std::int32_t cut = priv_view.WireSize - priv_view.CaptureSize;
    // Captured check-sequence bytes: all 4 when nothing was cut, 4 minus the cut when 1 to 3 bytes
    // were cut, and none otherwise; for example, a cut of 1 gives 3.
    priv_loop.wlanFCSLength = static_cast<tPPIParser &>(p).HasFCSAtEnd() ? (cut <= 0 ? 4 : (cut < 4 ? 4 - cut : 0)) : 0;
    break;
  }
  case lkPPPoESession: {
    // The PPP frame (and the IP packet in it) ends where the session header's length says.
    auto &pppoe = static_cast<tPPPoESessionParser &>(p);
    // layerEnd can only shrink, to 6 header bytes plus the session length. For example, a session
    // header at 14 with length 40 gives 60, which hides any padding after it from later layers.
    priv_loop.layerEnd = std::min(priv_loop.layerEnd, pppoe.FrameOffset() + 6 + pppoe.PayloadLength());
    break;
  }
  case lk802dot11Header:
    // The subtype reaches later layers through their context.
    priv_loop.lastFrameSubType = static_cast<t802dot11HeaderParser &>(p).FrameSubType();
    // The radiotap padding belongs to the frame right after the radiotap header, not to an
    // 802.11 frame carried further in (the check sequence does end the whole capture).
    priv_loop.wlanDataPad = false;
    break;
  case lkARP:
  case lkDNS:
  case lkDHCPv4:
  case lkHTTP:
  case lkRTPS:
    // These kinds only record their layer offsets.
    RecordLayerOffsets(p);
    break;
  default:
    break;
  }
}

void tParseMaster::TakeOverEthernet(const tEthernetParser &Eth) {
  // Every Ethernet layer opens a new socket entry, so an inner Ethernet frame in a tunnel gets its
  // own entry.
  AppendSocketEntry();
  priv_EthernetPair = Eth.EthernetAddressPair();
  priv_socketlayers.back().EthernetAddrPair = priv_EthernetPair;
  ++priv_EtherLayerCount;
  RecordLayerOffsets(Eth);
}

void tParseMaster::TakeOverLinuxSLL(const tLinuxSLLParser &SLL) {
  AppendSocketEntry();
  // The cooked header names one address: the destination of a frame sent to this host, the
  // source of one this host sent.
  const tMACAddress addr = SLL.MACAddress();
  tMACAddress zero;
  zero.initialize();
  // An all-zero address leaves the previous pair as it was. Otherwise the pair is reset and only
  // the side the packet type names is set; any other packet type leaves both sides reset.
  if (!(addr == zero)) {
    priv_EthernetPair.initialize();
    if (SLL.PacketType() == sptUnicastToUs)
      priv_EthernetPair.Destination = addr;
    else if (SLL.PacketType() == sptSentByUs)
      priv_EthernetPair.Source = addr;
  }
  priv_socketlayers.back().EthernetAddrPair = priv_EthernetPair;
  RecordLayerOffsets(SLL);
}

// The bytes the wire frame holds after an IP datagram of TotalLength starting at Offset: the
// trailer, which the master analyses at the end.
void tParseMaster::NoteIPDatagram(std::int32_t Offset, std::int64_t TotalLength, std::int32_t PayloadLength) {
  priv_loop.ipPayloadLength = PayloadLength;
  // The trailer is the wire bytes after the datagram; for example, wire size 60, offset 14 and
  // total length 40 give 6. The sum is computed in 64 bits because an IPv6 jumbogram's length may
  // be large.
  const std::int64_t t = static_cast<std::int64_t>(priv_view.WireSize) - Offset - TotalLength;
  priv_loop.trailerLength = t > 0 ? static_cast<std::int32_t>(t) : 0;
  priv_loop.ipDatagramEnd = static_cast<std::int32_t>(Offset + TotalLength);
  ++priv_IPLayerCount;
}

void tParseMaster::TakeOverIPv4(tParseEntry &Entry, const tIPv4Parser &IP) {
  tSocketLayerEntry &e = SocketEntryForIP();
  // The first IP version is set once. The last one changes with every IP layer and chooses the
  // socket pair and pseudo-header that TCP, UDP and ICMPv6 use.
  if (priv_firstIPLayerVersion == 0) priv_firstIPLayerVersion = 4;
  priv_lastIPLayerVersion = 4;
  priv_IPID = IP.Identification();
  priv_IPv4SocketPair.Source.IPAddress = IP.Source();
  priv_IPv4SocketPair.Destination.IPAddress = IP.Destination();
  priv_Layer4Protocol = IP.Protocol();
  e.IPVersion = 4;
  e.IPv4SocketPair = priv_IPv4SocketPair;
  e.IPv6SocketPair.initialize();
  NoteIPDatagram(Entry.Anchor.Offset, IP.TotalLength(),
                 std::max(0, std::min(IP.IPPayloadLength(), priv_loop.layerEnd - Entry.Anchor.Offset - IP.IHL())));
  // Kept for the TCP and UDP checksum checks of the layer that follows.
  priv_loop.pseudo4 = IP.PseudoHeader();
  Entry.CRCWasCorrect = IP.Checksum() == IPv4HeaderChecksum(IP.HeaderAsWordBuffer(), IP.IHL());
  // A later IPv4 layer overwrites the flag, whatever an earlier layer set it to.
  priv_IsFragment = IP.IsFragment();
  RecordLayerOffsets(IP);
}

void tParseMaster::TakeOverIPv6(tParseEntry &Entry, const tIPv6Parser &IP) {
  tSocketLayerEntry &e = SocketEntryForIP();
  if (priv_firstIPLayerVersion == 0) priv_firstIPLayerVersion = 6;
  priv_lastIPLayerVersion = 6;
  priv_IPv6SocketPair.Source.IPAddress = IP.Source();
  priv_IPv6SocketPair.Destination.IPAddress = IP.Destination();
  const std::uint8_t nh = IP.UpperLayerHeader();
  // Only 6, 17 and 58 (TCP, UDP, ICMPv6) are kept; any other upper-layer value becomes 0.
  priv_Layer4Protocol = (nh == 6 || nh == 17 || nh == 58) ? nh : 0;
  e.IPVersion = 6;
  e.IPv6SocketPair = priv_IPv6SocketPair;
  e.IPv4SocketPair.initialize();
  // The payload after the skipped hop-by-hop options; a jumbogram's length may exceed 16 bits.
  const std::int64_t payload = IP.DatagramPayloadLength();
  // For example, a payload length of 100 with 8 bytes of hop-by-hop options gives a datagram of
  // 140 bytes and an IP payload of 92, which is then cut to layerEnd.
  const std::int32_t headers = 40 + IP.HopByHopLength();
  NoteIPDatagram(Entry.Anchor.Offset, payload + 40,
                 static_cast<std::int32_t>(std::max<std::int64_t>(
                     0, std::min<std::int64_t>(payload + 40 - headers, priv_loop.layerEnd - Entry.Anchor.Offset - headers))));
  priv_loop.pseudo6 = IP.PseudoHeader();
  RecordLayerOffsets(IP);
}

void tParseMaster::TakeOverTCP(tParseEntry &Entry, const tTCPParser &TCP) {
  // The layer 4 payload is the IP payload minus this header; it goes into the next layer's
  // context.
  priv_loop.l4PayloadLength = priv_loop.ipPayloadLength - TCP.LayerSize();
  TakeOverPorts(TCP.SourcePort(), TCP.DestinationPort(), l4TCP);
  // The checksum is verified only after an IP layer; without one, CRCWasCorrect keeps its default.
  if (priv_lastIPLayerVersion == 4)
    Entry.CRCWasCorrect = TCP.Checksum() == TCPChecksumIPv4(priv_loop.pseudo4, TCP.TCPSectionAsWordBuffer());
  else if (priv_lastIPLayerVersion == 6)
    Entry.CRCWasCorrect = TCP.Checksum() == TCPChecksumIPv6(priv_loop.pseudo6, TCP.TCPSectionAsWordBuffer());
  priv_TCPSequenceNo = TCP.SequenceNumber();
  priv_TCPAcknowledgeNo = TCP.AcknowledgeNumber();
  priv_TCPFlags = TCP.Flags();
  priv_TCPPayloadLength = TCP.PayloadLength();
  RecordLayerOffsets(TCP);
}

void tParseMaster::TakeOverUDP(tParseEntry &Entry, const tUDPParser &UDP) {
  priv_loop.l4PayloadLength = priv_loop.ipPayloadLength - UDP.LayerSize();
  TakeOverPorts(UDP.SourcePort(), UDP.DestinationPort(), l4UDP);
  if (priv_lastIPLayerVersion == 4)
    Entry.CRCWasCorrect = UDP.Checksum() == UDPChecksumIPv4(priv_loop.pseudo4, UDP.UDPSectionAsWordBuffer());
  else if (priv_lastIPLayerVersion == 6)
    Entry.CRCWasCorrect = UDP.Checksum() == UDPChecksumIPv6(priv_loop.pseudo6, UDP.UDPSectionAsWordBuffer());
  RecordLayerOffsets(UDP);
}

// An ICMP message: the layers after it are the quoted packet.
void tParseMaster::TakeOverICMP(const tFrameParser &ICMP) {
  if (!priv_socketlayers.empty()) priv_socketlayers.back().Layer4NextProtocol = l4ICMP;
  // Tells the following layers, through their context, that they decode a quoted packet.
  priv_loop.quotedIP = true;
  RecordLayerOffsets(ICMP);
}

void tParseMaster::TakeOverRadioTap(const t802dot11RadioTapParser &RT) {
  // The flags field tells the layers after it whether the 802.11 frame ends in a check sequence
  // (only its captured bytes count) and whether the 802.11 header is padded.
  const std::int32_t cut = priv_view.WireSize - priv_view.CaptureSize;
  priv_loop.wlanFCSLength = RT.HasFCSAtEnd() ? (cut <= 0 ? 4 : (cut < 4 ? 4 - cut : 0)) : 0;
  priv_loop.wlanDataPad = RT.HasDataPad();
}

void tParseMaster::TakeOverPorts(std::uint16_t SourcePort, std::uint16_t DestinationPort,
                                 tLayer4Protocol Layer4) {
  if (priv_lastIPLayerVersion == 4) {
    priv_IPv4SocketPair.Source.Port = SourcePort;
    priv_IPv4SocketPair.Destination.Port = DestinationPort;
  } else if (priv_lastIPLayerVersion == 6) {
    priv_IPv6SocketPair.Source.Port = SourcePort;
    priv_IPv6SocketPair.Destination.Port = DestinationPort;
  }
  // Without a socket entry, only the frame-level pair receives the ports and no tuple is recorded.
  if (priv_socketlayers.empty()) return;
  tSocketLayerEntry &e = priv_socketlayers.back();
  if (e.IPVersion == 4) {
    e.IPv4SocketPair.Source.Port = SourcePort;
    e.IPv4SocketPair.Destination.Port = DestinationPort;
    // One tuple is recorded per TCP or UDP layer, built from the socket entry of the IP layer it
    // follows.
    priv_tuples.emplace_back().initialize(e.IPv4SocketPair, Layer4);
  } else if (e.IPVersion == 6) {
    e.IPv6SocketPair.Source.Port = SourcePort;
    e.IPv6SocketPair.Destination.Port = DestinationPort;
    priv_tuples.emplace_back().initialize(e.IPv6SocketPair, Layer4);
  }
  e.Layer4NextProtocol = Layer4;
}

// ---------------------------------------------------------------------------------------------
// Accessors

std::int32_t tParseMaster::getParserTypeByIndex(std::int32_t Index) const noexcept {
  // Indexes count from 1; an index out of range gives ptInvalidIndex.
  if (Index < 1 || Index > ParserCount()) return ptInvalidIndex;
  return priv_ParseList[static_cast<std::size_t>(Index - 1)].Anchor.HeaderType;
}

tFrameParser *tParseMaster::getParserByIndex(std::int32_t Index) const noexcept {
  if (Index < 1 || Index > ParserCount()) return nullptr;
  return priv_ParseList[static_cast<std::size_t>(Index - 1)].Parser;
}

bool tParseMaster::getParserCRCOkayByIndex(std::int32_t Index) const noexcept {
  if (Index < 1 || Index > ParserCount()) return false;
  return priv_ParseList[static_cast<std::size_t>(Index - 1)].CRCWasCorrect;
}

tParseEntry tParseMaster::getParserParseInfoByIndex(std::int32_t Index) const noexcept {
  if (Index < 1 || Index > ParserCount()) return tParseEntry{};
  return priv_ParseList[static_cast<std::size_t>(Index - 1)];
}

tFrameParser *tParseMaster::getParserByProtocol(tParsedProtocols Protocol, std::uint8_t Occurrence) const {
  // Returns early when the protocol was never seen; a protocol without a parser type raises an
  // exception instead of returning null.
  if (priv_ParseList.empty() || !priv_parsedprotocolset.contains(Protocol)) return nullptr;
  const std::int32_t id = ParserTypeOfProtocol(Protocol);
  if (id < 0) throw Exception("Error: Can't find parser ID (tParseMaster.getParserByProtocol)");
  // Occurrence 0 is taken as 1; occurrence 2, for example, returns the second parser of that type
  // in chain order.
  const unsigned wanted = Occurrence == 0 ? 1u : Occurrence;
  unsigned seen = 0;
  for (const tParseEntry &e : priv_ParseList)
    if (e.Anchor.HeaderType == id && ++seen == wanted) return e.Parser;
  return nullptr;
}

tDiagnosticMsg tParseMaster::getDiagnosticMsg(std::int32_t Index) const {
  if (Index < 1 || Index > getDiagnosticMsgCount()) return tDiagnosticMsg{};
  return priv_diagnosticmsglist[static_cast<std::size_t>(Index - 1)];
}

tLayerOffset tParseMaster::LayerOffsetAt(std::int32_t Level) const noexcept {
  if (Level < 2 || Level > 7) return tLayerOffset{};
  return priv_LayerOffsetList[static_cast<std::size_t>(Level - 2)];
}

tFrameChunk tParseMaster::RemainingPayloadCopy() const {
  tFrameChunk c;
  // Copies only when the range lies fully inside the capture; otherwise the chunk stays empty.
  if (priv_payloadlength > 0 && priv_payloadoffset >= 0 &&
      priv_payloadoffset + priv_payloadlength <= priv_view.CaptureSize)
    c.copyFrom(priv_view.Data + priv_payloadoffset, priv_payloadlength);
  return c;
}

tFrameChunk tParseMaster::PaddingByteCopy() const {
  tFrameChunk c;
  if (priv_paddingbytecount > 0 && priv_paddingoffset >= 0 &&
      priv_paddingoffset + priv_paddingbytecount <= priv_view.CaptureSize)
    c.copyFrom(priv_view.Data + priv_paddingoffset, priv_paddingbytecount);
  return c;
}

std::string tParseMaster::VLANIDsAsString() const {
  if (priv_VLANCount <= 0) return {};
  // A single tag uses the stored id directly, without a lookup.
  if (priv_VLANCount == 1) return std::to_string(priv_VLANID);
  std::string out;
  // With several tags, each occurrence is looked up in chain order and the ids are joined with
  // '-', for example 100-200; the count stops at 255 so it fits the 8-bit occurrence parameter.
  for (std::int32_t k = 1; k <= priv_VLANCount && k <= 255; ++k) {
    const tFrameParser *p = getParserByProtocol(ppVLANTag, static_cast<std::uint8_t>(k));
    if (!p) continue;
    if (!out.empty()) out += '-';
    out += std::to_string(static_cast<const t802dot1qParser *>(p)->VLANID());
  }
  return out;
}

std::int32_t tParseMaster::ComplexityRating() const noexcept {
  const std::int32_t n = ParserCount();
  // Two or fewer layers rate 0. Ethernet, then IPv4 or ptIPv6inIP, then TCP or UDP rates 1; a
  // three-layer chain of any other kind rates 0. The same pattern with one VLAN tag after Ethernet
  // rates 2, and everything else rates 10.
  if (n <= 2) return 0;
  const std::int32_t e1 = getParserTypeByIndex(1), e2 = getParserTypeByIndex(2),
                     e3 = getParserTypeByIndex(3);
  if (e1 == ptEthernet && (e2 == ptIPv4 || e2 == ptIPv6inIP) && (e3 == ptTCP || e3 == ptUDP)) return 1;
  if (n <= 3) return 0;
  const std::int32_t e4 = getParserTypeByIndex(4);
  if (e1 == ptEthernet && e2 == ptVLAN && (e3 == ptIPv4 || e3 == ptIPv6inIP) && (e4 == ptTCP || e4 == ptUDP))
    return 2;
  return 10;
}
