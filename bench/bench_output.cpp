// The cost of the outputs beyond the report: the whole run (loading, analysis, finalisation,
// output) of one capture with the ;-separated report, with JSON Lines and with the summary; and
// each output's rendering alone on the connections of that run. The capture is named by the
// environment variable SEGSCOPE_BENCH_CAPTURE; without it the benchmarks are skipped.
//
// The extra time of an output is its whole run against the report's whole run (the HTML page's
// second reading of the captures is not part of these runs).
#include "analysis/class_conversationstore_tcpcheck.h"
#include "app/output/segscope_json.h"
#include "app/output/segscope_report.h"
#include "app/segscope_run.h"
#include "app/segscope_settings.h"
#include "pipeline/pipeline_reading.h"
#include "app/output/segscope_summary.h"
#include "storage/class_tcpconversation_manager.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

namespace {

enum tOutput { oReport, oJSON, oSummary };

std::string CapturePath() {
  const char *p = std::getenv("SEGSCOPE_BENCH_CAPTURE");
  return p ? std::string(p) : std::string();
}

// Counts what is written to it and drops it, as a redirection to /dev/null would.
class tCountingBuffer : public std::streambuf {
public:
  std::size_t Bytes = 0;

protected:
  std::streamsize xsputn(const char *, std::streamsize n) override {
    Bytes += static_cast<std::size_t>(n);
    return n;
  }
  int_type overflow(int_type c) override {
    ++Bytes;
    return c;
  }
};

// Writes the output the way the program does; returns its size.
std::size_t Render(tOutput Output, const tConversationTCPChecker &Engine, const tRunTotals &Totals) {
  const tGetFlow getFlow = [&](std::int32_t n) -> const tTCPFlow * { return Engine.GetFlowByAbsoluteIndex(n); };
  tCountingBuffer buffer;
  std::ostream out(&buffer);
  switch (Output) {
  case oJSON: WriteJSONLines(out, Engine.FlowCount(), getFlow); break;
  case oSummary: out << RenderSummaryText(BuildRunSummary(Totals, Engine.FlowCount(), getFlow, 10), getFlow); break;
  default: out << RenderReport(Engine.FlowCount(), getFlow, false, "\n"); break;
  }
  return buffer.Bytes;
}

// The whole run with one output.
void WholeRunWith(benchmark::State &state, tOutput Output) {
  const std::string path = CapturePath();
  if (path.empty() || !std::filesystem::exists(path)) {
    state.SkipWithError("set SEGSCOPE_BENCH_CAPTURE to a capture file");
    return;
  }
  std::size_t outputBytes = 0;
  for (auto _ : state) {
    tConversationTCPChecker engine;
    engine.PrepareNextPass();
    tRunTotals totals;
    totals.Files.push_back(path);
    AnalyseFileWithProgress(engine, path, 1, std::cerr, nullptr, totals);
    engine.PrepareNextPass();
    outputBytes = Render(Output, engine, totals);
  }
  state.counters["output_bytes"] = static_cast<double>(outputBytes);
}

// Only the rendering, on the connections of one analysis done before the timing.
void RenderOnly(benchmark::State &state, tOutput Output) {
  const std::string path = CapturePath();
  if (path.empty() || !std::filesystem::exists(path)) {
    state.SkipWithError("set SEGSCOPE_BENCH_CAPTURE to a capture file");
    return;
  }
  tConversationTCPChecker engine;
  engine.PrepareNextPass();
  tRunTotals totals;
  totals.Files.push_back(path);
  AnalyseFileWithProgress(engine, path, 1, std::cerr, nullptr, totals);
  engine.PrepareNextPass();
  std::size_t outputBytes = 0;
  for (auto _ : state) outputBytes = Render(Output, engine, totals);
  state.counters["connections"] = engine.FlowCount();
  state.counters["output_bytes"] = static_cast<double>(outputBytes);
}

BENCHMARK_CAPTURE(WholeRunWith, Report, oReport)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(WholeRunWith, JSON, oJSON)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(WholeRunWith, Summary, oSummary)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(RenderOnly, Report, oReport)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RenderOnly, JSON, oJSON)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RenderOnly, Summary, oSummary)->Unit(benchmark::kMillisecond);

} // namespace
