// The unit of work of a run on several threads: a job of frames read together, or a part of a
// pcap or pcapng file, with what decoding it gives each analysis shard. Decoding a job and confirming a
// part are plain functions of the job; who runs them when is the scheduler's business
// (pipeline_shards).
#pragma once

#include "analysis/class_conversationstore_tcpcheck.h"
#include "base/base_structures.h"
#include "pipeline/pipeline_reading.h"
#include "pipeline/pipeline_shards.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class tFileMapping;
class tRawFrame;
class tTraceLoader;

// The parts of one file as they are confirmed in order: where the next record starts, the frames
// confirmed so far, whether the reading stopped at a record cut off by the end of the file, and
// how many parts are still to be confirmed.
struct tFileParts {
  std::int64_t Landing = 0;
  std::int64_t Frames = 0;
  bool Stopped = false;
  std::size_t Left = 0;
};

// Frames read together (copied from the reading, or a part of a file that the decoding reads
// itself), their decoded segments and which shard takes which.
struct tJob {
  // Partitions 0: a segment goes to the shard of its 4-tuple (ShardOf its key); else to that of
  // its partition, ShardOf(key, Partitions) modulo Shards.
  explicit tJob(std::uint32_t Shards, std::uint32_t Partitions = 0)
      : Partitions(Partitions), ShardSegments(Shards), ShardPlaces(Shards) {}

  const std::uint32_t Partitions;

  std::uint64_t Number = 0; // from 0, in reading order
  std::vector<std::unique_ptr<tRawFrame>> Frames; // [0, FrameCount) are this job's
  std::size_t FrameCount = 0;
  std::int64_t FrameBytes = 0;
  std::shared_ptr<const void> Owner; // keeps the frames' bytes readable
  // A part of a file instead of frames: the records of the file mapped in File that start in
  // [Start, End). The first of them is at Start when KnownStart, otherwise it is looked for. The
  // decoding notes the first record it read (FirstRecord, -1 when it found none), where the next
  // record starts (Landing), whether that one is cut off by the end of the file (Cut) and the
  // frames read (PartFrames, numbered from 1 in the segments until FramesBefore is known).
  std::shared_ptr<tFileMapping> File;
  std::shared_ptr<tFileParts> Parts;
  std::string Name;
  std::int32_t FileIndex = 0;
  tCaptureFileType Type = cfUnknown;
  std::int64_t Start = 0, End = 0, FramesBefore = 0, PartFrames = 0;
  bool KnownStart = false;
  std::int64_t FirstRecord = -1, Landing = -1;
  bool Cut = false;
  // Per shard: its segments in capture order, and for each its place among all segments of the
  // job.
  std::vector<std::vector<tTCPSegment>> ShardSegments;
  std::vector<std::vector<std::uint32_t>> ShardPlaces;
  // A stream's clock: per place, when KeepTimes, the latest time (ns on the capture's clock) of
  // the job's segments up to it, and where its frame is.
  struct tPlaceTime {
    std::int64_t LatestNs = 0;
    std::int64_t FrameIndex = 0; // in its file (for a part: from 1 until FramesBefore is known)
    std::int32_t FileIndex = 0;
  };
  bool KeepTimes = false;
  // A job of no frames that moves capture time on by this much (a live capture that was quiet).
  std::int64_t AdvanceNs = 0;
  std::vector<tPlaceTime> PlaceTimes;
  // Set when the job is confirmed: the latest clock of the segments of the jobs before it
  // (INT64_MIN before any), the clock of the run's first segment, the capture time the job's
  // segments reach, the frames of the files read before the job's file, and the ticks passed.
  std::int64_t LatestBeforeNs = 0, OriginNs = 0, EndNs = -1, EarlierFrames = 0;
  std::vector<tStreamTickPoint> Ticks;
  std::int32_t ShardsLeft = 0; // shards that have still to take the job
  bool Decoded = false;
  // Decoded, and for a part: its first record confirmed as a record boundary of the file (by
  // the landing of the part before it) and its frames numbered.
  bool Verified = false;
  std::int64_t ReadCpuNs = 0;
  tFrameNotes Notes;          // what the decoding of its frames noted, numbered as in Frames

  // Empties the shards' lists (their memory is kept).
  void ClearSegments();
  // Back to an empty job for reuse: no frames, no part, no segments (memory kept).
  void Reset();
};

// A worker's loader for parts of one file, kept while the parts it reads are of that file, and
// its room for the segments of one frame.
struct tPartReader {
  std::shared_ptr<tFileMapping> File;
  std::unique_ptr<tTraceLoader> Loader;
  std::vector<tTCPSegment> FrameSegments;
  tPartReader();
  ~tPartReader();
};

// Decodes Job: its copied frames, or the records of its part read with Reader's loader (from
// its first record, found when not known). Each segment goes to the list of the shard its
// 4-tuple names, with its place among the job's segments. Returns the frames decoded.
std::int64_t DecodeJob(tJob &Job, tPartReader &Reader);

// What confirming a decoded part did.
enum class tPartConfirmation {
  Kept,     // its first record is where the part before it landed: its frames are numbered
  Emptied,  // no record of the file starts in it (a long record runs through it, or the reading
            // of the file stopped before it)
  ReadAgain // its first record was a guess that is no record boundary: Start is now the true
            // one, to be decoded again
};
// Confirms the decoded part Job, the next of its file to be confirmed, against its file's
// parts, and moves those on past it unless it is to be read again.
tPartConfirmation ConfirmPart(tJob &Job);
