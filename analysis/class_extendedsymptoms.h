// The extended symptoms (--extended-symptoms): the symptoms that follow a connection's sequence
// and acknowledgement streams segment by segment, as packet analysers do (duplicate ACKs,
// out-of-order arrivals, segments the capture missed, keep-alives), and a few that look at the IP
// layer (incrementing IP identifications, strange source addresses, true checksum errors) or at
// the handshake (a half-open connection reset, a SYN repeated with another sequence number).
//
// The engine hands every segment of pass 1 to Segment once the state machine has written the
// connection's state for it; the symptoms are added to that state. What is kept per connection
// lives here, in a table indexed by the connection's creation number, so connections carry
// nothing extra when the option is off.
//
// Each direction is followed by the side that sends it, named by the flow's socket pair (the
// sender of the flow's first segment is direction 0), so an exchange of the client and server
// roles does not mix the two streams up.
#pragma once

#include "base/definition_tcp_conversationstate.h"

#include <cstdint>
#include <deque>

class tTCPFlow;
struct tTCPSegment;

// What is followed of one direction of a connection: 32 bytes.
struct tExtendedDirection {
  std::uint32_t NextSeq = 0;   // highest sequence number sent plus one (SYN and FIN count one)
  std::uint32_t LastAck = 0;   // acknowledgement number of the last segment with ACK
  std::uint32_t EndOfLast = 0; // end of the last segment that carried data, SYN or FIN
  std::uint32_t GapStart = 0;  // the last gap found in this direction: [GapStart, GapEnd)
  std::uint32_t GapEnd = 0;
  std::uint32_t NextSeqTimeUs = 0; // capture time (microseconds, modulo 2^32) NextSeq last grew
  std::uint16_t Window = 0;        // window field of the last segment
  std::uint16_t LastIPID = 0;
  std::uint8_t DupAcks = 0;        // duplicate ACKs in a row (saturates at 255)
  std::uint8_t IPIDSteps = 0;      // IP identification increments in a row (saturates at 255)
  std::uint8_t Flags = 0;          // the fl* bits below
};

// The state of one connection: both directions, 64 bytes.
struct tExtendedConnection {
  tExtendedDirection Dir[2];
};

class tExtendedSymptoms {
public:
  // Bits of tExtendedDirection::Flags.
  static constexpr std::uint8_t flHaveNext = 1;      // NextSeq is known
  static constexpr std::uint8_t flHaveAck = 2;       // LastAck is known
  static constexpr std::uint8_t flHaveGap = 4;       // GapStart and GapEnd hold a gap
  static constexpr std::uint8_t flHaveEnd = 8;       // EndOfLast is known
  static constexpr std::uint8_t flHaveIPID = 16;     // LastIPID is known (IPv4 only)
  static constexpr std::uint8_t flIPIDBroken = 32;   // a step that was no increment was seen
  static constexpr std::uint8_t flSourceChecked = 64;

  // IP identifications count as incrementing when each differs from the previous one of the same
  // sender by 1 to this many (modulo 2^16: a counter shared by the host's other traffic still
  // increments, a random or constant identification does not).
  static constexpr std::uint16_t kMaxIPIDStep = 1024;
  // Without a handshake round-trip time, a segment below the next expected sequence that arrives
  // within this time of the segment that set it is out of order rather than retransmitted.
  static constexpr std::uint32_t kDefaultReorderWindowUs = 3000;

  // Analyses Segment, which the state machine has just accounted to the connection Flow (with
  // its state State, not yet stored in the flow), and adds the extended symptoms it shows to
  // State.
  void Segment(const tTCPFlow &Flow, tTCPBasicConversationState &State, const tTCPSegment &Seg);

  // The kept state of the connection with creation number Index (from 1), or nullptr.
  const tExtendedConnection *Connection(std::int32_t Index) const;
  std::size_t ConnectionCount() const { return priv_Connections.size(); }
  // Forgets the connection with number Index: a later connection given the number starts afresh.
  void Forget(std::int32_t Index);

private:
  // [creation number - 1]; a deque grows in blocks, without a vector's spare capacity of up to
  // the whole table.
  std::deque<tExtendedConnection> priv_Connections;
  double priv_LastDateTime = -1.0;    // the date-time last converted ...
  std::int64_t priv_LastSecondsUs = 0; // ... and its value in microseconds
};
