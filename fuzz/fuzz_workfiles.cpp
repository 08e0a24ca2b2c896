// libFuzzer target for the readers of the work files of a run in partitions. The input is one work
// file as a stage finds it in the work folder: it is written under the name its kind has (in a
// folder of its own) and read through the public readers as the stage that reads that
// kind does:
//   segments  (SGSPART2)  every block's segment records (tSegmentRecordDecoder), each given its
//                         lookup and shard key, the block read to its end, as the analyse stage;
//   messages  (SGSMSGS3)  ReadSplitMessages, as the merge;
//   rows      (SGSROWS1)  every block's row records, as the merge's ordering of rows; then the file
//                         opened again and read from a block offset (SeekBlock), as the merge
//                         finds the numbers of the worst connections through a summary's index:
//                         once at each block the first reading found and once at an offset taken
//                         from the input, which the index of a damaged summary may name;
//   summary   (SGSSUMM2)  ReadPartitionSummary;
//   detail    (SGSDETL1)  every block's segment records, each followed by its split task.
// The kind is the one whose magic the input starts with; an input with none is offered to every
// reader. The values the reader expects (task, partition, partitions, flags) are those of the
// input's own header, so that a reader gets past them as a stage gets past a file of its run.
//
// Mutations of the stored bytes of a block rarely get past its zstd checksum, so the target has its
// own mutator as well: half the time it takes a block of the input apart, mutates the records it
// decompresses to (libFuzzer's mutation of those bytes, or the block's record count), compresses
// them again with a valid checksum and sets the block's sizes and, mostly, the counts of the header
// and the end to match. The inputs stay work files as the stages read them.
//
// EInOutError is how a reader refuses a damaged work file and is expected. Anything else escaping
// (a failed consistency check, std::bad_alloc, std::length_error), a crash, a sanitizer report, a
// hang or an allocation beyond -malloc_limit_mb is a finding.
#include "base/base_exceptions.h"
#include "pipeline/partitions/partition_workfiles.h"
#include "pipeline/pipeline_shardkey.h"
#include "segment/segment_decoding.h"
#include "segment/segment_recordcodec.h"

#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <utility>
#include <string>
#include <vector>

// libFuzzer's own mutation; absent (null) in the replay program, which never mutates.
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t *Data, std::size_t Size, std::size_t MaxSize)
    __attribute__((weak));

namespace {

volatile std::uint64_t gSink;

// The most worst connections a summary may name (those of an HTML page) and the split tasks a
// run has: the values the merge passes for a run of a few files.
constexpr std::size_t kMostWorst = 50;
constexpr std::int32_t kTasks = 8;

enum tKind { kSegments, kMessages, kRows, kSummary, kDetail, kList, kKinds };
const std::array<char, 8> *const kMagics[kKinds] = {&kSegmentFileMagic, &kMessagesFileMagic, &kRowFileMagic,
                                                      &kSummaryFileMagic, &kDetailFileMagic, &kListFileMagic};

// A folder of the input's own, removed after the input (libFuzzer ends the process without the
// exit handlers, so nothing may wait for the end of the process).
class tInputDir {
public:
  tInputDir() {
    std::string t = (std::filesystem::temp_directory_path() / "segscope-fuzz-workfiles-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    priv_Path = std::move(t);
  }
  // The readers' files are removed one by one; the folder is then empty.
  ~tInputDir() {
    if (::rmdir(priv_Path.c_str()) != 0) {
      std::error_code ignored;
      std::filesystem::remove_all(priv_Path, ignored);
    }
  }
  tInputDir(const tInputDir &) = delete;
  tInputDir &operator=(const tInputDir &) = delete;
  const std::string &Path() const { return priv_Path; }

private:
  std::string priv_Path;
};

std::uint32_t LoadU32(const std::uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24; }
std::uint64_t LoadU64(const std::uint8_t *p) { return LoadU32(p) | std::uint64_t{LoadU32(p + 4)} << 32; }

// The record file's layout: the header, a block's head, the end.
constexpr std::size_t kHeader = 48, kBlockHead = 16, kEnd = kBlockHead + 16;

void WriteFile(const std::string &Name, const std::uint8_t *Data, std::size_t Size) {
  std::FILE *f = std::fopen(Name.c_str(), "wb");
  if (f == nullptr || (Size > 0 && std::fwrite(Data, 1, Size, f) != Size) || std::fclose(f) != 0) {
    std::perror(Name.c_str());
    std::abort();
  }
}

template <typename tStep> void Expect(tStep &&Step) {
  try {
    Step();
  } catch (const EInOutError &) {
  }
}

// The segment records of a block as the analyse stage (Detail false) or the merge's reading of the
// detail files (Detail true) takes them.
void ReadSegmentBlock(tRecordFileReader &File, tSegmentRecordDecoder &Decoder, std::int32_t Task, bool Detail) {
  Decoder.Reset();
  tRecordReader &in = File.Reader();
  tTCPSegment segment;
  for (std::uint32_t i = 0; i < File.BlockRecords(); ++i) {
    const std::uint64_t place = Decoder.Read(in, segment, Task);
    if (Detail) {
      const std::uint32_t task = in.U32();
      if (task < 1 || task > static_cast<std::uint32_t>(kTasks)) in.Damaged("a segment names no split task");
      segment.FrameLocation.FileIndex = static_cast<std::int32_t>(task);
    }
    SetSegmentLookup(segment);
    gSink = gSink + place + ShardKey(segment);
  }
  if (!in.AtEnd()) in.Damaged("a block holds more than its records");
}

// The rows of the current block, as the merge reads them.
void ReadRowBlock(tRecordFileReader &File) {
  tRecordReader &r = File.Reader();
  if (File.BlockRecords() == 0 && !r.AtEnd()) r.Damaged("a block holds more than its records");
  for (std::uint32_t n = 0; n < File.BlockRecords(); ++n) {
    const tRowRecord row = ReadRowRecord(r);
    gSink = gSink + row.Place.File + row.Place.Place + row.Place.Key + row.Text.size();
    if (!row.Text.empty()) gSink = gSink + static_cast<unsigned char>(row.Text.back());
  }
  if (!r.AtEnd()) r.Damaged("a block holds more than its records");
}

// The offsets and numbers of the blocks of a record file, as far as its block heads can be
// followed.
std::vector<std::pair<std::uint64_t, std::uint32_t>> BlockOffsets(const std::uint8_t *Data, std::size_t Size) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> offsets;
  for (std::uint64_t at = kHeader; at + kBlockHead <= Size && offsets.size() < 64;) {
    const std::uint32_t stored = LoadU32(Data + at);
    if (stored == 0) break;
    offsets.emplace_back(at, LoadU32(Data + at + 12));
    at += kBlockHead + std::uint64_t{stored};
  }
  return offsets;
}

void ReadAs(const std::string &dir, tKind Kind, const std::uint8_t *Data, std::size_t Size) {
  // The header's values, as the stage that wrote the file gave them.
  const std::uint32_t a = Size >= 24 ? LoadU32(Data + 12) : 1, b = Size >= 24 ? LoadU32(Data + 16) : 1,
                      c = Size >= 24 ? LoadU32(Data + 20) : 0;
  const auto sa = static_cast<std::int32_t>(a), sb = static_cast<std::int32_t>(b);
  // The run the file says it belongs to, as the stage would have worked it out.
  const tRunId run = Size >= kHeader ? tRunId{LoadU64(Data + 32), LoadU64(Data + 40)} : tRunId{};
  std::string name;
  switch (Kind) {
  case kSegments: name = SegmentFileName(dir, sa, sb); break;
  case kMessages: name = SplitMessagesFileName(dir, sa); break;
  case kRows: name = RowFileName(dir, sa); break;
  case kSummary: name = SummaryFileName(dir, sa); break;
  case kDetail: name = DetailFileName(dir, sa); break;
  case kList: name = ListFileName(dir); break;
  default: return;
  }
  WriteFile(name, Data, Size);
  switch (Kind) {
  case kSegments:
  case kDetail:
    Expect([&] {
      tRecordFileReader file(name, *kMagics[Kind], a, b, c, run);
      tSegmentRecordDecoder decoder;
      while (file.NextBlock()) ReadSegmentBlock(file, decoder, sa, Kind == kDetail);
    });
    break;
  case kMessages:
    Expect([&] {
      const tSplitMessages m = ReadSplitMessages(dir, sa, sb, run);
      gSink = gSink + m.Exists + m.Complete + static_cast<std::uint64_t>(m.Frames) + m.Name.size() + m.Messages.size();
    });
    break;
  case kRows: {
    Expect([&] {
      tRecordFileReader file(name, kRowFileMagic, a, b, c, run);
      gSink = gSink + file.Records();
      while (file.NextBlock()) ReadRowBlock(file);
    });
    std::vector<std::pair<std::uint64_t, std::uint32_t>> offsets = BlockOffsets(Data, Size);
    // An offset and block number a damaged index may name: anywhere in the file or past it.
    if (Size >= kHeader) offsets.emplace_back(std::uint64_t{LoadU32(Data + 24)} % (Size + 16), LoadU32(Data + 28) % 8);
    for (const auto &place : offsets)
      Expect([&] {
        tRecordFileReader file(name, kRowFileMagic, a, b, c, run);
        file.SeekBlock(place.first, place.second);
        for (int blocks = 0; blocks < 4 && file.NextBlock(); ++blocks) ReadRowBlock(file);
      });
    break;
  }
  case kSummary:
    Expect([&] {
      const tPartitionSummary s = ReadPartitionSummary(dir, sa, sb, c, run, kMostWorst, kTasks);
      for (const std::int64_t n : s.Counts) gSink = gSink + static_cast<std::uint64_t>(n);
      for (const tWorstCandidate &w : s.Worst) gSink = gSink + w.Place.Place + static_cast<std::uint32_t>(w.Score);
      for (const tFileRows &f : s.Index) gSink = gSink + f.File + f.Offset + f.Rows;
    });
    break;
  case kList:
    Expect([&] {
      const tListedFiles list = ReadFileList(dir, sa);
      for (const std::string &f : list.Files) gSink = gSink + f.size() + static_cast<unsigned char>(f.back());
      for (const std::string &f : list.Missing) gSink = gSink + f.size() + static_cast<unsigned char>(f.back());
    });
    break;
  default: break;
  }
  std::remove(name.c_str());
}

void StoreU32(std::uint8_t *p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void StoreU64(std::uint8_t *p, std::uint64_t v) {
  StoreU32(p, static_cast<std::uint32_t>(v));
  StoreU32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

// A block of a record file as the mutator takes it apart: its head and its records.
struct tMutBlock {
  std::uint32_t Records = 0;
  std::vector<std::uint8_t> Raw;
  std::vector<std::uint8_t> Stored; // kept as it was unless the block is mutated
  std::uint32_t RawSize = 0;
};

// Mutates the records of one block of Data (a record file), or returns 0 when Data is not one the
// mutator can take apart.
std::size_t MutateRecords(std::uint8_t *Data, std::size_t Size, std::size_t MaxSize, std::minstd_rand &Rng) {
  constexpr std::size_t kMostRaw = 1 << 20; // blocks of the seeds are far smaller
  if (Size < kHeader + kEnd) return 0;
  std::vector<tMutBlock> blocks;
  std::size_t at = kHeader;
  for (;;) {
    if (at + kBlockHead > Size || blocks.size() > 64) return 0;
    const std::uint32_t stored = LoadU32(Data + at), raw = LoadU32(Data + at + 4);
    if (stored == 0) break;
    if (stored > Size - at - kBlockHead || raw > kMostRaw) return 0;
    tMutBlock b;
    b.Records = LoadU32(Data + at + 8);
    b.RawSize = raw;
    b.Stored.assign(Data + at + kBlockHead, Data + at + kBlockHead + stored);
    blocks.push_back(std::move(b));
    at += kBlockHead + std::size_t{stored};
  }
  if (blocks.empty()) return 0;
  tMutBlock &b = blocks[Rng() % blocks.size()];
  b.Raw.resize(b.RawSize);
  const std::size_t got = ZSTD_decompress(b.Raw.data(), b.Raw.size(), b.Stored.data(), b.Stored.size());
  if (ZSTD_isError(got) || got != b.RawSize) return 0;
  if (b.Raw.empty() || Rng() % 8 == 0) {
    const std::uint32_t choices[] = {0, b.Records + 1, b.Records - 1, b.Records * 2, static_cast<std::uint32_t>(Rng())};
    b.Records = choices[Rng() % 5];
  } else {
    const std::size_t most = std::min<std::size_t>(kMostRaw, b.Raw.size() * 2 + 64);
    b.Raw.resize(most);
    b.Raw.resize(LLVMFuzzerMutate(b.Raw.data(), b.RawSize, most));
  }
  b.RawSize = static_cast<std::uint32_t>(b.Raw.size());
  static ZSTD_CCtx *const compression = [] {
    ZSTD_CCtx *c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 1);
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
    return c;
  }();
  b.Stored.resize(ZSTD_compressBound(b.Raw.size()));
  const std::size_t stored = ZSTD_compress2(compression, b.Stored.data(), b.Stored.size(), b.Raw.data(), b.Raw.size());
  if (ZSTD_isError(stored)) return 0;
  b.Stored.resize(stored);
  // The file again: its header, the blocks numbered in order, the end; the counts mostly made to
  // match the blocks (the digest is kept: a reader takes the blocks before it meets the end).
  std::vector<std::uint8_t> out(Data, Data + kHeader);
  std::uint64_t records = 0;
  std::uint32_t sequence = 0;
  for (const tMutBlock &m : blocks) {
    std::uint8_t head[kBlockHead];
    StoreU32(head, static_cast<std::uint32_t>(m.Stored.size()));
    StoreU32(head + 4, m.RawSize);
    StoreU32(head + 8, m.Records);
    StoreU32(head + 12, sequence++);
    out.insert(out.end(), head, head + kBlockHead);
    out.insert(out.end(), m.Stored.begin(), m.Stored.end());
    records += m.Records;
  }
  std::uint8_t end[kEnd] = {};
  const std::uint64_t was = LoadU64(Data + 24);
  const std::uint64_t count = Rng() % 8 == 0 ? was : records;
  StoreU32(end + 12, sequence);
  StoreU64(end + 16, count);
  if (at + kEnd <= Size) std::memcpy(end + 24, Data + at + 24, 8); // the digest as it was
  out.insert(out.end(), end, end + kEnd);
  StoreU64(out.data() + 24, count);
  if (out.size() > MaxSize) return 0;
  std::memcpy(Data, out.data(), out.size());
  return out.size();
}

} // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t *Data, std::size_t Size, std::size_t MaxSize,
                                               unsigned int Seed) {
  std::minstd_rand rng(Seed);
  if (LLVMFuzzerMutate == nullptr) return Size;
  if (rng() % 2 == 0)
    if (const std::size_t mutated = MutateRecords(Data, Size, MaxSize, rng); mutated != 0) return mutated;
  return LLVMFuzzerMutate(Data, Size, MaxSize);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, std::size_t Size) {
  const tInputDir dir;
  bool known = false;
  for (int k = 0; k < kKinds; ++k)
    if (Size >= 8 && std::memcmp(Data, kMagics[k]->data(), 8) == 0) {
      ReadAs(dir.Path(), static_cast<tKind>(k), Data, Size);
      known = true;
    }
  if (!known)
    for (int k = 0; k < kKinds; ++k) ReadAs(dir.Path(), static_cast<tKind>(k), Data, Size);
  return 0;
}
