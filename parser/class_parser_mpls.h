// One MPLS label stack entry: label, traffic class, bottom-of-stack bit and TTL. Below the last
// label MPLS does not say what follows, so the parser guesses from the payload: IPv4 or IPv6 by
// the version nibble, else an Ethernet frame (after a zero pseudowire control word, or directly
// when a known EtherType sits where an Ethernet header would carry it).
#pragma once

#include <cstdint>

#include "parser/class_parser_baseclass.h"

class tMPLSParser : public tFrameParser {
public:
  using tFrameParser::tFrameParser;

  bool checkIsPlausible() override { return true; }
  tParseResult parse() override;

  std::uint32_t MPLSLabel() const { return priv_label; }
  std::uint8_t ToSExperimental() const { return priv_tos; }
  bool BottomOfStack() const { return priv_bottom; }
  std::uint8_t TTL() const { return priv_ttl; }

private:
  std::uint32_t priv_label = 0;
  std::uint8_t priv_tos = 0;
  bool priv_bottom = false;
  std::uint8_t priv_ttl = 0;
};
