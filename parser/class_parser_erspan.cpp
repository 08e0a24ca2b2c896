/*
 * Reads ERSPAN headers of type II and type III. Parsing first decodes the two 16-bit words both
 * types share: VLAN, class of service, encapsulation or BSO bits, truncation flag and session id.
 * It then branches on the version nibble. Type II takes the port index and hands on Ethernet after
 * 8 bytes. Type III adds timestamp, security group tag, frame type, hardware id and the O flag,
 * and places the inner frame after 12 or 20 bytes.
 */
#include "parser/class_parser_erspan.h"
#include "parser/common_tunnel_helpers.h"
#include "parser/definition_parser_ids.h"

namespace {
constexpr std::uint8_t kVersionTypeII = 1, kVersionTypeIII = 2;
constexpr std::uint8_t kFrameEthernet = 0, kFrameIP = 2;
} // namespace

bool tERSPANParser::checkIsPlausible() {
  const std::int32_t off = FrameOffset();
  if (!HasBytes(off, kTypeIIHeader)) return false;
  // The high nibble of the first byte, the same field parse takes as w0 >> 12.
  const std::uint8_t version = ReadU8(off) >> 4;
  return version == kVersionTypeII || (version == kVersionTypeIII && HasBytes(off, kTypeIIIHeader));
}

tParseResult tERSPANParser::parse() {
  const std::int32_t off = FrameOffset();
  setOSILayer(2);
  prot_layersize = kTypeIIHeader;
  if (!HasBytes(off, kTypeIIHeader)) {
    prot_lasterrorstatus = prFailUndersize;
    return prFailUndersize;
  }
  const std::uint16_t w0 = ReadU16(off), w1 = ReadU16(off + 2);
  const std::uint8_t headerVersion = static_cast<std::uint8_t>(w0 >> 12);
  priv_VLAN = w0 & 0x0FFF;
  priv_ClassOfSvc = static_cast<std::uint8_t>(w1 >> 13);
  priv_EncType = static_cast<tTrunkEncapsulationType>((w1 >> 11) & 0x03);
  priv_truncated = (w1 & 0x0400) != 0;
  priv_ERSPANID = w1 & 0x03FF;

  if (headerVersion == kVersionTypeII) {
    priv_version = 2;
    priv_portindex = ReadU32(off + 4);
    setNextAnchor(ptEthernet, TunnelAnchorOffset(std::int64_t{off} + kTypeIIHeader));
    return prSuccess;
  }
  if (headerVersion != kVersionTypeIII) {
    // Not a header this parser knows; the plausibility check keeps these out.
    priv_version = headerVersion == 0 ? 1 : 0;
    setNextAnchor(ptNone, TunnelAnchorOffset(std::int64_t{off} + kTypeIIHeader));
    return prFailInvalidValues;
  }

  priv_version = 3;
  // Set before the size check, so an undersized type III header reports its full 12 bytes.
  prot_layersize = kTypeIIIHeader;
  if (!HasBytes(off, kTypeIIIHeader)) {
    prot_lasterrorstatus = prFailUndersize;
    return prFailUndersize;
  }
  priv_timestamp = ReadU32(off + 4);
  priv_sgt = ReadU16(off + 8);
  const std::uint16_t w5 = ReadU16(off + 10);
  // Five bits, 10 to 14; e.g. w5 = 0x0800 gives frame type 2, an IP packet.
  priv_frametype = static_cast<std::uint8_t>((w5 >> 10) & 0x1F);
  priv_hwid = static_cast<std::uint8_t>((w5 >> 4) & 0x3F);
  priv_optional = (w5 & 0x0001) != 0;
  if (priv_optional) prot_layersize += kPlatformSubHeader;
  const std::int64_t inner = std::int64_t{off} + prot_layersize;

  std::int32_t next = ptNone;
  if (priv_frametype == kFrameEthernet) next = ptEthernet;
  else if (priv_frametype == kFrameIP && HasBytes(inner, 1)) next = IPLayerOfVersionNibble(ReadU8(inner));
  setNextAnchor(next, TunnelAnchorOffset(inner));
  return prSuccess;
}
