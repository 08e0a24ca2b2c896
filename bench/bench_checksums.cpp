// Throughput of the Internet checksum over typical TCP section sizes, in place over frame bytes.
#include "base/base_checksums.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

static void BM_TCPChecksumIPv4(benchmark::State &state) {
  const auto len = static_cast<std::int32_t>(state.range(0));
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(len) + 1);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 131 + 7);
  const tIPv4PseudoHeader ph{0xC0A80001, 0xC0A80002, 6, static_cast<std::uint16_t>(len)};
  // Start at an odd address, as a TCP header after a 14-byte Ethernet and 20-byte IP header
  // would not be 8-byte aligned either.
  const tBufferWords section(frame.data() + 1, len);
  for (auto _ : state) benchmark::DoNotOptimize(TCPChecksumIPv4(ph, section));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * len);
}
BENCHMARK(BM_TCPChecksumIPv4)->Arg(20)->Arg(40)->Arg(576)->Arg(1480)->Arg(9000);

static void BM_IPv4HeaderChecksumWords(benchmark::State &state) {
  tIPv4HeaderWords w{};
  for (std::size_t i = 0; i < 10; ++i) w[i] = static_cast<std::uint16_t>(0x4500 + i * 977);
  for (auto _ : state) {
    benchmark::DoNotOptimize(w);
    benchmark::DoNotOptimize(IPv4HeaderChecksum(w, 20));
  }
}
BENCHMARK(BM_IPv4HeaderChecksumWords);
