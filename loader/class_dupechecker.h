// Detection of frames that repeat a frame seen shortly before on the same capture interface, as
// happens when a capture point sees the same packet twice.
//
// Each interface keeps a short history of its recent frames, oldest first. A history entry keeps
// what the comparison needs (CRC, tick count and, when comparing whole frames, a copy of the
// bytes), so it never refers to a frame that its owner may already have released.
#pragma once

#include "base/base_structures.h"

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

class tRawFrame;

class tDupeChecker {
public:
  // Interfaces with a history: every position an interface list can hold (0 to 255). Frames of
  // other interfaces are never duplicates and are not kept.
  static constexpr std::uint32_t kMaxInterfaces = 256;

  tDupeChecker(tDupeCheckMethod CheckMethod, std::int32_t MaxFrames, std::int32_t MaxTime);

  // Checks the frame against its interface's history, then enters it as the newest entry (a
  // matching entry is taken out). True when the frame repeats an earlier one.
  bool FrameIsDuplicate(const tRawFrame &FrameToTest);

  tDupeCheckMethod DupeCheckMethod() const { return DupeCheckMode; }
  void setDupeCheckMethod(tDupeCheckMethod v) { DupeCheckMode = v; }
  std::int32_t MaxHistorySize() const { return iMaxHistorySize; }
  void setMaxHistorySize(std::int32_t v) { iMaxHistorySize = v; }
  // Microseconds an entry may lie before a new frame and still end the scan only after it.
  std::int32_t MaxTimeDelta() const { return iMaxTimeDelta; }
  void setMaxTimeDelta(std::int32_t v) { iMaxTimeDelta = v; }

  // Number of entries in an interface's history (0 when it has none).
  std::size_t HistorySize(std::uint32_t InterfaceIndex) const;

private:
  struct tHistoryEntry {
    std::uint32_t CRC32 = 0;
    std::int64_t Ticks = 0;
    bool HasBytes = false;
    std::vector<std::uint8_t> Bytes; // only kept while comparing whole frames
  };
  using tHistory = std::deque<tHistoryEntry>;

  std::array<std::unique_ptr<tHistory>, kMaxInterfaces> FrameList_History;
  std::int32_t iMaxHistorySize;
  std::int32_t iMaxTimeDelta;
  tDupeCheckMethod DupeCheckMode;
};
