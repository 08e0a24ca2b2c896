/*
 * Holds an interface's statistics reports: null entries are ignored, and reads take a checked
 * 1-based index.
 */
#include "loader/class_interfacestatistics.h"

#include "base/base_exceptions.h"

void tStatisticsRecordList::addEntry(std::unique_ptr<tStatisticsRecord> Entry) {
  if (Entry) priv_list.push_back(std::move(Entry));
}

tStatisticsRecord &tStatisticsRecordList::getEntry(std::int32_t index) const {
  if (index < 1 || index > Count())
    throw Exception("List index out of bounds (" + std::to_string(index) + ")");
  // Index 1 is the first stored report.
  return *priv_list[static_cast<std::size_t>(index - 1)];
}
