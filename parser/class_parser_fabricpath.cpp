/*
 * The plausibility check needs 16 bytes with the FabricPath EtherType at offset 12. Parsing
 * decodes the destination and source identifiers from two 6-byte blocks, then the FTAG/TTL word at
 * offset 14, and hands an Ethernet frame on at offset 16.
 */
#include "parser/class_parser_fabricpath.h"
#include "parser/definition_parser_ids.h"

namespace {
// The parser id doubles as the EtherType value compared against.
constexpr std::uint16_t kFabricPathType = ptFabricPath;

tFabricPathIdentifier DecodeIdentifier(const std::uint8_t *b) {
  tFabricPathIdentifier id;
  // The high six bits of byte 0 plus the top two of byte 1; e.g. 0x04 and 0x80 give 4 + 2 = 6.
  id.EID = static_cast<std::uint16_t>((b[0] & 0xFC) + (b[1] >> 6));
  id.ULBit = (b[0] & 0x02) != 0;
  id.IGBit = (b[0] & 0x01) != 0;
  id.OOODLBit = (b[1] & 0x01) != 0;
  // Twelve bits: the low nibble of byte 1 times 256 plus byte 2.
  id.SwitchID = static_cast<std::uint16_t>((b[1] & 0x0F) * 256 + b[2]);
  id.SubSwitchID = b[3];
  id.SourceLID = static_cast<std::uint16_t>(b[4] * 256 + b[5]);
  return id;
}
} // namespace

bool tFabricPathParser::checkIsPlausible() {
  const std::int32_t off = FrameOffset();
  return HasBytes(off, 16) && ReadU16(off + 12) == kFabricPathType;
}

tParseResult tFabricPathParser::parse() {
  const std::int32_t off = FrameOffset();
  setOSILayer(2);
  const std::uint8_t *h = BytesAt(off, 16);
  if (!h) return prFailUndersize;
  priv_DestinationIdentifier = DecodeIdentifier(h);
  priv_SourceIdentifier = DecodeIdentifier(h + 6);
  const std::uint16_t w = ReadU16(off + 14);
  // FTAG is the upper 10 bits and TTL the low 6; e.g. 0x0041 gives FTAG 1, TTL 1.
  priv_FTAG = static_cast<std::uint16_t>(w >> 6);
  priv_TTL = static_cast<std::uint8_t>(w & 0x3F);
  prot_layersize = 16;
  setNextAnchor(ptEthernet, off + 16);
  return prSuccess;
}
