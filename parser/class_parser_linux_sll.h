// Linux cooked capture header (link type 113): packet type, ARP hardware type, the link-layer
// address and the protocol type (an EtherType). A protocol type of 0x8100 means the kernel kept a
// VLAN tag in the header: its control word and the encapsulated protocol type follow.
#pragma once

#include <cstdint>

#include "base/definition_ip_addresses.h"
#include "parser/class_parser_baseclass.h"
#include "parser/common_parse_helpers.h"

enum tSLLPacketType : std::uint8_t {
  sptUnicastToUs,
  sptBroadcast,
  sptMulticast,
  sptUnicastToOtherHost,
  sptSentByUs
};

class tLinuxSLLParser : public tFrameParser {
public:
  using tFrameParser::tFrameParser;

  bool checkIsPlausible() override { return true; }
  tParseResult parse() override;

  tSLLPacketType PacketType() const { return priv_packettype; }
  std::uint16_t ARPHeaderType() const { return priv_ARPHdrType; }
  std::uint16_t LinkLayerAddressLength() const { return priv_LinkLayerAddrLen; }
  // The address when it is 6 bytes long, else the zero MAC.
  const tMACAddress &MACAddress() const { return priv_MACAddress; }
  // The 8 address bytes as one big-endian number.
  std::uint64_t LinkLayerAddress() const { return priv_OtherLinkLayerAddr; }
  std::uint16_t ProtocolType() const { return priv_ProtocolType; }
  bool ContainsVLANInfo() const { return priv_containsVLANInfo; }
  const t802dot1qData &VLANInfo() const { return priv_vlandata; }

private:
  tSLLPacketType priv_packettype = sptUnicastToUs;
  std::uint16_t priv_ARPHdrType = 0;
  std::uint16_t priv_LinkLayerAddrLen = 0;
  tMACAddress priv_MACAddress;
  std::uint64_t priv_OtherLinkLayerAddr = 0;
  std::uint16_t priv_ProtocolType = 0;
  bool priv_containsVLANInfo = false;
  t802dot1qData priv_vlandata;
};
