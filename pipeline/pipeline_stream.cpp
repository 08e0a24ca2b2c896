// The analysis of a stream: connections concluded as they end.
#include "pipeline/pipeline_stream.h"

#include "loader/class_captureinput.h"
#include "analysis/class_retransmissions.h"
#include "storage/class_tcpconversation_manager.h"

#include <algorithm>
#include <limits>
#include <ostream>
#include <utility>

tStreamAnalysis::tStreamAnalysis(const tAnalysisOptions &Options, const tStreamTimes &Times, tConcluded Concluded)
    : priv_Engine(Options), priv_Times(Times), priv_Handed(std::move(Concluded)) {
  priv_Engine.FlowManager().Store().KeepCreationNumbers();
  priv_Engine.PrepareNextPass();
}

tStreamAnalysis::~tStreamAnalysis() = default;

namespace {

// A + B for B >= 0, held at the largest value: times read from a damaged capture lie up to 292
// years (the largest span in nanoseconds) from the first, and a delay added to that must not wrap.
std::int64_t SaturatingAdd(std::int64_t A, std::int64_t B) {
  return A > std::numeric_limits<std::int64_t>::max() - B ? std::numeric_limits<std::int64_t>::max() : A + B;
}

} // namespace

std::size_t tStreamAnalysis::OpenLists() const { return priv_Engine.FlowManager().OpenListCount(); }

std::size_t tStreamAnalysis::FlowPlaces() const { return priv_Engine.FlowManager().Store().FlowCount(); }

std::int64_t tStreamAnalysis::DeadlineOf(const tTCPFlowList &List, const tListTimes &Times) const {
  return SaturatingAdd(Times.LastNs, List.Last().Closed() ? priv_Times.CloseDelayNs : priv_Times.IdleTimeoutNs);
}

void tStreamAnalysis::Queue(tTCPFlowList &List, tListTimes &Times, std::int64_t DeadlineNs) {
  Times.QueuedNs = DeadlineNs;
  const tTCPFlowStore &store = priv_Engine.FlowManager().Store();
  priv_Due.push({DeadlineNs, store.CreationNumber(List.First()), List.No(), Times.Generation});
}

void tStreamAnalysis::TakeBatch(std::vector<tTCPSegment> &Batch) {
  for (std::size_t i = 0; i < Batch.size(); ++i) {
    const tTCPSegment &segment = Batch[i];
    if (!priv_Started) {
      priv_Started = true;
      priv_Origin = segment.FrameTimestamp;
    }
    // Time runs on with the frames; one earlier than the newest moves nothing back.
    const std::int64_t at = NanoSecondsBetween(priv_Origin, segment.FrameTimestamp);
    Advance(at);
    if (i + kPrefetchDistance < Batch.size()) priv_Engine.Prefetch(Batch[i + kPrefetchDistance]);
    priv_Engine.AddSegment(segment);
    tTCPFlowList *list = priv_Engine.ListOf(segment);
    if (list == nullptr) continue;
    if (list->No() > priv_Lists.size()) priv_Lists.resize(list->No());
    tListTimes &times = priv_Lists[list->No() - 1];
    if (times.QueuedNs < 0) {
      // A list new to the stream (its number may have been another's).
      times.Generation = ++priv_Generations;
      times.LastNs = std::max(at, priv_Now);
      Queue(*list, times, DeadlineOf(*list, times));
      continue;
    }
    times.LastNs = std::max(at, priv_Now);
    // A list queued for later than it now ends (it has just closed) is queued again for then; a
    // deadline that moved later is found when the earlier one comes due.
    if (const std::int64_t deadline = DeadlineOf(*list, times); deadline < times.QueuedNs) Queue(*list, times, deadline);
  }
  Batch.clear();
}

void tStreamAnalysis::Advance(std::int64_t NowNs) {
  if (NowNs <= priv_Now) return;
  priv_Now = NowNs;
  tTCPConversationManager &manager = priv_Engine.FlowManager();
  while (!priv_Due.empty() && priv_Due.top().DeadlineNs <= priv_Now) {
    const tDue due = priv_Due.top();
    priv_Due.pop();
    tListTimes &times = priv_Lists[due.ListNo - 1];
    if (times.Generation != due.Generation || times.QueuedNs != due.DeadlineNs) continue; // superseded
    tTCPFlowList &list = manager.FlowList(static_cast<std::int32_t>(due.ListNo));
    if (const std::int64_t deadline = DeadlineOf(list, times); deadline > priv_Now) {
      Queue(list, times, deadline);
      continue;
    }
    Conclude(list);
  }
  if (priv_TickEveryNs > 0 && priv_Now >= priv_NextTickNs) {
    priv_NextTickNs = SaturatingAdd(priv_Now / priv_TickEveryNs * priv_TickEveryNs, priv_TickEveryNs);
    tRunTotals soFar = priv_Totals != nullptr ? *priv_Totals : tRunTotals{};
    soFar.Frames += priv_FramesInFile;
    priv_Tick(soFar);
  }
}

void tStreamAnalysis::AdvanceBy(std::int64_t ElapsedNs) {
  if (priv_Now >= 0 && ElapsedNs > 0) Advance(SaturatingAdd(priv_Now, ElapsedNs));
}

void tStreamAnalysis::SetTick(std::int64_t EveryNs, tTick Tick) {
  priv_TickEveryNs = EveryNs;
  priv_NextTickNs = EveryNs;
  priv_Tick = std::move(Tick);
}

void tStreamAnalysis::Conclude(tTCPFlowList &List) {
  tListTimes &times = priv_Lists[List.No() - 1];
  times.QueuedNs = -1;
  times.Generation = 0;
  const tTCPFlowStore &store = priv_Engine.FlowManager().Store();
  const tRetransmissionCounts *counts = priv_Engine.Retransmissions();
  priv_Engine.ConcludeList(List, [&](const tTCPFlow &Flow) {
    ++priv_Concluded;
    priv_Handed(store.CreationNumber(Flow), Flow, counts);
  });
}

void tStreamAnalysis::Finish() {
  tTCPConversationManager &manager = priv_Engine.FlowManager();
  std::vector<std::pair<std::int64_t, std::uint32_t>> open;
  for (std::uint32_t no = 1; no <= priv_Lists.size(); ++no)
    if (priv_Lists[no - 1].QueuedNs >= 0)
      open.emplace_back(manager.Store().CreationNumber(manager.FlowList(static_cast<std::int32_t>(no)).First()), no);
  std::sort(open.begin(), open.end());
  for (const auto &[number, no] : open) Conclude(manager.FlowList(static_cast<std::int32_t>(no)));
  priv_Due = {};
}

void tStreamAnalysis::AnalyseFiles(const std::vector<std::string> &FileList, bool Quiet, std::ostream &err,
                                   std::ostream *Progress, tRunTotals &Totals) {
  std::vector<tTCPSegment> batch;
  batch.reserve(kSegmentBatchSize);
  priv_Totals = &Totals;
  for (std::size_t i = 0; i < FileList.size(); ++i) {
    const std::string &name = FileList[i];
    if (name != kStandardInputName && !CaptureFileExists(name)) continue;
    Totals.Files.push_back(name);
    if (!Quiet) err << "Investigating file \"" << name << "\"" << '\n';
    priv_FramesInFile = 0;
    if (!ReadFileSegmentsWithProgress(
            name, static_cast<std::int32_t>(i + 1), err, Progress, Totals, batch,
            [this](std::vector<tTCPSegment> &Full, const std::shared_ptr<const void> &) { TakeBatch(Full); },
            [this](std::int64_t Frames) { priv_FramesInFile = Frames; }))
      ++Totals.IncompleteFiles;
    priv_FramesInFile = 0;
  }
  priv_Totals = nullptr;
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
  priv_Totals = &Totals;
  priv_FramesInFile = 0;
  reading.OnBatch = [this](std::int64_t, std::int64_t, std::int64_t Frames) { priv_FramesInFile = Frames; };
  const bool complete = Source(*decoder, reading);
  priv_Totals = nullptr;
  priv_FramesInFile = 0;
  if (!complete) ++Totals.IncompleteFiles;
  Totals.Frames += reading.Frames;
  Totals.NotTaken.Add(reading.NotTaken);
}
