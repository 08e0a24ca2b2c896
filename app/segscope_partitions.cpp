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
#include <filesystem>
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
  // A stage command given no files takes those the split-task count listed in the work folder,
  // with the names it did not find, which the stage names again as it would have.
  tListedFiles listed;
  const bool fromList = FileList.empty() && Settings.Stage != tRunSettings::stAll && Settings.Stage != tRunSettings::stSplitTasks;
  if (fromList) {
    listed = ReadFileList(Settings.WorkDir, Settings.Partitions);
    for (const std::string &name : listed.Missing) err << "File \"" << name << "\" not found" << '\n';
  }
  tPartitionRun run{fromList ? listed.Files : FileList, Settings.WorkDir, Settings.Partitions,
                    RunThreads(Settings), Settings.boQuiet, RunAnalysisOptions(Settings),
                    RunOutputPlan(Settings), RenderRows, {}};
  run.Run = PartitionRunId(run);
  if (fromList && listed.Run != run.Run)
    throw EInOutError("Damaged work file \"" + ListFileName(Settings.WorkDir) +
                      "\": it was written by another run (other input files, or files changed since, or other switches).");
  AllowOpenFiles();
  if (std::find(run.FileList.begin(), run.FileList.end(), std::string(kStandardInputName)) != run.FileList.end()) {
    err << "standard input cannot be read by a run in partitions" << '\n';
    return esNoInput;
  }
  if (Settings.Stage == tRunSettings::stSplitTasks) {
    // With the run's partitions and work folder, the files are listed there for the stage commands.
    if (Settings.Partitions > 0 && !Settings.WorkDir.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(Settings.WorkDir, ec);
      if (ec) throw EInOutError("Cannot create folder \"" + Settings.WorkDir + "\": " + ec.message() + ".");
      WriteFileList(Settings.WorkDir, Settings.Partitions, run.Run, {FileList, Settings.MissingFiles, run.Run});
    }
    out << FileList.size() << '\n';
    return esSuccess;
  }
  // The merge writes the outputs: what it may not write is refused before any stage reads a file.
  if (Settings.Stage == tRunSettings::stMerge || Settings.Stage == tRunSettings::stAll)
    if (const int refused = CheckOutputFiles(run.FileList, Settings, err); refused != esSuccess) return refused;
  if (run.FileList.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 2))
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
  case tRunSettings::stMerge: {
    const int status = MergeTask(run, Settings, out, err);
    return status == esSuccess && !listed.Missing.empty() ? esFailure : status;
  }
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
