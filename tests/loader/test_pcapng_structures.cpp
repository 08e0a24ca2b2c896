/*
 * Checks the pcapng structure helpers. Block type codes map to names, with "Unknown" for codes
 * that have none, and a set of block types counts as packets. Option values are joined into one
 * text, and a long chain of block entries is freed without deep recursion.
 */
#include "loader/pcapng_structures.h"

#include <gtest/gtest.h>

TEST(PcapngStructures, BlockTypesHaveNamesAndRunsOfPacketsAreCounted) {
  EXPECT_EQ(BlockTypeName(0x0A0D0D0A), "Section Header");
  EXPECT_EQ(BlockTypeName(6), "Enhanced Packet");
  EXPECT_EQ(BlockTypeName(10), "Descryption Secrets");
  EXPECT_EQ(BlockTypeName(518), "SysDig User List");
  EXPECT_EQ(BlockTypeName(9), "Unknown");
  EXPECT_EQ(BlockTypeName(0x0BAD), "Unknown");
  for (std::uint32_t t : {2u, 3u, 6u, 515u, 516u}) EXPECT_TRUE(BlockTypeIsCountable(t)) << t;
  for (std::uint32_t t : {1u, 4u, 5u, 7u, 10u, 514u, 0x0A0D0D0Au}) EXPECT_FALSE(BlockTypeIsCountable(t)) << t;
  EXPECT_EQ(FilterTypeName(cftUnknown), "Unknown");
  EXPECT_EQ(FilterTypeName(cftBPFByteCode), "BPFByteCode");
}

TEST(PcapngStructures, OptionTextsAreJoinedAndQuotedWhereNeeded) {
  struct Case {
    std::vector<std::string> values;
    std::string joined;
  };
  // A value holding a space, comma, quote or tab is wrapped in double quotes with each inner quote
  // doubled, so q"uote becomes "q""uote". Values are separated by bare commas.
  const Case cases[] = {
      {{}, ""},
      {{"one"}, "one"},
      {{"a", "b"}, "a,b"},
      {{"a b"}, "\"a b\""},
      {{"x,y", "q\"uote"}, "\"x,y\",\"q\"\"uote\""},
      {{"tab\there"}, "\"tab\there\""},
  };
  for (const auto &c : cases) EXPECT_EQ(JoinOptionTexts(c.values), c.joined);
}

// A chain of a million entries is released without recursing once per entry.
TEST(PcapngStructures, LongChainsAreReleasedEntryByEntry) {
  auto first = std::make_unique<tBlockChainEntry>();
  tBlockChainEntry *last = first.get();
  for (int i = 0; i < 1'000'000; ++i) {
    last->NextBlockType = std::make_unique<tBlockChainEntry>();
    last->NextBlockType->PreviousBlockType = last;
    last = last->NextBlockType.get();
  }
  last->Count = 7;
  first->FreeSubChain();
  EXPECT_EQ(first->NextBlockType, nullptr);
  // FreeSubChain left the successor null, so one new entry is attached to give the destructor of
  // first a chain to free.
  first->NextBlockType = std::make_unique<tBlockChainEntry>();
  first.reset(); // the destructor releases the rest the same way
}
