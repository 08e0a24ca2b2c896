// The split stage of a run in partitions: one task per input file.
#pragma once

#include "pipeline/partitions/partition_stage.h"

#include <cstdint>
#include <iosfwd>

// Reads and decodes the file of split task Task (from 1) as a run in one process does (the same
// messages, damaged records and duplicate check, on Run.Threads threads) and writes its TCP
// segments into one segment file per partition, then its messages file. Progress (may be null)
// gets the reading's progress. Raises EInOutError when the work folder cannot be written.
void SplitTask(const tPartitionRun &Run, std::int32_t Task, std::ostream *Progress);
