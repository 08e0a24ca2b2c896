// The merge stage of a run in partitions: the rows of every partition in the order of the
// capture, the summary from the partitions' counts, and the worst connections analysed again.
#include "pipeline/partitions/partition_merge.h"

#include "storage/class_tcpconversation_manager.h"

#include <algorithm>
#include <limits>
#include <map>
#include <ostream>
#include <queue>
#include <unordered_set>
#include <utility>

namespace {

// One row of a row file.
struct tWorkRow {
  tCreation Place;
  std::uint32_t Partition = 0;
  std::string_view Text; // valid while the row is handed over
};

// The rows of every partition in the order of the capture (the place of the segment that created
// each connection).
class tRowMerge {
public:
  tRowMerge(const tPartitionRun &Run, std::uint32_t Flags) {
    const bool keepOpen = MayKeepOpen(Run.Partitions);
    for (std::int32_t k = 1; k <= Run.Partitions; ++k) {
      auto stream = std::make_unique<tStream>();
      stream->File = std::make_unique<tRecordFileReader>(RowFileName(Run.WorkDir, k), kRowFileMagic,
                                                         static_cast<std::uint32_t>(k),
                                                         static_cast<std::uint32_t>(Run.Partitions), Flags, Run.Run);
      if (!keepOpen) stream->File->CloseBetweenBlocks();
      stream->Row.Partition = static_cast<std::uint32_t>(k);
      // Summed without a wrap: the file whose rows pass what a run can number is named.
      constexpr auto kMost = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
      if (stream->File->Records() > kMost - priv_Count)
        stream->File->Reader().Damaged("its rows and those of the partitions before it are more than a run can number");
      priv_Count += stream->File->Records();
      priv_Streams.push_back(std::move(stream));
    }
    for (std::size_t s = 0; s < priv_Streams.size(); ++s)
      if (priv_Streams[s]->Next()) priv_Heads.push({priv_Streams[s]->Row.Place, s});
  }

  std::int32_t Count() const { return static_cast<std::int32_t>(priv_Count); }

  // Hands every row to Take(Number, Row), numbered from 1 in the order of the capture.
  template <class tTake> void ForEach(tTake &&Take) {
    std::int32_t number = 0;
    while (!priv_Heads.empty()) {
      const std::size_t s = priv_Heads.top().second;
      priv_Heads.pop();
      tStream &stream = *priv_Streams[s];
      if (++number > Count()) stream.File->Reader().Damaged("it holds more rows than its header says");
      Take(number, stream.Row);
      if (stream.Next()) priv_Heads.push({stream.Row.Place, s});
    }
  }

private:
  struct tStream {
    std::unique_ptr<tRecordFileReader> File;
    std::uint32_t Left = 0; // rows left in the current block
    tWorkRow Row;
    bool Started = false;
    bool Next() {
      while (Left == 0) {
        if (File->NextBlock()) Left = File->BlockRecords();
        else return false;
        if (Left == 0 && !File->Reader().AtEnd()) File->Reader().Damaged("a block holds more than its records");
      }
      tRecordReader &r = File->Reader();
      const tRowRecord record = ReadRowRecord(r);
      if (Started && !(Row.Place < record.Place)) r.Damaged("its rows are not in the order of the capture");
      Started = true;
      Row.Place = record.Place;
      Row.Text = record.Text;
      if (--Left == 0 && !r.AtEnd()) r.Damaged("a block holds more than its records");
      return true;
    }
  };
  using tHead = std::pair<tCreation, std::size_t>;
  struct tLater {
    bool operator()(const tHead &a, const tHead &b) const { return b.first < a.first; }
  };
  std::vector<std::unique_ptr<tStream>> priv_Streams;
  std::priority_queue<tHead, std::vector<tHead>, tLater> priv_Heads;
  std::uint64_t priv_Count = 0;
};

// The connections a summary or page shows in detail, analysed again from the segments of their
// 4-tuples in the detail files (a connection's analysis depends on nothing else).
class tWorstConnections {
public:
  tWorstConnections(const tPartitionRun &Run, const std::map<std::int32_t, tWorkRow> &Rows)
      : priv_Run(Run), priv_Engine(Run.Options) {
    priv_Engine.PrepareNextPass();
    std::map<tCreation, std::int32_t> numbers;
    for (const auto &[number, row] : Rows) {
      priv_Keys[row.Partition].insert(row.Place.Key);
      numbers.emplace(row.Place, number);
    }
    std::vector<tCreation> created; // per connection of the engine, in its order
    Replay([&](const tTCPSegment &Segment, const tCreation &Place) {
      priv_Engine.AddSegment(Segment);
      NoteCreated(created, static_cast<std::size_t>(priv_Engine.FlowCount()), Segment, Place);
    });
    priv_Engine.PrepareNextPass();
    for (std::size_t i = 0; i < created.size(); ++i) {
      const auto found = numbers.find(created[i]);
      if (found != numbers.end())
        priv_Flows[found->second] = priv_Engine.GetFlowByAbsoluteIndex(static_cast<std::int32_t>(i + 1));
    }
  }

  const tTCPFlow *Flow(std::int32_t Number) const {
    const auto found = priv_Flows.find(Number);
    return found == priv_Flows.end() ? nullptr : found->second;
  }
  const tRetransmissionCounts *Retransmissions() const { return priv_Engine.Retransmissions(); }

  // The second reading, from the same segment files.
  void ReadAgain(const std::vector<const tTCPFlow *> &Flows, const tConversationTCPChecker::tSegmentObserver &Observer) {
    priv_Engine.ObserveSegments(Flows, Observer);
    Replay([&](const tTCPSegment &Segment, const tCreation &) { priv_Engine.AddSegment(Segment); });
    priv_Engine.ObserveSegments({}, nullptr);
  }

private:
  // The segments of the wanted 4-tuples, from the detail files of their partitions.
  template <class tTake> void Replay(tTake &&Take) {
    tTCPSegment segment;
    tSegmentRecordDecoder decoder;
    for (const auto &[partition, keys] : priv_Keys) {
      tRecordFileReader file(DetailFileName(priv_Run.WorkDir, static_cast<std::int32_t>(partition)), kDetailFileMagic,
                             partition, static_cast<std::uint32_t>(priv_Run.Partitions),
                             RowFlags(priv_Run.Plan), priv_Run.Run);
      tCreation last; // (split task, place) increase within the file
      while (file.NextBlock()) {
        decoder.Reset();
        tRecordReader &in = file.Reader();
        for (std::uint32_t i = 0; i < file.BlockRecords(); ++i) {
          const std::uint64_t place = decoder.Read(in, segment, 0);
          const std::uint32_t task = in.U32();
          if (task < 1 || task > static_cast<std::uint32_t>(priv_Run.Tasks())) in.Damaged("a segment names no split task");
          const tCreation here{task, place, 0};
          if (!(last < here)) in.Damaged("its segments are not in the order of the capture");
          last = here;
          segment.FrameLocation.FileIndex = static_cast<std::int32_t>(task);
          SetSegmentLookup(segment);
          const std::uint32_t key = ShardKey(segment);
          if (keys.count(key) != 0) Take(segment, tCreation{task, place, key});
        }
        if (!in.AtEnd()) in.Damaged("a block holds more than its records");
      }
    }
  }

  const tPartitionRun &priv_Run;
  tConversationTCPChecker priv_Engine;
  std::map<std::uint32_t, std::unordered_set<std::uint32_t>> priv_Keys; // per partition
  std::map<std::int32_t, const tTCPFlow *> priv_Flows;                  // by connection number
};

// The number in the run of each connection at Places (sorted, each the place of a row), from the
// partitions' indexes of their row files (Index[k - 1] for partition k): 1 plus the rows of every
// partition of earlier files, plus the rows of the same file before it, read from the blocks of
// that file alone.
std::vector<std::int32_t> NumbersOf(const tPartitionRun &Run, std::uint32_t Flags, const std::vector<tCreation> &Places,
                                    const std::vector<std::vector<tFileRows>> &Index) {
  std::vector<std::int64_t> numbers(Places.size(), 1);
  std::vector<bool> found(Places.size(), false);
  for (std::size_t k = 0; k < Index.size(); ++k) {
    const std::vector<tFileRows> &index = Index[k];
    std::unique_ptr<tRecordFileReader> file;
    std::size_t e = 0;       // the index entry of the file of Places[i], or the one after it
    std::uint64_t before = 0; // rows of the entries before e
    for (std::size_t i = 0; i < Places.size();) {
      const std::uint32_t task = Places[i].File;
      while (e < index.size() && index[e].File < task) before += index[e++].Rows;
      std::size_t end = i; // the places of this file: [i, end)
      while (end < Places.size() && Places[end].File == task) ++end;
      for (std::size_t j = i; j < end; ++j) numbers[j] += static_cast<std::int64_t>(before);
      if (e < index.size() && index[e].File == task) {
        // The rows of this partition in the file, in order: each counts for the places after it.
        if (!file)
          file = std::make_unique<tRecordFileReader>(RowFileName(Run.WorkDir, static_cast<std::int32_t>(k + 1)),
                                                     kRowFileMagic, static_cast<std::uint32_t>(k + 1),
                                                     static_cast<std::uint32_t>(Run.Partitions), Flags, Run.Run);
        file->SeekBlock(index[e].Offset, index[e].Block);
        std::uint64_t left = index[e].Rows;
        std::size_t next = i;
        while (left > 0) {
          if (!file->NextBlock()) file->Reader().Damaged("its rows end before its index says");
          tRecordReader &r = file->Reader();
          for (std::uint32_t n = 0; n < file->BlockRecords() && left > 0; ++n, --left) {
            const tCreation row = ReadRowRecord(r).Place;
            if (row.File != task) r.Damaged("its rows are not where its index says");
            while (next < end && Places[next] < row) ++next;
            if (next < end && !(row < Places[next])) {
              found[next] = true; // the connection itself
              for (std::size_t j = next + 1; j < end; ++j) ++numbers[j];
            } else {
              for (std::size_t j = next; j < end; ++j) ++numbers[j];
            }
          }
        }
      }
      i = end;
    }
  }
  std::vector<std::int32_t> result;
  for (std::size_t i = 0; i < Places.size(); ++i) {
    if (!found[i] || numbers[i] > std::numeric_limits<std::int32_t>::max())
      throw EInOutError("A worst connection of the summary files of \"" + Run.WorkDir + "\" has no row.");
    result.push_back(static_cast<std::int32_t>(numbers[i]));
  }
  return result;
}

// The summary from the partitions' summary files with Count worst connections, and those
// connections analysed again; WorstExtras filled from them.
struct tMergedSummary {
  tRunSummary Summary;
  std::unique_ptr<tWorstConnections> Worst;
};

tMergedSummary MergedSummary(const tPartitionRun &Run, const tRunTotals &Totals, std::size_t Count) {
  const std::uint32_t flags = RowFlags(Run.Plan);
  tRunSummaryBuilder builder(Totals, 0);
  struct tCandidate {
    tCreation Place;
    std::uint32_t Partition = 0;
    std::int32_t Severity = 0;
    std::int32_t Score = 0;
  };
  std::vector<tCandidate> candidates;
  std::vector<std::vector<tFileRows>> indexes; // per partition
  for (std::int32_t k = 1; k <= Run.Partitions; ++k) {
    tPartitionSummary s = ReadPartitionSummary(Run.WorkDir, k, Run.Partitions, flags, Run.Run, Run.Plan.WorstCount, Run.Tasks());
    if (!builder.AddCounts(s.Counts))
      throw EInOutError("Damaged work file \"" + SummaryFileName(Run.WorkDir, k) + "\": its counts are not those of a summary.");
    for (const tWorstCandidate &c : s.Worst)
      candidates.push_back({c.Place, static_cast<std::uint32_t>(k), c.Severity, c.Score});
    indexes.push_back(std::move(s.Index));
  }
  // The worst of the run, in the order of WorseThan: the more severe verdict first, then the higher
  // score, then the earlier connection.
  std::sort(candidates.begin(), candidates.end(), [](const tCandidate &a, const tCandidate &b) {
    if (a.Severity != b.Severity) return a.Severity > b.Severity;
    return a.Score != b.Score ? a.Score > b.Score : a.Place < b.Place;
  });
  if (candidates.size() > Count) candidates.resize(Count);
  std::vector<tCreation> places;
  for (const tCandidate &c : candidates) places.push_back(c.Place);
  std::sort(places.begin(), places.end());
  const std::vector<std::int32_t> numbers = NumbersOf(Run, flags, places, indexes);

  tMergedSummary m;
  m.Summary = builder.Result();
  std::map<std::int32_t, tWorkRow> rows;
  for (const tCandidate &c : candidates) {
    const auto at = std::lower_bound(places.begin(), places.end(), c.Place) - places.begin();
    const std::int32_t n = numbers[static_cast<std::size_t>(at)];
    m.Summary.Worst.push_back(n);
    rows[n] = tWorkRow{c.Place, c.Partition, {}};
  }
  m.Worst = std::make_unique<tWorstConnections>(Run, rows);
  for (std::int32_t n : m.Summary.Worst) {
    const tTCPFlow *flow = m.Worst->Flow(n);
    if (flow == nullptr)
      throw EInOutError("Connection #" + std::to_string(n) + " is not in the detail files of \"" + Run.WorkDir + "\".");
    m.Summary.WorstExtras.push_back(ConnectionExtras(*flow, m.Worst->Retransmissions()));
  }
  return m;
}

// The result of a run in partitions: the rows of the row files in the order of the capture, and
// the summary and worst connections from the partitions' summary and detail files.
class tMergedResult final : public tRunResult {
public:
  tMergedResult(const tPartitionRun &Run, tRunTotals Totals)
      : priv_Run(Run), priv_Totals(std::move(Totals)), priv_Rows(Run, RowFlags(Run.Plan)) {}

  const tRunTotals &Totals() const override { return priv_Totals; }
  std::int32_t FlowCount() const override { return priv_Rows.Count(); }
  void Rows(tRowKind Kind, const tRowSink &Sink) override {
    // The analyse tasks rendered the rows the plan asks for, and only those.
    if (!priv_Run.Plan.WantsRows() || Kind != priv_Run.Plan.Rows())
      throw EAssertionFailed("The row files hold rows of another kind.");
    priv_Rows.ForEach([&](std::int32_t Number, const tWorkRow &Row) { Sink(tRow{Number, Row.Text}); });
  }
  tRunSummary Summary(std::size_t WorstCount) override {
    tMergedSummary m = MergedSummary(priv_Run, priv_Totals, WorstCount);
    priv_Worst = std::move(m.Worst);
    return std::move(m.Summary);
  }
  const tTCPFlow *Flow(std::int32_t Number) const override { return priv_Worst ? priv_Worst->Flow(Number) : nullptr; }
  void ReadAgain(const std::vector<const tTCPFlow *> &Flows,
                 const tConversationTCPChecker::tSegmentObserver &Observer) override {
    if (priv_Worst) priv_Worst->ReadAgain(Flows, Observer);
  }
  const tRetransmissionCounts *Retransmissions() const override { return nullptr; }
  bool HoldsEveryConnection() const override { return false; }

private:
  const tPartitionRun &priv_Run;
  tRunTotals priv_Totals;
  tRowMerge priv_Rows;
  std::unique_ptr<tWorstConnections> priv_Worst; // those of the latest summary
};

// The totals of the reading from the split tasks' messages files, whose messages go to err in
// file order.

} // namespace

namespace {

// Reads every work file the merge will read to its checked end (its run, blocks in sequence,
// counts and digest), so that a damaged, incomplete or stale work folder is refused before the
// first byte of any output or message.
void VerifyWorkFiles(const tPartitionRun &Run) {
  const auto partitions = static_cast<std::uint32_t>(Run.Partitions);
  const std::uint32_t flags = RowFlags(Run.Plan);
  for (std::int32_t k = 1; k <= Run.Partitions; ++k) {
    const auto partition = static_cast<std::uint32_t>(k);
    tRecordFileReader(RowFileName(Run.WorkDir, k), kRowFileMagic, partition, partitions, flags, Run.Run).Verify();
    if (flags & rfTallies) {
      tRecordFileReader(SummaryFileName(Run.WorkDir, k), kSummaryFileMagic, partition, partitions, flags, Run.Run)
          .Verify();
      tRecordFileReader(DetailFileName(Run.WorkDir, k), kDetailFileMagic, partition, partitions, flags, Run.Run)
          .Verify();
    }
  }
  for (std::int32_t task = 1; task <= Run.Tasks(); ++task)
    tRecordFileReader(SplitMessagesFileName(Run.WorkDir, task), kMessagesFileMagic, static_cast<std::uint32_t>(task),
                      partitions, 0, Run.Run)
        .Verify();
}

} // namespace

tRunTotals MergedTotals(const tPartitionRun &Run, std::ostream &Err) {
  VerifyWorkFiles(Run);
  tRunTotals totals;
  for (std::int32_t task = 1; task <= Run.Tasks(); ++task) {
    const tSplitMessages m = ReadSplitMessages(Run.WorkDir, task, Run.Partitions, Run.Run);
    if (m.Name != Run.FileList[static_cast<std::size_t>(task - 1)])
      throw EInOutError("Damaged work file \"" + SplitMessagesFileName(Run.WorkDir, task) +
                        "\": it was written for another file list.");
    if (!m.Exists) continue;
    totals.Files.push_back(m.Name);
    Err << m.Messages;
    // Summed without a wrap: each count of the file is at most its frames.
    if (m.Frames > std::numeric_limits<std::int64_t>::max() - totals.Frames)
      throw EInOutError("Damaged work file \"" + SplitMessagesFileName(Run.WorkDir, task) +
                        "\": its frames and those of the files before it are more than a run can count.");
    totals.Frames += m.Frames;
    totals.NotTaken.Add(m.NotTaken);
    if (!m.Complete) ++totals.IncompleteFiles;
  }
  return totals;
}

std::unique_ptr<tRunResult> MergedResult(const tPartitionRun &Run, tRunTotals Totals) {
  return std::make_unique<tMergedResult>(Run, std::move(Totals));
}
