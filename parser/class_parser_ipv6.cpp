#include "parser/class_parser_ipv6.h"

namespace {
// The 16-byte address at Offset of the header.
tIPv6Address AddressFrom(const tByteView &Header, std::int64_t Offset) {
  tIPv6Address a;
  for (int i = 0; i < 8; ++i) a.ValueAsWordStruct[static_cast<std::size_t>(i)] = Header.u16(Offset + 2 * i);
  a.MaskBitCount = 64;
  return a;
}
} // namespace

tParseResult tIPv6Parser::parse() {
  const std::int32_t off = FrameOffset();
  setOSILayer(3);
  const std::uint8_t *h = BytesAt(off, 40);
  if (!h) return prFailUndersize;
  prot_layersize = 40;
  const std::uint32_t w = ReadU32(off);
  priv_version = static_cast<std::uint8_t>(w >> 28);
  priv_trafficclass = static_cast<std::uint8_t>((w >> 20) & 0xFF);
  priv_flowlabel = w & 0xFFFFF;
  priv_payloadlength = ReadU16(off + 4);
  priv_nextheader = h[6];
  priv_hoplimit = h[7];
  const tByteView header = FrameBytes().sub(off, 40);
  priv_source = AddressFrom(header, 8);
  priv_destination = AddressFrom(header, 24);
  setNextAnchor(priv_nextheader, off + 40);
  return prSuccess;
}

tIPv6PseudoHeader tIPv6Parser::PseudoHeader() const {
  tIPv6PseudoHeader ph;
  ph.Source = priv_source.ValueAsWordStruct;
  ph.Destination = priv_destination.ValueAsWordStruct;
  ph.L4Length = priv_payloadlength;
  const std::uint8_t nh = priv_nextheader;
  ph.NextHeader = (nh == 6 || nh == 17 || nh == 44 || nh == 58) ? nh : 0;
  return ph;
}
