// The run summary's counts: the tally of a connection and the sums and worst connections of a
// run.
#include "pipeline/pipeline_runsummary.h"

#include "storage/class_tcpconversation_manager.h"

#include <algorithm>

std::string SymptomNameOrNumber(tTCPSymptom Symptom) {
  return TCPSymptomHasMeta(Symptom) ? std::string(TCPSymptomName(Symptom))
                                    : "symptom#" + std::to_string(static_cast<int>(Symptom));
}

// With no Retransmissions tracker, x.Retransmissions stays default-constructed, so the verdict is
// worked out from the basic state and zero retransmission counts.
tConnectionExtras ConnectionExtras(const tTCPFlow &Flow, const tRetransmissionCounts *Retransmissions) {
  tConnectionExtras x;
  if (Retransmissions != nullptr) x.Retransmissions = Retransmissions->Counts(Flow);
  x.Verdict = ConnectionVerdict(Flow.BasicState(), x.Retransmissions);
  return x;
}

namespace {

// Every counter is summed except ZeroWindowNs, which keeps the larger value. Because AddCounts
// merges through this same function, a total built from partitions matches one built connection by
// connection.
void AddDirection(tDirectionRetransmissions &Sum, const tDirectionRetransmissions &D) {
  Sum.Segments += D.Segments;
  Sum.Bytes += D.Bytes;
  Sum.Fast += D.Fast;
  Sum.Spurious += D.Spurious;
  Sum.SYNFIN += D.SYNFIN;
  Sum.NeverSeenBytes += D.NeverSeenBytes;
  Sum.UntrackedHoles += D.UntrackedHoles;
  Sum.CaptureDuplicates += D.CaptureDuplicates;
  Sum.ZeroWindowNs = std::max(Sum.ZeroWindowNs, D.ZeroWindowNs);
}

} // namespace

tConnectionTally ConnectionTally(const tTCPFlow &Flow, const tConnectionExtras &Extras) {
  const tTCPBasicConversationState &st = Flow.BasicState();
  tConnectionTally t;
  t.Handshake = st.Handshake;
  t.TeardownClient = st.TeardownClient;
  t.TeardownServer = st.TeardownServer;
  t.Reset = st.Reset;
  t.Location = st.Location;
  t.Symptoms = st.Symptoms;
  t.Score = st.SymptomScore;
  t.Retransmissions = Extras.Retransmissions;
  // The sum is taken in 64 bits. Both sides' errors land here whatever the capture location.
  t.CRCErrors = std::int64_t{st.ClientCRCErrors} + st.ServerCRCErrors;
  const tIPSocketPair &pair = Flow.SocketPair();
  // Two cases make both sides of the connection the capturing host: the same address at both ends,
  // or two IPv4 loopback addresses.
  const bool sameHost = pair.Source.IPAddress == pair.Destination.IPAddress ||
                        (pair.Source.IPAddress.IPVersion == 4 && pair.Destination.IPAddress.IPVersion == 4 &&
                         pair.Source.IPAddress.IPv4Address.isLoopback() &&
                         pair.Destination.IPAddress.IPv4Address.isLoopback());
  // Example: location slClientLocal with 3 client and 2 server errors gives CRCErrors 5 and
  // CRCErrorsFromCapturingHost 3. When sameHost holds, both lines add and the result is 5.
  if (sameHost || st.Location == slClientLocal) t.CRCErrorsFromCapturingHost += st.ClientCRCErrors;
  if (sameHost || st.Location == slServerLocal) t.CRCErrorsFromCapturingHost += st.ServerCRCErrors;
  const std::vector<tVerdictRule> &rules = VerdictRules();
  // The default is rules.size(), meaning no rule name matched. Add then counts the connection
  // under no verdict, because its index fails the bounds check.
  t.VerdictRule = static_cast<std::uint32_t>(rules.size());
  for (std::size_t i = 0; i < rules.size(); ++i)
    if (Extras.Verdict.Rule == rules[i].Name) {
      t.VerdictRule = static_cast<std::uint32_t>(i);
      break;
    }
  return t;
}

namespace {

// Turns a table of counts indexed by enum value into text/count pairs. Values with a zero count
// are dropped, and the rest keep their enum order.
template <class tEnum>
std::vector<tValueCount> Occurred(const std::vector<std::int64_t> &Counts, std::string_view (*Text)(tEnum)) {
  std::vector<tValueCount> r;
  for (std::size_t i = 0; i < Counts.size(); ++i)
    if (Counts[i] > 0) r.push_back({std::string(Text(static_cast<tEnum>(i))), Counts[i]});
  return r;
}

// Counts one value of an enumeration with Counts.size() values (others are not counted).
template <class tEnum> void Count(std::vector<std::int64_t> &Counts, tEnum Value) {
  // A value at or beyond the table size is silently not counted.
  const auto i = static_cast<std::size_t>(Value);
  if (i < Counts.size()) ++Counts[i];
}

} // namespace

tWorstKey WorstKeyOf(std::int32_t Number, const tConnectionTally &Tally) {
  return {static_cast<std::int32_t>(VerdictSeverity(Tally.VerdictRule, Tally.Score)), Tally.Score, Number};
}

// Severity descending, then score descending, then number ascending. When numbers differ this is a
// strict order, so the heap and the final sort give one fixed list.
bool WorseThan(const tWorstKey &A, const tWorstKey &B) {
  if (A.Severity != B.Severity) return A.Severity > B.Severity;
  if (A.Score != B.Score) return A.Score > B.Score;
  return A.Number < B.Number;
}

// The table sizes fix the layout that Counts writes and AddCounts checks. Two builders can only
// merge when their tables have the same sizes.
tRunSummaryBuilder::tRunSummaryBuilder(const tRunTotals &Totals, std::size_t WorstCount)
    : priv_WorstCount(WorstCount), priv_Handshake(10, 0), priv_TeardownClient(3, 0), priv_TeardownServer(3, 0),
      priv_Reset(4, 0), priv_Location(15, 0), priv_Symptoms(kTCPSymptomCount, 0),
      priv_Verdicts(VerdictRules().size(), 0) {
  priv_Summary.Totals = Totals;
}

void tRunSummaryBuilder::Add(std::int32_t Number, const tConnectionTally &t) {
  tRunSummary &s = priv_Summary;
  ++s.Connections;
  Count(priv_Handshake, t.Handshake);
  Count(priv_TeardownClient, t.TeardownClient);
  Count(priv_TeardownServer, t.TeardownServer);
  Count(priv_Reset, t.Reset);
  Count(priv_Location, t.Location);
  // Every symptom of the set counts, whichever part of the analysis set it.
  for (std::size_t i = 1; i < kTCPSymptomCount; ++i)
    if (t.Symptoms.contains(static_cast<tTCPSymptom>(i))) ++priv_Symptoms[i];
  // A connection counts as retransmitting if either side has at least one retransmitted segment.
  const tConnectionRetransmissions &r = t.Retransmissions;
  if (r.Client.Segments > 0 || r.Server.Segments > 0) ++s.Retransmissions.Connections;
  AddDirection(s.Retransmissions.Client, r.Client);
  AddDirection(s.Retransmissions.Server, r.Server);
  if (t.VerdictRule < priv_Verdicts.size()) ++priv_Verdicts[t.VerdictRule];
  s.CRCErrors += t.CRCErrors;
  s.CRCErrorsFromCapturingHost += t.CRCErrorsFromCapturingHost;
  // With WorstCount 0 the heap is never used and Worst comes out empty.
  if (priv_WorstCount == 0) return;
  const tWorstKey entry = WorstKeyOf(Number, t);
  // WorseThan serves as the heap's less-than, so front() is the least bad entry kept. A new entry
  // evicts it only if it is worse. Example with 2 kept, (sev 2, score 5) and (sev 1, score 9): a
  // new (sev 2, score 7) replaces the sev-1 entry.
  if (priv_Worst.size() < priv_WorstCount) {
    priv_Worst.push_back(entry);
    std::push_heap(priv_Worst.begin(), priv_Worst.end(), WorseThan);
  } else if (WorseThan(entry, priv_Worst.front())) {
    std::pop_heap(priv_Worst.begin(), priv_Worst.end(), WorseThan);
    priv_Worst.back() = entry;
    std::push_heap(priv_Worst.begin(), priv_Worst.end(), WorseThan);
  }
}

namespace {

// The order of these nine numbers must match DirectionOf and kDirectionNumbers, or merged counts
// land in the wrong fields.
std::vector<std::int64_t> DirectionNumbers(const tDirectionRetransmissions &d) {
  return {d.Segments, d.Bytes, d.Fast, d.Spurious, d.SYNFIN, d.NeverSeenBytes, d.UntrackedHoles, d.ZeroWindowNs,
          d.CaptureDuplicates};
}

tDirectionRetransmissions DirectionOf(const std::int64_t *v) {
  tDirectionRetransmissions d;
  d.Segments = v[0];
  d.Bytes = v[1];
  d.Fast = v[2];
  d.Spurious = v[3];
  d.SYNFIN = v[4];
  d.NeverSeenBytes = v[5];
  d.UntrackedHoles = v[6];
  d.ZeroWindowNs = v[7];
  d.CaptureDuplicates = v[8];
  return d;
}

constexpr std::size_t kDirectionNumbers = 9;

} // namespace

// The layout is Connections, then retransmitting connections, then the seven tables in this order,
// then the client's nine numbers, the server's nine, and finally the two CRC counts. Totals and
// the worst heap are not included.
std::vector<std::int64_t> tRunSummaryBuilder::Counts() const {
  std::vector<std::int64_t> c{priv_Summary.Connections, priv_Summary.Retransmissions.Connections};
  for (const std::vector<std::int64_t> *v : {&priv_Handshake, &priv_TeardownClient, &priv_TeardownServer, &priv_Reset,
                                            &priv_Location, &priv_Symptoms, &priv_Verdicts})
    c.insert(c.end(), v->begin(), v->end());
  for (const tDirectionRetransmissions *d : {&priv_Summary.Retransmissions.Client, &priv_Summary.Retransmissions.Server}) {
    const std::vector<std::int64_t> n = DirectionNumbers(*d);
    c.insert(c.end(), n.begin(), n.end());
  }
  c.push_back(priv_Summary.CRCErrors);
  c.push_back(priv_Summary.CRCErrorsFromCapturingHost);
  return c;
}

bool tRunSummaryBuilder::AddCounts(const std::vector<std::int64_t> &Counts) {
  std::vector<std::vector<std::int64_t> *> tables = {&priv_Handshake, &priv_TeardownClient, &priv_TeardownServer,
                                                     &priv_Reset, &priv_Location, &priv_Symptoms, &priv_Verdicts};
  // The 4 covers the two leading counts and the two trailing CRC counts. Each direction adds
  // kDirectionNumbers.
  std::size_t size = 4 + 2 * kDirectionNumbers;
  for (const std::vector<std::int64_t> *t : tables) size += t->size();
  // A size mismatch returns before anything is touched, so a rejected vector adds nothing at all.
  if (Counts.size() != size) return false;
  const std::int64_t *v = Counts.data();
  // The stored 64-bit connection count is narrowed back to the summary's 32-bit field.
  priv_Summary.Connections += static_cast<std::int32_t>(*v++);
  priv_Summary.Retransmissions.Connections += *v++;
  for (std::vector<std::int64_t> *t : tables)
    for (std::int64_t &n : *t) n += *v++;
  for (tDirectionRetransmissions *d : {&priv_Summary.Retransmissions.Client, &priv_Summary.Retransmissions.Server}) {
    // Goes through AddDirection, so ZeroWindowNs merges as a maximum here too.
    AddDirection(*d, DirectionOf(v));
    v += kDirectionNumbers;
  }
  priv_Summary.CRCErrors += *v++;
  priv_Summary.CRCErrorsFromCapturingHost += *v++;
  return true;
}

std::string ChecksumText(const tRunSummary &Summary) {
  // Zero or negative counts give an empty string.
  if (Summary.CRCErrors <= 0) return "";
  std::string text = std::to_string(Summary.CRCErrors) + (Summary.CRCErrors == 1 ? " segment" : " segments") +
                     " with a wrong checksum";
  // The capturing-host remark is added only when every wrong checksum came from that host. For
  // example, 1 error gives "1 segment with a wrong checksum, sent by the capturing host …".
  if (Summary.CRCErrorsFromCapturingHost == Summary.CRCErrors)
    text += std::string(Summary.CRCErrors == 1 ? ", sent" : ", all sent") +
            " by the capturing host (checksums not verifiable: likely offload on the capturing host)";
  return text;
}

tRunSummary tRunSummaryBuilder::Result() const {
  // Works on a copy, so the builder is unchanged and can keep adding or be asked again.
  tRunSummary s = priv_Summary;
  const std::vector<tVerdictRule> &rules = VerdictRules();
  // priv_Verdicts was sized from VerdictRules() in the constructor, so index i matches rules[i].
  for (std::size_t i = 0; i < rules.size(); ++i)
    if (priv_Verdicts[i] > 0) s.Verdicts.push_back({rules[i].Name, priv_Verdicts[i]});
  s.Handshake = Occurred(priv_Handshake, TCPHandshakeStateText);
  s.TeardownClient = Occurred(priv_TeardownClient, TCPTeardownStateText);
  s.TeardownServer = Occurred(priv_TeardownServer, TCPTeardownStateText);
  s.Reset = Occurred(priv_Reset, TCPResetStateText);
  s.Location = Occurred(priv_Location, StateLocationText);

  // Index 0 is skipped here as in Add, so it is never reported.
  for (std::size_t i = 1; i < kTCPSymptomCount; ++i) {
    if (priv_Symptoms[i] == 0) continue;
    const auto symptom = static_cast<tTCPSymptom>(i);
    tSymptomCount c;
    c.Symptom = symptom;
    c.Connections = priv_Symptoms[i];
    if (TCPSymptomHasMeta(symptom)) {
      const tTCPSymptomMeta meta = GetTCPSymptomMeta(symptom);
      c.Name = meta.Name;
      c.Group = meta.Group;
      c.Criticality = meta.Criticality;
      c.Score = meta.Score;
    } else {
      c.Name = SymptomNameOrNumber(symptom);
    }
    s.Symptoms.push_back(std::move(c));
  }
  // The loop emits symptoms in ascending enum order, and stable_sort keeps that order among equal
  // counts.
  std::stable_sort(s.Symptoms.begin(), s.Symptoms.end(),
                   [](const tSymptomCount &a, const tSymptomCount &b) { return a.Connections > b.Connections; });

  // The heap itself is not sorted, so a sorted copy puts the worst first.
  std::vector<tWorstKey> worst = priv_Worst;
  std::sort(worst.begin(), worst.end(), WorseThan);
  for (const tWorstKey &w : worst) s.Worst.push_back(w.Number);
  return s;
}

tRunSummary BuildRunSummary(const tRunTotals &Totals, std::int32_t FlowCount, const tGetFlow &GetFlow,
                            std::size_t WorstCount, const tRetransmissionCounts *Retransmissions) {
  tRunSummaryBuilder builder(Totals, WorstCount);
  // Numbers run from 1 to FlowCount in ascending order, as Add expects. A number whose GetFlow
  // returns null is skipped.
  for (std::int32_t n = 1; n <= FlowCount; ++n)
    if (const tTCPFlow *flow = GetFlow(n)) builder.Add(n, ConnectionTally(*flow, ConnectionExtras(*flow, Retransmissions)));
  tRunSummary s = builder.Result();
  // Extras are worked out again only for the worst connections. A flow that is gone gets default
  // extras, so WorstExtras stays index-aligned with Worst.
  for (std::int32_t n : s.Worst) {
    const tTCPFlow *flow = GetFlow(n);
    s.WorstExtras.push_back(flow != nullptr ? ConnectionExtras(*flow, Retransmissions) : tConnectionExtras{});
  }
  return s;
}
