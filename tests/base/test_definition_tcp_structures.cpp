/*
 * Tests of the TCP sequence and window structures, mostly driven by tables of cases. tTCPSequence
 * pairs a signed WrapCount with a 32-bit Value; arithmetic carries into or borrows from the wrap
 * count, and subtracting two sequences gives a 64-bit distance. tTCPSequenceEdges keeps a left and
 * right edge that expand and shrink adjust, reporting which edge moved. The remaining tests cover
 * the window scale option, the window computed from it, the mapping of header flag bits, the next
 * expected sequence after a segment, and the reset of a flow state from its first segment.
 */
#include "base/definition_tcp_structures.h"

#include "base/base_exceptions.h"

#include <gtest/gtest.h>

namespace {
using S = tTCPSequence;
// The largest wire value; one step past it must carry into the wrap count.
constexpr std::uint32_t kMax = 0xFFFFFFFFu;
} // namespace

// Braces give {WrapCount, Value}. Adding 10 to {0, 4294967290} reaches 4294967300 = 2^32 + 4, so
// the result is {1, 4}. Subtracting 10 from {0, 5} borrows and gives {-1, 4294967291}.
TEST(TCPSequence, ArithmeticStepsWrapCount) {
  struct Case {
    S a;
    char op;
    std::uint32_t d;
    S expected;
  };
  // Worked case: {0, kMax} + kMax = 2^33 - 2 = 2^32 + (kMax - 1), so the result is {1, kMax - 1}.
  const Case cases[] = {
      {{0, 4294967290u}, '+', 10, {1, 4}},   {{1, 4}, '-', 10, {0, 4294967290u}},
      {{2, 4}, '-', 10, {1, 4294967290u}},   {{0, 5}, '-', 10, {-1, 4294967291u}},
      {{0, kMax}, '+', 1, {1, 0}},           {{0, 0}, '+', kMax, {0, kMax}},
      {{0, kMax}, '+', kMax, {1, kMax - 1}}, {{3, 7}, '-', 7, {3, 0}},
      {{0, 0}, '-', kMax, {-1, 1}},          {{5, 100}, '+', 0, {5, 100}},
      // the wrap count itself wraps at the ends of its range
      {{INT32_MAX, kMax}, '+', 1, {INT32_MIN, 0}}, {{INT32_MIN, 0}, '-', 1, {INT32_MAX, kMax}},
  };
  for (const auto &c : cases) {
    // Both operators take a bare 32-bit distance and return a sequence; subtracting one sequence
    // from another instead yields a 64-bit count, tested below.
    const S r = c.op == '+' ? c.a + c.d : c.a - c.d;
    EXPECT_EQ(r, c.expected) << c.a.DictionaryKey() << " " << c.op << " " << c.d << " gave "
                             << r.DictionaryKey();
  }
}

// The distance a - b must equal toInt64(a) - toInt64(b), where toInt64 is WrapCount * 2^32 +
// Value. Example: {1, 4} is 4294967300 and {0, 4294967290} is 4294967290, so the distance is 10.
TEST(TCPSequence, DistanceAndPosition) {
  struct Case {
    S a, b;
    std::int64_t d;
  };
  const Case cases[] = {
      {{1, 4}, {0, 4294967290u}, 10},
      {{0, 50}, {0, 100}, -50},
      {{0, 100}, {0, 50}, 50},
      {{-1, 4294967291u}, {0, 5}, -10},
      {{2, 0}, {0, 0}, 2 * 4294967296LL},
      {{0, 0}, {0, kMax}, -static_cast<std::int64_t>(kMax)},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.a - c.b, c.d) << c.a.DictionaryKey() << " - " << c.b.DictionaryKey();
    EXPECT_EQ(c.a - c.b, c.a.toInt64() - c.b.toInt64());
  }
  // -1 * 2^32 + (2^32 - 1) = -1.
  EXPECT_EQ((S{-1, 4294967295u}).toInt64(), -1);
  EXPECT_EQ((S{1, 4}).toInt64(), 4294967300LL);
  // Extreme wrap counts do not overflow.
  EXPECT_EQ((S{INT32_MIN, 0}).toInt64(), INT64_MIN);
  // INT32_MAX * 2^32 + kMax minus INT32_MIN * 2^32 is 2^64 - 1, which does not fit in int64 and
  // comes out as -1.
  EXPECT_EQ((S{INT32_MAX, kMax} - S{INT32_MIN, 0}), -1); // 2^64 - 1 positions, taken modulo 2^64
}

// Sequences order by wrap count first, compared as signed, and then by value. Each case gives only
// equality and greater-than, and the other four operators are derived from those two, so all six
// must agree.
TEST(TCPSequence, ComparisonsBetweenSequences) {
  struct Case {
    S a, b;
    bool eq, gt;
  };
  const Case cases[] = {
      {{1, 5}, {0, kMax}, false, true},
      {{0, kMax}, {1, 0}, false, false},
      {{0, 7}, {0, 7}, true, false},
      {{0, 7}, {1, 7}, false, false},
      {{-1, kMax}, {0, 0}, false, false}, // signed wrap count
      {{0, 8}, {0, 7}, false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.a.DictionaryKey() + " vs " + c.b.DictionaryKey());
    EXPECT_EQ(c.a == c.b, c.eq);
    EXPECT_EQ(c.a != c.b, !c.eq);
    EXPECT_EQ(c.a > c.b, c.gt);
    EXPECT_EQ(c.a >= c.b, c.gt || c.eq);
    EXPECT_EQ(c.a < c.b, !c.gt && !c.eq);
    EXPECT_EQ(c.a <= c.b, !c.gt);
  }
}

// Per these cases, a bare number equals a sequence only when the wrap count is 0. A positive wrap
// count or a larger value makes the sequence greater; otherwise it is smaller, so {-1, 5} counts
// as below 5.
TEST(TCPSequence, ComparisonsWithWireNumbers) {
  struct Case {
    S a;
    std::uint32_t n;
    bool eq, gt;
  };
  const Case cases[] = {
      {{0, 5}, 5, true, false},
      {{1, 5}, 5, false, true},
      {{1, 0}, 4000000000u, false, true},
      {{0, 4}, 5, false, false},
      {{-1, 9}, 5, false, true}, // a negative wrap count does not make it smaller
      {{-1, 5}, 5, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.a.DictionaryKey() + " vs " + std::to_string(c.n));
    EXPECT_EQ(c.a == c.n, c.eq);
    EXPECT_EQ(c.a != c.n, !c.eq);
    EXPECT_EQ(c.a > c.n, c.gt);
    EXPECT_EQ(c.a >= c.n, c.gt || c.eq);
    EXPECT_EQ(c.a < c.n, !c.gt && !c.eq);
    EXPECT_EQ(c.a <= c.n, !c.gt);
  }
}

// A bare 32-bit number converts with wrap count 0. initialize takes the value before the wrap
// count, the reverse of the brace order, and with no arguments it resets to 0:0.
TEST(TCPSequence, InitializeConversionAndKey) {
  S s = 1000u;
  EXPECT_EQ(s.WrapCount, 0);
  EXPECT_EQ(s.DictionaryKey(), "0:1000");
  s.initialize(7, -2);
  EXPECT_EQ(s, (S{-2, 7}));
  EXPECT_EQ(s.DictionaryKey(), "-2:7");
  s.initialize();
  EXPECT_EQ(s.DictionaryKey(), "0:0");
}

// The edges start at 100..200 with Index 3. Without the gaps flag, a segment must overlap the
// range to move an edge: 90+10 ends exactly at the left edge and is ignored, while 90+11 overlaps
// by one. At the right edge, touching is enough: 200+10 extends the range to 210. With gaps, a
// detached segment still moves the nearer edge and the result says so.
TEST(TCPSequenceEdges, Expand) {
  struct Case {
    S seq;
    std::uint32_t len;
    bool gaps;
    tSequenceModificationResult result;
    S left, right;
  };
  // Right edge = left + span = 100 + 100.
  const S L{0, 100}, R{0, 200};
  const Case cases[] = {
      {{0, 300}, 10, false, smrIgnored, L, R},
      {{0, 300}, 10, true, smrRightEdgeChangedWithGap, L, {0, 310}},
      {{0, 90}, 10, false, smrIgnored, L, R}, // adjacent on the left counts as a gap
      {{0, 90}, 10, true, smrLeftEdgeChangedWithGap, {0, 90}, R},
      {{0, 90}, 11, false, smrLeftEdgeChanged, {0, 90}, R},
      {{0, 90}, 200, false, smrBothEdgesChanged, {0, 90}, {0, 290}},
      {{0, 150}, 100, false, smrRightEdgeChanged, L, {0, 250}},
      {{0, 200}, 10, false, smrRightEdgeChanged, L, {0, 210}}, // touching the right edge
      {{0, 150}, 10, false, smrNoEdgeChange, L, R},
  };
  for (const auto &c : cases) {
    tTCPSequenceEdges e;
    // Arguments are the left edge, the span and the index. Passing index 0 to expand leaves Index
    // at 3 in every case, even when an edge moves.
    e.initialize(L, 100, 3);
    EXPECT_EQ(e.Span, 100);
    EXPECT_EQ(e.rightEdge, R);
    EXPECT_EQ(e.expand(c.seq, c.len, c.gaps, 0), c.result) << c.seq.DictionaryKey() << "+" << c.len;
    EXPECT_EQ(e.leftEdge, c.left);
    EXPECT_EQ(e.rightEdge, c.right);
    EXPECT_EQ(e.Span, 100); // extent before the change
    EXPECT_EQ(e.Index, 3);
  }
  // The range starts at kMax - 5 with a span of 0. Adding 10 ends at 2^32 + 4, so the right edge
  // crosses into wrap count 1, and the nonzero index 9 is stored. The next expand lies inside the
  // range and changes nothing, but it reports Span as 10, the extent before that call.
  // SequenceIsInside includes both edges.
  tTCPSequenceEdges e;
  e.initialize(S{0, kMax - 5}, 1);
  EXPECT_EQ(e.Span, 0);
  EXPECT_EQ(e.expand(S{0, kMax - 5}, 10, false, 9), smrRightEdgeChanged);
  EXPECT_EQ(e.rightEdge, (S{1, 4})); // across the wrap
  EXPECT_EQ(e.Index, 9);
  EXPECT_EQ(e.expand(S{1, 0}, 1, false, 0), smrNoEdgeChange);
  EXPECT_EQ(e.Span, 10);
  EXPECT_TRUE(e.SequenceIsInside(S{1, 4}));
  EXPECT_TRUE(e.SequenceIsInside(S{0, kMax}));
  EXPECT_FALSE(e.SequenceIsInside(S{1, 5}));
  EXPECT_FALSE(e.SequenceIsInside(S{0, kMax - 6}));
}

// Shrink removes [seq, seq + len) from 100..200. Removing all 100 positions empties the range and
// zeroes the edges, Span and Index. Removing the front moves the left edge to 140. Removing the
// tail 150..199 moves the right edge to 149. A piece from the middle changes nothing, because the
// range is never split.
TEST(TCPSequenceEdges, Shrink) {
  struct Case {
    S seq;
    std::uint32_t len;
    tSequenceModificationResult result;
    S left, right;
  };
  const S L{0, 100}, R{0, 200};
  const Case cases[] = {
      {{0, 100}, 100, smrEmptyRange, {0, 0}, {0, 0}},
      {{0, 100}, 40, smrLeftEdgeChanged, {0, 140}, R},
      {{0, 150}, 50, smrRightEdgeChanged, L, {0, 149}},
      {{0, 120}, 10, smrNoEdgeChange, L, R},
  };
  for (const auto &c : cases) {
    tTCPSequenceEdges e;
    e.initialize(L, 100, 4);
    EXPECT_EQ(e.shrink(c.seq, c.len, false, 0), c.result) << c.seq.DictionaryKey() << "+" << c.len;
    EXPECT_EQ(e.leftEdge, c.left);
    EXPECT_EQ(e.rightEdge, c.right);
    if (c.result == smrEmptyRange) {
      EXPECT_EQ(e.Span, 0);
      EXPECT_EQ(e.Index, 0);
    }
  }
  // With the left edge after the right edge, no sequence counts as inside, so shrink reports the
  // sequence as outside the span.
  tTCPSequenceEdges crossed; // edges set inconsistently: right before left
  crossed.leftEdge = S{0, 200};
  crossed.rightEdge = S{0, 100};
  EXPECT_EQ(crossed.shrink(S{0, 150}, 1, false, 0), smrSequenceOutsideSpan);
}

// Multiplier is 1 shifted left by the factor, kept in int32. A factor of 31 lands on the sign bit
// (INT32_MIN), and 32 or more, or a negative factor, gives 0. The default is ShiftCount -1 with
// Multiplier 1. Comparison operators look at ShiftCount only.
TEST(TCPWindow, ScaleFactorsAndWindows) {
  struct Case {
    std::int32_t factor, multiplier;
  };
  for (const auto &c : {Case{0, 1}, Case{1, 2}, Case{8, 256}, Case{14, 16384}, Case{30, 1 << 30},
                        Case{31, INT32_MIN}, Case{32, 0}, Case{255, 0}, Case{-1, 0}}) {
    tTCPScaleFactorOption o;
    o.initialize(c.factor);
    EXPECT_EQ(o.ShiftCount, c.factor);
    EXPECT_EQ(o.Multiplier, c.multiplier) << c.factor;
  }
  tTCPScaleFactorOption a, b;
  EXPECT_EQ(a.ShiftCount, -1);
  EXPECT_EQ(a.Multiplier, 1);
  a.initialize(3);
  b.initialize(3);
  b.Multiplier = 99; // only the shift count is compared
  EXPECT_TRUE(a == b && a <= b && a >= b && !(a < b) && !(a != b));
  b.initialize(4);
  EXPECT_TRUE(a < b && a <= b && b > a && b >= a && a != b);

  // CurrentSize = raw window * multiplier = 65535 * 16384 = 1073725440, and LastSequence = base +
  // CurrentSize. From base 4000000000 the sum is 5073725440 = 2^32 + 778758144, so it wraps to {1,
  // 778758144}. SequenceIsInWindow includes both ends.
  tTCPWindow w;
  w.initialize(14);
  EXPECT_EQ(w.ScaleFactor.Multiplier, 16384);
  w.UpdateWindow(S{0, 1000}, 65535);
  EXPECT_EQ(w.CurrentSize, 1073725440);
  EXPECT_EQ(w.TCPWindowValue, 65535);
  EXPECT_EQ(w.FirstSequence(), (S{0, 1000}));
  EXPECT_EQ(w.LastSequence(), (S{0, 1000 + 1073725440u}));
  w.UpdateWindow(S{0, 4000000000u}, 65535); // last sequence wraps
  EXPECT_EQ(w.LastSequence(), (S{1, 778758144u}));
  EXPECT_TRUE(SequenceIsInWindow(S{1, 0}, w));
  EXPECT_TRUE(SequenceIsInWindow(S{0, 4000000000u}, w));
  EXPECT_TRUE(SequenceIsInWindow(w.LastSequence(), w));
  EXPECT_FALSE(SequenceIsInWindow(w.LastSequence() + 1, w));
  EXPECT_FALSE(SequenceIsInWindow(S{0, 3999999999u}, w));

  // With no scale option (ShiftCount -1), the multiplier stays 1, so CurrentSize equals the raw
  // window value.
  tTCPWindow fresh;
  fresh.initialize();
  EXPECT_EQ(fresh.ScaleFactor.ShiftCount, -1);
  fresh.UpdateWindow(S{0, 5}, 100); // no scale option: multiplier 1
  EXPECT_EQ(fresh.CurrentSize, 100);

  // The scale option itself accepts a shift of 16, unlike tTCPWindow::initialize(int). 65535 << 16
  // does not fit in int32, so CurrentSize holds the wrapped 32-bit pattern.
  tTCPScaleFactorOption shift16;
  shift16.initialize(16);
  tTCPWindow big;
  big.initialize(shift16, S{0, 0}, 65535); // product wraps in 32 bits
  EXPECT_EQ(big.CurrentSize, static_cast<std::int32_t>(65535u << 16));
}

// tTCPWindow::initialize accepts shift counts from 0 to 14 as tested here and raises
// EAssertionFailed for -1, 15 and 255. Only the prefix of the message is checked, because the text
// after it varies.
TEST(TCPWindow, FactorOutsideRangeIsAssertion) {
  for (std::int32_t f : {-1, 15, 255}) {
    tTCPWindow w;
    try {
      w.initialize(f);
      ADD_FAILURE() << "factor " << f << " accepted";
    } catch (const EAssertionFailed &e) {
      EXPECT_EQ(std::string(e.what()).rfind("Assertion failure (base/definition_tcp_structures, line ", 0), 0u)
          << e.what();
    }
  }
  tTCPWindow w;
  EXPECT_NO_THROW(w.initialize(0));
}

// Window equality compares BaseSequence, TCPWindowValue, CurrentSize and ScaleFactor.ShiftCount,
// but not Multiplier. With shift 2 and a raw value of 100, CurrentSize is 400, so setting it to
// 401 makes the windows differ.
TEST(TCPWindow, Equality) {
  tTCPScaleFactorOption f;
  f.initialize(2);
  tTCPWindow a, b;
  a.initialize(f, S{0, 10}, 100);
  b.initialize(f, S{0, 10}, 100);
  EXPECT_TRUE(a == b);
  b.ScaleFactor.Multiplier = 5; // not compared
  EXPECT_TRUE(a == b);
  b = a;
  b.BaseSequence = S{1, 10};
  EXPECT_TRUE(a != b);
  b = a;
  b.TCPWindowValue = 101;
  EXPECT_TRUE(a != b);
  b = a;
  b.CurrentSize = 401;
  EXPECT_TRUE(a != b);
  b = a;
  b.ScaleFactor.ShiftCount = 3;
  EXPECT_TRUE(a != b);
}

// Bits 0 through 10 map in order to FIN through RS2, and any bit from 0x800 upward is dropped. So
// 0x5018 yields PSH and ACK, and 0xF800 yields no flags.
TEST(TCPFunctions, FlagConversionAndNextSequence) {
  struct Case {
    std::uint16_t bits;
    tTCPFlagSet flags;
  };
  const Case cases[] = {
      {0x001, {tcpFIN}}, {0x002, {tcpSYN}}, {0x004, {tcpRST}}, {0x008, {tcpPSH}},
      {0x010, {tcpACK}}, {0x020, {tcpURG}}, {0x040, {tcpECN}}, {0x080, {tcpCWR}},
      {0x100, {tcpNON}}, {0x200, {tcpRS1}}, {0x400, {tcpRS2}}, {0x012, {tcpSYN, tcpACK}},
      {0x5018, {tcpPSH, tcpACK}}, // header length nibble of word 12 is ignored
      {0xF800, {}},
  };
  for (const auto &c : cases) EXPECT_EQ(TCPFlagsFromHeaderBits(c.bits), c.flags) << std::hex << c.bits;

  struct Next {
    S seq;
    std::uint32_t len;
    tTCPFlagSet flags;
    S next;
  };
  // The next sequence is seq + len, plus one for SYN and one for FIN; RST adds nothing. For
  // example, SYN and FIN with 5 bytes from 1000 gives 1006.
  const Next nexts[] = {
      {{0, 1000}, 0, {tcpSYN}, {0, 1001}},          {{0, 1000}, 100, {tcpACK}, {0, 1100}},
      {{0, 1000}, 0, {tcpFIN, tcpACK}, {0, 1001}},  {{0, 1000}, 5, {tcpSYN, tcpFIN}, {0, 1006}},
      {{0, kMax}, 0, {tcpSYN}, {1, 0}},             {{0, 1000}, 0, {tcpRST}, {0, 1000}},
  };
  for (const auto &n : nexts) EXPECT_EQ(NextSequenceAfterSegment(n.seq, n.len, n.flags), n.next);
}

// Only InitialSeq.Value is assigned: it is seq for a SYN and seq - 1 otherwise, and the earlier
// wrap count 7 stays. So {0, 0} without SYN gives {7, kMax}. The stale fields set before the call
// show which fields are reset and which are kept.
TEST(TCPFlowState, InitializeFromFirstSegment) {
  struct Case {
    S seq;
    std::uint32_t len;
    tTCPFlagSet flags;
    S initial, next;
  };
  const Case cases[] = {
      {{0, 1000}, 0, {tcpSYN}, {0, 1000}, {0, 1001}},
      {{0, 1000}, 50, {tcpACK}, {0, 999}, {0, 1050}},
      {{0, 0}, 10, {tcpACK}, {7, kMax}, {0, 10}}, // only the Value is set: wrap count kept
      {{2, 0}, 0, {tcpFIN}, {7, kMax}, {2, 1}},
  };
  for (const auto &c : cases) {
    tTCPFlowState f;
    f.initialize();
    f.InitialSeq = S{7, 1};
    f.LastScaledWindow = 77;
    f.SackRanges.resize(2);
    f.MaxSegmentSize = 1460;
    f.WindowMultiplier = 4;
    f.AcknowledgedTo = 5;
    f.Location = slSPAN;
    f.Timestamp.nanoseconds = 3;
    f.initialize(c.seq, c.len, 8192, c.flags, 12345);
    SCOPED_TRACE(c.seq.DictionaryKey());
    EXPECT_EQ(f.InitialSeq, c.initial);
    EXPECT_EQ(f.NextExpectedSeq, c.next);
    EXPECT_EQ(f.LowestSeq, c.seq);
    EXPECT_EQ(f.HighestSeq, c.seq);
    EXPECT_EQ(f.LastSeq, c.seq);
    EXPECT_EQ(f.LastWindow, 8192u);
    EXPECT_EQ(f.WindowMultiplier, -1);
    EXPECT_EQ(f.MaxSegmentSize, 0);
    EXPECT_EQ(f.TotalSegmentBytes, c.len);
    EXPECT_EQ(f.BytesInFlight, static_cast<std::int32_t>(c.len));
    EXPECT_EQ(f.PacketCount, 1u);
    EXPECT_EQ(f.AcknowledgedTo, 0u);
    EXPECT_EQ(f.Timestamp, tFrameTimeStamp{});
    EXPECT_EQ(f.Location, slUnknown);
    EXPECT_EQ(f.LastScaledWindow, 77u); // kept
    EXPECT_EQ(f.SackRanges.size(), 2u);  // kept
  }
  tTCPFlowState f;
  // A bare wire number becomes a sequence with wrap count 0.
  f.initialize(5u, 1, 1, {tcpACK}, 0); // wire number: wrap count 0
  EXPECT_EQ(f.LastSeq, (S{0, 5}));
  f.initialize();
  EXPECT_EQ(f.InitialSeq, (S{0, 0}));
  EXPECT_EQ(f.PacketCount, 0u);
  EXPECT_EQ(f.WindowMultiplier, -1);
  EXPECT_EQ(f.LastScaledWindow, 0u);
  EXPECT_TRUE(f.SackRanges.empty());
}
