// The split stage of a run in partitions: a file's segments sorted into the partitions' files.
#include "pipeline/partitions/partition_split.h"

#include "pipeline/pipeline_shards.h"

#include <filesystem>
#include <memory>
#include <sstream>

void SplitTask(const tPartitionRun &Run, std::int32_t Task, std::ostream *Progress) {
  const std::int32_t partitions = Run.Partitions;
  std::error_code ec;
  std::filesystem::create_directories(Run.WorkDir, ec);
  if (ec) throw EInOutError("Cannot create folder \"" + Run.WorkDir + "\": " + ec.message() + ".");
  RemoveAbandonedSplitFiles(Run.WorkDir, Task);
  std::vector<std::unique_ptr<tRecordFileWriter>> writers;
  const bool keepOpen = MayKeepOpen(partitions);
  for (std::int32_t k = 1; k <= partitions; ++k) {
    writers.push_back(std::make_unique<tRecordFileWriter>(SegmentFileName(Run.WorkDir, Task, k), kSegmentFileMagic,
                                                          Task, k, partitions, Run.Run, BlockTargetFor(partitions)));
    if (!keepOpen) writers.back()->CloseBetweenBlocks();
  }
  // One encoder per partition: a record is written relative to the one before it in its block.
  std::vector<tSegmentRecordEncoder> encoders(static_cast<std::size_t>(partitions));
  // The file is read and decoded on every thread; the segments of a partition all reach one shard
  // of the run, in capture order, and only that shard's thread writes the partition's file.
  tShardHooks hooks;
  hooks.AnalyseSegments = false;
  hooks.Partitions = static_cast<std::uint32_t>(partitions);
  hooks.OnSegment = [&](std::int32_t, const tTCPSegment &Segment) {
    const std::uint32_t k = ShardOf(ShardKey(Segment), static_cast<std::uint32_t>(partitions));
    tRecordFileWriter &w = *writers[k];
    // The place of a segment: its frame's number in the file and its own in the frame.
    encoders[k].Append(w.Block(), Segment,
                       static_cast<std::uint64_t>(Segment.FrameLocation.FileFrameIndex) << 8 | Segment.FrameSegment);
    w.Added();
  };
  tShardedAnalysis split(Run.Threads, Run.Options, std::move(hooks));
  std::ostringstream messages;
  tRunTotals totals;
  split.AnalyseFiles(Run.FileList, Run.Quiet, messages, Progress, totals, Task);
  for (auto &w : writers) w->Finish();
  // The messages last: their file is there only when every segment file of the task is.
  tSplitMessages m;
  m.Exists = !totals.Files.empty();
  m.Complete = totals.IncompleteFiles == 0;
  m.Frames = totals.Frames;
  m.Name = Run.FileList[static_cast<std::size_t>(Task - 1)];
  m.Messages = messages.str();
  m.NotTaken = totals.NotTaken;
  WriteSplitMessages(Run.WorkDir, Task, partitions, Run.Run, m);
}
