// Juniper capture header (link type 178): the magic "MGC", a flags byte (direction, layer-2 header
// stripped, extensions present) and, with extensions, their total length and the extensions as
// type-length-value records. What follows is an IPv4 packet when the layer-2 header was stripped,
// else an Ethernet frame.
#pragma once

#include <cstdint>

#include "base/base_smallvector.h"
#include "base/base_structures.h"
#include "parser/class_parser_baseclass.h"

struct tJuniperExtension {
  std::uint8_t ExtType = 0;
  std::uint8_t ExtLen = 0;
  std::uint32_t ExtValue32 = 0; // type 4 only: the first four value bytes, least significant first
};

// Headers usually carry a handful of extensions; more go to the heap.
using tJuniperExtensionList = tSmallVector<tJuniperExtension, 8>;

class tJuniperParser : public tFrameParser {
public:
  using tFrameParser::tFrameParser;

  // At least 6 bytes and the magic.
  bool checkIsPlausible() override;
  tParseResult parse() override;

  std::uint32_t MagicNumber() const { return priv_MagicNumber; }
  tPacketDirection Direction() const { return priv_Direction; }
  bool Layer2HeaderStripped() const { return priv_L2HeaderStripped; }
  bool ExtensionsPresent() const { return priv_ExtensionsPresent; }
  std::uint16_t ExtensionTotalLength() const { return priv_ExtensionTotalLen; }
  const tJuniperExtensionList &ExtensionList() const { return priv_ExtensionList; }

private:
  std::uint32_t priv_MagicNumber = 0;
  tPacketDirection priv_Direction = pdUnknown;
  bool priv_L2HeaderStripped = false;
  bool priv_ExtensionsPresent = false;
  std::uint16_t priv_ExtensionTotalLen = 0;
  tJuniperExtensionList priv_ExtensionList;
};
