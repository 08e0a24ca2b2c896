// The analysis of a stream: frames read from files, standard input or interfaces one after the
// other, each connection concluded and handed on as soon as it has ended, and then forgotten, so
// that what a run holds is bounded by the connections open at once, not by those of the whole
// input. A connection (all incarnations of its anchor and 5-tuple) has ended when it has been
// quiet for the close delay after it closed (both sides sent a FIN, or a reset was seen) or for
// the idle timeout while open. The times are capture times, so a file streams exactly as the
// same traffic captured live; a live capture moves capture time on with the clock while no frame
// arrives (Advance). A later segment of a concluded anchor and 5-tuple begins a new connection.
//
// Connections keep the numbers of their creation order; they are handed on in the order they
// end, those ending at one capture time in the order of their numbers, and at the end of the
// input every connection still open, in the order of their numbers.
//
// On several threads (tShardedStream) each shard of the run (pipeline_shards) concludes its own
// connections, at the segments a run on one thread concludes them; once every shard has read a
// job, what they concluded in it is numbered and handed on in that same order, so that the
// stream is the same on any number of threads.
#pragma once

#include "analysis/class_conversationstore_tcpcheck.h"
#include "pipeline/pipeline_reading.h"
#include "pipeline/pipeline_shards.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

class tRetransmissionCounts;

struct tStreamTimes {
  std::int64_t CloseDelayNs = std::int64_t{5} * 1'000'000'000;
  std::int64_t IdleTimeoutNs = std::int64_t{300} * 1'000'000'000;
};

// Where capture time passed a tick of --summary-every: the time reached, the number in the run
// of the file of the segment that reached it, and the frames of the run up to that segment's.
using tStreamTick = std::function<void(const tStreamTickPoint &At)>;

// The lists of connections of one engine as a stream: when each has ended, and the conclusion of
// those that have.
class tStreamLists {
public:
  // Conclude gets each list that has ended and the capture time it ended at; it concludes the
  // list with the engine (ConcludeList), which forgets it.
  using tConclude = std::function<void(tTCPFlowList &List, std::int64_t DeadlineNs)>;
  tStreamLists(tConversationTCPChecker &Engine, const tStreamTimes &Times, tConclude Conclude);
  // Moves capture time on to NowNs (one earlier than the time reached moves nothing back) and
  // concludes the lists that have ended by then, in the order of the times they ended (their
  // last segment's time and the delay), those ending at one time in the order of the numbers of
  // their first connections.
  void Advance(std::int64_t NowNs);
  // Advance to NowNs, then the analysis of Segment at that time.
  void Take(const tTCPSegment &Segment, std::int64_t NowNs);
  // Concludes every list still open, in the order of the numbers of their first connections.
  void ConcludeAll();
  std::int64_t Now() const { return priv_Now; }
  std::size_t OpenLists() const;
  std::size_t FlowPlaces() const;

private:
  struct tDue {
    std::int64_t DeadlineNs;
    std::int64_t Number; // of the list's first incarnation: ties are concluded in number order
    std::uint32_t ListNo;
    std::uint64_t Generation;
    bool operator>(const tDue &o) const {
      return DeadlineNs != o.DeadlineNs ? DeadlineNs > o.DeadlineNs : Number > o.Number;
    }
  };
  // What is kept of each list (by list number): when it last had a segment, the list it is (a
  // released number is taken again by another list), and the deadline it is queued for.
  struct tListTimes {
    std::int64_t LastNs = 0;
    std::int64_t QueuedNs = -1;
    std::uint64_t Generation = 0;
  };
  void Conclude(tTCPFlowList &List, std::int64_t DeadlineNs);
  // When List has ended: its last segment's time and the close delay or the idle timeout.
  std::int64_t DeadlineOf(const tTCPFlowList &List, const tListTimes &Times) const;
  void Queue(tTCPFlowList &List, tListTimes &Times, std::int64_t DeadlineNs);

  tConversationTCPChecker &priv_Engine;
  tStreamTimes priv_Times;
  tConclude priv_Conclude;
  std::vector<tListTimes> priv_Lists;
  std::uint64_t priv_Generations = 0;
  std::priority_queue<tDue, std::vector<tDue>, std::greater<tDue>> priv_Due;
  std::vector<tDue> priv_Ready; // the lists an Advance concludes
  std::int64_t priv_Now = -1;
};

// A stream on the calling thread.
class tStreamAnalysis {
public:
  // Concluded gets each connection as it is concluded: its number (creation order, from 1), its
  // flow (valid during the call) and the retransmission counts (null when not followed).
  using tConcluded =
      std::function<void(std::int64_t Number, const tTCPFlow &Flow, const tRetransmissionCounts *Counts)>;
  tStreamAnalysis(const tAnalysisOptions &Options, const tStreamTimes &Times, tConcluded Concluded);
  ~tStreamAnalysis();
  tStreamAnalysis(const tStreamAnalysis &) = delete;
  tStreamAnalysis &operator=(const tStreamAnalysis &) = delete;

  // Reads every file of FileList that exists (as tShardedAnalysis::AnalyseFiles reads them, on
  // this thread), concluding connections as they end.
  void AnalyseFiles(const std::vector<std::string> &FileList, bool Quiet, std::ostream &err, std::ostream *Progress,
                    tRunTotals &Totals);
  // The same for a source that is not a file (a live capture), as tShardedAnalysis::AnalyseSource.
  void AnalyseSource(const std::string &Name, const tFrameSourceReader &Source, bool Quiet, std::ostream &err,
                     tRunTotals &Totals);
  // Moves capture time on to NowNs (capture time of the first segment plus the time elapsed since,
  // for a live capture that has been quiet): concludes what has ended by then.
  void Advance(std::int64_t NowNs);
  // Moves capture time on by ElapsedNs (>= 0), as Advance; the time stops at the largest value.
  void AdvanceBy(std::int64_t ElapsedNs);
  // The capture time reached, in nanoseconds from the first segment (-1 before it).
  std::int64_t Now() const { return priv_Lists.Now(); }
  // Concludes every connection still open, in the order of their numbers.
  void Finish();
  // Calls Tick whenever capture time passes a multiple of EveryNs, after what ended by then was
  // concluded.
  void SetTick(std::int64_t EveryNs, tStreamTick Tick);

  std::int64_t ConnectionsConcluded() const { return priv_Concluded; }
  // Connection lists held now, and the places for connections the engine has made (the most
  // connections it held at once).
  std::size_t OpenLists() const { return priv_Lists.OpenLists(); }
  std::size_t FlowPlaces() const { return priv_Lists.FlowPlaces(); }

  // The sink of segment batches the readers hand their segments to.
  void TakeBatch(std::vector<tTCPSegment> &Batch);

private:
  // Advance, with the segment that moves the time on (for the tick).
  void AdvanceAt(std::int64_t NowNs, std::int32_t FileIndex, std::int64_t FrameIndex);

  tConversationTCPChecker priv_Engine;
  tConcluded priv_Handed;
  tStreamLists priv_Lists;
  bool priv_Started = false;
  std::int64_t priv_Origin = 0;
  std::int64_t priv_Concluded = 0;
  std::int64_t priv_TickEveryNs = 0, priv_NextTickNs = 0;
  tStreamTick priv_Tick;
  // The frames of the files read before the one being read, and where the last segment was.
  std::int64_t priv_EarlierFrames = 0;
  std::int32_t priv_LastFile = 0;
  std::int64_t priv_LastFrame = 0;
};

// What a stream on several threads keeps of a concluded connection until it is handed on (its
// number is known once every shard has read as far): made from the flow, on the shard's thread.
struct tConcludedRecord {
  virtual ~tConcludedRecord() = default;
};

// A stream on the shards of a run on several threads.
class tShardedStream final : public tShardStream {
public:
  // Prepare makes, on a shard's thread, the record of a concluded connection from its flow (valid
  // during the call) and retransmission counts (null when not followed); Hand gets, one at a
  // time, each connection's number and record, in the stream's order.
  using tPrepare =
      std::function<std::unique_ptr<tConcludedRecord>(const tTCPFlow &Flow, const tRetransmissionCounts *Counts)>;
  using tHand = std::function<void(std::int64_t Number, tConcludedRecord &Record)>;
  tShardedStream(std::int32_t Threads, const tAnalysisOptions &Options, const tStreamTimes &Times, tPrepare Prepare,
                 tHand Hand);
  ~tShardedStream() override;
  tShardedStream(const tShardedStream &) = delete;
  tShardedStream &operator=(const tShardedStream &) = delete;

  // As tStreamAnalysis.
  void AnalyseFiles(const std::vector<std::string> &FileList, bool Quiet, std::ostream &err, std::ostream *Progress,
                    tRunTotals &Totals);
  void AnalyseSource(const std::string &Name, const tFrameSourceReader &Source, bool Quiet, std::ostream &err,
                     tRunTotals &Totals);
  void Finish();
  void SetTick(std::int64_t EveryNs, tStreamTick Tick);
  // Task runs on the reading thread after each job it hands over, and once the reading is over
  // (to write on the error stream what the workers left for it).
  void SetReaderTask(std::function<void()> Task) { priv_ReaderTask = std::move(Task); }
  void OnReadingThread() override {
    if (priv_ReaderTask) priv_ReaderTask();
  }
  // As tStreamAnalysis::AdvanceBy, on the reading thread during AnalyseSource.
  void AdvanceBy(std::int64_t ElapsedNs) { priv_Run.AdvanceClock(ElapsedNs); }
  std::int64_t ConnectionsConcluded() const { return priv_Handed; }
  std::size_t OpenLists() const;
  std::size_t FlowPlaces() const;

  // tShardStream
  void Take(std::int32_t Shard, std::uint64_t Job, std::uint32_t Place, const tTCPSegment &Segment,
            std::int64_t NowNs) override;
  void EndOfJob(std::int32_t Shard, std::uint64_t Job, std::int64_t NowNs) override;
  void JobDone(tStreamJobEnd &End) override;
  std::int64_t TickEveryNs() const override { return priv_TickEveryNs; }

private:
  // A list a shard concluded, with the records of its connections (by their numbers in the shard).
  struct tConcludedList {
    std::int64_t DeadlineNs = 0;
    std::int64_t FirstLocal = 0;
    std::int64_t FirstNumber = 0; // once known
    std::int32_t Shard = 0;
    std::vector<std::pair<std::int64_t, std::unique_ptr<tConcludedRecord>>> Flows;
  };
  // What a shard did in one job: the connections it made (their places in the job, in the order
  // of their numbers in the shard, the first being CreatedBefore + 1) and the lists it concluded.
  struct tShardJob {
    std::uint64_t Job = 0;
    std::int64_t CreatedBefore = 0;
    std::vector<std::uint32_t> CreatedAt;
    std::vector<tConcludedList> Concluded;
  };
  struct tShard;
  // The key of a shard's connection (by its number in the shard) among priv_Numbers.
  static std::uint64_t KeyOf(std::int32_t Shard, std::int64_t Local);
  // The run's number of a shard's connection; forgets it.
  std::int64_t NumberOf(std::int32_t Shard, std::int64_t Local);
  void HandList(tConcludedList &List);

  tStreamTimes priv_Times;
  tPrepare priv_Prepare;
  tHand priv_Hand;
  tShardedAnalysis priv_Run;
  std::vector<std::unique_ptr<tShard>> priv_Shards;
  std::mutex priv_Mutex; // guards the shards' ended jobs
  // Handing on (one thread at a time): the numbers of the connections made and not yet handed,
  // by KeyOf.
  std::unordered_map<std::uint64_t, std::int64_t> priv_Numbers;
  std::int64_t priv_Numbered = 0;
  std::int64_t priv_Handed = 0;
  std::int64_t priv_TickEveryNs = 0;
  tStreamTick priv_Tick;
  std::function<void()> priv_ReaderTask;
};
