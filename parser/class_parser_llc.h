// IEEE 802.2 LLC header with the SNAP extension. DSAP 0xAA announces SNAP, whose protocol type
// (an EtherType) names the next layer; any other LLC payload is not decoded further.
#pragma once

#include <array>
#include <cstdint>

#include "parser/class_parser_baseclass.h"

using tSNAPVendorCode = std::array<std::uint8_t, 3>;

class tLLCParser : public tFrameParser {
public:
  using tFrameParser::tFrameParser;

  bool checkIsPlausible() override { return true; }
  tParseResult parse() override;

  std::uint8_t DSAP() const { return priv_dsap; }
  std::uint8_t SSAP() const { return priv_ssap; }
  std::uint8_t Control() const { return priv_control; }
  const tSNAPVendorCode &VendorCode() const { return priv_vendorcode; }
  std::uint16_t ProtocolType() const { return priv_protocoltype; }

private:
  std::uint8_t priv_dsap = 0;
  std::uint8_t priv_ssap = 0;
  std::uint8_t priv_control = 0;
  tSNAPVendorCode priv_vendorcode{};
  std::uint16_t priv_protocoltype = 0;
};
