// What the stages of a run in partitions share: the rows' flags and the places of connections.
#include "pipeline/partitions/partition_stage.h"

#include <sys/resource.h>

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
