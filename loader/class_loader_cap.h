// Reader of Sniffer CAP files (the "XCP" format written by NDIS capture, by the pod and S6000
// GE10/GE20 capture modules and, in version 1, by NetXRay and the early Windows Sniffer): a
// 128-byte file header, then records of a fixed header followed by the stored packet bytes. All
// numbers are little-endian.
//
// Versions 1 and 2 are read; the version text at offsets 4 to 11 reads "001.000", "001.100"
// (1.0, 1.1) or "002.00x". A version 2 record header has 40 bytes: time stamp, wire and stored
// length, then error status, channel, blade and the true frame size. A version 1 record header
// has 28 bytes: time stamp, wire and stored length, then 16 bytes that carry nothing read here,
// so every version 1 record belongs to channel 0. Version 1 headers name no capture module and
// no time unit: version 1.0 counts milliseconds, later 1.x versions microseconds, for every
// network type.
//
// The header gives the capture start (UTC seconds), the number of frames, the network type, the
// capture module with its time unit (version 2), the number of channels (or S6000 blades, two
// channels each) and where the first record lies. A record's time stamp counts ticks of the time
// unit from the capture start; times are shifted to local time by the whole-hour offset in
// effect at the capture start (or by UTCDelta when it is set).
//
// The header also tells where the record data ends (offset 28). Ring-buffer files start in the
// middle: the oldest record lies at the header's first-record offset; when the data end lies
// before it, the file has wrapped: the walk goes on to the end of the file, wraps to offset 128
// and ends at the data end. Without a usable data end, the end of the file ends the data, and a
// wrapped walk ends at the oldest record or when the announced number of frames is reached (the
// rest is what the ring's writer overwrote). Otherwise the header's frame count does not end the
// walk: a count that disagrees with the records found is reported as a message.
//
// Frames refer to their bytes in the mapping. A record that names a channel or blade for which
// the header declared no interface is passed over with a message. A record cut off by the end of
// the file ends the reading: the frames before it are delivered, the status becomes
// lsIncompleteFile and the next readBatchFromDisk raises the unexpected-end error.
#pragma once

#include "loader/class_traceloader.h"

#include <cstdint>
#include <memory>
#include <string>

class tCAPLoader : public tTraceLoader {
public:
  static constexpr std::int64_t kFileHeaderSize = 128;
  static constexpr std::int64_t kRecordHeaderSizeV1 = 28;
  static constexpr std::int64_t kRecordHeaderSizeV2 = 40;

  tCAPLoader(std::string Filename, std::int32_t FileIndex);

  tCaptureFileType FileFormat() const override { return cfCAP; }
  std::unique_ptr<tRawFrame> ParseFrameFromOffset(std::int64_t FrameIndex, std::int64_t &FileOffset,
                                                  const std::uint8_t *&Position) override;
  void readTraceFileheader() override;
  void readBatchFromDisk() override;
  // The FrameIndex-th frame in reading order (ring-buffer files from their oldest record); none
  // when the file holds fewer. Index 0 raises EInOutError. The batch state is left alone.
  std::unique_ptr<tRawFrame> readSingleFrameFromDisk(std::uint64_t FrameIndex) override;
  // A frame from the record at Offset, numbered FrameIndex; EInOutError when the record does not
  // lie inside the file, none when it names an interface the header did not declare.
  std::unique_ptr<tRawFrame> readSingleFrameByOffset(std::int64_t Offset, std::uint64_t FrameIndex) override;

  // Microseconds and nanoseconds after the capture start of a record time stamp of T ticks at
  // TicksPerSecond. False when it cannot be converted (a time unit of 0, or a time beyond the
  // date range).
  static bool CAPTimetoTicks(std::uint64_t T, std::uint64_t TicksPerSecond, std::int64_t &MicroSeconds,
                             std::uint16_t &NanoSeconds);

  std::uint8_t MajorVersion() const { return iMajorVersion; }
  // The digit at offset 10 in version 2 ("002.001" is 2.1), at offset 8 in version 1 ("001.100"
  // is 1.1).
  std::uint8_t MinorVersion() const { return iMinorVersion; }
  // 3 for version 2 files, 1 for version 1.0, 2 for later 1.x versions.
  std::uint8_t FileFormatCode() const { return iFileFormat; }
  // Size of the record headers of the file's version.
  std::int64_t RecordHeaderSize() const { return priv_RecordHeaderSize; }
  std::uint32_t StartTime() const { return lwStartTime; }
  std::int64_t StartTick() const { return i64StartTick; }
  std::int32_t TotalFramesInFile() const { return iTotalFramesInFile; }
  std::int64_t StartTimeStamp() const { return priv_StartTimeStamp; }
  std::int64_t FirstRecordOffset() const { return priv_FirstRecordOffset; }
  // End of the record data as the header gives it; 0 when it lies outside the record area.
  std::int64_t DataEndOffset() const { return priv_DataEndOffset; }
  std::uint64_t TicksPerSecond() const { return priv_TicksPerSecond; }
  std::uint8_t BladeCount() const { return bBladeCount; }
  // Records found so far, frames and passed-over records alike.
  std::int64_t RecordsRead() const { return priv_Walk.Records; }

  // Link type of a network type and enhancement type of the header; -1 for an unknown
  // enhancement, -2 for an unknown network type.
  static std::int64_t MapNetworkType(std::uint8_t Network, std::uint8_t Enhancement);
  // Ticks per second of a capture module and time unit code for version 2 Ethernet files; 0 when
  // refused.
  static std::uint64_t TimeUnitFor(std::int8_t Module, std::uint8_t Code);
  // Ticks per second of a version 1 file of the given minor version: milliseconds in 1.0,
  // microseconds in later ones.
  static std::uint64_t Version1TimeUnit(std::uint8_t Minor) { return Minor == 0 ? 1'000 : 1'000'000; }

private:
  struct tRecordHeader {
    std::uint64_t TimeStamp = 0;
    std::uint16_t WireLength = 0;
    std::uint16_t StoredLength = 0;
    std::uint8_t ErrorStatus = 0;
    std::uint8_t Local = 0;
    std::uint8_t Channel = 0;
    std::uint8_t Blade = 0;
    std::uint16_t TrueSize = 0;
  };
  // Where a walk over the records stands.
  struct tWalk {
    std::int64_t Offset = 0;
    bool Wrapped = false;       // past the end of the file, reading the ring's newer part
    std::int64_t Records = 0;   // records found
  };
  enum class tStep : std::uint8_t { Record, End, CutOff };

  // The next record of the walk: its offset and header (tStep::Record), the end of the data, or
  // a record cut off by the end of the file. Messages goes to the message list when Report.
  tStep nextRecord(tWalk &Walk, std::int64_t &RecordOffset, tRecordHeader &Header, const char *Location,
                   bool Report);
  bool readRecordHeader(std::int64_t Offset, tRecordHeader &Header) const;
  // Interface list position of a record; -1 when the header declared no such interface.
  std::int32_t interfaceOf(const tRecordHeader &Header) const;
  // The frame of a record inside the file whose interface exists.
  std::unique_ptr<tRawFrame> frameFromRecord(std::int64_t FrameIndex, std::int64_t RecordOffset,
                                             const tRecordHeader &Header, std::int32_t Interface);
  // Timing of a record time stamp; the capture start (and one message per file) when it cannot
  // be converted.
  tTimingDetails recordTiming(std::uint64_t T, std::int64_t FrameIndex);
  void noteSkippedRecord(std::int64_t RecordOffset, const tRecordHeader &Header, const char *Location);
  // The walk reached the end of the data: a count that disagrees is reported.
  void noteEndOfData();
  [[noreturn]] void raiseCutOff() const;

  std::uint8_t iMajorVersion = 0;
  std::uint8_t iMinorVersion = 0;
  std::uint32_t lwStartTime = 0;
  std::int64_t i64StartTick = 0;
  std::int32_t iTotalFramesInFile = 0;
  std::uint8_t iFileFormat = 0;
  std::int64_t priv_StartTimeStamp = 0;
  std::int64_t priv_FirstRecordOffset = kFileHeaderSize;
  std::int64_t priv_DataEndOffset = 0; // end of the record data from the header; 0 when not usable
  std::uint64_t priv_TicksPerSecond = 0;
  std::int64_t priv_RecordHeaderSize = kRecordHeaderSizeV2;
  std::uint8_t priv_HeaderBlade = 0; // blade number of a one-blade S6000 file
  tWalk priv_Walk;
  bool priv_TimeErrorReported = false;
  std::int64_t priv_CutOffAfterFrame = 0;
};
