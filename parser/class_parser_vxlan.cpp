#include "parser/class_parser_vxlan.h"
#include "parser/common_tunnel_helpers.h"
#include "parser/definition_parser_ids.h"

namespace {
constexpr std::uint8_t kVNIValid = 0x08;
} // namespace

bool tVXLANParser::checkIsPlausible() {
  const std::int32_t off = FrameOffset();
  return HasBytes(off, kHeader) && (ReadU8(off) & kVNIValid) != 0;
}

tParseResult tVXLANParser::parse() {
  const std::int32_t off = FrameOffset();
  setOSILayer(2);
  prot_layersize = kHeader;
  if (!HasBytes(off, kHeader)) {
    prot_lasterrorstatus = prFailUndersize;
    return prFailUndersize;
  }
  priv_VXLANIDPresent = (ReadU8(off) & kVNIValid) != 0;
  priv_NetworkIndicator = ReadU32(off + 4) >> 8;
  setNextAnchor(ptEthernet, TunnelAnchorOffset(std::int64_t{off} + kHeader));
  return prSuccess;
}
