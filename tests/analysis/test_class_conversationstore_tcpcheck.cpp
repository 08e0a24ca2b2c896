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

// Fixture for the tests that drive one engine through one connection. SetUp opens the first pass,
// so every segment a test body feeds counts as a pass-1 frame. Finish opens the next pass, and the
// tests read the finalised state columns only after it.
class TCPCheckerTest : public ::testing::Test {
protected:
  // Declared before Conn, so it is constructed first; Conn keeps a reference to it and would
  // otherwise bind to an engine not yet built.
  tConversationTCPChecker Engine;
  tTestConnection Conn{Engine};

  // Without this first PrepareNextPass, AddSegment raises an assertion and no flow is made (see
  // SegmentBeforeTheFirstPassIsRefused).
  void SetUp() override { Engine.PrepareNextPass(); }
  // Ends pass 1. After it the tests expect WasFinalized and the derived columns (gap ratio,
  // location, symptom totals) to be set.
  void Finish() { Engine.PrepareNextPass(); }
  // Flow indexes start at 1; every call in this file passes 1 for the first connection an engine
  // made, 2 for the second, and so on.
  tStateColumns Flow(std::int32_t Index) {
    const tTCPFlow *F = Engine.GetFlowByAbsoluteIndex(Index);
    // EXPECT rather than ASSERT, so a missing flow is reported and the test goes on.
    EXPECT_NE(F, nullptr) << "no flow " << Index;
    // With no flow, the columns of an empty record are returned instead of dereferencing null, so
    // every later column check fails with a readable line.
    return F ? tStateColumns(F->BasicState()) : tStateColumns(tTCPBasicConversationState{});
  }
};

// The same segment seen again, with the IP identification, time and (when not 0) TTL given.
void Again(tTestConnection &C, tTCPSegment Seg, std::uint16_t IPID, std::int64_t AtNs,
           std::uint8_t TTL = 0) {
  // Seg is taken by value, so the caller's segment keeps its own identification and time. The same
  // identification as the first copy plays a capture duplicate in the cases below; a different one
  // plays a retransmission.
  Seg.IPDetails.Identification = IPID;
  // The time is absolute and C.NowNs is not moved, so the next Make continues on the timeline the
  // caller set rather than after this copy.
  Seg.FrameTimestamp = TimeAt(AtNs);
  // A TTL of 0 means keep the segment's own TTL; another value plays the copy that crossed a
  // router on the way to the capture.
  if (TTL) Seg.IPDetails.TTL = TTL;
  // Feed bypasses Make, so no endpoint's sequence number, IP id, timestamp value or frame counter
  // moves, and the copy keeps the frame location of the first.
  C.Feed(Seg);
}

using tColumns = std::map<std::string, std::string>;

// Only the columns named in Want are compared. A mistyped name reads "<no column ...>" from
// tStateColumns and fails with the whole report line and the case name in the message.
void ExpectColumns(const tStateColumns &Got, const tColumns &Want, const std::string &Case) {
  for (const auto &[name, value] : Want)
    EXPECT_EQ(Got[name], value) << Case << ": column \"" << name << "\" of " << Got.Line();
}

// ---------------------------------------------------------------------------------------------

TEST_F(TCPCheckerTest, CleanConnectionGivesTheFullReportLine) {
  // With the 1 ms step, the SYN is at 0 ms, the SYN/ACK at 1 ms and the third ACK at 2 ms. This
  // gives the 2 ms initial RTT in the line and the 1 ms capture-to-server and capture-to-client
  // values checked below.
  Conn.Handshake();
  // The client's first data starts at 1001, one past its ISN of 1000, because Make counts the SYN
  // as one sequence number.
  Conn.Send(true, kPSHACK, 100);
  Conn.Send(false, kACK);
  Conn.Send(false, kPSHACK, 200);
  Conn.Send(true, kACK);
  // Three handshake segments, four of data and acknowledgement and four of teardown make the 11
  // frames expected below. The client sent 6 of them and the server 5, the counts in the line.
  Conn.Teardown();
  Finish();

  ASSERT_EQ(Engine.FlowCount(), 1);
  // The whole line in the column order of ConversationStateCSVHeader; any change to a column's
  // format or order shows up here first.
  EXPECT_EQ(Flow(1).Line(), "Complete;FINACKed;FINACKed;None;;SPANClientServer;10.0.0.1;10.0.0.1;"
                            "true;1460;100;0;2000000;1;0;1;1;0;0;6;5;0;0;100;200;0;0;64;64;1460;"
                            "1460");
  const tTCPFlow *F = Engine.GetFlowByAbsoluteIndex(1);
  // FrameCount takes the pass number; all 11 frames were fed in pass 1.
  EXPECT_EQ(F->FrameCount(1), 11u);
  EXPECT_EQ(F->BasicState().HandshakePackets, 3);
  // SYN at 0 ms to SYN/ACK at 1 ms.
  EXPECT_EQ(F->BasicState().CaptureToServerns, 1 * kMs);
  // SYN/ACK at 1 ms to third ACK at 2 ms.
  EXPECT_EQ(F->BasicState().CaptureToClientns, 1 * kMs);
  EXPECT_EQ(F->BasicState().FirstFrameFileLocation.FileFrameIndex, 1);
  EXPECT_EQ(F->BasicState().LastFrameFileLocation.FileFrameIndex, 11);
  EXPECT_TRUE(F->BasicState().WasFinalized);
}

TEST_F(TCPCheckerTest, ConnectionBetweenTwoSocketsOfOneHost) {
  // Both sides share the address: the client is told apart by its port.
  Conn.Client.Address = Conn.Server.Address = "127.0.0.1";
  Conn.Handshake();
  Conn.Send(true, kPSHACK, 100);
  Conn.Send(false, kACK);
  Conn.Send(false, kPSHACK, 200);
  Conn.Send(true, kACK);
  Conn.Teardown();
  Finish();
  ASSERT_EQ(Engine.FlowCount(), 1);
  // The same line as the previous test with the shared address in both address columns: an address
  // shared by both sides changes neither the roles nor any counter.
  EXPECT_EQ(Flow(1).Line(), "Complete;FINACKed;FINACKed;None;;SPANClientServer;127.0.0.1;127.0.0.1;"
                            "true;1460;100;0;2000000;1;0;1;1;0;0;6;5;0;0;100;200;0;0;64;64;1460;"
                            "1460");
}

TEST_F(TCPCheckerTest, RolesExchangedBetweenTwoSocketsOfOneHost) {
  // The first segment (data from port 2000 to 3000, which the port rule leaves undecided) makes
  // its sender the client; the SYN from port 3000 then makes 3000 the client.
  Conn.Client.Address = Conn.Server.Address = "127.0.0.1";
  // Neither port is one the port rule takes as a server, so the first segment alone decides the
  // roles (see the comment above).
  Conn.Client.Port = 3000;
  Conn.Server.Port = 2000;
  // Server data first: at this point the flow takes its sender, port 2000, as the client.
  Conn.Send(false, kPSHACK, 10);
  // The SYN from port 3000 exchanges the roles. The data counted before then belongs to the
  // server, which gives Server segment bytes 10 and two packets on each side.
  Conn.Send(true, kSYN);
  Conn.Send(false, kSYNACK);
  Conn.Send(true, kACK);
  Finish();
  ExpectColumns(Flow(1),
                {{"Handshake State", "Complete"}, {"Symptoms", "tsHandshakeOutOfOrder|tsCumbersomeHandshake"},
                 {"Client packet count", "2"}, {"Server packet count", "2"},
                 {"Server segment bytes", "10"}, {"Client segment bytes", "0"}},
                "loopback role exchange");
}

TEST_F(TCPCheckerTest, FramesOfPassTwoAreOnlyCounted) {
  // Kept so that pass 2 can be fed the very same segments with their frame locations.
  std::vector<tTCPSegment> Segs;
  Segs.push_back(Conn.Send(true, kSYN));
  Segs.push_back(Conn.Send(false, kSYNACK));
  Segs.push_back(Conn.Send(true, kACK));
  Segs.push_back(Conn.Send(true, kPSHACK, 10));
  // Finish opens pass 2; Before is the finalised line.
  Finish();
  const std::string Before = Flow(1).Line();
  // In pass 2 the known frames are only counted; the state line must not change.
  for (const auto &S : Segs) Conn.Feed(S);
  // A fresh segment pass 1 never saw is counted too: 4 replayed plus 1 new make the 5 frames
  // expected in pass 2.
  Conn.Feed(Conn.Make(true, kPSHACK, 10));
  tTestConnection Unknown(Engine); // a connection pass 1 never saw is not counted
  Unknown.Client.Port = 40000;
  // In pass 1 this SYN on port 40000 would make a second flow; in pass 2 the flow count is
  // expected to stay 1.
  Unknown.Send(true, kSYN);
  const tTCPFlow *F = Engine.GetFlowByAbsoluteIndex(1);
  EXPECT_EQ(Flow(1).Line(), Before);
  // Pass 1 still holds its own 4 frames after pass 2 counted its own.
  EXPECT_EQ(F->FrameCount(1), 4u);
  EXPECT_EQ(F->FrameCount(2), 5u);
  EXPECT_EQ(Engine.FlowCount(), 1);
  EXPECT_EQ(Engine.CurrentPass(), 2);

  // Opens pass 3; PrepareNextPass is the only way the pass number moves.
  Engine.PrepareNextPass(); // pass 3: nothing else changes, frames are ignored
  EXPECT_EQ(Engine.CurrentPass(), 3);
  // A pass-3 frame leaves the pass-2 count at 5 and the state line unchanged.
  Conn.Feed(Segs[0]);
  EXPECT_EQ(F->FrameCount(2), 5u);
  EXPECT_EQ(Flow(1).Line(), Before);
}

// The pass-2 observer gets exactly the segments of the observed incarnation: by the place of
// their frames, also a reset after a zero window (which the sequence lookup misses) and not the
// segments of another incarnation of the same sockets.
TEST_F(TCPCheckerTest, PassTwoObserverGetsTheSegmentsOfTheObservedIncarnations) {
  // The segments of each incarnation, kept to replay them in pass 2 in the order they were first
  // fed.
  std::vector<tTCPSegment> first, second;
  // Sends a segment and records it in To, so each incarnation's list matches its frames one for
  // one.
  const auto send = [&](std::vector<tTCPSegment> &To, bool FromClient, const tTCPFlagSet &Flags, std::int32_t Len = 0) {
    To.push_back(Conn.Send(FromClient, Flags, Len));
  };
  send(first, true, kSYN);
  send(first, false, kSYNACK);
  send(first, true, kACK);
  send(first, true, kPSHACK, 100);
  // The server's next acknowledgement advertises a zero window, right before the client's reset.
  Conn.Server.Window = 0;
  send(first, false, kACK);
  // Per the comment above the test, the sequence lookup misses this reset; only the place of its
  // frame can tie it to the first flow.
  send(first, true, kRSTACK);
  // The same sockets again, a second later, with a new initial sequence number.
  Conn.NowNs += kSec;
  // Moves the client's new ISN a million numbers past where the first incarnation stopped, so the
  // new SYN opens a second flow (the ASSERT below expects two).
  Conn.Client.Seq += 1000000;
  // The second incarnation's SYN/ACK gets the normal window again.
  Conn.Server.Window = 64240;
  send(second, true, kSYN);
  send(second, false, kSYNACK);
  send(second, true, kACK);
  send(second, true, kFINACK);
  Finish();
  ASSERT_EQ(Engine.FlowCount(), 2);
  const tTCPFlow *F1 = Engine.GetFlowByAbsoluteIndex(1), *F2 = Engine.GetFlowByAbsoluteIndex(2);

  // Each flow is observed on its own replay of all ten segments; pass 2 leaves the states
  // unchanged, so replaying twice is harmless.
  for (const tTCPFlow *observed : {F1, F2}) {
    std::vector<std::int64_t> frames;
    // Every callback must name the flow under observation; a segment handed on with another flow
    // fails here.
    Engine.ObserveSegments({observed}, [&](const tTCPSegment &Segment, const tTCPFlow &Flow) {
      EXPECT_EQ(&Flow, observed);
      frames.push_back(Segment.FrameLocation.FileFrameIndex);
    });
    std::vector<std::int64_t> expected;
    for (const auto *list : {&first, &second}) {
      for (const tTCPSegment &seg : *list) {
        Conn.Feed(seg);
        // The condition is true for F1 with the first list and for F2 with the second, so expected
        // holds exactly the observed incarnation's frame numbers in feed order.
        if ((observed == F1) == (list == &first)) expected.push_back(seg.FrameLocation.FileFrameIndex);
      }
    }
    // A frame missing, repeated or from the other incarnation shows up as a different vector.
    EXPECT_EQ(frames, expected) << (observed == F1 ? "first" : "second");
  }
  // Ended: nothing is handed on.
  Engine.ObserveSegments({}, nullptr);
  // The callbacks registered in the loop captured vectors that no longer exist; these feeds pass
  // only if nothing is handed to them.
  for (const tTCPSegment &seg : first) Conn.Feed(seg);
}

TEST(TCPCheckerPasses, SegmentBeforeTheFirstPassIsRefused) {
  // No PrepareNextPass is called, so the engine is still before its first pass.
  tConversationTCPChecker Engine;
  tTestConnection Conn(Engine);
  try {
    // AddSegment raises EAssertionFailed for the pass count.
    Conn.Send(true, kSYN);
    // Reached only when no exception came.
    FAIL() << "no assertion";
  } catch (const EAssertionFailed &e) {
    // rfind from position 0 tests the message's prefix; the line number that follows is left open.
    EXPECT_EQ(std::string(e.what()).rfind("Invalid pass count (tConversationTCPChecker.AddFrame) "
                                          "(analysis/class_conversationstore_tcpcheck, line ",
                                          0),
              0u)
        << e.what();
  }
  // The refused segment created no flow.
  EXPECT_EQ(Engine.FlowCount(), 0);
}

TEST(TCPCheckerPasses, LastStateFollowsTheMostRecentSegment) {
  tConversationTCPChecker E;
  E.PrepareNextPass();
  // The two connections differ only in the client port, so they make two flows.
  tTestConnection A(E), B(E);
  B.Client.Port = 50001;
  A.Send(true, kSYN);
  B.Send(true, kSYN);
  // B's SYN was fed last, so LastState is flow 2's.
  EXPECT_EQ(E.LastState().GUID, E.GetFlowByAbsoluteIndex(2)->BasicState().GUID);
  A.Send(false, kSYNACK);
  // A's SYN/ACK makes flow 1 the last: its handshake is half open and it has two packets, the SYN
  // and the SYN/ACK.
  EXPECT_EQ(E.LastState().GUID, E.GetFlowByAbsoluteIndex(1)->BasicState().GUID);
  EXPECT_EQ(E.LastState().Handshake, hsHalfOpen);
  EXPECT_EQ(E.LastState().TotalPackets, 2);
  // Still in pass 1: the state has not been finalised.
  EXPECT_FALSE(E.LastState().WasFinalized);
  // Ends pass 1 and finalises both flows.
  E.PrepareNextPass();
  // After finalisation: the finalised state of the last connection created.
  EXPECT_EQ(E.LastState().GUID, E.GetFlowByAbsoluteIndex(2)->BasicState().GUID);
  EXPECT_TRUE(E.LastState().WasFinalized);
}

TEST(TCPCheckerPasses, ExternalManagerMustBeGiven) {
  try {
    // A null manager is refused in the constructor, before any pass.
    tConversationTCPChecker Engine(nullptr);
    FAIL() << "no assertion";
  } catch (const EAssertionFailed &e) {
    EXPECT_NE(std::string(e.what()).find(
                  "Error: FlowManager not assigned (tConversationTCPChecker.create)"),
              std::string::npos);
  }
  // The caller's manager outlives the engine built on it in the block below.
  tTCPConversationManager Manager;
  {
    // The engine keeps its flows in Manager; the block destroys the engine before the checks that
    // follow.
    tConversationTCPChecker Engine(&Manager);
    Engine.PrepareNextPass();
    tTestConnection Conn(Engine);
    Conn.Handshake();
    Engine.PrepareNextPass();
    // The engine reports the flow it put in the caller's manager.
    EXPECT_EQ(Engine.FlowCount(), 1);
  }
  // The manager stays the caller's and keeps the connection.
  EXPECT_EQ(Manager.TotalFlowCount(), 1);
  // The flow in the manager keeps its finalised handshake state after the engine is gone.
  EXPECT_EQ(Manager.GetFlowByAbsoluteIndex(1)->BasicState().Handshake, hsComplete);
}

// ---------------------------------------------------------------------------------------------
// Handshakes.

// One connection per case, each on an engine of its own; the state columns after finalisation.
struct tConnectionCase {
  // Printed with every failed expectation of the case.
  std::string Name;
  // Plays the connection's segments on a tTestConnection bound to the case's own engine.
  std::function<void(tTestConnection &)> Run;
  // Only these columns are checked, by their header names.
  tColumns Want;
};

// Each case gets a fresh engine, so its only connection is flow 1 and no sockets or statistics
// carry over from the case before.
void RunConnectionCases(const std::vector<tConnectionCase> &Cases) {
  for (const auto &Case : Cases) {
    tConversationTCPChecker E;
    E.PrepareNextPass();
    tTestConnection C(E);
    Case.Run(C);
    // Ends pass 1, so the columns read are the finalised ones.
    E.PrepareNextPass();
    // An ASSERT in a void function returns from it: a case with another flow count stops the
    // remaining cases of the list.
    ASSERT_EQ(E.FlowCount(), 1) << Case.Name;
    ExpectColumns(tStateColumns(E.GetFlowByAbsoluteIndex(1)->BasicState()), Case.Want, Case.Name);
  }
}

TEST(TCPCheckerHandshake, HandshakeVariants) {
  RunConnectionCases({
      {"SYN/ACK not captured",
       [](tTestConnection &C) {
         // The SYN at 0 ms.
         C.Send(true, kSYN);
         // Make without Feed: the server's sequence and the clock move (the SYN/ACK would be at 1
         // ms) but the engine never sees the segment.
         C.Make(false, kSYNACK);
         // The third ACK at 2 ms still acknowledges the server's ISN plus one, so the handshake
         // completes with an unseen packet and an initial RTT of 2 ms from the SYN.
         C.Send(true, kACK);
         // No server segment at all: Server packet count 0, Server and Common MSS 0, and a
         // location of SPANClient.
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
         // The third ACK, at 2 ms, is never fed.
         C.Make(true, kACK);
         // The data at 3 ms completes the handshake, which gives the 3 ms initial RTT and the
         // ThirdAckWithPayload symptom.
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
         // The first data is lost too, so the data at 4 ms starts at 1101 where the engine expects
         // 1001; the expected gap ratio 50 and initial RTT 0 follow from this.
         C.Make(true, kPSHACK, 100);
         C.Send(true, kPSHACK, 100);
       },
       {{"Handshake State", "Complete"},
        {"Symptoms", "tsThirdAckWithPayload|tsHandshakeCompleteDetermined"},
        {"Initial RTT (ns)", "0"}, {"GapRatio", "50"}}},
      {"SYN retransmitted",
       [](tTestConnection &C) {
         const tTCPSegment Syn = C.Send(true, kSYN);
         // The SYN again at 1 s with IP id 150 instead of 100: the changed identification makes it
         // a retransmission (compare "SYN captured twice").
         Again(C, Syn, 150, kSec);
         // The SYN/ACK and the ACK come at 1.001 s and 1.002 s. The expected RTT of 2 ms is 1.002
         // s less 1.000 s, so it runs from the repeated SYN.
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
         // The same identification 5 µs later: a capture duplicate. It is discarded (Client
         // discarded packets 1) but still counted among the 3 client packets; SYN Packets Seen
         // stays 1.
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
         // Same identification and time as the previous case but TTL 63: a duplicate that crossed
         // a router. The Client TTL column keeps the first value, 64.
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
         // The SYN/ACK again at 1 s with a new identification.
         Again(C, SynAck, 150, kSec);
         C.NowNs = kSec + kMs;
         // The ACK at 1.001 s. The expected initial RTT, 1,001,000,000 ns, runs from the SYN at 0
         // to this ACK.
         C.Send(true, kACK);
       },
       {{"Handshake State", "Complete"},
        {"Symptoms", "tsSYNACKRetransmit|tsCumbersomeHandshake"},
        {"Initial RTT (ns)", "1001000000"}, {"Server packet count", "2"}, {"GapRatio", "67"}}},
      {"SYN/ACK acknowledging another sequence",
       [](tTestConnection &C) {
         C.Send(true, kSYN);
         tTCPSegment SynAck = C.Make(false, kSYNACK);
         // Acknowledges 7777 instead of 1001, one past the client's ISN; the handshake stays
         // SYNSent although the server's MSS is still read.
         SynAck.TCP.AcknowledgeNumber = tTCPSequence(7777u);
         C.Feed(SynAck);
       },
       {{"Handshake State", "SYNSent"}, {"Symptoms", "tsSYNACKNotMatchingSYN"},
        {"Server packet count", "1"}, {"Server MSS", "1460"}}},
      {"capture starts with the SYN/ACK",
       [](tTestConnection &C) {
         // The SYN is lost, so the SYN/ACK is the first segment seen: First IP seen is the
         // server's, but the SYN/ACK's direction still names the client.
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
         // Both sides start one past their default ISNs, as if a handshake had happened before the
         // capture.
         C.Client.Seq = 1001;
         C.Server.Seq = 5001;
         // Server data first, with no handshake: the port rule takes the side on port 50000 as the
         // client, which is why Client determined is false.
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
         // The server also opens with a SYN before any SYN/ACK.
         C.Send(false, kSYN);
         // Make left the client at 1001; setting 1000 again makes its SYN/ACK repeat its own ISN.
         C.Client.Seq = 1000;
         C.Send(true, kSYNACK);
         // The same for the server's SYN/ACK.
         C.Server.Seq = 5000;
         C.Send(false, kSYNACK);
         // The segments come at 0 to 5 ms; the expected initial RTT of 4 ms ends at this ACK, sent
         // at 4 ms.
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
      {"ECN-setup SYN and SYN/ACK",
       [](tTestConnection &C) {
         // Make still sets isSYNPacket because ECN and CWR are removed before the test for other
         // flags; the expected symptoms are empty.
         C.Send(true, tTCPFlagSet{tcpSYN, tcpECN, tcpCWR});
         C.Send(false, tTCPFlagSet{tcpSYN, tcpACK, tcpECN});
         // The SYN/ACK's ACK flag keeps isSYNPacket false for it; the handshake completes as
         // without ECN.
         C.Send(true, kACK);
       },
       {{"Handshake State", "Complete"}, {"Symptoms", ""}, {"Initial RTT (ns)", "2000000"}}},
      {"SYN/ACK with a zero window",
       [](tTestConnection &C) {
         C.Send(true, kSYN);
         // Only the SYN/ACK and later server segments carry the zero window; the two symptoms add
         // up to a score of 100.
         C.Server.Window = 0;
         C.Send(false, kSYNACK);
       },
       {{"Handshake State", "HalfOpen"}, {"Symptoms", "tsZeroServerWindow|tsZeroWindowOnSYNACK"},
        {"Total Symptom Score", "100"}}},
      {"SYN/ACK with the minimum MSS",
       [](tTestConnection &C) {
         // The smaller of the two MSS values becomes the Common MSS: 536 against the client's
         // 1460.
         C.Server.MSS = 536;
         C.Handshake();
       },
       {{"Symptoms", "tsServerUsesMinMSS"}, {"Common MSS", "536"}, {"Client MSS", "1460"},
        {"Server MSS", "536"}}},
      {"SYN/ACK with a new server ISN",
       [](tTestConnection &C) {
         C.Send(true, kSYN);
         C.Send(false, kSYNACK);
         // The second SYN/ACK carries ISN 6000 instead of 5000, and the client's ACK acknowledges
         // 6001.
         C.Server.Seq = 6000;
         C.Send(false, kSYNACK);
         C.Send(true, kACK);
       },
       {{"Handshake State", "Complete"},
        {"Symptoms", "tsCumbersomeHandshake|tsSYNACKWithNewISN"}, {"Server packet count", "2"}}},
  });
}

TEST(TCPCheckerHandshake, FirstSegmentSymptoms) {
  RunConnectionCases({
      {"SYN with ISN 0, an acknowledgement number and TTL 5",
       [](tTestConnection &C) {
         // ISN 0.
         C.Client.Seq = 0;
         // TTL 5, below what the expectations treat as low.
         C.Client.TTL = 5;
         tTCPSegment Syn = C.Make(true, kSYN);
         // Make sets the acknowledgement to 0 when the ACK flag is absent; 77 plays a SYN that
         // carries one anyway.
         Syn.TCP.AcknowledgeNumber = tTCPSequence(77u);
         C.Feed(Syn);
       },
       {{"Handshake State", "SYNSent"}, {"Symptoms", "tsIPLowTTL|tsSYNwithNonZeroACKNo|tsZeroISN"},
        {"Total Symptom Score", "60"}, {"Client TTL", "5"}, {"State Location", "SPAN"}}},
      {"IPv6 SYN with MSS 1200",
       [](tTestConnection &C) {
         // Make gives IPv6 segments IP id 0 and no don't-fragment flag, so each IPv6 SYN here also
         // gets the fragmentation symptom.
         C.Client.Address = "2001:db8::1";
         C.Server.Address = "2001:db8::2";
         // For IPv6, 1200 is expected to be too low while 1220, in the next case, passes.
         C.Client.MSS = 1200;
         C.Send(true, kSYN);
       },
       {{"Symptoms", "tsIPAllowsFragmentation|tsClientMSSTooLow"}, {"Client IP", "2001:db8::1"},
        {"Client MSS", "1200"}}},
      {"IPv6 SYN with MSS 1220",
       [](tTestConnection &C) {
         C.Client.Address = "2001:db8::1";
         C.Server.Address = "2001:db8::2";
         C.Client.MSS = 1220;
         C.Send(true, kSYN);
       },
       {{"Symptoms", "tsIPAllowsFragmentation"}}},
      {"IPv4 SYN with MSS 536",
       [](tTestConnection &C) {
         // For IPv4 the minimum 536 gives its own symptom, while 500 below is too low.
         C.Client.MSS = 536;
         C.Send(true, kSYN);
       },
       {{"Symptoms", "tsClientUsesMinMSS"}}},
      {"IPv4 SYN with MSS 500",
       [](tTestConnection &C) {
         C.Client.MSS = 500;
         C.Send(true, kSYN);
       },
       {{"Symptoms", "tsClientMSSTooLow"}}},
      {"SYN without options",
       [](tTestConnection &C) {
         // MSS 0 makes Make leave the MSS option out.
         C.Client.MSS = 0;
         // A negative shift leaves the scale option out; SACK-permitted is still sent.
         C.Client.ScaleShift = -1;
         C.Send(true, kSYN);
       },
       {{"Symptoms", "tsNoClientMSSOption|tsNoClientScaleOption"}, {"Client MSS", "0"}}},
      {"SYN with payload",
       [](tTestConnection &C) { C.Send(true, kSYN, 20); },
       {{"Symptoms", "tsSYNFlagWithPayload"}, {"Client segment bytes", "20"}}},
      {"SYN that allows fragmentation",
       [](tTestConnection &C) {
         tTCPSegment Syn = C.Make(true, kSYN);
         // Clearing the IPv4 flags removes the don't-fragment flag Make set.
         Syn.IPDetails.Flags.clear();
         C.Feed(Syn);
       },
       {{"Symptoms", "tsIPAllowsFragmentation"}}},
      {"SYN with FIN is no handshake segment",
       [](tTestConnection &C) { C.Send(true, tTCPFlagSet{tcpSYN, tcpFIN}); },
       {{"Handshake State", "None"}, {"Teardown Client", "None"}, {"Symptoms", ""},
        {"Client determined", "false"}, {"Client packet count", "1"}}},
  });
}

TEST_F(TCPCheckerTest, ConnectionRefusedAndRetried) {
  Conn.Send(true, kSYN);
  // The reset carries sequence number 0.
  Conn.Server.Seq = 0;
  // The reset also advertises a zero window.
  Conn.Server.Window = 0;
  // RST/ACK acknowledging 1001: the server refuses the connection.
  Conn.Send(false, kRSTACK);
  // The retry comes a second later.
  Conn.NowNs = kSec;
  // Make moved the client to 1001; back to 1000, the second SYN repeats the ISN (the comment
  // below).
  Conn.Client.Seq = 1000;
  Conn.Send(true, kSYN); // the same ISN again: a retransmission
  Conn.Send(false, kRSTACK);
  Finish();
  ASSERT_EQ(Engine.FlowCount(), 1);
  // SYNReset with the server's resets: two SYNs, two resets and the SYNRetransmit symptom.
  EXPECT_EQ(Flow(1).Line(), "SYNReset;None;None;Server;tsSYNRetransmit;SPANClientServer;10.0.0.1;"
                            "10.0.0.1;true;0;0;10;0;2;2;0;0;0;2;2;2;0;0;0;0;0;0;64;64;1460;0");
}

TEST_F(TCPCheckerTest, RepeatedResetWithTheSameIdentificationIsADuplicate) {
  Conn.Send(true, kSYN);
  // The reset carries sequence number 0.
  Conn.Server.Seq = 0;
  const tTCPSegment Rst = Conn.Send(false, kRSTACK);
  // The same identification at 2 ms, after the reset at 1 ms: a duplicate. It raises the Server
  // RST count to 2 and counts as discarded, but SYN Reset count stays 1.
  Again(Conn, Rst, Rst.IPDetails.Identification, 2 * kMs);
  Finish();
  const tStateColumns L = Flow(1);
  ExpectColumns(L,
                {{"Handshake State", "SYNReset"}, {"Reset State", "Server"},
                 {"Symptoms", "tsFrameDuplicate"}, {"SYN Reset count", "1"},
                 {"Server RST count", "2"}, {"Server discarded packets", "1"},
                 {"Server packet count", "2"}},
                "duplicate reset");
}

// ---------------------------------------------------------------------------------------------
// Resets.

TEST(TCPCheckerResets, ResetVariants) {
  // Segments at 0 to 4 ms: the handshake, 100 bytes of client data at 3 ms and the server's ACK at
  // 4 ms. The cases below capture it by copy.
  auto DataExchange = [](tTestConnection &C) {
    C.Handshake();
    C.Send(true, kPSHACK, 100);
    C.Send(false, kACK);
  };
  RunConnectionCases({
      {"client aborts before any data",
       [](tTestConnection &C) {
         C.Handshake();
         // A reset right after the handshake, before any data: ClientAbort, scored 50.
         C.Send(true, kRSTACK);
       },
       {{"Reset State", "Client"}, {"Symptoms", "tsClientAbort"}, {"Client RST count", "1"},
        {"Total Symptom Score", "50"}}},
      {"server aborts before any data",
       [](tTestConnection &C) {
         C.Handshake();
         C.Send(false, kRSTACK);
       },
       {{"Reset State", "Server"}, {"Symptoms", "tsServerAbort"}, {"Server RST count", "1"}}},
      {"client resets after data",
       [=](tTestConnection &C) {
         DataExchange(C);
         // The same reset after data raises no symptom.
         C.Send(true, kRSTACK);
       },
       {{"Handshake State", "Complete"}, {"Reset State", "Client"}, {"Symptoms", ""}}},
      {"client reset with another TTL",
       [=](tTestConnection &C) {
         DataExchange(C);
         // TTL 50, where the client's segments carried 64: a ForgedReset and a MultiClientTTL; the
         // Client TTL column keeps 64.
         C.Client.TTL = 50;
         C.Send(true, kRSTACK);
       },
       {{"Reset State", "Client"}, {"Symptoms", "tsForgedReset|tsMultiClientTTL"},
        {"Client TTL", "64"}}},
      {"server reset with another TTL",
       [=](tTestConnection &C) {
         DataExchange(C);
         // The same for the server side.
         C.Server.TTL = 50;
         C.Send(false, kRSTACK);
       },
       {{"Reset State", "Server"}, {"Symptoms", "tsForgedReset|tsMultiServerTTL"}}},
      {"both sides reset",
       [=](tTestConnection &C) {
         DataExchange(C);
         C.Send(true, kRSTACK);
         // Resets from both sides give a Reset State of Both.
         C.Send(false, kRSTACK);
       },
       {{"Reset State", "Both"}, {"Symptoms", ""}, {"Client RST count", "1"},
        {"Server RST count", "1"}}},
      {"packets after a client reset",
       [=](tTestConnection &C) {
         DataExchange(C);
         C.Send(true, kRSTACK); // at 5 ms
         C.NowNs = 15 * kMs;
         C.Send(false, kPSHACK, 50); // 10 ms later: beyond the 1 ms to the server
         C.Send(true, kPSHACK, 10);  // the client itself goes on
       },
       {{"Reset State", "Client"}, {"Symptoms", "tsPacketsAfterReset|tsServerPacketsAfterRST"}}},
      {"server packet in flight when the client reset",
       [=](tTestConnection &C) {
         DataExchange(C);
         C.Send(true, kRSTACK);   // at 5 ms
         C.Send(false, kACK);     // 1 ms later, within 1 ms plus 5 per cent
       },
       {{"Reset State", "Client"}, {"Symptoms", ""}}},
      {"reset outside the window of the only incarnation",
       [=](tTestConnection &C) {
         DataExchange(C);
         // 100,000,000 past the expected sequence is far beyond the server's window of 64240
         // shifted left by 7, some 8.2 million.
         C.Client.Seq += 100000000;
         C.Send(true, kRSTACK);
       },
       {{"Reset State", "Client"}, {"Symptoms", "tsRSTOutOfWindow"}}},
      {"client resets a half-open handshake",
       [](tTestConnection &C) {
         C.Send(true, kSYN);
         C.Send(false, kSYNACK);
         // A reset after the SYN/ACK and before the third ACK: HalfOpenReset.
         C.Send(true, kRSTACK);
       },
       {{"Handshake State", "HalfOpenReset"}, {"Reset State", "Client"}, {"Symptoms", ""}}},
      {"handshake that fails on a wrong timestamp echo",
       [](tTestConnection &C) {
         // Timestamp options on every segment of both sides.
         C.Client.Timestamps = C.Server.Timestamps = true;
         C.Send(true, kSYN);
         tTCPSegment SynAck = C.Make(false, kSYNACK);
         // The SYN/ACK echoes 1234 instead of the client SYN's value of 5000.
         SynAck.TCP.Timestamp.tsecho = 1234;
         C.Feed(SynAck);
         // The client's reset after the bad echo gives HandshakeFailByTimestamp.
         C.Send(true, kRSTACK);
       },
       {{"Handshake State", "HalfOpenReset"},
        {"Symptoms", "tsTimestampValueMismatch|tsHandshakeFailByTimestamp"}}},
  });
}

// ---------------------------------------------------------------------------------------------
// Teardown.

TEST(TCPCheckerTeardown, TeardownVariants) {
  // Segments at 0 to 4 ms: the handshake, 100 bytes of client data at 3 ms and the server's ACK at
  // 4 ms.
  auto DataExchange = [](tTestConnection &C) {
    C.Handshake();
    C.Send(true, kPSHACK, 100);
    C.Send(false, kACK);
  };
  RunConnectionCases({
      {"FIN/ACK answering the client FIN does not acknowledge it",
       [=](tTestConnection &C) {
         DataExchange(C);
         // The client's FIN at 5 ms.
         C.Send(true, kFINACK);
         // Make sets the server's FIN/ACK to acknowledge everything the client sent, its FIN
         // included; still Teardown Client is expected to stay FINSeen.
         C.Send(false, kFINACK);
         // The client's ACK acknowledges the server's FIN, giving FINACKed for the server.
         C.Send(true, kACK);
       },
       {{"Teardown Client", "FINSeen"}, {"Teardown Server", "FINACKed"}, {"Symptoms", ""},
        {"Client FIN count", "1"}, {"Server FIN count", "1"}}},
      {"client closes 5 s after the handshake without data",
       [](tTestConnection &C) {
         C.Handshake();
         // A 5 s pause after the handshake, no data in either direction: ClientReceivedNoData.
         C.NowNs = 5 * kSec;
         C.Teardown();
       },
       {{"Symptoms", "tsClientReceivedNoData"}, {"Teardown Client", "FINACKed"},
        {"Teardown Server", "FINACKed"}}},
      {"client closes in the second of the handshake without data",
       [](tTestConnection &C) {
         C.Handshake();
         // The same close after 500 ms: a ClientAbort instead.
         C.NowNs = 500 * kMs;
         C.Teardown();
       },
       {{"Symptoms", "tsClientAbort"}}},
      {"server closes 5 s after the handshake without data",
       [](tTestConnection &C) {
         C.Handshake();
         C.NowNs = 5 * kSec;
         // The server closes first after 5 s: ClosedInactive.
         C.Send(false, kFINACK);
         C.Send(true, kACK);
         C.Send(true, kFINACK);
         C.Send(false, kACK);
       },
       {{"Symptoms", "tsClosedInactive"}}},
      {"server closes in the second of the handshake without data",
       [](tTestConnection &C) {
         C.Handshake();
         // The server closes right after the handshake: SocketRefused.
         C.Send(false, kFINACK);
         C.Send(true, kACK);
         C.Send(true, kFINACK);
         C.Send(false, kACK);
       },
       {{"Symptoms", "tsSocketRefused"}}},
      {"client FIN retransmitted",
       [=](tTestConnection &C) {
         DataExchange(C);
         const tTCPSegment Fin = C.Send(true, kFINACK);
         // The client's FIN, first at 5 ms, again at 200 ms with IP id 150: a retransmission.
         Again(C, Fin, 150, 200 * kMs);
         // The server answers after the retransmission, from 201 ms on.
         C.NowNs = 201 * kMs;
         C.Send(false, kACK);
         C.Send(false, kFINACK);
         C.Send(true, kACK);
       },
       {{"Symptoms", "tsClientFINRetransmit"}, {"Client FIN count", "2"},
        {"Teardown Client", "FINACKed"}}},
      {"client FIN captured twice",
       [=](tTestConnection &C) {
         DataExchange(C);
         const tTCPSegment Fin = C.Send(true, kFINACK);
         // The same identification 5 µs after the FIN at 5 ms: a duplicate, counted as a second
         // FIN and discarded.
         Again(C, Fin, Fin.IPDetails.Identification, 5 * kMs + 5000);
         C.Send(false, kACK);
         C.Send(false, kFINACK);
         C.Send(true, kACK);
       },
       {{"Symptoms", "tsFrameDuplicate"}, {"Client FIN count", "2"},
        {"Client discarded packets", "1"}}},
      {"IPv6: client FIN repeated 200 ms later is a retransmission",
       [=](tTestConnection &C) {
         C.Client.Address = "2001:db8::1";
         C.Server.Address = "2001:db8::2";
         DataExchange(C);
         const tTCPSegment Fin = C.Send(true, kFINACK);
         // IPv6 identifications are 0 on both copies, so only the time tells them apart: 200 ms
         // later counts as a retransmission.
         Again(C, Fin, 0, 200 * kMs);
       },
       {{"Symptoms", "tsIPAllowsFragmentation|tsClientFINRetransmit|tsOneSidedClientFIN"}}},
      {"IPv6: client FIN captured twice within microseconds",
       [=](tTestConnection &C) {
         C.Client.Address = "2001:db8::1";
         C.Server.Address = "2001:db8::2";
         DataExchange(C);
         const tTCPSegment Fin = C.Send(true, kFINACK);
         // 5 µs later, with the same identification 0, counts as a duplicate.
         Again(C, Fin, 0, 5 * kMs + 5000);
       },
       {{"Symptoms", "tsFrameDuplicate|tsIPAllowsFragmentation|tsOneSidedClientFIN"},
        {"Client discarded packets", "1"}}},
      {"client FIN repeated after it was acknowledged",
       [=](tTestConnection &C) {
         DataExchange(C);
         const tTCPSegment Fin = C.Send(true, kFINACK);
         // The server acknowledges the FIN before the copy comes.
         C.Send(false, kACK);
         // An already acknowledged FIN at 300 ms: SpuriousPacket besides the retransmission.
         Again(C, Fin, 150, 300 * kMs);
       },
       {{"Symptoms", "tsSpuriousPacket|tsClientFINRetransmit|tsOneSidedClientFIN"},
        {"Teardown Client", "FINACKed"}}},
      // The server's repeated FINs follow the same rules; a repeat is out of order when it is
      // earlier than the server's first FIN.
      {"server FIN retransmitted",
       [=](tTestConnection &C) {
         DataExchange(C);
         const tTCPSegment Fin = C.Send(false, kFINACK);
         // The server's FIN at 5 ms, again at 200 ms with a new identification.
         Again(C, Fin, 150, 200 * kMs);
         C.NowNs = 201 * kMs;
         C.Send(true, kACK);
         C.Send(true, kFINACK);
         C.Send(false, kACK);
       },
       {{"Symptoms", "tsServerFINRetransmit"}, {"Server FIN count", "2"},
        {"Teardown Server", "FINACKed"}}},
      {"server FIN captured twice",
       [=](tTestConnection &C) {
         DataExchange(C);
         const tTCPSegment Fin = C.Send(false, kFINACK);
         // The same identification 5 µs after the server's FIN: a duplicate.
         Again(C, Fin, Fin.IPDetails.Identification, 5 * kMs + 5000);
         C.Send(true, kACK);
         C.Send(true, kFINACK);
         C.Send(false, kACK);
       },
       {{"Symptoms", "tsFrameDuplicate"}, {"Server FIN count", "2"},
        {"Server discarded packets", "1"}}},
      {"server FIN repeated after it was acknowledged",
       [=](tTestConnection &C) {
         DataExchange(C);
         const tTCPSegment Fin = C.Send(false, kFINACK);
         C.Send(true, kACK);
         // The server's FIN repeated at 300 ms after the client acknowledged it.
         Again(C, Fin, 150, 300 * kMs);
       },
       {{"Symptoms", "tsSpuriousPacket|tsServerFINRetransmit|tsOneSidedServerFIN"},
        {"Teardown Server", "FINACKed"}}},
      {"server FIN repeated with an earlier time than the first",
       [=](tTestConnection &C) {
         DataExchange(C);
         const tTCPSegment Fin = C.Send(false, kFINACK);
         // 4 ms is before the first FIN at 5 ms: FrameOutOfOrder, and the server's teardown stays
         // FINSeen.
         Again(C, Fin, 150, 4 * kMs);
       },
       {{"Symptoms", "tsFrameOutOfOrder|tsServerFINRetransmit|tsOneSidedServerFIN"},
        {"Teardown Server", "FINSeen"}}},
      {"FIN without ACK",
       [=](tTestConnection &C) {
         DataExchange(C);
         // A FIN without the ACK flag; Make then sets the acknowledgement number to 0.
         C.Send(true, tTCPFlagSet{tcpFIN});
       },
       {{"Symptoms", "tsFINwithoutACKFlag|tsOneSidedClientFIN"},
        {"Teardown Client", "FINSeen"}}},
      {"FIN at an unexpected sequence",
       [=](tTestConnection &C) {
         DataExchange(C);
         // Skips 50 sequence numbers, so the FIN comes at an unexpected place and the gap lowers
         // the ratio to 80.
         C.Client.Seq += 50;
         C.Send(true, kFINACK);
       },
       {{"Symptoms", "tsFINSeqNoWrong|tsOneSidedClientFIN"}, {"GapRatio", "80"}}},
      {"only the server closes",
       [=](tTestConnection &C) {
         DataExchange(C);
         // Only the server closes, and the client acknowledges it.
         C.Send(false, kFINACK);
         C.Send(true, kACK);
       },
       {{"Symptoms", "tsOneSidedServerFIN"}, {"Teardown Server", "FINACKed"},
        {"Teardown Client", "None"}}},
      {"client FIN completes a half-open handshake",
       [](tTestConnection &C) {
         C.Send(true, kSYN);
         C.Send(false, kSYNACK);
         // The FIN at 2 ms stands in for the third ACK: the handshake completes with a 2 ms
         // initial RTT from the SYN.
         C.Send(true, kFINACK);
       },
       {{"Handshake State", "Complete"},
        {"Symptoms", "tsHalfOpenFIN|tsClientAbort|tsOneSidedClientFIN"},
        {"Initial RTT (ns)", "2000000"}}},
      // The FIN sets the handshake's third time before the idle time is taken, so the idle
      // time is 0 whatever the date (a time of 0 would give a 32-bit overflow after 2036).
      {"client FIN completes a half-open handshake in 2040",
       [](tTestConnection &C) {
         // Sixteen 365-day years of nanoseconds after the base time; the expectation is the same
         // as at the base time.
         C.NowNs = 16LL * 365 * 86400 * kSec;
         C.Send(true, kSYN);
         C.Send(false, kSYNACK);
         C.Send(true, kFINACK);
       },
       {{"Handshake State", "Complete"},
        {"Symptoms", "tsHalfOpenFIN|tsClientAbort|tsOneSidedClientFIN"}}},
      {"client FIN completes a half-open handshake 3 s after the SYN/ACK",
       [](tTestConnection &C) {
         C.Send(true, kSYN);
         C.Send(false, kSYNACK);
         // The FIN 3 s after the SYN/ACK at 1 ms; the symptoms are those of the case without the
         // pause.
         C.NowNs = 3 * kSec;
         C.Send(true, kFINACK);
       },
       {{"Handshake State", "Complete"},
        {"Symptoms", "tsHalfOpenFIN|tsClientAbort|tsOneSidedClientFIN"}}},
      {"acknowledgement of the handshake captured after the FIN",
       [](tTestConnection &C) {
         C.Send(true, kSYN);
         C.Send(false, kSYNACK);
         tTCPSegment Ack = C.Make(true, kACK); // IP id 101, sent before the FIN
         C.Send(true, kFINACK);               // IP id 102 at 3 ms
         // Fed after the FIN, with a time 0.1 ms after the FIN's 3 ms and a lower IP id:
         // HandshakeOutOfOrder.
         Ack.FrameTimestamp = TimeAt(3 * kMs + 100000);
         C.Feed(Ack);
       },
       {{"Handshake State", "Complete"},
        {"Symptoms", "tsHandshakeOutOfOrder|tsClientAbort|tsOneSidedClientFIN"}}},
  });
}

// ---------------------------------------------------------------------------------------------
// Per-direction accounting.

TEST(TCPCheckerAccounting, SegmentSymptoms) {
  // Segments at 0 to 3 ms: the handshake and 100 bytes of client data.
  auto DataExchange = [](tTestConnection &C) {
    C.Handshake();
    C.Send(true, kPSHACK, 100);
  };
  RunConnectionCases({
      {"server advertises a zero window",
       [=](tTestConnection &C) {
         DataExchange(C);
         C.Server.Window = 0;
         // The server's acknowledgement advertises a zero window.
         C.Send(false, kACK);
       },
       {{"Symptoms", "tsZeroServerWindow"}}},
      {"client advertises a zero window",
       [=](tTestConnection &C) {
         DataExchange(C);
         C.Send(false, kPSHACK, 100);
         C.Client.Window = 0;
         // The client's zero window, on its acknowledgement of 100 bytes of server data.
         C.Send(true, kACK);
       },
       {{"Symptoms", "tsZeroClientWindow"}}},
      {"a reset with window 0",
       [=](tTestConnection &C) {
         DataExchange(C);
         C.Server.Window = 0;
         // A zero window on a reset raises no window symptom.
         C.Send(false, kRSTACK);
       },
       {{"Symptoms", ""}, {"Reset State", "Server"}}},
      {"client TTL changes",
       [=](tTestConnection &C) {
         DataExchange(C);
         // TTL 63 after 64 on the earlier client segments; the Client TTL column keeps 64.
         C.Client.TTL = 63;
         C.Send(true, kPSHACK, 100);
       },
       {{"Symptoms", "tsMultiClientTTL"}, {"Client TTL", "64"}}},
      {"SACK blocks",
       [=](tTestConnection &C) {
         DataExchange(C);
         tTCPSegment Ack = C.Make(false, kACK);
         // Only the option's presence is set, with no edges filled in.
         Ack.TCP.TCPOptionsSet.include(tcpSACK);
         C.Feed(Ack);
       },
       {{"Symptoms", "tsSACKEdgesSeen"}}},
      {"urgent pointer without URG",
       [=](tTestConnection &C) {
         DataExchange(C);
         tTCPSegment Data = C.Make(true, kPSHACK, 10);
         // An urgent pointer with only PSH and ACK set.
         Data.TCP.UrgentPointer = 5;
         C.Feed(Data);
       },
       {{"Symptoms", "tsUrgentPointerWithoutFlag"}}},
      {"urgent pointer with URG",
       [=](tTestConnection &C) {
         DataExchange(C);
         // With URG set, the same pointer raises nothing.
         tTCPSegment Data = C.Make(true, tTCPFlagSet{tcpACK, tcpURG}, 10);
         Data.TCP.UrgentPointer = 5;
         C.Feed(Data);
       },
       {{"Symptoms", ""}}},
      {"segment longer than the common MSS",
       [=](tTestConnection &C) {
         DataExchange(C);
         // 2000 bytes exceed the Common MSS of 1460; the client segment bytes add up to 100 + 2000
         // = 2100.
         C.Send(true, kPSHACK, 2000);
       },
       {{"Symptoms", "tsSegmentExceedsMSS"}, {"Client segment bytes", "2100"}}},
      {"timestamps used throughout",
       [](tTestConnection &C) {
         C.Client.Timestamps = C.Server.Timestamps = true;
         C.Handshake();
         C.Send(true, kPSHACK, 100);
         C.Send(false, kACK);
         // Timestamps on every segment from the SYN on raise nothing, and the gap ratio stays 100.
         C.Teardown();
       },
       {{"Symptoms", ""}, {"GapRatio", "100"}}},
      {"client stops sending timestamps",
       [](tTestConnection &C) {
         C.Client.Timestamps = C.Server.Timestamps = true;
         C.Handshake();
         // The client drops the option after the handshake.
         C.Client.Timestamps = false;
         C.Send(true, kPSHACK, 100);
       },
       {{"Symptoms", "tsTimestampValueMissing"}}},
      {"third packet has a timestamp the SYN did not have",
       [](tTestConnection &C) {
         C.Send(true, kSYN);
         C.Send(false, kSYNACK);
         // The option appears first on the third packet.
         C.Client.Timestamps = true;
         C.Send(true, kACK);
       },
       {{"Handshake State", "Complete"}, {"Symptoms", "tsTimestampValueMissing"}}},
  });
}

// ---------------------------------------------------------------------------------------------
// Sequence continuity: gaps, retransmissions, keep-alives, duplicate ACKs, sequence wrap.

TEST(TCPCheckerSequence, SequenceContinuity) {
  RunConnectionCases({
      {"keep-alive without payload",
       [](tTestConnection &C) {
         C.Handshake();
         C.Send(true, kPSHACK, 100);
         C.Send(false, kACK);
         // One below the client's next sequence, with no payload: a keep-alive probe.
         C.Client.Seq -= 1;
         C.Send(true, kACK); // one below the next sequence, no payload
         // Restores the sequence the probe borrowed, so the next data is in order.
         C.Client.Seq += 1;
         C.Send(false, kACK);
         C.Send(true, kPSHACK, 100);
       },
       {{"Symptoms", ""}, {"GapRatio", "71"}, {"Client packet count", "5"}}},
      {"keep-alive with one byte",
       [](tTestConnection &C) {
         C.Handshake();
         C.Send(true, kPSHACK, 100);
         C.Send(false, kACK);
         C.Client.Seq -= 1;
         // One byte at one below the next sequence; Make then sets the client's sequence back to
         // where it was (one below plus one), and the byte counts: 100 + 1 + 100 = 201 bytes.
         C.Send(true, kACK, 1);
         C.Send(false, kACK);
         C.Send(true, kPSHACK, 100);
       },
       {{"Symptoms", ""}, {"GapRatio", "86"}, {"Client segment bytes", "201"}}},
      {"lost segment, triple duplicate ACK and retransmission",
       [](tTestConnection &C) {
         C.Handshake();
         C.Send(true, kPSHACK, 100);     // 1001
         // 1101, built but not captured.
         C.Make(true, kPSHACK, 100);     // 1101, not captured
         // 1201, where the engine expects 1101.
         C.Send(true, kPSHACK, 100);     // 1201: a gap
         for (int i = 0; i < 3; ++i) {
           tTCPSegment Dup = C.Make(false, kACK);
           // Each duplicate acknowledges the missing 1101.
           Dup.TCP.AcknowledgeNumber = tTCPSequence(1101u);
           C.Feed(Dup);
         }
         // The retransmission of the lost segment.
         C.Client.Seq = 1101;
         C.Send(true, kPSHACK, 100);     // the retransmission
         // Resumes after the highest data sent.
         C.Client.Seq = 1301;
         C.Send(true, kPSHACK, 100);
         // The uncaptured segment counts nowhere: 6 client packets (SYN, ACK, four data) with 400
         // bytes, and 5 server packets.
         C.Send(false, kACK);
       },
       {{"Symptoms", ""}, {"GapRatio", "70"}, {"Client packet count", "6"},
        {"Server packet count", "5"}, {"Client segment bytes", "400"}}},
      {"segments out of order",
       [](tTestConnection &C) {
         C.Handshake();
         const tTCPSegment First = C.Make(true, kPSHACK, 100);
         const tTCPSegment Second = C.Make(true, kPSHACK, 100);
         // The second segment first, then the first.
         C.Feed(Second);
         C.Feed(First);
         C.Send(true, kPSHACK, 100);
       },
       {{"Symptoms", ""}, {"GapRatio", "40"}}},
      {"expected sequence stays behind a zero window",
       [](tTestConnection &C) {
         C.Handshake();
         // The server's window closes.
         C.Server.Window = 0;
         C.Send(false, kACK);
         // The client sends 200 bytes into the closed window; the expected gap ratio is 80.
         C.Send(true, kPSHACK, 100);
         C.Send(true, kPSHACK, 100);
       },
       {{"Symptoms", "tsZeroServerWindow"}, {"GapRatio", "80"}}},
      {"sequence numbers wrap",
       [](tTestConnection &C) {
         // 256 below the 32-bit limit. The SYN takes one number, so the 0x200-byte segment starts
         // at 0xFFFFFF01 and ends past the wrap at 0x101.
         C.Client.Seq = 0xFFFFFF00u;
         C.Handshake();
         C.Send(true, kPSHACK, 0x200);
         C.Send(false, kACK);
         C.Send(true, kPSHACK, 100);
         C.Send(false, kACK);
         // 512 + 100 = 612 client segment bytes; the wrap raises only tstcpSequenceWrapped, scored
         // 5.
         C.Teardown();
       },
       {{"Symptoms", "tstcpSequenceWrapped"}, {"GapRatio", "100"},
        {"Teardown Client", "FINACKed"}, {"Teardown Server", "FINACKed"},
        {"Client segment bytes", "612"}, {"Total Symptom Score", "5"}}},
  });
}

// ---------------------------------------------------------------------------------------------
// Checksums and capture location.

TEST(TCPCheckerLocation, ChecksumsAndInterfaces) {
  // The client sends 5 segments (SYN, ACK, data, FIN, ACK) and the server 4 (SYN/ACK, two ACKs,
  // FIN/ACK), the CRC error counts expected below.
  auto Connection = [](tTestConnection &C) {
    C.Handshake();
    C.Send(true, kPSHACK, 100);
    C.Send(false, kACK);
    C.Teardown();
  };
  // The handshake with right checksums, then Wrong client segments with wrong ones.
  auto WrongClientChecksums = [](int Wrong) {
    // Wrong is captured by value, so each returned lambda keeps its own count.
    return [Wrong](tTestConnection &C) {
      C.Handshake();
      // After the handshake's two right client checksums.
      C.Client.CRCState = crcWrong;
      for (int i = 0; i < Wrong; ++i) C.Send(true, kPSHACK, 10);
    };
  };
  RunConnectionCases({
      {"client checksums wrong: capture on the client",
       [=](tTestConnection &C) {
         // Every client checksum wrong, 5 of 5: ClientLocal.
         C.Client.CRCState = crcWrong;
         Connection(C);
       },
       {{"State Location", "ClientLocal"}, {"Client CRC errors", "5"},
        {"Server CRC errors", "0"}}},
      {"server checksums wrong: capture on the server",
       [=](tTestConnection &C) {
         // Every server checksum wrong, 4 of 4: ServerLocal.
         C.Server.CRCState = crcWrong;
         Connection(C);
       },
       {{"State Location", "ServerLocal"}, {"Server CRC errors", "4"}}},
      {"one wrong client checksum out of five",
       [](tTestConnection &C) {
         C.Handshake();
         tTCPSegment Data = C.Make(true, kPSHACK, 100);
         // One wrong checksum out of the client's five leaves the location at SPANClientServer.
         Data.CRCState = crcWrong;
         C.Feed(Data);
         C.Send(false, kACK);
         C.Teardown();
       },
       {{"State Location", "SPANClientServer"}, {"Client CRC errors", "1"}}},
      // More than 90% of a side's verifiable checksums must be wrong: after the two right ones of
      // the handshake, 18 wrong make exactly 90%, 19 make more.
      {"exactly 90% of the client checksums wrong", WrongClientChecksums(18),
       {{"State Location", "SPANClientServer"}, {"Client CRC errors", "18"}}},
      {"just over 90% of the client checksums wrong", WrongClientChecksums(19),
       {{"State Location", "ClientLocal"}, {"Client CRC errors", "19"}}},
      {"frames cut short by the capture",
       [=](tTestConnection &C) {
         // Unverified checksums are counted as neither right nor wrong.
         C.Client.CRCState = C.Server.CRCState = crcUnverified;
         Connection(C);
       },
       {{"State Location", "SPANClientServer"}, {"Client CRC errors", "0"},
        {"Server CRC errors", "0"}}},
      {"full-duplex tap, both sides local",
       [=](tTestConnection &C) {
         // Each side on an interface of its own: a full-duplex tap.
         C.Client.InterfaceID = 1;
         C.Server.InterfaceID = 2;
         C.Server.Seq = 3000000000u;
         Connection(C);
       },
       {{"State Location", "FDXTAPClientServer"}, {"Client packet count", "5"},
        {"Server packet count", "4"}}},
      {"full-duplex tap between routers",
       [=](tTestConnection &C) {
         C.Client.InterfaceID = 1;
         C.Server.InterfaceID = 2;
         C.Server.Seq = 3000000000u;
         // TTLs of 60 and 120 move the location from the client and server sides to FDXTap alone.
         C.Client.TTL = 60;
         C.Server.TTL = 120;
         Connection(C);
       },
       {{"State Location", "FDXTap"}}},
      {"SPAN next to the client",
       [](tTestConnection &C) {
         C.Client.TTL = 60;
         C.Server.TTL = 120;
         C.Send(true, kSYN);
         // The SYN/ACK at 5 ms after the SYN.
         C.NowNs = 5 * kMs;
         C.Send(false, kSYNACK);
         // The ACK 50 µs after the SYN/ACK: 5 ms to the server, 50 µs to the client, as in the
         // SPANClientLocation row of CaptureLocation.
         C.NowNs = 5 * kMs + 50000;
         C.Send(true, kACK);
       },
       {{"State Location", "SPANClientLocation"}}},
      {"SPAN next to the server",
       [](tTestConnection &C) {
         C.Client.TTL = 60;
         C.Server.TTL = 120;
         C.Send(true, kSYN);
         // The reverse: 50 µs to the server and 5 ms to the client.
         C.NowNs = 50000;
         C.Send(false, kSYNACK);
         C.NowNs = 5 * kMs + 50000;
         C.Send(true, kACK);
       },
       {{"State Location", "SPANServerLocation"}}},
      {"client and server on two VLANs",
       [=](tTestConnection &C) {
         // Each side on a VLAN of its own; one connection without symptoms.
         C.Client.VLANId = 10;
         C.Server.VLANId = 20;
         C.Server.Seq = 3000000000u;
         Connection(C);
       },
       {{"Handshake State", "Complete"}, {"State Location", "SPANClientServer"},
        {"Client packet count", "5"}, {"Server packet count", "4"}, {"Symptoms", ""}}},
      {"client seen on two interfaces",
       [](tTestConnection &C) {
         // Without the client's scale option the server's window stays unscaled at 64240, which
         // the 70000 jump exceeds.
         C.Client.ScaleShift = -1;
         C.Send(true, kSYN);
         // The client's next segment comes on interface 1, its SYN on 0.
         C.Client.InterfaceID = 1;
         C.Client.Seq += 70000; // beyond the client's window
         // Data where the third ACK should be: the handshake is taken as complete with
         // ThirdAckWithPayload.
         C.Send(true, kPSHACK, 100);
       },
       {{"Symptoms",
         "tsNoClientScaleOption|tsUnseenPacket|tsDuplicateInterface|tsThirdAckWithPayload|"
         "tsHandshakeCompleteDetermined"},
        {"State Location", "SPANClient"}}},
  });
}

TEST(TCPCheckerLocation, SameTupleOnAnotherVLANInsideTheWindowIsAnotherConnection) {
  tConversationTCPChecker E;
  E.PrepareNextPass();
  tTestConnection C(E);
  C.Client.VLANId = 10;
  const tTCPSegment Syn = C.Send(true, kSYN);
  tTCPSegment Copy = Syn;
  // The same SYN, a copy with the same sequence, but on VLAN 20.
  Copy.Anchor.VLANId = 20;
  C.Feed(Copy);
  E.PrepareNextPass();
  // The VLAN tells the two apart: two flows.
  EXPECT_EQ(E.FlowCount(), 2);
}

// ---------------------------------------------------------------------------------------------
// Incarnations: the same sockets used again.

TEST(TCPCheckerIncarnations, NewConnectionOnReusedSockets) {
  struct tCase {
    std::string Name;
    // false plays a full exchange with data and a FIN teardown.
    bool ClientReset;      // the first connection ends with a client reset, else with FINs
    // Absolute time; the old SYN was at 0 ms.
    std::int64_t SYNAtNs;  // time of the new SYN
    // The whole expected Symptoms column of the new connection.
    std::string Symptoms;  // of the new connection
  };
  const std::vector<tCase> Cases = {
      {"30 s after the old SYN", false, 30 * kSec, "tsSocketsReused|tsPrematureNewSession"},
      {"200 s after the old SYN", false, 200 * kSec, "tsSocketsReused"},
      {"1 ms after a client reset (RTT 2 ms)", true, 4 * kMs,
       "tsSocketsReused|tsPrematureNewSession"},
      {"7 ms after a client reset (RTT 2 ms)", true, 10 * kMs, "tsSocketsReused"},
  };
  for (const auto &Case : Cases) {
    tConversationTCPChecker E;
    E.PrepareNextPass();
    tTestConnection C(E);
    C.Handshake();
    if (Case.ClientReset) {
      // In the reset case the new SYN comes 1 ms after it at 4 ms or 7 ms after it at 10 ms.
      C.Send(true, kRSTACK); // at 3 ms
    } else {
      C.Send(true, kPSHACK, 100);
      C.Send(false, kACK);
      C.Teardown();
    }
    // The old connection's line before the new incarnation starts.
    const std::string OldLine = tStateColumns(E.GetFlowByAbsoluteIndex(1)->BasicState()).Line();
    C.NowNs = Case.SYNAtNs;
    // New ISNs far from the old connection's sequences, so the SYN does not look like a
    // retransmission.
    C.Client.Seq = 700000;
    C.Server.Seq = 900000;
    C.Handshake();
    ASSERT_EQ(E.FlowCount(), 2) << Case.Name;
    // The new handshake changed nothing of the old connection.
    EXPECT_EQ(tStateColumns(E.GetFlowByAbsoluteIndex(1)->BasicState()).Line(), OldLine) << Case.Name;
    E.PrepareNextPass();
    const tStateColumns New(E.GetFlowByAbsoluteIndex(2)->BasicState());
    ExpectColumns(New,
                  {{"Handshake State", "Complete"}, {"Symptoms", Case.Symptoms},
                   {"Client packet count", "2"}, {"Server packet count", "1"},
                   {"Initial RTT (ns)", "2000000"}},
                  Case.Name);
    // The new connection has flow index 2.
    EXPECT_EQ(E.GetFlowByAbsoluteIndex(2)->FlowIndex(), 2) << Case.Name;
  }
}

// A client SYN on the sockets of a connection that ended or went quiet: a new ISN outside what
// the old connection's client sent opens a new connection, which reads the SYN's options and
// measures its handshake. A SYN that may still be the old connection's (its ISN again, a number
// inside its window) or that comes while it may still be running stays in it.
TEST(TCPCheckerIncarnations, SYNAfterAnEndOrALongSilence) {
  // MidStream plays an old connection seen only from its data, without its SYN.
  enum tOld { Established, MidStream }; // the old connection began with its handshake, or without
  // A new ISN far outside the old one, the old ISN again, or a number inside what the old client
  // sent.
  enum tSYN { NewISN, OldISN, InsideWindow };
  struct tCase {
    std::string Name;
    tOld Old;
    // false leaves the old connection without any end.
    bool ClientReset;       // the old connection ends with a client reset, else nobody ends it
    std::int64_t SilenceNs; // from the old connection's last segment to the SYN
    tSYN SYN;
    // false expects the SYN to stay in the old flow, and OldSymptom to be among that flow's
    // symptoms.
    bool NewConnection;     // else the SYN stays in the old connection, adding OldSymptom
    std::string OldSymptom;
  };
  constexpr std::int64_t kHours3 = 3 * 3600 * kSec;
  const std::vector<tCase> Cases = {
      {"3 h after the last segment", Established, false, kHours3, NewISN, true, ""},
      {"3 h after the last segment of a connection seen without its handshake", MidStream, false, kHours3,
       NewISN, true, ""},
      {"120 s after the last segment", Established, false, 120 * kSec, NewISN, true, ""},
      {"21 s after a reset", Established, true, 21 * kSec, NewISN, true, ""},
      {"21 s after a reset of a connection seen without its handshake", MidStream, true, 21 * kSec, NewISN,
       true, ""},
      // The old rules.
      {"new ISN 119 s after the last segment", Established, false, 119 * kSec, NewISN, false,
       "tsInvalidConnectionState"},
      {"new ISN 60 s after the last segment of a connection seen without its handshake", MidStream, false,
       60 * kSec, NewISN, false, "tsHandshakeOutOfOrder"},
      {"the old ISN again shortly after", Established, false, 200 * kMs, OldISN, false, "tsSYNRetransmit"},
      {"the old ISN again 3 h after", Established, false, kHours3, OldISN, false, "tsSYNRetransmit"},
      {"inside the old window shortly after", Established, false, 200 * kMs, InsideWindow, false,
       "tsInvalidConnectionState"},
      {"inside the old window 3 h after", Established, false, kHours3, InsideWindow, false,
       "tsInvalidConnectionState"},
      {"inside the old window 21 s after a reset of a connection seen without its handshake", MidStream, true,
       21 * kSec, InsideWindow, false, "tsHandshakeOutOfOrder"},
  };
  for (const auto &Case : Cases) {
    tConversationTCPChecker E;
    E.PrepareNextPass();
    tTestConnection C(E);
    if (Case.Old == Established) C.Handshake();
    // The old connection's traffic: client data, server data, client ACK.
    C.Send(true, kPSHACK, 100);
    C.Send(false, kPSHACK, 100);
    C.Send(true, kACK);
    if (Case.ClientReset) C.Send(true, kRSTACK);
    const std::string OldLine = tStateColumns(E.GetFlowByAbsoluteIndex(1)->BasicState()).Line();

    // Make already moved the clock one step past the last segment; subtracting it makes the SYN
    // arrive exactly SilenceNs after it. With a 1 ms step and 120 s, the SYN comes at the last
    // segment's time plus 120 s.
    C.NowNs += Case.SilenceNs - C.StepNs;
    // 1400 differs from the old 1460, so a Common MSS of 1400 shows the new connection read its
    // own SYN.
    C.Client.MSS = 1400;
    if (Case.SYN == NewISN) C.Client.Seq = 2000000000u; // far outside the old window (8 MB)
    // The ISN of the old connection's SYN.
    if (Case.SYN == OldISN) C.Client.Seq = 1000;
    // 1000 past the old client's next sequence, within the window.
    if (Case.SYN == InsideWindow) C.Client.Seq += 1000;
    C.Send(true, kSYN);
    if (!Case.NewConnection) {
      E.PrepareNextPass();
      ASSERT_EQ(E.FlowCount(), 1) << Case.Name;
      // Only the presence of OldSymptom is checked, not the whole Symptoms column.
      const std::string symptoms = tStateColumns(E.GetFlowByAbsoluteIndex(1)->BasicState())["Symptoms"];
      EXPECT_NE(symptoms.find(Case.OldSymptom), std::string::npos) << Case.Name << ": " << symptoms;
      continue;
    }
    // A new server ISN for the new SYN/ACK.
    C.Server.Seq = 900000;
    C.Send(false, kSYNACK);
    C.Send(true, kACK);
    ASSERT_EQ(E.FlowCount(), 2) << Case.Name;
    // The new connection left the old one's line as it was.
    EXPECT_EQ(tStateColumns(E.GetFlowByAbsoluteIndex(1)->BasicState()).Line(), OldLine) << Case.Name;
    E.PrepareNextPass();
    ExpectColumns(tStateColumns(E.GetFlowByAbsoluteIndex(2)->BasicState()),
                  {{"Handshake State", "Complete"}, {"Symptoms", "tsSocketsReused"},
                   {"Client MSS", "1400"}, {"Server MSS", "1460"}, {"Common MSS", "1400"},
                   {"Initial RTT (ns)", "2000000"}, {"SYN Packets Seen", "1"},
                   {"Client packet count", "2"}, {"Server packet count", "1"}},
                  Case.Name);
  }
}

TEST(TCPCheckerIncarnations, LateResetBelongsToTheOldIncarnation) {
  tConversationTCPChecker E;
  E.PrepareNextPass();
  tTestConnection C(E);
  C.Handshake();
  C.Send(true, kPSHACK, 100);
  C.Send(false, kACK);
  C.Teardown();
  // The old client's next sequence after its FIN.
  const std::uint32_t OldClientSeq = C.Client.Seq;
  // The new incarnation opens 300 s later.
  C.NowNs = 300 * kSec;
  C.Client.Seq = 700000;
  C.Server.Seq = 900000;
  C.Handshake();
  C.Send(true, kPSHACK, 100);
  // The new connection's line before the late reset.
  const std::string NewLine = tStateColumns(E.GetFlowByAbsoluteIndex(2)->BasicState()).Line();

  // The reset carries the old connection's sequence.
  C.Client.Seq = OldClientSeq;
  C.Send(true, kRSTACK);
  ASSERT_EQ(E.FlowCount(), 2);
  // The reset left the new connection unchanged.
  EXPECT_EQ(tStateColumns(E.GetFlowByAbsoluteIndex(2)->BasicState()).Line(), NewLine);
  E.PrepareNextPass();
  // The old connection gets the reset after its teardown: its 5 client packets plus the reset make
  // 6.
  ExpectColumns(tStateColumns(E.GetFlowByAbsoluteIndex(1)->BasicState()),
                {{"Reset State", "Client"}, {"Symptoms", "tsRSTAfterTeardown"},
                 {"Client RST count", "1"}, {"Client packet count", "6"}},
                "old incarnation");
  ExpectColumns(tStateColumns(E.GetFlowByAbsoluteIndex(2)->BasicState()),
                {{"Reset State", "None"}, {"Symptoms", "tsSocketsReused"}, {"Client RST count", "0"}},
                "new incarnation");
}

TEST(TCPCheckerIncarnations, OldServerAcknowledgementDuringTheNewHandshake) {
  tConversationTCPChecker E;
  E.PrepareNextPass();
  tTestConnection C(E);
  C.Handshake();
  C.Send(true, kPSHACK, 100);
  C.Send(false, kACK);
  C.Teardown();
  // The two sides' next sequences after the old teardown.
  const std::uint32_t OldClientSeq = C.Client.Seq, OldServerSeq = C.Server.Seq;
  C.NowNs = 300 * kSec;
  C.Client.Seq = 700000;
  // Sends only the SYN, so the new connection waits for its SYN/ACK.
  C.Send(true, kSYN); // second incarnation, waiting for its SYN/ACK
  const std::string NewLine = tStateColumns(E.GetFlowByAbsoluteIndex(2)->BasicState()).Line();

  // A late acknowledgement of the old connection: it acknowledges the old client FIN.
  C.Server.Seq = OldServerSeq;
  tTCPSegment Late = C.Make(false, kACK);
  // Acknowledges the old client FIN, one sequence number below OldClientSeq's next value... the
  // old client's next sequence after its FIN.
  Late.TCP.AcknowledgeNumber = tTCPSequence(OldClientSeq);
  C.Feed(Late);
  ASSERT_EQ(E.FlowCount(), 2);
  // The late ACK reached none of the new connection's state.
  EXPECT_EQ(tStateColumns(E.GetFlowByAbsoluteIndex(2)->BasicState()).Line(), NewLine);
  E.PrepareNextPass();
  // The old connection gets the ACK: its 4 server packets plus this one make 5, with
  // PortReuseConfusion.
  ExpectColumns(tStateColumns(E.GetFlowByAbsoluteIndex(1)->BasicState()),
                {{"Symptoms", "tsPortReuseConfusion"}, {"Server packet count", "5"}}, "old");
  // The new handshake still waits; no server packet counted there.
  ExpectColumns(tStateColumns(E.GetFlowByAbsoluteIndex(2)->BasicState()),
                {{"Handshake State", "SYNSent"}, {"Server packet count", "0"}}, "new");
}

TEST(TCPCheckerIncarnations, ResetOutsideEveryOtherIncarnation) {
  // Two incarnations; a client reset far outside the window of the current one and outside the
  // old one's range is out of window, not a reset of the old connection.
  tConversationTCPChecker E;
  E.PrepareNextPass();
  tTestConnection C(E);
  C.Handshake();
  C.Send(true, kPSHACK, 100);
  C.Send(false, kACK);
  C.Teardown();
  C.NowNs = 300 * kSec;
  C.Client.Seq = 700000;
  C.Server.Seq = 900000;
  C.Handshake();
  C.Send(true, kPSHACK, 100);
  // 2,000,000,000 is far from both the new connection's window and the old one's range.
  C.Client.Seq = 2000000000u;
  C.Send(true, kRSTACK);
  E.PrepareNextPass();
  ASSERT_EQ(E.FlowCount(), 2);
  // The old connection received nothing.
  ExpectColumns(tStateColumns(E.GetFlowByAbsoluteIndex(1)->BasicState()),
                {{"Reset State", "None"}, {"Symptoms", ""}}, "old");
  ExpectColumns(tStateColumns(E.GetFlowByAbsoluteIndex(2)->BasicState()),
                {{"Reset State", "Client"}, {"Symptoms", "tsSocketsReused|tsRSTOutOfWindow"}},
                "new");
}

TEST(TCPCheckerIncarnations, UnexpectedSYNs) {
  struct tCase {
    std::string Name;
    std::function<void(tTestConnection &)> Run;
    // Expected flow count after the case.
    std::int32_t Flows;
    // The whole Symptoms column expected of flow 1.
    std::string FirstSymptoms;
  };
  auto DataExchange = [](tTestConnection &C) {
    C.Handshake();
    C.Send(true, kPSHACK, 100);
    C.Send(false, kACK);
  };
  const std::vector<tCase> Cases = {
      {"new client SYN while the connection is open",
       [=](tTestConnection &C) {
         DataExchange(C);
         // A new ISN while the connection is open stays in it as an invalid state.
         C.Client.Seq = 700000;
         C.Send(true, kSYN);
       },
       1, "tsInvalidConnectionState"},
      {"server SYN after the end",
       [=](tTestConnection &C) {
         DataExchange(C);
         C.Teardown();
         // The server's SYN, with a new ISN, after both sides closed.
         C.Server.Seq = 9000;
         C.Send(false, kSYN);
       },
       1, "tsIdenticalReverseSession"},
      {"client SYN with another ISN after an unanswered SYN",
       [](tTestConnection &C) {
         C.Send(true, kSYN);
         // A second SYN with another ISN before any answer opens flow 2.
         C.Client.Seq = 800000;
         C.Send(true, kSYN);
       },
       2, ""},
      {"SYN/ACK from the client after the handshake",
       [=](tTestConnection &C) {
         DataExchange(C);
         // A SYN/ACK from the client after the handshake, with a new ISN, opens flow 2.
         C.Client.Seq = 700000;
         C.Send(true, kSYNACK);
       },
       2, ""},
  };
  for (const auto &Case : Cases) {
    tConversationTCPChecker E;
    E.PrepareNextPass();
    tTestConnection C(E);
    Case.Run(C);
    E.PrepareNextPass();
    ASSERT_EQ(E.FlowCount(), Case.Flows) << Case.Name;
    EXPECT_EQ(tStateColumns(E.GetFlowByAbsoluteIndex(1)->BasicState())["Symptoms"],
              Case.FirstSymptoms)
        << Case.Name;
  }
}

TEST(TCPCheckerIncarnations, SYNACKFromTheClientStartsAReversedConnection) {
  tConversationTCPChecker E;
  E.PrepareNextPass();
  tTestConnection C(E);
  C.Handshake();
  C.Client.Seq = 700000;
  // The SYN/ACK from the client's side makes a second flow with the sides exchanged: its client is
  // the old server.
  C.Send(true, kSYNACK);
  E.PrepareNextPass();
  ASSERT_EQ(E.FlowCount(), 2);
  ExpectColumns(tStateColumns(E.GetFlowByAbsoluteIndex(2)->BasicState()),
                {{"Handshake State", "SYNACKSent"},
                 {"Symptoms", "tsIdenticalReverseSession|tsInvalidConnectionState"},
                 {"Client IP", "10.0.0.2"}, {"First IP seen", "10.0.0.1"},
                 {"Server packet count", "1"}},
                "reversed");
}

// ---------------------------------------------------------------------------------------------
// IPv6.

TEST_F(TCPCheckerTest, IPv6ConnectionLine) {
  Conn.Client.Address = "2001:db8::1";
  Conn.Server.Address = "2001:db8::2";
  // Both sides send MSS 1440.
  Conn.Client.MSS = Conn.Server.MSS = 1440;
  Conn.Handshake();
  Conn.Send(true, kPSHACK, 100);
  Conn.Send(false, kACK);
  Conn.Send(false, kPSHACK, 200);
  Conn.Send(true, kACK);
  Conn.Teardown();
  Finish();
  // The IPv6 line: the fragmentation symptom joins the columns of the IPv4 clean connection, and
  // the addresses and MSS differ.
  EXPECT_EQ(Flow(1).Line(),
            "Complete;FINACKed;FINACKed;None;tsIPAllowsFragmentation;SPANClientServer;2001:db8::1;"
            "2001:db8::1;true;1440;100;10;2000000;1;0;1;1;0;0;6;5;0;0;100;200;0;0;64;64;1440;1440");
}

// ---------------------------------------------------------------------------------------------
// Finalisation of single records.

TEST(TCPCheckerFinalize, GapRatio) {
  struct tCase {
    std::int32_t ClientMatch, ServerMatch, ClientGap, ServerGap;
    std::string Ratio;
  };
  // The expectations fit matches divided by matches plus gaps over both sides, rounded to a whole
  // percentage: 3 of 4 gives 75, 2 of 3 gives 67, 5 of 8 gives 62.5 reported as 63. With no match
  // and no gap the ratio is 100; with gaps only it is 0.
  for (const tCase &c : std::vector<tCase>{{2, 1, 1, 0, "75"},
                                            {1, 1, 0, 1, "67"},
                                            {3, 2, 2, 1, "63"},
                                            {0, 0, 0, 0, "100"},
                                            {0, 0, 1, 1, "0"}}) {
    tTCPBasicConversationState S;
    // Sets the record's defaults before single fields are changed.
    S.initialize();
    S.ClientSequenceMatch = c.ClientMatch;
    S.ServerSequenceMatch = c.ServerMatch;
    S.ClientSequenceGap = c.ClientGap;
    S.ServerSequenceGap = c.ServerGap;
    // Finalises a single record with no engine and no flow.
    tConversationTCPChecker::FinalizeState(S);
    EXPECT_EQ(tStateColumns(S)["GapRatio"], c.Ratio)
        << c.ClientMatch << "/" << c.ServerMatch << "/" << c.ClientGap << "/" << c.ServerGap;
    EXPECT_TRUE(S.WasFinalized);
  }
}

TEST(TCPCheckerFinalize, CaptureLocation) {
  struct tCase {
    tStateLocation From;
    std::uint8_t ClientTTL, ServerTTL;
    tTCPHandshakeState Handshake;
    std::int64_t CaptureToServerns, CaptureToClientns;
    std::string Want;
  };
  // TTLs of 64, 128 and 255 leave a side known, 60 and 120 do not. A 5 ms versus 50 µs split
  // between the handshake's two halves places the capture near one side; 1.000999 ms or 999 ns
  // does not, nor does a half-open handshake. slUnknown ends like SPAN, and a server TTL of 0 with
  // the handshake at SYNSent leaves SPANClient.
  const std::vector<tCase> Cases = {
      {slSPAN, 64, 128, hsComplete, 0, 0, "SPANClientServer"},
      {slSPAN, 64, 120, hsComplete, 0, 0, "SPANClient"},
      {slSPAN, 60, 128, hsComplete, 0, 0, "SPANServer"},
      {slSPAN, 60, 120, hsComplete, 5000000, 50000, "SPANClientLocation"},
      {slSPAN, 60, 120, hsHalfOpen, 5000000, 50000, "SPAN"},
      {slSPAN, 60, 120, hsComplete, 1000999, 50000, "SPAN"},
      {slSPAN, 60, 120, hsComplete, 5000000, 999, "SPAN"},
      {slSPAN, 60, 120, hsComplete, 50000, 5000000, "SPANServerLocation"},
      {slFDXTAP, 64, 128, hsComplete, 0, 0, "FDXTAPClientServer"},
      {slFDXTAP, 64, 120, hsComplete, 0, 0, "FDXTAPClient"},
      {slFDXTAP, 60, 255, hsComplete, 0, 0, "FDXTAPServer"},
      {slFDXTAP, 60, 120, hsComplete, 5000000, 50000, "FDXTAPClientLocation"},
      {slFDXTAP, 60, 120, hsComplete, 50000, 5000000, "FDXTAPServerLocation"},
      {slClientLocal, 64, 128, hsComplete, 0, 0, "ClientLocal"},
      {slServerLocal, 64, 128, hsComplete, 0, 0, "ServerLocal"},
      {slUnknown, 64, 128, hsComplete, 0, 0, "SPANClientServer"},
      {slSPAN, 64, 0, hsSYNSent, 0, 0, "SPANClient"},
  };
  for (const tCase &c : Cases) {
    tTCPBasicConversationState S;
    S.initialize();
    S.Location = c.From;
    S.ClientTTL = c.ClientTTL;
    S.ServerTTL = c.ServerTTL;
    S.Handshake = c.Handshake;
    S.CaptureToServerns = c.CaptureToServerns;
    S.CaptureToClientns = c.CaptureToClientns;
    // Derives the location from the fields set above.
    tConversationTCPChecker::FinalizeState(S);
    EXPECT_EQ(tStateColumns(S)["State Location"], c.Want)
        << int(c.From) << " " << int(c.ClientTTL) << "/" << int(c.ServerTTL) << " "
        << c.CaptureToServerns << "/" << c.CaptureToClientns;
  }
}

TEST(TCPCheckerFinalize, OneSidedFINsAndSymptomTotals) {
  struct tCase {
    std::int32_t ClientFINs, ServerFINs;
    std::string Symptoms;
  };
  // More FINs on one side with none on the other make a one-sided symptom; one on each side or
  // none make no symptom.
  for (const tCase &c : std::vector<tCase>{{2, 0, "tsOneSidedClientFIN"},
                                            {0, 1, "tsOneSidedServerFIN"},
                                            {1, 1, ""},
                                            {0, 0, ""}}) {
    tTCPBasicConversationState S;
    S.initialize();
    S.ClientFINCount = c.ClientFINs;
    S.ServerFINCount = c.ServerFINs;
    tConversationTCPChecker::FinalizeState(S);
    EXPECT_EQ(tStateColumns(S)["Symptoms"], c.Symptoms);
  }
  // The symptom totals follow from the symptoms alone.
  tTCPBasicConversationState S;
  S.initialize();
  // Two client FINs and none from the server: the one-sided client FIN.
  S.ClientFINCount = 2;
  tConversationTCPChecker::FinalizeState(S);
  EXPECT_EQ(S.SymptomGroups, tSymptomGroups{tsgTeardown});
  EXPECT_EQ(S.SymptomCriticalities, tTCPSymptomCriticalities{tscMinor});
  // The lone symptom scores 10 in the Teardown group, as minor.
  EXPECT_EQ(tStateColumns(S)["Total Symptom Score"], "10");

  // Resets the record for reuse.
  S.initialize();
  S.Symptoms = tTCPSymptomSet{tsSYNRetransmit, tsSYNACKRetransmit, tsHalfOpenReset};
  tConversationTCPChecker::FinalizeState(S);
  EXPECT_EQ(S.SymptomGroups, tSymptomGroups{tsgHandshake});
  EXPECT_EQ(S.SymptomCriticalities, (tTCPSymptomCriticalities{tscMajor, tscCritical}));
  // Three handshake symptoms give two criticalities and a score of 70.
  EXPECT_EQ(S.SymptomScore, 70);
}

// ---------------------------------------------------------------------------------------------
// Socket and address-pair statistics.

TEST(TCPCheckerStatistics, SocketsAndAddressPairs) {
  tConversationTCPChecker E;
  E.PrepareNextPass();
  // Three connections from 10.0.0.1 to 10.0.0.2:80, in this order: accepted (RTT 2 ms),
  // accepted (RTT 4 ms), refused by a reset.
  tTestConnection A(E), B(E), R(E);
  for (tTestConnection *C : {&A, &B, &R}) {
    // TTLs below the usual initial values make a hop distance that can be checked below.
    C->Client.TTL = 60;
    C->Server.TTL = 120;
  }
  B.Client.Port = 50001;
  R.Client.Port = 50002;
  A.Handshake();
  // B's segments are 2 ms apart, so its RTT is 4 ms.
  B.StepNs = 2 * kMs;
  B.Handshake();
  R.Send(true, kSYN);
  // The reset carries sequence number 0 and refuses R's SYN.
  R.Server.Seq = 0;
  R.Send(false, kRSTACK);
  E.PrepareNextPass();
  ASSERT_EQ(E.FlowCount(), 3);
  // Three client sockets and the server's one.
  EXPECT_EQ(E.SocketCount(), 4);
  // One address pair for all three connections: the pair count ignores ports.
  EXPECT_EQ(E.SocketPairCount(), 1);

  tIPSocket Server;
  Server.initialize(std::string_view("10.0.0.2:80"));
  tSocketInfo I;
  ASSERT_TRUE(E.GetSocketInfo(Server, I));
  // All three connections came to the server's socket.
  EXPECT_EQ(I.ConnectionsReceived, 3);
  EXPECT_EQ(I.ConnectionsInitiated, 0);
  // A and B were accepted, R's was refused.
  EXPECT_EQ(I.ConnectionsAccepted, 2);
  EXPECT_EQ(I.ConnectionsFailed, 1);
  EXPECT_EQ(I.ConnectionsRefusedByLocalSocket, 1);
  // The last connection was refused, so the current streak is 0; the longest run of acceptances
  // before it was 2.
  EXPECT_EQ(I.SuccessStreak, 0);
  EXPECT_EQ(I.LongestStreak, 2);
  EXPECT_TRUE(I.Symptoms.contains(ssSomeConnectionsRefused));

  tIPSocket Refused;
  // The client socket of the refused connection.
  Refused.initialize(std::string_view("10.0.0.1:50002"));
  ASSERT_TRUE(E.GetSocketInfo(Refused, I));
  EXPECT_EQ(I.ConnectionsInitiated, 1);
  EXPECT_EQ(I.ConnectionsFailed, 1);
  // Refused by the other side, the server's socket.
  EXPECT_EQ(I.ConnectionsRefusedByRemoteSocket, 1);
  EXPECT_TRUE(I.Symptoms.contains(ssSomeConnectionsRefused));

  tIPSocket First;
  First.initialize(std::string_view("10.0.0.1:50000"));
  ASSERT_TRUE(E.GetSocketInfo(First, I));
  EXPECT_EQ(I.ConnectionsInitiated, 1);
  EXPECT_EQ(I.ConnectionsAccepted, 1);
  EXPECT_EQ(I.SuccessStreak, 1);
  // The expectation for a socket whose only connection was accepted: a current streak of 1 and a
  // longest streak of 0.
  EXPECT_EQ(I.LongestStreak, 0);
  EXPECT_TRUE(I.Symptoms.empty());

  tIPAddressPair Pair;
  // The pair is asked for with the two addresses swapped.
  Pair.Source.setValueFromString("10.0.0.2");
  Pair.Destination.setValueFromString("10.0.0.1");
  tIPPairFlowInfo P;
  ASSERT_TRUE(E.GetIPPairInfo(Pair, P)); // found in either direction
  // The stored pair keeps the clients' address as its source.
  EXPECT_EQ(P.IPAddressPair.Source.ValueAsString(), "10.0.0.1");
  EXPECT_EQ(P.RTTStats.Min, 2 * kMs);
  EXPECT_EQ(P.RTTStats.Max, 4 * kMs);
  EXPECT_EQ(P.RTTStats.Total, 6 * kMs);
  // Two RTTs, 2 ms and 4 ms; the refused connection gives none.
  EXPECT_EQ(P.RTTStats.NumValues, 2);
  // Three SYNs came from the clients' side of the pair.
  EXPECT_EQ(P.SourceSYNPacketSent, 3);
  EXPECT_EQ(P.DestinationSYNPacketSent, 0);
  // The expected 12 fits 64 minus 60 plus 128 minus 120.
  EXPECT_EQ(P.HopDistance, 12);

  // Every connection carries the final totals of its sockets and its pair.
  const tTCPFlow *F1 = E.GetFlowByAbsoluteIndex(1);
  EXPECT_EQ(F1->SourceSocketInfo().Socket.Port, 50000);
  // Flow 1, the first connection, still carries the server socket's final count of 3.
  EXPECT_EQ(F1->DestinationSocketInfo().ConnectionsReceived, 3);
  EXPECT_EQ(F1->IPPairInfo().SourceSYNPacketSent, 3);
  // Flow 3 carries the longest streak as the statistics end, too.
  EXPECT_EQ(E.GetFlowByAbsoluteIndex(3)->DestinationSocketInfo().LongestStreak, 2);
}

TEST(TCPCheckerStatistics, SYNsCountedForTheClientSideOfThePair) {
  tConversationTCPChecker E;
  E.PrepareNextPass();
  tTestConnection AtoB(E), BtoA(E);
  // The second host now opens a connection to the first, on port 22.
  BtoA.Client = {"10.0.0.2", 40000, 7000};
  BtoA.Server = {"10.0.0.1", 22, 8000};
  AtoB.Handshake();
  const tTCPSegment Syn = BtoA.Send(true, kSYN);
  // The same SYN again 1 s later with IP id 400; both stay unanswered.
  Again(BtoA, Syn, 400, kSec);
  E.PrepareNextPass();
  tIPAddressPair Pair;
  Pair.Source.setValueFromString("10.0.0.1");
  Pair.Destination.setValueFromString("10.0.0.2");
  tIPPairFlowInfo P;
  ASSERT_TRUE(E.GetIPPairInfo(Pair, P));
  EXPECT_EQ(P.IPAddressPair.Source.ValueAsString(), "10.0.0.1");
  // The pair keeps the first host as source, so the reversed connection's two SYNs count on the
  // destination side.
  EXPECT_EQ(P.SourceSYNPacketSent, 1);
  EXPECT_EQ(P.DestinationSYNPacketSent, 2);
  // Only AtoB's handshake gives an RTT.
  EXPECT_EQ(P.RTTStats.NumValues, 1);
}

} // namespace

// The finalisation may run on two threads; every connection's state and statistics records are
// the same either way. Thousands of connections between a few dozen hosts make the second thread
// take part, share sockets and address pairs, and reuse client sockets for new incarnations.
TEST(TCPCheckerFinalisation, SecondThreadGivesTheSameStatesAndStatistics) {
  // The same connections are played on both engines, so only the worker thread differs.
  const auto run = [](tConversationTCPChecker &Engine) {
    Engine.PrepareNextPass();
    for (int n = 0; n < 6000; ++n) {
      tTestConnection C(Engine);
      // 37 client hosts and 5 server hosts; 37 and 5 share no factor, so n modulo 185 meets every
      // one of the 37 × 5 = 185 host pairs.
      C.Client.Address = "10.0.1." + std::to_string(1 + n % 37);
      C.Client.Port = static_cast<std::uint16_t>(40000 + n % 1500); // reused after 1,500
      // 7919 apart, so the ISNs differ from connection to connection.
      C.Client.Seq = 1000u + static_cast<std::uint32_t>(n) * 7919u;
      C.Server.Address = "10.0.2." + std::to_string(1 + n % 5);
      // Connections start 10 ms apart; the longest (handshake, data and teardown) takes 8 segments
      // of 1 ms, so each has ended before the next begins.
      C.NowNs = static_cast<std::int64_t>(n) * 10 * kMs;
      C.Handshake();
      // Every third connection carries 100 to 149 bytes of data.
      if (n % 3 == 0) C.Send(true, kPSHACK, 100 + n % 50);
      // Every fourth is reset by the server; of the others, each whose number 7 divides is left
      // open and the rest are closed with FINs.
      if (n % 4 == 0) C.Send(false, kRSTACK);
      else if (n % 7 != 0) C.Teardown();
    }
    Engine.PrepareNextPass();
  };
  tConversationTCPChecker one, two;
  // Only the second engine finalises with a worker thread.
  two.SetWorkerThread(true);
  run(one);
  run(two);
  ASSERT_EQ(one.FlowCount(), two.FlowCount());
  ASSERT_GE(one.FlowCount(), 6000);
  for (std::int32_t i = 1; i <= one.FlowCount(); ++i) {
    const tTCPFlow &a = *one.GetFlowByAbsoluteIndex(i), &b = *two.GetFlowByAbsoluteIndex(i);
    // The whole state lines must match flow by flow.
    ASSERT_EQ(a.BasicState().toCSV(";"), b.BasicState().toCSV(";")) << "flow " << i;
    ASSERT_TRUE(a.SourceSocketInfo() == b.SourceSocketInfo()) << "flow " << i;
    ASSERT_TRUE(a.DestinationSocketInfo() == b.DestinationSocketInfo()) << "flow " << i;
    ASSERT_TRUE(a.IPPairInfo() == b.IPPairInfo()) << "flow " << i;
    // HopDistance is also compared on its own.
    ASSERT_EQ(a.IPPairInfo().HopDistance, b.IPPairInfo().HopDistance) << "flow " << i;
  }
  EXPECT_EQ(one.SocketCount(), two.SocketCount());
  EXPECT_EQ(one.SocketPairCount(), two.SocketPairCount());
  // 185 address pairs, as worked out above.
  EXPECT_EQ(one.SocketPairCount(), 37 * 5); // every client host with every server host
}
