// One captured frame as a loader delivers it: the captured bytes with the frame's link type,
// captured and wire sizes, capture interface, time stamp, flags, drop count, the kind of record
// it came from and its place in the capture file. A frame never changes its bytes.
//
// The bytes are either a private copy made by the frame, or a view into a buffer that another
// object keeps alive for the frame (the loaders hand out views into the mapped capture file and
// give each frame a share of the mapping, so a frame stays readable however long it is kept).
#pragma once

#include "base/base_guid.h"
#include "base/base_structures.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class tRawFrame {
public:
  // Most bytes a frame holds; a longer capture is cut to this size (the wire size is kept).
  static constexpr std::uint32_t kMaxCaptureSize = 262'144;

  // Makes a frame with a private copy of min(WireDetails.CaptureSize, kMaxCaptureSize) bytes
  // from FrameBuffer. The day comes from TimeDetails.AbsoluteTime, the time of day and the
  // sub-second part from TimeDetails.TraceTicks (microseconds since that day's midnight) and
  // TimeDetails.NanoTicks.
  tRawFrame(const tTimingDetails &TimeDetails, const tWireDetails &WireDetails,
            const tFileFrameLocation &FilePosition, const std::uint8_t *FrameBuffer);
  // The same, but the frame refers to the bytes at FrameBuffer instead of copying them;
  // DataOwner keeps them readable for as long as the frame exists (it may be empty when the
  // caller guarantees that itself).
  tRawFrame(const tTimingDetails &TimeDetails, const tWireDetails &WireDetails,
            const tFileFrameLocation &FilePosition, const std::uint8_t *FrameBuffer,
            std::shared_ptr<const void> DataOwner);
  ~tRawFrame();
  // Makes this frame what the second constructor would make of the same arguments (a view of
  // FrameBuffer kept readable by DataOwner), reusing the object: loaders recycle frames the
  // caller has finished with instead of allocating one per record.
  void reassign(const tTimingDetails &TimeDetails, const tWireDetails &WireDetails,
                const tFileFrameLocation &FilePosition, const std::uint8_t *FrameBuffer,
                const std::shared_ptr<const void> &DataOwner);
  // Makes this frame a copy of Other, reusing the object: every value, and the same bytes. Bytes
  // Other holds a copy of are copied; bytes in Other's data owner are shared with it (the owner is
  // taken over only when it differs from the one this frame holds already, so frames of one file
  // copied one after the other change no count).
  void assignCopyOf(const tRawFrame &Other);
  // The next record of the file, interface and kind of the record the frame holds, for a caller
  // that knows them to be the same (the loader that made the frame): only the position, sizes,
  // time and bytes are set. CaptureSize is at most kMaxCaptureSize and FrameBuffer not none.
  void nextRecord(const tTimingDetails &TimeDetails, std::uint32_t CaptureSize, std::uint32_t WireSize,
                  const tFileFrameLocation &FilePosition, const std::uint8_t *FrameBuffer);
  tRawFrame(const tRawFrame &) = delete;
  tRawFrame &operator=(const tRawFrame &) = delete;

  std::int64_t Ticks() const { return i64Ticks; }
  std::int32_t TracefileID() const { return iTracefileIndex; }
  std::uint64_t FileFrameID() const { return iFileFrameIndex; }
  tFileFrameLocation FilePosition() const {
    tFileFrameLocation loc;
    loc.FileIndex = iTracefileIndex;
    loc.FileFrameIndex = static_cast<std::int64_t>(iFileFrameIndex);
    loc.FileOffset = iFileOffset;
    return loc;
  }
  std::uint32_t FrameSize() const { return wCaptureSize; }
  std::uint32_t WireSize() const { return wWireSize; }
  void setWireSize(std::uint32_t v) { wWireSize = v; }
  std::int64_t FileOffset() const { return iFileOffset; }
  tDeltaTickTime TickTime() const;
  const tFrameTimeStamp &Timestamp() const { return FrameTimestamp; }
  std::uint32_t LinkType() const { return lwLinkType; }
  std::uint32_t InterfaceID() const { return InterfaceIndex; }
  void setInterfaceID(std::uint32_t v) { InterfaceIndex = v; }
  const tFrameFlags &FrameFlags() const { return priv_FrameFlags; }
  // CRC-32 over all bytes but the last four, byte order reversed: for an Ethernet frame ending in
  // a correct frame check sequence it equals the last four bytes read as a big-endian number.
  std::uint32_t CRC32() const;
  tTracefileFrameType FrameFileType() const { return FrameType; }
  void setFrameFileType(tTracefileFrameType v) { FrameType = v; }
  std::uint64_t DropCount() const { return iDropped; }
  // The captured bytes (FrameSize of them); none after DiscardFrameData.
  const std::uint8_t *Data() const { return pFrameData; }
  const std::vector<std::string> &Commentlist() const { return priv_commentlist; }
  void setCommentlist(std::vector<std::string> v) { priv_commentlist = std::move(v); }
  const tGUID &InterfaceLinkID() const { return priv_InterfaceLinkID; }
  void setInterfaceLinkID(const tGUID &v) { priv_InterfaceLinkID = v; }

  // Releases the bytes early; afterwards Data() is none and the byte readers refuse every offset.
  void DiscardFrameData();

  // Bytes at Offset in host (little-endian) order, unswapped. An offset outside the captured
  // bytes raises EAssertionFailed "Invalid offset <n>, frame only has <size> captured bytes
  // (tRawFrame.getByte)" (getWord, getLongWord likewise).
  std::uint8_t getByte(std::int32_t Offset) const;
  std::uint16_t getWord(std::int32_t Offset) const;
  std::uint32_t getLongWord(std::int32_t Offset) const;

  // Same number of bytes and every byte equal; nothing else is compared.
  bool FrameDataIsEqualTo(const tRawFrame &CompareFrame) const;
  // A copy of Length bytes from FromOffset (Length 0: up to the last byte), cut to the bytes
  // present; empty when nothing is left.
  tFrameChunk FrameDataAsChunk(std::int32_t FromOffset, std::int32_t Length) const;

private:
  void assignFileDetails(const tWireDetails &WireDetails, const tFileFrameLocation &FilePosition);
  void assignDetails(const tTimingDetails &TimeDetails, const tWireDetails &WireDetails,
                     const tFileFrameLocation &FilePosition);
  void assignCaptureAndTiming(const tTimingDetails &TimeDetails, const tWireDetails &WireDetails);
  void assignTiming(const tTimingDetails &TimeDetails);
  [[noreturn]] void invalidOffset(std::int32_t Offset, const char *reader) const;
  std::uint32_t bytesHeld() const { return pFrameData ? wCaptureSize : 0; }

  std::uint64_t iFileFrameIndex = 0;
  std::int64_t iFileOffset = 0;
  tGUID priv_InterfaceLinkID;
  std::int32_t iTracefileIndex = 0;
  std::uint32_t lwLinkType = 0;
  std::uint32_t wCaptureSize = 0;
  std::uint32_t wWireSize = 0;
  std::int64_t i64Ticks = 0;
  tFrameTimeStamp FrameTimestamp;
  std::uint32_t InterfaceIndex = 0;
  tFrameFlags priv_FrameFlags;
  std::uint64_t iDropped = 0;
  tTracefileFrameType FrameType = tftUnknown;
  const std::uint8_t *pFrameData = nullptr;
  std::vector<std::string> priv_commentlist;
  // Owner of the bytes: the frame's own copy, or a share of the buffer it refers to.
  std::unique_ptr<std::uint8_t[]> priv_OwnCopy;
  std::shared_ptr<const void> priv_DataOwner;
};
