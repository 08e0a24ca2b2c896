// Live capture, end to end: the program captures on the loopback interface of a network namespace
// of its own (made with unshare -n; the tests skip where none can be made), with traffic between
// sockets on 127.0.0.1 only, bounded in count and time.
#include "app/process_runner.h"
#include "app/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool CanCapture() {
  static const bool can = std::system("unshare -n true >/dev/null 2>&1") == 0 &&
                          std::system("command -v tcpdump >/dev/null 2>&1 && command -v ip >/dev/null 2>&1") == 0;
  return can;
}

struct tLive {
  std::string Status, Out, Err;
};

// Runs the scenario script in a new network namespace; Args are the program's.
tLive RunScenario(const tTempDir &T, const std::string &Scenario, const std::vector<std::string> &Args) {
  std::vector<std::string> command{"timeout", "90",     "unshare", "-n", "python3", SEGSCOPE_SOURCE_DIR "/tests/app/live_scenario.py",
                                   SEGSCOPE_BINARY, T.Path(), Scenario};
  command.insert(command.end(), Args.begin(), Args.end());
  std::string line;
  for (const std::string &a : command) line += "'" + a + "' ";
  EXPECT_EQ(std::system(line.c_str()), 0) << line;
  return {ReadWholeFile(T.Path() + "/status"), ReadWholeFile(T.Path() + "/out"), ReadWholeFile(T.Path() + "/err")};
}

// Every packet of a capture file as tcpdump prints it without times: the frames of two files that
// captured the same packets print the same.
std::string Packets(const std::string &File) {
  tTempDir T;
  const std::string text = T.Path() + "/packets";
  const std::string command = "tcpdump -r '" + File + "' -nn -t -xx > '" + text + "' 2>/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0);
  return ReadWholeFile(text);
}

std::vector<std::string> Lines(const std::string &Text) {
  std::vector<std::string> lines;
  std::istringstream in(Text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

} // namespace

// A clean transfer, a refused connection, a lossy transfer (where the kernel has netem) and a
// connection still open at SIGINT: the program ends with status 0 and a line for every connection
// (the open one concluded as open); the report (a stream, the default for interfaces) equals that
// of the file --write saved read as a stream, byte for byte, and as a whole equals the file's
// report as a multiset of lines; and that file holds exactly the packets tcpdump captured beside it.
TEST(LiveCapture, ReportEqualsItsSavedFileWhichHoldsWhatTcpdumpCaptured) {
  if (!CanCapture()) GTEST_SKIP() << "no network namespace, tcpdump or ip here";
  tTempDir T;
  const std::string saved = T.Path() + "/live.pcapng";
  const tLive live = RunScenario(T, "traffic", {"-i", "lo", "--write", saved, "--extended-symptoms"});
  ASSERT_EQ(live.Status, "0") << live.Err;
  EXPECT_NE(live.Err.find("Capturing on lo\n"), std::string::npos) << live.Err;
  EXPECT_NE(live.Err.find(" frames dropped by the kernel, "), std::string::npos) << live.Err;
  const std::vector<std::string> lines = Lines(live.Out);
  const bool netem = ReadWholeFile(T.Path() + "/netem") == "yes";
  ASSERT_EQ(lines.size(), netem ? 5u : 4u) << live.Out;
  const auto lineOf = [&](const std::string &Port) {
    for (const std::string &l : lines)
      if (l.find(";" + Port + ";") != std::string::npos) return l;
    return std::string();
  };
  EXPECT_NE(lineOf("18080").find(";Complete;FINACKed;"), std::string::npos) << lineOf("18080");
  EXPECT_NE(lineOf("18081").find(";SYNReset;"), std::string::npos) << lineOf("18081");
  EXPECT_NE(lineOf("18083").find(";Complete;None;None;None;"), std::string::npos) << lineOf("18083");
  if (netem) {
    EXPECT_NE(lineOf("18082").find("Retransmission"), std::string::npos) << lineOf("18082");
  }

  const tProgramResult file = RunProgram({saved, "/q", "--extended-symptoms", "--stream"}, T.Path());
  EXPECT_EQ(file.Status, 0) << file.Err;
  EXPECT_EQ(file.Out, live.Out);
  const tProgramResult whole = RunProgram({saved, "/q", "--extended-symptoms"}, T.Path());
  std::vector<std::string> wholeLines = Lines(whole.Out), liveLines = lines;
  std::sort(wholeLines.begin(), wholeLines.end());
  std::sort(liveLines.begin(), liveLines.end());
  EXPECT_EQ(wholeLines, liveLines);
  const std::string packets = Packets(saved);
  EXPECT_FALSE(packets.empty());
  EXPECT_EQ(packets, Packets(T.Path() + "/td.pcap"));
}

// In a stream (the default for interfaces), a connection that closed is written once it has been
// quiet for the close delay, while the capture goes on: capture time moves on with the clock while
// no frame comes. On several threads the quiet time reaches the shards as a job of no frames, and
// the workers write the line.
TEST(LiveCapture, ClosedConnectionsAreWrittenWhileTheCaptureGoesOn) {
  if (!CanCapture()) GTEST_SKIP() << "no network namespace, tcpdump or ip here";
  for (const std::string threads : {"1", "2"}) {
    SCOPED_TRACE(threads);
    tTempDir T;
    const tLive live = RunScenario(T, "delay", {"-i", "lo", "--close-delay", "1", "--json", "--threads", threads});
    EXPECT_EQ(live.Status, "0") << live.Err;
    const std::string early = ReadWholeFile(T.Path() + "/early");
    EXPECT_NE(early.find("\"connection\":1,"), std::string::npos) << early;
    EXPECT_EQ(Lines(early).size(), 1u) << early;
    EXPECT_EQ(live.Out, early);
  }
}

// --count stops after exactly that many frames, --duration after its seconds without traffic; both
// end with status 0 and the summary counts what was read.
TEST(LiveCapture, CountAndDurationEndTheCapture) {
  if (!CanCapture()) GTEST_SKIP() << "no network namespace, tcpdump or ip here";
  {
    tTempDir T;
    const tLive live = RunScenario(T, "count", {"-i", "lo", "--count", "4", "--summary"});
    EXPECT_EQ(live.Status, "0") << live.Err;
    EXPECT_NE(live.Out.find("Frames: 4\nDropped: 0 by the kernel, 0 by the interface\nConnections: 1\n"), std::string::npos)
        << live.Out;
  }
  {
    tTempDir T;
    const tLive live = RunScenario(T, "idle", {"-i", "lo", "--duration", "1"});
    EXPECT_EQ(live.Status, "0") << live.Err;
    EXPECT_EQ(live.Out, "");
    EXPECT_NE(live.Err.find("No TCP connection found\n"), std::string::npos) << live.Err;
  }
}

// What cannot be captured is refused with a clear message and exit status 2 before anything runs.
TEST(LiveCapture, ErrorsAreNamedWithExitStatusTwo) {
  tTempDir T;
  struct tCase {
    std::vector<std::string> Prefix, Args;
    std::string Message;
  };
  std::vector<tCase> cases = {
      {{}, {"-i", "segscope-none0"}, "there is no interface segscope-none0 (the interfaces: "},
      {{}, {"-i", "lo", "--filter", "port 8a0"}, "--filter \"port 8a0\": "},
      {{}, {"-i", "lo", "--html", "page.html"}, "--html and --annotate read the whole capture again: with --interface they need --write FILE\n"},
      {{}, {"-i", "lo", "capture.pcap"}, "--interface reads no capture files: give either interfaces or files\n"},
      {{}, {"--count", "3", "capture.pcap"}, "--snap-length, --buffer-size, --count, --duration and --write need --interface\n"},
  };
  // Without the capabilities (dropped by setpriv, as an ordinary user has none).
  if (std::system("command -v setpriv >/dev/null 2>&1") == 0)
    cases.push_back({{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all", "--bounding-set=-all"},
                     {"-i", "lo", "--count", "1"},
                     "capturing on lo needs root or the CAP_NET_RAW and CAP_NET_ADMIN capabilities\n"});
  for (const tCase &c : cases) {
    SCOPED_TRACE(c.Args.front() + " " + c.Args[1] + " " + c.Args.back());
    const tProgramResult r = RunProgramUnder(c.Prefix, c.Args, "/");
    EXPECT_EQ(r.Status, 2);
    EXPECT_EQ(r.Err.rfind(c.Message, 0), 0u) << r.Err;
    EXPECT_EQ(r.Out, "");
  }
}
