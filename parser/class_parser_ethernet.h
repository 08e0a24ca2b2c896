// Ethernet II and IEEE 802.3 header: destination and source MAC and the EtherType/length word.
// A value of 1536 (0x0600) or more is an EtherType and names the next layer; a smaller one is an
// 802.3 length, and LLC follows.
#pragma once

#include <cstdint>

#include "base/definition_ip_addresses.h"
#include "parser/class_parser_baseclass.h"

enum tEtherFrameType : std::uint8_t { etEthernetII, et802dot3 };

class tEthernetParser : public tFrameParser {
public:
  using tFrameParser::tFrameParser;

  bool checkIsPlausible() override { return true; }
  tParseResult parse() override;

  tEtherFrameType EtherFrameType() const { return priv_ethertypelength < 0x0600 ? et802dot3 : etEthernetII; }
  const tMACAddress &SourceAddress() const { return priv_ethsrc; }
  const tMACAddress &DestinationAddress() const { return priv_ethdst; }
  std::uint16_t EtherTypeLength() const { return priv_ethertypelength; }
  // Source, destination and VLAN id 0.
  tMACAddressPair EthernetAddressPair() const;

private:
  tMACAddress priv_ethsrc;
  tMACAddress priv_ethdst;
  std::uint16_t priv_ethertypelength = 0;
};
