/*
 * Tests the GUID value type: building one from 16 raw bytes, its braced text form, equality,
 * ordering and the empty GUID. It also checks random version 4 GUIDs made on one thread or on
 * several at once, using a set of seen values to catch any repeat.
 */
#include "base/base_guid.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

TEST(GUID, TextLayoutAndComparison) {
  const std::uint8_t raw[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  const tGUID g = tGUID::FromBytes(raw);
  // In the text the first four bytes appear reversed, the next two pairs are each reversed, and
  // the last eight appear in order.
  EXPECT_EQ(g.ValueAsString(), "{00112233-4455-6677-8899-AABBCCDDEEFF}");
  EXPECT_TRUE(EmptyGUID.isEmpty());
  EXPECT_EQ(EmptyGUID.ValueAsString(), "{00000000-0000-0000-0000-000000000000}");
  EXPECT_FALSE(g.isEmpty());
  tGUID h = g;
  EXPECT_EQ(h, g);
  h.Bytes[15] ^= 1;
  EXPECT_NE(h, g);
  // Flipping the low bit of byte 15 turns 0xFF into 0xFE, so h orders before g.
  EXPECT_TRUE(h < g);
  h.initialize();
  EXPECT_EQ(h, EmptyGUID);
}

TEST(GUID, RandomGUIDsAreVersion4AndDistinct) {
  std::set<tGUID> seen;
  for (int i = 0; i < 1000; ++i) {
    const tGUID g = tGUID::NewRandom();
    EXPECT_FALSE(g.isEmpty());
    EXPECT_EQ(g.ValueAsString()[15], '4');          // version nibble
    // The top two bits of byte 8 must read binary 10.
    EXPECT_EQ(g.Bytes[8] & 0xC0, 0x80);             // variant
    EXPECT_TRUE(seen.insert(g).second);
  }
  EXPECT_NE(RandomUInt64(), RandomUInt64());
}

// Analysis shards make GUIDs on several threads at once: each thread draws from its own engine,
// so the GUIDs stay version 4 and distinct across the threads.
TEST(GUID, RandomGUIDsFromSeveralThreadsAtOnceAreDistinct) {
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::vector<tGUID>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&made, t] {
      // Each thread appends only to its own vector, so no lock is needed before the joins.
      for (int i = 0; i < kEach; ++i) made[static_cast<std::size_t>(t)].push_back(tGUID::NewRandom());
    });
  for (std::thread &thread : threads) thread.join();
  std::set<tGUID> seen;
  for (const std::vector<tGUID> &list : made)
    for (const tGUID &g : list) {
      EXPECT_EQ(g.ValueAsString()[15], '4');
      EXPECT_TRUE(seen.insert(g).second);
    }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}
