// FDDI MAC header (link type 10): frame control, destination and source address; LLC frames
// (frame control 0x50-0x57 asynchronous, 0xD0-0xD7 synchronous) continue with an 802.2 LLC header
// at offset 13. Captures of link type 10 store the addresses bit-swapped (each byte with its bits
// in reverse order, the order FDDI sends them), as tshark assumes for this link type; the
// properties give them in canonical order.
#pragma once

#include <cstdint>

#include "base/definition_ip_addresses.h"
#include "parser/class_parser_baseclass.h"

class tFDDIParser : public tFrameParser {
public:
  using tFrameParser::tFrameParser;

  bool checkIsPlausible() override { return true; }
  tParseResult parse() override;

  std::uint8_t FrameControl() const { return priv_framecontrol; }
  bool IsLLCFrame() const { return (priv_framecontrol & 0x78) == 0x50; }
  // Canonical (not bit-swapped) addresses.
  const tMACAddress &Destination() const { return priv_destination; }
  const tMACAddress &Source() const { return priv_source; }

private:
  std::uint8_t priv_framecontrol = 0;
  tMACAddress priv_destination;
  tMACAddress priv_source;
};
