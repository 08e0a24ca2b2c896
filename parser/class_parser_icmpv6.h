// ICMP for IPv6, with the neighbour-discovery messages and their options.
//
// Error messages (destination unreachable, packet too big, time exceeded, parameter problem)
// quote the IPv6 packet that caused them; the parser names it as the next layer. Router and
// neighbour solicitations and advertisements and redirects carry options, which are decoded into
// an option list (link-layer addresses, prefix information, MTU, recursive DNS servers, DNS search
// list). A redirect's "redirected header" option holds the start of the redirected packet, which
// becomes the next layer.
//
// The parser never reads past the ICMPv6 message (the IP payload) nor past the captured bytes.
// The echo payload stays in the frame; Payload and the word views refer to it in place.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/base_checksums.h"
#include "base/base_enumset.h"
#include "base/definition_ip_addresses.h"
#include "parser/class_parser_baseclass.h"

enum tICMPv6RtrAdvtFlag : std::uint8_t { rfManaged, rfOther, rfHomeAgent, rfProxy, rfReserved };
using tICMPv6RtrAdvtFlagSet = tEnumSet<tICMPv6RtrAdvtFlag, 5>;

enum tICMPv6RtrPreference : std::uint8_t { rpNone, rpLow, rpMedium, rpHigh, rpReserved };

enum tICMPv6NDAdvFlag : std::uint8_t { afRouter, afSolicited, afOverride };
using tICMPv6NDAdvFlagSet = tEnumSet<tICMPv6NDAdvFlag, 3>;

enum tIPv6PrefixOptionFlag : std::uint8_t { poOnLink, poAutonomous, poRouterAddress };
using tIPv6PrefixOptionFlagSet = tEnumSet<tIPv6PrefixOptionFlag, 3>;

// One neighbour-discovery option.
struct tICMPv6NDOption {
  std::uint8_t option_type = 0;
  std::uint16_t option_len = 0; // the length byte x 8, in bytes (up to 2040)
  tMACAddress MACAddress;      // link-layer address options
  std::uint8_t PrefixLength = 0;
  tIPv6PrefixOptionFlagSet PrefixFlags;
  std::uint8_t PrefixReserved = 0; // low 5 bits of the flags byte
  std::uint32_t PrefixValidLifetime = 0;
  std::uint32_t PrefixPrefLifetime = 0;
  tIPv6Address PrefixAddress; // mask = PrefixLength
  std::uint32_t DNSLifeTime = 0;
  std::vector<tIPv6Address> DNSServerList;
  std::vector<tFQDN> DNSDomainNameList;
  std::uint32_t MTU = 0;

  void initialize() { *this = tICMPv6NDOption{}; }
};
using tICMPv6NDOptionList = std::vector<tICMPv6NDOption>;

class tICMPv6Parser : public tFrameParser {
public:
  static constexpr std::int32_t kHeaderLength = 8;

  // ICMPSectionLength: bytes of the ICMPv6 message (the IP payload length).
  tICMPv6Parser(const std::uint8_t *FrameData, std::int32_t FrameOffset, std::int32_t DataLength,
                std::int32_t WireLength, std::int32_t ICMPSectionLength, std::int64_t FrameIndex) noexcept;

  bool checkIsPlausible() override { return true; }
  tParseResult parse() override;

  std::uint8_t ICMPType() const noexcept { return priv_type; }
  std::uint8_t ICMPCode() const noexcept { return priv_code; }
  std::uint16_t Checksum() const noexcept { return priv_checksum; }
  std::uint16_t EchoIdentifier() const noexcept { return priv_echo_identifier; }
  std::uint16_t EchoSequence() const noexcept { return priv_echo_sequence; }
  // Packet too big: the MTU of the next hop.
  std::uint32_t NextHopMTU() const noexcept { return priv_next_hop_mtu; }
  std::uint32_t ParameterProblemOffset() const noexcept { return priv_problem_offset; }
  const tMACAddress &SourceLinkLayerAddress() const noexcept { return priv_source_linklayer_addr; }
  const tMACAddress &TargetLinkLayerAddress() const noexcept { return priv_target_linklayer_addr; }
  const tIPv6Address &NDTargetAddress() const noexcept { return priv_nd_target_address; }
  const tIPv6Address &RedirectTargetAddress() const noexcept { return priv_redirect_target_address; }
  const tIPv6Address &RedirectDestinationAddress() const noexcept { return priv_redirect_dest_address; }
  std::uint8_t RAHopLimit() const noexcept { return priv_router_hoplimit; }
  const tICMPv6RtrAdvtFlagSet &RAFlags() const noexcept { return priv_routeradv_flags; }
  tICMPv6RtrPreference RAPreference() const noexcept { return priv_router_preference; }
  std::uint16_t RALifeTime() const noexcept { return priv_router_lifetime; }
  std::uint32_t RAReachableTime() const noexcept { return priv_router_reachtime; }
  std::uint32_t RARetransTimer() const noexcept { return priv_router_retranstime; }
  std::uint32_t RAMTU() const noexcept { return priv_router_mtu; }
  const tICMPv6NDAdvFlagSet &NeighborAdvertisementFlags() const noexcept { return priv_neighboradv_flags; }
  const tICMPv6NDOptionList &OptionList() const noexcept { return priv_optionlist; }

  // Echo messages: the captured bytes after the 8-byte header.
  std::span<const std::uint8_t> Payload() const noexcept;
  std::int32_t PayloadLength() const noexcept { return priv_payloadlength; }
  std::int32_t PayloadOffset() const noexcept { return priv_payloadoffset; }
  std::string PayloadAsString() const;
  tBufferWords PayloadAsWordBuffer() const noexcept;
  // The whole message (section length bytes, as far as captured) as big-endian words, for
  // ICMPv6Checksum (with an empty payload view, so that every byte counts once); empty when the
  // frame was not captured whole.
  const tBufferWords &HeaderAsWordBuffer() const noexcept { return priv_icmpsectionwords; }
  std::int32_t SectionLength() const noexcept { return priv_sectionlen; }

private:
  struct tWalkResult {
    std::int32_t Id;
    std::int32_t Offset;
  };
  tWalkResult walkOptions(std::int32_t P);
  // Reads Rel bytes into the option at P of length L; 0 when the field is not inside the option.
  std::uint32_t OptU32(std::int32_t P, std::int32_t L, std::int32_t Rel) noexcept {
    return (Rel >= 0 && Rel + 4 <= L) ? ReadU32(std::int64_t{P} + Rel) : 0;
  }
  std::uint8_t OptU8(std::int32_t P, std::int32_t L, std::int32_t Rel) noexcept {
    return (Rel >= 0 && Rel + 1 <= L) ? ReadU8(std::int64_t{P} + Rel) : 0;
  }
  tMACAddress ReadMAC(std::int64_t Offset) noexcept;
  tIPv6Address ReadIPv6(std::int64_t Offset, std::uint8_t PrefixLength) noexcept;
  void resetTypeValues() noexcept;

  std::int32_t priv_sectionlen;
  // Last offset of the section, or the captured size when the section runs past the capture.
  std::int32_t priv_lastoffset;
  // Last offset that may be read (section and capture both considered).
  std::int32_t priv_readlimit;
  std::uint8_t priv_type = 0;
  std::uint8_t priv_code = 0;
  std::uint16_t priv_checksum = 0;
  std::int32_t priv_payloadlength = 0;
  std::int32_t priv_payloadoffset = 0;
  std::uint16_t priv_echo_identifier = 0;
  std::uint16_t priv_echo_sequence = 0;
  std::uint32_t priv_next_hop_mtu = 0;
  std::uint32_t priv_problem_offset = 0;
  tMACAddress priv_source_linklayer_addr;
  tMACAddress priv_target_linklayer_addr;
  tIPv6Address priv_nd_target_address;
  tIPv6Address priv_redirect_target_address;
  tIPv6Address priv_redirect_dest_address;
  std::uint8_t priv_router_hoplimit = 0;
  tICMPv6RtrAdvtFlagSet priv_routeradv_flags;
  tICMPv6RtrPreference priv_router_preference = rpNone;
  std::uint16_t priv_router_lifetime = 0;
  std::uint32_t priv_router_reachtime = 0;
  std::uint32_t priv_router_retranstime = 0;
  std::uint32_t priv_router_mtu = 0;
  tICMPv6NDAdvFlagSet priv_neighboradv_flags;
  tBufferWords priv_icmpsectionwords;
  tICMPv6NDOptionList priv_optionlist;
};
