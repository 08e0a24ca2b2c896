// Reading on a second thread: the analysis must see the same segments in the same order as in a
// single-threaded run, the messages must come in the same order, and an error of the analysis
// must stop the reader and reach the caller.
#include "app/segscope_pipeline.h"

#include "analysis/class_conversationstore_tcpcheck.h"
#include "app/capture_builder.h"
#include "app/segscope_run.h"
#include "app/temp_dir.h"
#include "base/base_exceptions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace capture_builder;

namespace {

// Holds the result of one run: whether AnalyseFiles reported completion, the text it wrote to its
// error stream, and the report rendered from the engine's flows afterwards.
struct tOutcome {
  bool Complete = false;
  std::string Err, Report;
};

// Uses a fresh engine for each call, so the single-threaded and threaded runs share no state. A
// pass is prepared before the files are read, because the second test shows that an engine without
// one refuses the first segment.
tOutcome Analyse(const std::vector<std::string> &Files, bool Threaded) {
  tConversationTCPChecker engine;
  engine.PrepareNextPass();
  std::ostringstream err;
  tOutcome o;
  o.Complete = AnalyseFiles(engine, Files, false, Threaded, err);
  engine.PrepareNextPass();
  o.Err = err.str();
  o.Report = RenderReport(engine.FlowCount(), [&](std::int32_t n) { return engine.GetFlowByAbsoluteIndex(n); },
                          false, "\n");
  return o;
}

} // namespace

TEST(SegmentPipeline, ThreadedRunEqualsSingleThreadedRun) {
  tTempDir T;
  // Many connections, so the segments fill several batches and the queue runs full.
  tPcapFile many;
  // Each connection gets its own source address: i / 200 gives the third octet 0 to 5 and i % 200
  // + 1 the fourth, so i = 250 gives 10.1.1.51. The start times are one second apart.
  for (int i = 0; i < 1200; ++i)
    AddCleanConnection(many, {"10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1), 40000, 1},
                       {"10.2.0.1", 80, 2}, 1.0 + i);
  const std::string big = T.Path() + "/many.pcap";
  std::ofstream(big, std::ios::binary) << many.Bytes();
  tPcapFile cut;
  AddCleanConnection(cut, {"10.9.0.1", 50000, 5}, {"10.9.0.2", 22, 6}, 5.0);
  const std::string damaged = T.Path() + "/damaged.pcap";
  // Ten zero bytes after the last packet leave an incomplete record at the end of the file.
  std::ofstream(damaged, std::ios::binary) << cut.Bytes() + std::string(10, '\0');

  // The damaged and absent files come first, so their messages are written before the large file
  // is read, and both runs must give the same text in the same order.
  std::vector<std::string> files = {damaged, T.Path() + "/absent.pcap", big, SEGSCOPE_SAMPLES_DIR "/http-loopback.pcap"};
  const std::filesystem::path corpus = SEGSCOPE_CORPUS_DIR;
  // Corpus files are added only when they exist, so the test still runs without them.
  for (const char *name : {"tcptrace/zwnd.dmp", "pcapplusplus/example.pcap"})
    if (std::filesystem::exists(corpus / name)) files.push_back((corpus / name).string());

  const tOutcome one = Analyse(files, false);
  const tOutcome two = Analyse(files, true);
  EXPECT_FALSE(one.Complete);
  EXPECT_EQ(two.Complete, one.Complete);
  EXPECT_EQ(two.Err, one.Err);
  EXPECT_NE(one.Err.find("EInOutError"), std::string::npos) << one.Err;
  // Each of the 1200 generated connections should give at least one report line, so there must be
  // more than 1200 newlines.
  EXPECT_GT(std::count(one.Report.begin(), one.Report.end(), '\n'), 1200);
  EXPECT_EQ(two.Report, one.Report);
}

TEST(SegmentPipeline, ErrorOfTheAnalysisStopsTheReaderAndReachesTheCaller) {
  tTempDir T;
  tPcapFile many;
  for (int i = 0; i < 2000; ++i)
    AddCleanConnection(many, {"10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1), 40000, 1},
                       {"10.2.0.1", 80, 2}, 1.0 + i);
  const std::string big = T.Path() + "/many.pcap";
  std::ofstream(big, std::ios::binary) << many.Bytes();
  for (bool threaded : {false, true}) {
    SCOPED_TRACE(threaded ? "threaded" : "single");
    // Without PrepareNextPass, the first segment raises EAssertionFailed. In the threaded run this
    // exception has to cross from the analysis back to the caller.
    tConversationTCPChecker engine; // no pass started: the first segment is refused
    std::ostringstream err;
    // Three copies of the file leave the reader with plenty still to read when the analysis fails.
    EXPECT_THROW(AnalyseFiles(engine, {big, big, big}, true, threaded, err), EAssertionFailed);
  }
}

TEST(SegmentPipeline, ReportWrittenInSlicesEqualsTheWholeReport) {
  tTempDir T;
  tPcapFile many;
  for (int i = 0; i < 4500; ++i)
    AddCleanConnection(many, {"10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1), 40000, 1},
                       {"10.2.0.1", 80, 2}, 1.0 + i);
  const std::string big = T.Path() + "/many.pcap";
  std::ofstream(big, std::ios::binary) << many.Bytes();
  tConversationTCPChecker engine;
  engine.PrepareNextPass();
  std::ostringstream err;
  ASSERT_TRUE(AnalyseFiles(engine, {big}, true, false, err));
  engine.PrepareNextPass();
  ASSERT_EQ(engine.FlowCount(), 4500);
  // Index 3000 returns nullptr so that one line of the report takes the missing-flow path.
  const auto getFlow = [&](std::int32_t n) -> const tTCPFlow * {
    return n == 3000 ? nullptr : engine.GetFlowByAbsoluteIndex(n); // one line says it is missing
  };
  // Only the counts 4096 and 4500 reach index 3000. Together the counts cover an empty report, a
  // single line, the values on both sides of 2048 and 4096, and all 4500 flows.
  for (std::int32_t count : {0, 1, 2048, 2049, 4096, 4500})
    for (bool omit : {false, true})
      for (bool threaded : {false, true}) {
        SCOPED_TRACE(std::to_string(count) + (omit ? " without header" : "") + (threaded ? " threaded" : ""));
        std::ostringstream out;
        // For every combination, the sliced output must match the whole report byte for byte,
        // including the "\r\n" line endings.
        WriteReport(out, count, getFlow, omit, "\r\n", threaded);
        EXPECT_EQ(out.str(), RenderReport(count, getFlow, omit, "\r\n"));
      }
}
