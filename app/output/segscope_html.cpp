#include "app/output/segscope_html.h"

#include "analysis/class_conversationstore_tcpcheck.h"
#include "app/output/segscope_json.h"
#include "base/base_exceptions.h"
#include "base/definition_tcp_conversationstate.h"
#include "loader/class_captureinput.h"
#include "storage/class_tcpconversation_manager.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

namespace {

// ---------------------------------------------------------------------------------------------
// Text helpers

std::string Num(double Value, int Decimals = 1) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.*f", Decimals, Value);
  return buf;
}

std::string Int(std::int64_t Value) { return std::to_string(Value); }

// A time offset with a unit and a precision that suit the span it belongs to.
std::string SecondsText(double Ns, double SpanNs) {
  const double s = Ns / 1e9, span = SpanNs / 1e9;
  if (span >= 2 * 86400.0) return Num(s / 86400.0, 1) + " d";
  if (span >= 2 * 3600.0) return Num(s / 3600.0, 1) + " h";
  if (span >= 300.0) return Num(s / 60.0, 1) + " min";
  const int decimals = span >= 10 ? 1 : span >= 1 ? 2 : span >= 0.01 ? 3 : 6;
  return Num(s, decimals) + " s";
}

// ---------------------------------------------------------------------------------------------
// Axes: ticks at the multiples of a 1-2-5 step (1, 2, 5, 10, 20, 50 ... times a power of ten),
// labelled in one unit with the decimals the step needs.

// The smallest 1-2-5 value that is at least Raw (1 for a Raw that is not a positive number).
double NiceStep(double Raw) {
  if (!(Raw > 0) || !std::isfinite(Raw)) return 1;
  const double power = std::pow(10.0, std::floor(std::log10(Raw)));
  for (const double m : {1.0, 2.0, 5.0})
    if (m * power >= Raw * (1 - 1e-9)) return m * power;
  return 10 * power;
}

// Decimals that show every multiple of a 1-2-5 Step exactly.
int StepDecimals(double Step) {
  return Step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(Step) - 1e-9));
}

struct tAxis {
  double Step = 1;            // between ticks, in the values' own units (nanoseconds, bytes)
  double Unit = 1;            // values per display unit
  const char *UnitName = "";
  int Decimals = 0;
  std::vector<double> Values; // the ticks: the multiples of Step in the axis's range

  std::string Label(double Value) const {
    const std::string text = Num(Value / Unit, Decimals);
    return (text == "-0" ? std::string("0") : text) + " " + UnitName;
  }
};

void FillTicks(tAxis &A, double Lo, double Hi) {
  const double first = std::ceil(Lo / A.Step - 1e-9), last = std::floor(Hi / A.Step + 1e-9);
  for (double k = first; k <= last && A.Values.size() < 64; ++k) A.Values.push_back(k * A.Step);
}

// Time from 0 to SpanNs (at least a microsecond) in at most Intervals steps, in the unit that
// suits the span: 0, 20, 40 s; 0, 0.5, 1 h; 0, 500, 1000 d.
tAxis TimeAxis(double SpanNs, int Intervals) {
  struct tUnit {
    double Ns, Below;
    const char *Name;
  };
  static constexpr tUnit kUnits[] = {{1e3, 1e6, "\u00b5s"}, {1e6, 1e9, "ms"},         {1e9, 300e9, "s"},
                                     {60e9, 7200e9, "min"},  {3600e9, 172800e9, "h"}, {86400e9, 0, "d"}};
  SpanNs = std::max(SpanNs, 1e3);
  const tUnit *unit = &kUnits[std::size(kUnits) - 1];
  for (const tUnit &u : kUnits)
    if (SpanNs < u.Below) {
      unit = &u;
      break;
    }
  tAxis a;
  const double step = NiceStep(SpanNs / unit->Ns / std::max(Intervals, 1));
  a.Step = step * unit->Ns;
  a.Unit = unit->Ns;
  a.UnitName = unit->Name;
  a.Decimals = StepDecimals(step);
  FillTicks(a, 0, SpanNs);
  return a;
}

// Bytes from Lo to Hi in at most Intervals steps of whole bytes, in B, kB, MB or GB by the
// larger end.
tAxis ByteAxis(double Lo, double Hi, int Intervals) {
  tAxis a;
  a.Step = std::max(1.0, NiceStep((Hi - Lo) / std::max(Intervals, 1)));
  const double top = std::max(std::fabs(Lo), std::fabs(Hi));
  a.Unit = top >= 1e9 ? 1e9 : top >= 1e6 ? 1e6 : top >= 1e4 ? 1e3 : 1;
  a.UnitName = top >= 1e9 ? "GB" : top >= 1e6 ? "MB" : top >= 1e4 ? "kB" : "B";
  a.Decimals = StepDecimals(a.Step / a.Unit);
  FillTicks(a, Lo, Hi);
  return a;
}

// Anchor of a tick label at X on an axis from Left to Right: labels near an end stay inside.
const char *TickAnchor(double X, double Left, double Right) {
  return X - Left < 20 ? "start" : Right - X < 20 ? "end" : "middle";
}

// The colours of the marks, one each, as the legends give them.
constexpr const char *kDataColour = "#1a237e";
constexpr const char *kRetransmissionColour = "#e53935";
constexpr const char *kFastColour = "#ff6f00";
constexpr const char *kSpuriousColour = "#757575";
constexpr const char *kProbeColour = "#00897b";
constexpr const char *kAckColour = "#43a047";
constexpr const char *kWindowColour = "#fbc02d";
constexpr const char *kGapColour = "#d81b60";
constexpr const char *kZeroWindowColour = "#8e24aa";
constexpr const char *kResetColour = "#000000";

std::string LegendEntry(const char *Colour, const std::string &Text) {
  return "<span><i style=\"background:" + std::string(Colour) + "\"></i>" + Text + "</span>";
}

const char *CriticalityColour(tSymptomCriticality C) {
  switch (C) {
  case tscInfo: return "#64b5f6";
  case tscMinor: return "#fdd835";
  case tscMajor: return "#fb8c00";
  case tscCritical: return "#d32f2f";
  default: return "#9e9e9e";
  }
}

// How a connection ended, for the timeline's colours.
struct tOutcome {
  const char *Name;
  const char *Colour;
};
constexpr tOutcome kOutcomes[] = {
    {"handshake failed", "#7b1fa2"}, {"reset", "#d32f2f"},        {"closed by both sides", "#388e3c"},
    {"closed by one side", "#9ccc65"}, {"open at the end of the capture", "#1976d2"},
};

const tOutcome &OutcomeOf(const tTCPBasicConversationState &S) {
  if (S.Handshake == hsSYNSent || S.Handshake == hsSYNReset || S.Handshake == hsHalfOpenReset) return kOutcomes[0];
  if (S.Reset != rsNone) return kOutcomes[1];
  if (S.TeardownClient != tdNone && S.TeardownServer != tdNone) return kOutcomes[2];
  if (S.TeardownClient != tdNone || S.TeardownServer != tdNone) return kOutcomes[3];
  return kOutcomes[4];
}

const char *const kStyle = R"(
body { font-family: system-ui, sans-serif; margin: 1.5em; color: #212121; max-width: 1100px; }
h1 { font-size: 1.6em; margin-bottom: 0.2em; }
h2 { font-size: 1.25em; border-bottom: 1px solid #ccc; padding-bottom: 0.2em; margin-top: 1.6em; }
h3 { font-size: 1.05em; margin: 0.4em 0; }
table { border-collapse: collapse; margin: 0.4em 0 1em 0; }
th, td { border: 1px solid #ddd; padding: 2px 8px; text-align: left; font-size: 0.9em; }
td.n { text-align: right; font-variant-numeric: tabular-nums; }
.counts { display: flex; flex-wrap: wrap; gap: 1.5em; }
code { font-size: 0.85em; }
.legend span { display: inline-block; margin-right: 1.2em; font-size: 0.85em; }
.legend i { display: inline-block; width: 12px; height: 12px; margin-right: 4px; vertical-align: middle; }
figure.tsg { margin: 1em 0 2em 0; }
figcaption { font-size: 0.9em; margin-bottom: 0.4em; }
svg { background: #fff; }
svg text { font-family: system-ui, sans-serif; font-size: 11px; fill: #333; }
.note { color: #666; font-size: 0.85em; }
)";

void AppendCountTable(std::string &Out, const char *Title, const std::vector<tValueCount> &Rows) {
  Out += "<table><tr><th>" + std::string(Title) + "</th><th>Connections</th></tr>\n";
  for (const tValueCount &r : Rows)
    Out += "<tr><td>" + HTMLEscape(r.Value) + "</td><td class=\"n\">" + Int(r.Connections) + "</td></tr>\n";
  Out += "</table>\n";
}

// ---------------------------------------------------------------------------------------------
// Sections

void AppendSummary(std::string &Out, const tRunSummary &S, const tGetFlow &GetFlow) {
  const tRunTotals &t = S.Totals;
  Out += "<section id=\"summary\"><h2>Summary</h2>\n<table>";
  Out += "<tr><th>Files</th><td class=\"n\">" + Int(static_cast<std::int64_t>(t.Files.size())) + "</td></tr>";
  if (t.IncompleteFiles > 0)
    Out += "<tr><th>Not read to the end</th><td class=\"n\">" + Int(t.IncompleteFiles) + "</td></tr>";
  Out += "<tr><th>Frames</th><td class=\"n\">" + Int(t.Frames) + "</td></tr>";
  Out += "<tr><th>Connections</th><td class=\"n\">" + Int(S.Connections) + "</td></tr></table>\n";
  Out += "<details><summary>Files</summary><ul>\n";
  for (const std::string &f : t.Files) Out += "<li><code>" + HTMLEscape(f) + "</code></li>\n";
  Out += "</ul></details>\n<div class=\"counts\">\n";
  AppendCountTable(Out, "Handshake state", S.Handshake);
  AppendCountTable(Out, "Teardown client", S.TeardownClient);
  AppendCountTable(Out, "Teardown server", S.TeardownServer);
  AppendCountTable(Out, "Reset", S.Reset);
  AppendCountTable(Out, "Capture location", S.Location);
  AppendCountTable(Out, "Verdict", S.Verdicts);
  Out += "</div>\n<h3>Retransmissions</h3>\n<table id=\"retransmission-table\"><tr><th>Side</th><th>Segments</th>"
         "<th>Bytes</th><th>Fast</th><th>Spurious</th><th>Bytes not captured</th></tr>\n";
  for (const auto &[side, d] : {std::pair<const char *, const tDirectionRetransmissions *>{"client", &S.Retransmissions.Client},
                                std::pair<const char *, const tDirectionRetransmissions *>{"server", &S.Retransmissions.Server}})
    Out += std::string("<tr><td>") + side + "</td><td class=\"n\">" + Int(d->Segments) + "</td><td class=\"n\">" +
           Int(d->Bytes) + "</td><td class=\"n\">" + Int(d->Fast) + "</td><td class=\"n\">" + Int(d->Spurious) +
           "</td><td class=\"n\">" + Int(d->NeverSeenBytes) + "</td></tr>\n";
  Out += "</table>\n<p class=\"note\">" + ConnectionCountText(S.Retransmissions.Connections) + " with retransmissions.</p>\n";
  Out += "<h3>Symptoms</h3>\n";
  if (S.Symptoms.empty()) {
    Out += "<p>No symptoms.</p>\n";
  } else {
    Out += "<table id=\"symptom-table\"><tr><th>Symptom</th><th>Group</th><th>Criticality</th><th>Score</th>"
           "<th>Connections</th></tr>\n";
    for (const tSymptomCount &c : S.Symptoms)
      Out += "<tr><td>" + HTMLEscape(c.Name) + "</td><td>" + std::string(SymptomGroupText(c.Group)) + "</td><td>" +
             std::string(SymptomCriticalityText(c.Criticality)) + "</td><td class=\"n\">" + Int(c.Score) +
             "</td><td class=\"n\">" + Int(c.Connections) + "</td></tr>\n";
    Out += "</table>\n";
  }
  Out += "<h3>Worst connections by score</h3>\n";
  const std::size_t top = std::min(kGraphConnections, S.Worst.size());
  if (top == 0) Out += "<p>No connections.</p>\n";
  else
    Out += "<table id=\"worst-table\"><tr><th>#</th><th>Score</th><th>Connection</th><th>Verdict</th>"
           "<th>Client retransmissions</th><th>Server retransmissions</th><th>Display filter</th></tr>\n";
  for (std::size_t i = 0; i < top; ++i) {
    const tTCPFlow *f = GetFlow(S.Worst[i]);
    if (f == nullptr) continue;
    const tConnectionExtras x = i < S.WorstExtras.size() ? S.WorstExtras[i] : tConnectionExtras{};
    const auto retrans = [](const tDirectionRetransmissions &d) {
      return Int(d.Segments) + " (" + Int(d.Bytes) + " B, " + Int(d.Fast) + " fast, " + Int(d.Spurious) + " spurious)";
    };
    Out += "<tr><td class=\"n\"><a href=\"#conn-" + Int(S.Worst[i]) + "\">" + Int(S.Worst[i]) + "</a></td><td class=\"n\">" +
           Int(f->BasicState().SymptomScore) + "</td><td>" + HTMLEscape(ConnectionEndpointsText(*f)) + "</td><td>" +
           HTMLEscape(x.Verdict.Sentence) + "</td><td class=\"n\">" + retrans(x.Retransmissions.Client) +
           "</td><td class=\"n\">" + retrans(x.Retransmissions.Server) + "</td><td><code>" +
           HTMLEscape(f->SocketPair().toFilter(true)) + "</code></td></tr>\n";
  }
  if (top > 0) Out += "</table>\n";
  Out += "</section>\n";
}

void AppendHistogram(std::string &Out, const tRunSummary &S) {
  Out += "<section id=\"symptoms\"><h2>Symptoms by number of connections</h2>\n";
  if (S.Symptoms.empty()) {
    Out += "<p>No connection has a symptom.</p></section>\n";
    return;
  }
  const int label = 250, barMax = 600, row = 20, width = label + barMax + 80;
  const int height = static_cast<int>(S.Symptoms.size()) * row + 10;
  std::int64_t most = 1;
  for (const tSymptomCount &c : S.Symptoms) most = std::max(most, c.Connections);
  Out += "<svg class=\"histogram\" width=\"" + Int(width) + "\" height=\"" + Int(height) + "\" viewBox=\"0 0 " +
         Int(width) + " " + Int(height) + "\" role=\"img\" aria-label=\"Connections per symptom\">\n";
  int y = 5;
  for (const tSymptomCount &c : S.Symptoms) {
    const double w = std::max(1.0, static_cast<double>(c.Connections) / static_cast<double>(most) * barMax);
    Out += "<g class=\"bar\"><title>" + HTMLEscape(c.Name) + ": " + std::string(SymptomGroupText(c.Group)) + ", " +
           std::string(SymptomCriticalityText(c.Criticality)) + ", score " + Int(c.Score) + ", " + ConnectionCountText(c.Connections) +
           "</title>";
    Out += "<text x=\"" + Int(label - 6) + "\" y=\"" + Int(y + 14) + "\" text-anchor=\"end\">" + HTMLEscape(c.Name) + "</text>";
    Out += "<rect x=\"" + Int(label) + "\" y=\"" + Int(y + 3) + "\" width=\"" + Num(w) + "\" height=\"" + Int(row - 6) +
           "\" fill=\"" + CriticalityColour(c.Criticality) + "\"/>";
    Out += "<text x=\"" + Num(label + w + 5) + "\" y=\"" + Int(y + 14) + "\">" + Int(c.Connections) + "</text></g>\n";
    y += row;
  }
  Out += "</svg>\n<p class=\"legend\">";
  for (tSymptomCriticality c : {tscInfo, tscMinor, tscMajor, tscCritical})
    Out += "<span><i style=\"background:" + std::string(CriticalityColour(c)) + "\"></i>" +
           std::string(SymptomCriticalityText(c)) + "</span>";
  Out += "</p></section>\n";
}

// Nanoseconds from Base to Time as a floating-point value: damaged time stamps centuries apart
// stay in range.
double NsBetween(const tFrameTimeStamp &Base, const tFrameTimeStamp &Time) {
  const double ms = static_cast<double>(DateTimeToMilliSeconds(Time.datetime) - DateTimeToMilliSeconds(Base.datetime));
  return ms * 1e6 + (static_cast<double>(Time.nanoseconds) - Base.nanoseconds);
}

// One stretch of the timeline's time axis (see TimelinePanels).
struct tTimelinePanel {
  double Lo = 0, Hi = 0;      // nanoseconds since the timeline's origin
  double X0 = 0, Width = 0;   // where it is drawn
  std::size_t Connections = 0;
  std::size_t First = 0;      // the row of its earliest connection
  double GapBefore = 0;       // the time cut out before it, nanoseconds

  double x(double Ns) const { return X0 + (Ns - Lo) / std::max(Hi - Lo, 1e3) * Width; }
};

inline constexpr std::size_t kMostTimelinePanels = 4;

// The panels of the timeline's axis for connections from Start[i] to End[i] (nanoseconds since
// the earliest start), drawn over Plot pixels.
//
// Connections far apart in time (a capture that holds two sessions years apart, connections with
// a damaged time stamp) would squeeze every bar to a sliver on one linear axis. The axis is
// therefore broken at long idle stretches: the connections' intervals, merged where they overlap,
// form groups in time order with an idle gap between each group and the next; the widest gap is
// cut out while it is longer than half of the axis still left (all of it less the gaps already
// cut out), at most kMostTimelinePanels - 1 times. A gap that long would take more than half of
// the width from the connections. Shorter gaps (a pause in a busy capture) stay on the axis, so
// connections keep one time scale: every panel is drawn at the same scale, except that a panel
// too short for it gets a minimum width. No connection spans a cut, since a gap is a time when no
// connection shown was open.
std::vector<tTimelinePanel> TimelinePanels(const std::vector<double> &Start, const std::vector<double> &End,
                                           double Plot) {
  std::vector<std::size_t> order(Start.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return Start[a] < Start[b]; });
  std::vector<tTimelinePanel> groups;
  for (std::size_t i : order) {
    if (groups.empty() || Start[i] > groups.back().Hi) {
      tTimelinePanel g;
      g.Lo = Start[i];
      g.Hi = std::max(Start[i], End[i]);
      g.First = i;
      if (!groups.empty()) g.GapBefore = Start[i] - groups.back().Hi;
      groups.push_back(g);
    } else {
      groups.back().Hi = std::max(groups.back().Hi, End[i]);
    }
    ++groups.back().Connections;
  }
  if (groups.empty()) return groups;
  // The gaps to cut out, widest first.
  std::vector<bool> cut(groups.size(), false);
  double left = groups.back().Hi - groups.front().Lo;
  for (std::size_t n = 1; n < kMostTimelinePanels; ++n) {
    std::size_t widest = 0;
    for (std::size_t g = 1; g < groups.size(); ++g)
      if (!cut[g] && (widest == 0 || groups[g].GapBefore > groups[widest].GapBefore)) widest = g;
    if (widest == 0 || !(groups[widest].GapBefore > left / 2)) break;
    cut[widest] = true;
    left -= groups[widest].GapBefore;
  }
  std::vector<tTimelinePanel> panels;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (g == 0 || cut[g]) {
      panels.push_back(groups[g]);
    } else {
      panels.back().Hi = groups[g].Hi;
      panels.back().Connections += groups[g].Connections;
    }
  }
  // Widths: one scale for all, a minimum width for a panel too short for it.
  constexpr double kBreak = 18, kMinWidth = 56;
  const double room = Plot - kBreak * static_cast<double>(panels.size() - 1);
  std::vector<bool> narrow(panels.size(), false);
  double scale = 0;
  for (bool again = true; again;) {
    again = false;
    double span = 0, fixed = 0;
    for (std::size_t p = 0; p < panels.size(); ++p) {
      if (narrow[p]) fixed += kMinWidth;
      else span += panels[p].Hi - panels[p].Lo;
    }
    scale = span > 0 ? (room - fixed) / span : 0;
    for (std::size_t p = 0; p < panels.size(); ++p)
      if (!narrow[p] && (panels[p].Hi - panels[p].Lo) * scale < kMinWidth && panels.size() > 1) {
        narrow[p] = true;
        again = true;
      }
  }
  double x = 0;
  for (std::size_t p = 0; p < panels.size(); ++p) {
    const bool all = panels.size() == 1 || std::all_of(narrow.begin(), narrow.end(), [](bool b) { return b; });
    panels[p].Width = all ? room / static_cast<double>(panels.size())
                          : narrow[p] ? kMinWidth : (panels[p].Hi - panels[p].Lo) * scale;
    panels[p].X0 = x;
    x += panels[p].Width + kBreak;
  }
  return panels;
}

// The longest label of Candidates (best first) that fits Width pixels at about 6.2 pixels a
// character; the last one when none does.
std::string Fitting(const std::vector<std::string> &Candidates, double Width) {
  for (const std::string &c : Candidates)
    if (static_cast<double>(c.size()) * 6.2 <= Width) return c;
  return Candidates.back();
}

void AppendTimeline(std::string &Out, const tRunSummary &S, const tGetFlow &GetFlow,
                    const std::map<std::int32_t, tConnectionSegments> &Segments) {
  Out += "<section id=\"timeline\"><h2>Timeline of the worst connections</h2>\n";
  std::vector<const tTCPFlow *> flows;
  std::vector<std::int32_t> numbers;
  for (std::size_t i = 0; i < std::min(kTimelineConnections, S.Worst.size()); ++i) {
    if (const tTCPFlow *f = GetFlow(S.Worst[i])) {
      flows.push_back(f);
      numbers.push_back(S.Worst[i]);
    }
  }
  if (flows.empty()) {
    Out += "<p>No connections.</p></section>\n";
    return;
  }
  // Times in nanoseconds since the earliest start of the connections shown.
  tFrameTimeStamp origin = flows[0]->BasicState().FirstFrameTimestamp;
  for (const tTCPFlow *f : flows)
    if (NsBetween(origin, f->BasicState().FirstFrameTimestamp) < 0) origin = f->BasicState().FirstFrameTimestamp;
  std::vector<double> start, end;
  for (const tTCPFlow *f : flows) {
    start.push_back(NsBetween(origin, f->BasicState().FirstFrameTimestamp));
    end.push_back(std::max(start.back(), NsBetween(origin, f->BasicState().LastFrameTimestamp)));
  }
  const double span = *std::max_element(end.begin(), end.end());

  const int label = 330, plot = 640, row = 18;
  std::vector<tTimelinePanel> panels = TimelinePanels(start, end, plot);
  for (tTimelinePanel &p : panels) p.X0 += label;
  const bool broken = panels.size() > 1;
  const int top = broken ? 40 : 26;
  const int width = label + plot + 20, height = top + static_cast<int>(flows.size()) * row + 10;
  const auto panelOf = [&](double Ns) -> const tTimelinePanel & {
    for (const tTimelinePanel &p : panels)
      if (Ns <= p.Hi) return p;
    return panels.back();
  };

  Out += "<p class=\"note\">From " + ISO8601Time(origin) + " (" + SecondsText(span, span) +
         " in all). Bars run from a connection's first to its last segment; ticks above a bar mark "
         "retransmissions and zero-window probes, diamonds reset segments.";
  if (broken) {
    Out += " The time axis is broken where no connection shown was open for a long time:";
    for (std::size_t p = 0; p < panels.size(); ++p) {
      const tTimelinePanel &q = panels[p];
      Out += std::string(p == 0 ? " " : "; ") + ConnectionCountText(static_cast<std::int64_t>(q.Connections)) +
             " from " + ISO8601Time(flows[q.First]->BasicState().FirstFrameTimestamp) +
             (p > 0 ? ", " + SecondsText(q.GapBefore, q.GapBefore) + " after the previous one" : std::string()) +
             " (over " + SecondsText(q.Hi - q.Lo, q.Hi - q.Lo) + ")";
    }
    Out += ".";
  }
  Out += "</p>\n";
  Out += "<svg class=\"timeline\" width=\"" + Int(width) + "\" height=\"" + Int(height) + "\" viewBox=\"0 0 " +
         Int(width) + " " + Int(height) + "\" role=\"img\" aria-label=\"Timeline of the worst connections\">\n";
  for (std::size_t p = 0; p < panels.size(); ++p) {
    const tTimelinePanel &q = panels[p];
    const double right = q.X0 + q.Width;
    // Ticks relative to the panel's start, about 80 pixels apart; in a narrow panel a tick too
    // close to the one labelled before it keeps its grid line only.
    const tAxis axis = TimeAxis(q.Hi - q.Lo, std::max(2, static_cast<int>(q.Width / 80)));
    double labelled = -1e9;
    for (double v : axis.Values) {
      const double gx = q.x(q.Lo + v);
      Out += "<line class=\"tick\" x1=\"" + Num(gx) + "\" y1=\"" + Int(top - 6) + "\" x2=\"" + Num(gx) + "\" y2=\"" +
             Int(height - 6) + "\" stroke=\"#e0e0e0\"/>";
      if (gx - labelled >= 40) {
        Out += "<text class=\"tick\" x=\"" + Num(gx) + "\" y=\"" + Int(top - 10) + "\" text-anchor=\"" +
               TickAnchor(gx, q.X0, right) + "\">" + axis.Label(v) + "</text>";
        labelled = gx;
      }
      Out += "\n";
    }
    if (!broken) continue;
    // Above each panel: how many connections it holds and, after a break, how long the cut-out
    // gap is; the break itself as two slanted lines.
    const std::string count = std::to_string(q.Connections);
    const std::string gap = p > 0 ? "+" + SecondsText(q.GapBefore, q.GapBefore) : std::string();
    const std::vector<std::string> labels =
        p > 0 ? std::vector<std::string>{gap + ": " + ConnectionCountText(static_cast<std::int64_t>(q.Connections)),
                                         gap + ": " + count, gap}
              : std::vector<std::string>{ConnectionCountText(static_cast<std::int64_t>(q.Connections)), count};
    Out += "<text class=\"panel\" x=\"" + Num(q.X0) + "\" y=\"12\" font-weight=\"bold\">" +
           HTMLEscape(Fitting(labels, q.Width)) + "</text>\n";
    if (p > 0) {
      const double bx = q.X0 - 9;
      Out += "<g class=\"axis-break\"><title>" + SecondsText(q.GapBefore, q.GapBefore) +
             " without a connection shown</title><path d=\"M" + Num(bx - 5) + " " + Int(height - 4) + "L" +
             Num(bx - 1) + " " + Int(top - 6) + "M" + Num(bx + 1) + " " + Int(height - 4) + "L" + Num(bx + 5) + " " +
             Int(top - 6) + "\" stroke=\"#9e9e9e\" stroke-width=\"1.5\"/></g>\n";
    }
  }
  for (std::size_t i = 0; i < flows.size(); ++i) {
    const tTCPBasicConversationState &st = flows[i]->BasicState();
    const tOutcome &o = OutcomeOf(st);
    const int y = top + static_cast<int>(i) * row;
    const tTimelinePanel &q = panelOf(start[i]);
    const auto x = [&](double Ns) { return q.x(Ns); };
    const double x0 = x(start[i]), x1 = std::max(x0 + 2, x(end[i]));
    Out += "<g class=\"row\" data-connection=\"" + Int(numbers[i]) + "\"><title>#" + Int(numbers[i]) + " " +
           HTMLEscape(ConnectionEndpointsText(*flows[i])) + ": " + o.Name + ", score " + Int(st.SymptomScore) +
           "</title>";
    Out += "<text x=\"" + Int(label - 6) + "\" y=\"" + Int(y + 14) + "\" text-anchor=\"end\">#" + Int(numbers[i]) +
           " (" + Int(st.SymptomScore) + ") " + HTMLEscape(ConnectionEndpointsText(*flows[i])) + "</text>";
    Out += "<rect x=\"" + Num(x0) + "\" y=\"" + Int(y + 6) + "\" width=\"" + Num(x1 - x0) + "\" height=\"9\" fill=\"" +
           o.Colour + "\"/>";
    const auto found = Segments.find(numbers[i]);
    if (found != Segments.end()) {
      const auto ticks = [&](const std::vector<std::int64_t> &Times, const char *Class, const char *Colour) {
        for (std::int64_t t : Times) {
          const double tx = x(start[i] + static_cast<double>(t));
          Out += "<line class=\"" + std::string(Class) + "\" x1=\"" + Num(tx) + "\" y1=\"" + Int(y) + "\" x2=\"" +
                 Num(tx) + "\" y2=\"" + Int(y + 5) + "\" stroke=\"" + Colour + "\" stroke-width=\"1.5\"/>";
        }
      };
      ticks(found->second.RetransmissionTimesNs, "retransmission", kRetransmissionColour);
      ticks(found->second.ProbeTimesNs, "probe", kProbeColour);
      for (std::int64_t t : found->second.ResetTimesNs) {
        const double cx = x(start[i] + static_cast<double>(t));
        Out += "<path class=\"reset\" d=\"M" + Num(cx) + " " + Int(y + 5) + " l4 5 l-4 5 l-4 -5 z\" fill=\"" +
               kResetColour + "\"/>";
      }
    }
    Out += "</g>\n";
  }
  Out += "</svg>\n<p class=\"legend\">";
  for (const tOutcome &o : kOutcomes) Out += LegendEntry(o.Colour, o.Name);
  Out += LegendEntry(kRetransmissionColour, "retransmission") + LegendEntry(kProbeColour, "zero-window probe") +
         LegendEntry(kResetColour, "reset segment");
  Out += "</p></section>\n";
}

// ---------------------------------------------------------------------------------------------
// Time-sequence graph of one direction of a connection

struct tPlot {
  static constexpr int Width = 920, Height = 280, Left = 80, Right = 12, Top = 12, Bottom = 30;
  std::int64_t TimeSpan = 1;
  double YMin = 0, YMax = 1;
  // Times outside [0, TimeSpan] (a capture whose clock stepped back before the connection's first
  // segment) are drawn at the edge, as values beyond the range are.
  double x(std::int64_t Ns) const {
    return Left + static_cast<double>(std::clamp<std::int64_t>(Ns, 0, TimeSpan)) / static_cast<double>(TimeSpan) *
                      (Width - Left - Right);
  }
  // Values beyond the range are drawn at its edge.
  double y(double V) const {
    return Top + (YMax - std::clamp(V, YMin, YMax)) / (YMax - YMin) * (Height - Top - Bottom);
  }
  int column(std::int64_t Ns) const { return static_cast<int>(x(Ns)); }
};

// Polyline points of a step function through (time, value), one point pair per pixel column at
// most.
std::string StepPoints(const tPlot &P, const std::vector<std::pair<std::int64_t, double>> &Values) {
  std::string pts;
  int lastColumn = std::numeric_limits<int>::min();
  double lastY = 0;
  bool first = true;
  for (std::size_t i = 0; i < Values.size(); ++i) {
    const int c = P.column(Values[i].first);
    // Within a column only the last value counts.
    if (i + 1 < Values.size() && P.column(Values[i + 1].first) == c) continue;
    const double y = P.y(Values[i].second);
    const std::string xs = Num(P.x(Values[i].first));
    if (!first) pts += xs + "," + Num(lastY) + " ";
    pts += xs + "," + Num(y) + " ";
    lastY = y;
    lastColumn = c;
    first = false;
  }
  (void)lastColumn;
  return pts;
}

void AppendDirectionGraph(std::string &Out, const std::vector<tGraphSegment> &Segs, bool DataFromA,
                          const std::string &Title) {
  // Data of this direction; acknowledgements and windows of the other.
  std::vector<const tGraphSegment *> data;
  std::vector<std::pair<std::int64_t, double>> acks, windows;
  tPlot p;
  double lo = std::numeric_limits<double>::max(), hi = std::numeric_limits<double>::lowest();
  double windowTop = hi;
  for (const tGraphSegment &g : Segs) {
    p.TimeSpan = std::max(p.TimeSpan, g.TimeNs);
    if (g.FromA == DataFromA) {
      data.push_back(&g);
      lo = std::min(lo, static_cast<double>(g.Seq));
      hi = std::max(hi, static_cast<double>(g.Seq + g.Length));
    } else if (g.ACK && !g.RST) {
      acks.emplace_back(g.TimeNs, static_cast<double>(g.Ack));
      windows.emplace_back(g.TimeNs, static_cast<double>(g.Ack + g.Window));
      lo = std::min(lo, static_cast<double>(g.Ack));
      hi = std::max(hi, static_cast<double>(g.Ack));
      windowTop = std::max(windowTop, static_cast<double>(g.Ack + g.Window));
    }
  }
  // The range covers the data and the acknowledgements; the window line too unless it reaches
  // far above them (a large window over a short exchange), where it runs along the top edge.
  bool windowCut = false;
  if (windowTop > hi) {
    const double span = std::max(hi - lo, 1.0);
    if (windowTop - lo <= 4 * span)
      hi = windowTop;
    else {
      hi = lo + 1.5 * span;
      windowCut = true;
    }
  }
  Out += "<h3>" + HTMLEscape(Title) + "</h3>\n";
  if (data.empty() && acks.empty()) {
    Out += "<p class=\"note\">No segments in this direction.</p>\n";
    return;
  }
  if (hi <= lo) hi = lo + 1;
  const double pad = (hi - lo) * 0.03;
  p.YMin = lo >= 0 ? std::max(0.0, lo - pad) : lo - pad;
  p.YMax = hi + pad;
  // At least a microsecond, the finest resolution most captures have.
  p.TimeSpan = std::max<std::int64_t>(p.TimeSpan, 1000);

  Out += "<svg class=\"direction\" width=\"" + Int(tPlot::Width) + "\" height=\"" + Int(tPlot::Height) +
         "\" viewBox=\"0 0 " + Int(tPlot::Width) + " " + Int(tPlot::Height) + "\" role=\"img\" aria-label=\"" +
         HTMLEscape(Title) + "\">\n";
  // Axes and grid.
  const int plotBottom = tPlot::Height - tPlot::Bottom, plotRight = tPlot::Width - tPlot::Right;
  Out += "<rect x=\"" + Int(tPlot::Left) + "\" y=\"" + Int(tPlot::Top) + "\" width=\"" +
         Int(plotRight - tPlot::Left) + "\" height=\"" + Int(plotBottom - tPlot::Top) +
         "\" fill=\"none\" stroke=\"#999\"/>\n";
  const tAxis times = TimeAxis(static_cast<double>(p.TimeSpan), 6);
  for (double v : times.Values) {
    const double gx = p.x(static_cast<std::int64_t>(std::llround(v)));
    Out += "<line class=\"tick\" x1=\"" + Num(gx) + "\" y1=\"" + Int(tPlot::Top) + "\" x2=\"" + Num(gx) + "\" y2=\"" +
           Int(plotBottom) + "\" stroke=\"#eee\"/><text class=\"tick time\" x=\"" + Num(gx) + "\" y=\"" +
           Int(plotBottom + 14) + "\" text-anchor=\"" + TickAnchor(gx, tPlot::Left, plotRight) + "\">" +
           times.Label(v) + "</text>\n";
  }
  const tAxis bytes = ByteAxis(p.YMin, p.YMax, 5);
  for (double v : bytes.Values) {
    const double gy = p.y(v);
    Out += "<line class=\"tick\" x1=\"" + Int(tPlot::Left) + "\" y1=\"" + Num(gy) + "\" x2=\"" + Int(plotRight) +
           "\" y2=\"" + Num(gy) + "\" stroke=\"#eee\"/><text class=\"tick bytes\" x=\"" + Int(tPlot::Left - 4) +
           "\" y=\"" + Num(gy + 4) + "\" text-anchor=\"end\">" + bytes.Label(v) + "</text>\n";
  }
  // Receive window and acknowledgements of the receiver.
  if (!windows.empty())
    Out += "<polyline class=\"window\" points=\"" + StepPoints(p, windows) + "\" fill=\"none\" stroke=\"" +
           kWindowColour + "\" stroke-width=\"1.2\"/>\n";
  if (!acks.empty())
    Out += "<polyline class=\"ack\" points=\"" + StepPoints(p, acks) + "\" fill=\"none\" stroke=\"" + kAckColour +
           "\" stroke-width=\"1.2\"/>\n";
  // Data segments: a vertical bar from the first to the last byte (tcptrace's "I-beam"); beyond a
  // few thousand segments one bar per pixel column covers the bytes sent in it. A zero-window
  // probe without a byte gets a bar of the least height too.
  std::string normal, retrans, fast, spurious, probes;
  const auto pathOf = [&](const tGraphSegment &g) -> std::string & {
    return g.Fast ? fast : g.Spurious ? spurious : g.Retransmission ? retrans : g.Probe ? probes : normal;
  };
  const auto drawn = [](const tGraphSegment &g) { return g.Length > 0 || g.SYN || g.FIN || g.Probe; };
  const auto bar = [&](std::string &To, std::int64_t t, double from, double to) {
    const double gx = p.x(t), y0 = p.y(from), y1 = std::min(p.y(to), y0 - 2);
    To += "M" + Num(gx) + " " + Num(y0) + "V" + Num(y1);
  };
  if (data.size() <= 4000) {
    for (const tGraphSegment *g : data) {
      if (!drawn(*g)) continue;
      bar(pathOf(*g), g->TimeNs, static_cast<double>(g->Seq),
          static_cast<double>(g->Seq + g->Length));
    }
  } else {
    // A column takes the colour of its most telling segment: fast, spurious, other retransmission,
    // probe.
    const auto rank = [](const tGraphSegment &g) {
      return g.Fast ? 4 : g.Spurious ? 3 : g.Retransmission ? 2 : g.Probe ? 1 : 0;
    };
    struct tColumn { std::int64_t t; double lo, hi; const tGraphSegment *top; };
    std::map<int, tColumn> columns;
    for (const tGraphSegment *g : data) {
      if (!drawn(*g)) continue;
      const int c = p.column(g->TimeNs);
      auto [it, fresh] = columns.try_emplace(c, tColumn{g->TimeNs, static_cast<double>(g->Seq),
                                                         static_cast<double>(g->Seq + g->Length), g});
      if (!fresh) {
        it->second.lo = std::min(it->second.lo, static_cast<double>(g->Seq));
        it->second.hi = std::max(it->second.hi, static_cast<double>(g->Seq + g->Length));
        if (rank(*g) > rank(*it->second.top)) it->second.top = g;
      }
    }
    for (const auto &[c, col] : columns) bar(pathOf(*col.top), col.t, col.lo, col.hi);
  }
  const auto path = [&](const std::string &D, const char *Class, const char *Colour, const char *Width) {
    if (!D.empty())
      Out += "<path class=\"" + std::string(Class) + "\" d=\"" + D + "\" stroke=\"" + Colour + "\" stroke-width=\"" +
             Width + "\"/>\n";
  };
  path(normal, "data", kDataColour, "1.2");
  path(probes, "probe", kProbeColour, "2");
  path(retrans, "retransmission", kRetransmissionColour, "2");
  path(fast, "fast-retransmission", kFastColour, "2");
  path(spurious, "spurious-retransmission", kSpuriousColour, "2");
  // Markers, a few hundred of each kind at most.
  std::size_t gaps = 0, zeros = 0, resets = 0, probeMarks = 0;
  for (const tGraphSegment &g : Segs) {
    if (g.FromA == DataFromA) {
      if (g.Gap && gaps++ < 300)
        Out += "<circle class=\"gap\" cx=\"" + Num(p.x(g.TimeNs)) + "\" cy=\"" + Num(p.y(static_cast<double>(g.Seq))) +
               "\" r=\"3.5\" fill=\"none\" stroke=\"" + kGapColour +
               "\" stroke-width=\"1.5\"><title>gap: segment after bytes not captured</title></circle>\n";
      if (g.Probe && probeMarks++ < 300)
        Out += "<circle class=\"probe-mark\" cx=\"" + Num(p.x(g.TimeNs)) + "\" cy=\"" +
               Num(p.y(static_cast<double>(g.Seq))) + "\" r=\"3\" fill=\"" + kProbeColour +
               "\"><title>zero-window probe</title></circle>\n";
      if (g.RST && resets++ < 300) {
        const double cx = p.x(g.TimeNs), cy = p.y(static_cast<double>(g.Seq));
        Out += "<path class=\"reset\" d=\"M" + Num(cx - 5) + " " + Num(cy - 5) + "L" + Num(cx + 5) + " " + Num(cy + 5) +
               "M" + Num(cx - 5) + " " + Num(cy + 5) + "L" + Num(cx + 5) + " " + Num(cy - 5) +
               "\" stroke=\"" + kResetColour + "\" stroke-width=\"2.5\"><title>reset</title></path>\n";
      }
    } else if (g.ZeroWindow && g.ACK && zeros++ < 300) {
      const double cx = p.x(g.TimeNs), cy = p.y(static_cast<double>(g.Ack));
      Out += "<path class=\"zerowindow\" d=\"M" + Num(cx) + " " + Num(cy - 7) + "l5 8h-10z\" fill=\"" + kZeroWindowColour +
             "\"><title>zero window</title></path>\n";
    }
  }
  Out += "</svg>\n";
  if (windowCut)
    Out += "<p class=\"note\">The receive window reaches above the top of this graph.</p>\n";
}

void AppendGraphs(std::string &Out, const tRunSummary &S, const tGetFlow &GetFlow,
                  const std::map<std::int32_t, tConnectionSegments> &Segments) {
  Out += "<section id=\"graphs\"><h2>Time-sequence graphs of the " +
         Int(static_cast<std::int64_t>(std::min(kGraphConnections, S.Worst.size()))) + " worst connections</h2>\n";
  Out += "<p class=\"legend\">" + LegendEntry(kDataColour, "data segment (first to last byte)") +
         LegendEntry(kRetransmissionColour, "retransmission") + LegendEntry(kFastColour, "fast retransmission") +
         LegendEntry(kSpuriousColour, "spurious retransmission") + LegendEntry(kProbeColour, "zero-window probe") +
         LegendEntry(kAckColour, "acknowledged") + LegendEntry(kWindowColour, "acknowledged + receive window") +
         LegendEntry(kGapColour, "gap (bytes not captured before it)") + LegendEntry(kZeroWindowColour, "zero window") +
         LegendEntry(kResetColour, "reset segment") + "</p>\n";
  for (std::size_t i = 0; i < std::min(kGraphConnections, S.Worst.size()); ++i) {
    const std::int32_t n = S.Worst[i];
    const tTCPFlow *f = GetFlow(n);
    if (f == nullptr) continue;
    const tTCPBasicConversationState &st = f->BasicState();
    const auto found = Segments.find(n);
    static const std::vector<tGraphSegment> none;
    const tConnectionSegments *segs = found != Segments.end() ? &found->second : nullptr;
    const std::vector<tGraphSegment> &list = segs ? segs->Segments : none;
    const auto probes = std::count_if(list.begin(), list.end(), [](const tGraphSegment &g) { return g.Probe; });
    Out += "<figure class=\"tsg\" id=\"conn-" + Int(n) + "\" data-connection=\"" + Int(n) + "\">\n<figcaption><b>#" +
           Int(n) + " " + HTMLEscape(ConnectionEndpointsText(*f)) + "</b>, score " + Int(st.SymptomScore) + ", " +
           OutcomeOf(st).Name + ", handshake " + std::string(TCPHandshakeStateText(st.Handshake)) + ", from " +
           ISO8601Time(st.FirstFrameTimestamp) + "<br>Symptoms: " +
           HTMLEscape(st.Symptoms.count() ? SymptomNames(st.Symptoms, ", ") : std::string("none")) +
           (i < S.WorstExtras.size()
                ? "<br>Verdict: " + HTMLEscape(S.WorstExtras[i].Verdict.Sentence) + " (retransmissions: client " +
                      Int(S.WorstExtras[i].Retransmissions.Client.Segments) + ", server " +
                      Int(S.WorstExtras[i].Retransmissions.Server.Segments) + ")"
                : std::string()) +
           (probes > 0 ? "<br>Zero-window probes (not retransmissions): " + Int(probes) : std::string()) +
           "<br><code>" + HTMLEscape(f->SocketPair().toFilter(true)) + "</code></figcaption>\n";
    const std::string a = f->SocketPair().Source.IPAddress.ValueAsString() + ":" + Int(f->SocketPair().Source.Port);
    const std::string b =
        f->SocketPair().Destination.IPAddress.ValueAsString() + ":" + Int(f->SocketPair().Destination.Port);
    const auto isClient = [&](const tIPSocket &s) { return f->IsClientSocket(s); };
    const auto role = [&](const tIPSocket &s) {
      const bool known = st.ClientConfirmed || st.Handshake != hsNone;
      if (!known || isClient(f->SocketPair().Source) == isClient(f->SocketPair().Destination)) return std::string();
      return isClient(s) ? std::string(" (client)") : std::string(" (server)");
    };
    AppendDirectionGraph(Out, list, true, a + role(f->SocketPair().Source) + " \u2192 " + b);
    AppendDirectionGraph(Out, list, false, b + role(f->SocketPair().Destination) + " \u2192 " + a);
    if (segs && segs->Truncated)
      Out += "<p class=\"note\">Only the first " + Int(static_cast<std::int64_t>(kMaxGraphSegments)) +
             " segments are drawn.</p>\n";
    if (segs && !segs->WindowScaled)
      Out += "<p class=\"note\">Windows are drawn unscaled (no window scaling agreed in a captured handshake).</p>\n";
    Out += "</figure>\n";
  }
  Out += "</section>\n";
}

} // namespace

std::string HTMLEscape(std::string_view Text) {
  const std::string valid = ValidUTF8(Text);
  std::string out;
  out.reserve(valid.size());
  for (char c : valid) {
    switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    case '\'': out += "&#39;"; break;
    default:
      // Control characters other than tab and line ends are not allowed in HTML text.
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')
        out += "\xEF\xBF\xBD";
      else
        out += c;
    }
  }
  return out;
}

std::string RenderHTMLReport(const tRunSummary &Summary, const tGetFlow &GetFlow,
                             const std::map<std::int32_t, tConnectionSegments> &Segments) {
  std::string out;
  out.reserve(1 << 16);
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n"
         "<title>SegScope report</title>\n<style>";
  out += kStyle;
  out += "</style>\n</head>\n<body>\n<h1>SegScope report</h1>\n";
  AppendSummary(out, Summary, GetFlow);
  AppendHistogram(out, Summary);
  AppendTimeline(out, Summary, GetFlow, Segments);
  AppendGraphs(out, Summary, GetFlow, Segments);
  out += "</body>\n</html>\n";
  return out;
}

void WriteHTMLPage(const tRunSummary &Summary, const tGetFlow &GetFlow, const tReadSegmentsAgain &ReadAgain,
                   const std::string &FileName) {
  std::vector<std::pair<std::int32_t, const tTCPFlow *>> worst;
  for (std::int32_t n : Summary.Worst)
    if (const tTCPFlow *f = GetFlow(n)) worst.emplace_back(n, f);
  tSegmentCollector collector(worst, kGraphConnections);
  // The second reading hands the segments of only these connections to the collector.
  if (!worst.empty())
    ReadAgain(collector.Flows(), [&](const tTCPSegment &Segment, const tTCPFlow &Flow) { collector.Add(Segment, Flow); });
  const std::string page = RenderHTMLReport(Summary, GetFlow, collector.Result());
  std::ofstream file(FileName, std::ios::binary | std::ios::trunc);
  if (!file) throw EInOutError("Cannot create file \"" + FileName + "\".");
  file.write(page.data(), static_cast<std::streamsize>(page.size()));
  file.close();
  if (!file) throw EInOutError("Cannot write file \"" + FileName + "\".");
}
