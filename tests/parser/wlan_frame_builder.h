// Builds 802.11 frames for the decoder tests: radiotap headers with their presence words and
// aligned fields, 802.11 MAC headers of every shape (QoS, four addresses, HT control, protected,
// swapped frame control) and the LLC/SNAP header before an IP packet. Multi-byte radiotap and
// 802.11 fields are little-endian.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/parser/frame_stack_builder.h"

namespace wlan {

using fb::tBytes;

inline void AddLE16(tBytes &b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void AddLE32(tBytes &b, std::uint32_t v) {
  AddLE16(b, static_cast<std::uint16_t>(v));
  AddLE16(b, static_cast<std::uint16_t>(v >> 16));
}
inline void AddLE64(tBytes &b, std::uint64_t v) {
  AddLE32(b, static_cast<std::uint32_t>(v));
  AddLE32(b, static_cast<std::uint32_t>(v >> 32));
}
inline void Append(tBytes &b, const tBytes &more) { b.insert(b.end(), more.begin(), more.end()); }

// Radiotap flag bits.
enum : std::uint8_t { rtFCS = 0x10, rtPad = 0x20 };

// A radiotap header with the given presence words (bit 31 of each but the last must be set by
// the caller) and fields already laid out (their alignment counted from the header's start).
// LengthOverride replaces the length field when >= 0.
inline tBytes RadioTap(const std::vector<std::uint32_t> &Present, const tBytes &Fields, int LengthOverride = -1) {
  tBytes b = {0, 0, 0, 0};
  for (std::uint32_t w : Present) AddLE32(b, w);
  Append(b, Fields);
  const std::size_t len = LengthOverride >= 0 ? static_cast<std::size_t>(LengthOverride) : b.size();
  b[2] = static_cast<std::uint8_t>(len);
  b[3] = static_cast<std::uint8_t>(len >> 8);
  return b;
}

// The usual capture header: flags, rate and channel (presence 0x0E).
inline tBytes SimpleRadioTap(std::uint8_t Flags, std::uint8_t Rate = 108, std::uint16_t Frequency = 2437) {
  tBytes f = {Flags, Rate};
  AddLE16(f, Frequency);
  AddLE16(f, 0x00A0); // 2 GHz, CCK
  return RadioTap({0x0000000E}, f);
}

inline constexpr fb::tMAC kAddr1 = {0x02, 0, 0, 0, 0, 0x01};
inline constexpr fb::tMAC kAddr2 = {0x02, 0, 0, 0, 0, 0x02};
inline constexpr fb::tMAC kAddr3 = {0x02, 0, 0, 0, 0, 0x03};
inline constexpr fb::tMAC kAddr4 = {0x02, 0, 0, 0, 0, 0x04};

// Frame-control flag bits.
enum : std::uint8_t { fcToDS = 0x01, fcFromDS = 0x02, fcRetry = 0x08, fcProtected = 0x40, fcOrder = 0x80 };

struct tDot11 {
  std::uint8_t Type = 2;     // 0 management, 1 control, 2 data
  std::uint8_t SubType = 0;  // 8: QoS data
  std::uint8_t Flags = 0;    // frame-control flags byte
  std::uint16_t Duration = 0x2C;
  std::uint16_t SequenceControl = 0x1230; // sequence 0x123, fragment 0
  std::uint16_t QoS = 0;
  std::uint32_t HTControl = 0x0000000C;
  bool SwapFrameControl = false; // as carried in CAPWAP
  bool PadTo4 = false;           // header padded to a multiple of four (radiotap flag)

  bool IsQoS() const { return Type == 2 && (SubType & 0x08); }
  bool FourAddresses() const { return Type == 2 && (Flags & 0x03) == 0x03; }
  bool HasHTControl() const { return (Flags & fcOrder) && (Type == 0 || IsQoS()); }

  tBytes Build() const {
    tBytes b;
    const std::uint8_t typeByte = static_cast<std::uint8_t>((SubType << 4) | (Type << 2));
    if (SwapFrameControl) {
      b.push_back(Flags);
      b.push_back(typeByte);
    } else {
      b.push_back(typeByte);
      b.push_back(Flags);
    }
    AddLE16(b, Duration);
    fb::addAll(b, kAddr1);
    if (Type == 1) return b; // control: receiver address only
    fb::addAll(b, kAddr2);
    fb::addAll(b, kAddr3);
    AddLE16(b, SequenceControl);
    if (FourAddresses()) fb::addAll(b, kAddr4);
    if (IsQoS()) AddLE16(b, QoS);
    if (HasHTControl()) AddLE32(b, HTControl);
    if (PadTo4)
      while (b.size() % 4) b.push_back(0);
    return b;
  }
};

// LLC/SNAP announcing an EtherType.
inline tBytes SNAP(std::uint16_t EtherType) {
  return {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(EtherType >> 8),
          static_cast<std::uint8_t>(EtherType)};
}

// An IPv4/TCP packet (checksums filled in) from 10.0.0.1:50000 to 10.0.0.2:80.
inline tBytes TCPPacket(std::uint32_t Seq = 1000, std::uint32_t Ack = 0, std::uint8_t Flags = fb::ACK,
                        std::size_t PayloadLength = 0, bool FromClient = true) {
  fb::tFrameBuilder f;
  if (FromClient)
    f.IPv4(fb::kIPA, fb::kIPB).TCP(50000, 80, Seq, Ack, Flags, tBytes(PayloadLength, 0x61));
  else
    f.IPv4(fb::kIPB, fb::kIPA).TCP(80, 50000, Seq, Ack, Flags, tBytes(PayloadLength, 0x62));
  return f.Build();
}

// The 802.11 check sequence over Frame, appended as sent (least significant byte first).
inline void AppendFCS(tBytes &Frame, std::size_t From) {
  const std::uint32_t crc = fb::Crc32(Frame.data() + From, Frame.size() - From);
  for (int k = 0; k < 4; ++k) Frame.push_back(static_cast<std::uint8_t>(crc >> (8 * k)));
}

} // namespace wlan
