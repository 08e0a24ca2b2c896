// The extended symptoms on whole synthesized connections: each case drives one or more
// connections through an engine with the extended symptoms on and names the extended symptoms
// each connection must end with (none others). Every case also runs on an engine with the option
// off, whose report must be the same apart from those symptoms and the score they add.
#include "analysis/class_conversationstore_tcpcheck.h"
#include "analysis/class_extendedsymptoms.h"
#include "base/definition_tcp_symptoms.h"
#include "tests/analysis/tcp_test_connection.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace tcptest;

namespace {

// The symptoms that only the extended option adds; the tests mask states with this set to separate
// them from everything the engine reports anyway.
const tTCPSymptomSet kExtended{
    tsDuplicateACK,         tsTripleDuplicateACK,   tsOutOfOrderArrival,
    tsPreviousSegmentNotCaptured, tsClientKeepAliveSeen, tsServerKeepAliveSeen,
    tsGapDetected,          tsGapDejaVu,            tsClientIPIDIncrements,
    tsServerIPIDIncrements, tsTrueCRCErrors,        tsHalfOpenReset,
    tsIPStrangeSource,      tcpSYNwithSequenceChg};

// The segment moved to another sequence number (its length and flags kept).
tTCPSegment At(tTCPSegment Seg, std::uint32_t Seq) {
  // Unsigned subtraction, so the span is right across a wrap of the sequence space; a 100-byte
  // segment at 1001 (next 1101) moved to 2000 gets next 2100.
  const std::uint32_t span = Seg.TCP.NextExpectedSequenceNumber.Value - Seg.TCP.SequenceNumber.Value;
  Seg.TCP.SequenceNumber = tTCPSequence(Seq);
  Seg.TCP.NextExpectedSequenceNumber = tTCPSequence(Seq + span);
  return Seg;
}

// The segment with another acknowledgement number.
tTCPSegment Acking(tTCPSegment Seg, std::uint32_t Ack) {
  // Only the acknowledgement changes; the window and flags stay as Make gave them, which matters
  // for the duplicate-ACK cases.
  Seg.TCP.AcknowledgeNumber = tTCPSequence(Ack);
  return Seg;
}

// The segment seen again later (a retransmission): new time and IP identification.
tTCPSegment Later(tTCPSegment Seg, std::int64_t AtNs, std::uint16_t IPID = 0) {
  // The IP identification defaults to 0, not to the sender's next one.
  Seg.FrameTimestamp = TimeAt(AtNs);
  Seg.IPDetails.Identification = IPID;
  return Seg;
}

// Data from the client, answered by the server, and the usual teardown.
void DataAndTeardown(tTestConnection &C) {
  C.Send(true, kPSHACK, 100);
  C.Send(false, kPSHACK, 200);
  C.Send(true, kACK);
  C.Teardown();
}

// One scenario run on a fresh connection, with the extended symptoms it must produce.
struct tCase {
  std::string Name;
  std::function<void(tTestConnection &)> Run;
  // One set per connection; a case whose packets make the engine open two connections lists two
  // sets.
  std::vector<tTCPSymptomSet> Want; // the extended symptoms of each connection, in creation order
  // RunCase sets both sides' IP identification to 0 unless this is true, so only such cases can
  // raise the IP identification symptoms.
  bool KeepIPIDs = false;           // leave the endpoints' incrementing IP identifications
};

// A function-local static, built once and shared by both tests that walk the cases.
const std::vector<tCase> &Cases() {
  static const std::vector<tCase> cases = {
      {"clean connection", [](tTestConnection &C) { C.Handshake(); DataAndTeardown(C); }, {{}}},

      // IP identifications.
      {"both sides increment their IP identification",
       [](tTestConnection &C) { C.Handshake(); DataAndTeardown(C); },
       {{tsClientIPIDIncrements, tsServerIPIDIncrements}}, true},
      {"a random server identification is no increment",
       [](tTestConnection &C) {
         C.Handshake();
         C.Server.IPID = 40000; // a jump of far more than a counter's step
         DataAndTeardown(C);
       },
       {{tsClientIPIDIncrements}}, true},
      {"two segments of a side are not enough to call it a counter",
       [](tTestConnection &C) {
         // The client sends two segments and the server only one, below what the counter symptom
         // needs.
         C.Send(true, kSYN);
         C.Send(false, kSYNACK);
         C.Send(true, kACK);
       },
       {{}}, true},
      {"IPv6 has no identification",
       [](tTestConnection &C) {
         // With KeepIPIDs on, the expected empty set shows that IPv6 raises no identification
         // symptom.
         C.Client.Address = "2001:db8::1";
         C.Server.Address = "2001:db8::2";
         C.Handshake();
         DataAndTeardown(C);
       },
       {{}}, true},

      // Duplicate ACKs.
      {"three duplicate ACKs while the server's first segment is missing at the client",
       [](tTestConnection &C) {
         C.Handshake();
         // The server's next sequence before its four segments; acknowledging only this three
         // times tells the server its first segment never arrived.
         const std::uint32_t acked = C.Server.Seq;
         for (int i = 0; i < 4; ++i) C.Send(false, kPSHACK, 100);
         for (int i = 0; i < 3; ++i) C.Feed(Acking(C.Make(true, kACK), acked));
       },
       {{tsDuplicateACK, tsTripleDuplicateACK}}},
      {"two duplicate ACKs are not three",
       [](tTestConnection &C) {
         C.Handshake();
         const std::uint32_t acked = C.Server.Seq;
         for (int i = 0; i < 3; ++i) C.Send(false, kPSHACK, 100);
         for (int i = 0; i < 2; ++i) C.Feed(Acking(C.Make(true, kACK), acked));
       },
       {{tsDuplicateACK}}},
      {"a segment in between starts the count again",
       [](tTestConnection &C) {
         C.Handshake();
         const std::uint32_t acked = C.Server.Seq;
         for (int i = 0; i < 3; ++i) C.Send(false, kPSHACK, 100);
         C.Feed(Acking(C.Make(true, kACK), acked));
         C.Feed(Acking(C.Make(true, kACK), acked));
         // Two duplicates, the data segment, then two more: neither run reaches three, so only
         // tsDuplicateACK remains.
         C.Feed(Acking(C.Make(true, kPSHACK, 10), acked)); // data: no duplicate, count reset
         C.Feed(Acking(C.Make(true, kACK), acked));
         C.Feed(Acking(C.Make(true, kACK), acked));
       },
       {{tsDuplicateACK}}},
      {"the same ACK with another window is a window update",
       [](tTestConnection &C) {
         C.Handshake();
         const std::uint32_t acked = C.Server.Seq;
         C.Send(false, kPSHACK, 100);
         // The acknowledgement repeats but the window differs from the one before.
         C.Client.Window = 1000;
         C.Feed(Acking(C.Make(true, kACK), acked));
       },
       {{}}},
      {"repeated ACKs with nothing outstanding are not duplicates",
       [](tTestConnection &C) {
         C.Handshake();
         // The server has sent nothing since the handshake, so the client's repeated ACKs
         // acknowledge no outstanding data.
         C.Send(true, kACK);
         C.Send(true, kACK);
         C.Send(true, kACK);
       },
       {{}}},

      // Keep-alives and zero-window probes.
      {"client keep-alive: no data one below the next sequence",
       [](tTestConnection &C) {
         C.Handshake();
         C.Send(true, kPSHACK, 100);
         C.Send(false, kACK);
         C.NowNs += 60 * kSec;
         // Sixty seconds of silence, then an empty segment at the client's next sequence minus
         // one.
         C.Feed(At(C.Make(true, kACK), C.Client.Seq - 1));
         C.Send(false, kACK); // the answer: acknowledges what was sent, no duplicate
       },
       {{tsClientKeepAliveSeen}}},
      {"server keep-alive carrying one garbage byte",
       [](tTestConnection &C) {
         C.Handshake();
         C.Send(true, kPSHACK, 100);
         C.Send(false, kACK);
         C.NowNs += 60 * kSec;
         const std::uint32_t next = C.Server.Seq;
         C.Feed(At(C.Make(false, kACK, 1), next - 1)); // the garbage byte was sent before
         // Make moved the server's sequence past the garbage byte; putting it back at next makes
         // the client's following ACK acknowledge exactly next.
         C.Server.Seq = next;
         C.Send(true, kACK);
       },
       {{tsServerKeepAliveSeen}}},
      {"zero-window probes repeated at the same sequence are no keep-alives",
       [](tTestConnection &C) {
         C.Handshake();
         // The window is set before the client's ACK, so that ACK is the one that closes it.
         C.Client.Window = 0;
         C.Send(false, kPSHACK, 100);
         C.Send(true, kACK); // closes the window
         const tTCPSegment Probe = C.Make(false, kACK, 1);
         C.Feed(Probe);
         // The same one-byte probe again 200 ms and 600 ms later, at an unchanged sequence number.
         C.Feed(Later(Probe, C.NowNs + 200 * kMs));
         C.Feed(Later(Probe, C.NowNs + 600 * kMs));
       },
       {{}}},

      // Missing, out-of-order and retransmitted segments.
      {"a segment the capture missed, then the ACK of everything",
       [](tTestConnection &C) {
         C.Handshake();
         // Make advances the client's sequence without feeding the engine, so the next captured
         // segment starts 100 bytes after the last one seen.
         C.Make(true, kPSHACK, 100); // not captured
         C.Send(true, kPSHACK, 100);
         C.Send(false, kACK);
       },
       {{tsPreviousSegmentNotCaptured}}},
      {"an acknowledgement of data the capture never saw",
       [](tTestConnection &C) {
         C.Handshake();
         C.Send(true, kPSHACK, 100);
         // Nothing captured follows the missing segment; only the server's ACK shows that it was
         // sent.
         C.Make(true, kPSHACK, 100); // not captured, and nothing after it
         C.Send(false, kACK);
       },
       {{tsGapDetected}}},
      {"two segments swapped on the way",
       [](tTestConnection &C) {
         C.Handshake();
         const tTCPSegment A = C.Make(true, kPSHACK, 100);
         const tTCPSegment B = C.Make(true, kPSHACK, 100);
         // B reaches the engine first and A half a millisecond after, which the engine reports as
         // both a missing segment and a late arrival.
         C.Feed(Later(B, C.NowNs));
         C.Feed(Later(A, C.NowNs + 500000)); // half a millisecond later
         C.NowNs += kMs;
         C.Send(false, kACK);
       },
       {{tsPreviousSegmentNotCaptured, tsOutOfOrderArrival}}},
      {"a retransmission long after the segment is not out of order",
       [](tTestConnection &C) {
         C.Handshake();
         const tTCPSegment A = C.Send(true, kPSHACK, 100);
         C.Send(true, kPSHACK, 100);
         // The same segment 300 ms later, well past the half millisecond of the swap case, with
         // nothing expected.
         C.Feed(Later(A, C.NowNs + 300 * kMs));
       },
       {{}}},
      {"the same hole skipped twice",
       [](tTestConnection &C) {
         C.Handshake();
         const tTCPSegment P = C.Send(true, kPSHACK, 100);
         C.Make(true, kPSHACK, 100); // not captured
         const tTCPSegment B = C.Send(true, kPSHACK, 100);
         // The sender goes back and sends everything again; the middle segment is missed again.
         C.Feed(Later(P, C.NowNs + 300 * kMs));
         // P and B are sent again, but the middle segment is still absent, so the capture meets
         // the same hole a second time.
         C.Feed(Later(B, C.NowNs + 301 * kMs));
       },
       {{tsPreviousSegmentNotCaptured, tsGapDejaVu}}},

      // Checksums.
      {"one wrong checksum among correct ones",
       [](tTestConnection &C) {
         C.Handshake();
         tTCPSegment Bad = C.Make(true, kPSHACK, 100);
         // One wrong checksum on a side whose other checksums are right.
         Bad.CRCState = crcWrong;
         C.Feed(Bad);
         DataAndTeardown(C);
       },
       {{tsTrueCRCErrors}}},
      {"most client checksums wrong, a few right: still offloading at the capturing host",
       [](tTestConnection &C) {
         // With most of a side's checksums wrong, the wrong ones count as offloading, not as
         // damaged segments.
         C.Client.CRCState = crcWrong;
         C.Handshake();
         C.Client.CRCState = crcCorrect;
         C.Send(true, kPSHACK, 100); // computed in software, e.g. a retransmission
         C.Client.CRCState = crcWrong;
         DataAndTeardown(C);
       },
       {{}}},
      {"every client checksum wrong: offloading at the capturing host",
       [](tTestConnection &C) {
         C.Client.CRCState = crcWrong;
         C.Handshake();
         DataAndTeardown(C);
       },
       {{}}},
      {"checksums the capture could not verify",
       [](tTestConnection &C) {
         // Unverified checksums raise nothing.
         C.Client.CRCState = crcUnverified;
         C.Handshake();
         C.Client.CRCState = crcCorrect;
         DataAndTeardown(C);
       },
       {{}}},

      // Handshake.
      {"the client resets a half-open connection",
       [](tTestConnection &C) {
         C.Send(true, kSYN);
         C.Send(false, kSYNACK);
         // The reset comes after the SYN/ACK but before the third handshake packet.
         C.Send(true, kRST);
       },
       {{tsHalfOpenReset}}},
      {"the server resets a half-open connection",
       [](tTestConnection &C) {
         C.Send(true, kSYN);
         C.Send(false, kSYNACK);
         C.Send(false, kRSTACK);
       },
       {{tsHalfOpenReset}}},
      {"a reset after the handshake is no half-open reset",
       [](tTestConnection &C) {
         C.Handshake();
         C.Send(true, kRSTACK);
       },
       {{}}},
      {"a SYN repeated with another sequence number",
       [](tTestConnection &C) {
         C.Send(true, kSYN);
         C.NowNs += kSec;
         // A new initial sequence a second later; the engine files it as a second connection and
         // puts the symptom on that one.
         C.Client.Seq = 700000;
         C.Send(true, kSYN);
         C.Send(false, kSYNACK);
         C.Send(true, kACK);
       },
       {{}, {tcpSYNwithSequenceChg}}},
      {"a SYN retransmitted with the same sequence number",
       [](tTestConnection &C) {
         const tTCPSegment SYN = C.Send(true, kSYN);
         // The same SYN a second later, with IP identification 0: one connection, no symptom.
         C.Feed(Later(SYN, C.NowNs + kSec, 0));
         C.NowNs += 2 * kSec;
         C.Send(false, kSYNACK);
         C.Send(true, kACK);
       },
       {{}}},

      // Source addresses.
      {"a multicast source",
       [](tTestConnection &C) {
         // A multicast address as the source.
         C.Client.Address = "224.0.0.5";
         C.Handshake();
       },
       {{tsIPStrangeSource}}},
      {"loopback towards another host",
       [](tTestConnection &C) {
         C.Server.Address = "127.0.0.1";
         C.Handshake();
       },
       {{tsIPStrangeSource}}},
      {"loopback on both sides is a local connection",
       [](tTestConnection &C) {
         // Loopback on both ends, unlike the case before where only the server is loopback.
         C.Client.Address = "127.0.0.1";
         C.Server.Address = "127.0.0.1";
         C.Handshake();
         DataAndTeardown(C);
       },
       {{}}},
      {"an IPv6 multicast source",
       [](tTestConnection &C) {
         C.Client.Address = "2001:db8::1";
         C.Server.Address = "ff02::1";
         C.Handshake();
       },
       {{tsIPStrangeSource}}},
      {"an IPv4-mapped IPv6 source on the wire",
       [](tTestConnection &C) {
         // A mapped IPv4 address used as a real IPv6 source.
         C.Client.Address = "::ffff:a00:1";
         C.Server.Address = "2001:db8::2";
         C.Handshake();
       },
       {{tsIPStrangeSource}}},
  };
  return cases;
}

// Runs a case on a fresh engine and returns the finalised flows' states.
std::vector<tTCPBasicConversationState> RunCase(const tCase &Case, bool Extended) {
  // The option is fixed when the engine is built.
  tConversationTCPChecker Engine(tAnalysisOptions{.ExtendedSymptoms = Extended});
  Engine.PrepareNextPass();
  tTestConnection Conn(Engine);
  if (!Case.KeepIPIDs) Conn.Client.IPID = Conn.Server.IPID = 0;
  Case.Run(Conn);
  // The second pass finalises the flows before their states are read.
  Engine.PrepareNextPass();
  std::vector<tTCPBasicConversationState> states;
  // Flows are indexed from 1, in the order the engine created them.
  for (std::int32_t i = 1; i <= Engine.FlowCount(); ++i)
    states.push_back(Engine.GetFlowByAbsoluteIndex(i)->BasicState());
  // The extended store must exist and hold exactly one record per flow.
  if (Extended) {
    EXPECT_NE(Engine.ExtendedSymptoms(), nullptr);
    if (Engine.ExtendedSymptoms() != nullptr) {
      EXPECT_EQ(Engine.ExtendedSymptoms()->ConnectionCount(),
                static_cast<std::size_t>(Engine.FlowCount()));
    }
  }
  return states;
}

} // namespace

TEST(ExtendedSymptoms, WholeConnections) {
  for (const tCase &c : Cases()) {
    SCOPED_TRACE(c.Name);
    const std::vector<tTCPBasicConversationState> on = RunCase(c, true);
    ASSERT_EQ(on.size(), c.Want.size());
    for (std::size_t i = 0; i < on.size(); ++i)
      EXPECT_EQ(SymptomSetAsText(on[i].Symptoms & kExtended, "|"), SymptomSetAsText(c.Want[i], "|"))
          << "connection " << i + 1 << ", all symptoms: " << SymptomSetAsText(on[i].Symptoms, "|");
  }
}

TEST(ExtendedSymptoms, OptionOffChangesNothingElse) {
  for (const tCase &c : Cases()) {
    SCOPED_TRACE(c.Name);
    const std::vector<tTCPBasicConversationState> on = RunCase(c, true);
    const std::vector<tTCPBasicConversationState> off = RunCase(c, false);
    ASSERT_EQ(on.size(), off.size());
    for (std::size_t i = 0; i < on.size(); ++i) {
      // Off: none of the extended symptoms; on: the same others, and the score of the extended
      // ones on top.
      EXPECT_TRUE((off[i].Symptoms & kExtended).empty());
      // Removing the extended symptoms from the run with the option on must leave exactly the
      // symptoms of the run with it off.
      EXPECT_EQ(on[i].Symptoms - kExtended, off[i].Symptoms);
      std::int32_t extra = 0;
      for (std::size_t s = 0; s < kTCPSymptomCount; ++s)
        if ((on[i].Symptoms & kExtended).contains(static_cast<tTCPSymptom>(s)))
          extra += GetTCPSymptomMeta(static_cast<tTCPSymptom>(s)).Score;
      EXPECT_EQ(on[i].SymptomScore, off[i].SymptomScore + extra);
      // After copying the symptom fields and the GUID from the run with the option off, the two
      // CSV lines must match, so the option changes no other column.
      tTCPBasicConversationState a = on[i], b = off[i];
      a.Symptoms = b.Symptoms;
      a.SymptomScore = b.SymptomScore;
      a.SymptomGroups = b.SymptomGroups;
      a.SymptomCriticalities = b.SymptomCriticalities;
      a.GUID = b.GUID;
      EXPECT_EQ(a.toCSV(";"), b.toCSV(";")) << "connection " << i + 1;
    }
  }
}

TEST(ExtendedSymptoms, KeptOnlyWhenSwitchedOn) {
  // Default construction leaves the extended symptoms off, and the accessor then returns null.
  const tConversationTCPChecker Off, On(tAnalysisOptions{.ExtendedSymptoms = true});
  EXPECT_EQ(Off.ExtendedSymptoms(), nullptr);
  ASSERT_NE(On.ExtendedSymptoms(), nullptr);
  EXPECT_TRUE(On.Options().ExtendedSymptoms);
  // The state kept per connection stays small.
  EXPECT_LE(sizeof(tExtendedConnection), 64u);
}

TEST(ExtendedSymptoms, DirectionsFollowTheSocketsNotTheRoles) {
  // The capture begins with data from the server's side, which makes its sender the client;
  // the SYN that follows exchanges the roles. The IP identification symptom must then belong to
  // the side that increments, now the server.
  tConversationTCPChecker Engine(tAnalysisOptions{.ExtendedSymptoms = true});
  Engine.PrepareNextPass();
  tTestConnection C(Engine);
  // One address on both sides, so only the ports, 3000 and 2000, tell the sockets apart.
  C.Client.Address = C.Server.Address = "127.0.0.1";
  C.Client.Port = 3000;
  C.Server.Port = 2000;
  // Only the side sending the first segments has an incrementing identification.
  C.Client.IPID = 0;
  for (int i = 0; i < 3; ++i) C.Send(false, kPSHACK, 10); // incrementing: set for the "client"
  C.Send(true, kSYN);
  C.Send(false, kSYNACK);
  C.Send(true, kACK);
  C.Send(false, kPSHACK, 10);
  C.Send(false, kPSHACK, 10);
  Engine.PrepareNextPass();
  ASSERT_EQ(Engine.FlowCount(), 1);
  const tTCPBasicConversationState &S = Engine.GetFlowByAbsoluteIndex(1)->BasicState();
  // The symptom follows the socket that increments, now in the server's role, not the role it had
  // at the start.
  EXPECT_EQ(SymptomSetAsText(S.Symptoms & kExtended, "|"), "tsServerIPIDIncrements")
      << SymptomSetAsText(S.Symptoms, "|");
}
