// Small builders for the byte images of transport segments (TCP, UDP) and the pseudo headers of
// their checksums, with an independent reference implementation of the Internet checksum so that
// tests can make right and wrong checksums without the code under test. IP and link headers
// around them come from frame_builder.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace segtest {

using tBytes = std::vector<std::uint8_t>;

inline void PutU8(tBytes &b, std::uint8_t v) { b.push_back(v); }
inline void PutU16(tBytes &b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
inline void PutU32(tBytes &b, std::uint32_t v) {
  PutU16(b, static_cast<std::uint16_t>(v >> 16));
  PutU16(b, static_cast<std::uint16_t>(v));
}
inline void PutU64(tBytes &b, std::uint64_t v) {
  PutU32(b, static_cast<std::uint32_t>(v >> 32));
  PutU32(b, static_cast<std::uint32_t>(v));
}
inline void Append(tBytes &b, const tBytes &more) { b.insert(b.end(), more.begin(), more.end()); }
inline void SetU16(tBytes &b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
inline tBytes Concat(std::initializer_list<tBytes> parts) {
  tBytes r;
  for (const auto &p : parts) Append(r, p);
  return r;
}
// Count bytes counting up from First (wrapping at 256).
inline tBytes Pattern(std::size_t Count, std::uint8_t First = 1) {
  tBytes r(Count);
  for (std::size_t i = 0; i < Count; ++i) r[i] = static_cast<std::uint8_t>(First + i);
  return r;
}

// ---- Reference Internet checksum: plain 32-bit accumulation, byte by byte ----

inline std::uint32_t SumWords(const tBytes &b, std::uint32_t acc = 0) {
  for (std::size_t i = 0; i < b.size(); i += 2) {
    std::uint32_t w = std::uint32_t{b[i]} << 8;
    if (i + 1 < b.size()) w |= b[i + 1];
    acc += w;
  }
  return acc;
}
inline std::uint16_t FoldComplement(std::uint32_t acc) {
  while (acc > 0xFFFF) acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<std::uint16_t>(~acc & 0xFFFF);
}

using tIPv4 = std::uint32_t;
using tIPv6 = std::array<std::uint8_t, 16>;

inline tBytes PseudoHeader4(tIPv4 Src, tIPv4 Dst, std::uint8_t Protocol, std::uint32_t Length) {
  tBytes b;
  PutU32(b, Src);
  PutU32(b, Dst);
  PutU8(b, 0);
  PutU8(b, Protocol);
  PutU16(b, static_cast<std::uint16_t>(Length));
  return b;
}
inline tBytes PseudoHeader6(const tIPv6 &Src, const tIPv6 &Dst, std::uint8_t NextHeader, std::uint32_t Length) {
  tBytes b(Src.begin(), Src.end());
  b.insert(b.end(), Dst.begin(), Dst.end());
  PutU32(b, Length);
  PutU32(b, NextHeader);
  return b;
}
// The checksum of Segment (its checksum field taken as 0) behind a pseudo header.
inline std::uint16_t ChecksumWithPseudo(const tBytes &Pseudo, tBytes Segment, std::size_t ChecksumAt) {
  if (ChecksumAt + 1 < Segment.size()) SetU16(Segment, ChecksumAt, 0);
  return FoldComplement(SumWords(Segment, SumWords(Pseudo)));
}

// ---- TCP ----

struct tTCPSpec {
  std::uint16_t SourcePort = 49152;
  std::uint16_t DestinationPort = 80;
  std::uint32_t Sequence = 1000;
  std::uint32_t Acknowledgement = 0;
  std::uint16_t FlagBits = 0x002; // SYN
  std::uint16_t Window = 65535;
  std::uint16_t Checksum = 0;
  std::uint16_t Urgent = 0;
  tBytes Options;           // padded with zero bytes to a multiple of 4
  tBytes Payload;
  int DataOffset = -1;      // the header's data offset field; -1: from the option length
};

inline tBytes BuildTCP(const tTCPSpec &s) {
  tBytes opts = s.Options;
  while (opts.size() % 4) opts.push_back(0);
  const int dataOffset = s.DataOffset >= 0 ? s.DataOffset : static_cast<int>(5 + opts.size() / 4);
  tBytes b;
  PutU16(b, s.SourcePort);
  PutU16(b, s.DestinationPort);
  PutU32(b, s.Sequence);
  PutU32(b, s.Acknowledgement);
  PutU16(b, static_cast<std::uint16_t>((dataOffset << 12) | (s.FlagBits & 0x0FFF)));
  PutU16(b, s.Window);
  PutU16(b, s.Checksum);
  PutU16(b, s.Urgent);
  Append(b, opts);
  Append(b, s.Payload);
  return b;
}

// ---- UDP ----

// A UDP datagram; Length -1 puts the true length into the length field.
inline tBytes BuildUDP(std::uint16_t SrcPort, std::uint16_t DstPort, const tBytes &Payload, int Length = -1,
                       std::uint16_t Checksum = 0) {
  tBytes b;
  PutU16(b, SrcPort);
  PutU16(b, DstPort);
  PutU16(b, static_cast<std::uint16_t>(Length >= 0 ? Length : static_cast<int>(8 + Payload.size())));
  PutU16(b, Checksum);
  Append(b, Payload);
  return b;
}

inline constexpr tIPv4 kClient4 = 0xC0A80A01; // 192.168.10.1
inline constexpr tIPv4 kServer4 = 0x0A000002; // 10.0.0.2
inline constexpr tIPv6 kClient6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
inline constexpr tIPv6 kServer6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0xfe, 0x80, 0, 0, 0, 0, 0xab, 0xcd};

} // namespace segtest
