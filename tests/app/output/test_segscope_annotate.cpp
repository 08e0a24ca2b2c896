// The annotated capture (--annotate FILE): every frame of the inputs again, in order and unchanged,
// with "SegScope:" comments where the analysis found something. Read back with the project's own
// loaders and, when it is installed, with tshark, whose retransmission and zero-window flags must
// sit on the frames the comments name. Also the refusals and an output that cannot be written.
#include "app/output/segscope_annotate.h"

#include "app/capture_builder.h"
#include "app/process_runner.h"
#include "app/temp_dir.h"
#include "base/base_structures.h"
#include "base/class_rawframe.h"
#include "loader/class_loader_pcap.h"
#include "loader/class_loader_pcapng.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace capture_builder;

const tEndpoint kClient{"10.0.0.1", 40000, 1};
const tEndpoint kServer{"10.0.0.2", 80, 2};

// A frame as a loader reads it, with its time in nanoseconds since 1970 (UTC).
struct tReadFrame {
  std::vector<std::uint8_t> Bytes;
  std::uint32_t WireSize = 0;
  std::uint32_t LinkType = 0;
  std::int64_t UnixNs = 0;
  std::vector<std::string> Comments;
};

std::vector<tReadFrame> ReadFrames(const std::string &Name) {
  std::unique_ptr<tTraceLoader> loader;
  if (Name.ends_with(".pcapng"))
    loader = std::make_unique<tPCAPNGLoader>(Name, 1);
  else
    loader = std::make_unique<tPCAPLoader>(Name, 1);
  loader->setKeepUTCTime(true);
  std::vector<tReadFrame> frames;
  if (!loader->openFile()) return frames;
  loader->readTraceFileheader();
  for (;;) {
    loader->readBatchFromDisk();
    const std::int64_t n = loader->FramesAvailable();
    if (n == 0) break;
    for (std::int64_t i = 1; i <= n; ++i) {
      const std::unique_ptr<tRawFrame> f = loader->getRawFrame(i);
      tReadFrame r;
      r.Bytes.assign(f->Data(), f->Data() + f->FrameSize());
      r.WireSize = f->WireSize();
      r.LinkType = f->LinkType();
      r.UnixNs = (DateTimeToMilliSeconds(f->Timestamp().datetime) -
                  static_cast<std::int64_t>(kUnixDateDelta) * 86'400'000) * 1'000'000 + f->Timestamp().nanoseconds;
      r.Comments = f->Commentlist();
      frames.push_back(std::move(r));
    }
  }
  loader->closeFile();
  return frames;
}

// An ARP request: a frame that carries no TCP and must be kept without a comment.
std::vector<std::uint8_t> ARPFrame() {
  std::vector<std::uint8_t> f = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0, 0, 0, 0, 1, 0x08, 0x06,
                                 0, 1, 0x08, 0, 6, 4, 0, 1, 0x02, 0, 0, 0, 0, 1, 10, 0, 0, 1,
                                 0, 0, 0, 0, 0, 0, 10, 0, 0, 2};
  return f;
}

// Frames (from 1): 1-3 handshake, 4 request, 5 ARP, 6 the request again after 300 ms (a
// retransmission), 7 its acknowledgement, 8 the response, 9 its acknowledgement, 10 the server's
// reset.
tPcapFile RetransmissionCapture() {
  tPcapFile file;
  file.Add(tSegment{kClient, kServer, 1000, 0, SYN, 64240, 0, 1460}, 0.0);
  file.Add(tSegment{kServer, kClient, 5000, 1001, SYN | ACK, 65160, 0, 1400}, 0.010);
  file.Add(tSegment{kClient, kServer, 1001, 5001, ACK, 64240}, 0.020);
  file.Add(tSegment{kClient, kServer, 1001, 5001, PSH | ACK, 64240, 100}, 0.030);
  file.Add(ARPFrame(), 0.031);
  file.Add(tSegment{kClient, kServer, 1001, 5001, PSH | ACK, 64240, 100}, 0.330);
  file.Add(tSegment{kServer, kClient, 5001, 1101, ACK, 65160}, 0.340);
  file.Add(tSegment{kServer, kClient, 5001, 1101, PSH | ACK, 65160, 500}, 0.350);
  file.Add(tSegment{kClient, kServer, 1101, 5501, ACK, 64240}, 0.360);
  file.Add(tSegment{kServer, kClient, 5501, 1101, RST | ACK, 0}, 0.400);
  return file;
}

// Frames: 1-3 handshake, 4 request, 5 the server's zero window, 6 the same again 1 s later, 7 the
// window open again 2.5 s after frame 5, 8 the response, 9-11 the teardown; then a second, clean
// connection (frames 12-21).
tPcapFile ZeroWindowCapture() {
  tPcapFile file;
  file.Add(tSegment{kClient, kServer, 1000, 0, SYN, 64240, 0, 1460}, 0.0);
  file.Add(tSegment{kServer, kClient, 5000, 1001, SYN | ACK, 65160, 0, 1400}, 0.010);
  file.Add(tSegment{kClient, kServer, 1001, 5001, ACK, 64240}, 0.020);
  file.Add(tSegment{kClient, kServer, 1001, 5001, PSH | ACK, 64240, 1000}, 0.030);
  file.Add(tSegment{kServer, kClient, 5001, 2001, ACK, 0}, 0.040);
  file.Add(tSegment{kServer, kClient, 5001, 2001, ACK, 0}, 1.040);
  file.Add(tSegment{kServer, kClient, 5001, 2001, ACK, 65160}, 2.540);
  file.Add(tSegment{kServer, kClient, 5001, 2001, PSH | ACK, 65160, 300}, 2.550);
  file.Add(tSegment{kClient, kServer, 2001, 5301, FIN | ACK, 64240}, 2.560);
  file.Add(tSegment{kServer, kClient, 5301, 2002, FIN | ACK, 65160}, 2.570);
  file.Add(tSegment{kClient, kServer, 2002, 5302, ACK, 64240}, 2.580);
  AddCleanConnection(file, tEndpoint{"10.0.0.3", 40001, 3}, kServer, 3.0);
  return file;
}

// The same capture as a nanosecond pcap file, each time stamp 123 ns later.
std::string NanosecondVariant(const tPcapFile &File) {
  std::string bytes = File.Bytes();
  const std::uint32_t magic = 0xA1B23C4D;
  std::memcpy(bytes.data(), &magic, 4);
  for (std::size_t at = 24; at + 16 <= bytes.size();) {
    std::uint32_t fraction = 0, length = 0;
    std::memcpy(&fraction, bytes.data() + at + 4, 4);
    std::memcpy(&length, bytes.data() + at + 8, 4);
    fraction = fraction * 1000 + 123;
    std::memcpy(bytes.data() + at + 4, &fraction, 4);
    at += 16 + length;
  }
  return bytes;
}

void WriteBytes(const std::string &Name, const std::string &Bytes) {
  std::ofstream(Name, std::ios::binary).write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
}

// The frames (from 1) whose comments include Text.
std::set<std::size_t> FramesWithComment(const std::vector<tReadFrame> &Frames, const std::string &Text) {
  std::set<std::size_t> numbers;
  for (std::size_t i = 0; i < Frames.size(); ++i)
    for (const std::string &c : Frames[i].Comments)
      if (c.find(Text) != std::string::npos) numbers.insert(i + 1);
  return numbers;
}

std::size_t ReportLines(const std::string &Out) {
  std::size_t n = 0;
  for (char c : Out) n += c == '\n';
  return n;
}

// The connection numbers and verdicts of JSON Lines output (verdicts hold no quote mark).
std::vector<std::pair<int, std::string>> JSONVerdicts(const std::string &Out) {
  std::vector<std::pair<int, std::string>> verdicts;
  std::istringstream lines(Out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t c = line.find("\"connection\":"), v = line.find("\"verdict\":\"");
    if (c == std::string::npos || v == std::string::npos) continue;
    const std::size_t from = v + 11;
    verdicts.emplace_back(std::stoi(line.substr(c + 13)), line.substr(from, line.find('"', from) - from));
  }
  return verdicts;
}

TEST(AnnotatedCapture, KeepsEveryFrameAndCommentsWhatTheAnalysisFound) {
  struct tCase {
    const char *Name;
    std::string Capture; // the bytes of a pcap file
    // Comment texts expected on frames (from 1); the other frames of each listed text carry none.
    std::vector<std::pair<std::string, std::set<std::size_t>>> Expected;
  };
  const std::vector<tCase> cases = {
      {"retransmission",
       RetransmissionCapture().Bytes(),
       {{"connection 1: first frame; ", {1}},
        {"connection 1: symptom tsNoClientScaleOption", {1}},
        {"connection 1: symptom tsNoServerScaleOption", {2}},
        {"connection 1: retransmission by the client", {6}},
        {"connection 1: reset by the server", {10}},
        {"zero window", {}}}},
      {"retransmission, nanosecond time stamps",
       NanosecondVariant(RetransmissionCapture()),
       {{"connection 1: retransmission by the client", {6}}, {"connection 1: reset by the server", {10}}}},
      {"zero window",
       ZeroWindowCapture().Bytes(),
       {{"connection 1: first frame; ", {1}},
        {"connection 2: first frame; ", {12}},
        {"connection 1: zero window: the server's window is closed", {5}},
        {"connection 1: zero window ends: the server's window opens again after 2.5 s", {7}},
        {"connection 1: symptom tsZeroServerWindow", {5}},
        {"retransmission", {}},
        {"reset", {}}}},
  };
  for (const tCase &c : cases) {
    SCOPED_TRACE(c.Name);
    tTempDir dir;
    const std::string source = dir.Path() + "/source.pcap";
    const std::string out = dir.Path() + "/annotated.pcapng";
    WriteBytes(source, c.Capture);
    const tProgramResult r = RunProgram({"/q", "--json", "--annotate", out, source}, dir.Path());
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Err, "");

    const std::vector<tReadFrame> before = ReadFrames(source), after = ReadFrames(out);
    ASSERT_EQ(after.size(), before.size());
    ASSERT_FALSE(before.empty());
    for (std::size_t i = 0; i < before.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i + 1));
      EXPECT_EQ(after[i].Bytes, before[i].Bytes);
      EXPECT_EQ(after[i].WireSize, before[i].WireSize);
      EXPECT_EQ(after[i].LinkType, before[i].LinkType);
      EXPECT_EQ(after[i].UnixNs, before[i].UnixNs);
      for (const std::string &comment : after[i].Comments) EXPECT_EQ(comment.rfind("SegScope: ", 0), 0u) << comment;
    }
    for (const auto &[text, frames] : c.Expected) EXPECT_EQ(FramesWithComment(after, text), frames) << text;
    // Each connection's first frame names its number and the verdict the JSON output gives it.
    const std::vector<std::pair<int, std::string>> verdicts = JSONVerdicts(r.Out);
    ASSERT_FALSE(verdicts.empty());
    EXPECT_EQ(FramesWithComment(after, "first frame").size(), verdicts.size());
    for (const auto &[connection, verdict] : verdicts)
      EXPECT_EQ(FramesWithComment(after, "SegScope: connection " + std::to_string(connection) + ": first frame; " + verdict)
                    .size(),
                1u)
          << verdict;
  }
}

// The ARP frame and the frames where nothing happened carry no comment; the reset's zero window
// field starts no zero window (a reset's window means nothing).
TEST(AnnotatedCapture, FramesWithoutFindingsCarryNoComment) {
  tTempDir dir;
  const std::string source = dir.Path() + "/source.pcap", out = dir.Path() + "/annotated.pcapng";
  RetransmissionCapture().WriteTo(source);
  ASSERT_EQ(RunProgram({"/q", "--annotate=" + out, source}, dir.Path()).Status, 0);
  const std::vector<tReadFrame> frames = ReadFrames(out);
  ASSERT_EQ(frames.size(), 10u);
  for (std::size_t n : {3u, 4u, 5u, 7u, 8u, 9u})
    EXPECT_TRUE(frames[n - 1].Comments.empty()) << "frame " << n << ": " << frames[n - 1].Comments.front();

  EXPECT_TRUE(FramesWithComment(frames, "zero window").empty());
}

// --- tshark -----------------------------------------------------------------------------------

bool HaveTshark() { return std::system("command -v tshark >/dev/null 2>&1") == 0; }

// tshark's standard output for File with the given further arguments (each quoted).
std::string Tshark(const std::string &File, const std::vector<std::string> &Args) {
  std::string command = "tshark -r '" + File + "'";
  for (const std::string &a : Args) command += " '" + a + "'";
  command += " 2>/dev/null";
  std::string text;
  if (FILE *p = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) text.append(buffer, n);
    pclose(p);
  }
  return text;
}

// What tshark shows of one frame.
struct tTsharkFrame {
  std::string Timing;            // frame.len, frame.cap_len and frame.time_epoch
  std::string Stream, SourcePort;
  bool Reset = false, ZeroWindow = false, Retransmission = false;
  std::vector<std::string> Comments;
};

std::vector<tTsharkFrame> TsharkFrames(const std::string &File) {
  std::istringstream lines(Tshark(File, {"-T", "fields", "-E", "separator=/t", "-E", "occurrence=a", "-E",
                                         "aggregator=\x01", "-e", "frame.len", "-e", "frame.cap_len", "-e",
                                         "frame.time_epoch", "-e", "tcp.stream", "-e", "tcp.srcport", "-e",
                                         "tcp.flags.reset", "-e", "tcp.analysis.zero_window", "-e",
                                         "tcp.analysis.retransmission", "-e", "tcp.analysis.fast_retransmission", "-e",
                                         "tcp.analysis.spurious_retransmission", "-e", "frame.comment"}));
  std::vector<tTsharkFrame> frames;
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
    f.resize(11);
    tTsharkFrame t;
    t.Timing = f[0] + " " + f[1] + " " + f[2];
    t.Stream = f[3];
    t.SourcePort = f[4];
    t.Reset = f[5] == "1";
    t.ZeroWindow = !f[6].empty();
    t.Retransmission = !f[7].empty() || !f[8].empty() || !f[9].empty();
    std::istringstream comments(f[10]);
    for (std::string c; std::getline(comments, c, '\x01');) t.Comments.push_back(c);
    frames.push_back(std::move(t));
  }
  return frames;
}

// The frames (from 1) for which Pick holds.
std::set<std::size_t> Where(const std::vector<tTsharkFrame> &Frames, const std::function<bool(const tTsharkFrame &)> &Pick) {
  std::set<std::size_t> numbers;
  for (std::size_t i = 0; i < Frames.size(); ++i)
    if (Pick(Frames[i])) numbers.insert(i + 1);
  return numbers;
}

std::function<bool(const tTsharkFrame &)> Commented(const std::string &Text) {
  return [Text](const tTsharkFrame &f) {
    for (const std::string &c : f.Comments)
      if (c.find(Text) != std::string::npos) return true;
    return false;
  };
}

// Where tshark's zero-window flags start and stop, per sending socket of each stream: the first
// flagged frame of a run of them, and the next frame of that sender that is not flagged (resets
// are passed over, as their window means nothing).
std::pair<std::set<std::size_t>, std::set<std::size_t>> ZeroWindowRuns(const std::vector<tTsharkFrame> &Frames) {
  std::map<std::pair<std::string, std::string>, bool> zero;
  std::set<std::size_t> starts, ends;
  for (std::size_t i = 0; i < Frames.size(); ++i) {
    const tTsharkFrame &f = Frames[i];
    if (f.Stream.empty() || f.Reset) continue;
    bool &was = zero[{f.Stream, f.SourcePort}];
    if (f.ZeroWindow && !was) starts.insert(i + 1);
    if (!f.ZeroWindow && was) ends.insert(i + 1);
    was = f.ZeroWindow;
  }
  return {starts, ends};
}

TEST(AnnotatedCapture, TsharkReadsEveryFrameAndFlagsTheCommentedFrames) {
  if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
  struct tSource {
    std::string Name;
    std::string Path;  // a corpus capture, or empty for Built
    std::string Built; // the bytes of a pcap file
  };
  const fs::path corpus = SEGSCOPE_CORPUS_DIR;
  std::vector<tSource> sources = {
      {"built retransmission", "", RetransmissionCapture().Bytes()},
      {"built retransmission, nanoseconds", "", NanosecondVariant(RetransmissionCapture())},
      {"built zero window", "", ZeroWindowCapture().Bytes()},
      {"tcptrace/zwnd.dmp", (corpus / "tcptrace/zwnd.dmp").string(), {}},
      {"packets/tcp_retransmissions.pcapng", (corpus / "packets/tcp_retransmissions.pcapng").string(), {}},
      {"packets/tcp_zerowindowrecovery.pcapng", (corpus / "packets/tcp_zerowindowrecovery.pcapng").string(), {}},
  };
  std::size_t retransmissions = 0, zeroWindows = 0;
  for (const tSource &s : sources) {
    SCOPED_TRACE(s.Name);
    if (!s.Path.empty() && !fs::exists(s.Path)) continue; // the corpus is optional
    tTempDir dir;
    std::string source = s.Path;
    if (source.empty()) {
      source = dir.Path() + "/source.pcap";
      WriteBytes(source, s.Built);
    }
    const std::string out = dir.Path() + "/annotated.pcapng";
    const tProgramResult r = RunProgram({"/q", "--annotate", out, source}, dir.Path());
    ASSERT_EQ(r.Status, 0) << r.Err;

    // Every frame, in order, with its lengths and time.
    const std::vector<tTsharkFrame> original = TsharkFrames(source), annotated = TsharkFrames(out);
    ASSERT_FALSE(original.empty());
    ASSERT_EQ(annotated.size(), original.size());
    for (std::size_t i = 0; i < original.size(); ++i) EXPECT_EQ(annotated[i].Timing, original[i].Timing) << i + 1;

    // One first-frame comment per report line, and every comment names SegScope.
    EXPECT_EQ(Where(annotated, Commented("first frame")).size(), ReportLines(r.Out) - 1);
    for (const tTsharkFrame &f : annotated)
      for (const std::string &c : f.Comments) EXPECT_EQ(c.rfind("SegScope: ", 0), 0u) << c;

    const std::set<std::size_t> flagged = Where(annotated, [](const tTsharkFrame &f) { return f.Retransmission; });
    EXPECT_EQ(Where(annotated, Commented("retransmission by")), flagged);
    retransmissions += flagged.size();

    const auto [starts, ends] = ZeroWindowRuns(annotated);
    EXPECT_EQ(Where(annotated, Commented("window is closed")), starts);
    EXPECT_EQ(Where(annotated, Commented("zero window ends")), ends);
    zeroWindows += starts.size();
  }
  // The comparisons saw what they are about.
  EXPECT_GT(retransmissions, 0u);
  EXPECT_GT(zeroWindows, 0u);
}

// --- Refusals and a file that cannot be written ----------------------------------------------------

TEST(AnnotatedCapture, RefusesToOverwriteAndReportsWhatCannotBeWritten) {
  struct tCase {
    const char *Name;
    std::vector<std::string> Args; // {SOURCE} and {DIR} are replaced
    bool OutputExists;             // annotated.pcapng is there before the run
    int Status;
    std::string ErrContains;
    bool ReportWritten;
    bool OutputIsPCAPNG; // afterwards
  };
  const std::vector<tCase> cases = {
      {"existing file without /f", {"--annotate", "annotated.pcapng", "{SOURCE}"}, true, 2,
       "Output file \"annotated.pcapng\" exists, cannot write (use /f to force)", false, false},
      {"existing file with /f", {"/f", "--annotate", "annotated.pcapng", "{SOURCE}"}, true, 0,
       "Storing annotated frames to \"annotated.pcapng\"", true, true},
      {"an input with /f", {"/f", "--annotate", "{SOURCE}", "{SOURCE}"}, false, 2,
       "Output file \"source.pcap\" is one of the capture files read, cannot write it", false, false},
      {"an input by another path", {"/f", "--annotate=sub/../source.pcap", "source.pcap"}, false, 2,
       "is one of the capture files read", false, false},
      {"a folder that does not exist", {"/q", "--annotate", "{DIR}/missing/annotated.pcapng", "{SOURCE}"}, false, 1,
       "EInOutError: Cannot create file \"{DIR}/missing/annotated.pcapng\": No such file or directory", true, false},
      {"a folder, with /f", {"/q", "/f", "--annotate", "{DIR}/sub", "{SOURCE}"}, false, 2,
       "Output file \"sub\" is a folder, cannot write it", false, false},
      {"standard input", {"--annotate", "annotated.pcapng", "-"}, false, 2,
       "--annotate reads the captures a second time, which standard input cannot be", false, false},
      {"a run in partitions",
       {"--annotate", "annotated.pcapng", "--partitions", "2", "--work-dir", "{DIR}/work", "{SOURCE}"}, false, 2,
       "--annotate cannot be used in a run in partitions", false, false},
      {"no file name", {"{SOURCE}", "--annotate"}, false, 2, "--annotate needs the name of the file to write", false,
       false},
  };
  for (const tCase &c : cases) {
    SCOPED_TRACE(c.Name);
    tTempDir dir;
    dir.Dir("sub");
    const std::string source = dir.Path() + "/source.pcap";
    RetransmissionCapture().WriteTo(source);
    const std::string sourceBytes = ReadWholeFile(source);
    const std::string out = dir.Path() + "/annotated.pcapng";
    if (c.OutputExists) dir.File("annotated.pcapng", "keep me");
    auto expand = [&](std::string text) {
      for (const auto &[key, value] : {std::pair<std::string, std::string>{"{SOURCE}", source}, {"{DIR}", dir.Path()}})
        for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
      return text;
    };
    std::vector<std::string> args;
    for (const std::string &a : c.Args) args.push_back(expand(a));
    const tProgramResult r = RunProgram(args, dir.Path());
    EXPECT_EQ(r.Status, c.Status) << r.Err;
    EXPECT_NE(r.Err.find(expand(c.ErrContains)), std::string::npos) << r.Err;
    EXPECT_EQ(r.Out.find("Address A;Port A") != std::string::npos, c.ReportWritten) << r.Out;
    EXPECT_EQ(ReadWholeFile(source), sourceBytes); // an input is never written over
    const std::string written = ReadWholeFile(out);
    EXPECT_EQ(written.rfind("\x0A\x0D\x0D\x0A", 0) == 0, c.OutputIsPCAPNG);
    if (c.OutputExists && !c.OutputIsPCAPNG) {
      EXPECT_EQ(written, "keep me");
    }
  }
}

} // namespace
