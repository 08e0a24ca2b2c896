// GRE header (RFC 1701/2784/2890, and the enhanced GRE of PPTP, version 1). The protocol type, an
// EtherType, names the next layer. A few types need more than that number: 0x88BE without a
// sequence number is ERSPAN type I, which has no header of its own (the mirrored Ethernet frame
// follows at once); the Aruba types 0x8200 to 0x8370 carry 802.11 frames. Types below 0x0600 are
// not EtherTypes and name no layer, nor does a header with routing information (not decoded).
// WCCP redirection (0x883E) carries an IP packet: right after the GRE header in WCCP version 1,
// after a 4-byte redirect header in version 2 (flags, service id, alternate and primary bucket).
// The redirect header has no flag of its own; it is told, as tshark and tcpdump tell it, by a
// first nibble other than 4 where an IPv4 header would begin.
#pragma once

#include <cstdint>

#include "parser/class_parser_baseclass.h"

class tGREParser : public tFrameParser {
public:
  static constexpr std::int32_t kFixedHeader = 4;

  using tFrameParser::tFrameParser;

  bool checkIsPlausible() override { return true; }
  tParseResult parse() override;

  bool CheckSumPresent() const noexcept { return priv_ChecksumPresent; }
  bool RoutingPresent() const noexcept { return priv_RoutingPresent; }
  bool KeyPresent() const noexcept { return priv_KeyPresent; }
  bool SequencePresent() const noexcept { return priv_SequencePresent; }
  bool StrictSourceRoute() const noexcept { return priv_strictSourceRoute; }
  // Version 1 only: an acknowledgment number follows the sequence number.
  bool AcknowledgmentPresent() const noexcept { return priv_AcknowledgmentPresent; }
  std::uint8_t RecursionControl() const noexcept { return priv_recursioncontrol; }
  std::uint8_t Flags() const noexcept { return priv_flags; }
  std::uint8_t VersionNumber() const noexcept { return priv_versionnumber; }
  std::uint16_t Checksum() const noexcept { return priv_checksum; }
  std::uint32_t Key() const noexcept { return priv_key; }
  std::uint32_t Sequence() const noexcept { return priv_sequence; }
  std::uint32_t Acknowledgment() const noexcept { return priv_acknowledgment; }
  std::uint16_t ProtocolType() const noexcept { return priv_protocoltype; }
  // WCCP version 2: the redirect header after the GRE header (0 when absent or not captured).
  bool WCCPRedirectHeaderPresent() const noexcept { return priv_WCCPRedirectPresent; }
  std::uint32_t WCCPRedirectHeader() const noexcept { return priv_wccpredirect; }

  // The parser type id a GRE protocol type leads to, given whether a sequence number is present.
  static std::int32_t NextLayerOfProtocolType(std::uint16_t ProtocolType, bool SequencePresent) noexcept;

private:
  bool priv_ChecksumPresent = false;
  bool priv_RoutingPresent = false;
  bool priv_KeyPresent = false;
  bool priv_SequencePresent = false;
  bool priv_strictSourceRoute = false;
  bool priv_AcknowledgmentPresent = false;
  std::uint8_t priv_recursioncontrol = 0;
  std::uint8_t priv_flags = 0;
  std::uint8_t priv_versionnumber = 0;
  std::uint16_t priv_checksum = 0;
  std::uint32_t priv_key = 0;
  std::uint32_t priv_sequence = 0;
  std::uint32_t priv_acknowledgment = 0;
  std::uint16_t priv_protocoltype = 0;
  bool priv_WCCPRedirectPresent = false;
  std::uint32_t priv_wccpredirect = 0;
};
