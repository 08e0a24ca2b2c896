/*
 * Decodes one captured frame of the common shape straight into a TCP segment appended to Out: link
 * type 1, at most two VLAN tags, IPv4 or IPv6, then TCP with nothing after it that would be
 * decoded further. Each layer is run through its usual parser and must pass Decoded. Any doubt
 * returns false, and the half-built segment is removed. With DeferChecksum, the TCP checksum is
 * only recorded, and ResolveSegmentChecksum checks it later from the kept section pointer, whose
 * bytes must still be valid then.
 */
#include "analysis/fast_segment_decoder.h"

#include "analysis/class_conversationstore_tcpcheck.h"
#include "base/base_checksums.h"
#include "base/class_rawframe.h"
#include "parser/class_parser_802dot1q.h"
#include "parser/class_parser_ethernet.h"
#include "parser/class_parser_ipv4.h"
#include "parser/class_parser_ipv6.h"
#include "parser/class_parser_tcp.h"
#include "parser/definition_parser_ids.h"

#include <algorithm>
#include <climits>

namespace {

// A third tag in a row refuses the frame.
constexpr int kMaxVLANTags = 2;

bool IsVLANType(std::int32_t Id) {
  return Id == ptVLAN || Id == ptVLANQinQ || Id == ptVLAN9100 || Id == ptVLAN9200 || Id == ptVLAN9300;
}

// A layer the master would take over unchanged: plausible, decoded without any remark.
bool Decoded(tFrameParser &P) {
  // A parse that succeeded but left any diagnostic message still counts as not decoded.
  return P.checkIsPlausible() && P.parse() == prSuccess && P.getDiagnosticMsgCount() == 0;
}

// Ports after which the master goes on decoding a tunnel inside TCP.
bool MayCarryTunnel(std::uint16_t Source, std::uint16_t Destination) {
  // A segment on any of these ports is refused by the check after the TCP parser.
  return Source == 2152 || Destination == 2152 || Source == 5072 || Destination == 5072;
}

} // namespace

bool DecodeCommonFrame(const tRawFrame &Frame, std::vector<tTCPSegment> &Out, bool DeferChecksum) {
  const std::uint8_t *data = Frame.Data();
  if (data == nullptr || Frame.LinkType() != 1) return false;
  // The sizes are clamped so the casts to int32_t cannot wrap.
  const auto cap = static_cast<std::int32_t>(std::min<std::uint32_t>(Frame.FrameSize(), INT32_MAX));
  const auto wire = static_cast<std::int32_t>(std::min<std::uint32_t>(Frame.WireSize(), INT32_MAX));
  const auto index = static_cast<std::int64_t>(Frame.FileFrameID());
  const tByteView bytes(data, static_cast<std::size_t>(cap));
  // Frames shorter than 14 bytes, or with ptFabricPath in the two bytes at offset 12, are refused
  // before any segment is appended.
  if (cap < 14 || bytes.u16(12) == ptFabricPath) return false;

  // The segment is built in place at the end of Out and taken back when the frame is refused.
  struct tTakeBack {
    std::vector<tTCPSegment> &Out;
    bool Keep = false;
    // Every return false runs this destructor and pops the segment, so Out grows only for accepted
    // frames; Keep is set just before the one return true.
    ~tTakeBack() {
      if (!Keep) Out.pop_back();
    }
  } pending{Out};
  tTCPSegment &Seg = Out.emplace_back();
  Seg.IPDetails.initialize();
  Seg.Tuple.initialize();
  Seg.Anchor.initialize();
  Seg.Anchor.InterfaceID = Frame.InterfaceID();
  Seg.FrameTimestamp = Frame.Timestamp();
  Seg.FrameLocation = Frame.FilePosition();

  tEthernetParser eth(data, 0, cap, wire, index);
  if (!Decoded(eth)) return false;
  Seg.Anchor.MACPairN = eth.EthernetAddressPair();
  // The MAC pair is normalised, so both directions of a conversation carry the same pair.
  Seg.Anchor.MACPairN.normalize();
  std::int32_t next = eth.NextAnchor().HeaderType;
  std::int32_t offset = eth.NextAnchor().Offset;

  // tags counts the tags already decoded; the innermost tag's VLANId overwrites any outer one.
  for (int tags = 0; IsVLANType(next); ++tags) {
    if (tags == kMaxVLANTags) return false;
    t802dot1qParser tag(data, offset, cap, wire, index);
    if (!Decoded(tag)) return false;
    Seg.Anchor.VLANId = tag.VLANID();
    next = tag.NextAnchor().HeaderType;
    offset = tag.NextAnchor().Offset;
  }

  std::int32_t ipPayload = 0;
  tIPv4PseudoHeader pseudo4;
  tIPv6PseudoHeader pseudo6;
  if (next == ptIPv4) {
    tIPv4Parser ip(data, offset, cap, wire, false, index);
    // Any IP packet whose next header is not TCP is refused here.
    if (!Decoded(ip) || ip.NextAnchor().HeaderType != ptTCP) return false;
    Seg.Tuple.IPVersion = 4;
    Seg.Tuple.IPv4SocketPair.Source.IPAddress = ip.Source();
    Seg.Tuple.IPv4SocketPair.Destination.IPAddress = ip.Destination();
    Seg.IPDetails.Identification = ip.Identification();
    Seg.IPDetails.TTL = ip.TTL();
    Seg.IPDetails.Checksum = ip.Checksum();
    Seg.IPDetails.Flags = ip.Flags();
    Seg.IPDetails.FragmentOffset = ip.Offset();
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
    ipPayload = ip.PayloadLength();
    pseudo6 = ip.PseudoHeader();
    offset = ip.NextAnchor().Offset;
  } else {
    return false;
  }

  tTCPParser tcp(data, offset, cap, wire, ipPayload, index);
  if (!Decoded(tcp)) return false;
  // The frame is refused when anything but ptNoNextHeader follows TCP, unless it is ptChooseByPort
  // and neither port is one of MayCarryTunnel's.
  if (tcp.NextAnchor().HeaderType != ptNoNextHeader &&
      (tcp.NextAnchor().HeaderType != ptChooseByPort || MayCarryTunnel(tcp.SourcePort(), tcp.DestinationPort())))
    return false;
  Seg.Tuple.Layer4Protocol = l4TCP;
  if (Seg.Tuple.IPVersion == 4) {
    Seg.Tuple.IPv4SocketPair.Source.Port = tcp.SourcePort();
    Seg.Tuple.IPv4SocketPair.Destination.Port = tcp.DestinationPort();
  } else {
    Seg.Tuple.IPv6SocketPair.Source.Port = tcp.SourcePort();
    Seg.Tuple.IPv6SocketPair.Destination.Port = tcp.DestinationPort();
  }
  // A frame captured shorter than it was on the wire cannot have its checksum computed, so it
  // stays crcUnverified and nothing is deferred.
  if (wire > cap) {
    Seg.CRCState = crcUnverified;
  } else {
    const std::uint16_t pseudoSum = Seg.Tuple.IPVersion == 4 ? PseudoHeaderSum(pseudo4) : PseudoHeaderSum(pseudo6, 6);
    const tBufferWords section = tcp.TCPSectionAsWordBuffer();
    // Deferring stores everything the later check needs: the expected checksum, the pseudo-header
    // sum and the section's pointer and length.
    if (DeferChecksum) {
      Seg.ChecksumPending = true;
      Seg.PendingChecksum = tcp.Checksum();
      Seg.PendingPseudoSum = pseudoSum;
      Seg.PendingSection = section.Data;
      Seg.PendingSectionLength = section.ByteLength;
    } else {
      Seg.CRCState = tcp.Checksum() == TCPChecksumFromPseudoSum(pseudoSum, section) ? crcCorrect : crcWrong;
    }
  }
  Seg.TCP.initialize(tcp);
  // Only here is the appended segment kept.
  pending.Keep = true;
  return true;
}

void ResolveSegmentChecksum(tTCPSegment &Seg) {
  // Segments decoded without deferral, or already resolved, are left as they are. Clearing the
  // flag and pointer makes a second call do nothing.
  if (!Seg.ChecksumPending) return;
  const tBufferWords section(Seg.PendingSection, Seg.PendingSectionLength);
  Seg.CRCState = Seg.PendingChecksum == TCPChecksumFromPseudoSum(Seg.PendingPseudoSum, section) ? crcCorrect : crcWrong;
  Seg.ChecksumPending = false;
  Seg.PendingSection = nullptr;
  Seg.PendingSectionLength = 0;
}
