// The run as a stream: the same connections as the whole run, written as they end.
#include "app/segscope_stream.h"

#include "app/capture_builder.h"
#include "app/corpus_files.h"
#include "app/segscope_run.h"
#include "app/run_report.h"
#include "app/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;
using namespace capture_builder;

namespace {

std::vector<std::string> Lines(const std::string &Text) {
  std::vector<std::string> lines;
  std::istringstream in(Text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The JSON objects of a run by their connection numbers.
std::map<std::int64_t, std::string> ByNumber(const std::string &Out) {
  std::map<std::int64_t, std::string> objects;
  for (const std::string &line : Lines(Out)) objects[nlohmann::json::parse(line).at("connection").get<std::int64_t>()] = line;
  return objects;
}

// Whether the reading named times running backwards by at least Seconds (a capture whose clock
// jumped: its span is no measure of its connections' quiet times).
bool TimesJumpBack(const std::string &Err, double Seconds) {
  for (std::size_t at = Err.find(", by "); at != std::string::npos; at = Err.find(", by ", at + 1)) {
    char *end = nullptr;
    const double by = std::strtod(Err.c_str() + at + 5, &end);
    if (std::string_view(end).starts_with(" s)") && by >= Seconds) return true;
  }
  return false;
}

} // namespace

// Over the corpus: with a close delay and an idle timeout longer than any capture, the stream's
// JSON objects are the whole run's, one for one by connection number, and so is its summary. With the default delays,
// on every capture where each socket pair makes one connection of the whole run and the stream
// finds as many, its report lines are the whole run's as a multiset: connections really are
// concluded early and still come out right.
TEST(StreamRun, CorpusGivesTheConnectionsOfTheWholeRun) {
  const fs::path corpus = SEGSCOPE_CORPUS_DIR;
  if (!fs::is_directory(corpus)) GTEST_SKIP() << "no capture corpus at " << corpus;
  int comparedJSON = 0, comparedReports = 0;
  for (const fs::path &file : CorpusFiles(corpus, [](const fs::path &P) { return P.extension() != ".md"; })) {
    SCOPED_TRACE(file.string());
    tRunSettings settings;
    settings.boQuiet = true;
    settings.boJSON = true;
    settings.Threads = 1;
    const tRun whole = RunFiles({file.string()}, settings);
    tRunSettings streamed = settings;
    streamed.boStream = true;
    streamed.CloseDelaySeconds = streamed.IdleTimeoutSeconds = 31'622'400;
    const tRun stream = RunFiles({file.string()}, streamed);
    EXPECT_EQ(stream.Status, whole.Status);
    if (!TimesJumpBack(whole.Err, 31'622'400.0)) {
      EXPECT_EQ(ByNumber(stream.Out), ByNumber(whole.Out));
      ++comparedJSON;
      // The summary a stream counts as it goes is the whole run's, worst connections included.
      tRunSettings summary = settings, streamedSummary = streamed;
      summary.boJSON = streamedSummary.boJSON = false;
      summary.boSummary = streamedSummary.boSummary = true;
      EXPECT_EQ(RunFiles({file.string()}, streamedSummary).Out, RunFiles({file.string()}, summary).Out);
    }

    settings.boJSON = false;
    settings.boOmitHeader = true;
    streamed = settings;
    streamed.boStream = true;
    std::vector<std::string> wholeLines = Lines(RunFiles({file.string()}, settings).Out);
    std::vector<std::string> streamLines = Lines(RunFiles({file.string()}, streamed).Out);
    std::set<std::string> pairs;
    for (const std::string &line : wholeLines) {
      std::size_t end = 0;
      for (int field = 0; field < 4; ++field) end = line.find(';', end) + 1;
      pairs.insert(line.substr(0, end));
    }
    if (pairs.size() != wholeLines.size() || streamLines.size() != wholeLines.size()) continue;
    std::sort(wholeLines.begin(), wholeLines.end());
    std::sort(streamLines.begin(), streamLines.end());
    EXPECT_EQ(streamLines, wholeLines);
    ++comparedReports;
  }
  EXPECT_GT(comparedJSON, 100);
  EXPECT_GT(comparedReports, 50);
}

// The summaries --summary-every printed, without the reading's messages about each file.
std::string Summaries(const std::string &Err) {
  std::string kept;
  for (const std::string &line : Lines(Err))
    if (!line.starts_with("File \"")) kept += line + '\n';
  return kept;
}

// Over the corpus, a stream on several threads is the stream on one, byte for byte: the same
// connections concluded at the same segments, numbered alike, handed on in the same order, and
// the same summaries at the same capture times. Short delays make connections end in the middle
// of the work the threads share, and ties of one end time between shards.
TEST(StreamRun, ThreadsGiveTheStreamOfOneThread) {
  const fs::path corpus = SEGSCOPE_CORPUS_DIR;
  if (!fs::is_directory(corpus)) GTEST_SKIP() << "no capture corpus at " << corpus;
  std::vector<std::string> files;
  for (const fs::path &file : CorpusFiles(corpus, [](const fs::path &P) { return P.extension() != ".md"; }))
    files.push_back(file.string());
  ASSERT_GT(files.size(), 100u);
  struct tCase {
    bool JSON;
    std::int32_t CloseDelay, IdleTimeout, SummaryEvery;
  };
  const std::vector<tCase> cases = {{false, 1, 1, 0}, {true, 1, 2, 1}, {false, 5, 300, 0}};
  for (const tCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "json " << c.JSON << " delays " << c.CloseDelay << "/" << c.IdleTimeout);
    for (const std::string &file : files) {
      SCOPED_TRACE(file);
      tRunSettings settings;
      settings.boQuiet = true;
      settings.boStream = true;
      settings.boJSON = c.JSON;
      settings.CloseDelaySeconds = c.CloseDelay;
      settings.IdleTimeoutSeconds = c.IdleTimeout;
      settings.SummaryEverySeconds = c.SummaryEvery;
      settings.Threads = 1;
      const tRun one = RunFiles({file}, settings);
      settings.Threads = 3;
      const tRun three = RunFiles({file}, settings);
      EXPECT_EQ(three.Status, one.Status);
      EXPECT_EQ(three.Out, one.Out);
      if (c.SummaryEvery > 0) {
        EXPECT_EQ(Summaries(three.Err), Summaries(one.Err));
      }
    }
  }
  // Several files in one stream: connections end across the files, and the frames a summary
  // counts are those of the files before as well.
  std::vector<std::string> some;
  for (std::size_t i = 0; i < files.size(); i += 9) some.push_back(files[i]);
  tRunSettings settings;
  settings.boQuiet = true;
  settings.boStream = true;
  settings.CloseDelaySeconds = settings.IdleTimeoutSeconds = 1;
  settings.SummaryEverySeconds = 2;
  settings.Threads = 1;
  const tRun one = RunFiles(some, settings);
  settings.Threads = 4;
  const tRun four = RunFiles(some, settings);
  EXPECT_EQ(four.Out, one.Out);
  EXPECT_EQ(Summaries(four.Err), Summaries(one.Err));
  EXPECT_NE(one.Err.find("Summary after"), std::string::npos);
}

// With /c the stream makes its CSV file once, with the header and a line per connection, and
// replaces an existing file only with /f; the switches a stream cannot serve are refused at once.
TEST(StreamRun, CSVFileAndRefusedCombinations) {
  tTempDir T;
  tPcapFile f;
  AddCleanConnection(f, {"10.0.0.1", 40000, 1}, {"10.0.0.2", 80, 2}, 1.0);
  AddCleanConnection(f, {"10.0.0.1", 40001, 1}, {"10.0.0.2", 80, 2}, 20.0);
  const std::string name = T.Path() + "/two.pcap";
  f.WriteTo(name);
  tRunSettings settings;
  settings.boQuiet = true;
  settings.boCSV = true;
  settings.boStream = true;
  const tRun first = RunFiles({name}, settings);
  EXPECT_EQ(first.Status, 0) << first.Err;
  EXPECT_EQ(first.Out, "");
  const std::string csv = T.Path() + "/two.csv";
  std::ifstream in(csv, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::vector<std::string> lines = Lines(text.str());
  ASSERT_EQ(lines.size(), 3u) << text.str();
  EXPECT_EQ(lines[0].rfind("Address A;Port A;", 0), 0u);
  EXPECT_NE(lines[1].find(";40000;"), std::string::npos);
  EXPECT_EQ(lines[1].back(), '\r');

  const tRun again = RunFiles({name}, settings);
  EXPECT_EQ(again.Status, esNoInput);
  EXPECT_NE(again.Err.find("exists, cannot write (use /f to force)"), std::string::npos) << again.Err;
  settings.boForce = true;
  EXPECT_EQ(RunFiles({name}, settings).Status, 0);

  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"--stream", "--annotate", "a.pcapng", "x.pcap"}, "--stream forgets each connection once written: it cannot make --html or --annotate"},
      {{"--stream", "--html", "p.html", "x.pcap"}, "--stream forgets each connection once written: it cannot make --html or --annotate"},
      {{"--stream", "--partitions", "2", "--work-dir", "w", "x.pcap"}, "--stream cannot be used in a run in partitions"},
  };
  for (const auto &[args, message] : refused) EXPECT_EQ(ParseCommandLine(args).Error, message);
}

// --summary-every prints, on standard error, the summary of the connections that have ended each
// time capture time passes a multiple of its seconds; the report goes on as it would without it.
TEST(StreamRun, SummaryEveryCountsWhatHasEndedSoFar) {
  tTempDir T;
  tPcapFile f;
  for (int i = 0; i < 7; ++i)
    AddCleanConnection(f, {"10.0.0.1", static_cast<std::uint16_t>(40000 + i), 1}, {"10.0.0.2", 80, 2}, 4.0 * i);
  const std::string name = T.Path() + "/seven.pcap";
  f.WriteTo(name);
  tRunSettings settings;
  settings.boQuiet = true;
  settings.boStream = true;
  settings.CloseDelaySeconds = 1;
  settings.SummaryEverySeconds = 10;
  const tRun r = RunFiles({name}, settings);
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(Lines(r.Out).size(), 8u); // the header and seven lines
  // At 12 s the connections of 0, 4 and 8 s have ended; at 20 s those of 12 and 16 s as well.
  const std::size_t first = r.Err.find("Summary after 12 s of capture time:\nFiles: 1\nFrames: ");
  const std::size_t second = r.Err.find("Summary after 20 s of capture time:\nFiles: 1\nFrames: ");
  ASSERT_NE(first, std::string::npos) << r.Err;
  ASSERT_NE(second, std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("Connections: 3\n", first), std::string::npos);
  EXPECT_LT(r.Err.find("Connections: 3\n", first), second);
  EXPECT_NE(r.Err.find("Connections: 5\n", second), std::string::npos);
  EXPECT_EQ(r.Err.find("Summary after", second + 1), std::string::npos);
  EXPECT_EQ(ParseCommandLine({"--summary-every", "5", "x.pcap"}).Error,
            "--summary-every is for streams: give --stream, or --interface without --html and --annotate");
}
