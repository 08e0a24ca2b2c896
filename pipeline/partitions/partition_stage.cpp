// What the stages of a run in partitions share: the run's identity, the rows' flags and the places
// of connections.
#include "pipeline/partitions/partition_stage.h"

#include "loader/class_framefilter.h"

#include <algorithm>
#include <string_view>

#include <sys/resource.h>
#include <sys/stat.h>

namespace {

// A 128-bit identity made of two 64-bit hashes with different seeds (FNV-1a over bytes, mixed at
// the end). Work files are told apart by it, not sealed: it is no cryptographic hash.
class tIdentity {
public:
  void Add(std::string_view Bytes) {
    Add(static_cast<std::uint64_t>(Bytes.size()));
    for (unsigned char c : Bytes) Byte(c);
  }
  void Add(std::uint64_t Value) {
    for (int i = 0; i < 8; ++i) Byte(static_cast<unsigned char>(Value >> (8 * i)));
  }
  tRunId Result() const { return {Final(priv_High), Final(priv_Low)}; }

private:
  void Byte(unsigned char c) {
    priv_High = (priv_High ^ c) * 0x100000001b3ull;
    priv_Low = (priv_Low ^ c) * 0x100000001b3ull + 0x9e3779b97f4a7c15ull;
  }
  static std::uint64_t Final(std::uint64_t x) {
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
  }
  std::uint64_t priv_High = 0xcbf29ce484222325ull, priv_Low = 0x84222325cbf29ce4ull;
};

} // namespace

tRunId PartitionRunId(const tPartitionRun &Run) {
  tIdentity id;
  id.Add(std::string_view("segscope partitioned run"));
  id.Add(static_cast<std::uint64_t>(Run.Partitions));
  // What shapes the segments, the rows and the tallies the stages write.
  id.Add(static_cast<std::uint64_t>(Run.Options.ExtendedSymptoms) | static_cast<std::uint64_t>(Run.Options.Retransmissions) << 1 |
         static_cast<std::uint64_t>(Run.Options.AnchorWithoutMACPair) << 2 | static_cast<std::uint64_t>(Run.Quiet) << 3);
  id.Add(static_cast<std::uint64_t>(RowFlags(Run.Plan)));
  id.Add(static_cast<std::uint64_t>(Run.Plan.WorstCount));
  // The capture filter decides which frames are analysed at all.
  const tFrameFilter *filter = tFrameFilter::RunFilter();
  id.Add(static_cast<std::uint64_t>(filter != nullptr));
  id.Add(filter != nullptr ? filter->Expression() : std::string());
  // The inputs as they are on disk now: a file replaced, grown or touched since gives another run.
  // Not the device number, which may differ between the machines of a cluster that share a folder.
  for (const std::string &name : Run.FileList) {
    id.Add(name);
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) {
      id.Add(std::uint64_t{0});
      continue;
    }
    id.Add(static_cast<std::uint64_t>(st.st_ino));
    id.Add(static_cast<std::uint64_t>(st.st_size));
    id.Add(static_cast<std::uint64_t>(st.st_mtim.tv_sec));
    id.Add(static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
    id.Add(static_cast<std::uint64_t>(st.st_ctim.tv_sec));
    id.Add(static_cast<std::uint64_t>(st.st_ctim.tv_nsec));
  }
  return id.Result();
}

std::uint32_t RowFlags(const tOutputPlan &Plan) {
  std::uint32_t flags = 0;
  if (Plan.Main == tOutputPlan::omJSON) flags |= rfJSONText;
  else if (Plan.Main == tOutputPlan::omReport) flags |= rfReportText;
  if (Plan.Rows() == tRowKind::rkReportRetransmissions && (flags & rfReportText)) flags |= rfRetransmissionColumns;
  if (Plan.WantsSummary()) flags |= rfTallies;
  return flags;
}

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

void AllowOpenFiles() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

bool MayKeepOpen(std::int32_t Files) {
  // Left for everything else a process has open: its standard streams, inputs and outputs, and
  // the few files of each analyse task running beside the others.
  constexpr rlim_t kElsewhere = 256;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  return limit.rlim_cur > kElsewhere && static_cast<rlim_t>(std::max(Files, 0)) <= limit.rlim_cur - kElsewhere;
}
