#include "parser/class_parser_ipoib.h"

#include <algorithm>

#include "parser/definition_parser_ids.h"

tParseResult tIPoIBParser::parse() {
  const std::int32_t off = FrameOffset();
  setOSILayer(2);
  const std::uint8_t *h = BytesAt(off, kHeader);
  if (!h) return prFailUndersize;
  priv_destinationqpn = ReadU32(off + 20) & 0x00FFFFFFu;
  std::copy(h + 24, h + 40, priv_destinationgid.begin());
  priv_protocol = ReadU16(off + 40);
  prot_layersize = kHeader;
  // Values below 0x0600 are no EtherTypes (and as ids would name other layers).
  setNextAnchor(priv_protocol >= 0x0600 ? priv_protocol : ptRemainingPayload, off + kHeader);
  return prSuccess;
}
