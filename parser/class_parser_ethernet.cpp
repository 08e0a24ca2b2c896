/*
 * Parsing copies both MAC addresses out of the 14-byte header and reads the EtherType/length word.
 * It places the next layer at offset 14.
 */
#include "parser/class_parser_ethernet.h"
#include "parser/definition_parser_ids.h"


tParseResult tEthernetParser::parse() {
  const std::int32_t off = FrameOffset();
  setOSILayer(2);
  const std::uint8_t *h = BytesAt(off, 14);
  if (!h) return prFailUndersize;
  std::memcpy(priv_ethdst.RangeBytes.data(), h, 6);
  std::memcpy(priv_ethsrc.RangeBytes.data(), h + 6, 6);
  priv_ethertypelength = ReadU16(off + 12);
  prot_layersize = 14;
  // E.g. 0x0800 is an EtherType and becomes the next parser id itself; 0x05DC (1500) is an 802.3
  // length, so LLC follows.
  setNextAnchor(priv_ethertypelength >= 0x0600 ? std::int32_t{priv_ethertypelength} : ptLLC, off + 14);
  return prSuccess;
}

tMACAddressPair tEthernetParser::EthernetAddressPair() const {
  tMACAddressPair p;
  p.Source = priv_ethsrc;
  p.Destination = priv_ethdst;
  p.VLANID = 0;
  return p;
}
