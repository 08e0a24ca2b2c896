// Decoding cost of the link-layer and IP parsers per frame, without the parse master: each
// iteration constructs the parsers of one frame in place over its bytes and parses them, as the
// master does, and verifies the IPv4 header checksum.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "base/base_checksums.h"
#include "parser/class_parser_802dot1q.h"
#include "parser/class_parser_ethernet.h"
#include "parser/class_parser_ipv4.h"
#include "parser/class_parser_ipv6.h"

namespace {
// IPv4 frames are 1514 bytes, or 1518 with the tag, so the total length 1500 (0x05dc) covers
// exactly the bytes after the 14- or 18-byte link headers.
std::vector<std::uint8_t> Frame(bool vlan, bool v6) {
  std::vector<std::uint8_t> f;
  f.reserve(1518);
  auto put = [&f](std::initializer_list<int> bytes) {
    for (int b : bytes) f.push_back(static_cast<std::uint8_t>(b));
  };
  put({0x00, 0x50, 0x56, 0x8b, 0x5e, 0x9f, 0x00, 0x50, 0x56, 0x8b, 0x6d, 0xde});
  // An 802.1Q tag with VLAN ID 100 (0x0064) between the MAC pair and the type.
  if (vlan) put({0x81, 0x00, 0x00, 0x64});
  if (v6) {
    // Version 6, payload length 0x05a0 (1440), next header 6 (TCP), hop limit 64; the 32 bytes
    // after it are the two addresses.
    put({0x86, 0xdd, 0x60, 0, 0, 0, 0x05, 0xa0, 6, 64});
    for (int i = 0; i < 32; ++i) f.push_back(static_cast<std::uint8_t>(i + 1));
  } else {
    put({0x08, 0x00, 0x45, 0, 0x05, 0xdc, 0x12, 0x34, 0x40, 0, 64, 6, 0, 0, 192, 168, 0, 1, 192, 168, 0, 2});
  }
  // The payload is filled with 0x5a up to the full frame size.
  f.resize(vlan ? 1518 : 1514, 0x5a);
  return f;
}

// Each parser starts at the offset its predecessor's NextAnchor() reports, so parse() has to run
// before that offset is read.
template <bool Vlan> void BM_EthernetIPv4(benchmark::State &state) {
  const auto f = Frame(Vlan, false);
  const auto len = static_cast<std::int32_t>(f.size());
  for (auto _ : state) {
    tEthernetParser eth(f.data(), 0, len, len, 1);
    eth.checkIsPlausible();
    eth.parse();
    std::int32_t off = eth.NextAnchor().Offset;
    if (Vlan) {
      t802dot1qParser tag(f.data(), off, len, len, 1);
      tag.checkIsPlausible();
      tag.parse();
      off = tag.NextAnchor().Offset;
    }
    tIPv4Parser ip(f.data(), off, len, len, false, 1);
    ip.checkIsPlausible();
    ip.parse();
    // The comparison's result only goes to DoNotOptimize, so the zero checksum field in the frame
    // does not stop the loop.
    const bool ok = IPv4HeaderChecksum(ip.HeaderAsWordBuffer(), ip.IHL()) == ip.Checksum();
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(ip.PseudoHeader());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_EthernetIPv4<false>)->Name("EthernetIPv4");
BENCHMARK(BM_EthernetIPv4<true>)->Name("EthernetVLANIPv4");

void BM_EthernetIPv6(benchmark::State &state) {
  const auto f = Frame(false, true);
  const auto len = static_cast<std::int32_t>(f.size());
  for (auto _ : state) {
    tEthernetParser eth(f.data(), 0, len, len, 1);
    eth.checkIsPlausible();
    eth.parse();
    // IPv6 has no header checksum, so only the pseudo-header is built here.
    tIPv6Parser ip(f.data(), eth.NextAnchor().Offset, len, len, 1);
    ip.checkIsPlausible();
    ip.parse();
    benchmark::DoNotOptimize(ip.PseudoHeader());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_EthernetIPv6)->Name("EthernetIPv6");
} // namespace
