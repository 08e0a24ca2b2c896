// Fixed IPv6 header. Extension headers other than the fragment header
// (parser/class_parser_ipv6_fragmentationheader) are not decoded; their ids end the chain.
#pragma once

#include <cstdint>

#include "base/base_checksums.h"
#include "base/definition_ip_addresses.h"
#include "parser/class_parser_baseclass.h"

class tIPv6Parser : public tFrameParser {
public:
  using tFrameParser::tFrameParser;

  bool checkIsPlausible() override { return true; }
  tParseResult parse() override;

  std::uint8_t Version() const { return priv_version; }
  std::uint8_t TrafficClass() const { return priv_trafficclass; }
  std::uint32_t FlowLabel() const { return priv_flowlabel; }
  std::uint16_t PayloadLength() const { return priv_payloadlength; }
  std::uint8_t NextHeader() const { return priv_nextheader; }
  std::uint8_t HopLimit() const { return priv_hoplimit; }
  const tIPv6Address &Source() const { return priv_source; }
  const tIPv6Address &Destination() const { return priv_destination; }
  // Addresses, payload length and the next header when it is TCP, UDP, the fragment header or
  // ICMPv6 (else 0); the checksum functions set the next-header value they need themselves.
  tIPv6PseudoHeader PseudoHeader() const;

private:
  std::uint8_t priv_version = 0;
  std::uint8_t priv_trafficclass = 0;
  std::uint32_t priv_flowlabel = 0;
  std::uint16_t priv_payloadlength = 0;
  std::uint8_t priv_nextheader = 0;
  std::uint8_t priv_hoplimit = 0;
  tIPv6Address priv_source;
  tIPv6Address priv_destination;
};
