// The verdict on a connection: one short sentence that says what happened to it, from its final
// state (handshake, teardown and reset states, symptoms, counters) and its retransmission counts.
// The rules form a table checked in order; the first that matches gives the sentence, and the
// last matches every connection. The README lists the table.
#pragma once

#include "analysis/class_retransmissions.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct tTCPBasicConversationState;

// What a rule looks at.
struct tVerdictInput {
  const tTCPBasicConversationState &State;
  const tConnectionRetransmissions &Retransmissions;
};

struct tVerdictRule {
  const char *Name;                                   // short identifier of the rule
  bool (*Matches)(const tVerdictInput &Input);
  std::string (*Sentence)(const tVerdictInput &Input);
};

struct tVerdict {
  std::string_view Rule; // name of the rule that matched
  std::string Sentence;
};

// Zero windows shorter than this are not worth a verdict of their own.
inline constexpr std::int64_t kVerdictZeroWindowNs = 1'000'000'000;

// The rules, in the order they are checked.
const std::vector<tVerdictRule> &VerdictRules();

// How bad a verdict is, for the lists of the worst connections: a connection that failed
// (refused, never answered, a handshake that did not complete, reset after a stall, after
// retransmissions or by a forged-looking reset), data retransmitted or missing, something unusual
// but harmless, no problem.
enum class tVerdictSeverity : std::int32_t { NoProblem = 0, Unusual = 1, DataTrouble = 2, Failed = 3 };
// The severity of the verdict of rule Rule (an index into VerdictRules()) on a connection of
// score Score: the sentences that see no problem are unusual when symptoms gave a score.
tVerdictSeverity VerdictSeverity(std::size_t Rule, std::int32_t Score);

// The verdict on one connection.
tVerdict ConnectionVerdict(const tTCPBasicConversationState &State,
                           const tConnectionRetransmissions &Retransmissions);

// A duration in words: "350 ms", "2.5 s", "12 s", "3.2 min", "1.5 h".
std::string DurationText(std::int64_t Ns);
