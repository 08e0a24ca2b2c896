// Cisco MetaData (EtherType 0x8909): the tag a Cisco TrustSec switch inserts after the MAC
// addresses to carry the frame's Security Group Tag: version (1 byte), length (1 byte), the
// option that holds the tag (2 bytes: its type and length, kept as sent), the SGT (2 bytes), then
// the EtherType of what the tag carries, as after a VLAN tag.
#pragma once

#include <cstdint>

#include "parser/class_parser_baseclass.h"

class tCiscoMetaDataParser : public tFrameParser {
public:
  using tFrameParser::tFrameParser;

  bool checkIsPlausible() override { return true; }
  tParseResult parse() override;

  std::uint8_t Version() const { return priv_version; }
  std::uint8_t Length() const { return priv_length; }
  std::uint16_t Option() const { return priv_option; }
  std::uint16_t SecurityGroupTag() const { return priv_sgt; }
  std::uint16_t EtherType() const { return priv_ethertype; }

private:
  std::uint8_t priv_version = 0;
  std::uint8_t priv_length = 0;
  std::uint16_t priv_option = 0;
  std::uint16_t priv_sgt = 0;
  std::uint16_t priv_ethertype = 0;
};
