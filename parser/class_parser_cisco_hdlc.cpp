/*
 * Reads the 4-byte Cisco HDLC header and passes the bytes after it to the layer named by its
 * EtherType-valued protocol field.
 */
#include "parser/class_parser_cisco_hdlc.h"

#include "parser/common_parse_helpers.h"
#include "parser/definition_parser_ids.h"

tParseResult tCiscoHDLCParser::parse() {
  const std::int32_t off = FrameOffset();
  setOSILayer(2);
  const std::uint8_t *h = BytesAt(off, 4);
  if (!h) return prFailUndersize;
  priv_address = h[0];
  priv_control = h[1];
  priv_protocol = ReadU16(off + 2);
  prot_layersize = 4;
  setNextAnchor(LayerOfEtherTypeField(priv_protocol), off + 4);
  return prSuccess;
}
