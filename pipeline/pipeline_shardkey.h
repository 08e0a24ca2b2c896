// The shard of a connection. A run with several analysis shards gives each TCP segment to the
// shard its 4-tuple hashes to: the two addresses and ports of the innermost TCP segment, in
// either direction, and nothing else. The anchor (VLAN, interface, MAC pair) is left out on
// purpose: every incarnation of a 4-tuple, under every anchor it is seen with, lands in the same
// shard, so finding an incarnation, telling a reused port and matching anchors never need another
// shard.
#pragma once

#include "base/base_5tuple.h"

#include <cstdint>

struct tTCPSegment;
class tTCPFlow;

// The same value for both directions of a 4-tuple (the key's pair is normalised).
std::uint32_t ShardKey(const t5TupleKey &Key);
// The key of a segment's tuple (from its lookup when the decoder made one).
std::uint32_t ShardKey(const tTCPSegment &Segment);
// The key of the 4-tuple of a flow (its socket pair).
std::uint32_t ShardKey(const tTCPFlow &Flow);

// The shard, 0 .. Shards - 1, of a key: the high bits decide, so any number of shards divides
// the keys evenly.
inline std::uint32_t ShardOf(std::uint32_t Key, std::uint32_t Shards) {
  return static_cast<std::uint32_t>((std::uint64_t{Key} * Shards) >> 32);
}
