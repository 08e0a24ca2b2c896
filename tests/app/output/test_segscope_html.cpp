// The HTML report: the segments gathered in the second reading (relative, unwrapped sequence
// numbers, retransmissions, gaps, zero windows), the page's structure for a synthesized capture,
// and the page of several captures opened in headless Chromium without console messages.
#include "app/output/segscope_html.h"
#include "loader/gzip_test_helper.h"

#include "analysis/class_conversationstore_tcpcheck.h"
#include "app/output_capture.h"
#include "app/process_runner.h"
#include "loader/class_captureinput.h"
#include "storage/class_tcpconversation_manager.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace output_capture;

using gziptest::Gzip;

namespace {

namespace fs = std::filesystem;

std::size_t Count(const std::string &Text, const std::string &What) {
  std::size_t n = 0;
  for (std::size_t at = Text.find(What); at != std::string::npos; at = Text.find(What, at + What.size())) ++n;
  return n;
}

// The connection numbers of the elements that start with Head and carry data-connection.
std::vector<int> ConnectionsOf(const std::string &Page, const std::string &Head) {
  std::vector<int> numbers;
  const std::string attribute = "data-connection=\"";
  for (std::size_t at = Page.find(Head); at != std::string::npos; at = Page.find(Head, at + 1)) {
    const std::size_t end = Page.find('>', at);
    const std::size_t a = Page.find(attribute, at);
    if (a == std::string::npos || a > end) continue;
    numbers.push_back(std::atoi(Page.c_str() + a + attribute.size()));
  }
  return numbers;
}

// The part of the page from the figure of connection N to the end of that figure.
std::string FigureOf(const std::string &Page, int N) {
  const std::size_t start = Page.find("<figure class=\"tsg\" id=\"conn-" + std::to_string(N) + "\"");
  if (start == std::string::npos) return "";
  return Page.substr(start, Page.find("</figure>", start) - start);
}

// Connection numbers of the "Worst connections by score" list of a --summary run: the lines
// "  N. #M score S: ...".
std::vector<int> WorstFromSummary(const std::string &Summary) {
  std::vector<int> numbers;
  for (const std::string &line : Lines(Summary)) {
    const std::size_t dot = line.find(". #");
    if (dot == std::string::npos || line.find(" score ", dot) == std::string::npos) continue;
    numbers.push_back(std::atoi(line.c_str() + dot + 3));
  }
  return numbers;
}

// Seconds after 2024-05-06 07:08:09 (the start of GraphFlow's connection) as a frame time.
tFrameTimeStamp Stamp(double Seconds) {
  static const std::int64_t base = DateTimeToMilliSeconds(EncodeDateTime(2024, 5, 6, 7, 8, 9));
  const double whole = std::floor(Seconds);
  tFrameTimeStamp t;
  t.datetime = DateTimeFromMilliSeconds(base + static_cast<std::int64_t>(whole) * 1000);
  t.nanoseconds = std::min(999'999'999, static_cast<std::int32_t>(std::llround((Seconds - whole) * 1e9)));
  return t;
}

tTCPSegment Segment(bool FromA, std::uint32_t Seq, std::uint32_t Ack, std::uint8_t Flags, std::int32_t Length,
                    std::uint16_t Window, double Seconds) {
  tTCPSegment s;
  s.Tuple.IPVersion = 4;
  s.Tuple.Layer4Protocol = l4TCP;
  tIPv4Socket a, b;
  a.IPAddress.setValueFromString("10.9.0.1");
  a.Port = 5000;
  b.IPAddress.setValueFromString("10.9.0.2");
  b.Port = 80;
  s.Tuple.IPv4SocketPair.Source = FromA ? a : b;
  s.Tuple.IPv4SocketPair.Destination = FromA ? b : a;
  s.TCP.SequenceNumber = tTCPSequence(Seq);
  s.TCP.AcknowledgeNumber = tTCPSequence(Ack);
  if (Flags & SYN) s.TCP.Flags.include(tcpSYN);
  if (Flags & ACK) s.TCP.Flags.include(tcpACK);
  if (Flags & FIN) s.TCP.Flags.include(tcpFIN);
  if (Flags & RST) s.TCP.Flags.include(tcpRST);
  s.TCP.PayloadLength = Length;
  s.TCP.WindowSize = Window;
  s.FrameTimestamp = Stamp(Seconds);
  return s;
}

// The page of a run whose only worst connection, Number, is Flow, with the segments a collector
// gathered.
std::string PageOfOne(std::int32_t Number, const tTCPFlow &Flow,
                      const std::map<std::int32_t, tConnectionSegments> &Segments) {
  tRunSummary summary;
  summary.Worst = {Number};
  summary.WorstExtras.resize(1);
  return RenderHTMLReport(summary, [&](std::int32_t n) { return n == Number ? &Flow : nullptr; }, Segments);
}

std::string ChromiumProgram() {
  for (const char *name : {"chromium", "chromium-browser"}) {
    const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) return name;
  }
  return "";
}

// Opens File in headless Chromium and returns the DOM it built; Log receives what Chromium logged,
// console messages of the page included.
std::string OpenInChromium(const std::string &Program, const std::string &File, const tTempDir &Dir,
                           std::string &Log, int &Status) {
  const std::string dom = Dir.Path() + "/dom.html", log = Dir.Path() + "/chromium.log";
  const std::string cmd = "timeout 120 " + Program +
                          " --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir='" + Dir.Path() +
                          "/profile' --enable-logging=stderr --v=0 --dump-dom 'file://" + File + "' >'" + dom +
                          "' 2>'" + log + "'";
  Status = std::system(cmd.c_str());
  Log = ReadWholeFile(log);
  return ReadWholeFile(dom);
}

// A flow whose first socket is 10.9.0.1:5000 (to 10.9.0.2:80); its first segment, at
// 2024-05-06 07:08:09, starts the connection's clock.
tTCPFlow GraphFlow() {
  t5Tuple tuple;
  tIPv4SocketPair pair;
  pair.Source.IPAddress.setValueFromString("10.9.0.1");
  pair.Source.Port = 5000;
  pair.Destination.IPAddress.setValueFromString("10.9.0.2");
  pair.Destination.Port = 80;
  tuple.initialize(pair, l4TCP);
  tTCPFlow flow(1, 0, 0, 0, tuple);
  tTCPBasicConversationState state;
  state.initialize();
  state.FirstFrameTimestamp.datetime = EncodeDateTime(2024, 5, 6, 7, 8, 9);
  flow.SetBasicState(state);
  return flow;
}


// The part of Text from the first Head on to the End after it (empty without Head).
std::string Between(const std::string &Text, const std::string &Head, const std::string &End,
                    std::size_t From = 0) {
  const std::size_t start = Text.find(Head, From);
  if (start == std::string::npos) return "";
  const std::size_t end = Text.find(End, start);
  return Text.substr(start, end == std::string::npos ? std::string::npos : end + End.size() - start);
}

// Every part of Text from a Head to the End after it.
std::vector<std::string> AllBetween(const std::string &Text, const std::string &Head, const std::string &End) {
  std::vector<std::string> parts;
  for (std::size_t at = Text.find(Head); at != std::string::npos; at = Text.find(Head, at + 1))
    parts.push_back(Between(Text, Head, End, at));
  return parts;
}

// The points the page's script draws, one JSON object per direction with a chart, in Part.
std::vector<nlohmann::json> GraphData(const std::string &Part) {
  std::vector<nlohmann::json> data;
  for (const std::string &block :
       AllBetween(Part, "<script type=\"application/json\" class=\"graph-data\"", "</script>")) {
    const std::size_t open = block.find('>') + 1;
    data.push_back(nlohmann::json::parse(block.substr(open, block.size() - open - 9)));
  }
  return data;
}

// The kinds of the time-sequence points, as the page's script numbers them.
enum tGraphKind { gkData, gkRetransmission, gkFast, gkSpurious, gkProbe, gkAck, gkWindow, gkSACK, gkGap,
                  gkZeroWindow, gkReset };

// The time-sequence points of kind Kind in the directions of Data.
std::size_t PointsOf(const std::vector<nlohmann::json> &Data, tGraphKind Kind) {
  std::size_t n = 0;
  for (const nlohmann::json &d : Data)
    for (const nlohmann::json &p : d["pts"]) n += p[1].get<int>() == Kind ? 1 : 0;
  return n;
}

// The value of the attribute Name in the first tag of Tag.
double Attribute(const std::string &Tag, const std::string &Name) {
  const std::size_t at = Tag.find(" " + Name + "=\"");
  if (at == std::string::npos) return std::nan("");
  return std::atof(Tag.c_str() + at + Name.size() + 3);
}

// The texts of the <text> elements of Part whose class attribute begins with Class.
std::vector<std::string> Texts(const std::string &Part, const std::string &Class) {
  std::vector<std::string> texts;
  for (const std::string &t : AllBetween(Part, "<text class=\"" + Class, "</text>")) {
    const std::size_t open = t.find('>');
    texts.push_back(t.substr(open + 1, t.size() - open - 1 - 7));
  }
  return texts;
}

// The colour the legends of Page give to Name (the text of the entry exactly); "" when none does,
// "several" when legends disagree.
std::string LegendColour(const std::string &Page, const std::string &Name) {
  std::string colour;
  const std::string tail = "\"></i>" + Name + "</span>";
  for (std::size_t at = Page.find(tail); at != std::string::npos; at = Page.find(tail, at + 1)) {
    const std::size_t bg = Page.rfind("background:", at);
    const std::string c = Page.substr(bg + 11, at - bg - 11);
    if (!colour.empty() && c != colour) return "several";
    colour = c;
  }
  return colour;
}

// Every value of the attribute Name in the tags of Page that begin with Head.
std::set<std::string> AttributeValues(const std::string &Page, const std::string &Head, const std::string &Name) {
  std::set<std::string> values;
  for (const std::string &tag : AllBetween(Page, Head, ">")) {
    const std::size_t at = tag.find(" " + Name + "=\"");
    if (at != std::string::npos) values.insert(tag.substr(at + Name.size() + 3, tag.find('"', at + Name.size() + 3) - at - Name.size() - 3));
  }
  return values;
}

// A tick label of an axis ("0.5 MB", "20 s") as its value in the axis's base unit (bytes,
// nanoseconds), its value in the unit shown, and that unit.
struct tTick {
  double Base, Shown;
  std::string Unit;
};

tTick ParseTick(const std::string &Label) {
  static const std::map<std::string, double> units = {
      {"B", 1},       {"kB", 1e3},    {"MB", 1e6},     {"GB", 1e9},       {"\u00b5s", 1e3},
      {"ms", 1e6},    {"s", 1e9},     {"min", 60e9},   {"h", 3600e9},     {"d", 86400e9}};
  const std::size_t space = Label.find(' ');
  tTick t{std::nan(""), std::atof(Label.c_str()), space == std::string::npos ? "" : Label.substr(space + 1)};
  const auto u = units.find(t.Unit);
  if (u != units.end()) t.Base = t.Shown * u->second;
  return t;
}

// Whether V is 1, 2 or 5 times a power of ten.
bool OneTwoFive(double V) {
  if (!(V > 0)) return false;
  const double m = V / std::pow(10.0, std::floor(std::log10(V) + 1e-9));
  return std::fabs(m - 1) < 1e-6 || std::fabs(m - 2) < 1e-6 || std::fabs(m - 5) < 1e-6;
}

// The ticks of one axis: labelled in one unit, at least two, evenly spaced by a 1-2-5 step of that
// unit; Bytes: whole bytes. Returns the step in the base unit (0 after a failure).
double ExpectRoundTicks(const std::vector<std::string> &Labels, bool Bytes) {
  SCOPED_TRACE(::testing::PrintToString(Labels));
  if (Labels.size() < 2) {
    ADD_FAILURE() << "fewer than two ticks";
    return 0;
  }
  std::vector<tTick> ticks;
  for (const std::string &l : Labels) ticks.push_back(ParseTick(l));
  const double step = ticks[1].Shown - ticks[0].Shown;
  EXPECT_TRUE(OneTwoFive(step)) << step;
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    EXPECT_EQ(ticks[i].Unit, ticks[0].Unit);
    EXPECT_FALSE(std::isnan(ticks[i].Base)) << Labels[i];
    if (i > 0) {
      EXPECT_NEAR(ticks[i].Shown - ticks[i - 1].Shown, step, step * 1e-6) << Labels[i];
    }
    if (Bytes) {
      EXPECT_NEAR(ticks[i].Base, std::round(ticks[i].Base), 1e-6) << Labels[i] << " is not a whole byte";
    }
  }
  const double baseStep = ticks[1].Base - ticks[0].Base;
  if (Bytes) {
    EXPECT_GE(baseStep, 1 - 1e-9);
  }
  return baseStep;
}

// A connection of the timeline, number Index, from Start to End seconds after GraphFlow's start.
tTCPFlow TimelineFlow(std::int32_t Index, double Start, double End) {
  t5Tuple tuple;
  tIPv4SocketPair pair;
  pair.Source.IPAddress.setValueFromString("10.9.1.1");
  pair.Source.Port = static_cast<std::uint16_t>(20000 + Index);
  pair.Destination.IPAddress.setValueFromString("10.9.1.2");
  pair.Destination.Port = 80;
  tuple.initialize(pair, l4TCP);
  tTCPFlow flow(Index, 0, 0, 0, tuple);
  tTCPBasicConversationState state;
  state.initialize();
  state.FirstFrameTimestamp = Stamp(Start);
  state.LastFrameTimestamp = Stamp(End);
  flow.SetBasicState(state);
  return flow;
}

// The bars of a page's timeline: per row, the rectangle's left edge and width.
struct tBar {
  int Connection;
  double X, Width;
};

std::vector<tBar> TimelineBars(const std::string &Page) {
  std::vector<tBar> bars;
  for (const std::string &row : AllBetween(Page, "<g class=\"row\"", "</g>")) {
    const std::string rect = Between(row, "<rect ", ">");
    bars.push_back({static_cast<int>(Attribute(row, "data-connection")), Attribute(rect, "x"), Attribute(rect, "width")});
  }
  return bars;
}

// The timeline's plot: from x = 330 over 640 pixels (AppendTimeline's layout).
constexpr double kTimelineLeft = 330, kTimelinePlot = 640;

} // namespace

TEST(HTMLSegments, SequenceNumbersAreRelativeUnwrappedAndClassified) {
  const tTCPFlow flow = GraphFlow();

  struct tCase {
    tTCPSegment Seg;
    std::int64_t Seq, Ack;
    bool Retransmission, Gap, ZeroWindow;
    std::int64_t TimeNs;
  };
  // A's sequence numbers start just below 2^32 and wrap; B's start at 1000.
  const std::uint32_t a = 0xFFFFFF00u, b = 1000;
  const tCase cases[] = {
      {Segment(true, a, 0, SYN, 0, 64240, 0.0), 0, 0, false, false, false, 0},
      {Segment(false, b, a + 1, SYN | ACK, 0, 65160, 0.001), 0, 1, false, false, false, 1'000'000},
      {Segment(true, a + 1, b + 1, ACK, 0x200, 64240, 0.002), 1, 1, false, false, false, 2'000'000}, // wraps
      // Sent again after a retransmission timeout.
      {Segment(true, a + 1, b + 1, ACK, 0x200, 64240, 0.300), 1, 1, true, false, false, 300'000'000},
      // 0x200 bytes missing before it.
      {Segment(true, a + 0x401, b + 1, ACK, 0x100, 64240, 0.301), 0x401, 1, false, true, false, 301'000'000},
      {Segment(false, b + 1, a + 0x201, ACK, 0, 0, 0.302), 1, 0x201, false, false, true, 302'000'000}, // zero window
      // Fills the hole long after it opened: sent again, the first sending was lost.
      {Segment(true, a + 0x201, b + 1, ACK, 0x200, 64240, 0.600), 0x201, 1, true, false, false, 600'000'000},
      {Segment(true, a + 0x501, b + 1, RST, 0, 0, 0.700), 0x501, 0, false, false, false, 700'000'000},
  };
  tSegmentCollector collector({{7, &flow}}, 1);
  for (const tCase &c : cases) collector.Add(c.Seg, flow);
  const tConnectionSegments &r = collector.Result().at(7);
  ASSERT_EQ(r.Segments.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const tGraphSegment &g = r.Segments[i];
    EXPECT_EQ(g.Seq, cases[i].Seq);
    if (g.ACK) {
      EXPECT_EQ(g.Ack, cases[i].Ack);
    }
    EXPECT_EQ(g.Retransmission, cases[i].Retransmission);
    EXPECT_EQ(g.Gap, cases[i].Gap);
    EXPECT_EQ(g.ZeroWindow, cases[i].ZeroWindow);
    EXPECT_EQ(g.TimeNs, cases[i].TimeNs);
  }
  EXPECT_EQ(r.RetransmissionTimesNs, (std::vector<std::int64_t>{300'000'000, 600'000'000}));
  EXPECT_EQ(r.ResetTimesNs, (std::vector<std::int64_t>{700'000'000}));

  // A connection beyond the graphs keeps only the marks.
  tSegmentCollector marksOnly({{7, &flow}}, 0);
  for (const tCase &c : cases) marksOnly.Add(c.Seg, flow);
  EXPECT_TRUE(marksOnly.Result().at(7).Segments.empty());
  EXPECT_EQ(marksOnly.Result().at(7).RetransmissionTimesNs.size(), 2u);
}

TEST(HTMLSegments, FastAndSpuriousRetransmissionsAreTold) {
  const tTCPFlow flow = GraphFlow();

  const std::uint32_t a = 100, b = 1000;
  std::vector<tTCPSegment> segs = {Segment(true, a, 0, SYN, 0, 64240, 0.0),
                                   Segment(false, b, a + 1, SYN | ACK, 0, 65160, 0.001),
                                   Segment(true, a + 1, b + 1, ACK, 0, 64240, 0.002)};
  for (std::uint32_t k = 0; k < 4; ++k) segs.push_back(Segment(true, a + 1 + 100 * k, b + 1, ACK, 100, 64240, 0.003));
  for (int k = 0; k < 4; ++k) segs.push_back(Segment(false, b + 1, a + 1, ACK, 0, 65160, 0.004)); // duplicates
  segs.push_back(Segment(true, a + 1, b + 1, ACK, 100, 64240, 0.005));   // fast retransmission
  segs.push_back(Segment(false, b + 1, a + 401, ACK, 0, 65160, 0.006));
  segs.push_back(Segment(true, a + 101, b + 1, ACK, 100, 64240, 0.300)); // already acknowledged
  tSegmentCollector collector({{7, &flow}}, 1);
  for (const tTCPSegment &s : segs) collector.Add(s, flow);
  const std::vector<tGraphSegment> &g = collector.Result().at(7).Segments;
  ASSERT_EQ(g.size(), segs.size());
  for (std::size_t i = 0; i < g.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(g[i].Fast, i == 11);
    EXPECT_EQ(g[i].Spurious, i == 13);
    EXPECT_EQ(g[i].Retransmission, i == 11 || i == 13);
  }
  // The graph draws each kind in its own colour.
  const std::string page = PageOfOne(7, flow, collector.Result());
  const std::vector<nlohmann::json> data = GraphData(page);
  EXPECT_EQ(PointsOf(data, gkFast), 1u);
  EXPECT_EQ(PointsOf(data, gkSpurious), 1u);
  EXPECT_EQ(PointsOf(data, gkRetransmission), 0u);
}

// A SACK block is drawn in the sequence space of the data it reports, across a wrap of the 32-bit
// numbers, and each segment keeps its frame number for the reader; the collector's own unwrapping of
// the acknowledgements is not disturbed by the blocks.
TEST(HTMLSegments, SACKBlocksAndFrameNumbersAreKept) {
  const tTCPFlow flow = GraphFlow();
  const std::uint32_t a = 0xFFFFFF00u, b = 1000; // A's numbers wrap after 256 bytes
  std::vector<tTCPSegment> segs = {Segment(true, a, 0, SYN, 0, 64240, 0.0),
                                   Segment(false, b, a + 1, SYN | ACK, 0, 65160, 0.001),
                                   Segment(true, a + 1, b + 1, ACK, 200, 64240, 0.002),
                                   Segment(true, a + 401, b + 1, ACK, 200, 64240, 0.003),
                                   Segment(false, b + 1, a + 201, ACK, 0, 65160, 0.004),
                                   Segment(false, b + 1, a + 601, ACK, 0, 65160, 0.005)};
  // The acknowledgement of the first 200 bytes reports the segment after the hole.
  segs[4].TCP.SACKBlocks = 1;
  segs[4].TCP.SACKLeft = a + 401;
  segs[4].TCP.SACKRight = a + 601;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    segs[i].FrameLocation.FileIndex = 1;
    segs[i].FrameLocation.FileFrameIndex = static_cast<std::int64_t>(10 + i);
  }
  tSegmentCollector collector({{7, &flow}}, 1);
  for (const tTCPSegment &s : segs) collector.Add(s, flow);
  const std::vector<tGraphSegment> &g = collector.Result().at(7).Segments;
  ASSERT_EQ(g.size(), segs.size());
  for (std::size_t i = 0; i < g.size(); ++i) EXPECT_EQ(g[i].Frame, static_cast<std::int64_t>(10 + i)) << i;
  EXPECT_EQ(g[4].SACKBlocks, 1u);
  EXPECT_EQ(g[4].SACKLeft, 401);
  EXPECT_EQ(g[4].SACKRight, 601);
  EXPECT_EQ(g[4].Ack, 201);
  EXPECT_EQ(g[5].Ack, 601);
  EXPECT_EQ(g[5].SACKBlocks, 0u);

  // On the page: a SACK bar from 401 to 601 at the acknowledgement's frame, and the segments'
  // frame numbers on their points.
  const std::string page = PageOfOne(7, flow, collector.Result());
  const std::vector<nlohmann::json> data = GraphData(page);
  ASSERT_EQ(data.size(), 1u); // only A sent data
  std::size_t sacks = 0;
  for (const nlohmann::json &p : data[0]["pts"]) {
    if (p[1].get<int>() == gkSACK) {
      ++sacks;
      EXPECT_EQ(p[2].get<int>(), 601);
      EXPECT_EQ(p[3].get<int>(), 401);
      EXPECT_EQ(p[4].get<int>(), 14);
    }
    if (p[1].get<int>() == gkData && p[2].get<int>() == 601) {
      EXPECT_EQ(p[4].get<int>(), 13);
    }
  }
  EXPECT_EQ(sacks, 1u);
}

// A connection that sends the same segment again and again keeps a page of bounded size: the
// first kinds of marks up to a limit, with a note, while the plain data is merged per time bin.
TEST(HTMLSegments, MarksOfALongConnectionAreBounded) {
  const tTCPFlow flow = GraphFlow();
  const std::uint32_t a = 100, b = 1000;
  tSegmentCollector collector({{7, &flow}}, 1);
  collector.Add(Segment(true, a, 0, SYN, 0, 64240, 0.0), flow);
  collector.Add(Segment(false, b, a + 1, SYN | ACK, 0, 65160, 0.001), flow);
  collector.Add(Segment(true, a + 1, b + 1, ACK, 100, 64240, 0.002), flow);
  for (int k = 0; k < 70000; ++k) // the same 100 bytes, never acknowledged
    collector.Add(Segment(true, a + 1, b + 1, ACK, 100, 64240, 0.003 + k * 0.001), flow);
  const std::string page = PageOfOne(7, flow, collector.Result());
  const std::vector<nlohmann::json> data = GraphData(page);
  ASSERT_EQ(data.size(), 1u);
  std::size_t marks = 0;
  for (const tGraphKind kind : {gkRetransmission, gkFast, gkSpurious, gkProbe, gkGap, gkZeroWindow, gkReset})
    marks += PointsOf(data, kind);
  EXPECT_EQ(marks, 20000u);
  EXPECT_NE(page.find("Only the first 20000 marks of this direction are drawn."), std::string::npos);
  EXPECT_LT(page.size(), 4u << 20);
}

TEST(HTMLReport, PageHoldsEverySectionAndOneGraphPerWorstConnection) {
  tTempDir dir;
  const std::string capture = dir.Path() + "/mixed.pcap", page = dir.Path() + "/report.html";
  MixedCapture(9).WriteTo(capture); // 13 connections
  const tProgramResult plain = RunProgram({"/q", capture}, dir.Path());
  const tProgramResult r = RunProgram({"/q", "--html", page, capture}, dir.Path());
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, plain.Out); // the report still goes to standard output
  const std::string html = ReadWholeFile(page);
  ASSERT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(html.find("Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; script-src "
                      "'sha256-"),
            std::string::npos);
  // Scripts are inline, the charting library and the page's own (allowed by their digests); the
  // graphs' points are JSON data. Nothing is loaded from elsewhere.
  EXPECT_EQ(Count(html, "<script>"), 2u);
  EXPECT_EQ(Count(html, "<script"), 2u + Count(html, "<script type=\"application/json\""));
  // The page outside the embedded scripts loads nothing.
  std::string outside = html;
  for (std::size_t at = outside.find("<script>"); at != std::string::npos; at = outside.find("<script>", at + 1))
    outside.erase(at + 8, outside.find("</script>", at) - at - 8);
  for (const char *forbidden : {"src=", "url(", "<link", "<iframe", "import(", "http://", "https://"})
    EXPECT_EQ(outside.find(forbidden), std::string::npos) << forbidden;
  // Nor do the scripts name a file beside the page (the library's source maps are left out).
  EXPECT_EQ(html.find("sourceMappingURL"), std::string::npos);
  for (const char *id : {"summary", "symptoms", "timeline", "graphs"})
    EXPECT_EQ(Count(html, std::string("<section id=\"") + id + "\""), 1u) << id;

  // The ten worst of the summary get a graph each, in that order; all 13 are on the timeline.
  const std::vector<int> worst = WorstFromSummary(RunProgram({"/q", "--summary", capture}, dir.Path()).Out);
  ASSERT_EQ(worst.size(), 10u);
  EXPECT_EQ(ConnectionsOf(html, "<figure class=\"tsg\""), worst);
  EXPECT_EQ(ConnectionsOf(html, "<g class=\"row\"").size(), 13u);
  // Each direction has its charts or a sentence saying why not.
  EXPECT_EQ(Count(html, "<div class=\"direction\"") + Count(html, "class=\"note nodata\""), 20u);
  EXPECT_EQ(GraphData(html).size(), Count(html, "<div class=\"direction\""));

  // Connection 3 (retransmitted request, zero window, reset) is among the worst and its graph
  // marks all three.
  const std::string figure = FigureOf(html, 3);
  ASSERT_FALSE(figure.empty());
  const std::vector<nlohmann::json> marks = GraphData(figure);
  EXPECT_EQ(PointsOf(marks, gkRetransmission), 1u);
  EXPECT_GE(PointsOf(marks, gkZeroWindow), 1u);
  EXPECT_EQ(PointsOf(marks, gkReset), 1u);
  const std::size_t row = html.find("<g class=\"row\" data-connection=\"3\"");
  ASSERT_NE(row, std::string::npos);
  const std::string timelineRow = html.substr(row, html.find("</g>", row) - row);
  EXPECT_EQ(Count(timelineRow, "class=\"retransmission\""), 1u);
  EXPECT_EQ(Count(timelineRow, "class=\"reset\""), 1u);

  // The worst connections' table and the graph's caption give the verdict and the
  // retransmissions; the summary totals them.
  const std::size_t table = html.find("<table id=\"worst-table\">");
  ASSERT_NE(table, std::string::npos);
  const std::string worstTable = html.substr(table, html.find("</table>", table) - table);
  EXPECT_NE(worstTable.find("<td>50% of client bytes retransmitted, then the client reset</td>"), std::string::npos);
  EXPECT_NE(figure.find("Verdict: 50% of client bytes retransmitted, then the client reset (retransmissions: client 1, server 0)"),
            std::string::npos);
  const std::size_t totals = html.find("<table id=\"retransmission-table\">");
  ASSERT_NE(totals, std::string::npos);
  EXPECT_NE(html.find("<tr><td>client</td><td class=\"n\">1</td><td class=\"n\">100</td>", totals), std::string::npos);
}

// A capture whose clock steps back 296 days inside a connection: the segment before the
// connection's first time is placed at the start of the graphs, and every point's time stays
// within the connection (the charts need their rows in time order from 0).
TEST(HTMLReport, SegmentsBeforeTheConnectionsFirstTimeStayInsideTheGraph) {
  tTempDir dir;
  const std::string capture = dir.Path() + "/backwards.pcap", page = dir.Path() + "/report.html";
  const capture_builder::tEndpoint a{"10.0.0.1", 40000, 1}, b{"10.0.0.2", 80, 2};
  capture_builder::tPcapFile file;
  const auto data = static_cast<std::uint8_t>(capture_builder::ACK | capture_builder::PSH);
  file.Add(capture_builder::tSegment{a, b, 1000, 5000, data, 64240, 100}, 1'600'000'000.0);
  file.Add(capture_builder::tSegment{a, b, 1100, 5000, data, 64240, 100}, 1'600'000'000.0 - 296 * 86400.0);
  file.Add(capture_builder::tSegment{b, a, 5000, 1200, capture_builder::ACK, 65160, 0}, 1'600'000'001.0);
  file.WriteTo(capture);
  const tProgramResult r = RunProgram({"/q", "--html", page, capture}, dir.Path());
  ASSERT_EQ(r.Status, 0) << r.Err;
  const std::vector<nlohmann::json> graphs = GraphData(ReadWholeFile(page));
  ASSERT_EQ(graphs.size(), 1u);
  const double span = graphs[0]["span"].get<double>();
  EXPECT_NEAR(span, 1.0, 1e-9);
  double last = 0;
  std::size_t checked = 0;
  for (const char *chart : {"pts", "rtt", "tput", "fly"}) {
    last = 0;
    for (const nlohmann::json &p : graphs[0][chart]) {
      const double t = p[0].get<double>();
      EXPECT_GE(t, last) << chart;
      EXPECT_LE(t, span) << chart;
      last = t;
      ++checked;
    }
  }
  EXPECT_GT(checked, 3u);
}

// --graph draws the connections chosen, in the order given, instead of the worst; a number the run
// does not have is named and fails the run, the others are drawn; it needs --html and a run in one
// process.
TEST(HTMLReport, GraphSwitchDrawsTheChosenConnections) {
  tTempDir dir;
  const std::string capture = dir.Path() + "/mixed.pcap", page = dir.Path() + "/report.html";
  MixedCapture(9).WriteTo(capture); // 13 connections
  struct tCase {
    const char *Choice;
    int Status;
    std::vector<int> Figures;
    const char *Heading;
    const char *Message;
  };
  const tCase cases[] = {
      {"3,1", 0, {3, 1}, "Graphs of connections 3 and 1", ""},
      {"13", 0, {13}, "Graphs of connection 13", ""},
      {"2,2,4", 0, {2, 4}, "Graphs of connections 2 and 4", ""},
      {"14,1", 1, {1}, "Graphs of connection 1", "--graph: there is no connection 14 (the run has 13 connections)\n"},
      {"99", 1, {}, "Graphs of the chosen connections", "--graph: there is no connection 99 (the run has 13 connections)\n"},
  };
  for (const tCase &c : cases) {
    SCOPED_TRACE(c.Choice);
    fs::remove(page);
    const tProgramResult r = RunProgram({"/q", "--html", page, "--graph", c.Choice, capture}, dir.Path());
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(r.Err, c.Message);
    const std::string html = ReadWholeFile(page);
    EXPECT_EQ(ConnectionsOf(html, "<figure class=\"tsg\""), c.Figures);
    EXPECT_NE(html.find(std::string("<h2>") + c.Heading + "</h2>"), std::string::npos);
    // The chosen connections' captions have their verdicts; the timeline still shows the worst.
    for (int n : c.Figures) EXPECT_NE(FigureOf(html, n).find("Verdict: "), std::string::npos) << n;
    EXPECT_EQ(ConnectionsOf(html, "<g class=\"row\"").size(), 13u);
  }
  // Connection 3's graph holds its retransmission however it was chosen.
  fs::remove(page);
  ASSERT_EQ(RunProgram({"/q", "--html", page, "--graph", "3", capture}, dir.Path()).Status, 0);
  EXPECT_EQ(PointsOf(GraphData(ReadWholeFile(page)), gkRetransmission), 1u);

  const std::vector<std::vector<std::string>> refused = {
      {"--graph", "1", capture},
      {"--graph", "0", "--html", page, capture},
      {"--graph", "1,,2", "--html", page, capture},
      {"--graph", "-1", "--html", page, capture},
      {"--graph", "1", "--html", page, "--partitions", "2", "--work-dir", dir.Path(), capture},
  };
  for (const std::vector<std::string> &args : refused) {
    const tProgramResult r = RunProgram(args, dir.Path());
    EXPECT_EQ(r.Status, 2) << args[1];
    EXPECT_NE(r.Err.find("--graph"), std::string::npos) << r.Err;
  }
}

TEST(HTMLReport, UnwritableFileIsAnError) {
  tTempDir dir;
  const std::string capture = dir.Path() + "/mixed.pcap";
  MixedCapture().WriteTo(capture);
  const tProgramResult r = RunProgram({"/q", "--html", dir.Path() + "/missing/report.html", capture}, dir.Path());
  EXPECT_EQ(r.Status, 1);
  EXPECT_NE(r.Err.find("EInOutError: Cannot create file"), std::string::npos) << r.Err;
  const tProgramResult noName = RunProgram({capture, "--html"}, dir.Path());
  EXPECT_EQ(noName.Status, 2);
  EXPECT_EQ(noName.Err, "--html needs the name of the file to write\n");
}

TEST(HTMLReport, PagesOpenInHeadlessChromiumWithoutConsoleMessages) {
  const std::string chromium = ChromiumProgram();
  if (chromium.empty()) GTEST_SKIP() << "Chromium is not installed";
  tTempDir dir;
  // A page with a script and an external image: Chromium must report both, or the check below
  // would prove nothing.
  {
    const std::string bad = dir.Path() + "/bad.html";
    std::ofstream(bad) << "<!DOCTYPE html><html><head><meta http-equiv=\"Content-Security-Policy\" "
                          "content=\"default-src 'none'\"></head><body><script>console.log(1)</script>"
                          "<img src=\"http://192.0.2.1/x.png\"></body></html>";
    std::string log;
    int status = 0;
    OpenInChromium(chromium, bad, dir, log, status);
    ASSERT_EQ(status, 0) << log;
    ASSERT_NE(log.find(":CONSOLE"), std::string::npos) << log;
  }

  std::vector<std::vector<std::string>> runs;
  const std::string mixed = dir.Path() + "/mixed.pcap";
  MixedCapture(9).WriteTo(mixed);
  runs.push_back({mixed});
  runs.push_back({std::string(SEGSCOPE_SAMPLES_DIR) + "/http-loopback.pcap"});
  const fs::path corpus = SEGSCOPE_CORPUS_DIR;
  std::vector<std::string> corpusFiles;
  for (const char *f : {"tcptrace/zwnd.dmp", "packets/tcp_retransmissions.pcapng", "packets/synscan.pcapng",
                        "tcptrace/NASA_ipv6.snoop"})
    if (fs::exists(corpus / f)) corpusFiles.push_back((corpus / f).string());
  if (!corpusFiles.empty()) runs.push_back(corpusFiles);

  for (const std::vector<std::string> &files : runs) {
    SCOPED_TRACE(files.front());
    const std::string page = dir.Path() + "/page.html";
    fs::remove(page); // an existing page is replaced only with /f
    std::vector<std::string> args{"/q", "--html", page};
    args.insert(args.end(), files.begin(), files.end());
    const tProgramResult r = RunProgram(args, dir.Path());
    ASSERT_EQ(r.Status, 0) << r.Err;
    std::string log;
    int status = 0;
    const std::string dom = OpenInChromium(chromium, page, dir, log, status);
    ASSERT_EQ(status, 0) << log;
    EXPECT_EQ(log.find(":CONSOLE"), std::string::npos) << log;
    // Chromium built the document: every section and one graph per worst connection.
    const std::string html = ReadWholeFile(page);
    for (const char *id : {"summary", "symptoms", "timeline", "graphs"})
      EXPECT_EQ(Count(dom, std::string("<section id=\"") + id + "\""), 1u) << id;
    const std::size_t graphs = Count(html, "<figure class=\"tsg\"");
    EXPECT_GE(graphs, 1u);
    EXPECT_LE(graphs, kGraphConnections);
    EXPECT_EQ(Count(dom, "<figure class=\"tsg\""), graphs);
    // Two directions per connection, each with its charts unless it carried no data; the script
    // drew every chart (a canvas each, and more).
    const std::size_t pictures = Count(html, "<div class=\"direction\"");
    EXPECT_EQ(pictures + Count(html, "class=\"note nodata\""), 2 * graphs);
    EXPECT_EQ(Count(dom, "<div class=\"direction\""), pictures);
    EXPECT_GE(Count(dom, "<canvas"), 2 * pictures);
  }
}

// Every mark of the pictures comes from the retransmission tracker whose counts the tables show:
// zero-window probes (one byte at the next sequence number, or none at the last one, while the
// peer's window is zero) are probes, a segment the capture recorded twice and a keep-alive are
// nothing, a segment sent again after a timeout is a retransmission; the timeline and the graph
// draw them in the colours their legends give.
TEST(HTMLSegments, MarksFollowTheRetransmissionTracker) {
  const tTCPFlow flow = GraphFlow();
  using K = tRetransmissionKind;
  struct tCase {
    tTCPSegment Seg;
    K Kind;
    bool Probe;
  };
  const std::uint32_t a = 100, b = 1000;
  const tCase cases[] = {
      {Segment(true, a, 0, SYN, 0, 64240, 0.0), K::None, false},
      {Segment(false, b, a + 1, SYN | ACK, 0, 65160, 0.001), K::None, false},
      {Segment(true, a + 1, b + 1, ACK, 0, 64240, 0.002), K::None, false},
      {Segment(true, a + 1, b + 1, ACK, 100, 64240, 0.003), K::None, false},
      {Segment(false, b + 1, a + 101, ACK, 0, 0, 0.004), K::None, false},         // B's window closes
      {Segment(true, a + 101, b + 1, ACK, 1, 64240, 0.5), K::None, true},         // a byte into it
      {Segment(true, a + 101, b + 1, ACK, 1, 64240, 1.5), K::None, true},         // the same byte again
      {Segment(true, a + 100, b + 1, ACK, 0, 64240, 3.5), K::None, true},         // none, below (Linux)
      {Segment(true, a + 101, b + 1, ACK, 0, 64240, 3.6), K::None, false},        // a plain ACK
      {Segment(false, b + 1, a + 101, ACK, 0, 65160, 4.0), K::None, false},       // the window opens
      {Segment(true, a + 101, b + 1, ACK, 100, 64240, 4.001), K::None, false},    // new data
      {Segment(true, a + 101, b + 1, ACK, 100, 64240, 4.0012), K::CaptureDuplicate, false}, // captured twice
      {Segment(true, a + 101, b + 1, ACK, 100, 64240, 4.3), K::Retransmission, false},      // sent again
      {Segment(true, a + 200, b + 1, ACK, 0, 64240, 60.0), K::None, false},       // keep-alive
  };
  tSegmentCollector collector({{7, &flow}}, 1);
  tRetransmissions tables; // as pass 1 counts the connection for the tables
  for (const tCase &c : cases) {
    collector.Add(c.Seg, flow);
    tables.Segment(flow, c.Seg, 1);
  }
  const tConnectionSegments &r = collector.Result().at(7);
  ASSERT_EQ(r.Segments.size(), std::size(cases));
  std::size_t marks[2] = {0, 0}, probes = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const tGraphSegment &g = r.Segments[i];
    EXPECT_EQ(g.Kind, cases[i].Kind);
    EXPECT_EQ(g.Retransmission, cases[i].Kind == K::Retransmission);
    EXPECT_EQ(g.Probe, cases[i].Probe);
    marks[g.FromA ? 0 : 1] += g.Retransmission;
    probes += g.Probe;
  }
  EXPECT_EQ(marks[0], static_cast<std::size_t>(tables.Direction(1, 0, {}).Segments));
  EXPECT_EQ(marks[1], static_cast<std::size_t>(tables.Direction(1, 1, {}).Segments));
  EXPECT_EQ(r.RetransmissionTimesNs, (std::vector<std::int64_t>{4'300'000'000}));
  EXPECT_EQ(r.ProbeTimesNs, (std::vector<std::int64_t>{500'000'000, 1'500'000'000, 3'500'000'000}));

  const std::string page = PageOfOne(7, flow, collector.Result());
  const std::string row = Between(page, "<g class=\"row\" data-connection=\"7\"", "</g>");
  const std::string figure = FigureOf(page, 7);
  EXPECT_EQ(Count(row, "<line class=\"retransmission\""), 1u);
  EXPECT_EQ(Count(row, "<line class=\"probe\""), probes);
  const std::vector<nlohmann::json> data = GraphData(figure);
  EXPECT_EQ(PointsOf(data, gkRetransmission), 1u);
  EXPECT_EQ(PointsOf(data, gkProbe), probes);
  EXPECT_NE(figure.find("Zero-window probes (not retransmissions): 3"), std::string::npos);
  for (const char *kind : {"fast-retransmission", "spurious-retransmission"})
    EXPECT_EQ(page.find(kind), std::string::npos) << kind;

  // One colour per kind of mark, the legends' in the timeline and in the graph alike.
  for (const std::string &entry : AllBetween(page, "\"></i>", "</span>")) {
    const std::string name = entry.substr(6, entry.size() - 6 - 7);
    EXPECT_NE(LegendColour(page, name), "several") << name;
  }
  const std::string plain = LegendColour(page, "retransmission"), probe = LegendColour(page, "zero-window probe");
  ASSERT_EQ(plain.size(), 7u) << plain;
  ASSERT_EQ(probe.size(), 7u) << probe;
  EXPECT_NE(plain, LegendColour(page, "fast retransmission"));
  EXPECT_EQ(AttributeValues(page, "<line class=\"retransmission\"", "stroke"), std::set<std::string>{plain});
  EXPECT_EQ(AttributeValues(page, "<line class=\"probe\"", "stroke"), std::set<std::string>{probe});
  // The graphs' colours, in the order of the kinds, are the legend's.
  const std::string head = "<script type=\"application/json\" id=\"graph-colours\">";
  const std::string block = Between(page, head, "</script>");
  ASSERT_FALSE(block.empty());
  const nlohmann::json colours = nlohmann::json::parse(block.substr(head.size(), block.size() - head.size() - 9));
  ASSERT_EQ(colours.size(), 11u);
  EXPECT_EQ(colours[gkRetransmission], plain);
  EXPECT_EQ(colours[gkProbe], probe);
  EXPECT_EQ(colours[gkFast], LegendColour(page, "fast retransmission"));
  EXPECT_EQ(colours[gkReset], LegendColour(page, "reset segment"));
  // No two meanings share a colour anywhere on the page (legends of the histogram, the
  // timeline and the graphs).
  std::map<std::string, std::string> meaningOf;
  for (const std::string &entry : AllBetween(page, "background:", "</span>")) {
    const std::string colour = entry.substr(11, 7), name = entry.substr(entry.find("</i>") + 4, entry.size() - entry.find("</i>") - 4 - 7);
    const std::string meaning = name == "reset segment" ? "reset" : name; // the timeline's "reset" is the same
    const auto [it, fresh] = meaningOf.emplace(colour, meaning);
    EXPECT_TRUE(fresh || it->second == meaning) << colour << ": " << it->second << " and " << meaning;
  }
}

// Connections from 0.4 ms to 9 days and from 3 B to 3 GB: the timeline's ticks are round
// (multiples of 1, 2 or 5 times a power of ten of one unit); the charts' points span the
// connection's time and bytes, and the direction that sent nothing gets a sentence, not a chart.
TEST(HTMLReport, AxisTicksAreRoundSteps) {
  struct tCase {
    const char *Name;
    double Seconds;     // from the first to the last data segment
    double Bytes;       // sent by A
  };
  const tCase cases[] = {
      {"58 ms, 526 B", 0.058, 526},      {"24.7 s, 17 MB", 24.7, 17e6}, {"3 h, 3 GB", 3 * 3600.0, 3e9},
      {"2 ms, 3 B", 0.002, 3},           {"9 days, 40 kB", 9 * 86400.0, 40000},
      {"0.4 ms, 1 MB", 0.0004, 1 << 20},
  };
  for (const tCase &c : cases) {
    SCOPED_TRACE(c.Name);
    const tTCPFlow flow = GraphFlow();
    tSegmentCollector collector({{1, &flow}}, 1);
    const std::uint32_t a = 100, b = 1000;
    collector.Add(Segment(true, a, 0, SYN, 0, 64240, 0.0), flow);
    collector.Add(Segment(false, b, a + 1, SYN | ACK, 0, 65160, 0.0), flow);
    const int n = c.Bytes >= 20 ? 20 : static_cast<int>(c.Bytes);
    const auto length = static_cast<std::uint32_t>(c.Bytes / n);
    for (int k = 0; k < n; ++k) {
      const double t = c.Seconds * k / (n - 1);
      const std::uint32_t seq = a + 1 + static_cast<std::uint32_t>(k) * length;
      collector.Add(Segment(true, seq, b + 1, ACK, static_cast<std::int32_t>(length), 64240, t), flow);
      collector.Add(Segment(false, b + 1, seq + length, ACK, 0, 65160, t), flow);
    }
    tRunSummary summary;
    summary.Worst = {1};
    const std::string page =
        RenderHTMLReport(summary, [&](std::int32_t m) { return m == 1 ? &flow : nullptr; }, collector.Result());
    const std::vector<nlohmann::json> graphs = GraphData(page);
    ASSERT_EQ(graphs.size(), 1u);
    // B sent its SYN/ACK and an acknowledgement of each data segment.
    EXPECT_EQ(Count(page, "No data was sent in this direction (" + std::to_string(n + 1) + " segments without data)"), 1u)
        << Between(page, "nodata", "</p>");
    EXPECT_NEAR(graphs[0]["span"].get<double>(), c.Seconds, c.Seconds * 1e-6 + 1e-9);
    double highest = 0, latest = 0;
    for (const nlohmann::json &p : graphs[0]["pts"])
      if (p[1].get<int>() == gkData) {
        highest = std::max(highest, p[2].get<double>());
        latest = std::max(latest, p[0].get<double>());
      }
    EXPECT_NEAR(highest, 1 + c.Bytes / (c.Bytes >= 20 ? 20 : c.Bytes) * (c.Bytes >= 20 ? 20 : c.Bytes),
                c.Bytes * 0.01 + 1);
    EXPECT_NEAR(latest, c.Seconds, c.Seconds * 0.01);
    const std::vector<std::string> timeline = Texts(Between(page, "<svg class=\"timeline\"", "</svg>"), "tick");
    ExpectRoundTicks(timeline, false);
  }
}

// The timeline's time axis is broken at idle stretches longer than half of what is left of it,
// so connections far apart in time (two sessions years apart, a damaged time stamp) keep bars of
// a readable width; each part says how many connections it holds and from when. A pause shorter
// than that stays on the axis.
TEST(HTMLReport, TimelineBreaksAtLongIdleStretches) {
  constexpr double kYear = 365.25 * 86400;
  struct tSession {
    int Connections;
    double Start, Spacing, Length; // seconds
  };
  struct tCase {
    const char *Name;
    std::vector<tSession> Sessions;
    std::vector<int> Parts;  // connections per part of the axis
    double WidestShare;      // of the plot, at least
  };
  const tCase cases[] = {
      {"two sessions years apart", {{30, 0, 2, 45}, {20, 5.8 * kYear, 5, 30}}, {30, 20}, 0.15},
      {"one connection years later", {{12, 0, 8, 20}, {1, 3 * kYear, 0, 1}}, {12, 1}, 0.15},
      {"outliers on both sides", {{1, 0, 0, 0.5}, {15, 10 * kYear, 3, 30}, {1, 12 * kYear, 0, 2}}, {1, 15, 1}, 0.15},
      {"evenly spread", {{20, 0, 10, 4}}, {20}, 0.02},
      {"a pause of a third", {{10, 0, 3, 3}, {10, 60, 4, 4}}, {20}, 0.02},
      {"more sessions than parts",
       {{2, 0, 1, 5}, {2, 1e5, 1, 5}, {2, 1.1e6, 1, 5}, {2, 1.11e7, 1, 5}, {2, 1.111e8, 1, 5}, {2, 1.1111e9, 1, 5}},
       {6, 2, 2, 2},
       0.0},
  };
  for (const tCase &c : cases) {
    SCOPED_TRACE(c.Name);
    std::deque<tTCPFlow> flows;
    tRunSummary summary;
    for (const tSession &s : c.Sessions)
      for (int k = 0; k < s.Connections; ++k) {
        const auto n = static_cast<std::int32_t>(flows.size() + 1);
        flows.push_back(TimelineFlow(n, s.Start + k * s.Spacing, s.Start + k * s.Spacing + s.Length));
        summary.Worst.push_back(n);
      }
    // The worst first: an order that is not the time order.
    std::reverse(summary.Worst.begin(), summary.Worst.end());
    const tGetFlow getFlow = [&](std::int32_t n) -> const tTCPFlow * {
      return n >= 1 && static_cast<std::size_t>(n) <= flows.size() ? &flows[static_cast<std::size_t>(n) - 1] : nullptr;
    };
    const std::string page = RenderHTMLReport(summary, getFlow, {});
    const std::string timeline = Between(page, "<section id=\"timeline\"", "</section>");
    EXPECT_EQ(Count(timeline, "<g class=\"axis-break\""), c.Parts.size() - 1);
    EXPECT_EQ(Texts(timeline, "panel").size(), c.Parts.size() > 1 ? c.Parts.size() : 0u);
    if (c.Parts.size() > 1) {
      // The note names each part: how many connections, from when.
      std::size_t at = 0;
      for (int part : c.Parts) {
        at = timeline.find(ConnectionCountText(part) + " from ", at);
        EXPECT_NE(at, std::string::npos) << part;
      }
    }
    // Every bar inside the plot; the widest covers its share.
    const std::vector<tBar> bars = TimelineBars(page);
    ASSERT_EQ(bars.size(), flows.size());
    double widest = 0;
    for (const tBar &bar : bars) {
      EXPECT_GE(bar.X, kTimelineLeft - 1e-6) << bar.Connection;
      EXPECT_LE(bar.X + bar.Width, kTimelineLeft + kTimelinePlot + 1e-6) << bar.Connection;
      widest = std::max(widest, bar.Width);
    }
    EXPECT_GE(widest, c.WidestShare * kTimelinePlot);
    // Connections keep their order in time across the parts.
    std::vector<std::pair<int, double>> byNumber;
    for (const tBar &bar : bars) byNumber.emplace_back(bar.Connection, bar.X);
    std::sort(byNumber.begin(), byNumber.end());
    for (std::size_t i = 1; i < byNumber.size(); ++i) EXPECT_LE(byNumber[i - 1].second, byNumber[i].second) << i;
    // Each part's ticks are round and start at the part's beginning.
    const std::vector<std::string> ticks = Texts(timeline, "tick");
    std::vector<std::vector<std::string>> parts;
    for (const std::string &t : ticks) {
      if (ParseTick(t).Shown == 0) parts.emplace_back();
      ASSERT_FALSE(parts.empty()) << t;
      parts.back().push_back(t);
    }
    EXPECT_EQ(parts.size(), c.Parts.size());
    for (const std::vector<std::string> &p : parts)
      if (p.size() > 1) ExpectRoundTicks(p, false); // a narrow part may label its start only
  }
}

namespace {

// The integer after "Key": in a line of JSON; -1 without the key.
std::int64_t JSONInt(const std::string &Line, const std::string &Key) {
  const std::size_t at = Line.find("\"" + Key + "\":");
  return at == std::string::npos ? -1 : std::atoll(Line.c_str() + at + Key.size() + 3);
}

// The frames tshark flags with Filter in File; -1 when tshark cannot read it.
std::int64_t TsharkCount(const std::string &File, const std::string &Filter) {
  tTempDir dir;
  const std::string out = dir.Path() + "/frames";
  const std::string cmd = "tshark -n -r '" + File + "' -Y '" + Filter + "' -T fields -e frame.number >'" + out +
                          "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return -1;
  return static_cast<std::int64_t>(Lines(ReadWholeFile(out)).size());
}

// A bulk transfer of Segments full-sized segments from 10.0.9.1:45000 to 10.0.9.2:80, every
// second one acknowledged, segment 100 sent again 300 ms later.
tPcapFile BulkCapture(std::uint32_t Segments) {
  tPcapFile f;
  const tEndpoint client{"10.0.9.1", 45000, 1}, server{"10.0.9.2", 80, 2};
  const std::uint32_t mss = 1448, c = 1000, s = 5000;
  f.Add(tSegment{client, server, c, 0, SYN, 64240, 0, 1460}, 0.0);
  f.Add(tSegment{server, client, s, c + 1, SYN | ACK, 65160, 0, 1460}, 0.001);
  f.Add(tSegment{client, server, c + 1, s + 1, ACK, 64240, 0}, 0.002);
  double t = 0.003;
  for (std::uint32_t k = 0; k < Segments; ++k, t += 0.0001) {
    f.Add(tSegment{client, server, c + 1 + k * mss, s + 1, ACK, 64240, mss}, t);
    if (k % 2 == 1) f.Add(tSegment{server, client, s + 1, c + 1 + (k + 1) * mss, ACK, 65160, 0}, t + 0.00005);
    if (k == 400) f.Add(tSegment{client, server, c + 1 + 100 * mss, s + 1, ACK, 64240, mss}, t + 0.3);
  }
  return f;
}

// The open descriptors of this process.
std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto &e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Standard input of this process as a pipe that holds Content (up to the pipe's capacity),
// restored when the object goes.
class tStandardInputPipe {
public:
  explicit tStandardInputPipe(const std::string &Content) : priv_Saved(dup(0)) {
    int fds[2];
    if (pipe(fds) != 0) {
      ADD_FAILURE() << "cannot create a pipe";
      return;
    }
    EXPECT_EQ(write(fds[1], Content.data(), Content.size()), static_cast<ssize_t>(Content.size()));
    close(fds[1]);
    dup2(fds[0], 0);
    close(fds[0]);
  }
  ~tStandardInputPipe() {
    dup2(priv_Saved, 0);
    close(priv_Saved);
  }
  tStandardInputPipe(const tStandardInputPipe &) = delete;
  tStandardInputPipe &operator=(const tStandardInputPipe &) = delete;

private:
  int priv_Saved;
};

// All bytes of an opened capture input.
std::string BytesOf(const tCaptureInput &Input) {
  if (!Input.File) return "<none>";
  std::string bytes(static_cast<std::size_t>(Input.File->size()), '\0');
  const std::size_t got = Input.File->readAt(0, reinterpret_cast<std::uint8_t *>(bytes.data()), bytes.size());
  bytes.resize(got);
  return bytes;
}

} // namespace

// On captures of the corpus the pictures agree with the tables: every timeline row has as many
// retransmission ticks as the JSON output counts retransmissions for the connection (up to the
// marks kept), zwnd.dmp's page has no retransmission mark at all, and, where tshark is installed,
// the zero-window probes drawn are the frames tshark flags as probes (in tcptrace's captures,
// whose probes carry one byte, the only kind tshark knows). The timeline of ndpi/1kxun.pcap, two
// sessions years apart, is broken so that its bars are no slivers.
TEST(HTMLReport, PicturesAgreeWithTheTablesOnCorpusCaptures) {
  const fs::path corpus = SEGSCOPE_CORPUS_DIR;
  if (!fs::is_directory(corpus)) GTEST_SKIP() << "no capture corpus at " << corpus;
  const bool tshark = std::system("command -v tshark >/dev/null 2>&1") == 0;
  struct tCase {
    const char *File;
    bool ProbesAsTshark; // tshark flags every probe the page draws
  };
  const tCase cases[] = {
      {"tcptrace/zwnd.dmp", true},           {"tcptrace/urgent.dmp", true},
      {"packets/tcp_retransmissions.pcapng", true}, {"tcptrace/dsack.dmp", true},
      {"tcptrace/single_byte_rexmit.dmp", true},    {"packets/tcp_zerowindowrecovery.pcapng", false},
      {"ndpi/1kxun.pcap", true},
  };
  tTempDir dir;
  std::size_t checked = 0;
  for (const tCase &c : cases) {
    const fs::path file = corpus / c.File;
    if (!fs::exists(file)) continue;
    SCOPED_TRACE(c.File);
    ++checked;
    const std::string pageFile = dir.Path() + "/page.html";
    fs::remove(pageFile); // an existing page is replaced only with /f
    const tProgramResult html = RunProgram({"/q", "--html", pageFile, file.string()}, dir.Path());
    const tProgramResult json = RunProgram({"/q", "--json", file.string()}, dir.Path());
    ASSERT_EQ(html.Status, json.Status) << html.Err;
    const std::string page = ReadWholeFile(pageFile);
    std::map<int, std::int64_t> retransmissions;
    for (const std::string &line : Lines(json.Out))
      retransmissions[static_cast<int>(JSONInt(line, "connection"))] =
          JSONInt(line, "client_retransmissions") + JSONInt(line, "server_retransmissions");
    std::int64_t total = 0;
    const std::vector<std::string> rows = AllBetween(page, "<g class=\"row\"", "</g>");
    ASSERT_FALSE(rows.empty());
    for (const std::string &row : rows) {
      const int n = static_cast<int>(Attribute(row, "data-connection"));
      ASSERT_TRUE(retransmissions.contains(n)) << n;
      EXPECT_EQ(static_cast<std::int64_t>(Count(row, "<line class=\"retransmission\"")),
                std::min<std::int64_t>(retransmissions[n], static_cast<std::int64_t>(kMaxMarks)))
          << "connection " << n;
      total += retransmissions[n];
    }
    if (total == 0) {
      for (const char *mark : {"class=\"retransmission\"", "class=\"fast-retransmission\"",
                               "class=\"spurious-retransmission\""})
        EXPECT_EQ(page.find(mark), std::string::npos) << mark;
    }
    const std::size_t probes = Count(page, "<line class=\"probe\"");
    if (tshark && c.ProbesAsTshark && rows.size() == retransmissions.size()) {
      EXPECT_EQ(static_cast<std::int64_t>(probes), TsharkCount(file.string(), "tcp.analysis.zero_window_probe"));
    }
    if (std::string(c.File) == "tcptrace/zwnd.dmp") {
      EXPECT_EQ(total, 0);
      EXPECT_GT(probes, 0u);
    }
    if (std::string(c.File) == "ndpi/1kxun.pcap") {
      EXPECT_GE(Count(page, "<g class=\"axis-break\""), 1u);
      double widest = 0;
      for (const tBar &bar : TimelineBars(page)) widest = std::max(widest, bar.Width);
      EXPECT_GE(widest, 0.2 * kTimelinePlot);
    }
  }
  if (checked == 0) GTEST_SKIP() << "none of the captures is in the corpus";
}

// A capture on standard input is read for the graphs again from the copy the run kept of it: the
// page of a capture piped to the program (plain, gzip-compressed, or "-" named twice, the second
// time reading nothing) has the timeline and graphs of the same capture given as a file, and the
// run leaves no temporary file behind, also when it fails.
TEST(HTMLReport, StandardInputIsReadAgainForTheGraphs) {
  tTempDir dir, scratch;
  const std::string capture = dir.Path() + "/bulk.pcap";
  const tPcapFile bulk = BulkCapture(4000); // about 6 MB
  bulk.WriteTo(capture);
  const std::string filePage = dir.Path() + "/file.html";
  ASSERT_EQ(RunProgram({"/q", "--html", filePage, capture}, dir.Path()).Status, 0);
  const std::string fromFile = ReadWholeFile(filePage);
  const std::string graphs = Between(fromFile, "<section id=\"timeline\"", "</body>");
  // The bulk data goes one way; the other direction only acknowledges it.
  ASSERT_EQ(Count(graphs, "<div class=\"direction\""), 1u);
  ASSERT_EQ(Count(graphs, "class=\"note nodata\""), 1u);
  const std::vector<nlohmann::json> data = GraphData(graphs);
  ASSERT_GT(PointsOf(data, gkRetransmission) + PointsOf(data, gkFast) + PointsOf(data, gkSpurious), 0u);

  const char *tmp = std::getenv("TMPDIR");
  const std::string savedTmp = tmp ? tmp : "";
  setenv("TMPDIR", scratch.Path().c_str(), 1);
  struct tCase {
    const char *Name;
    std::vector<std::string> Args;
    std::string Input;
    int Status;
  };
  const std::string page = dir.Path() + "/stdin.html";
  const tCase cases[] = {
      {"piped", {"/q", "--html", page, "-"}, bulk.Bytes(), 0},
      {"gzip", {"/q", "--html", page, "-"}, Gzip(bulk.Bytes()), 0},
      {"named twice", {"/q", "--html", page, "-", "-"}, bulk.Bytes(), 0},
      {"page not writable", {"/q", "--html", dir.Path() + "/missing/stdin.html", "-"}, bulk.Bytes(), 1},
  };
  for (const tCase &c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove(page);
    const tProgramResult r = RunProgramWithStdin(c.Args, dir.Path(), c.Input);
    EXPECT_EQ(r.Status, c.Status) << r.Err;
    if (c.Status == 0) {
      const std::string read = Between(ReadWholeFile(page), "<section id=\"timeline\"", "</body>");
      if (c.Args.size() == 4) {
        EXPECT_EQ(read, graphs);
      } else {
        // Two inputs: the points name the file of their frame as well; the same points all the same.
        EXPECT_EQ(Between(read, "<section id=\"timeline\"", "</section>"),
                  Between(graphs, "<section id=\"timeline\"", "</section>"));
        const std::vector<nlohmann::json> two = GraphData(read), one = GraphData(graphs);
        ASSERT_EQ(two.size(), one.size());
        for (std::size_t i = 0; i < one.size(); ++i) {
          ASSERT_EQ(two[i]["pts"].size(), one[i]["pts"].size());
          for (std::size_t k = 0; k < one[i]["pts"].size(); ++k)
            for (std::size_t field = 0; field < 5; ++field)
              EXPECT_EQ(two[i]["pts"][k][field], one[i]["pts"][k][field]);
        }
      }
    }
    EXPECT_TRUE(fs::is_empty(scratch.Path())) << "a temporary file is left";
  }
  if (tmp) setenv("TMPDIR", savedTmp.c_str(), 1);
  else unsetenv("TMPDIR");
}

// The copies of standard input are kept while a tStandardInputCopies lives, handed out again
// after Replay in the order they were read (decompressed as they were), each as a mapping of its
// own, and released with the holder, also when an error unwinds it: no descriptor of them stays
// open. Without a holder standard input is read as it is.
TEST(StandardInputCopies, ReplayHandsOutWhatWasReadAndTheEndReleasesIt) {
  const std::string content = "not a capture, but bytes that must come back unchanged " + std::string(3000, 'x');
  const std::size_t before = OpenDescriptors();
  for (const bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    {
      const tStandardInputPipe input(gzip ? Gzip(content) : content);
      const tStandardInputCopies keep;
      tCaptureInput first = OpenCaptureInput("-"), second = OpenCaptureInput("-");
      EXPECT_EQ(BytesOf(first), content);
      EXPECT_EQ(first.Compression, gzip ? czGzip : czNone);
      EXPECT_EQ(BytesOf(second), ""); // the pipe was read to its end
      EXPECT_EQ(tStandardInputCopies::Kept(), 2u);
      first.File.reset(); // the first reading is over
      second.File.reset();
      for (int replay = 0; replay < 2; ++replay) {
        tStandardInputCopies::Replay();
        const tCaptureInput again = OpenCaptureInput("-"), again2 = OpenCaptureInput("-");
        EXPECT_EQ(BytesOf(again), content);
        EXPECT_EQ(again.Compression, gzip ? czGzip : czNone);
        EXPECT_EQ(BytesOf(again2), "");
        ASSERT_TRUE(again.File);
        EXPECT_FALSE(again.File->isMapped());
      }
    }
    EXPECT_EQ(tStandardInputCopies::Kept(), 0u);
    EXPECT_EQ(OpenDescriptors(), before);
  }
  {
    const tStandardInputPipe input(content);
    try {
      const tStandardInputCopies keep;
      EXPECT_EQ(BytesOf(OpenCaptureInput("-")), content);
      throw std::runtime_error("the run fails");
    } catch (const std::runtime_error &) {
    }
    EXPECT_EQ(tStandardInputCopies::Kept(), 0u);
  }
  EXPECT_EQ(OpenDescriptors(), before);
  {
    const tStandardInputPipe input(content);
    tStandardInputCopies::Replay(); // no holder: nothing to replay
    EXPECT_EQ(BytesOf(OpenCaptureInput("-")), content);
    EXPECT_EQ(BytesOf(OpenCaptureInput("-")), "");
    EXPECT_EQ(tStandardInputCopies::Kept(), 0u);
  }
  EXPECT_EQ(OpenDescriptors(), before);
}
