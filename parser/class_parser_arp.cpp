/*
 * Decodes one ARP message at the layer offset by reading fixed positions of the 28-byte
 * Ethernet/IPv4 layout into the parser's fields.
 */
#include "parser/class_parser_arp.h"
#include "parser/definition_parser_ids.h"


tParseResult tARPParser::parse() {
  const std::int32_t off = FrameOffset();
  setOSILayer(3);
  const std::uint8_t *h = BytesAt(off, 28);
  // With fewer than 28 captured bytes the parse fails before any field is set; BytesAt has already
  // noted prFailUndersize.
  if (!h) return prFailUndersize;
  // The layout is the Ethernet/IPv4 one whatever the size fields say.
  priv_HardwareType = ReadU16(off);
  priv_ProtocolType = ReadU16(off + 2);
  priv_HardwareSize = h[4];
  priv_ProtocolSize = h[5];
  priv_OpCode = ReadU16(off + 6);
  std::memcpy(priv_SenderMAC.RangeBytes.data(), h + 8, 6);
  priv_SenderIP.ValueAsLong = ReadU32(off + 14);
  priv_SenderIP.MaskBitCount = 32;
  std::memcpy(priv_TargetMAC.RangeBytes.data(), h + 18, 6);
  priv_TargetIP.ValueAsLong = ReadU32(off + 24);
  priv_TargetIP.MaskBitCount = 32;
  prot_layersize = 28;
  setNextAnchor(ptNoNextHeader, off + 28);
  return prSuccess;
}
