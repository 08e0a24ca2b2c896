// UDP header.
//
// The parser reads the four header words, offers the datagram (as long as its length field says,
// as far as it was captured) as checksum words, and names the next layer: RTPS when the payload
// begins with the letters "RTPS", otherwise the parse master's choose-by-port id.
#pragma once

#include <cstdint>

#include "base/base_checksums.h"
#include "base/definition_ip_addresses.h"
#include "parser/class_parser_baseclass.h"

class tUDPParser : public tFrameParser {
public:
  static constexpr std::int32_t kHeaderLength = 8;

  // UDPSectionLength: bytes of the UDP section (the IP payload length).
  tUDPParser(const std::uint8_t *FrameData, std::int32_t FrameOffset, std::int32_t DataLength,
             std::int32_t WireLength, std::int32_t UDPSectionLength, std::int64_t FrameIndex) noexcept;

  bool checkIsPlausible() override { return true; }
  tParseResult parse() override;

  std::uint16_t SourcePort() const noexcept { return priv_sourceport; }
  std::uint16_t DestinationPort() const noexcept { return priv_destinationport; }
  // The length field (header and data).
  std::uint16_t Length() const noexcept { return priv_length; }
  // The checksum field; 0 means the sender computed none.
  std::uint16_t Checksum() const noexcept { return priv_crc; }
  tWordPair PortPair() const noexcept { return tWordPair{priv_sourceport, priv_destinationport}; }
  std::int32_t SectionLength() const noexcept { return priv_sectionlen; }

  // The datagram (Length bytes from the layer start, cut to the captured bytes) as big-endian
  // words for UDPChecksumIPv4 / UDPChecksumIPv6; empty when the frame was not captured whole.
  const tBufferWords &UDPSectionAsWordBuffer() const noexcept { return priv_udpsectionwords; }
  // True when the frame was captured whole and holds all Length bytes of the datagram, so that
  // its checksum can be verified.
  bool SectionComplete() const noexcept { return priv_sectioncomplete; }

private:
  std::uint16_t priv_sourceport = 0;
  std::uint16_t priv_destinationport = 0;
  std::uint16_t priv_length = 0;
  std::uint16_t priv_crc = 0;
  std::int32_t priv_sectionlen;
  // Last offset of the section, or the captured size when the section runs past the capture.
  std::int32_t priv_lastoffset;
  // Last offset that may be read (section and capture both considered).
  std::int32_t priv_readlimit;
  tBufferWords priv_udpsectionwords;
  bool priv_sectioncomplete = false;
};
