// Small helpers shared by the frame parsers.
#pragma once

#include <cstdint>
#include <string>

// Contents of a VLAN tag found by a parser other than the 802.1Q parser (Linux cooked capture).
struct t802dot1qData {
  std::uint8_t priority = 0;
  bool cfi = false;
  std::int32_t vlanid = 0;

  void initialize() {
    priority = 0;
    cfi = false;
    vlanid = 0;
  }
};

// The unsigned byte at Source.
inline std::uint8_t ByteAt(const std::uint8_t *Source) { return *Source; }

// The bytes from Source up to the first zero byte as 8-bit characters, at most Count of them.
// Reads no more than Count bytes, so the caller only has to guarantee that Count bytes exist.
std::string BytesAsText(const std::uint8_t *Source, std::int32_t Count);
