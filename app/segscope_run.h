// The run over the file list: in one process, the analysis on every core and the outputs written
// from its result; a run in partitions goes to its stages.
#pragma once

#include "pipeline/pipeline_result.h"
#include "app/segscope_commandline.h"
#include "pipeline/pipeline_shards.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

// Runs the analysis over FileList (names with their directories, in command-line order) with the
// settings of the command line. Report lines go to out (or to the CSV file), progress and other
// messages to err. A file whose reading fails part-way is reported on err with the loader's error
// line and what was analysed of it is kept. Returns the exit status (tExitStatus); errors of the
// analysis propagate to the caller's top-level handler.
int RunReport(const std::vector<std::string> &FileList, const tRunSettings &Settings,
              std::ostream &out, std::ostream &err);

// The result of a run in one process: every connection of the finalised Analysis. Rows are
// rendered in slices, Threads slices at a time, and handed over in the order of the connections.
// The second reading reads FileList again (standard input from the copies the run kept of it),
// with a progress line on Progress when not null.
class tThreadsResult final : public tRunResult {
public:
  tThreadsResult(tShardedAnalysis &Analysis, const tRunTotals &Totals, const std::vector<std::string> &FileList,
                 std::int32_t Threads, std::ostream *Progress)
      : priv_Analysis(Analysis), priv_Totals(Totals), priv_FileList(FileList), priv_Threads(Threads),
        priv_Progress(Progress) {}

  const tRunTotals &Totals() const override { return priv_Totals; }
  std::int32_t FlowCount() const override { return priv_Analysis.FlowCount(); }
  void Rows(tRowKind Kind, const tRowSink &Sink) override;
  tRunSummary Summary(std::size_t WorstCount) override;
  const tTCPFlow *Flow(std::int32_t Number) const override { return priv_Analysis.GetFlow(Number); }
  void ReadAgain(const std::vector<const tTCPFlow *> &Flows,
                 const tConversationTCPChecker::tSegmentObserver &Observer) override;
  const tRetransmissionCounts *Retransmissions() const override { return priv_Analysis.Retransmissions(); }
  bool HoldsEveryConnection() const override { return true; }

  // Rows of a slice: as many as a thread renders in a millisecond or so.
  static constexpr std::int32_t kSlice = 2048;

private:
  tShardedAnalysis &priv_Analysis;
  const tRunTotals &priv_Totals;
  const std::vector<std::string> &priv_FileList;
  std::int32_t priv_Threads;
  std::ostream *priv_Progress;
};
