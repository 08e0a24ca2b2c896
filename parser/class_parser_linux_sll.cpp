/*
 * Decodes the 16-byte cooked header at the frame offset into the members. When the protocol type
 * is the VLAN tag type and the tag is captured, it reads the tag and the inner protocol type and
 * anchors the next parser 20 bytes in. Otherwise it anchors the protocol type's parser right after
 * the header.
 */
#include "parser/class_parser_linux_sll.h"
#include "parser/definition_parser_ids.h"

namespace {
constexpr std::uint16_t kVLANTagType = ptVLAN;
} // namespace

tParseResult tLinuxSLLParser::parse() {
  const std::int32_t off = FrameOffset();
  setOSILayer(2);
  const std::uint8_t *h = BytesAt(off, 16);
  if (!h) return prFailUndersize;

  const std::uint16_t pt = ReadU16(off);
  // Packet types above the five named values fall back to sptUnicastToUs, so the enum never holds
  // an unnamed value; for example, 7 becomes sptUnicastToUs.
  priv_packettype = pt <= sptSentByUs ? static_cast<tSLLPacketType>(pt) : sptUnicastToUs;
  priv_ARPHdrType = ReadU16(off + 2);
  priv_LinkLayerAddrLen = ReadU16(off + 4);
  if (priv_LinkLayerAddrLen == 6)
    std::memcpy(priv_MACAddress.RangeBytes.data(), h + 6, 6);
  else
    priv_MACAddress.initialize();
  priv_OtherLinkLayerAddr = ReadU64(off + 6);
  priv_ProtocolType = ReadU16(off + 14);
  prot_layersize = 16;

  if (priv_ProtocolType == kVLANTagType) {
    if (!HasBytes(off + 16, 4)) {
      // The tag announced in the header was not captured: nothing after the header can be
      // decoded.
      priv_containsVLANInfo = false;
      priv_vlandata.initialize();
      setNextAnchor(ptRemainingPayload, off + 16);
      return prSuccess;
    }
    const std::uint16_t tci = ReadU16(off + 16);
    priv_containsVLANInfo = true;
    // Example: a control word of 0xA00A gives priority 5, CFI clear and VLAN id 10.
    priv_vlandata.priority = static_cast<std::uint8_t>(tci >> 13);
    priv_vlandata.cfi = (tci & 0x1000) != 0;
    priv_vlandata.vlanid = tci & 0x0FFF;
    priv_ProtocolType = ReadU16(off + 18);
    setNextAnchor(priv_ProtocolType, off + 20);
  } else {
    priv_containsVLANInfo = false;
    priv_vlandata.initialize();
    setNextAnchor(priv_ProtocolType, off + 16);
  }
  return prSuccess;
}
