#include "parser/class_parser_ppp.h"

#include "parser/common_parse_helpers.h"
#include "parser/definition_parser_ids.h"

namespace {
constexpr std::uint8_t kAllStations = 0xFF;
constexpr std::uint8_t kCiscoUnicast = 0x0F, kCiscoBroadcast = 0x8F;
constexpr std::uint16_t kPPPIPv4 = 0x0021, kPPPIPv6 = 0x0057, kPPPMPLSUnicast = 0x0281,
                        kPPPMPLSMulticast = 0x0283;
} // namespace

std::int32_t tPPPParser::LayerOfPPPProtocol(std::uint16_t Protocol) noexcept {
  switch (Protocol) {
  case kPPPIPv4: return ptIPv4;
  case kPPPIPv6: return ptIPv6;
  case kPPPMPLSUnicast: return ptMPLSUnicast;
  case kPPPMPLSMulticast: return ptMPLSMulticast;
  default: return ptRemainingPayload;
  }
}

tParseResult tPPPParser::parse() {
  const std::int32_t off = FrameOffset();
  setOSILayer(2);
  if (!HasBytes(off, 1)) {
    prot_lasterrorstatus = prFailUndersize;
    return prFailUndersize;
  }
  const std::uint8_t first = ReadU8(off);
  if (first == kCiscoUnicast || first == kCiscoBroadcast) {
    // Cisco framing: address, control, EtherType.
    const std::uint8_t *h = BytesAt(off, 4);
    if (!h) return prFailUndersize;
    priv_ciscoframing = true;
    priv_address = h[0];
    priv_control = h[1];
    priv_protocol = ReadU16(off + 2);
    prot_layersize = 4;
    setNextAnchor(LayerOfEtherTypeField(priv_protocol), off + 4);
    return prSuccess;
  }
  std::int32_t p = off;
  if (first == kAllStations) {
    // Address and control of the HDLC-like framing (0xFF begins no protocol field in use). The
    // control byte should be 0x03 (unnumbered information); it is kept as found.
    const std::uint8_t *h = BytesAt(off, 2);
    if (!h) return prFailUndersize;
    priv_hasaddresscontrol = true;
    priv_address = h[0];
    priv_control = h[1];
    p += 2;
  }
  // The protocol field: one byte when its low bit is set, else two.
  if (!HasBytes(p, 1)) {
    prot_lasterrorstatus = prFailUndersize;
    return prFailUndersize;
  }
  std::int32_t protocolSize = 2;
  if (ReadU8(p) & 1) {
    priv_protocol = ReadU8(p);
    protocolSize = 1;
  } else {
    if (!HasBytes(p, 2)) {
      prot_lasterrorstatus = prFailUndersize;
      return prFailUndersize;
    }
    priv_protocol = ReadU16(p);
  }
  prot_layersize = p - off + protocolSize;
  setNextAnchor(LayerOfPPPProtocol(priv_protocol), off + prot_layersize);
  return prSuccess;
}
