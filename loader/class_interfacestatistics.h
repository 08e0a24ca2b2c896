// Statistics that a capture file reports for one of its capture interfaces (pcapng interface
// statistics blocks), and the list of them that each interface owns.
#pragma once

#include "base/base_structures.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One statistics report for one interface.
struct tStatisticsRecord {
  explicit tStatisticsRecord(std::uint32_t InterfaceID) : InterfaceIndex(InterfaceID) {}

  std::uint32_t InterfaceIndex = 0; // section-local interface index, as the file gives it
  tTimingDetails ReferenceTime;     // time of the report
  std::string Comment;
  tTimingDetails StartTime; // start of the reported period
  tTimingDetails EndTime;   // end of the reported period
  std::uint64_t PacketsReceived = 0;
  std::uint64_t PacketsDropped = 0;
  std::uint64_t FilterAccepted = 0;
  std::uint64_t OSDropped = 0;
  std::uint64_t UserDelivered = 0;
};

// The reports of one interface, in the order they were added. The list owns its reports.
class tStatisticsRecordList {
public:
  tStatisticsRecordList() = default;
  tStatisticsRecordList(const tStatisticsRecordList &) = delete;
  tStatisticsRecordList &operator=(const tStatisticsRecordList &) = delete;

  void addEntry(std::unique_ptr<tStatisticsRecord> Entry);
  // The index-th report, 1-based; any other index raises Exception "List index out of bounds".
  tStatisticsRecord &getEntry(std::int32_t index) const;
  std::int32_t Count() const { return static_cast<std::int32_t>(priv_list.size()); }
  void clear() { priv_list.clear(); }

private:
  std::vector<std::unique_ptr<tStatisticsRecord>> priv_list;
};
