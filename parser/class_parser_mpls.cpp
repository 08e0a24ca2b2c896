/*
 * Decodes one 4-byte label stack entry. While the bottom bit is clear, the next parser is another
 * MPLS entry; after the last label, the next parser is guessed from the bytes that follow it.
 */
#include "parser/class_parser_mpls.h"
#include "parser/definition_parser_ids.h"

namespace {

bool IsEthernetPayloadType(std::uint16_t t) {
  return t == ptIPv4 || t == ptARP || t == ptRARP || t == ptVLAN || t == ptIPv6;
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
  // Layout is label in the top 20 bits, class in 3, bottom bit, then TTL in the low 8; for
  // example, 0x000141FF gives label 20, class 0, bottom set and TTL 255.
  priv_label = w >> 12;
  priv_tos = static_cast<std::uint8_t>((w >> 9) & 0x7);
  priv_bottom = (w & 0x100) != 0;
  priv_ttl = static_cast<std::uint8_t>(w & 0xFF);
  prot_layersize = 4;

  std::int32_t next = ptNotNamed;
  std::int32_t nextOffset = off + 4;
  if (!priv_bottom) {
    next = ptMPLSUnicast;
  } else {
    const std::uint8_t nibble = ReadU8(off + 4) >> 4;
    if (nibble == 4) {
      next = ptIPv4;
    } else if (nibble == 6) {
      next = ptIPv6;
    } else if (!HasBytes(off, 18)) {
      next = ptRemainingPayload;
    } else if (ReadU32(off + 4) == 0) {
      // Pseudowire control word, then an Ethernet frame.
      next = ptEthernet;
      nextOffset = off + 8;
    } else if (IsEthernetPayloadType(ReadU16(off + 16))) {
      next = ptEthernet;
    }
  }
  setNextAnchor(next, nextOffset);
  return prSuccess;
}
