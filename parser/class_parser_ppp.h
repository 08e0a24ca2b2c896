// PPP frames of link types 9 (PPP) and 50 (PPP in HDLC-like framing, RFC 1662). A frame begins
// with the address 0xFF and control 0x03 of the HDLC-like framing, or without them when they were
// compressed away (link type 9 only has them when the capture point kept them), then the PPP
// protocol field: two bytes, or one when compressed (RFC 1661: its low bit is then set). Protocol
// 0x0021 carries IPv4, 0x0057 IPv6, 0x0281 and 0x0283 MPLS; other protocols (LCP, IPCP, CCP,
// compressed TCP/IP, ...) end the chain. A frame that begins with the Cisco HDLC address 0x0F
// or 0x8F is Cisco's PPP with HDLC framing (RFC 1547 section 4.3.1): control byte and an
// EtherType, as in Cisco HDLC.
#pragma once

#include <cstdint>

#include "parser/class_parser_baseclass.h"

class tPPPParser : public tFrameParser {
public:
  using tFrameParser::tFrameParser;

  bool checkIsPlausible() override { return true; }
  tParseResult parse() override;

  // The id of the layer a PPP protocol number carries; ptRemainingPayload for the others.
  static std::int32_t LayerOfPPPProtocol(std::uint16_t Protocol) noexcept;

  bool HasAddressAndControl() const { return priv_hasaddresscontrol; }
  bool IsCiscoFraming() const { return priv_ciscoframing; }
  std::uint8_t Address() const { return priv_address; }
  std::uint8_t Control() const { return priv_control; }
  // The PPP protocol, or the EtherType of Cisco framing.
  std::uint16_t Protocol() const { return priv_protocol; }

private:
  bool priv_hasaddresscontrol = false;
  bool priv_ciscoframing = false;
  std::uint8_t priv_address = 0;
  std::uint8_t priv_control = 0;
  std::uint16_t priv_protocol = 0;
};
