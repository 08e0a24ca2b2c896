// The timeline section of the HTML page: the worst connections as bars on a common time axis.
#include "app/output/segscope_html_timeline.h"

#include "app/output/segscope_html.h"
#include "app/output/segscope_html_svg.h"
#include "app/output/segscope_json.h"
#include "base/base_structures.h"
#include "storage/class_tcpconversation_manager.h"

#include <algorithm>
#include <vector>

namespace html_detail {

namespace {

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

constexpr std::size_t kMostTimelinePanels = 4;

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

// Pixels: the connections' labels left of the plot, the plot, one connection's row.
constexpr int kLabelWidth = 330, kPlotWidth = 640, kRowHeight = 18;

// The connections on the timeline, one row each, and the panels of its time axis.
struct tTimeline {
  std::vector<const tTCPFlow *> Flows;
  std::vector<std::int32_t> Numbers; // the connection number of each row
  tFrameTimeStamp Origin;            // the earliest start of the connections shown
  std::vector<double> Start, End;    // of each row, nanoseconds since Origin
  std::vector<tTimelinePanel> Panels; // placed right of the labels
  int Top = 0, Width = 0, Height = 0; // of the picture; the first row starts at Top

  bool Broken() const { return Panels.size() > 1; }

  // The panel that holds the time Ns.
  const tTimelinePanel &PanelOf(double Ns) const {
    for (const tTimelinePanel &p : Panels)
      if (Ns <= p.Hi) return p;
    return Panels.back();
  }
};

// The timeline of the first kTimelineConnections of S.Worst that GetFlow finds; without rows when
// it finds none.
tTimeline LayOutTimeline(const tRunSummary &S, const tGetFlow &GetFlow) {
  tTimeline t;
  for (std::size_t i = 0; i < std::min(kTimelineConnections, S.Worst.size()); ++i) {
    if (const tTCPFlow *f = GetFlow(S.Worst[i])) {
      t.Flows.push_back(f);
      t.Numbers.push_back(S.Worst[i]);
    }
  }
  if (t.Flows.empty()) return t;
  t.Origin = t.Flows[0]->BasicState().FirstFrameTimestamp;
  for (const tTCPFlow *f : t.Flows)
    if (NsBetween(t.Origin, f->BasicState().FirstFrameTimestamp) < 0) t.Origin = f->BasicState().FirstFrameTimestamp;
  for (const tTCPFlow *f : t.Flows) {
    t.Start.push_back(NsBetween(t.Origin, f->BasicState().FirstFrameTimestamp));
    t.End.push_back(std::max(t.Start.back(), NsBetween(t.Origin, f->BasicState().LastFrameTimestamp)));
  }
  t.Panels = TimelinePanels(t.Start, t.End, kPlotWidth);
  for (tTimelinePanel &p : t.Panels) p.X0 += kLabelWidth;
  t.Top = t.Broken() ? 40 : 26;
  t.Width = kLabelWidth + kPlotWidth + 20;
  t.Height = t.Top + static_cast<int>(t.Flows.size()) * kRowHeight + 10;
  return t;
}

// The note above the picture: where the time axis starts, how long it is and, when it is broken,
// what each panel holds.
void AppendTimelineNote(std::string &Out, const tTimeline &T) {
  const double span = *std::max_element(T.End.begin(), T.End.end());
  Out += "<p class=\"note\">From " + ISO8601Time(T.Origin) + " (" + SecondsText(span, span) +
         " in all). Bars run from a connection's first to its last segment; ticks above a bar mark "
         "retransmissions and zero-window probes, diamonds reset segments.";
  if (T.Broken()) {
    Out += " The time axis is broken where no connection shown was open for a long time:";
    for (std::size_t p = 0; p < T.Panels.size(); ++p) {
      const tTimelinePanel &q = T.Panels[p];
      Out += std::string(p == 0 ? " " : "; ") + ConnectionCountText(static_cast<std::int64_t>(q.Connections)) +
             " from " + ISO8601Time(T.Flows[q.First]->BasicState().FirstFrameTimestamp) +
             (p > 0 ? ", " + SecondsText(q.GapBefore, q.GapBefore) + " after the previous one" : std::string()) +
             " (over " + SecondsText(q.Hi - q.Lo, q.Hi - q.Lo) + ")";
    }
    Out += ".";
  }
  Out += "</p>\n";
}

// The grid lines and tick labels of one panel, relative to the panel's start, about 80 pixels
// apart; in a narrow panel a tick too close to the one labelled before it keeps its grid line
// only.
void AppendPanelTicks(std::string &Out, const tTimeline &T, const tTimelinePanel &Q) {
  const double right = Q.X0 + Q.Width;
  const tAxis axis = TimeAxis(Q.Hi - Q.Lo, std::max(2, static_cast<int>(Q.Width / 80)));
  double labelled = -1e9;
  for (double v : axis.Values) {
    const double gx = Q.x(Q.Lo + v);
    Out += "<line class=\"tick\" x1=\"" + Num(gx) + "\" y1=\"" + Int(T.Top - 6) + "\" x2=\"" + Num(gx) + "\" y2=\"" +
           Int(T.Height - 6) + "\" stroke=\"#e0e0e0\"/>";
    if (gx - labelled >= 40) {
      Out += "<text class=\"tick\" x=\"" + Num(gx) + "\" y=\"" + Int(T.Top - 10) + "\" text-anchor=\"" +
             TickAnchor(gx, Q.X0, right) + "\">" + axis.Label(v) + "</text>";
      labelled = gx;
    }
    Out += "\n";
  }
}

// Above panel P of a broken axis: how many connections it holds and, after a break, how long the
// cut-out gap is; the break itself as two slanted lines.
void AppendPanelHeading(std::string &Out, const tTimeline &T, std::size_t P) {
  const tTimelinePanel &q = T.Panels[P];
  const std::string count = std::to_string(q.Connections);
  std::string gap; // appended, as g++ 12 warns wrongly (-Wrestrict) about "+" + a temporary string
  if (P > 0) gap.append("+").append(SecondsText(q.GapBefore, q.GapBefore));
  const std::vector<std::string> labels =
      P > 0 ? std::vector<std::string>{gap + ": " + ConnectionCountText(static_cast<std::int64_t>(q.Connections)),
                                       gap + ": " + count, gap}
            : std::vector<std::string>{ConnectionCountText(static_cast<std::int64_t>(q.Connections)), count};
  Out += "<text class=\"panel\" x=\"" + Num(q.X0) + "\" y=\"12\" font-weight=\"bold\">" +
         HTMLEscape(Fitting(labels, q.Width)) + "</text>\n";
  if (P == 0) return;
  const double bx = q.X0 - 9;
  Out += "<g class=\"axis-break\"><title>" + SecondsText(q.GapBefore, q.GapBefore) +
         " without a connection shown</title><path d=\"M" + Num(bx - 5) + " " + Int(T.Height - 4) + "L" +
         Num(bx - 1) + " " + Int(T.Top - 6) + "M" + Num(bx + 1) + " " + Int(T.Height - 4) + "L" + Num(bx + 5) + " " +
         Int(T.Top - 6) + "\" stroke=\"#9e9e9e\" stroke-width=\"1.5\"/></g>\n";
}

// The marks on the bar of a connection that started Start nanoseconds after the origin, in the
// row at Y of panel Q: a tick per retransmission and zero-window probe, a diamond per reset.
void AppendRowMarks(std::string &Out, const tTimelinePanel &Q, double Start, int Y, const tConnectionSegments &Marks) {
  const auto ticks = [&](const std::vector<std::int64_t> &Times, const char *Class, const char *Colour) {
    for (std::int64_t t : Times) {
      const double tx = Q.x(Start + static_cast<double>(t));
      Out += "<line class=\"" + std::string(Class) + "\" x1=\"" + Num(tx) + "\" y1=\"" + Int(Y) + "\" x2=\"" +
             Num(tx) + "\" y2=\"" + Int(Y + 5) + "\" stroke=\"" + Colour + "\" stroke-width=\"1.5\"/>";
    }
  };
  ticks(Marks.RetransmissionTimesNs, "retransmission", kRetransmissionColour);
  ticks(Marks.ProbeTimesNs, "probe", kProbeColour);
  for (std::int64_t t : Marks.ResetTimesNs) {
    const double cx = Q.x(Start + static_cast<double>(t));
    Out += "<path class=\"reset\" d=\"M" + Num(cx) + " " + Int(Y + 5) + " l4 5 l-4 5 l-4 -5 z\" fill=\"" +
           kResetColour + "\"/>";
  }
}

// Row I: the connection's label, its bar in the colour of how it ended, and its marks.
void AppendTimelineRow(std::string &Out, const tTimeline &T, std::size_t I,
                       const std::map<std::int32_t, tConnectionSegments> &Segments) {
  const tTCPFlow &flow = *T.Flows[I];
  const std::int32_t number = T.Numbers[I];
  const tTCPBasicConversationState &st = flow.BasicState();
  const tOutcome &o = OutcomeOf(st);
  const int y = T.Top + static_cast<int>(I) * kRowHeight;
  const tTimelinePanel &q = T.PanelOf(T.Start[I]);
  const double x0 = q.x(T.Start[I]), x1 = std::max(x0 + 2, q.x(T.End[I]));
  Out += "<g class=\"row\" data-connection=\"" + Int(number) + "\"><title>#" + Int(number) + " " +
         HTMLEscape(ConnectionEndpointsText(flow)) + ": " + o.Name + ", score " + Int(st.SymptomScore) + "</title>";
  Out += "<text x=\"" + Int(kLabelWidth - 6) + "\" y=\"" + Int(y + 14) + "\" text-anchor=\"end\">#" + Int(number) +
         " (" + Int(st.SymptomScore) + ") " + HTMLEscape(ConnectionEndpointsText(flow)) + "</text>";
  Out += "<rect x=\"" + Num(x0) + "\" y=\"" + Int(y + 6) + "\" width=\"" + Num(x1 - x0) + "\" height=\"9\" fill=\"" +
         o.Colour + "\"/>";
  const auto found = Segments.find(number);
  if (found != Segments.end()) AppendRowMarks(Out, q, T.Start[I], y, found->second);
  Out += "</g>\n";
}

} // namespace

void AppendTimeline(std::string &Out, const tRunSummary &S, const tGetFlow &GetFlow,
                    const std::map<std::int32_t, tConnectionSegments> &Segments) {
  Out += "<section id=\"timeline\"><h2>Timeline of the worst connections</h2>\n";
  const tTimeline t = LayOutTimeline(S, GetFlow);
  if (t.Flows.empty()) {
    Out += "<p>No connections.</p></section>\n";
    return;
  }
  AppendTimelineNote(Out, t);
  Out += "<svg class=\"timeline\" width=\"" + Int(t.Width) + "\" height=\"" + Int(t.Height) + "\" viewBox=\"0 0 " +
         Int(t.Width) + " " + Int(t.Height) + "\" role=\"img\" aria-label=\"Timeline of the worst connections\">\n";
  for (std::size_t p = 0; p < t.Panels.size(); ++p) {
    AppendPanelTicks(Out, t, t.Panels[p]);
    if (t.Broken()) AppendPanelHeading(Out, t, p);
  }
  for (std::size_t i = 0; i < t.Flows.size(); ++i) AppendTimelineRow(Out, t, i, Segments);
  Out += "</svg>\n<p class=\"legend\">";
  for (const tOutcome &o : kOutcomes) Out += LegendEntry(o.Colour, o.Name);
  Out += LegendEntry(kRetransmissionColour, "retransmission") + LegendEntry(kProbeColour, "zero-window probe") +
         LegendEntry(kResetColour, "reset segment");
  Out += "</p></section>\n";
}

} // namespace html_detail
