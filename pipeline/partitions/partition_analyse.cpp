// The analyse stage of a run in partitions: a partition's connections, their rows and what the
// summary counts of them.
#include "pipeline/partitions/partition_analyse.h"

#include "storage/class_tcpconversation_manager.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace {

// What the summary and the page need of a partition. Its summary file holds the partition's counts
// (tRunSummaryBuilder::Counts) and its worst connections as candidates for the worst of the run:
// those are among the worst of their partitions, in the same order (verdict severity, score, then
// number: a partition numbers its connections in the run's order). The segments of the candidates' 4-tuples
// go to the detail file, from which the merge analyses the worst of the run again.
void WriteSummary(const tPartitionRun &Run, std::int32_t Partition, const tConversationTCPChecker &Engine,
                  const std::vector<tCreation> &Creation, const std::vector<tFileRows> &Index, std::uint32_t Flags) {
  const tRetransmissionCounts *retransmissions = Engine.Retransmissions();
  tRunSummaryBuilder builder({}, 0);
  std::vector<tWorstKey> scored; // numbered in the partition
  for (std::size_t n = 1; n <= Creation.size(); ++n) {
    const tTCPFlow &flow = *Engine.GetFlowByAbsoluteIndex(static_cast<std::int32_t>(n));
    const tConnectionTally tally = ConnectionTally(flow, ConnectionExtras(flow, retransmissions));
    builder.Add(static_cast<std::int32_t>(n), tally);
    scored.push_back(WorstKeyOf(static_cast<std::int32_t>(n), tally));
  }
  const std::size_t worst = std::min(Run.Plan.WorstCount, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(worst), scored.end(), WorseThan);

  tPartitionSummary summary;
  summary.Counts = builder.Counts();
  std::unordered_set<std::uint32_t> keys;
  for (std::size_t i = 0; i < worst; ++i) {
    const tCreation &c = Creation[static_cast<std::size_t>(scored[i].Number - 1)];
    summary.Worst.push_back({c, scored[i].Severity, scored[i].Score});
    keys.insert(c.Key);
  }
  summary.Index = Index;
  WritePartitionSummary(Run.WorkDir, Partition, Run.Partitions, Flags, Run.Run, summary);

  tRecordFileWriter detail(DetailFileName(Run.WorkDir, Partition), kDetailFileMagic,
                           static_cast<std::uint32_t>(Partition), static_cast<std::uint32_t>(Run.Partitions), Flags, Run.Run);
  tSegmentRecordEncoder encoder;
  if (!keys.empty())
    ReadPartition(Run, Partition, [&](std::uint32_t Key) { return keys.count(Key) != 0; },
                  [&](const tTCPSegment &Segment, const tCreation &Place) {
      encoder.Append(detail.Block(), Segment, Place.Place);
      tRecordWriter(detail.Block()).U32(Place.File);
      detail.Added();
    });
  detail.Finish();
}

} // namespace

void AnalyseTask(const tPartitionRun &Run, std::int32_t Partition) {
  RemoveAbandonedPartitionFiles(Run.WorkDir, Partition);
  tConversationTCPChecker engine(Run.Options);
  engine.PrepareNextPass();
  std::vector<tCreation> creation;
  ReadPartition(Run, Partition, nullptr, [&](const tTCPSegment &Segment, const tCreation &Place) {
    engine.AddSegment(Segment);
    NoteCreated(creation, static_cast<std::size_t>(engine.FlowCount()), Segment, Place);
  });
  engine.PrepareNextPass();

  const std::uint32_t flags = RowFlags(Run.Plan);
  if ((flags & (rfReportText | rfJSONText)) && Run.RenderRows == nullptr)
    throw EAssertionFailed("The analyse task has rows to render and no renderer.");
  // The merge reads the rows files of every partition at once.
  tRecordFileWriter rows(RowFileName(Run.WorkDir, Partition), kRowFileMagic, static_cast<std::uint32_t>(Partition),
                         static_cast<std::uint32_t>(Run.Partitions), flags, Run.Run, BlockTargetFor(Run.Partitions));
  const tRetransmissionCounts *retransmissions = engine.Retransmissions();
  const tGetFlow getFlow = [&](std::int32_t n) -> const tTCPFlow * { return engine.GetFlowByAbsoluteIndex(n); };
  std::string text;
  std::vector<std::size_t> ends;
  // The rows of each split task start a block of their own: the merge finds them by the index.
  std::vector<tFileRows> index;
  for (std::size_t n = 1; n <= creation.size(); ++n) {
    const auto number = static_cast<std::int32_t>(n);
    if (getFlow(number) == nullptr) throw EAssertionFailed("A connection of the partition cannot be retrieved.");
    const tCreation &c = creation[n - 1];
    if (index.empty() || index.back().File != c.File) {
      rows.CutBlock();
      index.push_back({c.File, rows.BytesWritten(), rows.BlocksWritten(), 0});
    }
    ++index.back().Rows;
    text.clear();
    ends.clear();
    // The row as the run in one process renders it (the JSON object without its opening and
    // number: the merge numbers the connections).
    if (flags & (rfReportText | rfJSONText))
      Run.RenderRows(Run.Plan.Rows(), number, number, getFlow, retransmissions, Run.FileList, text, ends);
    AppendRowRecord(rows.Block(), tRowRecord{c, text});
    rows.Added();
  }
  rows.Finish();
  if (flags & rfTallies) WriteSummary(Run, Partition, engine, creation, index, flags);
}
