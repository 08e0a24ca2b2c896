// Segments for the tests of the segment records and the work files that hold them: segments with
// the extreme values of every field a record holds, and a comparison of every value a record
// keeps.
#pragma once

#include "segment/segment_record.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace segtest {

// Builds an IPv4 TCP segment whose tuple is set from the given addresses and ports. The TCP header
// gets the same ports, so a caller that wants them to differ overwrites them afterwards, as the
// IPv6 sample does.
inline tTCPSegment IPv4Segment(std::uint32_t From, std::uint16_t FromPort, std::uint32_t To, std::uint16_t ToPort) {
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

// The source address ends in Group, so each Group gives a distinct tuple. The source VLANID and
// the destination's all-ones address with MaskBitCount 128 are fields ExpectSameSegment compares
// on their own.
inline tTCPSegment IPv6Segment(std::uint16_t Group, std::uint16_t FromPort, std::uint16_t ToPort) {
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
inline std::vector<tTCPSegment> ExtremeSegments() {
  std::vector<tTCPSegment> list;
  // Kept in a named variable so it can be pushed again at the end of the list: a SYN with the
  // largest MSS.
  tTCPSegment a = IPv4Segment(0x0A000001, 40000, 0x0A000002, 80);
  a.TCP.isSYNPacket = true;
  a.TCP.Flags.include(static_cast<tTCPFlags>(1));
  a.TCP.MSS = 65535;
  a.TCP.Scalefactor.initialize(14);
  a.TCP.Timestamp = {0xFFFFFFFFu, 1};
  // 999'999'999 is the top of the nanoseconds range within one second.
  a.FrameTimestamp = {46000.123456789, 999'999'999};
  a.FrameLocation = {1, 1, 24};
  a.CRCState = crcCorrect;
  a.IPDetails.Identification = 65535;
  a.IPDetails.TTL = 255;
  a.IPDetails.Checksum = 0xBEEF;
  a.IPDetails.Flags.include(ipfDontFragment);
  list.push_back(a);

  tTCPSegment reply = IPv4Segment(0x0A000002, 80, 0x0A000001, 40000); // the same tuple reversed
  // Each sequence's two constructor arguments take the ends of their integer ranges.
  // ExpectSameSegment compares WrapCount and Value separately, so both must survive a round trip.
  reply.TCP.SequenceNumber = tTCPSequence(std::numeric_limits<std::int32_t>::min(), 0xFFFFFFFFu);
  reply.TCP.AcknowledgeNumber = tTCPSequence(std::numeric_limits<std::int32_t>::max(), 0);
  reply.TCP.NextExpectedSequenceNumber = tTCPSequence(-1, 0x7FFFFFFFu);
  reply.TCP.PayloadLength = std::numeric_limits<std::int32_t>::max();
  reply.TCP.WindowSize = 0;
  reply.TCP.UrgentPointer = 65535;
  reply.TCP.HasDSACK = true;
  reply.TCP.DSACKLeft = 0xFFFFFFFFu;
  reply.TCP.DSACKRight = 7;
  reply.TCP.SACKBlocks = 2;
  reply.TCP.SACKLeft = 0xFFFFFFFFu;
  reply.TCP.SACKRight = 7;
  // 31 is above the 14 that TCP window scaling allows, yet ShiftCount and Multiplier are still
  // compared after a round trip.
  reply.TCP.Scalefactor.initialize(31);
  reply.FrameTimestamp = {-1e300, 0}; // backwards, far
  // Frame index and file offset at the largest int64.
  reply.FrameLocation = {1, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()};
  reply.CRCState = crcWrong;
  reply.IPDetails.HasICMP = true;
  reply.IPDetails.ICMPType = 3;
  reply.IPDetails.ICMPCode = 255;
  reply.IPDetails.FragmentOffset = 0x1FFF;
  // The anchor's fields take the ends of their ranges, and the MAC source is all ones.
  reply.Anchor.VLANId = std::numeric_limits<std::int32_t>::min();
  reply.Anchor.InterfaceID = 0xFFFFFFFFu;
  reply.Anchor.MACPairN.Source.RangeBytes = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  reply.Anchor.MACPairN.VLANID = 4095;
  list.push_back(reply);

  // Ports 65535 and 0 in the tuple, while the TCP header below gets other ports.
  tTCPSegment v6 = IPv6Segment(1, 65535, 0);
  v6.TCP.SourcePort = 1; // TCP ports that are not the tuple's
  v6.TCP.DestinationPort = 2;
  // The largest double with a negative nanoseconds value.
  v6.FrameTimestamp = {std::numeric_limits<double>::max(), -5};
  v6.FrameLocation = {1, 0, 0};
  list.push_back(v6);

  tTCPSegment undefined; // no tuple at all: both socket pairs are kept
  undefined.Tuple.IPv4SocketPair.Source.Port = 1;
  undefined.Tuple.IPv6SocketPair.Destination.Port = 2;
  undefined.FrameTimestamp = {std::bit_cast<double>(std::uint64_t{0x7FF8000000000001}), 0}; // a NaN's bits
  list.push_back(undefined);

  // More tuples and anchors than a block remembers, then the first again both ways.
  for (int i = 0; i < 20; ++i) {
    // Odd i gives IPv6 and even i gives IPv4, so the loop adds twenty distinct tuples and VLANIds
    // 0 to 19.
    tTCPSegment s = i % 2 ? IPv6Segment(static_cast<std::uint16_t>(i), 1000, 22)
                          : IPv4Segment(0xC0A80000u + static_cast<std::uint32_t>(i), 1000, 0xC0A80001u, 22);
    s.Anchor.VLANId = i;
    s.FrameLocation = {1, 100 + i, 1000 * i};
    // Each time is one second earlier than the previous one, keeping times going backwards.
    s.FrameTimestamp = {46000.5 - i, i};
    list.push_back(s);
  }
  // The list ends with 26 segments: the four samples, the twenty from the loop, then a and reply
  // once more.
  list.push_back(a);
  list.push_back(reply);
  return list;
}

// Compares every value a record keeps, field by field. SCOPED_TRACE tags each failure with the
// sample's index i.
inline void ExpectSameSegment(const tTCPSegment &a, const tTCPSegment &b, std::size_t i) {
  SCOPED_TRACE("segment " + std::to_string(i));
  EXPECT_EQ(a.Tuple, b.Tuple);
  // Mask bit counts and the IPv6 source VLANID were set by IPv6Segment, so they are compared on
  // their own besides the tuples.
  EXPECT_EQ(a.Tuple.IPv4SocketPair.Source.IPAddress.MaskBitCount, b.Tuple.IPv4SocketPair.Source.IPAddress.MaskBitCount);
  EXPECT_EQ(a.Tuple.IPv6SocketPair.Destination.IPAddress.MaskBitCount,
            b.Tuple.IPv6SocketPair.Destination.IPAddress.MaskBitCount);
  EXPECT_EQ(a.Tuple.IPv6SocketPair.Source.VLANID, b.Tuple.IPv6SocketPair.Source.VLANID);
  EXPECT_EQ(a.Anchor.MACPairN.Source.RangeBytes, b.Anchor.MACPairN.Source.RangeBytes);
  EXPECT_EQ(a.Anchor.MACPairN.Destination.RangeBytes, b.Anchor.MACPairN.Destination.RangeBytes);
  EXPECT_EQ(a.Anchor.MACPairN.VLANID, b.Anchor.MACPairN.VLANID);
  EXPECT_EQ(a.Anchor.VLANId, b.Anchor.VLANId);
  EXPECT_EQ(a.Anchor.InterfaceID, b.Anchor.InterfaceID);
  // The TCP values are compared one member at a time, so a failure names the field that changed.
  const tTCPSegmentValues &x = a.TCP, &y = b.TCP;
  EXPECT_EQ(x.SequenceNumber.WrapCount, y.SequenceNumber.WrapCount);
  EXPECT_EQ(x.SequenceNumber.Value, y.SequenceNumber.Value);
  EXPECT_EQ(x.AcknowledgeNumber.WrapCount, y.AcknowledgeNumber.WrapCount);
  EXPECT_EQ(x.AcknowledgeNumber.Value, y.AcknowledgeNumber.Value);
  EXPECT_EQ(x.NextExpectedSequenceNumber.WrapCount, y.NextExpectedSequenceNumber.WrapCount);
  EXPECT_EQ(x.NextExpectedSequenceNumber.Value, y.NextExpectedSequenceNumber.Value);
  // Flag and option sets are compared through their first word.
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
  EXPECT_EQ(x.SACKBlocks, y.SACKBlocks);
  EXPECT_EQ(x.SACKLeft, y.SACKLeft);
  EXPECT_EQ(x.SACKRight, y.SACKRight);
  const tIPHeaderDetails &p = a.IPDetails, &q = b.IPDetails;
  EXPECT_EQ(p.Identification, q.Identification);
  EXPECT_EQ(p.TTL, q.TTL);
  EXPECT_EQ(p.Checksum, q.Checksum);
  EXPECT_EQ(p.Flags.word(0), q.Flags.word(0));
  EXPECT_EQ(p.FragmentOffset, q.FragmentOffset);
  EXPECT_EQ(p.HasICMP, q.HasICMP);
  EXPECT_EQ(p.ICMPType, q.ICMPType);
  EXPECT_EQ(p.ICMPCode, q.ICMPCode);
  // Comparing the bit patterns lets the NaN sample match itself, which == on the doubles never
  // would.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(a.FrameTimestamp.datetime), std::bit_cast<std::uint64_t>(b.FrameTimestamp.datetime));
  EXPECT_EQ(a.FrameTimestamp.nanoseconds, b.FrameTimestamp.nanoseconds);
  EXPECT_EQ(a.FrameLocation.FileIndex, b.FrameLocation.FileIndex);
  EXPECT_EQ(a.FrameLocation.FileFrameIndex, b.FrameLocation.FileFrameIndex);
  EXPECT_EQ(a.FrameLocation.FileOffset, b.FrameLocation.FileOffset);
  EXPECT_EQ(a.CRCState, b.CRCState);
  // Only b is checked here, so b must be the copy read back. No checksum may still be pending on
  // it.
  EXPECT_FALSE(b.ChecksumPending);
}

} // namespace segtest
