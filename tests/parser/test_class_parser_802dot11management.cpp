#include "parser/class_parser_802dot11management.h"

#include <gtest/gtest.h>

#include "parser/definition_parser_ids.h"
#include "tests/parser/wlan_frame_builder.h"

using wlan::tBytes;

namespace {

// Beacon body: time stamp, interval 100, capabilities ESS | privacy | short slot time, elements.
tBytes Beacon(const tBytes &Elements) {
  tBytes b;
  wlan::AddLE64(b, 0x0000001122334455ull);
  wlan::AddLE16(b, 100);
  wlan::AddLE16(b, 0x0411);
  wlan::Append(b, Elements);
  return b;
}

const tBytes kElements = {
    0, 4, 'w', 'i', 'f', 'i',             // SSID
    1, 4, 0x82, 0x84, 0x8B, 0x96,         // supported rates
    3, 1, 6,                              // channel 6
    5, 4, 0, 1, 0, 0,                     // TIM
    7, 6, 'D', 'E', 0x20, 1, 13, 20,      // country
    42, 1, 0x04,                          // ERP
    50, 2, 0x0C, 0x12,                    // extended rates
    0, 0,                                 // empty SSID: not kept
    221, 3, 0x00, 0x50, 0xF2,             // vendor specific
};

} // namespace

TEST(Dot11ManagementParser, BeaconFieldsAndElements) {
  for (std::int32_t fcs : {0, 4}) {
    SCOPED_TRACE(fcs);
    tBytes b = Beacon(kElements);
    const std::int32_t body = static_cast<std::int32_t>(b.size());
    if (fcs) b.insert(b.end(), {0xDE, 0xAD, 0xBE, 0xEF});
    t802dot11ManagementParser p(mgmtftBeacon, b.data(), 0, static_cast<std::int32_t>(b.size()),
                                static_cast<std::int32_t>(b.size()), 1, fcs);
    ASSERT_TRUE(p.checkIsPlausible());
    ASSERT_EQ(p.parse(), prSuccess);
    EXPECT_EQ(p.OSILayer(), 1);
    EXPECT_EQ(p.Timestamp(), 0x0000001122334455ull);
    EXPECT_EQ(p.BeaconInterval(), 100);
    EXPECT_EQ(p.Capabilities(), (t802dot11MgmtCapabilitiesSet{capESS, capPrivacy, capShortSlotTime}));
    EXPECT_EQ(p.LayerSize(), body);
    EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{ptNoNextHeader, body}));
    const t802dot11TaggedParamList &e = p.TaggedParameters();
    ASSERT_EQ(e.size(), 8u);
    EXPECT_EQ(e[0].SSID, "wifi");
    EXPECT_EQ(e[1].SupportedRates, (std::vector<std::uint8_t>{0x82, 0x84, 0x8B, 0x96}));
    EXPECT_EQ(e[2].CurrentChannel, 6);
    EXPECT_EQ(e[3].TrafficIndicationMap.DTIMPeriod, 1);
    EXPECT_EQ(e[4].CountryInformation.CountryCode, 'D' | ('E' << 8));
    EXPECT_EQ(e[4].CountryInformation.FirstChannel, 1);
    EXPECT_EQ(e[4].CountryInformation.NumberOfChannels, 13);
    EXPECT_EQ(e[4].CountryInformation.MaximumPowerLevel, 20);
    EXPECT_EQ(e[5].ERPInformation, 4);
    EXPECT_EQ(e[6].ExtendedSupportedRates, (std::vector<std::uint8_t>{0x0C, 0x12}));
    EXPECT_TRUE(e[7].isUnknown);
    EXPECT_EQ(e[7].ParamType, 221);
    EXPECT_EQ(e[7].UnknownParam, (std::vector<std::uint8_t>{0x00, 0x50, 0xF2}));
  }
}

TEST(Dot11ManagementParser, ElementsStopAtTheCheckSequenceAndTheCapture) {
  // The last element runs into the check sequence: recorded with id and length only, and the
  // layer ends where the check sequence begins.
  {
    tBytes b = Beacon({0, 4, 'a', 'b', 'c', 'd', 1, 6, 0x82, 0x84});
    b.insert(b.end(), {0x11, 0x22, 0x33, 0x44});
    const std::int32_t n = static_cast<std::int32_t>(b.size());
    t802dot11ManagementParser p(mgmtftBeacon, b.data(), 0, n, n, 1, 4);
    ASSERT_EQ(p.parse(), prSuccess);
    EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{ptNoNextHeader, n - 4}));
    ASSERT_EQ(p.TaggedParameters().size(), 2u);
    EXPECT_EQ(p.TaggedParameters()[1].ParamType, 1);
    EXPECT_EQ(p.TaggedParameters()[1].ParamLen, 6);
    EXPECT_TRUE(p.TaggedParameters()[1].SupportedRates.empty());
    // Without a check sequence the same four bytes are element data.
    t802dot11ManagementParser q(mgmtftBeacon, b.data(), 0, n, n, 1, 0);
    ASSERT_EQ(q.parse(), prSuccess);
    EXPECT_EQ(q.TaggedParameters()[1].SupportedRates.size(), 6u);
  }
  // Short TIM and country elements fill what they have; the rest stays 0.
  {
    tBytes b = Beacon({5, 2, 3, 4, 7, 3, 'U', 'S', 0x20});
    const std::int32_t n = static_cast<std::int32_t>(b.size());
    t802dot11ManagementParser p(mgmtftBeacon, b.data(), 0, n, n, 1);
    ASSERT_EQ(p.parse(), prSuccess);
    const auto &e = p.TaggedParameters();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].TrafficIndicationMap.DTIMCount, 3);
    EXPECT_EQ(e[0].TrafficIndicationMap.DTIMPeriod, 4);
    EXPECT_EQ(e[0].TrafficIndicationMap.BitmapControl, 0);
    EXPECT_EQ(e[1].CountryInformation.Environment, 0x20);
    EXPECT_EQ(e[1].CountryInformation.FirstChannel, 0);
  }
  // Fixed fields cut off; fewer than four bytes; other subtypes are not plausible.
  {
    tBytes b = Beacon({});
    b.resize(16, 0);
    t802dot11ManagementParser p(mgmtftBeacon, b.data(), 0, 11, 11, 1);
    EXPECT_EQ(p.parse(), prFailUndersize);
    t802dot11ManagementParser q(mgmtftBeacon, b.data(), 0, 14, 14, 1, 4); // 10 body bytes + FCS
    EXPECT_EQ(q.parse(), prFailUndersize);
    t802dot11ManagementParser r(mgmtftBeacon, b.data(), 0, 3, 3, 1);
    EXPECT_EQ(r.parse(), prFailUndersize);
    t802dot11ManagementParser s(mgmtftProbeResp, b.data(), 0, 12, 12, 1);
    EXPECT_FALSE(s.checkIsPlausible());
  }
}
