// The analysis on every core: the scheduler of the jobs, the shards' engines and their merge.
#include "pipeline/pipeline_shards.h"

#include "base/base_exceptions.h"
#include "base/class_rawframe.h"
#include "loader/class_captureinput.h"
#include "loader/class_traceloader.h"
#include "loader/platform_filemapping.h"
#include "loader/tracefile_utils.h"
#include "pipeline/pipeline_jobs.h"
#include "pipeline/pipeline_shardkey.h"
#include "pipeline/pipeline_workers.h"
#include "storage/class_tcpconversation_manager.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <ostream>
#include <queue>
#include <sstream>
#include <tuple>

namespace {

// The analysis of a shard's segments loads the table slot of the segment this many ahead.
constexpr std::size_t kShardPrefetch = 8;

// The file loop of every reading: Read(Name, Index) reads one file.
template <typename tReadFile>
void ForEachFile(const std::vector<std::string> &FileList, bool Quiet, std::ostream &err, tRunTotals &Totals,
                 std::int32_t OnlyFile, tReadFile &&Read) {
  for (std::size_t i = 0; i < FileList.size(); ++i) {
    if (OnlyFile != 0 && i + 1 != static_cast<std::size_t>(OnlyFile)) continue;
    const std::string &name = FileList[i];
    if (name != kStandardInputName && !CaptureFileExists(name)) continue;
    Totals.Files.push_back(name);
    if (!Quiet) err << "Investigating file \"" << name << "\"" << '\n';
    if (!Read(name, static_cast<std::int32_t>(i + 1))) ++Totals.IncompleteFiles;
  }
}

// Pages of a file to give back: those before Before (noted when job Job was confirmed).
struct tRelease {
  std::shared_ptr<tFileMapping> File;
  std::int64_t Before = 0;
  std::int64_t Job = -1;
};

// Raised on the reading thread when the analysis has failed, to stop the reading.
struct tReadingCancelled {};


} // namespace

std::int64_t StreamTimeAfter(std::int64_t TimeNs, std::int64_t DelayNs) {
  return TimeNs > std::numeric_limits<std::int64_t>::max() - DelayNs ? std::numeric_limits<std::int64_t>::max()
                                                                     : TimeNs + DelayNs;
}

std::int64_t StreamClockNs(const tFrameTimeStamp &Time) { return NanoSecondsBetween(tFrameTimeStamp{}, Time); }

std::int64_t StreamTimeNs(std::int64_t OriginNs, std::int64_t ClockNs) {
  std::int64_t result = 0;
  if (__builtin_sub_overflow(ClockNs, OriginNs, &result))
    return ClockNs < OriginNs ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return result;
}

// The retransmission results of the connections of all shards, each from its shard's tracker.
class tShardedAnalysis::tShardRetransmissions final : public tRetransmissionCounts {
public:
  explicit tShardRetransmissions(const tShardedAnalysis &Run) : priv_Run(Run) {}
  tConnectionRetransmissions Counts(const tTCPFlow &Flow) const override {
    const std::int32_t shard = priv_Run.ShardOfFlow(Flow);
    if (shard < 0) return {};
    const tRetransmissions *tracker =
        priv_Run.priv_Shards[static_cast<std::size_t>(shard)].Engine->Retransmissions();
    return tracker != nullptr ? tracker->Counts(Flow) : tConnectionRetransmissions{};
  }

private:
  const tShardedAnalysis &priv_Run;
};

// Pass 1 with several shards. The calling thread reads (as the frame consumer of the reading:
// frames copied into jobs, or parts of pcap files), the workers decode, confirm and analyse; one
// mutex guards the jobs in flight and what each shard has taken. A worker prefers the analysis
// of a confirmed job by an idle shard over decoding, so the oldest jobs are finished first and
// the jobs in flight stay few.
class tShardedAnalysis::tScheduler final : public tFrameConsumer {
public:
  explicit tScheduler(tShardedAnalysis &Run)
      : priv_Run(Run), priv_ShardCount(static_cast<std::uint32_t>(Run.priv_Shards.size())),
        priv_NextJob(priv_ShardCount, 0), priv_Busy(priv_ShardCount, false),
        priv_MaxJobs(static_cast<std::size_t>(JobsInFlightFor(Run.priv_Threads))) {
    priv_Current = NewJob();
    priv_ReadStart = ThreadCpuNs();
  }

  // --- The reading side (the calling thread) ------------------------------------------------
  bool Take(const tRawFrame &Frame) override {
    tJob &job = *priv_Current;
    if (job.FrameCount == job.Frames.size()) job.Frames.push_back(std::make_unique<tRawFrame>(
                                                 tTimingDetails{}, tWireDetails{}, tFileFrameLocation{}, nullptr));
    job.Frames[job.FrameCount++]->assignCopyOf(Frame);
    job.FrameBytes += Frame.FrameSize();
    return !Full();
  }
  bool Full() const override {
    return priv_Current->FrameCount >= kJobFrames || priv_Current->FrameBytes >= kJobBytes;
  }
  bool Pending() const override { return priv_Current->FrameCount > 0; }
  void Flush(const std::shared_ptr<const void> &Bytes) override { Push(Bytes); }

  // Hands the job being filled over to the workers (waits while too many are in flight).
  void Push(const std::shared_ptr<const void> &Bytes) {
    priv_Current->Owner = Bytes;
    priv_Current->EarlierFrames = priv_EarlierFrames;
    const std::int64_t now = ThreadCpuNs();
    priv_Current->ReadCpuNs = now - priv_ReadStart;
    std::unique_lock lock(priv_Mutex);
    priv_Space.wait(lock, [this] { return priv_Jobs.size() < priv_MaxJobs || priv_Cancelled; });
    if (priv_Cancelled) throw tReadingCancelled{};
    tJob *job = priv_Current.release();
    job->Number = priv_JobCount++;
    if (priv_Run.priv_TaskLog != nullptr)
      priv_Run.Record({'R', static_cast<std::int64_t>(job->Number), -1, job->ReadCpuNs,
                       static_cast<std::int64_t>(job->FrameCount)});
    job->ShardsLeft = static_cast<std::int32_t>(priv_ShardCount);
    job->Decoded = false;
    priv_Jobs.push_back(job);
    priv_Run.priv_PeakJobs = std::max(priv_Run.priv_PeakJobs, priv_Jobs.size());
    priv_Work.notify_one(); // a job to decode
    if (!priv_Free.empty()) {
      priv_Current.reset(priv_Free.back());
      priv_Free.pop_back();
    } else {
      priv_Current = NewJob();
    }
    lock.unlock();
    if (priv_Stream != nullptr) priv_Stream->OnReadingThread();
    priv_ReadStart = ThreadCpuNs();
  }
  // A stream on a live capture that was quiet: capture time moves on by Elapsed (a job of no
  // frames, after the frames before it).
  void AdvanceClock(std::int64_t ElapsedNs) {
    if (priv_Stream == nullptr || ElapsedNs <= 0) return;
    if (Pending()) Push(nullptr);
    priv_Current->AdvanceNs = ElapsedNs;
    Push(nullptr);
  }

  // Parts of a file: the file is cut into parts of kJobBytes without reading it here. A worker
  // reads each part with a loader of its own, from the first record it finds in it; the parts are
  // then confirmed in order, each by the landing of the one before (a part whose guessed start
  // is no record boundary is read again from the true one). The reading of the file goes on once
  // every part is confirmed: from the record the last part could not read, if any.
  void TakeParts(tTraceLoader &Loader, const std::shared_ptr<tFileMapping> &File, std::int64_t &Offset,
                 std::int64_t &Frames, tFileReading &Reading) override {
    SEG_ASSERT(!Pending(), "Frames pending before the parts of a file");
    const std::int64_t size = Loader.Filesize();
    if (Offset >= size) return;
    auto parts = std::make_shared<tFileParts>();
    parts->Landing = Offset;
    parts->Left = static_cast<std::size_t>((size - Offset + kJobBytes - 1) / kJobBytes);
    for (std::int64_t start = Offset; start < size; start += kJobBytes) {
      tJob &job = *priv_Current;
      job.File = File;
      job.Parts = parts;
      job.Name = Loader.Filename();
      job.FileIndex = Loader.FileNumber();
      job.Type = Loader.FileFormat();
      job.Start = start;
      job.End = std::min(size, start + kJobBytes);
      job.KnownStart = start == Offset;
      const std::int64_t end = job.End;
      Push(nullptr);
      if (Reading.OnBatch) {
        std::int64_t confirmed = 0;
        {
          std::lock_guard lock(priv_Mutex);
          confirmed = parts->Frames;
        }
        Reading.OnBatch(end, size, Reading.Frames + confirmed);
      }
    }
    std::unique_lock lock(priv_Mutex);
    priv_Confirmed.wait(lock, [&] { return parts->Left == 0 || priv_Cancelled; });
    if (priv_Cancelled) throw tReadingCancelled{};
    Offset = parts->Landing;
    Frames = parts->Frames;
    Reading.Frames += parts->Frames;
  }

  // The end of a file: once every job of it is confirmed, what the decoding of its frames noted.
  void EndOfFile(tFileReading &Reading) override {
    std::unique_lock lock(priv_Mutex);
    priv_Confirmed.wait(lock, [&] { return priv_NextVerify == priv_JobCount || priv_Cancelled; });
    if (priv_Cancelled) throw tReadingCancelled{};
    Reading.Notes.Join(priv_FileNotes, 0);
    priv_FileNotes.Clear();
    priv_EarlierFrames += Reading.Frames;
  }

  // No more jobs (also after an error of the reading).
  void FinishReading() {
    std::lock_guard lock(priv_Mutex);
    priv_ReadingDone = true;
    priv_Work.notify_all();
  }
  void Cancel() {
    std::lock_guard lock(priv_Mutex);
    priv_Cancelled = true;
    priv_Work.notify_all();
    priv_Space.notify_all();
    priv_Confirmed.notify_all();
  }

  // --- The workers ----------------------------------------------------------------------------
  void Work() {
    tPartReader reader;
    std::unique_lock lock(priv_Mutex);
    for (;;) {
      if (priv_Cancelled) return;
      std::uint32_t shard = 0;
      if (tJob *job = AnalysisDue(shard)) {
        priv_Busy[shard] = true;
        lock.unlock();
        const bool ok = Guarded(job->Number, static_cast<std::int32_t>(shard), [&] { Analyse(*job, shard); });
        lock.lock();
        priv_Busy[shard] = false;
        if (!ok) return;
        ++priv_NextJob[shard];
        --job->ShardsLeft;
        Retire();
        if (!priv_Ended.empty()) {
          lock.unlock();
          const bool handed = HandEnded();
          lock.lock();
          if (!handed) return;
        }
        // What this makes ready (the shard's next job) this worker takes itself; the others are
        // only woken to end.
        if (priv_ReadingDone && priv_Jobs.empty()) priv_Work.notify_all();
        continue;
      }
      tJob *job = nullptr;
      if (!priv_Redo.empty()) {
        job = priv_Redo.front();
        priv_Redo.pop_front();
      } else if (priv_NextDecode - priv_FirstJob < priv_Jobs.size()) {
        job = priv_Jobs[static_cast<std::size_t>(priv_NextDecode - priv_FirstJob)];
        ++priv_NextDecode;
      }
      if (job != nullptr) {
        lock.unlock();
        const bool ok = Guarded(job->Number, -1, [&] { Decode(*job, reader); });
        lock.lock();
        if (!ok) return;
        job->Decoded = true;
        // Each job confirmed is work for every shard.
        tRelease release;
        if (Confirm(release)) priv_Work.notify_all();
        if (release.File) {
          lock.unlock();
          const std::int64_t start = priv_Run.priv_TaskLog != nullptr ? ThreadCpuNs() : 0;
          release.File->releaseBefore(release.Before);
          if (priv_Run.priv_TaskLog != nullptr) priv_Run.Record({'G', release.Job, -1, ThreadCpuNs() - start, 0});
          release.File.reset();
          lock.lock();
        }
        continue;
      }
      if (priv_ReadingDone && priv_Jobs.empty()) return;
      priv_Work.wait(lock);
    }
  }

  // Hands the jobs every shard has taken to the stream, in order, one worker at a time (outside
  // the scheduler's lock: the stream writes). False after an error.
  bool HandEnded() {
    std::lock_guard handing(priv_HandMutex);
    for (;;) {
      tStreamJobEnd end;
      {
        std::lock_guard lock(priv_Mutex);
        if (priv_Ended.empty() || priv_Cancelled) return !priv_Cancelled;
        end = std::move(priv_Ended.front());
        priv_Ended.pop_front();
      }
      if (!Guarded(end.Job, priv_ShardCount, [&] { priv_Stream->JobDone(end); })) return false;
    }
  }

  // The error of the analysis or decoding that came first in capture order, if any.
  std::exception_ptr Error() const { return priv_Error; }

  ~tScheduler() {
    for (tJob *job : priv_Jobs) delete job;
    for (tJob *job : priv_Free) delete job;
  }

private:
  std::unique_ptr<tJob> NewJob() const {
    auto job = std::make_unique<tJob>(priv_ShardCount, priv_Run.priv_Hooks.Partitions);
    job->KeepTimes = priv_Stream != nullptr;
    return job;
  }

  // A stream's clock, as the jobs are confirmed in order (under the lock): where the job starts
  // and ends in capture time, and where its segments pass the stream's ticks.
  void Clock(tJob &Job) {
    if (!priv_Started && !Job.PlaceTimes.empty()) {
      priv_Started = true;
      priv_Origin = Job.PlaceTimes.front().LatestNs; // the latest of one segment: its own time
    }
    Job.LatestBeforeNs = priv_Latest;
    Job.OriginNs = priv_Origin;
    const auto tick = [&](std::int64_t Now, const tStreamTickPoint &At) {
      if (priv_TickEveryNs <= 0 || Now < priv_NextTickNs) return;
      priv_NextTickNs = StreamTimeAfter(Now / priv_TickEveryNs * priv_TickEveryNs, priv_TickEveryNs);
      Job.Ticks.push_back({Now, At.FileIndex, At.Frames});
    };
    if (priv_TickEveryNs > 0 && priv_Started)
      for (const tJob::tPlaceTime &t : Job.PlaceTimes)
        tick(StreamTimeNs(priv_Origin, std::max(priv_Latest, t.LatestNs)),
             {0, t.FileIndex, Job.EarlierFrames + Job.FramesBefore + t.FrameIndex});
    if (!Job.PlaceTimes.empty()) {
      const tJob::tPlaceTime &last = Job.PlaceTimes.back();
      priv_Latest = std::max(priv_Latest, last.LatestNs);
      priv_LastPlace = {0, last.FileIndex, Job.EarlierFrames + Job.FramesBefore + last.FrameIndex};
    }
    // Capture time moved on with the clock while a live capture was quiet.
    if (Job.AdvanceNs > 0 && priv_Started) {
      priv_Latest = StreamTimeAfter(priv_Latest, Job.AdvanceNs);
      tick(StreamTimeNs(priv_Origin, priv_Latest), priv_LastPlace);
    }
    Job.EndNs = priv_Started ? StreamTimeNs(priv_Origin, priv_Latest) : -1;
  }

  // Confirms the decoded jobs in order (under the lock). A job of frames is confirmed once
  // decoded. A part is confirmed by the landing of the part before it: a part in which no record
  // of the file starts (a long record runs through it, or the reading stopped before it) is
  // emptied; a part whose first record is not where the one before landed is read again from
  // there. The pages of a file before a confirmed part can be given back, as no worker reads them
  // again: they are noted in Release, for the caller to give back outside the lock. True when a
  // job was confirmed or a part is to be read again.
  bool Confirm(tRelease &Release) {
    // Giving pages back costs every thread of the process a flush of its address translations:
    // done in large steps.
    constexpr std::int64_t kReleaseStep = std::int64_t{64} << 20;
    bool progress = false;
    while (priv_NextVerify - priv_FirstJob < priv_Jobs.size()) {
      tJob *job = priv_Jobs[static_cast<std::size_t>(priv_NextVerify - priv_FirstJob)];
      if (!job->Decoded) return progress;
      if (job->Parts) {
        if (ConfirmPart(*job) == tPartConfirmation::ReadAgain) {
          job->Decoded = false;
          priv_Redo.push_back(job);
          return true;
        }
        if (job->File.get() != priv_ReleasedFile) {
          priv_ReleasedFile = job->File.get();
          priv_ReleasedUpTo = 0;
        }
        if (job->Start >= priv_ReleasedUpTo + kReleaseStep) {
          Release.File = job->File;
          Release.Before = job->Start;
          Release.Job = static_cast<std::int64_t>(job->Number);
          priv_ReleasedUpTo = job->Start;
        }
        if (job->Parts->Left == 0) priv_Confirmed.notify_all();
      }
      job->Verified = true;
      if (priv_Stream != nullptr) Clock(*job);
      // What the decoding of the file's frames noted, in file order: a part's frames were
      // numbered from 1.
      priv_FileNotes.Join(job->Notes, job->Parts ? job->FramesBefore : 0);
      ++priv_NextVerify;
      progress = true;
    }
    if (progress) priv_Confirmed.notify_all();
    return progress;
  }

  // A confirmed job an idle shard has to take next (its shard in Shard); nullptr when there is
  // none. Shards are looked at in turn, starting after the one served last.
  tJob *AnalysisDue(std::uint32_t &Shard) {
    for (std::uint32_t i = 0; i < priv_ShardCount; ++i) {
      const std::uint32_t s = (priv_Turn + i) % priv_ShardCount;
      if (priv_Busy[s]) continue;
      const std::uint64_t place = priv_NextJob[s] - priv_FirstJob;
      if (place >= priv_Jobs.size() || !priv_Jobs[static_cast<std::size_t>(place)]->Verified) continue;
      Shard = s;
      priv_Turn = s + 1;
      return priv_Jobs[static_cast<std::size_t>(place)];
    }
    return nullptr;
  }

  // Jobs every shard has taken leave the front of the queue; their memory is kept for reuse.
  void Retire() {
    bool freed = false;
    while (!priv_Jobs.empty() && priv_Jobs.front()->ShardsLeft == 0) {
      tJob *job = priv_Jobs.front();
      priv_Jobs.pop_front();
      if (priv_Stream != nullptr) priv_Ended.push_back({job->Number, job->EndNs, std::move(job->Ticks)});
      ++priv_FirstJob;
      job->Reset();
      priv_Free.push_back(job);
      freed = true;
    }
    if (freed) priv_Space.notify_all();
  }

  // Runs Task; an exception is kept (the one first in capture order wins) and stops the run.
  template <typename tTask> bool Guarded(std::uint64_t Job, std::int32_t Shard, tTask &&Task) {
    try {
      Task();
      return true;
    } catch (...) {
      std::lock_guard lock(priv_Mutex);
      // A decoding error (shard -1) of a job comes before the analysis of that job.
      const auto place = std::make_tuple(Job, Shard);
      if (!priv_Error || place < priv_ErrorPlace) {
        priv_Error = std::current_exception();
        priv_ErrorPlace = place;
      }
      priv_Cancelled = true;
      priv_Work.notify_all();
      priv_Space.notify_all();
      priv_Confirmed.notify_all();
      return false;
    }
  }

  void Decode(tJob &Job, tPartReader &Reader) {
    const std::int64_t start = priv_Run.priv_TaskLog != nullptr ? ThreadCpuNs() : 0;
    const std::int64_t frames = DecodeJob(Job, Reader);
    if (priv_Run.priv_TaskLog != nullptr)
      priv_Run.Record({'D', static_cast<std::int64_t>(Job.Number), -1, ThreadCpuNs() - start, frames});
  }

  void Analyse(tJob &Job, std::uint32_t Shard) {
    const std::int64_t start = priv_Run.priv_TaskLog != nullptr ? ThreadCpuNs() : 0;
    tShard &shard = priv_Run.priv_Shards[Shard];
    tConversationTCPChecker &engine = *shard.Engine;
    std::vector<tTCPSegment> &segments = Job.ShardSegments[Shard];
    const std::vector<std::uint32_t> &places = Job.ShardPlaces[Shard];
    const auto &hook = priv_Run.priv_Hooks.OnSegment;
    if (priv_Stream != nullptr) {
      // A stream: the shard's connections are concluded as capture time passes, at each segment
      // the latest time of the run up to it.
      for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i + kShardPrefetch < segments.size()) engine.Prefetch(segments[i + kShardPrefetch]);
        tTCPSegment &segment = segments[i];
        segment.FrameLocation.FileFrameIndex += Job.FramesBefore;
        if (hook) hook(static_cast<std::int32_t>(Shard), segment);
        const tJob::tPlaceTime &t = Job.PlaceTimes[places[i]];
        priv_Stream->Take(static_cast<std::int32_t>(Shard), Job.Number, places[i], segment,
                          StreamTimeNs(Job.OriginNs, std::max(Job.LatestBeforeNs, t.LatestNs)));
      }
      priv_Stream->EndOfJob(static_cast<std::int32_t>(Shard), Job.Number, Job.EndNs);
      if (priv_Run.priv_TaskLog != nullptr)
        priv_Run.Record({'A', static_cast<std::int64_t>(Job.Number), static_cast<std::int32_t>(Shard),
                         ThreadCpuNs() - start, static_cast<std::int64_t>(segments.size())});
      return;
    }
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (i + kShardPrefetch < segments.size()) engine.Prefetch(segments[i + kShardPrefetch]);
      if (i + tConversationTCPChecker::kPrefetchListAhead < segments.size()) engine.PrefetchList(segments[i + tConversationTCPChecker::kPrefetchListAhead]);
      if (i + tConversationTCPChecker::kPrefetchFlowAhead < segments.size()) engine.PrefetchFlow(segments[i + tConversationTCPChecker::kPrefetchFlowAhead]);
      tTCPSegment &segment = segments[i];
      // A part's frames were numbered from 1: now that the frames before it are known, their
      // numbers in the file.
      segment.FrameLocation.FileFrameIndex += Job.FramesBefore;
      if (hook) hook(static_cast<std::int32_t>(Shard), segment);
      if (!priv_Run.priv_Hooks.AnalyseSegments) continue;
      engine.AddSegment(segment);
      // A segment creates at most a connection or two (a new incarnation), all at its place.
      const auto created = static_cast<std::size_t>(engine.FlowCount());
      while (shard.Creation.size() < created) shard.Creation.push_back(Job.Number << 32 | places[i]);
    }
    if (priv_Run.priv_TaskLog != nullptr)
      priv_Run.Record({'A', static_cast<std::int64_t>(Job.Number), static_cast<std::int32_t>(Shard),
                       ThreadCpuNs() - start, static_cast<std::int64_t>(segments.size())});
  }

  tShardedAnalysis &priv_Run;
  const std::uint32_t priv_ShardCount;

  std::mutex priv_Mutex;
  std::condition_variable priv_Work;  // a job to decode or analyse, the end, or an error
  std::condition_variable priv_Space; // room for another job, or an error
  std::condition_variable priv_Confirmed; // every part of a file confirmed, or an error
  std::deque<tJob *> priv_Redo;       // parts to read again from a confirmed start
  std::uint64_t priv_NextVerify = 0;  // the job Confirm looks at next
  const tFileMapping *priv_ReleasedFile = nullptr; // and the offset its pages were given back before
  std::int64_t priv_ReleasedUpTo = 0;
  std::deque<tJob *> priv_Jobs;       // in flight, by number; the first is priv_FirstJob
  std::vector<tJob *> priv_Free;
  std::uint64_t priv_FirstJob = 0;
  std::uint64_t priv_JobCount = 0;
  std::uint64_t priv_NextDecode = 0;
  std::vector<std::uint64_t> priv_NextJob; // per shard: the job it takes next
  std::vector<bool> priv_Busy;             // per shard: a worker analyses for it
  tFrameNotes priv_FileNotes; // of the jobs of the file being read confirmed so far
  std::uint32_t priv_Turn = 0;
  const std::size_t priv_MaxJobs;
  bool priv_ReadingDone = false;
  bool priv_Cancelled = false;
  std::exception_ptr priv_Error;
  std::tuple<std::uint64_t, std::int32_t> priv_ErrorPlace{};

  // A stream's clock (under the lock), and the jobs every shard has taken, to be handed to it.
  tShardStream *const priv_Stream = priv_Run.priv_Hooks.Stream;
  const std::int64_t priv_TickEveryNs = priv_Stream != nullptr ? priv_Stream->TickEveryNs() : 0;
  bool priv_Started = false;
  std::int64_t priv_Origin = 0, priv_Latest = std::numeric_limits<std::int64_t>::min();
  std::int64_t priv_NextTickNs = priv_TickEveryNs;
  tStreamTickPoint priv_LastPlace; // where the last segment was
  std::deque<tStreamJobEnd> priv_Ended;
  std::mutex priv_HandMutex; // held while a worker hands ended jobs to the stream

  // Only the reading thread touches these.
  std::int64_t priv_EarlierFrames = 0; // frames of the files read before the current one

  std::unique_ptr<tJob> priv_Current;
  std::int64_t priv_ReadStart = 0;
};

tShardedAnalysis::tShardedAnalysis(std::int32_t Threads, const tAnalysisOptions &Options, tShardHooks Hooks)
    : priv_Threads(std::max(Threads, 1)), priv_Hooks(std::move(Hooks)) {
  priv_Shards.resize(static_cast<std::size_t>(ShardsFor(priv_Threads)));
  for (tShard &shard : priv_Shards) {
    shard.Engine = std::make_unique<tConversationTCPChecker>(Options);
    shard.Engine->PrepareNextPass();
  }
  if (Options.Retransmissions) priv_Retransmissions = std::make_unique<tShardRetransmissions>(*this);
}

tShardedAnalysis::~tShardedAnalysis() = default;

std::int32_t tShardedAnalysis::ShardsFor(std::int32_t Threads) { return std::clamp(Threads, 1, kMostShards); }

std::int32_t tShardedAnalysis::JobsInFlightFor(std::int32_t Threads) {
  return std::min(2 * std::clamp(Threads, 1, kMostJobsInFlight) + 2, kMostJobsInFlight);
}

void tShardedAnalysis::Record(const tTaskRecord &Task) {
  std::lock_guard lock(priv_TaskLogMutex);
  priv_TaskLog->push_back(Task);
}

void tShardedAnalysis::AnalyseFiles(const std::vector<std::string> &FileList, bool Quiet, std::ostream &err,
                                    std::ostream *Progress, tRunTotals &Totals, std::int32_t OnlyFile) {
  AnalyseFrom(
      [&](tFrameConsumer &Consumer, tRunTotals &Counted) {
        ForEachFile(FileList, Quiet, err, Counted, OnlyFile, [&](const std::string &Name, std::int32_t Index) {
          return ReadFileFramesWithProgress(Name, Index, err, Progress, Counted, Consumer);
        });
      },
      Totals);
}

void tShardedAnalysis::AnalyseSource(const std::string &Name, const tFrameSourceReader &Source, bool Quiet,
                                     std::ostream &err, tRunTotals &Totals) {
  AnalyseFrom(
      [&](tFrameConsumer &Consumer, tRunTotals &Counted) {
        Counted.Files.push_back(Name);
        if (!Quiet) err << "Capturing on " << Name << '\n';
        tFileReading reading;
        if (!Source(Consumer, reading)) ++Counted.IncompleteFiles;
        Counted.Frames += reading.Frames;
        Counted.NotTaken.Add(reading.NotTaken);
      },
      Totals);
}

void tShardedAnalysis::AnalyseFrom(const tReadSources &Read, tRunTotals &Totals) {
  if (priv_Shards.size() == 1) {
    tConversationTCPChecker &engine = *priv_Shards.front().Engine;
    const auto &hook = priv_Hooks.OnSegment;
    std::vector<tTCPSegment> batch;
    batch.reserve(kSegmentBatchSize);
    // With a task log, each batch is a job: its reading and decoding (one step on one thread,
    // logged as R, with a D of no time so that the jobs keep the shape of a run on threads) and
    // its analysis (A of shard 0).
    const bool log = priv_TaskLog != nullptr;
    std::int64_t job = 0, mark = log ? ThreadCpuNs() : 0;
    const tSegmentBatchSink analyse = [&](std::vector<tTCPSegment> &Full, const std::shared_ptr<const void> &) {
      const std::int64_t start = log ? ThreadCpuNs() : 0;
      const auto segments = static_cast<std::int64_t>(Full.size());
      if (hook)
        for (const tTCPSegment &segment : Full) hook(0, segment);
      if (priv_Hooks.AnalyseSegments)
        AnalyseBatch(engine, Full);
      else
        Full.clear();
      if (log) {
        const std::int64_t end = ThreadCpuNs();
        Record({'R', job, -1, start - mark, segments});
        Record({'D', job, -1, 0, segments});
        Record({'A', job, 0, end - start, segments});
        ++job;
        mark = end;
      }
    };
    const std::unique_ptr<tFrameConsumer> decoder = MakeSegmentDecoder(batch, analyse);
    Read(*decoder, Totals);
    return;
  }

  // Thread 0, the calling thread, reads and is the only one to write to err; the totals are its
  // own until every thread has stopped.
  tScheduler scheduler(*this);
  priv_Scheduler = &scheduler;
  struct tForget {
    tScheduler *&Scheduler;
    ~tForget() { Scheduler = nullptr; }
  } forget{priv_Scheduler};
  tRunTotals totals = Totals;
  RunOnThreads(
      priv_Threads + 1,
      [&](std::int32_t Thread) {
        if (Thread > 0) {
          scheduler.Work();
          return;
        }
        try {
          Read(scheduler, totals);
        } catch (const tReadingCancelled &) {
          // the analysis failed: its error is raised below
        } catch (...) {
          scheduler.FinishReading();
          throw;
        }
        scheduler.FinishReading();
      },
      [&] { scheduler.Cancel(); });
  if (std::exception_ptr error = scheduler.Error()) std::rethrow_exception(error);
  Totals = std::move(totals);
}

void tShardedAnalysis::AdvanceClock(std::int64_t ElapsedNs) {
  if (priv_Scheduler != nullptr) priv_Scheduler->AdvanceClock(ElapsedNs);
}

void tShardedAnalysis::Finalize() {
  if (priv_Shards.size() == 1) {
    priv_Shards.front().Engine->PrepareNextPass();
    return;
  }
  ParallelFor(ShardCount(), priv_Threads, [&](std::int32_t s) {
    const std::int64_t start = priv_TaskLog != nullptr ? ThreadCpuNs() : 0;
    tConversationTCPChecker &engine = *priv_Shards[static_cast<std::size_t>(s)].Engine;
    engine.PrepareNextPass();
    if (priv_TaskLog != nullptr) Record({'F', -1, s, ThreadCpuNs() - start, engine.FlowCount()});
  });

  // The shards' connections, each shard's in creation order, merged by the place of the segment
  // that created them. Places are unique across shards (a segment goes to one shard); a segment
  // that created two connections in one shard keeps their order.
  const std::int64_t start = priv_TaskLog != nullptr ? ThreadCpuNs() : 0;
  std::size_t total = 0;
  for (const tShard &shard : priv_Shards) total += shard.Creation.size();
  priv_Order.clear();
  priv_Order.reserve(total);
  using tHead = std::pair<std::uint64_t, std::uint32_t>; // creation place, shard
  std::priority_queue<tHead, std::vector<tHead>, std::greater<>> heads;
  std::vector<std::size_t> next(priv_Shards.size(), 0);
  for (std::uint32_t s = 0; s < priv_Shards.size(); ++s)
    if (!priv_Shards[s].Creation.empty()) heads.emplace(priv_Shards[s].Creation.front(), s);
  while (!heads.empty()) {
    const std::uint32_t s = heads.top().second;
    heads.pop();
    const std::size_t local = next[s]++;
    priv_Order.push_back(std::uint64_t{s} << 32 | (local + 1));
    const std::vector<std::uint64_t> &creation = priv_Shards[s].Creation;
    if (next[s] < creation.size()) heads.emplace(creation[next[s]], s);
  }
  for (tShard &shard : priv_Shards) std::vector<std::uint64_t>().swap(shard.Creation);
  if (priv_TaskLog != nullptr) Record({'M', -1, -1, ThreadCpuNs() - start, static_cast<std::int64_t>(total)});
}

std::int32_t tShardedAnalysis::FlowCount() const {
  if (priv_Shards.size() == 1) return priv_Shards.front().Engine->FlowCount();
  return static_cast<std::int32_t>(priv_Order.size());
}

const tTCPFlow *tShardedAnalysis::GetFlow(std::int32_t Index) const {
  if (priv_Shards.size() == 1) return priv_Shards.front().Engine->GetFlowByAbsoluteIndex(Index);
  if (Index < 1 || static_cast<std::size_t>(Index) > priv_Order.size()) return nullptr;
  const std::uint64_t entry = priv_Order[static_cast<std::size_t>(Index - 1)];
  return priv_Shards[entry >> 32].Engine->GetFlowByAbsoluteIndex(static_cast<std::int32_t>(entry & 0xFFFFFFFFu));
}

const tRetransmissionCounts *tShardedAnalysis::Retransmissions() const {
  if (priv_Shards.size() == 1) return priv_Shards.front().Engine->Retransmissions();
  return priv_Retransmissions.get();
}

std::int32_t tShardedAnalysis::ShardOfFlow(const tTCPFlow &Flow) const {
  const auto isIn = [&](std::uint32_t s) {
    return priv_Shards[s].Engine->GetFlowByAbsoluteIndex(Flow.GlobalFlowIndex()) == &Flow;
  };
  const auto count = static_cast<std::uint32_t>(priv_Shards.size());
  // The shard its 4-tuple hashes to, unless the flow's socket pair makes another key than its
  // segments did: then every shard is asked.
  const std::uint32_t guess = ShardOf(ShardKey(Flow), count);
  if (isIn(guess)) return static_cast<std::int32_t>(guess);
  for (std::uint32_t s = 0; s < count; ++s)
    if (isIn(s)) return static_cast<std::int32_t>(s);
  return -1;
}

void tShardedAnalysis::ReadAgain(const std::vector<std::string> &FileList, const std::vector<const tTCPFlow *> &Flows,
                                 const tConversationTCPChecker::tSegmentObserver &Observer, std::ostream *Progress) {
  const auto count = static_cast<std::uint32_t>(priv_Shards.size());
  std::vector<std::vector<const tTCPFlow *>> observed(count);
  for (const tTCPFlow *flow : Flows) {
    const std::int32_t s = flow != nullptr ? ShardOfFlow(*flow) : -1;
    if (s >= 0) observed[static_cast<std::size_t>(s)].push_back(flow);
  }
  for (std::uint32_t s = 0; s < count; ++s) priv_Shards[s].Engine->ObserveSegments(observed[s], Observer);
  std::ostringstream repeated; // the first reading reported these errors already
  tRunTotals totals; // counted by the first reading
  std::vector<tTCPSegment> batch;
  batch.reserve(kSegmentBatchSize);
  for (std::size_t i = 0; i < FileList.size(); ++i)
    ReadFileSegmentsWithProgress(FileList[i], static_cast<std::int32_t>(i + 1), repeated, Progress, totals,
                                 batch, [&](std::vector<tTCPSegment> &Full, const std::shared_ptr<const void> &) {
      for (const tTCPSegment &segment : Full)
        priv_Shards[count == 1 ? 0 : ShardOf(ShardKey(segment), count)].Engine->AddSegment(segment);
      Full.clear();
    });
  for (tShard &shard : priv_Shards) shard.Engine->ObserveSegments({}, nullptr);
}
