// ICMP for IPv4.
//
// The parser reads type, code and checksum and the values of echo, destination unreachable,
// redirect and time exceeded messages. Error messages (destination unreachable, redirect, time
// exceeded) quote the IPv4 header that caused them, and the parser names that header as the next
// layer; the parse master decodes it as a quote.
//
// The payload is every captured byte after the 8-byte header. It stays in the frame (the frame
// outlives the parser); Payload and the word views refer to it in place.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/base_checksums.h"
#include "base/definition_ip_addresses.h"
#include "parser/class_parser_baseclass.h"

class tICMPv4Parser : public tFrameParser {
public:
  static constexpr std::int32_t kHeaderLength = 8;

  using tFrameParser::tFrameParser;

  bool checkIsPlausible() override { return true; }
  tParseResult parse() override;

  std::uint8_t ICMPType() const noexcept { return priv_type; }
  std::uint8_t ICMPCode() const noexcept { return priv_code; }
  std::uint16_t Checksum() const noexcept { return priv_checksum; }
  std::uint16_t EchoIdentifier() const noexcept { return priv_echo_identifier; }
  std::uint16_t EchoSequence() const noexcept { return priv_echo_sequence; }
  // Destination unreachable, fragmentation needed (code 4): the MTU of the next hop.
  std::uint16_t NextHopMTU() const noexcept { return priv_next_hop_mtu; }
  const tIPv4Address &RedirectGwy() const noexcept { return priv_redirect_gwy; }
  // Time exceeded: length of the quoted datagram in bytes (its length field x 4).
  std::uint16_t OriginalDatagramLength() const noexcept { return priv_OriginalDatagramLength; }

  // The captured bytes after the 8-byte header.
  std::span<const std::uint8_t> Payload() const noexcept;
  std::int32_t PayloadLength() const noexcept { return priv_payloadlength; }
  std::int32_t PayloadOffset() const noexcept { return priv_payloadoffset; }
  // One character per payload byte (builds a string; not for the decoding path).
  std::string PayloadAsString() const;
  // The payload as big-endian words, for ICMPv4Checksum.
  tBufferWords PayloadAsWordBuffer() const noexcept;
  // The 8 header bytes as big-endian words; empty when the frame was not captured whole.
  const tBufferWords &HeaderAsWordBuffer() const noexcept { return priv_icmpsectionwords; }

private:
  std::uint8_t priv_type = 0;
  std::uint8_t priv_code = 0;
  std::uint16_t priv_checksum = 0;
  std::int32_t priv_payloadlength = 0;
  std::int32_t priv_payloadoffset = 0;
  std::uint16_t priv_echo_identifier = 0;
  std::uint16_t priv_echo_sequence = 0;
  std::uint16_t priv_next_hop_mtu = 0;
  tIPv4Address priv_redirect_gwy;
  std::uint16_t priv_OriginalDatagramLength = 0;
  tBufferWords priv_icmpsectionwords;
};
