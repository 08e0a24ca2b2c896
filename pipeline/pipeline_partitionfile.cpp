#include "pipeline/pipeline_partitionfile.h"

#include "analysis/class_conversationstore_tcpcheck.h"
#include "base/base_exceptions.h"

#include <zstd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <unistd.h>

void tRecordWriter::U16(std::uint16_t v) {
  const char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
  priv_Out.append(b, 2);
}

void tRecordWriter::U32(std::uint32_t v) {
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
  priv_Out.append(b, 4);
}

void tRecordWriter::U64(std::uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
  priv_Out.append(b, 8);
}

void tRecordWriter::Bytes(const void *Data, std::size_t Size) { priv_Out.append(static_cast<const char *>(Data), Size); }

void tRecordWriter::Text(std::string_view s) {
  U32(static_cast<std::uint32_t>(s.size()));
  priv_Out.append(s.data(), s.size());
}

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

std::string_view tRecordReader::Text() {
  const std::uint32_t n = U32();
  const std::uint8_t *p = Take(n);
  return {reinterpret_cast<const char *>(p), n};
}

void tRecordReader::Damaged(std::string_view What) const {
  throw EInOutError("Damaged work file \"" + *priv_Name + "\": " + std::string(What) + ".");
}

// ---------------------------------------------------------------------------------------------

namespace {

constexpr std::size_t kHeaderSize = 32;
constexpr std::size_t kBlockHeaderSize = 12;
// zstd level 1: the records compress to about a third at several hundred MB/s.
constexpr int kCompressionLevel = 1;

std::uint32_t LoadU32(const std::uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24; }
std::uint64_t LoadU64(const std::uint8_t *p) { return LoadU32(p) | std::uint64_t{LoadU32(p + 4)} << 32; }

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

} // namespace

tRecordFileWriter::tRecordFileWriter(std::string Name, const std::array<char, 8> &Magic, std::uint32_t A,
                                     std::uint32_t B, std::uint32_t C)
    : priv_Name(std::move(Name)) {
  priv_TempName = priv_Name + ".tmp" + std::to_string(::getpid());
  priv_File = std::fopen(priv_TempName.c_str(), "wb");
  if (priv_File == nullptr)
    throw EInOutError("Cannot create file \"" + priv_TempName + "\": " + std::strerror(errno) + ".");
  priv_Context = ZSTD_createCCtx();
  if (priv_Context == nullptr) throw EInOutError("Cannot set up the compression of \"" + priv_Name + "\".");
  auto *cctx = static_cast<ZSTD_CCtx *>(priv_Context);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, kCompressionLevel);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  const std::string header = HeaderBytes(Magic, A, B, C, 0);
  Write(header.data(), header.size());
  priv_Block.reserve(kRawBlockTarget + 4096);
}

tRecordFileWriter::~tRecordFileWriter() {
  if (priv_File != nullptr) {
    std::fclose(priv_File);
    std::remove(priv_TempName.c_str());
  }
  ZSTD_freeCCtx(static_cast<ZSTD_CCtx *>(priv_Context));
}

void tRecordFileWriter::Write(const void *Data, std::size_t Size) {
  if (Size > 0 && std::fwrite(Data, 1, Size, priv_File) != Size)
    throw EInOutError("Cannot write file \"" + priv_TempName + "\": " + std::strerror(errno) + ".");
  priv_Written += Size;
}

void tRecordFileWriter::Added() {
  ++priv_BlockRecords;
  ++priv_Records;
  if (priv_Block.size() >= kRawBlockTarget) WriteBlock();
}

void tRecordFileWriter::WriteBlock() {
  if (priv_BlockRecords == 0 && priv_Block.empty()) return;
  if (priv_Block.size() > kMostRawBlock) throw EInOutError("A record of \"" + priv_Name + "\" is too large.");
  priv_Compressed.resize(ZSTD_compressBound(priv_Block.size()));
  const std::size_t stored = ZSTD_compress2(static_cast<ZSTD_CCtx *>(priv_Context), priv_Compressed.data(),
                                            priv_Compressed.size(), priv_Block.data(), priv_Block.size());
  if (ZSTD_isError(stored)) throw EInOutError("Cannot compress a block of \"" + priv_Name + "\".");
  std::string head;
  tRecordWriter w(head);
  w.U32(static_cast<std::uint32_t>(stored));
  w.U32(static_cast<std::uint32_t>(priv_Block.size()));
  w.U32(priv_BlockRecords);
  Write(head.data(), head.size());
  Write(priv_Compressed.data(), stored);
  priv_Block.clear();
  priv_BlockRecords = 0;
}

void tRecordFileWriter::Finish() {
  WriteBlock();
  std::string end(kBlockHeaderSize, '\0');
  tRecordWriter(end).U64(priv_Records);
  Write(end.data(), end.size());
  // The record count in the header, now that it is known.
  std::string count;
  tRecordWriter(count).U64(priv_Records);
  if (std::fseek(priv_File, static_cast<long>(kHeaderSize - 8), SEEK_SET) != 0 ||
      std::fwrite(count.data(), 1, count.size(), priv_File) != count.size() || std::fflush(priv_File) != 0)
    throw EInOutError("Cannot write file \"" + priv_TempName + "\": " + std::strerror(errno) + ".");
  const int closed = std::fclose(priv_File);
  priv_File = nullptr;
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
  Open(Magic);
  if (priv_Values != std::array<std::uint32_t, 3>{A, B, C}) {
    std::fclose(priv_File);
    priv_File = nullptr;
    Damaged("it belongs to another task or partitioning");
  }
}

tRecordFileReader::tRecordFileReader(std::string Name, const std::array<char, 8> &Magic)
    : priv_Name(std::move(Name)), priv_Reader(nullptr, 0, priv_Name) {
  Open(Magic);
}

tRecordFileReader::~tRecordFileReader() {
  if (priv_File != nullptr) std::fclose(priv_File);
  ZSTD_freeDCtx(static_cast<ZSTD_DCtx *>(priv_Context));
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
  priv_Values = {LoadU32(header + 12), LoadU32(header + 16), LoadU32(header + 20)};
  priv_Records = LoadU64(header + 24);
  priv_Context = ZSTD_createDCtx();
  if (priv_Context == nullptr) throw EInOutError("Cannot set up the decompression of \"" + priv_Name + "\".");
}

void tRecordFileReader::ReadExactly(void *Data, std::size_t Size, std::string_view What) {
  if (std::fread(Data, 1, Size, priv_File) != Size) {
    if (std::ferror(priv_File)) throw EInOutError("Cannot read work file \"" + priv_Name + "\": " + std::strerror(errno) + ".");
    Damaged(What);
  }
}

bool tRecordFileReader::NextBlock() {
  if (priv_Ended) return false;
  std::uint8_t head[kBlockHeaderSize];
  ReadExactly(head, sizeof head, "it ends before its last block");
  const std::uint32_t stored = LoadU32(head), raw = LoadU32(head + 4), records = LoadU32(head + 8);
  if (stored == 0) {
    std::uint8_t count[8];
    ReadExactly(count, sizeof count, "its end is cut short");
    if (raw != 0 || records != 0 || LoadU64(count) != priv_Records || priv_RecordsSeen != priv_Records)
      Damaged("its record count does not match its blocks");
    if (std::fgetc(priv_File) != EOF) Damaged("bytes follow its end");
    priv_Ended = true;
    priv_Reader = tRecordReader(nullptr, 0, priv_Name);
    return false;
  }
  if (raw > kMostRawBlock || stored > ZSTD_compressBound(raw) || records > raw)
    Damaged("a block header is out of range");
  priv_Stored.resize(stored);
  ReadExactly(priv_Stored.data(), stored, "a block is cut short");
  priv_Raw.resize(raw);
  const std::size_t got = ZSTD_decompressDCtx(static_cast<ZSTD_DCtx *>(priv_Context), priv_Raw.data(), raw,
                                              priv_Stored.data(), stored);
  if (ZSTD_isError(got) || got != raw) Damaged("a block does not decompress");
  priv_RecordsSeen += records;
  if (priv_RecordsSeen > priv_Records) Damaged("its blocks hold more records than its header says");
  priv_BlockRecords = records;
  priv_Reader = tRecordReader(priv_Raw.data(), priv_Raw.size(), priv_Name);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Segment records

namespace {

void PutSequence(tRecordWriter &w, const tTCPSequence &s) {
  w.I32(s.WrapCount);
  w.U32(s.Value);
}

tTCPSequence GetSequence(tRecordReader &r) {
  const std::int32_t wraps = r.I32();
  return tTCPSequence(wraps, r.U32());
}

void PutIPv4Socket(tRecordWriter &w, const tIPv4Socket &s) {
  w.U16(s.VLANID);
  w.U32(s.IPAddress.ValueAsLong);
  w.U8(s.IPAddress.MaskBitCount);
  w.U16(s.Port);
}

void GetIPv4Socket(tRecordReader &r, tIPv4Socket &s) {
  s.VLANID = r.U16();
  s.IPAddress.ValueAsLong = r.U32();
  s.IPAddress.MaskBitCount = r.U8();
  s.Port = r.U16();
}

void PutIPv6Socket(tRecordWriter &w, const tIPv6Socket &s) {
  w.U16(s.VLANID);
  for (std::uint16_t group : s.IPAddress.ValueAsWordStruct) w.U16(group);
  w.U8(s.IPAddress.MaskBitCount);
  w.U16(s.Port);
}

void GetIPv6Socket(tRecordReader &r, tIPv6Socket &s) {
  s.VLANID = r.U16();
  for (std::uint16_t &group : s.IPAddress.ValueAsWordStruct) group = r.U16();
  s.IPAddress.MaskBitCount = r.U8();
  s.Port = r.U16();
}

// Which socket pairs of a tuple a record holds: the pair of its version, both for any other.
enum : std::uint8_t { kHasIPv4Pair = 1, kHasIPv6Pair = 2 };

// Bits of the flag byte of a record.
enum : std::uint8_t { kIsSYN = 1, kHasDSACK = 2, kHasICMP = 4 };

} // namespace

void AppendSegmentRecord(std::string &Out, const tTCPSegment &Segment, std::uint64_t Place) {
  if (Segment.ChecksumPending) throw EAssertionFailed("A segment with a pending checksum cannot be stored.");
  tRecordWriter w(Out);
  w.U64(Place);
  w.I64(Segment.FrameLocation.FileFrameIndex);
  w.I64(Segment.FrameLocation.FileOffset);
  w.U64(std::bit_cast<std::uint64_t>(Segment.FrameTimestamp.datetime));
  w.I32(Segment.FrameTimestamp.nanoseconds);
  w.U8(Segment.CRCState);

  const tConversationAnchor &a = Segment.Anchor;
  w.Bytes(a.MACPairN.Source.RangeBytes.data(), 6);
  w.Bytes(a.MACPairN.Destination.RangeBytes.data(), 6);
  w.U16(a.MACPairN.VLANID);
  w.I32(a.VLANId);
  w.U32(a.InterfaceID);

  const t5Tuple &t = Segment.Tuple;
  const std::uint8_t pairs = t.IPVersion == 4 ? kHasIPv4Pair : t.IPVersion == 6 ? kHasIPv6Pair : kHasIPv4Pair | kHasIPv6Pair;
  w.U8(t.IPVersion);
  w.U8(static_cast<std::uint8_t>(t.Layer4Protocol));
  w.U8(pairs);
  if (pairs & kHasIPv4Pair) {
    PutIPv4Socket(w, t.IPv4SocketPair.Source);
    PutIPv4Socket(w, t.IPv4SocketPair.Destination);
  }
  if (pairs & kHasIPv6Pair) {
    PutIPv6Socket(w, t.IPv6SocketPair.Source);
    PutIPv6Socket(w, t.IPv6SocketPair.Destination);
  }

  const tTCPSegmentValues &v = Segment.TCP;
  PutSequence(w, v.SequenceNumber);
  PutSequence(w, v.AcknowledgeNumber);
  PutSequence(w, v.NextExpectedSequenceNumber);
  w.U16(static_cast<std::uint16_t>(v.Flags.word(0)));
  w.U16(static_cast<std::uint16_t>(v.TCPOptionsSet.word(0)));
  w.I32(v.Scalefactor.ShiftCount);
  w.I32(v.Scalefactor.Multiplier);
  w.U32(v.Timestamp.tsval);
  w.U32(v.Timestamp.tsecho);
  w.I32(v.PayloadLength);
  w.U16(v.SourcePort);
  w.U16(v.DestinationPort);
  w.U16(v.WindowSize);
  w.U16(v.UrgentPointer);
  w.U16(v.MSS);

  const tIPHeaderDetails &ip = Segment.IPDetails;
  w.U8(static_cast<std::uint8_t>((v.isSYNPacket ? kIsSYN : 0) | (v.HasDSACK ? kHasDSACK : 0) |
                                 (ip.HasICMP ? kHasICMP : 0)));
  if (v.HasDSACK) {
    w.U32(v.DSACKLeft);
    w.U32(v.DSACKRight);
  }
  w.U16(ip.Identification);
  w.U8(ip.TTL);
  w.U16(ip.Checksum);
  w.U8(static_cast<std::uint8_t>(ip.Flags.word(0)));
  w.U16(ip.FragmentOffset);
  if (ip.HasICMP) {
    w.U8(ip.ICMPType);
    w.U8(ip.ICMPCode);
  }
}

std::uint64_t ReadSegmentRecord(tRecordReader &In, tTCPSegment &Segment, std::int32_t FileIndex) {
  Segment = tTCPSegment{};
  const std::uint64_t place = In.U64();
  Segment.FrameLocation.FileIndex = FileIndex;
  Segment.FrameLocation.FileFrameIndex = In.I64();
  Segment.FrameLocation.FileOffset = In.I64();
  Segment.FrameTimestamp.datetime = std::bit_cast<double>(In.U64());
  Segment.FrameTimestamp.nanoseconds = In.I32();
  Segment.CRCState = In.U8();
  if (Segment.CRCState > crcCorrect) In.Damaged("a segment has an unknown checksum verdict");

  tConversationAnchor &a = Segment.Anchor;
  In.Bytes(a.MACPairN.Source.RangeBytes.data(), 6);
  In.Bytes(a.MACPairN.Destination.RangeBytes.data(), 6);
  a.MACPairN.VLANID = In.U16();
  a.VLANId = In.I32();
  a.InterfaceID = In.U32();

  t5Tuple &t = Segment.Tuple;
  t.IPVersion = In.U8();
  const std::uint8_t protocol = In.U8();
  if (protocol > l4TCPUDP) In.Damaged("a segment has an unknown protocol");
  t.Layer4Protocol = static_cast<tLayer4Protocol>(protocol);
  const std::uint8_t pairs = In.U8();
  if (pairs & kHasIPv4Pair) {
    GetIPv4Socket(In, t.IPv4SocketPair.Source);
    GetIPv4Socket(In, t.IPv4SocketPair.Destination);
  }
  if (pairs & kHasIPv6Pair) {
    GetIPv6Socket(In, t.IPv6SocketPair.Source);
    GetIPv6Socket(In, t.IPv6SocketPair.Destination);
  }

  tTCPSegmentValues &v = Segment.TCP;
  v.SequenceNumber = GetSequence(In);
  v.AcknowledgeNumber = GetSequence(In);
  v.NextExpectedSequenceNumber = GetSequence(In);
  v.Flags.setWord(0, In.U16());
  v.TCPOptionsSet.setWord(0, In.U16());
  v.Scalefactor.ShiftCount = In.I32();
  v.Scalefactor.Multiplier = In.I32();
  v.Timestamp.tsval = In.U32();
  v.Timestamp.tsecho = In.U32();
  v.PayloadLength = In.I32();
  v.SourcePort = In.U16();
  v.DestinationPort = In.U16();
  v.WindowSize = In.U16();
  v.UrgentPointer = In.U16();
  v.MSS = In.U16();

  tIPHeaderDetails &ip = Segment.IPDetails;
  const std::uint8_t bits = In.U8();
  v.isSYNPacket = (bits & kIsSYN) != 0;
  v.HasDSACK = (bits & kHasDSACK) != 0;
  ip.HasICMP = (bits & kHasICMP) != 0;
  if (v.HasDSACK) {
    v.DSACKLeft = In.U32();
    v.DSACKRight = In.U32();
  }
  ip.Identification = In.U16();
  ip.TTL = In.U8();
  ip.Checksum = In.U16();
  ip.Flags.setWord(0, In.U8());
  ip.FragmentOffset = In.U16();
  if (ip.HasICMP) {
    ip.ICMPType = In.U8();
    ip.ICMPCode = In.U8();
  }
  return place;
}

std::string SegmentFileName(const std::string &WorkDir, std::int32_t Task, std::int32_t Partition) {
  return WorkDir + "/split" + std::to_string(Task) + "-partition" + std::to_string(Partition) + ".seg";
}

std::string RowFileName(const std::string &WorkDir, std::int32_t Partition) {
  return WorkDir + "/partition" + std::to_string(Partition) + ".rows";
}

std::string SplitMessagesFileName(const std::string &WorkDir, std::int32_t Task) {
  return WorkDir + "/split" + std::to_string(Task) + ".messages";
}
