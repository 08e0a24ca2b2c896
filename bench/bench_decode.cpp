// Decoding throughput of the parse master: frames per second for the frame shapes that make up
// most captures, each decoded as the TCP analysis does (one master per frame, ppmUpToLayer4),
// plus a tunnelled frame (TCP in Ethernet in VXLAN in UDP), a Wi-Fi frame behind radiotap with its
// QoS header and check sequence, and the same frames handed through a tRawFrame as the loaders
// deliver them. The counter "allocs/frame" shows the heap allocations one decode makes (the
// parsers live in the master's arena, so it should stay 0 for every shape).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "heap_counter.h"

#include "base/class_rawframe.h"
#include "parser/class_parsemaster.h"
#include "tests/parser/frame_stack_builder.h"
#include "tests/parser/wlan_frame_builder.h"

namespace {

using fb::tFrameBuilder;

std::vector<std::uint8_t> Payload(std::size_t n) {
  std::vector<std::uint8_t> p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i * 7);
  return p;
}

enum tShape { kIPv4TCP, kVLANIPv4TCP, kIPv6TCP, kIPv4TCPPadded, kQinQIPv4TCP, kRadioTapQoSIPv4TCP, kVXLANIPv4TCP };

// A typical data segment carries the timestamp option.
const std::vector<std::uint8_t> kTimestampOption = {1, 1, 8, 10, 0, 0, 1, 0, 0, 0, 2, 0};

std::uint32_t LinkTypeOf(tShape shape) { return shape == kRadioTapQoSIPv4TCP ? 127 : 1; }

// Wi-Fi as a monitor-mode capture records it: radiotap with flags, rate and channel, a QoS data
// header, LLC/SNAP, IPv4 and TCP, and the 802.11 check sequence.
std::vector<std::uint8_t> MakeWifiFrame(std::size_t payload) {
  std::vector<std::uint8_t> f = wlan::SimpleRadioTap(wlan::rtFCS);
  const std::size_t start = f.size();
  wlan::Append(f, wlan::tDot11{2, 8, wlan::fcToDS}.Build());
  wlan::Append(f, wlan::SNAP(0x0800));
  wlan::Append(f, tFrameBuilder().IPv4().TCP(51000, 443, 123456789, 987654321, fb::ACK | fb::PSH,
                                             Payload(payload), kTimestampOption).Build());
  wlan::AppendFCS(f, start);
  return f;
}

std::vector<std::uint8_t> MakeFrame(tShape shape, std::size_t payload) {
  if (shape == kRadioTapQoSIPv4TCP) return MakeWifiFrame(payload);
  tFrameBuilder b;
  b.Ethernet();
  switch (shape) {
  case kIPv4TCP:
  case kIPv4TCPPadded:
    b.IPv4();
    break;
  case kVLANIPv4TCP:
    b.VLAN(100).IPv4();
    break;
  case kQinQIPv4TCP:
    b.VLAN(300, 0x88A8).VLAN(100).IPv4();
    break;
  case kIPv6TCP:
    b.IPv6();
    break;
  case kVXLANIPv4TCP:
    // Outer IPv4 and UDP to the VXLAN port, the 8-byte VXLAN header, the inner Ethernet and IPv4.
    b.IPv4({192, 168, 1, 1}, {192, 168, 1, 2}).UDP(49152, 4789, {0x08, 0, 0, 0, 0, 0x12, 0x34, 0}).Ethernet().IPv4();
    break;
  case kRadioTapQoSIPv4TCP:
    break;
  }
  b.TCP(51000, 443, 123456789, 987654321, fb::ACK | fb::PSH, Payload(payload), kTimestampOption);
  return b.Build(shape == kIPv4TCPPadded ? 60 : 0);
}

void DecodeView(benchmark::State &state, tShape shape) {
  const std::vector<std::uint8_t> frame = MakeFrame(shape, static_cast<std::size_t>(state.range(0)));
  tParseFrameView v;
  v.Data = frame.data();
  v.CaptureSize = static_cast<std::int32_t>(frame.size());
  v.WireSize = v.CaptureSize;
  v.LinkType = LinkTypeOf(shape);
  v.FileFrameID = 1;
  const std::uint64_t allocationsBefore = HeapAllocations();
  for (auto _ : state) {
    tParseMaster m(v, ppmUpToLayer4);
    benchmark::DoNotOptimize(m.ParsedProtocols());
    if (!m.ParsedProtocols().contains(ppTCP) || !m.getParserCRCOkayByIndex(m.ParserCount()))
      state.SkipWithError("frame not decoded as TCP with a correct checksum");
  }
  state.counters["allocs/frame"] = static_cast<double>(HeapAllocations() - allocationsBefore) /
                                   static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
}

// The same through a tRawFrame that refers to the bytes, as the loaders hand out frames.
void DecodeRawFrame(benchmark::State &state, tShape shape) {
  const std::vector<std::uint8_t> frame = MakeFrame(shape, static_cast<std::size_t>(state.range(0)));
  tTimingDetails t;
  t.initialize();
  tWireDetails w;
  w.initialize();
  w.CaptureSize = w.WireSize = static_cast<std::uint32_t>(frame.size());
  tFileFrameLocation loc;
  loc.initialize();
  tRawFrame raw(t, w, loc, frame.data(), nullptr);
  for (auto _ : state) {
    tParseMaster m(raw, ppmUpToLayer4);
    benchmark::DoNotOptimize(m.ParserCount());
  }
  state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK_CAPTURE(DecodeView, EthernetIPv4TCP, kIPv4TCP)->Arg(0)->Arg(100)->Arg(1448);
BENCHMARK_CAPTURE(DecodeView, EthernetVLANIPv4TCP, kVLANIPv4TCP)->Arg(0)->Arg(100)->Arg(1448);
BENCHMARK_CAPTURE(DecodeView, EthernetQinQIPv4TCP, kQinQIPv4TCP)->Arg(100);
BENCHMARK_CAPTURE(DecodeView, EthernetIPv6TCP, kIPv6TCP)->Arg(0)->Arg(100)->Arg(1428);
BENCHMARK_CAPTURE(DecodeView, EthernetIPv4TCPPaddedTo60, kIPv4TCPPadded)->Arg(0);
BENCHMARK_CAPTURE(DecodeView, EthernetIPv4UDPVXLANEthernetIPv4TCP, kVXLANIPv4TCP)->Arg(100)->Arg(1398);
BENCHMARK_CAPTURE(DecodeView, RadioTapQoSIPv4TCP, kRadioTapQoSIPv4TCP)->Arg(0)->Arg(1448);
BENCHMARK_CAPTURE(DecodeRawFrame, EthernetIPv4TCP, kIPv4TCP)->Arg(100);
