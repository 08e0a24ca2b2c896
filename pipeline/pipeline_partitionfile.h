// The files a run split into partitions passes from stage to stage: the split stage writes the
// TCP segments of each input file into one partition file per partition (by the connection's
// shard key), the analyse stage reads them back and writes one row file per partition.
//
// Both are record files, little-endian throughout:
//
//   header (32 bytes)
//     magic      8 bytes   "SGSPART1" (segments) or "SGSROWS1" (rows)
//     version    u32       kRecordFileVersion (2)
//     values     3 x u32   segments: split task (the file's number), partition, partitions
//                          rows: partition, partitions, flags (tRowFlags)
//     records    u64       records in the file
//   blocks, each
//     stored     u32       bytes of the zstd frame that follows (1 and more)
//     raw        u32       bytes it decompresses to (at most kMostRawBlock)
//     records    u32       records in the block
//     frame      stored bytes, one zstd frame with its content checksum
//   end
//     12 zero bytes, then the records of the file again as u64
//
// A file is written under a temporary name and renamed when it is complete, so a task that is
// killed and run again never leaves half a file behind. A reader checks the magic, the version,
// the values the reader expects, every block's sizes, checksum and record count and the end, and
// raises EInOutError naming the file for anything else: a missing, cut or damaged file never
// passes for a shorter one.
//
// The segment files hold segment records (segment/segment_recordcodec.h).
#pragma once

#include "segment/segment_recordbytes.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// The record files' magics.
inline constexpr std::array<char, 8> kSegmentFileMagic = {'S', 'G', 'S', 'P', 'A', 'R', 'T', '1'};
inline constexpr std::array<char, 8> kRowFileMagic = {'S', 'G', 'S', 'R', 'O', 'W', 'S', '1'};
inline constexpr std::uint32_t kRecordFileVersion = 2;
// Blocks are cut at about a MiB of records unless the writer is told less (BlockTarget); a block
// that says it holds more than kMostRawBlock is damaged.
inline constexpr std::uint32_t kRawBlockTarget = 1u << 20;
inline constexpr std::uint32_t kMostRawBlock = 64u << 20;

// The block size for files written or read Files at a time (the partitions of a run): their
// blocks together stay near 64 MiB, each between 64 KiB and kRawBlockTarget.
std::uint32_t BlockTargetFor(std::int32_t Files);

// Writes a record file: records are added to the current block and the block is compressed and
// written once it holds BlockTarget bytes. Compression uses one context per thread, so a thread
// may write many files at once.
class tRecordFileWriter {
public:
  // Opens a temporary file beside Name; raises EInOutError when it cannot be created.
  tRecordFileWriter(std::string Name, const std::array<char, 8> &Magic, std::uint32_t A, std::uint32_t B,
                    std::uint32_t C, std::uint32_t BlockTarget = kRawBlockTarget);
  // Removes the temporary file unless Finish ran.
  ~tRecordFileWriter();
  tRecordFileWriter(const tRecordFileWriter &) = delete;
  tRecordFileWriter &operator=(const tRecordFileWriter &) = delete;

  // The current block, to append a record to; call Added after each record.
  std::string &Block() { return priv_Block; }
  void Added();
  // Ends the current block here (when it holds anything), so that the next record starts a block
  // at BytesWritten(): a reader can seek to it (tRecordFileReader::SeekBlock).
  void CutBlock() { WriteBlock(); }
  // Writes the last block and the end, and gives the file its name.
  void Finish();
  // Bytes written so far (compressed blocks and header).
  std::uint64_t BytesWritten() const { return priv_Written; }

private:
  void WriteBlock();
  void Write(const void *Data, std::size_t Size);

  std::string priv_Name;
  std::string priv_TempName;
  std::FILE *priv_File = nullptr;
  std::string priv_Block;
  std::uint32_t priv_BlockRecords = 0;
  std::uint64_t priv_Records = 0;
  std::uint64_t priv_Written = 0;
  std::uint32_t priv_BlockTarget;
};

// Reads a record file block by block (decompressing with one context per thread).
class tRecordFileReader {
public:
  // Opens Name and checks its header against Magic and the values A, B and C; raises EInOutError
  // naming the file when it is missing or does not match.
  tRecordFileReader(std::string Name, const std::array<char, 8> &Magic, std::uint32_t A, std::uint32_t B,
                    std::uint32_t C);
  ~tRecordFileReader();
  tRecordFileReader(const tRecordFileReader &) = delete;
  tRecordFileReader &operator=(const tRecordFileReader &) = delete;

  // Records of the whole file, from its header.
  std::uint64_t Records() const { return priv_Records; }
  // The next block (its records in Reader), or false at the checked end of the file.
  bool NextBlock();
  // Moves to the block that starts at Offset (a tRecordFileWriter::BytesWritten() of a CutBlock);
  // the blocks are then read from there, and the end's record count is no longer compared.
  void SeekBlock(std::uint64_t Offset);
  tRecordReader &Reader() { return priv_Reader; }
  std::uint32_t BlockRecords() const { return priv_BlockRecords; }

private:
  void Open(const std::array<char, 8> &Magic);
  void Close();
  void ReadExactly(void *Data, std::size_t Size, std::string_view What);
  [[noreturn]] void Damaged(std::string_view What) const;

  std::string priv_Name;
  std::FILE *priv_File = nullptr;
  std::array<std::uint32_t, 3> priv_Values{};
  std::uint64_t priv_Records = 0;
  std::uint64_t priv_RecordsSeen = 0;
  std::vector<std::uint8_t> priv_Stored;
  std::vector<std::uint8_t> priv_Raw;
  std::uint32_t priv_BlockRecords = 0;
  tRecordReader priv_Reader;
  bool priv_Ended = false;
  bool priv_Sought = false;
};

// File names in a work folder: the segments of split task Task for Partition (both from 1), and
// the rows, the messages and the details of the tasks.
std::string SegmentFileName(const std::string &WorkDir, std::int32_t Task, std::int32_t Partition);
std::string RowFileName(const std::string &WorkDir, std::int32_t Partition);
std::string SplitMessagesFileName(const std::string &WorkDir, std::int32_t Task);
// What the summary counts of a partition, and the segments of the connections it could have among
// the worst of the run.
std::string SummaryFileName(const std::string &WorkDir, std::int32_t Partition);
std::string DetailFileName(const std::string &WorkDir, std::int32_t Partition);
