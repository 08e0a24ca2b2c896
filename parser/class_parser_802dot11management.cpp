/*
 * Decodes the body of a management frame, giving fields only to beacons. For a beacon, parse reads
 * the 12-byte fixed part and walks the information elements without storing them, just to learn
 * the layer's length; other subtypes yield a layer of 0 bytes. TaggedParameters walks the elements
 * again on its first call after a beacon parse and keeps the list. Both walks stop priv_fcslength
 * bytes before the frame's end, so a check sequence is not read as an element.
 */
#include "parser/class_parser_802dot11management.h"

#include <algorithm>

#include "parser/common_parse_helpers.h"
#include "parser/definition_parser_ids.h"

namespace {

constexpr std::int32_t kMinBody = 4;
constexpr std::int32_t kBeaconFixed = 12; // time stamp, beacon interval, capabilities

// Element ids decoded into their own fields.
enum : std::uint8_t {
  eidSSID = 0,
  eidSupportedRates = 1,
  eidDSParameterSet = 3,
  eidTIM = 5,
  eidCountry = 7,
  eidERPInformation = 42,
  eidExtendedSupportedRates = 50
};

} // namespace

tParseResult t802dot11ManagementParser::parse() {
  const std::int32_t off = FrameOffset();
  setOSILayer(1);
  priv_parsed = false;
  // Even subtypes with no decoded fields need these 4 bytes, or the parse fails.
  if (!HasBytes(off, kMinBody)) {
    prot_lasterrorstatus = prFailUndersize;
    return prFailUndersize;
  }
  const std::int64_t bodyEnd = std::int64_t{FrameLength()} - priv_fcslength;
  std::int32_t pos = 0;
  if (priv_SubType == mgmtftBeacon) {
    if (bodyEnd - off < kBeaconFixed) {
      prot_lasterrorstatus = prFailUndersize;
      return prFailUndersize;
    }
    priv_Timestamp = ReadU64LE(off);
    priv_BeaconInterval = ReadU16LE(off + 8);
    const std::uint16_t caps = ReadU16LE(off + 10);
    // Bits 0..8 in order; bit 9 has no member; bits 10..15 follow on.
    priv_Capabilities.setWord(0, (caps & 0x01FFu) | ((caps >> 1) & 0x7E00u));
    priv_parsed = true;
    pos = walkElements(nullptr);
  }
  // For subtypes other than beacon, pos stays 0, so the layer is empty and the next anchor is the
  // body's start.
  prot_layersize = pos;
  setNextAnchor(ptNoNextHeader, off + pos);
  return prSuccess;
}

std::int32_t t802dot11ManagementParser::walkElements(t802dot11TaggedParamList *Out) const {
  const tByteView frame = FrameBytes();
  const std::int64_t off = FrameOffset();
  const std::int64_t end = std::int64_t{FrameLength()} - priv_fcslength; // where the elements stop
  std::int64_t pos = kBeaconFixed;
  // Every element moves on by at least its two header bytes.
  while (off + pos + 2 <= end) {
    const std::uint8_t type = frame.u8(off + pos);
    const std::uint8_t len = frame.u8(off + pos + 1);
    pos += 2;
    const std::int64_t data = off + pos;
    // Zero-length elements are not listed; an element whose data runs past the body's end is
    // listed with type and length only.
    if (Out && len > 0) {
      t802dot11TaggedParam &e = Out->emplace_back();
      e.ParamType = type;
      e.ParamLen = len;
      if (data + len <= end && frame.has(data, len)) {
        const std::uint8_t *p = frame.bytes(data, len);
        switch (type) {
        case eidSSID: e.SSID = BytesAsText(p, len); break;
        case eidSupportedRates: e.SupportedRates.assign(p, p + len); break;
        // len is above 0 here, so p[0] exists.
        case eidDSParameterSet: e.CurrentChannel = p[0]; break;
        case eidTIM: {
          std::uint8_t t[4] = {};
          // Shorter elements leave the missing bytes at 0; the country case does the same.
          std::copy_n(p, std::min<int>(len, 4), t);
          e.TrafficIndicationMap = {t[0], t[1], t[2], t[3]};
          break;
        }
        case eidCountry: {
          std::uint8_t c[6] = {};
          std::copy_n(p, std::min<int>(len, 6), c);
          // The first two bytes form the code, with byte 0 as the low byte.
          e.CountryInformation.CountryCode = static_cast<std::uint16_t>(c[0] | (c[1] << 8));
          e.CountryInformation.Environment = c[2];
          e.CountryInformation.FirstChannel = c[3];
          e.CountryInformation.NumberOfChannels = c[4];
          e.CountryInformation.MaximumPowerLevel = static_cast<std::int8_t>(c[5]);
          break;
        }
        case eidERPInformation: e.ERPInformation = p[0]; break;
        case eidExtendedSupportedRates: e.ExtendedSupportedRates.assign(p, p + len); break;
        default:
          e.isUnknown = true;
          e.UnknownParam.assign(p, p + len);
          break;
        }
      }
    }
    pos += len;
  }
  // An element cut by the end of the body does not take the layer past it.
  if (off + pos > end) pos = std::max<std::int64_t>(end - off, kBeaconFixed);
  return static_cast<std::int32_t>(pos);
}

const t802dot11TaggedParamList &t802dot11ManagementParser::TaggedParameters() const {
  if (priv_parsed && !priv_elementsDecoded) {
    priv_elementsDecoded = true;
    walkElements(&priv_TaggedParams);
  }
  return priv_TaggedParams;
}
