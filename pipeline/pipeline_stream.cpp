// The analysis of a stream: connections concluded as they end.
#include "pipeline/pipeline_stream.h"

#include "analysis/class_retransmissions.h"
#include "base/base_exceptions.h"
#include "loader/class_captureinput.h"
#include "storage/class_tcpconversation_manager.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <limits>
#include <ostream>
#include <thread>
#include <utility>

namespace {

// While the workers write the stream's lines, the reading thread writes on the error stream; that
// must not flush the stream it is tied to (standard error is tied to standard output), which the
// workers write at the same time. What the tied stream holds is flushed first, in order.
class tUntied {
public:
  explicit tUntied(std::ostream *Stream)
      : priv_Stream(Stream), priv_Tie(Stream != nullptr ? Stream->tie(nullptr) : nullptr) {
    if (priv_Tie != nullptr) priv_Tie->flush();
  }
  ~tUntied() {
    if (priv_Stream != nullptr) priv_Stream->tie(priv_Tie);
  }
  tUntied(const tUntied &) = delete;
  tUntied &operator=(const tUntied &) = delete;

private:
  std::ostream *priv_Stream;
  std::ostream *priv_Tie;
};

tShardHooks StreamHooks(tShardStream *Stream) {
  tShardHooks hooks;
  hooks.Stream = Stream;
  return hooks;
}

} // namespace

// --- The lists of one engine ----------------------------------------------------------------------

tStreamLists::tStreamLists(tConversationTCPChecker &Engine, const tStreamTimes &Times, tConclude Conclude)
    : priv_Engine(Engine), priv_Times(Times), priv_Conclude(std::move(Conclude)) {}

std::size_t tStreamLists::OpenLists() const { return priv_Engine.FlowManager().OpenListCount(); }

std::size_t tStreamLists::FlowPlaces() const { return priv_Engine.FlowManager().Store().FlowCount(); }

std::int64_t tStreamLists::DeadlineOf(const tTCPFlowList &List, const tListTimes &Times) const {
  return StreamTimeAfter(Times.LastNs, List.Last().Closed() ? priv_Times.CloseDelayNs : priv_Times.IdleTimeoutNs);
}

void tStreamLists::Queue(tTCPFlowList &List, tListTimes &Times, std::int64_t DeadlineNs) {
  Times.QueuedNs = DeadlineNs;
  const tTCPFlowStore &store = priv_Engine.FlowManager().Store();
  priv_Due.push({DeadlineNs, store.CreationNumber(List.First()), List.No(), Times.Generation});
}

void tStreamLists::Take(const tTCPSegment &Segment, std::int64_t NowNs) {
  Advance(NowNs);
  priv_Engine.AddSegment(Segment);
  tTCPFlowList *list = priv_Engine.ListOf(Segment);
  if (list == nullptr) return;
  if (list->No() > priv_Lists.size()) priv_Lists.resize(list->No());
  tListTimes &times = priv_Lists[list->No() - 1];
  times.LastNs = priv_Now;
  if (times.QueuedNs < 0) {
    // A list new to the stream (its number may have been another's).
    times.Generation = ++priv_Generations;
    Queue(*list, times, DeadlineOf(*list, times));
    return;
  }
  // A list queued for later than it now ends (it has just closed) is queued again for then; a
  // deadline that moved later is found when the earlier one comes due.
  if (const std::int64_t deadline = DeadlineOf(*list, times); deadline < times.QueuedNs) Queue(*list, times, deadline);
}

void tStreamLists::Advance(std::int64_t NowNs) {
  if (NowNs <= priv_Now) return;
  priv_Now = NowNs;
  tTCPConversationManager &manager = priv_Engine.FlowManager();
  // A list may be queued for earlier than it ends (it had segments since): it is then queued
  // again for when it ends, or, if that has passed too, concluded. What has ended is concluded in
  // the order of the times the lists ended, whenever their queued times came due, so that the
  // order does not depend on the times the stream was moved to in between.
  priv_Ready.clear();
  while (!priv_Due.empty() && priv_Due.top().DeadlineNs <= priv_Now) {
    const tDue due = priv_Due.top();
    priv_Due.pop();
    tListTimes &times = priv_Lists[due.ListNo - 1];
    if (times.Generation != due.Generation || times.QueuedNs != due.DeadlineNs) continue; // superseded
    tTCPFlowList &list = manager.FlowList(static_cast<std::int32_t>(due.ListNo));
    const std::int64_t deadline = DeadlineOf(list, times);
    if (deadline > priv_Now) {
      Queue(list, times, deadline);
      continue;
    }
    priv_Ready.push_back({deadline, due.Number, due.ListNo, due.Generation});
  }
  std::sort(priv_Ready.begin(), priv_Ready.end(), [](const tDue &a, const tDue &b) { return b > a; });
  for (const tDue &due : priv_Ready) Conclude(manager.FlowList(static_cast<std::int32_t>(due.ListNo)), due.DeadlineNs);
}

void tStreamLists::Conclude(tTCPFlowList &List, std::int64_t DeadlineNs) {
  tListTimes &times = priv_Lists[List.No() - 1];
  times.QueuedNs = -1;
  times.Generation = 0;
  priv_Conclude(List, DeadlineNs);
}

void tStreamLists::ConcludeAll() {
  tTCPConversationManager &manager = priv_Engine.FlowManager();
  std::vector<std::pair<std::int64_t, std::uint32_t>> open;
  for (std::uint32_t no = 1; no <= priv_Lists.size(); ++no)
    if (priv_Lists[no - 1].QueuedNs >= 0)
      open.emplace_back(manager.Store().CreationNumber(manager.FlowList(static_cast<std::int32_t>(no)).First()), no);
  std::sort(open.begin(), open.end());
  for (const auto &[number, no] : open) {
    tTCPFlowList &list = manager.FlowList(static_cast<std::int32_t>(no));
    Conclude(list, priv_Lists[no - 1].QueuedNs);
  }
  priv_Due = {};
}

// --- A stream on the calling thread ----------------------------------------------------------------

tStreamAnalysis::tStreamAnalysis(const tAnalysisOptions &Options, const tStreamTimes &Times, tConcluded Concluded)
    : priv_Engine(Options), priv_Handed(std::move(Concluded)),
      priv_Lists(priv_Engine, Times, [this](tTCPFlowList &List, std::int64_t) {
        const tTCPFlowStore &store = priv_Engine.FlowManager().Store();
        const tRetransmissionCounts *counts = priv_Engine.Retransmissions();
        priv_Engine.ConcludeList(List, [&](const tTCPFlow &Flow) {
          ++priv_Concluded;
          priv_Handed(store.CreationNumber(Flow), Flow, counts);
        });
      }) {
  priv_Engine.FlowManager().Store().KeepCreationNumbers();
  priv_Engine.PrepareNextPass();
}

tStreamAnalysis::~tStreamAnalysis() = default;

void tStreamAnalysis::TakeBatch(std::vector<tTCPSegment> &Batch) {
  for (std::size_t i = 0; i < Batch.size(); ++i) {
    const tTCPSegment &segment = Batch[i];
    const std::int64_t clock = StreamClockNs(segment.FrameTimestamp);
    if (!priv_Started) {
      priv_Started = true;
      priv_Origin = clock;
    }
    // Time runs on with the frames; one earlier than the newest moves nothing back.
    priv_LastFile = segment.FrameLocation.FileIndex;
    priv_LastFrame = segment.FrameLocation.FileFrameIndex;
    AdvanceAt(StreamTimeNs(priv_Origin, clock), priv_LastFile, priv_LastFrame);
    if (i + kPrefetchDistance < Batch.size()) priv_Engine.Prefetch(Batch[i + kPrefetchDistance]);
    priv_Lists.Take(segment, priv_Lists.Now());
  }
  Batch.clear();
}

void tStreamAnalysis::AdvanceAt(std::int64_t NowNs, std::int32_t FileIndex, std::int64_t FrameIndex) {
  if (NowNs <= priv_Lists.Now()) return;
  priv_Lists.Advance(NowNs);
  if (priv_TickEveryNs > 0 && NowNs >= priv_NextTickNs) {
    priv_NextTickNs = StreamTimeAfter(NowNs / priv_TickEveryNs * priv_TickEveryNs, priv_TickEveryNs);
    priv_Tick({NowNs, FileIndex, priv_EarlierFrames + FrameIndex});
  }
}

void tStreamAnalysis::Advance(std::int64_t NowNs) { AdvanceAt(NowNs, priv_LastFile, priv_LastFrame); }

void tStreamAnalysis::AdvanceBy(std::int64_t ElapsedNs) {
  if (Now() >= 0 && ElapsedNs > 0) Advance(StreamTimeAfter(Now(), ElapsedNs));
}

void tStreamAnalysis::SetTick(std::int64_t EveryNs, tStreamTick Tick) {
  priv_TickEveryNs = EveryNs;
  priv_NextTickNs = EveryNs;
  priv_Tick = std::move(Tick);
}

void tStreamAnalysis::Finish() { priv_Lists.ConcludeAll(); }

void tStreamAnalysis::AnalyseFiles(const std::vector<std::string> &FileList, bool Quiet, std::ostream &err,
                                   std::ostream *Progress, tRunTotals &Totals) {
  std::vector<tTCPSegment> batch;
  batch.reserve(kSegmentBatchSize);
  for (std::size_t i = 0; i < FileList.size(); ++i) {
    const std::string &name = FileList[i];
    if (name != kStandardInputName && !CaptureFileExists(name)) continue;
    Totals.Files.push_back(name);
    if (!Quiet) err << "Investigating file \"" << name << "\"" << '\n';
    priv_EarlierFrames = Totals.Frames;
    if (!ReadFileSegmentsWithProgress(
            name, static_cast<std::int32_t>(i + 1), err, Progress, Totals, batch,
            [this](std::vector<tTCPSegment> &Full, const std::shared_ptr<const void> &) { TakeBatch(Full); }))
      ++Totals.IncompleteFiles;
  }
  priv_EarlierFrames = Totals.Frames;
}

void tStreamAnalysis::AnalyseSource(const std::string &Name, const tFrameSourceReader &Source, bool Quiet,
                                    std::ostream &err, tRunTotals &Totals) {
  Totals.Files.push_back(Name);
  if (!Quiet) err << "Capturing on " << Name << '\n';
  std::vector<tTCPSegment> batch;
  batch.reserve(kSegmentBatchSize);
  const tSegmentBatchSink sink = [this](std::vector<tTCPSegment> &Full, const std::shared_ptr<const void> &) {
    TakeBatch(Full);
  };
  const std::unique_ptr<tFrameConsumer> decoder = MakeSegmentDecoder(batch, sink);
  tFileReading reading;
  priv_EarlierFrames = Totals.Frames;
  const bool complete = Source(*decoder, reading);
  if (!complete) ++Totals.IncompleteFiles;
  Totals.Frames += reading.Frames;
  Totals.NotTaken.Add(reading.NotTaken);
}

// --- A stream on several threads ---------------------------------------------------------------

struct tShardedStream::tShard {
  tShard(tConversationTCPChecker &Engine, const tStreamTimes &Times, tStreamLists::tConclude Conclude)
      : Engine(Engine), Lists(Engine, Times, std::move(Conclude)) {}
  tConversationTCPChecker &Engine;
  tStreamLists Lists;
  tShardJob Current;            // on the shard's thread
  std::deque<tShardJob> Ended;  // under the stream's mutex
};

tShardedStream::tShardedStream(std::int32_t Threads, const tAnalysisOptions &Options, const tStreamTimes &Times,
                               tPrepare Prepare, tHand Hand)
    : priv_Times(Times), priv_Prepare(std::move(Prepare)), priv_Hand(std::move(Hand)),
      priv_Run(Threads, Options, StreamHooks(this)) {
  for (std::int32_t s = 0; s < priv_Run.ShardCount(); ++s) {
    tConversationTCPChecker &engine = priv_Run.Shard(s);
    engine.FlowManager().Store().KeepCreationNumbers();
    // A list the shard concludes is kept, with the records of its connections, until the job
    // ends for every shard.
    auto shard = std::make_unique<tShard>(engine, priv_Times, [this, s](tTCPFlowList &List, std::int64_t DeadlineNs) {
      tShard &self = *priv_Shards[static_cast<std::size_t>(s)];
      const tTCPFlowStore &store = self.Engine.FlowManager().Store();
      const tRetransmissionCounts *counts = self.Engine.Retransmissions();
      tConcludedList concluded;
      concluded.DeadlineNs = DeadlineNs;
      concluded.Shard = s;
      concluded.FirstLocal = store.CreationNumber(List.First());
      self.Engine.ConcludeList(List, [&](const tTCPFlow &Flow) {
        concluded.Flows.emplace_back(store.CreationNumber(Flow), priv_Prepare(Flow, counts));
      });
      self.Current.Concluded.push_back(std::move(concluded));
    });
    priv_Shards.push_back(std::move(shard));
  }
}

tShardedStream::~tShardedStream() = default;

std::size_t tShardedStream::OpenLists() const {
  std::size_t n = 0;
  for (const auto &shard : priv_Shards) n += shard->Lists.OpenLists();
  return n;
}

std::size_t tShardedStream::FlowPlaces() const {
  std::size_t n = 0;
  for (const auto &shard : priv_Shards) n += shard->Lists.FlowPlaces();
  return n;
}

void tShardedStream::SetTick(std::int64_t EveryNs, tStreamTick Tick) {
  priv_TickEveryNs = EveryNs;
  priv_Tick = std::move(Tick);
}

void tShardedStream::AnalyseFiles(const std::vector<std::string> &FileList, bool Quiet, std::ostream &err,
                                  std::ostream *Progress, tRunTotals &Totals) {
  {
    const tUntied untiedErr(&err), untiedProgress(Progress != &err ? Progress : nullptr);
    priv_Run.AnalyseFiles(FileList, Quiet, err, Progress, Totals);
  }
  OnReadingThread();
}

void tShardedStream::AnalyseSource(const std::string &Name, const tFrameSourceReader &Source, bool Quiet,
                                   std::ostream &err, tRunTotals &Totals) {
  {
    const tUntied untiedErr(&err);
    priv_Run.AnalyseSource(Name, Source, Quiet, err, Totals);
  }
  OnReadingThread();
}

void tShardedStream::Take(std::int32_t Shard, std::uint64_t, std::uint32_t Place, const tTCPSegment &Segment,
                          std::int64_t NowNs) {
  tShard &shard = *priv_Shards[static_cast<std::size_t>(Shard)];
  const tTCPFlowStore &store = shard.Engine.FlowManager().Store();
  const std::int64_t before = store.FlowsCreated();
  shard.Lists.Take(Segment, NowNs);
  // A segment makes at most a connection or two (a new incarnation), all at its place.
  for (std::int64_t n = before; n < store.FlowsCreated(); ++n) shard.Current.CreatedAt.push_back(Place);
}

void tShardedStream::EndOfJob(std::int32_t Shard, std::uint64_t Job, std::int64_t NowNs) {
  tShard &shard = *priv_Shards[static_cast<std::size_t>(Shard)];
  shard.Lists.Advance(NowNs);
  shard.Current.Job = Job;
  {
    std::lock_guard lock(priv_Mutex);
    shard.Ended.push_back(std::move(shard.Current));
  }
  shard.Current = tShardJob{};
  shard.Current.CreatedBefore = shard.Engine.FlowManager().Store().FlowsCreated();
}

std::uint64_t tShardedStream::KeyOf(std::int32_t Shard, std::int64_t Local) {
  return static_cast<std::uint64_t>(Shard) << 48 | static_cast<std::uint64_t>(Local);
}

std::int64_t tShardedStream::NumberOf(std::int32_t Shard, std::int64_t Local) {
  const auto found = priv_Numbers.find(KeyOf(Shard, Local));
  SEG_ASSERT(found != priv_Numbers.end(), "A concluded connection was never numbered");
  const std::int64_t number = found->second;
  priv_Numbers.erase(found);
  return number;
}

void tShardedStream::HandList(tConcludedList &List) {
  for (auto &[local, record] : List.Flows) {
    const std::int64_t number = NumberOf(List.Shard, local);
    ++priv_Handed;
    priv_Hand(number, *record);
  }
}

void tShardedStream::JobDone(tStreamJobEnd &End) {
  std::vector<tShardJob> jobs;
  jobs.reserve(priv_Shards.size());
  {
    std::lock_guard lock(priv_Mutex);
    for (const auto &shard : priv_Shards) {
      SEG_ASSERT(!shard->Ended.empty() && shard->Ended.front().Job == End.Job, "A job ended out of order");
      jobs.push_back(std::move(shard->Ended.front()));
      shard->Ended.pop_front();
    }
  }
  // The connections made in the job are numbered in the order of the segments that made them
  // (a place is one shard's; the connections made at one place are in the shard's order).
  struct tMade {
    std::uint32_t Place;
    std::int32_t Shard;
    std::int64_t Local;
  };
  std::vector<tMade> made;
  for (std::size_t s = 0; s < jobs.size(); ++s)
    for (std::size_t k = 0; k < jobs[s].CreatedAt.size(); ++k)
      made.push_back({jobs[s].CreatedAt[k], static_cast<std::int32_t>(s),
                      jobs[s].CreatedBefore + 1 + static_cast<std::int64_t>(k)});
  std::sort(made.begin(), made.end(), [](const tMade &a, const tMade &b) {
    return a.Place != b.Place ? a.Place < b.Place : a.Local < b.Local;
  });
  for (const tMade &m : made) priv_Numbers.emplace(KeyOf(m.Shard, m.Local), ++priv_Numbered);
  // What the shards concluded, in the order a run on one thread concludes it: by the time each
  // list ended, then by the number of its first connection; each tick once what ended by the
  // time that passed it is handed on.
  std::vector<tConcludedList *> lists;
  for (tShardJob &job : jobs)
    for (tConcludedList &list : job.Concluded) {
      const auto found = priv_Numbers.find(KeyOf(list.Shard, list.FirstLocal));
      SEG_ASSERT(found != priv_Numbers.end(), "A concluded connection was never numbered");
      list.FirstNumber = found->second;
      lists.push_back(&list);
    }
  std::sort(lists.begin(), lists.end(), [](const tConcludedList *a, const tConcludedList *b) {
    return a->DeadlineNs != b->DeadlineNs ? a->DeadlineNs < b->DeadlineNs : a->FirstNumber < b->FirstNumber;
  });
  std::size_t next = 0;
  for (const tStreamTickPoint &tick : End.Ticks) {
    for (; next < lists.size() && lists[next]->DeadlineNs <= tick.NowNs; ++next) HandList(*lists[next]);
    if (priv_Tick) priv_Tick(tick);
  }
  for (; next < lists.size(); ++next) HandList(*lists[next]);
}

void tShardedStream::Finish() {
  // The shards conclude what is still open side by side; it is handed on in number order.
  const std::size_t workers = std::min<std::size_t>(static_cast<std::size_t>(priv_Run.Threads()), priv_Shards.size());
  std::vector<std::exception_ptr> errors(workers);
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < workers; ++w)
    threads.emplace_back([&, w] {
      try {
        for (std::size_t s = w; s < priv_Shards.size(); s += workers) priv_Shards[s]->Lists.ConcludeAll();
      } catch (...) {
        errors[w] = std::current_exception();
      }
    });
  for (std::thread &t : threads) t.join();
  for (const std::exception_ptr &e : errors)
    if (e) std::rethrow_exception(e);
  std::vector<tConcludedList *> lists;
  for (const auto &shard : priv_Shards)
    for (tConcludedList &list : shard->Current.Concluded) {
      list.FirstNumber = priv_Numbers.at(KeyOf(list.Shard, list.FirstLocal));
      lists.push_back(&list);
    }
  std::sort(lists.begin(), lists.end(),
            [](const tConcludedList *a, const tConcludedList *b) { return a->FirstNumber < b->FirstNumber; });
  for (tConcludedList *list : lists) HandList(*list);
  for (const auto &shard : priv_Shards) shard->Current.Concluded.clear();
}
