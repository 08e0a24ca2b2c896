// The record file that carries every work file of a run in partitions from stage to stage
// (partition_workfiles.h says what each holds): a header, blocks of records compressed with zstd,
// and an end that repeats the count and holds a digest of the whole file. Little-endian
// throughout:
//
//   header (48 bytes)
//     magic      8 bytes   the kind of work file ("SGSPART2", "SGSROWS1", ...)
//     version    u32       kRecordFileVersion (3)
//     values     3 x u32   what the kind of file says (its task, partition, partitions, flags)
//     records    u64       records in the file
//     run        2 x u64   the identity of the run that wrote it (tRunId)
//   blocks, each
//     stored     u32       bytes of the zstd frame that follows (1 and more)
//     raw        u32       bytes it decompresses to (at most kMostRawBlock)
//     records    u32       records in the block
//     sequence   u32       the block's number in the file, from 0
//     frame      stored bytes, one zstd frame with its content checksum
//   end
//     12 zero bytes, the number of blocks (u32), then the records of the file again (u64) and the
//     digest (u64): a hash of the header and of every block's sequence, sizes, record count and
//     content checksum, in order
//
// A file is written under a temporary name and renamed when it is complete, so a task that is
// killed and run again never leaves half a file behind. A reader checks the magic, the version,
// the values and run the reader expects, every block's sizes, checksum, record count and place in
// the sequence, and the end with its count and digest, and raises EInOutError naming the file for
// anything else: a missing, cut, reordered, stale or damaged file never passes for another.
#pragma once

#include "segment/segment_recordbytes.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::uint32_t kRecordFileVersion = 3;

// The identity of a run in partitions: made from its input files as they are (names, sizes,
// inodes, modification and change times), the switches that shape what its stages write and the
// number of partitions. Every work file carries it; a file of another run, or of inputs that have
// changed since, is refused.
struct tRunId {
  std::uint64_t High = 0, Low = 0;
  friend bool operator==(const tRunId &, const tRunId &) = default;
};
// Blocks are cut at about a MiB of records unless the writer is told less (BlockTarget); a block
// that says it holds more than kMostRawBlock is damaged.
inline constexpr std::uint32_t kRawBlockTarget = 1u << 20;
inline constexpr std::uint32_t kMostRawBlock = 64u << 20;

// The block size for files written or read Files at a time (the partitions of a run): their
// blocks together stay near kBlockBudget, each between kLeastBlockTarget and kRawBlockTarget, so
// that the buffers of a split do not grow past what a partition's analysis saves.
inline constexpr std::uint32_t kBlockBudget = 16u << 20;
inline constexpr std::uint32_t kLeastBlockTarget = 16u << 10;
std::uint32_t BlockTargetFor(std::int32_t Files);

// Writes a record file: records are added to the current block and the block is compressed and
// written once it holds BlockTarget bytes. Compression uses one context per thread, so a thread
// may write many files at once.
class tRecordFileWriter {
public:
  // Opens a temporary file beside Name; raises EInOutError when it cannot be created.
  tRecordFileWriter(std::string Name, const std::array<char, 8> &Magic, std::uint32_t A, std::uint32_t B,
                    std::uint32_t C, const tRunId &Run, std::uint32_t BlockTarget = kRawBlockTarget);
  // Removes the temporary file unless Finish ran.
  ~tRecordFileWriter();
  tRecordFileWriter(const tRecordFileWriter &) = delete;
  tRecordFileWriter &operator=(const tRecordFileWriter &) = delete;

  // The current block, to append a record to; call Added after each record. Its buffer is made
  // once, at the block size and room for a record more, when the first record comes (a file that
  // gets none holds none; one that grew by doubling would hold up to twice the block size).
  std::string &Block() {
    if (priv_Block.capacity() < priv_BlockTarget) [[unlikely]]
      priv_Block.reserve(priv_BlockTarget + kBlockSlack);
    return priv_Block;
  }
  void Added();
  // Ends the current block here (when it holds anything), so that the next record starts a block
  // at BytesWritten(): a reader can seek to it (tRecordFileReader::SeekBlock).
  void CutBlock() { WriteBlock(); }
  // Writes the last block and the end, and gives the file its name.
  void Finish();
  // From now on the file is open only while a block is written (for a task that writes more files
  // at once than it may keep open).
  void CloseBetweenBlocks();
  // Bytes written so far (compressed blocks and header), and blocks.
  std::uint64_t BytesWritten() const { return priv_Written; }
  std::uint32_t BlocksWritten() const { return priv_Blocks; }

private:
  void WriteBlock();
  void Write(const void *Data, std::size_t Size);
  void Reopen();
  void Park();

  std::string priv_Name;
  std::string priv_TempName;
  std::FILE *priv_File = nullptr;
  bool priv_Finished = false;
  bool priv_KeepOpen = true;
  std::uint64_t priv_Device = 0, priv_Inode = 0; // of the temporary file, checked when it is opened again
  static constexpr std::uint32_t kBlockSlack = 4096;
  std::string priv_Block;
  std::uint32_t priv_BlockRecords = 0;
  std::uint64_t priv_Records = 0;
  std::uint64_t priv_Written = 0;
  std::uint32_t priv_Blocks = 0;
  std::uint64_t priv_Digest = 0;
  std::uint32_t priv_BlockTarget;
};

// Reads a record file block by block (decompressing with one context per thread).
class tRecordFileReader {
public:
  // Opens Name and checks its header against Magic, the values A, B and C and the run; raises
  // EInOutError naming the file when it is missing or does not match.
  tRecordFileReader(std::string Name, const std::array<char, 8> &Magic, std::uint32_t A, std::uint32_t B,
                    std::uint32_t C, const tRunId &Run);
  // The same for a file of any run: the caller compares Run() once it can make the run's identity
  // (from what the file holds).
  tRecordFileReader(std::string Name, const std::array<char, 8> &Magic, std::uint32_t A, std::uint32_t B,
                    std::uint32_t C);
  const tRunId &Run() const { return priv_Run; }
  // Raises the EInOutError of a damaged file, naming this one.
  [[noreturn]] void Damaged(std::string_view What) const;
  ~tRecordFileReader();
  tRecordFileReader(const tRecordFileReader &) = delete;
  tRecordFileReader &operator=(const tRecordFileReader &) = delete;

  // Records of the whole file, from its header.
  std::uint64_t Records() const { return priv_Records; }
  // The next block (its records in Reader), or false at the checked end of the file.
  bool NextBlock();
  // Moves to the block that starts at Offset, number Sequence (a tRecordFileWriter::BytesWritten()
  // and BlocksWritten() of a CutBlock); the blocks are then read from there, and the end's record
  // count and digest are no longer compared (Verify the whole file for that).
  void SeekBlock(std::uint64_t Offset, std::uint32_t Sequence);
  // Reads every block to the checked end.
  void Verify();
  // From now on the file is open only while a block is read (for a stage that reads more files at
  // once than it may keep open); it must still be the file that was opened.
  void CloseBetweenBlocks();
  tRecordReader &Reader() { return priv_Reader; }
  std::uint32_t BlockRecords() const { return priv_BlockRecords; }

private:
  void Open(const std::array<char, 8> &Magic);
  void Close();
  bool ReadBlock();
  void Reopen();
  void Park();
  void ReadExactly(void *Data, std::size_t Size, std::string_view What);

  std::string priv_Name;
  std::FILE *priv_File = nullptr;
  std::array<std::uint32_t, 3> priv_Values{};
  tRunId priv_Run;
  std::uint64_t priv_Records = 0;
  std::uint64_t priv_Size = 0; // of the file
  std::uint64_t priv_RecordsSeen = 0;
  std::uint32_t priv_Sequence = 0; // of the next block
  std::uint64_t priv_Digest = 0;
  std::vector<std::uint8_t> priv_Stored;
  std::vector<std::uint8_t> priv_Raw;
  std::uint32_t priv_BlockRecords = 0;
  tRecordReader priv_Reader;
  bool priv_Ended = false;
  bool priv_Sought = false;
  bool priv_KeepOpen = true;
  long priv_Position = 0;      // where the reading goes on once the file is opened again
  std::uint64_t priv_Device = 0, priv_Inode = 0; // of the file opened
};
