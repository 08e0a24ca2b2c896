/*
 * Implements the TCP value types declared in the header. Sequence ranges grow and shrink by
 * segments and report which edge moved. A scale-factor option turns a shift count into the
 * multiplier that a window applies to the 16-bit window field. A flow summary is seeded from a
 * first segment. Header flag bits become a flag set through two lookup tables built at compile
 * time, and next-sequence and window checks use the extended sequence operators, so results carry
 * a wrap count instead of wrapping modulo 2^32.
 */
#include "base/definition_tcp_structures.h"

#include "base/base_exceptions.h"

// The colon keeps keys of different pairs apart: wrap 1 with value 23 gives "1:23", while wrap 12
// with value 3 gives "12:3".
std::string tTCPSequence::DictionaryKey() const {
  return std::to_string(WrapCount) + ":" + std::to_string(Value);
}

// ---------------------------------------------------------------------------------------------
// Sequence ranges.

void tTCPSequenceEdges::initialize() {
  // Both edges become 0:0 and Index 0, which is the same state shrink leaves behind when it
  // empties the range.
  leftEdge.initialize();
  rightEdge.initialize();
  Span = 0;
  Index = 0;
}

// Makes an empty range at one position: leftEdge equals rightEdge, so SequenceIsInside holds for
// that position alone.
void tTCPSequenceEdges::initialize(const tTCPSequence &initialSequence, std::int64_t initialIndex) {
  leftEdge = initialSequence;
  rightEdge = initialSequence;
  Span = 0;
  Index = initialIndex;
}

void tTCPSequenceEdges::initialize(const tTCPSequence &initialSequence, std::uint32_t segmentLength,
                                   std::int64_t initialIndex) {
  leftEdge = initialSequence;
  // rightEdge is the first position after the segment: 1000 with length 500 gives [1000, 1500] and
  // Span 500, matching the edge difference expand computes.
  rightEdge = initialSequence + segmentLength;
  Span = segmentLength;
  Index = initialIndex;
}

tSequenceModificationResult tTCPSequenceEdges::expand(const tTCPSequence &sequence,
                                                      std::uint32_t segmentLength, bool allowGaps,
                                                      std::int64_t updateIndex) {
  // Span is the width before this call's change: edges [1000, 2000] give Span 1000 whatever the
  // branches below do.
  Span = rightEdge - leftEdge;
  const tTCPSequence end = sequence + segmentLength;
  tSequenceModificationResult result;
  // Starting before leftEdge, a segment that reaches past leftEdge overlaps the range and moves
  // it. With [1000, 2000], sequence 900 and length 200 end at 1100, so leftEdge becomes 900;
  // length 1200 ends at 2100 and moves both edges.
  if (sequence < leftEdge) {
    if (end > leftEdge) {
      leftEdge = sequence;
      result = smrLeftEdgeChanged;
      if (end > rightEdge) {
        rightEdge = end;
        result = smrBothEdgesChanged;
      }
    } else if (allowGaps) {
      // Reached when end <= leftEdge, e.g. sequence 500 with length 100 ends at 600. Only leftEdge
      // moves, so the range then includes the uncovered positions between 600 and 1000.
      leftEdge = sequence;
      result = smrLeftEdgeChangedWithGap;
    } else {
      result = smrIgnored;
    }
  } else if (sequence > rightEdge) {
    // A sequence equal to rightEdge counts as adjacent and falls to the next case. With [1000,
    // 2000], sequence 2500 with length 100 moves rightEdge to 2600.
    if (allowGaps) {
      rightEdge = end;
      result = smrRightEdgeChangedWithGap;
    } else {
      result = smrIgnored;
    }
  } else if (end > rightEdge) {
    rightEdge = end;
    result = smrRightEdgeChanged;
  } else {
    result = smrNoEdgeChange;
  }
  // Index is replaced on every outcome, smrIgnored included; a value of 0 or less keeps the old
  // Index.
  if (updateIndex > 0) Index = updateIndex;
  return result;
}

tSequenceModificationResult tTCPSequenceEdges::shrink(const tTCPSequence &sequence,
                                                      std::uint32_t segmentLength,
                                                      bool /*allowGaps*/,
                                                      std::int64_t /*updateIndex*/) {
  // Only a range whose edges are crossed can have a sequence on both sides of it.
  if (sequence < leftEdge && sequence > rightEdge) return smrSequenceOutsideSpan;
  // Only a segment flush with an edge moves that edge; one strictly inside the range leaves it
  // whole. Span is not recomputed on the edge-moving paths.
  const tTCPSequence end = sequence + segmentLength;
  if (sequence == leftEdge) {
    // A segment covering exactly leftEdge to rightEdge empties the range, which is reset to 0:0
    // with Index 0.
    if (end == rightEdge) {
      initialize();
      return smrEmptyRange;
    }
    // [1000, 2000] with sequence 1000 and length 300 gives leftEdge 1300.
    leftEdge = end;
    return smrLeftEdgeChanged;
  }
  if (end == rightEdge) {
    // [1000, 2000] with sequence 1700 and length 300 ends at 2000, so rightEdge becomes 1699, one
    // before the removed segment's start.
    rightEdge = sequence - 1;
    return smrRightEdgeChanged;
  }
  return smrNoEdgeChange;
}

// ---------------------------------------------------------------------------------------------
// Windows.

void tTCPScaleFactorOption::initialize(std::int32_t factor) {
  ShiftCount = factor;
  // The range check keeps the shift below 64, where shifting a 64-bit value is defined. Factor 14
  // gives 16384; factor 40 gives 0 after truncation to 32 bits.
  Multiplier = (factor < 0 || factor > 63)
                   ? 0
                   : static_cast<std::int32_t>(static_cast<std::uint32_t>(1ull << factor));
}

void tTCPWindow::initialize() {
  // Returns ScaleFactor to ShiftCount -1 and Multiplier 1, so a later UpdateWindow counts the raw
  // field value.
  ScaleFactor.initialize();
  BaseSequence.initialize();
  TCPWindowValue = 0;
  CurrentSize = 0;
}

void tTCPWindow::initialize(std::int32_t factor) {
  initialize();
  // The reset runs before the check, so a rejected factor leaves the window already reset.
  SEG_ASSERT(factor >= 0 && factor <= 14, "");
  ScaleFactor.initialize(factor);
}

void tTCPWindow::initialize(const tTCPScaleFactorOption &tcpWindowScaling,
                            const tTCPSequence &sequence, std::uint16_t tcpWindow) {
  // Copies the whole option, Multiplier included; UpdateWindow writes the other three fields, so
  // every field is set.
  ScaleFactor = tcpWindowScaling;
  UpdateWindow(sequence, tcpWindow);
}

void tTCPWindow::UpdateWindow(const tTCPSequence &sequence, std::uint16_t tcpWindow) {
  // Example: Multiplier 128 (shift 7) with field 512 gives CurrentSize 65536; without a scale
  // option, Multiplier 1 leaves 512.
  TCPWindowValue = tcpWindow;
  BaseSequence = sequence;
  // 32-bit product, wrapping as the window field of a hostile segment may demand.
  CurrentSize = static_cast<std::int32_t>(static_cast<std::uint32_t>(ScaleFactor.Multiplier) *
                                          std::uint32_t{tcpWindow});
}

// ---------------------------------------------------------------------------------------------
// Flow summary.

void tTCPFlowState::initialize() {
  // Resets every field, SackRanges included; WindowMultiplier -1 marks the multiplier as not yet
  // known.
  InitialSeq.initialize();
  NextExpectedSeq.initialize();
  LowestSeq.initialize();
  HighestSeq.initialize();
  LastSeq.initialize();
  MaxSegmentSize = 0;
  LastWindow = 0;
  WindowMultiplier = -1;
  LastScaledWindow = 0;
  TotalSegmentBytes = 0;
  PacketCount = 0;
  AcknowledgedTo = 0;
  SackRanges.clear();
  BytesInFlight = 0;
  Timestamp.initialize();
  Location = slUnknown;
}

void tTCPFlowState::initialize(const tTCPSequence &sequence, std::uint32_t segmentLen,
                               std::uint32_t winSize, const tTCPFlagSet &flags,
                               std::uint32_t /*partnerACK*/) {
  // SYN and FIN each take one sequence position: sequence 1000 with length 0 and SYN gives 1001.
  NextExpectedSeq = NextSequenceAfterSegment(sequence, segmentLen, flags);
  // With SYN, the segment's own sequence is the initial one; otherwise the position before it is
  // used, so 5000 gives 4999 with the same wrap count.
  if (flags.contains(tcpSYN))
    InitialSeq = sequence;
  else if (sequence.Value > 0)
    InitialSeq = sequence - 1;
  else
    InitialSeq.Value = 0xFFFFFFFFu; // the wrap count of InitialSeq stays as it was
  // Lowest, highest and last sequence all start at the first segment's sequence.
  LowestSeq = sequence;
  HighestSeq = sequence;
  LastSeq = sequence;
  LastWindow = winSize;
  WindowMultiplier = -1;
  MaxSegmentSize = 0;
  // The first segment counts once, and its length starts both the byte total and the bytes in
  // flight.
  TotalSegmentBytes = segmentLen;
  PacketCount = 1;
  AcknowledgedTo = 0;
  BytesInFlight = static_cast<std::int32_t>(segmentLen);
  Timestamp.initialize();
  Location = slUnknown;
}

// ---------------------------------------------------------------------------------------------
// Functions.

namespace {

// The flag set's word for each value of the header's low eight flag bits and of its three high
// ones: every segment's flags are converted, in two table reads.
struct tFlagTables {
  std::uint64_t Low[256] = {};
  std::uint64_t High[8] = {};
};

constexpr tFlagTables MakeFlagTables() {
  // Entry i is the flag of header bit i, counting from 0x01: FIN, SYN, RST, PSH, ACK, URG, ECN,
  // CWR, then bits 0x100, 0x200 and 0x400.
  constexpr tTCPFlags kFlagOfBit[11] = {tcpFIN, tcpSYN, tcpRST, tcpPSH, tcpACK, tcpURG,
                                        tcpECN, tcpCWR, tcpNON, tcpRS1, tcpRS2};
  tFlagTables t;
  // Each entry ORs the flag-set bit of every header bit set in its index, where flag-set bit n is
  // enum ordinal n. For example, Low[0x12] holds SYN (0x02) and ACK (0x10), which are ordinals 0
  // and 1, so its word is 3.
  for (unsigned v = 0; v < 256; ++v)
    for (unsigned i = 0; i < 8; ++i)
      if (v & (1u << i)) t.Low[v] |= std::uint64_t{1} << kFlagOfBit[i];
  // High is indexed by header bits 8 to 10, which map to entries 8 to 10 of kFlagOfBit.
  for (unsigned v = 0; v < 8; ++v)
    for (unsigned i = 0; i < 3; ++i)
      if (v & (1u << i)) t.High[v] |= std::uint64_t{1} << kFlagOfBit[8 + i];
  return t;
}

constexpr tFlagTables kFlagTables = MakeFlagTables();

} // namespace

tTCPFlagSet TCPFlagsFromHeaderBits(std::uint16_t bits) {
  tTCPFlagSet set;
  // (bits >> 8) & 7 picks 0x100, 0x200 and 0x400. The two tables hold distinct flags, so OR merges
  // them without overlap.
  set.setWord(0, kFlagTables.Low[bits & 0xFF] | kFlagTables.High[(bits >> 8) & 7]);
  return set;
}

bool IsSYNPacket(const tTCPFlagSet &flags) {
  // The set minus the allowed flags is empty only when nothing else is present: SYN+ECN+CWR
  // passes, while SYN+ACK leaves ACK behind and fails.
  static const tTCPFlagSet kAllowed{tcpSYN, tcpECN, tcpCWR, tcpNON};
  return flags.contains(tcpSYN) && (flags - kAllowed).empty();
}

tTCPSequence NextSequenceAfterSegment(const tTCPSequence &sequence, std::uint32_t segmentLength,
                                      const tTCPFlagSet &flags) {
  tTCPSequence next = sequence + segmentLength;
  // SYN and FIN together still add only 1: sequence 5000 with length 100 and FIN gives 5101.
  if (flags.contains(tcpSYN) || flags.contains(tcpFIN)) next = next + 1;
  return next;
}

bool SequenceIsInWindow(const tTCPSequence &sequence, const tTCPWindow &window) {
  // Both ends are inclusive, so a window of CurrentSize 0 holds BaseSequence alone. The extended
  // order applies, so a sequence with another wrap count lies outside unless the window spans it.
  return sequence >= window.FirstSequence() && sequence <= window.LastSequence();
}
