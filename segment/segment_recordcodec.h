// The compact record of a TCP segment in the work files of a run split into partitions: what the
// analysis reads of a tTCPSegment, and its place first (a number that grows with the segment's
// position in its file, the order the analyse stage restores). tSegmentRecordEncoder appends
// records to a block, tSegmentRecordDecoder reads them back.
#pragma once

#include "segment/segment_recordbytes.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct tTCPSegment;

// Segment records, written compactly: most values as differences from the record before them in
// the same block, small numbers in fewer bytes, and the link-layer anchor and the tuple (in either
// direction) as a reference to one of the last few seen in the block. A block is read on its own:
// the encoder and the decoder start afresh with each. A record holds the segment's place and every
// value of it the analysis reads (not its lookup key, made again on reading; the checksum must be
// resolved).
class tSegmentRecordEncoder {
public:
  tSegmentRecordEncoder();
  // Appends the record of Segment to Block (a record file writer's block; an empty block starts
  // afresh).
  void Append(std::string &Block, const tTCPSegment &Segment, std::uint64_t Place);

  static constexpr std::size_t kTuples = 8;  // tuples remembered
  static constexpr std::size_t kAnchors = 4; // anchors remembered
  struct tRemembered {
    std::uint8_t Bytes[2][96]; // the encoding, as seen and reversed
    std::uint8_t Size = 0;
  };

private:
  void Reset();
  std::uint64_t priv_Place = 0;
  std::int64_t priv_Frame = 0, priv_Offset = 0;
  std::uint64_t priv_Time = 0;
  std::int32_t priv_Nanoseconds = 0;
  tRemembered priv_Tuples[kTuples];
  std::size_t priv_TupleCount = 0, priv_NextTuple = 0;
  tRemembered priv_Anchors[kAnchors];
  std::size_t priv_AnchorCount = 0, priv_NextAnchor = 0;
};

class tSegmentRecordDecoder {
public:
  tSegmentRecordDecoder();
  ~tSegmentRecordDecoder();
  // Call before the first record of each block (after each NextBlock of the file the records
  // come from).
  void Reset();
  // Reads one record into Segment (FrameLocation.FileIndex set to FileIndex); returns its place.
  std::uint64_t Read(tRecordReader &In, tTCPSegment &Segment, std::int32_t FileIndex);

private:
  struct tState;
  std::unique_ptr<tState> priv_State;
};
