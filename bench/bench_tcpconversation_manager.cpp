// Connection lookup as the analysis does it per segment: the anchored lookup of the segment's
// list (GetLatestFlow) over many connections, and the filing of new connections (AddFlow).
// BM_Baseline* do the same lookups with std::unordered_map over the same binary keys.
#include "storage/class_tcpconversation_manager.h"

#include <benchmark/benchmark.h>

#include <random>
#include <unordered_map>
#include <vector>

namespace {

struct tSegmentIdentity {
  tConversationAnchor Anchor;
  t5Tuple Tuple;
};

// Connections between 200 clients and 4 servers with random ephemeral ports; every other lookup
// comes from the server side.
std::vector<tSegmentIdentity> MakeConnections(std::size_t n) {
  std::mt19937 rng(42);
  std::vector<tSegmentIdentity> v;
  v.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    tIPv4SocketPair p;
    p.Source.IPAddress.ValueAsLong = 0x0A000000u + (rng() % 200);
    p.Source.Port = static_cast<std::uint16_t>(1024 + rng() % 60000);
    p.Destination.IPAddress.ValueAsLong = 0xC0A80001u + (rng() % 4);
    p.Destination.Port = 443;
    tSegmentIdentity s;
    s.Tuple.initialize(p, l4TCP);
    s.Anchor.MACPairN.Source.RangeBytes = {0, 1, 2, 3, 4, 5};
    s.Anchor.MACPairN.Destination.RangeBytes = {0, 1, 2, 3, 4, 6};
    v.push_back(s);
  }
  return v;
}

std::vector<tSegmentIdentity> Reverse(std::vector<tSegmentIdentity> v) {
  for (auto &s : v) {
    s.Tuple.IPv4SocketPair.swap();
    s.Anchor.MACPairN.swap();
  }
  return v;
}

void BM_AddFlow(benchmark::State &state) {
  const auto conns = MakeConnections(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    tTCPConversationManager m;
    std::uint32_t isn = 1;
    for (const auto &c : conns) benchmark::DoNotOptimize(m.AddFlow(c.Anchor, c.Tuple, isn++));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AddFlow)->Arg(1000)->Arg(200000)->Unit(benchmark::kMillisecond);

void BM_GetLatestFlow(benchmark::State &state) {
  const auto conns = MakeConnections(static_cast<std::size_t>(state.range(0)));
  const auto reversed = Reverse(conns);
  tTCPConversationManager m;
  for (const auto &c : conns) m.AddFlow(c.Anchor, c.Tuple, 1);
  std::size_t i = 0;
  const tTCPSequence zero;
  for (auto _ : state) {
    const auto &c = (i & 1) ? reversed[i % conns.size()] : conns[i % conns.size()];
    benchmark::DoNotOptimize(m.GetLatestFlow(c.Anchor, c.Tuple, zero, zero));
    i += 7919;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetLatestFlow)->Arg(1000)->Arg(200000);

// The same lookups through std::unordered_map over the same keys, for comparison.
void BM_BaselineUnorderedMapLookup(benchmark::State &state) {
  const auto conns = MakeConnections(static_cast<std::size_t>(state.range(0)));
  const auto reversed = Reverse(conns);
  std::unordered_map<tTCPBaseTupleKey, int> map;
  int n = 0;
  for (const auto &c : conns) map.emplace(tTCPBaseTupleKey{c.Anchor.BinaryKey(), c.Tuple.BinaryKey()}, n++);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto &c = (i & 1) ? reversed[i % conns.size()] : conns[i % conns.size()];
    const auto it = map.find(tTCPBaseTupleKey{c.Anchor.BinaryKey(), c.Tuple.BinaryKey()});
    benchmark::DoNotOptimize(it);
    i += 7919;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineUnorderedMapLookup)->Arg(1000)->Arg(200000);

// Building the key alone (normalising both pairs), the part of every lookup before hashing.
void BM_BaseTupleKey(benchmark::State &state) {
  const auto conns = MakeConnections(1000);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto &c = conns[i % conns.size()];
    benchmark::DoNotOptimize(tTCPBaseTupleKey{c.Anchor.BinaryKey(), c.Tuple.BinaryKey()});
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaseTupleKey);

} // namespace
