/*
 * Tests tByteView, a bounds-checked reader over kBytes: big- and little-endian reads, zero results
 * for reads outside the view, has/remaining/bytes checks that hold even at extreme int64 offsets,
 * sub-views that restart at offset 0 and never reach past their parent, and copy, which zero-fills
 * its output on failure.
 */
#include "base/base_byteview.h"

#include <cstdint>
#include <limits>

namespace {

// Each byte equals its offset plus one, so an expected value shows where it was read from; for
// example u16(0) is 0x0102.
const std::uint8_t kBytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
const tByteView kView(kBytes, sizeof kBytes);

TEST(ByteView, ReadsBothByteOrdersInsideTheView) {
  EXPECT_EQ(kView.u8(8), 0x09);
  EXPECT_EQ(kView.u16(0), 0x0102);
  EXPECT_EQ(kView.u16le(0), 0x0201);
  EXPECT_EQ(kView.u32(5), 0x06070809u);
  EXPECT_EQ(kView.u32le(5), 0x09080706u);
  EXPECT_EQ(kView.u64(1), 0x0203040506070809ull);
  EXPECT_EQ(kView.u64le(0), 0x0807060504030201ull);
  // A true argument reads big-endian and false reads little-endian.
  EXPECT_EQ(kView.u32(1, true), kView.u32(1));
  EXPECT_EQ(kView.u32(1, false), kView.u32le(1));
  EXPECT_EQ(kView.u16(7, false), 0x0908);
}

// Every read that reaches past the end, starts before the start or whose offset would overflow
// when added to its width yields 0 and reports the failure.
TEST(ByteView, ReadsOutsideTheViewYieldZero) {
  const std::int64_t offsets[] = {-1, 6, 8, 9, 10, std::numeric_limits<std::int64_t>::max(),
                                  std::numeric_limits<std::int64_t>::min()};
  for (std::int64_t off : offsets) {
    SCOPED_TRACE(off);
    EXPECT_EQ(kView.u64(off), 0u);
    std::uint64_t v = 42;
    EXPECT_FALSE(kView.tryRead(off, true, v));
    // A failed tryRead sets its output to 0; v held 42 before.
    EXPECT_EQ(v, 0u);
    if (off != 6) {
      EXPECT_EQ(kView.u32(off), 0u);
    }
    // The narrower reads are checked only where they also cross the end: u16 at 7 and u8 at 8
    // still read real bytes.
    if (off >= 8 || off < 0) {
      EXPECT_EQ(kView.u16(off), 0u);
    }
    if (off >= 9 || off < 0) {
      EXPECT_EQ(kView.u8(off), 0u);
    }
  }
  std::uint32_t v = 0;
  EXPECT_TRUE(kView.tryRead(5, true, v));
  EXPECT_EQ(v, 0x06070809u);
}

TEST(ByteView, HasAndRemainingCheckWithoutOverflow) {
  struct Case {
    std::int64_t offset, count;
    bool fits;
  } cases[] = {
      {0, 9, true},   {9, 0, true},  {0, 10, false}, {9, 1, false},
      {10, 0, false}, {-1, 1, false}, {1, -1, false},
      {1, std::numeric_limits<std::int64_t>::max(), false},
      {std::numeric_limits<std::int64_t>::max(), 1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.count);
    EXPECT_EQ(kView.has(c.offset, c.count), c.fits);
    // bytes returns nullptr exactly when has is false.
    EXPECT_EQ(kView.bytes(c.offset, c.count) != nullptr, c.fits);
  }
  EXPECT_EQ(kView.remaining(4), 5u);
  EXPECT_EQ(kView.remaining(9), 0u);
  EXPECT_EQ(kView.remaining(10), 0u);
  EXPECT_EQ(kView.remaining(-3), 0u);
}

TEST(ByteView, SubViewsRestartAtZeroAndNeverGrow) {
  const tByteView s = kView.sub(2, 4);
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s.u32(0), 0x03040506u);
  EXPECT_EQ(s.u8(4), 0); // the byte after the sub-view is not reachable through it
  // A sub-view that does not fit is empty, not cut short.
  EXPECT_TRUE(kView.sub(6, 4).empty());
  EXPECT_TRUE(kView.sub(-1, 2).empty());
  EXPECT_EQ(kView.from(7).size(), 2u);
  EXPECT_EQ(kView.from(7).u16(0), 0x0809);
  EXPECT_TRUE(kView.from(12).empty());
  EXPECT_EQ(kView.first(3).size(), 3u);
  // first limits the size to the view's nine bytes.
  EXPECT_EQ(kView.first(30).size(), 9u);
  EXPECT_TRUE(tByteView(nullptr, 12).empty());
}

TEST(ByteView, CopyZeroFillsWhatDoesNotFit) {
  std::uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_TRUE(kView.copy(5, out, 4));
  EXPECT_EQ(out[0], 0x06);
  EXPECT_EQ(out[3], 0x09);
  // A failed copy zeroes all four output bytes, including those that a partial read could have
  // filled.
  EXPECT_FALSE(kView.copy(6, out, 4));
  for (std::uint8_t b : out) EXPECT_EQ(b, 0);
  // A zero-length copy succeeds even far beyond the end.
  EXPECT_TRUE(kView.copy(100, out, 0));
}

} // namespace
