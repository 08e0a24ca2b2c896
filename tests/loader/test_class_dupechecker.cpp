/*
 * Exercises tDupeChecker, which keeps a bounded history of recent frames per interface and reports
 * whether a new frame repeats one of them. Frame wraps given bytes in a tRawFrame on an interface
 * at a tick count, and Bytes gives each seed its own 64-byte pattern. In the constructor calls the
 * second argument is the history length and the third an age in microseconds that bounds the scan,
 * as the length and age tests show.
 */
#include "loader/class_dupechecker.h"

#include "base/class_rawframe.h"

#include <gtest/gtest.h>

namespace {

// A frame of the given bytes on an interface at a tick count (microseconds).
std::unique_ptr<tRawFrame> Frame(const std::vector<std::uint8_t> &bytes, std::uint32_t iface = 0,
                                 std::int64_t ticks = 0) {
  tTimingDetails t;
  t.TraceTicks = ticks;
  tWireDetails w;
  w.initialize();
  w.CaptureSize = w.WireSize = static_cast<std::uint32_t>(bytes.size());
  w.InterfaceID = iface;
  return std::make_unique<tRawFrame>(t, w, tFileFrameLocation{}, bytes.data());
}

std::vector<std::uint8_t> Bytes(std::uint8_t seed, std::size_t n = 64) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return v;
}

} // namespace

TEST(DupeChecker, ModesDecideOnEqualCRCs) {
  auto a = Bytes(1);
  auto aOtherTail = a;
  aOtherTail.back() ^= 0xFF; // differs only in the last four bytes (an Ethernet FCS)
  struct Case {
    tDupeCheckMethod mode;
    bool sameBytes, sameTail;
  };
  // Per mode, the expected answer for an exact repeat and for a repeat whose last byte differs:
  // the CRC mode ignores that tail, the full-frame mode does not, and dcNone never reports.
  const Case cases[] = {{dcFrameCRC, true, true}, {dcFullFrame, true, false}, {dcNone, false, false}};
  for (const auto &c : cases) {
    tDupeChecker d(c.mode, 20, 1000);
    EXPECT_FALSE(d.FrameIsDuplicate(*Frame(a))) << "first frame of an interface";
    EXPECT_EQ(d.FrameIsDuplicate(*Frame(a, 0, 10)), c.sameBytes) << c.mode;
    EXPECT_EQ(d.FrameIsDuplicate(*Frame(aOtherTail, 0, 20)), c.sameTail) << c.mode;
    // Histories are kept per interface, so the same bytes on interface 1 count as new.
    EXPECT_FALSE(d.FrameIsDuplicate(*Frame(a, 1, 30))) << "other interface";
    EXPECT_FALSE(d.FrameIsDuplicate(*Frame(Bytes(2), 0, 40)));
  }
  tDupeChecker none(dcNone, 20, 1000);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(none.FrameIsDuplicate(*Frame(a)));
  EXPECT_EQ(none.HistorySize(0), 3u); // frames still enter the history
}

TEST(DupeChecker, DuplicateReplacesItsFirstCopyAndEntriesOutliveTheirFrames) {
  tDupeChecker d(dcFullFrame, 20, 1000);
  {
    auto first = Frame(Bytes(3), 0, 0);
    EXPECT_FALSE(d.FrameIsDuplicate(*first));
  } // the frame is released; its entry keeps its own copy
  // A found duplicate takes the place of its earlier copy, so the history still holds one entry
  // after two and after three copies.
  EXPECT_TRUE(d.FrameIsDuplicate(*Frame(Bytes(3), 0, 10)));
  EXPECT_EQ(d.HistorySize(0), 1u);
  EXPECT_TRUE(d.FrameIsDuplicate(*Frame(Bytes(3), 0, 20))) << "third copy repeats the second";
  EXPECT_EQ(d.HistorySize(0), 1u);
}

TEST(DupeChecker, EmptyFramesAndUnknownInterfaces) {
  tDupeChecker d(dcFrameCRC, 20, 1000);
  EXPECT_FALSE(d.FrameIsDuplicate(*Frame({})));
  EXPECT_FALSE(d.FrameIsDuplicate(*Frame({})));
  EXPECT_EQ(d.HistorySize(0), 2u);
  // Interface 255 still has a history; 256 gets none, so its repeats are never reported and its
  // history size stays 0.
  EXPECT_FALSE(d.FrameIsDuplicate(*Frame(Bytes(4), 255)));
  EXPECT_TRUE(d.FrameIsDuplicate(*Frame(Bytes(4), 255)));
  EXPECT_FALSE(d.FrameIsDuplicate(*Frame(Bytes(4), 256)));
  EXPECT_FALSE(d.FrameIsDuplicate(*Frame(Bytes(4), 256)));
  EXPECT_EQ(d.HistorySize(256), 0u);
}

TEST(DupeChecker, AnOldEntryEndsTheScanAfterItsComparison) {
  struct Case {
    std::int64_t olderEntryAge; // microseconds before the new frame
    bool found;
  };
  for (const Case c : {Case{5000, false}, Case{1000, true}, Case{-3000, true}}) {
    tDupeChecker d(dcFrameCRC, 20, 1000);
    const std::int64_t now = 1'000'000;
    // A is compared before B: when A lies more than 1000 µs before the new frame the scan stops
    // there and B is never reached; at exactly 1000 µs, or when A is newer, the scan goes on to B.
    d.FrameIsDuplicate(*Frame(Bytes(5), 0, now - c.olderEntryAge)); // A, other bytes
    d.FrameIsDuplicate(*Frame(Bytes(6), 0, now - 10));              // B
    EXPECT_EQ(d.FrameIsDuplicate(*Frame(Bytes(6), 0, now)), c.found) << c.olderEntryAge;
  }
  // A matching entry counts however old it is, as long as the scan reaches it.
  tDupeChecker d(dcFrameCRC, 20, 1000);
  d.FrameIsDuplicate(*Frame(Bytes(7), 0, 0));
  EXPECT_TRUE(d.FrameIsDuplicate(*Frame(Bytes(7), 0, 10'000'000)));
}

TEST(DupeChecker, HistoryIsLimitedInLength) {
  tDupeChecker d(dcFrameCRC, 20, 1'000'000'000);
  for (std::uint8_t i = 0; i < 21; ++i) d.FrameIsDuplicate(*Frame(Bytes(i), 0, i));
  EXPECT_EQ(d.HistorySize(0), 20u);
  // Adding the 21st frame dropped the oldest, Bytes(0), leaving the newest twenty.
  EXPECT_FALSE(d.FrameIsDuplicate(*Frame(Bytes(0), 0, 30))) << "first frame was pushed out";
  EXPECT_TRUE(d.FrameIsDuplicate(*Frame(Bytes(2), 0, 31)));
  d.setMaxHistorySize(5); // applies at the next check
  d.FrameIsDuplicate(*Frame(Bytes(100), 0, 32));
  EXPECT_EQ(d.HistorySize(0), 5u);
  // Trimming keeps the newest entries: Bytes(100), just added, stays, while Bytes(10) from the
  // middle is gone.
  EXPECT_FALSE(d.FrameIsDuplicate(*Frame(Bytes(10), 0, 33))) << "trimmed away";
  EXPECT_TRUE(d.FrameIsDuplicate(*Frame(Bytes(100), 0, 34)));
}
