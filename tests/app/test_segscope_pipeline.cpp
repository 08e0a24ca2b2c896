// Reading on a second thread: the analysis must see the same segments in the same order as in a
// single-threaded run, the messages must come in the same order, and an error of the analysis
// must stop the reader and reach the caller.
#include "app/segscope_pipeline.h"

#include "analysis/class_conversationstore_tcpcheck.h"
#include "app/capture_builder.h"
#include "app/segscope_run.h"
#include "app/segscope_summary.h"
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

struct tOutcome {
  bool Complete = false;
  std::int64_t Frames = 0;
  std::size_t Files = 0;
  std::string Err, Report;
};

tOutcome Analyse(const std::vector<std::string> &Files, bool Threaded) {
  tConversationTCPChecker engine;
  engine.PrepareNextPass();
  std::ostringstream err;
  tOutcome o;
  tRunTotals totals;
  AnalyseFiles(engine, Files, false, Threaded, err, nullptr, totals);
  o.Complete = totals.IncompleteFiles == 0;
  o.Frames = totals.Frames;
  o.Files = totals.Files.size();
  engine.PrepareNextPass();
  o.Err = err.str();
  o.Report = RenderReport(engine.FlowCount(), [&](std::int32_t n) { return engine.GetFlowByAbsoluteIndex(n); },
                          false, "\n");
  return o;
}

// A capture of Count complete connections (so that their segments fill several batches).
std::string ManyConnections(const tTempDir &T, int Count) {
  tPcapFile many;
  for (int i = 0; i < Count; ++i)
    AddCleanConnection(many, {"10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1), 40000, 1},
                       {"10.2.0.1", 80, 2}, 1.0 + i);
  const std::string name = T.Path() + "/many.pcap";
  std::ofstream(name, std::ios::binary) << many.Bytes();
  return name;
}

} // namespace

TEST(SegmentPipeline, ThreadedRunEqualsSingleThreadedRun) {
  tTempDir T;
  const std::string big = ManyConnections(T, 1200);
  tPcapFile cut;
  AddCleanConnection(cut, {"10.9.0.1", 50000, 5}, {"10.9.0.2", 22, 6}, 5.0);
  const std::string damaged = T.Path() + "/damaged.pcap";
  std::ofstream(damaged, std::ios::binary) << cut.Bytes() + std::string(10, '\0');

  std::vector<std::string> files = {damaged, T.Path() + "/absent.pcap", big, SEGSCOPE_SAMPLES_DIR "/http-loopback.pcap"};
  const std::filesystem::path corpus = SEGSCOPE_CORPUS_DIR;
  for (const char *name : {"tcptrace/zwnd.dmp", "pcapplusplus/example.pcap"})
    if (std::filesystem::exists(corpus / name)) files.push_back((corpus / name).string());

  const tOutcome one = Analyse(files, false);
  const tOutcome two = Analyse(files, true);
  EXPECT_FALSE(one.Complete);
  EXPECT_EQ(two.Complete, one.Complete);
  EXPECT_EQ(two.Frames, one.Frames);
  EXPECT_GT(one.Frames, 12000);
  EXPECT_EQ(two.Files, one.Files);
  EXPECT_EQ(one.Files, files.size() - 1); // the absent file is passed over
  EXPECT_EQ(two.Err, one.Err);
  EXPECT_NE(one.Err.find("EInOutError"), std::string::npos) << one.Err;
  EXPECT_GT(std::count(one.Report.begin(), one.Report.end(), '\n'), 1200);
  EXPECT_EQ(two.Report, one.Report);
}

TEST(SegmentPipeline, ErrorOfTheAnalysisStopsTheReaderAndReachesTheCaller) {
  tTempDir T;
  const std::string big = ManyConnections(T, 2000);
  for (bool threaded : {false, true}) {
    SCOPED_TRACE(threaded ? "threaded" : "single");
    tConversationTCPChecker engine; // no pass started: the first segment is refused
    std::ostringstream err;
    tRunTotals totals;
    EXPECT_THROW(AnalyseFiles(engine, {big, big, big}, true, threaded, err, nullptr, totals), EAssertionFailed);
  }
}

TEST(SegmentPipeline, ReportWrittenInSlicesEqualsTheWholeReport) {
  tTempDir T;
  const std::string big = ManyConnections(T, 4500);
  tConversationTCPChecker engine;
  engine.PrepareNextPass();
  std::ostringstream err;
  tRunTotals totals;
  AnalyseFiles(engine, {big}, true, false, err, nullptr, totals);
  ASSERT_EQ(totals.IncompleteFiles, 0);
  engine.PrepareNextPass();
  ASSERT_EQ(engine.FlowCount(), 4500);
  const auto getFlow = [&](std::int32_t n) -> const tTCPFlow * {
    return n == 3000 ? nullptr : engine.GetFlowByAbsoluteIndex(n); // one line says it is missing
  };
  for (std::int32_t count : {0, 1, 2048, 2049, 4096, 4500})
    for (bool omit : {false, true})
      for (bool threaded : {false, true}) {
        SCOPED_TRACE(std::to_string(count) + (omit ? " without header" : "") + (threaded ? " threaded" : ""));
        std::ostringstream out;
        WriteReport(out, count, getFlow, omit, "\r\n", threaded);
        EXPECT_EQ(out.str(), RenderReport(count, getFlow, omit, "\r\n"));
      }
}
