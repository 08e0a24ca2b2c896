#include "parser/class_parser_gtpv1.h"
#include "parser/common_tunnel_helpers.h"
#include "parser/definition_parser_ids.h"

bool tGTPv1Parser::checkIsPlausible() {
  const std::int32_t off = FrameOffset();
  return HasBytes(off, kFixedHeader) && ReadU8(off + 1) == kGPDU;
}

tParseResult tGTPv1Parser::parse() {
  const std::int32_t off = FrameOffset();
  setOSILayer(2);
  prot_layersize = kFixedHeader;
  if (!HasBytes(off, kFixedHeader)) {
    prot_lasterrorstatus = prFailUndersize;
    return prFailUndersize;
  }
  const std::uint8_t b0 = ReadU8(off);
  priv_Version = b0 >> 5;
  priv_ProtocolType = (b0 & 0x10) ? gtpptGTP : gtpptGTP0;
  priv_flags.clear();
  if (b0 & 0x08) priv_flags.include(gtpReserved);
  if (b0 & 0x04) priv_flags.include(gtpExtensionPresent);
  if (b0 & 0x02) priv_flags.include(gtpSequencePresent);
  if (b0 & 0x01) priv_flags.include(gtpNPDUPresent);
  priv_MessageType = ReadU8(off + 1);
  priv_TotalLength = ReadU16(off + 2);
  priv_TEID = ReadU32(off + 4);

  std::int64_t p = off + kFixedHeader;
  if (b0 & 0x07) {
    // The optional fields are all present when any of E, S and PN is set; each value counts only
    // with its own flag. Read as far as captured.
    if (b0 & 0x02) priv_SequenceNo = HasBytes(p, 2) ? ReadU16(p) : 0;
    if (b0 & 0x01) priv_NPDUNumber = HasBytes(p + 2, 1) ? ReadU8(p + 2) : 0;
    if (b0 & 0x04) priv_NextExtHdr = HasBytes(p + 3, 1) ? ReadU8(p + 3) : 0;
    if (!HasBytes(p, 4)) priv_extincomplete = true;
    p += 4;
  }

  // The extension header chain: every step advances by at least 4 bytes inside the captured
  // bytes, so the walk ends.
  std::uint8_t type = priv_NextExtHdr;
  while (type != 0 && !priv_extincomplete) {
    if (!HasBytes(p, 1)) {
      priv_extincomplete = true;
      break;
    }
    const std::int64_t len = std::int64_t{ReadU8(p)} * 4;
    if (len == 0 || !HasBytes(p, len)) {
      priv_extincomplete = true;
      break;
    }
    type = ReadU8(p + len - 1);
    p += len;
    ++priv_extcount;
  }
  prot_layersize = static_cast<std::int32_t>(p - off);

  // Only a G-PDU carries a packet, and only when its header could be walked to its end.
  std::int32_t next = ptNone;
  if (priv_MessageType == kGPDU && !priv_extincomplete && HasBytes(p, 1)) next = IPLayerOfVersionNibble(ReadU8(p));
  setNextAnchor(next, TunnelAnchorOffset(p));
  return prSuccess;
}
