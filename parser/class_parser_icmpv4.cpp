/*
 * Decodes an ICMPv4 header. parse clears the type-specific values, reads type, code and checksum,
 * takes the payload to be every captured byte after the 8-byte header, and fills the fields for
 * echo, destination unreachable, redirect and time exceeded. The payload accessors read the frame
 * through the offset and length parse stored. Any exception during parse becomes
 * prFailInvalidValues.
 */
#include "parser/class_parser_icmpv4.h"
#include "parser/definition_parser_ids.h"

#include <algorithm>


std::span<const std::uint8_t> tICMPv4Parser::Payload() const noexcept {
  const tByteView payload = FrameBytes().sub(priv_payloadoffset, priv_payloadlength);
  return {payload.data(), payload.size()};
}

std::string tICMPv4Parser::PayloadAsString() const {
  const auto p = Payload();
  return std::string(p.begin(), p.end());
}

tBufferWords tICMPv4Parser::PayloadAsWordBuffer() const noexcept {
  const tByteView payload = FrameBytes().sub(priv_payloadoffset, priv_payloadlength);
  return payload.empty() ? tBufferWords{} : tBufferWords(payload.data(), static_cast<std::int32_t>(payload.size()));
}

tParseResult tICMPv4Parser::parse() {
  try {
    setOSILayer(3);
    priv_echo_identifier = 0;
    priv_echo_sequence = 0;
    priv_next_hop_mtu = 0;
    priv_redirect_gwy.initialize();
    priv_OriginalDatagramLength = 0;
    const std::int32_t off = FrameOffset();
    if (!HasBytes(off, 4)) return prFailUndersize;

    priv_type = ReadU8(off);
    priv_code = ReadU8(off + 1);
    priv_checksum = ReadU16(off + 2);
    priv_payloadoffset = off + kHeaderLength;
    // The length is what was captured past the header, not a length the message announces.
    priv_payloadlength = BytesFrom(priv_payloadoffset);

    bool echo = false;
    switch (priv_type) {
    case 0: // echo reply
    case 8: // echo request
      echo = true;
      priv_echo_identifier = ReadU16(off + 4);
      priv_echo_sequence = ReadU16(off + 6);
      // An echo message ends the chain; its anchor lies past the whole captured payload.
      setNextAnchor(ptNoNextHeader, off + kHeaderLength + priv_payloadlength);
      break;
    case 3: // destination unreachable
      if (priv_code == 4) priv_next_hop_mtu = ReadU16(off + 6);
      setNextAnchor(ptIPv4, off + kHeaderLength);
      break;
    case 5: // redirect
      priv_redirect_gwy.ValueAsLong = ReadU32(off + 4);
      priv_redirect_gwy.MaskBitCount = 32;
      setNextAnchor(ptIPv4, off + kHeaderLength);
      break;
    case 11: // time exceeded
      // The byte is scaled by 4: a value of 17 gives 68 bytes.
      priv_OriginalDatagramLength = static_cast<std::uint16_t>(ReadU8(off + 5) * 4);
      setNextAnchor(ptIPv4, off + kHeaderLength);
      break;
    default:
      setNextAnchor(ptNone, off + kHeaderLength);
      break;
    }
    // An echo layer spans header and payload; for the other types it is only the header, leaving
    // the quoted IPv4 header to the next layer.
    prot_layersize = echo ? priv_payloadlength + kHeaderLength : kHeaderLength;

    // The header words are built only when the whole frame was captured; otherwise they are
    // cleared and the fields read so far are kept.
    if (FrameLength() == WireLength()) {
      priv_icmpsectionwords = tBufferWords::FromRange(FrameData(), FrameLength(), off, kHeaderLength);
      return prSuccess;
    }
    priv_icmpsectionwords.clear();
    return prFailPayloadTruncated;
  } catch (...) {
    return prFailInvalidValues;
  }
}
