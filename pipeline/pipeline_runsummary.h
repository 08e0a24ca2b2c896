// What a run summary counts: per connection its tally (states, symptoms, score, retransmissions,
// verdict rule), their sums over the run, and the worst connections by score. The arrangements of
// the stages build it (from every connection, or from the counts of partitions); the outputs
// render it.
#pragma once

#include "analysis/class_retransmissions.h"
#include "analysis/class_verdict.h"
#include "base/definition_tcp_conversationstate.h"
#include "base/definition_tcp_symptoms.h"
#include "pipeline/pipeline_reading.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class tTCPFlow;

using tGetFlow = std::function<const tTCPFlow *(std::int32_t)>;

// What the outputs show of a connection beyond its flow, worked out once per connection: the
// retransmission counts (zero when they were not followed) and the verdict.
struct tConnectionExtras {
  tConnectionRetransmissions Retransmissions;
  tVerdict Verdict;
};
// The extras of Flow; Retransmissions may be null.
tConnectionExtras ConnectionExtras(const tTCPFlow &Flow, const tRetransmissionCounts *Retransmissions);

// Retransmissions of all connections of a run, per side (ZeroWindowNs: the longest of any).
struct tRetransmissionTotals {
  std::int64_t Connections = 0; // connections with at least one retransmission
  tDirectionRetransmissions Client, Server;
};


// One value of a connection property and the number of connections that have it.
struct tValueCount {
  std::string Value;
  std::int64_t Connections = 0;
};

// One symptom that occurred, with its catalogue entry.
struct tSymptomCount {
  tTCPSymptom Symptom = tsNone;
  std::string Name;
  tSymptomGroup Group = tsgNone;
  tSymptomCriticality Criticality = tscNone;
  std::int32_t Score = 0;
  std::int64_t Connections = 0;
};

struct tRunSummary {
  tRunTotals Totals;
  std::int32_t Connections = 0;
  // Per property, the values that occurred, in the order of their enumeration.
  std::vector<tValueCount> Handshake, TeardownClient, TeardownServer, Reset, Location;
  // Most frequent first; ties in catalogue order.
  std::vector<tSymptomCount> Symptoms;
  // Connection numbers, the worst first (WorseThan).
  std::vector<std::int32_t> Worst;
  // Retransmissions and verdict of each connection of Worst, in the same order.
  std::vector<tConnectionExtras> WorstExtras;
  tRetransmissionTotals Retransmissions;
  // Connections per verdict rule, in the order of the rules.
  std::vector<tValueCount> Verdicts;
  // Segments with a wrong checksum, and of them those sent by the host the capture was taken on
  // (the side whose capture location is ClientLocal or ServerLocal, or both sides of a connection
  // on a loopback address or between one address and itself): a host that hands checksums to its
  // network card captures its own segments before the card fills them in.
  std::int64_t CRCErrors = 0, CRCErrorsFromCapturingHost = 0;
};

// What the summary counts of one connection: its states, symptoms and score, its retransmissions
// and the rule of its verdict (an index into VerdictRules(); their number when none matched).
struct tConnectionTally {
  tTCPHandshakeState Handshake{};
  tTCPTeardownState TeardownClient{}, TeardownServer{};
  tTCPResetState Reset{};
  tStateLocation Location{};
  tTCPSymptomSet Symptoms;
  std::int32_t Score = 0;
  tConnectionRetransmissions Retransmissions;
  std::uint32_t VerdictRule = 0;
  // Segments with a wrong checksum, and of them those sent by the host the capture was taken on.
  std::int64_t CRCErrors = 0, CRCErrorsFromCapturingHost = 0;
};
tConnectionTally ConnectionTally(const tTCPFlow &Flow, const tConnectionExtras &Extras);

// A connection's place in the lists of the worst connections: the more severe verdict first (a
// failure before trouble with the data, before what is unusual, before no problem), then the
// higher score, then the earlier connection.
struct tWorstKey {
  std::int32_t Severity = 0; // tVerdictSeverity
  std::int32_t Score = 0;
  std::int32_t Number = 0;
  bool operator==(const tWorstKey &) const = default;
};
tWorstKey WorstKeyOf(std::int32_t Number, const tConnectionTally &Tally);
// Whether A comes before B in the worst lists.
bool WorseThan(const tWorstKey &A, const tWorstKey &B);

// Builds a run summary from the tallies of the connections, given in the order of their numbers;
// keeps only the WorstCount worst of them. Result leaves WorstExtras empty.
class tRunSummaryBuilder {
public:
  tRunSummaryBuilder(const tRunTotals &Totals, std::size_t WorstCount);
  void Add(std::int32_t Number, const tConnectionTally &Tally);
  tRunSummary Result() const;

  // What it counted (not the worst connections), as numbers to store, and the counts of another
  // builder's Counts added to its own; false (and nothing added) for numbers that are not the
  // counts of a builder.
  std::vector<std::int64_t> Counts() const;
  bool AddCounts(const std::vector<std::int64_t> &Counts);

private:
  tRunSummary priv_Summary;
  std::size_t priv_WorstCount;
  std::vector<std::int64_t> priv_Handshake, priv_TeardownClient, priv_TeardownServer, priv_Reset, priv_Location;
  std::vector<std::int64_t> priv_Symptoms, priv_Verdicts;
  // The worst so far, a heap whose top is the least bad of them.
  std::vector<tWorstKey> priv_Worst;
};

// What the summary says of wrong checksums: "" when there is none.
std::string ChecksumText(const tRunSummary &Summary);

// The summary of connections 1 to FlowCount; Worst holds up to WorstCount connections. The
// retransmission counts are zero when Retransmissions is null.
tRunSummary BuildRunSummary(const tRunTotals &Totals, std::int32_t FlowCount, const tGetFlow &GetFlow,
                            std::size_t WorstCount, const tRetransmissionCounts *Retransmissions = nullptr);

// The catalogue name of a symptom; "symptom#N" for one without a catalogue row.
std::string SymptomNameOrNumber(tTCPSymptom Symptom);
