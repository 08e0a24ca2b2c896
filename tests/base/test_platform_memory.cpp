#include "base/platform_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

TEST(PlatformMemory, WholeAlignedHugePagesThatHoldTheirBytes) {
  struct Case {
    std::size_t Bytes, Rounded;
  };
  const Case cases[] = {
      {1, kHugePageSize},
      {kHugePageSize - 1, kHugePageSize},
      {kHugePageSize, kHugePageSize},
      {kHugePageSize + 1, 2 * kHugePageSize},
      {2048 * 960, kHugePageSize}, // a chunk of flows
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Bytes);
    EXPECT_EQ(HugePageBytes(c.Bytes), c.Rounded);
    auto *memory = static_cast<std::uint8_t *>(AllocateHugePages(c.Bytes));
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(memory) % kHugePageSize, 0u);
    // Every byte of the rounded size is there to write and read back.
    std::memset(memory, 0xA5, c.Rounded);
    EXPECT_EQ(memory[0], 0xA5);
    EXPECT_EQ(memory[c.Rounded - 1], 0xA5);
    ReleaseHugePages(memory, c.Bytes);
  }
  ReleaseHugePages(nullptr, kHugePageSize); // nothing to give back
}

// The accounting follows every allocation and release.
TEST(PlatformMemory, BytesInUseAreCounted) {
  const std::size_t before = HugePagesInUse();
  void *a = AllocateHugePages(10);
  void *b = AllocateHugePages(kHugePageSize + 1);
  EXPECT_EQ(HugePagesInUse() - before, 3 * kHugePageSize);
  ReleaseHugePages(a, 10);
  EXPECT_EQ(HugePagesInUse() - before, 2 * kHugePageSize);
  ReleaseHugePages(b, kHugePageSize + 1);
  EXPECT_EQ(HugePagesInUse(), before);
}
