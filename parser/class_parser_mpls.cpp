#include "parser/class_parser_mpls.h"

namespace {
constexpr std::int32_t kIdMPLS = 0x8847;
constexpr std::int32_t kIdIPv4 = 0x0800;
constexpr std::int32_t kIdIPv6 = 0x86DD;
constexpr std::int32_t kIdEthernet = 97;
constexpr std::int32_t kIdRemainingPayload = 0xFFFFD;
constexpr std::int32_t kIdNone = 0; // no parser: ends the chain

bool IsEthernetPayloadType(std::uint16_t t) {
  return t == 0x0800 || t == 0x0806 || t == 0x8035 || t == 0x8100 || t == 0x86DD;
}
} // namespace

tParseResult tMPLSParser::parse() {
  const std::int32_t off = FrameOffset();
  setOSILayer(3);
  // The label and the first byte after it, which the guess below needs.
  if (!HasBytes(off, 5)) {
    prot_lasterrorstatus = prFailUndersize;
    return prFailUndersize;
  }
  const std::uint32_t w = ReadU32(off);
  priv_label = w >> 12;
  priv_tos = static_cast<std::uint8_t>((w >> 9) & 0x7);
  priv_bottom = (w & 0x100) != 0;
  priv_ttl = static_cast<std::uint8_t>(w & 0xFF);
  prot_layersize = 4;

  std::int32_t next = kIdNone;
  std::int32_t nextOffset = off + 4;
  if (!priv_bottom) {
    next = kIdMPLS;
  } else {
    const std::uint8_t nibble = ReadU8(off + 4) >> 4;
    if (nibble == 4) {
      next = kIdIPv4;
    } else if (nibble == 6) {
      next = kIdIPv6;
    } else if (!HasBytes(off, 18)) {
      next = kIdRemainingPayload;
    } else if (ReadU32(off + 4) == 0) {
      // Pseudowire control word, then an Ethernet frame.
      next = kIdEthernet;
      nextOffset = off + 8;
    } else if (IsEthernetPayloadType(ReadU16(off + 16))) {
      next = kIdEthernet;
    }
  }
  setNextAnchor(next, nextOffset);
  return prSuccess;
}
