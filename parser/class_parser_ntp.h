// NTP message (version 3 and 4): the 48-byte header with leap indicator, version, mode, stratum,
// poll interval, precision, root delay and dispersion, reference id and the four time stamps.
// Extension fields and the authenticator are not decoded.
#pragma once

#include <cstdint>

#include "base/base_structures.h"
#include "parser/class_parser_baseclass.h"

enum tNTPLeapIndicator : std::uint8_t { nliNoWarning, nli61Seconds, nli59Seconds, nliUnknown };
enum tNTPMode : std::uint8_t {
  ntmReserved,
  ntmSymActive,
  ntSymPassive,
  ntmClient,
  ntmServer,
  ntmBroadcast,
  ntmNTPControlMsg,
  ntmReservedPrivate
};

class tNTPParser : public tFrameParser {
public:
  using tFrameParser::tFrameParser;

  // At least a whole header captured and a version above 2.
  bool checkIsPlausible() override;
  tParseResult parse() override;

  tNTPLeapIndicator LeapIndicator() const noexcept { return priv_LeapIndicator; }
  std::uint8_t VersionNumber() const noexcept { return priv_VersionNumber; }
  std::uint8_t Stratum() const noexcept { return priv_Stratum; }
  std::uint8_t Poll() const noexcept { return priv_Poll; }
  tNTPMode NTPMode() const noexcept { return priv_NTPMode; }
  double Precision() const noexcept { return priv_Precision; } // seconds
  tNTPShortFormat RootDelay() const noexcept { return priv_RootDelay; }
  tNTPShortFormat RootDispersion() const noexcept { return priv_RootDispersion; }
  std::uint32_t ReferenceID() const noexcept { return priv_ReferenceID; }
  const tFrameTimeStamp &ReferenceTimestamp() const noexcept { return priv_ReferenceTimestamp; }
  const tFrameTimeStamp &OriginTimestamp() const noexcept { return priv_OriginTimestamp; }
  const tFrameTimeStamp &ReceiveTimestamp() const noexcept { return priv_ReceiveTimestamp; }
  const tFrameTimeStamp &TransmitTimestamp() const noexcept { return priv_TransmitTimestamp; }

private:
  tNTPLeapIndicator priv_LeapIndicator = nliNoWarning;
  std::uint8_t priv_VersionNumber = 0;
  std::uint8_t priv_Stratum = 0;
  std::uint8_t priv_Poll = 0;
  tNTPMode priv_NTPMode = ntmReserved;
  double priv_Precision = 0.0;
  tNTPShortFormat priv_RootDelay;
  tNTPShortFormat priv_RootDispersion;
  std::uint32_t priv_ReferenceID = 0;
  tFrameTimeStamp priv_ReferenceTimestamp;
  tFrameTimeStamp priv_OriginTimestamp;
  tFrameTimeStamp priv_ReceiveTimestamp;
  tFrameTimeStamp priv_TransmitTimestamp;
};
