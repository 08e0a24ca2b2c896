// The flat key index against std::unordered_map: the same positions for every key, through
// growth, repeated keys, keys that differ in one byte only, and clearing.
#include "base/base_keyindex.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

namespace {

tIPSocketKey SocketKey(std::uint32_t Address, std::uint16_t Port) {
  tIPSocketKey k;
  k.Address.IPVersion = 4;
  k.Address.Words[6] = static_cast<std::uint16_t>(Address >> 16);
  k.Address.Words[7] = static_cast<std::uint16_t>(Address);
  k.Port = Port;
  return k;
}

} // namespace

TEST(KeyIndex, FilesAndFindsAsAnUnorderedMap) {
  tKeyIndex<tIPSocketKey> index;
  std::unordered_map<tIPSocketKey, std::uint32_t, std::hash<tIPSocketKey>> reference;
  std::mt19937 random(7);
  // Few addresses and ports, so that keys repeat and neighbours differ in one field.
  for (std::uint32_t i = 0; i < 20000; ++i) {
    const tIPSocketKey key = SocketKey(0x0A000000u + random() % 300, static_cast<std::uint16_t>(random() % 200));
    auto [position, added] = index.tryEmplace(key, i);
    const auto [it, referenceAdded] = reference.try_emplace(key, i);
    ASSERT_EQ(added, referenceAdded);
    ASSERT_EQ(position, it->second);
    if (i % 3 == 0) { // an overwrite through the reference, as the interning does
      position = i + 1'000'000;
      it->second = i + 1'000'000;
    }
  }
  EXPECT_EQ(index.size(), reference.size());
  for (const auto &[key, value] : reference) {
    const std::uint32_t *found = index.find(key);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, value);
  }
  EXPECT_EQ(index.find(SocketKey(0x0B000000u, 1)), nullptr);
  tIPSocketKey otherVersion = reference.begin()->first;
  otherVersion.Address.IPVersion = 6;
  EXPECT_EQ(index.find(otherVersion), nullptr);

  index.clear();
  EXPECT_EQ(index.size(), 0u);
  EXPECT_EQ(index.find(reference.begin()->first), nullptr);
  EXPECT_TRUE(index.tryEmplace(reference.begin()->first, 5).second);
}
