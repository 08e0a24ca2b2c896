// Cisco HDLC header (link type 104): address (0x0F unicast, 0x8F broadcast), control (0) and a
// protocol type that is an EtherType (0x0800 IPv4, 0x86DD IPv6, 0x8035 SLARP, ...).
#pragma once

#include <cstdint>

#include "parser/class_parser_baseclass.h"

class tCiscoHDLCParser : public tFrameParser {
public:
  using tFrameParser::tFrameParser;

  bool checkIsPlausible() override { return true; }
  tParseResult parse() override;

  std::uint8_t Address() const { return priv_address; }
  std::uint8_t Control() const { return priv_control; }
  std::uint16_t ProtocolType() const { return priv_protocol; }

private:
  std::uint8_t priv_address = 0;
  std::uint8_t priv_control = 0;
  std::uint16_t priv_protocol = 0;
};
