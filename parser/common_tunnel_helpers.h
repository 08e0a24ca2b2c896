// Small helpers shared by the tunnel parsers (GRE, GTPv1, AYIYA, VXLAN, Geneve, CAPWAP, ERSPAN,
// TZSP).
#pragma once

#include <cstdint>
#include <limits>

#include "parser/definition_parser_ids.h"

// An offset computed in 64 bits from header fields, as an anchor offset. Offsets beyond the
// captured bytes are fine (the next parser then finds nothing to read); only the type's range is
// kept.
inline std::int32_t TunnelAnchorOffset(std::int64_t Offset) noexcept {
  if (Offset > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (Offset < 0) return 0;
  return static_cast<std::int32_t>(Offset);
}

// The id of an IP packet told by its version nibble: IPv4, IPv6, or no layer.
inline std::int32_t IPLayerOfVersionNibble(std::uint8_t FirstByte) noexcept {
  switch (FirstByte >> 4) {
  case 4: return ptIPv4;
  case 6: return ptIPv6inIP;
  default: return ptNone;
  }
}

// The id an EtherType names inside a tunnel; values below 0x0600 are no EtherTypes and name no
// layer (they would collide with ids of other numbering spaces).
inline std::int32_t LayerOfTunnelEtherType(std::uint16_t EtherType) noexcept {
  return EtherType >= 0x0600 ? std::int32_t{EtherType} : ptNone;
}
