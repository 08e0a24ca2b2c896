// Record files of runs in partitions: blocks, their compression and their end check.
#include "pipeline/partitions/partition_recordfile.h"

#include "base/base_exceptions.h"
#include "base/platform_files.h"

#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The header is 48 bytes: eight of magic, the format version at 8, the three values A, B and C at
// 12, 16 and 20, the record count at 24, and the run's High and Low words at 32 and 40, as Open
// reads them back.
constexpr std::size_t kHeaderSize = 48;
// This word is written as zero when the file is made and patched in Finish, so HeaderDigest skips
// it and the writer's digest still matches the reader's.
constexpr std::size_t kRecordsAt = 24; // the header's record count
// Each block starts with four little-endian 32-bit words: stored size, raw size, record count and
// block sequence, in the order WriteBlock writes and ReadBlock reads them.
constexpr std::size_t kBlockHeaderSize = 16;
// The end: a block header of zeros but for the number of blocks, the records and the digest.
constexpr std::size_t kEndSize = kBlockHeaderSize + 16;
// zstd level -1, the first of its fast levels: on segment records it compresses as much as level 1
// and faster.
constexpr int kCompressionLevel = -1;

// The top byte is widened before the shift by 24, so its high bit never lands in the sign of an
// int.
std::uint32_t LoadU32(const std::uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24; }
// The low word comes first: bytes 0 to 7 hold a 64-bit value little-endian.
std::uint64_t LoadU64(const std::uint8_t *p) { return LoadU32(p) | std::uint64_t{LoadU32(p + 4)} << 32; }

// The 8 magic bytes plus 4 four-byte words and 3 eight-byte words come to 48, kHeaderSize; Open
// relies on this exact layout.
std::string HeaderBytes(const std::array<char, 8> &Magic, std::uint32_t A, std::uint32_t B, std::uint32_t C,
                        const tRunId &Run) {
  std::string h(Magic.data(), Magic.size());
  tRecordWriter w(h);
  w.U32(kRecordFileVersion);
  w.U32(A);
  w.U32(B);
  w.U32(C);
  w.U64(0); // the records, once they are known
  w.U64(Run.High);
  w.U64(Run.Low);
  return h;
}

// The digest of a file: a 64-bit mix over the header (without its record count) and, per block,
// its sequence, sizes, record count and the content checksum zstd stored at the end of its frame.
// It is no cryptographic seal; it tells a file whose blocks were swapped, dropped, repeated or
// replaced from the file its writer wrote.
std::uint64_t Mix(std::uint64_t Digest, std::uint64_t Value) {
  // One step of the SplitMix64 finalizer applied to the digest xored with the value: the
  // golden-ratio constant is added, then two xor-shift-multiply rounds and a final xor-shift.
  std::uint64_t x = (Digest ^ Value) + 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// The header is taken as six 64-bit words at 0, 8, 16, 24, 32 and 40, and the word at 24 is
// skipped, so five words are mixed.
std::uint64_t HeaderDigest(const std::uint8_t *Header) {
  std::uint64_t d = 0;
  for (std::size_t i = 0; i < kHeaderSize; i += 8)
    if (i != kRecordsAt) d = Mix(d, LoadU64(Header + i));
  return d;
}

// Three mixes per block: sequence and record count packed into one word, stored and raw sizes into
// another, then the frame's checksum. A change to any of them, or to the block order, changes the
// result.
std::uint64_t BlockDigest(std::uint64_t Digest, std::uint32_t Sequence, std::uint32_t Stored, std::uint32_t Raw,
                          std::uint32_t Records, const std::uint8_t *Frame) {
  // A frame with a content checksum ends with its 4 low bytes.
  const std::uint32_t checksum = Stored >= 4 ? LoadU32(Frame + Stored - 4) : 0;
  Digest = Mix(Digest, std::uint64_t{Sequence} << 32 | Records);
  Digest = Mix(Digest, std::uint64_t{Stored} << 32 | Raw);
  return Mix(Digest, checksum);
}

// The zstd contexts of a thread, made when first needed: a run writes and reads many files at once,
// each block with the context of the thread at hand.
struct tZstdContexts {
  // Both stay null until the first block of this thread is compressed or decompressed.
  ZSTD_CCtx *Compression = nullptr;
  ZSTD_DCtx *Decompression = nullptr;
  // zstd's free functions accept null, so a thread that only wrote or only read frees just what it
  // made.
  ~tZstdContexts() {
    ZSTD_freeCCtx(Compression);
    ZSTD_freeDCtx(Decompression);
  }
};
// One pair per thread, freed when the thread ends; no context is shared between threads, so no
// locking is needed.
thread_local tZstdContexts tContexts;

// The checksum flag set here is what puts the 4-byte content checksum at the end of each frame
// that BlockDigest reads. Name only labels the error.
ZSTD_CCtx *CompressionContext(const std::string &Name) {
  if (tContexts.Compression == nullptr) {
    ZSTD_CCtx *c = ZSTD_createCCtx();
    if (c == nullptr) throw EInOutError("Cannot set up the compression of \"" + Name + "\".");
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, kCompressionLevel);
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
    tContexts.Compression = c;
  }
  return tContexts.Compression;
}

// Made once per thread and reused for every file that thread reads.
ZSTD_DCtx *DecompressionContext(const std::string &Name) {
  if (tContexts.Decompression == nullptr) {
    tContexts.Decompression = ZSTD_createDCtx();
    if (tContexts.Decompression == nullptr)
      throw EInOutError("Cannot set up the decompression of \"" + Name + "\".");
  }
  return tContexts.Decompression;
}

} // namespace

// The budget is split evenly among the files written at once, and a count of zero or less counts
// as one. For example, with 4 files each gets a quarter of kBlockBudget, raised to
// kLeastBlockTarget or lowered to kRawBlockTarget if it falls outside them.
std::uint32_t BlockTargetFor(std::int32_t Files) {
  const std::uint32_t each = kBlockBudget / static_cast<std::uint32_t>(std::max(Files, 1));
  return std::clamp(each, kLeastBlockTarget, kRawBlockTarget);
}

// The target is clamped to at least 1 byte. The header is written at once, under a temporary name
// that Finish later renames.
tRecordFileWriter::tRecordFileWriter(std::string Name, const std::array<char, 8> &Magic, std::uint32_t A,
                                     std::uint32_t B, std::uint32_t C, const tRunId &Run, std::uint32_t BlockTarget)
    : priv_Name(std::move(Name)), priv_BlockTarget(std::clamp(BlockTarget, 1u, kRawBlockTarget)) {
  // An unpredictable name, made only if nothing (no file, no link) has it: whoever else can write
  // to a shared work folder cannot make the task write through a link they planted.
  const int fd = CreateTemporaryFileBeside(priv_Name, priv_TempName);
  // If the stream cannot take over the descriptor, the descriptor is closed and the file removed,
  // and errno is restored so the message below reports the fdopen failure.
  if (fd >= 0) {
    priv_File = ::fdopen(fd, "wb");
    if (priv_File == nullptr) {
      const int error = errno;
      ::close(fd);
      ::unlink(priv_TempName.c_str());
      errno = error;
    }
  }
  if (priv_File == nullptr)
    throw EInOutError("Cannot create file beside \"" + priv_Name + "\": " + std::strerror(errno) + ".");
  // Device and inode are kept so Reopen can tell whether the name still refers to this file. If
  // fstat fails they stay as they were.
  struct stat st {};
  if (::fstat(::fileno(priv_File), &st) == 0) {
    priv_Device = st.st_dev;
    priv_Inode = st.st_ino;
  }
  const std::string header = HeaderBytes(Magic, A, B, C, Run);
  // The digest starts from the header as written, with its record count still zero.
  priv_Digest = HeaderDigest(reinterpret_cast<const std::uint8_t *>(header.data()));
  // The constructor is throwing, so the destructor will not run; the stream is closed and the
  // temporary file removed here.
  try {
    Write(header.data(), header.size());
  } catch (...) {
    std::fclose(priv_File);
    std::remove(priv_TempName.c_str());
    throw;
  }
}

// A writer dropped before Finish succeeded leaves only its temporary file, which is removed;
// nothing ever appears under the final name.
tRecordFileWriter::~tRecordFileWriter() {
  if (priv_File != nullptr) std::fclose(priv_File);
  if (!priv_Finished) std::remove(priv_TempName.c_str());
}

// From here on, every written block also closes the file, which keeps the count of open
// descriptors low when a run writes many files. The next Write opens it again.
void tRecordFileWriter::CloseBetweenBlocks() {
  priv_KeepOpen = false;
  Park();
}

// fclose flushes buffered data, so a failing flush shows up here as a write error.
void tRecordFileWriter::Park() {
  if (priv_File == nullptr) return;
  const int closed = std::fclose(priv_File);
  priv_File = nullptr;
  if (closed != 0) throw EInOutError("Cannot write file \"" + priv_TempName + "\": " + std::strerror(errno) + ".");
}

// The temporary file again, at its end: by its name, never through a link, and only if it is still
// the file this writer made.
void tRecordFileWriter::Reopen() {
  const auto fail = [this](const std::string &Why) {
    throw EInOutError("Cannot write file \"" + priv_TempName + "\": " + Why + ".");
  };
  // O_NOFOLLOW refuses a link at the name. Without O_CREAT a removed file fails instead of being
  // made again, and without O_TRUNC nothing already written is lost.
  const int fd = ::open(priv_TempName.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) fail(std::strerror(errno));
  struct stat st {};
  // A file with the same name but a different device or inode was put there by someone else and is
  // refused.
  if (::fstat(fd, &st) != 0 || st.st_dev != priv_Device || st.st_ino != priv_Inode) {
    ::close(fd);
    fail("it was replaced while it was written");
  }
  priv_File = ::fdopen(fd, "wb"); // no truncation: the stream only takes the descriptor over
  if (priv_File == nullptr) {
    const int error = errno;
    ::close(fd);
    fail(std::strerror(error));
  }
  // Writing resumes at the end, which is where the file stood when it was parked.
  if (std::fseek(priv_File, 0, SEEK_END) != 0) fail(std::strerror(errno));
}

void tRecordFileWriter::Write(const void *Data, std::size_t Size) {
  // A parked file is opened again only when there is something to write.
  if (priv_File == nullptr) Reopen();
  if (Size > 0 && std::fwrite(Data, 1, Size, priv_File) != Size)
    throw EInOutError("Cannot write file \"" + priv_TempName + "\": " + std::strerror(errno) + ".");
  priv_Written += Size;
}

// One record is counted for both the block and the whole file. Because the size is checked after
// the record is counted, a block can exceed its target by up to one record.
void tRecordFileWriter::Added() {
  ++priv_BlockRecords;
  ++priv_Records;
  if (priv_Block.size() >= priv_BlockTarget) WriteBlock();
}

void tRecordFileWriter::WriteBlock() {
  // A block with no records and no bytes is skipped, so a Finish right after a full block adds no
  // empty block. A block with records but no bytes is still written.
  if (priv_BlockRecords == 0 && priv_Block.empty()) return;
  // kMostRawBlock is also the largest raw size ReadBlock accepts, so a file is never written that
  // its reader would refuse.
  if (priv_Block.size() > kMostRawBlock) throw EInOutError("A record of \"" + priv_Name + "\" is too large.");
  // The compressed block goes to a buffer of the thread's, not of each file being written.
  static thread_local std::string compressed;
  // A buffer of the compress bound size always holds the frame. A zstd frame is never empty, so a
  // stored size of 0 is left free to mark the end.
  compressed.resize(ZSTD_compressBound(priv_Block.size()));
  const std::size_t stored = ZSTD_compress2(CompressionContext(priv_Name), compressed.data(), compressed.size(),
                                            priv_Block.data(), priv_Block.size());
  if (ZSTD_isError(stored)) throw EInOutError("Cannot compress a block of \"" + priv_Name + "\".");
  const auto storedSize = static_cast<std::uint32_t>(stored), rawSize = static_cast<std::uint32_t>(priv_Block.size());
  std::string head;
  tRecordWriter w(head);
  w.U32(storedSize);
  w.U32(rawSize);
  w.U32(priv_BlockRecords);
  w.U32(priv_Blocks);
  Write(head.data(), head.size());
  Write(compressed.data(), stored);
  // The digest covers the frame exactly as written, including its trailing checksum.
  priv_Digest = BlockDigest(priv_Digest, priv_Blocks, storedSize, rawSize, priv_BlockRecords,
                            reinterpret_cast<const std::uint8_t *>(compressed.data()));
  ++priv_Blocks;
  priv_Block.clear();
  priv_BlockRecords = 0;
  // Park runs after the block and its digest are done, so an fclose failure here leaves the
  // counters consistent.
  if (!priv_KeepOpen) Park();
}

void tRecordFileWriter::Finish() {
  WriteBlock();
  // The end marker is 12 zero bytes and the block count in the sequence slot, so it reads as a
  // block header with stored, raw and records all zero. It is followed by the record count and the
  // digest, 32 bytes in all, which is kEndSize.
  std::string end(kBlockHeaderSize - 4, '\0');
  tRecordWriter e(end);
  e.U32(priv_Blocks);
  e.U64(priv_Records);
  e.U64(priv_Digest);
  Write(end.data(), end.size());
  // The record count in the header, now that it is known.
  std::string count;
  tRecordWriter(count).U64(priv_Records);
  // The record count is patched in place. It is left out of the digest, so the digest written in
  // the end marker stays valid.
  if (std::fseek(priv_File, static_cast<long>(kRecordsAt), SEEK_SET) != 0 ||
      std::fwrite(count.data(), 1, count.size(), priv_File) != count.size() || std::fflush(priv_File) != 0)
    throw EInOutError("Cannot write file \"" + priv_TempName + "\": " + std::strerror(errno) + ".");
  const int closed = std::fclose(priv_File);
  priv_File = nullptr;
  // Finished is set before the rename, so the destructor does not remove the file again. If the
  // rename fails, the temporary file is removed here.
  priv_Finished = true;
  if (closed != 0 || std::rename(priv_TempName.c_str(), priv_Name.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    std::remove(priv_TempName.c_str());
    throw EInOutError("Cannot write file \"" + priv_Name + "\": " + why + ".");
  }
}

// ---------------------------------------------------------------------------------------------

tRecordFileReader::tRecordFileReader(std::string Name, const std::array<char, 8> &Magic, std::uint32_t A,
                                     std::uint32_t B, std::uint32_t C, const tRunId &Run)
    : priv_Name(std::move(Name)), priv_Reader(nullptr, 0, priv_Name) {
  // The destructor does not run for a throwing constructor, so the file is closed here before the
  // error propagates.
  try {
    Open(Magic);
    // The three header values must match the ones the caller expects, in order.
    if (priv_Values != std::array<std::uint32_t, 3>{A, B, C}) Damaged("it belongs to another task, partitioning or choice of outputs");
    if (priv_Run != Run)
      Damaged("it was written by another run (other input files, or files changed since, or other switches)");
  } catch (...) {
    Close();
    throw;
  }
}

// This constructor checks the header values but does not check the run, so it accepts a file
// written by any run.
tRecordFileReader::tRecordFileReader(std::string Name, const std::array<char, 8> &Magic, std::uint32_t A,
                                     std::uint32_t B, std::uint32_t C)
    : priv_Name(std::move(Name)), priv_Reader(nullptr, 0, priv_Name) {
  try {
    Open(Magic);
    if (priv_Values != std::array<std::uint32_t, 3>{A, B, C}) Damaged("it belongs to another task, partitioning or choice of outputs");
  } catch (...) {
    Close();
    throw;
  }
}

tRecordFileReader::~tRecordFileReader() { Close(); }

void tRecordFileReader::Close() {
  if (priv_File != nullptr) std::fclose(priv_File);
  priv_File = nullptr;
}

// It always throws, so callers treat it as the end of their path.
void tRecordFileReader::Damaged(std::string_view What) const {
  throw EInOutError("Damaged work file \"" + priv_Name + "\": " + std::string(What) + ".");
}

// The file's own header digest seeds priv_Digest exactly as the writer's was seeded, so after the
// last block the two must agree.
void tRecordFileReader::Open(const std::array<char, 8> &Magic) {
  priv_File = std::fopen(priv_Name.c_str(), "rb");
  if (priv_File == nullptr)
    throw EInOutError("Missing work file \"" + priv_Name + "\": " + std::strerror(errno) + ".");
  std::uint8_t header[kHeaderSize];
  ReadExactly(header, sizeof header, "its header is cut short");
  if (std::memcmp(header, Magic.data(), Magic.size()) != 0) Damaged("it is not a work file of this kind");
  if (LoadU32(header + 8) != kRecordFileVersion) Damaged("it has another format version");
  priv_Values = {LoadU32(header + 12), LoadU32(header + 16), LoadU32(header + 20)};
  priv_Records = LoadU64(header + kRecordsAt);
  priv_Run = {LoadU64(header + 32), LoadU64(header + 40)};
  priv_Digest = HeaderDigest(header);
  struct stat st {};
  if (::fstat(::fileno(priv_File), &st) == 0) {
    priv_Device = st.st_dev;
    priv_Inode = st.st_ino;
  }
  // A file cut short (or left by a writer that never finished) is refused before any block of
  // it is used: its end must be there, with the count of its header.
  std::uint8_t end[kEndSize];
  // The end marker must start at or after byte 48, so a file shorter than 80 bytes (header plus
  // end) is refused. A seek before the start fails the same way.
  if (std::fseek(priv_File, -static_cast<long>(sizeof end), SEEK_END) != 0 || std::ftell(priv_File) < static_cast<long>(kHeaderSize))
    Damaged("it is cut short");
  ReadExactly(end, sizeof end, "it is cut short");
  // Right after the end marker has been read, the position is the file size; ReadBlock uses it to
  // bound each block.
  priv_Size = static_cast<std::uint64_t>(std::ftell(priv_File));
  // The marker's first 12 bytes must be zero, and the count it holds must equal the header's,
  // which a file that was never finished cannot have.
  if (std::any_of(end, end + kBlockHeaderSize - 4, [](std::uint8_t b) { return b != 0; }) ||
      LoadU64(end + kBlockHeaderSize) != priv_Records)
    Damaged("it is cut short or its end is damaged");
  // Reading then starts at the first block header.
  if (std::fseek(priv_File, static_cast<long>(kHeaderSize), SEEK_SET) != 0) Damaged("it cannot be read");
}

void tRecordFileReader::ReadExactly(void *Data, std::size_t Size, std::string_view What) {
  // A short read caused by an I/O error is reported as such; a short read at end of file means the
  // file itself is damaged.
  if (std::fread(Data, 1, Size, priv_File) != Size) {
    if (std::ferror(priv_File)) throw EInOutError("Cannot read work file \"" + priv_Name + "\": " + std::strerror(errno) + ".");
    Damaged(What);
  }
}

void tRecordFileReader::CloseBetweenBlocks() {
  priv_KeepOpen = false;
  Park();
}

// The position is kept so Reopen can resume at the next block. The file is closed even if ftell
// fails, so no descriptor leaks before the error.
void tRecordFileReader::Park() {
  if (priv_File == nullptr) return;
  priv_Position = std::ftell(priv_File);
  Close();
  if (priv_Position < 0) Damaged("it cannot be read");
}

// The file is opened by name again and must still be the same device and inode recorded by Open.
void tRecordFileReader::Reopen() {
  if (priv_File != nullptr) return;
  priv_File = std::fopen(priv_Name.c_str(), "rb");
  if (priv_File == nullptr)
    throw EInOutError("Cannot read work file \"" + priv_Name + "\": " + std::strerror(errno) + ".");
  struct stat st {};
  if (::fstat(::fileno(priv_File), &st) != 0 || st.st_dev != priv_Device || st.st_ino != priv_Inode)
    Damaged("it was replaced while it was read");
  if (std::fseek(priv_File, priv_Position, SEEK_SET) != 0) Damaged("it cannot be read");
}

// After the end marker, no further call touches the file.
bool tRecordFileReader::NextBlock() {
  if (priv_Ended) return false;
  Reopen();
  const bool read = ReadBlock();
  if (!priv_KeepOpen) Park();
  return read;
}

bool tRecordFileReader::ReadBlock() {
  std::uint8_t head[kBlockHeaderSize];
  ReadExactly(head, sizeof head, "it ends before its last block");
  const std::uint32_t stored = LoadU32(head), raw = LoadU32(head + 4), records = LoadU32(head + 8),
                      sequence = LoadU32(head + 12);
  // A stored size of 0 means the end marker. Whole-file checks, the seen record count and the
  // digest, apply only if no SeekBlock skipped blocks; the count in the tail, the block sequence
  // and the absence of trailing bytes are checked in any case.
  if (stored == 0) {
    std::uint8_t tail[16];
    ReadExactly(tail, sizeof tail, "its end is cut short");
    if (raw != 0 || records != 0 || LoadU64(tail) != priv_Records || (!priv_Sought && priv_RecordsSeen != priv_Records))
      Damaged("its record count does not match its blocks");
    if (sequence != priv_Sequence) Damaged("blocks are missing before its end");
    if (!priv_Sought && LoadU64(tail + 8) != priv_Digest) Damaged("its digest does not match its blocks");
    if (std::fgetc(priv_File) != EOF) Damaged("bytes follow its end");
    priv_Ended = true;
    priv_Reader = tRecordReader(nullptr, 0, priv_Name);
    return false;
  }
  // Sizes are checked before anything is allocated, and a block cannot hold more records than raw
  // bytes.
  if (raw > kMostRawBlock || stored > ZSTD_compressBound(raw) || records > raw)
    Damaged("a block header is out of range");
  // Nothing is made for a block the file cannot hold.
  const long at = std::ftell(priv_File);
  // A stored size reaching past the file's end is refused, so a damaged header cannot cause a huge
  // allocation.
  if (at < 0 || static_cast<std::uint64_t>(at) + stored > priv_Size) Damaged("a block is cut short");
  if (sequence != priv_Sequence)
    Damaged("block " + std::to_string(sequence) + " stands where block " + std::to_string(priv_Sequence) +
            " belongs (blocks reordered, repeated or missing)");
  priv_Stored.resize(stored);
  ReadExactly(priv_Stored.data(), stored, "a block is cut short");
  // The digest is taken over the compressed bytes before decompression, matching the writer's
  // order.
  priv_Digest = BlockDigest(priv_Digest, sequence, stored, raw, records, priv_Stored.data());
  ++priv_Sequence;
  priv_Raw.resize(raw);
  const std::size_t got = ZSTD_decompressDCtx(DecompressionContext(priv_Name), priv_Raw.data(), raw,
                                              priv_Stored.data(), stored);
  // zstd also checks the frame's content checksum while decompressing, so damaged content fails
  // here as well.
  if (ZSTD_isError(got) || got != raw) Damaged("a block does not decompress");
  priv_RecordsSeen += records;
  // Excess records are refused as soon as they appear, rather than only at the end.
  if (!priv_Sought && priv_RecordsSeen > priv_Records) Damaged("its blocks hold more records than its header says");
  priv_BlockRecords = records;
  // The record reader points into priv_Raw, so its view holds only until the next block is read.
  priv_Reader = tRecordReader(priv_Raw.data(), priv_Raw.size(), priv_Name);
  return true;
}

// A jump to a block found through an index: the offset must lie past the header and fit an fseek
// offset. If the file is parked, the offset is only stored for Reopen. From here on, the
// whole-file checks are off, because earlier blocks are not seen.
void tRecordFileReader::SeekBlock(std::uint64_t Offset, std::uint32_t Sequence) {
  if (Offset < kHeaderSize || Offset > static_cast<std::uint64_t>(std::numeric_limits<long>::max()))
    Damaged("a block is not where its index says");
  if (priv_File == nullptr)
    priv_Position = static_cast<long>(Offset);
  else if (std::fseek(priv_File, static_cast<long>(Offset), SEEK_SET) != 0)
    Damaged("a block is not where its index says");
  priv_Sought = true;
  priv_Sequence = Sequence;
  priv_Ended = false;
  priv_BlockRecords = 0;
  priv_Reader = tRecordReader(nullptr, 0, priv_Name);
}

// Reading every block to the end marker runs every check, including the digest, unless a SeekBlock
// came first.
void tRecordFileReader::Verify() {
  while (NextBlock()) {
  }
}
