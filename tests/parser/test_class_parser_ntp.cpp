/*
 * Tests the NTP parser over its 48-byte header, including the 16.16 fixed-point short format used
 * for root delay and dispersion. Timestamps are 64-bit NTP values turned into frame time stamps.
 * Plausibility needs all 48 bytes and a version the check accepts.
 */
#include "parser/class_parser_ntp.h"

#include <gtest/gtest.h>

#include "parser/definition_parser_ids.h"
#include "tests/parser/frame_stack_builder.h"

using fb::tBytes;

TEST(NTPParser, HeaderFields) {
  // 0xE4 splits into leap 3 (top two bits), version 4 (next three) and mode 4, server (low three).
  // Precision byte 0xEC is −20 as a signed value, so precision is 2^−20.
  tBytes b = {0xE4, 2, 6, 0xEC}; // leap 3, version 4, server; stratum 2, poll 6, precision 2^-20
  // 0x00018000 is 1 second plus 0x8000/65536 = 0.5.
  fb::add32(b, 0x00018000);      // root delay 1.5 s
  fb::add32(b, 0x00004000);      // root dispersion 0.25 s
  fb::add32(b, 0xC0A80001);      // reference id
  for (int i = 0; i < 4; ++i) {
    fb::add32(b, 3913056000u + static_cast<std::uint32_t>(i)); // 2024-01-01 00:00:0i UTC
    fb::add32(b, 0x80000000u);                                  // half a second
  }
  tNTPParser p(b.data(), 0, 48, 48, 1);
  ASSERT_TRUE(p.checkIsPlausible());
  ASSERT_EQ(p.parse(), prSuccess);
  EXPECT_EQ(p.OSILayer(), 5);
  EXPECT_EQ(p.LayerSize(), 48);
  EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{ptNoNextHeader, 48}));
  EXPECT_EQ(p.LeapIndicator(), nliUnknown);
  EXPECT_EQ(p.VersionNumber(), 4);
  EXPECT_EQ(p.NTPMode(), ntmServer);
  EXPECT_EQ(p.Stratum(), 2);
  EXPECT_EQ(p.Poll(), 6);
  EXPECT_DOUBLE_EQ(p.Precision(), 1.0 / (1 << 20));
  EXPECT_DOUBLE_EQ(p.RootDelay().asDouble(), 1.5);
  EXPECT_DOUBLE_EQ(p.RootDispersion().asDouble(), 0.25);
  EXPECT_EQ(p.ReferenceID(), 0xC0A80001u);
  EXPECT_EQ(p.TransmitTimestamp(), tFrameTimeStamp::FromNTPTime((std::uint64_t{3913056003u} << 32) | 0x80000000u));
  // Fraction 0x80000000 is half of 2^32, so the nanoseconds are 500000000.
  EXPECT_EQ(p.TransmitTimestamp().nanoseconds, 500000000);
  EXPECT_LT(p.ReferenceTimestamp(), p.TransmitTimestamp());
}

TEST(NTPParser, PlausibleOnlyWhenWholeAndRecent) {
  tBytes b(48, 0);
  b[0] = 0x23; // version 4, client
  EXPECT_TRUE(tNTPParser(b.data(), 0, 48, 48, 1).checkIsPlausible());
  EXPECT_FALSE(tNTPParser(b.data(), 0, 47, 47, 1).checkIsPlausible());
  EXPECT_EQ(tNTPParser(b.data(), 0, 47, 47, 1).parse(), prFailUndersize);
  // Only the version bits change here, so a full 48 bytes alone does not make the header
  // plausible.
  b[0] = 0x13; // version 2
  EXPECT_FALSE(tNTPParser(b.data(), 0, 48, 48, 1).checkIsPlausible());
}

TEST(NTPShortFormat, Conversions) {
  // 0x00028000 splits into seconds 2 and fraction 0x8000, and 32768/65536 = 0.5 gives 2.5.
  const tNTPShortFormat f = tNTPShortFormat::FromLongWord(0x00028000);
  EXPECT_EQ(f.Seconds, 2);
  EXPECT_EQ(f.Fraction, 0x8000);
  EXPECT_EQ(f.asLongWord(), 0x00028000u);
  EXPECT_DOUBLE_EQ(static_cast<double>(f), 2.5);
  EXPECT_EQ(tNTPShortFormat::FromDouble(2.5), f);
  EXPECT_NE(tNTPShortFormat::FromDouble(2.25), f);
  // A negative double gives the zero value.
  EXPECT_EQ(tNTPShortFormat::FromDouble(-1.0), tNTPShortFormat{});
}
