// The merge stage of a run in partitions: the partitions' files merged into the result of the run,
// the one the outputs of a run in one process are written from.
#pragma once

#include "pipeline/partitions/partition_stage.h"

#include <iosfwd>
#include <memory>

// The totals of the reading from the split tasks' messages files; their messages go to Err in
// file order. Every work file the merge reads is first read whole and checked (its run, its
// blocks in sequence, its counts and digest): a damaged or stale file is refused (EInOutError
// naming it) before anything is written.
tRunTotals MergedTotals(const tPartitionRun &Run, std::ostream &Err);

// The result of the run: its rows from the rows files in the order of the capture (numbered as a
// run in one process numbers its connections), its summary from the summary files, and the worst
// connections of the summary analysed again from the detail files. Every rows file is opened and
// its header checked here, before anything is written. Run must outlive the result.
std::unique_ptr<tRunResult> MergedResult(const tPartitionRun &Run, tRunTotals Totals);
