/*
 * Reads and writes the record files that carry work between the stages of a run in partitions, and
 * packs TCP segments into compact records for them. A file is a 32-byte header (magic, format
 * version, three values the reader must expect, record count), then blocks of records, each
 * compressed with zstd behind a 12-byte head (stored size, raw size, record count), then an end of
 * twelve zero bytes followed by the count again. tRecordFileWriter fills a block through
 * tRecordWriter and writes it once it reaches its target. On Finish it patches the header's count
 * and renames its temporary file into place. tRecordFileReader refuses a file whose header or end
 * disagree before handing out any block, then decompresses one block at a time into a
 * tRecordReader. tSegmentEncoder and tSegmentDecoder remember recent tuples and anchors and store
 * most values as differences from the previous record's, so a block's records are decoded in the
 * order they were written.
 */
#include "pipeline/pipeline_partitionfile.h"

#include "analysis/class_conversationstore_tcpcheck.h"
#include "base/base_exceptions.h"

#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <unistd.h>

// Numbers go out little-endian, low byte first, whatever the host's byte order; tRecordReader and
// LoadU32/LoadU64 read them back the same way.
void tRecordWriter::U16(std::uint16_t v) {
  const char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
  priv_Out.append(b, 2);
}

void tRecordWriter::U32(std::uint32_t v) {
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
  priv_Out.append(b, 4);
}

// U64(0x0102030405060708) appends the bytes 08 07 06 05 04 03 02 01.
void tRecordWriter::U64(std::uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
  priv_Out.append(b, 8);
}

// A text is its u32 byte count followed by its bytes, with no terminator.
void tRecordWriter::Text(std::string_view s) {
  U32(static_cast<std::uint32_t>(s.size()));
  priv_Out.append(s.data(), s.size());
}

// Comparing the bytes left with n, rather than adding n to the position, cannot overflow, so a
// huge length from a damaged record throws instead of pointing past the block.
const std::uint8_t *tRecordReader::Take(std::size_t n) {
  if (priv_Size - priv_Pos < n) Damaged("a record runs past its block");
  const std::uint8_t *p = priv_Data + priv_Pos;
  priv_Pos += n;
  return p;
}

std::uint16_t tRecordReader::U16() {
  const std::uint8_t *p = Take(2);
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// Bytes are shifted in from the last to the first, so p[0] ends up lowest: bytes 01 00 00 00 give
// 1.
std::uint32_t tRecordReader::U32() {
  const std::uint8_t *p = Take(4);
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

std::uint64_t tRecordReader::U64() {
  const std::uint8_t *p = Take(8);
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

void tRecordReader::Bytes(void *Data, std::size_t Size) { std::memcpy(Data, Take(Size), Size); }

// The view points into the block the reader was built on, so it lasts only as long as those bytes;
// tRecordFileReader overwrites them at its next block.
std::string_view tRecordReader::Text() {
  const std::uint32_t n = U32();
  const std::uint8_t *p = Take(n);
  return {reinterpret_cast<const char *>(p), n};
}

// Every fault of a record's layout becomes an EInOutError that names the file.
void tRecordReader::Damaged(std::string_view What) const {
  throw EInOutError("Damaged work file \"" + *priv_Name + "\": " + std::string(What) + ".");
}

// ---------------------------------------------------------------------------------------------

namespace {

// Header layout: 8 bytes of magic, the format version, the values A, B and C (u32 each), then the
// record count (u64): 8 + 4 + 12 + 8 = 32.
constexpr std::size_t kHeaderSize = 32;
// A block head holds the stored (compressed) size, the raw size and the record count, u32 each;
// twelve zero bytes in its place mark the end.
constexpr std::size_t kBlockHeaderSize = 12;
// zstd level -1, the first of its fast levels: on segment records it compresses as much as level 1
// and faster.
constexpr int kCompressionLevel = -1;

// p[3] is widened before the shift by 24, so a set top bit does not pass through a signed int.
std::uint32_t LoadU32(const std::uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24; }
std::uint64_t LoadU64(const std::uint8_t *p) { return LoadU32(p) | std::uint64_t{LoadU32(p + 4)} << 32; }

// The writer passes 0 for Records; Finish overwrites the last 8 bytes once the count is known.
std::string HeaderBytes(const std::array<char, 8> &Magic, std::uint32_t A, std::uint32_t B, std::uint32_t C,
                        std::uint64_t Records) {
  std::string h(Magic.data(), Magic.size());
  tRecordWriter w(h);
  w.U32(kRecordFileVersion);
  w.U32(A);
  w.U32(B);
  w.U32(C);
  w.U64(Records);
  return h;
}

// The zstd contexts of a thread, made when first needed: a run writes and reads many files at once,
// each block with the context of the thread at hand.
struct tZstdContexts {
  ZSTD_CCtx *Compression = nullptr;
  ZSTD_DCtx *Decompression = nullptr;
  ~tZstdContexts() {
    ZSTD_freeCCtx(Compression);
    ZSTD_freeDCtx(Decompression);
  }
};
// One pair of contexts per thread, freed when the thread ends, so threads writing or reading at
// once never share a context.
thread_local tZstdContexts tContexts;

// The level and the checksum are set once, when the context is made, and stay on it for each later
// ZSTD_compress2; the checksum lets decompression detect a damaged block.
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

ZSTD_DCtx *DecompressionContext(const std::string &Name) {
  if (tContexts.Decompression == nullptr) {
    tContexts.Decompression = ZSTD_createDCtx();
    if (tContexts.Decompression == nullptr)
      throw EInOutError("Cannot set up the decompression of \"" + Name + "\".");
  }
  return tContexts.Decompression;
}

} // namespace

// With 16 files each gets 64 MiB / 16 = 4 MiB, then clamped to at most kRawBlockTarget; with 2000
// files the share of 33,554 bytes is raised to 64 KiB; Files of 0 or less counts as 1.
std::uint32_t BlockTargetFor(std::int32_t Files) {
  const std::uint32_t each = (64u << 20) / static_cast<std::uint32_t>(std::max(Files, 1));
  return std::clamp(each, 64u << 10, kRawBlockTarget);
}

// The file is written as Name plus ".tmp" and the process id, and becomes Name only in Finish. A
// BlockTarget of 0 is raised to 1, which sends a block out after each record that adds bytes.
tRecordFileWriter::tRecordFileWriter(std::string Name, const std::array<char, 8> &Magic, std::uint32_t A,
                                     std::uint32_t B, std::uint32_t C, std::uint32_t BlockTarget)
    : priv_Name(std::move(Name)), priv_BlockTarget(std::clamp(BlockTarget, 1u, kRawBlockTarget)) {
  priv_TempName = priv_Name + ".tmp" + std::to_string(::getpid());
  priv_File = std::fopen(priv_TempName.c_str(), "wb");
  if (priv_File == nullptr)
    throw EInOutError("Cannot create file \"" + priv_TempName + "\": " + std::strerror(errno) + ".");
  const std::string header = HeaderBytes(Magic, A, B, C, 0);
  try {
    Write(header.data(), header.size());
  } catch (...) {
    std::fclose(priv_File);
    std::remove(priv_TempName.c_str());
    throw;
  }
}

// A writer destroyed before Finish removes its temporary file; after Finish priv_File is null and
// the finished file stays.
tRecordFileWriter::~tRecordFileWriter() {
  if (priv_File != nullptr) {
    std::fclose(priv_File);
    std::remove(priv_TempName.c_str());
  }
}

// priv_Written counts every byte sent to the file, header, block heads and end included.
void tRecordFileWriter::Write(const void *Data, std::size_t Size) {
  if (Size > 0 && std::fwrite(Data, 1, Size, priv_File) != Size)
    throw EInOutError("Cannot write file \"" + priv_TempName + "\": " + std::strerror(errno) + ".");
  priv_Written += Size;
}

// Called after the caller appended one record to the block. A block can run past its target by its
// last record: with a 64 KiB target and 65,000 bytes held, a 1,000-byte record is kept and 66,000
// bytes are written.
void tRecordFileWriter::Added() {
  ++priv_BlockRecords;
  ++priv_Records;
  if (priv_Block.size() >= priv_BlockTarget) WriteBlock();
}

void tRecordFileWriter::WriteBlock() {
  // Nothing to write, as when Finish follows a block that Added just sent out.
  if (priv_BlockRecords == 0 && priv_Block.empty()) return;
  // The reader refuses raw blocks above kMostRawBlock, so such a block is refused here instead of
  // being written unreadable.
  if (priv_Block.size() > kMostRawBlock) throw EInOutError("A record of \"" + priv_Name + "\" is too large.");
  // The compressed block goes to a buffer of the thread's, not of each file being written.
  static thread_local std::string compressed;
  // compressBound is zstd's worst-case size, so the compression never runs out of room.
  compressed.resize(ZSTD_compressBound(priv_Block.size()));
  const std::size_t stored = ZSTD_compress2(CompressionContext(priv_Name), compressed.data(), compressed.size(),
                                            priv_Block.data(), priv_Block.size());
  if (ZSTD_isError(stored)) throw EInOutError("Cannot compress a block of \"" + priv_Name + "\".");
  // A zstd frame is never empty, so a block's stored size is never 0 and 0 can mark the end of the
  // file.
  std::string head;
  tRecordWriter w(head);
  w.U32(static_cast<std::uint32_t>(stored));
  w.U32(static_cast<std::uint32_t>(priv_Block.size()));
  w.U32(priv_BlockRecords);
  Write(head.data(), head.size());
  Write(compressed.data(), stored);
  priv_Block.clear();
  priv_BlockRecords = 0;
}

// The order is the last block, the end marker, the count patched into the header, flush, close,
// then rename; the reader checks that header and end carry the same count.
void tRecordFileWriter::Finish() {
  WriteBlock();
  // Twelve zero bytes where a block head would be, then the count: 20 bytes in all.
  std::string end(kBlockHeaderSize, '\0');
  tRecordWriter(end).U64(priv_Records);
  Write(end.data(), end.size());
  // The record count in the header, now that it is known.
  std::string count;
  tRecordWriter(count).U64(priv_Records);
  // kHeaderSize - 8 = 24 is the offset of the record count in the header.
  if (std::fseek(priv_File, static_cast<long>(kHeaderSize - 8), SEEK_SET) != 0 ||
      std::fwrite(count.data(), 1, count.size(), priv_File) != count.size() || std::fflush(priv_File) != 0)
    throw EInOutError("Cannot write file \"" + priv_TempName + "\": " + std::strerror(errno) + ".");
  const int closed = std::fclose(priv_File);
  priv_File = nullptr;
  // On a failed close or rename the temporary file is removed and the errno of that failure
  // reported.
  if (closed != 0 || std::rename(priv_TempName.c_str(), priv_Name.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    std::remove(priv_TempName.c_str());
    throw EInOutError("Cannot write file \"" + priv_Name + "\": " + why + ".");
  }
}

// ---------------------------------------------------------------------------------------------

tRecordFileReader::tRecordFileReader(std::string Name, const std::array<char, 8> &Magic, std::uint32_t A,
                                     std::uint32_t B, std::uint32_t C)
    : priv_Name(std::move(Name)), priv_Reader(nullptr, 0, priv_Name) {
  try {
    Open(Magic);
    // For a segment file these are the split task, the partition and the partitions; any
    // difference refuses the file.
    if (priv_Values != std::array<std::uint32_t, 3>{A, B, C}) Damaged("it belongs to another task, partitioning or choice of outputs");
  } catch (...) {
    // The destructor does not run for a constructor that throws.
    Close();
    throw;
  }
}

tRecordFileReader::~tRecordFileReader() { Close(); }

void tRecordFileReader::Close() {
  if (priv_File != nullptr) std::fclose(priv_File);
  priv_File = nullptr;
}

void tRecordFileReader::Damaged(std::string_view What) const {
  throw EInOutError("Damaged work file \"" + priv_Name + "\": " + std::string(What) + ".");
}

void tRecordFileReader::Open(const std::array<char, 8> &Magic) {
  priv_File = std::fopen(priv_Name.c_str(), "rb");
  if (priv_File == nullptr)
    throw EInOutError("Missing work file \"" + priv_Name + "\": " + std::strerror(errno) + ".");
  std::uint8_t header[kHeaderSize];
  ReadExactly(header, sizeof header, "its header is cut short");
  if (std::memcmp(header, Magic.data(), Magic.size()) != 0) Damaged("it is not a work file of this kind");
  if (LoadU32(header + 8) != kRecordFileVersion) Damaged("it has another format version");
  // Header bytes 12 to 23 hold A, B and C; bytes 24 to 31 the record count.
  priv_Values = {LoadU32(header + 12), LoadU32(header + 16), LoadU32(header + 20)};
  priv_Records = LoadU64(header + 24);
  // A file cut short (or left by a writer that never finished) is refused before any block of
  // it is used: its end must be there, with the count of its header.
  std::uint8_t end[kBlockHeaderSize + 8];
  // The last 20 bytes must be the end; ftell after the seek gives the size minus 20, so a file
  // under 32 + 20 = 52 bytes is refused.
  if (std::fseek(priv_File, -static_cast<long>(sizeof end), SEEK_END) != 0 || std::ftell(priv_File) < static_cast<long>(kHeaderSize))
    Damaged("it is cut short");
  ReadExactly(end, sizeof end, "it is cut short");
  if (std::any_of(end, end + kBlockHeaderSize, [](std::uint8_t b) { return b != 0; }) ||
      LoadU64(end + kBlockHeaderSize) != priv_Records)
    Damaged("it is cut short or its end is damaged");
  // Back to the first block, right after the 32-byte header.
  if (std::fseek(priv_File, static_cast<long>(kHeaderSize), SEEK_SET) != 0) Damaged("it cannot be read");
}

// A short read without a stream error is damage (the file ends early); a stream error is reported
// with errno.
void tRecordFileReader::ReadExactly(void *Data, std::size_t Size, std::string_view What) {
  if (std::fread(Data, 1, Size, priv_File) != Size) {
    if (std::ferror(priv_File)) throw EInOutError("Cannot read work file \"" + priv_Name + "\": " + std::strerror(errno) + ".");
    Damaged(What);
  }
}

// Loads the next block into priv_Raw and points the record reader at it; returns false at the end
// marker and on every call after it.
bool tRecordFileReader::NextBlock() {
  if (priv_Ended) return false;
  std::uint8_t head[kBlockHeaderSize];
  ReadExactly(head, sizeof head, "it ends before its last block");
  const std::uint32_t stored = LoadU32(head), raw = LoadU32(head + 4), records = LoadU32(head + 8);
  if (stored == 0) {
    std::uint8_t count[8];
    ReadExactly(count, sizeof count, "its end is cut short");
    // After a SeekBlock blocks were skipped, so the records seen cannot be matched with the
    // header's count; only the marker's own count is checked then.
    if (raw != 0 || records != 0 || LoadU64(count) != priv_Records || (!priv_Sought && priv_RecordsSeen != priv_Records))
      Damaged("its record count does not match its blocks");
    // Any byte after the end marker makes the file damaged.
    if (std::fgetc(priv_File) != EOF) Damaged("bytes follow its end");
    priv_Ended = true;
    // An empty record reader, so reading past the last record throws instead of reading the old
    // block again.
    priv_Reader = tRecordReader(nullptr, 0, priv_Name);
    return false;
  }
  // Checked before any allocation: raw is bounded by kMostRawBlock, stored by zstd's worst case
  // for that raw size, and the record count by the raw byte count.
  if (raw > kMostRawBlock || stored > ZSTD_compressBound(raw) || records > raw)
    Damaged("a block header is out of range");
  priv_Stored.resize(stored);
  ReadExactly(priv_Stored.data(), stored, "a block is cut short");
  priv_Raw.resize(raw);
  const std::size_t got = ZSTD_decompressDCtx(DecompressionContext(priv_Name), priv_Raw.data(), raw,
                                              priv_Stored.data(), stored);
  // A zstd error, the frame checksum's included, or a size other than the head's raw size is
  // damage.
  if (ZSTD_isError(got) || got != raw) Damaged("a block does not decompress");
  priv_RecordsSeen += records;
  // Without a seek every block is read in order, so the running count is checked against the
  // header block by block.
  if (!priv_Sought && priv_RecordsSeen > priv_Records) Damaged("its blocks hold more records than its header says");
  priv_BlockRecords = records;
  priv_Reader = tRecordReader(priv_Raw.data(), priv_Raw.size(), priv_Name);
  return true;
}

// Offset is where a block head starts; the next NextBlock reads the block there. It is only
// checked to lie past the header and fit fseek's long: an offset past the end fails at that
// NextBlock's head.
void tRecordFileReader::SeekBlock(std::uint64_t Offset) {
  if (Offset < kHeaderSize || Offset > static_cast<std::uint64_t>(std::numeric_limits<long>::max()) ||
      std::fseek(priv_File, static_cast<long>(Offset), SEEK_SET) != 0)
    Damaged("a block is not where its index says");
  priv_Sought = true;
  priv_Ended = false;
  priv_BlockRecords = 0;
  priv_Reader = tRecordReader(nullptr, 0, priv_Name);
}

// ---------------------------------------------------------------------------------------------
// Segment records

void tRecordWriter::Varint(std::uint64_t v) {
  // Seven bits per byte, lowest first, top bit set on every byte but the last: 300 is written AC
  // 02 (0x2C with the top bit, then 2).
  while (v >= 0x80) {
    priv_Out += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  priv_Out += static_cast<char>(v);
}

std::uint64_t tRecordReader::Varint() {
  std::uint64_t v = 0;
  // At most ten bytes, for shifts 0 to 63; a tenth byte that still has its top bit set is damage.
  for (int shift = 0; shift < 64; shift += 7) {
    const std::uint8_t b = *Take(1);
    v |= std::uint64_t{b & 0x7Fu} << shift;
    if ((b & 0x80) == 0) return v;
  }
  Damaged("a number is too long");
}

namespace {

// Writes a record into a buffer large enough for any record.
struct tPut {
  std::uint8_t *p;
  void U8(std::uint8_t v) { *p++ = v; }
  void U16(std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p += 2;
  }
  void U32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    p += 4;
  }
  void Varint(std::uint64_t v) {
    while (v >= 0x80) {
      *p++ = static_cast<std::uint8_t>(v | 0x80);
      v >>= 7;
    }
    *p++ = static_cast<std::uint8_t>(v);
  }
  // Zigzag: 0, -1, 1, -2, 2 become 0, 1, 2, 3, 4, so small differences of either sign take one
  // byte; -1 gives ...FE XOR ...FF = 1.
  void Signed(std::int64_t v) { Varint((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63)); }
  void Bytes(const void *Data, std::size_t Size) {
    std::memcpy(p, Data, Size);
    p += Size;
  }
};

// Bits of a record's first byte.
enum : std::uint8_t {
  // The low two bits hold the segment's CRCState; the reader refuses a value above crcCorrect.
  kCRCMask = 3,           // the checksum verdict
  kIsSYN = 4,
  kHasDSACK = 8,
  kHasICMP = 16,
  kHasTimestamp = 32,     // the time stamp option's values follow (else both 0)
  kPortsOfTuple = 64,     // the TCP ports are those of the tuple (else they follow)
  kWraps = 128,           // the wrap counts of the three sequence numbers follow (else all 0)
};
// The tuple and anchor bytes: an index of one remembered (with the tuple, times 2 plus 1 when
// reversed), or kLiteral and the value.
constexpr std::uint8_t kLiteral = 0xFF;

// Which socket pairs of a tuple a record holds: the pair of its version, both for any other.
enum : std::uint8_t { kHasIPv4Pair = 1, kHasIPv6Pair = 2 };

// A version other than 4 or 6 stores both socket pairs, so whatever the tuple holds comes back
// unchanged.
std::uint8_t PairsOf(std::uint8_t Version) {
  return Version == 4 ? kHasIPv4Pair : Version == 6 ? kHasIPv6Pair : kHasIPv4Pair | kHasIPv6Pair;
}

// 9 bytes: VLAN 2, address 4, mask 1, port 2.
void PutIPv4Socket(tPut &w, const tIPv4Socket &s) {
  w.U16(s.VLANID);
  w.U32(s.IPAddress.ValueAsLong);
  w.U8(s.IPAddress.MaskBitCount);
  w.U16(s.Port);
}

void PutIPv6Socket(tPut &w, const tIPv6Socket &s) {
  w.U16(s.VLANID);
  for (std::uint16_t group : s.IPAddress.ValueAsWordStruct) w.U16(group);
  w.U8(s.IPAddress.MaskBitCount);
  w.U16(s.Port);
}

// The tuple's encoding, with the two sides exchanged when Reversed; its size.
std::size_t EncodeTuple(std::uint8_t *Out, const t5Tuple &t, bool Reversed) {
  // Reversed writes the destination socket first; the decoder builds the same reverse by swapping
  // both pairs.
  tPut w{Out};
  const std::uint8_t pairs = PairsOf(t.IPVersion);
  w.U8(t.IPVersion);
  w.U8(static_cast<std::uint8_t>(t.Layer4Protocol));
  if (pairs & kHasIPv4Pair) {
    PutIPv4Socket(w, Reversed ? t.IPv4SocketPair.Destination : t.IPv4SocketPair.Source);
    PutIPv4Socket(w, Reversed ? t.IPv4SocketPair.Source : t.IPv4SocketPair.Destination);
  }
  if (pairs & kHasIPv6Pair) {
    PutIPv6Socket(w, Reversed ? t.IPv6SocketPair.Destination : t.IPv6SocketPair.Source);
    PutIPv6Socket(w, Reversed ? t.IPv6SocketPair.Source : t.IPv6SocketPair.Destination);
  }
  return static_cast<std::size_t>(w.p - Out);
}

// 22 bytes: two MAC addresses of 6, the pair's VLAN 2, the anchor's VLAN 4 and the interface 4.
std::size_t EncodeAnchor(std::uint8_t *Out, const tConversationAnchor &a) {
  tPut w{Out};
  w.Bytes(a.MACPairN.Source.RangeBytes.data(), 6);
  w.Bytes(a.MACPairN.Destination.RangeBytes.data(), 6);
  w.U16(a.MACPairN.VLANID);
  w.U32(static_cast<std::uint32_t>(a.VLANId));
  w.U32(a.InterfaceID);
  return static_cast<std::size_t>(w.p - Out);
}

// The index of the remembered encoding equal to Bytes (Side 0 or 1), or -1.
template <std::size_t N>
int FindRemembered(const tSegmentEncoder::tRemembered (&List)[N], std::size_t Count, const std::uint8_t *Bytes,
                   std::size_t Size, int Side) {
  // A linear search of the Count entries filled so far; only tuples are searched on side 1,
  // anchors keep no reverse.
  for (std::size_t i = 0; i < Count; ++i)
    if (List[i].Size == Size && std::memcmp(List[i].Bytes[Side], Bytes, Size) == 0) return static_cast<int>(i);
  return -1;
}

// Any version but 6 takes the IPv4 ports, as TuplePort does on both the writing and the reading
// side.
std::uint16_t TuplePort(const t5Tuple &t, bool Source) {
  if (t.IPVersion == 6) return Source ? t.IPv6SocketPair.Source.Port : t.IPv6SocketPair.Destination.Port;
  return Source ? t.IPv4SocketPair.Source.Port : t.IPv4SocketPair.Destination.Port;
}

// Differences taken and added modulo 2^64, so that any two values have one and a hostile record
// cannot overflow the sum.
std::int64_t Minus(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
std::int64_t Plus(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

// The largest record: flag, tuple and anchor bytes, a literal tuple and anchor, and every other
// value at its longest.
constexpr std::size_t kMostRecord = 3 + 2 + 2 * 21 + 2 * 9 + 22 + 12 * 10 + 3 * 10 + 8 + 8 + 16;

} // namespace

tSegmentEncoder::tSegmentEncoder() = default;

// Back to a block's start: nothing remembered and every difference taken from 0.
void tSegmentEncoder::Reset() {
  priv_Place = 0;
  priv_Frame = priv_Offset = 0;
  priv_Time = 0;
  priv_Nanoseconds = 0;
  priv_TupleCount = priv_NextTuple = 0;
  priv_AnchorCount = priv_NextAnchor = 0;
}

void tSegmentEncoder::Append(std::string &Block, const tTCPSegment &Segment, std::uint64_t Place) {
  // The pending checksum's data is not stored; the decoder always sets ChecksumPending to false.
  if (Segment.ChecksumPending) throw EAssertionFailed("A segment with a pending checksum cannot be stored.");
  // Each block starts from a reset encoder, so its records depend only on the block's own earlier
  // records.
  if (Block.empty()) Reset();
  std::uint8_t record[kMostRecord];
  tPut w{record};
  const tTCPSegmentValues &v = Segment.TCP;
  const tIPHeaderDetails &ip = Segment.IPDetails;
  const t5Tuple &t = Segment.Tuple;
  // wraps, ports and timestamp choose which optional values follow; their bits in the first byte
  // tell the decoder.
  const bool wraps = v.SequenceNumber.WrapCount != 0 || v.AcknowledgeNumber.WrapCount != 0 ||
                     v.NextExpectedSequenceNumber.WrapCount != 0;
  const bool ports = v.SourcePort == TuplePort(t, true) && v.DestinationPort == TuplePort(t, false);
  const bool timestamp = v.Timestamp.tsval != 0 || v.Timestamp.tsecho != 0;
  w.U8(static_cast<std::uint8_t>((Segment.CRCState & kCRCMask) | (v.isSYNPacket ? kIsSYN : 0) |
                                 (v.HasDSACK ? kHasDSACK : 0) | (ip.HasICMP ? kHasICMP : 0) |
                                 (timestamp ? kHasTimestamp : 0) | (ports ? kPortsOfTuple : 0) | (wraps ? kWraps : 0)));

  // The tuple: one of the last seen, either way round, or the tuple itself.
  std::uint8_t bytes[96];
  const std::size_t tupleSize = EncodeTuple(bytes, t, false);
  int side = 0;
  int found = FindRemembered(priv_Tuples, priv_TupleCount, bytes, tupleSize, 0);
  // Forward encodings are searched first, the reversed ones only when none matches, so side 1
  // means the segment runs the other way.
  if (found < 0 && (found = FindRemembered(priv_Tuples, priv_TupleCount, bytes, tupleSize, 1)) >= 0) side = 1;
  if (found >= 0) {
    // Index times 2 plus the side: the third remembered tuple (index 2) seen reversed gives 5.
    w.U8(static_cast<std::uint8_t>(found * 2 + side));
  } else {
    w.U8(kLiteral);
    w.Bytes(bytes, tupleSize);
    // A new tuple overwrites the oldest once kTuples are held; the decoder's ring moves in the
    // same steps, so indices agree.
    tRemembered &r = priv_Tuples[priv_NextTuple];
    std::memcpy(r.Bytes[0], bytes, tupleSize);
    EncodeTuple(r.Bytes[1], t, true);
    r.Size = static_cast<std::uint8_t>(tupleSize);
    priv_NextTuple = (priv_NextTuple + 1) % kTuples;
    priv_TupleCount = std::min(priv_TupleCount + 1, kTuples);
  }
  const std::size_t anchorSize = EncodeAnchor(bytes, Segment.Anchor);
  found = FindRemembered(priv_Anchors, priv_AnchorCount, bytes, anchorSize, 0);
  if (found >= 0) {
    w.U8(static_cast<std::uint8_t>(found));
  } else {
    w.U8(kLiteral);
    w.Bytes(bytes, anchorSize);
    tRemembered &r = priv_Anchors[priv_NextAnchor];
    std::memcpy(r.Bytes[0], bytes, anchorSize);
    r.Size = static_cast<std::uint8_t>(anchorSize);
    priv_NextAnchor = (priv_NextAnchor + 1) % kAnchors;
    priv_AnchorCount = std::min(priv_AnchorCount + 1, kAnchors);
  }

  // The difference wraps modulo 2^64 and is read as signed, so a lower place gives a small
  // negative value: 1282 then 1280 stores -2, zigzag 3.
  w.Signed(static_cast<std::int64_t>(Place - priv_Place));
  priv_Place = Place;
  w.Signed(Minus(Segment.FrameLocation.FileFrameIndex, priv_Frame));
  priv_Frame = Segment.FrameLocation.FileFrameIndex;
  w.Signed(Minus(Segment.FrameLocation.FileOffset, priv_Offset));
  priv_Offset = Segment.FrameLocation.FileOffset;
  // The time is stored as the double's bits, so the decoder gets back the exact value.
  const std::uint64_t time = std::bit_cast<std::uint64_t>(Segment.FrameTimestamp.datetime);
  w.Signed(static_cast<std::int64_t>(time - priv_Time));
  priv_Time = time;
  w.Signed(std::int64_t{Segment.FrameTimestamp.nanoseconds} - priv_Nanoseconds);
  priv_Nanoseconds = Segment.FrameTimestamp.nanoseconds;

  w.U32(v.SequenceNumber.Value);
  w.U32(v.AcknowledgeNumber.Value);
  // The next expected sequence number is stored as its distance from the sequence number.
  w.Signed(std::int64_t{v.NextExpectedSequenceNumber.Value} - std::int64_t{v.SequenceNumber.Value});
  if (wraps) {
    w.Signed(v.SequenceNumber.WrapCount);
    w.Signed(v.AcknowledgeNumber.WrapCount);
    w.Signed(v.NextExpectedSequenceNumber.WrapCount);
  }
  // Only the first word of the flag and option sets is kept.
  w.Varint(v.Flags.word(0));
  w.Varint(v.TCPOptionsSet.word(0));
  w.Signed(v.Scalefactor.ShiftCount);
  w.Signed(v.Scalefactor.Multiplier);
  if (timestamp) {
    w.U32(v.Timestamp.tsval);
    w.U32(v.Timestamp.tsecho);
  }
  w.Signed(v.PayloadLength);
  // Ports are written only when they differ from the tuple's.
  if (!ports) {
    w.U16(v.SourcePort);
    w.U16(v.DestinationPort);
  }
  w.Varint(v.WindowSize);
  w.Varint(v.UrgentPointer);
  w.Varint(v.MSS);
  w.U16(v.Checksum);
  if (v.HasDSACK) {
    w.U32(v.DSACKLeft);
    w.U32(v.DSACKRight);
  }
  w.U16(ip.Identification);
  w.U8(ip.TTL);
  w.U16(ip.Checksum);
  w.U8(static_cast<std::uint8_t>(ip.Flags.word(0)));
  w.Varint(ip.FragmentOffset);
  if (ip.HasICMP) {
    w.U8(ip.ICMPType);
    w.U8(ip.ICMPCode);
  }
  // Only the bytes used, w.p - record, go into the block.
  Block.append(reinterpret_cast<const char *>(record), static_cast<std::size_t>(w.p - record));
}

// The decoder's mirror of the encoder's state: the last place, frame, offset, time and
// nanoseconds, a ring of decoded tuples with each reverse at [i][1], and a ring of anchors.
struct tSegmentDecoder::tState {
  std::uint64_t Place = 0;
  std::int64_t Frame = 0, Offset = 0;
  std::uint64_t Time = 0;
  std::int32_t Nanoseconds = 0;
  t5Tuple Tuples[tSegmentEncoder::kTuples][2];
  std::size_t TupleCount = 0, NextTuple = 0;
  tConversationAnchor Anchors[tSegmentEncoder::kAnchors];
  std::size_t AnchorCount = 0, NextAnchor = 0;
};

tSegmentDecoder::tSegmentDecoder() : priv_State(std::make_unique<tState>()) {}
tSegmentDecoder::~tSegmentDecoder() = default;

void tSegmentDecoder::Reset() {
  tState &s = *priv_State;
  s.Place = 0;
  s.Frame = s.Offset = 0;
  s.Time = 0;
  s.Nanoseconds = 0;
  s.TupleCount = s.NextTuple = 0;
  s.AnchorCount = s.NextAnchor = 0;
}

namespace {

void GetIPv4Socket(tRecordReader &r, tIPv4Socket &s) {
  s.VLANID = r.U16();
  s.IPAddress.ValueAsLong = r.U32();
  s.IPAddress.MaskBitCount = r.U8();
  s.Port = r.U16();
}

void GetIPv6Socket(tRecordReader &r, tIPv6Socket &s) {
  s.VLANID = r.U16();
  for (std::uint16_t &group : s.IPAddress.ValueAsWordStruct) group = r.U16();
  s.IPAddress.MaskBitCount = r.U8();
  s.Port = r.U16();
}

template <class tValue> tValue Narrow(tRecordReader &In, std::int64_t v) {
  if (v < std::numeric_limits<tValue>::min() || v > std::numeric_limits<tValue>::max())
    In.Damaged("a value is out of range");
  return static_cast<tValue>(v);
}

template <class tValue> tValue NarrowUnsigned(tRecordReader &In, std::uint64_t v) {
  if (v > std::numeric_limits<tValue>::max()) In.Damaged("a value is out of range");
  return static_cast<tValue>(v);
}

} // namespace

// Decodes one record into Segment, which may be reused, and returns its place; records are read in
// the order written, so that differences and remembered indices resolve as the encoder made them.
std::uint64_t tSegmentDecoder::Read(tRecordReader &In, tTCPSegment &Segment, std::int32_t FileIndex) {
  tState &s = *priv_State;
  // Every value of the segment is set below (a copy of a whole fresh segment for each record costs
  // more than the rest of the reading).
  tTCPSegmentValues &v = Segment.TCP;
  tIPHeaderDetails &ip = Segment.IPDetails;
  // Fields never stored, and the optional ones, are set to their defaults first.
  Segment.ChecksumPending = false;
  Segment.PendingChecksum = Segment.PendingPseudoSum = 0;
  Segment.PendingSectionLength = 0;
  Segment.PendingSection = nullptr;
  Segment.HasLookup = false;
  v.Timestamp = {};
  v.DSACKLeft = v.DSACKRight = 0;
  ip.ICMPType = ip.ICMPCode = 0;
  const std::uint8_t bits = In.U8();
  Segment.CRCState = bits & kCRCMask;
  // A verdict above crcCorrect cannot have been written.
  if (Segment.CRCState > crcCorrect) In.Damaged("a segment has an unknown checksum verdict");
  v.isSYNPacket = (bits & kIsSYN) != 0;
  v.HasDSACK = (bits & kHasDSACK) != 0;
  ip.HasICMP = (bits & kHasICMP) != 0;

  const std::uint8_t tuple = In.U8();
  if (tuple == kLiteral) {
    // A literal tuple is decoded straight into the next ring slot, in the order the encoder
    // remembered it.
    t5Tuple &t = s.Tuples[s.NextTuple][0];
    t = t5Tuple{};
    t.IPVersion = In.U8();
    const std::uint8_t protocol = In.U8();
    // Protocol values above l4TCPUDP are refused before the cast to the enum.
    if (protocol > l4TCPUDP) In.Damaged("a segment has an unknown protocol");
    t.Layer4Protocol = static_cast<tLayer4Protocol>(protocol);
    const std::uint8_t pairs = PairsOf(t.IPVersion);
    if (pairs & kHasIPv4Pair) {
      GetIPv4Socket(In, t.IPv4SocketPair.Source);
      GetIPv4Socket(In, t.IPv4SocketPair.Destination);
    }
    if (pairs & kHasIPv6Pair) {
      GetIPv6Socket(In, t.IPv6SocketPair.Source);
      GetIPv6Socket(In, t.IPv6SocketPair.Destination);
    }
    t5Tuple &r = s.Tuples[s.NextTuple][1];
    r = t;
    // The reverse swaps source and destination of both pairs, matching EncodeTuple with Reversed.
    std::swap(r.IPv4SocketPair.Source, r.IPv4SocketPair.Destination);
    std::swap(r.IPv6SocketPair.Source, r.IPv6SocketPair.Destination);
    Segment.Tuple = t;
    s.NextTuple = (s.NextTuple + 1) % tSegmentEncoder::kTuples;
    s.TupleCount = std::min(s.TupleCount + 1, tSegmentEncoder::kTuples);
  } else {
    // Index / 2 picks the entry and index % 2 its side; index 5 needs at least 3 tuples seen in
    // this block.
    if (tuple / 2u >= s.TupleCount) In.Damaged("a segment refers to a tuple not seen");
    Segment.Tuple = s.Tuples[tuple / 2][tuple % 2];
  }
  const std::uint8_t anchor = In.U8();
  tConversationAnchor &a = Segment.Anchor;
  if (anchor == kLiteral) {
    In.Bytes(a.MACPairN.Source.RangeBytes.data(), 6);
    In.Bytes(a.MACPairN.Destination.RangeBytes.data(), 6);
    a.MACPairN.VLANID = In.U16();
    // The encoder wrote VLANId's bits as u32; reading i32 restores a negative value.
    a.VLANId = In.I32();
    a.InterfaceID = In.U32();
    s.Anchors[s.NextAnchor] = a;
    s.NextAnchor = (s.NextAnchor + 1) % tSegmentEncoder::kAnchors;
    s.AnchorCount = std::min(s.AnchorCount + 1, tSegmentEncoder::kAnchors);
  } else {
    if (anchor >= s.AnchorCount) In.Damaged("a segment refers to an anchor not seen");
    a = s.Anchors[anchor];
  }

  // Each running value adds its stored difference: a place of 1280 and a difference of +2 give
  // 1282.
  s.Place += static_cast<std::uint64_t>(In.Signed());
  s.Frame = Plus(s.Frame, In.Signed());
  s.Offset = Plus(s.Offset, In.Signed());
  s.Time += static_cast<std::uint64_t>(In.Signed());
  // The nanoseconds must still fit an int32 after the addition.
  s.Nanoseconds = Narrow<std::int32_t>(In, Plus(s.Nanoseconds, In.Signed()));
  Segment.FrameLocation.FileIndex = FileIndex;
  Segment.FrameLocation.FileFrameIndex = s.Frame;
  Segment.FrameLocation.FileOffset = s.Offset;
  Segment.FrameTimestamp.datetime = std::bit_cast<double>(s.Time);
  Segment.FrameTimestamp.nanoseconds = s.Nanoseconds;
  // The place's low byte is the segment's number in its frame: 1282 = 5 × 256 + 2 gives
  // FrameSegment 2.
  Segment.FrameSegment = static_cast<std::uint8_t>(s.Place & 0xFF);

  v.SequenceNumber = tTCPSequence(In.U32());
  v.AcknowledgeNumber = tTCPSequence(In.U32());
  // The sum must fit a u32; a difference taking it below 0 or past 2^32 - 1 is damage.
  v.NextExpectedSequenceNumber =
      tTCPSequence(Narrow<std::uint32_t>(In, Plus(v.SequenceNumber.Value, In.Signed())));
  if (bits & kWraps) {
    v.SequenceNumber.WrapCount = Narrow<std::int32_t>(In, In.Signed());
    v.AcknowledgeNumber.WrapCount = Narrow<std::int32_t>(In, In.Signed());
    v.NextExpectedSequenceNumber.WrapCount = Narrow<std::int32_t>(In, In.Signed());
  }
  v.Flags.setWord(0, In.Varint());
  v.TCPOptionsSet.setWord(0, In.Varint());
  v.Scalefactor.ShiftCount = Narrow<std::int32_t>(In, In.Signed());
  v.Scalefactor.Multiplier = Narrow<std::int32_t>(In, In.Signed());
  if (bits & kHasTimestamp) {
    v.Timestamp.tsval = In.U32();
    v.Timestamp.tsecho = In.U32();
  }
  v.PayloadLength = Narrow<std::int32_t>(In, In.Signed());
  if (bits & kPortsOfTuple) {
    // The ports come from the tuple just decoded.
    v.SourcePort = TuplePort(Segment.Tuple, true);
    v.DestinationPort = TuplePort(Segment.Tuple, false);
  } else {
    v.SourcePort = In.U16();
    v.DestinationPort = In.U16();
  }
  // Varint values are checked against the width of their fields.
  v.WindowSize = NarrowUnsigned<std::uint16_t>(In, In.Varint());
  v.UrgentPointer = NarrowUnsigned<std::uint16_t>(In, In.Varint());
  v.MSS = NarrowUnsigned<std::uint16_t>(In, In.Varint());
  v.Checksum = In.U16();
  if (v.HasDSACK) {
    v.DSACKLeft = In.U32();
    v.DSACKRight = In.U32();
  }
  ip.Identification = In.U16();
  ip.TTL = In.U8();
  ip.Checksum = In.U16();
  ip.Flags.setWord(0, In.U8());
  ip.FragmentOffset = NarrowUnsigned<std::uint16_t>(In, In.Varint());
  if (ip.HasICMP) {
    ip.ICMPType = In.U8();
    ip.ICMPCode = In.U8();
  }
  return s.Place;
}

// Task 3 and partition 7 give split3-partition7.seg in WorkDir.
std::string SegmentFileName(const std::string &WorkDir, std::int32_t Task, std::int32_t Partition) {
  return WorkDir + "/split" + std::to_string(Task) + "-partition" + std::to_string(Partition) + ".seg";
}

std::string RowFileName(const std::string &WorkDir, std::int32_t Partition) {
  return WorkDir + "/partition" + std::to_string(Partition) + ".rows";
}

std::string SplitMessagesFileName(const std::string &WorkDir, std::int32_t Task) {
  return WorkDir + "/split" + std::to_string(Task) + ".messages";
}

std::string DetailFileName(const std::string &WorkDir, std::int32_t Partition) {
  return WorkDir + "/partition" + std::to_string(Partition) + ".detail";
}

std::string SummaryFileName(const std::string &WorkDir, std::int32_t Partition) {
  return WorkDir + "/partition" + std::to_string(Partition) + ".summary";
}
