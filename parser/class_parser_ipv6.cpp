/*
 * Decodes the fixed 40-byte IPv6 header. When a hop-by-hop options header follows and is captured
 * whole, it is folded into this layer: its jumbo payload option is read, and the next anchor
 * becomes the header it names. PseudoHeader then takes the skipped bytes off the payload length
 * for upper-layer checksums.
 */
#include "parser/class_parser_ipv6.h"

namespace {
constexpr std::uint8_t kHopByHopOptions = 0;
constexpr std::uint8_t kOptionPad1 = 0x00, kOptionJumboPayload = 0xC2;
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
  priv_upperlayerheader = priv_nextheader;
  // Stays right after the fixed header when there is no hop-by-hop header or it is only partly
  // captured.
  std::int32_t next = off + 40;
  // Hop-by-hop options: skipped when captured in full; else the chain ends with them, as before.
  if (priv_nextheader == kHopByHopOptions && HasBytes(next, 2)) {
    // The length byte counts 8-byte units beyond the first 8, so 0 gives 8 bytes and 2 gives 24.
    const std::int32_t length = (ReadU8(next + 1) + 1) * 8;
    if (HasBytes(next, length)) {
      const std::int32_t end = next + length;
      // Options start after the next-header and length bytes.
      for (std::int32_t p = next + 2; p < end;) {
        const std::uint8_t type = ReadU8(p);
        if (type == kOptionPad1) {
          ++p;
          continue;
        }
        if (p + 2 > end) break;
        const std::int32_t optionLength = ReadU8(p + 1);
        // An option whose length bytes or value would cross the header's end stops the walk, but
        // the upper-layer header is still taken.
        if (p + 2 + optionLength > end) break;
        // RFC 2675: the option is valid only with a payload length field of 0.
        if (type == kOptionJumboPayload && optionLength == 4 && priv_payloadlength == 0)
          priv_jumbopayloadlength = ReadU32(p + 2);
        p += 2 + optionLength;
      }
      priv_upperlayerheader = ReadU8(next);
      priv_hopbyhoplength = length;
      prot_layersize = 40 + length;
      next = end;
    }
  }
  setNextAnchor(priv_upperlayerheader, next);
  return prSuccess;
}

tIPv6PseudoHeader tIPv6Parser::PseudoHeader() const {
  tIPv6PseudoHeader ph;
  ph.Source = priv_source.ValueAsWordStruct;
  ph.Destination = priv_destination.ValueAsWordStruct;
  const std::uint32_t payload = DatagramPayloadLength();
  const auto skipped = static_cast<std::uint32_t>(priv_hopbyhoplength);
  // A jumbo length of 70000 with a 16-byte hop-by-hop header gives 69984. A payload not above the
  // skipped bytes gives 0.
  ph.L4Length = payload > skipped ? payload - skipped : 0;
  const std::uint8_t nh = priv_upperlayerheader;
  ph.NextHeader = (nh == 6 || nh == 17 || nh == 44 || nh == 58) ? nh : 0;
  return ph;
}
