// Linux cooked capture version 2 header (link type 276, what `tcpdump -i any` writes today): the
// protocol type (an EtherType), a reserved word, the interface index, the ARP hardware type, the
// packet type, the length of the link-layer address and 8 address bytes; 20 bytes in all. A
// protocol type of 0x8100 names a VLAN tag that follows the header; 0x0004 names an 802.2 LLC
// frame; other values below 0x0600 (the kernel's pseudo protocols) are not decoded.
#pragma once

#include <cstdint>

#include "base/definition_ip_addresses.h"
#include "parser/class_parser_baseclass.h"
#include "parser/class_parser_linux_sll.h"

class tLinuxSLL2Parser : public tFrameParser {
public:
  using tFrameParser::tFrameParser;

  bool checkIsPlausible() override { return true; }
  tParseResult parse() override;

  std::uint16_t ProtocolType() const { return priv_ProtocolType; }
  std::uint32_t InterfaceIndex() const { return priv_InterfaceIndex; }
  std::uint16_t ARPHeaderType() const { return priv_ARPHdrType; }
  tSLLPacketType PacketType() const { return priv_packettype; }
  std::uint8_t LinkLayerAddressLength() const { return priv_LinkLayerAddrLen; }
  // The address when it is 6 bytes long, else the zero MAC.
  const tMACAddress &MACAddress() const { return priv_MACAddress; }

private:
  std::uint16_t priv_ProtocolType = 0;
  std::uint32_t priv_InterfaceIndex = 0;
  std::uint16_t priv_ARPHdrType = 0;
  tSLLPacketType priv_packettype = sptUnicastToUs;
  std::uint8_t priv_LinkLayerAddrLen = 0;
  tMACAddress priv_MACAddress;
};
