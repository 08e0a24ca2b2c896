// Time zone bias of the machine's current zone for a given date. Capture formats store UTC time
// stamps; the loaders shift them to local time with the bias answered here (UTC = local time +
// bias, so local time = UTC - bias; Central European winter time has the bias -60).
//
// The rules of the current zone are worked out once per calendar year from the C library's zone
// data (the TZ variable or the system's local time setting) and kept for the life of the handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// A calendar record of a zone transition. wYear 0 makes it a yearly rule: month wMonth, on the
// wDay-th weekday wDayOfWeek (0 = Sunday .. 6 = Saturday), wDay 5 meaning the last one; with a
// year it is one fixed date-time. wMonth 0 means "not given".
struct tSystemTime {
  std::uint16_t wYear = 0;
  std::uint16_t wMonth = 0;
  std::uint16_t wDayOfWeek = 0;
  std::uint16_t wDay = 0;
  std::uint16_t wHour = 0;
  std::uint16_t wMinute = 0;
  std::uint16_t wSecond = 0;
  std::uint16_t wMilliseconds = 0;
};

// The zone record: biases in minutes, and the transitions to standard time and to daylight
// saving time, each given in the local clock that is in force just before it.
struct tTimeZoneInformation {
  std::int32_t Bias = 0;
  tSystemTime StandardDate;
  std::int32_t StandardBias = 0;
  tSystemTime DaylightDate;
  std::int32_t DaylightBias = 0;
};

// The record of the current zone for one year, derived from the C library: the year is probed
// with localtime_r for its daylight saving transitions. Transitions are given as fixed dates of
// that year; a zone without daylight saving time in that year has both months 0.
tTimeZoneInformation ReadSystemTimeZoneInformation(std::uint16_t Year);

// The date-time at which a transition record takes effect in Year (in the local clock of the
// record). Raises Exception for a record whose month or day cannot form a date.
double TimeZoneTransitionDate(const tSystemTime &R, std::uint16_t Year);

// The rules of the current zone worked out for one year.
class tTimeZoneDetails {
public:
  // Reads the current zone's record for Year.
  explicit tTimeZoneDetails(std::uint16_t Year);
  // Works out the year from a given record. A record with a standard transition but without a
  // daylight transition raises Exception "No start of daylight time defined".
  tTimeZoneDetails(std::uint16_t Year, const tTimeZoneInformation &TZInfo);

  std::uint16_t Year() const { return priv_year; }
  // Transition dates in the zone's local clock; the zero date-time on UTC, 1970-01-01 for a
  // zone without daylight saving time.
  double DaylightStart() const { return priv_daylightstart; }
  double StandardStart() const { return priv_standardstart; }
  std::int32_t Bias() const { return priv_TZInfo.Bias; }
  std::int32_t StandardBias() const { return priv_TZInfo.StandardBias; }
  std::int32_t DaylightBias() const { return priv_TZInfo.DaylightBias; }
  bool SystemIsOnUTC() const { return priv_systemisUTC; }
  bool SystemHasNoDST() const { return priv_noDST; }
  const tTimeZoneInformation &TZInfo() const { return priv_TZInfo; }

  // Bias in minutes at a UTC instant of this year, given in milliseconds since 1899-12-30.
  // ValidFrom/ValidUntil receive the span [from, until) of this year around the instant over
  // which the bias stays the same.
  std::int32_t BiasAtUTC(std::int64_t UTCMilliSeconds, std::int64_t &ValidFrom,
                         std::int64_t &ValidUntil) const;

private:
  void workOut();

  tTimeZoneInformation priv_TZInfo;
  std::uint16_t priv_year = 0;
  double priv_daylightstart = 0.0;
  double priv_standardstart = 0.0;
  bool priv_systemisUTC = false;
  bool priv_noDST = false;
  // The year's bounds and its two transitions as UTC instants, milliseconds since 1899-12-30.
  std::int64_t priv_yearStartUTC = 0;
  std::int64_t priv_yearEndUTC = 0;
  std::int64_t priv_daylightStartUTC = 0;
  std::int64_t priv_standardStartUTC = 0;
};

// Answers the bias for a date, keeping one details object per year asked for.
class tTimeZoneHandler {
public:
  // Where the record of a year comes from; the default reads the current zone.
  using tZoneSource = std::function<tTimeZoneInformation(std::uint16_t Year)>;

  tTimeZoneHandler();
  explicit tTimeZoneHandler(tZoneSource Source);

  // Bias in minutes for a UTC date-time (days since 1899-12-30), as the loaders pass a frame's
  // UTC time. Daylight saving time is in force from the UTC instant of the daylight transition
  // up to, not including, the UTC instant of the standard transition; in zones whose daylight
  // period spans the turn of the year, outside the span between the two.
  std::int32_t GetBiasForDate(double DateToTest);
  // The same for a count of seconds since 1970-01-01 UTC; ValidFrom/ValidUntil receive the span
  // of seconds [from, until) over which the answer stays the same, so callers can keep it.
  std::int32_t GetBiasForUnixTime(std::int64_t UnixSeconds, std::int64_t &ValidFrom,
                                  std::int64_t &ValidUntil);

  std::size_t DetailCount() const { return priv_detaillist.size(); }
  // The details made so far, in the order they were made (0-based).
  const tTimeZoneDetails &Details(std::size_t i) const { return *priv_detaillist.at(i); }

private:
  const tTimeZoneDetails &detailsFor(std::uint16_t Year);
  std::int32_t biasAtMilliSeconds(std::int64_t UTCMilliSeconds, std::int64_t &ValidFrom,
                                  std::int64_t &ValidUntil);

  tZoneSource priv_Source;
  std::vector<std::unique_ptr<tTimeZoneDetails>> priv_detaillist;
  const tTimeZoneDetails *currententry = nullptr;
};
