#include "parser/class_parser_pppoe.h"

#include "parser/definition_parser_ids.h"

namespace {
constexpr std::uint16_t kPPPIPv4 = 0x0021;
constexpr std::uint16_t kPPPIPv6 = 0x0057;
} // namespace

tParseResult tPPPoESessionParser::parse() {
  const std::int32_t off = FrameOffset();
  setOSILayer(2);
  const std::uint8_t *h = BytesAt(off, 7);
  if (!h) return prFailUndersize;
  priv_version = h[0] >> 4;
  priv_type = h[0] & 0x0F;
  priv_code = h[1];
  priv_sessionid = ReadU16(off + 2);
  priv_payloadlength = ReadU16(off + 4);
  // The PPP protocol field: two bytes, or one when compressed (its low bit is then set).
  std::int32_t protocolSize = 2;
  if (h[6] & 1) {
    priv_pppprotocol = h[6];
    protocolSize = 1;
  } else {
    if (!HasBytes(off + 6, 2)) {
      prot_lasterrorstatus = prFailUndersize;
      return prFailUndersize;
    }
    priv_pppprotocol = ReadU16(off + 6);
  }
  prot_layersize = 6 + protocolSize;
  std::int32_t next = ptRemainingPayload;
  // Only session data of version 1, type 1 is decoded further.
  if (priv_version == 1 && priv_type == 1 && priv_code == 0) {
    if (priv_pppprotocol == kPPPIPv4) next = ptIPv4;
    else if (priv_pppprotocol == kPPPIPv6) next = ptIPv6;
  }
  setNextAnchor(next, off + prot_layersize);
  return prSuccess;
}
