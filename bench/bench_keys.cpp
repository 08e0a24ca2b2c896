// Cost of finding a connection per frame: building the key of a base tuple (anchor + 5-tuple) as
// text or in binary form, and a lookup in a table of 10000 connections keyed either way.
#include "base/base_5tuple.h"

#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Builds n tuples that all share the destination (port 443) and MAC addresses except the last
// source MAC byte (i % 7), and that differ in source address and port, so the table benchmarks
// store n separate entries rather than one.
std::vector<tTCPBaseTuple> MakeTuples(std::size_t n, bool ipv6) {
  std::vector<tTCPBaseTuple> r;
  for (std::size_t i = 0; i < n; ++i) {
    tTCPBaseTuple b;
    b.Anchor.MACPairN.Source.RangeBytes = {0, 0x1a, 0x2b, 0, 0, static_cast<std::uint8_t>(i % 7)};
    b.Anchor.MACPairN.Destination.RangeBytes = {0, 0x1a, 0x2b, 0, 1, 2};
    b.Anchor.InterfaceID = 1;
    t5Tuple t;
    if (ipv6) {
      tIPv6SocketPair p;
      // The index is split over the last two 16-bit words, high part first; i = 70000 would give 1
      // and 4464, but with at most 10000 tuples the high word stays 0.
      p.Source.IPAddress.ValueAsWordStruct = {0x2001, 0xdb8, 0, 0, 0, 0, static_cast<std::uint16_t>(i >> 16),
                                              static_cast<std::uint16_t>(i)};
      p.Destination.IPAddress.ValueAsWordStruct = {0x2001, 0xdb8, 0, 0, 0, 0, 0, 1};
      // i % 50000 keeps the port between 1024 and 51023, inside 16 bits.
      p.Source.Port = static_cast<std::uint16_t>(1024 + i % 50000);
      p.Destination.Port = 443;
      t.initialize(p, l4TCP);
    } else {
      tIPv4SocketPair p;
      p.Source.IPAddress.ValueAsLong = 0x0A000000u + static_cast<std::uint32_t>(i);
      p.Destination.IPAddress.ValueAsLong = 0xC0A80001u;
      p.Source.Port = static_cast<std::uint16_t>(1024 + i % 50000);
      p.Destination.Port = 443;
      t.initialize(p, l4TCP);
    }
    b.Tuple = t;
    r.push_back(b);
  }
  return r;
}

void BM_BaseTupleKeyText(benchmark::State &state) {
  const auto tuples = MakeTuples(1024, state.range(0) != 0);
  std::size_t i = 0;
  // Masking with 1023 walks the 1024 tuples in a cycle without a division; this works only because
  // 1024 is a power of two.
  for (auto _ : state) benchmark::DoNotOptimize(tuples[i++ & 1023].DictionaryKey());
}

void BM_BaseTupleKeyBinary(benchmark::State &state) {
  const auto tuples = MakeTuples(1024, state.range(0) != 0);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(tuples[i++ & 1023].BinaryKey());
}

// The table is filled before the timed loop, and each iteration builds the key anew from its
// tuple, so the figure is key building plus the hash lookup, as finding a connection for each
// frame costs.
void BM_LookupByText(benchmark::State &state) {
  const auto tuples = MakeTuples(10000, state.range(0) != 0);
  std::unordered_map<std::string, int> table;
  for (std::size_t i = 0; i < tuples.size(); ++i) table.emplace(tuples[i].DictionaryKey(), static_cast<int>(i));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table.find(tuples[i].DictionaryKey()));
    // 10000 is not a power of two, so the index is reset by comparison rather than masked.
    if (++i == tuples.size()) i = 0;
  }
}

void BM_LookupByBinaryKey(benchmark::State &state) {
  const auto tuples = MakeTuples(10000, state.range(0) != 0);
  // Using tTCPBaseTupleKey as the key needs a std::hash specialization and equality for that type.
  std::unordered_map<tTCPBaseTupleKey, int> table;
  for (std::size_t i = 0; i < tuples.size(); ++i) table.emplace(tuples[i].BinaryKey(), static_cast<int>(i));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table.find(tuples[i].BinaryKey()));
    if (++i == tuples.size()) i = 0;
  }
}

} // namespace

// Argument: 0 for IPv4, 1 for IPv6.
BENCHMARK(BM_BaseTupleKeyText)->Arg(0)->Arg(1);
BENCHMARK(BM_BaseTupleKeyBinary)->Arg(0)->Arg(1);
BENCHMARK(BM_LookupByText)->Arg(0)->Arg(1);
BENCHMARK(BM_LookupByBinaryKey)->Arg(0)->Arg(1);
