// Frames of a TCP segment split over IP fragments, for the tests of the checksum verdict: the
// whole segment (with a right or a wrong checksum), its first IPv4 fragment as a sender cuts it,
// and TCP behind an IPv6 fragment header with more fragments to follow.
#pragma once

#include "base/class_rawframe.h"
#include "tests/parser/frame_stack_builder.h"

#include <cstdint>
#include <utility>

namespace fragtest {

using namespace fb;

inline constexpr std::size_t kPayload = 600;   // bytes of the whole segment
inline constexpr std::size_t kInFirst = 200;   // of them in the first fragment

inline tBytes WholeSegment(bool BadTCPChecksum) {
  tFrameBuilder b;
  b.Ethernet(kMacB, kMacA).IPv4(kIPA, kIPB, 0x0777, 0x0000).TCP(50000, 80, 1001, 5001, PSH | ACK, tBytes(kPayload, 0x61), {}, 64240);
  if (BadTCPChecksum) b.BadChecksum();
  return b.Build();
}

// The first fragment of the whole segment (with its correct checksum) as a sender fragments it:
// the IP header says more fragments follow and holds only the first bytes of the segment.
inline tBytes FirstIPv4Fragment() {
  tBytes f = WholeSegment(false);
  const std::size_t ip = 14, total = 20 + 20 + kInFirst;
  f.resize(ip + total);
  f[ip + 2] = static_cast<std::uint8_t>(total >> 8);
  f[ip + 3] = static_cast<std::uint8_t>(total);
  f[ip + 6] = 0x20; // more fragments, offset 0
  f[ip + 7] = 0x00;
  f[ip + 10] = f[ip + 11] = 0;
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < 20; i += 2) sum += (std::uint32_t{f[ip + i]} << 8) | f[ip + i + 1];
  while (sum > 0xFFFF) sum = (sum >> 16) + (sum & 0xFFFF);
  f[ip + 10] = static_cast<std::uint8_t>(~sum >> 8);
  f[ip + 11] = static_cast<std::uint8_t>(~sum);
  return f;
}

// TCP behind an IPv6 fragment header with more fragments to follow (offset 0); its checksum
// field is left 0, which no verification could accept.
inline tBytes FirstIPv6Fragment() {
  return tFrameBuilder()
      .Ethernet(kMacB, kMacA)
      .IPv6()
      .IPv6Fragment(0x0001)
      .TCP(50000, 80, 1001, 5001, PSH | ACK, tBytes(kInFirst, 0x61), {}, 64240)
      .Build();
}

struct tFrame {
  tBytes Bytes;
  tTimingDetails T;
  tWireDetails W;
  tFileFrameLocation L;
  explicit tFrame(tBytes B, std::int64_t FrameNo = 1, std::int64_t AtNs = 0) : Bytes(std::move(B)) {
    T.AbsoluteTime = EncodeDateTime(2024, 3, 1);
    T.TraceTicks = 12LL * 3600 * 1000000 + AtNs / 1000;
    W.LinkType = 1;
    W.WireSize = W.CaptureSize = static_cast<std::uint32_t>(Bytes.size());
    L.FileIndex = 1;
    L.FileFrameIndex = FrameNo;
    L.FileOffset = 24 + 100 * FrameNo;
  }
  tRawFrame Raw() const { return tRawFrame(T, W, L, Bytes.data()); }
};

} // namespace fragtest
