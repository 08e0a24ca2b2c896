// Per-Packet Information header (link type 192): version, flags, header length and the link
// type of the frame that follows (both little-endian), then fields of type, length and value
// (little-endian; padded to four bytes when the alignment flag is set). The frame after the
// header is decoded as the announced link type's first layer. The 802.11-Common field (type 2)
// tells, in its flags, whether an 802.11 frame ends in its frame check sequence.
#pragma once

#include <cstdint>

#include "parser/class_parser_baseclass.h"

class tPPIParser : public tFrameParser {
public:
  using tFrameParser::tFrameParser;

  bool checkIsPlausible() override { return true; }
  tParseResult parse() override;

  std::uint8_t Version() const { return priv_version; }
  std::uint8_t Flags() const { return priv_flags; }
  std::uint16_t HeaderLength() const { return priv_headerlength; }
  std::uint32_t LinkType() const { return priv_linktype; }
  std::int32_t FieldCount() const { return priv_fieldcount; }
  // The 802.11-Common field announces a frame check sequence at the end of the frame.
  bool HasFCSAtEnd() const { return priv_fcsatend; }

private:
  std::uint8_t priv_version = 0;
  std::uint8_t priv_flags = 0;
  std::uint16_t priv_headerlength = 0;
  std::uint32_t priv_linktype = 0;
  std::int32_t priv_fieldcount = 0;
  bool priv_fcsatend = false;
};
