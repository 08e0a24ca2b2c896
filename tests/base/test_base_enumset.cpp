/*
 * Tests a fixed-size set of 84 enum members stored in 64-bit words. Member 64 is bit 0 of word 1
 * and member 83 is bit 19. Members past the end are ignored, and union, intersection and
 * difference behave as set operations.
 */
#include "base/base_enumset.h"

#include <gtest/gtest.h>

namespace {
enum tWide : int { w0 = 0, w63 = 63, w64 = 64, w83 = 83, w84 = 84 };
using tWideSet = tEnumSet<tWide, 84>;
} // namespace

TEST(EnumSet, BitsAcrossWordBoundaryAndOutOfRange) {
  tWideSet s{w0, w63, w64, w83};
  EXPECT_TRUE(s.contains(w0) && s.contains(w63) && s.contains(w64) && s.contains(w83));
  EXPECT_EQ(s.count(), 4u);
  EXPECT_EQ(s.word(0), (1ull << 63) | 1ull);
  EXPECT_EQ(s.word(1), (1ull << 0) | (1ull << 19));
  s.include(w84); // beyond the set: ignored
  EXPECT_FALSE(s.contains(w84));
  EXPECT_EQ(s.count(), 4u);
  s.setWord(1, ~0ull); // bits past the last member are dropped
  // Word 1 holds only members 64 to 83, so 20 of its 64 bits remain, added to w0 and w63 in word
  // 0.
  EXPECT_EQ(s.count(), 2u + 20u);
}

TEST(EnumSet, SetAlgebra) {
  const tWideSet a{w0, w64}, b{w64, w83};
  EXPECT_EQ(a | b, (tWideSet{w0, w64, w83}));
  EXPECT_EQ(a & b, (tWideSet{w64}));
  EXPECT_EQ(a - b, (tWideSet{w0}));
  EXPECT_TRUE((a - a).empty());
  tWideSet c = a;
  c.exclude(w0);
  EXPECT_FALSE(c == a);
}
