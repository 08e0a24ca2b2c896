/*
 * Builds, refills and reads tRawFrame objects from the timing, wire and position details a loader
 * supplies. Both constructors and reassign fill the fields through assignDetails, then either copy
 * the bytes into priv_OwnCopy or point at the caller's buffer and keep a share of DataOwner.
 * nextRecord is the short path for a frame already holding its file, interface and kind.
 * assignTiming turns microsecond ticks into a date and nanoseconds, using a per-thread cache. The
 * byte readers, the comparison and the chunk copy all go through bytesHeld, which is zero once
 * pFrameData is null.
 */
#include "base/class_rawframe.h"

#include "base/base_exceptions.h"
#include "base/class_logging.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace {

// Builds text such as "what2/17: reason (tRawFrame.create)" for FileIndex 2 and FileFrameIndex 17.
std::string StepError(const char *what, const tFileFrameLocation &pos, const char *reason) {
  return std::string(what) + std::to_string(pos.FileIndex) + "/" +
         std::to_string(pos.FileFrameIndex) + ": " + reason + " (tRawFrame.create)";
}

// Rounds towards negative infinity, where C++ division truncates towards zero: ms = -1 gives q =
// 0, and the remainder check lowers it to -1, the day before; ms = -kMSecsPerDay leaves q at -1
// with no adjustment.
std::int64_t FloorDivDay(std::int64_t ms) {
  std::int64_t q = ms / kMSecsPerDay;
  if (ms % kMSecsPerDay != 0 && ms < 0) --q;
  return q;
}

} // namespace

tRawFrame::tRawFrame(const tTimingDetails &TimeDetails, const tWireDetails &WireDetails,
                     const tFileFrameLocation &FilePosition, const std::uint8_t *FrameBuffer) {
  assignDetails(TimeDetails, WireDetails, FilePosition);
  try {
    // wCaptureSize has already been capped by assignDetails; a size of zero leaves pFrameData
    // null, so bytesHeld reports no bytes.
    if (wCaptureSize > 0) {
      if (FrameBuffer == nullptr) throw Exception("no frame bytes given");
      // A failed allocation throws std::bad_alloc, which the handler below catches like the
      // missing-buffer exception.
      priv_OwnCopy.reset(new std::uint8_t[wCaptureSize]);
      std::memcpy(priv_OwnCopy.get(), FrameBuffer, wCaptureSize);
      pFrameData = priv_OwnCopy.get();
    }
  } catch (const std::exception &e) {
    SEG_LOG_ERROR(StepError("Error when reserving and copying bytes for Frame #", FilePosition, e.what()));
    // Without bytes the frame holds nothing, so no reader can run past a missing buffer.
    wCaptureSize = 0;
  }
}

tRawFrame::tRawFrame(const tTimingDetails &TimeDetails, const tWireDetails &WireDetails,
                     const tFileFrameLocation &FilePosition, const std::uint8_t *FrameBuffer,
                     std::shared_ptr<const void> DataOwner) {
  assignDetails(TimeDetails, WireDetails, FilePosition);
  // A null buffer with a size of zero is accepted; in that case DataOwner is not kept.
  if (FrameBuffer != nullptr) {
    pFrameData = FrameBuffer;
    priv_DataOwner = std::move(DataOwner);
  } else if (wCaptureSize > 0) {
    SEG_LOG_ERROR(StepError("Error when reserving and copying bytes for Frame #", FilePosition,
                            "no frame bytes given"));
    wCaptureSize = 0;
  }
}

void tRawFrame::reassign(const tTimingDetails &TimeDetails, const tWireDetails &WireDetails,
                         const tFileFrameLocation &FilePosition, const std::uint8_t *FrameBuffer,
                         const std::shared_ptr<const void> &DataOwner) {
  // Everything a new frame would not have.
  pFrameData = nullptr;
  // priv_DataOwner is not reset here, so the comparison below can keep a matching owner without
  // releasing it and taking it again.
  priv_OwnCopy.reset();
  priv_commentlist.clear();
  priv_InterfaceLinkID = tGUID{};
  iTracefileIndex = 0;
  iFileFrameIndex = 0;
  iFileOffset = 0;
  lwLinkType = 0;
  wCaptureSize = 0;
  wWireSize = 0;
  i64Ticks = 0;
  FrameTimestamp = tFrameTimeStamp{};
  InterfaceIndex = 0;
  priv_FrameFlags = tFrameFlags{};
  iDropped = 0;
  FrameType = tftUnknown;
  assignDetails(TimeDetails, WireDetails, FilePosition);
  if (FrameBuffer != nullptr) {
    pFrameData = FrameBuffer;
    // Frames of one file share the same owner: keeping it avoids two atomic count changes.
    if (priv_DataOwner != DataOwner) priv_DataOwner = DataOwner;
  } else {
    // With no buffer there is nothing to keep alive, so the previous file's buffer is released.
    priv_DataOwner.reset();
    if (wCaptureSize > 0) {
      SEG_LOG_ERROR(StepError("Error when reserving and copying bytes for Frame #", FilePosition,
                              "no frame bytes given"));
      wCaptureSize = 0;
    }
  }
}

// Each step has its own try block, so a throw from the file details still lets the capture and
// timing fields be set.
void tRawFrame::assignDetails(const tTimingDetails &TimeDetails, const tWireDetails &WireDetails,
                              const tFileFrameLocation &FilePosition) {
  try {
    assignFileDetails(WireDetails, FilePosition);
  } catch (const std::exception &e) {
    SEG_LOG_ERROR(StepError("Error when assigning Tracefiledetails for Frame #", FilePosition, e.what()));
  }
  try {
    assignCaptureAndTiming(TimeDetails, WireDetails);
  } catch (const std::exception &e) {
    SEG_LOG_ERROR(StepError("Error when assigning Capture and Timing Details for Frame #",
                            FilePosition, e.what()));
  }
}

// The owner fields are left as they are, so FrameBuffer must lie in memory that the frame's
// current owner keeps readable. The trace file index and link ID are also left unchanged.
void tRawFrame::nextRecord(const tTimingDetails &TimeDetails, std::uint32_t CaptureSize, std::uint32_t WireSize,
                           const tFileFrameLocation &FilePosition, const std::uint8_t *FrameBuffer) {
  SEG_ASSERT(FrameBuffer != nullptr && CaptureSize <= kMaxCaptureSize, "Frame bytes missing or too many");
  iFileFrameIndex = static_cast<std::uint64_t>(FilePosition.FileFrameIndex);
  iFileOffset = FilePosition.FileOffset;
  wCaptureSize = CaptureSize;
  wWireSize = WireSize;
  pFrameData = FrameBuffer;
  try {
    assignTiming(TimeDetails);
  } catch (const std::exception &e) {
    SEG_LOG_ERROR(StepError("Error when assigning Capture and Timing Details for Frame #", FilePosition, e.what()));
  }
}

// Without this check, the own-copy branch would free Other's bytes through the reset and then copy
// from the freed memory.
void tRawFrame::assignCopyOf(const tRawFrame &Other) {
  if (this == &Other) return;
  iFileFrameIndex = Other.iFileFrameIndex;
  iFileOffset = Other.iFileOffset;
  priv_InterfaceLinkID = Other.priv_InterfaceLinkID;
  iTracefileIndex = Other.iTracefileIndex;
  lwLinkType = Other.lwLinkType;
  wCaptureSize = Other.wCaptureSize;
  wWireSize = Other.wWireSize;
  i64Ticks = Other.i64Ticks;
  FrameTimestamp = Other.FrameTimestamp;
  InterfaceIndex = Other.InterfaceIndex;
  priv_FrameFlags = Other.priv_FrameFlags;
  iDropped = Other.iDropped;
  FrameType = Other.FrameType;
  // Copies only when one of the lists has entries, which avoids the assignment when both are
  // empty.
  if (!priv_commentlist.empty() || !Other.priv_commentlist.empty()) priv_commentlist = Other.priv_commentlist;
  if (Other.pFrameData == nullptr) {
    pFrameData = nullptr;
    priv_OwnCopy.reset();
  } else if (Other.priv_OwnCopy) {
    // pFrameData is non-null here, so bytesHeld equals Other's wCaptureSize.
    priv_OwnCopy.reset(new std::uint8_t[Other.bytesHeld()]);
    std::memcpy(priv_OwnCopy.get(), Other.pFrameData, Other.bytesHeld());
    pFrameData = priv_OwnCopy.get();
  } else {
    // Other only refers to its bytes, so any private copy this frame held is dropped and the same
    // view is shared.
    priv_OwnCopy.reset();
    pFrameData = Other.pFrameData;
    if (priv_DataOwner != Other.priv_DataOwner) priv_DataOwner = Other.priv_DataOwner;
  }
}

tRawFrame::~tRawFrame() { DiscardFrameData(); }

void tRawFrame::assignFileDetails(const tWireDetails &WireDetails,
                                  const tFileFrameLocation &FilePosition) {
  priv_InterfaceLinkID = WireDetails.LinkID;
  iTracefileIndex = FilePosition.FileIndex;
  iFileFrameIndex = static_cast<std::uint64_t>(FilePosition.FileFrameIndex);
  iFileOffset = FilePosition.FileOffset;
}

void tRawFrame::assignCaptureAndTiming(const tTimingDetails &TimeDetails,
                                       const tWireDetails &WireDetails) {
  lwLinkType = WireDetails.LinkType;
  // Only the captured size is capped; WireSize keeps the original length.
  wCaptureSize = std::min(WireDetails.CaptureSize, kMaxCaptureSize);
  wWireSize = WireDetails.WireSize;
  priv_FrameFlags = WireDetails.FrameFlags;
  iDropped = WireDetails.Dropped;
  FrameType = WireDetails.FrameType;
  InterfaceIndex = WireDetails.InterfaceID;
  assignTiming(TimeDetails);
}

void tRawFrame::assignTiming(const tTimingDetails &TimeDetails) {
  i64Ticks = TimeDetails.TraceTicks;
  if (i64Ticks < 0) SEG_LOG_WARNING("Encountered negative i64Ticks value: " + std::to_string(i64Ticks));
  // The day of AbsoluteTime (its time of day is dropped), advanced by whole days, at the split's
  // time of day; the sub-second part goes into the nanoseconds. The date part depends only on
  // the day and the whole second, which consecutive frames mostly share: it is computed once per
  // second (per thread, as loaders may run on several).
  struct tSecondCache {
    // A Second of -1 never comes from the calculation, which yields zero or more, so the first
    // call on each thread always fills the cache.
    double AbsoluteTime = -1;
    std::int64_t Second = -1;
    double DateTime = 0;
  };
  thread_local tSecondCache cache;
  // Negative ticks count as second 0, use a default split and contribute no microseconds; only
  // NanoTicks reaches the nanoseconds.
  const std::int64_t second = i64Ticks < 0 ? 0 : i64Ticks / 1'000'000;
  // The key includes AbsoluteTime, so a frame with a different base date is recomputed even within
  // the same second.
  if (cache.Second != second || cache.AbsoluteTime != TimeDetails.AbsoluteTime) {
    tDeltaTickTime split;
    if (i64Ticks < 0)
      split.initialize();
    else
      split.initialize(i64Ticks);
    const std::int64_t day = FloorDivDay(DateTimeToMilliSeconds(TimeDetails.AbsoluteTime));
    // If the split gives 1 h 2 min 5 s, this is 3,725,000 ms.
    const std::int64_t timeOfDay = ((split.iHour * 60 + split.iMin) * 60 + split.iSec) * 1000;
    cache.DateTime = DateTimeFromMilliSeconds((day + split.deltaDay) * kMSecsPerDay + timeOfDay);
    cache.AbsoluteTime = TimeDetails.AbsoluteTime;
    cache.Second = second;
  }
  FrameTimestamp.datetime = cache.DateTime;
  // For ticks of 3,725,500,000 the second is 3725, so this is 500,000 µs and the nanoseconds
  // become 500,000,000 plus NanoTicks.
  const std::int64_t microseconds = i64Ticks < 0 ? 0 : i64Ticks - second * 1'000'000;
  FrameTimestamp.nanoseconds = static_cast<std::int32_t>(microseconds * 1000 + TimeDetails.NanoTicks);
}

tDeltaTickTime tRawFrame::TickTime() const {
  tDeltaTickTime t;
  t.initialize(i64Ticks);
  return t;
}

// Frames of four bytes or fewer, including discarded and empty frames, give 0.
std::uint32_t tRawFrame::CRC32() const {
  const std::uint32_t n = bytesHeld();
  if (n <= 4) return 0;
  return __builtin_bswap32(CalcCRC32(pFrameData, static_cast<std::int64_t>(n) - 4));
}

// Dropping the share may free the whole buffer if this frame holds its last share.
void tRawFrame::DiscardFrameData() {
  try {
    pFrameData = nullptr;
    priv_OwnCopy.reset();
    priv_DataOwner.reset();
  } catch (...) {
    SEG_LOG_FATAL("Freeing frame data failed (tRawFrame.DiscardFrameData)");
  }
}

void tRawFrame::invalidOffset(std::int32_t Offset, const char *reader) const {
  // The text reports wCaptureSize rather than bytesHeld, so after DiscardFrameData it still shows
  // the original size.
  const std::string text = "Invalid offset " + std::to_string(Offset) + ", frame only has " +
                           std::to_string(wCaptureSize) + " captured bytes (tRawFrame." + reader + ")";
  RaiseAssertion(text.c_str(), __FILE__, __LINE__);
}

std::uint8_t tRawFrame::getByte(std::int32_t Offset) const {
  // The uint64 cast keeps Offset + 1 from overflowing at INT32_MAX. With 10 bytes held, getByte(9)
  // passes and getByte(10) raises.
  if (Offset < 0 || static_cast<std::uint64_t>(Offset) + 1 > bytesHeld()) invalidOffset(Offset, "getByte");
  return pFrameData[Offset];
}

std::uint16_t tRawFrame::getWord(std::int32_t Offset) const {
  if (Offset < 0 || static_cast<std::uint64_t>(Offset) + 2 > bytesHeld()) invalidOffset(Offset, "getWord");
  std::uint16_t v;
  // memcpy reads from an offset that may not be aligned.
  std::memcpy(&v, pFrameData + Offset, sizeof v);
  return v;
}

std::uint32_t tRawFrame::getLongWord(std::int32_t Offset) const {
  if (Offset < 0 || static_cast<std::uint64_t>(Offset) + 4 > bytesHeld())
    invalidOffset(Offset, "getLongWord");
  std::uint32_t v;
  std::memcpy(&v, pFrameData + Offset, sizeof v);
  return v;
}

bool tRawFrame::FrameDataIsEqualTo(const tRawFrame &CompareFrame) const {
  const std::uint32_t n = bytesHeld();
  if (n != CompareFrame.bytesHeld()) return false;
  // Two empty or discarded frames compare equal, and memcmp is never called with a count of zero.
  return n == 0 || std::memcmp(pFrameData, CompareFrame.pFrameData, n) == 0;
}

// With 10 bytes held and FromOffset 4, a Length of 0 or 20 gives 6 bytes and a Length of 3 gives
// 3. A negative Length or an offset past the end gives an empty chunk.
tFrameChunk tRawFrame::FrameDataAsChunk(std::int32_t FromOffset, std::int32_t Length) const {
  tFrameChunk chunk;
  chunk.initialize();
  const std::int64_t available = std::int64_t{bytesHeld()} - FromOffset;
  if (FromOffset < 0 || available <= 0) return chunk;
  const std::int64_t len = (Length != 0 && Length < available) ? Length : available;
  if (len > 0) chunk.copyFrom(pFrameData + FromOffset, static_cast<std::int32_t>(len));
  return chunk;
}
