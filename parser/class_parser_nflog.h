// Linux NFLOG header (link type 239, what the kernel's NFLOG target and `tcpdump -i nflog:N`
// write): address family, version and resource id (the NFLOG group, big-endian), then
// type-length-value records until the end of the frame. Each record has a 16-bit length (header
// included) and a 16-bit type, both in the byte order of the capturing host, and its value padded
// to a multiple of four bytes. The packet is the value of the payload record (type 9): IPv4 for
// family AF_INET (2), IPv6 for AF_INET6 (10); other families are not decoded.
//
// The byte order of the records is found by walking them: the order in which every record has a
// sane length and type and the walk ends exactly at the end of the captured bytes (or reaches
// the payload record) is taken, little-endian first.
#pragma once

#include <cstdint>

#include "parser/class_parser_baseclass.h"

class tNFLOGParser : public tFrameParser {
public:
  using tFrameParser::tFrameParser;

  bool checkIsPlausible() override { return true; }
  tParseResult parse() override;

  std::uint8_t AddressFamily() const { return priv_family; }
  std::uint8_t Version() const { return priv_version; }
  std::uint16_t ResourceID() const { return priv_resourceid; }
  bool LittleEndianRecords() const { return priv_littleendian; }
  std::int32_t RecordCount() const { return priv_recordcount; }
  // Offset and length of the payload record's value; -1 and 0 when the frame has none.
  std::int32_t PayloadOffset() const { return priv_payloadoffset; }
  std::int32_t PayloadLength() const { return priv_payloadlength; }

private:
  // Walks the records in one byte order; true when the walk is consistent. Fills the payload and
  // record count when it is.
  bool walk(bool LittleEndian);

  std::uint8_t priv_family = 0;
  std::uint8_t priv_version = 0;
  std::uint16_t priv_resourceid = 0;
  bool priv_littleendian = true;
  std::int32_t priv_recordcount = 0;
  std::int32_t priv_payloadoffset = -1;
  std::int32_t priv_payloadlength = 0;
};
