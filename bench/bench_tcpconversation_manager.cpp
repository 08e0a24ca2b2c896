// Connection lookup as the analysis does it per segment: the anchored lookup of the segment's
// list (GetLatestFlow) over many connections, and the filing of new connections (AddFlow).
// BM_Baseline* do the same lookups with std::unordered_map over the same binary keys.
// BM_PackState and BM_UnpackState: what storing a connection's state in its packed form and
// reading it back cost, on the state of a short HTTP connection with everything in the cache.
#include "storage/class_tcpconversation_manager.h"
#include "storage/definition_tcp_storedstate.h"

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

// A finished short connection: handshake, a request and a response, both FINs, every time set
// within a second.
tTCPBasicConversationState ShortConnectionState(const tIPAddress &Client) {
  tTCPBasicConversationState s;
  s.initialize();
  tFrameTimeStamp t;
  t.datetime = DateTimeFromMilliSeconds(1'700'000'000'000);
  const auto at = [&t](std::int32_t ns) {
    tFrameTimeStamp v = t;
    v.nanoseconds = ns;
    return v;
  };
  s.FirstFrameTimestamp = s.SynTimestamp = at(1000);
  s.SynAckTimestamp = at(51'000);
  s.HandshakeThirdTime = s.AckTimestamp = at(90'000);
  s.ClientFINTimestamp = at(700'000);
  s.ServerFINTimestamp = at(720'000);
  s.TeardownComplete = s.LastFrameTimestamp = s.LastClientTimestamp = at(760'000);
  s.LastServerTimestamp = at(720'000);
  s.InitialSequenceNo = tTCPSequence(0, 1'000'000u);
  s.SYNACKSequenceNo = tTCPSequence(0, 9'000'000u);
  s.LastSeenClientSeq = s.NextExpectedClientSeq = tTCPSequence(0, 1'000'300u);
  s.LastSeenServerSeq = s.NextExpectedServerSeq = tTCPSequence(0, 9'004'000u);
  s.ClientPackets = 5;
  s.ServerPackets = 6;
  s.TotalPackets = 11;
  s.ClientPayloadBytes = 300;
  s.ServerPayloadBytes = 4000;
  s.InitialRTTns = 89'000;
  s.ClientIPAddress = s.FirstSourceIPAddress = Client;
  s.FirstFrameFileLocation = {0, 10, 4096};
  s.LastFrameFileLocation = {0, 40, 20480};
  return s;
}

void BM_PackState(benchmark::State &state) {
  tIPAddress client, server;
  client.initialize(tIPv4Address{0x0A000001u, 32});
  server.initialize(tIPv4Address{0xC0A80001u, 32});
  const tTCPBasicConversationState s = ShortConnectionState(client);
  tTCPStoredConversationState packed;
  for (auto _ : state) {
    benchmark::DoNotOptimize(packed.Pack(s, client, server));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PackState);

void BM_UnpackState(benchmark::State &state) {
  tIPAddress client, server;
  client.initialize(tIPv4Address{0x0A000001u, 32});
  server.initialize(tIPv4Address{0xC0A80001u, 32});
  tTCPStoredConversationState packed;
  if (!packed.Pack(ShortConnectionState(client), client, server)) {
    state.SkipWithError("the state does not pack");
    return;
  }
  tTCPBasicConversationState out;
  for (auto _ : state) {
    packed.Unpack(out, client, server);
    benchmark::DoNotOptimize(&out);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnpackState);

} // namespace
