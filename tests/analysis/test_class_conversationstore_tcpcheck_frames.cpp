// Frame intake of the analysis engine: captured frames (built byte by byte with their checksums)
// decoded by the parse master and taken into the connection analysis.
#include "analysis/class_conversationstore_tcpcheck.h"
#include "base/class_rawframe.h"
#include "tests/analysis/tcp_test_connection.h"
#include "tests/parser/frame_stack_builder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace fb;
using tcptest::kMs;
using tcptest::tStateColumns;

// MSS 1460, NOP, window scale 7, SACK permitted, two NOPs.
const tBytes kSYNOptions = {2, 4, 0x05, 0xB4, 1, 3, 3, 7, 4, 2, 1, 1};

// Hands frames to the engine as a loader would: frame numbers from 1, times from midday.
struct tFrameFeeder {
  tConversationTCPChecker &Engine;
  std::int64_t FrameNo = 0;

  // Builds a raw frame from the bytes and hands it to the engine. AtNs is split into whole
  // microseconds, added to a midday base of 12*3600*1000000 µs in TraceTicks, and leftover
  // nanoseconds in NanoTicks. For example, AtNs 1500250 gives TraceTicks 43200001500 and NanoTicks
  // 250. A CaptureSize of 0 means the whole frame was captured; a smaller value marks the frame as
  // cut short.
  void Feed(const tBytes &Bytes, std::int64_t AtNs, std::uint32_t Interface = 0,
            std::uint32_t CaptureSize = 0) {
    tTimingDetails T;
    T.AbsoluteTime = EncodeDateTime(2024, 3, 1);
    T.TraceTicks = 12LL * 3600 * 1000000 + AtNs / 1000;
    T.NanoTicks = static_cast<std::uint16_t>(AtNs % 1000);
    tWireDetails W;
    W.LinkType = 1;
    W.WireSize = static_cast<std::uint32_t>(Bytes.size());
    W.CaptureSize = CaptureSize ? CaptureSize : W.WireSize;
    W.InterfaceID = Interface;
    // FrameNo is never reset, so a second pass fed through the same feeder keeps numbering after
    // the first pass's frames.
    ++FrameNo;
    tFileFrameLocation L;
    L.FileIndex = 1;
    L.FileFrameIndex = FrameNo;
    // The first frame lands at offset 24 + 100*1 = 124, which the connection test checks as the
    // flow's first file location.
    L.FileOffset = 24 + 100 * FrameNo;
    // The frame refers to Bytes.data() rather than owning the bytes, so Bytes must stay alive
    // until AddFrame returns.
    const tRawFrame Frame(T, W, L, Bytes.data());
    Engine.AddFrame(Frame);
  }
};

// Builds an Ethernet/IPv4/TCP frame. The MAC order follows whether Src is kIPA, the payload is Len
// bytes of 0x61, and the window is 64240. FlagsFrag defaults to 0x4000, the don't-fragment bit, so
// IPHeaderValues can pass 0x0000 to clear it.
tBytes V4(tIP4 Src, tIP4 Dst, std::uint16_t Id, std::uint16_t SPort, std::uint16_t DPort,
          std::uint32_t Seq, std::uint32_t Ack, std::uint8_t Flags, std::size_t Len = 0,
          tBytes Options = {}, std::uint8_t TTL = 64, std::uint16_t FlagsFrag = 0x4000) {
  return tFrameBuilder()
      .Ethernet(Src == kIPA ? kMacB : kMacA, Src == kIPA ? kMacA : kMacB)
      .IPv4(Src, Dst, Id, FlagsFrag, TTL)
      .TCP(SPort, DPort, Seq, Ack, Flags, tBytes(Len, 0x61), std::move(Options), 64240)
      .Build();
}

// Each test starts the engine in its first pass.
class TCPCheckerFrames : public ::testing::Test {
protected:
  tConversationTCPChecker Engine;
  tFrameFeeder Feeder{Engine};
  void SetUp() override { Engine.PrepareNextPass(); }
  // Flow records a failure when the index has no flow but still returns columns of an empty state.
  // The lookups that follow then fail instead of crashing.
  tStateColumns Flow(std::int32_t Index) {
    const tTCPFlow *F = Engine.GetFlowByAbsoluteIndex(Index);
    EXPECT_NE(F, nullptr);
    return F ? tStateColumns(F->BasicState()) : tStateColumns(tTCPBasicConversationState{});
  }
  // A whole IPv4 connection 10.0.0.1:50000 -> 10.0.0.2:80 with 100 bytes from the client.
  std::vector<tBytes> Connection() {
    // Sequence numbers follow the bytes. The client's ISN is 1000, its 100 data bytes occupy
    // 1001..1100, and its FIN takes 1101, so the server acknowledges 1102. The server's ISN is
    // 5000 and its FIN takes 5001, so the last ACK carries 5002.
    return {V4(kIPA, kIPB, 1, 50000, 80, 1000, 0, SYN, 0, kSYNOptions),
            V4(kIPB, kIPA, 7, 80, 50000, 5000, 1001, SYN | ACK, 0, kSYNOptions),
            V4(kIPA, kIPB, 2, 50000, 80, 1001, 5001, ACK),
            V4(kIPA, kIPB, 3, 50000, 80, 1001, 5001, PSH | ACK, 100),
            V4(kIPB, kIPA, 8, 80, 50000, 5001, 1101, ACK),
            V4(kIPA, kIPB, 4, 50000, 80, 1101, 5001, FIN | ACK),
            V4(kIPB, kIPA, 9, 80, 50000, 5001, 1102, ACK),
            V4(kIPB, kIPA, 10, 80, 50000, 5001, 1102, FIN | ACK),
            V4(kIPA, kIPB, 5, 50000, 80, 1102, 5002, ACK)};
  }
};

TEST_F(TCPCheckerFrames, ConnectionFromCapturedFrames) {
  const std::vector<tBytes> Frames = Connection();
  for (std::size_t i = 0; i < Frames.size(); ++i)
    Feeder.Feed(Frames[i], static_cast<std::int64_t>(i) * kMs);
  // Ending the pass closes the open flows so they can be read by absolute index.
  Engine.PrepareNextPass();
  ASSERT_EQ(Engine.FlowCount(), 1);
  EXPECT_EQ(Flow(1).Line(), "Complete;FINACKed;FINACKed;None;;SPANClientServer;10.0.0.1;10.0.0.1;"
                            "true;1460;100;0;2000000;1;0;1;1;0;0;5;4;0;0;100;0;0;0;64;64;1460;"
                            "1460");
  const tTCPFlow *F = Engine.GetFlowByAbsoluteIndex(1);
  EXPECT_EQ(F->BasicState().FirstFrameFileLocation.FileFrameIndex, 1);
  EXPECT_EQ(F->BasicState().FirstFrameFileLocation.FileOffset, 124);
  EXPECT_EQ(F->BasicState().LastFrameFileLocation.FileFrameIndex, 9);
  EXPECT_EQ(F->SocketPair().Source.Port, 50000);
  EXPECT_EQ(F->FrameCount(1), 9u);

  // Pass 2 counts the frames per connection and changes nothing else.
  const std::string Before = Flow(1).Line();
  // The second pass feeds the same nine frames, all at time 0. Only the pass-2 frame count may
  // change, and the state line must match the one taken before.
  for (const tBytes &B : Frames) Feeder.Feed(B, 0);
  EXPECT_EQ(F->FrameCount(2), 9u);
  EXPECT_EQ(Flow(1).Line(), Before);
}

// UDP, an ARP frame (EtherType 0x0806) and an ICMP echo request (type 8) must create neither a
// flow nor a socket.
TEST_F(TCPCheckerFrames, FramesWithoutTCPLeaveNoTrace) {
  Feeder.Feed(tFrameBuilder().Ethernet().IPv4().UDP(5353, 5353, tBytes(20, 1)).Build(), 0);
  Feeder.Feed(tFrameBuilder().EthernetType(0x0806).Raw(tBytes(28, 0)).Build(), kMs);
  Feeder.Feed(tFrameBuilder().Ethernet().IPv4().ICMPv4(8, 0, 0x00010001, tBytes(16, 2)).Build(),
              2 * kMs);
  Engine.PrepareNextPass();
  EXPECT_EQ(Engine.FlowCount(), 0);
  EXPECT_EQ(Engine.SocketCount(), 0);
}

TEST_F(TCPCheckerFrames, VLANTagBelongsToTheAnchor) {
  const tBytes Tagged = tFrameBuilder()
                            .Ethernet()
                            .VLAN(100)
                            .IPv4(kIPA, kIPB, 1)
                            .TCP(50000, 80, 1000, 0, SYN, {}, kSYNOptions)
                            .Build();
  // The tagged SYN is filed under VLAN 100.
  Feeder.Feed(Tagged, 0);
  // The same SYN without the tag: another anchor, and inside the window, so not joined.
  Feeder.Feed(V4(kIPA, kIPB, 1, 50000, 80, 1000, 0, SYN, 0, kSYNOptions), kMs);
  Engine.PrepareNextPass();
  ASSERT_EQ(Engine.FlowCount(), 2);
  EXPECT_EQ(Engine.GetFlowByAbsoluteIndex(1)->VLANID(), 100);
  EXPECT_EQ(Engine.GetFlowByAbsoluteIndex(2)->VLANID(), 0);
}

TEST_F(TCPCheckerFrames, ChecksumVerdicts) {
  std::vector<tBytes> Frames = Connection();
  // The client's data segment with a wrong TCP checksum: counted as an error.
  Frames[3] = tFrameBuilder()
                  .Ethernet(kMacB, kMacA)
                  .IPv4(kIPA, kIPB, 3)
                  .TCP(50000, 80, 1001, 5001, PSH | ACK, tBytes(100, 0x61), {}, 64240)
                  .BadChecksum()
                  .Build();
  // The server's acknowledgement cut short by the capture, also with a wrong checksum: it cannot
  // be verified and is not counted.
  Frames[4] = tFrameBuilder()
                  .Ethernet(kMacA, kMacB)
                  .IPv4(kIPB, kIPA, 8)
                  .TCP(80, 50000, 5001, 1101, ACK, tBytes(10, 0x62), {}, 64240)
                  .BadChecksum()
                  .Build();
  // Frame 4 is declared as captured 6 bytes short of its wire size. Its wrong checksum therefore
  // cannot be checked and goes to ServerCRCUnknown, not to the server's error column.
  for (std::size_t i = 0; i < Frames.size(); ++i)
    Feeder.Feed(Frames[i], static_cast<std::int64_t>(i) * kMs, 0,
                i == 4 ? static_cast<std::uint32_t>(Frames[i].size() - 6) : 0);
  Engine.PrepareNextPass();
  const tStateColumns L = Flow(1);
  EXPECT_EQ(L["Client CRC errors"], "1");
  EXPECT_EQ(L["Server CRC errors"], "0");
  EXPECT_EQ(Engine.GetFlowByAbsoluteIndex(1)->BasicState().ServerCRCUnknown, 1);
  EXPECT_EQ(L["State Location"], "SPANClientServer");
}

TEST_F(TCPCheckerFrames, IPHeaderValues) {
  // No don't-fragment flag and a TTL of 5.
  Feeder.Feed(V4(kIPA, kIPB, 1, 50000, 80, 1000, 0, SYN, 0, kSYNOptions, 5, 0x0000), 0);
  Engine.PrepareNextPass();
  const tStateColumns L = Flow(1);
  EXPECT_EQ(L["Symptoms"], "tsIPAllowsFragmentation|tsIPLowTTL");
  EXPECT_EQ(L["Client TTL"], "5");
  EXPECT_EQ(Engine.GetFlowByAbsoluteIndex(1)->BasicState().SynIPID, 1);
}

TEST_F(TCPCheckerFrames, IPv6Connection) {
  auto Frame = [](bool FromClient, std::uint32_t Seq, std::uint32_t Ack, std::uint8_t Flags,
                  tBytes Options = {}) {
    return tFrameBuilder()
        .Ethernet()
        .IPv6(FromClient ? kIP6A : kIP6B, FromClient ? kIP6B : kIP6A, 60)
        .TCP(FromClient ? 50000 : 443, FromClient ? 443 : 50000, Seq, Ack, Flags, {},
             std::move(Options), 64240)
        .Build();
  };
  // The three-way handshake uses IPv6 with a hop limit of 60. Even without a don't-fragment flag,
  // the connection is still expected to show tsIPAllowsFragmentation.
  Feeder.Feed(Frame(true, 1000, 0, SYN, kSYNOptions), 0);
  Feeder.Feed(Frame(false, 5000, 1001, SYN | ACK, kSYNOptions), kMs);
  Feeder.Feed(Frame(true, 1001, 5001, ACK), 2 * kMs);
  Engine.PrepareNextPass();
  const tStateColumns L = Flow(1);
  EXPECT_EQ(L["Handshake State"], "Complete");
  EXPECT_EQ(L["Client IP"], "2001:db8::1");
  EXPECT_EQ(L["Symptoms"], "tsIPAllowsFragmentation");
  EXPECT_EQ(L["Client TTL"], "60");
  // Four hops from both sides and 1 ms to each: no side is next to the capture point.
  EXPECT_EQ(L["State Location"], "SPAN");
}

TEST_F(TCPCheckerFrames, TwoInterfacesOfAFullDuplexTap) {
  // Client frames arrive on interface 1 and server frames on interface 2.
  Feeder.Feed(V4(kIPA, kIPB, 1, 50000, 80, 1000, 0, SYN, 0, kSYNOptions), 0, 1);
  Feeder.Feed(V4(kIPB, kIPA, 7, 80, 50000, 3000000000u, 1001, SYN | ACK, 0, kSYNOptions), kMs, 2);
  // LastState is read in the middle of the pass, after only SYN and SYN-ACK. Even at that point
  // the two interfaces have already set the location to FDXTAP.
  const tTCPBasicConversationState S = Engine.LastState();
  EXPECT_EQ(S.LastClientInterfaceID, 1);
  EXPECT_EQ(S.LastServerInterfaceID, 2);
  EXPECT_EQ(S.Location, slFDXTAP);
  Feeder.Feed(V4(kIPA, kIPB, 2, 50000, 80, 1001, 3000000001u, ACK), 2 * kMs, 1);
  Engine.PrepareNextPass();
  ASSERT_EQ(Engine.FlowCount(), 1);
  EXPECT_EQ(Flow(1)["State Location"], "FDXTAPClientServer");
  EXPECT_EQ(Flow(1)["Handshake State"], "Complete");
}

TEST_F(TCPCheckerFrames, InnermostIPHeaderOfATunnelWins) {
  // TCP in IPv4 in IPv4: the connection is filed under the inner addresses.
  const tIP4 OuterA = {192, 168, 1, 1}, OuterB = {192, 168, 1, 2};
  // The outer IPv4 header uses the 192.168.1.x addresses. The flow must still be keyed by the
  // inner 10.0.0.x pair.
  Feeder.Feed(tFrameBuilder()
                  .Ethernet()
                  .IPv4(OuterA, OuterB, 77)
                  .IPv4(kIPA, kIPB, 1)
                  .TCP(50000, 80, 1000, 0, SYN, {}, kSYNOptions)
                  .Build(),
              0);
  Engine.PrepareNextPass();
  ASSERT_EQ(Engine.FlowCount(), 1);
  EXPECT_EQ(Flow(1)["Client IP"], "10.0.0.1");
  EXPECT_EQ(Engine.GetFlowByAbsoluteIndex(1)->SocketPair().Destination.IPAddress.ValueAsString(),
            "10.0.0.2");
}

TEST_F(TCPCheckerFrames, TCPHeaderQuotedInAnICMPErrorIsNoSegment) {
  Feeder.Feed(V4(kIPA, kIPB, 1, 50000, 80, 1000, 0, SYN, 0, kSYNOptions), 0);
  // Destination unreachable from a router, quoting the SYN.
  const tIP4 Router = {10, 0, 0, 254};
  // The ICMP destination-unreachable message quotes the SYN's IP and TCP headers. The quoted SYN
  // must not count as a second client packet, a second SYN or a symptom.
  Feeder.Feed(tFrameBuilder()
                  .Ethernet(kMacB, kMacA)
                  .IPv4(Router, kIPA, 99)
                  .ICMPv4(3, 3, 0)
                  .IPv4(kIPA, kIPB, 1)
                  .TCP(50000, 80, 1000, 0, SYN, {}, kSYNOptions)
                  .Build(),
              kMs);
  Engine.PrepareNextPass();
  ASSERT_EQ(Engine.FlowCount(), 1);
  const tStateColumns L = Flow(1);
  // Only the original SYN is counted. The router's ICMP frame is neither a client nor a server
  // packet of this flow.
  EXPECT_EQ(L["Client packet count"], "1");
  EXPECT_EQ(L["Server packet count"], "0");
  EXPECT_EQ(L["Symptoms"], "");
  EXPECT_EQ(L["SYN Packets Seen"], "1");
}

} // namespace
