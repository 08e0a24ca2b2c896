// IP over InfiniBand (link type 242) as Linux hands it to capture: the 20-byte source and the
// 20-byte destination link address (each a flags byte, a 24-bit queue pair number and a 16-byte
// GID; the source is usually left zero), the protocol type of RFC 4391 section 6 (an EtherType:
// 0x0800 IPv4, 0x86DD IPv6, 0x0806 ARP) and two reserved bytes.
#pragma once

#include <array>
#include <cstdint>

#include "parser/class_parser_baseclass.h"

class tIPoIBParser : public tFrameParser {
public:
  static constexpr std::int32_t kHeader = 44;

  using tFrameParser::tFrameParser;

  bool checkIsPlausible() override { return true; }
  tParseResult parse() override;

  std::uint32_t DestinationQPN() const { return priv_destinationqpn; }
  const std::array<std::uint8_t, 16> &DestinationGID() const { return priv_destinationgid; }
  std::uint16_t ProtocolType() const { return priv_protocol; }

private:
  std::uint32_t priv_destinationqpn = 0;
  std::array<std::uint8_t, 16> priv_destinationgid{};
  std::uint16_t priv_protocol = 0;
};
