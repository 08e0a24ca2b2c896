/*
 * Decodes an ICMPv6 message inside a section whose length the caller passes in. The constructor
 * turns that length into the last offset that lies in both the section and the captured bytes.
 * parse reads the fixed header and the body of each known type, and walkOptions steps through the
 * neighbour discovery options up to that offset. resetTypeValues runs on each parse, so values
 * from one message do not carry into the next. Error messages name the quoted IPv6 packet as the
 * next layer; a redirect names the packet in its redirected header option.
 */
#include "parser/class_parser_icmpv6.h"
#include "parser/definition_parser_ids.h"

#include <algorithm>

#include "parser/common_parse_helpers.h"

namespace {

std::string Dec(std::int64_t v) { return std::to_string(v); }

} // namespace

tICMPv6Parser::tICMPv6Parser(const std::uint8_t *FrameData, std::int32_t FrameOffset, std::int32_t DataLength,
                             std::int32_t WireLength, std::int32_t ICMPSectionLength, std::int64_t FrameIndex) noexcept
    : tFrameParser(FrameData, FrameOffset, DataLength, WireLength, FrameIndex), priv_sectionlen(ICMPSectionLength) {
  // 64-bit arithmetic keeps a large offset plus length from overflowing. Example: offset 54 with
  // section 32 gives 85; with 100 bytes captured the read limit is 85, with 80 captured it is 79.
  // A section length of 0 at offset 0 gives -1.
  const std::int64_t sectionLast = std::int64_t{FrameOffset} + ICMPSectionLength - 1;
  const std::int32_t captured = FrameLength();
  priv_lastoffset = (sectionLast < captured) ? static_cast<std::int32_t>(std::max<std::int64_t>(sectionLast, -1))
                                             : captured;
  priv_readlimit = std::min(priv_lastoffset, captured - 1);
}

std::span<const std::uint8_t> tICMPv6Parser::Payload() const noexcept {
  const tByteView payload = FrameBytes().sub(priv_payloadoffset, priv_payloadlength);
  return {payload.data(), payload.size()};
}

std::string tICMPv6Parser::PayloadAsString() const {
  const auto p = Payload();
  return std::string(p.begin(), p.end());
}

tBufferWords tICMPv6Parser::PayloadAsWordBuffer() const noexcept {
  const tByteView payload = FrameBytes().sub(priv_payloadoffset, priv_payloadlength);
  return payload.empty() ? tBufferWords{} : tBufferWords(payload.data(), static_cast<std::int32_t>(payload.size()));
}

tMACAddress tICMPv6Parser::ReadMAC(std::int64_t Offset) noexcept {
  tMACAddress m;
  CopyBytes(Offset, m.RangeBytes.data(), 6);
  return m;
}

tIPv6Address tICMPv6Parser::ReadIPv6(std::int64_t Offset, std::uint8_t PrefixLength) noexcept {
  tIPv6Address a;
  tIPv6AddressByteStruct bytes{};
  CopyBytes(Offset, bytes.data(), 16);
  a.SetValueFromByteStruct(bytes);
  a.MaskBitCount = PrefixLength;
  return a;
}

// Runs after type, code and checksum are read and leaves those three alone.
void tICMPv6Parser::resetTypeValues() noexcept {
  priv_payloadlength = 0;
  priv_payloadoffset = 0;
  priv_echo_identifier = 0;
  priv_echo_sequence = 0;
  priv_next_hop_mtu = 0;
  priv_problem_offset = 0;
  priv_source_linklayer_addr.initialize();
  priv_target_linklayer_addr.initialize();
  priv_nd_target_address.initialize();
  priv_redirect_target_address.initialize();
  priv_redirect_dest_address.initialize();
  priv_router_hoplimit = 0;
  priv_routeradv_flags.clear();
  priv_router_preference = rpNone;
  priv_router_lifetime = 0;
  priv_router_reachtime = 0;
  priv_router_retranstime = 0;
  priv_router_mtu = 0;
  priv_neighboradv_flags.clear();
  priv_optionlist.clear();
}

tParseResult tICMPv6Parser::parse() {
  try {
    setOSILayer(4);
    const std::int32_t off = FrameOffset();
    if (!HasBytes(off, 4)) return prFailUndersize;

    priv_type = ReadU8(off);
    priv_code = ReadU8(off + 1);
    priv_checksum = ReadU16(off + 2);
    resetTypeValues();

    // An unknown type names no next layer and anchors just past the 8-byte header.
    tWalkResult next{ptNone, off + kHeaderLength};
    switch (priv_type) {
    case 1: // destination unreachable
    case 3: // time exceeded
      next = {ptIPv6inIP, off + kHeaderLength};
      break;
    case 2: // packet too big
      priv_next_hop_mtu = ReadU32(off + 4);
      next = {ptIPv6inIP, off + kHeaderLength};
      break;
    case 4: // parameter problem
      priv_problem_offset = ReadU32(off + 4);
      next = {ptIPv6inIP, off + kHeaderLength};
      break;
    case 128: // echo request
    case 129: // echo reply
      priv_echo_identifier = ReadU16(off + 4);
      priv_echo_sequence = ReadU16(off + 6);
      priv_payloadoffset = off + kHeaderLength;
      priv_payloadlength = BytesFrom(priv_payloadoffset);
      // The echo anchor is the end of the captured bytes, so nothing after the payload is decoded.
      next = {ptNoNextHeader, FrameLength()};
      break;
    case 133: // router solicitation
      next = walkOptions(off + 8);
      break;
    case 134: { // router advertisement
      priv_router_hoplimit = ReadU8(off + 4);
      const std::uint8_t f = ReadU8(off + 5);
      if (f & 0x80) priv_routeradv_flags.include(rfManaged);
      if (f & 0x40) priv_routeradv_flags.include(rfOther);
      if (f & 0x20) priv_routeradv_flags.include(rfHomeAgent);
      if (f & 0x04) priv_routeradv_flags.include(rfProxy);
      if (f & 0x02) priv_routeradv_flags.include(rfReserved);
      // Bits 4 and 3 of the flag byte select the preference: 0x08 gives index 1, rpHigh.
      static constexpr tICMPv6RtrPreference kPreference[4] = {rpMedium, rpHigh, rpReserved, rpLow};
      priv_router_preference = kPreference[(f >> 3) & 0x03];
      priv_router_lifetime = ReadU16(off + 6);
      priv_router_reachtime = ReadU32(off + 8);
      priv_router_retranstime = ReadU32(off + 12);
      next = walkOptions(off + 16);
      break;
    }
    case 135: // neighbour solicitation
      priv_nd_target_address = ReadIPv6(off + 8, 64);
      // The options are walked only when the first option byte lies within the read limit.
      next = (off + 24 <= priv_readlimit) ? walkOptions(off + 24) : tWalkResult{ptNoNextHeader, off + 24};
      break;
    case 136: { // neighbour advertisement
      const std::uint32_t f = ReadU32(off + 4);
      if (f & 0x80000000u) priv_neighboradv_flags.include(afRouter);
      if (f & 0x40000000u) priv_neighboradv_flags.include(afSolicited);
      if (f & 0x20000000u) priv_neighboradv_flags.include(afOverride);
      priv_nd_target_address = ReadIPv6(off + 8, 64);
      next = walkOptions(off + 24);
      break;
    }
    case 137: // redirect: the redirected packet is in the redirected header option
      priv_redirect_target_address = ReadIPv6(off + 8, 64);
      priv_redirect_dest_address = ReadIPv6(off + 24, 64);
      next = walkOptions(off + 40);
      break;
    default:
      break;
    }
    setNextAnchor(next.Id, next.Offset);
    // The layer size is the section length given to the constructor, with a negative length
    // counted as 0, whatever point the option walk reached.
    prot_layersize = std::max(0, priv_sectionlen);

    // The section words are built only from a fully captured frame; otherwise they are cleared and
    // prFailPayloadTruncated is returned with the decoded fields kept.
    if (FrameLength() == WireLength()) {
      priv_icmpsectionwords = tBufferWords::FromRange(FrameData(), FrameLength(), off, priv_sectionlen);
      return prSuccess;
    }
    priv_icmpsectionwords.clear();
    return prFailPayloadTruncated;
  } catch (...) {
    return prFailInvalidValues;
  }
}

// Returns the next layer and its offset: the first redirected packet if one was seen, otherwise
// ptNoNextHeader where the walk stopped. Every step checks against priv_readlimit, so it reads
// only inside both the section and the capture.
tICMPv6Parser::tWalkResult tICMPv6Parser::walkOptions(std::int32_t P) {
  const std::int32_t last = priv_readlimit;
  // No option at all: the message ends where the options would begin.
  if (P > last) return {ptNoNextHeader, P};

  std::int32_t redirected = -1; // offset of the redirected packet
  while (true) {
    // The type and length bytes must both lie within the limit.
    if (P + 1 > last) {
      addDiagnosticMsg(msWarning, MSG_PARSER_OUT_OF_DATA, "ICMPv6", Dec(P), Dec(last));
      break;
    }
    const std::uint8_t type = ReadU8(P);
    // The length byte counts 8-byte units covering the whole option: a byte of 4 means 32 bytes.
    const std::int32_t len = ReadU8(P + 1) * 8;
    if (std::int64_t{P} + len - 1 > last) {
      addDiagnosticMsg(msWarning, MSG_PARSER_OUT_OF_DATA_FOR_LENGTH, "ICMPv6", Dec(P), Dec(len), Dec(last));
      break;
    }
    // A zero length would never advance P, so the walk stops here without storing the option.
    if (len == 0) break;

    tICMPv6NDOption o;
    o.option_type = type;
    o.option_len = static_cast<std::uint16_t>(len);
    switch (type) {
    case 1: // source link-layer address
      o.MACAddress = ReadMAC(P + 2);
      priv_source_linklayer_addr = o.MACAddress;
      break;
    case 2: // target link-layer address
      o.MACAddress = ReadMAC(P + 2);
      priv_target_linklayer_addr = o.MACAddress;
      break;
    case 3: { // prefix information
      o.PrefixLength = OptU8(P, len, 2);
      const std::uint8_t f = OptU8(P, len, 3);
      if (f & 0x80) o.PrefixFlags.include(poOnLink);
      if (f & 0x40) o.PrefixFlags.include(poAutonomous);
      if (f & 0x20) o.PrefixFlags.include(poRouterAddress);
      o.PrefixReserved = f & 0x1F;
      o.PrefixValidLifetime = OptU32(P, len, 4);
      o.PrefixPrefLifetime = OptU32(P, len, 8);
      // The address occupies option bytes 16 to 31, so a shorter option keeps only the prefix
      // length.
      if (len >= 32) o.PrefixAddress = ReadIPv6(P + 16, o.PrefixLength);
      else o.PrefixAddress.MaskBitCount = o.PrefixLength;
      break;
    }
    case 4: // redirected header: 8 bytes of option header, then the packet
      // Only the first redirected header option sets the packet offset.
      if (redirected < 0) redirected = P + 8;
      break;
    case 5: // MTU
      o.MTU = OptU32(P, len, 4);
      priv_router_mtu = o.MTU;
      break;
    case 25: { // recursive DNS servers
      o.DNSLifeTime = OptU32(P, len, 4);
      // Each server takes 16 bytes after the 8-byte option head: a 40-byte option holds 2 servers.
      const std::int32_t count = (len - 8) / 16;
      o.DNSServerList.reserve(static_cast<std::size_t>(std::max(0, count)));
      for (std::int32_t k = 0; k < count; ++k) o.DNSServerList.push_back(ReadIPv6(P + 8 + 16 * k, 64));
      break;
    }
    case 31: { // DNS search list: uncompressed names, padded with zero bytes
      o.DNSLifeTime = OptU32(P, len, 4);
      const std::int32_t end = P + len;
      std::int32_t pos = P + 8;
      // Names run until the option ends or a zero byte begins the padding.
      while (pos < end && ReadU8(pos) != 0) {
        tFQDNResult r = DecodeFQDN(FrameData(), last - P + 1, P, pos, 0);
        if (r.ParseResult != prSuccess) {
          if (r.Msg.id != 0) addDiagnosticMsg(r.Msg);
          break;
        }
        o.DNSDomainNameList.push_back(std::move(r.Name));
        // A non-positive step would loop forever, so the walk ends instead.
        if (r.OffsetIncrement <= 0) break;
        pos += r.OffsetIncrement;
      }
      break;
    }
    default:
      break;
    }
    // Options of unknown type are stored too, with only type and length set.
    priv_optionlist.push_back(std::move(o));
    P += len;
    // Stops once the next option would begin past the read limit.
    if (P > last) break;
  }
  if (redirected >= 0) return {ptIPv6inIP, redirected};
  return {ptNoNextHeader, P};
}
