// The six kinds of work file a run in partitions passes from stage to stage, their names in the
// work folder and their records. Each is a record file (partition_recordfile.h); the values of its
// header and its records:
//
//   inputs    inputs.list: partitions, 0, 0. Written by the split-task count for the stage commands
//             given no files. Per file of the run, in order, its name (text); then a record per
//             file that was named but not found: 1 (u8) and the name.
//   segments  splitT-partitionK.seg: split task T, partition K, partitions. The TCP segments of
//             T's file whose connections belong to K, in capture order, each a segment record
//             (segment/segment_recordcodec.h) whose place is its frame's number in the file times
//             256 plus its own number in the frame.
//   messages  splitT.messages: split task T, partitions, 0. One record: the file was there (u8),
//             it was read to its end (u8), its frames (i64), its name and the text its reading
//             wrote to the error stream; then the frames it could not take in full: per link
//             type and per EtherType no parser decodes (u32 number of them; each the value u32
//             and the frames i64), IP and TCP headers cut short (i64 each) and times running
//             backwards (i64).
//
// Every file carries the run's identity (tRunId) in its header; places increase within a file
// (within a partition for the rows and detail files), and the readers check that they do.
//   rows      partitionK.rows: partition K, partitions, the row flags (tRowFlags). Per connection
//             of the partition, in the order the partition created them: where it was created
//             (tCreation: split task u32, place u64, shard key u32) and its row text. The rows of
//             each split task start a block of their own.
//   summary   partitionK.summary: as the rows. One record: the partition's summary counts (u32
//             number of them, i64 each); its worst connections, worst first, as candidates for the
//             worst of the run (u32 number; each a tCreation and its score i32); the index of its
//             row file (u32 entries; per split task with rows, the task u32, the offset u64 and
//             sequence number u32 of its first block and its rows u64), in task order.
//   detail    partitionK.detail: as the rows. The segments of the candidates' 4-tuples, each a
//             segment record (its place as in the segment files) followed by its split task (u32).
#pragma once

#include "pipeline/partitions/partition_recordfile.h"
#include "pipeline/pipeline_reading.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::array<char, 8> kListFileMagic = {'S', 'G', 'S', 'L', 'I', 'S', 'T', '1'};
inline constexpr std::array<char, 8> kSegmentFileMagic = {'S', 'G', 'S', 'P', 'A', 'R', 'T', '2'};
inline constexpr std::array<char, 8> kMessagesFileMagic = {'S', 'G', 'S', 'M', 'S', 'G', 'S', '3'};
inline constexpr std::array<char, 8> kRowFileMagic = {'S', 'G', 'S', 'R', 'O', 'W', 'S', '1'};
inline constexpr std::array<char, 8> kSummaryFileMagic = {'S', 'G', 'S', 'S', 'U', 'M', 'M', '2'};
inline constexpr std::array<char, 8> kDetailFileMagic = {'S', 'G', 'S', 'D', 'E', 'T', 'L', '1'};

// File names in a work folder (tasks and partitions from 1).
std::string ListFileName(const std::string &WorkDir);
std::string SegmentFileName(const std::string &WorkDir, std::int32_t Task, std::int32_t Partition);
std::string SplitMessagesFileName(const std::string &WorkDir, std::int32_t Task);
std::string RowFileName(const std::string &WorkDir, std::int32_t Partition);
std::string SummaryFileName(const std::string &WorkDir, std::int32_t Partition);
std::string DetailFileName(const std::string &WorkDir, std::int32_t Partition);
// Remove what earlier attempts of split task Task, or of the analysis of partition Partition,
// that were killed left in WorkDir: their temporary files that no live writer holds.
void RemoveAbandonedSplitFiles(const std::string &WorkDir, std::int32_t Task);
void RemoveAbandonedPartitionFiles(const std::string &WorkDir, std::int32_t Partition);

// What a row holds besides its place (the rows, summary and detail files' third header value).
enum tRowFlags : std::uint32_t {
  rfReportText = 1,            // the report line
  rfJSONText = 2,              // the JSON object after its connection number
  rfRetransmissionColumns = 4, // the report line has the retransmission columns
  rfTallies = 8,               // the partition's summary and detail files are written beside its rows
};

// Where the segment that created a connection lies: its file (split task) and place (for a
// connection, the segment's place times kRanks plus the connection's rank among those the segment
// created). The order of the capture is the order of creations.
struct tCreation {
  std::uint32_t File = 0;
  std::uint64_t Place = 0;
  std::uint32_t Key = 0; // the shard key of its segments
  friend bool operator<(const tCreation &a, const tCreation &b) {
    return a.File != b.File ? a.File < b.File : a.Place < b.Place;
  }
};

// The messages file of a split task.
struct tSplitMessages {
  bool Exists = false;   // the file was there
  bool Complete = false; // it was read to its end
  std::int64_t Frames = 0;
  std::string Name;
  std::string Messages;
  tFramesNotTaken NotTaken;
};
void WriteSplitMessages(const std::string &WorkDir, std::int32_t Task, std::int32_t Partitions, const tRunId &Run,
                        const tSplitMessages &Messages);
tSplitMessages ReadSplitMessages(const std::string &WorkDir, std::int32_t Task, std::int32_t Partitions,
                                 const tRunId &Run);

// One record of a rows file; Text is valid until the reader moves on.
struct tRowRecord {
  tCreation Place;
  std::string_view Text;
};
void AppendRowRecord(std::string &Block, const tRowRecord &Row);
tRowRecord ReadRowRecord(tRecordReader &Reader);

// Where the rows of one split task's connections start in a partition's rows file (the offset and
// sequence number of their first block), and how many there are.
struct tFileRows {
  std::uint32_t File = 0;
  std::uint64_t Offset = 0;
  std::uint32_t Block = 0;
  std::uint64_t Rows = 0;
};

// A worst connection of a partition: where it was created, the severity of its verdict and its
// score.
struct tWorstCandidate {
  tCreation Place;
  std::int32_t Severity = 0;
  std::int32_t Score = 0;
};

// The summary file of a partition.
struct tPartitionSummary {
  std::vector<std::int64_t> Counts; // tRunSummaryBuilder::Counts
  std::vector<tWorstCandidate> Worst;
  std::vector<tFileRows> Index;
};
void WritePartitionSummary(const std::string &WorkDir, std::int32_t Partition, std::int32_t Partitions,
                           std::uint32_t Flags, const tRunId &Run, const tPartitionSummary &Summary);
// Reads the summary file of Partition; it may name at most MostWorst candidates and split tasks
// from 1 to Tasks (in increasing order in its index).
tPartitionSummary ReadPartitionSummary(const std::string &WorkDir, std::int32_t Partition, std::int32_t Partitions,
                                       std::uint32_t Flags, const tRunId &Run, std::size_t MostWorst,
                                       std::int32_t Tasks);

// The files of a run, as the split-task count found them, for stage commands given none.
struct tListedFiles {
  std::vector<std::string> Files;   // read by the run, in order
  std::vector<std::string> Missing; // named but not found
  tRunId Run;                       // of the run that wrote the list
};
void WriteFileList(const std::string &WorkDir, std::int32_t Partitions, const tRunId &Run, const tListedFiles &List);
// Reads the list (the caller compares its Run with the identity the files make now).
tListedFiles ReadFileList(const std::string &WorkDir, std::int32_t Partitions);
