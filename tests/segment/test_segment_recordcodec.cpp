// The segment records of the work files, without a file: every value of a segment comes back as
// it was written, each block is read on its own, a segment whose checksum is still pending is
// refused, and hostile bytes raise the damaged-file error without reading outside their block.
#include "segment/segment_recordcodec.h"

#include "base/base_exceptions.h"
#include "segment/segment_record.h"
#include "tests/segment/segment_samples.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace segtest;

namespace {

// The records of Segments (places 0, 3, 6, ...) in one block.
std::string EncodeBlock(const std::vector<tTCPSegment> &Segments) {
  std::string block;
  tSegmentRecordEncoder encoder;
  for (std::size_t i = 0; i < Segments.size(); ++i) encoder.Append(block, Segments[i], std::uint64_t{3} * i);
  return block;
}

// Every record of Block with its place, read as from file FileIndex.
std::vector<std::pair<std::uint64_t, tTCPSegment>> DecodeBlock(const std::string &Block, tSegmentRecordDecoder &Decoder,
                                                               std::int32_t FileIndex) {
  static const std::string name = "block";
  tRecordReader in(reinterpret_cast<const std::uint8_t *>(Block.data()), Block.size(), name);
  Decoder.Reset();
  std::vector<std::pair<std::uint64_t, tTCPSegment>> out;
  tTCPSegment s; // one segment for every record, as the readers of the program use it
  while (!in.AtEnd()) {
    const std::uint64_t place = Decoder.Read(in, s, FileIndex);
    out.emplace_back(place, s);
  }
  return out;
}

} // namespace

TEST(SegmentRecordCodec, SegmentsComeBackWithEveryValue) {
  const std::vector<tTCPSegment> segments = ExtremeSegments();
  tSegmentRecordDecoder decoder;
  const auto back = DecodeBlock(EncodeBlock(segments), decoder, 4);
  ASSERT_EQ(back.size(), segments.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    EXPECT_EQ(back[i].first, 3 * i);
    tTCPSegment expected = segments[i];
    expected.FrameLocation.FileIndex = 4;
    ExpectSameSegment(expected, back[i].second, i);
    EXPECT_FALSE(back[i].second.HasLookup);
  }
}

TEST(SegmentRecordCodec, EachBlockIsReadOnItsOwn) {
  // The same encoder writes two blocks; the second starts afresh when its block is empty, so a
  // decoder that has read nothing else reads it, and one that has read the first reads it alike.
  const std::vector<tTCPSegment> segments = ExtremeSegments();
  std::string first, second;
  tSegmentRecordEncoder encoder;
  for (std::size_t i = 0; i < segments.size(); ++i) encoder.Append(first, segments[i], i);
  for (std::size_t i = 0; i < segments.size(); ++i) encoder.Append(second, segments[segments.size() - 1 - i], 100 + i);
  tSegmentRecordDecoder alone, after;
  DecodeBlock(first, after, 1);
  const auto a = DecodeBlock(second, alone, 1), b = DecodeBlock(second, after, 1);
  ASSERT_EQ(a.size(), segments.size());
  ASSERT_EQ(b.size(), segments.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    tTCPSegment expected = segments[segments.size() - 1 - i];
    expected.FrameLocation.FileIndex = 1;
    EXPECT_EQ(a[i].first, 100 + i);
    EXPECT_EQ(b[i].first, 100 + i);
    ExpectSameSegment(expected, a[i].second, i);
    ExpectSameSegment(expected, b[i].second, i);
  }
}

TEST(SegmentRecordCodec, PendingChecksumIsRefused) {
  tTCPSegment s = IPv4Segment(0x0A000001, 40000, 0x0A000002, 80);
  s.ChecksumPending = true;
  std::string block;
  tSegmentRecordEncoder encoder;
  EXPECT_THROW(encoder.Append(block, s, 0), EAssertionFailed);
  EXPECT_TRUE(block.empty());
}

TEST(SegmentRecordCodec, HostileRecordsStayInsideTheirBlock) {
  // Random bytes and damaged records as a block's contents: the decoder raises the damaged-file
  // error or returns a segment, and never reads outside the block (the sanitizer build checks).
  std::mt19937 random(20261213);
  std::string record;
  tSegmentRecordEncoder encoder;
  for (const tTCPSegment &s : ExtremeSegments()) encoder.Append(record, s, 9);
  const std::string name = "hostile.seg";
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::uint8_t> block(record.begin(), record.end());
    if (round % 2) {
      block.resize(random() % 64);
      for (std::uint8_t &b : block) b = static_cast<std::uint8_t>(random());
    } else {
      block.resize(random() % block.size());
      for (int flips = 0; flips < 3 && !block.empty(); ++flips) block[random() % block.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8));
    }
    tRecordReader in(block.data(), block.size(), name);
    tSegmentRecordDecoder decoder;
    try {
      tTCPSegment s;
      while (!in.AtEnd()) decoder.Read(in, s, 1);
    } catch (const EInOutError &e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos);
    }
  }
}
