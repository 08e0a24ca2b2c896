// VXLAN header (RFC 7348): flags, 24-bit network identifier; an Ethernet frame follows. Only the
// I flag (0x08: the identifier is valid) decides; the other seven flag bits and the reserved
// bytes are ignored on receipt, as the RFC asks (extensions such as Group Based Policy set some).
#pragma once

#include <cstdint>

#include "parser/class_parser_baseclass.h"

class tVXLANParser : public tFrameParser {
public:
  static constexpr std::int32_t kHeader = 8;

  using tFrameParser::tFrameParser;

  // At least 8 bytes and the I flag set, whatever the reserved flag bits hold.
  bool checkIsPlausible() override;
  tParseResult parse() override;

  bool VXLANIDPresent() const noexcept { return priv_VXLANIDPresent; }
  std::uint32_t NetworkIndicator() const noexcept { return priv_NetworkIndicator; }

private:
  bool priv_VXLANIDPresent = false;
  std::uint32_t priv_NetworkIndicator = 0;
};
