// PPPoE session header (EtherType 0x8864, RFC 2516): version and type (0x11), code (0 in the
// session stage), session id and payload length, followed by the PPP protocol field. PPP protocol
// 0x0021 carries IPv4 and 0x0057 IPv6; a protocol field compressed to one byte (odd first byte)
// is understood too. Other PPP protocols (LCP, IPCP, ...) are not decoded.
#pragma once

#include <cstdint>

#include "parser/class_parser_baseclass.h"

class tPPPoESessionParser : public tFrameParser {
public:
  using tFrameParser::tFrameParser;

  bool checkIsPlausible() override { return true; }
  tParseResult parse() override;

  std::uint8_t Version() const { return priv_version; }
  std::uint8_t Type() const { return priv_type; }
  std::uint8_t Code() const { return priv_code; }
  std::uint16_t SessionID() const { return priv_sessionid; }
  std::uint16_t PayloadLength() const { return priv_payloadlength; }
  std::uint16_t PPPProtocol() const { return priv_pppprotocol; }

private:
  std::uint8_t priv_version = 0;
  std::uint8_t priv_type = 0;
  std::uint8_t priv_code = 0;
  std::uint16_t priv_sessionid = 0;
  std::uint16_t priv_payloadlength = 0;
  std::uint16_t priv_pppprotocol = 0;
};
