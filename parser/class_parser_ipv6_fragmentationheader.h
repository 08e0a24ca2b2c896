// IPv6 fragment extension header: next header, fragment offset with the more-fragments bit, and
// the identification. Later fragments are decoded further like first ones.
#pragma once

#include <cstdint>

#include "parser/class_parser_baseclass.h"
#include "parser/class_parser_ipv4.h"

class tIPv6FragmentationParser : public tFrameParser {
public:
  using tFrameParser::tFrameParser;

  bool checkIsPlausible() override { return true; }
  tParseResult parse() override;

  // {ipfMoreFragments} or {ipfLastFragment}.
  tIPFlagSet Flags() const { return priv_flags; }
  // Fragment offset in 8-byte units.
  std::uint16_t Offset() const { return priv_fragmentoffset; }
  // A part of a larger datagram: more fragments follow, or it is a later one (offset 0 without
  // more fragments is an atomic fragment, the whole datagram).
  bool IsFragment() const { return priv_flags.contains(ipfMoreFragments) || priv_fragmentoffset != 0; }
  std::uint32_t Identification() const { return priv_identification; }

private:
  tIPFlagSet priv_flags;
  std::uint16_t priv_fragmentoffset = 0;
  std::uint32_t priv_identification = 0;
};
