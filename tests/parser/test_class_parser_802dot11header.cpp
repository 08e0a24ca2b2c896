/*
 * Builds 802.11 frames with wlan::tDot11, runs t802dot11HeaderParser over them, and checks the
 * decoded fields and the next-layer anchor. The anchor's offset is where the header ends, and its
 * protocol depends on the frame type, the subtype, the protected bit and QoS. The tests cover
 * header lengths from the type, subtype and flags, QoS control with padding and A-MSDU, address
 * roles from the two distribution bits, a frame control swapped under a CAPWAP parent, and frames
 * too short or of unusual types. In the CAPWAP case, setParentAnchor is called before parse.
 */
#include "parser/class_parser_802dot11header.h"

#include <gtest/gtest.h>

#include "parser/definition_parser_ids.h"
#include "tests/parser/wlan_frame_builder.h"

using wlan::tBytes;
using wlan::tDot11;

namespace {

// Copies the builder's raw MAC bytes into RangeBytes, so the expected addresses compare directly
// with what the parser's address getters return.
tMACAddress Mac(const fb::tMAC &m) {
  tMACAddress a;
  a.RangeBytes = m;
  return a;
}

} // namespace

TEST(Dot11HeaderParser, HeaderLengthFollowsTheFrame) {
  // Each frame is followed by 16 body bytes; the next layer and the header length depend on the
  // frame's type, subtype and flags.
  struct tCase {
    const char *name;
    tDot11 frame;
    std::int32_t size;
    std::int32_t next;
    t802dot11FrameSubType subtype;
  } cases[] = {
      {"data", {2, 0, wlan::fcToDS}, 24, ptLLC, dftData},
      {"QoS data", {2, 8, wlan::fcToDS}, 26, ptLLC, dftQoSData},
      {"QoS data, CF-Ack", {2, 9, wlan::fcFromDS}, 26, ptLLC, dftQoSDataCFAck},
      {"four addresses", {2, 0, wlan::fcToDS | wlan::fcFromDS}, 30, ptLLC, dftData},
      {"QoS, four addresses", {2, 8, wlan::fcToDS | wlan::fcFromDS}, 32, ptLLC, dftQoSData},
      {"QoS, HT control", {2, 8, wlan::fcFromDS | wlan::fcOrder}, 30, ptLLC, dftQoSData},
      {"QoS, four addresses, HT control", {2, 8, 0x03 | wlan::fcOrder}, 36, ptLLC, dftQoSData},
      {"order bit without QoS: no HT control", {2, 0, wlan::fcOrder}, 24, ptLLC, dftData},
      {"protected", {2, 8, wlan::fcToDS | wlan::fcProtected}, 26, ptRemainingPayload, dftQoSData},
      {"null function", {2, 4, wlan::fcToDS}, 24, ptNoNextHeader, dftNull},
      {"QoS null", {2, 12, wlan::fcToDS}, 26, ptNoNextHeader, dftQoSNull},
      {"QoS CF-Poll without data", {2, 14, 0}, 26, ptNoNextHeader, dftQoSCFPollNoData},
      {"beacon", {0, 8, 0}, 24, pt802dot11Management, mgmtftBeacon},
      {"action with HT control", {0, 13, wlan::fcOrder}, 28, pt802dot11Management, mgmtftAction},
      {"protected management", {0, 11, wlan::fcProtected}, 24, ptRemainingPayload, mgmtftAuth},
      {"acknowledgement", {1, 13, 0}, 10, ptNoNextHeader, ctrlftACK},
      {"request to send", {1, 11, 0}, 10, ptNoNextHeader, ctrlftRTS},
  };
  for (const tCase &c : cases) {
    SCOPED_TRACE(c.name);
    tBytes b = c.frame.Build();
    // The 16 extra body bytes keep the capture longer than any header in the table, so only the
    // frame's own layout limits LayerSize.
    b.resize(b.size() + 16, 0xAA);
    t802dot11HeaderParser p(b.data(), 0, static_cast<std::int32_t>(b.size()), static_cast<std::int32_t>(b.size()), 1);
    ASSERT_TRUE(p.checkIsPlausible());
    ASSERT_EQ(p.parse(), prSuccess);
    EXPECT_EQ(p.OSILayer(), 1);
    EXPECT_EQ(p.LayerSize(), c.size);
    EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{c.next, c.size}));
    EXPECT_EQ(p.FrameSubType(), c.subtype);
    // The parser's type enum is the raw two-bit type plus one. For example, data frames have type
    // 2 and compare as enum value 3, so the extension type, 3, has no matching value;
    // ShortAndOddFrames shows it reads as ft802None.
    EXPECT_EQ(p.FrameType(), static_cast<t802dot11FrameType>(c.frame.Type + 1));
    EXPECT_EQ(p.HeaderFlags().contains(fcfProtected), (c.frame.Flags & wlan::fcProtected) != 0);
    EXPECT_EQ(p.HeaderFlags().contains(fcfOrdered), (c.frame.Flags & wlan::fcOrder) != 0);
    // The builder writes 0x0000000C as the HT control value whenever it adds one. Every other
    // frame must report 0.
    EXPECT_EQ(p.HTControl(), c.frame.HasHTControl() ? 0x0000000Cu : 0u);
    EXPECT_EQ(p.Duration(), 0x2C);
    // A header one byte short of its length is not decoded; a management frame needs only its
    // fixed 24 bytes (a missing HT control field reads as 0).
    const std::int32_t needed = c.frame.Type == 0 ? 24 : c.size;
    // For example, QoS data with four addresses and HT control needs 36 bytes, so 35 captured
    // bytes give prFailUndersize. "action with HT control" needs only 24, so 23 fail.
    t802dot11HeaderParser shorter(b.data(), 0, needed - 1, needed - 1, 1);
    EXPECT_EQ(shorter.parse(), prFailUndersize);
    if (needed < c.size) {
      // Reached only for management frames with the order bit, such as the action case: 24 bytes
      // parse, and HTControl stays 0.
      t802dot11HeaderParser cut(b.data(), 0, needed, needed, 1);
      EXPECT_EQ(cut.parse(), prSuccess);
      EXPECT_EQ(cut.HTControl(), 0u);
    }
  }
}

TEST(Dot11HeaderParser, QoSFieldsPaddingAndAggregates) {
  // QoS control read; the radiotap padding rounds 26 up to 28 and 30 up to 32.
  {
    tDot11 f{2, 8, wlan::fcToDS};
    f.QoS = 0x0005;
    f.PadTo4 = true;
    tBytes b = f.Build();
    b.resize(40, 0);
    // The trailing true turns on the 4-byte padding, so the 26-byte QoS header puts the LLC anchor
    // at 28 instead of 26.
    t802dot11HeaderParser p(b.data(), 0, 40, 40, 1, true);
    ASSERT_EQ(p.parse(), prSuccess);
    EXPECT_EQ(p.QoSControl(), 5);
    EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{ptLLC, 28}));
    // Setting both DS bits adds the fourth address; the padded anchor is then checked at 32.
    f.Flags = 0x03;
    b = f.Build();
    b.resize(40, 0);
    t802dot11HeaderParser q(b.data(), 0, 40, 40, 1, true);
    ASSERT_EQ(q.parse(), prSuccess);
    EXPECT_EQ(q.NextAnchor(), (tProtocolAnchor{ptLLC, 32}));
  }
  // An A-MSDU (QoS control bit 7): the body is a list of subframes, left as payload.
  {
    tDot11 f{2, 8, wlan::fcFromDS};
    f.QoS = 0x0080;
    tBytes b = f.Build();
    b.resize(60, 0);
    t802dot11HeaderParser p(b.data(), 0, 60, 60, 1);
    ASSERT_EQ(p.parse(), prSuccess);
    EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{ptRemainingPayload, 26}));
  }
  // Sequence control: sequence number in the high 12 bits, fragment in the low 4.
  {
    tDot11 f{2, 0, 0};
    // 0xABC7 splits into 0xABC (shifted right by 4) and 7 (low nibble).
    f.SequenceControl = 0xABC7;
    tBytes b = f.Build();
    t802dot11HeaderParser p(b.data(), 0, 24, 24, 1);
    ASSERT_EQ(p.parse(), prSuccess);
    EXPECT_EQ(p.SequenceNumber(), 0xABC);
    EXPECT_EQ(p.FragmentNumber(), 7);
  }
}

TEST(Dot11HeaderParser, AddressRolesFollowTheDistributionBits) {
  const tMACAddress a1 = Mac(wlan::kAddr1), a2 = Mac(wlan::kAddr2), a3 = Mac(wlan::kAddr3), a4 = Mac(wlan::kAddr4);
  tMACAddress none;
  none.initialize();
  struct tCase {
    std::uint8_t ds;
    t802dot11HeaderFCFFlag flag;
    tMACAddress dst, src, bssid;
  } cases[] = {
      {0, fcfIBSS, a1, a2, a3},
      {1, fcfToAP, a3, a2, a1},
      {2, fcfFromAP, a1, a3, a2},
      {3, fcfWDS, a3, a4, none},
  };
  for (const tCase &c : cases) {
    SCOPED_TRACE(int(c.ds));
    // The frame is resized to 40 bytes so that the fourth address, at bytes 24..29, is captured
    // even when ds is 3.
    tBytes b = tDot11{2, 0, c.ds}.Build();
    b.resize(40, 0);
    t802dot11HeaderParser p(b.data(), 0, 40, 40, 1);
    ASSERT_EQ(p.parse(), prSuccess);
    EXPECT_TRUE(p.HeaderFlags().contains(c.flag));
    // The builder sets no other frame-control flags here, so only the direction flag may be
    // present.
    EXPECT_EQ(p.HeaderFlags().count(), 1u); // only the direction
    // Receiver and transmitter are always addresses 1 and 2, whichever direction the DS bits give.
    EXPECT_EQ(p.ReceiverAddress(), a1);
    EXPECT_EQ(p.TransmitterAddress(), a2);
    EXPECT_EQ(p.DestinationAddress(), c.dst);
    EXPECT_EQ(p.SourceAddress(), c.src);
    EXPECT_EQ(p.BSSId(), c.bssid);
  }
  // Management frames: destination, source, BSS id.
  tBytes m = tDot11{0, 8, 0}.Build();
  // A management header is read in exactly its 24 fixed bytes, with nothing after it captured.
  t802dot11HeaderParser p(m.data(), 0, 24, 24, 1);
  ASSERT_EQ(p.parse(), prSuccess);
  EXPECT_EQ(p.DestinationAddress(), a1);
  EXPECT_EQ(p.SourceAddress(), a2);
  EXPECT_EQ(p.BSSId(), a3);
}

TEST(Dot11HeaderParser, SwappedFrameControlInsideCAPWAP) {
  tDot11 f{2, 8, wlan::fcToDS | wlan::fcRetry};
  f.SwapFrameControl = true;
  tBytes b = f.Build();
  b.resize(40, 0);
  t802dot11HeaderParser p(b.data(), 0, 40, 40, 1);
  // With a CAPWAP parent the parser undoes the byte swap, so the type and subtype come from the
  // right byte and the retry flag from the other.
  p.setParentAnchor({ptCAPWAP, 0});
  ASSERT_EQ(p.parse(), prSuccess);
  EXPECT_TRUE(p.isOverCAPWAP());
  EXPECT_EQ(p.FrameSubType(), dftQoSData);
  EXPECT_TRUE(p.HeaderFlags().contains(fcfToAP));
  EXPECT_TRUE(p.HeaderFlags().contains(fcfRetry));
  EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{ptLLC, 26}));
  // Not inside CAPWAP, the flags byte is taken for the type byte: another frame.
  t802dot11HeaderParser q(b.data(), 0, 40, 40, 1);
  ASSERT_EQ(q.parse(), prSuccess);
  EXPECT_FALSE(q.isOverCAPWAP());
  EXPECT_NE(q.FrameSubType(), dftQoSData);
}

TEST(Dot11HeaderParser, ShortAndOddFrames) {
  // No frame control captured.
  const tBytes one = {0x08};
  t802dot11HeaderParser p(one.data(), 0, 1, 1, 1);
  EXPECT_EQ(p.parse(), prFailUndersize);
  // Frame type 3 (extension): only the frame control is understood.
  const tBytes ext = {0x0C, 0x00, 0x01, 0x02};
  t802dot11HeaderParser q(ext.data(), 0, 4, 4, 1);
  ASSERT_EQ(q.parse(), prSuccess);
  EXPECT_EQ(q.FrameType(), ft802None);
  EXPECT_EQ(q.FrameSubType(), mgmtftNone);
  EXPECT_EQ(q.NextAnchor(), (tProtocolAnchor{ptRemainingPayload, 2}));
  // An acknowledgement of 14 bytes (10 + check sequence).
  tBytes ack = tDot11{1, 13, 0}.Build();
  // These four bytes act as the check sequence: the ACK header stays 10 bytes and the anchor does
  // not move past them.
  ack.insert(ack.end(), {1, 2, 3, 4});
  t802dot11HeaderParser r(ack.data(), 0, 14, 14, 1);
  ASSERT_EQ(r.parse(), prSuccess);
  EXPECT_EQ(r.ReceiverAddress(), Mac(wlan::kAddr1));
  EXPECT_EQ(r.NextAnchor(), (tProtocolAnchor{ptNoNextHeader, 10}));
}
