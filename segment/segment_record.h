// The record of one TCP segment as the analysis sees it (tTCPSegment): the values gathered from
// its decoded frame (link-layer anchor, 5-tuple, TCP header values, IP header values, frame time
// and position, checksum verdict), and the rules that tell which side of a connection sent it.
// The decoders (segment_decoding.h) fill it from frames, the record codec
// (segment_recordcodec.h) writes it to work files and reads it back; tests and other callers can
// build it directly.
#pragma once

#include "base/base_5tuple.h"
#include "base/base_structures.h"
#include "base/definition_ip_addresses.h"
#include "base/definition_tcp_structures.h"

#include <cstdint>

class tTCPParser;

// IP header values of a segment that the analysis keeps.
struct tIPHeaderDetails {
  std::uint16_t Identification = 0; // IPv4 identification; 0 for IPv6
  std::uint8_t TTL = 0;             // IPv4 TTL or IPv6 hop limit
  std::uint16_t Checksum = 0;       // IPv4 header checksum
  tEnumSet<tIPFlag, 4> Flags;       // IPv4 flags (the IPv4 parser's tIPFlagSet); empty for IPv6
  std::uint16_t FragmentOffset = 0;
  bool HasICMP = false;
  std::uint8_t ICMPType = 0;
  std::uint8_t ICMPCode = 0;

  // Everything but FragmentOffset to zero or empty.
  void initialize();
};

// Verdict on the TCP checksum of a segment.
inline constexpr std::uint8_t crcUnverified = 0; // the frame was cut short by the capture
inline constexpr std::uint8_t crcWrong = 1;
inline constexpr std::uint8_t crcCorrect = 2;

// The TCP header values the state machine reads.
struct tTCPSegmentValues {
  tTCPSequence SequenceNumber;
  tTCPSequence AcknowledgeNumber;
  tTCPSequence NextExpectedSequenceNumber; // sequence + payload length, + 1 with SYN or FIN
  tTCPFlagSet Flags;
  tTCPOptionSet TCPOptionsSet;
  tTCPScaleFactorOption Scalefactor{0, 1}; // (0, 1) when the segment has no window-scale option
  tTCPTimeStampOption Timestamp;           // (0, 0) without the timestamp option
  std::int32_t PayloadLength = 0;
  std::uint16_t SourcePort = 0;
  std::uint16_t DestinationPort = 0;
  std::uint16_t WindowSize = 0; // unscaled window field
  std::uint16_t UrgentPointer = 0;
  std::uint16_t MSS = 0; // 0 without the MSS option
  std::uint16_t Checksum = 0; // the checksum field: the same segment bytes give the same value
  bool isSYNPacket = false; // SYN and no flag other than SYN, ECN, CWR and NS
  // The capture cut the fixed header short (its snap length ended inside it): only the fields
  // whose bytes were captured hold values (the ports at least, or there is no segment); every
  // other field reads 0 and means nothing.
  bool HeaderCut = false;
  // The first SACK block when it reports data received twice (a D-SACK, RFC 2883 section 4): it
  // lies below the acknowledgement number, or inside the second block.
  bool HasDSACK = false;
  std::uint32_t DSACKLeft = 0;  // [DSACKLeft, DSACKRight)
  std::uint32_t DSACKRight = 0;
  // The first block of the segment's last SACK option, the most recent one the receiver reports
  // (RFC 2018 section 4); SACKBlocks is the option's number of blocks, 0 without SACK. Drawn by
  // the page's graphs; the analysis reads the D-SACK fields above.
  std::uint8_t SACKBlocks = 0;
  std::uint32_t SACKLeft = 0, SACKRight = 0;

  void initialize();
  // The values of a decoded TCP layer.
  void initialize(const tTCPParser &Parser);

  // Sets the D-SACK fields from the segment's last SACK option: its number of blocks and the
  // edges of its first two (the second only read when Count > 1). AcknowledgeNumber and Flags
  // must be set already.
  struct tSACKBlock {
    std::uint32_t Left = 0, Right = 0;
  };
  void TakeSACKBlocks(std::int32_t Count, tSACKBlock First, tSACKBlock Second);
};

// One TCP segment as the analysis sees it.
struct tTCPSegment {
  tConversationAnchor Anchor; // link-layer context; InterfaceID is the frame's interface index
  t5Tuple Tuple;              // addresses and ports in the segment's direction
  tTCPSegmentValues TCP;
  tIPHeaderDetails IPDetails;
  tFrameTimeStamp FrameTimestamp;
  tFileFrameLocation FrameLocation;
  std::uint8_t CRCState = crcUnverified; // crcUnverified, crcWrong or crcCorrect
  // The segment's number among those DecodeSegments found in its frame (0 for the first; 255
  // for the 256th and any after it).
  std::uint8_t FrameSegment = 0;
  // A checksum whose verification was left for later (DecodeCommonFrame with DeferChecksum):
  // CRCState holds the verdict only once ResolveSegmentChecksum has run. The section stays in the
  // frame's bytes, which must still be readable then.
  bool ChecksumPending = false;
  std::uint16_t PendingChecksum = 0;  // the segment's checksum field
  std::uint16_t PendingPseudoSum = 0; // sum of the pseudo header
  std::int32_t PendingSectionLength = 0;
  const std::uint8_t *PendingSection = nullptr;
  // The key of Anchor and Tuple for the conversation manager, made with the segment by
  // DecodeSegments (on the decoding thread, see SetSegmentLookup); the analysis engine makes it
  // for a segment without one.
  tTCPBaseTupleLookup Lookup;
  bool HasLookup = false;
};

// Whether a segment from Source to Destination comes from the client: its source is the client's
// address and, when both sides share that address (two sockets of one host), its source port is
// the client's port (ClientPort, -1 while it is not known).
bool FromClient(const tIPAddress &Source, const tIPAddress &Destination, const tIPAddress &Client,
                std::uint16_t SourcePort, std::int32_t ClientPort);

// Whether the segment is sent by the source socket of Pair, a flow's socket pair (whose source
// sent the flow's first segment). The ports tell the two sides apart unless they are equal.
bool SentByPairSource(const tIPSocketPair &Pair, const tTCPSegment &Seg);
