// The analysis of a run on every core. The connections are split into shards by their 4-tuple
// (pipeline_shardkey); each shard has an engine and a flow store of its own and sees the segments
// of its connections in capture order, so each connection is analysed exactly as in a run on one
// thread. The stages of pass 1:
//
//   read (calling thread, in file order) -> decode (any worker) -> analyse (one worker per shard
//   at a time, job after job) -> finalise (per shard, in parallel) -> merge
//
// Reading hands the work over in jobs, numbered in reading order. A pcap or pcapng file is cut
// into parts of kJobBytes without being read; a worker reads a part with a loader of its own on
// the same mapping, from the first record it finds in it, and the parts are confirmed in order
// (pipeline_jobs): a part whose first record is not where the one before it landed is read again
// from there, so the frames are those, and numbered as, of a reading of the whole file. Where a
// part stops short (a damaged record, a pcapng block that is no packet), the file's own loader
// reads on and reports what it finds as it always does. The frames of other formats are copied
// into jobs of up to kJobFrames as the one loader reads them. A job is decoded by whichever
// worker is free and its segments are given to the shards by their shard key. A shard takes the
// jobs strictly in their order. The merge numbers the connections of all shards 1, 2, ... in the
// order of the segment that created each (its job and its place in the job): the order of a run
// on one thread. Every input and output of a stage is a plain value (frames, segments,
// positions), so the stages could run apart.
//
// Memory: each shard holds only its own connections; the shards and the jobs in flight are
// bounded in number, so what is held beyond the connections grows neither with the capture nor
// with the threads.
#pragma once

#include "analysis/class_conversationstore_tcpcheck.h"
#include "analysis/class_retransmissions.h"
#include "pipeline/pipeline_reading.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Where capture time passed a multiple of a stream's tick: the time reached, and the segment that
// reached it (its file's number in the run and the frames of the run up to its frame).
struct tStreamTickPoint {
  std::int64_t NowNs = 0;
  std::int32_t FileIndex = 0;
  std::int64_t Frames = 0;
};

// A stream's clock: a frame's time in nanoseconds on the capture's clock (held at the largest
// and smallest values), and the capture time of a clock reading counted from the clock of the
// run's first segment (held at the largest value for the times of a damaged capture).
std::int64_t StreamClockNs(const tFrameTimeStamp &Time);
std::int64_t StreamTimeNs(std::int64_t OriginNs, std::int64_t ClockNs);
// A time plus a delay or a time elapsed (>= 0), held at the largest value: times read from a
// damaged capture lie up to 292 years (the largest span in nanoseconds) from the first, and a
// delay added to that must not wrap.
std::int64_t StreamTimeAfter(std::int64_t TimeNs, std::int64_t DelayNs);

// The end of a job for a stream: the capture time its segments reach (-1 before the first segment
// of the run) and where they pass the stream's ticks.
struct tStreamJobEnd {
  std::uint64_t Job = 0;
  std::int64_t EndNs = -1;
  std::vector<tStreamTickPoint> Ticks;
};

// A stream on the shards (pipeline_stream): each shard concludes its own connections as capture
// time passes, and what the shards concluded is handed on job after job. Capture time is counted
// in nanoseconds from the first segment of the run; at each segment it is the latest time of all
// segments of the run up to it, whichever shard they went to, so that a shard concludes its
// connections at the very segments a run on one thread would.
class tShardStream {
public:
  virtual ~tShardStream() = default;
  // On the shard's thread, for each of its segments of job Job in order (Place: among all the
  // job's segments).
  virtual void Take(std::int32_t Shard, std::uint64_t Job, std::uint32_t Place, const tTCPSegment &Segment,
                    std::int64_t NowNs) = 0;
  // On the shard's thread, once it has taken its segments of job Job: the time the job reaches.
  virtual void EndOfJob(std::int32_t Shard, std::uint64_t Job, std::int64_t NowNs) = 0;
  // Once every shard has taken a job: job after job, one call at a time, on any worker.
  virtual void JobDone(tStreamJobEnd &End) = 0;
  // The tick whose passing JobDone is told of (0: none).
  virtual std::int64_t TickEveryNs() const = 0;
  // On the reading thread (the only one that writes to the run's error stream), after each job
  // it handed over.
  virtual void OnReadingThread() {}
};

// What a caller may ask of the shards besides the analysis: to follow or take over the segments.
struct tShardHooks {
  // Called on the shard's thread before each segment of pass 1 is analysed (to follow what each
  // shard is given).
  std::function<void(std::int32_t Shard, const tTCPSegment &Segment)> OnSegment;
  // False: the shards only hand their segments to OnSegment; no connection is kept.
  bool AnalyseSegments = true;
  // Not 0: the segments are given to the shards by their partition, ShardOf(key, Partitions), so
  // that one shard sees every segment of a partition, in capture order (partition modulo shards).
  std::uint32_t Partitions = 0;
  // Not null: the run is a stream, and the shards hand their segments to it instead of analysing
  // them alone (Finalize is then not called).
  tShardStream *Stream = nullptr;
};

// The cost of one task of a run: Kind 'R' reading a job, 'D' decoding it, 'A' analysing its
// segments in one shard, 'G' giving the pages of a file before it back, 'F' finalising a shard,
// 'M' merging. Job is the job's number (from 0),
// -1 for the tasks of the end; Shard -1 for tasks of no shard. Items: frames read or decoded,
// segments analysed, connections finalised or merged.
struct tTaskRecord {
  char Kind = ' ';
  std::int64_t Job = -1;
  std::int32_t Shard = -1;
  std::int64_t CpuNs = 0;
  std::int64_t Items = 0;
};

class tShardedAnalysis {
public:
  // A part of a file spans kJobBytes of it; a job of copied frames ends after kJobFrames frames or
  // kJobBytes of frames, whichever comes first. Either is a task of a millisecond or so.
  static constexpr std::size_t kJobFrames = 4096;
  static constexpr std::int64_t kJobBytes = std::int64_t{1} << 20;
  // What a run holds beyond its connections is bounded whatever the number of threads. A shard
  // costs its engine's tables and the first chunks of its stores (a few MiB once it has a
  // connection); a job in flight its MiB of frames and their segments (about 2.5 MiB). Two jobs
  // per worker and two more keep every worker busy while the shards take the oldest; past 16
  // workers a job is still shared by every shard, so the shards find work in the jobs there are.
  static constexpr std::int32_t kMostShards = 64;
  static constexpr std::int32_t kMostJobsInFlight = 34;
  // The shards and the jobs in flight of a run on Threads threads.
  static std::int32_t ShardsFor(std::int32_t Threads);
  static std::int32_t JobsInFlightFor(std::int32_t Threads);

  // Threads 1: one shard, everything on the calling thread. More: that many worker threads and
  // ShardsFor(Threads) shards, the reading on the calling thread beside them.
  // Every shard's engine is made from Options.
  tShardedAnalysis(std::int32_t Threads, const tAnalysisOptions &Options, tShardHooks Hooks = {});
  ~tShardedAnalysis();
  tShardedAnalysis(const tShardedAnalysis &) = delete;
  tShardedAnalysis &operator=(const tShardedAnalysis &) = delete;

  std::int32_t Threads() const { return priv_Threads; }
  std::int32_t ShardCount() const { return static_cast<std::int32_t>(priv_Shards.size()); }
  // The most jobs that were in flight at once in pass 1 (0 on one thread).
  std::size_t PeakJobsInFlight() const { return priv_PeakJobs; }

  // Pass 1: reads every file of FileList that exists, in order, and analyses its segments:
  // "Investigating file" on err before each file unless Quiet, the loaders' error lines, and a
  // progress line on Progress (when not null) for large files, all in the order of a run on one
  // thread. Totals receives the files read, the frames and the files that could not be read to
  // their end. An error of the analysis propagates once every thread has stopped.
  // OnlyFile, when not 0, is the number (from 1) of the only file of FileList to read.
  void AnalyseFiles(const std::vector<std::string> &FileList, bool Quiet, std::ostream &err, std::ostream *Progress,
                    tRunTotals &Totals, std::int32_t OnlyFile = 0);
  // Pass 1 over a source of frames that is not a file (a live capture), named Name in the totals
  // and as file 1 of the run: "Capturing on NAME" on err first unless Quiet; otherwise as
  // AnalyseFiles.
  void AnalyseSource(const std::string &Name, const tFrameSourceReader &Source, bool Quiet, std::ostream &err,
                     tRunTotals &Totals);
  // A stream on a live capture that has been quiet: moves capture time on by ElapsedNs (on the
  // reading thread, from the source's calls during AnalyseSource; after the frames it handed on).
  void AdvanceClock(std::int64_t ElapsedNs);
  // Ends pass 1: finalises every connection (the shards in parallel) and numbers the connections
  // of all shards in the order of their first segment.
  void Finalize();

  std::int32_t FlowCount() const;
  // The connection with number Index (from 1) in the merged order, or nullptr.
  const tTCPFlow *GetFlow(std::int32_t Index) const;
  // The retransmission results of every connection, or nullptr when they are not followed.
  const tRetransmissionCounts *Retransmissions() const;
  // The shard a connection of this run was analysed in (-1 when it is none of this run's).
  std::int32_t ShardOfFlow(const tTCPFlow &Flow) const;
  tConversationTCPChecker &Shard(std::int32_t Index) { return *priv_Shards[static_cast<std::size_t>(Index)].Engine; }

  // Pass 2, after Finalize: reads the files of FileList again and hands every segment of one of
  // Flows to Observer, in capture order (a progress line on Progress when not null; the errors of
  // the reading were reported by pass 1 and are not repeated).
  void ReadAgain(const std::vector<std::string> &FileList, const std::vector<const tTCPFlow *> &Flows,
                 const tConversationTCPChecker::tSegmentObserver &Observer, std::ostream *Progress);

  // Records the cost of every task of pass 1 and the finalisation into Log (nullptr: none).
  void SetTaskLog(std::vector<tTaskRecord> *Log) { priv_TaskLog = Log; }

private:
  // Pass 1 with Read, which hands the frames of the run's sources to the consumer it is given and
  // counts them in the totals it is given: on one shard through a decoder that analyses every
  // batch of segments at once, on more through the scheduler of jobs.
  using tReadSources = std::function<void(tFrameConsumer &Consumer, tRunTotals &Totals)>;
  void AnalyseFrom(const tReadSources &Read, tRunTotals &Totals);
  struct tShard {
    std::unique_ptr<tConversationTCPChecker> Engine;
    // Per connection of the shard (by its number in the shard), the position of the segment that
    // created it: job number << 32 | place of the segment in the job's decoded segments.
    std::vector<std::uint64_t> Creation;
  };
  class tScheduler;
  class tShardRetransmissions;

  void Record(const tTaskRecord &Task);

  std::int32_t priv_Threads = 1;
  tShardHooks priv_Hooks;
  std::vector<tShard> priv_Shards;
  // The merged order, with several shards: shard << 32 | the connection's number in its shard.
  std::vector<std::uint64_t> priv_Order;
  std::unique_ptr<tShardRetransmissions> priv_Retransmissions;
  std::vector<tTaskRecord> *priv_TaskLog = nullptr;
  tScheduler *priv_Scheduler = nullptr; // during pass 1 on several threads
  std::mutex priv_TaskLogMutex;
  std::size_t priv_PeakJobs = 0; // written by the reading under the scheduler's lock
};
