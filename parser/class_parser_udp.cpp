/*
 * Reads a UDP header inside a section whose length the caller supplies, usually the IP payload
 * length. The constructor turns that length and the captured size into a last section offset and a
 * read limit. parse reads the four header words, builds the checksum word buffer only for a frame
 * captured whole, and picks the next layer: none, RTPS or choose-by-port. Any exception raised
 * inside parse becomes prFailInvalidValues.
 */
#include "parser/class_parser_udp.h"
#include "parser/definition_parser_ids.h"

#include <algorithm>


tUDPParser::tUDPParser(const std::uint8_t *FrameData, std::int32_t FrameOffset, std::int32_t DataLength,
                       std::int32_t WireLength, std::int32_t UDPSectionLength, std::int64_t FrameIndex) noexcept
    : tFrameParser(FrameData, FrameOffset, DataLength, WireLength, FrameIndex), priv_sectionlen(UDPSectionLength) {
  // Example: offset 34 and a section of 20 give sectionLast 53. With 60 bytes captured both limits
  // are 53; with 50 captured, lastoffset is 50 and readlimit 49.
  const std::int64_t sectionLast = std::int64_t{FrameOffset} + UDPSectionLength - 1;
  const std::int32_t captured = FrameLength();
  priv_lastoffset = (sectionLast < captured) ? static_cast<std::int32_t>(std::max<std::int64_t>(sectionLast, -1))
                                             : captured;
  priv_readlimit = std::min(priv_lastoffset, captured - 1);
}

tParseResult tUDPParser::parse() {
  try {
    setOSILayer(4);
    prot_layersize = kHeaderLength;
    const std::int32_t off = FrameOffset();
    if (!HasBytes(off, kHeaderLength)) return prFailUndersize;

    priv_sourceport = ReadU16(off);
    priv_destinationport = ReadU16(off + 2);
    priv_length = ReadU16(off + 4);
    priv_crc = ReadU16(off + 6);

    tParseResult result = prSuccess;
    // A truncated capture still gets ports and a next anchor, but it has no checksum words and
    // reports prFailPayloadTruncated.
    if (FrameLength() == WireLength()) {
      priv_udpsectionwords = tBufferWords::FromRange(FrameData(), FrameLength(), off, priv_length);
      // Complete only when the length field covers at least the header and every byte it claims
      // was captured.
      priv_sectioncomplete = priv_length >= kHeaderLength && HasBytes(off, priv_length);
    } else {
      priv_udpsectionwords.clear();
      result = prFailPayloadTruncated;
    }

    const std::int32_t payloadStart = off + kHeaderLength;
    // Bytes readable from the payload start up to the read limit, inclusive; readlimit 53 with
    // payload at 42 gives 12.
    const std::int64_t payloadAvailable = std::int64_t{priv_readlimit} - payloadStart + 1;
    std::int32_t next = ptChooseByPort;
    if (priv_length <= kHeaderLength || payloadAvailable <= 0) {
      next = ptNoNextHeader;
    } else if (payloadAvailable > 4) {
      const std::uint8_t *p = BytesAt(payloadStart, 4);
      if (p && p[0] == 'R' && p[1] == 'T' && p[2] == 'P' && p[3] == 'S') next = ptRTPS;
    }
    setNextAnchor(next, payloadStart);
    return result;
  } catch (...) {
    return prFailInvalidValues;
  }
}
