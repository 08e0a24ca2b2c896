/*
 * Tests yearly transition rules, per-year zone details and the handler that answers biases.
 * tTimeZoneDetails is built for one year, either from a tTimeZoneInformation record or, without
 * one, from the process's zone, and works out that year's daylight and standard start dates.
 * tTimeZoneHandler keeps one such object per year, obtained through a callback or from the
 * process's zone, and returns the bias in minutes for a UTC date or Unix time. The bias is what is
 * added to local time to reach UTC, so zones east of Greenwich are negative: -60 in Central
 * European standard time and -120 in its summer time. The system zone tests compare the handler
 * with the C library hour by hour under several zone settings.
 */
#include "loader/class_timezonedetails.h"

#include "base/base_exceptions.h"
#include "base/base_structures.h"
#include "loader_test_helpers.h"

#include <cctype>
#include <filesystem>
#include <string>
#include <gtest/gtest.h>

using loadertest::LocalOffsetMinutes;
using loadertest::ScopedTimeZone;

namespace {

// A yearly rule, as the cases below read it: the month, the weekday with 0 for Sunday, its
// occurrence in the month with 5 meaning the last, and the hour.
tSystemTime Rule(std::uint16_t month, std::uint16_t dayOfWeek, std::uint16_t day, std::uint16_t hour) {
  tSystemTime r;
  r.wMonth = month;
  r.wDayOfWeek = dayOfWeek;
  r.wDay = day;
  r.wHour = hour;
  return r;
}

// Central European rules: summer time from the last Sunday of March 02:00 (standard clock) to
// the last Sunday of October 03:00 (summer clock).
tTimeZoneInformation CentralEurope() {
  tTimeZoneInformation z;
  // Standard time is an hour ahead of UTC; DaylightBias is added to this in summer, giving -120.
  z.Bias = -60;
  z.DaylightBias = -60;
  z.DaylightDate = Rule(3, 0, 5, 2);
  z.StandardDate = Rule(10, 0, 5, 3);
  return z;
}

std::int64_t Ms(std::int32_t y, std::int32_t mo, std::int32_t d, std::int32_t h = 0, std::int32_t mi = 0,
                std::int32_t s = 0) {
  return DateTimeToMilliSeconds(EncodeDateTime(y, mo, d, h, mi, s));
}

std::int64_t UnixSeconds(std::int32_t y, std::int32_t mo, std::int32_t d, std::int32_t h = 0,
                         std::int32_t mi = 0, std::int32_t s = 0) {
  // 25569 is the day number of 1970-01-01 in this date encoding, so removing that many days' worth
  // of seconds turns its seconds into Unix seconds.
  return Ms(y, mo, d, h, mi, s) / 1000 - 25569LL * 86400;
}

} // namespace

TEST(TimeZoneTransitionDate, YearlyRulesAndFixedDates) {
  struct Case {
    tSystemTime rule;
    std::uint16_t year;
    std::int32_t y, m, d, h;
  };
  tSystemTime fixed;
  fixed.wYear = 2019;
  fixed.wMonth = 4;
  fixed.wDay = 7;
  fixed.wHour = 3;
  // Weekday 5 is Friday, so the fourth Friday of February 2024 is the 23rd. A rule with its own
  // year set is a fixed date, and the year argument is then ignored: 2021 still yields 2019-04-07
  // 03:00.
  const Case cases[] = {
      {Rule(3, 0, 5, 2), 2021, 2021, 3, 28, 2},   // last Sunday of March
      {Rule(10, 0, 5, 3), 2021, 2021, 10, 31, 3}, // last Sunday of October
      {Rule(3, 0, 2, 2), 2021, 2021, 3, 14, 2},   // second Sunday of March
      {Rule(11, 0, 1, 2), 2021, 2021, 11, 7, 2},  // first Sunday of November
      {Rule(12, 0, 5, 0), 2021, 2021, 12, 26, 0}, // last Sunday of December (rolls over the year)
      {Rule(2, 5, 4, 1), 2024, 2024, 2, 23, 1},   // fourth Friday of February in a leap year
      {fixed, 2021, 2019, 4, 7, 3},               // a fixed date keeps its own year
  };
  for (const auto &c : cases) {
    EXPECT_EQ(DateTimeToMilliSeconds(TimeZoneTransitionDate(c.rule, c.year)), Ms(c.y, c.m, c.d, c.h))
        << c.y << "-" << c.m << "-" << c.d;
  }
  // Month 13 has no dates and raises an Exception.
  EXPECT_THROW(TimeZoneTransitionDate(Rule(13, 0, 1, 0), 2021), Exception);
}

TEST(TimeZoneDetails, CentralEuropeanRulesGiveTheYearsTransitionsAndUTCBiases) {
  const tTimeZoneDetails d(2021, CentralEurope());
  EXPECT_EQ(d.Year(), 2021);
  EXPECT_FALSE(d.SystemIsOnUTC());
  EXPECT_FALSE(d.SystemHasNoDST());
  // Transition dates are local clock times: 02:00 in March on standard time, 03:00 in October on
  // summer time.
  EXPECT_EQ(DateTimeToMilliSeconds(d.DaylightStart()), Ms(2021, 3, 28, 2));
  EXPECT_EQ(DateTimeToMilliSeconds(d.StandardStart()), Ms(2021, 10, 31, 3));

  tTimeZoneHandler h([](std::uint16_t) { return CentralEurope(); });
  struct Case {
    std::int64_t utcMs;
    std::int32_t bias;
  };
  // The clocks change at 01:00 UTC on both days.
  const Case cases[] = {
      {Ms(2021, 7, 1, 12), -120},        {Ms(2021, 12, 1), -60},
      {Ms(2021, 1, 1), -60},             {Ms(2021, 3, 28, 0, 59, 59), -60},
      {Ms(2021, 3, 28, 1, 0, 0), -120},  {Ms(2021, 10, 31, 0, 59, 59), -120},
      {Ms(2021, 10, 31, 1, 0, 0), -60},  {Ms(2021, 12, 31, 23, 59, 59), -60},
  };
  // The dates here are UTC. The March start, 02:00 local plus bias -60, is 01:00 UTC, and the
  // October end, 03:00 local plus bias -120, is also 01:00 UTC, so 00:59:59 and 01:00:00 on those
  // days fall on either side of the change.
  for (const auto &c : cases)
    EXPECT_EQ(h.GetBiasForDate(DateTimeFromMilliSeconds(c.utcMs)), c.bias) << c.utcMs;
}

TEST(TimeZoneDetails, UTCAndZonesWithoutDaylightSavingTime) {
  // A value-initialized record, with zero bias and no rules, counts as UTC, and both transition
  // dates are reported as 0.0.
  const tTimeZoneDetails utc(2021, tTimeZoneInformation{});
  EXPECT_TRUE(utc.SystemIsOnUTC());
  EXPECT_EQ(utc.DaylightStart(), 0.0);
  EXPECT_EQ(utc.StandardStart(), 0.0);

  tTimeZoneInformation tokyo;
  tokyo.Bias = -540;
  const tTimeZoneDetails noDst(2021, tokyo);
  EXPECT_FALSE(noDst.SystemIsOnUTC());
  EXPECT_TRUE(noDst.SystemHasNoDST());
  // A zone without daylight rules reports 1970-01-01 as its daylight start.
  EXPECT_EQ(DateTimeToMilliSeconds(noDst.DaylightStart()), Ms(1970, 1, 1));

  tTimeZoneHandler hUtc([](std::uint16_t) { return tTimeZoneInformation{}; });
  tTimeZoneHandler hTokyo([tokyo](std::uint16_t) { return tokyo; });
  for (double dt : {EncodeDateTime(1999, 1, 1), EncodeDateTime(2021, 7, 1, 12), EncodeDateTime(2038, 12, 31)}) {
    EXPECT_EQ(hUtc.GetBiasForDate(dt), 0);
    EXPECT_EQ(hTokyo.GetBiasForDate(dt), -540);
  }
}

// With month 0 there is no daylight start, so every lookup throws. The failed year is not kept, so
// the next lookup builds it again and throws again.
TEST(TimeZoneDetails, MissingDaylightTransitionIsRaisedEveryTimeAndNotStored) {
  tTimeZoneInformation broken = CentralEurope();
  broken.DaylightDate.wMonth = 0;
  tTimeZoneHandler h([broken](std::uint16_t) { return broken; });
  for (int i = 0; i < 2; ++i) {
    try {
      h.GetBiasForDate(EncodeDateTime(2021, 5, 1));
      FAIL() << "no exception";
    } catch (const Exception &e) {
      EXPECT_STREQ(e.what(), "No start of daylight time defined");
      EXPECT_STREQ(e.ClassName(), "Exception");
    }
    EXPECT_EQ(h.DetailCount(), 0u);
  }
}

// Repeated lookups for 2020 and 2021 reuse the cached objects, so three rounds leave two details;
// index 0 holds 2020, the year asked for first here.
TEST(TimeZoneHandler, KeepsOneDetailsObjectPerYear) {
  tTimeZoneHandler h([](std::uint16_t) { return CentralEurope(); });
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(h.GetBiasForDate(EncodeDateTime(2020, 7, 1)), -120);
    EXPECT_EQ(h.GetBiasForDate(EncodeDateTime(2021, 1, 1, 12)), -60);
  }
  ASSERT_EQ(h.DetailCount(), 2u);
  EXPECT_EQ(h.Details(0).Year(), 2020);
  EXPECT_EQ(DateTimeToMilliSeconds(h.Details(0).DaylightStart()), Ms(2020, 3, 29, 2));
  EXPECT_EQ(h.Details(1).Year(), 2021);
  EXPECT_EQ(DateTimeToMilliSeconds(h.Details(1).DaylightStart()), Ms(2021, 3, 28, 2));
}

// The handler reading the process's zone must agree with the C library at every hour of a year,
// and the span it reports must hold the same answer.
struct SystemZoneCase {
  const char *tz;
  const char *zoneFile; // nullptr for POSIX rule strings that need no zone database
  std::int32_t year;
  std::int32_t januaryBias; // shows the zone really was switched
};

class SystemZone : public ::testing::TestWithParam<SystemZoneCase> {};

TEST_P(SystemZone, AgreesWithTheCLibraryAtEveryHourOfTheYear) {
  const auto &c = GetParam();
  // Named zones need the system zone database, while rule strings such as the CET and AEST texts
  // carry their own rules.
  if (c.zoneFile && !std::filesystem::exists(std::string("/usr/share/zoneinfo/") + c.zoneFile))
    GTEST_SKIP() << "zone database lacks " << c.zoneFile;
  ScopedTimeZone tz(c.tz);
  tTimeZoneHandler h;
  const std::int64_t start = UnixSeconds(c.year, 1, 1);
  const std::int64_t end = UnixSeconds(c.year + 1, 1, 1);
  // Probes each hour of the year, in Unix seconds, both at the hour and at 29 minutes 59 seconds
  // past it.
  for (std::int64_t t = start; t < end; t += 3600) {
    for (std::int64_t probe : {t, t + 1799}) {
      std::int64_t from = 0, until = 0;
      // from and until receive the span [from, until) over which the same bias holds. Both ends
      // are checked below against the C library.
      const std::int32_t bias = h.GetBiasForUnixTime(probe, from, until);
      ASSERT_EQ(bias, -LocalOffsetMinutes(probe)) << c.tz << " at " << probe;
      ASSERT_LE(from, probe);
      ASSERT_GT(until, probe);
      ASSERT_EQ(-LocalOffsetMinutes(from), bias) << c.tz << " span start " << from;
      ASSERT_EQ(-LocalOffsetMinutes(until - 1), bias) << c.tz << " span end " << until;
    }
  }
  // All probes lie in one year, so the handler built a single details object.
  EXPECT_EQ(h.DetailCount(), 1u);
  std::int64_t from = 0, until = 0;
  // Ten days into January is standard time in the northern zones and summer time in Sydney, hence
  // -660 there.
  EXPECT_EQ(h.GetBiasForUnixTime(start + 86400 * 10, from, until), c.januaryBias);
}

INSTANTIATE_TEST_SUITE_P(
    Zones, SystemZone,
    ::testing::Values(SystemZoneCase{"UTC0", nullptr, 2021, 0}, SystemZoneCase{"JST-9", nullptr, 2021, -540},
                      SystemZoneCase{"CET-1CEST,M3.5.0,M10.5.0/3", nullptr, 2021, -60},
                      SystemZoneCase{"AEST-10AEDT,M10.1.0,M4.1.0/3", nullptr, 2021, -660},
                      SystemZoneCase{"Europe/Berlin", "Europe/Berlin", 2021, -60},
                      SystemZoneCase{"Australia/Sydney", "Australia/Sydney", 2021, -660},
                      SystemZoneCase{"Asia/Tokyo", "Asia/Tokyo", 2021, -540},
                      SystemZoneCase{"America/New_York", "America/New_York", 2006, 300},
                      SystemZoneCase{"America/New_York", "America/New_York", 2007, 300},
                      SystemZoneCase{"Asia/Kolkata", "Asia/Kolkata", 2021, -330}),
    [](const ::testing::TestParamInfo<SystemZoneCase> &Info) {
      // The zone text and the year, with everything but letters and digits as "_".
      std::string name = std::string(Info.param.tz) + "_" + std::to_string(Info.param.year);
      // Test names in gtest may hold only letters, digits and underscores.
      for (char &c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

TEST(SystemZoneRecord, DerivesTheFiveValues) {
  struct Case {
    const char *tz;
    std::int32_t bias, daylightBias;
    bool noDst, onUtc;
    std::int64_t daylightStart, standardStart; // local clock, ms; unused without DST
  };
  const Case cases[] = {
      {"UTC0", 0, 0, true, true, 0, 0},
      {"JST-9", -540, 0, true, false, 0, 0},
      {"CET-1CEST,M3.5.0,M10.5.0/3", -60, -60, false, false, Ms(2021, 3, 28, 2), Ms(2021, 10, 31, 3)},
      // Southern hemisphere: summer time from the first Sunday of October to the first Sunday of
      // April, so the daylight start lies after the standard start within the year.
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", -600, -60, false, false, Ms(2021, 10, 3, 2), Ms(2021, 4, 4, 3)},
  };
  for (const auto &c : cases) {
    ScopedTimeZone tz(c.tz);
    // Without a record, the details are derived from the zone text c.tz, which is in force for
    // this loop pass.
    const tTimeZoneDetails d(2021);
    EXPECT_EQ(d.Bias(), c.bias) << c.tz;
    EXPECT_EQ(d.DaylightBias(), c.daylightBias) << c.tz;
    // The standard bias is 0 in every case here; only the daylight bias varies.
    EXPECT_EQ(d.StandardBias(), 0) << c.tz;
    EXPECT_EQ(d.SystemHasNoDST(), c.noDst) << c.tz;
    EXPECT_EQ(d.SystemIsOnUTC(), c.onUtc) << c.tz;
    // Transition dates are checked only where the zone has daylight time.
    if (!c.noDst) {
      EXPECT_EQ(DateTimeToMilliSeconds(d.DaylightStart()), c.daylightStart) << c.tz;
      EXPECT_EQ(DateTimeToMilliSeconds(d.StandardStart()), c.standardStart) << c.tz;
    }
  }
}

TEST(SystemZoneRecord, SouthernHemisphereSummerSpansTheTurnOfTheYear) {
  ScopedTimeZone tz("AEST-10AEDT,M10.1.0,M4.1.0/3");
  tTimeZoneHandler h;
  EXPECT_EQ(h.GetBiasForDate(EncodeDateTime(2021, 1, 15, 12)), -660);
  // 2021-04-04 03:00 summer time (UTC+11) is 2021-04-03 16:00 UTC, so the bias changes from -660
  // to -600 between this lookup and the next.
  EXPECT_EQ(h.GetBiasForDate(EncodeDateTime(2021, 4, 3, 15, 59, 59)), -660);
  EXPECT_EQ(h.GetBiasForDate(EncodeDateTime(2021, 4, 3, 16, 0, 0)), -600);
  EXPECT_EQ(h.GetBiasForDate(EncodeDateTime(2021, 7, 1)), -600);
  // Summer time starts on 2021-10-03 at 02:00 standard time (UTC+10), which is 2021-10-02 16:00
  // UTC.
  EXPECT_EQ(h.GetBiasForDate(EncodeDateTime(2021, 10, 2, 15, 59, 59)), -600);
  EXPECT_EQ(h.GetBiasForDate(EncodeDateTime(2021, 10, 2, 16, 0, 0)), -660);
  EXPECT_EQ(h.GetBiasForDate(EncodeDateTime(2021, 12, 31, 23)), -660);
}
