#include "parser/class_parser_gre.h"
#include "parser/common_tunnel_helpers.h"
#include "parser/definition_parser_ids.h"

namespace {
constexpr std::uint16_t kGREChecksum = 0x8000, kGRERouting = 0x4000, kGREKey = 0x2000, kGRESequence = 0x1000,
                        kGREStrictRoute = 0x0800, kGREAcknowledgment = 0x0080;
constexpr std::uint16_t kERSPANTypeII = 0x88BE;
constexpr std::uint16_t kWCCP = 0x883E;
constexpr std::int32_t kWCCPRedirectHeader = 4;
} // namespace

std::int32_t tGREParser::NextLayerOfProtocolType(std::uint16_t ProtocolType, bool SequencePresent) noexcept {
  // ERSPAN type I has no sequence number and no header: the mirrored frame follows the GRE header.
  if (ProtocolType == kERSPANTypeII && !SequencePresent) return ptEthernet;
  // Aruba's WLAN encapsulation: 802.11 frames without check sequence.
  if ((ProtocolType >= 0x8200 && ProtocolType <= 0x8370 && (ProtocolType & 0x0F) == 0) || ProtocolType == 0x9000)
    return pt802dot11Header;
  return LayerOfTunnelEtherType(ProtocolType);
}

tParseResult tGREParser::parse() {
  const std::int32_t off = FrameOffset();
  setOSILayer(3);
  prot_layersize = kFixedHeader;
  if (!HasBytes(off, kFixedHeader)) {
    prot_lasterrorstatus = prFailUndersize;
    return prFailUndersize;
  }
  const std::uint16_t w = ReadU16(off);
  priv_ChecksumPresent = (w & kGREChecksum) != 0;
  priv_RoutingPresent = (w & kGRERouting) != 0;
  priv_KeyPresent = (w & kGREKey) != 0;
  priv_SequencePresent = (w & kGRESequence) != 0;
  priv_strictSourceRoute = (w & kGREStrictRoute) != 0;
  priv_recursioncontrol = static_cast<std::uint8_t>((w >> 8) & 0x07);
  priv_flags = static_cast<std::uint8_t>((w >> 3) & 0x1F);
  priv_versionnumber = static_cast<std::uint8_t>(w & 0x07);
  priv_AcknowledgmentPresent = priv_versionnumber == 1 && (w & kGREAcknowledgment) != 0;
  priv_protocoltype = ReadU16(off + 2);

  // Optional fields, each read only when captured (0 otherwise); the layer's size counts them
  // all. Checksum and offset are present when either C or R is set (RFC 1701).
  std::int64_t p = off + kFixedHeader;
  auto field32 = [&](std::uint32_t &Value) {
    Value = HasBytes(p, 4) ? ReadU32(p) : 0;
    p += 4;
  };
  if (priv_ChecksumPresent || priv_RoutingPresent) {
    priv_checksum = (priv_ChecksumPresent && HasBytes(p, 2)) ? ReadU16(p) : 0;
    p += 4;
  }
  if (priv_KeyPresent) field32(priv_key);
  if (priv_SequencePresent) field32(priv_sequence);
  if (priv_AcknowledgmentPresent) field32(priv_acknowledgment);

  std::int32_t next = NextLayerOfProtocolType(priv_protocoltype, priv_SequencePresent);
  if (priv_protocoltype == kWCCP) {
    // An IPv4 header at once (version 1), else a redirect header and then the IP packet, IPv4 or
    // IPv6 by its version nibble. Nothing captured after the GRE header: IPv4, which then finds
    // nothing to read.
    next = ptIPv4;
    if (HasBytes(p, 1) && (ReadU8(p) >> 4) != 4) {
      priv_WCCPRedirectPresent = true;
      priv_wccpredirect = HasBytes(p, kWCCPRedirectHeader) ? ReadU32(p) : 0;
      p += kWCCPRedirectHeader;
      next = HasBytes(p, 1) ? IPLayerOfVersionNibble(ReadU8(p)) : ptIPv4;
    }
  }
  prot_layersize = static_cast<std::int32_t>(p - off); // at most 24

  // Routing information is not decoded, so what follows it cannot be found; versions above 1 are
  // not defined.
  if (priv_RoutingPresent || priv_versionnumber > 1) next = ptNone;
  setNextAnchor(next, TunnelAnchorOffset(p));
  return prSuccess;
}
