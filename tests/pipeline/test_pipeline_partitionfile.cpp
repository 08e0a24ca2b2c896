// The work files of a run split into partitions: every value of a segment must come back as it
// was written (extreme values, IPv4 and IPv6 mixed, references to earlier tuples and anchors
// across blocks), and a missing, cut, altered or misplaced file must stop the reader with an
// error naming it, never pass for a shorter one.
#include "pipeline/pipeline_partitionfile.h"

#include "analysis/class_conversationstore_tcpcheck.h"
#include "app/temp_dir.h"
#include "base/base_exceptions.h"

#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

// Builds a segment whose tuple is an IPv4 socket pair and copies the same ports into the TCP
// values, so tuple and TCP header agree unless the caller changes them afterwards.
tTCPSegment IPv4Segment(std::uint32_t From, std::uint16_t FromPort, std::uint32_t To, std::uint16_t ToPort) {
  tTCPSegment s;
  tIPv4SocketPair pair;
  pair.Source.IPAddress.ValueAsLong = From;
  pair.Source.Port = FromPort;
  pair.Destination.IPAddress.ValueAsLong = To;
  pair.Destination.Port = ToPort;
  s.Tuple.initialize(pair, l4TCP);
  s.TCP.SourcePort = FromPort;
  s.TCP.DestinationPort = ToPort;
  return s;
}

// Source 2001:db8::Group with VLAN 4095, the largest 12-bit VLAN ID, and an almost all-ones
// destination with mask count 128, so the codec has to keep every bit of both addresses; Group
// makes each call's tuple distinct.
tTCPSegment IPv6Segment(std::uint16_t Group, std::uint16_t FromPort, std::uint16_t ToPort) {
  tTCPSegment s;
  tIPv6SocketPair pair;
  pair.Source.IPAddress.ValueAsWordStruct = {0x2001, 0xdb8, 0, 0, 0, 0, 0, Group};
  pair.Source.Port = FromPort;
  pair.Source.VLANID = 4095;
  pair.Destination.IPAddress.ValueAsWordStruct = {0xfe80, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff};
  pair.Destination.IPAddress.MaskBitCount = 128;
  pair.Destination.Port = ToPort;
  s.Tuple.initialize(pair, l4TCP);
  s.TCP.SourcePort = FromPort;
  s.TCP.DestinationPort = ToPort;
  return s;
}

// Segments with the extreme values of every field a record holds, in both families, with tuples
// repeated either way round, beyond the tuples and anchors a block remembers, and times going
// backwards.
std::vector<tTCPSegment> ExtremeSegments() {
  // The order of the list matters: the tests match records to segments by index and expect record
  // i at place 5 * i.
  std::vector<tTCPSegment> list;
  tTCPSegment a = IPv4Segment(0x0A000001, 40000, 0x0A000002, 80);
  a.TCP.isSYNPacket = true;
  a.TCP.Flags.include(static_cast<tTCPFlags>(1));
  a.TCP.MSS = 65535;
  a.TCP.Scalefactor.initialize(14);
  // The larger timestamp value is the largest 32-bit number.
  a.TCP.Timestamp = {0xFFFFFFFFu, 1};
  // 999'999'999 is the largest nanosecond count below one second.
  a.FrameTimestamp = {46000.123456789, 999'999'999};
  // FileIndex 1 is written, but reading sets it to the index ReadSegments passes (3), so the tests
  // overwrite the expected FileIndex before comparing.
  a.FrameLocation = {1, 1, 24};
  a.CRCState = crcCorrect;
  a.IPDetails.Identification = 65535;
  a.IPDetails.TTL = 255;
  a.IPDetails.Checksum = 0xBEEF;
  a.IPDetails.Flags.include(ipfDontFragment);
  list.push_back(a);

  // The reply's tuple equals a's reversed, so this record can refer back to a's tuple the other
  // way round.
  tTCPSegment reply = IPv4Segment(0x0A000002, 80, 0x0A000001, 40000); // the same tuple reversed
  // Both parts of each sequence value sit at the edge of their ranges: the 32-bit minimum and
  // maximum and all-ones.
  reply.TCP.SequenceNumber = tTCPSequence(std::numeric_limits<std::int32_t>::min(), 0xFFFFFFFFu);
  reply.TCP.AcknowledgeNumber = tTCPSequence(std::numeric_limits<std::int32_t>::max(), 0);
  reply.TCP.NextExpectedSequenceNumber = tTCPSequence(-1, 0x7FFFFFFFu);
  reply.TCP.PayloadLength = std::numeric_limits<std::int32_t>::max();
  reply.TCP.WindowSize = 0;
  reply.TCP.UrgentPointer = 65535;
  reply.TCP.HasDSACK = true;
  reply.TCP.DSACKLeft = 0xFFFFFFFFu;
  reply.TCP.DSACKRight = 7;
  reply.TCP.Scalefactor.initialize(31);
  // Right after a positive time, a time of -1e300 makes any difference from the previous timestamp
  // huge and negative.
  reply.FrameTimestamp = {-1e300, 0}; // backwards, far
  // Frame index and file offset at the 64-bit maximum.
  reply.FrameLocation = {1, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()};
  reply.CRCState = crcWrong;
  reply.IPDetails.HasICMP = true;
  reply.IPDetails.ICMPType = 3;
  reply.IPDetails.ICMPCode = 255;
  reply.IPDetails.FragmentOffset = 0x1FFF;
  reply.Anchor.VLANId = std::numeric_limits<std::int32_t>::min();
  reply.Anchor.InterfaceID = 0xFFFFFFFFu;
  reply.Anchor.MACPairN.Source.RangeBytes = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  reply.Anchor.MACPairN.VLANID = 4095;
  list.push_back(reply);

  tTCPSegment v6 = IPv6Segment(1, 65535, 0);
  v6.TCP.SourcePort = 1; // TCP ports that are not the tuple's
  v6.TCP.DestinationPort = 2;
  // The largest finite double with a negative nanosecond count.
  v6.FrameTimestamp = {std::numeric_limits<double>::max(), -5};
  v6.FrameLocation = {1, 0, 0};
  list.push_back(v6);

  // Both socket pairs get a port, so losing either pair on an undefined tuple shows in the tuple
  // comparison.
  tTCPSegment undefined; // no tuple at all: both socket pairs are kept
  undefined.Tuple.IPv4SocketPair.Source.Port = 1;
  undefined.Tuple.IPv6SocketPair.Destination.Port = 2;
  // NaN never equals itself under ==, which is why ExpectSameSegment compares the timestamp's bit
  // pattern.
  undefined.FrameTimestamp = {std::bit_cast<double>(std::uint64_t{0x7FF8000000000001}), 0}; // a NaN's bits
  list.push_back(undefined);

  // More tuples and anchors than a block remembers, then the first again both ways.
  for (int i = 0; i < 20; ++i) {
    // Odd i gives IPv6 and even i gives IPv4; for example i = 3 gives IPv6 group 3, VLAN 3, frame
    // index 103, offset 3000 and time 45997.5.
    tTCPSegment s = i % 2 ? IPv6Segment(static_cast<std::uint16_t>(i), 1000, 22)
                          : IPv4Segment(0xC0A80000u + static_cast<std::uint32_t>(i), 1000, 0xC0A80001u, 22);
    s.Anchor.VLANId = i;
    s.FrameLocation = {1, 100 + i, 1000 * i};
    // Each step is one second earlier than the one before, so times keep going backwards.
    s.FrameTimestamp = {46000.5 - i, i};
    list.push_back(s);
  }
  // a and reply come back after the 20 other tuples, so their tuples lie further back than a block
  // remembers; the list has 4 + 20 + 2 = 26 segments.
  list.push_back(a);
  list.push_back(reply);
  return list;
}

// Compares field by field so a failure names the field; SCOPED_TRACE adds the index. Mask counts
// and VLAN ID are checked apart from tuple equality, so they are compared whatever the tuple's ==
// covers.
void ExpectSameSegment(const tTCPSegment &a, const tTCPSegment &b, std::size_t i) {
  SCOPED_TRACE("segment " + std::to_string(i));
  EXPECT_EQ(a.Tuple, b.Tuple);
  EXPECT_EQ(a.Tuple.IPv4SocketPair.Source.IPAddress.MaskBitCount, b.Tuple.IPv4SocketPair.Source.IPAddress.MaskBitCount);
  EXPECT_EQ(a.Tuple.IPv6SocketPair.Destination.IPAddress.MaskBitCount,
            b.Tuple.IPv6SocketPair.Destination.IPAddress.MaskBitCount);
  EXPECT_EQ(a.Tuple.IPv6SocketPair.Source.VLANID, b.Tuple.IPv6SocketPair.Source.VLANID);
  EXPECT_EQ(a.Anchor.MACPairN.Source.RangeBytes, b.Anchor.MACPairN.Source.RangeBytes);
  EXPECT_EQ(a.Anchor.MACPairN.Destination.RangeBytes, b.Anchor.MACPairN.Destination.RangeBytes);
  EXPECT_EQ(a.Anchor.MACPairN.VLANID, b.Anchor.MACPairN.VLANID);
  EXPECT_EQ(a.Anchor.VLANId, b.Anchor.VLANId);
  EXPECT_EQ(a.Anchor.InterfaceID, b.Anchor.InterfaceID);
  const tTCPSegmentValues &x = a.TCP, &y = b.TCP;
  EXPECT_EQ(x.SequenceNumber.WrapCount, y.SequenceNumber.WrapCount);
  EXPECT_EQ(x.SequenceNumber.Value, y.SequenceNumber.Value);
  EXPECT_EQ(x.AcknowledgeNumber.WrapCount, y.AcknowledgeNumber.WrapCount);
  EXPECT_EQ(x.AcknowledgeNumber.Value, y.AcknowledgeNumber.Value);
  EXPECT_EQ(x.NextExpectedSequenceNumber.WrapCount, y.NextExpectedSequenceNumber.WrapCount);
  EXPECT_EQ(x.NextExpectedSequenceNumber.Value, y.NextExpectedSequenceNumber.Value);
  // Flag sets are compared by their first word, which holds every bit these tests set.
  EXPECT_EQ(x.Flags.word(0), y.Flags.word(0));
  EXPECT_EQ(x.TCPOptionsSet.word(0), y.TCPOptionsSet.word(0));
  EXPECT_EQ(x.Scalefactor.ShiftCount, y.Scalefactor.ShiftCount);
  EXPECT_EQ(x.Scalefactor.Multiplier, y.Scalefactor.Multiplier);
  EXPECT_EQ(x.Timestamp, y.Timestamp);
  EXPECT_EQ(x.PayloadLength, y.PayloadLength);
  EXPECT_EQ(x.SourcePort, y.SourcePort);
  EXPECT_EQ(x.DestinationPort, y.DestinationPort);
  EXPECT_EQ(x.WindowSize, y.WindowSize);
  EXPECT_EQ(x.UrgentPointer, y.UrgentPointer);
  EXPECT_EQ(x.MSS, y.MSS);
  EXPECT_EQ(x.isSYNPacket, y.isSYNPacket);
  EXPECT_EQ(x.HasDSACK, y.HasDSACK);
  EXPECT_EQ(x.DSACKLeft, y.DSACKLeft);
  EXPECT_EQ(x.DSACKRight, y.DSACKRight);
  const tIPHeaderDetails &p = a.IPDetails, &q = b.IPDetails;
  EXPECT_EQ(p.Identification, q.Identification);
  EXPECT_EQ(p.TTL, q.TTL);
  EXPECT_EQ(p.Checksum, q.Checksum);
  EXPECT_EQ(p.Flags.word(0), q.Flags.word(0));
  EXPECT_EQ(p.FragmentOffset, q.FragmentOffset);
  EXPECT_EQ(p.HasICMP, q.HasICMP);
  EXPECT_EQ(p.ICMPType, q.ICMPType);
  EXPECT_EQ(p.ICMPCode, q.ICMPCode);
  // Compares the bits of the double, so NaN payloads and signs count as well.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(a.FrameTimestamp.datetime), std::bit_cast<std::uint64_t>(b.FrameTimestamp.datetime));
  EXPECT_EQ(a.FrameTimestamp.nanoseconds, b.FrameTimestamp.nanoseconds);
  EXPECT_EQ(a.FrameLocation.FileIndex, b.FrameLocation.FileIndex);
  EXPECT_EQ(a.FrameLocation.FileFrameIndex, b.FrameLocation.FileFrameIndex);
  EXPECT_EQ(a.FrameLocation.FileOffset, b.FrameLocation.FileOffset);
  EXPECT_EQ(a.CRCState, b.CRCState);
  // A decoded segment must never come back with a checksum pending.
  EXPECT_FALSE(b.ChecksumPending);
}

// Writes Segments (places 0, 5, 10, ...) to a segment file of task 3, partition 2 of 4.
void WriteSegments(const std::string &Name, const std::vector<tTCPSegment> &Segments) {
  // Magic, task 3, partition 2 of 4: the reader must name the same values or it throws, as the
  // test with 5 partitions shows.
  tRecordFileWriter w(Name, kSegmentFileMagic, 3, 2, 4);
  tSegmentEncoder encoder;
  for (std::size_t i = 0; i < Segments.size(); ++i) {
    // Places 0, 5, 10 … differ from the record index, so the test can tell that the codec keeps
    // the place it was given.
    encoder.Append(w.Block(), Segments[i], std::uint64_t{5} * i);
    // Each Append is followed by exactly one Added, one call per record.
    w.Added();
  }
  // Without Finish no file is left at all, as UnfinishedFileLeavesNothing checks.
  w.Finish();
}

// Returns each record's place with its decoded segment, in file order; any damage ends it with the
// reader's EInOutError.
std::vector<std::pair<std::uint64_t, tTCPSegment>> ReadSegments(const std::string &Name) {
  tRecordFileReader r(Name, kSegmentFileMagic, 3, 2, 4);
  tSegmentDecoder decoder;
  std::vector<std::pair<std::uint64_t, tTCPSegment>> out;
  // One segment for every record, as the readers of the program use it: nothing of a record may
  // stay in it for the next.
  tTCPSegment s;
  while (r.NextBlock()) {
    // The decoder starts afresh at each block, so a record can only refer to tuples and anchors of
    // its own block.
    decoder.Reset();
    for (std::uint32_t i = 0; i < r.BlockRecords(); ++i) {
      // 3 is the file index the decoder puts into each segment's FrameLocation.
      const std::uint64_t place = decoder.Read(r.Reader(), s, 3);
      out.emplace_back(place, s);
    }
    // Once its record count is read, the block must be used up; bytes left over mean the records
    // were read with the wrong length.
    EXPECT_TRUE(r.Reader().AtEnd());
  }
  return out;
}

} // namespace

// Every extreme value written with places 0, 5, 10 … must come back unchanged, apart from the file
// index set on reading.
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
  // The inner loop always adds the whole list of 26, so the vector ends at 1539 * 26 = 40014
  // segments, not exactly 40000.
  while (segments.size() < 40000)
    for (const tTCPSegment &s : extremes) segments.push_back(s);
  const std::string name = dir.Path() + "/many.seg";
  WriteSegments(name, segments);
  // A first pass only counts blocks, to show the data really spans more than one.
  tRecordFileReader r(name, kSegmentFileMagic, 3, 2, 4);
  std::size_t blocks = 0;
  while (r.NextBlock()) ++blocks;
  EXPECT_GT(blocks, 1u);
  const auto back = ReadSegments(name);
  ASSERT_EQ(back.size(), segments.size());
  // Stepping by 997 checks 41 segments (indices 0 to 39880); since 997 and 26 share no factor, the
  // samples fall on many different positions of the extreme list.
  for (std::size_t i = 0; i < segments.size(); i += 997) {
    tTCPSegment expected = segments[i];
    expected.FrameLocation.FileIndex = 3;
    ExpectSameSegment(expected, back[i].second, i);
  }
}

TEST(PartitionFile, UnfinishedFileLeavesNothing) {
  tTempDir dir;
  const std::string name = dir.Path() + "/half.seg";
  {
    tRecordFileWriter w(name, kSegmentFileMagic, 1, 1, 1);
    tSegmentEncoder encoder;
    encoder.Append(w.Block(), IPv4Segment(1, 2, 3, 4), 0);
    w.Added();
    // destroyed without Finish, as when the task fails
  }
  // A writer destroyed without Finish leaves no file behind, not even a partial one.
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

TEST(PartitionFile, DamagedFilesAreNamedNeverShortened) {
  tTempDir dir;
  std::vector<tTCPSegment> segments;
  // 300 source addresses repeat 100 times each; i * 7919 stays below 2^31 for every i here, so the
  // sequence numbers never wrap.
  for (int i = 0; i < 30000; ++i) {
    tTCPSegment s = IPv4Segment(0x0A000000u + static_cast<std::uint32_t>(i % 300), 1000, 0x0A0000FFu, 80);
    s.TCP.SequenceNumber = tTCPSequence(static_cast<std::uint32_t>(i * 7919));
    s.FrameLocation = {3, i + 1, 24 + 100 * i};
    segments.push_back(s);
  }
  const std::string good = dir.Path() + "/good.seg";
  WriteSegments(good, segments);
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
  // Flips bit 6 of the middle byte, which lies inside some block.
  flipped[bytes.size() / 2] = static_cast<char>(flipped[bytes.size() / 2] ^ 0x40);
  cases.push_back({"a byte of a block changed", flipped});
  std::string magic = bytes;
  magic[0] = 'X';
  cases.push_back({"another magic", magic});
  std::string version = bytes;
  // Bytes 0, 8 and 24 are taken as where the magic, the version and the record count start; these
  // cases depend on that header layout.
  version[8] = static_cast<char>(kRecordFileVersion + 1);
  cases.push_back({"another version", version});
  std::string count = bytes;
  count[24] = static_cast<char>(count[24] + 1);
  cases.push_back({"another record count", count});
  std::string raw = bytes;
  // 0x7F in all four bytes gives a size of 2139062143, far beyond the file.
  raw[36] = static_cast<char>(0x7F); // the first block's raw size, far too large
  raw[37] = static_cast<char>(0x7F);
  raw[38] = static_cast<char>(0x7F);
  raw[39] = static_cast<char>(0x7F);
  cases.push_back({"a block header out of range", raw});

  // Every case rewrites the same file, and the error must carry that path.
  for (const tCase &c : cases) {
    SCOPED_TRACE(c.What);
    const std::string name = dir.Path() + "/damaged.seg";
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // read.
    std::ofstream(name, std::ios::binary | std::ios::trunc) << c.Bytes;
    try {
      ReadSegments(name);
      ADD_FAILURE() << "no error";
    } catch (const EInOutError &e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
  }

  // A file of another task or partitioning, and a file that is not there.
  try {
    // The file was written for 4 partitions and is opened for 5.
    tRecordFileReader r(good, kSegmentFileMagic, 3, 2, 5);
    ADD_FAILURE() << "a file of another partitioning was taken";
  } catch (const EInOutError &e) {
    EXPECT_NE(std::string(e.what()).find("another task, partitioning or choice of outputs"), std::string::npos) << e.what();
  }
  try {
    tRecordFileReader r(dir.Path() + "/nosuch.seg", kSegmentFileMagic, 3, 2, 4);
    ADD_FAILURE() << "a missing file was taken";
  } catch (const EInOutError &e) {
    EXPECT_NE(std::string(e.what()).find("Missing work file"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("nosuch.seg"), std::string::npos) << e.what();
  }
}

// The place written with each record does not matter here; only the decoder's bounds are tested.
TEST(PartitionFile, HostileRecordsStayInsideTheirBlock) {
  // Random bytes and damaged records as a block's contents: the decoder raises the damaged-file
  // error or returns a segment, and never reads outside the block (the sanitizer build checks).
  std::mt19937 random(20261213);
  std::string record;
  tSegmentEncoder encoder;
  // One string holding all 26 encoded records one after another.
  for (const tTCPSegment &s : ExtremeSegments()) encoder.Append(record, s, 9);
  const std::string name = "hostile.seg";
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::uint8_t> block(record.begin(), record.end());
    // Odd rounds use up to 63 random bytes; even rounds cut the valid records short at a random
    // length and flip up to three bits.
    if (round % 2) {
      block.resize(random() % 64);
      for (std::uint8_t &b : block) b = static_cast<std::uint8_t>(random());
    } else {
      block.resize(random() % block.size());
      for (int flips = 0; flips < 3 && !block.empty(); ++flips) block[random() % block.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8));
    }
    // The name given here is the one every decoding error must contain.
    tRecordReader in(block.data(), block.size(), name);
    tSegmentDecoder decoder;
    // Decoding may end normally or with EInOutError; any other exception fails the test.
    try {
      tTCPSegment s;
      while (!in.AtEnd()) decoder.Read(in, s, 1);
    } catch (const EInOutError &e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos);
    }
  }
}

TEST(PartitionFile, BlocksCutWhereAReaderCanSeek) {
  // Three groups of records, each starting a block: a reader that seeks to a group's offset reads
  // that group first; an offset that is no block start is refused by name.
  tTempDir dir;
  const std::string name = dir.Path() + "/rows";
  std::vector<std::uint64_t> offsets;
  {
    // Row files use their own magic, with task 1, partition 1 and a count of 0.
    tRecordFileWriter w(name, kRowFileMagic, 1, 1, 0);
    for (std::uint32_t group = 0; group < 3; ++group) {
      // Cutting before each group makes it start a new block, so BytesWritten taken right after is
      // that block's offset.
      w.CutBlock();
      offsets.push_back(w.BytesWritten());
      for (std::uint32_t i = 0; i < 1000 * (group + 1); ++i) {
        // A temporary writer appends one 32-bit value to the current block.
        tRecordWriter(w.Block()).U32(group * 100000 + i);
        w.Added();
      }
    }
    w.Finish();
  }
  for (std::uint32_t group : {2u, 0u, 1u}) {
    SCOPED_TRACE(group);
    tRecordFileReader r(name, kRowFileMagic, 1, 1, 0);
    // Groups are visited out of order, so each seek starts from a freshly opened reader.
    r.SeekBlock(offsets[group]);
    std::uint32_t expected = group * 100000, read = 0;
    while (r.NextBlock())
      for (std::uint32_t i = 0; i < r.BlockRecords(); ++i, ++read) {
        const std::uint32_t v = r.Reader().U32();
        // Only the group's own records are checked for order; the later groups are just counted.
        if (read < 1000 * (group + 1)) {
          EXPECT_EQ(v, expected++);
        }
      }
    // For example group 1 reads 2000 + 3000 = 5000 records.
    std::uint32_t after = 0; // the records of the later groups follow
    for (std::uint32_t g = group; g < 3; ++g) after += 1000 * (g + 1);
    EXPECT_EQ(read, after);
  }
  tRecordFileReader r(name, kRowFileMagic, 1, 1, 0);
  // Three bytes past a block start falls inside that block, which NextBlock must refuse, naming
  // the file.
  r.SeekBlock(offsets[1] + 3);
  try {
    r.NextBlock();
    ADD_FAILURE() << "a block was read from the middle of another";
  } catch (const EInOutError &e) {
    EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
  }
}
