// Reader of ENC files, the record-oriented DOS Sniffer format: the signature "TRSNIFF data", four
// blanks and 0x1A, then records of a 6-byte header (type, body length, two unused bytes) and a
// body. The first record is the version record (capture date and time, network type, time
// unit); frame records follow until an end-of-file record. All numbers are little-endian.
//
// A frame record's body is a 14-byte frame header (a 40-bit tick count, days since the capture
// date, the number of captured bytes, the frame status and the true size of a cut frame) and the
// captured bytes. Times are local time as the file gives them: ticks of the file's time unit from
// midnight of the capture date, plus whole days. The frame status becomes receive-error flags.
//
// Every record is walked by its own body length, so a body that holds more than its fields say
// (padding) does not misalign the walk, and every field is read inside its record and the file:
// captured bytes beyond the record are cut to it with a message. A record cut off by the end of
// the file, or a file without an end-of-file record, ends the reading: the frames before it are
// delivered, the status becomes lsIncompleteFile and the next readBatchFromDisk raises the
// unexpected-end error.
#pragma once

#include "base/base_guid.h"
#include "loader/class_traceloader.h"

#include <cstdint>
#include <memory>
#include <string>

class tENCLoader : public tTraceLoader {
public:
  static constexpr std::int64_t kSignatureSize = 17;
  static constexpr std::int64_t kRecordHeaderSize = 6;
  static constexpr std::int64_t kFrameHeaderSize = 14;
  // Record types.
  static constexpr std::uint16_t kVersionRecord = 1;
  static constexpr std::uint16_t kEndOfFileRecord = 3;
  static constexpr std::uint16_t kFrameRecord = 4;
  static constexpr std::uint16_t kSkipRecord = 7;

  tENCLoader(std::string Filename, std::int32_t FileIndex);

  tCaptureFileType FileFormat() const override { return cfENC; }
  // Called with the position just after a frame record's 6-byte header; advances past the
  // 14-byte frame header. The frame's bytes are bounded by its record when the record header
  // before Position says so, else by its captured-bytes field.
  std::unique_ptr<tRawFrame> ParseFrameFromOffset(std::int64_t FrameIndex, std::int64_t &FileOffset,
                                                  const std::uint8_t *&Position) override;
  void readTraceFileheader() override;
  void readBatchFromDisk() override;
  // The FrameIndex-th frame record of the file; none when the file holds fewer. Index 0 raises
  // EInOutError. The batch state is left alone.
  std::unique_ptr<tRawFrame> readSingleFrameFromDisk(std::uint64_t FrameIndex) override;
  // A frame from the frame header at Offset (just after a frame record's 6-byte header),
  // numbered FrameIndex; EInOutError when the frame header does not lie inside the file.
  std::unique_ptr<tRawFrame> readSingleFrameByOffset(std::int64_t Offset, std::uint64_t FrameIndex) override;

  // Receive errors of a frame status byte.
  static tErrorFlagsSet ErrorsOfStatus(std::uint8_t Status);
  // Link type of a version record's network type (0 for the types without one).
  static std::uint32_t MapNetworkType(std::uint8_t Network);
  // Microseconds per tick of a time unit code; 0 for an unknown code.
  static double TimeUnitFor(std::uint8_t Code);

  const tGUID &PacketLinkID() const { return priv_PacketLinkID; }
  // Microseconds per tick.
  double TimeUnit() const { return dTraceTimeUnit; }
  // File offset of the first record after the version record.
  std::int64_t FirstRecordOffset() const { return priv_FirstRecordOffset; }

private:
  // The frame whose frame header lies at FrameHeaderOffset and whose bytes end, at the latest, at
  // BodyEnd (the end of its record).
  std::unique_ptr<tRawFrame> frameAt(std::int64_t FrameIndex, std::int64_t FrameHeaderOffset, std::int64_t BodyEnd);
  void stopAtDamage(const std::string &Text, std::int64_t FrameIndex);
  [[noreturn]] static void raiseUnexpectedEnd();

  tGUID priv_PacketLinkID;
  std::int64_t priv_FirstRecordOffset = 0;
};
