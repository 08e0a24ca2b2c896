// Reader of Solaris snoop capture files (RFC 1761): a 16-byte file header (the magic
// "snoop\0\0\0", version 2, the data link type) and records of a 24-byte header (original
// length, included length, record length, cumulative drops, seconds and microseconds since 1970,
// UTC) followed by the included bytes and padding up to the record length. Every field is
// big-endian. The file has one generic capture interface; record times are converted from UTC to
// local time.
//
// Data link types: 0 (IEEE 802.3) and 4 (Ethernet) are Ethernet (link type 1), 2 (IEEE 802.5) is
// Token Ring (6), 8 (FDDI) is FDDI (10); the others are kept as link type 65535, which no parser
// decodes. A record cut off by the end of the file, or one whose record length cannot hold its
// header and included bytes, ends the reading like a cut pcap record: the frames before it are
// delivered and the next readBatchFromDisk raises "Error: unexpected end of snoop file
// (SnoopLoader.readBatchFromDisk).".
#pragma once

#include "loader/class_traceloader.h"

class tSnoopLoader : public tTraceLoader {
public:
  tSnoopLoader(std::string Filename, std::int32_t FileIndex);

  tCaptureFileType FileFormat() const override { return cfSnoop; }
  std::unique_ptr<tRawFrame> ParseFrameFromOffset(std::int64_t FrameIndex, std::int64_t &FileOffset,
                                                  const std::uint8_t *&Position) override;
  void readTraceFileheader() override;
  void readBatchFromDisk() override;
  std::unique_ptr<tRawFrame> readSingleFrameFromDisk(std::uint64_t FrameIndex) override;
  std::unique_ptr<tRawFrame> readSingleFrameByOffset(std::int64_t Offset, std::uint64_t FrameIndex) override;

  std::uint32_t Version() const { return priv_Version; }
  std::uint32_t DataLinkType() const { return priv_DataLinkType; }

  // The pcap link type of a snoop data link type.
  static std::uint32_t MapLinkType(std::uint32_t DataLinkType);
  static constexpr std::uint32_t kUnknownLinkType = 65535;

private:
  struct tRecordHeader {
    std::uint32_t OriginalLength = 0;
    std::uint32_t IncludedLength = 0;
    std::uint32_t RecordLength = 0;
    std::uint32_t Drops = 0;
    std::uint32_t Seconds = 0;
    std::uint32_t MicroSeconds = 0;
  };
  // The record header at Offset; false when it does not fit in the file, or its included bytes
  // do not, or its record length cannot hold them.
  bool readRecord(std::int64_t Offset, tRecordHeader &Header) const;
  std::unique_ptr<tRawFrame> frameFromRecord(std::int64_t FrameIndex, std::int64_t RecordOffset,
                                             const tRecordHeader &Header);
  [[noreturn]] static void raiseUnexpectedEnd();

  std::uint32_t priv_Version = 0;
  std::uint32_t priv_DataLinkType = 0;
  tGUID priv_PacketLinkID;
};
