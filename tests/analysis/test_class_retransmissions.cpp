// Retransmissions per direction on whole synthesized connections: each case drives one connection
// through an engine that follows retransmissions and names the counts each side must end with.
#include "analysis/class_conversationstore_tcpcheck.h"
#include "analysis/class_retransmissions.h"
#include "analysis/class_verdict.h"
#include "storage/class_tcpconversation_manager.h"
#include "tests/analysis/tcp_test_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

using namespace tcptest;

namespace {

// The segment seen again at another time (a retransmission).
tTCPSegment Later(tTCPSegment Seg, std::int64_t AtNs) {
  Seg.FrameTimestamp = TimeAt(AtNs);
  return Seg;
}

tTCPSegment Acking(tTCPSegment Seg, std::uint32_t Ack) {
  Seg.TCP.AcknowledgeNumber = tTCPSequence(Ack);
  return Seg;
}

// The segment moved to another sequence number with another length.
tTCPSegment Span(tTCPSegment Seg, std::uint32_t Seq, std::int32_t Len) {
  Seg.TCP.SequenceNumber = tTCPSequence(Seq);
  Seg.TCP.PayloadLength = Len;
  Seg.TCP.NextExpectedSequenceNumber = tTCPSequence(Seq + static_cast<std::uint32_t>(Len));
  return Seg;
}

// The segment with a D-SACK block [Left, Right).
tTCPSegment ReportingDuplicate(tTCPSegment Seg, std::uint32_t Left, std::uint32_t Right) {
  Seg.TCP.HasDSACK = true;
  Seg.TCP.DSACKLeft = Left;
  Seg.TCP.DSACKRight = Right;
  return Seg;
}

// A retransmission after a timeout whose original the server acknowledges only afterwards, then
// an ACK from the server with a D-SACK block [start + From, start + To) of the data.
void DuplicateReported(tTCPSegment (*Report)(tTestConnection &, std::uint32_t), tTestConnection &C) {
  C.Handshake();
  const tTCPSegment s = C.Send(true, kPSHACK, 100);
  C.Feed(Later(s, 300 * kMs));
  C.NowNs = 301 * kMs;
  C.Feed(Report(C, s.TCP.SequenceNumber.Value));
}

// Counts of one side as a short text, for readable failures.
std::string Text(const tDirectionRetransmissions &d) {
  return "segments " + std::to_string(d.Segments) + " bytes " + std::to_string(d.Bytes) + " fast " +
         std::to_string(d.Fast) + " spurious " + std::to_string(d.Spurious) + " syn/fin " + std::to_string(d.SYNFIN) +
         " not captured " + std::to_string(d.NeverSeenBytes) + " untracked " + std::to_string(d.UntrackedHoles) +
         " captured twice " + std::to_string(d.CaptureDuplicates);
}

tDirectionRetransmissions Twice(tDirectionRetransmissions d, std::int64_t CapturedTwice) {
  d.CaptureDuplicates = CapturedTwice;
  return d;
}

// The client's last segment captured again DelayNs after it; with the identification it had, or
// with another one (a packet sent again by the stack).
void CapturedAgain(tTestConnection &C, std::int64_t DelayNs, bool NewIdentification = false) {
  C.Handshake();
  C.Send(true, kPSHACK, 100);
  tTCPSegment s = C.Send(true, kPSHACK, 100);
  if (NewIdentification) s.IPDetails.Identification = C.Client.IPID++;
  const std::int64_t at = C.NowNs - C.StepNs + DelayNs;
  C.Feed(Later(s, at));
  C.NowNs = std::max(C.NowNs, at + C.StepNs);
  C.Send(false, kACK);
}

tDirectionRetransmissions Want(std::int64_t Segments, std::int64_t Bytes, std::int64_t Fast = 0,
                               std::int64_t Spurious = 0, std::int64_t NeverSeen = 0, std::int64_t SYNFIN = 0) {
  tDirectionRetransmissions d;
  d.Segments = Segments;
  d.Bytes = Bytes;
  d.Fast = Fast;
  d.Spurious = Spurious;
  d.NeverSeenBytes = NeverSeen;
  d.SYNFIN = SYNFIN;
  return d;
}

struct tCase {
  std::string Name;
  std::function<void(tTestConnection &)> Run;
  tDirectionRetransmissions Client, Server;
};

// Three client segments of 100 bytes after the handshake; the first is returned.
tTCPSegment ThreeSegments(tTestConnection &C) {
  const tTCPSegment first = C.Send(true, kPSHACK, 100);
  C.Send(true, kPSHACK, 100);
  C.Send(true, kPSHACK, 100);
  return first;
}

// A segment lost after the capture point, two more behind it, Duplicates duplicate ACKs for it
// and its retransmission.
void FastCase(tTestConnection &C, int Duplicates, bool AgainAfterTimeout = false) {
  C.Handshake();
  C.Send(true, kPSHACK, 100);
  C.Send(false, kACK); // acknowledges it: the ACK the duplicates repeat
  const tTCPSegment lost = ThreeSegments(C);
  for (int i = 0; i < Duplicates; ++i) C.Feed(Acking(C.Make(false, kACK), lost.TCP.SequenceNumber.Value));
  C.Feed(Later(lost, C.NowNs));
  if (AgainAfterTimeout) {
    // Lost again: one more duplicate, and the copy sent after the timeout.
    C.Feed(Acking(C.Make(false, kACK), lost.TCP.SequenceNumber.Value));
    C.Feed(Later(lost, C.NowNs + kSec));
    C.NowNs += kSec + kMs;
  }
  C.Send(false, kACK);
}

const std::vector<tCase> &Cases() {
  static const std::vector<tCase> cases = {
      {"clean connection",
       [](tTestConnection &C) {
         C.Handshake();
         ThreeSegments(C);
         C.Send(false, kACK);
         C.Teardown();
       },
       Want(0, 0), Want(0, 0)},
      {"retransmission after a timeout",
       [](tTestConnection &C) {
         C.Handshake();
         const tTCPSegment s = C.Send(true, kPSHACK, 100);
         C.Feed(Later(s, 300 * kMs));
         C.NowNs = 301 * kMs;
         C.Send(false, kACK);
       },
       Want(1, 100), Want(0, 0)},
      {"fast retransmission after three duplicate ACKs",
       [](tTestConnection &C) { FastCase(C, 3); }, Want(1, 100, 1), Want(0, 0)},
      {"two duplicate ACKs are not enough for a fast retransmission",
       [](tTestConnection &C) { FastCase(C, 2); }, Want(1, 100), Want(0, 0)},
      {"one fast retransmission per run of duplicate ACKs",
       [](tTestConnection &C) { FastCase(C, 3, true); }, Want(2, 200, 1), Want(0, 0)},
      {"a retransmission of acknowledged data is spurious",
       [](tTestConnection &C) {
         C.Handshake();
         const tTCPSegment s = C.Send(true, kPSHACK, 100);
         C.Send(false, kACK);
         C.Feed(Later(s, 200 * kMs));
       },
       Want(1, 100, 0, 1), Want(0, 0)},
      {"partial overlap repeats only its first part",
       [](tTestConnection &C) {
         C.Handshake();
         const tTCPSegment s = C.Send(true, kPSHACK, 100);
         C.Feed(Later(Span(s, s.TCP.SequenceNumber.Value + 40, 100), 100 * kMs));
         C.Client.Seq += 40;
         C.Send(false, kACK);
       },
       Want(1, 60), Want(0, 0)},
      {"a retransmission the peer reports received twice with a D-SACK block is spurious",
       [](tTestConnection &C) {
         DuplicateReported(
             [](tTestConnection &C, std::uint32_t Start) {
               return ReportingDuplicate(C.Make(false, kACK), Start, Start + 100);
             },
             C);
       },
       Want(1, 100, 0, 1), Want(0, 0)},
      {"a D-SACK block that misses the retransmission, and a second one for it, count it once",
       [](tTestConnection &C) {
         DuplicateReported(
             [](tTestConnection &C, std::uint32_t Start) {
               C.Feed(ReportingDuplicate(C.Make(false, kACK), Start - 50, Start));
               C.Feed(ReportingDuplicate(C.Make(false, kACK), Start, Start + 100));
               return ReportingDuplicate(C.Make(false, kACK), Start + 10, Start + 20);
             },
             C);
       },
       Want(1, 100, 0, 1), Want(0, 0)},
      {"a D-SACK block from the side that retransmitted does not count",
       [](tTestConnection &C) {
         DuplicateReported(
             [](tTestConnection &C, std::uint32_t Start) {
               return ReportingDuplicate(C.Make(true, kACK), Start, Start + 100);
             },
             C);
       },
       Want(1, 100), Want(0, 0)},
      {"retransmission across the sequence wrap",
       [](tTestConnection &C) {
         C.Client.Seq = 0xFFFFFFFFu - 150;
         C.Handshake();
         C.Send(true, kPSHACK, 100);
         const tTCPSegment across = C.Send(true, kPSHACK, 100); // wraps past 2^32
         C.Send(true, kPSHACK, 100);
         C.Feed(Later(across, 400 * kMs));
       },
       Want(1, 100), Want(0, 0)},
      {"a gap never filled",
       [](tTestConnection &C) {
         C.Handshake();
         C.Send(true, kPSHACK, 100);
         C.Make(true, kPSHACK, 150); // not captured
         C.Send(true, kPSHACK, 100);
         C.Teardown();
       },
       Want(0, 0, 0, 0, 150), Want(0, 0)},
      {"a gap across the sequence wrap, filled in time, is out of order",
       [](tTestConnection &C) {
         C.Client.Seq = 0xFFFFFFFFu - 50;
         C.Handshake();
         const tTCPSegment late = C.Make(true, kPSHACK, 100); // arrives after the next one
         C.Send(true, kPSHACK, 100);
         C.Feed(late);
       },
       Want(0, 0), Want(0, 0)},
      {"a gap filled long after is a retransmission of a segment lost before the capture point",
       [](tTestConnection &C) {
         C.Handshake();
         const tTCPSegment lost = C.Make(true, kPSHACK, 100);
         C.Send(true, kPSHACK, 100);
         C.Feed(Later(lost, 500 * kMs));
       },
       Want(1, 0), Want(0, 0)},
      {"data the server acknowledged but the capture never saw",
       [](tTestConnection &C) {
         C.Handshake();
         C.Send(true, kPSHACK, 100);
         C.Make(true, kPSHACK, 80); // not captured
         C.Send(false, kACK);       // acknowledges both
       },
       Want(0, 0, 0, 0, 80), Want(0, 0)},
      {"captured mid-stream, acknowledged data resent",
       [](tTestConnection &C) {
         C.Send(true, kPSHACK, 500);
         const tTCPSegment s = C.Send(true, kPSHACK, 500);
         C.Send(false, kACK);
         C.Feed(Later(s, 800 * kMs));
       },
       Want(1, 500, 0, 1), Want(0, 0)},
      {"an unanswered SYN sent three times",
       [](tTestConnection &C) {
         const tTCPSegment syn = C.Send(true, kSYN);
         C.Feed(Later(syn, 1 * kSec));
         C.Feed(Later(syn, 3 * kSec));
       },
       Want(2, 0, 0, 0, 0, 2), Want(0, 0)},
      {"keep-alives and zero-window probes are no retransmissions",
       [](tTestConnection &C) {
         C.Handshake();
         C.Send(true, kPSHACK, 100);
         C.Server.Window = 0;
         C.Send(false, kACK);
         for (int i = 0; i < 3; ++i) {
           C.Feed(C.Make(true, kACK, 1)); // probe: one byte into the closed window
           C.Client.Seq -= 1;
         }
         C.Server.Window = 64240;
         C.Send(false, kACK);
         C.Client.Seq -= 1;
         C.Send(true, kACK, 0); // keep-alive: one below the next sequence number
         C.Client.Seq += 1;
       },
       Want(0, 0), Want(0, 0)},
      {"a segment captured again 40 us later with its identification is captured twice",
       [](tTestConnection &C) {
         C.Client.IPID = C.Server.IPID = 700;
         CapturedAgain(C, 40'000);
         C.Send(false, kACK);
         C.Feed(Later(C.Send(false, kACK), C.NowNs)); // the server's ACK too
       },
       Twice(Want(0, 0), 1), Twice(Want(0, 0), 1)},
      {"the same packet 199 ms later is still captured twice, 250 ms later it is sent again",
       [](tTestConnection &C) {
         C.Client.IPID = 700;
         CapturedAgain(C, 199 * kMs);
         const tTCPSegment s = C.Send(true, kPSHACK, 100);
         C.Feed(Later(s, C.NowNs - C.StepNs + 250 * kMs));
       },
       Twice(Want(1, 100), 1), Want(0, 0)},
      {"other bytes under the same header and identification (another checksum) are sent again",
       [](tTestConnection &C) {
         C.Client.IPID = 700;
         C.Handshake();
         tTCPSegment s = C.Send(true, kPSHACK, 100);
         s.TCP.Checksum = 0x1234;
         C.Feed(Later(s, C.NowNs));
       },
       Want(1, 100), Want(0, 0)},
      {"a new identification makes a repeat 40 us later a retransmission",
       [](tTestConnection &C) {
         C.Client.IPID = 700;
         CapturedAgain(C, 40'000, true);
       },
       Want(1, 100), Want(0, 0)},
      {"without an identification, a repeat before the peer sends anything is captured twice",
       [](tTestConnection &C) { CapturedAgain(C, 40'000); }, Twice(Want(0, 0), 1), Want(0, 0)},
      {"without an identification, a repeat after the peer's ACK is a retransmission",
       [](tTestConnection &C) {
         C.Handshake();
         const tTCPSegment s = C.Send(true, kPSHACK, 100);
         C.Feed(Acking(C.Make(false, kACK), s.TCP.SequenceNumber.Value));
         C.Feed(Later(s, C.NowNs));
       },
       Want(1, 100), Want(0, 0)},
      {"a repeat asked for by three duplicate ACKs is a fast retransmission, identification or not",
       [](tTestConnection &C) {
         C.Client.IPID = C.Server.IPID = 700;
         C.Handshake();
         C.Send(true, kPSHACK, 100);
         C.Send(false, kACK);
         const tTCPSegment lost = C.Send(true, kPSHACK, 100);
         for (int i = 0; i < 3; ++i) C.Feed(Acking(C.Make(false, kACK), lost.TCP.SequenceNumber.Value));
         C.Feed(Later(lost, C.NowNs));
       },
       Want(1, 100, 1), Want(0, 0)},
      {"a reset is never a retransmission",
       [](tTestConnection &C) {
         C.Handshake();
         C.Send(true, kPSHACK, 100);
         C.Client.Seq -= 50;
         C.Send(true, kRST);
       },
       Want(0, 0), Want(0, 0)},
  };
  return cases;
}

struct tRun {
  tConnectionRetransmissions Counts;
  std::size_t Connections = 0, Extras = 0;
};

tRun RunCase(const tCase &Case) {
  tConversationTCPChecker Engine(tAnalysisOptions{.Retransmissions = true});
  Engine.PrepareNextPass();
  tTestConnection Conn(Engine);
  Conn.Client.IPID = Conn.Server.IPID = 0;
  Case.Run(Conn);
  Engine.PrepareNextPass();
  tRun r;
  EXPECT_EQ(Engine.FlowCount(), 1);
  if (Engine.Retransmissions() == nullptr || Engine.FlowCount() < 1) return r;
  r.Counts = Engine.Retransmissions()->Counts(*Engine.GetFlowByAbsoluteIndex(1));
  r.Connections = Engine.Retransmissions()->ConnectionCount();
  r.Extras = Engine.Retransmissions()->ExtraCount();
  return r;
}

} // namespace

TEST(Retransmissions, WholeConnections) {
  for (const tCase &c : Cases()) {
    SCOPED_TRACE(c.Name);
    const tRun r = RunCase(c);
    EXPECT_EQ(Text(r.Counts.Client), Text(c.Client));
    EXPECT_EQ(Text(r.Counts.Server), Text(c.Server));
  }
}

TEST(Retransmissions, ConnectionsWithoutFindingsKeepOnlyTheirSmallRecord) {
  EXPECT_LE(sizeof(tRetransmissionConnection), 68u);
  const tRun clean = RunCase(Cases().front());
  EXPECT_EQ(clean.Connections, 1u);
  EXPECT_EQ(clean.Extras, 0u);
}

TEST(Retransmissions, HolesBeyondTheCapAreGivenUpAndCounted) {
  tConversationTCPChecker Engine(tAnalysisOptions{.Retransmissions = true});
  Engine.PrepareNextPass();
  tTestConnection C(Engine);
  C.Handshake();
  const std::size_t holes = tRetransmissions::kMaxHoles + 3;
  std::vector<tTCPSegment> missed;
  for (std::size_t i = 0; i < holes; ++i) {
    missed.push_back(C.Make(true, kPSHACK, 10)); // not captured
    C.Send(true, kPSHACK, 10);
  }
  // The holes still tracked are filled by late retransmissions; the given-up ones would look
  // seen, so they count as retransmitted bytes.
  for (const tTCPSegment &s : missed) C.Feed(Later(s, 10 * kSec));
  Engine.PrepareNextPass();
  const tConnectionRetransmissions r = Engine.Retransmissions()->Counts(*Engine.GetFlowByAbsoluteIndex(1));
  EXPECT_EQ(r.Client.UntrackedHoles, 3);
  EXPECT_EQ(r.Client.NeverSeenBytes, 30); // the bytes of the given-up holes
  EXPECT_EQ(r.Client.Segments, static_cast<std::int64_t>(holes));
  EXPECT_EQ(r.Client.Bytes, 30);
}

// A long transfer that loses 1,000 segments before the capture point, each sent again (after a
// timeout) once 24 more holes have opened behind it: 25 holes are open at once, every one is
// filled, and nothing was retransmitted twice or left uncaptured.
TEST(Retransmissions, ManyOpenHolesAllRefilled) {
  tConversationTCPChecker Engine(tAnalysisOptions{.Retransmissions = true});
  Engine.PrepareNextPass();
  tTestConnection C(Engine);
  C.Client.IPID = C.Server.IPID = 0;
  C.Handshake();
  std::deque<tTCPSegment> open;
  for (int i = 0; i < 1000; ++i) {
    open.push_back(C.Make(true, kPSHACK, 1000)); // lost before the capture point
    C.Send(true, kPSHACK, 1000);
    if (open.size() == 25) {
      C.Feed(Later(open.front(), C.NowNs += 10 * kMs));
      open.pop_front();
    }
  }
  for (; !open.empty(); open.pop_front()) C.Feed(Later(open.front(), C.NowNs += 10 * kMs));
  C.Send(false, kACK);
  Engine.PrepareNextPass();
  const tConnectionRetransmissions r = Engine.Retransmissions()->Counts(*Engine.GetFlowByAbsoluteIndex(1));
  EXPECT_EQ(Text(r.Client), Text(Want(1000, 0)));
  EXPECT_EQ(r.Client.UntrackedHoles, 0);
}

TEST(Retransmissions, ZeroWindowPeriods) {
  tConversationTCPChecker Engine(tAnalysisOptions{.Retransmissions = true});
  Engine.PrepareNextPass();
  tTestConnection C(Engine);
  C.Handshake();
  C.Send(true, kPSHACK, 100);
  C.Server.Window = 0;
  C.Send(false, kACK); // closes at 4 ms
  C.NowNs = 2 * kSec + 4 * kMs;
  C.Server.Window = 1000;
  C.Send(false, kACK); // opens 2 s later
  C.Server.Window = 0;
  C.NowNs = 3 * kSec;
  C.Send(false, kACK); // closes again until the end
  C.NowNs = 15 * kSec;
  C.Send(true, kRSTACK);
  Engine.PrepareNextPass();
  const tConnectionRetransmissions r = Engine.Retransmissions()->Counts(*Engine.GetFlowByAbsoluteIndex(1));
  EXPECT_EQ(r.Server.ZeroWindowNs, 12 * kSec);
  EXPECT_TRUE(r.Server.ZeroWindowAtEnd);
  EXPECT_EQ(r.Client.ZeroWindowNs, 0);
}

// A client SYN with a new ISN on the sockets of an earlier connection begins another sequence
// space in both directions: nothing of the old one (the acknowledgements each side sent, the
// windows, the holes) is measured against the new one, and what the old one never saw stays
// counted. The engine files a SYN after a long silence as a connection of its own; one that comes
// soon stays in the old connection (whose tracker record then follows the new space) and its
// SYN/ACK starts the second. The counts are right either way. The new ISNs lie below
// the numbers the old connection acknowledged, as far as a reused port put them in a capture.
TEST(Retransmissions, NewSequenceSpaceOnTheSameSockets) {
  constexpr std::int64_t kHours3 = 3 * 3600 * kSec;
  const auto AllAcknowledged = [](bool ServerData) {
    return [ServerData](tTestConnection &C) {
      C.Handshake();
      C.Send(true, kPSHACK, 68);
      C.Send(false, kACK);
      if (!ServerData) return;
      C.Send(false, kPSHACK, 200);
      C.Send(true, kACK);
    };
  };
  const auto MissedSegment = [](tTestConnection &C) {
    C.Handshake();
    C.Send(true, kPSHACK, 100);
    C.Make(true, kPSHACK, 100); // not captured
    C.Send(true, kPSHACK, 100);
    C.Send(false, kACK);
  };
  const auto ZeroWindowAtTheEnd = [](tTestConnection &C) {
    C.Handshake();
    C.Send(true, kPSHACK, 68);
    C.Server.Window = 0;
    C.Send(false, kACK);
    C.NowNs += kSec - C.StepNs;
    C.Send(false, kACK); // still closed 1 s later, then nothing more of this connection
  };
  struct tCase {
    std::string Name;
    std::function<void(tTestConnection &)> Old;
    std::int64_t SilenceNs;
    std::int32_t Connections;
    std::int64_t ClientNotCaptured; // of the first connection: what the old one never saw
    std::int64_t ServerZeroWindowNs; // of the first connection
  };
  const std::vector<tCase> Cases = {
      {"3 h later: a connection of its own", AllAcknowledged(true), kHours3, 2, 0, 0},
      {"3 h later, the server had only acknowledged", AllAcknowledged(false), kHours3, 2, 0, 0},
      {"30 s later: the SYN kept in the old connection", AllAcknowledged(true), 30 * kSec, 2, 0, 0},
      {"30 s later, the server had only acknowledged", AllAcknowledged(false), 30 * kSec, 2, 0, 0},
      {"a segment the old connection missed stays not captured", MissedSegment, 30 * kSec, 2, 100, 0},
      {"the old connection's zero window ends with its last segment", ZeroWindowAtTheEnd, 30 * kSec, 2, 0,
       kSec},
  };
  for (const tCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    tConversationTCPChecker Engine(tAnalysisOptions{.ExtendedSymptoms = true, .Retransmissions = true});
    Engine.PrepareNextPass();
    tTestConnection C(Engine);
    Case.Old(C);
    const std::uint32_t oldClientNext = C.Client.Seq, oldServerNext = C.Server.Seq;
    C.NowNs += Case.SilenceNs - C.StepNs;
    C.Client.Seq = oldClientNext - 791888523u;
    C.Server.Seq = oldServerNext - 600000000u;
    C.Server.Window = 64240;
    C.Handshake();
    C.Send(true, kPSHACK, 20);
    C.Send(false, kACK);
    Engine.PrepareNextPass();
    ASSERT_EQ(Engine.FlowCount(), Case.Connections);
    for (std::int32_t i = 1; i <= Case.Connections; ++i) {
      const tTCPFlow &flow = *Engine.GetFlowByAbsoluteIndex(i);
      const tConnectionRetransmissions r = Engine.Retransmissions()->Counts(flow);
      tDirectionRetransmissions client = Want(0, 0, 0, 0, i == 1 ? Case.ClientNotCaptured : 0);
      EXPECT_EQ(Text(r.Client), Text(client)) << "connection " << i;
      EXPECT_EQ(Text(r.Server), Text(Want(0, 0))) << "connection " << i;
      EXPECT_EQ(r.Server.ZeroWindowNs, i == 1 ? Case.ServerZeroWindowNs : 0) << "connection " << i;
      EXPECT_FALSE(r.Server.ZeroWindowAtEnd) << "connection " << i;
      if (Case.ClientNotCaptured == 0) {
        const tVerdict verdict = ConnectionVerdict(flow.BasicState(), r);
        EXPECT_NE(verdict.Rule, "not-captured") << "connection " << i << ": " << verdict.Sentence;
      }
    }
  }
}

TEST(Retransmissions, SwitchedOffByDefaultAndLeavesTheStateAlone) {
  tConversationTCPChecker Off, On(tAnalysisOptions{.Retransmissions = true});
  EXPECT_EQ(Off.Retransmissions(), nullptr);
  ASSERT_NE(On.Retransmissions(), nullptr);
  for (tConversationTCPChecker *E : {&Off, &On}) {
    E->PrepareNextPass();
    tTestConnection C(*E);
    C.Handshake();
    const tTCPSegment s = C.Send(true, kPSHACK, 100);
    C.Feed(Later(s, 300 * kMs));
    C.NowNs = 301 * kMs;
    C.Teardown();
    E->PrepareNextPass();
  }
  tTCPBasicConversationState a = Off.GetFlowByAbsoluteIndex(1)->BasicState();
  tTCPBasicConversationState b = On.GetFlowByAbsoluteIndex(1)->BasicState();
  a.GUID = b.GUID;
  EXPECT_EQ(a.toCSV(";"), b.toCSV(";"));
}
