// The 5-tuple (IP version, layer-4 protocol and socket pair) and the base tuple that adds the
// link-layer anchor. The conversation manager files connections under their keys.
#pragma once

#include "base/base_structures.h"
#include "base/definition_ip_addresses.h"

#include <vector>

// Binary form of t5Tuple.DictionaryKey. An undefined tuple (version 0) is all zero.
struct t5TupleKey {
  tIPSocketPairKey Pair;
  std::uint8_t IPVersion = 0;
  std::uint8_t Layer4Protocol = 0;
  std::uint16_t Reserved = 0;
  bool operator==(const t5TupleKey &o) const { return SameKeyBytes(*this, o); }
};

// Binary form of tTCPBaseTuple.DictionaryKey.
struct tTCPBaseTupleKey {
  tConversationAnchorKey Anchor;
  t5TupleKey Tuple;
  bool operator==(const tTCPBaseTupleKey &o) const { return SameKeyBytes(*this, o); }
};

static_assert(std::has_unique_object_representations_v<t5TupleKey>);
static_assert(std::has_unique_object_representations_v<tTCPBaseTupleKey>);

template <> struct std::hash<t5TupleKey> {
  std::size_t operator()(const t5TupleKey &k) const noexcept { return HashKeyBytes(&k, sizeof k); }
};
template <> struct std::hash<tTCPBaseTupleKey> {
  std::size_t operator()(const tTCPBaseTupleKey &k) const noexcept { return HashKeyBytes(&k, sizeof k); }
};

struct t5Tuple {
  std::uint8_t IPVersion = 0; // 0 (undefined), 4 or 6
  tLayer4Protocol Layer4Protocol = l4Any;
  tIPv4SocketPair IPv4SocketPair;
  tIPv6SocketPair IPv6SocketPair;

  void initialize() { *this = t5Tuple{}; }
  void initialize(const tIPv4SocketPair &SocketPair, tLayer4Protocol Layer4);
  void initialize(const tIPv6SocketPair &SocketPair, tLayer4Protocol Layer4);
  // Layer4 as an IP protocol or next-header number.
  void initialize(const tIPv4SocketPair &SocketPair, std::uint8_t Layer4);
  void initialize(const tIPv6SocketPair &SocketPair, std::uint8_t Layer4);
  // The IPv4 pair when the Source address has version 4, the IPv6 pair otherwise.
  void initialize(const tIPSocketPair &SocketPair, tLayer4Protocol Layer4);

  // "undefined" for version 0, else the protocol text followed by the family pair's key:
  // TCP10.0.0.1:1234-10.0.0.2:80
  std::string DictionaryKey() const;
  t5TupleKey BinaryKey() const;
  bool isUndefined() const { return IPVersion == 0; }

  // = needs equal versions, protocols and both pairs (each in either direction). The ordering
  // compares the version, then the protocol, then the pair of the tuple's family.
  bool operator==(const t5Tuple &o) const {
    return IPVersion == o.IPVersion && Layer4Protocol == o.Layer4Protocol && IPv4SocketPair == o.IPv4SocketPair &&
           IPv6SocketPair == o.IPv6SocketPair;
  }
  bool operator!=(const t5Tuple &o) const { return !(*this == o); }
  bool operator<(const t5Tuple &o) const;
  bool operator<=(const t5Tuple &o) const;
  bool operator>(const t5Tuple &o) const;
  bool operator>=(const t5Tuple &o) const;
};

using t5TupleSet = std::vector<t5Tuple>;

// 32 bits of HashKeyBytes over a key.
inline std::uint32_t KeyHash32(const void *Key, std::size_t Size) noexcept {
  return static_cast<std::uint32_t>(HashKeyBytes(Key, Size));
}

// The key of an anchor and a 5-tuple, with the hash the conversation manager files it under.
// Made once per segment, by the thread that decodes it.
struct tTCPBaseTupleLookup {
  tTCPBaseTupleKey Key;
  std::uint32_t Hash = 0;
  static tTCPBaseTupleLookup Of(const tConversationAnchor &Anchor, const t5Tuple &Tuple);
  // The Hash Of gives a key.
  static std::uint32_t HashOf(const tTCPBaseTupleKey &Key);
};

struct tTCPBaseTuple {
  tConversationAnchor Anchor;
  t5Tuple Tuple;

  void initialize() { *this = tTCPBaseTuple{}; }
  void initialize(const t5Tuple &Value);
  void initialize(const tConversationAnchor &ConAnchor, const t5Tuple &Value);
  // Anchor key, "-", 5-tuple key.
  std::string DictionaryKey() const;
  tTCPBaseTupleKey BinaryKey() const { return {Anchor.BinaryKey(), Tuple.BinaryKey()}; }
};
