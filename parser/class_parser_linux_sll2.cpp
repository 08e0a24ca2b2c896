/*
 * Decodes the fixed 20-byte header and picks the next parser from the protocol type: the LLC
 * parser for 0x0004, undecoded payload for any other value below the first EtherType, and
 * otherwise the protocol type itself as the parser id.
 */
#include "parser/class_parser_linux_sll2.h"

#include <cstring>

#include "parser/common_parse_helpers.h"
#include "parser/definition_parser_ids.h"

namespace {
constexpr std::int32_t kHeaderSize = 20;
constexpr std::uint16_t kLLCProtocol = 0x0004; // LINUX_SLL_P_802_2
} // namespace

tParseResult tLinuxSLL2Parser::parse() {
  const std::int32_t off = FrameOffset();
  setOSILayer(2);
  const std::uint8_t *h = BytesAt(off, kHeaderSize);
  if (!h) return prFailUndersize;
  priv_ProtocolType = ReadU16(off);
  priv_InterfaceIndex = ReadU32(off + 4);
  priv_ARPHdrType = ReadU16(off + 8);
  const std::uint8_t pt = h[10];
  // Here the packet type is a single byte; values above the five named ones map to sptUnicastToUs.
  priv_packettype = pt <= sptSentByUs ? static_cast<tSLLPacketType>(pt) : sptUnicastToUs;
  priv_LinkLayerAddrLen = h[11];
  if (priv_LinkLayerAddrLen == 6)
    std::memcpy(priv_MACAddress.RangeBytes.data(), h + 12, 6);
  else
    priv_MACAddress.initialize();
  prot_layersize = kHeaderSize;
  std::int32_t next = priv_ProtocolType;
  if (priv_ProtocolType == kLLCProtocol)
    next = ptLLC;
  else if (priv_ProtocolType < kFirstEtherType)
    next = ptRemainingPayload;
  setNextAnchor(next, off + kHeaderSize);
  return prSuccess;
}
