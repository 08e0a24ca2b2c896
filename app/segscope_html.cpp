/*
 * Builds the HTML report page as one string and writes it to a file. WriteHTMLReport builds the
 * run summary from the sharded analysis. WriteHTMLPage reads the segments of the worst connections
 * again through a tSegmentCollector and renders the page. RenderHTMLReport appends, in fixed
 * order, a summary with count tables, an SVG histogram of symptoms, an SVG timeline of the worst
 * connections and two time-sequence graphs per graphed connection. Text taken from the captures or
 * file names passes through HTMLEscape. The page carries its styles inline and a content security
 * policy that allows nothing else to load.
 */
#include "app/segscope_html.h"

#include "analysis/class_conversationstore_tcpcheck.h"
#include "app/segscope_json.h"
#include "app/segscope_run.h"
#include "base/base_exceptions.h"
#include "base/definition_tcp_conversationstate.h"
#include "pipeline/pipeline_shards.h"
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
  // Fixed-point text with Decimals digits after the point: Num(3.14159, 2) gives "3.14".
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.*f", Decimals, Value);
  return buf;
}

std::string Int(std::int64_t Value) { return std::to_string(Value); }

// A time offset with a unit and a precision that suit the span it belongs to.
std::string SecondsText(std::int64_t Ns, std::int64_t SpanNs) {
  // The unit and the precision follow the span, not the value, so all ticks of one axis share
  // them. Example: a span of 600 s uses minutes, so 90 s becomes "1.5 min". A span of 30 s keeps
  // seconds with one decimal, so 12.5 s becomes "12.5 s".
  const double s = static_cast<double>(Ns) / 1e9, span = static_cast<double>(SpanNs) / 1e9;
  if (span >= 2 * 86400.0) return Num(s / 86400.0, 1) + " d";
  if (span >= 2 * 3600.0) return Num(s / 3600.0, 1) + " h";
  if (span >= 300.0) return Num(s / 60.0, 1) + " min";
  const int decimals = span >= 10 ? 1 : span >= 1 ? 2 : span >= 0.01 ? 3 : 6;
  return Num(s, decimals) + " s";
}

// Anchor of the label of tick K of 0..4 on a time axis: the outer labels stay inside the picture.
const char *TickAnchor(int K) { return K == 0 ? "start" : K == 4 ? "end" : "middle"; }

// Bytes with a unit; Span is the range of the axis, which decides the precision of small values.
std::string BytesText(double Bytes, double Span = 1e9) {
  // The unit follows the magnitude of the value itself. 12000 gives "12.0 kB" and 9999 gives "9999
  // B". Plain bytes get one decimal only on an axis spanning under 40 bytes, where the tick values
  // are fractional.
  const double a = std::fabs(Bytes);
  if (a >= 1e9) return Num(Bytes / 1e9, 2) + " GB";
  if (a >= 1e6) return Num(Bytes / 1e6, 2) + " MB";
  if (a >= 1e4) return Num(Bytes / 1e3, 1) + " kB";
  return Num(Bytes, Span < 40 ? 1 : 0) + " B";
}

const char *CriticalityColour(tSymptomCriticality C) {
  // Criticalities not listed here are drawn grey.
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
  // The text shown in tooltips, captions and the legend.
  const char *Name;
  const char *Colour;
};
// The order is fixed: OutcomeOf returns entries by position, and the timeline legend lists them in
// this order.
constexpr tOutcome kOutcomes[] = {
    {"handshake failed", "#7b1fa2"}, {"reset", "#d32f2f"},        {"closed by both sides", "#388e3c"},
    {"closed by one side", "#9ccc65"}, {"open at the end of the capture", "#1976d2"},
};

const tOutcome &OutcomeOf(const tTCPBasicConversationState &S) {
  // The first matching rule wins. A handshake that failed or was reset counts as a failed
  // handshake, not as a reset, and any reset outranks a teardown.
  if (S.Handshake == hsSYNSent || S.Handshake == hsSYNReset || S.Handshake == hsHalfOpenReset) return kOutcomes[0];
  if (S.Reset != rsNone) return kOutcomes[1];
  if (S.TeardownClient != tdNone && S.TeardownServer != tdNone) return kOutcomes[2];
  if (S.TeardownClient != tdNone || S.TeardownServer != tdNone) return kOutcomes[3];
  return kOutcomes[4];
}

// The only styles of the page. The content security policy admits them through style-src
// 'unsafe-inline'.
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

// Values come from the captures, so they are escaped; counts are numbers.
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
  // The row appears only when some file was not read to its end.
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
  // One row per side, client first, from the run-wide retransmission totals.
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
  // At most kGraphConnections rows, matching the graphs section, which holds the link targets.
  const std::size_t top = std::min(kGraphConnections, S.Worst.size());
  if (top == 0) Out += "<p>No connections.</p>\n";
  else
    Out += "<table id=\"worst-table\"><tr><th>#</th><th>Score</th><th>Connection</th><th>Verdict</th>"
           "<th>Client retransmissions</th><th>Server retransmissions</th><th>Display filter</th></tr>\n";
  for (std::size_t i = 0; i < top; ++i) {
    const tTCPFlow *f = GetFlow(S.Worst[i]);
    // A connection number without a flow is skipped. i still advances, so WorstExtras stays
    // aligned with Worst by position.
    if (f == nullptr) continue;
    // Without extras for this position, the verdict and retransmission cells show empty and zero
    // values.
    const tConnectionExtras x = i < S.WorstExtras.size() ? S.WorstExtras[i] : tConnectionExtras{};
    const auto retrans = [](const tDirectionRetransmissions &d) {
      return Int(d.Segments) + " (" + Int(d.Bytes) + " B, " + Int(d.Fast) + " fast, " + Int(d.Spurious) + " spurious)";
    };
    // The number links to the figure id "conn-N" written by AppendGraphs for the same connection.
    Out += "<tr><td class=\"n\"><a href=\"#conn-" + Int(S.Worst[i]) + "\">" + Int(S.Worst[i]) + "</a></td><td class=\"n\">" +
           Int(f->BasicState().SymptomScore) + "</td><td>" + HTMLEscape(ConnectionEndpointsText(*f)) + "</td><td>" +
           HTMLEscape(x.Verdict.Sentence) + "</td><td class=\"n\">" + retrans(x.Retransmissions.Client) +
           "</td><td class=\"n\">" + retrans(x.Retransmissions.Server) + "</td><td><code>" +
           HTMLEscape(f->SocketPair().toFilter(true)) + "</code></td></tr>\n";
  }
  // Closes the table only when it was opened above.
  if (top > 0) Out += "</table>\n";
  Out += "</section>\n";
}

void AppendHistogram(std::string &Out, const tRunSummary &S) {
  Out += "<section id=\"symptoms\"><h2>Symptoms by number of connections</h2>\n";
  if (S.Symptoms.empty()) {
    Out += "<p>No connection has a symptom.</p></section>\n";
    return;
  }
  // Layout in pixels: label column, longest bar, row height, plus room for the count after the
  // bar.
  const int label = 250, barMax = 600, row = 20, width = label + barMax + 80;
  const int height = static_cast<int>(S.Symptoms.size()) * row + 10;
  // Starting at 1 keeps the division below free of zero.
  std::int64_t most = 1;
  for (const tSymptomCount &c : S.Symptoms) most = std::max(most, c.Connections);
  Out += "<svg class=\"histogram\" width=\"" + Int(width) + "\" height=\"" + Int(height) + "\" viewBox=\"0 0 " +
         Int(width) + " " + Int(height) + "\" role=\"img\" aria-label=\"Connections per symptom\">\n";
  int y = 5;
  for (const tSymptomCount &c : S.Symptoms) {
    // Bars are proportional to the largest count and at least 1 pixel wide. Example: with most 40,
    // a symptom of 10 connections gets 150 pixels.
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

void AppendTimeline(std::string &Out, const tRunSummary &S, const tGetFlow &GetFlow,
                    const std::map<std::int32_t, tConnectionSegments> &Segments) {
  Out += "<section id=\"timeline\"><h2>Timeline of the worst connections</h2>\n";
  std::vector<const tTCPFlow *> flows;
  std::vector<std::int32_t> numbers;
  // Up to kTimelineConnections rows; numbers whose flow is missing are left out, and numbers stays
  // parallel to flows.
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
  // The time axis runs from the earliest start to the latest end of the connections shown.
  tFrameTimeStamp origin = flows[0]->BasicState().FirstFrameTimestamp;
  // The origin is the earliest first-frame time, since Worst is ordered by score, not by time.
  for (const tTCPFlow *f : flows)
    if (NanosecondsBetween(origin, f->BasicState().FirstFrameTimestamp) < 0) origin = f->BasicState().FirstFrameTimestamp;
  // At least 1 ns, so x() never divides by zero when every connection is a single instant.
  std::int64_t span = 1;
  for (const tTCPFlow *f : flows) span = std::max(span, NanosecondsBetween(origin, f->BasicState().LastFrameTimestamp));

  const int label = 330, plot = 640, row = 16, top = 24;
  const int width = label + plot + 20, height = top + static_cast<int>(flows.size()) * row + 10;
  // Maps nanoseconds from the origin to an x position inside the plot column, right of the labels.
  const auto x = [&](std::int64_t ns) { return label + static_cast<double>(ns) / static_cast<double>(span) * plot; };
  Out += "<p class=\"note\">From " + ISO8601Time(origin) + " (" + SecondsText(span, span) +
         " in all). Bars run from a connection's first to its last segment; ticks above a bar mark retransmissions, "
         "black diamonds resets.</p>\n";
  Out += "<svg class=\"timeline\" width=\"" + Int(width) + "\" height=\"" + Int(height) + "\" viewBox=\"0 0 " +
         Int(width) + " " + Int(height) + "\" role=\"img\" aria-label=\"Timeline of the worst connections\">\n";
  for (int k = 0; k <= 4; ++k) {
    // span * k / 4 without the product, which overflows for a span of centuries (a damaged time
    // stamp): the same value.
    const std::int64_t ns = span / 4 * k + span % 4 * k / 4;
    // Five vertical grid lines with time labels, from 0 to the full span.
    Out += "<line x1=\"" + Num(x(ns)) + "\" y1=\"" + Int(top - 6) + "\" x2=\"" + Num(x(ns)) + "\" y2=\"" +
           Int(height - 6) + "\" stroke=\"#e0e0e0\"/><text x=\"" + Num(x(ns)) + "\" y=\"" + Int(top - 10) +
           "\" text-anchor=\"" + TickAnchor(k) + "\">" + SecondsText(ns, span) + "</text>\n";
  }
  for (std::size_t i = 0; i < flows.size(); ++i) {
    const tTCPBasicConversationState &st = flows[i]->BasicState();
    const tOutcome &o = OutcomeOf(st);
    const int y = top + static_cast<int>(i) * row;
    const std::int64_t start = NanosecondsBetween(origin, st.FirstFrameTimestamp);
    // A bar is at least 2 pixels wide, so a connection of a single frame is still visible.
    const double x0 = x(start), x1 = std::max(x0 + 2, x(NanosecondsBetween(origin, st.LastFrameTimestamp)));
    Out += "<g class=\"row\" data-connection=\"" + Int(numbers[i]) + "\"><title>#" + Int(numbers[i]) + " " +
           HTMLEscape(ConnectionEndpointsText(*flows[i])) + ": " + o.Name + ", score " + Int(st.SymptomScore) +
           "</title>";
    Out += "<text x=\"" + Int(label - 6) + "\" y=\"" + Int(y + 12) + "\" text-anchor=\"end\">#" + Int(numbers[i]) +
           " (" + Int(st.SymptomScore) + ") " + HTMLEscape(ConnectionEndpointsText(*flows[i])) + "</text>";
    Out += "<rect x=\"" + Num(x0) + "\" y=\"" + Int(y + 4) + "\" width=\"" + Num(x1 - x0) + "\" height=\"9\" fill=\"" +
           o.Colour + "\"/>";
    const auto found = Segments.find(numbers[i]);
    if (found != Segments.end()) {
      // Mark times are relative to the connection's own first segment, so the connection's start
      // is added before mapping.
      for (std::int64_t t : found->second.RetransmissionTimesNs)
        Out += "<line class=\"retransmission\" x1=\"" + Num(x(start + t)) + "\" y1=\"" + Int(y + 1) + "\" x2=\"" +
               Num(x(start + t)) + "\" y2=\"" + Int(y + 6) + "\" stroke=\"#ff6f00\" stroke-width=\"1.5\"/>";
      for (std::int64_t t : found->second.ResetTimesNs) {
        const double cx = x(start + t);
        Out += "<path class=\"reset\" d=\"M" + Num(cx) + " " + Int(y + 3) + " l4 5 l-4 5 l-4 -5 z\" fill=\"#000\"/>";
      }
    }
    Out += "</g>\n";
  }
  Out += "</svg>\n<p class=\"legend\">";
  for (const tOutcome &o : kOutcomes)
    Out += "<span><i style=\"background:" + std::string(o.Colour) + "\"></i>" + o.Name + "</span>";
  Out += "</p></section>\n";
}

// ---------------------------------------------------------------------------------------------
// Time-sequence graph of one direction of a connection

struct tPlot {
  // Fixed picture size and margins in pixels; the plot area is what lies inside the margins.
  static constexpr int Width = 920, Height = 280, Left = 80, Right = 12, Top = 12, Bottom = 30;
  std::int64_t TimeSpan = 1;
  double YMin = 0, YMax = 1;
  double x(std::int64_t Ns) const {
    return Left + static_cast<double>(Ns) / static_cast<double>(TimeSpan) * (Width - Left - Right);
  }
  // Values beyond the range are drawn at its edge.
  double y(double V) const {
    // SVG y grows downward, so YMax maps to the top margin and YMin to the bottom of the plot
    // area.
    return Top + (YMax - std::clamp(V, YMin, YMax)) / (YMax - YMin) * (Height - Top - Bottom);
  }
  // The pixel column a time falls in, truncated toward zero, used to thin out dense series.
  int column(std::int64_t Ns) const { return static_cast<int>(x(Ns)); }
};

// Polyline points of a step function through (time, value), one point pair per pixel column at
// most.
std::string StepPoints(const tPlot &P, const std::vector<std::pair<std::int64_t, double>> &Values) {
  // Each point after the first is preceded by one at the previous y, drawing a horizontal run and
  // then a vertical step. Example: values (t1,v1),(t2,v2) give x1,y1 x2,y1 x2,y2. Values must be
  // in time order, since only neighbours are compared for a shared column.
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
  // The time axis spans the segments of both directions, so both graphs of a connection share it.
  // Resets from the other side give no acknowledgement point.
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
  // Example: data and acks from 0 to 1000 with a window top of 3000 stay within 4 times the span,
  // so the range grows to 3000. A window top of 65535 instead sets the top to 1500, and the window
  // line runs along the edge.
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
  // The heading is written even when the graph is left out.
  if (data.empty() && acks.empty()) {
    Out += "<p class=\"note\">No segments in this direction.</p>\n";
    return;
  }
  // A single value, or no data at all, still gives a range of at least 1.
  if (hi <= lo) hi = lo + 1;
  const double pad = (hi - lo) * 0.03;
  // 3% padding on each side, without going below 0 when all values are non-negative.
  p.YMin = lo >= 0 ? std::max(0.0, lo - pad) : lo - pad;
  p.YMax = hi + pad;
  p.TimeSpan = std::max<std::int64_t>(p.TimeSpan, 1);

  Out += "<svg class=\"direction\" width=\"" + Int(tPlot::Width) + "\" height=\"" + Int(tPlot::Height) +
         "\" viewBox=\"0 0 " + Int(tPlot::Width) + " " + Int(tPlot::Height) + "\" role=\"img\" aria-label=\"" +
         HTMLEscape(Title) + "\">\n";
  // Axes and grid.
  const int plotBottom = tPlot::Height - tPlot::Bottom, plotRight = tPlot::Width - tPlot::Right;
  Out += "<rect x=\"" + Int(tPlot::Left) + "\" y=\"" + Int(tPlot::Top) + "\" width=\"" +
         Int(plotRight - tPlot::Left) + "\" height=\"" + Int(plotBottom - tPlot::Top) +
         "\" fill=\"none\" stroke=\"#999\"/>\n";
  // Each of the five steps draws a vertical time line and a horizontal byte line with their
  // labels.
  for (int k = 0; k <= 4; ++k) {
    const std::int64_t ns = p.TimeSpan * k / 4;
    const double gx = p.x(ns);
    Out += "<line x1=\"" + Num(gx) + "\" y1=\"" + Int(tPlot::Top) + "\" x2=\"" + Num(gx) + "\" y2=\"" +
           Int(plotBottom) + "\" stroke=\"#eee\"/><text x=\"" + Num(gx) + "\" y=\"" + Int(plotBottom + 14) +
           "\" text-anchor=\"" + TickAnchor(k) + "\">" + SecondsText(ns, p.TimeSpan) + "</text>\n";
    const double v = p.YMin + (p.YMax - p.YMin) * k / 4;
    const double gy = p.y(v);
    Out += "<line x1=\"" + Int(tPlot::Left) + "\" y1=\"" + Num(gy) + "\" x2=\"" + Int(plotRight) + "\" y2=\"" +
           Num(gy) + "\" stroke=\"#eee\"/><text x=\"" + Int(tPlot::Left - 4) + "\" y=\"" + Num(gy + 4) +
           "\" text-anchor=\"end\">" + BytesText(v, p.YMax - p.YMin) + "</text>\n";
  }
  // Receive window and acknowledgements of the receiver.
  if (!windows.empty())
    Out += "<polyline class=\"window\" points=\"" + StepPoints(p, windows) +
           "\" fill=\"none\" stroke=\"#fbc02d\" stroke-width=\"1.2\"/>\n";
  if (!acks.empty())
    Out += "<polyline class=\"ack\" points=\"" + StepPoints(p, acks) +
           "\" fill=\"none\" stroke=\"#43a047\" stroke-width=\"1.2\"/>\n";
  // Data segments: a vertical bar from the first to the last byte (tcptrace's "I-beam"); beyond a
  // few thousand segments one bar per pixel column covers the bytes sent in it.
  std::string normal, retrans, fast, spurious;
  // A segment goes to one path only, in the priority fast, spurious, other retransmission, then
  // normal.
  const auto pathOf = [&](const tGraphSegment &g) -> std::string & {
    return g.Fast ? fast : g.Spurious ? spurious : g.Retransmission ? retrans : normal;
  };
  const auto bar = [&](std::string &To, std::int64_t t, double from, double to) {
    // A bar is at least 2 pixels tall, so SYN and FIN segments without payload still show.
    const double gx = p.x(t), y0 = p.y(from), y1 = std::min(p.y(to), y0 - 2);
    To += "M" + Num(gx) + " " + Num(y0) + "V" + Num(y1);
  };
  // Up to 4000 data segments are each drawn as their own bar.
  if (data.size() <= 4000) {
    for (const tGraphSegment *g : data) {
      // Pure acknowledgements occupy no sequence space and draw no bar.
      if (g->Length == 0 && !g->SYN && !g->FIN) continue;
      bar(pathOf(*g), g->TimeNs, static_cast<double>(g->Seq),
          static_cast<double>(g->Seq + g->Length));
    }
  } else {
    // A column takes the colour of its most telling segment: fast, spurious, other retransmission.
    const auto rank = [](const tGraphSegment &g) { return g.Fast ? 3 : g.Spurious ? 2 : g.Retransmission ? 1 : 0; };
    struct tColumn { std::int64_t t; double lo, hi; const tGraphSegment *top; };
    std::map<int, tColumn> columns;
    for (const tGraphSegment *g : data) {
      if (g->Length == 0 && !g->SYN && !g->FIN) continue;
      const int c = p.column(g->TimeNs);
      // A column keeps the time of its first segment, the union of the byte ranges of all its
      // segments, and its highest-ranked segment for the colour.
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
  if (!normal.empty()) Out += "<path class=\"data\" d=\"" + normal + "\" stroke=\"#1a237e\" stroke-width=\"1.2\"/>\n";
  if (!retrans.empty())
    Out += "<path class=\"retransmission\" d=\"" + retrans + "\" stroke=\"#e53935\" stroke-width=\"2\"/>\n";
  if (!fast.empty())
    Out += "<path class=\"fast-retransmission\" d=\"" + fast + "\" stroke=\"#ff6f00\" stroke-width=\"2\"/>\n";
  if (!spurious.empty())
    Out += "<path class=\"spurious-retransmission\" d=\"" + spurious + "\" stroke=\"#757575\" stroke-width=\"2\"/>\n";
  // Markers, a few hundred of each kind at most.
  std::size_t gaps = 0, zeros = 0, resets = 0;
  // Markers are counted in full but drawn only for the first 300 of each kind. Gaps and resets sit
  // at the sender's sequence; zero windows sit at the receiver's acknowledgement.
  for (const tGraphSegment &g : Segs) {
    if (g.FromA == DataFromA) {
      if (g.Gap && gaps++ < 300)
        Out += "<circle class=\"gap\" cx=\"" + Num(p.x(g.TimeNs)) + "\" cy=\"" + Num(p.y(static_cast<double>(g.Seq))) +
               "\" r=\"3.5\" fill=\"none\" stroke=\"#d81b60\" stroke-width=\"1.5\"><title>gap: segment after bytes not captured</title></circle>\n";
      if (g.RST && resets++ < 300) {
        const double cx = p.x(g.TimeNs), cy = p.y(static_cast<double>(g.Seq));
        Out += "<path class=\"reset\" d=\"M" + Num(cx - 5) + " " + Num(cy - 5) + "L" + Num(cx + 5) + " " + Num(cy + 5) +
               "M" + Num(cx - 5) + " " + Num(cy + 5) + "L" + Num(cx + 5) + " " + Num(cy - 5) +
               "\" stroke=\"#b71c1c\" stroke-width=\"2.5\"><title>reset</title></path>\n";
      }
    } else if (g.ZeroWindow && g.ACK && zeros++ < 300) {
      const double cx = p.x(g.TimeNs), cy = p.y(static_cast<double>(g.Ack));
      Out += "<path class=\"zerowindow\" d=\"M" + Num(cx) + " " + Num(cy - 7) + "l5 8h-10z\" fill=\"#8e24aa\"><title>zero window</title></path>\n";
    }
  }
  Out += "</svg>\n";
  // The note matches the cut made above, when the window top was far above the data.
  if (windowCut)
    Out += "<p class=\"note\">The receive window reaches above the top of this graph.</p>\n";
}

void AppendGraphs(std::string &Out, const tRunSummary &S, const tGetFlow &GetFlow,
                  const std::map<std::int32_t, tConnectionSegments> &Segments) {
  // The heading counts the connections asked for, even when some of them have no flow and are
  // skipped below.
  Out += "<section id=\"graphs\"><h2>Time-sequence graphs of the " +
         Int(static_cast<std::int64_t>(std::min(kGraphConnections, S.Worst.size()))) + " worst connections</h2>\n";
  Out += "<p class=\"legend\"><span><i style=\"background:#1a237e\"></i>data segment (first to last byte)</span>"
         "<span><i style=\"background:#e53935\"></i>retransmission</span>"
         "<span><i style=\"background:#ff6f00\"></i>fast retransmission</span>"
         "<span><i style=\"background:#757575\"></i>spurious retransmission</span>"
         "<span><i style=\"background:#43a047\"></i>acknowledged</span>"
         "<span><i style=\"background:#fbc02d\"></i>acknowledged + receive window</span>"
         "<span><i style=\"background:#d81b60\"></i>gap (bytes not captured)</span>"
         "<span><i style=\"background:#8e24aa\"></i>zero window</span>"
         "<span><i style=\"background:#b71c1c\"></i>reset</span></p>\n";
  for (std::size_t i = 0; i < std::min(kGraphConnections, S.Worst.size()); ++i) {
    const std::int32_t n = S.Worst[i];
    const tTCPFlow *f = GetFlow(n);
    if (f == nullptr) continue;
    const tTCPBasicConversationState &st = f->BasicState();
    // The figure's id is the target of the links in the worst-connections table.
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
           "<br><code>" + HTMLEscape(f->SocketPair().toFilter(true)) + "</code></figcaption>\n";
    const auto found = Segments.find(n);
    // Connections without a collector entry get this empty list and so show "No segments" in both
    // directions.
    static const std::vector<tGraphSegment> none;
    const tConnectionSegments *segs = found != Segments.end() ? &found->second : nullptr;
    const std::vector<tGraphSegment> &list = segs ? segs->Segments : none;
    const std::string a = f->SocketPair().Source.IPAddress.ValueAsString() + ":" + Int(f->SocketPair().Source.Port);
    const std::string b =
        f->SocketPair().Destination.IPAddress.ValueAsString() + ":" + Int(f->SocketPair().Destination.Port);
    const auto isClient = [&](const tIPSocket &s) { return f->IsClientSocket(s); };
    const auto role = [&](const tIPSocket &s) {
      // Roles are shown only when the client is known and exactly one of the two sockets is the
      // client.
      const bool known = st.ClientConfirmed || st.Handshake != hsNone;
      if (!known || isClient(f->SocketPair().Source) == isClient(f->SocketPair().Destination)) return std::string();
      return isClient(s) ? std::string(" (client)") : std::string(" (server)");
    };
    // The first graph holds segments sent from the pair's source, and the second those sent from
    // its destination.
    AppendDirectionGraph(Out, list, true, a + role(f->SocketPair().Source) + " \u2192 " + b);
    AppendDirectionGraph(Out, list, false, b + role(f->SocketPair().Destination) + " \u2192 " + a);
    // The note appears when the collector stopped keeping segments at kMaxGraphSegments.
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

// The text is first passed through ValidUTF8. Both quote characters are escaped, so the result can
// stand in text and in quoted attribute values alike, as in the aria-label. Control characters
// other than tab, CR and LF are each replaced by the same fixed three-byte sequence.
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
  // A starting capacity of 64 KiB that saves reallocations; larger pages still grow as needed.
  out.reserve(1 << 16);
  // default-src 'none' lets the page load nothing external and run no scripts; style-src
  // 'unsafe-inline' admits only the style block below.
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n"
         "<title>SegScope report</title>\n<style>";
  out += kStyle;
  out += "</style>\n</head>\n<body>\n<h1>SegScope report</h1>\n";
  // Sections in page order; the graphs come last, and the worst table links to them.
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
  // Only numbers with a flow are collected. The first kGraphConnections of this filtered list keep
  // segments, and the rest keep only the timeline marks.
  for (std::int32_t n : Summary.Worst)
    if (const tTCPFlow *f = GetFlow(n)) worst.emplace_back(n, f);
  tSegmentCollector collector(worst, kGraphConnections);
  // The second reading hands the segments of only these connections to the collector.
  if (!worst.empty())
    ReadAgain(collector.Flows(), [&](const tTCPSegment &Segment, const tTCPFlow &Flow) { collector.Add(Segment, Flow); });
  const std::string page = RenderHTMLReport(Summary, GetFlow, collector.Result());
  // Truncates any existing file. Whether writing over it is allowed is decided before this call is
  // reached.
  std::ofstream file(FileName, std::ios::binary | std::ios::trunc);
  if (!file) throw EInOutError("Cannot create file \"" + FileName + "\".");
  file.write(page.data(), static_cast<std::streamsize>(page.size()));
  // Closing flushes the buffer, so the state check after it also catches write failures reported
  // at the flush.
  file.close();
  if (!file) throw EInOutError("Cannot write file \"" + FileName + "\".");
}

void WriteHTMLReport(const std::vector<std::string> &FileList, tShardedAnalysis &Analysis,
                     const tRunTotals &Totals, const std::string &FileName, std::ostream *Progress) {
  // Captures Analysis by reference, so getFlow and the summary's lookups are valid only while
  // Analysis lives.
  const tGetFlow getFlow = [&](std::int32_t n) -> const tTCPFlow * { return Analysis.GetFlow(n); };
  const tRunSummary summary =
      BuildRunSummary(Totals, Analysis.FlowCount(), getFlow, kTimelineConnections, Analysis.Retransmissions());
  WriteHTMLPage(summary, getFlow,
                [&](const std::vector<const tTCPFlow *> &Flows, const tConversationTCPChecker::tSegmentObserver &Observer) {
                  // The second reading uses the same file list and progress stream as the first,
                  // limited to the flows the collector asks for.
                  Analysis.ReadAgain(FileList, Flows, Observer, Progress);
                },
                FileName);
}
