// CAPWAP data channel header (RFC 5415): preamble, header length (HLEN, in 4-byte words), radio
// and wireless binding ids, flags, fragment id and offset, and the optional radio MAC address and
// wireless information fields. The payload starts HLEN words after the header start; it is an
// 802.11 frame when T (native frame format) is set, else an 802.3 frame.
#pragma once

#include <cstdint>

#include "base/base_enumset.h"
#include "parser/class_parser_baseclass.h"

enum tCAPWAPHdrFlag : std::uint8_t {
  cwhfPayloadTypeNative,
  cwhfFragment,
  cwhfLastFragment,
  cwhfWirelessHeader,
  cwhfRadioMACHeader,
  cwhfKeepAlive
};
using tCAPWAPHdrFlagSet = tEnumSet<tCAPWAPHdrFlag, 6>;

struct tCAPWAPWirelessData {
  std::int8_t WirelessRSSI = 0;
  std::uint8_t WirelessSNR = 0;
  std::uint8_t WirelessDataRateMbps = 0;
};

class tCAPWAPParser : public tFrameParser {
public:
  static constexpr std::int32_t kFixedHeader = 8;

  using tFrameParser::tFrameParser;

  // At least 8 bytes and a first byte of 0 (version 0, preamble type 0: not DTLS).
  bool checkIsPlausible() override;
  // A header length below the fixed header gives prFailInvalidValues.
  tParseResult parse() override;

  std::uint8_t Version() const noexcept { return priv_Version; }
  std::uint8_t CAPWAPType() const noexcept { return priv_Type; }
  // HLEN in 4-byte words.
  std::uint8_t HeaderLength() const noexcept { return priv_Headerlength; }
  std::uint8_t RadioID() const noexcept { return priv_RadioID; }
  std::uint8_t WirelessBindingID() const noexcept { return priv_WirelessBindingID; }
  tCAPWAPHdrFlagSet HeaderFlags() const noexcept { return priv_HeaderFlags; }
  std::uint16_t FragmentID() const noexcept { return priv_FragmentID; }
  std::uint16_t FragmentOffset() const noexcept { return priv_FragmentOffset; }
  const tCAPWAPWirelessData &OptionalWirelessData() const noexcept { return priv_OptWirelessData; }

private:
  std::uint8_t priv_Version = 0;
  std::uint8_t priv_Type = 0;
  std::uint8_t priv_Headerlength = 0;
  std::uint8_t priv_RadioID = 0;
  std::uint8_t priv_WirelessBindingID = 0;
  tCAPWAPHdrFlagSet priv_HeaderFlags;
  std::uint16_t priv_FragmentID = 0;
  std::uint16_t priv_FragmentOffset = 0;
  tCAPWAPWirelessData priv_OptWirelessData;
};
