// The verdict rules: one case per rule (and a few for their wording), each a connection's final
// state and retransmission counts with the rule that must match and its sentence. Every rule of
// the table must be hit.
#include "analysis/class_verdict.h"

#include "base/definition_tcp_conversationstate.h"
#include "base/definition_tcp_symptoms.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <set>
#include <string>

namespace {

// Each case starts from the closed baseline below and lets its setter change the state and the
// retransmission counts. ConnectionVerdict then must name the expected rule and write the expected
// sentence, word for word. The other tests check the severity looked up by a rule's index in
// VerdictRules, the catch-all last rule, and DurationText's units and rounding.
constexpr std::int64_t kSec = 1'000'000'000;

// Rule and Sentence are the expected results. Set changes only the fields its case is about, so
// everything else stays as in the closed baseline.
struct tCase {
  std::string Rule;
  std::string Sentence;
  std::function<void(tTCPBasicConversationState &, tConnectionRetransmissions &)> Set;
};

// A complete handshake, both sides closed, 10 kB each way, nothing else.
tTCPBasicConversationState Closed() {
  // initialize() comes first, so any field not set below keeps whatever value initialize() gives
  // it.
  tTCPBasicConversationState s;
  s.initialize();
  s.Handshake = hsComplete;
  s.TeardownClient = s.TeardownServer = tdFINACked;
  s.ClientPayloadBytes = s.ServerPayloadBytes = 10000;
  return s;
}

// Sets the symptoms and the score the finalisation gives them: the sum of their catalogue scores.
void ScoredSymptoms(tTCPBasicConversationState &S, std::initializer_list<tTCPSymptom> Symptoms) {
  // The score adds up the catalogue weights. In the "open" case, tsNoServerScaleOption (25),
  // tsThirdAckWithPayload and tsTimestampValueMissing (10) give the expected 35, so the middle one
  // must weigh 0.
  for (tTCPSymptom symptom : Symptoms) {
    S.Symptoms.include(symptom);
    S.SymptomScore += GetTCPSymptomWeight(symptom).Score;
  }
}

// Several rules appear more than once, each time with another state. This checks how each rule
// words its sentence and that an earlier rule wins over a later one.
const std::vector<tCase> kCases = {
    {"headers-cut", "Only TCP headers cut short by the snap length, nothing to judge",
     [](tTCPBasicConversationState &S, tConnectionRetransmissions &) {
       // Every packet was discarded (3 of 3 client, 2 of 2 server), which gives headers-cut rather
       // than mid-stream.
       S.Handshake = hsNone;
       S.TotalPackets = S.ClientPackets = S.ClientDiscardedPackets = 3;
       S.ServerPackets = S.ServerDiscardedPackets = 2;
     }},
    // A connection with a packet analysed is judged by it, whatever else was discarded.
    {"mid-stream", "Captured mid-stream, no handshake seen",
     [](tTCPBasicConversationState &S, tConnectionRetransmissions &) {
       // Here one of the three client packets was kept, and that alone moves the verdict from
       // headers-cut to mid-stream.
       S.Handshake = hsNone;
       S.TotalPackets = S.ClientPackets = 3;
       S.ClientDiscardedPackets = 2;
       S.ServerPackets = S.ServerDiscardedPackets = 2;
     }},
    {"refused", "Refused by the server",
     [](tTCPBasicConversationState &S, tConnectionRetransmissions &) { S.Handshake = hsSYNReset; }},
    {"refused", "Refused by the server",
     [](tTCPBasicConversationState &S, tConnectionRetransmissions &) { S.Symptoms.include(tsSocketRefused); }},
    {"syn-unanswered", "No answer to the client's SYN",
     [](tTCPBasicConversationState &S, tConnectionRetransmissions &) {
       // With one SYN the sentence says "the client's SYN"; the next case shows the counted form.
       S.Handshake = hsSYNSent;
       S.SynPacketsSeen = 1;
     }},
    {"syn-unanswered", "No answer to the client's 4 SYNs",
     [](tTCPBasicConversationState &S, tConnectionRetransmissions &R) {
       // The SynPacketsSeen count (4) is what the sentence shows, not the retransmitted segments.
       S.Handshake = hsSYNSent;
       S.SynPacketsSeen = 4;
       R.Client.Segments = 3; // the SYNs come before the retransmissions
     }},
    {"handshake-reset", "Reset by the client during the handshake",
     [](tTCPBasicConversationState &S, tConnectionRetransmissions &) { S.Handshake = hsHalfOpenReset; }},
    {"handshake-incomplete", "The client never acknowledged the server's SYN/ACK",
     [](tTCPBasicConversationState &S, tConnectionRetransmissions &) { S.Handshake = hsHalfOpen; }},
    {"forged-reset", "The server reset with a segment that looks forged",
     [](tTCPBasicConversationState &S, tConnectionRetransmissions &R) {
       S.Reset = rsServer;
       S.Symptoms.include(tsForgedReset);
       R.Client.Segments = 2; // a forged reset says more than the retransmissions before it
     }},
    {"zero-window-reset", "Server's window stayed zero for 12 s, then the client reset",
     [](tTCPBasicConversationState &S, tConnectionRetransmissions &R) {
       // This case needs the zero window and the client reset together; without the reset, the
       // zero window alone gives the plain zero-window rule.
       S.Reset = rsClient;
       R.Server.ZeroWindowNs = 12 * kSec;
       R.Client.Segments = 2; // the zero window says more than the retransmissions
     }},
    {"zero-window", "Client's window stayed zero for 2.5 s",
     [](tTCPBasicConversationState &, tConnectionRetransmissions &R) { R.Client.ZeroWindowNs = 2500 * kSec / 1000; }},
    {"zero-window", "Server's window stayed zero for 3.2 min until the end of the capture",
     [](tTCPBasicConversationState &, tConnectionRetransmissions &R) {
       // 192 s is shown as 3.2 min. ZeroWindowAtEnd adds "until the end of the capture".
       R.Server.ZeroWindowNs = 192 * kSec;
       R.Server.ZeroWindowAtEnd = true;
     }},
    {"captured-twice", "Captured twice: 40 client segments, 12 server segments",
     [](tTCPBasicConversationState &, tConnectionRetransmissions &R) {
       // When both directions have duplicates, one sentence names both counts, the client first.
       R.Client.CaptureDuplicates = 40;
       R.Server.CaptureDuplicates = 12;
     }},
    {"captured-twice",
     "Captured twice: 3 server segments; 1 client segment retransmitted, then the client reset",
     [](tTCPBasicConversationState &S, tConnectionRetransmissions &R) {
       // The server's capture duplicates keep the rule at captured-twice. The client's
       // retransmission and reset are only added to its sentence, instead of choosing
       // retransmissions-reset.
       S.Reset = rsClient;
       R.Server.CaptureDuplicates = 3;
       R.Client.Segments = 1;
     }},
    {"retransmissions", "2 client segments retransmitted",
     [](tTCPBasicConversationState &, tConnectionRetransmissions &R) {
       // Only one duplicate against two retransmissions, so the retransmissions rule wins.
       R.Client.CaptureDuplicates = 1; // fewer than the retransmissions
       R.Client.Segments = 2;
     }},
    {"retransmissions-reset", "4 server segments retransmitted, then the server reset",
     [](tTCPBasicConversationState &S, tConnectionRetransmissions &R) {
       S.Reset = rsServer;
       R.Server.Segments = 4;
       // Half a second of zero window does not give a rule of its own, while the 2.5 s case above
       // does.
       R.Client.ZeroWindowNs = kSec / 2; // too short for a verdict of its own
     }},
    {"retransmissions", "6% of client bytes retransmitted, 3 fast retransmissions",
     [](tTCPBasicConversationState &, tConnectionRetransmissions &R) {
       // 600 of the baseline's 10000 client bytes make 6%. The server's single retransmission is
       // left out of the sentence.
       R.Client.Segments = 5;
       R.Client.Bytes = 600;
       R.Client.Fast = 3;
       R.Server.Segments = 1;
     }},
    {"retransmissions", "0.5% of server bytes retransmitted, 1 fast retransmission, 2 spurious",
     [](tTCPBasicConversationState &, tConnectionRetransmissions &R) {
       // 50 of 10000 server bytes give 0.5%, shown with one decimal. The singular "fast
       // retransmission" follows from Fast being 1.
       R.Server.Segments = 3;
       R.Server.Bytes = 50;
       R.Server.Fast = 1;
       R.Server.Spurious = 2;
     }},
    {"retransmissions", "1 client segment retransmitted",
     [](tTCPBasicConversationState &, tConnectionRetransmissions &R) { R.Client.Segments = 1; }},
    {"not-captured", "1460 bytes of the server's data not captured",
     [](tTCPBasicConversationState &, tConnectionRetransmissions &R) {
       // Only the server's bytes appear in the sentence, so the client's 1 byte is not enough to
       // be named.
       R.Server.NeverSeenBytes = 1460;
       R.Client.NeverSeenBytes = 1;
     }},
    {"reset", "Reset by both sides",
     [](tTCPBasicConversationState &S, tConnectionRetransmissions &) { S.Reset = rsBoth; }},
    {"reset", "Reset by the client",
     [](tTCPBasicConversationState &S, tConnectionRetransmissions &) { S.Reset = rsClient; }},
    {"mid-stream", "Captured mid-stream, no handshake seen",
     [](tTCPBasicConversationState &S, tConnectionRetransmissions &) { S.Handshake = hsNone; }},
    {"closed", "Closed normally by both sides", [](tTCPBasicConversationState &, tConnectionRetransmissions &) {}},
    {"half-closed", "Closed by the server only, the other side stayed open",
     [](tTCPBasicConversationState &S, tConnectionRetransmissions &) { S.TeardownClient = tdNone; }},
    {"open", "Open at the end of the capture, no problem seen",
     [](tTCPBasicConversationState &S, tConnectionRetransmissions &) {
       // With neither side torn down, only the last rule, open, matches.
       S.TeardownClient = S.TeardownServer = tdNone;
     }},
    // A sentence that sees no problem names what gave the connection a score anyway (symptoms of
    // score 0 are left out); the other sentences say what went wrong themselves.
    {"open",
     "Open at the end of the capture, no problem seen; score 35 from: tsNoServerScaleOption (25), "
     "tsTimestampValueMissing (10)",
     [](tTCPBasicConversationState &S, tConnectionRetransmissions &) {
       S.TeardownClient = S.TeardownServer = tdNone;
       ScoredSymptoms(S, {tsNoServerScaleOption, tsThirdAckWithPayload, tsTimestampValueMissing});
     }},
    {"closed", "Closed normally by both sides; score 10 from: tsSYNRetransmit (10)",
     [](tTCPBasicConversationState &S, tConnectionRetransmissions &) { ScoredSymptoms(S, {tsSYNRetransmit}); }},
    {"closed", "Closed normally by both sides",
     [](tTCPBasicConversationState &S, tConnectionRetransmissions &) { ScoredSymptoms(S, {tsThirdAckWithPayload}); }},
    {"reset", "Reset by the server",
     [](tTCPBasicConversationState &S, tConnectionRetransmissions &) {
       S.Reset = rsServer;
       ScoredSymptoms(S, {tsNoServerScaleOption});
     }},
};

} // namespace

// Each case gets a fresh baseline and fresh counts, so no change from one case carries into the
// next.
TEST(Verdict, EachRuleInItsPlace) {
  std::set<std::string> hit;
  for (const tCase &c : kCases) {
    SCOPED_TRACE(c.Sentence);
    tTCPBasicConversationState s = Closed();
    tConnectionRetransmissions r;
    c.Set(s, r);
    const tVerdict v = ConnectionVerdict(s, r);
    EXPECT_EQ(v.Rule, c.Rule);
    EXPECT_EQ(v.Sentence, c.Sentence);
    hit.insert(std::string(v.Rule));
  }
  // Every rule of VerdictRules must be produced by at least one case; a rule no case reaches fails
  // the test here.
  for (const tVerdictRule &rule : VerdictRules()) EXPECT_TRUE(hit.contains(rule.Name)) << rule.Name << " never hit";
}

// The severity that orders the worst lists: a failure whatever its score, the sentences that see
// no problem unusual once symptoms gave a score.
TEST(Verdict, SeverityOfEachKindOfVerdict) {
  // The rule's position in VerdictRules is its index for VerdictSeverity. An unknown name records
  // a failure and falls back to NoProblem.
  const auto severity = [](std::string_view Rule, std::int32_t Score) {
    const std::vector<tVerdictRule> &rules = VerdictRules();
    for (std::size_t i = 0; i < rules.size(); ++i)
      if (rules[i].Name == Rule) return VerdictSeverity(i, Score);
    ADD_FAILURE() << Rule;
    return tVerdictSeverity::NoProblem;
  };
  using enum tVerdictSeverity;
  EXPECT_EQ(severity("refused", 0), Failed);
  EXPECT_EQ(severity("forged-reset", 155), Failed);
  EXPECT_EQ(severity("retransmissions-reset", 0), Failed);
  EXPECT_EQ(severity("retransmissions", 500), DataTrouble);
  EXPECT_EQ(severity("reset", 10), Unusual);
  EXPECT_EQ(severity("closed", 30), Unusual);
  EXPECT_EQ(severity("closed", 0), NoProblem);
  EXPECT_EQ(severity("open", 0), NoProblem);
  // An index one past the last rule still gets a severity, NoProblem.
  EXPECT_EQ(VerdictSeverity(VerdictRules().size(), 0), NoProblem);
}

TEST(Verdict, EveryConnectionGetsOne) {
  // The last rule matches anything, also a state with values outside its enumerations.
  tTCPBasicConversationState s;
  // 200 lies outside the handshake enumeration, so no handshake rule can match.
  s.Handshake = static_cast<tTCPHandshakeState>(200);
  s.TeardownClient = s.TeardownServer = tdNone;
  const tVerdict v = ConnectionVerdict(s, {});
  EXPECT_FALSE(v.Sentence.empty());
  EXPECT_EQ(std::string(VerdictRules().back().Name), "open");
}

TEST(Verdict, Durations) {
  const std::pair<std::int64_t, const char *> cases[] = {
      {0, "0 ms"},          {350'000'000, "350 ms"},       {2'500'000'000, "2.5 s"}, {12 * kSec, "12 s"},
      {119 * kSec, "119 s"}, {192 * kSec, "3.2 min"}, {5400 * kSec, "90.0 min"}, {9000 * kSec, "2.5 h"}};
  // From the cases: below a second DurationText shows whole milliseconds. Below two minutes it
  // shows seconds, with one decimal only when needed (2.5 s, 12 s). 192 s shows as 3.2 min and
  // 5400 s keeps minutes as 90.0 min. 9000 s switches to hours, 2.5 h.
  for (const auto &[ns, text] : cases) EXPECT_EQ(DurationText(ns), text) << ns;
}
