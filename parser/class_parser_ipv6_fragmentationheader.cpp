/*
 * Decodes the 8-byte fragment header; the next layer, named by its first byte, follows it.
 */
#include "parser/class_parser_ipv6_fragmentationheader.h"

tParseResult tIPv6FragmentationParser::parse() {
  const std::int32_t off = FrameOffset();
  setOSILayer(3);
  const std::uint8_t *h = BytesAt(off, 8);
  if (!h) return prFailUndersize;
  prot_layersize = 8;
  const std::uint16_t w = ReadU16(off + 2);
  priv_flags.clear();
  priv_flags.include((w & 0x0001) ? ipfMoreFragments : ipfLastFragment);
  // The shift drops the flag and reserved bits, which leaves the offset in 8-byte units.
  priv_fragmentoffset = static_cast<std::uint16_t>(w >> 3);
  priv_identification = ReadU32(off + 4);
  setNextAnchor(h[0], off + 8);
  return prSuccess;
}
