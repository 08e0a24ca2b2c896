#include "pipeline/pipeline_shardkey.h"

#include "analysis/class_conversationstore_tcpcheck.h"
#include "storage/class_tcpconversation_manager.h"

std::uint32_t ShardKey(const t5TupleKey &Key) {
  // The bytes of the key (all defined: it has no padding), mixed once more so that the high bits
  // ShardOf uses depend on every byte.
  std::uint64_t h = HashKeyBytes(&Key, sizeof Key);
  h ^= h >> 31;
  h *= 0x9E3779B97F4A7C15ull;
  return static_cast<std::uint32_t>(h >> 32);
}

std::uint32_t ShardKey(const tTCPSegment &Segment) {
  return ShardKey(Segment.HasLookup ? Segment.Lookup.Key.Tuple : Segment.Tuple.BinaryKey());
}

std::uint32_t ShardKey(const tTCPFlow &Flow) {
  t5Tuple tuple;
  tuple.initialize(Flow.SocketPair(), l4TCP);
  return ShardKey(tuple.BinaryKey());
}
