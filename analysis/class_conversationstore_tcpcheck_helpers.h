// Helpers of the segment state machine of tConversationTCPChecker that more than one of its rule
// files uses (class_conversationstore_tcpcheck_*.cpp): how a segment is told apart (pure SYN or
// SYN/ACK, addresses, duplicates), the SYN option and handshake values and the check for packets
// after a reset. Only the engine's own files include it.
#pragma once

#include "analysis/class_conversationstore_tcpcheck.h"
#include "base/definition_tcp_symptoms.h"

#include <cstdint>

namespace tcpcheck {

// Flags that accompany SYN and SYN/ACK in ECN negotiation; they do not change what kind of
// handshake segment a segment is.
inline const tTCPFlagSet kECNFlags{tcpECN, tcpCWR, tcpNON};
inline const tTCPFlagSet kSYNOnly{tcpSYN};
inline const tTCPFlagSet kSYNACK{tcpSYN, tcpACK};

inline bool IsPureSYN(const tTCPFlagSet &Flags) { return (Flags - kECNFlags) == kSYNOnly; }
inline bool IsPureSYNACK(const tTCPFlagSet &Flags) { return (Flags - kECNFlags) == kSYNACK; }

// The segment's source and destination in the address family of Version.
inline void SegmentAddresses(const t5Tuple &Tuple, std::uint8_t Version, tIPAddress &Source,
                             tIPAddress &Destination) {
  if (Version == 4) {
    Source.initialize(Tuple.IPv4SocketPair.Source.IPAddress);
    Destination.initialize(Tuple.IPv4SocketPair.Destination.IPAddress);
  } else if (Version == 6) {
    Source.initialize(Tuple.IPv6SocketPair.Source.IPAddress);
    Destination.initialize(Tuple.IPv6SocketPair.Destination.IPAddress);
  } else {
    Source.initialize();
    Destination.initialize();
  }
}

// Whole seconds between two frame times (absolute).
inline std::int64_t WholeSecondsBetween(const tFrameTimeStamp &A, const tFrameTimeStamp &B) {
  const std::int64_t a = DateTimeToMilliSeconds(A.datetime);
  const std::int64_t b = DateTimeToMilliSeconds(B.datetime);
  return (a >= b ? a - b : b - a) / 1000;
}

// Microseconds between two frame times, whichever came first.
inline std::int64_t AbsMicroSecondsBetween(const tFrameTimeStamp &A, const tFrameTimeStamp &B) {
  return A >= B ? MicroSecondsDelta(A, B) : MicroSecondsDelta(B, A);
}

inline void Add(tTCPBasicConversationState &S, tTCPSymptom Symptom) { S.Symptoms.include(Symptom); }

// The stored earlier segment of the same side (time, identification, TTL, sequence) is this
// segment seen again: same sequence, and the same IP identification, or (without one) another
// TTL or a capture within 20 microseconds.
inline bool IsDuplicate(const tTCPSegment &Seg, const tFrameTimeStamp &T0, std::uint16_t Id0,
                        std::uint8_t TTL0, const tTCPSequence &Seq0) {
  if (Seg.TCP.SequenceNumber != Seq0) return false;
  if (Seg.IPDetails.Identification > 0) return Seg.IPDetails.Identification == Id0;
  if (Seg.IPDetails.TTL != TTL0) return true;
  return AbsMicroSecondsBetween(T0, Seg.FrameTimestamp) < 20;
}

// A duplicate with the side's own TTL was copied by the capture; with another TTL it came
// through the network twice.
inline void ClassifyDuplicate(tTCPBasicConversationState &S, const tTCPSegment &Seg, std::uint8_t RefTTL) {
  Add(S, Seg.IPDetails.TTL == RefTTL ? tsFrameDuplicate : tsRoutingDuplicate);
}

inline void SetClientWindow(tTCPBasicConversationState &S, const tTCPSegment &Seg) {
  S.ClientWindow.initialize(Seg.TCP.Scalefactor, Seg.TCP.SequenceNumber, Seg.TCP.WindowSize);
}
inline void SetServerWindow(tTCPBasicConversationState &S, const tTCPSegment &Seg) {
  S.ServerWindow.initialize(Seg.TCP.Scalefactor, Seg.TCP.SequenceNumber, Seg.TCP.WindowSize);
}

// The MSS and window-scale options of one side's SYN (or SYN/ACK): Own is that side's MSS field,
// Other the other side's; the symptoms are the side's own.
struct tSYNOptionSymptoms {
  tTCPSymptom NoMSS, MSSTooLow, UsesMinMSS, NoScale;
};

inline void EvaluateSYNOptions(tTCPBasicConversationState &S, const tTCPSegment &Seg, std::uint16_t &Own,
                               std::uint16_t Other, const tSYNOptionSymptoms &Symptoms) {
  const auto &O = Seg.TCP.TCPOptionsSet;
  // Options cut short by the capture: an option that is missing may just not have been captured.
  const bool cut = O.contains(tcpOptionsTruncated);
  if (!O.contains(tcpMSS)) {
    if (!cut) Add(S, Symptoms.NoMSS);
  } else {
    const std::uint16_t MSS = Seg.TCP.MSS;
    Own = MSS;
    if (Other > 0) S.CommonMSS = MSS < Other ? MSS : Other;
    // The family is the connection's, for both sides.
    if ((MSS < 1220 && S.ClientIPAddress.IPVersion == 6) || MSS < 536)
      Add(S, Symptoms.MSSTooLow);
    else if (MSS == 536)
      Add(S, Symptoms.UsesMinMSS);
  }
  if (!O.contains(tcpScalefactor) && !cut) Add(S, Symptoms.NoScale);
}

inline void EvaluateClientSYNOptions(tTCPBasicConversationState &S, const tTCPSegment &Seg) {
  EvaluateSYNOptions(S, Seg, S.ClientMSS, S.ServerMSS,
                     {tsNoClientMSSOption, tsClientMSSTooLow, tsClientUsesMinMSS, tsNoClientScaleOption});
}

inline void EvaluateServerSYNOptions(tTCPBasicConversationState &S, const tTCPSegment &Seg) {
  EvaluateSYNOptions(S, Seg, S.ServerMSS, S.ClientMSS,
                     {tsNoServerMSSOption, tsServerMSSTooLow, tsServerUsesMinMSS, tsNoServerScaleOption});
  if (S.ServerWindow.CurrentSize == 0) Add(S, tsZeroWindowOnSYNACK);
}

// The time from Start to End in nanoseconds; not measured (0) when End comes before Start: the
// capture's times ran backwards between the two frames, and a negative time is no duration.
inline std::int64_t ElapsedNs(const tFrameTimeStamp &End, const tFrameTimeStamp &Start) {
  return NanoSecondsBetween(Start, End) < 0 ? 0 : NanoSecondsDelta(End, Start);
}

// Handshake round-trip time from the SYN to the third packet; unknown (0) when no SYN was seen.
inline void SetInitialRTT(tTCPBasicConversationState &S) {
  if (S.SynTimestamp.datetime > 0) S.InitialRTTns = ElapsedNs(S.HandshakeThirdTime, S.SynTimestamp);
}

// A SYN with a sequence number of 0, or with an acknowledgement number.
inline void MarkSYNNumbers(tTCPBasicConversationState &S, const tTCPSegmentValues &V) {
  if (V.SequenceNumber == 0u) Add(S, tsZeroISN);
  if (V.AcknowledgeNumber > 0u) Add(S, tsSYNwithNonZeroACKNo);
}

// The client segment T with identification IPID completes the handshake (an acknowledgement or
// a FIN); TotalPackets does not count it yet.
inline void CompleteHandshake(tTCPBasicConversationState &S, const tFrameTimeStamp &T, std::uint16_t IPID) {
  S.Handshake = hsComplete;
  S.HandshakePackets = static_cast<std::uint8_t>(S.TotalPackets + 1);
  if (S.TotalPackets + 1 - (S.ClientDiscardedPackets + S.ServerDiscardedPackets) > 3) Add(S, tsCumbersomeHandshake);
  S.HandshakeThirdTime = T;
  if (S.SynAckTimestamp.datetime > 0) S.CaptureToClientns = ElapsedNs(S.HandshakeThirdTime, S.SynAckTimestamp);
  S.AckIPID = IPID;
  S.AckTimestamp = T;
}

// Packets that still arrive after a reset: from the resetting side itself, or from the other
// side later than its distance from the capture point allows.
inline void PacketsAfterResetCheck(tTCPBasicConversationState &S, const tTCPSegment &Seg, bool C) {
  if (S.Reset == rsNone) return;
  const bool own = (C && S.Reset == rsClient) || (!C && S.Reset == rsServer) || S.Reset == rsBoth;
  if (Seg.TCP.isSYNPacket) return;
  if (own) {
    Add(S, tsPacketsAfterReset);
    return;
  }
  const std::int64_t D = C ? S.CaptureToClientns : S.CaptureToServerns;
  const std::int64_t limit = D + D / 20;
  if (S.Reset == rsClient && NanoSecondsDelta(Seg.FrameTimestamp, S.ClientRSTTimestamp) > limit)
    Add(S, tsServerPacketsAfterRST);
  if (S.Reset == rsServer && NanoSecondsDelta(Seg.FrameTimestamp, S.ServerRSTTimestamp) > limit)
    Add(S, tsClientPacketsAfterRST);
}

} // namespace tcpcheck
