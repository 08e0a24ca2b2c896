// VXLAN header (RFC 7348): flags, 24-bit network identifier; an Ethernet frame follows.
#pragma once

#include <cstdint>

#include "parser/class_parser_baseclass.h"

class tVXLANParser : public tFrameParser {
public:
  static constexpr std::int32_t kHeader = 8;

  using tFrameParser::tFrameParser;

  // At least 8 bytes and the flags byte 0x08 (the identifier is valid, no other flag).
  bool checkIsPlausible() override;
  tParseResult parse() override;

  bool VXLANIDPresent() const noexcept { return priv_VXLANIDPresent; }
  std::uint32_t NetworkIndicator() const noexcept { return priv_NetworkIndicator; }

private:
  bool priv_VXLANIDPresent = false;
  std::uint32_t priv_NetworkIndicator = 0;
};
