// The shard key of a segment or connection: a hash of its 4-tuple, equal in both directions.
#include "pipeline/pipeline_shardkey.h"

#include "segment/segment_record.h"
#include "storage/class_tcpconversation_manager.h"

namespace {

inline std::uint64_t Mix(std::uint64_t h, std::uint64_t v) {
  h = (h ^ v) * 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 32);
}

// Four 16-bit words of an address as one number.
inline std::uint64_t Words(const tIPv6AddressWordStruct &W, std::size_t First) {
  return std::uint64_t{W[First]} << 48 | std::uint64_t{W[First + 1]} << 32 | std::uint64_t{W[First + 2]} << 16 |
         W[First + 3];
}

} // namespace

std::uint32_t ShardKey(const t5TupleKey &Key) {
  // Every field of the key, each read at the width it was written with (the decoder has just
  // written it field by field), so that the high bits ShardOf uses depend on all of them.
  std::uint64_t h = 0x13198A2E03707344ull;
  for (const tIPSocketKey *socket : {&Key.Pair.Source, &Key.Pair.Destination}) {
    h = Mix(h, Words(socket->Address.Words, 0));
    h = Mix(h, Words(socket->Address.Words, 4));
    h = Mix(h, std::uint64_t{socket->Address.IPVersion} << 24 | std::uint64_t{socket->Address.Reserved} << 16 |
                   socket->Port);
  }
  h = Mix(h, std::uint64_t{Key.IPVersion} << 32 | std::uint64_t{Key.Layer4Protocol} << 16 | Key.Reserved);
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
