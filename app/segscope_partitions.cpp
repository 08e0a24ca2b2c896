// A run in partitions from the command line: the switches made into the run every stage is given
// (pipeline/partitions), the stage a command asks for, or every stage here, and the outputs written
// from the merged result.
#include "app/segscope_partitions.h"

#include "app/output/segscope_report.h"
#include "app/segscope_outputs.h"
#include "app/segscope_settings.h"

#include "base/base_exceptions.h"
#include "loader/class_captureinput.h"
#include "pipeline/partitions/partition_analyse.h"
#include "pipeline/partitions/partition_merge.h"
#include "pipeline/partitions/partition_split.h"
#include "pipeline/pipeline_progress.h"
#include "pipeline/pipeline_workers.h"

#include <algorithm>
#include <limits>
#include <ostream>

namespace {

int MergeTask(const tPartitionRun &Run, const tRunSettings &Settings, std::ostream &out, std::ostream &err) {
  tRunTotals totals = MergedTotals(Run, err);
  const int status = totals.IncompleteFiles == 0 ? esSuccess : esFailure;
  const std::unique_ptr<tRunResult> result = MergedResult(Run, std::move(totals));
  return WriteRunOutputs(Run.FileList, Settings, Run.Plan, Run.Options, *result, status, out, err, nullptr);
}

} // namespace

int RunPartitioned(const std::vector<std::string> &FileList, const tRunSettings &Settings, std::ostream &out,
                   std::ostream &err) {
  tPartitionRun run{FileList,      Settings.WorkDir,        Settings.Partitions,
                    RunThreads(Settings), Settings.boQuiet, RunAnalysisOptions(Settings),
                    RunOutputPlan(Settings), RenderRows, {}};
  run.Run = PartitionRunId(run);
  AllowOpenFiles();
  if (Settings.Stage == tRunSettings::stSplitTasks) {
    out << FileList.size() << '\n';
    return esSuccess;
  }
  if (std::find(FileList.begin(), FileList.end(), std::string(kStandardInputName)) != FileList.end()) {
    err << "standard input cannot be read by a run in partitions" << '\n';
    return esNoInput;
  }
  // The merge writes the outputs: what it may not write is refused before any stage reads a file.
  if (Settings.Stage == tRunSettings::stMerge || Settings.Stage == tRunSettings::stAll)
    if (const int refused = CheckOutputFiles(FileList, Settings, err); refused != esSuccess) return refused;
  if (FileList.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 2))
    throw EInOutError("Too many files for a run in partitions.");
  switch (Settings.Stage) {
  case tRunSettings::stSplit:
    if (Settings.StageTask > run.Tasks()) {
      err << "--split needs the number of a split task from 1 to " << run.Tasks() << '\n';
      return esNoInput;
    }
    SplitTask(run, Settings.StageTask, nullptr);
    return esSuccess;
  case tRunSettings::stAnalyse:
    AnalyseTask(run, Settings.StageTask);
    return esSuccess;
  case tRunSettings::stMerge:
    return MergeTask(run, Settings, out, err);
  default:
    break;
  }
  // Every stage here: the split tasks one after the other (each file is read and decoded once),
  // the analyse tasks as many at a time as there are threads, then the merge.
  std::ostream *progress = ProgressWanted(err, Settings.boQuiet) ? &err : nullptr;
  for (std::int32_t task = 1; task <= run.Tasks(); ++task) SplitTask(run, task, progress);
  const std::int32_t threads = std::min(run.Threads, run.Partitions);
  ParallelFor(Settings.Partitions, threads, [&](std::int32_t k) { AnalyseTask(run, k + 1); });
  return MergeTask(run, Settings, out, err);
}
