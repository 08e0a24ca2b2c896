// Decoding cost of the transport parsers per segment, without the parse master: each iteration
// constructs the parser in place over the frame's bytes and parses it, as the master does, and
// verifies the checksum where the master would.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "base/base_checksums.h"
#include "parser/class_parser_tcp.h"
#include "parser/class_parser_udp.h"

namespace {

// 34 bytes are 14 of Ethernet and 20 of an IPv4 header without options, so the TCP or UDP header
// starts here.
constexpr std::int32_t kOff = 34; // Ethernet + IPv4

// An Ethernet/IPv4 frame holding a TCP header with the given options and Payload bytes.
std::vector<std::uint8_t> TCPFrame(std::initializer_list<int> Options, std::size_t Payload, std::uint16_t Flags) {
  std::vector<std::uint8_t> f(kOff, 0);
  // Option lists must be a multiple of 4 bytes long, because the header length is stored in 32-bit
  // words; the SACK case has 40 option bytes, so hl is 60.
  const std::size_t hl = 20 + Options.size();
  for (int b : {0xC3, 0x50, 0x01, 0xBB, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}) f.push_back(static_cast<std::uint8_t>(b));
  // The data offset goes in the upper nibble: hl 60 gives 15 << 4 = 0xF0.
  f.push_back(static_cast<std::uint8_t>((hl / 4) << 4));
  f.push_back(static_cast<std::uint8_t>(Flags));
  // The checksum field holds a fixed value rather than a computed one, so the verifying runs
  // measure the checksum computation and only keep the comparison's result.
  for (int b : {0xFF, 0xFF, 0x12, 0x34, 0, 0}) f.push_back(static_cast<std::uint8_t>(b));
  for (int b : Options) f.push_back(static_cast<std::uint8_t>(b));
  // Payload bytes count upwards and wrap at 256.
  for (std::size_t i = 0; i < Payload; ++i) f.push_back(static_cast<std::uint8_t>(i));
  return f;
}

void RunTCP(benchmark::State &state, const std::vector<std::uint8_t> &f, bool verify) {
  const auto len = static_cast<std::int32_t>(f.size());
  // The pseudo header's length is the whole TCP segment, header and payload, without the 34
  // leading bytes.
  const tIPv4PseudoHeader ph{0xC0A80001, 0xC0A80002, 6, static_cast<std::uint16_t>(len - kOff)};
  for (auto _ : state) {
    tTCPParser tcp(f.data(), kOff, len, len, len - kOff, 1);
    tcp.checkIsPlausible();
    tcp.parse();
    benchmark::DoNotOptimize(tcp.Flags());
    benchmark::DoNotOptimize(tcp.NextExpectedSequenceNumber());
    if (verify) {
      const bool ok = TCPChecksumIPv4(ph, tcp.TCPSectionAsWordBuffer()) == tcp.Checksum();
      benchmark::DoNotOptimize(ok);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  // The bytes counted are the TCP segment only; a pure ACK counts 20 per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (len - kOff));
}

// An argument of 1 turns on the checksum verification, so each case reports once without and once
// with it.
void BM_TCPPureAck(benchmark::State &state) { RunTCP(state, TCPFrame({}, 0, 0x10), state.range(0) != 0); }
BENCHMARK(BM_TCPPureAck)->Arg(0)->Arg(1)->ArgName("checksum");

void BM_TCPSynOptions(benchmark::State &state) {
  RunTCP(state, TCPFrame({2, 4, 5, 0xB4, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 3, 7}, 0, 0x02), state.range(0) != 0);
}
BENCHMARK(BM_TCPSynOptions)->Arg(0)->Arg(1)->ArgName("checksum");

void BM_TCPDataTimestamps(benchmark::State &state) {
  RunTCP(state, TCPFrame({1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2}, 1448, 0x18), state.range(0) != 0);
}
BENCHMARK(BM_TCPDataTimestamps)->Arg(0)->Arg(1)->ArgName("checksum");

void BM_TCPSackBlocks(benchmark::State &state) {
  RunTCP(state,
         TCPFrame({1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2, 1, 1, 5, 26, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0,
                   4, 0, 0, 0, 5, 0, 0, 0, 6, 0},
                  0, 0x10),
         state.range(0) != 0);
}
BENCHMARK(BM_TCPSackBlocks)->Arg(0)->Arg(1)->ArgName("checksum");

void BM_UDPDatagram(benchmark::State &state) {
  std::vector<std::uint8_t> f(kOff, 0);
  for (int b : {0x9C, 0x40, 0x00, 0x35, 0x00, 0x30, 0x00, 0x00}) f.push_back(static_cast<std::uint8_t>(b));
  // This fills 40 payload bytes after the 8-byte UDP header, matching the 48 in the header's
  // length field.
  f.resize(kOff + 48, 0x61);
  const auto len = static_cast<std::int32_t>(f.size());
  const tIPv4PseudoHeader ph{0xC0A80001, 0xC0A80002, 17, 48};
  for (auto _ : state) {
    tUDPParser udp(f.data(), kOff, len, len, len - kOff, 1);
    udp.checkIsPlausible();
    udp.parse();
    // Unlike the TCP cases, the UDP case always verifies the checksum.
    const bool ok = UDPChecksumIPv4(ph, udp.UDPSectionAsWordBuffer()) == udp.Checksum();
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(udp.NextAnchor());
  }
  // No bytes processed are reported for UDP, only datagrams.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_UDPDatagram);

} // namespace
