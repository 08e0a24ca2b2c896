/*
 * Checks for a whole 48-byte header with a version above 2, then decodes each fixed field into a
 * member and ends the chain, since nothing after the header is decoded.
 */
#include "parser/class_parser_ntp.h"

#include <cmath>

#include "parser/definition_parser_ids.h"

namespace {
constexpr std::int32_t kHeader = 48;
} // namespace

bool tNTPParser::checkIsPlausible() {
  const std::int32_t off = FrameOffset();
  // The version sits in bits 3 to 5 of the first byte; for example, 0x23 gives version 4 and mode
  // 3.
  return HasBytes(off, kHeader) && ((ReadU8(off) >> 3) & 0x07) > 2;
}

tParseResult tNTPParser::parse() {
  const std::int32_t off = FrameOffset();
  setOSILayer(5);
  prot_layersize = kHeader;
  if (!HasBytes(off, kHeader)) {
    prot_lasterrorstatus = prFailUndersize;
    return prFailUndersize;
  }
  const std::uint8_t b0 = ReadU8(off);
  priv_LeapIndicator = static_cast<tNTPLeapIndicator>(b0 >> 6);
  priv_VersionNumber = (b0 >> 3) & 0x07;
  priv_NTPMode = static_cast<tNTPMode>(b0 & 0x07);
  priv_Stratum = ReadU8(off + 1);
  priv_Poll = ReadU8(off + 2);
  // Precision is a signed power of two; for example, byte 0xEC is -20, giving 2^-20 seconds, about
  // 0.95 microseconds.
  priv_Precision = std::ldexp(1.0, static_cast<std::int8_t>(ReadU8(off + 3)));
  priv_RootDelay = tNTPShortFormat::FromLongWord(ReadU32(off + 4));
  priv_RootDispersion = tNTPShortFormat::FromLongWord(ReadU32(off + 8));
  priv_ReferenceID = ReadU32(off + 12);
  priv_ReferenceTimestamp = tFrameTimeStamp::FromNTPTime(ReadU64(off + 16));
  priv_OriginTimestamp = tFrameTimeStamp::FromNTPTime(ReadU64(off + 24));
  priv_ReceiveTimestamp = tFrameTimeStamp::FromNTPTime(ReadU64(off + 32));
  priv_TransmitTimestamp = tFrameTimeStamp::FromNTPTime(ReadU64(off + 40));
  setNextAnchor(ptNoNextHeader, off + kHeader);
  return prSuccess;
}
