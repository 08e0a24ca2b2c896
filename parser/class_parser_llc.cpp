#include "parser/class_parser_llc.h"
#include "parser/definition_parser_ids.h"

namespace {
constexpr std::uint8_t kSNAPSap = 0xAA;
} // namespace

tParseResult tLLCParser::parse() {
  const std::int32_t off = FrameOffset();
  setOSILayer(2);
  const std::uint8_t *h = BytesAt(off, 3);
  if (!h) return prFailUndersize;
  const bool snap = h[0] == kSNAPSap;
  if (snap && !HasBytes(off, 8)) {
    prot_lasterrorstatus = prFailUndersize;
    return prFailUndersize;
  }
  priv_dsap = h[0];
  priv_ssap = h[1];
  priv_control = h[2];
  if (snap) {
    priv_vendorcode = {h[3], h[4], h[5]};
    priv_protocoltype = ReadU16(off + 6);
    prot_layersize = 8;
    setNextAnchor(priv_protocoltype, off + 8);
  } else {
    // Plain LLC: the control field may be one or two bytes; the rest is not decoded.
    prot_layersize = 4;
    setNextAnchor(ptRemainingPayload, off + 3);
  }
  return prSuccess;
}
