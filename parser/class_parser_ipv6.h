// Fixed IPv6 header, and the hop-by-hop options header when one follows it: that header is
// skipped as part of this layer (the next layer is the one it names), and its jumbo payload
// option (RFC 2675) gives the length of a jumbogram, whose payload length field is 0 (Linux BIG
// TCP sends such packets). Other extension headers than the fragment header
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
  // The payload length field.
  std::uint16_t PayloadLength() const { return priv_payloadlength; }
  // The jumbo payload option's length (0 when there is none, or when the payload length field is
  // not 0, which makes the option invalid).
  std::uint32_t JumboPayloadLength() const { return priv_jumbopayloadlength; }
  // The bytes after the fixed header as the header says: the jumbo payload length of a jumbogram,
  // else the payload length field.
  std::uint32_t DatagramPayloadLength() const {
    return priv_jumbopayloadlength != 0 ? priv_jumbopayloadlength : priv_payloadlength;
  }
  // Bytes of the hop-by-hop options header skipped after the fixed header (0 without one).
  std::int32_t HopByHopLength() const { return priv_hopbyhoplength; }
  // The next header field of the fixed header (0 for hop-by-hop options).
  std::uint8_t NextHeader() const { return priv_nextheader; }
  // The header after the fixed header and the skipped hop-by-hop options: the next layer.
  std::uint8_t UpperLayerHeader() const { return priv_upperlayerheader; }
  std::uint8_t HopLimit() const { return priv_hoplimit; }
  const tIPv6Address &Source() const { return priv_source; }
  const tIPv6Address &Destination() const { return priv_destination; }
  // Addresses, the payload length after the hop-by-hop options and the upper-layer header when it
  // is TCP, UDP, the fragment header or ICMPv6 (else 0); the checksum functions set the
  // next-header value they need themselves.
  tIPv6PseudoHeader PseudoHeader() const;

private:
  std::uint8_t priv_version = 0;
  std::uint8_t priv_trafficclass = 0;
  std::uint32_t priv_flowlabel = 0;
  std::uint16_t priv_payloadlength = 0;
  std::uint8_t priv_nextheader = 0;
  std::uint8_t priv_hoplimit = 0;
  std::uint32_t priv_jumbopayloadlength = 0;
  std::int32_t priv_hopbyhoplength = 0;
  std::uint8_t priv_upperlayerheader = 0;
  tIPv6Address priv_source;
  tIPv6Address priv_destination;
};
