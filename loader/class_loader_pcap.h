// Reader of the classic pcap capture format in its six variants: microsecond or nanosecond time
// stamps, either byte order, and the "modified" variant with 24-byte record headers. The file
// has one generic capture interface; record times are converted from UTC to local time.
//
// Records are walked in place in the mapped file. A record's stored bytes always follow its
// header as the captured length says; frames longer than tRawFrame::kMaxCaptureSize are cut with
// a loader message and reading goes on. Old writers (versions up to 2.3, and major version 543)
// exchanged the two length fields; such records are read with the lengths put back in order.
// A record cut off by the end of the file ends the reading: the frames before it are delivered,
// the status becomes lsIncompleteFile, and the next readBatchFromDisk raises "Error: unexpected
// end of PCAP file (PCAPLoader.readBatchFromDisk).".
#pragma once

#include "loader/class_traceloader.h"

class tPCAPLoader : public tTraceLoader {
public:
  tPCAPLoader(std::string Filename, std::int32_t FileIndex);

  tCaptureFileType FileFormat() const override { return cfPCAP; }
  std::unique_ptr<tRawFrame> ParseFrameFromOffset(std::int64_t FrameIndex, std::int64_t &FileOffset,
                                                  const std::uint8_t *&Position) override;
  void readTraceFileheader() override;
  void readBatchFromDisk() override;
  bool readBatchVisiting(const tFrameVisitor &Visit, std::int64_t &Visited) override;
  std::unique_ptr<tRawFrame> readSingleFrameFromDisk(std::uint64_t FrameIndex) override;
  std::unique_ptr<tRawFrame> readSingleFrameByOffset(std::int64_t Offset, std::uint64_t FrameIndex) override;
  bool readsInParts() const override { return true; }
  std::int64_t RecordEnd(std::int64_t Offset) const override;
  bool setReadRange(std::int64_t Start, std::int64_t End, std::int64_t FramesBefore) override;
  std::int64_t FindRecordStart(std::int64_t From, std::int64_t To) const override;

  std::uint16_t MajorVersion() const { return wMajorVersion; }
  std::uint16_t MinorVersion() const { return wMinorVersion; }
  std::uint32_t SnapLength() const { return lSnapLength; }
  std::uint32_t NetworkType() const { return lNetworkType; }
  bool ModifiedFileFormat() const { return boModifiedFileFormat; }
  bool ByteSwappedFile() const { return boByteSwappedFile; }
  bool AIXFile() const { return boAIXFile; }
  bool NanoSecondTimeStamps() const { return priv_NanoSeconds; }
  const tGUID &PacketLinkID() const { return priv_PacketLinkID; }

  // Link type of the file header's link-type field (the AIX column for AIX files).
  static std::uint32_t MapLinkType(std::uint32_t HeaderValue, bool AIXFile);

private:
  // A record header with its lengths in order.
  struct tRecordHeader {
    std::uint32_t Seconds = 0;
    std::uint32_t Fraction = 0;
    std::uint32_t CaptureLength = 0; // bytes stored after the header
    std::uint32_t WireLength = 0;
  };
  // The end of the record at Offset when it looks real: its header and bytes lie in the file, the
  // sub-second part is below one second, the captured length is at most the wire length and
  // what a snapshot of this file holds, and its time lies within a year of the first record's
  // (FirstSeconds); -1 otherwise.
  std::int64_t plausibleRecordEnd(std::int64_t Offset, std::uint32_t FirstSeconds) const;
  // The record header at Offset; false when it does not fit in the file.
  bool readRecordHeader(std::int64_t Offset, tRecordHeader &Header) const;
  // The frame of a record whose header and stored bytes lie inside the file.
  std::unique_ptr<tRawFrame> frameFromRecord(std::int64_t FrameIndex, std::int64_t RecordOffset,
                                             const tRecordHeader &Header);
  // The timing of a record.
  tTimingDetails recordTiming(const tRecordHeader &Header);
  // The wire details and timing of such a record (size problems become loader messages).
  void recordDetails(std::int64_t FrameIndex, const tRecordHeader &Header, tWireDetails &Wire,
                     tTimingDetails &Timing);
  // The batch loop of both batch readers: Take(FrameIndex, RecordOffset, Header) for every whole
  // record, until it returns false, the batch is full or the file ends.
  template <typename tTake> void readBatchRecords(tTake &&Take);
  [[noreturn]] static void raiseUnexpectedEnd();

  std::uint16_t wMajorVersion = 0;
  std::uint16_t wMinorVersion = 0;
  std::uint32_t lSnapLength = 0;
  std::uint32_t lNetworkType = 0;
  bool boModifiedFileFormat = false;
  bool boByteSwappedFile = false;
  bool boAIXFile = false;
  tGUID priv_PacketLinkID;
  bool priv_NanoSeconds = false;
  bool priv_ExchangedLengths = false; // the writer may have exchanged the two length fields
  std::int64_t priv_RecordHeaderSize = 16;
  // Where the reading ends (setReadRange); -1: at the end of the file.
  std::int64_t priv_ReadEnd = -1;
  std::int64_t readEnd() const { return priv_ReadEnd >= 0 && priv_ReadEnd < iFileSize ? priv_ReadEnd : iFileSize; }
};
