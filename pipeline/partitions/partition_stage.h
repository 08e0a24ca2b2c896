// What every stage of a run in partitions is given, and what the stages share: the rows' flags,
// the reading of a partition's segment files and the places of the connections they create.
//
// A run in partitions divides the connections into P partitions by their shard key
// (pipeline_shardkey) and goes in three stages that pass files to each other through a work
// folder, so that each stage can run as a separate process, on another machine, or one partition
// after the other on a machine with little memory:
//
//   split    one task per input file (partition_split): reads and decodes the file as a run does
//            and writes its TCP segments into one segment file per partition, with the messages
//            and totals of the reading beside them
//   analyse  one task per partition (partition_analyse): analyses the partition's segments of
//            every split task in file order and writes one row per connection, and what the
//            summary counts of the partition
//   merge    one task (partition_merge): merges the rows in the order of the capture into the
//            result of the run, the one the outputs of a run in one process are written from
//
// Every task writes its files under temporary names and renames them once they are complete; a
// missing or damaged work file stops the stage that reads it with an error naming it. Each stage
// is given the same switches and file arguments, so each makes the same file list.
#pragma once

#include "analysis/class_conversationstore_tcpcheck.h"
#include "base/base_exceptions.h"
#include "pipeline/partitions/partition_workfiles.h"
#include "pipeline/pipeline_result.h"
#include "pipeline/pipeline_shardkey.h"
#include "segment/segment_decoding.h"
#include "segment/segment_recordcodec.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The run every stage works on, made once from the run's settings.
struct tPartitionRun {
  const std::vector<std::string> &FileList; // one split task per file
  std::string WorkDir;
  std::int32_t Partitions = 1;
  std::int32_t Threads = 1; // of a split, and analyse tasks at a time
  bool Quiet = false;       // no messages about skipped files
  tAnalysisOptions Options; // every engine of every stage is made from it
  tOutputPlan Plan;         // what the rows and tallies of the partitions hold
  tRowRenderer RenderRows = nullptr;
  tRunId Run;               // PartitionRunId of the above

  std::int32_t Tasks() const { return static_cast<std::int32_t>(FileList.size()); }
};

// The identity of Run as it is now: its input files as they are on disk, its analysis options,
// its plan, its partitions and whether it is quiet.
tRunId PartitionRunId(const tPartitionRun &Run);

// The rows' flags of a run with Plan.
std::uint32_t RowFlags(const tOutputPlan &Plan);

// A segment creates at most a connection or two (a new incarnation).
inline constexpr std::uint64_t kRanks = 4;

// Adds to Creation what Segment, at Place, created: the connections beyond the first Created.
void NoteCreated(std::vector<tCreation> &Creation, std::size_t Created, const tTCPSegment &Segment,
                 const tCreation &Place);

// Reads the segments of Partition from every split task's file, in file order, and hands those
// whose shard key Keep accepts (every one when Keep is null) to Take with the place of each.
template <class tTake>
void ReadPartition(const tPartitionRun &Run, std::int32_t Partition, const std::function<bool(std::uint32_t)> &Keep,
                   tTake &&Take) {
  tTCPSegment segment;
  tSegmentRecordDecoder decoder;
  for (std::int32_t task = 1; task <= Run.Tasks(); ++task) {
    tRecordFileReader file(SegmentFileName(Run.WorkDir, task, Partition), kSegmentFileMagic,
                           static_cast<std::uint32_t>(task), static_cast<std::uint32_t>(Partition),
                           static_cast<std::uint32_t>(Run.Partitions), Run.Run);
    std::uint64_t last = 0; // places increase within a file
    bool first = true;
    while (file.NextBlock()) {
      decoder.Reset();
      tRecordReader &in = file.Reader();
      for (std::uint32_t i = 0; i < file.BlockRecords(); ++i) {
        const std::uint64_t place = decoder.Read(in, segment, task);
        if (!first && place <= last) in.Damaged("its segments are not in the order of the capture");
        first = false;
        last = place;
        // The lookup key serves the shard key and the analysis alike.
        SetSegmentLookup(segment);
        // The key is made here only to choose; Take makes it when it needs it.
        const std::uint32_t key = Keep ? ShardKey(segment) : 0;
        if (!Keep || Keep(key)) Take(segment, tCreation{static_cast<std::uint32_t>(task), place, key});
      }
      if (!in.AtEnd()) in.Damaged("a block holds more than its records");
    }
  }
}

// A split writes, and the merge reads, a file per partition at once: raises the process's limit
// of open files as far as it may go.
void AllowOpenFiles();
// Whether a stage may keep Files work files open at once, beside the inputs, the outputs and
// the files of the other tasks that run at the same time; when not, each is open only while a
// block of it is written or read.
bool MayKeepOpen(std::int32_t Files);
