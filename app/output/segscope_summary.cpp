// The run summary as terminal text, and the names the outputs give symptoms and connections.
#include "app/output/segscope_summary.h"

#include "base/definition_tcp_conversationstate.h"
#include "storage/class_tcpconversation_manager.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace {

// Indexed by the enumerator's numeric value, so the order must follow tSymptomGroup's values. Any
// larger value maps to "".
constexpr std::array<std::string_view, 10> kGroupTexts = {
    "None", "Capture", "IP layer", "Handshake", "Teardown", "Window", "Options", "Conversation", "Security", "Misc"};
constexpr std::array<std::string_view, 5> kCriticalityTexts = {"None", "Info", "Minor", "Major", "Critical"};

// Never truncates, so a text longer than Width pushes the columns after it to the right.
std::string Padded(std::string_view Text, std::size_t Width) {
  std::string s(Text);
  if (s.size() < Width) s.append(Width - s.size(), ' ');
  return s;
}

// Values are padded to 22 characters, so the counts line up for any value up to 22 characters
// long.
void AppendCountTable(std::string &Out, std::string_view Title, const std::vector<tValueCount> &Rows) {
  Out += Title;
  Out += ":\n";
  if (Rows.empty()) Out += "  (none)\n";
  for (const tValueCount &r : Rows) {
    Out += "  " + Padded(r.Value, 22) + ' ' + std::to_string(r.Connections) + '\n';
  }
}

} // namespace

std::string_view SymptomGroupText(tSymptomGroup Group) {
  const auto i = static_cast<std::size_t>(Group);
  return i < kGroupTexts.size() ? kGroupTexts[i] : std::string_view{};
}

std::string_view SymptomCriticalityText(tSymptomCriticality Criticality) {
  const auto i = static_cast<std::size_t>(Criticality);
  return i < kCriticalityTexts.size() ? kCriticalityTexts[i] : std::string_view{};
}

std::string ConnectionCountText(std::int64_t Connections) {
  // Only exactly 1 is singular: 0 gives "0 connections".
  return std::to_string(Connections) + (Connections == 1 ? " connection" : " connections");
}

// Goes through every symptom value from 1 up to kTCPSymptomCount, skipping 0. The order is
// therefore the enumeration's order, and the separator goes only between names.
std::string SymptomNames(const tTCPSymptomSet &Symptoms, std::string_view Separator) {
  std::string names;
  for (std::size_t i = 1; i < kTCPSymptomCount; ++i) {
    const auto symptom = static_cast<tTCPSymptom>(i);
    if (!Symptoms.contains(symptom)) continue;
    if (!names.empty()) names += Separator;
    names += SymptomNameOrNumber(symptom);
  }
  return names;
}

std::string SocketText(const tIPSocket &Socket) {
  const std::string a = Socket.IPAddress.ValueAsString();
  const bool v6 = a.find(':') != std::string::npos;
  return (v6 ? "[" + a + "]" : a) + ":" + std::to_string(Socket.Port);
}

std::string ConnectionEndpointsText(const tTCPFlow &Flow) {
  return SocketText(Flow.SocketPair().Source) + " - " + SocketText(Flow.SocketPair().Destination);
}

namespace {

// The frames the run could not take in full, after the count of frames: " (1290 with EtherType
// 0x8909 not decoded, 8 with a TCP header cut short)"; nothing when every frame was taken.
std::string FramesNotTakenText(const tFramesNotTaken &N) {
  // Each link type and each EtherType gets its own part, in the maps' iteration order. The
  // counters only appear when they are positive.
  std::vector<std::string> parts;
  for (const auto &[type, frames] : N.LinkTypes)
    parts.push_back(std::to_string(frames) + " of link type " + std::to_string(type) + " not decoded");
  for (const auto &[type, frames] : N.EtherTypes)
    parts.push_back(std::to_string(frames) + " with EtherType " + EtherTypeText(type) + " not decoded");
  if (N.CutIPHeaders > 0) parts.push_back(std::to_string(N.CutIPHeaders) + " with an IP header cut short");
  if (N.CutTCPHeaders > 0) parts.push_back(std::to_string(N.CutTCPHeaders) + " with a TCP header cut short");
  if (N.LeftOut > 0) parts.push_back(std::to_string(N.LeftOut) + " left out by the filter");
  if (N.Backwards > 0)
    parts.push_back(std::to_string(N.Backwards) + (N.Backwards == 1 ? " whose time runs backwards" : " whose times run backwards"));
  if (parts.empty()) return {};
  std::string text = " (";
  // Parts are joined by ", " inside one pair of parentheses.
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i > 0 ? ", " : "") + parts[i];
  return text + ")";
}

} // namespace

// Uses the same order as SymptomNames with ", ", but gives "none" instead of an empty string.
std::string ConnectionSymptomsText(const tTCPFlow &Flow) {
  std::string text;
  const tTCPSymptomSet &symptoms = Flow.BasicState().Symptoms;
  for (std::size_t i = 1; i < kTCPSymptomCount; ++i) {
    const auto symptom = static_cast<tTCPSymptom>(i);
    if (symptoms.contains(symptom)) (text += text.empty() ? "" : ", ") += SymptomNameOrNumber(symptom);
  }
  return text.empty() ? std::string("none") : text;
}

tWorstConnection WorstConnectionOf(const tTCPFlow &Flow) {
  // Uses toFilter(true), the same socket-pair filter that AppendReportLine writes into the display
  // filter column.
  return {Flow.BasicState().SymptomScore, ConnectionEndpointsText(Flow), Flow.SocketPair().toFilter(true),
          ConnectionSymptomsText(Flow)};
}

// Wraps GetFlow as a tGetWorst. A number with no flow returns false, and that connection is then
// skipped in the list.
std::string RenderSummaryText(const tRunSummary &Summary, const tGetFlow &GetFlow, std::size_t TopCount) {
  return RenderSummaryText(
      Summary,
      [&](std::int32_t Number, tWorstConnection &Worst) {
        const tTCPFlow *flow = GetFlow(Number);
        if (flow != nullptr) Worst = WorstConnectionOf(*flow);
        return flow != nullptr;
      },
      TopCount);
}

std::string RenderSummaryText(const tRunSummary &Summary, const tGetWorst &GetWorst, std::size_t TopCount) {
  std::string out;
  const tRunTotals &t = Summary.Totals;
  out += "Files: " + std::to_string(t.Files.size());
  // Shown only when at least one file was not read to the end.
  if (t.IncompleteFiles > 0) out += " (" + std::to_string(t.IncompleteFiles) + " not read to the end)";
  out += "\nFrames: " + std::to_string(t.Frames) + FramesNotTakenText(t.NotTaken);
  // Drop counts appear only for a live capture.
  if (t.Live)
    out += "\nDropped: " + std::to_string(t.DroppedByKernel) + " by the kernel, " + std::to_string(t.DroppedByInterface) +
           " by the interface";
  out += "\nConnections: " + std::to_string(Summary.Connections) + "\n";
  // The Checksums line appears only when ChecksumText has something to say.
  if (const std::string checksums = ChecksumText(Summary); !checksums.empty()) out += "Checksums: " + checksums + "\n";
  out += "\n";

  AppendCountTable(out, "Handshake state", Summary.Handshake);
  AppendCountTable(out, "Teardown client", Summary.TeardownClient);
  AppendCountTable(out, "Teardown server", Summary.TeardownServer);
  AppendCountTable(out, "Reset", Summary.Reset);
  AppendCountTable(out, "Capture location", Summary.Location);

  out += "\nSymptoms:\n";
  // The column header is printed only when there is at least one symptom.
  if (Summary.Symptoms.empty()) out += "  (none)\n";
  else
    out += "  " + Padded("Symptom", 30) + ' ' + Padded("Group", 13) + ' ' + Padded("Criticality", 11) +
           "  Score  Connections\n";
  for (const tSymptomCount &c : Summary.Symptoms) {
    char nums[40];
    // The widths 5 and 11 put the numbers right under the header words "Score" (5 characters) and
    // "Connections" (11 characters).
    std::snprintf(nums, sizeof nums, "  %5d  %11lld", c.Score, static_cast<long long>(c.Connections));
    out += "  " + Padded(c.Name, 30) + ' ' + Padded(SymptomGroupText(c.Group), 13) + ' ' +
           Padded(SymptomCriticalityText(c.Criticality), 11) + nums + '\n';
  }

  const tRetransmissionTotals &r = Summary.Retransmissions;
  out += "\nRetransmissions (in " + ConnectionCountText(r.Connections) + "):\n";
  out += "  Side      Segments        Bytes      Fast  Spurious  Not captured (bytes)\n";
  // One row for the client, then one for the server, each pointing at that side's totals.
  for (const auto &[side, d] : {std::pair<const char *, const tDirectionRetransmissions *>{"client", &r.Client},
                                std::pair<const char *, const tDirectionRetransmissions *>{"server", &r.Server}}) {
    char row[120];
    // The widths line the numbers up under the header printed just above.
    std::snprintf(row, sizeof row, "  %-6s  %10lld  %11lld  %8lld  %8lld  %20lld\n", side,
                  static_cast<long long>(d->Segments), static_cast<long long>(d->Bytes),
                  static_cast<long long>(d->Fast), static_cast<long long>(d->Spurious),
                  static_cast<long long>(d->NeverSeenBytes));
    out += row;
  }
  out += '\n';
  AppendCountTable(out, "Verdicts", Summary.Verdicts);

  // At most TopCount and at most the list's length. A TopCount of 0 prints "(none)".
  const std::size_t top = std::min(TopCount, Summary.Worst.size());
  out += "\nWorst connections (failures first, then by score):\n";
  if (top == 0) out += "  (none)\n";
  for (std::size_t i = 0; i < top; ++i) {
    const std::int32_t n = Summary.Worst[i];
    tWorstConnection worst;
    // A skipped connection still uses up its rank: if the second cannot be found, the output shows
    // "1." and then "3.".
    if (!GetWorst(n, worst)) continue;
    char head[48];
    std::snprintf(head, sizeof head, "  %2zu. #%d score %d: ", i + 1, n, worst.Score);
    out += head + worst.Endpoints + '\n';
    // WorstExtras runs in parallel with Worst by position, and the Verdict line appears only when
    // there is an entry at that position.
    if (i < Summary.WorstExtras.size()) {
      const tConnectionExtras &x = Summary.WorstExtras[i];
      out += "      Verdict: " + x.Verdict.Sentence + " (retransmissions: client " +
             std::to_string(x.Retransmissions.Client.Segments) + ", server " +
             std::to_string(x.Retransmissions.Server.Segments) + ")\n";
    }
    out += "      Symptoms: " + worst.Symptoms + '\n';
    out += "      " + worst.Filter + '\n';
  }
  return out;
}
