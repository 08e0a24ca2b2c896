#include "parser/class_parser_802dot11_radiotap.h"

#include <gtest/gtest.h>

#include "parser/definition_parser_ids.h"
#include "tests/parser/wlan_frame_builder.h"

using wlan::tBytes;

namespace {

// Parses a radiotap header at offset Lead of Bytes with Captured bytes captured (all by default).
struct tRT {
  tBytes bytes;
  std::unique_ptr<t802dot11RadioTapParser> p;
  tParseResult result;
  tRT(tBytes B, std::int32_t Lead = 0, std::int32_t Captured = -1) : bytes(std::move(B)) {
    const std::int32_t cap = Captured < 0 ? static_cast<std::int32_t>(bytes.size()) : Captured;
    p = std::make_unique<t802dot11RadioTapParser>(bytes.data(), Lead, cap, static_cast<std::int32_t>(bytes.size()), 1);
    EXPECT_TRUE(p->checkIsPlausible());
    result = p->parse();
  }
  t802dot11RadioTapParser *operator->() { return p.get(); }
};

} // namespace

TEST(RadioTapParser, FieldsFollowTheirPresenceBitsWithAlignment) {
  // Presence 0x482E: flags, rate, channel, dBm signal, antenna, RX flags; 18 bytes in all.
  tBytes f = {0x10, 0x0C};           // flags (FCS at end), rate 6 Mbit/s
  wlan::AddLE16(f, 5180);            // channel frequency
  wlan::AddLE16(f, 0x0140);          // OFDM, 5 GHz
  f.push_back(0xB5);                 // -75 dBm
  f.push_back(0x02);                 // antenna 2
  wlan::AddLE16(f, 0xFFFF);          // RX flags: not read
  tRT rt(wlan::RadioTap({0x0000482E}, f));
  ASSERT_EQ(rt.result, prSuccess);
  EXPECT_EQ(rt->HeaderLength(), 18);
  EXPECT_EQ(rt->LayerSize(), 18);
  EXPECT_EQ(rt->NextAnchor(), (tProtocolAnchor{pt802dot11Header, 18}));
  EXPECT_EQ(rt->OSILayer(), 1);
  EXPECT_TRUE(rt->OptionalFlags().contains(rtofFCSAtEnd));
  EXPECT_TRUE(rt->HasFCSAtEnd());
  EXPECT_FALSE(rt->HasDataPad());
  EXPECT_DOUBLE_EQ(rt->DataRateMBps(), 6.0);
  EXPECT_EQ(rt->ChannelFrequency(), 5180);
  EXPECT_TRUE(rt->ChannelFlags().contains(rtcfOFDM));
  EXPECT_TRUE(rt->ChannelFlags().contains(rtcf5GHz));
  EXPECT_FALSE(rt->ChannelFlags().contains(rtcf2GHZ));
  EXPECT_EQ(rt->dbmAntennaSignal(), -75);
  EXPECT_EQ(rt->Antenna(), 2);
  EXPECT_EQ(rt->HeaderFlags(), (t802dot11HeaderFlagSet{rtFlags, rtRate, rtChannel, rtdBmAntennaSignal, rtAntenna, rtRXflags}));

  // Alignment: TSFT is 8-aligned and the lock quality 2-aligned from the header's start, with
  // the FHSS and noise bytes between.
  tBytes g;
  wlan::AddLE64(g, 0x0102030405060708ull); // at 8
  g.push_back(0x22);                        // rate at 16
  g.insert(g.end(), {0x05, 0x07});          // FHSS hop set 5, pattern 7 at 17
  g.push_back(0xA0);                        // dBm noise -96 at 19
  wlan::AddLE16(g, 77);                     // lock quality at 20
  g.push_back(0x03);                        // dB signal at 22
  g.push_back(0x01);                        // dB noise at 23
  tRT rt2(wlan::RadioTap({0x000030D5}, g));
  ASSERT_EQ(rt2.result, prSuccess);
  EXPECT_EQ(rt2->TSFT(), 0x0102030405060708ull);
  EXPECT_DOUBLE_EQ(rt2->DataRateMBps(), 17.0);
  EXPECT_EQ(rt2->FHSS(), 5);
  EXPECT_EQ(rt2->dbmAntennaNoise(), -96);
  EXPECT_EQ(rt2->SignalQuality(), 77);
  EXPECT_EQ(rt2->dbAntennaSignal(), 3);
  EXPECT_EQ(rt2->dbAntennaNoise(), 1);
}

TEST(RadioTapParser, RateInHalfMegabits) {
  for (auto [rate, mbps] : {std::pair{2, 1.0}, {11, 5.5}, {108, 54.0}, {255, 127.5}}) {
    tRT rt(wlan::SimpleRadioTap(0, static_cast<std::uint8_t>(rate)));
    EXPECT_DOUBLE_EQ(rt->DataRateMBps(), mbps) << rate;
  }
}

TEST(RadioTapParser, ExtendedPresenceWordsMoveTheFields) {
  // Three presence words (the first two with bit 31): the fields start at 16, and TSFT sits on
  // the next multiple of 8, which is 16.
  {
    tBytes f;
    wlan::AddLE64(f, 42);
    f.push_back(0x20); // flags: data pad
    tRT rt(wlan::RadioTap({0x80000003, 0x80000000, 0x00000000}, f));
    ASSERT_EQ(rt.result, prSuccess);
    EXPECT_EQ(rt->TSFT(), 42u);
    EXPECT_TRUE(rt->HasDataPad());
    EXPECT_TRUE(rt->HeaderFlags().contains(rtExt));
    EXPECT_EQ(rt->NextAnchor().Offset, 25);
  }
  // Two presence words: the fields would start at 12; TSFT is padded to 16.
  {
    tBytes f = {0xEE, 0xEE, 0xEE, 0xEE};
    wlan::AddLE64(f, 0x1122334455667788ull);
    f.push_back(0x10);
    tRT rt(wlan::RadioTap({0x80000003, 0x00000000}, f));
    ASSERT_EQ(rt.result, prSuccess);
    EXPECT_EQ(rt->TSFT(), 0x1122334455667788ull);
    EXPECT_TRUE(rt->HasFCSAtEnd());
  }
  // The same header at offset 4 of a buffer: alignment counts from the header, not the buffer.
  {
    tBytes f = {0xEE, 0xEE, 0xEE, 0xEE};
    wlan::AddLE64(f, 7);
    tBytes b = {9, 9, 9, 9};
    wlan::Append(b, wlan::RadioTap({0x80000001, 0x00000000}, f));
    tRT rt(b, 4);
    ASSERT_EQ(rt.result, prSuccess);
    EXPECT_EQ(rt->TSFT(), 7u);
    EXPECT_EQ(rt->NextAnchor().Offset, 4 + 24);
  }
}

TEST(RadioTapParser, NothingIsReadOutsideTheHeaderOrTheCapture) {
  // Cut inside the fields: the fields before the cut are set, the rest stay 0; the next layer
  // still starts after the whole header.
  {
    tBytes full = wlan::SimpleRadioTap(0x10, 22);
    for (std::int32_t cut : {8, 9, 10, 12, 13}) {
      tRT rt(full, 0, cut);
      ASSERT_EQ(rt.result, prSuccess) << cut;
      EXPECT_EQ(rt->NextAnchor(), (tProtocolAnchor{pt802dot11Header, 14})) << cut;
      EXPECT_EQ(rt->HasFCSAtEnd(), cut >= 9) << cut;
      EXPECT_DOUBLE_EQ(rt->DataRateMBps(), cut >= 10 ? 11.0 : 0.0) << cut;
      EXPECT_EQ(rt->ChannelFrequency(), 0) << cut; // the channel needs bytes 10..13
    }
  }
  // Fields announced but outside the header's length are not read, though they are captured.
  {
    tBytes b = wlan::RadioTap({0x00000003}, {}, 8);
    wlan::AddLE64(b, 0xFFFFFFFFFFFFFFFFull);
    b.push_back(0x10);
    tRT rt(b);
    ASSERT_EQ(rt.result, prSuccess);
    EXPECT_EQ(rt->TSFT(), 0u);
    EXPECT_FALSE(rt->HasFCSAtEnd());
    EXPECT_EQ(rt->NextAnchor().Offset, 8);
  }
  // A chain of presence words cut by the capture: no field is located, the header still names
  // the 802.11 frame after it.
  {
    tBytes b = wlan::RadioTap({0x80000002, 0x80000000, 0x00000000}, {0x10});
    tRT rt(b, 0, 10);
    ASSERT_EQ(rt.result, prSuccess);
    EXPECT_FALSE(rt->HasFCSAtEnd());
    EXPECT_EQ(rt->NextAnchor().Offset, 17);
  }
  // Fewer than 8 bytes: undersize.
  {
    tRT rt(wlan::SimpleRadioTap(0), 0, 7);
    EXPECT_EQ(rt.result, prFailUndersize);
  }
}

TEST(RadioTapParser, ImpossibleLengthsAreInvalid) {
  // A length below the fixed header would put the 802.11 frame inside (or before the end of) the
  // radiotap header; a chain of presence words running past the length has no room for fields.
  struct tCase {
    std::vector<std::uint32_t> present;
    int length;
  } cases[] = {
      {{0x00000002}, 0},
      {{0x00000002}, 7},
      {{0x80000002, 0x80000000, 0x00000000}, 12},
      {{0x80000002, 0x80000000, 0x00000000}, 15},
  };
  for (const tCase &c : cases) {
    tBytes b = wlan::RadioTap(c.present, {0x10}, c.length);
    b.resize(b.size() + 32, 0);
    tRT rt(b);
    EXPECT_EQ(rt.result, prFailInvalidValues) << c.length;
  }
  // Every presence word with bit 31: the walk ends at the header's length (invalid) or, when the
  // length lies beyond the capture, at the end of the captured bytes (no fields, not a failure).
  tBytes b = {0, 0, 0xA0, 0x0F}; // 4000 bytes
  for (int i = 0; i < 1001; ++i) wlan::AddLE32(b, 0x80000000);
  tRT inside(b);
  EXPECT_EQ(inside.result, prFailInvalidValues);
  b[2] = b[3] = 0xFF;
  tRT beyond(b);
  EXPECT_EQ(beyond.result, prSuccess);
  EXPECT_EQ(beyond->NextAnchor(), (tProtocolAnchor{pt802dot11Header, 0xFFFF}));
}
