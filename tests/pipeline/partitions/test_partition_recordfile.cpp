// The work files of a run split into partitions: every value of a segment must come back as it
// was written through a file (extreme values, IPv4 and IPv6 mixed, references to earlier tuples
// and anchors across blocks), and a missing, cut, altered or misplaced file must stop the reader
// with an error naming it, never pass for a shorter one. The record codec on its own is tested in
// tests/segment/test_segment_recordcodec.cpp.
#include "pipeline/partitions/partition_workfiles.h"

#include "app/temp_dir.h"
#include "base/base_exceptions.h"
#include "segment/segment_recordcodec.h"
#include "tests/segment/segment_samples.h"

#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace segtest;

// The run the files of these tests belong to.
constexpr tRunId kRun{0x1122334455667788ull, 0x99aabbccddeeff00ull};

// Writes Segments (places 0, 5, 10, ...) to a segment file of task 3, partition 2 of 4.
void WriteSegments(const std::string &Name, const std::vector<tTCPSegment> &Segments,
                   std::uint32_t BlockTarget = kRawBlockTarget) {
  tRecordFileWriter w(Name, kSegmentFileMagic, 3, 2, 4, kRun, BlockTarget);
  tSegmentRecordEncoder encoder;
  for (std::size_t i = 0; i < Segments.size(); ++i) {
    encoder.Append(w.Block(), Segments[i], std::uint64_t{5} * i);
    w.Added();
  }
  w.Finish();
}

std::vector<std::pair<std::uint64_t, tTCPSegment>> ReadSegments(const std::string &Name) {
  tRecordFileReader r(Name, kSegmentFileMagic, 3, 2, 4, kRun);
  tSegmentRecordDecoder decoder;
  std::vector<std::pair<std::uint64_t, tTCPSegment>> out;
  // One segment for every record, as the readers of the program use it: nothing of a record may
  // stay in it for the next.
  tTCPSegment s;
  while (r.NextBlock()) {
    decoder.Reset();
    for (std::uint32_t i = 0; i < r.BlockRecords(); ++i) {
      const std::uint64_t place = decoder.Read(r.Reader(), s, 3);
      out.emplace_back(place, s);
    }
    EXPECT_TRUE(r.Reader().AtEnd());
  }
  return out;
}

// A record file taken apart: its header, its blocks (each with its block header) and its end, with
// the record counts of the header and the end set from the blocks when joined again.
struct tBlockedFile {
  std::string Header, End;
  std::vector<std::string> Blocks;
};

std::uint32_t GetU32(const std::string &s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

void SetU32(std::string &s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
}

void SetU64(std::string &s, std::size_t at, std::uint64_t v) {
  SetU32(s, at, static_cast<std::uint32_t>(v));
  SetU32(s, at + 4, static_cast<std::uint32_t>(v >> 32));
}

tBlockedFile SplitIntoBlocks(const std::string &Bytes) {
  tBlockedFile f;
  f.Header = Bytes.substr(0, 48);
  std::size_t at = 48;
  while (GetU32(Bytes, at) != 0) {
    const std::size_t size = 16 + GetU32(Bytes, at);
    f.Blocks.push_back(Bytes.substr(at, size));
    at += size;
  }
  f.End = Bytes.substr(at);
  return f;
}

std::string JoinBlocks(tBlockedFile f) {
  std::uint64_t records = 0;
  for (const std::string &b : f.Blocks) records += GetU32(b, 8);
  SetU64(f.Header, 24, records);
  SetU64(f.End, 16, records);
  std::string out = f.Header;
  for (const std::string &b : f.Blocks) out += b;
  return out + f.End;
}

} // namespace

TEST(PartitionFile, SegmentsComeBackWithEveryValue) {
  tTempDir dir;
  const std::vector<tTCPSegment> segments = ExtremeSegments();
  const std::string name = dir.Path() + "/s.seg";
  WriteSegments(name, segments);
  const auto back = ReadSegments(name);
  ASSERT_EQ(back.size(), segments.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    EXPECT_EQ(back[i].first, 5 * i);
    tTCPSegment expected = segments[i];
    expected.FrameLocation.FileIndex = 3;
    ExpectSameSegment(expected, back[i].second, i);
  }
}

TEST(PartitionFile, ManyBlocksEachReadOnItsOwn) {
  // Enough records for several blocks: each block's first record must not lean on the one before.
  tTempDir dir;
  std::vector<tTCPSegment> segments;
  const std::vector<tTCPSegment> extremes = ExtremeSegments();
  while (segments.size() < 40000)
    for (const tTCPSegment &s : extremes) segments.push_back(s);
  const std::string name = dir.Path() + "/many.seg";
  WriteSegments(name, segments);
  tRecordFileReader r(name, kSegmentFileMagic, 3, 2, 4, kRun);
  std::size_t blocks = 0;
  while (r.NextBlock()) ++blocks;
  EXPECT_GT(blocks, 1u);
  const auto back = ReadSegments(name);
  ASSERT_EQ(back.size(), segments.size());
  for (std::size_t i = 0; i < segments.size(); i += 997) {
    tTCPSegment expected = segments[i];
    expected.FrameLocation.FileIndex = 3;
    ExpectSameSegment(expected, back[i].second, i);
  }
}

// The buffers of a split's files stay within a budget whatever the number of partitions: a block
// target per file that shrinks as files are added (down to a floor), and a block buffer that never
// grows past its target and one record (growing by doubling, it once held up to twice that).
TEST(PartitionFile, BlockBuffersStayWithinTheirBudget) {
  struct tCase {
    std::int32_t Files;
    std::uint32_t Target;
  };
  const tCase cases[] = {{1, kRawBlockTarget}, {8, kRawBlockTarget},
                         {64, 256u << 10}, {512, 32u << 10}, {4096, kLeastBlockTarget}, {0, kRawBlockTarget}};
  for (const tCase &c : cases) {
    EXPECT_EQ(BlockTargetFor(c.Files), c.Target) << c.Files;
    if (c.Files > 0) {
      const auto files = static_cast<std::uint64_t>(c.Files);
      EXPECT_LE(std::uint64_t{BlockTargetFor(c.Files)} * files,
                std::max<std::uint64_t>(kBlockBudget, std::uint64_t{kLeastBlockTarget} * files));
    }
  }
  tTempDir dir;
  const std::vector<tTCPSegment> extremes = ExtremeSegments();
  for (const std::uint32_t target : {kLeastBlockTarget, 100'000u, kRawBlockTarget}) {
    SCOPED_TRACE(target);
    tRecordFileWriter w(dir.Path() + "/budget.seg", kSegmentFileMagic, 1, 1, 1, kRun, target);
    tSegmentRecordEncoder encoder;
    std::size_t most = 0;
    for (std::size_t i = 0; i < 20000; ++i) {
      encoder.Append(w.Block(), extremes[i % extremes.size()], i);
      most = std::max(most, w.Block().capacity());
      w.Added();
    }
    w.Finish();
    EXPECT_GT(w.BlocksWritten(), 1u);
    EXPECT_LE(most, target + 4096 + 64) << "the block buffer grew past its target";
  }
}

TEST(PartitionFile, UnfinishedFileLeavesNothing) {
  tTempDir dir;
  const std::string name = dir.Path() + "/half.seg";
  {
    tRecordFileWriter w(name, kSegmentFileMagic, 1, 1, 1, kRun);
    tSegmentRecordEncoder encoder;
    encoder.Append(w.Block(), IPv4Segment(1, 2, 3, 4), 0);
    w.Added();
    // destroyed without Finish, as when the task fails
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

TEST(PartitionFile, DamagedFilesAreNamedNeverShortened) {
  tTempDir dir;
  std::vector<tTCPSegment> segments;
  for (int i = 0; i < 30000; ++i) {
    tTCPSegment s = IPv4Segment(0x0A000000u + static_cast<std::uint32_t>(i % 300), 1000, 0x0A0000FFu, 80);
    s.TCP.SequenceNumber = tTCPSequence(static_cast<std::uint32_t>(i * 7919));
    s.FrameLocation = {3, i + 1, 24 + 100 * i};
    segments.push_back(s);
  }
  const std::string good = dir.Path() + "/good.seg";
  WriteSegments(good, segments, 64u << 10);
  std::string bytes;
  {
    std::ifstream in(good, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(bytes.size(), 200u);
  struct tCase {
    const char *What;
    std::string Bytes;
  };
  std::vector<tCase> cases = {
      {"cut in the header", bytes.substr(0, 20)},
      {"cut in a block", bytes.substr(0, bytes.size() / 2)},
      {"cut before the end", bytes.substr(0, bytes.size() - 8)},
      {"bytes after the end", bytes + "x"},
      {"empty", ""},
  };
  std::string flipped = bytes;
  flipped[bytes.size() / 2] = static_cast<char>(flipped[bytes.size() / 2] ^ 0x40);
  cases.push_back({"a byte of a block changed", flipped});
  std::string magic = bytes;
  magic[0] = 'X';
  cases.push_back({"another magic", magic});
  std::string version = bytes;
  version[8] = static_cast<char>(kRecordFileVersion + 1);
  cases.push_back({"another version", version});
  std::string count = bytes;
  count[24] = static_cast<char>(count[24] + 1);
  cases.push_back({"another record count", count});
  std::string raw = bytes;
  raw[52] = static_cast<char>(0x7F); // the first block's raw size, far too large
  raw[53] = static_cast<char>(0x7F);
  raw[54] = static_cast<char>(0x7F);
  raw[55] = static_cast<char>(0x7F);
  cases.push_back({"a block header out of range", raw});

  // Blocks moved as whole blocks, with every count kept true: only the blocks' sequence and the
  // digest tell.
  const tBlockedFile blocked = SplitIntoBlocks(bytes);
  ASSERT_GE(blocked.Blocks.size(), 3u);
  auto rebuilt = [&](std::vector<std::string> Blocks) {
    tBlockedFile f = blocked;
    f.Blocks = std::move(Blocks);
    return JoinBlocks(f);
  };
  std::vector<std::string> swapped = blocked.Blocks, dropped = blocked.Blocks, repeated = blocked.Blocks;
  std::swap(swapped[0], swapped[1]);
  dropped.erase(dropped.begin() + 1);
  repeated.insert(repeated.begin() + 1, repeated[1]);
  cases.push_back({"two blocks swapped", rebuilt(swapped)});
  cases.push_back({"a block dropped", rebuilt(dropped)});
  cases.push_back({"a block repeated", rebuilt(repeated)});
  std::vector<std::string> renumbered = dropped; // the gap closed by renumbering the later blocks
  for (std::size_t i = 1; i < renumbered.size(); ++i) SetU32(renumbered[i], 12, static_cast<std::uint32_t>(i));
  tBlockedFile closed = blocked;
  closed.Blocks = renumbered;
  SetU32(closed.End, 12, static_cast<std::uint32_t>(renumbered.size()));
  cases.push_back({"a block dropped and the rest renumbered", JoinBlocks(closed)});

  for (const tCase &c : cases) {
    SCOPED_TRACE(c.What);
    const std::string name = dir.Path() + "/damaged.seg";
    std::ofstream(name, std::ios::binary | std::ios::trunc) << c.Bytes;
    try {
      ReadSegments(name);
      ADD_FAILURE() << "no error";
    } catch (const EInOutError &e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
  }

  // A file of another task or partitioning, of another run, and a file that is not there.
  try {
    tRecordFileReader r(good, kSegmentFileMagic, 3, 2, 4, tRunId{1, 2});
    ADD_FAILURE() << "a file of another run was taken";
  } catch (const EInOutError &e) {
    EXPECT_NE(std::string(e.what()).find("written by another run"), std::string::npos) << e.what();
  }
  try {
    tRecordFileReader r(good, kSegmentFileMagic, 3, 2, 5, kRun);
    ADD_FAILURE() << "a file of another partitioning was taken";
  } catch (const EInOutError &e) {
    EXPECT_NE(std::string(e.what()).find("another task, partitioning or choice of outputs"), std::string::npos) << e.what();
  }
  try {
    tRecordFileReader r(dir.Path() + "/nosuch.seg", kSegmentFileMagic, 3, 2, 4, kRun);
    ADD_FAILURE() << "a missing file was taken";
  } catch (const EInOutError &e) {
    EXPECT_NE(std::string(e.what()).find("Missing work file"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("nosuch.seg"), std::string::npos) << e.what();
  }
}

TEST(PartitionFile, BlocksCutWhereAReaderCanSeek) {
  // Three groups of records, each starting a block: a reader that seeks to a group's offset reads
  // that group first; an offset that is no block start is refused by name.
  tTempDir dir;
  const std::string name = dir.Path() + "/rows";
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint32_t> sequences;
  {
    tRecordFileWriter w(name, kRowFileMagic, 1, 1, 0, kRun);
    for (std::uint32_t group = 0; group < 3; ++group) {
      w.CutBlock();
      offsets.push_back(w.BytesWritten());
      sequences.push_back(w.BlocksWritten());
      for (std::uint32_t i = 0; i < 1000 * (group + 1); ++i) {
        tRecordWriter(w.Block()).U32(group * 100000 + i);
        w.Added();
      }
    }
    w.Finish();
  }
  for (std::uint32_t group : {2u, 0u, 1u}) {
    SCOPED_TRACE(group);
    tRecordFileReader r(name, kRowFileMagic, 1, 1, 0, kRun);
    r.SeekBlock(offsets[group], sequences[group]);
    std::uint32_t expected = group * 100000, read = 0;
    while (r.NextBlock())
      for (std::uint32_t i = 0; i < r.BlockRecords(); ++i, ++read) {
        const std::uint32_t v = r.Reader().U32();
        if (read < 1000 * (group + 1)) {
          EXPECT_EQ(v, expected++);
        }
      }
    std::uint32_t after = 0; // the records of the later groups follow
    for (std::uint32_t g = group; g < 3; ++g) after += 1000 * (g + 1);
    EXPECT_EQ(read, after);
  }
  tRecordFileReader r(name, kRowFileMagic, 1, 1, 0, kRun);
  r.SeekBlock(offsets[1] + 3, sequences[1]);
  try {
    r.NextBlock();
    ADD_FAILURE() << "a block was read from the middle of another";
  } catch (const EInOutError &e) {
    EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
  }
}
