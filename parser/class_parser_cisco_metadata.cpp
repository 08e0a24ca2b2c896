#include "parser/class_parser_cisco_metadata.h"

tParseResult tCiscoMetaDataParser::parse() {
  const std::int32_t off = FrameOffset();
  setOSILayer(2);
  if (!HasBytes(off, 8)) {
    prot_lasterrorstatus = prFailUndersize;
    return prFailUndersize;
  }
  priv_version = ReadU8(off);
  priv_length = ReadU8(off + 1);
  priv_option = ReadU16(off + 2);
  priv_sgt = ReadU16(off + 4);
  priv_ethertype = ReadU16(off + 6);
  prot_layersize = 8;
  // As after a VLAN tag, the value is taken as it is: a length below 1536 ends the chain.
  setNextAnchor(priv_ethertype, off + 8);
  return prSuccess;
}
