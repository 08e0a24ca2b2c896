/*
 * Decodes the 44-byte header and anchors the layer its EtherType names right after it.
 */
#include "parser/class_parser_ipoib.h"

#include <algorithm>

#include "parser/common_parse_helpers.h"
#include "parser/definition_parser_ids.h"

tParseResult tIPoIBParser::parse() {
  const std::int32_t off = FrameOffset();
  setOSILayer(2);
  const std::uint8_t *h = BytesAt(off, kHeader);
  if (!h) return prFailUndersize;
  // Low 24 bits of the word at byte 20 are the destination queue pair number; the flags byte is
  // dropped.
  priv_destinationqpn = ReadU32(off + 20) & 0x00FFFFFFu;
  std::copy(h + 24, h + 40, priv_destinationgid.begin());
  priv_protocol = ReadU16(off + 40);
  prot_layersize = kHeader;
  setNextAnchor(LayerOfEtherTypeField(priv_protocol), off + kHeader);
  return prSuccess;
}
