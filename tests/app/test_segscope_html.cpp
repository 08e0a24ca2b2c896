// The HTML report: the segments gathered in the second reading (relative, unwrapped sequence
// numbers, retransmissions, gaps, zero windows), the page's structure for a synthesized capture,
// and the page of several captures opened in headless Chromium without console messages.
#include "app/segscope_html.h"

#include "analysis/class_conversationstore_tcpcheck.h"
#include "app/output_capture.h"
#include "app/process_runner.h"
#include "storage/class_tcpconversation_manager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

using namespace output_capture;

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
  s.FrameTimestamp.datetime = EncodeDateTime(2024, 5, 6, 7, 8, 9);
  s.FrameTimestamp.nanoseconds = static_cast<std::int32_t>(std::llround(Seconds * 1e9));
  return s;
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

} // namespace

TEST(HTMLSegments, SequenceNumbersAreRelativeUnwrappedAndClassified) {
  const tTCPFlow flow = GraphFlow();

  struct tCase {
    tTCPSegment Seg;
    std::int64_t Seq, Ack;
    bool Retransmission, Gap, ZeroWindow;
  };
  // A's sequence numbers start just below 2^32 and wrap; B's start at 1000.
  const std::uint32_t a = 0xFFFFFF00u, b = 1000;
  const tCase cases[] = {
      {Segment(true, a, 0, SYN, 0, 64240, 0.0), 0, 0, false, false, false},
      {Segment(false, b, a + 1, SYN | ACK, 0, 65160, 0.001), 0, 1, false, false, false},
      {Segment(true, a + 1, b + 1, ACK, 0x200, 64240, 0.002), 1, 1, false, false, false},      // wraps
      {Segment(true, a + 1, b + 1, ACK, 0x200, 64240, 0.003), 1, 1, true, false, false},       // again
      {Segment(true, a + 0x401, b + 1, ACK, 0x100, 64240, 0.004), 0x401, 1, false, true, false}, // 0x200 missing
      {Segment(false, b + 1, a + 0x201, ACK, 0, 0, 0.005), 1, 0x201, false, false, true},      // zero window
      {Segment(true, a + 0x201, b + 1, ACK, 0x200, 64240, 0.006), 0x201, 1, true, false, false}, // fills the hole
      {Segment(true, a + 0x501, b + 1, RST, 0, 0, 0.007), 0x501, 0, false, false, false},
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
    EXPECT_EQ(g.TimeNs, static_cast<std::int64_t>(i) * 1'000'000);
  }
  EXPECT_EQ(r.RetransmissionTimesNs, (std::vector<std::int64_t>{3'000'000, 6'000'000}));
  EXPECT_EQ(r.ResetTimesNs, (std::vector<std::int64_t>{7'000'000}));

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
  tRunSummary summary;
  summary.Worst = {7};
  summary.WorstExtras.resize(1);
  const std::string page =
      RenderHTMLReport(summary, [&](std::int32_t n) { return n == 7 ? &flow : nullptr; }, collector.Result());
  EXPECT_EQ(Count(page, "class=\"fast-retransmission\""), 1u);
  EXPECT_EQ(Count(page, "class=\"spurious-retransmission\""), 1u);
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
  EXPECT_NE(html.find("Content-Security-Policy\" content=\"default-src 'none'"), std::string::npos);
  for (const char *forbidden : {"<script", "http://", "https://", "src=", "url(", "<link"})
    EXPECT_EQ(html.find(forbidden), std::string::npos) << forbidden;
  for (const char *id : {"summary", "symptoms", "timeline", "graphs"})
    EXPECT_EQ(Count(html, std::string("<section id=\"") + id + "\""), 1u) << id;

  // The ten worst of the summary get a graph each, in that order; all 13 are on the timeline.
  const std::vector<int> worst = WorstFromSummary(RunProgram({"/q", "--summary", capture}, dir.Path()).Out);
  ASSERT_EQ(worst.size(), 10u);
  EXPECT_EQ(ConnectionsOf(html, "<figure class=\"tsg\""), worst);
  EXPECT_EQ(ConnectionsOf(html, "<g class=\"row\"").size(), 13u);
  EXPECT_EQ(Count(html, "<svg class=\"direction\""), 20u);

  // Connection 3 (retransmitted request, zero window, reset) is among the worst and its graph
  // marks all three.
  const std::string figure = FigureOf(html, 3);
  ASSERT_FALSE(figure.empty());
  EXPECT_NE(figure.find("class=\"retransmission\""), std::string::npos);
  EXPECT_NE(figure.find("class=\"zerowindow\""), std::string::npos);
  EXPECT_NE(figure.find("class=\"reset\""), std::string::npos);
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
    // Two directions per graph, each a picture unless it has no segment at all.
    const std::size_t pictures = Count(html, "<svg class=\"direction\"");
    EXPECT_EQ(pictures + Count(html, "No segments in this direction"), 2 * graphs);
    EXPECT_EQ(Count(dom, "<svg class=\"direction\""), pictures);
  }
}
