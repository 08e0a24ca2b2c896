/*
 * Tests the shared base structures and helpers. Date-times are fractional day numbers with day 0
 * at 1899-12-30; the tests cover encoding and decoding them and converting them to milliseconds
 * and Unix seconds. Frame timestamps pair a day number with a nanosecond field, and the tests
 * check their ordering, unsigned-second deltas and signed, saturating distances. Other tests cover
 * NTP conversion, tick splitting, frame record defaults, error flag bits, chunk copies and running
 * min/max/total statistics. The rest cover small lookups: CRC-32, layer 4 protocol, hop counts and
 * DNS wire numbers.
 */
#include "base/base_structures.h"

#include "base/base_exceptions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>

namespace {

// Stores both fields as given, with no range check, so tests can pass out-of-range nanoseconds or
// NaN days.
tFrameTimeStamp TS(double dt, std::int32_t ns) {
  tFrameTimeStamp t;
  t.datetime = dt;
  t.nanoseconds = ns;
  return t;
}

// 2024-01-01 as a day number.
constexpr double kDay = 45292.0;
// Adds the time of day as a fraction of a day: At(12, 0, 0) is 45292 + 43200 / 86400 = 45292.5.
double At(int h, int m, int s) { return kDay + (h * 3600 + m * 60 + s) / 86400.0; }

// Days from 1 January of one year to 1 January of a later one.
std::int64_t DaysBetween(int From, int To) {
  std::int64_t days = 0;
  // From 2000 to 2292 this adds 292 years of 365 or 366 days, 106,651 days in all.
  for (int y = From; y < To; ++y) days += IsLeapYear(y) ? 366 : 365;
  return days;
}

} // namespace

TEST(DateTime, EncodeDecodeRoundTrip) {
  struct Case {
    int y, mo, d, h, mi, s, ms;
    double expected; // NaN: only round trip checked
  };
  // Day 2 is 1900-01-01 because day 0 is 1899-12-30 and day 1 is the 31st. 1 January of year 1 is
  // day -693593.
  const Case cases[] = {
      {1899, 12, 30, 0, 0, 0, 0, 0.0},
      {1899, 12, 29, 6, 0, 0, 0, -1.25}, // before the epoch the fraction is subtracted
      {1900, 1, 1, 0, 0, 0, 0, 2.0},
      {1970, 1, 1, 0, 0, 0, 0, 25569.0},
      {2024, 1, 1, 12, 0, 0, 0, 45292.5},
      {2000, 2, 29, 23, 59, 59, 999, NAN},
      {1, 1, 1, 0, 0, 0, 0, -693593.0},
      {9999, 12, 31, 23, 59, 59, 999, NAN},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.y << "-" << c.mo << "-" << c.d);
    const double dt = EncodeDateTime(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms);
    if (!std::isnan(c.expected)) {
      EXPECT_DOUBLE_EQ(dt, c.expected);
    }
    // Each case must decode back to the exact parts it was built from, down to the millisecond.
    EXPECT_EQ(DecodeDateTime(dt), (tDateTimeParts{c.y, c.mo, c.d, c.h, c.mi, c.s, c.ms}));
    EXPECT_DOUBLE_EQ(DateTimeFromMilliSeconds(DateTimeToMilliSeconds(dt)), dt);
  }
  // Milliseconds run on one line across the epoch: 1899-12-29 06:00 is 18 h before it.
  EXPECT_EQ(DateTimeToMilliSeconds(-1.25), -18 * 3600 * 1000LL);
  // A time of day that rounds up to midnight carries into the next day.
  EXPECT_EQ(DecodeDateTime(kDay + 0.9999999999), (tDateTimeParts{2024, 1, 2, 0, 0, 0, 0}));
}

TEST(DateTime, InvalidComponentsAndValuesRejected) {
  double dt = 123;
  struct Bad {
    int y, mo, d, h, mi, s, ms;
  };
  // Each entry breaks one rule: 29 February in a non-leap year (1900 included, by the century
  // rule), a month outside 1 to 12, a year outside 1 to 9999, a day past the month's end, or a
  // time field out of range.
  for (const Bad &b : {Bad{2023, 2, 29, 0, 0, 0, 0}, Bad{1900, 2, 29, 0, 0, 0, 0},
                       Bad{2024, 13, 1, 0, 0, 0, 0}, Bad{2024, 0, 1, 0, 0, 0, 0},
                       Bad{0, 1, 1, 0, 0, 0, 0}, Bad{10000, 1, 1, 0, 0, 0, 0},
                       Bad{2024, 4, 31, 0, 0, 0, 0}, Bad{2024, 1, 1, 24, 0, 0, 0},
                       Bad{2024, 1, 1, 0, 60, 0, 0}, Bad{2024, 1, 1, 0, 0, 60, 0},
                       Bad{2024, 1, 1, 0, 0, 0, 1000}, Bad{2024, 1, 1, -1, 0, 0, 0}}) {
    EXPECT_FALSE(TryEncodeDateTime(b.y, b.mo, b.d, b.h, b.mi, b.s, b.ms, dt)) << b.y << "-" << b.mo;
    // A failed encode leaves the output untouched, so dt still holds 123.
    EXPECT_EQ(dt, 123);
  }
  EXPECT_TRUE(TryEncodeDateTime(2000, 2, 29, 0, 0, 0, 0, dt));
  EXPECT_THROW(EncodeDateTime(2023, 2, 29), Exception);
  const double inf = std::numeric_limits<double>::infinity();
  // 2958466 is 1 January 10000: day -693593 plus 9999 years of 365 days and 2424 leap days, which
  // is 3,652,059 days. Like non-finite and huge values, it decodes to default parts.
  for (double v : {std::nan(""), inf, -inf, 1e300, -1e300, 2958466.0})
    EXPECT_EQ(DecodeDateTime(v), tDateTimeParts{}) << v;
}

TEST(DateTime, UnixSeconds) {
  EXPECT_DOUBLE_EQ(DateTimeFromUnixSeconds(0), 25569.0);
  // 1704067200 is expected to be 2024-01-01 00:00, and 3661 more seconds is 1 h, 1 min and 1 s.
  EXPECT_EQ(DecodeDateTime(DateTimeFromUnixSeconds(1704067200 + 3661)),
            (tDateTimeParts{2024, 1, 1, 1, 1, 1, 0}));
  EXPECT_EQ(DecodeDateTime(DateTimeFromUnixSeconds(-1)), (tDateTimeParts{1969, 12, 31, 23, 59, 59, 0}));
}

TEST(FrameTimeStamp, ComparisonsOrderByDateThenNanoseconds) {
  // a has the earlier second but the largest nanosecond field, so the day number must decide
  // first. c shares a's day number and differs only in nanoseconds.
  const auto a = TS(At(12, 0, 0), 999'999'999), b = TS(At(12, 0, 1), 0), c = TS(At(12, 0, 0), 5);
  struct Case {
    tFrameTimeStamp x, y;
    bool eq, gt, lt;
  };
  for (const auto &k : {Case{a, b, false, false, true}, Case{b, a, false, true, false},
                        Case{a, c, false, true, false}, Case{c, c, true, false, false}}) {
    EXPECT_EQ(k.x == k.y, k.eq);
    EXPECT_EQ(k.x != k.y, !k.eq);
    EXPECT_EQ(k.x > k.y, k.gt);
    EXPECT_EQ(k.x >= k.y, k.gt || k.eq);
    EXPECT_EQ(k.x < k.y, k.lt);
    EXPECT_EQ(k.x <= k.y, k.lt || k.eq);
  }
  tFrameTimeStamp t = b;
  t.initialize();
  EXPECT_EQ(t, TS(0, 0));
}

TEST(FrameTimeStamp, Deltas) {
  struct Case {
    tFrameTimeStamp a, b;
    std::int64_t ns, us, ms;
  };
  // 12:00:01 + 5 ns against 12:00:00 + 999,999,990 ns gives 1 s + 5 - 999,999,990 = 15 ns. Scaling
  // down truncates toward zero, so 1999 ns is 1 us and -1999 ns is -1 us. For a at 12:00:10.2 and
  // b at 12:00:11.1, the 1 s gap counts as positive and 100,000,000 ns is added, giving 1.1 s.
  const Case cases[] = {
      {TS(At(12, 0, 0), 7), TS(At(12, 0, 0), 7), 0, 0, 0},
      {TS(At(12, 0, 1), 5), TS(At(12, 0, 0), 999'999'990), 15, 0, 0},
      {TS(At(12, 0, 0), 1'999), TS(At(12, 0, 0), 0), 1'999, 1, 0},
      {TS(At(12, 0, 0), 0), TS(At(12, 0, 0), 1'999), -1'999, -1, 0},
      {TS(At(13, 0, 0), 500'000'000), TS(At(12, 0, 0), 0), 3'600'500'000'000, 3'600'500'000, 3'600'500},
      // a before b: the seconds carry no sign, the nanosecond part does.
      {TS(At(12, 0, 10), 200'000'000), TS(At(12, 0, 11), 100'000'000), 1'100'000'000, 1'100'000, 1'100},
      // across midnight and whole days
      {TS(kDay + 1, 0), TS(At(23, 59, 59), 0), 1'000'000'000, 1'000'000, 1'000},
      {TS(kDay + 3, 0), TS(kDay, 0), 3 * 86'400'000'000'000LL, 3 * 86'400'000'000LL, 3 * 86'400'000LL},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(NanoSecondsDelta(c.a, c.b), c.ns);
    EXPECT_EQ(MicroSecondsDelta(c.a, c.b), c.us);
    EXPECT_EQ(MilliSecondsDelta(c.a, c.b), c.ms);
  }
  // Absurd spans and extreme nanosecond fields neither overflow nor trap.
  EXPECT_EQ(NanoSecondsDelta(TS(2958465, 0), TS(-693593, 0)), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(NanoSecondsDelta(TS(kDay, std::numeric_limits<std::int32_t>::min()), TS(kDay, 1)),
            std::int64_t{std::numeric_limits<std::int32_t>::max()});
  // A NaN day number adds no time, so equal nanosecond fields give 0.
  EXPECT_EQ(NanoSecondsDelta(TS(NAN, 0), TS(0, 0)), 0);
}

TEST(FrameTimeStamp, NanoSecondsBetweenIsSignedAndHeldAtTheEndsOfItsRange) {
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kLeast = std::numeric_limits<std::int64_t>::min();
  const double y2286 = EncodeDateTime(2286, 1, 1);
  // The result is signed: a later "to" gives a positive value. Swapping from and to negates it,
  // where NanoSecondsDelta does not.
  struct Case {
    tFrameTimeStamp from, to;
    std::int64_t ns;
  };
  // 2^63 ns is about 292.47 years, so 2000 to 2292 (106,651 days) still fits, while 2000 to 2293
  // is held at the bound. The int32 minimum and maximum nanosecond fields differ by 2^32 - 1.
  const Case cases[] = {
      {TS(At(12, 0, 0), 7), TS(At(12, 0, 0), 7), 0},
      {TS(At(12, 0, 0), 999'999'990), TS(At(12, 0, 1), 5), 15},
      {TS(At(12, 0, 1), 5), TS(At(12, 0, 0), 999'999'990), -15},
      {TS(At(12, 0, 11), 100'000'000), TS(At(12, 0, 10), 200'000'000), -900'000'000},
      {TS(kDay, 0), TS(kDay + 3, 0), 3 * 86'400'000'000'000LL},
      // Far from the date-time epoch the distance is as exact as near it.
      {TS(y2286, 250), TS(y2286 + 1, 1'000), 86'400'000'000'750LL},
      {TS(EncodeDateTime(9999, 12, 31), 1), TS(EncodeDateTime(9999, 12, 31, 0, 0, 1), 0), 999'999'999},
      // 292 years fit, 293 do not.
      {TS(EncodeDateTime(2000, 1, 1), 0), TS(EncodeDateTime(2292, 1, 1), 0),
       (DaysBetween(2000, 2292)) * 86'400'000'000'000LL},
      {TS(EncodeDateTime(2000, 1, 1), 0), TS(EncodeDateTime(2293, 1, 1), 0), kMost},
      {TS(EncodeDateTime(2293, 1, 1), 0), TS(EncodeDateTime(2000, 1, 1), 0), kLeast},
      {TS(-693593, 0), TS(2958465, 0), kMost},
      {TS(2958465, 0), TS(-693593, 0), kLeast},
      {TS(-1e300, 0), TS(1e300, 0), kMost},
      // The nanosecond fields are taken as they are, whatever their range.
      {TS(kDay, std::numeric_limits<std::int32_t>::min()), TS(kDay, std::numeric_limits<std::int32_t>::max()),
       std::int64_t{std::numeric_limits<std::uint32_t>::max()}},
      {TS(NAN, 0), TS(0, 5), 5},
  };
  for (const Case &c : cases)
    EXPECT_EQ(NanoSecondsBetween(c.from, c.to), c.ns) << c.from.datetime << " " << c.to.datetime;
}

TEST(FrameTimeStamp, FromNTPTime) {
  struct Case {
    std::uint64_t t;
    tDateTimeParts date;
    std::int32_t ns;
  };
  // The high 32 bits count seconds from 1900-01-01 and the low 32 bits a fraction of a second.
  // 2^31 / 2^32 is 0.5 s, or 500,000,000 ns, and 0xFFFFFFFF truncates to 999,999,999 ns instead of
  // rounding up. 3,913,056,000 seconds lands on 2024-01-01.
  const Case cases[] = {
      {(3'913'056'000ULL << 32) | 2'147'483'648ULL, {2024, 1, 1, 0, 0, 0, 0}, 500'000'000},
      {0, {1900, 1, 1, 0, 0, 0, 0}, 0},
      {(3'913'056'000ULL + 86'399) << 32 | 0xFFFFFFFFULL, {2024, 1, 1, 23, 59, 59, 0}, 999'999'999},
      {0xFFFFFFFFULL << 32, {2036, 2, 7, 6, 28, 15, 0}, 0},
  };
  for (const auto &c : cases) {
    const auto ts = tFrameTimeStamp::FromNTPTime(c.t);
    EXPECT_EQ(DecodeDateTime(ts.datetime), c.date) << c.t;
    EXPECT_EQ(ts.nanoseconds, c.ns);
  }
  EXPECT_DOUBLE_EQ(tFrameTimeStamp::FromNTPTime(3'913'056'000ULL << 32).datetime, kDay);
}

TEST(DeltaTickTime, SplitsTicks) {
  struct Case {
    std::int64_t ticks, d, h, m, s, us;
  };
  // Ticks are microseconds. 3,723,000,004 is 1 h (3,600,000,000) + 2 min (120,000,000) + 3 s
  // (3,000,000) + 4 us. Whole days go to deltaDay, and a negative count gives all zeros.
  const Case cases[] = {
      {0, 0, 0, 0, 0, 0},
      {3'723'000'004, 0, 1, 2, 3, 4},
      {86'400'000'000LL * 2 + 3'600'000'000LL * 23 + 59'999'999, 2, 23, 0, 59, 999'999},
      {-1, 0, 0, 0, 0, 0},
  };
  for (const auto &c : cases) {
    tDeltaTickTime t;
    // Setting iHour beforehand shows that initialize overwrites every field, even when the result
    // is zero.
    t.iHour = 99;
    t.initialize(c.ticks);
    EXPECT_EQ(t.deltaDay, c.d) << c.ticks;
    EXPECT_EQ(t.iHour, c.h) << c.ticks;
    EXPECT_EQ(t.iMin, c.m) << c.ticks;
    EXPECT_EQ(t.iSec, c.s) << c.ticks;
    EXPECT_EQ(t.iMicSec, c.us) << c.ticks;
  }
}

TEST(FrameRecords, InitializeSetsDefaults) {
  tWireDetails w;
  w.LinkType = 105;
  w.WireSize = w.CaptureSize = w.InterfaceID = 9;
  w.Dropped = 3;
  w.FrameFlags.Value = 7;
  w.FrameFlags.Present = true;
  w.FrameType = tftPCAP;
  w.LinkID = tGUID::NewRandom();
  const tGUID id = w.LinkID;
  w.initialize();
  // After initialize LinkType is 1 and the counters, flags and frame type are cleared. A
  // default-built record also starts with LinkType 1.
  EXPECT_EQ(w.LinkType, 1u);
  EXPECT_EQ(w.WireSize + w.CaptureSize + w.InterfaceID, 0u);
  EXPECT_EQ(w.Dropped, 0u);
  EXPECT_EQ(w.FrameFlags, tFrameFlags{});
  EXPECT_EQ(w.FrameType, tftUnknown);
  EXPECT_EQ(w.LinkID, id); // left for the loader
  EXPECT_EQ(tWireDetails{}.LinkType, 1u);

  tTimingDetails td{1.5, 7, 8};
  td.initialize();
  EXPECT_EQ(td.AbsoluteTime, 0.0);
  EXPECT_EQ(td.TraceTicks, 0);
  EXPECT_EQ(td.NanoTicks, 0);
}

TEST(FrameRecords, FileFrameLocationIgnoresOffset) {
  // a and b differ only in the third field and still compare equal. c and d differ in the second
  // and first fields.
  const tFileFrameLocation a{1, 10, 100}, b{1, 10, 999}, c{1, 11, 100}, d{2, 10, 100};
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);
  EXPECT_TRUE(a != c);
  EXPECT_TRUE(a != d);
  EXPECT_FALSE(a.isZero());
  // isZero does look at the third field, so a location with only that field set is not zero.
  EXPECT_FALSE((tFileFrameLocation{0, 0, 5}).isZero());
  tFileFrameLocation z = a;
  z.initialize();
  EXPECT_TRUE(z.isZero());
}

TEST(FrameRecords, SetErrorFlags) {
  struct Case {
    tErrorFlagsSet set;
    std::uint32_t bits;
  };
  // Bad CRC sets bit 24 and symbol error sets bit 31. Too short and too long together set bits 25
  // and 26, and the four framing errors together set bits 27 to 30. Collision and unknown set no
  // bit.
  const Case cases[] = {
      {{efBadCRC, efCollision}, 1u << 24},
      {{efSymbolError}, 1u << 31},
      {{efBadPreamble, efBadStartFrameDelimiter, efAlignment, efWrongInterframeGap}, 0xFu << 27},
      {{efPacketTooShort, efPacketTooLong}, 3u << 25},
      {{efCollision, efUnknown}, 0},
      {{}, 0},
  };
  for (const auto &c : cases) {
    tFrameFlags f;
    f.Value = 0x21; // existing bits stay
    f.SetErrorFlags(c.set);
    EXPECT_EQ(f.Value, 0x21u | c.bits);
    // Present is set even when the set is empty and no bit changes.
    EXPECT_TRUE(f.Present);
  }
}

TEST(FrameChunk, CopiesOwnTheirBytes) {
  const std::uint8_t src[] = {'a', 0, 'b', 0xFF};
  tFrameChunk c;
  c.copyFrom(src, 4);
  EXPECT_EQ(c.Len, 4);
  EXPECT_EQ(c.getAsANSIString(), std::string("a\0b\xFF", 4));
  tFrameChunk d;
  d.copyFrom(src, 2);
  // d's two-byte copy is replaced by c's four bytes in a block of d's own, as the different
  // pointers show.
  d.copyFrom(c); // replaces d's block
  EXPECT_EQ(d.Len, 4);
  EXPECT_NE(d.bytes(), c.bytes());
  EXPECT_EQ(std::memcmp(d.bytes(), src, 4), 0);
  d.copyFrom(d);
  EXPECT_EQ(d.Len, 4);
  tFrameChunk e = c; // value copies are deep
  c.free();
  EXPECT_EQ(c.Len, 0);
  EXPECT_EQ(c.bytes(), nullptr);
  EXPECT_EQ(e.getAsANSIString(), std::string("a\0b\xFF", 4));
  // A zero or negative length copies nothing and leaves an empty chunk.
  for (std::int32_t bad : {0, -5}) {
    tFrameChunk x;
    x.copyFrom(src, bad);
    EXPECT_EQ(x.Len, 0);
    EXPECT_EQ(x.getAsANSIString(), "");
  }
  e.cutmarkers = {1, 2};
  e.initialize();
  EXPECT_EQ(e.Len, 0);
  EXPECT_TRUE(e.cutmarkers.empty());
}

TEST(MMAInt64, MinZeroMeansUnset) {
  tMMAInt64 s;
  // Starting from 0 records nothing, while a nonzero start such as 7 counts as the first value.
  s.initialize(0);
  EXPECT_EQ(s.NumValues, 0);
  s.initialize(7);
  EXPECT_EQ(s.Min, 7);
  EXPECT_EQ(s.Max, 7);
  EXPECT_EQ(s.Total, 7);
  EXPECT_EQ(s.NumValues, 1);
  s.initialize();
  struct Step {
    std::int64_t v, min, max, total;
  };
  // 5 becomes the minimum although values were recorded; 0 resets it to "unset", so the next
  // value replaces it whatever its size.
  const Step steps[] = {{5, 5, 5, 5}, {3, 3, 5, 8}, {9, 3, 9, 17}, {0, 0, 9, 17}, {100, 100, 100, 117},
                        {-4, -4, 100, 113}};
  // Each step adds one value, so NumValues rises by one even when the value is 0.
  int n = 0;
  for (const auto &st : steps) {
    s.addValue(st.v);
    EXPECT_EQ(s.Min, st.min) << st.v;
    EXPECT_EQ(s.Max, st.max) << st.v;
    EXPECT_EQ(s.Total, st.total) << st.v;
    EXPECT_EQ(s.NumValues, ++n);
  }
  tMMAInt64 big;
  big.initialize(std::numeric_limits<std::int64_t>::max());
  big.addValue(1); // wraps, never traps
  EXPECT_EQ(big.Total, std::numeric_limits<std::int64_t>::min());
}

TEST(Helpers, CalcCRC32) {
  EXPECT_EQ(CalcCRC32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(CalcCRC32("a", 1), 0xE8B7BE43u);
  const std::uint8_t zeros[32] = {};
  EXPECT_EQ(CalcCRC32(zeros, 32), 0x190A55ADu);
  // A zero or negative length, or a null pointer, gives 0.
  EXPECT_EQ(CalcCRC32("123", 0), 0u);
  EXPECT_EQ(CalcCRC32("123", -1), 0u);
  EXPECT_EQ(CalcCRC32(nullptr, 4), 0u);
}

TEST(Helpers, Layer4Protocol) {
  struct Case {
    std::uint8_t proto;
    tLayer4Protocol l4;
    const char *text;
  };
  // Protocols 1 and 58, ICMP and ICMPv6, both map to l4ICMP, while 47, 0 and 255 map to l4Any.
  for (const auto &c : {Case{1, l4ICMP, "ICMP"}, Case{58, l4ICMP, "ICMP"}, Case{6, l4TCP, "TCP"},
                        Case{17, l4UDP, "UDP"}, Case{47, l4Any, "Any"}, Case{0, l4Any, "Any"},
                        Case{255, l4Any, "Any"}}) {
    EXPECT_EQ(Layer4ProtocolFromIPProtocol(c.proto), c.l4) << int(c.proto);
    EXPECT_STREQ(Layer4ProtocolToText(c.l4), c.text);
  }
  EXPECT_STREQ(Layer4ProtocolToText(l4TCPUDP), "TCP/UDP");
  EXPECT_STREQ(Layer4ProtocolToText(l4unknown), "unknown");
  EXPECT_STREQ(Layer4ProtocolToText(static_cast<tLayer4Protocol>(77)), "unknown");
}

TEST(Helpers, HopsFromInitialTTL) {
  // The initial TTL is taken as the smallest of 32, 64, 128 and 255 that is not below the seen
  // TTL. So 33 gives 64 - 33 = 31, 129 gives 255 - 129 = 126, and 0 gives 32.
  const std::pair<int, int> cases[] = {{0, 32},  {1, 31},   {32, 0},   {33, 31}, {63, 1},
                                       {64, 0},  {65, 63},  {127, 1},  {128, 0}, {129, 126},
                                       {254, 1}, {255, 0}};
  for (auto [ttl, hops] : cases) EXPECT_EQ(HopsFromInitialTTL(static_cast<std::uint8_t>(ttl)), hops) << ttl;
}

TEST(Helpers, SecretsTypeFromCode) {
  EXPECT_EQ(SecretsTypeFromCode(0x544C534B), pngstTLS);
  EXPECT_EQ(SecretsTypeFromCode(0x57474B4C), pngstWireGuard);
  EXPECT_EQ(SecretsTypeFromCode(0x4B534C54), pngstUnknown); // byte-swapped TLS code
  EXPECT_EQ(SecretsTypeFromCode(0), pngstUnknown);
}

TEST(DNSEnumerations, WireNumbers) {
  EXPECT_EQ(DNSOpCodeFromNumber(0), dnsocQuery);
  EXPECT_EQ(DNSOpCodeFromNumber(5), dnsocUpdate);
  // Opcode 6 is unknown, and return codes 11 and 15 both map to dnsrcAvailable.
  EXPECT_EQ(DNSOpCodeFromNumber(6), dnsocUnknown);
  EXPECT_EQ(DNSReturnCodeFromNumber(3), dnsrcNXDomain);
  EXPECT_EQ(DNSReturnCodeFromNumber(10), dnsrcNotZone);
  EXPECT_EQ(DNSReturnCodeFromNumber(11), dnsrcAvailable);
  EXPECT_EQ(DNSReturnCodeFromNumber(15), dnsrcAvailable);
  // Classes 0 and 2 are unknown, while 254 and 255 map to NONE and ANY.
  const std::pair<int, tDNSRecordClass> classes[] = {
      {1, dnsrcInternet}, {3, dnsrcChaos}, {254, dnssrcNONE}, {255, dnssrcANY}, {2, dnsrcUnknown}, {0, dnsrcUnknown}};
  for (auto [n, c] : classes) EXPECT_EQ(DNSRecordClassFromNumber(static_cast<std::uint16_t>(n)), c) << n;
  const std::pair<int, tDNSRecordType> types[] = {
      {1, dnsrtA},     {28, dnsrtAAAA},       {33, dnsrtSRV}, {252, dnsrtAFXR}, {32769, dnsrtDLV},
      {24, dnsrtSIG},  {51, dnsrtNSEC3PARAM}, {250, dnsrtTSIG}, {255, dnsrtAny}, {0, dnsrtUnknown},
      {3, dnsrtUnknown}, {65535, dnsrtUnknown}};
  for (auto [n, t] : types) EXPECT_EQ(DNSRecordTypeFromNumber(static_cast<std::uint16_t>(n)), t) << n;
  // Every member maps to a distinct number and back.
  std::set<int> seen;
  // The loop covers every member below dnsrtUnknown. A new record type therefore needs both
  // directions of the mapping and a number no other member uses.
  for (int i = 0; i < dnsrtUnknown; ++i) {
    const auto t = static_cast<tDNSRecordType>(i);
    EXPECT_EQ(DNSRecordTypeFromNumber(DNSRecordTypeToNumber(t)), t) << i;
    EXPECT_TRUE(seen.insert(DNSRecordTypeToNumber(t)).second) << i;
  }
  EXPECT_EQ(DNSRecordTypeToNumber(dnsrtUnknown), 0);
  EXPECT_EQ(int(dftQoSCFAckNoData), 39); // 40 subtypes
}
