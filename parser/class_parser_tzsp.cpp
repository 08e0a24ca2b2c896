/*
 * Decodes a TZSP header and its tag list. checkIsPlausible tests the fixed 4-byte header. parse
 * reads the version, type and encapsulation, then hands the bytes after them to ParseTaggedFields,
 * which resets and refills every tag field and reports where it stopped. parse sizes the layer
 * from that offset and names the encapsulated protocol as the next layer only when the end tag was
 * reached. WLANRadioHdrSerial reads the offset and length that the walk recorded, so it is
 * meaningful only after parse.
 */
#include "parser/class_parser_tzsp.h"
#include "parser/common_tunnel_helpers.h"
#include "parser/definition_parser_ids.h"

namespace {
// Tag numbers as they appear in the first byte of each tag; padding and end carry no length byte,
// all others do.
constexpr std::uint8_t kTagPadding = 0, kTagEnd = 1, kTagRawRSSI = 10, kTagSNR = 11, kTagDataRate = 12,
                       kTagTimestamp = 13, kTagContentionFree = 15, kTagDecrypted = 16, kTagFCSError = 17,
                       kTagRXChannel = 18, kTagPacketCount = 40, kTagRXFrameLength = 41,
                       kTagWLANRadioHdrSerial = 60;
// Values of header bytes 2–3 that name an encapsulated frame; any other value leaves no next
// layer.
constexpr std::uint16_t kEncapEthernet = 1, kEncap80211 = 18;
} // namespace

double tTZSPParser::DataRateOfCode(std::uint8_t Code) noexcept {
  switch (Code) {
  // Several codes share a rate, for example 2 and 10 both give 1.0. An unlisted code gives 0.0
  // while the tag is still recorded in TaggedFields.
  case 2: case 10: return 1.0;
  case 4: case 20: return 2.0;
  case 11: case 55: return 5.5;
  case 12: return 6.0;
  case 18: return 9.0;
  case 22: case 110: return 11.0;
  case 24: return 12.0;
  case 36: return 18.0;
  case 44: return 22.0;
  case 48: return 24.0;
  case 66: return 33.0;
  case 72: return 36.0;
  case 96: return 48.0;
  case 108: return 54.0;
  default: return 0.0;
  }
}

bool tTZSPParser::checkIsPlausible() {
  const std::int32_t off = FrameOffset();
  if (!HasBytes(off, kFixedHeader)) return false;
  const std::uint16_t encap = ReadU16(off + 2);
  // The type limit of 5 matches the last tTZSPType value, and only the two known encapsulations
  // pass.
  return ReadU8(off) == 1 && ReadU8(off + 1) <= 5 && (encap == kEncapEthernet || encap == kEncap80211);
}

tParseResult tTZSPParser::parse() {
  const std::int32_t off = FrameOffset();
  setOSILayer(3);
  prot_layersize = kFixedHeader;
  if (!HasBytes(off, kFixedHeader)) {
    prot_lasterrorstatus = prFailUndersize;
    return prFailUndersize;
  }
  priv_Version = ReadU8(off);
  const std::uint8_t type = ReadU8(off + 1);
  // A type above 5 is folded into tzspReserved, so type 7 reads back the same as type 2.
  priv_TZSPType = type <= 5 ? static_cast<tTZSPType>(type) : tzspReserved;
  const std::uint16_t encap = ReadU16(off + 2);
  // parse does not rely on plausibility, so an unknown encapsulation is stored as ptNone.
  priv_EncapsulatedProtocol = encap == kEncapEthernet ? ptEthernet : encap == kEncap80211 ? pt802dot11Header : ptNone;

  // Kept in 64 bits so that the offset plus header and tag lengths cannot overflow; the anchor is
  // clamped later by TunnelAnchorOffset.
  const std::int64_t tagsStart = std::int64_t{off} + kFixedHeader;
  const std::int64_t end = ParseTaggedFields(tagsStart);
  // Example: a list of two padding bytes and the end tag ends 3 bytes after tagsStart, giving a
  // length of 3 and a layer size of 7.
  priv_TaggedFieldTotalLength = static_cast<std::int32_t>(end - tagsStart);
  prot_layersize = kFixedHeader + priv_TaggedFieldTotalLength;
  // Without the end tag the frame's start is not known: nothing is named, the bytes from where the
  // walk stopped are left over.
  const std::int32_t next = priv_walkend == tzwEndTag ? static_cast<std::int32_t>(priv_EncapsulatedProtocol) : ptNone;
  // end is the byte after the end tag, or the start of the tag the walk could not finish.
  setNextAnchor(next, TunnelAnchorOffset(end));
  return prSuccess;
}

std::int64_t tTZSPParser::ParseTaggedFields(std::int64_t Start) {
  // Every decoded field is reset, so a tag absent from this list reads as zero or false whatever
  // an earlier call left.
  priv_TaggedFields.clear();
  priv_walkend = tzwNotCaptured;
  priv_invalidtag = false;
  priv_RawRSSI = priv_SNR = 0;
  priv_DataRate = 0;
  priv_Timestamp = 0;
  priv_ContentionFree = priv_Decrypted = priv_FCSError = false;
  priv_RXChannel = 0;
  priv_PacketCount = 0;
  priv_RXFrameLength = 0;
  priv_serialoffset = 0;
  priv_seriallength = 0;

  // Every step moves on by at least one byte and reads only captured bytes.
  std::int64_t p = Start;
  for (;;) {
    // Running out between tags returns here with priv_walkend still tzwNotCaptured.
    if (!HasBytes(p, 1)) return p;
    const std::uint8_t tag = ReadU8(p);
    if (tag == kTagPadding) {
      priv_TaggedFields.include(tzfPadding);
      ++p;
      continue;
    }
    if (tag == kTagEnd) {
      priv_TaggedFields.include(tzfEnd);
      priv_walkend = tzwEndTag;
      // The end tag's byte is counted, so the returned offset is where the encapsulated frame
      // begins.
      return p + 1;
    }
    if (!HasBytes(p + 1, 1)) return p;
    const std::uint8_t len = ReadU8(p + 1);
    const std::int64_t v = p + 2;
    // A tag whose length byte or value is not fully captured is left out: the walk returns its
    // start, not a partial end.
    if (!HasBytes(v, len)) return p;
    bool valid = true;
    switch (tag) {
    case kTagRawRSSI:
    case kTagSNR: {
      std::int16_t value = 0;
      // A 1-byte value is sign-extended, so 0xF0 becomes -16; a 2-byte value is reinterpreted as
      // signed 16 bits.
      if (len == 1) value = static_cast<std::int8_t>(ReadU8(v));
      else if (len == 2) value = static_cast<std::int16_t>(ReadU16(v));
      else valid = false;
      if (!valid) break;
      if (tag == kTagRawRSSI) {
        priv_TaggedFields.include(tzfRawRSSI);
        priv_RawRSSI = value;
      } else {
        priv_TaggedFields.include(tzfSNR);
        priv_SNR = value;
      }
      break;
    }
    case kTagDataRate:
      if ((valid = len == 1)) {
        priv_TaggedFields.include(tzfDataRate);
        priv_DataRate = DataRateOfCode(ReadU8(v));
      }
      break;
    case kTagTimestamp:
      if ((valid = len == 4)) {
        priv_TaggedFields.include(tzfTimestamp);
        priv_Timestamp = ReadU32(v);
      }
      break;
    case kTagContentionFree:
      if ((valid = len == 1)) {
        priv_TaggedFields.include(tzfContentionFree);
        priv_ContentionFree = ReadU8(v) == 0;
      }
      break;
    case kTagDecrypted:
      if ((valid = len == 1)) {
        priv_TaggedFields.include(tzfDecrypted);
        priv_Decrypted = ReadU8(v) == 0;
      }
      break;
    case kTagFCSError:
      if ((valid = len == 1)) {
        priv_TaggedFields.include(tzfFCSError);
        priv_FCSError = ReadU8(v) != 0;
      }
      break;
    case kTagRXChannel:
      if ((valid = len == 1)) {
        priv_TaggedFields.include(tzfRXChannel);
        priv_RXChannel = static_cast<std::int8_t>(ReadU8(v));
      }
      break;
    case kTagPacketCount:
      if ((valid = len == 4)) {
        priv_TaggedFields.include(tzfPacketCount);
        priv_PacketCount = ReadU32(v);
      }
      break;
    case kTagRXFrameLength:
      if ((valid = len == 2)) {
        priv_TaggedFields.include(tzfRXFrameLength);
        priv_RXFrameLength = ReadU16(v);
      }
      break;
    case kTagWLANRadioHdrSerial:
      // This tag accepts any length, including 0. Only its position and length are kept for
      // WLANRadioHdrSerial.
      priv_TaggedFields.include(tzfWLANRadioHDRSerial);
      priv_serialoffset = v;
      priv_seriallength = len;
      break;
    default:
      break; // not decoded; skipped by its length
    }
    // A value of the wrong length is skipped by its length like an unknown tag: the tag list
    // itself is intact.
    if (!valid) priv_invalidtag = true;
    // After a tag with a length byte p moves by at least 2, and padding moves it by 1, so the loop
    // always ends at the capture's end.
    p = v + len;
  }
}

std::span<const std::uint8_t> tTZSPParser::WLANRadioHdrSerial() const noexcept {
  const tByteView v = FrameBytes().sub(priv_serialoffset, priv_seriallength);
  return {v.data(), v.size()};
}
