// Decoding of captured frames into TCP segments: the frames of the common kind through the fast
// path (segment_fastdecoder.h), every other frame through the parse master's results, layer by
// layer up to each TCP header that is not quoted inside an ICMP message.
#include "segment/segment_decoding.h"

#include "base/base_exceptions.h"
#include "base/class_rawframe.h"
#include "parser/class_parsemaster.h"
#include "parser/class_parser_802dot1q.h"
#include "parser/class_parser_ethernet.h"
#include "parser/class_parser_icmpv4.h"
#include "parser/class_parser_ipv4.h"
#include "parser/class_parser_ipv6.h"
#include "parser/class_parser_ipv6_fragmentationheader.h"
#include "parser/class_parser_tcp.h"
#include "parser/definition_parser_ids.h"
#include "segment/segment_fastdecoder.h"

#include <algorithm>

namespace {

// EtherTypes of protocols that never carry IP (link control, industrial and storage protocols,
// time, discovery): a frame of one holds no TCP to miss, so nothing is said about it.
bool CarriesNoIP(std::uint16_t EtherType) {
  switch (EtherType) {
  case 0x0842: // Wake-on-LAN
  case 0x22F0: // AVTP
  case 0x22F3: // TRILL
  case 0x6002: // DEC MOP
  case 0x6004: // DEC LAT
  case 0x8035: // RARP
  case 0x809B: // AppleTalk
  case 0x80F3: // AARP
  case 0x8137: // IPX
  case 0x8138: // IPX
  case 0x8808: // Ethernet flow control
  case 0x8809: // slow protocols (LACP, marker, OAM)
  case 0x8819: // CobraNet
  case 0x8863: // PPPoE discovery
  case 0x886D: // Intel ANS
  case 0x888E: // 802.1X
  case 0x8892: // PROFINET
  case 0x889A: // HyperSCSI
  case 0x8899: // Realtek RRCP
  case 0x88A2: // ATA over Ethernet
  case 0x88A4: // EtherCAT
  case 0x88AB: // Ethernet Powerlink
  case 0x88B8: // IEC 61850 GOOSE
  case 0x88B9: // IEC 61850 GSE
  case 0x88BA: // IEC 61850 sampled values
  case 0x88C7: // 802.11i pre-authentication
  case 0x88CC: // LLDP
  case 0x88CD: // SERCOS III
  case 0x88D9: // LLTD
  case 0x88E1: // HomePlug AV
  case 0x88E3: // MRP
  case 0x88F7: // PTP
  case 0x88F8: // NC-SI
  case 0x88FB: // PRP
  case 0x8902: // CFM
  case 0x8906: // FCoE
  case 0x8914: // FCoE initialisation
  case 0x8915: // RoCE
  case 0x891D: // TTEthernet
  case 0x892F: // HSR
  case 0x893A: // IEEE 1905.1
  case 0x9000: // configuration test protocol (loopback)
    return true;
  default:
    return false;
  }
}

} // namespace

void DecodeSegments(const tRawFrame &Frame, std::vector<tTCPSegment> &Out, bool DeferChecksum, tDecodeNote *Note) {
  if (DecodeCommonFrame(Frame, Out, DeferChecksum)) {
    SetSegmentLookup(Out.back());
    return;
  }
  const std::size_t first = Out.size();
  const tParseMaster Master(Frame, ppmUpToLayer4);
  if (Note != nullptr) {
    // EtherTypes are the ids from 0x0600 to 0xFFFF: the ids of other kinds lie outside them.
    const std::int32_t id = Master.UndecodedLayerId();
    if (id >= 0x0600 && id <= 0xFFFF && !CarriesNoIP(static_cast<std::uint16_t>(id)))
      Note->UndecodedEtherType = static_cast<std::uint16_t>(id);
    const std::int32_t failed = Master.FailedLayerId();
    if (Master.IsTruncated() && (failed == ptIPv4 || failed == ptIPv6 || failed == ptIPv4inIP || failed == ptIPv6inIP))
      Note->IPHeaderCut = true;
  }
  if (Master.ParsedProtocols().contains(ppTCP)) DecodeSegments(Master, Frame.FilePosition(), Out, Note);
  for (std::size_t i = first + 1; i < Out.size(); ++i)
    Out[i].FrameSegment = static_cast<std::uint8_t>(std::min<std::size_t>(i - first, 255));
}

void DecodeSegments(const tParseMaster &Master, const tFileFrameLocation &FrameLocation,
                    std::vector<tTCPSegment> &Out, tDecodeNote *Note) {
  tTCPSegment Seg;
  Seg.IPDetails.initialize();
  Seg.Tuple.initialize();
  Seg.Anchor.initialize();
  const tRawFrame *Frame = Master.FrameToParse();
  if (Frame != nullptr) {
    Seg.Anchor.InterfaceID = Frame->InterfaceID();
    Seg.FrameTimestamp = Frame->Timestamp();
  }
  Seg.FrameLocation = FrameLocation;

  // Layers after an ICMP message are the quoted packet that the message refers to, not traffic
  // of their own.
  bool quoted = false;
  // An IP layer that holds only a part of its datagram (a fragment with more to follow, or a later
  // one) cuts every layer inside it short: a TCP checksum there covers bytes of the other
  // fragments and cannot be verified, like one of a frame cut short by the capture.
  bool fragmented = false;
  const std::int32_t count = Master.ParserCount();
  for (std::int32_t i = 1; i <= count; ++i) {
    const std::int32_t type = Master.getParserTypeByIndex(i);
    const tFrameParser *P = Master.getParserByIndex(i);
    if (P == nullptr) continue;
    switch (LayerKindOfParserType(type)) {
    case lkEthernet: {
      Seg.Anchor.MACPairN = static_cast<const tEthernetParser *>(P)->EthernetAddressPair();
      Seg.Anchor.MACPairN.normalize();
      break;
    }
    case lkVLAN:
      Seg.Anchor.VLANId = static_cast<const t802dot1qParser *>(P)->VLANID();
      break;
    case lkIPv4: {
      const auto *IP = static_cast<const tIPv4Parser *>(P);
      Seg.Tuple.IPVersion = 4;
      Seg.Tuple.IPv4SocketPair.Source.IPAddress = IP->Source();
      Seg.Tuple.IPv4SocketPair.Destination.IPAddress = IP->Destination();
      Seg.IPDetails.Identification = IP->Identification();
      Seg.IPDetails.TTL = IP->TTL();
      Seg.IPDetails.Checksum = IP->Checksum();
      Seg.IPDetails.Flags = IP->Flags();
      Seg.IPDetails.FragmentOffset = IP->Offset();
      if (IP->IsFragment()) fragmented = true;
      Seg.IPDetails.HasICMP = false;
      Seg.IPDetails.ICMPType = 0;
      Seg.IPDetails.ICMPCode = 0;
      break;
    }
    case lkIPv6: {
      const auto *IP = static_cast<const tIPv6Parser *>(P);
      Seg.Tuple.IPVersion = 6;
      Seg.Tuple.IPv6SocketPair.Source.IPAddress = IP->Source();
      Seg.Tuple.IPv6SocketPair.Destination.IPAddress = IP->Destination();
      Seg.IPDetails.TTL = IP->HopLimit();
      break;
    }
    case lkIPv6Fragment: {
      if (static_cast<const tIPv6FragmentationParser *>(P)->IsFragment()) fragmented = true;
      break;
    }
    case lkICMPv4: {
      const auto *ICMP = static_cast<const tICMPv4Parser *>(P);
      Seg.IPDetails.HasICMP = true;
      Seg.IPDetails.ICMPType = ICMP->ICMPType();
      Seg.IPDetails.ICMPCode = ICMP->ICMPCode();
      quoted = true;
      break;
    }
    case lkICMPv6:
      quoted = true;
      break;
    case lkTCP: {
      if (quoted) break;
      SEG_ASSERT(Seg.Tuple.IPVersion == 4 || Seg.Tuple.IPVersion == 6,
                 "IP Version invalid (DecodeSegments)");
      const auto *TCP = static_cast<const tTCPParser *>(P);
      const bool cut = TCP->HeaderWasTruncated();
      if (Note != nullptr && (cut || TCP->TCPOptionsSet().contains(tcpOptionsTruncated))) Note->TCPHeaderCut = true;
      // Without both ports there is no connection to count the segment for.
      if (cut && TCP->ValuesAvailable() < 2) break;
      Seg.Tuple.Layer4Protocol = l4TCP;
      if (Seg.Tuple.IPVersion == 4) {
        Seg.Tuple.IPv4SocketPair.Source.Port = TCP->SourcePort();
        Seg.Tuple.IPv4SocketPair.Destination.Port = TCP->DestinationPort();
      } else {
        Seg.Tuple.IPv6SocketPair.Source.Port = TCP->SourcePort();
        Seg.Tuple.IPv6SocketPair.Destination.Port = TCP->DestinationPort();
      }
      Seg.CRCState = cut || Master.IsTruncated() || fragmented ? crcUnverified
                     : Master.getParserCRCOkayByIndex(i) ? crcCorrect
                                                         : crcWrong;
      Seg.TCP.initialize(*TCP);
      Out.push_back(Seg);
      SetSegmentLookup(Out.back());
      break;
    }
    default:
      break;
    }
  }
}

void SetSegmentLookup(tTCPSegment &Seg) {
  Seg.Lookup = tTCPBaseTupleLookup::Of(Seg.Anchor, Seg.Tuple);
  Seg.HasLookup = true;
}
