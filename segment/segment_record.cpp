// The segment record's own operations: resetting its parts, taking the values of a decoded TCP
// header, finding a reported duplicate (D-SACK) block, and telling which side sent a segment.
#include "segment/segment_record.h"

#include "parser/class_parser_tcp.h"

#include <algorithm>

// FragmentOffset is left as it stands, so a caller reusing the record keeps the previous segment's
// offset unless it sets that field itself.
void tIPHeaderDetails::initialize() {
  Identification = 0;
  TTL = 0;
  Checksum = 0;
  Flags.clear();
  HasICMP = false;
  ICMPType = 0;
  ICMPCode = 0;
}

// Assigning a value-initialized record resets every field to its member initializer, so
// Scalefactor returns to (0, 1), not to zero.
void tTCPSegmentValues::initialize() { *this = tTCPSegmentValues{}; }

bool FromClient(const tIPAddress &Source, const tIPAddress &Destination, const tIPAddress &Client,
                std::uint16_t SourcePort, std::int32_t ClientPort) {
  return Source == Client && (Destination != Client || ClientPort < 0 || SourcePort == ClientPort);
}

bool SentByPairSource(const tIPSocketPair &Pair, const tTCPSegment &Seg) {
  // Equal ports, such as both 443, cannot tell the sides apart, so the segment's source address is
  // compared with the pair's instead.
  if (Seg.TCP.SourcePort != Seg.TCP.DestinationPort) return Seg.TCP.SourcePort == Pair.Source.Port;
  tIPAddress Source;
  // Any version other than 4 takes its address from the IPv6 pair.
  if (Seg.Tuple.IPVersion == 4)
    Source.initialize(Seg.Tuple.IPv4SocketPair.Source.IPAddress);
  else
    Source.initialize(Seg.Tuple.IPv6SocketPair.Source.IPAddress);
  return Source == Pair.Source.IPAddress;
}

void tTCPSegmentValues::initialize(const tTCPParser &Parser) {
  SequenceNumber = Parser.SequenceNumber();
  AcknowledgeNumber = Parser.AcknowledgeNumber();
  NextExpectedSequenceNumber = Parser.NextExpectedSequenceNumber();
  Flags = Parser.Flags();
  TCPOptionsSet = Parser.TCPOptionsSet();
  Scalefactor = Parser.Scalefactor();
  Timestamp = Parser.Timestamp();
  PayloadLength = Parser.PayloadLength();
  SourcePort = Parser.SourcePort();
  DestinationPort = Parser.DestinationPort();
  WindowSize = Parser.WindowSize();
  UrgentPointer = Parser.UrgentPointer();
  MSS = Parser.MSS();
  Checksum = Parser.Checksum();
  isSYNPacket = Parser.isSYNPacket();
  HeaderCut = Parser.HeaderWasTruncated();
  const std::int32_t blocks = Parser.SACKRangeCount();
  // The call still runs with no SACK blocks, because this overload does not reset the record and
  // would otherwise keep the previous segment's SACK and D-SACK fields.
  if (blocks == 0) {
    TakeSACKBlocks(0, {}, {});
    return;
  }
  const tTCPSequenceEdges first = Parser.SACKRange(0);
  // With one block, the zero-edged second block is never read, since TakeSACKBlocks only looks at
  // it when Count > 1.
  const tTCPSequenceEdges second = blocks > 1 ? Parser.SACKRange(1) : tTCPSequenceEdges{};
  TakeSACKBlocks(blocks, {first.leftEdge.Value, first.rightEdge.Value},
                 {second.leftEdge.Value, second.rightEdge.Value});
}

void tTCPSegmentValues::TakeSACKBlocks(std::int32_t Count, tSACKBlock First, tSACKBlock Second) {
  HasDSACK = false;
  DSACKLeft = DSACKRight = 0;
  SACKBlocks = 0;
  SACKLeft = SACKRight = 0;
  // SACK blocks count only on segments carrying ACK; otherwise the fields stay cleared.
  if (Count <= 0 || !Flags.contains(tcpACK)) return;
  SACKBlocks = static_cast<std::uint8_t>(std::min(Count, 255));
  SACKLeft = First.Left;
  SACKRight = First.Right;
  const auto before = [](std::uint32_t a, std::uint32_t b) { return !SequenceAfter(a, b); }; // a <= b
  const std::uint32_t left = First.Left, right = First.Right;
  // Example: ACK 1000 and first block [500, 700): 700 is not after 1000, so it is a D-SACK; an
  // empty block (left == right) never is.
  bool duplicate = left != right && before(right, AcknowledgeNumber.Value);
  if (!duplicate && Count > 1)
    duplicate = left != right && before(Second.Left, left) && before(right, Second.Right);
  if (duplicate) {
    HasDSACK = true;
    DSACKLeft = left;
    DSACKRight = right;
  }
}
