// The verdict rules, checked in order, and the sentence of the first that matches.
#include "analysis/class_verdict.h"

#include "base/definition_tcp_conversationstate.h"
#include "base/definition_tcp_symptoms.h"

#include <cstdio>
#include <string>

namespace {

using tDir = tDirectionRetransmissions;

// Shorthands the rules below use to read the final state and each side's retransmission results.
const tTCPBasicConversationState &St(const tVerdictInput &I) { return I.State; }
const tDir &Cl(const tVerdictInput &I) { return I.Retransmissions.Client; }
const tDir &Sv(const tVerdictInput &I) { return I.Retransmissions.Server; }

// Only a count of exactly 1 takes the singular: Plural(0, "byte", "bytes") gives "0 bytes",
// Plural(1, ...) gives "1 byte".
std::string Plural(std::int64_t N, const char *One, const char *Many) {
  return std::to_string(N) + ' ' + (N == 1 ? One : Many);
}

// Who reset the connection, as the end of a sentence.
std::string ResetBy(tTCPResetState R) {
  // Any value other than rsClient and rsServer reads as both sides; every caller in this file
  // checks that Reset is not rsNone before calling.
  switch (R) {
  case rsClient: return "the client reset";
  case rsServer: return "the server reset";
  default: return "both sides reset";
  }
}

// The side whose zero window lasted longer: true for the client.
bool ClientZeroLonger(const tVerdictInput &I) { return Cl(I).ZeroWindowNs >= Sv(I).ZeroWindowNs; }
// One side reaching kVerdictZeroWindowNs (one second) is enough; the sentence then names the side
// ClientZeroLonger picks, which is the client on a tie.
bool LongZeroWindow(const tVerdictInput &I) {
  return Cl(I).ZeroWindowNs >= kVerdictZeroWindowNs || Sv(I).ZeroWindowNs >= kVerdictZeroWindowNs;
}
// A server zero window of 2'500'000'000 ns against the client's 0 gives "Server's window stayed
// zero for 2.5 s".
std::string ZeroWindowText(const tVerdictInput &I) {
  const bool client = ClientZeroLonger(I);
  const tDir &d = client ? Cl(I) : Sv(I);
  return std::string(client ? "Client" : "Server") + "'s window stayed zero for " + DurationText(d.ZeroWindowNs);
}

// Segments already includes fast and spurious retransmissions; capture duplicates are counted
// apart and do not make this true.
bool Retransmitted(const tVerdictInput &I) { return Cl(I).Segments > 0 || Sv(I).Segments > 0; }

// "6% of client bytes retransmitted, 3 fast retransmissions, 1 spurious": the side with more
// retransmitted segments (the client on a tie).
std::string RetransmissionText(const tVerdictInput &I) {
  // On a tie, both zero included, the client is described.
  const bool client = Cl(I).Segments >= Sv(I).Segments;
  const tDir &d = client ? Cl(I) : Sv(I);
  const char *side = client ? "client" : "server";
  const std::int64_t payload = client ? St(I).ClientPayloadBytes : St(I).ServerPayloadBytes;
  std::string text;
  // A percentage needs both repeated bytes and that side's payload; when either is 0 (for example
  // only SYN or FIN repeated), the text falls back to the segment count.
  if (d.Bytes > 0 && payload > 0) {
    const double percent = 100.0 * static_cast<double>(d.Bytes) / static_cast<double>(payload);
    char buf[32];
    // Percentages of 1 or more are rounded to whole numbers, smaller ones keep a decimal: 60
    // repeated bytes of 1000 give "6%", 3 of 1000 give "0.3%".
    std::snprintf(buf, sizeof buf, percent >= 1.0 ? "%.0f%%" : "%.1f%%", percent);
    text = std::string(buf) + " of " + side + " bytes retransmitted";
  } else {
    text = std::to_string(d.Segments) + ' ' + side + (d.Segments == 1 ? " segment" : " segments") +
           " retransmitted";
  }
  if (d.Fast > 0) text += ", " + Plural(d.Fast, "fast retransmission", "fast retransmissions");
  if (d.Spurious > 0) text += ", " + std::to_string(d.Spurious) + " spurious";
  return text;
}

// Segments captured twice outnumber the retransmissions: the capture, not the network, repeated
// them.
bool CapturedTwice(const tVerdictInput &I) {
  // A tie goes to the capture: 5 duplicates against 5 retransmitted segments match. Because this
  // rule comes before the retransmission rules, it takes the connection. twice > 0 keeps
  // connections with neither out.
  const std::int64_t twice = Cl(I).CaptureDuplicates + Sv(I).CaptureDuplicates;
  return twice > 0 && twice >= Cl(I).Segments + Sv(I).Segments;
}

// "Captured twice: 40 client segments, 12 server segments; 1 client segment retransmitted,
// then the client reset".
std::string CapturedTwiceText(const tVerdictInput &I) {
  // The separator depends on what came before: 0 client and 12 server duplicates give "Captured
  // twice: 12 server segments", while both sides give a comma between them.
  std::string text = "Captured twice:";
  if (Cl(I).CaptureDuplicates > 0) text += ' ' + Plural(Cl(I).CaptureDuplicates, "client segment", "client segments");
  if (Sv(I).CaptureDuplicates > 0)
    text += std::string(Cl(I).CaptureDuplicates > 0 ? ", " : " ") +
            Plural(Sv(I).CaptureDuplicates, "server segment", "server segments");
  if (Retransmitted(I)) text += "; " + RetransmissionText(I);
  if (St(I).Reset != rsNone) text += ", then " + ResetBy(St(I).Reset);
  return text;
}

// Holes never filled and data acknowledged but unseen on either side both count.
bool NotCaptured(const tVerdictInput &I) { return Cl(I).NeverSeenBytes > 0 || Sv(I).NeverSeenBytes > 0; }

std::string Capitalised(std::string Text) {
  // Only an ASCII lowercase first letter is raised; an empty string or any other first character
  // passes unchanged.
  if (!Text.empty() && Text[0] >= 'a' && Text[0] <= 'z') Text[0] = static_cast<char>(Text[0] - 'a' + 'A');
  return Text;
}

// A sentence that says nothing went wrong, and the symptoms that gave the connection a score
// anyway, so that a connection listed among the worst says why: "...; score 35 from:
// tsNoServerScaleOption (25), tsTimestampValueMissing (10)".
std::string NoProblemSeen(const tVerdictInput &I, std::string Sentence) {
  // A connection without a score keeps the bare sentence.
  if (St(I).SymptomScore == 0) return Sentence;
  std::string from;
  for (std::size_t i = 0; i < kTCPSymptomCount; ++i) {
    const auto symptom = static_cast<tTCPSymptom>(i);
    // Symptoms without metadata, or whose weight scores 0, are not listed. The total printed is
    // SymptomScore itself, not a sum of the listed weights.
    if (!St(I).Symptoms.contains(symptom) || !TCPSymptomHasMeta(symptom)) continue;
    const std::int32_t score = GetTCPSymptomWeight(symptom).Score;
    if (score == 0) continue;
    ((from += from.empty() ? " from: " : ", ") += TCPSymptomName(symptom)) += " (" + std::to_string(score) + ')';
  }
  return Sentence + "; score " + std::to_string(St(I).SymptomScore) + from;
}

// The order decides the verdict: handshake failures and resets first, then zero windows, capture
// duplicates, retransmissions and missing data, with the quiet endings last. The final "open" rule
// matches everything, so ConnectionVerdict always finds a rule.
const std::vector<tVerdictRule> kRules = {
    // Every packet counted and none analysed: only TCP headers the capture cut short, from which no
    // conclusion may be drawn.
    {"headers-cut",
     [](const tVerdictInput &I) {
       // Both sides had every packet discarded; TotalPackets > 0 keeps a connection with no
       // packets (0 == 0 on both sides) out of this rule.
       return St(I).TotalPackets > 0 && St(I).ClientPackets == St(I).ClientDiscardedPackets &&
              St(I).ServerPackets == St(I).ServerDiscardedPackets;
     },
     [](const tVerdictInput &) { return std::string("Only TCP headers cut short by the snap length, nothing to judge"); }},
    {"refused",
     [](const tVerdictInput &I) { return St(I).Handshake == hsSYNReset || St(I).Symptoms.contains(tsSocketRefused); },
     [](const tVerdictInput &) { return std::string("Refused by the server"); }},
    {"syn-unanswered", [](const tVerdictInput &I) { return St(I).Handshake == hsSYNSent; },
     [](const tVerdictInput &I) {
       // With more than one SYN the count is given: 3 SYNs give "No answer to the client's 3
       // SYNs".
       return St(I).SynPacketsSeen > 1 ? "No answer to the client's " + std::to_string(St(I).SynPacketsSeen) + " SYNs"
                                       : std::string("No answer to the client's SYN");
     }},
    {"handshake-reset", [](const tVerdictInput &I) { return St(I).Handshake == hsHalfOpenReset; },
     [](const tVerdictInput &) { return std::string("Reset by the client during the handshake"); }},
    {"handshake-incomplete", [](const tVerdictInput &I) { return St(I).Handshake == hsHalfOpen; },
     [](const tVerdictInput &) { return std::string("The client never acknowledged the server's SYN/ACK"); }},
    {"forged-reset",
     [](const tVerdictInput &I) { return St(I).Reset != rsNone && St(I).Symptoms.contains(tsForgedReset); },
     [](const tVerdictInput &I) { return Capitalised(ResetBy(St(I).Reset)) + " with a segment that looks forged"; }},
    {"zero-window-reset", [](const tVerdictInput &I) { return LongZeroWindow(I) && St(I).Reset != rsNone; },
     [](const tVerdictInput &I) { return ZeroWindowText(I) + ", then " + ResetBy(St(I).Reset); }},
    {"zero-window", LongZeroWindow,
     [](const tVerdictInput &I) {
       // This picks the same side as ZeroWindowText, so the "until the end" note belongs to the
       // side the sentence names.
       const tDir &d = ClientZeroLonger(I) ? Cl(I) : Sv(I);
       return ZeroWindowText(I) + (d.ZeroWindowAtEnd ? " until the end of the capture" : "");
     }},
    {"captured-twice", CapturedTwice, CapturedTwiceText},
    {"retransmissions-reset", [](const tVerdictInput &I) { return Retransmitted(I) && St(I).Reset != rsNone; },
     [](const tVerdictInput &I) { return RetransmissionText(I) + ", then " + ResetBy(St(I).Reset); }},
    {"retransmissions", Retransmitted, RetransmissionText},
    {"not-captured", NotCaptured,
     [](const tVerdictInput &I) {
       // The client wins ties, and only the larger side's count is reported.
       const bool client = Cl(I).NeverSeenBytes >= Sv(I).NeverSeenBytes;
       const std::int64_t n = client ? Cl(I).NeverSeenBytes : Sv(I).NeverSeenBytes;
       return Plural(n, "byte", "bytes") + " of the " + (client ? "client" : "server") + "'s data not captured";
     }},
    {"reset", [](const tVerdictInput &I) { return St(I).Reset != rsNone; },
     [](const tVerdictInput &I) {
       switch (St(I).Reset) {
       case rsClient: return std::string("Reset by the client");
       case rsServer: return std::string("Reset by the server");
       default: return std::string("Reset by both sides");
       }
     }},
    {"mid-stream", [](const tVerdictInput &I) { return St(I).Handshake == hsNone; },
     [](const tVerdictInput &) { return std::string("Captured mid-stream, no handshake seen"); }},
    {"closed",
     [](const tVerdictInput &I) { return St(I).TeardownClient != tdNone && St(I).TeardownServer != tdNone; },
     [](const tVerdictInput &I) { return NoProblemSeen(I, "Closed normally by both sides"); }},
    {"half-closed",
     [](const tVerdictInput &I) { return St(I).TeardownClient != tdNone || St(I).TeardownServer != tdNone; },
     [](const tVerdictInput &I) {
       // Reaching this rule means exactly one side tore down, because "closed" has already taken
       // the connections where both did; TeardownClient alone decides which side is named.
       return Capitalised(std::string("closed by the ") + (St(I).TeardownClient != tdNone ? "client" : "server") +
                          " only, the other side stayed open");
     }},
    {"open", [](const tVerdictInput &) { return true; },
     [](const tVerdictInput &I) { return NoProblemSeen(I, "Open at the end of the capture, no problem seen"); }},
};

} // namespace

// The index of a rule in this table is the Rule argument VerdictSeverity expects.
const std::vector<tVerdictRule> &VerdictRules() { return kRules; }

tVerdictSeverity VerdictSeverity(std::size_t Rule, std::int32_t Score) {
  using enum tVerdictSeverity;
  // An index outside the table, such as VerdictRules().size(), is treated as no problem.
  if (Rule >= kRules.size()) return NoProblem;
  const std::string_view name = kRules[Rule].Name;
  // Severity is looked up by rule name rather than position, so reordering the table keeps it. A
  // name missing from these lists falls through to Unusual.
  for (const std::string_view failed : {"refused", "syn-unanswered", "handshake-reset", "handshake-incomplete",
                                        "forged-reset", "zero-window-reset", "retransmissions-reset"})
    if (name == failed) return Failed;
  for (const std::string_view trouble : {"zero-window", "retransmissions", "not-captured"})
    if (name == trouble) return DataTrouble;
  // "closed" with score 35 is Unusual, while with score 0 it is NoProblem.
  if (name == "closed" || name == "open") return Score > 0 ? Unusual : NoProblem;
  // This leaves headers-cut, captured-twice, reset, mid-stream and half-closed.
  return Unusual;
}

tVerdict ConnectionVerdict(const tTCPBasicConversationState &State,
                           const tConnectionRetransmissions &Retransmissions) {
  // The input holds references to both arguments, and it lives only as long as this call.
  const tVerdictInput input{State, Retransmissions};
  for (const tVerdictRule &rule : kRules)
    if (rule.Matches(input)) return {rule.Name, rule.Sentence(input)};
  return {"", ""}; // not reached: the last rule matches every connection
}

// The unit steps with size: 350'000'000 ns gives "350 ms", 2.5 s gives "2.5 s", 12 s gives "12 s",
// 192 s gives "3.2 min", and 9000 s gives "2.5 h".
std::string DurationText(std::int64_t Ns) {
  char buf[32];
  const double s = static_cast<double>(Ns) / 1e9;
  if (s < 1.0)
    std::snprintf(buf, sizeof buf, "%.0f ms", s * 1000.0);
  else if (s < 10.0)
    std::snprintf(buf, sizeof buf, "%.1f s", s);
  else if (s < 120.0)
    std::snprintf(buf, sizeof buf, "%.0f s", s);
  else if (s < 7200.0)
    std::snprintf(buf, sizeof buf, "%.1f min", s / 60.0);
  else
    std::snprintf(buf, sizeof buf, "%.1f h", s / 3600.0);
  // The char array is copied into the returned std::string.
  return buf;
}
