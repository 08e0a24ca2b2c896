// The whole analysis of one capture file, as the program runs it: loading, decoding, the
// connection state machine, finalisation and the rendering of the report. The capture is named by
// the environment variable SEGSCOPE_BENCH_CAPTURE (for example one built by the capture scripts of
// the benchmark data); without it the benchmark is skipped.
//
// Counters: frames and bytes per second, the number of connections, and the heap the engine holds
// per connection once every connection is finalised (before the report is built).
//
// The argument "extended" runs the analysis without (0) and with (1) the extended symptoms, so the
// two lines show what --extended-symptoms costs in time and in heap per connection. StreamRun runs
// the capture as a stream.
#include "analysis/class_conversationstore_tcpcheck.h"
#include "bench_read_capture.h"
#include "app/output/segscope_report.h"
#include "app/segscope_run.h"
#include "app/segscope_settings.h"
#include "pipeline/pipeline_reading.h"
#include "pipeline/pipeline_stream.h"
#include "base/platform_memory.h"
#include "storage/class_tcpconversation_manager.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

namespace {

std::string CapturePath() {
  const char *p = std::getenv("SEGSCOPE_BENCH_CAPTURE");
  return p ? std::string(p) : std::string();
}


// Everything allocated: the C library's heap, its own mappings for large blocks, and the huge
// pages of the flow store.
std::size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd + HugePagesInUse();
}

// The capture of the benchmarks with its frames and bytes; false (the benchmark skipped) without one.
bool BenchCapture(benchmark::State &state, std::string &Path, std::int64_t &Frames, std::int64_t &Bytes) {
  Path = CapturePath();
  if (Path.empty() || !std::filesystem::exists(Path)) {
    state.SkipWithError("set SEGSCOPE_BENCH_CAPTURE to a capture file");
    return false;
  }
  Frames = ForEachCaptureFrame(Path, [](const tRawFrame &) {});
  Bytes = static_cast<std::int64_t>(std::filesystem::file_size(Path));
  return true;
}

void WholeRun(benchmark::State &state) {
  std::string path;
  std::int64_t frames = 0, bytes = 0;
  if (!BenchCapture(state, path, frames, bytes)) return;
  std::int32_t connections = 0;
  double heapPerConnection = 0;
  std::size_t reportBytes = 0;
  for (auto _ : state) {
    const std::size_t heapBefore = HeapInUse();
    tConversationTCPChecker engine(
        tAnalysisOptions{.ExtendedSymptoms = state.range(0) != 0, .Retransmissions = state.range(1) != 0});
    engine.PrepareNextPass();
    AnalyseFile(engine, path, 1, std::cerr);
    engine.PrepareNextPass();
    connections = engine.FlowCount();
    const std::size_t heapAfter = HeapInUse();
    heapPerConnection = connections > 0 ? static_cast<double>(heapAfter - heapBefore) / connections : 0;
    const std::string report = RenderReport(
        connections, [&](std::int32_t n) { return engine.GetFlowByAbsoluteIndex(n); }, false, "\n");
    reportBytes = report.size();
    benchmark::DoNotOptimize(report.data());
  }
  state.SetItemsProcessed(state.iterations() * frames);
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["connections"] = connections;
  state.counters["heap_per_connection"] = heapPerConnection;
  state.counters["report_bytes"] = static_cast<double>(reportBytes);
}

BENCHMARK(WholeRun)
    ->ArgNames({"extended", "retransmissions"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The same capture as a stream (--stream): each connection concluded, its report line rendered
// and the connection forgotten once it has been quiet for the close delay (in seconds, the
// argument) after it closed. Counters: the connections, and the most places for connections and
// the most connection lists the stream held at once (what bounds its memory).
void StreamRun(benchmark::State &state) {
  std::string path;
  std::int64_t frames = 0, bytes = 0;
  if (!BenchCapture(state, path, frames, bytes)) return;
  std::int64_t connections = 0;
  std::size_t places = 0, lists = 0, reportBytes = 0;
  for (auto _ : state) {
    tStreamTimes times;
    times.CloseDelayNs = state.range(0) * 1'000'000'000;
    std::string line;
    tStreamAnalysis *self = nullptr;
    tStreamAnalysis stream(tAnalysisOptions{}, times, [&](std::int64_t, const tTCPFlow &Flow, const tRetransmissionCounts *) {
      line.clear();
      AppendReportLine(line, Flow);
      reportBytes += line.size() + 1;
      places = std::max(places, self->FlowPlaces());
      lists = std::max(lists, self->OpenLists());
    });
    self = &stream;
    tRunTotals totals;
    reportBytes = 0;
    stream.AnalyseFiles({path}, true, std::cerr, nullptr, totals);
    stream.Finish();
    connections = stream.ConnectionsConcluded();
  }
  state.SetItemsProcessed(state.iterations() * frames);
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["connections"] = static_cast<double>(connections);
  state.counters["most_places"] = static_cast<double>(places);
  state.counters["most_lists"] = static_cast<double>(lists);
  state.counters["report_bytes"] = static_cast<double>(reportBytes);
}

BENCHMARK(StreamRun)->ArgNames({"close_delay_s"})->Arg(5)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
