// Jobs of a run on several threads: decoding a job or a part of a file, confirming parts in order.
#include "pipeline/pipeline_jobs.h"

#include "base/base_exceptions.h"
#include "base/class_rawframe.h"
#include "loader/class_traceloader.h"
#include "loader/platform_filemapping.h"
#include "loader/tracefile_utils.h"
#include "pipeline/pipeline_shardkey.h"
#include "pipeline/pipeline_shards.h"
#include "segment/segment_decoding.h"

#include <algorithm>

void tJob::ClearSegments() {
  for (std::vector<tTCPSegment> &segments : ShardSegments) segments.clear();
  for (std::vector<std::uint32_t> &places : ShardPlaces) places.clear();
  PlaceTimes.clear();
  Ticks.clear();
  Notes.Clear();
}

void tJob::Reset() {
  FrameCount = 0;
  FrameBytes = 0;
  Owner.reset();
  File.reset();
  Parts.reset();
  Start = End = FramesBefore = PartFrames = 0;
  KnownStart = false;
  FirstRecord = Landing = -1;
  Cut = false;
  ShardsLeft = 0;
  Decoded = Verified = false;
  ReadCpuNs = 0;
  LatestBeforeNs = OriginNs = EarlierFrames = AdvanceNs = 0;
  EndNs = -1;
  ClearSegments();
}

tPartReader::tPartReader() = default;
tPartReader::~tPartReader() = default;

namespace {

// Appends the segments of Frame to the shards' lists of Job.
void DecodeFrame(tJob &Job, const tRawFrame &Frame, std::vector<tTCPSegment> &Segments, std::uint32_t &Place) {
  Segments.clear();
  tDecodeNote note;
  DecodeSegments(Frame, Segments, false, &note);
  Job.Notes.Take(Frame, note);
  const auto shards = static_cast<std::uint32_t>(Job.ShardSegments.size());
  for (tTCPSegment &segment : Segments) {
    const std::uint32_t shard = Job.Partitions == 0 ? ShardOf(ShardKey(segment), shards)
                                                    : ShardOf(ShardKey(segment), Job.Partitions) % shards;
    Job.ShardSegments[shard].push_back(segment);
    Job.ShardPlaces[shard].push_back(Place++);
    if (Job.KeepTimes) {
      const std::int64_t clock = StreamClockNs(segment.FrameTimestamp);
      const std::int64_t latest = Job.PlaceTimes.empty() ? clock : std::max(clock, Job.PlaceTimes.back().LatestNs);
      Job.PlaceTimes.push_back({latest, segment.FrameLocation.FileFrameIndex, segment.FrameLocation.FileIndex});
    }
  }
}

} // namespace

std::int64_t DecodeJob(tJob &Job, tPartReader &Reader) {
  Job.ClearSegments();
  std::uint32_t place = 0;
  if (!Job.File) {
    for (std::size_t f = 0; f < Job.FrameCount; ++f) DecodeFrame(Job, *Job.Frames[f], Reader.FrameSegments, place);
    return static_cast<std::int64_t>(Job.FrameCount);
  }
  // The part's records, read by a loader of this worker's on the file's mapping.
  if (Reader.File != Job.File) {
    Reader.Loader = CreateLoaderForFile(Job.Name, Job.FileIndex, Job.Type);
    SEG_ASSERT(Reader.Loader != nullptr, "No loader for a part of a file");
    Reader.Loader->setReleaseBehind(false);
    Reader.Loader->setMaxFramesInMem(static_cast<std::int64_t>(tShardedAnalysis::kJobFrames));
    SEG_ASSERT(Reader.Loader->openFile(Job.File), "Part of a file that cannot be opened");
    Reader.Loader->readTraceFileheader();
    Reader.File = Job.File;
  }
  tTraceLoader &loader = *Reader.Loader;
  Job.FirstRecord = Job.KnownStart ? Job.Start : loader.FindRecordStart(Job.Start, Job.End);
  Job.Landing = -1;
  Job.Cut = false;
  std::int64_t read = 0;
  if (Job.FirstRecord >= 0) {
    SEG_ASSERT(loader.setReadRange(Job.FirstRecord, Job.End, 0), "Part of a file out of range");
    // As the reading of a whole file reads (pipeline_reading): frame by frame where the format
    // allows it, else batch by batch, the frames of a batch that ends in an error included. An
    // error ends the part: the file's own loader reads it again and reports it, should this part
    // be confirmed.
    struct tPartWalk {
      tJob &Job;
      tPartReader &Reader;
      std::uint32_t &Place;
      std::int64_t &Read;
      bool Take(const tRawFrame &Frame) {
        DecodeFrame(Job, Frame, Reader.FrameSegments, Place);
        return true;
      }
      void LeftOut(const tRawFrame &) { ++Job.Notes.LeftOut; }
      void Full() {}
      void EndOfBatch(std::int64_t Frames) { Read += Frames; }
      void Failed(const Exception &) {}
    } walk{Job, Reader, place, read};
    ForEachFrame(loader, walk);
    // A part that ends before its end (and before the end of the file) stopped at a record or
    // block it does not read: a record cut off by the end of the file, a damaged block, a block
    // that is no packet. The file's own loader reads it again, should this part be confirmed.
    Job.Landing = loader.Position();
    Job.Cut = Job.Landing < std::min(Job.End, loader.Filesize());
  }
  Job.PartFrames = read;
  return read;
}

tPartConfirmation ConfirmPart(tJob &Job) {
  tFileParts &parts = *Job.Parts;
  tPartConfirmation result = tPartConfirmation::Kept;
  if (parts.Stopped || parts.Landing >= Job.End) {
    Job.ClearSegments();
    Job.PartFrames = 0;
    result = tPartConfirmation::Emptied;
  } else if (Job.FirstRecord != parts.Landing) {
    Job.KnownStart = true;
    Job.Start = parts.Landing;
    return tPartConfirmation::ReadAgain;
  } else {
    Job.FramesBefore = parts.Frames;
    parts.Frames += Job.PartFrames;
    parts.Landing = Job.Landing;
    parts.Stopped = Job.Cut;
  }
  --parts.Left;
  return result;
}
