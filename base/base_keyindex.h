// A flat index from binary keys (the padding-free key structs of base_5tuple.h and
// definition_ip_addresses.h) to 32-bit positions. Open addressing with linear probing, the key
// kept in the slot: a lookup reads one or two neighbouring slots instead of following a node
// list, and an insertion allocates nothing until the table doubles.
#pragma once

#include "base/definition_ip_addresses.h"

#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

template <typename tKey> class tKeyIndex {
  static_assert(std::has_unique_object_representations_v<tKey>, "keys are hashed and compared as bytes");

public:
  // The position filed under Key and true when Value was filed just now, or the position filed
  // before and false. The reference stays valid until the next insertion.
  std::pair<std::uint32_t &, bool> tryEmplace(const tKey &Key, std::uint32_t Value) {
    if ((priv_Count + 1) * 4 > priv_Slots.size() * 3) grow();
    const std::uint32_t tag = TagOf(Key);
    tSlot &slot = priv_Slots[probe(Key, tag)];
    if (slot.Tag != 0) return {slot.Value, false};
    slot = {tag, Value, Key};
    ++priv_Count;
    return {slot.Value, true};
  }
  // The position filed under Key, or nullptr.
  const std::uint32_t *find(const tKey &Key) const {
    if (priv_Slots.empty()) return nullptr;
    const tSlot &slot = priv_Slots[probe(Key, TagOf(Key))];
    return slot.Tag == 0 ? nullptr : &slot.Value;
  }
  void clear() {
    priv_Slots.clear();
    priv_Count = 0;
  }
  std::size_t size() const { return priv_Count; }

private:
  struct tSlot {
    std::uint32_t Tag = 0; // 0: empty; otherwise the key's hash with the low bit set
    std::uint32_t Value = 0;
    tKey Key{};
  };

  static std::uint32_t TagOf(const tKey &Key) {
    return static_cast<std::uint32_t>(HashKeyBytes(&Key, sizeof Key)) | 1u;
  }
  // The position of the slot holding Key, or of the empty slot where it belongs. The table is
  // never full.
  std::size_t probe(const tKey &Key, std::uint32_t Tag) const {
    const std::size_t mask = priv_Slots.size() - 1;
    for (std::size_t i = (Tag >> 1) & mask;; i = (i + 1) & mask) {
      const tSlot &slot = priv_Slots[i];
      if (slot.Tag == 0 || (slot.Tag == Tag && SameKeyBytes(slot.Key, Key))) return i;
    }
  }
  void grow() {
    std::vector<tSlot> old(priv_Slots.empty() ? 64 : priv_Slots.size() * 2);
    old.swap(priv_Slots);
    for (const tSlot &slot : old)
      if (slot.Tag != 0) priv_Slots[probe(slot.Key, slot.Tag)] = slot;
  }

  std::vector<tSlot> priv_Slots;
  std::size_t priv_Count = 0;
};
