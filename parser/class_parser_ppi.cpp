/*
 * Checks the header length, walks the fields inside it while counting them and noting the FCS flag
 * of any 802.11-Common field, and then anchors the announced link type's parser after the whole
 * header.
 */
#include "parser/class_parser_ppi.h"

#include "parser/definition_parser_ids.h"

namespace {
constexpr std::int32_t kHeaderSize = 8;
constexpr std::uint16_t k80211Common = 2;
constexpr std::int32_t k80211CommonFlagsAt = 8; // after the 8-byte TSF timer
constexpr std::uint16_t kFlagFCSPresent = 0x0001;
constexpr std::uint8_t kFlagAligned = 0x01;
constexpr std::uint32_t kLinkTypeRawIP = 101;
} // namespace

tParseResult tPPIParser::parse() {
  const std::int32_t off = FrameOffset();
  setOSILayer(1);
  const std::uint8_t *h = BytesAt(off, kHeaderSize);
  if (!h) return prFailUndersize;
  priv_version = h[0];
  priv_flags = h[1];
  priv_headerlength = ReadU16LE(off + 2);
  priv_linktype = ReadU32LE(off + 4);
  // A length under 8 would end the header before its fixed part does.
  if (priv_headerlength < kHeaderSize) return prFailInvalidValues;
  if (!HasBytes(off, priv_headerlength)) {
    prot_lasterrorstatus = prFailUndersize;
    return prFailUndersize;
  }
  const std::int32_t end = off + priv_headerlength;
  std::int32_t at = off + kHeaderSize;
  while (end - at >= 4) {
    const std::uint16_t type = ReadU16LE(at);
    const std::uint16_t length = ReadU16LE(at + 2);
    if (length > end - at - 4) break; // a field running past the header ends the list
    ++priv_fieldcount;
    if (type == k80211Common && length >= k80211CommonFlagsAt + 2)
      priv_fcsatend = (ReadU16LE(at + 4 + k80211CommonFlagsAt) & kFlagFCSPresent) != 0;
    std::int32_t step = 4 + length;
    // With the aligned flag, a field of length 5 takes 12 bytes: 4 + 5 = 9, rounded up to 12.
    if (priv_flags & kFlagAligned) step = (step + 3) & ~3;
    at += step;
  }
  prot_layersize = priv_headerlength;
  // Link types above 16 bits are not mapped to a parser and leave the rest as payload.
  std::int32_t next = priv_linktype <= 0xFFFF ? ParserTypeOfLinkType(priv_linktype) : ptRemainingPayload;
  // Raw IP carries IPv4 or IPv6; the version nibble of the first byte tells which.
  if (next == ptIPv4 && priv_linktype == kLinkTypeRawIP && HasBytes(end, 1) && (ReadU8(end) >> 4) == 6)
    next = ptIPv6;
  // The anchor is at the header's end even when the walk stopped early at a field running past it.
  setNextAnchor(next, end);
  return prSuccess;
}
