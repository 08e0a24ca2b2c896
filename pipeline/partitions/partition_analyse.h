// The analyse stage of a run in partitions: one task per partition.
#pragma once

#include "pipeline/partitions/partition_stage.h"

#include <cstdint>

// Analyses and finalises the connections of Partition (from 1) from its segment files of every
// split task, in file order, and writes its rows file: per connection its place and the row the
// plan asks for (rendered by Run.RenderRows). When the plan wants a summary, the partition's
// summary and detail files follow.
void AnalyseTask(const tPartitionRun &Run, std::int32_t Partition);
