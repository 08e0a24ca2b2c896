// Retransmissions per direction of every connection: segments that carry sequence numbers the
// capture already saw in that direction, the payload bytes they repeat, and of them the fast
// retransmissions (sent at the sequence number the peer asked for with three or more duplicate
// ACKs) and the spurious ones (data the peer had already acknowledged, or a retransmission the
// peer then reported as received twice with a D-SACK block, RFC 2883); the bytes never seen
// (holes in a direction's sequence space that no later segment filled, and data the peer
// acknowledged beyond the last segment captured); and the longest time each side advertised a
// zero window; and the segments the capture recorded twice (the same IP packet seen again a moment
// later: a span port fed from two places, a capture on two interfaces of one path), which are
// neither retransmissions nor new data.
//
// What a direction has seen is one interval [Base, High) of sequence numbers minus a short list
// of holes. Nothing is kept per segment. The engine hands every segment of pass 1 to Segment;
// the per-connection record lives here, in a table indexed by the connection's creation number
// (52 bytes a connection). A connection gets a second record, with its counters and holes, only
// when a retransmission, a hole or a zero window appears in it.
//
// Directions are named by the flow's socket pair (the sender of the flow's first segment is
// direction 0); Counts maps them to the client and the server at the end.
#pragma once

#include "base/base_structures.h"

#include <cstdint>
#include <deque>
#include <vector>

class tTCPFlow;
struct tTCPSegment;
struct tTCPSegmentValues;
struct tTCPBasicConversationState;

// What a segment was found to be.
enum class tRetransmissionKind : std::uint8_t {
  None,           // new data, a hole filled, a keep-alive, a probe, a pure ACK or a reset
  Retransmission, // repeats sequence numbers already seen, neither of the two below
  Fast,           // starts where the peer's three or more duplicate ACKs point
  Spurious,       // all of its data had been acknowledged by the peer already
  CaptureDuplicate // the sender's previous segment captured a second time, not sent again
};

// The results of one direction.
struct tDirectionRetransmissions {
  std::int64_t Segments = 0;       // retransmitted segments (Fast and Spurious included)
  std::int64_t Bytes = 0;          // payload bytes of them that had been seen before
  std::int64_t Fast = 0;           // fast retransmissions
  std::int64_t Spurious = 0;       // spurious retransmissions
  std::int64_t SYNFIN = 0;         // of them, segments whose SYN or FIN had been seen before
  std::int64_t NeverSeenBytes = 0; // bytes in holes never filled and acknowledged but unseen
  // Holes given up by the cap (their bytes count as never seen): while it is not 0, Bytes and
  // NeverSeenBytes are approximate (a hole given up and filled later counts as retransmitted).
  std::int64_t UntrackedHoles = 0;
  std::int64_t CaptureDuplicates = 0; // segments captured twice (not counted as retransmissions)
  std::int64_t ZeroWindowNs = 0;   // longest time this side advertised a zero window
  bool ZeroWindowAtEnd = false;    // the window was still zero at the connection's last segment
};

// Both directions named by role.
struct tConnectionRetransmissions {
  tDirectionRetransmissions Client;
  tDirectionRetransmissions Server;
};

// The inline record of one direction: 32 bytes.
struct tRetransmissionDirection {
  std::uint32_t Base = 0;    // lowest sequence number seen
  std::uint32_t High = 0;    // highest sequence number seen plus one (SYN and FIN count one)
  std::uint32_t HighTimeUs = 0; // capture time (microseconds, modulo 2^32) High last grew
  std::uint32_t LastAck = 0; // acknowledgement number of the last segment with ACK
  std::uint32_t MaxAck = 0;  // highest acknowledgement number sent
  std::uint32_t LastPrint = 0;  // fingerprint of the last segment (see flHavePrint)
  std::uint32_t LastTimeUs = 0; // its capture time (microseconds, modulo 2^32)
  std::uint16_t Window = 0;  // window field of the last segment
  std::uint8_t DupAcks = 0;  // duplicate ACKs in a row (saturates at 255)
  std::uint8_t Flags = 0;    // tRetransmissions::fl* bits
};

// The inline record of one connection: 68 bytes.
struct tRetransmissionConnection {
  tRetransmissionDirection Dir[2];
  std::uint32_t Extra = 0; // 1 + index of its second record; 0 when it has none
};

// Where the outputs find the retransmission results of a run's connections: one tracker, or the
// trackers of several analysis shards.
class tRetransmissionCounts {
public:
  virtual ~tRetransmissionCounts() = default;
  // The results of the connection Flow, by role.
  virtual tConnectionRetransmissions Counts(const tTCPFlow &Flow) const = 0;
};

class tRetransmissions final : public tRetransmissionCounts {
public:
  static constexpr std::uint8_t flHaveSeq = 1;  // Base and High are known
  static constexpr std::uint8_t flHaveAck = 2;  // LastAck and MaxAck are known
  static constexpr std::uint8_t flHaveWin = 4;  // Window is known
  static constexpr std::uint8_t flSYNBase = 8;  // Base is the SYN's: nothing lies below it
  // The peer answered this side's run of duplicate ACKs with a fast retransmission already: a
  // further copy within the same run came after a timeout (RFC 5681 3.2 retransmits fast once).
  static constexpr std::uint8_t flFastAnswered = 16;
  static constexpr std::uint8_t flHavePrint = 32; // LastPrint and LastTimeUs are known
  // The peer sent a segment since this side's last one.
  static constexpr std::uint8_t flPeerSentSince = 64;
  // Holes kept per direction; a further hole gives up the oldest. The list grows only in the
  // connections that need it (8 bytes a hole; every hole takes a segment to open).
  static constexpr std::size_t kMaxHoles = 4096;
  // A segment equal to the sender's previous one, with the same non-zero IPv4 identification,
  // this soon after it is that packet captured again: a retransmission by a real stack gets a
  // new identification, and no retransmission timer fires this soon (Linux's minimum RTO is
  // 200 ms, RFC 6298 asks for one second).
  static constexpr std::uint32_t kCaptureDuplicateUs = 200'000;
  // Sequence numbers further below High than this are no longer followed (holes there are given
  // up): serial number arithmetic stays unambiguous over sequence wrap-arounds.
  static constexpr std::uint32_t kMaxSpan = 1u << 30;
  // Duplicate ACKs that make the retransmission they ask for a fast one (RFC 5681 3.2).
  static constexpr std::uint8_t kFastDupAcks = 3;
  // A segment that only fills a hole is out of order when it comes within the handshake's
  // round-trip time (this without one) of the segment that opened the hole; later, it is the
  // retransmission of a segment lost before the capture point.
  static constexpr std::uint32_t kDefaultReorderWindowUs = 3000;

  // Follows one segment of pass 1 of the connection Flow; returns what it was.
  tRetransmissionKind Segment(const tTCPFlow &Flow, const tTCPSegment &Seg);
  // The same for a caller that numbers the connections it follows itself (from 1).
  tRetransmissionKind Segment(const tTCPFlow &Flow, const tTCPSegment &Seg, std::int32_t Index);

  // The results of the connection by its socket pair's directions (0: from its first socket).
  // Zero-window times run to LastTime when the window was still zero (pass the time of the
  // connection's last segment).
  tDirectionRetransmissions Direction(std::int32_t Index, int Dir, const tFrameTimeStamp &LastTime) const;
  // The results of the connection Flow, by role.
  tConnectionRetransmissions Counts(const tTCPFlow &Flow) const override;

  const tRetransmissionConnection *Connection(std::int32_t Index) const;
  std::size_t ConnectionCount() const { return priv_Connections.size(); }
  // Forgets the connection with number Index, its second record included (kept for the next
  // connection that needs one): a later connection given the number starts afresh.
  void Forget(std::int32_t Index);
  // Connections with a second record.
  std::size_t ExtraCount() const { return priv_Extras.size(); }

  // Whether the first socket of the flow's pair is the client.
  static bool PairSourceIsClient(const tTCPFlow &Flow);

private:
  struct tHole {
    std::uint32_t Start, End; // [Start, End)
  };
  struct tExtraDirection {
    std::int64_t Segments = 0, Bytes = 0, Fast = 0, Spurious = 0, SYNFIN = 0;
    std::int64_t DroppedBytes = 0, DroppedHoles = 0; // holes given up
    std::int64_t CaptureDuplicates = 0;
    // Bytes never seen in the sequence spaces the direction has left (a SYN began a new one).
    std::int64_t EarlierNeverSeenBytes = 0;
    tFrameTimeStamp ZeroSince;                        // start of the open zero-window period
    tFrameTimeStamp ZeroLast;                         // the last segment of the open period
    bool ZeroOpen = false;                            // the window is zero since ZeroSince
    std::int64_t LongestZeroNs = 0;
    // The last retransmission not found spurious, [RexmitStart, RexmitEnd): a D-SACK block of the
    // peer that covers part of it makes it spurious.
    std::uint32_t RexmitStart = 0, RexmitEnd = 0;
    bool RexmitOpen = false;
    std::vector<tHole> Holes; // in sequence order
  };
  struct tExtra {
    tExtraDirection Dir[2];
  };

  tExtra &ExtraOf(tRetransmissionConnection &C);
  const tExtra *ExtraOf(const tRetransmissionConnection &C) const;
  // The capture time in microseconds, modulo 2^32.
  std::uint32_t NowUs(const tFrameTimeStamp &Time);
  // Sequence numbers of [Lo, Hi) that the direction has seen (Lo and Hi within [Base, High]).
  static std::uint32_t SeenWithin(const tRetransmissionDirection &D, const tExtraDirection *X,
                                  std::uint32_t Lo, std::uint32_t Hi);
  static void AddHole(tExtraDirection &X, std::uint32_t Start, std::uint32_t End);
  static void FillHoles(tExtraDirection &X, std::uint32_t Start, std::uint32_t End);
  static void DropHolesBelow(tExtraDirection &X, std::uint32_t Base);
  // The holes of X that may overlap [Lo, ...): the first whose end lies above Lo (holes are
  // disjoint and in sequence order, within one span of kMaxSpan).
  static std::size_t FirstHoleEndingAfter(const tExtraDirection &X, std::uint32_t Lo);
  // Whether the segment, with fingerprint Print at NowUs, is the sender's previous segment
  // captured again.
  static bool IsCaptureDuplicate(const tTCPFlow &Flow, const tTCPSegment &Seg, const tRetransmissionDirection &D,
                                 std::uint32_t Print, std::uint32_t NowUs);
  // Whether the SYN V of direction d of the connection C begins another sequence space than the
  // one the direction has been followed in (a new connection on the same sockets).
  static bool BeginsNewSpace(const tRetransmissionConnection &C, int d, const tTCPSegmentValues &V);
  // Direction d of C starts over with the SYN V, captured at NowUs: what both directions kept of
  // the old space (the holes and the bytes acknowledged but unseen, which stay counted; the
  // acknowledgements, duplicate ACKs and windows, which mean nothing in the new one) is left
  // behind. The peer's direction keeps its own sequence numbers only when V acknowledges one of
  // them (the SYN/ACK answering a SYN that began the new space there already).
  void BeginNewSpace(tRetransmissionConnection &C, int d, const tTCPSegmentValues &V, std::uint32_t NowUs);
  // Counts the bytes direction d of C never saw in its sequence space so far (its holes, and what
  // its peer acknowledged beyond them) as never seen, and forgets the holes.
  void CloseSequenceSpace(tRetransmissionConnection &C, int d);
  // Forgets what direction d of C sent in its old connection: sequence numbers, acknowledgements
  // and window (an open zero-window period ends at its last segment); Acknowledgements only:
  // just those.
  void ForgetDirection(tRetransmissionConnection &C, int d, bool AcknowledgementsOnly);
  // The sequence numbers of the segment V of direction d of the connection C, captured at NowUs
  // (no reset, and no copy of the sender's previous segment): holes, and what a segment below
  // the highest sequence number seen repeats.
  tRetransmissionKind FollowSequence(const tTCPFlow &Flow, tRetransmissionConnection &C, int d,
                                     const tTCPSegmentValues &V, std::uint32_t NowUs);

  std::deque<tRetransmissionConnection> priv_Connections; // [creation number - 1]
  std::deque<tExtra> priv_Extras;
  std::vector<std::uint32_t> priv_FreeExtras; // numbers of second records forgotten
  double priv_LastDateTime = -1.0;
  std::int64_t priv_LastSecondsUs = 0;
};
