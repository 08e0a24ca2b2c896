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
#pragma once

#include "analysis/class_conversationstore_tcpcheck.h"
#include "pipeline/pipeline_reading.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <queue>
#include <string>
#include <vector>

class tRetransmissionCounts;

struct tStreamTimes {
  std::int64_t CloseDelayNs = std::int64_t{5} * 1'000'000'000;
  std::int64_t IdleTimeoutNs = std::int64_t{300} * 1'000'000'000;
};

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
  std::int64_t Now() const { return priv_Now; }
  // Concludes every connection still open, in the order of their numbers.
  void Finish();
  // Calls Tick whenever capture time passes a multiple of EveryNs (after what ended by then was
  // concluded), with the totals of the reading so far: the files begun and their frames read.
  using tTick = std::function<void(const tRunTotals &SoFar)>;
  void SetTick(std::int64_t EveryNs, tTick Tick);

  std::int64_t ConnectionsConcluded() const { return priv_Concluded; }
  // Connection lists held now, and the places for connections the engine has made (the most
  // connections it held at once).
  std::size_t OpenLists() const;
  std::size_t FlowPlaces() const;

  // The sink of segment batches the readers hand their segments to.
  void TakeBatch(std::vector<tTCPSegment> &Batch);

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
  // What the stream keeps of each list (by list number): when it last had a segment, the list it
  // is (a released number is taken again by another list), and the deadline it is queued for.
  struct tListTimes {
    std::int64_t LastNs = 0;
    std::int64_t QueuedNs = -1;
    std::uint64_t Generation = 0;
  };
  void Conclude(tTCPFlowList &List);
  // When List has ended: its last segment's time and the close delay or the idle timeout.
  std::int64_t DeadlineOf(const tTCPFlowList &List, const tListTimes &Times) const;
  void Queue(tTCPFlowList &List, tListTimes &Times, std::int64_t DeadlineNs);

  tConversationTCPChecker priv_Engine;
  tStreamTimes priv_Times;
  tConcluded priv_Handed;
  std::vector<tListTimes> priv_Lists;
  std::uint64_t priv_Generations = 0;
  std::priority_queue<tDue, std::vector<tDue>, std::greater<tDue>> priv_Due;
  bool priv_Started = false;
  tFrameTimeStamp priv_Origin;
  std::int64_t priv_Now = -1;
  std::int64_t priv_Concluded = 0;
  std::int64_t priv_TickEveryNs = 0, priv_NextTickNs = 0;
  tTick priv_Tick;
  // The totals of the reading so far (the run's, and the frames of the file being read).
  const tRunTotals *priv_Totals = nullptr;
  std::int64_t priv_FramesInFile = 0;
};
