/*
 * Converts between calendar dates, day counts and millisecond counts based on 1899-12-30, and
 * derives the machine zone's daylight saving rules for one year from the C library.
 * ReadSystemTimeZoneInformation probes each year with localtime_r and turns the transitions it
 * finds into a tTimeZoneInformation record. tTimeZoneDetails converts such a record into the UTC
 * instants of the year's two transitions. BiasAtUTC then answers the bias and the span over which
 * it holds. tTimeZoneHandler keeps one details object per year asked for and reuses the last one,
 * so a run of frames from one year reads the zone only once.
 */
#include "loader/class_timezonedetails.h"

#include "base/base_exceptions.h"
#include "base/base_structures.h"

#include <algorithm>
#include <cstdint>
#include <ctime>

namespace {

constexpr std::int64_t kMSecsPerMinute = 60'000;
// Milliseconds from 1899-12-30 to 1970-01-01.
constexpr std::int64_t kUnixEpochMSecs = 25569LL * kMSecsPerDay;

// Days from 1970-01-01 to y-m-d (proleptic Gregorian calendar).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counting years from March puts the leap day at the end of the year; with 146097 days per
  // 400-year era, 719468 re-bases the count to 1970-01-01. Example 1970-01-01: y = 1969, era 4,
  // yoe 369, doy 306, doe 135080, 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Calendar year of a count of days from 1970-01-01.
std::int64_t YearFromDays(std::int64_t z) {
  // This is the inverse of DaysFromCivil. The computed year starts in March, so January and
  // February (m <= 2) belong to the next calendar year.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  // C++ division truncates toward zero; this step rounds toward minus infinity instead. For
  // example, FloorDiv(-1, 1000) gives 0 from the division and -1 after the correction.
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::uint16_t ClampYear(std::int64_t y) {
  // Years outside 1..9998 are pinned to the nearest bound; biasAtMilliSeconds detects the pinning
  // by comparing the result with its input.
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(y, 1, 9998));
}

// Milliseconds since 1899-12-30 of a calendar date and time of day.
std::int64_t MilliSecondsOf(std::int64_t y, unsigned m, unsigned d, std::int64_t msOfDay) {
  return (DaysFromCivil(y, m, d) + 25569) * kMSecsPerDay + msOfDay;
}

std::int64_t TimeOfDayMSecs(const tSystemTime &R) {
  return ((std::int64_t{R.wHour} * 60 + R.wMinute) * 60 + R.wSecond) * 1000 + R.wMilliseconds;
}

// Weekday of a day number counted from 1899-12-30 (a Saturday): 0 = Sunday .. 6 = Saturday.
unsigned WeekDayOfDayNumber(std::int64_t days) {
  // Day 0 is a Saturday: ((0 - 1) % 7 + 7) % 7 = 6. The extra + 7 keeps negative day numbers in
  // 0..6.
  return static_cast<unsigned>(((days - 1) % 7 + 7) % 7);
}

// --- Reading the zone through the C library --------------------------------------------------

struct tZoneState {
  long Offset; // seconds east of UTC
  bool DST;
  bool operator==(const tZoneState &o) const { return Offset == o.Offset && DST == o.DST; }
};

tZoneState ZoneStateAt(std::int64_t unixSeconds) {
  const auto t = static_cast<time_t>(unixSeconds);
  std::tm tmLocal{};
  // A time localtime_r cannot convert counts as UTC without daylight saving time.
  if (localtime_r(&t, &tmLocal) == nullptr) return {0, false};
  return {tmLocal.tm_gmtoff, tmLocal.tm_isdst > 0};
}

// A fixed-date calendar record of the local clock reading at a UTC instant under an offset.
tSystemTime FixedRecordOf(std::int64_t unixSeconds, long offset) {
  // The UTC instant is shifted by the offset, then split into a floored day and a second of the
  // day. For example, -1 under offset 0 gives day -1, second 86399, 23:59:59 on 1969-12-31.
  // wMilliseconds stays 0, and the nonzero wYear makes this a fixed date.
  const std::int64_t local = unixSeconds + offset;
  const std::int64_t days = FloorDiv(local, kSecsPerDay);
  const std::int64_t secOfDay = local - days * kSecsPerDay;
  const tDateTimeParts parts =
      DecodeDateTime(DateTimeFromMilliSeconds((days + 25569) * kMSecsPerDay));
  tSystemTime r;
  r.wYear = static_cast<std::uint16_t>(parts.Year);
  r.wMonth = static_cast<std::uint16_t>(parts.Month);
  r.wDay = static_cast<std::uint16_t>(parts.Day);
  r.wDayOfWeek = static_cast<std::uint16_t>(WeekDayOfDayNumber(days + 25569));
  r.wHour = static_cast<std::uint16_t>(secOfDay / 3600);
  r.wMinute = static_cast<std::uint16_t>(secOfDay / 60 % 60);
  r.wSecond = static_cast<std::uint16_t>(secOfDay % 60);
  return r;
}

tSystemTime StartOfYearRecord(std::uint16_t year) {
  tSystemTime r;
  r.wYear = year;
  r.wMonth = 1;
  r.wDay = 1;
  r.wDayOfWeek = static_cast<std::uint16_t>(WeekDayOfDayNumber(DaysFromCivil(year, 1, 1) + 25569));
  return r;
}

} // namespace

tTimeZoneInformation ReadSystemTimeZoneInformation(std::uint16_t Year) {
  Year = ClampYear(Year);
  // The zone is re-read from the environment before probing, so changes to TZ are picked up.
  tzset();
  const std::int64_t t0 = DaysFromCivil(Year, 1, 1) * kSecsPerDay;
  // tEnd is the last second of the year in UTC seconds, so the sampling never enters the next
  // year.
  const std::int64_t tEnd = DaysFromCivil(Year + 1, 1, 1) * kSecsPerDay - 1;

  struct tTransition {
    std::int64_t At;
    tZoneState Before, After;
  };
  std::vector<tTransition> transitions;
  // Sample the year every six hours; a change between two samples is narrowed to the second.
  constexpr std::int64_t kStep = 6 * 3600;
  std::int64_t a = t0;
  tZoneState sa = ZoneStateAt(a);
  const tZoneState first = sa;
  while (a < tEnd) {
    const std::int64_t b = std::min(a + kStep, tEnd);
    const tZoneState sb = ZoneStateAt(b);
    if (!(sb == sa)) {
      std::int64_t lo = a, hi = b;
      // Loop invariant: the state at lo equals sa and the state at hi differs. hi ends as the
      // first second of the new state.
      while (hi - lo > 1) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        if (ZoneStateAt(mid) == sa)
          lo = mid;
        else
          hi = mid;
      }
      transitions.push_back({hi, sa, ZoneStateAt(hi)});
    }
    a = b;
    sa = sb;
  }

  const tTransition *intoDST = nullptr;
  const tTransition *outOfDST = nullptr;
  // Only the first transition in each direction is kept.
  for (const auto &t : transitions) {
    if (!intoDST && !t.Before.DST && t.After.DST) intoDST = &t;
    if (!outOfDST && t.Before.DST && !t.After.DST) outOfDST = &t;
  }

  tTimeZoneInformation info;
  if (!intoDST && !outOfDST) {
    // No daylight saving time this year: the offset in force at the start of the year.
    info.Bias = static_cast<std::int32_t>(-first.Offset / 60);
    return info;
  }
  // A year that only leaves daylight saving time takes its standard offset from after that
  // transition. Example for Central Europe: stdOffset 3600 and dstOffset 7200 give Bias -60 and
  // DaylightBias -60.
  const long stdOffset = intoDST ? intoDST->Before.Offset : outOfDST->After.Offset;
  const long dstOffset = intoDST ? intoDST->After.Offset : outOfDST->Before.Offset;
  info.Bias = static_cast<std::int32_t>(-stdOffset / 60);
  info.StandardBias = 0;
  info.DaylightBias = static_cast<std::int32_t>(-(dstOffset - stdOffset) / 60);
  // A year that only enters (or only leaves) daylight saving time gets the start of the year as
  // the other transition, so the daylight span covers the right part of the year.
  info.DaylightDate = intoDST ? FixedRecordOf(intoDST->At, intoDST->Before.Offset)
                              : StartOfYearRecord(Year);
  info.StandardDate = outOfDST ? FixedRecordOf(outOfDST->At, outOfDST->Before.Offset)
                               : StartOfYearRecord(Year);
  return info;
}

double TimeZoneTransitionDate(const tSystemTime &R, std::uint16_t Year) {
  if (R.wMonth < 1 || R.wMonth > 12 || R.wHour > 23 || R.wMinute > 59 || R.wSecond > 59 ||
      R.wMilliseconds > 999)
    throw Exception("Invalid time zone transition record");
  const std::int64_t tod = TimeOfDayMSecs(R);
  if (R.wYear != 0) {
    // A fixed record uses its own wYear, not the Year argument.
    if (R.wDay < 1 || R.wDay > DaysInMonth(R.wYear, R.wMonth))
      throw Exception("Invalid time zone transition record");
    return DateTimeFromMilliSeconds(MilliSecondsOf(R.wYear, R.wMonth, R.wDay, tod));
  }
  if (R.wDay < 1 || R.wDayOfWeek > 6) throw Exception("Invalid time zone transition record");
  std::int64_t day; // day number since 1899-12-30
  // Days 1..4 start the search on the first day of that week of the month; 5 or more starts it
  // seven days before the next month begins. Either way the loop walks forward to the wanted
  // weekday. Example: March, wDay 5, Sunday, 2024 starts at March 25 (a Monday) and reaches March
  // 31.
  if (R.wDay <= 4) {
    day = DaysFromCivil(Year, R.wMonth, (R.wDay - 1u) * 7u + 1u) + 25569;
  } else {
    const std::int64_t nextMonthYear = R.wMonth == 12 ? std::int64_t{Year} + 1 : Year;
    const unsigned nextMonth = R.wMonth == 12 ? 1u : R.wMonth + 1u;
    day = DaysFromCivil(nextMonthYear, nextMonth, 1) + 25569 - 7;
  }
  while (WeekDayOfDayNumber(day) != R.wDayOfWeek) ++day;
  // The result is in the record's local clock, not UTC.
  return DateTimeFromMilliSeconds(day * kMSecsPerDay + tod);
}

tTimeZoneDetails::tTimeZoneDetails(std::uint16_t Year)
    : tTimeZoneDetails(Year, ReadSystemTimeZoneInformation(Year)) {}

tTimeZoneDetails::tTimeZoneDetails(std::uint16_t Year, const tTimeZoneInformation &TZInfo)
    : priv_TZInfo(TZInfo), priv_year(ClampYear(Year)) {
  workOut();
}

void tTimeZoneDetails::workOut() {
  // The year bounds are midnight at the start of this year and of the next, in milliseconds since
  // 1899-12-30.
  priv_yearStartUTC = MilliSecondsOf(priv_year, 1, 1, 0);
  priv_yearEndUTC = MilliSecondsOf(priv_year + 1, 1, 1, 0);
  priv_systemisUTC =
      priv_TZInfo.Bias == 0 && priv_TZInfo.StandardBias == 0 && priv_TZInfo.DaylightBias == 0;
  // A zone is treated as without daylight saving time when the standard transition's month is 0,
  // whatever the daylight record holds.
  priv_noDST = priv_TZInfo.StandardDate.wMonth == 0;
  if (priv_systemisUTC) {
    priv_daylightstart = priv_standardstart = 0.0;
    return;
  }
  if (priv_noDST) {
    priv_daylightstart = priv_standardstart = kUnixDateDelta;
    return;
  }
  // The standard date is worked out first, so an invalid standard record raises its exception
  // before the missing-daylight check runs.
  priv_standardstart = TimeZoneTransitionDate(priv_TZInfo.StandardDate, priv_year);
  if (priv_TZInfo.DaylightDate.wMonth == 0) throw Exception("No start of daylight time defined");
  priv_daylightstart = TimeZoneTransitionDate(priv_TZInfo.DaylightDate, priv_year);
  // The daylight transition is read in the standard clock, the standard transition in the
  // daylight clock (UTC = local time + bias).
  priv_daylightStartUTC =
      DateTimeToMilliSeconds(priv_daylightstart) + std::int64_t{priv_TZInfo.Bias} * kMSecsPerMinute;
  // Example for Central Europe: the daylight start at 02:00 local + (-60) minutes is 01:00 UTC,
  // and the standard start at 03:00 local + (-60 - 60) minutes is also 01:00 UTC.
  priv_standardStartUTC =
      DateTimeToMilliSeconds(priv_standardstart) +
      (std::int64_t{priv_TZInfo.Bias} + priv_TZInfo.DaylightBias) * kMSecsPerMinute;
}

std::int32_t tTimeZoneDetails::BiasAtUTC(std::int64_t UTCMilliSeconds, std::int64_t &ValidFrom,
                                         std::int64_t &ValidUntil) const {
  // Without a transition inside the year, the answer holds for the whole year.
  ValidFrom = priv_yearStartUTC;
  ValidUntil = priv_yearEndUTC;
  if (priv_systemisUTC) return 0;
  const std::int32_t standard = priv_TZInfo.Bias;
  if (priv_noDST) return standard;
  const std::int32_t daylight = priv_TZInfo.Bias + priv_TZInfo.DaylightBias;
  // Clamping into the year handles transitions that fall outside it and keeps the returned spans
  // within the year.
  const std::int64_t ds = std::clamp(priv_daylightStartUTC, priv_yearStartUTC, priv_yearEndUTC);
  const std::int64_t ss = std::clamp(priv_standardStartUTC, priv_yearStartUTC, priv_yearEndUTC);
  const std::int64_t t = UTCMilliSeconds;
  if (ds <= ss) { // daylight span inside the year: [ds, ss)
    if (t < ds) {
      ValidUntil = ds;
      return standard;
    }
    if (t < ss) {
      ValidFrom = ds;
      ValidUntil = ss;
      return daylight;
    }
    ValidFrom = ss;
    return standard;
  }
  // Daylight span across the turn of the year: standard time in [ss, ds).
  if (t < ss) {
    ValidUntil = ss;
    return daylight;
  }
  if (t < ds) {
    ValidFrom = ss;
    ValidUntil = ds;
    return standard;
  }
  ValidFrom = ds;
  return daylight;
}

tTimeZoneHandler::tTimeZoneHandler() = default;

tTimeZoneHandler::tTimeZoneHandler(tZoneSource Source) : priv_Source(std::move(Source)) {}

const tTimeZoneDetails &tTimeZoneHandler::detailsFor(std::uint16_t Year) {
  // The last entry used is checked first, because consecutive frames mostly fall in the same year.
  if (currententry != nullptr && currententry->Year() == Year) return *currententry;
  for (const auto &d : priv_detaillist)
    if (d->Year() == Year) {
      currententry = d.get();
      return *currententry;
    }
  // Each details object lives on the heap behind a unique_ptr, so currententry stays valid when
  // the vector reallocates.
  auto details = priv_Source ? std::make_unique<tTimeZoneDetails>(Year, priv_Source(Year))
                             : std::make_unique<tTimeZoneDetails>(Year);
  priv_detaillist.push_back(std::move(details));
  currententry = priv_detaillist.back().get();
  return *currententry;
}

std::int32_t tTimeZoneHandler::biasAtMilliSeconds(std::int64_t UTCMilliSeconds,
                                                  std::int64_t &ValidFrom,
                                                  std::int64_t &ValidUntil) {
  // The day count is converted to days since 1970 before the year is taken from it.
  const std::int64_t year = YearFromDays(FloorDiv(UTCMilliSeconds, kMSecsPerDay) - 25569);
  const std::uint16_t y = ClampYear(year);
  const std::int32_t bias = detailsFor(y).BiasAtUTC(UTCMilliSeconds, ValidFrom, ValidUntil);
  if (year != y) { // outside the years worked out: valid for this instant only
    ValidFrom = UTCMilliSeconds;
    ValidUntil = UTCMilliSeconds + 1;
  }
  return bias;
}

std::int32_t tTimeZoneHandler::GetBiasForDate(double DateToTest) {
  std::int64_t from = 0, until = 0;
  return biasAtMilliSeconds(DateTimeToMilliSeconds(DateToTest), from, until);
}

std::int32_t tTimeZoneHandler::GetBiasForUnixTime(std::int64_t UnixSeconds,
                                                  std::int64_t &ValidFrom,
                                                  std::int64_t &ValidUntil) {
  // Keep the millisecond count well inside 64 bits.
  constexpr std::int64_t kLimit = 400'000'000'000LL; // about 12,700 years in seconds
  // 400,000,000,000 seconds times 1000 is 4e14 milliseconds.
  const std::int64_t s = std::clamp(UnixSeconds, -kLimit, kLimit);
  std::int64_t fromMs = 0, untilMs = 0;
  const std::int32_t bias = biasAtMilliSeconds(s * 1000 + kUnixEpochMSecs, fromMs, untilMs);
  // Whole seconds of the span [from, until): round the start up and the end up as well.
  ValidFrom = -FloorDiv(-(fromMs - kUnixEpochMSecs), 1000);
  ValidUntil = -FloorDiv(-(untilMs - kUnixEpochMSecs), 1000);
  if (s != UnixSeconds || ValidFrom > s || ValidUntil <= s) { // this second only
    ValidFrom = UnixSeconds;
    // Adding one to INT64_MAX would overflow, so that second gets the empty span [MAX, MAX).
    ValidUntil = UnixSeconds == INT64_MAX ? UnixSeconds : UnixSeconds + 1;
  }
  return bias;
}
