// Synthesized TCP connections for the analysis engine tests: two endpoints that keep their own
// sequence numbers, IP identifications, TTLs, windows and timestamp options, and build the
// tTCPSegment records the engine analyses. A segment is made with Make (the caller may change it
// and then Feed it, or not feed it to play a segment the capture missed) or sent at once with
// Send. The frame time advances by one millisecond per segment unless set.
#pragma once

#include "analysis/class_conversationstore_tcpcheck.h"
#include "base/definition_tcp_conversationstate.h"

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tcptest {

inline const tTCPFlagSet kSYN{tcpSYN};
inline const tTCPFlagSet kSYNACK{tcpSYN, tcpACK};
inline const tTCPFlagSet kACK{tcpACK};
inline const tTCPFlagSet kPSHACK{tcpPSH, tcpACK};
inline const tTCPFlagSet kFINACK{tcpFIN, tcpACK};
inline const tTCPFlagSet kRST{tcpRST};
inline const tTCPFlagSet kRSTACK{tcpRST, tcpACK};

// Midday of 2024-03-01 plus a number of nanoseconds.
inline tFrameTimeStamp TimeAt(std::int64_t ns) {
  static const double base = EncodeDateTime(2024, 3, 1, 12, 0, 0, 0);
  tFrameTimeStamp t;
  t.datetime = base + static_cast<double>(ns / 1000000000) / 86400.0;
  t.nanoseconds = static_cast<std::int32_t>(ns % 1000000000);
  return t;
}

inline constexpr std::int64_t kMs = 1000000;
inline constexpr std::int64_t kSec = 1000000000;

struct tEndpoint {
  std::string Address;
  std::uint16_t Port = 0;
  std::uint32_t Seq = 0;     // next sequence number to send
  std::uint8_t TTL = 64;
  std::uint16_t IPID = 100;  // identification of the next segment; 0 stays 0
  std::uint16_t Window = 64240;
  std::int32_t ScaleShift = 7; // window-scale option in SYN and SYN/ACK; -1 for none
  std::uint16_t MSS = 1460;    // MSS option in SYN and SYN/ACK; 0 for none
  bool Timestamps = false;     // timestamp option on every segment
  std::uint32_t TSval = 5000;  // next timestamp value
  std::uint32_t LastTSvalSent = 0;
  std::uint32_t InterfaceID = 0;
  std::int32_t VLANId = 0;
  std::uint8_t CRCState = crcCorrect;
};

class tTestConnection {
public:
  tEndpoint Client{"10.0.0.1", 50000, 1000};
  tEndpoint Server{"10.0.0.2", 80, 5000};
  std::int64_t NowNs = 0;          // time of the next segment
  std::int64_t StepNs = kMs;       // advance after each segment
  tConversationTCPChecker &Engine;

  explicit tTestConnection(tConversationTCPChecker &E) : Engine(E) {}

  // A segment from the client (FromClient) or the server, acknowledging all the other side sent.
  tTCPSegment Make(bool FromClient, const tTCPFlagSet &Flags, std::int32_t Len = 0) {
    tEndpoint &Src = FromClient ? Client : Server;
    tEndpoint &Dst = FromClient ? Server : Client;
    tTCPSegment Seg;
    Seg.Anchor.InterfaceID = Src.InterfaceID;
    Seg.Anchor.VLANId = Src.VLANId;
    tIPAddress A, B;
    A.setValueFromString(Src.Address);
    B.setValueFromString(Dst.Address);
    Seg.Tuple.Layer4Protocol = l4TCP;
    if (A.IPVersion == 4) {
      Seg.Tuple.IPVersion = 4;
      Seg.Tuple.IPv4SocketPair.Source.IPAddress = A.IPv4Address;
      Seg.Tuple.IPv4SocketPair.Source.Port = Src.Port;
      Seg.Tuple.IPv4SocketPair.Destination.IPAddress = B.IPv4Address;
      Seg.Tuple.IPv4SocketPair.Destination.Port = Dst.Port;
      Seg.IPDetails.Flags = tEnumSet<tIPFlag, 4>{ipfDontFragment};
    } else {
      Seg.Tuple.IPVersion = 6;
      Seg.Tuple.IPv6SocketPair.Source.IPAddress = A.IPv6Address;
      Seg.Tuple.IPv6SocketPair.Source.Port = Src.Port;
      Seg.Tuple.IPv6SocketPair.Destination.IPAddress = B.IPv6Address;
      Seg.Tuple.IPv6SocketPair.Destination.Port = Dst.Port;
    }
    Seg.IPDetails.TTL = Src.TTL;
    Seg.IPDetails.Identification = A.IPVersion == 4 ? Src.IPID : 0;
    if (Src.IPID != 0) ++Src.IPID;

    tTCPSegmentValues &V = Seg.TCP;
    V.SequenceNumber = tTCPSequence(Src.Seq);
    V.AcknowledgeNumber = Flags.contains(tcpACK) ? tTCPSequence(Dst.Seq) : tTCPSequence(0u);
    V.Flags = Flags;
    V.PayloadLength = Len;
    V.NextExpectedSequenceNumber = NextSequenceAfterSegment(V.SequenceNumber,
                                                            static_cast<std::uint32_t>(Len), Flags);
    V.SourcePort = Src.Port;
    V.DestinationPort = Dst.Port;
    V.WindowSize = Src.Window;
    V.isSYNPacket = Flags.contains(tcpSYN) &&
                    (Flags - tTCPFlagSet{tcpSYN, tcpECN, tcpCWR, tcpNON}).empty();
    if (Flags.contains(tcpSYN)) {
      if (Src.MSS) {
        V.TCPOptionsSet.include(tcpMSS);
        V.MSS = Src.MSS;
      }
      if (Src.ScaleShift >= 0) {
        V.TCPOptionsSet.include(tcpScalefactor);
        V.Scalefactor.initialize(Src.ScaleShift);
      }
      V.TCPOptionsSet.include(tcpSACKPermitted);
    }
    if (Src.Timestamps) {
      V.TCPOptionsSet.include(tcpTimestamp);
      V.Timestamp.tsval = Src.TSval;
      V.Timestamp.tsecho = Dst.LastTSvalSent;
      Src.LastTSvalSent = Src.TSval;
      Src.TSval += 10;
    }
    Seg.CRCState = Src.CRCState;
    Seg.FrameTimestamp = TimeAt(NowNs);
    Seg.FrameLocation.FileIndex = 1;
    Seg.FrameLocation.FileFrameIndex = ++priv_frame;
    Seg.FrameLocation.FileOffset = 24 + 100 * priv_frame;
    NowNs += StepNs;
    Src.Seq = V.NextExpectedSequenceNumber.Value;
    return Seg;
  }

  void Feed(const tTCPSegment &Seg) { Engine.AddSegment(Seg); }
  tTCPSegment Send(bool FromClient, const tTCPFlagSet &Flags, std::int32_t Len = 0) {
    tTCPSegment Seg = Make(FromClient, Flags, Len);
    Feed(Seg);
    return Seg;
  }

  void Handshake() {
    Send(true, kSYN);
    Send(false, kSYNACK);
    Send(true, kACK);
  }
  // Client FIN first, each FIN acknowledged by a pure ACK.
  void Teardown() {
    Send(true, kFINACK);
    Send(false, kACK);
    Send(false, kFINACK);
    Send(true, kACK);
  }

private:
  std::int64_t priv_frame = 0;
};

// The state columns of a connection by their header names.
class tStateColumns {
public:
  explicit tStateColumns(const tTCPBasicConversationState &S) : priv_Line(S.toCSV(";")) {
    const std::vector<std::string> names = Split(ConversationStateCSVHeader(";"));
    const std::vector<std::string> values = Split(priv_Line);
    for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) priv_Col[names[i]] = values[i];
  }
  const std::string &Line() const { return priv_Line; }
  std::string operator[](const std::string &Name) const {
    const auto it = priv_Col.find(Name);
    return it == priv_Col.end() ? "<no column " + Name + ">" : it->second;
  }

private:
  static std::vector<std::string> Split(const std::string &s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
      if (c == ';') {
        out.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    out.push_back(cur);
    return out;
  }
  std::string priv_Line;
  std::map<std::string, std::string> priv_Col;
};

} // namespace tcptest
