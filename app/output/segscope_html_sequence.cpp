// The time-sequence graphs of the HTML page: per connection a caption and a graph of each
// direction's data against the acknowledgements and receive windows sent back.
#include "app/output/segscope_html_sequence.h"

#include "app/output/segscope_html.h"
#include "app/output/segscope_html_svg.h"
#include "app/output/segscope_json.h"
#include "storage/class_tcpconversation_manager.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>
#include <vector>

namespace html_detail {

namespace {

// The picture of one direction: its size and margins in pixels, and the times and sequence values
// it spans.
struct tPlot {
  static constexpr int Width = 920, Height = 280, Left = 80, Right = 12, Top = 12, Bottom = 30;
  std::int64_t TimeSpan = 1;
  double YMin = 0, YMax = 1;
  bool WindowCut = false; // the receive window line reaches above YMax and runs along the top edge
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

// What the graph of one direction draws: the data segments of that direction, the
// acknowledgements and windows the other direction sent back, and the ranges they cover.
struct tDirectionData {
  std::vector<const tGraphSegment *> Data;
  std::vector<std::pair<std::int64_t, double>> Acks;    // (time, acknowledged)
  std::vector<std::pair<std::int64_t, double>> Windows; // (time, acknowledged + receive window)
  std::int64_t TimeSpan = 1; // the latest segment of either direction, at least 1 ns
  double Lo = std::numeric_limits<double>::max();       // the sequence values of the data and the
  double Hi = std::numeric_limits<double>::lowest();    // acknowledgements
  double WindowTop = std::numeric_limits<double>::lowest(); // the highest end of a window
};

// Data of the direction from A (DataFromA) or from B; acknowledgements and windows of the other.
tDirectionData CollectDirection(const std::vector<tGraphSegment> &Segs, bool DataFromA) {
  tDirectionData d;
  for (const tGraphSegment &g : Segs) {
    d.TimeSpan = std::max(d.TimeSpan, g.TimeNs);
    if (g.FromA == DataFromA) {
      d.Data.push_back(&g);
      d.Lo = std::min(d.Lo, static_cast<double>(g.Seq));
      d.Hi = std::max(d.Hi, static_cast<double>(g.Seq + g.Length));
    } else if (g.ACK && !g.RST) {
      d.Acks.emplace_back(g.TimeNs, static_cast<double>(g.Ack));
      d.Windows.emplace_back(g.TimeNs, static_cast<double>(g.Ack + g.Window));
      d.Lo = std::min(d.Lo, static_cast<double>(g.Ack));
      d.Hi = std::max(d.Hi, static_cast<double>(g.Ack));
      d.WindowTop = std::max(d.WindowTop, static_cast<double>(g.Ack + g.Window));
    }
  }
  return d;
}

// The plot of D. The range covers the data and the acknowledgements; the window line too unless
// it reaches far above them (a large window over a short exchange), where it runs along the top
// edge.
tPlot PlotOf(const tDirectionData &D) {
  tPlot p;
  double lo = D.Lo, hi = D.Hi;
  if (D.WindowTop > hi) {
    const double span = std::max(hi - lo, 1.0);
    if (D.WindowTop - lo <= 4 * span)
      hi = D.WindowTop;
    else {
      hi = lo + 1.5 * span;
      p.WindowCut = true;
    }
  }
  if (hi <= lo) hi = lo + 1;
  const double pad = (hi - lo) * 0.03;
  p.YMin = lo >= 0 ? std::max(0.0, lo - pad) : lo - pad;
  p.YMax = hi + pad;
  // At least a microsecond, the finest resolution most captures have.
  p.TimeSpan = std::max<std::int64_t>(D.TimeSpan, 1000);
  return p;
}

// The frame of the plot with a grid line and a label at each time and byte tick.
void AppendPlotAxes(std::string &Out, const tPlot &P) {
  const int plotBottom = tPlot::Height - tPlot::Bottom, plotRight = tPlot::Width - tPlot::Right;
  Out += "<rect x=\"" + Int(tPlot::Left) + "\" y=\"" + Int(tPlot::Top) + "\" width=\"" +
         Int(plotRight - tPlot::Left) + "\" height=\"" + Int(plotBottom - tPlot::Top) +
         "\" fill=\"none\" stroke=\"#999\"/>\n";
  const tAxis times = TimeAxis(static_cast<double>(P.TimeSpan), 6);
  for (double v : times.Values) {
    const double gx = P.x(static_cast<std::int64_t>(std::llround(v)));
    Out += "<line class=\"tick\" x1=\"" + Num(gx) + "\" y1=\"" + Int(tPlot::Top) + "\" x2=\"" + Num(gx) + "\" y2=\"" +
           Int(plotBottom) + "\" stroke=\"#eee\"/><text class=\"tick time\" x=\"" + Num(gx) + "\" y=\"" +
           Int(plotBottom + 14) + "\" text-anchor=\"" + TickAnchor(gx, tPlot::Left, plotRight) + "\">" +
           times.Label(v) + "</text>\n";
  }
  const tAxis bytes = ByteAxis(P.YMin, P.YMax, 5);
  for (double v : bytes.Values) {
    const double gy = P.y(v);
    Out += "<line class=\"tick\" x1=\"" + Int(tPlot::Left) + "\" y1=\"" + Num(gy) + "\" x2=\"" + Int(plotRight) +
           "\" y2=\"" + Num(gy) + "\" stroke=\"#eee\"/><text class=\"tick bytes\" x=\"" + Int(tPlot::Left - 4) +
           "\" y=\"" + Num(gy + 4) + "\" text-anchor=\"end\">" + bytes.Label(v) + "</text>\n";
  }
}

// The receive window and the acknowledgements of the receiver, as step lines.
void AppendReceiverLines(std::string &Out, const tPlot &P, const tDirectionData &D) {
  if (!D.Windows.empty())
    Out += "<polyline class=\"window\" points=\"" + StepPoints(P, D.Windows) + "\" fill=\"none\" stroke=\"" +
           kWindowColour + "\" stroke-width=\"1.2\"/>\n";
  if (!D.Acks.empty())
    Out += "<polyline class=\"ack\" points=\"" + StepPoints(P, D.Acks) + "\" fill=\"none\" stroke=\"" + kAckColour +
           "\" stroke-width=\"1.2\"/>\n";
}

// Beyond this many data segments a graph draws one bar per pixel column instead of one per
// segment.
constexpr std::size_t kMostSegmentBars = 4000;

// The data bars of a graph as path data, one path per kind of segment.
struct tBarPaths {
  std::string Normal, Retransmission, Fast, Spurious, Probe;

  std::string &Of(const tGraphSegment &G) {
    return G.Fast ? Fast : G.Spurious ? Spurious : G.Retransmission ? Retransmission : G.Probe ? Probe : Normal;
  }
};

// Whether a segment gets a bar: one with data, a SYN or FIN, or a zero-window probe (which gets
// a bar of the least height without a byte).
bool HasBar(const tGraphSegment &G) { return G.Length > 0 || G.SYN || G.FIN || G.Probe; }

// How telling a segment is when several share a column: fast, spurious, other retransmission,
// probe, other.
int Rank(const tGraphSegment &G) { return G.Fast ? 4 : G.Spurious ? 3 : G.Retransmission ? 2 : G.Probe ? 1 : 0; }

// A vertical bar at time T from sequence value From up to UpTo (tcptrace's "I-beam"), at least 2
// pixels high.
void AddBar(std::string &To, const tPlot &P, std::int64_t T, double From, double UpTo) {
  const double gx = P.x(T), y0 = P.y(From), y1 = std::min(P.y(UpTo), y0 - 2);
  // Appended piece by piece: g++ 12 warns wrongly (-Wrestrict) about "M" + a temporary string.
  To.append("M").append(Num(gx)).append(" ").append(Num(y0)).append("V").append(Num(y1));
}

// One bar per segment, from its first to its last byte.
void AddSegmentBars(tBarPaths &Paths, const tPlot &P, const std::vector<const tGraphSegment *> &Data) {
  for (const tGraphSegment *g : Data) {
    if (!HasBar(*g)) continue;
    AddBar(Paths.Of(*g), P, g->TimeNs, static_cast<double>(g->Seq), static_cast<double>(g->Seq + g->Length));
  }
}

// One bar per pixel column, covering the bytes sent in it, in the colour of its most telling
// segment.
void AddColumnBars(tBarPaths &Paths, const tPlot &P, const std::vector<const tGraphSegment *> &Data) {
  struct tColumn {
    std::int64_t t;
    double lo, hi;
    const tGraphSegment *top;
  };
  std::map<int, tColumn> columns;
  for (const tGraphSegment *g : Data) {
    if (!HasBar(*g)) continue;
    const int c = P.column(g->TimeNs);
    auto [it, fresh] = columns.try_emplace(c, tColumn{g->TimeNs, static_cast<double>(g->Seq),
                                                       static_cast<double>(g->Seq + g->Length), g});
    if (!fresh) {
      it->second.lo = std::min(it->second.lo, static_cast<double>(g->Seq));
      it->second.hi = std::max(it->second.hi, static_cast<double>(g->Seq + g->Length));
      if (Rank(*g) > Rank(*it->second.top)) it->second.top = g;
    }
  }
  for (const auto &[c, col] : columns) AddBar(Paths.Of(*col.top), P, col.t, col.lo, col.hi);
}

// The data segments: a vertical bar from the first to the last byte; beyond kMostSegmentBars
// segments one bar per pixel column.
void AppendDataBars(std::string &Out, const tPlot &P, const std::vector<const tGraphSegment *> &Data) {
  tBarPaths paths;
  if (Data.size() <= kMostSegmentBars) AddSegmentBars(paths, P, Data);
  else AddColumnBars(paths, P, Data);
  const auto path = [&](const std::string &D, const char *Class, const char *Colour, const char *Width) {
    if (!D.empty())
      Out += "<path class=\"" + std::string(Class) + "\" d=\"" + D + "\" stroke=\"" + Colour + "\" stroke-width=\"" +
             Width + "\"/>\n";
  };
  path(paths.Normal, "data", kDataColour, "1.2");
  path(paths.Probe, "probe", kProbeColour, "2");
  path(paths.Retransmission, "retransmission", kRetransmissionColour, "2");
  path(paths.Fast, "fast-retransmission", kFastColour, "2");
  path(paths.Spurious, "spurious-retransmission", kSpuriousColour, "2");
}

// Markers of each kind drawn at most in one graph.
constexpr std::size_t kMostMarkers = 300;

// Markers: gaps, zero-window probes and resets of this direction, zero windows advertised by the
// other.
void AppendMarkers(std::string &Out, const tPlot &P, const std::vector<tGraphSegment> &Segs, bool DataFromA) {
  std::size_t gaps = 0, zeros = 0, resets = 0, probeMarks = 0;
  for (const tGraphSegment &g : Segs) {
    if (g.FromA == DataFromA) {
      if (g.Gap && gaps++ < kMostMarkers)
        Out += "<circle class=\"gap\" cx=\"" + Num(P.x(g.TimeNs)) + "\" cy=\"" + Num(P.y(static_cast<double>(g.Seq))) +
               "\" r=\"3.5\" fill=\"none\" stroke=\"" + kGapColour +
               "\" stroke-width=\"1.5\"><title>gap: segment after bytes not captured</title></circle>\n";
      if (g.Probe && probeMarks++ < kMostMarkers)
        Out += "<circle class=\"probe-mark\" cx=\"" + Num(P.x(g.TimeNs)) + "\" cy=\"" +
               Num(P.y(static_cast<double>(g.Seq))) + "\" r=\"3\" fill=\"" + kProbeColour +
               "\"><title>zero-window probe</title></circle>\n";
      if (g.RST && resets++ < kMostMarkers) {
        const double cx = P.x(g.TimeNs), cy = P.y(static_cast<double>(g.Seq));
        Out += "<path class=\"reset\" d=\"M" + Num(cx - 5) + " " + Num(cy - 5) + "L" + Num(cx + 5) + " " + Num(cy + 5) +
               "M" + Num(cx - 5) + " " + Num(cy + 5) + "L" + Num(cx + 5) + " " + Num(cy - 5) +
               "\" stroke=\"" + kResetColour + "\" stroke-width=\"2.5\"><title>reset</title></path>\n";
      }
    } else if (g.ZeroWindow && g.ACK && zeros++ < kMostMarkers) {
      const double cx = P.x(g.TimeNs), cy = P.y(static_cast<double>(g.Ack));
      Out += "<path class=\"zerowindow\" d=\"M" + Num(cx) + " " + Num(cy - 7) + "l5 8h-10z\" fill=\"" + kZeroWindowColour +
             "\"><title>zero window</title></path>\n";
    }
  }
}

// The graph of the data sent from A (DataFromA) or from B, under the heading Title.
void AppendDirectionGraph(std::string &Out, const std::vector<tGraphSegment> &Segs, bool DataFromA,
                          const std::string &Title) {
  const tDirectionData d = CollectDirection(Segs, DataFromA);
  Out += "<h3>" + HTMLEscape(Title) + "</h3>\n";
  if (d.Data.empty() && d.Acks.empty()) {
    Out += "<p class=\"note\">No segments in this direction.</p>\n";
    return;
  }
  const tPlot p = PlotOf(d);
  Out += "<svg class=\"direction\" width=\"" + Int(tPlot::Width) + "\" height=\"" + Int(tPlot::Height) +
         "\" viewBox=\"0 0 " + Int(tPlot::Width) + " " + Int(tPlot::Height) + "\" role=\"img\" aria-label=\"" +
         HTMLEscape(Title) + "\">\n";
  AppendPlotAxes(Out, p);
  AppendReceiverLines(Out, p, d);
  AppendDataBars(Out, p, d.Data);
  AppendMarkers(Out, p, Segs, DataFromA);
  Out += "</svg>\n";
  if (p.WindowCut)
    Out += "<p class=\"note\">The receive window reaches above the top of this graph.</p>\n";
}

} // namespace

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

} // namespace html_detail
