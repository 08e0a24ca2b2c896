// Whole connections driven through the analysis engine with synthesized segments. The expected
// values were worked out by hand from the rules of the segment state machine; most tests check
// the report's state columns of the connection.
#include "analysis/class_conversationstore_tcpcheck.h"
#include "base/base_exceptions.h"
#include "tests/analysis/tcp_test_connection.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace tcptest;

namespace {

class TCPCheckerTest : public ::testing::Test {
protected:
  tConversationTCPChecker Engine;
  tTestConnection Conn{Engine};

  void SetUp() override { Engine.PrepareNextPass(); }
  void Finish() { Engine.PrepareNextPass(); }
  tStateColumns Flow(std::int32_t Index) {
    const tTCPFlow *F = Engine.GetFlowByAbsoluteIndex(Index);
    EXPECT_NE(F, nullptr) << "no flow " << Index;
    return F ? tStateColumns(F->BasicState()) : tStateColumns(tTCPBasicConversationState{});
  }
};

// The same segment seen again, with the IP identification, time and (when not 0) TTL given.
void Again(tTestConnection &C, tTCPSegment Seg, std::uint16_t IPID, std::int64_t AtNs,
           std::uint8_t TTL = 0) {
  Seg.IPDetails.Identification = IPID;
  Seg.FrameTimestamp = TimeAt(AtNs);
  if (TTL) Seg.IPDetails.TTL = TTL;
  C.Feed(Seg);
}

using tColumns = std::map<std::string, std::string>;

void ExpectColumns(const tStateColumns &Got, const tColumns &Want, const std::string &Case) {
  for (const auto &[name, value] : Want)
    EXPECT_EQ(Got[name], value) << Case << ": column \"" << name << "\" of " << Got.Line();
}

// ---------------------------------------------------------------------------------------------

TEST_F(TCPCheckerTest, CleanConnectionGivesTheFullReportLine) {
  Conn.Handshake();
  Conn.Send(true, kPSHACK, 100);
  Conn.Send(false, kACK);
  Conn.Send(false, kPSHACK, 200);
  Conn.Send(true, kACK);
  Conn.Teardown();
  Finish();

  ASSERT_EQ(Engine.FlowCount(), 1);
  EXPECT_EQ(Flow(1).Line(), "Complete;FINACKed;FINACKed;None;;SPANClientServer;10.0.0.1;10.0.0.1;"
                            "true;1460;100;0;2000000;1;0;1;1;0;0;6;5;0;0;100;200;0;0;64;64;1460;"
                            "1460");
  const tTCPFlow *F = Engine.GetFlowByAbsoluteIndex(1);
  EXPECT_EQ(F->FrameCount(1), 11u);
  EXPECT_EQ(F->BasicState().HandshakePackets, 3);
  EXPECT_EQ(F->BasicState().CaptureToServerns, 1 * kMs);
  EXPECT_EQ(F->BasicState().CaptureToClientns, 1 * kMs);
  EXPECT_EQ(F->BasicState().FirstFrameFileLocation.FileFrameIndex, 1);
  EXPECT_EQ(F->BasicState().LastFrameFileLocation.FileFrameIndex, 11);
  EXPECT_TRUE(F->BasicState().WasFinalized);
}

TEST_F(TCPCheckerTest, FramesOfPassTwoAreOnlyCounted) {
  std::vector<tTCPSegment> Segs;
  Segs.push_back(Conn.Send(true, kSYN));
  Segs.push_back(Conn.Send(false, kSYNACK));
  Segs.push_back(Conn.Send(true, kACK));
  Segs.push_back(Conn.Send(true, kPSHACK, 10));
  Finish();
  const std::string Before = Flow(1).Line();
  for (const auto &S : Segs) Conn.Feed(S);
  Conn.Feed(Conn.Make(true, kPSHACK, 10));
  const tTCPFlow *F = Engine.GetFlowByAbsoluteIndex(1);
  EXPECT_EQ(Flow(1).Line(), Before);
  EXPECT_EQ(F->FrameCount(1), 4u);
  EXPECT_EQ(F->FrameCount(2), 5u);
  EXPECT_EQ(Engine.FlowCount(), 1);
  EXPECT_EQ(Engine.CurrentPass(), 2);

  Engine.PrepareNextPass(); // pass 3: nothing else changes, frames are ignored
  EXPECT_EQ(Engine.CurrentPass(), 3);
  Conn.Feed(Segs[0]);
  EXPECT_EQ(F->FrameCount(2), 5u);
  EXPECT_EQ(Flow(1).Line(), Before);
}

TEST(TCPCheckerPasses, SegmentBeforeTheFirstPassIsRefused) {
  tConversationTCPChecker Engine;
  tTestConnection Conn(Engine);
  try {
    Conn.Send(true, kSYN);
    FAIL() << "no assertion";
  } catch (const EAssertionFailed &e) {
    EXPECT_EQ(std::string(e.what()).rfind("Invalid pass count (tConversationTCPChecker.AddFrame) "
                                          "(analysis/class_conversationstore_tcpcheck, line ",
                                          0),
              0u)
        << e.what();
  }
  EXPECT_EQ(Engine.FlowCount(), 0);
}

TEST(TCPCheckerPasses, ExternalManagerMustBeGiven) {
  try {
    tConversationTCPChecker Engine(nullptr);
    FAIL() << "no assertion";
  } catch (const EAssertionFailed &e) {
    EXPECT_NE(std::string(e.what()).find(
                  "Error: FlowManager not assigned (tConversationTCPChecker.create)"),
              std::string::npos);
  }
  tTCPConversationManager Manager;
  {
    tConversationTCPChecker Engine(&Manager);
    Engine.PrepareNextPass();
    tTestConnection Conn(Engine);
    Conn.Handshake();
    Engine.PrepareNextPass();
    EXPECT_EQ(Engine.FlowCount(), 1);
  }
  // The manager stays the caller's and keeps the connection.
  EXPECT_EQ(Manager.TotalFlowCount(), 1);
  EXPECT_EQ(Manager.GetFlowByAbsoluteIndex(1)->BasicState().Handshake, hsComplete);
}

// ---------------------------------------------------------------------------------------------
// Handshakes.

// One connection per case, each on an engine of its own; the state columns after finalisation.
struct tConnectionCase {
  std::string Name;
  std::function<void(tTestConnection &)> Run;
  tColumns Want;
};

void RunConnectionCases(const std::vector<tConnectionCase> &Cases) {
  for (const auto &Case : Cases) {
    tConversationTCPChecker E;
    E.PrepareNextPass();
    tTestConnection C(E);
    Case.Run(C);
    E.PrepareNextPass();
    ASSERT_EQ(E.FlowCount(), 1) << Case.Name;
    ExpectColumns(tStateColumns(E.GetFlowByAbsoluteIndex(1)->BasicState()), Case.Want, Case.Name);
  }
}

TEST(TCPCheckerHandshake, HandshakeVariants) {
  RunConnectionCases({
      {"SYN/ACK not captured",
       [](tTestConnection &C) {
         C.Send(true, kSYN);
         C.Make(false, kSYNACK);
         C.Send(true, kACK);
         C.Send(true, kPSHACK, 100);
       },
       {{"Handshake State", "Complete"}, {"Symptoms", "tsUnseenPacket"},
        {"Total Symptom Score", "25"}, {"Initial RTT (ns)", "2000000"},
        {"SYN Packets Seen", "1"}, {"Client packet count", "3"}, {"Server packet count", "0"},
        {"GapRatio", "100"}, {"State Location", "SPANClient"}, {"Common MSS", "0"},
        {"Server MSS", "0"}}},
      {"third packet not captured, client data completes",
       [](tTestConnection &C) {
         C.Send(true, kSYN);
         C.Send(false, kSYNACK);
         C.Make(true, kACK);
         C.Send(true, kPSHACK, 100);
       },
       {{"Handshake State", "Complete"}, {"Symptoms", "tsThirdAckWithPayload"},
        {"Initial RTT (ns)", "3000000"}, {"Client packet count", "2"},
        {"Server packet count", "1"}, {"GapRatio", "100"}}},
      {"third packet and first data not captured",
       [](tTestConnection &C) {
         C.Send(true, kSYN);
         C.Send(false, kSYNACK);
         C.Make(true, kACK);
         C.Make(true, kPSHACK, 100);
         C.Send(true, kPSHACK, 100);
       },
       {{"Handshake State", "Complete"},
        {"Symptoms", "tsThirdAckWithPayload|tsHandshakeCompleteDetermined"},
        {"Initial RTT (ns)", "0"}, {"GapRatio", "50"}}},
      {"SYN retransmitted",
       [](tTestConnection &C) {
         const tTCPSegment Syn = C.Send(true, kSYN);
         Again(C, Syn, 150, kSec);
         C.NowNs = kSec + kMs;
         C.Send(false, kSYNACK);
         C.Send(true, kACK);
       },
       {{"Handshake State", "Complete"}, {"Symptoms", "tsSYNRetransmit|tsCumbersomeHandshake"},
        {"Total Symptom Score", "20"}, {"SYN Packets Seen", "2"},
        {"Initial RTT (ns)", "2000000"}, {"Client packet count", "3"},
        {"Server packet count", "1"}, {"GapRatio", "67"}}},
      {"SYN captured twice",
       [](tTestConnection &C) {
         const tTCPSegment Syn = C.Send(true, kSYN);
         Again(C, Syn, Syn.IPDetails.Identification, 5000);
         C.Send(false, kSYNACK);
         C.Send(true, kACK);
       },
       {{"Handshake State", "Complete"}, {"Symptoms", "tsFrameDuplicate"},
        {"Total Symptom Score", "1"}, {"SYN Packets Seen", "1"},
        {"Client discarded packets", "1"}, {"Client packet count", "3"},
        {"Initial RTT (ns)", "2000000"}}},
      {"SYN captured twice, once behind a router",
       [](tTestConnection &C) {
         const tTCPSegment Syn = C.Send(true, kSYN);
         Again(C, Syn, Syn.IPDetails.Identification, 5000, 63);
         C.Send(false, kSYNACK);
         C.Send(true, kACK);
       },
       {{"Symptoms", "tsRoutingDuplicate|tsMultiClientTTL"}, {"Total Symptom Score", "11"},
        {"Client discarded packets", "1"}, {"Client TTL", "64"}}},
      {"SYN/ACK retransmitted",
       [](tTestConnection &C) {
         C.Send(true, kSYN);
         const tTCPSegment SynAck = C.Send(false, kSYNACK);
         Again(C, SynAck, 150, kSec);
         C.NowNs = kSec + kMs;
         C.Send(true, kACK);
       },
       {{"Handshake State", "Complete"},
        {"Symptoms", "tsSYNACKRetransmit|tsCumbersomeHandshake"},
        {"Initial RTT (ns)", "1001000000"}, {"Server packet count", "2"}, {"GapRatio", "67"}}},
      {"SYN/ACK acknowledging another sequence",
       [](tTestConnection &C) {
         C.Send(true, kSYN);
         tTCPSegment SynAck = C.Make(false, kSYNACK);
         SynAck.TCP.AcknowledgeNumber = tTCPSequence(7777u);
         C.Feed(SynAck);
       },
       {{"Handshake State", "SYNSent"}, {"Symptoms", "tsSYNACKNotMatchingSYN"},
        {"Server packet count", "1"}, {"Server MSS", "1460"}}},
      {"capture starts with the SYN/ACK",
       [](tTestConnection &C) {
         C.Make(true, kSYN);
         C.Send(false, kSYNACK);
         C.Send(true, kACK);
       },
       {{"Handshake State", "Complete"}, {"Symptoms", "tsUnseenPacket"},
        {"Client IP", "10.0.0.1"}, {"First IP seen", "10.0.0.2"}, {"Client determined", "true"},
        {"SYN Packets Seen", "0"}, {"Initial RTT (ns)", "0"}, {"Client packet count", "1"},
        {"Server packet count", "1"}, {"Server MSS", "1460"}, {"Client MSS", "0"}}},
      {"capture starts with server data (port rule)",
       [](tTestConnection &C) {
         C.Client.Seq = 1001;
         C.Server.Seq = 5001;
         C.Send(false, kPSHACK, 100);
         C.Send(true, kACK);
       },
       {{"Handshake State", "None"}, {"Symptoms", ""}, {"Client IP", "10.0.0.1"},
        {"First IP seen", "10.0.0.2"}, {"Client determined", "false"},
        {"Client packet count", "1"}, {"Server packet count", "1"},
        {"Server segment bytes", "100"}, {"GapRatio", "100"}}},
      {"simultaneous open",
       [](tTestConnection &C) {
         C.Send(true, kSYN);
         C.Send(false, kSYN);
         C.Client.Seq = 1000;
         C.Send(true, kSYNACK);
         C.Server.Seq = 5000;
         C.Send(false, kSYNACK);
         C.Send(true, kACK);
         C.Send(false, kACK);
       },
       {{"Handshake State", "Complete"}, {"Symptoms", "tsCumbersomeHandshake"},
        {"SYN Packets Seen", "2"}, {"Initial RTT (ns)", "4000000"},
        {"Client packet count", "3"}, {"Server packet count", "3"}, {"Server MSS", "0"},
        {"GapRatio", "60"}}},
      {"SYN from the side taken as server exchanges the roles",
       [](tTestConnection &C) {
         // The first segment (port rule: 50000 is the client) is data from 10.0.0.1; then
         // 10.0.0.2 opens with a SYN and becomes the client.
         C.Send(true, kPSHACK, 10);
         C.Send(false, kSYN);
       },
       {{"Handshake State", "SYNSent"}, {"Symptoms", "tsHandshakeOutOfOrder"},
        {"Client IP", "10.0.0.2"}, {"First IP seen", "10.0.0.1"}, {"Client determined", "true"},
        {"Client packet count", "1"}, {"Server packet count", "1"},
        {"Server segment bytes", "10"}, {"Client segment bytes", "0"}, {"SYN Packets Seen", "1"}}},
  });
}

} // namespace
