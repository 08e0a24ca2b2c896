// Cisco FabricPath header: outer destination and source switch identifiers, the FabricPath
// EtherType 0x8903, FTAG and TTL. An Ethernet frame follows.
#pragma once

#include <cstdint>

#include "parser/class_parser_baseclass.h"

struct tFabricPathIdentifier {
  std::uint16_t EID = 0;
  std::uint16_t SwitchID = 0;
  bool ULBit = false;
  bool IGBit = false;
  bool OOODLBit = false;
  std::uint8_t SubSwitchID = 0;
  std::uint16_t SourceLID = 0;
};

class tFabricPathParser : public tFrameParser {
public:
  using tFrameParser::tFrameParser;

  // At least 16 bytes and the EtherType 0x8903 at offset 12.
  bool checkIsPlausible() override;
  tParseResult parse() override;

  const tFabricPathIdentifier &SourceIdentifier() const { return priv_SourceIdentifier; }
  const tFabricPathIdentifier &DestinationIdentifier() const { return priv_DestinationIdentifier; }
  std::uint16_t FTAG() const { return priv_FTAG; }
  std::uint8_t TTL() const { return priv_TTL; }

private:
  tFabricPathIdentifier priv_SourceIdentifier;
  tFabricPathIdentifier priv_DestinationIdentifier;
  std::uint16_t priv_FTAG = 0;
  std::uint8_t priv_TTL = 0;
};
