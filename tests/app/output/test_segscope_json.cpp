// JSON Lines output: strings stay valid JSON whatever bytes they hold, times in ISO 8601, and the
// objects of whole runs, read back with a JSON parser, carry the values of the ;-separated report
// with the types of the field table, on a synthesized capture and on every corpus capture.
#include "app/output/segscope_json.h"

#include "app/corpus_files.h"
#include "app/output_capture.h"
#include "app/process_runner.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace output_capture;
using json = nlohmann::json;

namespace {

namespace fs = std::filesystem;

bool HasKind(const json &Value, tJSONFieldKind Kind) {
  switch (Kind) {
  case jfString:
  case jfTime: return Value.is_string();
  case jfInteger: return Value.is_number_integer();
  case jfNumber: return Value.is_number();
  case jfBoolean: return Value.is_boolean();
  case jfStringArray:
    return Value.is_array() && std::all_of(Value.begin(), Value.end(), [](const json &v) { return v.is_string(); });
  }
  return false;
}

// The report column a JSON member stands for, as text: the members follow the 37 columns of the
// report except for the connection number and the two times.
std::string AsReportText(const json &Value, tJSONFieldKind Kind) {
  switch (Kind) {
  case jfString: return Value.get<std::string>();
  case jfInteger: return std::to_string(Value.get<std::int64_t>());
  case jfBoolean: return Value.get<bool>() ? "true" : "false";
  case jfStringArray: {
    std::string s;
    for (const json &v : Value) s += (s.empty() ? "" : "|") + v.get<std::string>();
    return s;
  }
  default: return "";
  }
}

bool IsISO8601(const std::string &s) {
  // YYYY-MM-DDTHH:MM:SS.nnnnnnnnn
  if (s.size() != 29) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const char want = i == 4 || i == 7 ? '-' : i == 10 ? 'T' : i == 13 || i == 16 ? ':' : i == 19 ? '.' : '9';
    if (want == '9' ? (c < '0' || c > '9') : c != want) return false;
  }
  return true;
}

// Compares every JSON line of one run with the report line of the same connection; returns the
// parsed objects.
std::vector<json> CheckJSONAgainstReport(const std::string &JSONText, const std::string &ReportText) {
  const std::vector<std::string> jsonLines = Lines(JSONText), reportLines = Lines(ReportText);
  EXPECT_EQ(jsonLines.size(), reportLines.size());
  std::vector<json> objects;
  const std::vector<tJSONField> &fields = JSONConnectionFields();
  for (std::size_t i = 0; i < std::min(jsonLines.size(), reportLines.size()); ++i) {
    SCOPED_TRACE(jsonLines[i]);
    json object;
    try {
      object = json::parse(jsonLines[i]);
    } catch (const json::exception &e) {
      ADD_FAILURE() << "not JSON: " << e.what();
      continue;
    }
    if (!object.is_object()) {
      ADD_FAILURE() << "not an object";
      continue;
    }
    EXPECT_EQ(object.size(), fields.size());
    EXPECT_EQ(object["connection"], static_cast<std::int64_t>(i + 1));
    const std::vector<std::string> columns = SplitText(reportLines[i], ';');
    EXPECT_EQ(columns.size(), 37u);
    std::size_t column = 0;
    for (const tJSONField &f : fields) {
      SCOPED_TRACE(f.Key);
      if (!object.contains(f.Key)) {
        ADD_FAILURE() << "member missing";
        continue;
      }
      const json &v = object[f.Key];
      EXPECT_TRUE(HasKind(v, f.Kind)) << v.dump();
      if (std::string(f.Key) == "connection") continue;
      if (f.Kind == jfTime) {
        EXPECT_TRUE(IsISO8601(v.get<std::string>())) << v;
        continue;
      }
      if (column >= columns.size()) break;
      if (f.Kind == jfNumber)
        EXPECT_DOUBLE_EQ(v.get<double>(), std::strtod(columns[column].c_str(), nullptr));
      else
        EXPECT_EQ(AsReportText(v, f.Kind), columns[column]);
      ++column;
    }
    EXPECT_EQ(column, 37u);
    EXPECT_LE(object["first_segment_time"].get<std::string>(), object["last_segment_time"].get<std::string>());
    objects.push_back(std::move(object));
  }
  return objects;
}

// The local time of a Unix time in the JSON form, as the loaders give frame times.
std::string LocalISO(std::time_t Seconds, long Nanoseconds) {
  std::tm tm{};
  localtime_r(&Seconds, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09ld", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, Nanoseconds);
  return buf;
}

} // namespace

TEST(JSONString, EveryByteSequenceGivesValidJSONThatReadsBackAsIntended) {
  struct tCase {
    std::string Bytes;
    std::string Expected; // the string the parser must read back (UTF-8)
  };
  const tCase cases[] = {
      {"plain", "plain"},
      {"quote \" backslash \\ slash /", "quote \" backslash \\ slash /"},
      {"tab\tline\nreturn\rbell\x07nul" + std::string(1, '\0') + "end\x7f", "tab\tline\nreturn\rbell\x07nul" + std::string(1, '\0') + "end\x7f"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above U+10FFFF \xF4\x90\x80\x80", "above U+10FFFF \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"lone continuation \x80", "lone continuation \xEF\xBF\xBD"},
  };
  for (const tCase &c : cases) {
    SCOPED_TRACE(c.Expected);
    std::string text;
    AppendJSONString(text, c.Bytes);
    for (char ch : text) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << "raw control character in " << text;
    json parsed;
    ASSERT_NO_THROW(parsed = json::parse(text)) << text;
    EXPECT_EQ(parsed.get<std::string>(), c.Expected);
    EXPECT_EQ(ValidUTF8(c.Bytes).find('\xFF'), std::string::npos);
  }
}

TEST(JSONTime, ISO8601WithNanoseconds) {
  tFrameTimeStamp t;
  t.datetime = EncodeDateTime(2023, 11, 14, 22, 13, 20);
  t.nanoseconds = 1000;
  EXPECT_EQ(ISO8601Time(t), "2023-11-14T22:13:20.000001000");
  t.nanoseconds = 999'999'999;
  EXPECT_EQ(ISO8601Time(t), "2023-11-14T22:13:20.999999999");
  // Milliseconds of the date-time value and the nanoseconds add up; the fraction never grows a
  // tenth digit.
  t.datetime = EncodeDateTime(2000, 1, 2, 3, 4, 5, 678);
  t.nanoseconds = 9;
  EXPECT_EQ(ISO8601Time(t), "2000-01-02T03:04:05.678000009");
  t.nanoseconds = 999'999'999;
  EXPECT_EQ(ISO8601Time(t), "2000-01-02T03:04:05.999999999");
}

TEST(JSONRun, ObjectsCarryTheReportValuesWithTypes) {
  tTempDir dir;
  const std::string capture = dir.Path() + "/mixed.pcap";
  MixedCapture().WriteTo(capture);
  const tProgramResult report = RunProgram({"/q", "/o", capture}, dir.Path());
  const tProgramResult js = RunProgram({"/q", "--json", capture}, dir.Path());
  ASSERT_EQ(report.Status, 0) << report.Err;
  ASSERT_EQ(js.Status, 0) << js.Err;
  EXPECT_EQ(js.Err, "");
  const std::vector<json> objects = CheckJSONAgainstReport(js.Out, report.Out);
  ASSERT_EQ(objects.size(), 4u);

  // Values read back as what the capture holds.
  EXPECT_EQ(objects[0]["address_a"], "10.0.0.1");
  EXPECT_EQ(objects[0]["port_b"], 80);
  EXPECT_EQ(objects[0]["handshake_state"], "Complete");
  EXPECT_EQ(objects[0]["client_determined"], true);
  EXPECT_EQ(objects[0]["client_packets"], 6);
  EXPECT_EQ(objects[0]["server_payload_bytes"], 1000);
  EXPECT_EQ(objects[1]["handshake_state"], "SYNReset");
  EXPECT_EQ(objects[3]["address_a"], "2001:db8::1");
  EXPECT_EQ(objects[3]["display_filter"],
            "ipv6.addr==2001:db8::1 and ipv6.addr==2001:db8::2 and tcp.port==40001 and tcp.port==443");
  // Frames of the first connection at 0 s and 0.009 s after 1,700,000,000 (Unix time).
  EXPECT_EQ(objects[0]["first_segment_time"], LocalISO(1'700'000'000, 0));
  EXPECT_EQ(objects[0]["last_segment_time"], LocalISO(1'700'000'000, 9'000'000));
  EXPECT_EQ(objects[2]["last_segment_time"], LocalISO(1'700'000'002, 400'000'000));
  // Retransmissions by side and the verdict: the third connection sends its request twice, the
  // server's window stays zero from 2.251 s to the client's reset at 2.400 s.
  // The clean exchange offers no window scaling: its score comes from there, and its verdict says so.
  EXPECT_EQ(objects[0]["symptom_score"], 50);
  EXPECT_EQ(objects[0]["verdict"],
            "Closed normally by both sides; score 50 from: tsNoServerScaleOption (25), tsNoClientScaleOption (25)");
  EXPECT_EQ(objects[1]["verdict"], "Refused by the server");
  EXPECT_EQ(objects[1]["verdict_rule"], "refused");
  EXPECT_EQ(objects[2]["client_retransmissions"], 1);
  EXPECT_EQ(objects[2]["client_retransmitted_bytes"], 100);
  EXPECT_EQ(objects[2]["client_fast_retransmissions"], 0);
  EXPECT_EQ(objects[2]["server_retransmissions"], 0);
  EXPECT_NEAR(objects[2]["server_longest_zero_window_ns"].get<double>(), 149e6, 1e3);
  EXPECT_EQ(objects[2]["verdict_rule"], "retransmissions-reset");
  EXPECT_EQ(objects[2]["verdict"], "50% of client bytes retransmitted, then the client reset");
  // A connection with symptoms lists each of them by name.
  bool anySymptom = false;
  for (const json &o : objects) anySymptom = anySymptom || !o["symptoms"].empty();
  EXPECT_TRUE(anySymptom);
}

// With several files each object says in which file and frame its connection starts and ends; a
// connection that goes on in the next file ends there. Runs on several threads and in partitions
// say the same.
TEST(JSONRun, ObjectsNameTheFileAndFrameOfTheFirstAndLastSegment) {
  tTempDir dir;
  // The ten frames of one connection, kept to be shared out between the two files.
  std::vector<std::vector<std::uint8_t>> frames;
  tPcapFile collect(1, [&](const std::vector<std::uint8_t> &Frame) {
    frames.push_back(Frame);
    return Frame;
  });
  AddCleanConnection(collect, {"10.0.0.5", 42000, 5}, {"10.0.0.2", 80, 2}, 1.0);
  ASSERT_EQ(frames.size(), 10u);
  tPcapFile a, b;
  AddCleanConnection(a, {"10.0.0.1", 40000, 1}, {"10.0.0.2", 80, 2}, 0.0); // a: frames 1 to 10
  for (std::size_t i = 0; i < 4; ++i) a.Add(frames[i], 1.0 + 0.001 * static_cast<double>(i)); // a: 11 to 14
  for (std::size_t i = 4; i < 10; ++i) b.Add(frames[i], 1.0 + 0.001 * static_cast<double>(i)); // b: 1 to 6
  AddCleanConnection(b, {"10.0.0.3", 41000, 3}, {"10.0.0.2", 80, 2}, 2.0);                // b: 7 to 16
  const std::string first = dir.Path() + "/a.pcap", second = dir.Path() + "/b.pcap";
  a.WriteTo(first);
  b.WriteTo(second);

  struct tPlace {
    std::string FirstFile;
    std::int64_t FirstFrame;
    std::string LastFile;
    std::int64_t LastFrame;
  };
  const std::vector<tPlace> expected = {{first, 1, first, 10}, {first, 11, second, 6}, {second, 7, second, 16}};
  const std::vector<std::vector<std::string>> runs = {
      {}, {"--threads", "3"}, {"--partitions", "2", "--work-dir", dir.Path() + "/work"}};
  for (const std::vector<std::string> &run : runs) {
    SCOPED_TRACE(::testing::PrintToString(run));
    std::vector<std::string> args = {"/q", "--json", first, second};
    args.insert(args.end(), run.begin(), run.end());
    const tProgramResult js = RunProgram(args, dir.Path());
    ASSERT_EQ(js.Status, 0) << js.Err;
    const std::vector<std::string> lines = Lines(js.Out);
    ASSERT_EQ(lines.size(), expected.size()) << js.Out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const json o = json::parse(lines[i]);
      EXPECT_EQ(o["first_file"], expected[i].FirstFile) << lines[i];
      EXPECT_EQ(o["first_frame"], expected[i].FirstFrame) << lines[i];
      EXPECT_EQ(o["last_file"], expected[i].LastFile) << lines[i];
      EXPECT_EQ(o["last_frame"], expected[i].LastFrame) << lines[i];
    }
  }
  // A name without a directory is listed with the current one, and that is the name given here.
  const tProgramResult relative = RunProgram({"/q", "--json", "b.pcap"}, dir.Path());
  ASSERT_EQ(relative.Status, 0) << relative.Err;
  const json o = json::parse(Lines(relative.Out).at(0));
  EXPECT_EQ(o["first_file"], fs::canonical(dir.Path()).string() + "/b.pcap");
  EXPECT_EQ(o["last_frame"], 6);
}

TEST(JSONRun, NoConnectionGivesNoLinesAndBothFormatsCannotBeCombined) {
  tTempDir dir;
  const std::string capture = dir.Path() + "/empty.pcap";
  tPcapFile().WriteTo(capture);
  const tProgramResult r = RunProgram({"--json", capture}, dir.Path());
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Out, "");
  EXPECT_NE(r.Err.find("No TCP connection found"), std::string::npos);

  const tProgramResult both = RunProgram({"--json", "--summary", capture}, dir.Path());
  EXPECT_EQ(both.Status, 2);
  EXPECT_EQ(both.Out, "");
  EXPECT_EQ(both.Err, "--json and --summary cannot be combined\n");
}

TEST(JSONRun, EveryCorpusCaptureGivesParsableObjectsMatchingItsReport) {
  const fs::path corpus = SEGSCOPE_CORPUS_DIR;
  if (!fs::is_directory(corpus)) GTEST_SKIP() << "no capture corpus at " << corpus;
  const std::vector<fs::path> files = CorpusFiles(corpus);
  tTempDir cwd;
  std::size_t withConnections = 0;
  for (const fs::path &file : files) {
    SCOPED_TRACE(file.string());
    const tProgramResult report = RunProgram({"/q", "/o", file.string()}, cwd.Path());
    const tProgramResult js = RunProgram({"/q", "--json", file.string()}, cwd.Path());
    EXPECT_EQ(js.Status, report.Status);
    EXPECT_EQ(js.Err, report.Err);
    if (!report.Out.empty()) ++withConnections;
    CheckJSONAgainstReport(js.Out, report.Out);
  }
  EXPECT_GT(withConnections, 10u);
}

// A socket pair used again makes several connections that share one display filter; each
// connection's exact display filter selects exactly its own frames in tshark (as many as the
// packets the report counts for it), also where the pair's connections follow each other closely.
// (Connections of one pair whose frames interleave, such as copies of the same packets, cannot be
// told apart by frame numbers: the README says so.)
TEST(JSONLines, ExactDisplayFilterSelectsExactlyTheConnectionsFrames) {
  const fs::path corpus = SEGSCOPE_CORPUS_DIR;
  if (!fs::is_directory(corpus)) GTEST_SKIP() << "no capture corpus at " << corpus;
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  tTempDir dir;
  int checked = 0;
  for (const char *name : {"tcptrace/fast_reuse.dmp", "ndpi/1kxun.pcap"}) {
    const fs::path file = corpus / name;
    if (!fs::exists(file)) continue;
    SCOPED_TRACE(file.string());
    const tProgramResult js = RunProgram({"/q", "--json", file.string()}, dir.Path());
    std::vector<json> objects;
    std::map<std::string, int> pairs; // connections per socket-pair filter
    std::istringstream lines(js.Out);
    for (std::string line; std::getline(lines, line);) {
      objects.push_back(json::parse(line));
      ++pairs[objects.back().at("display_filter").get<std::string>()];
    }
    int inFile = 0;
    for (const json &o : objects) {
      if (pairs[o.at("display_filter").get<std::string>()] < 2 || inFile == 12) continue;
      const std::string exact = o.at("exact_display_filter").get<std::string>();
      ASSERT_FALSE(exact.empty());
      const std::string out = dir.Path() + "/frames";
      const std::string command =
          "tshark -r '" + file.string() + "' -Y '" + exact + "' -T fields -e frame.number > '" + out + "' 2>/dev/null";
      ASSERT_EQ(std::system(command.c_str()), 0) << command;
      std::ifstream in(out);
      std::int64_t frames = 0;
      for (std::string f; std::getline(in, f);) ++frames;
      EXPECT_EQ(frames, o.at("client_packets").get<std::int64_t>() + o.at("server_packets").get<std::int64_t>())
          << "connection " << o.at("connection") << ": " << exact;
      ++inFile;
      ++checked;
    }
  }
  if (checked == 0) GTEST_SKIP() << "no capture with a socket pair used again";
}
