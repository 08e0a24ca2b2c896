#include "parser/class_parser_802dot1q.h"

tParseResult t802dot1qParser::parse() {
  const std::int32_t off = FrameOffset();
  setOSILayer(2);
  if (!HasBytes(off, 4)) {
    prot_lasterrorstatus = prFailUndersize;
    return prFailUndersize;
  }
  const std::uint16_t tci = ReadU16(off);
  priv_priority = static_cast<std::uint8_t>(tci >> 13);
  priv_cfi = (tci & 0x1000) != 0;
  priv_vlanid = tci & 0x0FFF;
  priv_ethertype = ReadU16(off + 2);
  prot_layersize = 4;
  // The value is taken as it is: a length below 1536 is not turned into LLC here and ends the
  // chain.
  setNextAnchor(priv_ethertype, off + 4);
  return prSuccess;
}
