/*
 * Decodes the fixed 8-byte Geneve header: option length, flags, protocol type and network
 * identifier. The next layer follows the options.
 */
#include "parser/class_parser_geneve.h"
#include "parser/common_tunnel_helpers.h"
#include "parser/definition_parser_ids.h"

bool tGeneveParser::checkIsPlausible() {
  const std::int32_t off = FrameOffset();
  // A first byte below 64 means both version bits are zero.
  return HasBytes(off, kFixedHeader) && ReadU8(off) < 64;
}

tParseResult tGeneveParser::parse() {
  const std::int32_t off = FrameOffset();
  setOSILayer(3);
  prot_layersize = kFixedHeader;
  if (!HasBytes(off, kFixedHeader)) {
    prot_lasterrorstatus = prFailUndersize;
    return prFailUndersize;
  }
  const std::uint8_t b0 = ReadU8(off), b1 = ReadU8(off + 1);
  priv_Version = b0 >> 6;
  // The six-bit field counts 4-byte words; e.g. 2 gives 8 option bytes and a 16-byte layer.
  priv_OptionLength = static_cast<std::uint16_t>((b0 & 0x3F) * 4);
  priv_Flags.clear();
  if (b1 & 0x80) priv_Flags.include(gfOAMFrame);
  if (b1 & 0x40) priv_Flags.include(gfCriticalOptions);
  priv_ProtocolType = ReadU16(off + 2);
  // The identifier is the upper 24 bits; the low byte is dropped.
  priv_VNI = ReadU32(off + 4) >> 8;
  // The header with its options; the inner frame follows them (0x6558 names Ethernet).
  prot_layersize = kFixedHeader + priv_OptionLength;
  setNextAnchor(LayerOfTunnelEtherType(priv_ProtocolType), TunnelAnchorOffset(std::int64_t{off} + prot_layersize));
  return prSuccess;
}
