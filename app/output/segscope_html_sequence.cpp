// The graphs of the HTML page: per connection a caption, and per direction that carried data its
// points as JSON for the page's script, which draws them with dygraphs: time and sequence (data,
// acknowledgements, receive window, SACK blocks, retransmissions, probes, gaps, zero windows,
// resets), round-trip time per acknowledged segment, throughput and bytes in flight.
#include "app/output/segscope_html_sequence.h"

#include "app/output/segscope_html.h"
#include "app/output/segscope_html_svg.h"
#include "app/output/segscope_json.h"
#include "storage/class_tcpconversation_manager.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <utility>
#include <vector>

namespace html_detail {

namespace {

// The time-sequence graph's kinds of point, in the order of the page script's KINDS.
enum tPointKind : int {
  pkData = 0,
  pkRetransmission,
  pkFast,
  pkSpurious,
  pkProbe,
  pkAck,
  pkWindow,
  pkSACK,
  pkGap,
  pkZeroWindow,
  pkReset,
  pkCount
};

// One point of a chart: time, value, the value its bar starts at (bars only), the frame and file
// it comes from, and the last frame when it stands for several segments.
struct tPoint {
  std::int64_t TimeNs = 0;
  int Kind = pkData;
  std::int64_t Value = 0, From = 0;
  std::int64_t Frame = 0, LastFrame = 0;
  std::int32_t File = 0;
};

int KindOf(const tGraphSegment &G) {
  return G.Fast ? pkFast : G.Spurious ? pkSpurious : G.Retransmission ? pkRetransmission : G.Probe ? pkProbe : pkData;
}

// Whether a segment gets a bar: one with data, a SYN or FIN, or a zero-window probe.
bool HasBar(const tGraphSegment &G) { return G.Length > 0 || G.SYN || G.FIN || G.Probe; }

// Beyond this many points of one kind group (plain data bars, acknowledgements and windows, SACK
// blocks, round-trip times, bytes in flight) a direction's points are merged per time bin, so that
// the page stays small and quick however long the connection; retransmissions, probes, gaps, zero
// windows and resets are kept one by one up to kMostMarks.
constexpr std::size_t kMostPoints = 3000;
constexpr std::size_t kBins = 1000;
constexpr std::size_t kMostMarks = 20000;
// Throughput is the data sent per bin of the direction's time span.
constexpr std::int64_t kThroughputBins = 500;

// Appends Value in seconds, as short as it reads back exactly.
void AppendSeconds(std::string &Out, std::int64_t Ns) {
  char buffer[40];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(Ns) / 1e9);
  Out.append(buffer, r.ptr);
}

void AppendNumber(std::string &Out, double Value) {
  char buffer[40];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, Value);
  Out.append(buffer, r.ptr);
}

// The bin of time T in a span of SpanNs cut into Bins.
std::size_t BinOf(std::int64_t T, std::int64_t SpanNs, std::size_t Bins) {
  if (T <= 0 || SpanNs <= 0) return 0;
  const double f = static_cast<double>(T) / static_cast<double>(SpanNs);
  return std::min(Bins - 1, static_cast<std::size_t>(f * static_cast<double>(Bins)));
}

// Points merged per time bin when there are more than kMostPoints: of each bin the lowest From and
// the highest Value (bars), or the point with the highest value (lines and dots, with Last: the
// latest one, for a step line), with the frame of the first point and the last frame of the bin.
std::vector<tPoint> Thin(std::vector<tPoint> Points, std::int64_t SpanNs, bool Last) {
  if (Points.size() <= kMostPoints) return Points;
  std::vector<tPoint> out;
  std::size_t bin = std::numeric_limits<std::size_t>::max();
  for (const tPoint &p : Points) {
    const std::size_t b = BinOf(p.TimeNs, SpanNs, kBins);
    if (out.empty() || b != bin || p.Kind != out.back().Kind) {
      out.push_back(p);
      bin = b;
      continue;
    }
    tPoint &q = out.back();
    if (Last) {
      const std::int64_t first = q.Frame;
      q = p;
      q.Frame = first;
    } else if (p.Value > q.Value || (q.From != q.Value && p.From < q.From)) {
      const std::int64_t from = std::min(q.From, p.From);
      if (p.Value > q.Value) {
        q.Value = p.Value;
        q.TimeNs = std::max(q.TimeNs, p.TimeNs);
      }
      q.From = from;
    }
    q.LastFrame = p.Frame;
  }
  return out;
}

// What one direction's charts show.
struct tDirectionCharts {
  std::vector<tPoint> Sequence; // the time-sequence graph, in time order
  std::vector<tPoint> RoundTrip; // Value: round-trip time in nanoseconds
  std::vector<std::pair<std::int64_t, double>> Throughput; // (bin start, bit/s)
  std::vector<tPoint> InFlight;  // Value: bytes sent and not yet acknowledged
  std::int64_t SpanNs = 1;
  bool Zoomed = false; // the first view is [ZoomFrom, ZoomTo], not the whole connection
  std::int64_t ZoomFrom = 0, ZoomTo = 0;
  // The first view's sequence range: the data (from their first bytes) and the acknowledgements,
  // and the receive window unless it reaches far above them (a large window over a short
  // exchange).
  bool ValueRange = false;
  double ValueFrom = 0, ValueTo = 0;
  bool WindowCut = false; // the first view leaves out the top of the receive window line
  std::int64_t Bytes = 0;       // data bytes sent in this direction
  std::size_t Segments = 0;     // segments sent in this direction
  bool MarksCut = false;        // more marks than kMostMarks
};

// An unacknowledged data segment waiting for the acknowledgement that gives its round-trip time.
struct tPending {
  std::int64_t End = 0, Start = 0, TimeNs = 0;
  bool Retransmitted = false; // sent again: its round-trip time is ambiguous (Karn's rule)
};

tDirectionCharts ChartsOf(const std::vector<tGraphSegment> &Segs, bool DataFromA) {
  tDirectionCharts c;
  std::vector<tPoint> bars, marks, acks, sacks, roundTrips, inFlight;
  std::vector<std::int64_t> bytesPerBin;
  std::deque<tPending> pending;
  std::int64_t highest = std::numeric_limits<std::int64_t>::min(), lastAck = 0;
  bool haveAck = false;
  for (const tGraphSegment &g : Segs) c.SpanNs = std::max(c.SpanNs, g.TimeNs);
  // Times before the connection's first segment (a capture whose clock stepped back) are placed
  // at its start: the charts take their points in time order from 0.
  const auto point = [&c](const tGraphSegment &g, int Kind, std::int64_t Value, std::int64_t From) {
    return tPoint{std::clamp<std::int64_t>(g.TimeNs, 0, c.SpanNs), Kind, Value, From, g.Frame, 0, g.FileIndex};
  };
  const auto mark = [&](tPoint P) {
    if (marks.size() < kMostMarks) marks.push_back(P);
    else c.MarksCut = true;
  };
  bytesPerBin.assign(static_cast<std::size_t>(kThroughputBins), 0);
  for (const tGraphSegment &g : Segs) {
    if (g.FromA == DataFromA) {
      ++c.Segments;
      c.Bytes += g.Length;
      if (g.Length > 0)
        bytesPerBin[BinOf(std::max<std::int64_t>(g.TimeNs, 0), c.SpanNs, static_cast<std::size_t>(kThroughputBins))] += g.Length;
      const std::int64_t end = g.Seq + g.Length;
      if (HasBar(g)) {
        const int kind = KindOf(g);
        if (kind == pkData) bars.push_back(point(g, kind, end, g.Seq));
        else mark(point(g, kind, end, g.Seq));
      }
      if (g.Gap) mark(point(g, pkGap, g.Seq, g.Seq));
      if (g.RST) mark(point(g, pkReset, g.Seq, g.Seq));
      if (g.Length > 0) {
        if (g.Retransmission || end <= highest) {
          // Pending segments lie in sequence order (one is added only beyond the highest end):
          // only those from the first that ends after the segment's start overlap it.
          auto p = std::partition_point(pending.begin(), pending.end(),
                                        [&](const tPending &q) { return q.End <= g.Seq; });
          for (; p != pending.end() && p->Start < end; ++p) p->Retransmitted = true;
        } else {
          pending.push_back({end, g.Seq, g.TimeNs, false});
        }
        highest = std::max(highest, end);
        if (haveAck) inFlight.push_back(point(g, pkData, std::max<std::int64_t>(0, highest - lastAck), 0));
      }
    } else if (g.ACK && !g.RST) {
      acks.push_back(point(g, pkAck, g.Ack, g.Ack));
      acks.push_back(point(g, pkWindow, g.Ack + g.Window, g.Ack + g.Window));
      if (g.ZeroWindow) mark(point(g, pkZeroWindow, g.Ack, g.Ack));
      if (g.SACKBlocks > 0 && g.SACKRight > g.SACKLeft) sacks.push_back(point(g, pkSACK, g.SACKRight, g.SACKLeft));
      // The round-trip time of the latest segment this acknowledgement covers, unless one it
      // covers was sent again.
      tPending covered;
      bool any = false, ambiguous = false;
      while (!pending.empty() && pending.front().End <= g.Ack) {
        covered = pending.front();
        pending.pop_front();
        any = true;
        ambiguous = ambiguous || covered.Retransmitted;
      }
      if (any && !ambiguous && g.TimeNs >= covered.TimeNs && covered.TimeNs >= 0)
        roundTrips.push_back(point(g, pkAck, g.TimeNs - covered.TimeNs, 0));
      if (!haveAck || g.Ack > lastAck) lastAck = g.Ack;
      haveAck = true;
    }
  }
  // The acknowledgement and window lines merge per bin to their latest values; kinds stay apart.
  std::vector<tPoint> ackLine, windowLine;
  for (const tPoint &p : acks) (p.Kind == pkAck ? ackLine : windowLine).push_back(p);
  ackLine = Thin(std::move(ackLine), c.SpanNs, true);
  windowLine = Thin(std::move(windowLine), c.SpanNs, true);
  bars = Thin(std::move(bars), c.SpanNs, false);
  sacks = Thin(std::move(sacks), c.SpanNs, false);
  for (auto *list : {&bars, &marks, &ackLine, &windowLine, &sacks})
    c.Sequence.insert(c.Sequence.end(), list->begin(), list->end());
  std::stable_sort(c.Sequence.begin(), c.Sequence.end(),
                   [](const tPoint &a, const tPoint &b) { return a.TimeNs < b.TimeNs; });
  c.RoundTrip = Thin(std::move(roundTrips), c.SpanNs, false);
  c.InFlight = Thin(std::move(inFlight), c.SpanNs, false);
  if (c.Bytes > 0) {
    const double binNs = static_cast<double>(c.SpanNs) / static_cast<double>(kThroughputBins);
    for (std::int64_t b = 0; b < kThroughputBins; ++b)
      c.Throughput.emplace_back(static_cast<std::int64_t>(std::llround(static_cast<double>(b) * binNs)),
                                static_cast<double>(bytesPerBin[static_cast<std::size_t>(b)]) * 8e9 / binNs);
  }

  // The sequence range of the data and acknowledgements, and how far the window reaches.
  double low = std::numeric_limits<double>::max(), high = std::numeric_limits<double>::lowest(), top = high;
  for (const tPoint &p : c.Sequence) {
    const bool window = p.Kind == pkWindow;
    if (window) top = std::max(top, static_cast<double>(p.Value));
    else {
      low = std::min(low, static_cast<double>(std::min(p.From, p.Value)));
      high = std::max(high, static_cast<double>(p.Value));
    }
  }
  // The charting library would fit the range to the values alone and cut the bars' lower ends.
  if (low <= high) {
    const double span = std::max(high - low, 1.0);
    c.ValueRange = true;
    c.WindowCut = top > high && top - low > 4 * span;
    c.ValueFrom = low - 0.03 * span;
    c.ValueTo = c.WindowCut ? high + 0.1 * span : std::max(high, top) + 0.03 * span;
  }

  // The first view: the episode of the marks (retransmissions, probes, gaps, zero windows), else
  // the stretch of the data and resets; the whole connection when that covers most of it anyway.
  std::int64_t lo = std::numeric_limits<std::int64_t>::max(), hi = std::numeric_limits<std::int64_t>::min();
  for (int pass = 0; pass < 2 && lo > hi; ++pass)
    for (const tPoint &p : c.Sequence) {
      const bool mark = (p.Kind >= pkRetransmission && p.Kind <= pkProbe) || p.Kind == pkGap || p.Kind == pkZeroWindow;
      if (pass == 0 ? !mark : p.Kind != pkData && p.Kind != pkReset) continue;
      lo = std::min(lo, p.TimeNs);
      hi = std::max(hi, p.TimeNs);
    }
  if (lo <= hi) {
    // Divided before multiplied: a damaged capture's times may span most of the 64-bit range.
    const std::int64_t pad = std::max<std::int64_t>({(hi - lo) / 10 * 3, c.SpanNs / 200, 1000});
    // Padded on both sides, also beyond the connection's ends, so that a mark at its first or
    // last instant is not drawn on the frame of the graph.
    const std::int64_t from = lo - pad, to = hi + pad;
    if (to - from < c.SpanNs / 10 * 7) {
      c.Zoomed = true;
      c.ZoomFrom = from;
      c.ZoomTo = to;
    }
  }
  return c;
}

void AppendPoints(std::string &Out, const std::vector<tPoint> &Points, bool Bars, bool Files, bool ValueIsTime) {
  Out += '[';
  for (std::size_t i = 0; i < Points.size(); ++i) {
    const tPoint &p = Points[i];
    if (i > 0) Out += ',';
    Out += '[';
    AppendSeconds(Out, p.TimeNs);
    Out += ',';
    if (Bars) {
      Out += Int(p.Kind);
      Out += ',';
    }
    if (ValueIsTime) AppendSeconds(Out, p.Value);
    else Out += Int(p.Value);
    if (Bars) {
      Out += ',';
      Out += Int(p.From);
    }
    Out += ',';
    Out += Int(p.Frame);
    if (Files || p.LastFrame > p.Frame) {
      Out += ',';
      Out += Int(p.File + 1);
    }
    if (p.LastFrame > p.Frame) {
      Out += ',';
      Out += Int(p.LastFrame);
    }
    Out += ']';
  }
  Out += ']';
}

// The JSON the page's script draws one direction's charts from.
std::string ChartData(const tDirectionCharts &C, bool Files) {
  std::string out = "{\"span\":";
  AppendSeconds(out, C.SpanNs);
  out += ",\"files\":";
  out += Files ? "2" : "1";
  out += ",\"zoom\":";
  if (C.Zoomed) {
    out += '[';
    AppendSeconds(out, C.ZoomFrom);
    out += ',';
    AppendSeconds(out, C.ZoomTo);
    out += ']';
  } else {
    out += "null";
  }
  if (C.ValueRange) {
    out += ",\"yr\":[";
    AppendNumber(out, std::floor(C.ValueFrom));
    out += ',';
    AppendNumber(out, std::ceil(C.ValueTo));
    out += ']';
  }
  out += ",\"pts\":";
  AppendPoints(out, C.Sequence, true, Files, false);
  out += ",\"rtt\":";
  AppendPoints(out, C.RoundTrip, false, Files, true);
  out += ",\"tput\":[";
  for (std::size_t i = 0; i < C.Throughput.size(); ++i) {
    if (i > 0) out += ',';
    out += '[';
    AppendSeconds(out, C.Throughput[i].first);
    out += ',';
    AppendNumber(out, std::round(C.Throughput[i].second));
    out += ']';
  }
  out += "],\"fly\":";
  AppendPoints(out, C.InFlight, false, Files, false);
  out += '}';
  return out;
}

std::string Counted(std::int64_t N, const char *One, const char *Many) {
  return Int(N) + " " + (N == 1 ? One : Many);
}

// The charts of the data sent from A (DataFromA) or from B, under the heading Title; a sentence
// instead when the direction carried no data.
void AppendDirection(std::string &Out, const std::vector<tGraphSegment> &Segs, bool DataFromA,
                     const std::string &Title, const std::string &Id, bool Files) {
  Out += "<h3>" + HTMLEscape(Title) + "</h3>\n";
  const tDirectionCharts c = ChartsOf(Segs, DataFromA);
  if (c.Segments == 0) {
    Out += "<p class=\"note nodata\">No segment was captured in this direction.</p>\n";
    return;
  }
  if (c.Bytes == 0) {
    Out += "<p class=\"note nodata\">No data was sent in this direction (" +
           Counted(static_cast<std::int64_t>(c.Segments), "segment", "segments") + " without data).</p>\n";
    return;
  }
  Out += "<div class=\"direction\" id=\"" + Id + "\" role=\"img\" aria-label=\"" + HTMLEscape(Title) + "\"></div>\n";
  Out += "<script type=\"application/json\" class=\"graph-data\" data-for=\"" + Id + "\">" + ChartData(c, Files) +
         "</script>\n";
  if (c.WindowCut)
    Out += "<p class=\"note\">The receive window reaches far above the data: the first view leaves out its top "
           "(double-click a graph to see it).</p>\n";
  if (c.MarksCut)
    Out += "<p class=\"note\">Only the first " + Int(static_cast<std::int64_t>(kMostMarks)) +
           " marks of this direction are drawn.</p>\n";
}

std::string NumberList(const std::vector<tGraphedConnection> &List) {
  std::string out;
  for (std::size_t i = 0; i < List.size(); ++i) {
    if (i > 0) out += i + 1 == List.size() ? " and " : ", ";
    out += Int(List[i].Number);
  }
  return out;
}

} // namespace

void AppendGraphs(std::string &Out, const tRunSummary &S, const tGetFlow &GetFlow,
                  const std::map<std::int32_t, tConnectionSegments> &Segments,
                  const std::vector<tGraphedConnection> &Graphed, bool Chosen) {
  const std::size_t count = Graphed.size();
  Out += "<section id=\"graphs\"><h2>";
  if (Chosen && count == 0) Out += "Graphs of the chosen connections";
  else if (Chosen) Out += count == 1 ? "Graphs of connection " + NumberList(Graphed) : "Graphs of connections " + NumberList(Graphed);
  else if (count == 1) Out += "Graphs of the worst connection";
  else Out += "Graphs of the " + Int(static_cast<std::int64_t>(count)) + " worst connections";
  Out += "</h2>\n";
  if (count == 0) {
    Out += Chosen ? "<p>None of the chosen connections is in the run.</p></section>\n" : "<p>No connections.</p></section>\n";
    return;
  }
  Out += "<p class=\"legend\">" + LegendEntry(kDataColour, "data segment (first to last byte)") +
         LegendEntry(kRetransmissionColour, "retransmission") + LegendEntry(kFastColour, "fast retransmission") +
         LegendEntry(kSpuriousColour, "spurious retransmission") + LegendEntry(kProbeColour, "zero-window probe") +
         LegendEntry(kAckColour, "acknowledged") + LegendEntry(kWindowColour, "acknowledged + receive window") +
         LegendEntry(kSACKColour, "SACK block") + LegendEntry(kGapColour, "gap (bytes not captured before it)") +
         LegendEntry(kZeroWindowColour, "zero window") + LegendEntry(kResetColour, "reset segment") + "</p>\n";
  Out += "<p class=\"note\">Drag across a graph to zoom in, shift-drag to pan, double-click to see the whole "
         "connection; the graphs of a direction move together. A point's frame number selects it in Wireshark "
         "(<code>frame.number==N</code>). Round-trip times are those of segments acknowledged without being sent "
         "again.</p>\n";
  Out += "<script type=\"application/json\" id=\"graph-colours\">[";
  const char *const colours[] = {kDataColour, kRetransmissionColour, kFastColour,   kSpuriousColour,
                                 kProbeColour, kAckColour,            kWindowColour, kSACKColour,
                                 kGapColour,   kZeroWindowColour,     kResetColour};
  for (std::size_t i = 0; i < std::size(colours); ++i) Out += std::string(i ? "," : "") + "\"" + colours[i] + "\"";
  Out += "]</script>\n";
  const bool files = S.Totals.Files.size() > 1;
  for (const tGraphedConnection &chosen : Graphed) {
    const std::int32_t n = chosen.Number;
    const tTCPFlow *f = GetFlow(n);
    if (f == nullptr) continue;
    const tTCPBasicConversationState &st = f->BasicState();
    const auto found = Segments.find(n);
    static const std::vector<tGraphSegment> none;
    const tConnectionSegments *segs = found != Segments.end() ? &found->second : nullptr;
    const std::vector<tGraphSegment> &list = segs ? segs->Segments : none;
    const auto probes = std::count_if(list.begin(), list.end(), [](const tGraphSegment &g) { return g.Probe; });
    const tConnectionExtras &x = chosen.Extras;
    Out += "<figure class=\"tsg\" id=\"conn-" + Int(n) + "\" data-connection=\"" + Int(n) + "\">\n<figcaption><b>#" +
           Int(n) + " " + HTMLEscape(ConnectionEndpointsText(*f)) + "</b>, score " + Int(st.SymptomScore) + ", " +
           OutcomeOf(st).Name + ", handshake " + std::string(TCPHandshakeStateText(st.Handshake)) + ", from " +
           ISO8601Time(st.FirstFrameTimestamp) + "<br>Symptoms: " +
           HTMLEscape(st.Symptoms.count() ? SymptomNames(st.Symptoms, ", ") : std::string("none")) +
           (chosen.HasExtras ? "<br>Verdict: " + HTMLEscape(x.Verdict.Sentence) + " (retransmissions: client " +
                                   Int(x.Retransmissions.Client.Segments) + ", server " +
                                   Int(x.Retransmissions.Server.Segments) + ")"
                             : std::string()) +
           (probes > 0 ? "<br>Zero-window probes (not retransmissions): " + Int(probes) : std::string()) +
           "<br><code>" + HTMLEscape(ExactDisplayFilter(*f).empty() ? f->SocketPair().toFilter(true)
                                                                   : ExactDisplayFilter(*f)) +
           "</code></figcaption>\n";
    const std::string a = f->SocketPair().Source.IPAddress.ValueAsString() + ":" + Int(f->SocketPair().Source.Port);
    const std::string b =
        f->SocketPair().Destination.IPAddress.ValueAsString() + ":" + Int(f->SocketPair().Destination.Port);
    const auto isClient = [&](const tIPSocket &s) { return f->IsClientSocket(s); };
    const auto role = [&](const tIPSocket &s) {
      const bool known = st.ClientConfirmed || st.Handshake != hsNone;
      if (!known || isClient(f->SocketPair().Source) == isClient(f->SocketPair().Destination)) return std::string();
      return isClient(s) ? std::string(" (client)") : std::string(" (server)");
    };
    // Ids of the charts' holders; appended piece by piece, as g++ 12 warns wrongly (-Wrestrict)
    // about "g" + a temporary string.
    std::string idA = "g", idB = "g";
    idA.append(Int(n)).append("a");
    idB.append(Int(n)).append("b");
    AppendDirection(Out, list, true, a + role(f->SocketPair().Source) + " \u2192 " + b, idA, files);
    AppendDirection(Out, list, false, b + role(f->SocketPair().Destination) + " \u2192 " + a, idB, files);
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
