/*
 * Checks each frame against a per-interface history of recent frames. FrameIsDuplicate creates an
 * interface's history at that interface's first frame, scans it oldest first for a matching entry,
 * removes a match, then always appends the new frame and trims the history to the size limit.
 * HistorySize only reads the histories and never creates one.
 */
#include "loader/class_dupechecker.h"

#include "base/class_rawframe.h"

#include <algorithm>
#include <cstring>
#include <limits>

tDupeChecker::tDupeChecker(tDupeCheckMethod CheckMethod, std::int32_t MaxFrames, std::int32_t MaxTime)
    : iMaxHistorySize(MaxFrames), iMaxTimeDelta(MaxTime), DupeCheckMode(CheckMethod) {}

std::size_t tDupeChecker::HistorySize(std::uint32_t InterfaceIndex) const {
  // A query never creates a history, so an interface with no frames yet reports 0.
  if (InterfaceIndex >= kMaxInterfaces || !FrameList_History[InterfaceIndex]) return 0;
  return FrameList_History[InterfaceIndex]->size();
}

bool tDupeChecker::FrameIsDuplicate(const tRawFrame &FrameToTest) {
  const std::uint32_t iface = FrameToTest.InterfaceID();
  if (iface >= kMaxInterfaces) return false;
  auto &slot = FrameList_History[iface];
  if (!slot) slot = std::make_unique<tHistory>();
  tHistory &history = *slot;

  const std::uint32_t crc = FrameToTest.CRC32();
  // Counts only bytes that are present, so a frame without data keeps no bytes even when its
  // FrameSize is not zero.
  const std::uint32_t size = FrameToTest.Data() ? FrameToTest.FrameSize() : 0;
  bool result = false;
  // A frame whose FrameSize is zero is never a duplicate, but it is still entered below.
  if (!history.empty() && FrameToTest.FrameSize() != 0) {
    for (auto it = history.begin(); it != history.end(); ++it) {
      if (it->CRC32 == crc) {
        bool duplicate = false;
        // With dcFrameCRC an equal CRC is enough; with any mode other than the two tested here,
        // duplicate stays false.
        if (DupeCheckMode == dcFrameCRC)
          duplicate = true;
        else if (DupeCheckMode == dcFullFrame)
          duplicate = it->HasBytes && it->Bytes.size() == size &&
                      (size == 0 || std::memcmp(it->Bytes.data(), FrameToTest.Data(), size) == 0);
        if (duplicate) {
          // The erase invalidates it, so the loop must end here.
          history.erase(it);
          result = true;
          break;
        }
      }
      // The age test follows the comparison: an old entry is still compared, then ends the scan.
      std::int64_t age = 0;
      // On overflow the age is clamped by the sign of the new ticks: a negative new tick count
      // gives the minimum, which never exceeds the limit, so the scan goes on.
      if (__builtin_sub_overflow(FrameToTest.Ticks(), it->Ticks, &age))
        age = FrameToTest.Ticks() < 0 ? std::numeric_limits<std::int64_t>::min()
                                      : std::numeric_limits<std::int64_t>::max();
      if (age > iMaxTimeDelta) break;
    }
  }

  tHistoryEntry entry;
  entry.CRC32 = crc;
  entry.Ticks = FrameToTest.Ticks();
  if (DupeCheckMode == dcFullFrame) {
    entry.HasBytes = true;
    if (size > 0) entry.Bytes.assign(FrameToTest.Data(), FrameToTest.Data() + size);
  }
  history.push_back(std::move(entry));
  // A lowered limit applies in full at the next check.
  const auto limit = static_cast<std::size_t>(std::max<std::int32_t>(iMaxHistorySize, 0));
  while (history.size() > limit) history.pop_front();
  return result;
}
