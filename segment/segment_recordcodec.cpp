// Encoding and decoding of segment records: values as differences from the record before them in
// the block, small numbers in fewer bytes, tuples and anchors as references to those seen last;
// a hostile record raises the damaged-file error and never reads outside its block.
#include "segment/segment_recordcodec.h"

#include "base/base_exceptions.h"
#include "segment/segment_record.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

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
  void Signed(std::int64_t v) { Varint((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63)); }
  void Bytes(const void *Data, std::size_t Size) {
    std::memcpy(p, Data, Size);
    p += Size;
  }
};

// Bits of a record's first byte.
enum : std::uint8_t {
  kCRCMask = 3,           // the checksum verdict, or kCutHeader
  kIsSYN = 4,
  kHasSACK = 8,           // the SACK values follow: the first block, and the D-SACK block when there is one
  kHasICMP = 16,
  kHasTimestamp = 32,     // the time stamp option's values follow (else both 0)
  kPortsOfTuple = 64,     // the TCP ports are those of the tuple (else they follow)
  kWraps = 128,           // the wrap counts of the three sequence numbers follow (else all 0)
};
// In the checksum bits: a TCP header cut short by the capture (whose checksum is unverified).
constexpr std::uint8_t kCutHeader = 3;
// The tuple and anchor bytes: an index of one remembered (with the tuple, times 2 plus 1 when
// reversed), or kLiteral and the value.
constexpr std::uint8_t kLiteral = 0xFF;

// Which socket pairs of a tuple a record holds: the pair of its version, both for any other.
enum : std::uint8_t { kHasIPv4Pair = 1, kHasIPv6Pair = 2 };

std::uint8_t PairsOf(std::uint8_t Version) {
  return Version == 4 ? kHasIPv4Pair : Version == 6 ? kHasIPv6Pair : kHasIPv4Pair | kHasIPv6Pair;
}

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
int FindRemembered(const tSegmentRecordEncoder::tRemembered (&List)[N], std::size_t Count, const std::uint8_t *Bytes,
                   std::size_t Size, int Side) {
  for (std::size_t i = 0; i < Count; ++i)
    if (List[i].Size == Size && std::memcmp(List[i].Bytes[Side], Bytes, Size) == 0) return static_cast<int>(i);
  return -1;
}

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
constexpr std::size_t kMostRecord = 3 + 2 + 2 * 21 + 2 * 9 + 22 + 12 * 10 + 3 * 10 + 8 + 8 + 16 + 9; // + the SACK count and block

} // namespace

tSegmentRecordEncoder::tSegmentRecordEncoder() = default;

void tSegmentRecordEncoder::Reset() {
  priv_Place = 0;
  priv_Frame = priv_Offset = 0;
  priv_Time = 0;
  priv_Nanoseconds = 0;
  priv_TupleCount = priv_NextTuple = 0;
  priv_AnchorCount = priv_NextAnchor = 0;
}

void tSegmentRecordEncoder::Append(std::string &Block, const tTCPSegment &Segment, std::uint64_t Place) {
  if (Segment.ChecksumPending) throw EAssertionFailed("A segment with a pending checksum cannot be stored.");
  if (Block.empty()) Reset();
  std::uint8_t record[kMostRecord];
  tPut w{record};
  const tTCPSegmentValues &v = Segment.TCP;
  const tIPHeaderDetails &ip = Segment.IPDetails;
  const t5Tuple &t = Segment.Tuple;
  const bool wraps = v.SequenceNumber.WrapCount != 0 || v.AcknowledgeNumber.WrapCount != 0 ||
                     v.NextExpectedSequenceNumber.WrapCount != 0;
  const bool ports = v.SourcePort == TuplePort(t, true) && v.DestinationPort == TuplePort(t, false);
  const bool timestamp = v.Timestamp.tsval != 0 || v.Timestamp.tsecho != 0;
  w.U8(static_cast<std::uint8_t>((v.HeaderCut ? kCutHeader : Segment.CRCState & kCRCMask) | (v.isSYNPacket ? kIsSYN : 0) |
                                 (v.SACKBlocks > 0 ? kHasSACK : 0) | (ip.HasICMP ? kHasICMP : 0) |
                                 (timestamp ? kHasTimestamp : 0) | (ports ? kPortsOfTuple : 0) | (wraps ? kWraps : 0)));

  // The tuple: one of the last seen, either way round, or the tuple itself.
  std::uint8_t bytes[96];
  const std::size_t tupleSize = EncodeTuple(bytes, t, false);
  int side = 0;
  int found = FindRemembered(priv_Tuples, priv_TupleCount, bytes, tupleSize, 0);
  if (found < 0 && (found = FindRemembered(priv_Tuples, priv_TupleCount, bytes, tupleSize, 1)) >= 0) side = 1;
  if (found >= 0) {
    w.U8(static_cast<std::uint8_t>(found * 2 + side));
  } else {
    w.U8(kLiteral);
    w.Bytes(bytes, tupleSize);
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

  w.Signed(static_cast<std::int64_t>(Place - priv_Place));
  priv_Place = Place;
  w.Signed(Minus(Segment.FrameLocation.FileFrameIndex, priv_Frame));
  priv_Frame = Segment.FrameLocation.FileFrameIndex;
  w.Signed(Minus(Segment.FrameLocation.FileOffset, priv_Offset));
  priv_Offset = Segment.FrameLocation.FileOffset;
  const std::uint64_t time = std::bit_cast<std::uint64_t>(Segment.FrameTimestamp.datetime);
  w.Signed(static_cast<std::int64_t>(time - priv_Time));
  priv_Time = time;
  w.Signed(std::int64_t{Segment.FrameTimestamp.nanoseconds} - priv_Nanoseconds);
  priv_Nanoseconds = Segment.FrameTimestamp.nanoseconds;

  w.U32(v.SequenceNumber.Value);
  w.U32(v.AcknowledgeNumber.Value);
  w.Signed(std::int64_t{v.NextExpectedSequenceNumber.Value} - std::int64_t{v.SequenceNumber.Value});
  if (wraps) {
    w.Signed(v.SequenceNumber.WrapCount);
    w.Signed(v.AcknowledgeNumber.WrapCount);
    w.Signed(v.NextExpectedSequenceNumber.WrapCount);
  }
  w.Varint(v.Flags.word(0));
  w.Varint(v.TCPOptionsSet.word(0));
  w.Signed(v.Scalefactor.ShiftCount);
  w.Signed(v.Scalefactor.Multiplier);
  if (timestamp) {
    w.U32(v.Timestamp.tsval);
    w.U32(v.Timestamp.tsecho);
  }
  w.Signed(v.PayloadLength);
  if (!ports) {
    w.U16(v.SourcePort);
    w.U16(v.DestinationPort);
  }
  w.Varint(v.WindowSize);
  w.Varint(v.UrgentPointer);
  w.Varint(v.MSS);
  w.U16(v.Checksum);
  if (v.SACKBlocks > 0) {
    // The number of blocks (at most 127; an option holds 4) with the D-SACK flag in the top bit.
    w.U8(static_cast<std::uint8_t>(std::min<int>(v.SACKBlocks, 0x7F) | (v.HasDSACK ? 0x80 : 0)));
    w.U32(v.SACKLeft);
    w.U32(v.SACKRight);
    if (v.HasDSACK) {
      w.U32(v.DSACKLeft);
      w.U32(v.DSACKRight);
    }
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
  Block.append(reinterpret_cast<const char *>(record), static_cast<std::size_t>(w.p - record));
}

struct tSegmentRecordDecoder::tState {
  std::uint64_t Place = 0;
  std::int64_t Frame = 0, Offset = 0;
  std::uint64_t Time = 0;
  std::int32_t Nanoseconds = 0;
  t5Tuple Tuples[tSegmentRecordEncoder::kTuples][2];
  std::size_t TupleCount = 0, NextTuple = 0;
  tConversationAnchor Anchors[tSegmentRecordEncoder::kAnchors];
  std::size_t AnchorCount = 0, NextAnchor = 0;
};

tSegmentRecordDecoder::tSegmentRecordDecoder() : priv_State(std::make_unique<tState>()) {}
tSegmentRecordDecoder::~tSegmentRecordDecoder() = default;

void tSegmentRecordDecoder::Reset() {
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

// The TCP header values of a record (Bits: the record's first byte; Tuple: the segment's, whose
// ports the record may refer to).
void ReadTCPValues(tRecordReader &In, std::uint8_t Bits, const t5Tuple &Tuple, tTCPSegmentValues &v) {
  v.SequenceNumber = tTCPSequence(In.U32());
  v.AcknowledgeNumber = tTCPSequence(In.U32());
  v.NextExpectedSequenceNumber =
      tTCPSequence(Narrow<std::uint32_t>(In, Plus(v.SequenceNumber.Value, In.Signed())));
  if (Bits & kWraps) {
    v.SequenceNumber.WrapCount = Narrow<std::int32_t>(In, In.Signed());
    v.AcknowledgeNumber.WrapCount = Narrow<std::int32_t>(In, In.Signed());
    v.NextExpectedSequenceNumber.WrapCount = Narrow<std::int32_t>(In, In.Signed());
  }
  v.Flags.setWord(0, In.Varint());
  v.TCPOptionsSet.setWord(0, In.Varint());
  v.Scalefactor.ShiftCount = Narrow<std::int32_t>(In, In.Signed());
  v.Scalefactor.Multiplier = Narrow<std::int32_t>(In, In.Signed());
  if (Bits & kHasTimestamp) {
    v.Timestamp.tsval = In.U32();
    v.Timestamp.tsecho = In.U32();
  }
  v.PayloadLength = Narrow<std::int32_t>(In, In.Signed());
  if (Bits & kPortsOfTuple) {
    v.SourcePort = TuplePort(Tuple, true);
    v.DestinationPort = TuplePort(Tuple, false);
  } else {
    v.SourcePort = In.U16();
    v.DestinationPort = In.U16();
  }
  v.WindowSize = NarrowUnsigned<std::uint16_t>(In, In.Varint());
  v.UrgentPointer = NarrowUnsigned<std::uint16_t>(In, In.Varint());
  v.MSS = NarrowUnsigned<std::uint16_t>(In, In.Varint());
  v.Checksum = In.U16();
  v.HasDSACK = false;
  v.SACKBlocks = 0;
  v.SACKLeft = v.SACKRight = 0;
  if (Bits & kHasSACK) {
    const std::uint8_t blocks = In.U8();
    v.SACKBlocks = blocks & 0x7F;
    if (v.SACKBlocks == 0) In.Damaged("a segment has SACK values without a block");
    v.HasDSACK = (blocks & 0x80) != 0;
    v.SACKLeft = In.U32();
    v.SACKRight = In.U32();
    if (v.HasDSACK) {
      v.DSACKLeft = In.U32();
      v.DSACKRight = In.U32();
    }
  }
}

// The IP header values of a record. HasICMP must be set already.
void ReadIPDetails(tRecordReader &In, tIPHeaderDetails &ip) {
  ip.Identification = In.U16();
  ip.TTL = In.U8();
  ip.Checksum = In.U16();
  ip.Flags.setWord(0, In.U8());
  ip.FragmentOffset = NarrowUnsigned<std::uint16_t>(In, In.Varint());
  if (ip.HasICMP) {
    ip.ICMPType = In.U8();
    ip.ICMPCode = In.U8();
  }
}

} // namespace

std::uint64_t tSegmentRecordDecoder::Read(tRecordReader &In, tTCPSegment &Segment, std::int32_t FileIndex) {
  tState &s = *priv_State;
  // Every value of the segment is set below (a copy of a whole fresh segment for each record costs
  // more than the rest of the reading).
  tTCPSegmentValues &v = Segment.TCP;
  tIPHeaderDetails &ip = Segment.IPDetails;
  Segment.ChecksumPending = false;
  Segment.PendingChecksum = Segment.PendingPseudoSum = 0;
  Segment.PendingSectionLength = 0;
  Segment.PendingSection = nullptr;
  Segment.HasLookup = false;
  v.Timestamp = {};
  v.DSACKLeft = v.DSACKRight = 0;
  ip.ICMPType = ip.ICMPCode = 0;
  const std::uint8_t bits = In.U8();
  v.HeaderCut = (bits & kCRCMask) == kCutHeader;
  Segment.CRCState = v.HeaderCut ? crcUnverified : bits & kCRCMask;
  if (Segment.CRCState > crcCorrect) In.Damaged("a segment has an unknown checksum verdict");
  v.isSYNPacket = (bits & kIsSYN) != 0;
  ip.HasICMP = (bits & kHasICMP) != 0;

  const std::uint8_t tuple = In.U8();
  if (tuple == kLiteral) {
    t5Tuple &t = s.Tuples[s.NextTuple][0];
    t = t5Tuple{};
    t.IPVersion = In.U8();
    const std::uint8_t protocol = In.U8();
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
    std::swap(r.IPv4SocketPair.Source, r.IPv4SocketPair.Destination);
    std::swap(r.IPv6SocketPair.Source, r.IPv6SocketPair.Destination);
    Segment.Tuple = t;
    s.NextTuple = (s.NextTuple + 1) % tSegmentRecordEncoder::kTuples;
    s.TupleCount = std::min(s.TupleCount + 1, tSegmentRecordEncoder::kTuples);
  } else {
    if (tuple / 2u >= s.TupleCount) In.Damaged("a segment refers to a tuple not seen");
    Segment.Tuple = s.Tuples[tuple / 2][tuple % 2];
  }
  const std::uint8_t anchor = In.U8();
  tConversationAnchor &a = Segment.Anchor;
  if (anchor == kLiteral) {
    In.Bytes(a.MACPairN.Source.RangeBytes.data(), 6);
    In.Bytes(a.MACPairN.Destination.RangeBytes.data(), 6);
    a.MACPairN.VLANID = In.U16();
    a.VLANId = In.I32();
    a.InterfaceID = In.U32();
    s.Anchors[s.NextAnchor] = a;
    s.NextAnchor = (s.NextAnchor + 1) % tSegmentRecordEncoder::kAnchors;
    s.AnchorCount = std::min(s.AnchorCount + 1, tSegmentRecordEncoder::kAnchors);
  } else {
    if (anchor >= s.AnchorCount) In.Damaged("a segment refers to an anchor not seen");
    a = s.Anchors[anchor];
  }

  s.Place += static_cast<std::uint64_t>(In.Signed());
  s.Frame = Plus(s.Frame, In.Signed());
  s.Offset = Plus(s.Offset, In.Signed());
  s.Time += static_cast<std::uint64_t>(In.Signed());
  s.Nanoseconds = Narrow<std::int32_t>(In, Plus(s.Nanoseconds, In.Signed()));
  Segment.FrameLocation.FileIndex = FileIndex;
  Segment.FrameLocation.FileFrameIndex = s.Frame;
  Segment.FrameLocation.FileOffset = s.Offset;
  Segment.FrameTimestamp.datetime = std::bit_cast<double>(s.Time);
  Segment.FrameTimestamp.nanoseconds = s.Nanoseconds;
  Segment.FrameSegment = static_cast<std::uint8_t>(s.Place & 0xFF);

  ReadTCPValues(In, bits, Segment.Tuple, v);
  ReadIPDetails(In, ip);
  return s.Place;
}
