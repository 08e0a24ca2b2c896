// Throughput of the TCP analysis engine on synthesized segments: many short connections whose
// segments are interleaved as on a busy link, fed through AddSegment, then finalised.
#include "analysis/class_conversationstore_tcpcheck.h"
#include "tests/analysis/tcp_test_connection.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

namespace {

using namespace tcptest;

// Segments of Connections connections (handshake, 8 data segments with acknowledgements,
// teardown: 23 segments each), Active of them open at a time and their segments interleaved.
std::vector<tTCPSegment> MakeTraffic(std::int32_t Connections, std::int32_t Active) {
  tConversationTCPChecker Scratch; // the builder needs an engine; nothing is fed to it
  std::vector<std::vector<tTCPSegment>> PerConnection(static_cast<std::size_t>(Connections));
  for (std::int32_t i = 0; i < Connections; ++i) {
    tTestConnection C(Scratch);
    C.Client.Address = "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) +
                       "." + std::to_string(i & 255);
    C.Client.Port = static_cast<std::uint16_t>(1025 + (i % 60000));
    C.Client.Seq = 1000u + 7919u * static_cast<std::uint32_t>(i);
    C.Server.Seq = 3000000000u + 104729u * static_cast<std::uint32_t>(i);
    C.NowNs = static_cast<std::int64_t>(i) * kMs;
    auto &Out = PerConnection[static_cast<std::size_t>(i)];
    Out.push_back(C.Make(true, kSYN));
    Out.push_back(C.Make(false, kSYNACK));
    Out.push_back(C.Make(true, kACK));
    for (int k = 0; k < 8; ++k) {
      Out.push_back(C.Make(true, kPSHACK, 500));
      Out.push_back(C.Make(false, kPSHACK, 1400));
    }
    Out.push_back(C.Make(true, kFINACK));
    Out.push_back(C.Make(false, kACK));
    Out.push_back(C.Make(false, kFINACK));
    Out.push_back(C.Make(true, kACK));
  }
  std::vector<tTCPSegment> Traffic;
  for (std::int32_t first = 0; first < Connections; first += Active) {
    const std::int32_t last = std::min(Connections, first + Active);
    for (std::size_t k = 0; k < PerConnection[0].size(); ++k)
      for (std::int32_t i = first; i < last; ++i) Traffic.push_back(PerConnection[static_cast<std::size_t>(i)][k]);
  }
  return Traffic;
}

void BM_AnalyseConnections(benchmark::State &State) {
  const auto Connections = static_cast<std::int32_t>(State.range(0));
  const std::vector<tTCPSegment> Traffic = MakeTraffic(Connections, 1000);
  for (auto _ : State) {
    tConversationTCPChecker Engine;
    Engine.PrepareNextPass();
    for (const tTCPSegment &Seg : Traffic) Engine.AddSegment(Seg);
    Engine.PrepareNextPass();
    benchmark::DoNotOptimize(Engine.FlowCount());
  }
  State.SetItemsProcessed(State.iterations() * static_cast<std::int64_t>(Traffic.size()));
  State.counters["bytes/connection(state)"] = sizeof(tTCPBasicConversationState);
  State.counters["bytes/connection(flow)"] = sizeof(tTCPFlow);
}
BENCHMARK(BM_AnalyseConnections)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace
