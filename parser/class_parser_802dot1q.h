// IEEE 802.1Q / 802.1ad VLAN tag: the tag control word (priority, CFI/DEI, VLAN id) and the
// EtherType of what the tag carries. Stacked tags (QinQ) are decoded as one layer each.
#pragma once

#include <cstdint>

#include "parser/class_parser_baseclass.h"

class t802dot1qParser : public tFrameParser {
public:
  using tFrameParser::tFrameParser;

  bool checkIsPlausible() override { return true; }
  tParseResult parse() override;

  std::uint8_t Priority() const { return priv_priority; }
  bool CFI() const { return priv_cfi; }
  std::int32_t VLANID() const { return priv_vlanid; }
  std::uint16_t EtherType() const { return priv_ethertype; }

private:
  std::uint8_t priv_priority = 0;
  bool priv_cfi = false;
  std::int32_t priv_vlanid = 0;
  std::uint16_t priv_ethertype = 0;
};
