// The fast path of the frame decoding: a straight-line decoder for the plainest frames of the common
// kind, the layer parsers on the stack for the rest of that kind, and the checksum that a second
// thread may verify later.
#include "segment/segment_fastdecoder.h"

#include "base/base_byteview.h"
#include "base/base_checksums.h"
#include "base/class_rawframe.h"
#include "parser/class_parser_802dot1q.h"
#include "parser/class_parser_ethernet.h"
#include "parser/class_parser_ipv4.h"
#include "parser/class_parser_ipv6.h"
#include "parser/class_parser_tcp.h"
#include "parser/definition_parser_ids.h"
#include "segment/segment_record.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

constexpr int kMaxVLANTags = 2;

bool IsVLANType(std::int32_t Id) {
  return Id == ptVLAN || Id == ptVLANQinQ || Id == ptVLAN9100 || Id == ptVLAN9200 || Id == ptVLAN9300;
}

// A layer the master would take over unchanged: plausible, decoded without any remark.
bool Decoded(tFrameParser &P) {
  return P.checkIsPlausible() && P.parse() == prSuccess && P.getDiagnosticMsgCount() == 0;
}

// Ports after which the master goes on decoding a tunnel inside TCP.
bool MayCarryTunnel(std::uint16_t Source, std::uint16_t Destination) {
  return Source == 2152 || Destination == 2152 || Source == 5072 || Destination == 5072;
}

// What both decoders set alike: the ports in the tuple, and the checksum verdict (or what it
// needs, when it is left pending).

void SetPorts(tTCPSegment &Seg, std::uint16_t Source, std::uint16_t Destination) {
  Seg.Tuple.Layer4Protocol = l4TCP;
  if (Seg.Tuple.IPVersion == 4) {
    Seg.Tuple.IPv4SocketPair.Source.Port = Source;
    Seg.Tuple.IPv4SocketPair.Destination.Port = Destination;
  } else {
    Seg.Tuple.IPv6SocketPair.Source.Port = Source;
    Seg.Tuple.IPv6SocketPair.Destination.Port = Destination;
  }
}

std::uint8_t ChecksumVerdict(std::uint16_t Checksum, std::uint16_t PseudoSum, const tBufferWords &Section) {
  return Checksum == TCPChecksumFromPseudoSum(PseudoSum, Section) ? crcCorrect : crcWrong;
}

// Complete: the whole frame was captured and its datagram is not a fragment, so the checksum can
// be verified.
void SetChecksum(tTCPSegment &Seg, bool Complete, std::uint16_t Checksum, std::uint16_t PseudoSum,
                 const tBufferWords &Section, bool Defer) {
  if (!Complete) {
    Seg.CRCState = crcUnverified;
  } else if (Defer) {
    Seg.ChecksumPending = true;
    Seg.PendingChecksum = Checksum;
    Seg.PendingPseudoSum = PseudoSum;
    Seg.PendingSection = Section.Data;
    Seg.PendingSectionLength = Section.ByteLength;
  } else {
    Seg.CRCState = ChecksumVerdict(Checksum, PseudoSum, Section);
  }
}

// ---------------------------------------------------------------------------------------------
// The straight-line decoder. It reads the headers directly and takes only what the layer parsers
// would take without a remark; on anything else it gives up and the layer parsers decide. The
// bytes are read through the checked view; each header is tested to lie inside it before its
// fields are read.

// The option area [P, End) of a header that was captured in full. Takes the options the TCP
// parser decodes without a remark, each with its proper length and at most once; anything else
// (unknown kinds, odd lengths, repeats, data after the end-of-list option, an option running
// past the header) refuses the frame.
bool WalkPlainOptions(const tByteView &Bytes, std::int32_t P, std::int32_t End, tTCPSegmentValues &V,
                      std::int32_t &SACKCount, std::int32_t &SACKOffset) {
  // The option area of most data segments: NOP, NOP, time stamps.
  if (End - P == 12 && Bytes.u32(P) == 0x0101080Au) {
    V.TCPOptionsSet.include(tcpNOP);
    V.TCPOptionsSet.include(tcpTimestamp);
    V.Timestamp.tsval = Bytes.u32(P + 4);
    V.Timestamp.tsecho = Bytes.u32(P + 8);
    return true;
  }
  while (P < End) {
    const std::uint8_t kind = Bytes.u8(P);
    if (kind == 1) {
      V.TCPOptionsSet.include(tcpNOP);
      ++P;
      continue;
    }
    if (kind == 0) {
      V.TCPOptionsSet.include(tcpEOL);
      for (std::int32_t i = P + 1; i < End; ++i)
        if (Bytes.u8(i) != 0) return false;
      return true;
    }
    if (P + 1 >= End) return false;
    const std::int32_t length = Bytes.u8(P + 1);
    if (P + length > End) return false;
    tTCPOption option;
    switch (kind) {
    case 2:
      if (length != 4) return false;
      option = tcpMSS;
      V.MSS = Bytes.u16(P + 2);
      break;
    case 3:
      if (length != 3) return false;
      option = tcpScalefactor;
      V.Scalefactor.initialize(Bytes.u8(P + 2));
      break;
    case 4:
      if (length != 2) return false;
      option = tcpSACKPermitted;
      break;
    case 5:
      if (length < 10 || (length - 2) % 8 != 0) return false;
      option = tcpSACK;
      SACKOffset = P + 2;
      SACKCount = (length - 2) / 8;
      break;
    case 8:
      if (length != 10) return false;
      option = tcpTimestamp;
      V.Timestamp.tsval = Bytes.u32(P + 2);
      V.Timestamp.tsecho = Bytes.u32(P + 6);
      break;
    default:
      return false;
    }
    if (V.TCPOptionsSet.contains(option)) return false;
    V.TCPOptionsSet.include(option);
    P += length;
  }
  return true;
}

// What an IP header of the straight-line decoder tells of the TCP section that follows it.
struct tPlainIP {
  std::int32_t Section = 0;    // bytes of the TCP section as the IP header gives them
  std::uint16_t PseudoSum = 0; // sum of the pseudo header
  bool WholeDatagram = true;   // not a first fragment: the checksum covers only bytes of this frame
};

// An IPv4 header of 20 bytes (IP, inside the captured bytes): no options, a total length the
// parser takes without a remark, TCP in a first fragment.
bool PlainIPv4(const tByteView &IP, tTCPSegment &Seg, tPlainIP &Out) {
  const std::uint16_t total = IP.u16(2);
  const std::uint16_t fragmentWord = IP.u16(6);
  if (IP.u8(0) != 0x45 || total < 20 || IP.u8(9) != ptTCP || (fragmentWord & 0x1FFF) != 0) return false;
  Seg.Tuple.IPVersion = 4;
  auto &pair = Seg.Tuple.IPv4SocketPair;
  pair.Source.IPAddress.ValueAsLong = IP.u32(12);
  pair.Destination.IPAddress.ValueAsLong = IP.u32(16);
  Seg.IPDetails.Identification = IP.u16(4);
  Seg.IPDetails.TTL = IP.u8(8);
  Seg.IPDetails.Checksum = IP.u16(10);
  Seg.IPDetails.Flags.setWord(0, (fragmentWord & 0x8000 ? 1u << ipfReserved : 0u) |
                                     (fragmentWord & 0x4000 ? 1u << ipfDontFragment : 0u) |
                                     (fragmentWord & 0x2000 ? 1u << ipfMoreFragments : 0u));
  Seg.IPDetails.FragmentOffset = 0;
  Out.WholeDatagram = (fragmentWord & 0x2000) == 0;
  Out.Section = total - 20;
  tIPv4PseudoHeader pseudo;
  pseudo.Source = pair.Source.IPAddress.ValueAsLong;
  pseudo.Destination = pair.Destination.IPAddress.ValueAsLong;
  pseudo.Protocol = ptTCP;
  pseudo.L4Length = static_cast<std::uint32_t>(Out.Section);
  Out.PseudoSum = PseudoHeaderSum(pseudo);
  return true;
}

// An IPv6 header of 40 bytes (IP, inside the captured bytes) with TCP as its next header.
bool PlainIPv6(const tByteView &IP, tTCPSegment &Seg, tPlainIP &Out) {
  if (IP.u8(6) != ptTCP) return false;
  Seg.Tuple.IPVersion = 6;
  auto &pair = Seg.Tuple.IPv6SocketPair;
  tIPv6PseudoHeader pseudo;
  for (std::size_t i = 0; i < 8; ++i) {
    pseudo.Source[i] = IP.u16(static_cast<std::int64_t>(8 + 2 * i));
    pseudo.Destination[i] = IP.u16(static_cast<std::int64_t>(24 + 2 * i));
  }
  pair.Source.IPAddress.ValueAsWordStruct = pseudo.Source;
  pair.Source.IPAddress.MaskBitCount = 64;
  pair.Destination.IPAddress.ValueAsWordStruct = pseudo.Destination;
  pair.Destination.IPAddress.MaskBitCount = 64;
  Seg.IPDetails.TTL = IP.u8(7);
  Out.Section = IP.u16(4);
  pseudo.L4Length = static_cast<std::uint32_t>(Out.Section);
  pseudo.NextHeader = ptTCP;
  Out.PseudoSum = PseudoHeaderSum(pseudo, ptTCP);
  return true;
}

bool DecodePlainFrame(const tByteView &Bytes, std::int32_t Wire, tTCPSegment &Seg, bool DeferChecksum) {
  std::int32_t offset = 14;
  std::uint16_t type = Bytes.u16(12);
  for (int tags = 0; IsVLANType(type); ++tags) {
    if (tags == kMaxVLANTags || !Bytes.has(offset, 4)) return false;
    Seg.Anchor.VLANId = Bytes.u16(offset) & 0x0FFF;
    type = Bytes.u16(offset + 2);
    offset += 4;
  }

  tPlainIP ip;
  if (type == ptIPv4) {
    if (!Bytes.has(offset, 20) || !PlainIPv4(Bytes.from(offset), Seg, ip)) return false;
    offset += 20;
  } else if (type == ptIPv6) {
    if (!Bytes.has(offset, 40) || !PlainIPv6(Bytes.from(offset), Seg, ip)) return false;
    offset += 40;
  } else {
    return false;
  }
  const std::int32_t section = ip.Section;

  // The whole TCP header must lie inside both the section and the captured bytes.
  if (section < 20 || !Bytes.has(offset, 20)) return false;
  const tByteView tcp = Bytes.from(offset);
  const std::int32_t headerLength = (tcp.u8(12) >> 4) * 4;
  if (headerLength < 20 || headerLength > section || !tcp.has(0, headerLength)) return false;
  const std::uint16_t sourcePort = tcp.u16(0), destinationPort = tcp.u16(2);
  const std::int32_t payload = section - headerLength;
  if (payload > 0 && MayCarryTunnel(sourcePort, destinationPort)) return false;

  tTCPSegmentValues &V = Seg.TCP;
  std::int32_t sackCount = 0, sackOffset = 0;
  if (headerLength > 20 && !WalkPlainOptions(tcp, 20, headerLength, V, sackCount, sackOffset)) return false;

  SetPorts(Seg, sourcePort, destinationPort);
  V.SequenceNumber = tTCPSequence(tcp.u32(4));
  V.AcknowledgeNumber = tTCPSequence(tcp.u32(8));
  V.Flags = TCPFlagsFromHeaderBits(tcp.u16(12) & 0x0FFF);
  V.PayloadLength = payload;
  V.NextExpectedSequenceNumber = NextSequenceAfterSegment(V.SequenceNumber, static_cast<std::uint32_t>(payload), V.Flags);
  V.SourcePort = sourcePort;
  V.DestinationPort = destinationPort;
  V.WindowSize = tcp.u16(14);
  V.UrgentPointer = tcp.u16(18);
  V.isSYNPacket = IsSYNPacket(V.Flags);
  if (sackCount == 0)
    V.TakeSACKBlocks(0, {}, {});
  else // the second block is read only when the option holds one
    V.TakeSACKBlocks(sackCount, {tcp.u32(sackOffset), tcp.u32(sackOffset + 4)},
                     sackCount > 1 ? tTCPSegmentValues::tSACKBlock{tcp.u32(sackOffset + 8), tcp.u32(sackOffset + 12)}
                                   : tTCPSegmentValues::tSACKBlock{});

  V.Checksum = tcp.u16(16);
  SetChecksum(Seg, ip.WholeDatagram && Wire <= static_cast<std::int64_t>(Bytes.size()), tcp.u16(16), ip.PseudoSum,
              tBufferWords::FromRange(Bytes.data(), static_cast<std::int32_t>(Bytes.size()), offset, section),
              DeferChecksum);
  return true;
}

// What every decoding of the frame starts from, in a segment fresh from its default constructor
// (whose address details, tuple and anchor are as their initialize() leaves them).
void StartSegment(const tRawFrame &Frame, tTCPSegment &Seg) {
  Seg.Anchor.InterfaceID = Frame.InterfaceID();
  Seg.FrameTimestamp = Frame.Timestamp();
  Seg.FrameLocation = Frame.FilePosition();
  const std::uint8_t *data = Frame.Data();
  auto &macs = Seg.Anchor.MACPairN;
  std::memcpy(macs.Destination.RangeBytes.data(), data, 6);
  std::memcpy(macs.Source.RangeBytes.data(), data + 6, 6);
  macs.VLANID = 0;
  macs.normalize();
}

// The same frames through the layer parsers the parse master runs.
bool DecodeLayers(const tRawFrame &Frame, tTCPSegment &Seg, bool DeferChecksum) {
  const std::uint8_t *data = Frame.Data();
  const auto cap = static_cast<std::int32_t>(std::min<std::uint32_t>(Frame.FrameSize(), INT32_MAX));
  const auto wire = static_cast<std::int32_t>(std::min<std::uint32_t>(Frame.WireSize(), INT32_MAX));
  const auto index = static_cast<std::int64_t>(Frame.FileFrameID());

  tEthernetParser eth(data, 0, cap, wire, index);
  if (!Decoded(eth)) return false;
  std::int32_t next = eth.NextAnchor().HeaderType;
  std::int32_t offset = eth.NextAnchor().Offset;

  for (int tags = 0; IsVLANType(next); ++tags) {
    if (tags == kMaxVLANTags) return false;
    t802dot1qParser tag(data, offset, cap, wire, index);
    if (!Decoded(tag)) return false;
    Seg.Anchor.VLANId = tag.VLANID();
    next = tag.NextAnchor().HeaderType;
    offset = tag.NextAnchor().Offset;
  }

  std::int32_t ipPayload = 0;
  bool wholeDatagram = true;
  tIPv4PseudoHeader pseudo4;
  tIPv6PseudoHeader pseudo6;
  if (next == ptIPv4) {
    tIPv4Parser ip(data, offset, cap, wire, false, index);
    if (!Decoded(ip) || ip.NextAnchor().HeaderType != ptTCP) return false;
    Seg.Tuple.IPVersion = 4;
    Seg.Tuple.IPv4SocketPair.Source.IPAddress = ip.Source();
    Seg.Tuple.IPv4SocketPair.Destination.IPAddress = ip.Destination();
    Seg.IPDetails.Identification = ip.Identification();
    Seg.IPDetails.TTL = ip.TTL();
    Seg.IPDetails.Checksum = ip.Checksum();
    Seg.IPDetails.Flags = ip.Flags();
    Seg.IPDetails.FragmentOffset = ip.Offset();
    wholeDatagram = !ip.IsFragment();
    ipPayload = std::max(0, ip.IPPayloadLength()); // as the master bounds it
    pseudo4 = ip.PseudoHeader();
    offset = ip.NextAnchor().Offset;
  } else if (next == ptIPv6) {
    tIPv6Parser ip(data, offset, cap, wire, index);
    if (!Decoded(ip) || ip.NextAnchor().HeaderType != ptTCP) return false;
    Seg.Tuple.IPVersion = 6;
    Seg.Tuple.IPv6SocketPair.Source.IPAddress = ip.Source();
    Seg.Tuple.IPv6SocketPair.Destination.IPAddress = ip.Destination();
    Seg.IPDetails.TTL = ip.HopLimit();
    // After skipped hop-by-hop options, as the master bounds it (a jumbogram's length is 32-bit).
    ipPayload = static_cast<std::int32_t>(std::min<std::int64_t>(
        std::max<std::int64_t>(0, std::int64_t{ip.DatagramPayloadLength()} - ip.HopByHopLength()), INT32_MAX));
    pseudo6 = ip.PseudoHeader();
    offset = ip.NextAnchor().Offset;
  } else {
    return false;
  }

  tTCPParser tcp(data, offset, cap, wire, ipPayload, index);
  // A header or options cut short by the capture is noted by the master's decoding.
  if (!Decoded(tcp) || tcp.HeaderWasTruncated() || tcp.TCPOptionsSet().contains(tcpOptionsTruncated)) return false;
  if (tcp.NextAnchor().HeaderType != ptNoNextHeader &&
      (tcp.NextAnchor().HeaderType != ptChooseByPort || MayCarryTunnel(tcp.SourcePort(), tcp.DestinationPort())))
    return false;
  SetPorts(Seg, tcp.SourcePort(), tcp.DestinationPort());
  const std::uint16_t pseudoSum = Seg.Tuple.IPVersion == 4 ? PseudoHeaderSum(pseudo4) : PseudoHeaderSum(pseudo6, 6);
  SetChecksum(Seg, wholeDatagram && wire <= cap, tcp.Checksum(), pseudoSum, tcp.TCPSectionAsWordBuffer(), DeferChecksum);
  Seg.TCP.initialize(tcp);
  return true;
}

enum tStages { stStraightLine = 1, stLayerParsers = 2, stBoth = 3 };

bool DecodeFrame(const tRawFrame &Frame, std::vector<tTCPSegment> &Out, bool DeferChecksum, int Stages) {
  const std::uint8_t *data = Frame.Data();
  if (data == nullptr || Frame.LinkType() != 1) return false;
  const auto cap = static_cast<std::int32_t>(std::min<std::uint32_t>(Frame.FrameSize(), INT32_MAX));
  const auto wire = static_cast<std::int32_t>(std::min<std::uint32_t>(Frame.WireSize(), INT32_MAX));
  const tByteView bytes(data, static_cast<std::size_t>(cap));
  if (cap < 14 || bytes.u16(12) == ptFabricPath) return false;

  // The segment is built in place at the end of Out and taken back when the frame is refused.
  struct tTakeBack {
    std::vector<tTCPSegment> &Out;
    bool Keep = false;
    ~tTakeBack() {
      if (!Keep) Out.pop_back();
    }
  } pending{Out};
  tTCPSegment &Seg = Out.emplace_back();
  StartSegment(Frame, Seg);
  if (Stages & stStraightLine) {
    pending.Keep = DecodePlainFrame(bytes, wire, Seg, DeferChecksum);
    if (pending.Keep || !(Stages & stLayerParsers)) return pending.Keep;
    // What the straight-line decoder refused, the layer parsers judge from the start.
    Seg = tTCPSegment{};
    StartSegment(Frame, Seg);
  }
  pending.Keep = DecodeLayers(Frame, Seg, DeferChecksum);
  return pending.Keep;
}

} // namespace

bool DecodeCommonFrame(const tRawFrame &Frame, std::vector<tTCPSegment> &Out, bool DeferChecksum) {
  return DecodeFrame(Frame, Out, DeferChecksum, stBoth);
}

bool DecodeStraightLine(const tRawFrame &Frame, std::vector<tTCPSegment> &Out, bool DeferChecksum) {
  return DecodeFrame(Frame, Out, DeferChecksum, stStraightLine);
}

bool DecodeWithLayerParsers(const tRawFrame &Frame, std::vector<tTCPSegment> &Out, bool DeferChecksum) {
  return DecodeFrame(Frame, Out, DeferChecksum, stLayerParsers);
}

void ResolveSegmentChecksum(tTCPSegment &Seg) {
  if (!Seg.ChecksumPending) return;
  Seg.CRCState = ChecksumVerdict(Seg.PendingChecksum, Seg.PendingPseudoSum,
                                 tBufferWords(Seg.PendingSection, Seg.PendingSectionLength));
  Seg.ChecksumPending = false;
  Seg.PendingSection = nullptr;
  Seg.PendingSectionLength = 0;
}
