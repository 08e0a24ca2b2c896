// The stages of a run in partitions (split, analyse, merge) and the work files they pass on.
#include "app/segscope_partitions.h"

#include "app/output/segscope_html.h"
#include "app/output/segscope_report.h"
#include "app/output/segscope_result.h"
#include "app/output/segscope_summary.h"
#include "app/segscope_outputs.h"
#include "app/segscope_settings.h"

#include "analysis/class_conversationstore_tcpcheck.h"
#include "base/base_exceptions.h"
#include "loader/class_captureinput.h"
#include "pipeline/pipeline_partitionfile.h"
#include "pipeline/pipeline_progress.h"
#include "pipeline/pipeline_reading.h"
#include "pipeline/pipeline_shards.h"
#include "pipeline/pipeline_shardkey.h"
#include "pipeline/pipeline_workers.h"
#include "segment/segment_decoding.h"
#include "segment/segment_recordcodec.h"
#include "storage/class_tcpconversation_manager.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <queue>
#include <sstream>
#include <unordered_set>

#include <sys/resource.h>

namespace {

// The messages file of a split task: one record (the file was there, it was read to its end,
// its frames, its name and the text the reading wrote to the error stream).
constexpr std::array<char, 8> kMessagesMagic = {'S', 'G', 'S', 'M', 'S', 'G', 'S', '1'};

// The detail file of an analyse task: the segments of the 4-tuples of the connections that could
// be among the worst of the run (for the summary and the page), each record a segment record
// followed by its split task (u32).
constexpr std::array<char, 8> kDetailMagic = {'S', 'G', 'S', 'D', 'E', 'T', 'L', '1'};

// The summary file of an analyse task: one record, the counts of the summary for the partition
// (u32 number of them, i64 each) and its worst connections (u32 number of them; per connection
// its split task u32, place u64, shard key u32 and score i32), worst first.
constexpr std::array<char, 8> kSummaryMagic = {'S', 'G', 'S', 'S', 'U', 'M', 'M', '1'};

// What a row holds besides its place (tRowFlags, in the row file's header).
enum tRowFlags : std::uint32_t {
  rfReportText = 1,  // the report line
  rfJSONText = 2,    // the JSON object after its connection number
  rfRetransmissionColumns = 4, // the report line has the retransmission columns
  rfTallies = 8,     // the partition's summary and detail files are written beside its rows
};

std::uint32_t RowFlags(const tOutputPlan &Plan) {
  std::uint32_t flags = 0;
  if (Plan.Main == tOutputPlan::omJSON) flags |= rfJSONText;
  else if (Plan.Main == tOutputPlan::omReport) flags |= rfReportText;
  if (Plan.Rows() == tRowKind::rkReportRetransmissions && (flags & rfReportText)) flags |= rfRetransmissionColumns;
  if (Plan.WantsSummary()) flags |= rfTallies;
  return flags;
}

struct tStage {
  const std::vector<std::string> &FileList;
  const tRunSettings &Settings;
  const tAnalysisOptions &Options; // every engine of every stage is made from it
  const tOutputPlan &Plan;         // what the rows and tallies of the partitions hold
  std::int32_t Tasks() const { return static_cast<std::int32_t>(FileList.size()); }
  std::int32_t Partitions() const { return Settings.Partitions; }
  const std::string &Dir() const { return Settings.WorkDir; }
};

// ---------------------------------------------------------------------------------------------
// Split

void SplitTask(const tStage &Stage, std::int32_t Task, std::ostream *Progress) {
  const std::int32_t partitions = Stage.Partitions();
  std::error_code ec;
  std::filesystem::create_directories(Stage.Dir(), ec);
  if (ec) throw EInOutError("Cannot create folder \"" + Stage.Dir() + "\": " + ec.message() + ".");
  std::vector<std::unique_ptr<tRecordFileWriter>> writers;
  for (std::int32_t k = 1; k <= partitions; ++k)
    writers.push_back(std::make_unique<tRecordFileWriter>(SegmentFileName(Stage.Dir(), Task, k), kSegmentFileMagic,
                                                          Task, k, partitions, BlockTargetFor(partitions)));
  // One encoder per partition: a record is written relative to the one before it in its block.
  std::vector<tSegmentRecordEncoder> encoders(static_cast<std::size_t>(partitions));
  // The file is read and decoded on every thread; the segments of a partition all reach one shard
  // of the run, in capture order, and only that shard's thread writes the partition's file.
  tShardHooks hooks;
  hooks.AnalyseSegments = false;
  hooks.Partitions = static_cast<std::uint32_t>(partitions);
  hooks.OnSegment = [&](std::int32_t, const tTCPSegment &Segment) {
    const std::uint32_t k = ShardOf(ShardKey(Segment), static_cast<std::uint32_t>(partitions));
    tRecordFileWriter &w = *writers[k];
    // The place of a segment: its frame's number in the file and its own in the frame.
    encoders[k].Append(w.Block(), Segment,
                       static_cast<std::uint64_t>(Segment.FrameLocation.FileFrameIndex) << 8 | Segment.FrameSegment);
    w.Added();
  };
  tShardedAnalysis split(RunThreads(Stage.Settings), Stage.Options, std::move(hooks));
  std::ostringstream messages;
  tRunTotals totals;
  split.AnalyseFiles(Stage.FileList, Stage.Settings.boQuiet, messages, Progress, totals, Task);
  const bool exists = !totals.Files.empty();
  const bool complete = totals.IncompleteFiles == 0;
  const std::int64_t frames = totals.Frames;
  const std::string &name = Stage.FileList[static_cast<std::size_t>(Task - 1)];
  for (auto &w : writers) w->Finish();
  // The messages last: their file is there only when every segment file of the task is.
  tRecordFileWriter m(SplitMessagesFileName(Stage.Dir(), Task), kMessagesMagic, Task, partitions, 0);
  tRecordWriter w(m.Block());
  w.U8(exists ? 1 : 0);
  w.U8(complete ? 1 : 0);
  w.I64(frames);
  w.Text(name);
  w.Text(messages.str());
  m.Added();
  m.Finish();
}

// ---------------------------------------------------------------------------------------------
// Analyse

// Where the segment that created a connection lies: its file (split task) and place (for a
// connection, the segment's place times kRanks plus the connection's rank among those the segment
// created).
struct tCreation {
  std::uint32_t File = 0;
  std::uint64_t Place = 0;
  std::uint32_t Key = 0; // the shard key of its segments
  friend bool operator<(const tCreation &a, const tCreation &b) {
    return a.File != b.File ? a.File < b.File : a.Place < b.Place;
  }
};

// Reads the segments of Partition from every split task's file, in file order, and hands those
// whose shard key Keep accepts (every one when Keep is null) to Take with the place of each.
template <class tTake>
void ReadPartition(const tStage &Stage, std::int32_t Partition, const std::function<bool(std::uint32_t)> &Keep,
                   tTake &&Take) {
  tTCPSegment segment;
  tSegmentRecordDecoder decoder;
  for (std::int32_t task = 1; task <= Stage.Tasks(); ++task) {
    tRecordFileReader file(SegmentFileName(Stage.Dir(), task, Partition), kSegmentFileMagic,
                           static_cast<std::uint32_t>(task), static_cast<std::uint32_t>(Partition),
                           static_cast<std::uint32_t>(Stage.Partitions()));
    while (file.NextBlock()) {
      decoder.Reset();
      tRecordReader &in = file.Reader();
      for (std::uint32_t i = 0; i < file.BlockRecords(); ++i) {
        const std::uint64_t place = decoder.Read(in, segment, task);
        // The lookup key serves the shard key and the analysis alike.
        SetSegmentLookup(segment);
        // The key is made here only to choose; Take makes it when it needs it.
        const std::uint32_t key = Keep ? ShardKey(segment) : 0;
        if (!Keep || Keep(key)) Take(segment, tCreation{static_cast<std::uint32_t>(task), place, key});
      }
      if (!in.AtEnd()) in.Damaged("a block holds more than its records");
    }
  }
}

// Where the rows of one split task's connections start in a partition's row file (the offset of
// their first block), and how many there are.
struct tFileRows {
  std::uint32_t File = 0;
  std::uint64_t Offset = 0;
  std::uint64_t Rows = 0;
};

// A segment creates at most a connection or two (a new incarnation).
constexpr std::uint64_t kRanks = 4;

// Adds to Creation what Segment, at Place, created: the connections beyond the first Created.
void NoteCreated(std::vector<tCreation> &Creation, std::size_t Created, const tTCPSegment &Segment,
                 const tCreation &Place) {
  for (std::uint64_t rank = 0; Creation.size() < Created; ++rank) {
    if (rank == kRanks) throw EAssertionFailed("A segment created more connections than a place can tell apart.");
    tCreation c = Place;
    c.Place = Place.Place * kRanks + rank;
    c.Key = ShardKey(Segment);
    Creation.push_back(c);
  }
}

// What the summary and the page need of a partition. Its summary file holds the partition's counts
// (tRunSummaryBuilder::Counts) and its worst connections as candidates for the worst of the run:
// those are among the worst of their partitions, in the same order (score, then number: a
// partition numbers its connections in the run's order). The segments of the candidates' 4-tuples
// go to the detail file, from which the merge analyses the worst of the run again.
void WriteSummary(const tStage &Stage, std::int32_t Partition, const tConversationTCPChecker &Engine,
                  const std::vector<tCreation> &Creation, const std::vector<tFileRows> &Index, std::uint32_t Flags) {
  const tRetransmissionCounts *retransmissions = Engine.Retransmissions();
  tRunSummaryBuilder builder({}, 0);
  std::vector<std::pair<std::int32_t, std::int32_t>> scored; // (score, number in the partition)
  for (std::size_t n = 1; n <= Creation.size(); ++n) {
    const tTCPFlow &flow = *Engine.GetFlowByAbsoluteIndex(static_cast<std::int32_t>(n));
    builder.Add(static_cast<std::int32_t>(n), ConnectionTally(flow, ConnectionExtras(flow, retransmissions)));
    scored.emplace_back(flow.BasicState().SymptomScore, static_cast<std::int32_t>(n));
  }
  const std::size_t worst = std::min(Stage.Plan.WorstCount(), scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(worst), scored.end(),
                    [](const auto &a, const auto &b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });

  const auto partition = static_cast<std::uint32_t>(Partition), partitions = static_cast<std::uint32_t>(Stage.Partitions());
  tRecordFileWriter summary(SummaryFileName(Stage.Dir(), Partition), kSummaryMagic, partition, partitions, Flags);
  tRecordWriter w(summary.Block());
  const std::vector<std::int64_t> counts = builder.Counts();
  w.U32(static_cast<std::uint32_t>(counts.size()));
  for (std::int64_t c : counts) w.I64(c);
  w.U32(static_cast<std::uint32_t>(worst));
  std::unordered_set<std::uint32_t> keys;
  for (std::size_t i = 0; i < worst; ++i) {
    const tCreation &c = Creation[static_cast<std::size_t>(scored[i].second - 1)];
    w.U32(c.File);
    w.U64(c.Place);
    w.U32(c.Key);
    w.I32(scored[i].first);
    keys.insert(c.Key);
  }
  w.U32(static_cast<std::uint32_t>(Index.size()));
  for (const tFileRows &f : Index) {
    w.U32(f.File);
    w.U64(f.Offset);
    w.U64(f.Rows);
  }
  summary.Added();
  summary.Finish();

  tRecordFileWriter detail(DetailFileName(Stage.Dir(), Partition), kDetailMagic, partition, partitions, Flags);
  tSegmentRecordEncoder encoder;
  if (!keys.empty())
    ReadPartition(Stage, Partition, [&](std::uint32_t Key) { return keys.count(Key) != 0; },
                  [&](const tTCPSegment &Segment, const tCreation &Place) {
      encoder.Append(detail.Block(), Segment, Place.Place);
      tRecordWriter(detail.Block()).U32(Place.File);
      detail.Added();
    });
  detail.Finish();
}

void AnalyseTask(const tStage &Stage, std::int32_t Partition) {
  tConversationTCPChecker engine(Stage.Options);
  engine.PrepareNextPass();
  std::vector<tCreation> creation;
  ReadPartition(Stage, Partition, nullptr, [&](const tTCPSegment &Segment, const tCreation &Place) {
    engine.AddSegment(Segment);
    NoteCreated(creation, static_cast<std::size_t>(engine.FlowCount()), Segment, Place);
  });
  engine.PrepareNextPass();

  const std::uint32_t flags = RowFlags(Stage.Plan);
  // The merge reads the row files of every partition at once.
  tRecordFileWriter rows(RowFileName(Stage.Dir(), Partition), kRowFileMagic, static_cast<std::uint32_t>(Partition),
                         static_cast<std::uint32_t>(Stage.Partitions()), flags, BlockTargetFor(Stage.Partitions()));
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
      index.push_back({c.File, rows.BytesWritten(), 0});
    }
    ++index.back().Rows;
    tRecordWriter w(rows.Block());
    w.U32(c.File);
    w.U64(c.Place);
    w.U32(c.Key);
    text.clear();
    ends.clear();
    // The row as the run in one process renders it (the JSON object without its opening and
    // number: the merge numbers the connections).
    if (flags & (rfReportText | rfJSONText))
      RenderRows(Stage.Plan.Rows(), number, number, getFlow, retransmissions, Stage.FileList, text, ends);
    w.Text(text);
    rows.Added();
  }
  rows.Finish();
  if (flags & rfTallies) WriteSummary(Stage, Partition, engine, creation, index, flags);
}

// ---------------------------------------------------------------------------------------------
// Merge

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
  tRowMerge(const tStage &Stage, std::uint32_t Flags) {
    for (std::int32_t k = 1; k <= Stage.Partitions(); ++k) {
      auto stream = std::make_unique<tStream>();
      stream->File = std::make_unique<tRecordFileReader>(RowFileName(Stage.Dir(), k), kRowFileMagic,
                                                         static_cast<std::uint32_t>(k),
                                                         static_cast<std::uint32_t>(Stage.Partitions()), Flags);
      stream->Row.Partition = static_cast<std::uint32_t>(k);
      priv_Count += stream->File->Records();
      priv_Streams.push_back(std::move(stream));
    }
    if (priv_Count > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
      throw EInOutError("The partitions of \"" + Stage.Dir() + "\" hold more connections than a run can number.");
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
    bool Next() {
      while (Left == 0) {
        if (File->NextBlock()) Left = File->BlockRecords();
        else return false;
        if (Left == 0 && !File->Reader().AtEnd()) File->Reader().Damaged("a block holds more than its records");
      }
      tRecordReader &r = File->Reader();
      Row.Place.File = r.U32();
      Row.Place.Place = r.U64();
      Row.Place.Key = r.U32();
      Row.Text = r.Text();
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
  tWorstConnections(const tStage &Stage, const std::map<std::int32_t, tWorkRow> &Rows)
      : priv_Stage(Stage), priv_Engine(Stage.Options) {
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
      tRecordFileReader file(DetailFileName(priv_Stage.Dir(), static_cast<std::int32_t>(partition)), kDetailMagic,
                             partition, static_cast<std::uint32_t>(priv_Stage.Partitions()),
                             RowFlags(priv_Stage.Plan));
      while (file.NextBlock()) {
        decoder.Reset();
        tRecordReader &in = file.Reader();
        for (std::uint32_t i = 0; i < file.BlockRecords(); ++i) {
          const std::uint64_t place = decoder.Read(in, segment, 0);
          const std::uint32_t task = in.U32();
          if (task < 1 || task > static_cast<std::uint32_t>(priv_Stage.Tasks())) in.Damaged("a segment names no split task");
          segment.FrameLocation.FileIndex = static_cast<std::int32_t>(task);
          SetSegmentLookup(segment);
          const std::uint32_t key = ShardKey(segment);
          if (keys.count(key) != 0) Take(segment, tCreation{task, place, key});
        }
        if (!in.AtEnd()) in.Damaged("a block holds more than its records");
      }
    }
  }

  const tStage &priv_Stage;
  tConversationTCPChecker priv_Engine;
  std::map<std::uint32_t, std::unordered_set<std::uint32_t>> priv_Keys; // per partition
  std::map<std::int32_t, const tTCPFlow *> priv_Flows;                  // by connection number
};

// The number in the run of each connection at Places (sorted, each the place of a row), from the
// partitions' indexes of their row files (Index[k - 1] for partition k): 1 plus the rows of every
// partition of earlier files, plus the rows of the same file before it, read from the blocks of
// that file alone.
std::vector<std::int32_t> NumbersOf(const tStage &Stage, std::uint32_t Flags, const std::vector<tCreation> &Places,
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
          file = std::make_unique<tRecordFileReader>(RowFileName(Stage.Dir(), static_cast<std::int32_t>(k + 1)),
                                                     kRowFileMagic, static_cast<std::uint32_t>(k + 1),
                                                     static_cast<std::uint32_t>(Stage.Partitions()), Flags);
        file->SeekBlock(index[e].Offset);
        std::uint64_t left = index[e].Rows;
        std::size_t next = i;
        while (left > 0) {
          if (!file->NextBlock()) file->Reader().Damaged("its rows end before its index says");
          tRecordReader &r = file->Reader();
          for (std::uint32_t n = 0; n < file->BlockRecords() && left > 0; ++n, --left) {
            tCreation row;
            row.File = r.U32();
            row.Place = r.U64();
            row.Key = r.U32();
            r.Text();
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
      throw EInOutError("A worst connection of the summary files of \"" + Stage.Dir() + "\" has no row.");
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

tMergedSummary MergedSummary(const tStage &Stage, const tRunTotals &Totals, std::size_t Count) {
  const std::uint32_t flags = RowFlags(Stage.Plan);
  tRunSummaryBuilder builder(Totals, 0);
  struct tCandidate {
    tCreation Place;
    std::uint32_t Partition = 0;
    std::int32_t Score = 0;
  };
  std::vector<tCandidate> candidates;
  std::vector<std::vector<tFileRows>> indexes; // per partition
  for (std::int32_t k = 1; k <= Stage.Partitions(); ++k) {
    tRecordFileReader file(SummaryFileName(Stage.Dir(), k), kSummaryMagic, static_cast<std::uint32_t>(k),
                           static_cast<std::uint32_t>(Stage.Partitions()), flags);
    if (!file.NextBlock() || file.BlockRecords() != 1) file.Reader().Damaged("it holds no summary");
    tRecordReader &r = file.Reader();
    std::vector<std::int64_t> counts(r.U32());
    if (counts.size() > 4096) r.Damaged("it holds too many counts");
    for (std::int64_t &c : counts) c = r.I64();
    if (!builder.AddCounts(counts)) r.Damaged("its counts are not those of a summary");
    const std::uint32_t worst = r.U32();
    if (worst > Stage.Plan.WorstCount()) r.Damaged("it holds too many connections");
    for (std::uint32_t i = 0; i < worst; ++i) {
      tCandidate c;
      c.Place.File = r.U32();
      c.Place.Place = r.U64();
      c.Place.Key = r.U32();
      c.Score = r.I32();
      c.Partition = static_cast<std::uint32_t>(k);
      candidates.push_back(c);
    }
    const std::uint32_t entries = r.U32();
    if (entries > static_cast<std::uint32_t>(Stage.Tasks())) r.Damaged("its index has too many files");
    std::vector<tFileRows> &index = indexes.emplace_back();
    for (std::uint32_t i = 0; i < entries; ++i) {
      tFileRows f;
      f.File = r.U32();
      f.Offset = r.U64();
      f.Rows = r.U64();
      if (!index.empty() && f.File <= index.back().File) r.Damaged("its index is not in file order");
      index.push_back(f);
    }
    if (!r.AtEnd()) r.Damaged("its summary runs on");
  }
  // The worst of the run: the higher score first, then the earlier connection.
  std::sort(candidates.begin(), candidates.end(), [](const tCandidate &a, const tCandidate &b) {
    return a.Score != b.Score ? a.Score > b.Score : a.Place < b.Place;
  });
  if (candidates.size() > Count) candidates.resize(Count);
  std::vector<tCreation> places;
  for (const tCandidate &c : candidates) places.push_back(c.Place);
  std::sort(places.begin(), places.end());
  const std::vector<std::int32_t> numbers = NumbersOf(Stage, flags, places, indexes);

  tMergedSummary m;
  m.Summary = builder.Result();
  std::map<std::int32_t, tWorkRow> rows;
  for (const tCandidate &c : candidates) {
    const auto at = std::lower_bound(places.begin(), places.end(), c.Place) - places.begin();
    const std::int32_t n = numbers[static_cast<std::size_t>(at)];
    m.Summary.Worst.push_back(n);
    rows[n] = tWorkRow{c.Place, c.Partition, {}};
  }
  m.Worst = std::make_unique<tWorstConnections>(Stage, rows);
  for (std::int32_t n : m.Summary.Worst) {
    const tTCPFlow *flow = m.Worst->Flow(n);
    if (flow == nullptr)
      throw EInOutError("Connection #" + std::to_string(n) + " is not in the detail files of \"" + Stage.Dir() + "\".");
    m.Summary.WorstExtras.push_back(ConnectionExtras(*flow, m.Worst->Retransmissions()));
  }
  return m;
}

// The result of a run in partitions: the rows of the row files in the order of the capture, and
// the summary and worst connections from the partitions' summary and detail files.
class tMergedResult final : public tRunResult {
public:
  tMergedResult(const tStage &Stage, const tRunTotals &Totals)
      : priv_Stage(Stage), priv_Totals(Totals), priv_Rows(Stage, RowFlags(Stage.Plan)) {}

  const tRunTotals &Totals() const override { return priv_Totals; }
  std::int32_t FlowCount() const override { return priv_Rows.Count(); }
  void Rows(tRowKind Kind, const tRowSink &Sink) override {
    // The analyse tasks rendered the rows the plan asks for, and only those.
    if (!priv_Stage.Plan.WantsRows() || Kind != priv_Stage.Plan.Rows())
      throw EAssertionFailed("The row files hold rows of another kind.");
    priv_Rows.ForEach([&](std::int32_t Number, const tWorkRow &Row) { Sink(tRow{Number, Row.Text}); });
  }
  tRunSummary Summary(std::size_t WorstCount) override {
    tMergedSummary m = MergedSummary(priv_Stage, priv_Totals, WorstCount);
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
  const tStage &priv_Stage;
  const tRunTotals &priv_Totals;
  tRowMerge priv_Rows;
  std::unique_ptr<tWorstConnections> priv_Worst; // those of the latest summary
};

// The totals of the reading from the split tasks' messages files, whose messages go to err in
// file order.
tRunTotals MergedTotals(const tStage &Stage, std::ostream &err) {
  tRunTotals totals;
  for (std::int32_t task = 1; task <= Stage.Tasks(); ++task) {
    tRecordFileReader file(SplitMessagesFileName(Stage.Dir(), task), kMessagesMagic, static_cast<std::uint32_t>(task),
                           static_cast<std::uint32_t>(Stage.Partitions()), 0);
    if (!file.NextBlock() || file.BlockRecords() != 1) file.Reader().Damaged("it holds no messages");
    tRecordReader &r = file.Reader();
    const bool exists = r.U8() != 0;
    const bool complete = r.U8() != 0;
    const std::int64_t frames = r.I64();
    const std::string name(r.Text());
    const std::string_view messages = r.Text();
    if (name != Stage.FileList[static_cast<std::size_t>(task - 1)])
      r.Damaged("it was written for another file list");
    if (!exists) continue;
    totals.Files.push_back(name);
    err << messages;
    totals.Frames += frames;
    if (!complete) ++totals.IncompleteFiles;
  }
  return totals;
}

int MergeTask(const tStage &Stage, std::ostream &out, std::ostream &err) {
  const tRunTotals totals = MergedTotals(Stage, err);
  const int status = totals.IncompleteFiles == 0 ? esSuccess : esFailure;
  // Every row file is opened (and its end checked) before anything is written.
  tMergedResult result(Stage, totals);
  return WriteRunOutputs(Stage.FileList, Stage.Settings, Stage.Plan, Stage.Options, result, status, out, err, nullptr);
}

} // namespace

namespace {

// A split writes, and the merge reads, a file per partition at once: as many open files as the
// process may have.
void AllowOpenFiles() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

} // namespace

int RunPartitioned(const std::vector<std::string> &FileList, const tRunSettings &Settings, std::ostream &out,
                   std::ostream &err) {
  const tAnalysisOptions options = RunAnalysisOptions(Settings);
  const tOutputPlan plan = RunOutputPlan(Settings);
  const tStage stage{FileList, Settings, options, plan};
  AllowOpenFiles();
  if (Settings.Stage == tRunSettings::stSplitTasks) {
    out << FileList.size() << '\n';
    return esSuccess;
  }
  if (std::find(FileList.begin(), FileList.end(), std::string(kStandardInputName)) != FileList.end()) {
    err << "standard input cannot be read by a run in partitions" << '\n';
    return esNoInput;
  }
  if (FileList.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 2))
    throw EInOutError("Too many files for a run in partitions.");
  switch (Settings.Stage) {
  case tRunSettings::stSplit:
    if (Settings.StageTask > stage.Tasks()) {
      err << "--split needs the number of a split task from 1 to " << stage.Tasks() << '\n';
      return esNoInput;
    }
    SplitTask(stage, Settings.StageTask, nullptr);
    return esSuccess;
  case tRunSettings::stAnalyse:
    AnalyseTask(stage, Settings.StageTask);
    return esSuccess;
  case tRunSettings::stMerge:
    return MergeTask(stage, out, err);
  default:
    break;
  }
  // Every stage here: the split tasks one after the other (each file is read and decoded once),
  // the analyse tasks as many at a time as there are threads, then the merge.
  std::ostream *progress = ProgressWanted(err, Settings.boQuiet) ? &err : nullptr;
  for (std::int32_t task = 1; task <= stage.Tasks(); ++task) SplitTask(stage, task, progress);
  const std::int32_t threads = std::min(RunThreads(Settings), Settings.Partitions);
  ParallelFor(Settings.Partitions, threads, [&](std::int32_t k) { AnalyseTask(stage, k + 1); });
  return MergeTask(stage, out, err);
}
