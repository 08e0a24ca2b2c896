// The run over the file list in one process: the settings become the analysis options and the
// plan of the outputs once, the analysis reads every file on every core, and the outputs are
// written from its result.
#include "app/segscope_run.h"

#include "app/output/segscope_report.h"
#include "app/segscope_outputs.h"
#include "app/segscope_live.h"
#include "app/segscope_partitions.h"
#include "app/segscope_stream.h"
#include "app/segscope_settings.h"

#include "analysis/class_conversationstore_tcpcheck.h"
#include "loader/class_captureinput.h"
#include "loader/class_framefilter.h"
#include "pipeline/pipeline_progress.h"
#include "pipeline/pipeline_shards.h"
#include "pipeline/pipeline_workers.h"

#include <algorithm>
#include <ostream>
#include <string>

void tThreadsResult::Rows(tRowKind Kind, const tRowSink &Sink) {
  // Slices are rendered on every thread at once and handed over in order: the text of all rows
  // never exists at once.
  struct tSlice {
    std::string Text;
    std::vector<std::size_t> Ends;
  };
  const std::int32_t threads = std::max(priv_Threads, 1);
  const std::int32_t count = FlowCount();
  const tGetFlow getFlow = GetFlow();
  std::vector<tSlice> slices(static_cast<std::size_t>(threads));
  for (std::int32_t first = 1; first <= count; first += threads * kSlice) {
    const std::int32_t n = std::min(threads, (count - first) / kSlice + 1);
    ParallelFor(n, threads, [&](std::int32_t k) {
      tSlice &slice = slices[static_cast<std::size_t>(k)];
      slice.Text.clear();
      slice.Ends.clear();
      const std::int32_t from = first + k * kSlice;
      RenderRows(Kind, from, std::min(count, from + kSlice - 1), getFlow, Retransmissions(), priv_FileList,
                 slice.Text, slice.Ends);
    });
    for (std::int32_t k = 0; k < n; ++k) {
      const tSlice &slice = slices[static_cast<std::size_t>(k)];
      std::int32_t number = first + k * kSlice;
      std::size_t start = 0;
      for (std::size_t end : slice.Ends) {
        Sink(tRow{number++, std::string_view(slice.Text).substr(start, end - start)});
        start = end;
      }
    }
  }
}

tRunSummary tThreadsResult::Summary(std::size_t WorstCount) {
  return BuildRunSummary(priv_Totals, FlowCount(), GetFlow(), WorstCount, Retransmissions());
}

void tThreadsResult::ReadAgain(const std::vector<const tTCPFlow *> &Flows,
                               const tConversationTCPChecker::tSegmentObserver &Observer) {
  // Standard input is read again from the copies the run kept of it.
  tStandardInputCopies::Replay();
  priv_Analysis.ReadAgain(priv_FileList, Flows, Observer, priv_Progress);
}

int RunReport(const std::vector<std::string> &FileList, const tRunSettings &Settings,
              std::ostream &out, std::ostream &err) {
  // The capture filter is compiled before anything is read: every loader of the run applies it.
  std::unique_ptr<tFrameFilter> filter;
  if (!Settings.Filter.empty()) {
    std::string error;
    filter = tFrameFilter::Compile(Settings.Filter, error);
    if (!filter) {
      err << "--filter \"" << Settings.Filter << "\": " << error << '\n';
      return esNoInput;
    }
  }
  if (!Settings.Interfaces.empty()) return RunLive(Settings, out, err);
  const tFrameFilter::tUse useFilter(filter.get());
  if (Settings.boStream) {
    if (const int refused = CheckOutputFiles(FileList, Settings, err); refused != esSuccess) return refused;
    return RunStream(FileList, Settings, out, err);
  }
  const tOutputPlan plan = RunOutputPlan(Settings);
  const bool annotate = !plan.AnnotateFile.empty();
  if (annotate && (Settings.Partitions > 0 || Settings.Stage != tRunSettings::stAll)) {
    err << "--annotate cannot be used in a run in partitions" << '\n';
    return esNoInput;
  }
  if (Settings.Partitions > 0 || Settings.Stage != tRunSettings::stAll)
    return RunPartitioned(FileList, Settings, out, err);
  // The files the run writes are known before anything is read: what may not be written is refused now.
  if (const int refused = CheckOutputFiles(FileList, Settings, err); refused != esSuccess) return refused;
  const tAnalysisOptions options = RunAnalysisOptions(Settings);
  const std::int32_t threads = RunThreads(Settings);
  tShardedAnalysis analysis(threads, options);
  std::ostream *progress = ProgressWanted(err, Settings.boQuiet) ? &err : nullptr;

  // The HTML page reads the captures again: standard input is kept for it until the run ends.
  const tStandardInputCopies standardInput(!plan.HTMLFile.empty());
  tRunTotals totals;
  analysis.AnalyseFiles(FileList, Settings.boQuiet, err, progress, totals);
  const int status = totals.IncompleteFiles == 0 ? esSuccess : esFailure;
  analysis.Finalize();

  tThreadsResult result(analysis, totals, FileList, threads, progress);
  return WriteRunOutputs(FileList, Settings, plan, options, result, status, out, err, progress);
}
