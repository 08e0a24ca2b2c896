// TCP over Wi-Fi: the same connection taken into the analysis through Ethernet, through radiotap
// and 802.11 (with QoS headers and check sequences) and through bare four-address 802.11 frames
// gives the same report line.
#include "analysis/class_conversationstore_tcpcheck.h"
#include "base/class_rawframe.h"
#include "tests/analysis/tcp_test_connection.h"
#include "tests/parser/wlan_frame_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace fb;
using tcptest::kMs;
using tcptest::tStateColumns;

// Attached only to the segments of kConnection whose options flag is set, which are the SYN and
// the SYN/ACK.
const tBytes kSYNOptions = {2, 4, 0x05, 0xB4, 1, 3, 3, 7, 4, 2, 1, 1};

// One TCP segment of the scripted connection, its direction given by fromClient; options set adds
// kSYNOptions to its header.
struct tSegment {
  bool fromClient;
  std::uint32_t seq, ack;
  std::uint8_t flags;
  std::size_t len;
  bool options;
};

// The whole connection: handshake, 100 bytes of request, the client's FIN first, then the
// server's. The numbers follow each other: the request at 1001 ends at 1101, the client's FIN at
// 1101 is acknowledged with 1102, and the server's FIN at 5001 with 5002.
const tSegment kConnection[] = {
    {true, 1000, 0, SYN, 0, true},         {false, 5000, 1001, SYN | ACK, 0, true},
    {true, 1001, 5001, ACK, 0, false},      {true, 1001, 5001, PSH | ACK, 100, false},
    {false, 5001, 1101, ACK, 0, false},     {true, 1101, 5001, FIN | ACK, 0, false},
    {false, 5001, 1102, ACK, 0, false},     {false, 5001, 1102, FIN | ACK, 0, false},
    {true, 1102, 5002, ACK, 0, false},
};

// Builds only the IPv4 packet with its TCP segment; Carry adds whatever link layer goes in front.
// The payload byte differs by direction and the window is always 64240.
tBytes IPPacket(const tSegment &s, std::uint16_t id) {
  tFrameBuilder f;
  if (s.fromClient)
    f.IPv4(kIPA, kIPB, id).TCP(50000, 80, s.seq, s.ack, s.flags, tBytes(s.len, 0x61), s.options ? kSYNOptions : tBytes{}, 64240);
  else
    f.IPv4(kIPB, kIPA, id).TCP(80, 50000, s.seq, s.ack, s.flags, tBytes(s.len, 0x62), s.options ? kSYNOptions : tBytes{}, 64240);
  return f.Build();
}

enum tCarrier { cEthernet, cRadioTapQoS, cFourAddress };

// Wraps the same IP packet in the link layer of the carrier, so the reports differ only if the
// engine's intake of that link layer does.
tBytes Carry(tCarrier c, const tSegment &s, const tBytes &ip) {
  tBytes b;
  switch (c) {
  case cEthernet:
    // The same header for both directions, whatever the segment's sender.
    b = {0, 0x1a, 0x2b, 0x3c, 0x4d, 0x5f, 0, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 0x08, 0x00};
    wlan::Append(b, ip);
    return b;
  case cRadioTapQoS: {
    // start marks where the 802.11 header begins after the radiotap header, and is handed to
    // AppendFCS as the start of the bytes the check sequence belongs to.
    b = wlan::SimpleRadioTap(wlan::rtFCS);
    const std::size_t start = b.size();
    // The client's frames go to the distribution system and the server's come from it, so each
    // direction sets a different flag.
    wlan::Append(b, wlan::tDot11{2, 8, s.fromClient ? wlan::fcToDS : wlan::fcFromDS}.Build());
    wlan::Append(b, wlan::SNAP(0x0800));
    wlan::Append(b, ip);
    wlan::AppendFCS(b, start);
    return b;
  }
  case cFourAddress:
    // Both DS flags and the order flag on every frame, whichever side sent it, with no radiotap
    // header and no check sequence.
    b = wlan::tDot11{2, 8, wlan::fcToDS | wlan::fcFromDS | wlan::fcOrder}.Build();
    wlan::Append(b, wlan::SNAP(0x0800));
    wlan::Append(b, ip);
    return b;
  }
  // Reached only for a value outside tCarrier.
  return b;
}

// Plays kConnection into a fresh engine and returns the report line of its one flow; each call
// builds its own engine, so the carriers share no state.
std::string Report(tCarrier c) {
  tConversationTCPChecker engine;
  engine.PrepareNextPass();
  std::int64_t n = 0;
  for (const tSegment &s : kConnection) {
    // n is still the count of frames already played, so the IP identifications run 1, 2, … 9
    // across both directions.
    const tBytes bytes = Carry(c, s, IPPacket(s, static_cast<std::uint16_t>(n + 1)));
    tTimingDetails t;
    t.AbsoluteTime = EncodeDateTime(2024, 3, 1);
    // Twelve hours of ticks plus kMs/1000 per frame: frame n+1 lies n steps after the first.
    t.TraceTicks = 12LL * 3600 * 1000000 + n * kMs / 1000;
    t.NanoTicks = 0;
    tWireDetails w;
    // The pcap link types for Ethernet, radiotap before 802.11, and bare 802.11, chosen to match
    // the bytes Carry built.
    w.LinkType = c == cEthernet ? 1 : c == cRadioTapQoS ? 127 : 105;
    w.WireSize = w.CaptureSize = static_cast<std::uint32_t>(bytes.size());
    w.InterfaceID = 0;
    tFileFrameLocation l;
    l.FileIndex = 1;
    // Incremented before use, so frame numbers start at 1 and the first frame's offset is 24 + 100
    // = 124.
    l.FileFrameIndex = ++n;
    l.FileOffset = 24 + 100 * n;
    const tRawFrame frame(t, w, l, bytes.data());
    engine.AddFrame(frame);
  }
  engine.PrepareNextPass();
  // A text that can never equal a report line, so a carrier that splits or loses the connection
  // fails the comparison with the flow count in the message.
  if (engine.FlowCount() != 1) return "flows: " + std::to_string(engine.FlowCount());
  return tStateColumns(engine.GetFlowByAbsoluteIndex(1)->BasicState()).Line();
}

} // namespace

TEST(TCPCheckerWlan, SameConnectionOverEthernetAndWifi) {
  const std::string ethernet = Report(cEthernet);
  // The Ethernet report must first show a complete teardown; otherwise two carriers that both
  // failed, e.g. both "flows: 0", would compare equal.
  ASSERT_NE(ethernet.find("Complete;FINACKed;FINACKed"), std::string::npos) << ethernet;
  EXPECT_EQ(Report(cRadioTapQoS), ethernet);
  EXPECT_EQ(Report(cFourAddress), ethernet);
}
