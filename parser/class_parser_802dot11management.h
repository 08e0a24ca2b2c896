// Body of an IEEE 802.11 management frame. Beacons are decoded: time stamp, beacon interval,
// capabilities and the information elements; other subtypes are not plausible here and stay
// payload.
//
// The elements end where the frame's check sequence begins: the last four captured bytes when the
// capture header announced a check sequence, otherwise the end of the captured bytes. An element
// whose data runs past that end is kept with its id and length only, and the walk ends with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/base_enumset.h"
#include "base/base_structures.h"
#include "parser/class_parser_baseclass.h"

// Capability bits 0..8 and 10..15 (bit 9 has no member), in bit order.
enum t802dot11MgmtCapability : std::uint8_t {
  capESS,
  capIBSS,
  capCFPollable,
  capCFPollRequest,
  capPrivacy,
  capShortPreamble,
  capPBCC,
  capChannelAgility,
  capSpectrumManagement,
  capShortSlotTime,
  capAutoPowerSafe,
  capRadioMeasurement,
  capDSSSOFDM,
  capDelayedBlockAck,
  capImmediateBlockAck
};
using t802dot11MgmtCapabilitiesSet = tEnumSet<t802dot11MgmtCapability, 16>;

// Traffic indication map element (the first byte of the partial virtual bitmap only).
struct t802dot11TrafficIndicationMap {
  std::uint8_t DTIMCount = 0;
  std::uint8_t DTIMPeriod = 0;
  std::uint8_t BitmapControl = 0;
  std::uint8_t PartialvBitmap = 0;

  void initialize() { *this = t802dot11TrafficIndicationMap{}; }
};

// Country element (the first channel triplet only).
struct t802dot11CountryInformation {
  std::uint16_t CountryCode = 0; // the two letters as one little-endian word
  std::uint8_t Environment = 0;
  std::uint8_t FirstChannel = 0;
  std::uint8_t NumberOfChannels = 0;
  std::int8_t MaximumPowerLevel = 0;

  void initialize() { *this = t802dot11CountryInformation{}; }
};

// One information element of a beacon.
struct t802dot11TaggedParam {
  std::uint8_t ParamType = 0;
  std::uint8_t ParamLen = 0;
  std::string SSID;
  std::vector<std::uint8_t> SupportedRates;
  std::uint8_t CurrentChannel = 0;
  t802dot11TrafficIndicationMap TrafficIndicationMap;
  t802dot11CountryInformation CountryInformation;
  std::uint8_t ERPInformation = 0;
  std::vector<std::uint8_t> ExtendedSupportedRates;
  bool isUnknown = false;
  std::vector<std::uint8_t> UnknownParam;

  void initialize() { *this = t802dot11TaggedParam{}; }
};
using t802dot11TaggedParamList = std::vector<t802dot11TaggedParam>;

class t802dot11ManagementParser : public tFrameParser {
public:
  // SubType: the subtype of the 802.11 header before this body. FCSLength: the bytes of frame
  // check sequence at the end of the captured frame (0 when the capture has none).
  t802dot11ManagementParser(t802dot11FrameSubType SubType, const std::uint8_t *FrameData, std::int32_t FrameOffset,
                            std::int32_t DataLength, std::int32_t WireLength, std::int64_t FrameIndex,
                            std::int32_t FCSLength = 0) noexcept
      : tFrameParser(FrameData, FrameOffset, DataLength, WireLength, FrameIndex), priv_SubType(SubType),
        priv_fcslength(FCSLength < 0 ? 0 : FCSLength) {}

  bool checkIsPlausible() override { return priv_SubType == mgmtftBeacon; }
  tParseResult parse() override;

  t802dot11FrameSubType SubType() const noexcept { return priv_SubType; }
  std::uint64_t Timestamp() const noexcept { return priv_Timestamp; }
  std::uint16_t BeaconInterval() const noexcept { return priv_BeaconInterval; }
  t802dot11MgmtCapabilitiesSet Capabilities() const noexcept { return priv_Capabilities; }
  // The elements are decoded into records on the first call (decoding a frame allocates
  // nothing); an empty list before parse or for other subtypes.
  const t802dot11TaggedParamList &TaggedParameters() const;

private:
  // Walks the elements from the first one to the end of the body and returns the position after
  // the last one (relative to FrameOffset). With Out, every element of non-zero length is decoded
  // into it.
  std::int32_t walkElements(t802dot11TaggedParamList *Out) const;

  bool priv_parsed = false;
  mutable bool priv_elementsDecoded = false;
  t802dot11FrameSubType priv_SubType;
  std::uint64_t priv_Timestamp = 0;
  std::uint16_t priv_BeaconInterval = 0;
  t802dot11MgmtCapabilitiesSet priv_Capabilities;
  mutable t802dot11TaggedParamList priv_TaggedParams;
  std::int32_t priv_fcslength;
};
