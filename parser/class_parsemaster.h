// The parse master decodes one frame: it runs the chain of protocol-layer parsers over the
// frame's captured bytes from the link layer upwards and keeps the results (the parsers in layer
// order with their anchors, checksum verdicts and tunnel roles, the protocols found, a summary of
// addresses, ports and TCP header values, one socket entry per IP layer, the remaining payload,
// padding and frame check sequence, and the diagnostic messages of all parsers).
//
// One master is made per frame and all decoding happens in its constructor. The frame must
// outlive the master: the parsers, the remaining payload and the padding refer to the frame's
// bytes in place. Decoding does not allocate on the heap for the usual frames: parsers are built
// in the master's arena and the lists keep their first entries inline.
#pragma once

#include <array>
#include <new>
#include <type_traits>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/base_checksums.h"
#include "base/base_enumset.h"
#include "base/base_structures.h"
#include "base/class_rawframe.h"
#include "base/definition_ip_addresses.h"
#include "base/base_5tuple.h"
#include "base/definition_tcp_structures.h"
#include "parser/class_parser_baseclass.h"
#include "parser/definition_parser_ids.h"

enum tParseProcessMode : std::uint8_t {
  ppmParseAll,
  ppmSanitize,
  ppmEdit,
  ppmUpToLayer2,
  ppmUpToLayer3,
  ppmUpToLayer4
};

// One decoded layer.
struct tParseEntry {
  tProtocolAnchor Anchor;
  tFrameParser *Parser = nullptr; // owned by the master
  bool CRCWasCorrect = false;     // checksum verdict (IPv4, TCP, UDP, ICMPv4, ICMPv6 only)
  tTunnelFlagSet TunnelFlags;
};

// One IP layer (and each Ethernet or Linux cooked layer, which opens one).
struct tSocketLayerEntry {
  std::uint8_t IPVersion = 0;
  tMACAddressPair EthernetAddrPair;
  tIPv4SocketPair IPv4SocketPair;
  tIPv6SocketPair IPv6SocketPair;
  tLayer4Protocol Layer4NextProtocol = l4Any;

  void initialize();
};

// Start offset and next-layer offset of the last layer recorded for one layer level.
struct tLayerOffset {
  std::int32_t StartOffset = -1;
  std::int32_t NextLayerOffset = -1;
};
// Indexed by layer level 2 to 7 (use LayerOffsetAt or index level - 2).
using tLayerOffsetList = std::array<tLayerOffset, 6>;

enum tDecodeScope : std::uint8_t { psSource, psDestination, psBoth };
struct tDecodeSetting {
  std::uint16_t Port = 0;
  tDecodeScope PortScope = psBoth;
  tIPv4Address Node4;
  tIPv6Address Node6;
};
using tDecodeSettingsList = std::vector<tDecodeSetting>;

// What the master needs of a frame. Made from a tRawFrame, or directly (fuzzing, benchmarks).
struct tParseFrameView {
  const std::uint8_t *Data = nullptr;
  std::int32_t CaptureSize = 0;
  std::int32_t WireSize = 0;
  std::uint32_t LinkType = 1;
  std::uint64_t FileFrameID = 0;
  std::int32_t TracefileID = 0;
};

// A list that keeps its first N entries inside the object and moves to the heap beyond them.
// For trivially copyable, trivially destructible entries; the inline storage is not initialised
// until an entry is stored, so an empty list costs nothing to make.
template <typename T, std::size_t N> class tInlineList {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
  tInlineList() noexcept {}
  tInlineList(const tInlineList &) = delete;
  tInlineList &operator=(const tInlineList &) = delete;

  std::size_t size() const noexcept { return priv_size; }
  bool empty() const noexcept { return priv_size == 0; }
  T *data() noexcept { return priv_onheap ? priv_heap.data() : inlineData(); }
  const T *data() const noexcept {
    return priv_onheap ? priv_heap.data() : const_cast<tInlineList *>(this)->inlineData();
  }
  T &operator[](std::size_t i) noexcept { return data()[i]; }
  const T &operator[](std::size_t i) const noexcept { return data()[i]; }
  T &back() noexcept { return data()[priv_size - 1]; }
  T *begin() noexcept { return data(); }
  T *end() noexcept { return data() + priv_size; }
  const T *begin() const noexcept { return data(); }
  const T *end() const noexcept { return data() + priv_size; }
  std::span<const T> span() const noexcept { return {data(), priv_size}; }
  void push_back(const T &v) {
    if (!priv_onheap) {
      if (priv_size < N) {
        ::new (static_cast<void *>(inlineData() + priv_size)) T(v);
        ++priv_size;
        return;
      }
      priv_heap.reserve(4 * N);
      priv_heap.assign(inlineData(), inlineData() + N);
      priv_onheap = true;
    }
    priv_heap.push_back(v);
    ++priv_size;
  }
  // Appends a default-constructed entry, built in place, and returns it.
  T &emplace_back() {
    if (!priv_onheap && priv_size < N) {
      T *p = ::new (static_cast<void *>(inlineData() + priv_size)) T();
      ++priv_size;
      return *p;
    }
    push_back(T{});
    return back();
  }
  void pop_back() noexcept {
    if (priv_size == 0) return;
    --priv_size;
    if (priv_onheap) priv_heap.pop_back();
  }
  void clear() noexcept {
    priv_size = 0;
    priv_heap.clear();
    priv_onheap = false;
  }

private:
  T *inlineData() noexcept { return std::launder(reinterpret_cast<T *>(priv_raw)); }
  alignas(T) unsigned char priv_raw[N * sizeof(T)];
  std::vector<T> priv_heap;
  std::size_t priv_size = 0;
  bool priv_onheap = false;
};

class tEthernetParser;
class tLinuxSLLParser;
class tIPv4Parser;
class tIPv6Parser;
class tTCPParser;
class tUDPParser;
class t802dot11RadioTapParser;

class tParseMaster {
public:
  // Decodes Frame in ProcessMode; the master is complete when the constructor returns. The frame
  // must outlive the master.
  tParseMaster(const tRawFrame &Frame, tParseProcessMode ProcessMode);
  // The same, keeping a copy of the decode settings (stored only).
  tParseMaster(const tRawFrame &Frame, tParseProcessMode ProcessMode,
               const tDecodeSettingsList &DecodeSettings);
  // Decodes bytes that are not held by a tRawFrame; FrameToParse is then nullptr.
  tParseMaster(const tParseFrameView &View, tParseProcessMode ProcessMode);
  ~tParseMaster();
  tParseMaster(const tParseMaster &) = delete;
  tParseMaster &operator=(const tParseMaster &) = delete;

  const tRawFrame *FrameToParse() const noexcept { return priv_frame; }
  void setFrameToParse(const tRawFrame *Frame) noexcept { priv_frame = Frame; }

  // ---- The parser list, indexed from 1 ----
  std::int32_t ParserCount() const noexcept { return static_cast<std::int32_t>(priv_ParseList.size()); }
  std::int32_t GetParserCount() const noexcept { return ParserCount(); }
  // Anchor.HeaderType of entry Index; ptInvalidIndex (0xFFFFF) outside 1..count.
  std::int32_t getParserTypeByIndex(std::int32_t Index) const noexcept;
  tFrameParser *getParserByIndex(std::int32_t Index) const noexcept;
  bool getParserCRCOkayByIndex(std::int32_t Index) const noexcept;
  // A copy of entry Index; an all-zero entry outside 1..count.
  tParseEntry getParserParseInfoByIndex(std::int32_t Index) const noexcept;
  // The Occurrence-th parser (from 1; 0 counts as 1) whose id is the protocol's id, or nullptr.
  // Raises for ppMPLS, which has no single id.
  tFrameParser *getParserByProtocol(tParsedProtocols Protocol, std::uint8_t Occurrence) const;

  // ---- Diagnostic messages of all parsers, indexed from 1 ----
  std::int32_t getDiagnosticMsgCount() const noexcept {
    return static_cast<std::int32_t>(priv_diagnosticmsglist.size());
  }
  tDiagnosticMsg getDiagnosticMsg(std::int32_t Index) const;
  void clearDiagnosticMsgList() noexcept { priv_diagnosticmsglist.clear(); }
  const tDiagnosticMsgList &DiagnosticMessages() const noexcept { return priv_diagnosticmsglist; }

  // ---- Results ----
  std::int32_t ParserErrorCount() const noexcept { return priv_ParseErrorCount; }
  tParseProcessMode ParseMode() const noexcept { return priv_parsemode; }
  const tDecodeSettingsList &DecodeSettings() const noexcept { return priv_DecodeSettings; }
  tParsedProtocolSet ParsedProtocols() const noexcept { return priv_parsedprotocolset; }
  const tLayerOffsetList &LayerOffsetList() const noexcept { return priv_LayerOffsetList; }
  // The entry of layer level 2..7; (-1, -1) for any other level.
  tLayerOffset LayerOffsetAt(std::int32_t Level) const noexcept;

  bool HasRemainingPayload() const noexcept { return priv_payloadlength > 0; }
  // Captured size - payload start - trailer length; may be 0 or negative.
  std::int32_t RemainingPayloadLen() const noexcept { return priv_payloadlength; }
  // Offset of the remaining payload in the frame's bytes.
  std::int32_t RemainingPayloadOffset() const noexcept { return priv_payloadoffset; }
  // A new chunk holding a copy of the remaining payload (empty when there is none).
  tFrameChunk RemainingPayloadCopy() const;
  // A new chunk holding a copy of the padding bytes.
  tFrameChunk PaddingByteCopy() const;
  std::int32_t PaddingByteCount() const noexcept { return priv_paddingbytecount; }
  bool HasEthernetFCS() const noexcept { return priv_containsfcs; }
  std::uint32_t EthernetFCS() const noexcept { return priv_ethernetfcs; }
  bool EthernetFSCCorrect() const noexcept { return priv_fcscorrect; }

  std::int32_t EtherLayerCount() const noexcept { return priv_EtherLayerCount; }
  std::int32_t VLANCount() const noexcept { return priv_VLANCount; }
  std::int32_t IPLayerCount() const noexcept { return priv_IPLayerCount; }
  std::span<const tSocketLayerEntry> IPLayers() const noexcept { return priv_socketlayers.span(); }
  std::span<const t5Tuple> Tuples() const noexcept { return priv_tuples.span(); }
  const tMACAddressPair &MACAddressPair() const noexcept { return priv_EthernetPair; }
  std::uint16_t VLANID() const noexcept { return priv_VLANID; }
  std::string VLANIDsAsString() const;
  const tIPv4SocketPair &IPv4SocketPair() const noexcept { return priv_IPv4SocketPair; }
  const tIPv6SocketPair &IPv6SocketPair() const noexcept { return priv_IPv6SocketPair; }
  std::uint8_t FirstIPLayerVersion() const noexcept { return priv_firstIPLayerVersion; }
  std::uint8_t LastIPLayerVersion() const noexcept { return priv_lastIPLayerVersion; }
  std::uint16_t Identification() const noexcept { return priv_IPID; }
  std::uint8_t Layer4Protocol() const noexcept { return priv_Layer4Protocol; }
  const tTCPSequence &TCPSequenceNo() const noexcept { return priv_TCPSequenceNo; }
  const tTCPSequence &TCPAcknowledgeNo() const noexcept { return priv_TCPAcknowledgeNo; }
  std::int32_t TCPPayloadLength() const noexcept { return priv_TCPPayloadLength; }
  tTCPFlagSet TCPFlags() const noexcept { return priv_TCPFlags; }
  bool IsFragment() const noexcept { return priv_IsFragment; }
  bool IsTruncated() const noexcept { return priv_IsTruncated; }
  // The id the decoding stopped at because no parser decodes it (an EtherType, a protocol
  // number), or ptNone when it stopped for any other reason.
  std::int32_t UndecodedLayerId() const noexcept { return priv_undecodedid; }
  // The id of the layer whose parser refused it (too short, implausible, invalid), or ptNone.
  std::int32_t FailedLayerId() const noexcept { return priv_failedid; }
  std::int32_t TruncatedByteCount() const noexcept { return priv_truncatedby; }
  std::int32_t ComplexityRating() const noexcept;

  // ---- The id table (parser/definition_parser_ids), by its columns ----
  // Layer level of an id, used by the stop rules; 7 for ids not in the table.
  static std::int32_t LayerOfParserType(std::int32_t Id) noexcept { return ::LayerOfParserType(Id); }
  // True for the ids the master has a parser for in this build.
  static bool HasParserFor(std::int32_t Id) noexcept { return ::HasParserFor(Id); }
  static bool IsSanitizeStop(std::int32_t Id) noexcept { return ParserTypeInfo(Id).IsSanitizeStop(); }
  static bool IsTunnelType(std::int32_t Id) noexcept { return ParserTypeInfo(Id).IsTunnel(); }
  // Parser type id of a protocol of the set; -1 for ppMPLS, which has none.
  static std::int32_t ParserTypeOfProtocol(tParsedProtocols Protocol) noexcept {
    return ::ParserTypeOfProtocol(Protocol);
  }

private:
  void ResetResults();
  void CreateParseList();
  // The id of the frame's first layer, from its link type and, where one link type carries
  // several kinds of first layer, its first bytes.
  std::int32_t FirstLayerId() const noexcept;
  // Takes a decoded layer's results into the master (the entry is the last of the list).
  void TakeOverResults(tParseEntry &Entry, const tParserTypeInfo &Row);
  // The take-over of each kind of layer with results of its own.
  void TakeOverEthernet(const tEthernetParser &Eth);
  void TakeOverLinuxSLL(const tLinuxSLLParser &SLL);
  void TakeOverIPv4(tParseEntry &Entry, const tIPv4Parser &IP);
  void TakeOverIPv6(tParseEntry &Entry, const tIPv6Parser &IP);
  void TakeOverTCP(tParseEntry &Entry, const tTCPParser &TCP);
  void TakeOverUDP(tParseEntry &Entry, const tUDPParser &UDP);
  void TakeOverICMP(const tFrameParser &ICMP);
  void TakeOverRadioTap(const t802dot11RadioTapParser &RT);
  void NoteIPDatagram(std::int32_t Offset, std::int64_t TotalLength, std::int32_t PayloadLength);
  void SetTunnelFlags(tTunnelFlags Kind);
  // Ports of a TCP or UDP layer into the summary pair and the current socket entry, with the
  // entry's 5-tuple.
  void TakeOverPorts(std::uint16_t SourcePort, std::uint16_t DestinationPort, tLayer4Protocol Layer4);
  void RecordLayerOffsets(const tFrameParser &P);
  tSocketLayerEntry &SocketEntryForIP();
  void AppendSocketEntry();
  void AnalyseTrailer(std::int32_t TrailerLength);
  void EndWithPayload(std::int32_t Offset);
  std::int32_t ProtocolFromPorts(std::int32_t Layer4) const noexcept;
  void CollectParserMessages(const tFrameParser &Parser, std::int32_t Id);
  std::string FrameText() const;

  const tRawFrame *priv_frame = nullptr;
  tParseFrameView priv_view;
  tParserArena priv_arena;
  tInlineList<tParseEntry, 16> priv_ParseList;
  std::int32_t priv_ParseErrorCount = 0;
  tParseProcessMode priv_parsemode = ppmUpToLayer4;
  tDecodeSettingsList priv_DecodeSettings;
  tParsedProtocolSet priv_parsedprotocolset;
  tLayerOffsetList priv_LayerOffsetList;
  tInlineList<tSocketLayerEntry, 4> priv_socketlayers;
  tInlineList<t5Tuple, 2> priv_tuples;
  tMACAddressPair priv_EthernetPair;
  std::uint16_t priv_VLANID = 0;
  std::uint8_t priv_firstIPLayerVersion = 0;
  std::uint8_t priv_lastIPLayerVersion = 0;
  tIPv4SocketPair priv_IPv4SocketPair;
  tIPv6SocketPair priv_IPv6SocketPair;
  std::uint16_t priv_IPID = 0;
  std::uint8_t priv_Layer4Protocol = 0;
  tTCPFlagSet priv_TCPFlags;
  tTCPSequence priv_TCPSequenceNo;
  tTCPSequence priv_TCPAcknowledgeNo;
  std::int32_t priv_TCPPayloadLength = 0;
  bool priv_IsFragment = false;
  std::int32_t priv_EtherLayerCount = 0;
  std::int32_t priv_VLANCount = 0;
  std::int32_t priv_IPLayerCount = 0;
  // The remaining payload and the padding stay in the frame; copies are made on request.
  std::int32_t priv_payloadoffset = 0;
  std::int32_t priv_payloadlength = 0;
  std::int32_t priv_paddingoffset = 0;
  std::int32_t priv_paddingbytecount = 0;
  bool priv_containsfcs = false;
  std::uint32_t priv_ethernetfcs = 0;
  bool priv_fcscorrect = true;
  bool priv_IsTruncated = false;
  std::int32_t priv_truncatedby = 0;
  std::int32_t priv_undecodedid = 0xFFFFF; // ptNone
  std::int32_t priv_failedid = 0xFFFFF;
  tDiagnosticMsgList priv_diagnosticmsglist;

  // State of the decoding loop that the take-over step updates.
  struct tLoopState {
    std::int32_t trailerLength = 0;    // T: bytes after the last IP datagram on the wire
    std::int32_t ipDatagramEnd = -1;   // offset just past the last IP datagram
    std::int32_t ipPayloadLength = 0;  // of the last IP layer
    std::int32_t l4PayloadLength = 0;  // of the last TCP or UDP layer
    std::uint8_t lastFrameSubType = 0; // of the last 802.11 header
    bool quotedIP = false;             // an ICMP message was met: IPv4 headers are quotes
    std::int32_t wlanFCSLength = 0;    // check sequence bytes captured at the end of an 802.11 frame
    bool wlanDataPad = false;          // the 802.11 header is padded to a multiple of four bytes
    std::int32_t layerEnd = INT32_MAX; // a layer's own length field ends what it carries (PPPoE)
    tIPv4PseudoHeader pseudo4;
    tIPv6PseudoHeader pseudo6;
  } priv_loop;
};
