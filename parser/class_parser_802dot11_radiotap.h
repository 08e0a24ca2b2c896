// Radiotap capture header: the radio information a capturing Wi-Fi card puts before every
// frame of link type 127 (version, length, presence words, then the announced fields), always
// followed by an IEEE 802.11 frame.
//
// Every multi-byte value is little-endian. The fields follow the chain of presence words in the
// order of their presence bits, each aligned to its natural size counted from the header's start.
// The fields of the first presence word up to bit 13 are decoded; no field is read outside the
// header's own length or the captured bytes. A field that is not wholly there ends the decoding
// of fields (the rest keep 0); that is not a failure.
//
// The flags field tells whether the 802.11 frame ends in a frame check sequence and whether the
// 802.11 header is padded to a multiple of four bytes; the parse master hands both to the layers
// after it.
#pragma once

#include <cstdint>

#include "base/base_enumset.h"
#include "parser/class_parser_baseclass.h"

// Fields announced by the first presence word (bit positions 0..14, 18..21, 29..31).
enum t802dot11HeaderFlag : std::uint8_t {
  rtTSFT,
  rtFlags,
  rtRate,
  rtChannel,
  rtFHSS,
  rtdBmAntennaSignal,
  rtdBmAntennaNoise,
  rtLockQuality,
  rtTXAttenuation,
  rtdbTXAttenuation,
  rtdBmTXPower,
  rtAntenna,
  rtdbAntennaSignal,
  rtdbAntennaNoise,
  rtRXflags,
  rtChannelPlus,
  rtHTinformation,
  rtAMPDUStatus,
  rtVHTinformation,
  rtRadioNSTapNext,
  rtVendorNSNext,
  rtExt
};
using t802dot11HeaderFlagSet = tEnumSet<t802dot11HeaderFlag, 32>;

// Bits of the radiotap flags field, in bit order.
enum t802dot11OptionalFlag : std::uint8_t {
  rtofCFP,
  rtofPreamble,
  rtofWEP,
  rtofFragmentation,
  rtofFCSAtEnd,
  rtofDataPad,
  rtofBadFCS,
  rtofShortGI
};
using t802dot11OptionalFlagSet = tEnumSet<t802dot11OptionalFlag, 8>;

// Channel flag bits 4..15, in bit order.
enum t802dot11OptionalChannelTypeFlag : std::uint8_t {
  rtcfTurbo,
  rtcfCCK,
  rtcfOFDM,
  rtcf2GHZ,
  rtcf5GHz,
  rtcfPassive,
  rtcfDynCCKOFDM,
  rtcfGFSK,
  rtcfGSM,
  rtcfStaticTurbo,
  rtcfHalfRate,
  rtcfQuarterRate
};
using t802dot11OptionalChannelTypeFlagSet = tEnumSet<t802dot11OptionalChannelTypeFlag, 16>;

class t802dot11RadioTapParser : public tFrameParser {
public:
  using tFrameParser::tFrameParser;

  bool checkIsPlausible() override { return true; }
  tParseResult parse() override;

  std::uint8_t Version() const noexcept { return priv_Version; }
  std::uint16_t HeaderLength() const noexcept { return priv_HeaderLen; }
  t802dot11HeaderFlagSet HeaderFlags() const noexcept { return priv_HeaderFlags; }
  std::uint64_t TSFT() const noexcept { return priv_optTSFT; }
  t802dot11OptionalFlagSet OptionalFlags() const noexcept { return priv_optFlags; }
  double DataRateMBps() const noexcept { return priv_optDataRateMbps; }
  std::uint16_t ChannelFrequency() const noexcept { return priv_optChannelFrequency; }
  t802dot11OptionalChannelTypeFlagSet ChannelFlags() const noexcept { return priv_optChannelFlags; }
  std::uint8_t FHSS() const noexcept { return priv_FHSS; }
  std::int8_t dbmAntennaSignal() const noexcept { return priv_optdbmAntennaSignal; }
  std::int8_t dbmAntennaNoise() const noexcept { return priv_optdbmAntennaNoise; }
  std::uint16_t SignalQuality() const noexcept { return priv_optSignalQuality; }
  std::uint8_t Antenna() const noexcept { return priv_optAntennaIndex; }
  std::int8_t dbAntennaSignal() const noexcept { return priv_optdbAntennaSignal; }
  std::int8_t dbAntennaNoise() const noexcept { return priv_optdbAntennaNoise; }

  // The flags field was decoded and says that the 802.11 frame ends in a check sequence.
  bool HasFCSAtEnd() const noexcept { return priv_optFlags.contains(rtofFCSAtEnd); }
  // The flags field says that the 802.11 header is padded to a multiple of four bytes.
  bool HasDataPad() const noexcept { return priv_optFlags.contains(rtofDataPad); }

private:
  void decodeFields(std::int32_t FieldStart, std::int32_t End);

  std::uint8_t priv_Version = 0;
  std::uint16_t priv_HeaderLen = 0;
  t802dot11HeaderFlagSet priv_HeaderFlags;
  std::uint64_t priv_optTSFT = 0;
  t802dot11OptionalFlagSet priv_optFlags;
  double priv_optDataRateMbps = 0.0;
  std::uint16_t priv_optChannelFrequency = 0;
  t802dot11OptionalChannelTypeFlagSet priv_optChannelFlags;
  std::uint8_t priv_FHSS = 0;
  std::int8_t priv_optdbmAntennaSignal = 0;
  std::int8_t priv_optdbmAntennaNoise = 0;
  std::uint16_t priv_optSignalQuality = 0;
  std::uint8_t priv_optAntennaIndex = 0;
  std::int8_t priv_optdbAntennaSignal = 0;
  std::int8_t priv_optdbAntennaNoise = 0;
};
