#include "analysis/class_conversationstore_tcpcheck.h"

#include "analysis/class_extendedsymptoms.h"
#include "analysis/class_retransmissions.h"

#include "base/base_exceptions.h"
#include "base/class_logging.h"
#include "base/class_rawframe.h"
#include "base/definition_tcp_symptoms.h"
#include "parser/common_parse_helpers.h"
#include "segment/segment_decoding.h"

#include <algorithm>
#include <bit>
#include <exception>
#include <string>
#include <thread>

// ---------------------------------------------------------------------------------------------
// Helpers of the state machine.

namespace {

// Flags that accompany SYN and SYN/ACK in ECN negotiation; they do not change what kind of
// handshake segment a segment is.
const tTCPFlagSet kECNFlags{tcpECN, tcpCWR, tcpNON};
const tTCPFlagSet kSYNOnly{tcpSYN};
const tTCPFlagSet kSYNACK{tcpSYN, tcpACK};

bool IsPureSYN(const tTCPFlagSet &Flags) { return (Flags - kECNFlags) == kSYNOnly; }
bool IsPureSYNACK(const tTCPFlagSet &Flags) { return (Flags - kECNFlags) == kSYNACK; }

// The segment's source and destination in the address family of Version.
void SegmentAddresses(const t5Tuple &Tuple, std::uint8_t Version, tIPAddress &Source,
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

// The side a new state takes as client is the sender of the segment (true) or its receiver.
bool NewStateClientIsSource(const tTCPSegmentValues &V) {
  if (IsPureSYN(V.Flags)) return true;
  if (IsPureSYNACK(V.Flags)) return false;
  if (V.Flags.contains(tcpFIN) || V.Flags.contains(tcpRST)) return true;
  return GuessClientSideByPorts(V.SourcePort, V.DestinationPort) != 2;
}

std::int32_t NewStateClientPort(const tTCPSegmentValues &V) {
  return NewStateClientIsSource(V) ? V.SourcePort : V.DestinationPort;
}

// Whole seconds between two frame times (absolute).
std::int64_t WholeSecondsBetween(const tFrameTimeStamp &A, const tFrameTimeStamp &B) {
  const std::int64_t a = DateTimeToMilliSeconds(A.datetime);
  const std::int64_t b = DateTimeToMilliSeconds(B.datetime);
  return (a >= b ? a - b : b - a) / 1000;
}

// Microseconds between two frame times, whichever came first.
std::int64_t AbsMicroSecondsBetween(const tFrameTimeStamp &A, const tFrameTimeStamp &B) {
  return A >= B ? MicroSecondsDelta(A, B) : MicroSecondsDelta(B, A);
}

inline void Add(tTCPBasicConversationState &S, tTCPSymptom Symptom) { S.Symptoms.include(Symptom); }

// The stored earlier segment of the same side (time, identification, TTL, sequence) is this
// segment seen again: same sequence, and the same IP identification, or (without one) another
// TTL or a capture within 20 microseconds.
bool IsDuplicate(const tTCPSegment &Seg, const tFrameTimeStamp &T0, std::uint16_t Id0,
                 std::uint8_t TTL0, const tTCPSequence &Seq0) {
  if (Seg.TCP.SequenceNumber != Seq0) return false;
  if (Seg.IPDetails.Identification > 0) return Seg.IPDetails.Identification == Id0;
  if (Seg.IPDetails.TTL != TTL0) return true;
  return AbsMicroSecondsBetween(T0, Seg.FrameTimestamp) < 20;
}

// A duplicate with the side's own TTL was copied by the capture; with another TTL it came
// through the network twice.
void ClassifyDuplicate(tTCPBasicConversationState &S, const tTCPSegment &Seg, std::uint8_t RefTTL) {
  Add(S, Seg.IPDetails.TTL == RefTTL ? tsFrameDuplicate : tsRoutingDuplicate);
}

// The new incarnation reuses the sockets of S sooner than a finished connection should be.
bool PrematureReuse(const tTCPBasicConversationState &S, const tFrameTimeStamp &T) {
  if (S.Reset == rsNone) return WholeSecondsBetween(T, S.SynTimestamp) < 120;
  if (S.Reset == rsClient) return NanoSecondsDelta(T, S.ClientRSTTimestamp) < 2 * S.InitialRTTns;
  return NanoSecondsDelta(T, S.ServerRSTTimestamp) < 2 * S.InitialRTTns;
}

void SetClientWindow(tTCPBasicConversationState &S, const tTCPSegment &Seg) {
  S.ClientWindow.initialize(Seg.TCP.Scalefactor, Seg.TCP.SequenceNumber, Seg.TCP.WindowSize);
}
void SetServerWindow(tTCPBasicConversationState &S, const tTCPSegment &Seg) {
  S.ServerWindow.initialize(Seg.TCP.Scalefactor, Seg.TCP.SequenceNumber, Seg.TCP.WindowSize);
}

// The MSS and window-scale options of one side's SYN (or SYN/ACK): Own is that side's MSS field,
// Other the other side's; the symptoms are the side's own.
struct tSYNOptionSymptoms {
  tTCPSymptom NoMSS, MSSTooLow, UsesMinMSS, NoScale;
};

void EvaluateSYNOptions(tTCPBasicConversationState &S, const tTCPSegment &Seg, std::uint16_t &Own,
                        std::uint16_t Other, const tSYNOptionSymptoms &Symptoms) {
  const auto &O = Seg.TCP.TCPOptionsSet;
  if (!O.contains(tcpMSS)) {
    Add(S, Symptoms.NoMSS);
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
  if (!O.contains(tcpScalefactor)) Add(S, Symptoms.NoScale);
}

void EvaluateClientSYNOptions(tTCPBasicConversationState &S, const tTCPSegment &Seg) {
  EvaluateSYNOptions(S, Seg, S.ClientMSS, S.ServerMSS,
                     {tsNoClientMSSOption, tsClientMSSTooLow, tsClientUsesMinMSS, tsNoClientScaleOption});
}

void EvaluateServerSYNOptions(tTCPBasicConversationState &S, const tTCPSegment &Seg) {
  EvaluateSYNOptions(S, Seg, S.ServerMSS, S.ClientMSS,
                     {tsNoServerMSSOption, tsServerMSSTooLow, tsServerUsesMinMSS, tsNoServerScaleOption});
  if (S.ServerWindow.CurrentSize == 0) Add(S, tsZeroWindowOnSYNACK);
}

// Handshake round-trip time from the SYN to the third packet; unknown (0) when no SYN was seen.
void SetInitialRTT(tTCPBasicConversationState &S) {
  if (S.SynTimestamp.datetime > 0) S.InitialRTTns = NanoSecondsDelta(S.HandshakeThirdTime, S.SynTimestamp);
}

// A SYN with a sequence number of 0, or with an acknowledgement number.
void MarkSYNNumbers(tTCPBasicConversationState &S, const tTCPSegmentValues &V) {
  if (V.SequenceNumber == 0u) Add(S, tsZeroISN);
  if (V.AcknowledgeNumber > 0u) Add(S, tsSYNwithNonZeroACKNo);
}

// A repeated SYN or SYN/ACK with other options than the first: their union is kept.
void MergeSYNOptions(tTCPOptionSet &Options, const tTCPOptionSet &Repeated, tTCPBasicConversationState &S,
                     tTCPSymptom Symptom) {
  if (Repeated == Options) return;
  Options |= Repeated;
  Add(S, Symptom);
}

// The server's SYN/ACK: its ISN, time and identification, and the capture point's distance to
// the server when the SYN was seen.
void TakeSYNACK(tTCPBasicConversationState &S, const tTCPSegment &Seg) {
  S.SYNACKSequenceNo = Seg.TCP.SequenceNumber;
  S.SynAckTimestamp = Seg.FrameTimestamp;
  if (S.SynTimestamp.datetime > 0) S.CaptureToServerns = NanoSecondsDelta(S.SynAckTimestamp, S.SynTimestamp);
  S.SynAckIPID = Seg.IPDetails.Identification;
}

// The client segment T with identification IPID completes the handshake (an acknowledgement or
// a FIN); TotalPackets does not count it yet.
void CompleteHandshake(tTCPBasicConversationState &S, const tFrameTimeStamp &T, std::uint16_t IPID) {
  S.Handshake = hsComplete;
  S.HandshakePackets = static_cast<std::uint8_t>(S.TotalPackets + 1);
  if (S.TotalPackets + 1 - (S.ClientDiscardedPackets + S.ServerDiscardedPackets) > 3) Add(S, tsCumbersomeHandshake);
  S.HandshakeThirdTime = T;
  if (S.SynAckTimestamp.datetime > 0) S.CaptureToClientns = NanoSecondsDelta(S.HandshakeThirdTime, S.SynAckTimestamp);
  S.AckIPID = IPID;
  S.AckTimestamp = T;
}

void MarkClientCRC(tTCPBasicConversationState &S, std::uint8_t CRC) {
  if (CRC == crcUnverified) S.ClientCRCUnknown = 1;
  else if (CRC == crcWrong) S.ClientCRCErrors = 1;
}
void MarkServerCRC(tTCPBasicConversationState &S, std::uint8_t CRC) {
  if (CRC == crcUnverified) S.ServerCRCUnknown = 1;
  else if (CRC == crcWrong) S.ServerCRCErrors = 1;
}

// What the first segment of each side sets: counts, checksum verdict, sequence and
// acknowledgement numbers, TTL, time, identification and payload.
void FirstClientSegment(tTCPBasicConversationState &S, const tTCPSegment &Seg) {
  const tTCPSegmentValues &V = Seg.TCP;
  S.ClientPackets = 1;
  if (V.PayloadLength > 0) S.ClientPayloadSegments = 1;
  MarkClientCRC(S, Seg.CRCState);
  S.LastSeenClientSeq = V.SequenceNumber;
  S.NextExpectedClientSeq = V.NextExpectedSequenceNumber;
  S.HighestClientNextSeq = V.NextExpectedSequenceNumber.Value;
  S.LastSeenClientAck = V.AcknowledgeNumber;
  S.ClientTTL = Seg.IPDetails.TTL;
  S.LastClientTimestamp = Seg.FrameTimestamp;
  if (Seg.IPDetails.Identification == 0) S.ClientIPIDZeroCount = 1;
  S.LastClientIPID = Seg.IPDetails.Identification;
  S.ClientPayloadBytes = V.PayloadLength;
}
void FirstServerSegment(tTCPBasicConversationState &S, const tTCPSegment &Seg) {
  const tTCPSegmentValues &V = Seg.TCP;
  S.ServerPackets = 1;
  if (V.PayloadLength > 0) S.ServerPayloadSegments = 1;
  MarkServerCRC(S, Seg.CRCState);
  S.LastSeenServerSeq = V.SequenceNumber;
  S.NextExpectedServerSeq = V.NextExpectedSequenceNumber;
  S.HighestServerNextSeq = V.NextExpectedSequenceNumber.Value;
  S.LastSeenServerAck = V.AcknowledgeNumber;
  S.ServerTTL = Seg.IPDetails.TTL;
  S.LastServerTimestamp = Seg.FrameTimestamp;
  if (Seg.IPDetails.Identification == 0) S.ServerIPIDZeroCount = 1;
  S.LastServerIPID = Seg.IPDetails.Identification;
  S.ServerPayloadBytes = V.PayloadLength;
}

bool NoPayloadYet(const tTCPBasicConversationState &S) {
  return S.ClientPayloadBytes == 0 && S.ServerPayloadBytes == 0;
}

// The teardown fields of one side, for the FIN rules, which treat both sides alike.
struct tFINSide {
  tTCPTeardownState &Teardown;
  tTCPSequence &ACKforFIN, &FINSequenceNo, &LastSeenSeq, &LastSeenAck;
  const tTCPSequence &NextExpectedSeq;
  const std::uint32_t &HighestNextSeq;
  const std::int32_t &Packets;
  tFrameTimeStamp &FINTimestamp;
  std::uint16_t &FINIPID;
  const std::uint8_t &TTL;
  std::int32_t &DiscardedPackets;
  tTCPSymptom FINRetransmitSymptom;
};

tFINSide ClientFIN(tTCPBasicConversationState &S) {
  return {S.TeardownClient,    S.ACKforClientFIN,       S.ClientFINSequenceNo,  S.LastSeenClientSeq,
          S.LastSeenClientAck, S.NextExpectedClientSeq, S.HighestClientNextSeq, S.ClientPackets,
          S.ClientFINTimestamp, S.ClientFINIPID,        S.ClientTTL,            S.ClientDiscardedPackets,
          tsClientFINRetransmit};
}

tFINSide ServerFIN(tTCPBasicConversationState &S) {
  return {S.TeardownServer,    S.ACKforServerFIN,       S.ServerFINSequenceNo,  S.LastSeenServerSeq,
          S.LastSeenServerAck, S.NextExpectedServerSeq, S.HighestServerNextSeq, S.ServerPackets,
          S.ServerFINTimestamp, S.ServerFINIPID,        S.ServerTTL,            S.ServerDiscardedPackets,
          tsServerFINRetransmit};
}

// Whether a side's first FIN lies where the side's data ends. The FIN's own sequence number
// follows the segment's data; the FIN is in place when its segment starts at or before the highest
// next sequence the side has sent and its FIN lies at or beyond it: no sent data lies after the
// FIN, and no data between what was sent and the FIN went unseen. A retransmission moves the next
// expected sequence back to the end of the data it repeats, so that cannot be the reference: the
// sender's FIN comes at the end of everything it sent. A side without a packet yet has no highest
// sequence; its FIN is compared with its next expected sequence.
bool FINInPlace(const tFINSide &Side, const tTCPSegmentValues &V) {
  if (Side.Packets == 0) return Side.NextExpectedSeq == V.SequenceNumber;
  const std::uint32_t start = V.SequenceNumber.Value;
  const std::uint32_t fin = start + static_cast<std::uint32_t>(V.PayloadLength);
  return !SequenceAfter(start, Side.HighestNextSeq) && !SequenceAfter(Side.HighestNextSeq, fin);
}

// A FIN of one side: the first one starts the side's teardown; a repeated one is a duplicate or
// a retransmission. A repeat earlier than OutOfOrderReference (the SYN's time for the client,
// the first FIN's time for the server) arrived out of order.
void FINTeardown(tTCPBasicConversationState &S, const tTCPSegment &Seg, const tFINSide &Side,
                 const tFrameTimeStamp &OutOfOrderReference) {
  const tTCPSegmentValues &V = Seg.TCP;
  const tFrameTimeStamp &T = Seg.FrameTimestamp;
  const std::uint16_t IPID = Seg.IPDetails.Identification;
  switch (Side.Teardown) {
  case tdNone:
    Side.Teardown = tdFINSeen;
    Side.ACKforFIN = V.NextExpectedSequenceNumber;
    Side.FINSequenceNo = V.SequenceNumber;
    Side.FINTimestamp = T;
    Side.FINIPID = IPID;
    Side.LastSeenSeq = V.SequenceNumber;
    Side.LastSeenAck = V.AcknowledgeNumber;
    if (!FINInPlace(Side, V)) Add(S, tsFINSeqNoWrong);
    break;
  case tdFINSeen:
  case tdFINACked:
    if (Side.Teardown == tdFINSeen && T < OutOfOrderReference) Add(S, tsFrameOutOfOrder);
    if (IsDuplicate(Seg, Side.FINTimestamp, Side.FINIPID, Side.TTL, Side.LastSeenSeq)) {
      ClassifyDuplicate(S, Seg, Side.TTL);
      Side.DiscardedPackets += 1;
    } else {
      if (Side.Teardown == tdFINACked) Add(S, tsSpuriousPacket);
      Add(S, Side.FINRetransmitSymptom);
      Side.FINTimestamp = T;
      Side.FINIPID = IPID;
    }
    break;
  }
}

// Packets that still arrive after a reset: from the resetting side itself, or from the other
// side later than its distance from the capture point allows.
void PacketsAfterResetCheck(tTCPBasicConversationState &S, const tTCPSegment &Seg, bool C) {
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

// The per-direction accounting that ends every segment which did not start a new incarnation.
// The client and server sides differ only in the fields they touch.
struct tSideFields {
  std::int32_t &Packets, &PayloadSegments, &CRCUnknown, &CRCErrors, &IPIDIncrements,
      &IPIDZeroCount, &ZeroWindowCount, &SequenceMatch, &SequenceGap;
  std::uint16_t &LastIPID;
  std::uint8_t &TTL;
  tTCPSequence &NextExpectedSeq;
  std::uint32_t &HighestNextSeq;
  tTCPTimeStampOption &LastTimestampValue, &OtherLastTimestampValue;
  std::int64_t &LastTimestampRTT, &PayloadBytes;
  tFrameTimeStamp &LastTimestamp;
  tTCPWindow &OwnWindow;
  const tTCPWindow &ReceiverWindow;
  tTCPSymptom ZeroWindowSymptom, MultiTTLSymptom;
};

tSideFields ClientSide(tTCPBasicConversationState &S) {
  return {S.ClientPackets,        S.ClientPayloadSegments, S.ClientCRCUnknown,
          S.ClientCRCErrors,      S.ClientIPIDIncrements,  S.ClientIPIDZeroCount,
          S.ClientZeroWindowCount, S.ClientSequenceMatch,  S.ClientSequenceGap,
          S.LastClientIPID,       S.ClientTTL,             S.NextExpectedClientSeq,
          S.HighestClientNextSeq,
          S.LastClientTimestampValue, S.LastServerTimestampValue, S.LastClientTimestampRTT,
          S.ClientPayloadBytes,   S.LastClientTimestamp,   S.ClientWindow,
          S.ServerWindow,         tsZeroClientWindow,      tsMultiClientTTL};
}

tSideFields ServerSide(tTCPBasicConversationState &S) {
  return {S.ServerPackets,        S.ServerPayloadSegments, S.ServerCRCUnknown,
          S.ServerCRCErrors,      S.ServerIPIDIncrements,  S.ServerIPIDZeroCount,
          S.ServerZeroWindowCount, S.ServerSequenceMatch,  S.ServerSequenceGap,
          S.LastServerIPID,       S.ServerTTL,             S.NextExpectedServerSeq,
          S.HighestServerNextSeq,
          S.LastServerTimestampValue, S.LastClientTimestampValue, S.LastServerTimestampRTT,
          S.ServerPayloadBytes,   S.LastServerTimestamp,   S.ServerWindow,
          S.ClientWindow,         tsZeroServerWindow,      tsMultiServerTTL};
}

void Accounting(tTCPBasicConversationState &S, const tTCPSegment &Seg, bool C) {
  const tSideFields F = C ? ClientSide(S) : ServerSide(S);
  const tTCPSegmentValues &V = Seg.TCP;
  const std::uint16_t IPID = Seg.IPDetails.Identification;
  const std::uint8_t TTL = Seg.IPDetails.TTL;
  const bool isRST = V.Flags.contains(tcpRST);

  F.Packets += 1;
  if (V.PayloadLength > 0) F.PayloadSegments += 1;
  if (Seg.CRCState == crcUnverified) F.CRCUnknown += 1;
  else if (Seg.CRCState == crcWrong) F.CRCErrors += 1;

  if (F.LastIPID > 0 && IPID > F.LastIPID) F.IPIDIncrements += 1;
  if (IPID == 0) F.IPIDZeroCount += 1;
  if (V.WindowSize == 0 && !isRST) {
    Add(S, F.ZeroWindowSymptom);
    F.ZeroWindowCount += 1;
  }
  F.LastIPID = IPID;
  if (F.TTL == 0)
    F.TTL = TTL;
  else if (TTL != F.TTL)
    Add(S, F.MultiTTLSymptom);

  // Sequence continuity.
  if (V.SequenceNumber.Value == F.NextExpectedSeq.Value || F.Packets == 1) {
    if (V.SequenceNumber == 0u) {
      if (isRST) F.SequenceGap += 1;
      else F.SequenceMatch += 1;
    } else {
      F.SequenceMatch += 1;
      if (V.TCPOptionsSet.contains(tcpTimestamp)) {
        if (F.LastTimestampValue.tsval > 0)
          F.LastTimestampRTT = static_cast<std::int64_t>(
              static_cast<std::uint32_t>(F.LastTimestampValue.tsval - V.Timestamp.tsval));
        F.LastTimestampValue = V.Timestamp;
        if (S.Handshake != hsComplete && F.OtherLastTimestampValue.tsval > 0 &&
            F.OtherLastTimestampValue.tsval != F.LastTimestampValue.tsecho)
          Add(S, tsTimestampValueMismatch);
      } else if (F.LastTimestampValue.tsval > 0 && !isRST) {
        Add(S, tsTimestampValueMissing);
      }
    }
  } else {
    F.SequenceGap += 1;
  }

  // Next expected sequence: forward within the receiver's window, or back for a retransmission.
  // The window's end L is the first sequence number the receiver did not offer: a segment may
  // fill the window exactly (a sender held back by the receiver sends just what was offered).
  const tTCPSequence &NEXT = V.NextExpectedSequenceNumber;
  if (NEXT.Value != F.NextExpectedSeq.Value) {
    const tTCPSequence L = V.SequenceNumber + static_cast<std::uint32_t>(F.ReceiverWindow.CurrentSize);
    if (NEXT.Value > F.NextExpectedSeq.Value &&
        (F.NextExpectedSeq.Value == 0 || NEXT.Value <= L.Value))
      F.NextExpectedSeq = NEXT;
    else if (F.NextExpectedSeq.Value > 0 && NEXT <= L)
      F.NextExpectedSeq = NEXT;
  }
  // The highest next sequence sent. A reset's sequence number says nothing about the data sent,
  // and a SYN's starts a sequence space (a side's first packet and a restart by a SYN set it); a
  // segment further beyond it than the receiver's window (at least the largest unscaled window,
  // for a receiver not seen) allows was never sent in this sequence space.
  if (F.Packets == 1) {
    F.HighestNextSeq = NEXT.Value;
  } else if (!isRST && !V.Flags.contains(tcpSYN) && SequenceAfter(NEXT.Value, F.HighestNextSeq)) {
    const std::uint32_t reach = std::max<std::uint32_t>(static_cast<std::uint32_t>(F.ReceiverWindow.CurrentSize), 65535u);
    if (NEXT.Value - F.HighestNextSeq <= reach) F.HighestNextSeq = NEXT.Value;
  }

  F.PayloadBytes += V.PayloadLength;
  F.LastTimestamp = Seg.FrameTimestamp;
  F.OwnWindow.UpdateWindow(V.SequenceNumber, V.WindowSize);
  S.MostRecentFromClient = C;

  if (V.TCPOptionsSet.contains(tcpSACK)) Add(S, tsSACKEdgesSeen);
  if (V.UrgentPointer != 0 && !V.Flags.contains(tcpURG)) Add(S, tsUrgentPointerWithoutFlag);
  if (S.CommonMSS > 0 && V.PayloadLength > S.CommonMSS) Add(S, tsSegmentExceedsMSS);
}

// Where the capture point lies: checksum errors of one side point at a capture on that host
// (checksum offloading); otherwise the interfaces of the two directions tell a SPAN port from a
// full-duplex tap.
// Whether the segment comes from the client of S, whose client port is ClientPort.
bool SegmentFromClient(const tTCPBasicConversationState &S, const tTCPSegment &Seg, std::int32_t ClientPort) {
  tIPAddress Source, Destination;
  SegmentAddresses(Seg.Tuple, S.ClientIPAddress.IPVersion, Source, Destination);
  return FromClient(Source, Destination, S.ClientIPAddress, Seg.TCP.SourcePort, ClientPort);
}

// C: the segment comes from the client.
void UpdateLocation(tTCPBasicConversationState &S, const tTCPSegment &Seg, bool C) {
  // More than 90% of the verifiable checksums wrong: 100 * errors > 90 * verifiable, in integers
  // (the quotient of two counts below 2^31 is never within rounding distance of 90 without being
  // 90, so this decides as the division in floating point would).
  const std::int64_t clientVerifiable = std::int64_t{S.ClientPackets} - S.ClientCRCUnknown;
  if (clientVerifiable > 0 && std::int64_t{S.ClientCRCErrors} * 100 > clientVerifiable * 90)
    S.Location = slClientLocal;
  const std::int64_t serverVerifiable = std::int64_t{S.ServerPackets} - S.ServerCRCUnknown;
  if (serverVerifiable > 0 && std::int64_t{S.ServerCRCErrors} * 100 > serverVerifiable * 90)
    S.Location = slServerLocal;
  if (S.Location != slUnknown && S.Location != slSPAN) return;

  S.Location = slSPAN;
  const auto interfaceID = static_cast<std::int32_t>(Seg.Anchor.InterfaceID);
  std::int32_t &last = C ? S.LastClientInterfaceID : S.LastServerInterfaceID;
  if (last == -1)
    last = interfaceID;
  else if (last != interfaceID)
    Add(S, tsDuplicateInterface);
  if (S.LastClientInterfaceID > -1 && S.LastServerInterfaceID > -1 &&
      S.LastClientInterfaceID != S.LastServerInterfaceID)
    S.Location = slFDXTAP;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Engine.

tConversationTCPChecker::tConversationTCPChecker(const tAnalysisOptions &Options)
    : priv_OwnFlowManager(std::make_unique<tTCPConversationManager>()), priv_Options(Options) {
  priv_TCPFlowManager = priv_OwnFlowManager.get();
  priv_ExternalFlowManager = false;
  TakeOptions();
}

tConversationTCPChecker::tConversationTCPChecker(tTCPConversationManager *FlowManager, const tAnalysisOptions &Options)
    : priv_Options(Options) {
  SEG_ASSERT(FlowManager != nullptr,
             "Error: FlowManager not assigned (tConversationTCPChecker.create)");
  priv_TCPFlowManager = FlowManager;
  priv_ExternalFlowManager = true;
  TakeOptions();
}

void tConversationTCPChecker::TakeOptions() {
  if (priv_Options.ExtendedSymptoms) priv_Extended = std::make_unique<tExtendedSymptoms>();
  if (priv_Options.Retransmissions) priv_Retransmissions = std::make_unique<tRetransmissions>();
}

tConversationTCPChecker::~tConversationTCPChecker() {
  // An engine that is released without finalisation (a run that ended with an error) must not
  // raise from its destructor; the check is only logged.
  if (!priv_Pass1Finalized)
    SEG_LOG_WARNING("Warning: analysis was never finalized (tConversationTCPChecker.Destroy)");
}

std::int32_t tConversationTCPChecker::FlowCount() const {
  return priv_TCPFlowManager->TotalFlowCount();
}

tTCPFlow *tConversationTCPChecker::GetFlowByAbsoluteIndex(std::int32_t Index) const {
  return priv_TCPFlowManager->GetFlowByAbsoluteIndex(Index);
}

void tConversationTCPChecker::PrepareNextPass() {
  if (priv_LastFlow != nullptr) priv_laststate = priv_LastFlow->BasicState();
  priv_LastFlow = nullptr;
  if (priv_currentpass == 1) {
    FinalizeAllStates();
    priv_Pass1Finalized = true;
  }
  ++priv_currentpass;
  SEG_LOG_VERBOSE("Current pass: " + std::to_string(priv_currentpass));
}

void tConversationTCPChecker::AddFrame(const tRawFrame &Frame) {
  SEG_ASSERT(priv_currentpass >= 1, "Invalid pass count (tConversationTCPChecker.AddFrame)");
  priv_FrameSegments.clear();
  DecodeSegments(Frame, priv_FrameSegments);
  for (const tTCPSegment &Seg : priv_FrameSegments) AddSegment(Seg);
}

void tConversationTCPChecker::AddFrame(const tParseMaster &Master,
                                       const tFileFrameLocation &FrameLocation) {
  SEG_ASSERT(priv_currentpass >= 1, "Invalid pass count (tConversationTCPChecker.AddFrame)");
  priv_FrameSegments.clear();
  DecodeSegments(Master, FrameLocation, priv_FrameSegments);
  for (const tTCPSegment &Seg : priv_FrameSegments) AddSegment(Seg);
}

void tConversationTCPChecker::Prefetch(const tTCPSegment &Seg) const {
  if (Seg.HasLookup && priv_currentpass == 1) priv_TCPFlowManager->Prefetch(Seg.Lookup);
}

void tConversationTCPChecker::PrefetchList(const tTCPSegment &Seg) const {
  if (Seg.HasLookup && priv_currentpass == 1) priv_TCPFlowManager->PrefetchList(Seg.Lookup);
}

void tConversationTCPChecker::PrefetchFlow(const tTCPSegment &Seg) const {
  if (Seg.HasLookup && priv_currentpass == 1) priv_TCPFlowManager->PrefetchFlow(Seg.Lookup);
}

void tConversationTCPChecker::AddSegment(const tTCPSegment &Segment) {
  SEG_ASSERT(priv_currentpass >= 1, "Invalid pass count (tConversationTCPChecker.AddFrame)");
  if (priv_Options.AnchorWithoutMACPair && !(Segment.Anchor.MACPairN == tMACAddressPair{})) {
    // Connections told apart without their MAC pair: the segment is taken as if its frame had
    // none, and keyed again.
    tTCPSegment keyed = Segment;
    keyed.Anchor.MACPairN = tMACAddressPair{};
    SetSegmentLookup(keyed);
    AddSegment(keyed);
    return;
  }
  if (!Segment.HasLookup) {
    // A segment made elsewhere than by DecodeSegments: its key is made here.
    tTCPSegment keyed = Segment;
    SetSegmentLookup(keyed);
    AddSegment(keyed);
    return;
  }
  switch (priv_currentpass) {
  case 1:
    ProcessInitialTCPDetails(Segment);
    break;
  case 2:
    ProcessPass2Segment(Segment);
    break;
  default:
    SEG_LOG_ERROR("Pass " + std::to_string(priv_currentpass) + " not implemented");
    break;
  }
}

void tConversationTCPChecker::ProcessPass2Segment(const tTCPSegment &Segment) {
  // A segment of a connection that pass 1 never saw has nothing to be counted for.
  if (priv_TCPFlowManager->GetFlowCount(Segment.Lookup) == 0) return;
  tTCPFlow *F = priv_TCPFlowManager->GetFlowForSequence(Segment.Lookup, Segment.TCP.SequenceNumber);
  if (F != nullptr) F->IncFrameCount(2);
  if (priv_SegmentObserver) ObserveSegment(Segment);
}

void tConversationTCPChecker::ObserveSegment(const tTCPSegment &Segment) {
  // The segment belongs to the incarnation whose frames, first to last in file order, include
  // its frame: the same frames are read again with the same locations. (The sequence lookup
  // above judges by the final state's windows and misses, for example, a reset sent after a
  // zero window.) Where incarnations overlap, the newest one takes it.
  const auto before = [](const tFileFrameLocation &a, const tFileFrameLocation &b) {
    return a.FileIndex != b.FileIndex ? a.FileIndex < b.FileIndex : a.FileFrameIndex < b.FileFrameIndex;
  };
  const tTCPFlowList *list = priv_TCPFlowManager->FindAnchoredFlowList(Segment.Lookup);
  if (list == nullptr) return;
  for (const tTCPFlow *flow = &list->Last(); flow != nullptr; flow = flow->PreviousIncarnation()) {
    if (before(Segment.FrameLocation, flow->FirstFrameLocation()) || before(flow->LastFrameLocation(), Segment.FrameLocation))
      continue;
    if (priv_ObservedFlows.contains(flow)) priv_SegmentObserver(Segment, *flow);
    return;
  }
}

void tConversationTCPChecker::ObserveSegments(const std::vector<const tTCPFlow *> &Flows,
                                              tSegmentObserver Observer) {
  priv_ObservedFlows.clear();
  priv_SegmentObserver = nullptr;
  if (Flows.empty() || !Observer) return;
  priv_ObservedFlows.insert(Flows.begin(), Flows.end());
  priv_SegmentObserver = std::move(Observer);
}

void tConversationTCPChecker::ProcessInitialTCPDetails(const tTCPSegment &Segment) {
  priv_ISNUpdated = false;
  tTCPFlow *F = priv_TCPFlowManager->GetLatestFlow(Segment.Lookup, Segment.Anchor,
                                                   Segment.TCP.SequenceNumber,
                                                   Segment.TCP.AcknowledgeNumber);
  const bool first = F == nullptr;
  if (first) {
    F = priv_TCPFlowManager->AddFlow(Segment.Lookup, Segment.Anchor, Segment.Tuple, Segment.TCP.SequenceNumber.Value);
    F->SetClientPort(NewStateClientPort(Segment.TCP));
  }
  // Most segments: the flow's state is updated where it lies, in the store's working set of
  // unpacked states (or in the whole record the flow keeps), without the copies of the general
  // path below. The extended symptoms and the retransmission tracker compare the flow's state
  // before the segment with the new one, so while they watch, every segment takes that path.
  const bool watched = priv_Extended || priv_Retransmissions;
  if (first && !watched) {
    tTCPBasicConversationState &S = priv_TCPFlowManager->Store().Unpacked(*F); // as made with the flow: all zero
    FillNewState(S, Segment);
    S.TotalPackets = 1;
    S.FirstFrameTimestamp = Segment.FrameTimestamp;
    S.FirstFrameFileLocation = Segment.FrameLocation;
    TakeFrame(S, Segment, SegmentFromClient(S, Segment, F->ClientPort()));
    return FinishSegment(*F);
  }
  if (!first && !watched && UpdatesInPlace(*F, Segment)) {
    tTCPBasicConversationState &S = priv_TCPFlowManager->Store().Unpacked(*F);
    // Neither the client nor its port change without a SYN: the rules' side is the side.
    const bool fromClient = ProcessSegment(S, F, Segment);
    S.TotalPackets += 1;
    S.WasFinalized = false;
    TakeFrame(S, Segment, fromClient);
    return FinishSegment(*F);
  }

  // A segment that may replace the state (a new incarnation) or move to another incarnation
  // works on a copy: the flow it started from keeps its state as it was.
  tTCPBasicConversationState S = first ? NewState(Segment) : F->BasicState();
  if (first) {
    S.TotalPackets = 1;
    S.FirstFrameTimestamp = Segment.FrameTimestamp;
    S.FirstFrameFileLocation = Segment.FrameLocation;
  } else {
    ProcessSegment(S, F, Segment);
    S.TotalPackets += 1;
    S.WasFinalized = false;
    if (S.TotalPackets == 1) {
      S.FirstFrameTimestamp = Segment.FrameTimestamp;
      S.FirstFrameFileLocation = Segment.FrameLocation;
      F = priv_TCPFlowManager->AddFlow(Segment.Lookup, Segment.Anchor, Segment.Tuple, S.InitialSequenceNo.Value);
      F->SetClientPort(NewStateClientPort(Segment.TCP));
    }
  }
  TakeFrame(S, Segment, SegmentFromClient(S, Segment, F->ClientPort()));
  if (priv_Extended) priv_Extended->Segment(*F, S, Segment);
  if (priv_Retransmissions) priv_LastRetransmissionKind = priv_Retransmissions->Segment(*F, Segment);
  F->SetBasicState(S);
  F->IncFrameCount(1);
  priv_LastFlow = F;
}

void tConversationTCPChecker::FinishSegment(tTCPFlow &F) {
  F.UpdatedInPlace();
  F.IncFrameCount(1);
  priv_LastFlow = &F;
}

bool tConversationTCPChecker::UpdatesInPlace(const tTCPFlow &F, const tTCPSegment &Segment) {
  // A SYN may start a new incarnation (handshake rules); a RST outside the window and a server
  // acknowledgement while only the client's SYN was seen may belong to another incarnation.
  const tTCPFlagSet &flags = Segment.TCP.Flags;
  if (flags.contains(tcpSYN)) return false;
  if (flags.contains(tcpRST) && !flags.contains(tcpFIN)) return false;
  return F.Handshake() != hsSYNSent;
}

void tConversationTCPChecker::TakeFrame(tTCPBasicConversationState &S, const tTCPSegment &Segment,
                                        bool FromClient) {
  S.LastFrameTimestamp = Segment.FrameTimestamp;
  S.LastFrameFileLocation = Segment.FrameLocation;
  UpdateLocation(S, Segment, FromClient);
}

// ---------------------------------------------------------------------------------------------
// New state from the first segment of a connection (or of a new incarnation).

tTCPBasicConversationState tConversationTCPChecker::NewState(const tTCPSegment &Seg) {
  tTCPBasicConversationState S;
  FillNewState(S, Seg);
  return S;
}

void tConversationTCPChecker::FillNewState(tTCPBasicConversationState &S, const tTCPSegment &Seg) {
  const tTCPSegmentValues &V = Seg.TCP;
  const std::uint16_t IPID = Seg.IPDetails.Identification;
  const tFrameTimeStamp &T = Seg.FrameTimestamp;

  S.initialize();
  S.MostRecentFromClient = true;
  tIPAddress Source, Destination;
  SegmentAddresses(Seg.Tuple, Seg.Tuple.IPVersion == 4 ? 4 : 6, Source, Destination);
  S.ClientIPAddress = Source;
  S.FirstSourceIPAddress = Source;

  if (Seg.IPDetails.Flags != tEnumSet<tIPFlag, 4>{ipfDontFragment}) Add(S, tsIPAllowsFragmentation);
  if (Seg.IPDetails.TTL < 8) Add(S, tsIPLowTTL);

  if (IsPureSYN(V.Flags)) {
    FirstClientSegment(S, Seg);
    S.Handshake = hsSYNSent;
    S.Reset = rsNone;
    S.SynPacketsSeen = 1;
    S.ClientTCPSYNOptions = V.TCPOptionsSet;
    S.ClientConfirmed = true;
    S.InitialSequenceNo = V.SequenceNumber;
    MarkSYNNumbers(S, V);
    S.HandshakeThird = V.NextExpectedSequenceNumber;
    S.SynTimestamp = T;
    S.SynIPID = IPID;
    if (V.PayloadLength > 0) Add(S, tsSYNFlagWithPayload);
    SetClientWindow(S, Seg);
    EvaluateClientSYNOptions(S, Seg);
    priv_ISNUpdated = true;
    if (V.TCPOptionsSet.contains(tcpTimestamp)) S.LastClientTimestampValue = V.Timestamp;
  } else if (IsPureSYNACK(V.Flags)) {
    FirstServerSegment(S, Seg);
    S.MostRecentFromClient = false;
    S.Handshake = hsSYNACKSent;
    S.ServerTCPSYNOptions = V.TCPOptionsSet;
    S.ClientIPAddress = Destination;
    S.ClientConfirmed = true;
    S.InitialSequenceNo = V.AcknowledgeNumber - 1u;
    S.HandshakeThird = V.AcknowledgeNumber;
    // The server's initial sequence number is known from its SYN/ACK, so a repeated SYN/ACK can
    // be recognised as such later on.
    S.SYNACKSequenceNo = V.SequenceNumber;
    S.SynAckTimestamp = T;
    S.SynAckIPID = IPID;
    SetServerWindow(S, Seg);
    EvaluateServerSYNOptions(S, Seg);
    priv_ISNUpdated = true;
    if (V.TCPOptionsSet.contains(tcpTimestamp)) S.LastServerTimestampValue = V.Timestamp;
  } else if (V.Flags.contains(tcpFIN) && !V.Flags.contains(tcpSYN)) {
    FirstClientSegment(S, Seg);
    S.TeardownClient = tdFINSeen;
    S.ACKforClientFIN = V.SequenceNumber + 1u;
    S.ClientFINCount = 1;
    S.ClientWindow.UpdateWindow(V.SequenceNumber, V.WindowSize);
    if (V.TCPOptionsSet.contains(tcpTimestamp)) S.LastClientTimestampValue = V.Timestamp;
  } else if (V.Flags.contains(tcpRST) && !V.Flags.contains(tcpSYN) && !V.Flags.contains(tcpFIN)) {
    FirstClientSegment(S, Seg);
    S.Reset = rsClient;
    S.ClientRSTCount = 1;
    S.ClientWindow.UpdateWindow(V.SequenceNumber, V.WindowSize);
    if (V.TCPOptionsSet.contains(tcpTimestamp)) S.LastClientTimestampValue = V.Timestamp;
  } else if (GuessClientSideByPorts(V.SourcePort, V.DestinationPort) == 2) {
    // Any other first segment: its ports tell which side sent it.
    S.ClientIPAddress = Destination;
    FirstServerSegment(S, Seg);
    S.ServerWindow.UpdateWindow(V.SequenceNumber, V.WindowSize);
  } else {
    FirstClientSegment(S, Seg);
    S.ClientWindow.UpdateWindow(V.SequenceNumber, V.WindowSize);
  }
}

// ---------------------------------------------------------------------------------------------
// State machine entry and dispatch.

bool tConversationTCPChecker::ProcessSegment(tTCPBasicConversationState &S, tTCPFlow *&F,
                                             const tTCPSegment &Seg) {
  tTCPFlow *const Matched = F;
  tSegmentContext Ctx{Seg, {}, {}, false, F->ClientPort(), false};
  SegmentAddresses(Seg.Tuple, S.ClientIPAddress.IPVersion, Ctx.Source, Ctx.Destination);
  Ctx.C = FromClient(Ctx.Source, Ctx.Destination, S.ClientIPAddress, Seg.TCP.SourcePort,
                     Ctx.ClientPort);
  SEG_ASSERT(Ctx.C || Ctx.Destination == S.ClientIPAddress, "");

  const tTCPSegmentValues &V = Seg.TCP;
  if (V.NextExpectedSequenceNumber.WrapCount == V.SequenceNumber.WrapCount + 1)
    Add(S, tstcpSequenceWrapped);

  if (V.Flags.contains(tcpSYN)) {
    if (HandshakeRules(S, Ctx)) return Ctx.C;
  } else if (V.Flags.contains(tcpFIN)) {
    FINRules(S, Ctx);
  } else if (V.Flags.contains(tcpRST)) {
    RSTRules(S, F, Ctx);
  } else if (V.Flags.contains(tcpACK)) {
    ACKRules(S, F, Ctx);
  } else {
    Add(S, tsInvalidFlagSet);
    Add(S, tsInvalidConnectionState);
  }
  Accounting(S, Seg, Ctx.C);
  if (Ctx.ClientPortChanged) Matched->SetClientPort(Ctx.ClientPort);
  return Ctx.C;
}

tTCPFlow *tConversationTCPChecker::OtherIncarnationFor(const tTCPSegment &Seg,
                                                      const tTCPSequence &Sequence,
                                                      const tTCPFlow *Current) {
  if (priv_TCPFlowManager->GetFlowCount(Seg.Lookup) <= 1) return nullptr;
  // The segment's own incarnation is left out: its test has failed already, and before its
  // SYN/ACK its server range starts at 0 and would claim every small number.
  return priv_TCPFlowManager->GetFlowForSequence(Seg.Lookup, Sequence, Current);
}

// ---------------------------------------------------------------------------------------------
// Segments with SYN.

bool tConversationTCPChecker::HandshakeRules(tTCPBasicConversationState &S, tSegmentContext &Ctx) {
  switch (S.Handshake) {
  case hsNone:
    SYNBeforeHandshake(S, Ctx);
    return false;
  case hsSYNSent:
  case hsSYNReset:
    return SYNAfterClientSYN(S, Ctx);
  case hsSYNACKSent:
    SYNAfterSYNACK(S, Ctx);
    return false;
  case hsHalfOpen:
  case hsHalfOpenReset:
  case hsComplete:
    return SYNAfterHandshake(S, Ctx);
  case hsSYNTwoWay:
  case hsSYNACKTwoWay:
  case hsSYNSYNACKSameSource:
  default:
    return false;
  }
}

void tConversationTCPChecker::NewIncarnation(tTCPBasicConversationState &S, const tTCPSegment &Seg,
                                             bool Reused, bool Premature) {
  S = NewState(Seg);
  if (Reused) Add(S, tsSocketsReused);
  if (Premature) Add(S, tsPrematureNewSession);
}

// A connection seen first without its SYN: a SYN or SYN/ACK now tells the roles.
void tConversationTCPChecker::SYNBeforeHandshake(tTCPBasicConversationState &S, tSegmentContext &Ctx) {
  const tTCPSegment &Seg = Ctx.Seg;
  const tTCPSegmentValues &V = Seg.TCP;
  const tFrameTimeStamp &T = Seg.FrameTimestamp;
  Add(S, tsHandshakeOutOfOrder);
  if ((Ctx.C && T < S.LastClientTimestamp) || (!Ctx.C && T < S.LastServerTimestamp))
    Add(S, tsFrameOutOfOrder);
  if (IsPureSYN(V.Flags)) {
    if (!Ctx.C) {
      // The sender of the SYN is the client. The rest of this segment is accounted to the side
      // it now belongs to.
      S.SwapClientServer(Ctx.Source);
      Ctx.C = true;
      Ctx.ClientPort = V.SourcePort;
      Ctx.ClientPortChanged = true;
    }
    S.Handshake = hsSYNSent;
    S.Reset = rsNone;
    S.SynPacketsSeen += 1;
    S.ClientTCPSYNOptions = V.TCPOptionsSet;
    S.ClientConfirmed = true;
    S.InitialSequenceNo = V.SequenceNumber;
    S.LastSeenClientSeq = V.SequenceNumber;
    S.NextExpectedClientSeq = V.NextExpectedSequenceNumber;
    S.HighestClientNextSeq = V.NextExpectedSequenceNumber.Value;
    S.LastSeenClientAck = V.AcknowledgeNumber;
    MarkSYNNumbers(S, V);
    S.HandshakeThird = V.NextExpectedSequenceNumber;
    S.SynTimestamp = T;
    S.SynIPID = Seg.IPDetails.Identification;
    S.ClientTTL = Seg.IPDetails.TTL;
    SetClientWindow(S, Seg);
    S.LastClientTimestamp = T;
    priv_ISNUpdated = true;
  } else if (IsPureSYNACK(V.Flags)) {
    if (Ctx.C) {
      // The receiver of the SYN/ACK is the client.
      S.SwapClientServer(Ctx.Destination);
      Ctx.C = false;
      Ctx.ClientPort = V.DestinationPort;
      Ctx.ClientPortChanged = true;
    }
    SetServerWindow(S, Seg);
    EvaluateServerSYNOptions(S, Seg);
    S.ServerTCPSYNOptions = V.TCPOptionsSet;
  }
}

// The client's SYN was seen (and perhaps refused): SYN retransmissions, a new ISN, the SYN/ACK.
bool tConversationTCPChecker::SYNAfterClientSYN(tTCPBasicConversationState &S, tSegmentContext &Ctx) {
  const tTCPSegment &Seg = Ctx.Seg;
  const tTCPSegmentValues &V = Seg.TCP;
  const tFrameTimeStamp &T = Seg.FrameTimestamp;
  if (IsPureSYN(V.Flags)) {
    if (T < S.SynTimestamp) Add(S, tsFrameOutOfOrder);
    if (Ctx.C) {
      if (IsDuplicate(Seg, S.SynTimestamp, S.SynIPID, S.ClientTTL, S.LastSeenClientSeq)) {
        ClassifyDuplicate(S, Seg, S.ClientTTL);
        S.ClientDiscardedPackets += 1;
      } else if (V.SequenceNumber != S.InitialSequenceNo) {
        NewIncarnation(S, Seg, false, false);
        return true;
      } else {
        Add(S, tsSYNRetransmit);
        S.SynPacketsSeen += 1;
        MergeSYNOptions(S.ClientTCPSYNOptions, V.TCPOptionsSet, S, tsMultiTCPClientSYNOptionSets);
        if (S.Handshake == hsSYNReset) {
          S.Handshake = hsSYNSent;
          S.Reset = rsNone;
        }
        S.SynTimestamp = T;
        S.SynIPID = Seg.IPDetails.Identification;
        MarkSYNNumbers(S, V);
      }
      if (V.PayloadLength > 0) Add(S, tsSYNFlagWithPayload);
    } else {
      S.Handshake = hsSYNTwoWay;
      S.SynPacketsSeen += 1;
      S.ServerTCPSYNOptions = V.TCPOptionsSet;
      S.LastSeenServerSeq = V.SequenceNumber;
      S.LastSeenServerAck = V.AcknowledgeNumber;
      MarkSYNNumbers(S, V);
    }
  } else if (IsPureSYNACK(V.Flags)) {
    TakeSYNACK(S, Seg);
    if (Ctx.C) {
      Add(S, tsSYNSYNACKSameSource);
      S.LastSeenClientSeq = V.SequenceNumber;
      S.LastSeenClientAck = V.AcknowledgeNumber;
    } else {
      if (V.AcknowledgeNumber == S.HandshakeThird)
        S.Handshake = hsHalfOpen;
      else
        Add(S, tsSYNACKNotMatchingSYN);
      S.ServerTCPSYNOptions = V.TCPOptionsSet;
      SetServerWindow(S, Seg);
      EvaluateServerSYNOptions(S, Seg);
      S.LastSeenServerSeq = V.SequenceNumber;
      S.LastSeenServerAck = V.AcknowledgeNumber;
    }
  } else {
    Add(S, tsInvalidFlagSet);
  }
  return false;
}

// The SYN/ACK came first: the client's SYN captured after it, SYN/ACK retransmissions.
void tConversationTCPChecker::SYNAfterSYNACK(tTCPBasicConversationState &S, tSegmentContext &Ctx) {
  const tTCPSegment &Seg = Ctx.Seg;
  const tTCPSegmentValues &V = Seg.TCP;
  const tFrameTimeStamp &T = Seg.FrameTimestamp;
  if (IsPureSYN(V.Flags)) {
    if (T < S.SynTimestamp) Add(S, tsFrameOutOfOrder);
    if (Ctx.C) {
      // The client's SYN arrives after the SYN/ACK that answered it: it matches when its next
      // sequence is what the SYN/ACK acknowledged.
      Add(S, tsHandshakeOutOfOrder);
      S.SynPacketsSeen += 1;
      S.ClientTCPSYNOptions = V.TCPOptionsSet;
      if (V.NextExpectedSequenceNumber == S.HandshakeThird) {
        S.Handshake = hsHalfOpen;
        S.InitialSequenceNo = V.SequenceNumber;
      } else {
        Add(S, tsSYNACKNotMatchingSYN);
      }
      S.LastSeenClientSeq = V.SequenceNumber;
      S.LastSeenClientAck = V.AcknowledgeNumber;
      if (V.PayloadLength > 0) Add(S, tsSYNFlagWithPayload);
      priv_ISNUpdated = true;
    } else {
      S.Handshake = hsSYNSYNACKSameSource;
      Add(S, tsInvalidConnectionState);
      S.LastSeenServerSeq = V.SequenceNumber;
      S.LastSeenServerAck = V.AcknowledgeNumber;
    }
  } else if (IsPureSYNACK(V.Flags)) {
    if (T < S.SynTimestamp) Add(S, tsFrameOutOfOrder);
    if (Ctx.C) {
      S.Handshake = hsSYNACKTwoWay;
      Add(S, tsInvalidConnectionState);
      S.LastSeenServerSeq = V.SequenceNumber;
      S.LastSeenServerAck = V.AcknowledgeNumber;
    } else if (IsDuplicate(Seg, S.SynAckTimestamp, S.SynAckIPID, S.ServerTTL, S.LastSeenServerSeq)) {
      ClassifyDuplicate(S, Seg, S.ServerTTL);
      S.ServerDiscardedPackets += 1;
    } else {
      Add(S, tsSYNACKRetransmit);
      S.ServerTCPSYNOptions = V.TCPOptionsSet;
      S.SynAckTimestamp = T;
      S.SynAckIPID = Seg.IPDetails.Identification;
      SetServerWindow(S, Seg);
      EvaluateServerSYNOptions(S, Seg);
    }
    PacketsAfterResetCheck(S, Seg, Ctx.C);
  }
}

// The SYN/ACK matched the SYN: repeated handshake segments, and new connections on the same
// sockets once this one has finished.
bool tConversationTCPChecker::SYNAfterHandshake(tTCPBasicConversationState &S, tSegmentContext &Ctx) {
  const tTCPSegment &Seg = Ctx.Seg;
  const tTCPSegmentValues &V = Seg.TCP;
  const tFrameTimeStamp &T = Seg.FrameTimestamp;
  const bool finished = (S.TeardownClient != tdNone && S.TeardownServer != tdNone) || S.Reset != rsNone;
  if (IsPureSYN(V.Flags)) {
    if (Ctx.C && V.SequenceNumber == S.InitialSequenceNo) {
      if (IsDuplicate(Seg, S.SynTimestamp, S.SynIPID, S.ClientTTL, S.LastSeenClientSeq)) {
        ClassifyDuplicate(S, Seg, S.ClientTTL);
        S.ClientDiscardedPackets += 1;
      } else {
        MergeSYNOptions(S.ClientTCPSYNOptions, V.TCPOptionsSet, S, tsMultiTCPClientSYNOptionSets);
        S.SynTimestamp = T;
        if (S.Handshake == hsHalfOpenReset) {
          Add(S, tsPortAndISNReusedAfterReset);
          S.Handshake = hsSYNSent;
          S.Reset = rsNone;
          S.SynPacketsSeen += 1;
          S.LastSeenClientSeq = V.SequenceNumber;
          S.NextExpectedClientSeq = V.NextExpectedSequenceNumber;
          S.HighestClientNextSeq = V.NextExpectedSequenceNumber.Value;
          S.LastSeenClientAck = V.AcknowledgeNumber;
        } else {
          Add(S, tsSYNRetransmit);
        }
      }
    } else if (Ctx.C) {
      if (finished) {
        const bool premature = PrematureReuse(S, T);
        NewIncarnation(S, Seg, true, premature);
        return true;
      }
      Add(S, tsInvalidConnectionState);
    } else {
      Add(S, finished ? tsIdenticalReverseSession : tsInvalidConnectionState);
    }
  } else if (IsPureSYNACK(V.Flags)) {
    if (Ctx.C) {
      S = NewState(Seg);
      Add(S, tsIdenticalReverseSession);
      Add(S, tsInvalidConnectionState);
      return true;
    }
    if (IsDuplicate(Seg, S.SynAckTimestamp, S.SynAckIPID, S.ServerTTL, S.LastSeenServerSeq)) {
      ClassifyDuplicate(S, Seg, S.ServerTTL);
      S.ServerDiscardedPackets += 1;
    } else {
      MergeSYNOptions(S.ServerTCPSYNOptions, V.TCPOptionsSet, S, tsMultiTCPServerSYNOptionSets);
      if (V.SequenceNumber == S.SYNACKSequenceNo) {
        Add(S, tsSYNACKRetransmit);
        SetServerWindow(S, Seg);
        EvaluateServerSYNOptions(S, Seg);
      } else if (V.AcknowledgeNumber != S.HandshakeThird) {
        const bool premature = PrematureReuse(S, T);
        NewIncarnation(S, Seg, true, premature);
        return true;
      } else {
        Add(S, tsSYNACKWithNewISN);
        TakeSYNACK(S, Seg);
        S.Handshake = hsHalfOpen;
        S.ServerTCPSYNOptions = V.TCPOptionsSet;
        SetServerWindow(S, Seg);
        EvaluateServerSYNOptions(S, Seg);
        S.LastSeenServerSeq = V.SequenceNumber;
        S.LastSeenServerAck = V.AcknowledgeNumber;
      }
    }
  }
  PacketsAfterResetCheck(S, Seg, Ctx.C);
  return false;
}

// ---------------------------------------------------------------------------------------------
// Segments with FIN (and without SYN).

void tConversationTCPChecker::FINRules(tTCPBasicConversationState &S, tSegmentContext &Ctx) {
  const tTCPSegment &Seg = Ctx.Seg;
  const tTCPSegmentValues &V = Seg.TCP;
  const tFrameTimeStamp &T = Seg.FrameTimestamp;
  const std::uint16_t IPID = Seg.IPDetails.Identification;

  if (!V.Flags.contains(tcpACK)) Add(S, tsFINwithoutACKFlag);
  // The handshake delay and the idle time are read only after a FIN that completes a half-open
  // handshake has set the handshake's third time and RTT.
  auto RTTSEC = [&S] { return S.InitialRTTns / 1000000000; };
  auto IDLE = [&S, &T] {
    return static_cast<std::int32_t>(WholeSecondsBetween(T, S.HandshakeThirdTime));
  };

  if (Ctx.C) {
    S.ClientFINCount += 1;
    if (S.Handshake == hsHalfOpen) {
      if (V.SequenceNumber == S.HandshakeThird) {
        CompleteHandshake(S, T, IPID);
        SetInitialRTT(S);
        Add(S, tsHalfOpenFIN);
      } else {
        Add(S, tsHalfOpenFIN);
        Add(S, tsFINSeqNoWrong);
      }
    }
    FINTeardown(S, Seg, ClientFIN(S), S.SynTimestamp);
    if (S.Handshake == hsComplete && NoPayloadYet(S) && S.TeardownServer == tdNone) {
      if (const std::int32_t idle = IDLE(); idle > 0)
        Add(S, idle > 2 * RTTSEC() ? tsClientReceivedNoData : tsClientSocketTest);
      else
        Add(S, tsClientAbort);
    }
  } else {
    S.ServerFINCount += 1;
    FINTeardown(S, Seg, ServerFIN(S), S.ServerFINTimestamp);
    if (S.Handshake == hsComplete && NoPayloadYet(S) && S.TeardownClient == tdNone) {
      if (const std::int32_t idle = IDLE(); idle > 0)
        Add(S, idle > 2 * RTTSEC() ? tsClosedInactive : tsSocketRefused);
      else
        Add(S, tsSocketRefused);
    }
  }
  PacketsAfterResetCheck(S, Seg, Ctx.C);
}

// ---------------------------------------------------------------------------------------------
// Segments with RST (and without SYN or FIN).

void tConversationTCPChecker::RSTRules(tTCPBasicConversationState &S, tTCPFlow *&F,
                                       tSegmentContext &Ctx) {
  const tTCPSegment &Seg = Ctx.Seg;
  const tTCPSegmentValues &V = Seg.TCP;
  const bool C = Ctx.C;

  const bool inWindow =
      C ? (!(S.LastSeenClientSeq > 0u) || SequenceIsInWindow(V.SequenceNumber, S.ClientWindow))
        : (!(S.LastSeenServerSeq > 0u) || SequenceIsInWindow(V.SequenceNumber, S.ServerWindow));
  if (!inWindow) {
    if (tTCPFlow *G = OtherIncarnationFor(Seg, V.SequenceNumber, F)) {
      S = G->BasicState();
      S.Reset = C ? rsClient : rsServer;
      if (S.TeardownClient == tdFINACked && S.TeardownServer == tdFINACked)
        Add(S, tsRSTAfterTeardown);
      F = G;
    } else {
      Add(S, tsRSTOutOfWindow);
    }
  }

  S.LastClientTimestampValue.initialize();
  S.LastServerTimestampValue.initialize();
  if (C) {
    S.ClientRSTCount += 1;
    ClientResetRules(S, Seg);
  } else {
    S.ServerRSTCount += 1;
    ServerResetRules(S, Seg);
  }
}

namespace {

// A reset answers the client's SYN.
void SYNReset(tTCPBasicConversationState &S) {
  S.Handshake = hsSYNReset;
  S.SYNResetCount += 1;
}

// A client reset ends a half-open handshake; with a timestamp mismatch in a handshake of two
// packets, the timestamps were the reason.
void HalfOpenReset(tTCPBasicConversationState &S) {
  S.Handshake = hsHalfOpenReset;
  if (S.TotalPackets == 2 && S.Symptoms.contains(tsTimestampValueMismatch)) Add(S, tsHandshakeFailByTimestamp);
}

// A server reset that is not a duplicate takes effect: its values are kept, and it refuses a SYN
// or aborts a connection that has carried no payload.
void ServerResetTakesEffect(tTCPBasicConversationState &S, const tTCPSegment &Seg) {
  S.ServerRSTSequenceNo = Seg.TCP.SequenceNumber;
  S.ServerRSTTimestamp = Seg.FrameTimestamp;
  S.ServerRSTIPID = Seg.IPDetails.Identification;
  if (S.Handshake == hsSYNSent)
    SYNReset(S);
  else if (NoPayloadYet(S) && !S.Symptoms.contains(tsSocketRefused))
    Add(S, tsServerAbort);
}

} // namespace

void tConversationTCPChecker::ClientResetRules(tTCPBasicConversationState &S, const tTCPSegment &Seg) {
  switch (S.Reset) {
  case rsNone:
    S.Reset = rsClient;
    S.ClientRSTSequenceNo = Seg.TCP.SequenceNumber;
    S.ClientRSTTimestamp = Seg.FrameTimestamp;
    S.ClientRSTIPID = Seg.IPDetails.Identification;
    if (Seg.IPDetails.TTL != S.ClientTTL && S.ClientTTL > 0) Add(S, tsForgedReset);
    if (S.Handshake == hsHalfOpen) HalfOpenReset(S);
    if (S.Handshake == hsComplete && NoPayloadYet(S) && !S.Symptoms.contains(tsSocketRefused))
      Add(S, tsClientAbort);
    break;
  case rsClient:
    // A repeated client reset: the values of the first stay.
    if (IsDuplicate(Seg, S.ClientRSTTimestamp, S.ClientRSTIPID, S.ClientTTL, S.LastSeenClientSeq)) {
      ClassifyDuplicate(S, Seg, S.ClientTTL);
      S.ClientDiscardedPackets += 1;
    } else if (S.Handshake == hsSYNSent) {
      SYNReset(S);
    } else if (S.Handshake == hsHalfOpen) {
      HalfOpenReset(S);
    }
    break;
  case rsServer:
    S.Reset = rsBoth;
    break;
  case rsBoth:
    break;
  }
}

void tConversationTCPChecker::ServerResetRules(tTCPBasicConversationState &S, const tTCPSegment &Seg) {
  switch (S.Reset) {
  case rsNone:
    S.Reset = rsServer;
    if (S.ServerTTL != 0 && Seg.IPDetails.TTL != S.ServerTTL) {
      // Another TTL than the server's: marked, and nothing more.
      S.ServerRSTSequenceNo = Seg.TCP.SequenceNumber;
      S.ServerRSTTimestamp = Seg.FrameTimestamp;
      S.ServerRSTIPID = Seg.IPDetails.Identification;
      Add(S, tsForgedReset);
    } else {
      ServerResetTakesEffect(S, Seg);
    }
    break;
  case rsClient:
    S.Reset = rsBoth;
    break;
  case rsServer:
    if (IsDuplicate(Seg, S.ServerRSTTimestamp, S.ServerRSTIPID, S.ServerTTL, S.LastSeenServerSeq)) {
      ClassifyDuplicate(S, Seg, S.ServerTTL);
      S.ServerDiscardedPackets += 1;
    } else {
      ServerResetTakesEffect(S, Seg);
    }
    break;
  case rsBoth:
    break;
  }
}

// ---------------------------------------------------------------------------------------------
// Segments with ACK and none of SYN, FIN and RST.

void tConversationTCPChecker::ACKRules(tTCPBasicConversationState &S, tTCPFlow *&F,
                                       tSegmentContext &Ctx) {
  const tTCPSegment &Seg = Ctx.Seg;
  const tTCPSegmentValues &V = Seg.TCP;
  const tFrameTimeStamp &T = Seg.FrameTimestamp;
  const std::uint16_t IPID = Seg.IPDetails.Identification;

  if (Ctx.C) {
    S.LastSeenClientSeq = V.SequenceNumber;
    S.LastSeenClientAck = V.AcknowledgeNumber;
    const auto H = S.Handshake;
    if ((H == hsSYNSent || H == hsSYNACKSent || H == hsSYNTwoWay || H == hsHalfOpen) &&
        V.SequenceNumber >= S.HandshakeThird) {
      if (H != hsHalfOpen && H != hsSYNTwoWay) Add(S, tsUnseenPacket);
      CompleteHandshake(S, T, IPID);
      if (S.ServerRSTCount > 0) {
        Add(S, tsEstablishAfterRefuse);
        S.Reset = rsNone;
      }
      if (V.PayloadLength > 0) Add(S, tsThirdAckWithPayload);
      if (V.SequenceNumber == S.HandshakeThird)
        SetInitialRTT(S);
      else
        Add(S, tsHandshakeCompleteDetermined);
      if (V.Timestamp.tsval > 0) {
        if (S.LastClientTimestampValue.tsval > 0)
          S.LastClientTimestampRTT = static_cast<std::int64_t>(
              static_cast<std::uint32_t>(V.Timestamp.tsval - S.LastClientTimestampValue.tsval));
        else
          Add(S, tsTimestampValueMissing);
      }
    }
    if (S.Handshake == hsComplete && V.PayloadLength == 0 &&
        V.SequenceNumber == S.HandshakeThird) {
      // The acknowledgement was sent before the FIN that completed the handshake and only
      // captured after it.
      if (IPID < S.AckIPID &&
          static_cast<std::uint32_t>(MilliSecondsDelta(T, S.AckTimestamp)) == 0 &&
          S.Symptoms.contains(tsHalfOpenFIN)) {
        S.Symptoms.exclude(tsHalfOpenFIN);
        Add(S, tsHandshakeOutOfOrder);
      }
    }
    if (S.TeardownServer == tdFINSeen && V.AcknowledgeNumber == S.ACKforServerFIN) {
      S.TeardownServer = tdFINACked;
      if (S.TeardownClient == tdFINACked) S.TeardownComplete = T;
    }
  } else {
    if (S.Handshake == hsSYNSent &&
        (S.InitialSequenceNo <= V.AcknowledgeNumber ||
         S.InitialSequenceNo > V.AcknowledgeNumber + 65535u)) {
      if (tTCPFlow *G = OtherIncarnationFor(Seg, V.AcknowledgeNumber, F)) {
        S = G->BasicState();
        Add(S, tsPortReuseConfusion);
        F = G;
      }
    }
    S.LastSeenServerSeq = V.SequenceNumber;
    S.LastSeenServerAck = V.AcknowledgeNumber;
    if (S.TeardownClient == tdFINSeen && V.AcknowledgeNumber == S.ACKforClientFIN) {
      S.TeardownClient = tdFINACked;
      if (S.TeardownServer == tdFINACked) S.TeardownComplete = T;
    }
  }
  PacketsAfterResetCheck(S, Seg, Ctx.C);
}

// ---------------------------------------------------------------------------------------------
// Finalisation and statistics.

void tConversationTCPChecker::FinalizeState(tConclusionFields &S) {
  if (S.ClientFINCount == 0 && S.ServerFINCount > 0) S.Symptoms.include(tsOneSidedServerFIN);
  if (S.ClientFINCount != 0 && S.ServerFINCount == 0) S.Symptoms.include(tsOneSidedClientFIN);

  const std::int32_t gaps = S.ClientSequenceGap + S.ServerSequenceGap;
  const std::int64_t total =
      static_cast<std::int64_t>(gaps) + S.ClientSequenceMatch + S.ServerSequenceMatch;
  double ratio = 100.0;
  if (total > 0)
    ratio = 100.0 - static_cast<double>(static_cast<std::int64_t>(gaps) * 100) /
                        static_cast<double>(total);
  S.GapRatio = static_cast<double>(static_cast<std::int64_t>(ratio + 0.5));

  if (S.Location != slClientLocal && S.Location != slServerLocal) {
    const bool fromSPAN = S.Location == slUnknown || S.Location == slSPAN;
    const bool fromTAP = S.Location == slFDXTAP;
    if (fromSPAN || fromTAP) {
      const std::int32_t hc = HopsFromInitialTTL(S.ClientTTL);
      const std::int32_t hs = HopsFromInitialTTL(S.ServerTTL);
      const std::int64_t cs = S.CaptureToServerns / 1000;
      const std::int64_t cc = S.CaptureToClientns / 1000;
      tStateLocation spanValue = S.Location, tapValue = S.Location;
      if (hc == 0 && hs == 0) {
        spanValue = slSPANClientServer;
        tapValue = slFDXTAPClientServer;
      } else if (hc == 0) {
        spanValue = slSPANClient;
        tapValue = slFDXTAPClient;
      } else if (hs == 0) {
        spanValue = slSPANServer;
        tapValue = slFDXTAPServer;
      } else if (S.Handshake == hsComplete && cs > 1000 && cc > 0 && cc < 100) {
        spanValue = slSPANClientLocation;
        tapValue = slFDXTAPClientLocation;
      } else if (S.Handshake == hsComplete && cs > 0 && cs < 100 && cc > 1000) {
        spanValue = slSPANServerLocation;
        tapValue = slFDXTAPServerLocation;
      }
      S.Location = fromSPAN ? spanValue : tapValue;
    }
  }

  // Only the members of the set are visited, word by word: most connections have few symptoms.
  for (std::size_t w = 0; w * 64 < tTCPSymptomSet::kBits; ++w) {
    for (std::uint64_t bits = S.Symptoms.word(w); bits != 0; bits &= bits - 1) {
      const auto symptom = static_cast<tTCPSymptom>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
      const tTCPSymptomWeight row = GetTCPSymptomWeight(symptom);
      S.SymptomGroups.include(row.Group);
      S.SymptomCriticalities.include(row.Criticality);
      S.SymptomScore += row.Score;
    }
  }
  S.WasFinalized = true;
}

void tConversationTCPChecker::FinalizeState(tTCPBasicConversationState &State) {
  tConclusionFields conclusions = tConclusionFields::Of(State);
  FinalizeState(conclusions);
  conclusions.WriteInto(State);
}

bool tConversationTCPChecker::GetSocketInfo(const tIPSocket &Socket, tSocketInfo &Info) const {
  const tSocketInfo *found = priv_TCPFlowManager->Store().FindSocketInfo(Socket.BinaryKey());
  if (found == nullptr) return false;
  Info = *found;
  return true;
}

bool tConversationTCPChecker::GetIPPairInfo(const tIPAddressPair &Pair, tIPPairFlowInfo &Info) const {
  const tIPPairFlowInfo *found = priv_TCPFlowManager->Store().FindIPPairInfo(Pair.BinaryKey());
  if (found == nullptr) return false;
  Info = *found;
  return true;
}

std::int32_t tConversationTCPChecker::SocketCount() const {
  return static_cast<std::int32_t>(priv_TCPFlowManager->Store().SocketInfoCount());
}

std::int32_t tConversationTCPChecker::SocketPairCount() const {
  return static_cast<std::int32_t>(priv_TCPFlowManager->Store().IPPairInfoCount());
}

namespace {

// Runs First on this thread and Second on another when Parallel holds (one after the other
// otherwise); an exception of either is raised here once both have ended.
template <typename tFirst, typename tSecond> void RunBoth(bool Parallel, tFirst &&First, tSecond &&Second) {
  if (!Parallel) {
    First();
    Second();
    return;
  }
  std::exception_ptr secondError;
  std::thread worker([&] {
    try {
      Second();
    } catch (...) {
      secondError = std::current_exception();
    }
  });
  try {
    First();
  } catch (...) {
    worker.join();
    throw;
  }
  worker.join();
  if (secondError) std::rethrow_exception(secondError);
}

// The loops over every flow read the flows one after the other from memory: each is fetched a
// few flows ahead of the current one, I (up to Last).
void PrefetchAhead(const tTCPConversationManager &Manager, std::int32_t I, std::int32_t Last) {
  constexpr std::int32_t kAhead = 4;
  if (I + kAhead <= Last) Manager.GetFlowByAbsoluteIndex(I + kAhead)->Prefetch();
}

// Whether those loops take a second thread: it pays off only for many connections.
bool TwoThreadsFor(bool WorkerThread, std::int32_t Flows) { return WorkerThread && Flows >= 4096; }

} // namespace

void tConversationTCPChecker::FinalizeAllStates() {
  tTCPFlowStore &Store = priv_TCPFlowManager->Store();
  Store.PackWorkingSet();
  Store.ClearStatistics();
  const std::int32_t N = priv_TCPFlowManager->TotalFlowCount();
  tTCPConversationManager &Manager = *priv_TCPFlowManager;

  // Each state's own conclusions: they depend on nothing else.
  const auto finalizeStates = [&Manager](std::int32_t First, std::int32_t Last) {
    for (std::int32_t i = First; i <= Last; ++i) {
      PrefetchAhead(Manager, i, Last);
      tTCPFlow *F = Manager.GetFlowByAbsoluteIndex(i);
      tConclusionFields S = F->Conclusions();
      FinalizeState(S);
      F->SetConclusions(S);
    }
  };
  RunBoth(TwoThreadsFor(priv_WorkerThread, N), [&] { finalizeStates(1, N / 2); },
          [&] { finalizeStates(N / 2 + 1, N); });

  // The socket and address-pair statistics wait for their first reader.
  Store.FillStatisticsOnFirstRead([this] { FillStatistics(); });
  if (N > 0) priv_laststate = Manager.GetFlowByAbsoluteIndex(N)->BasicState();
}

void tConversationTCPChecker::FillStatistics() {
  tTCPFlowStore &Store = priv_TCPFlowManager->Store();
  const std::int32_t N = priv_TCPFlowManager->TotalFlowCount();
  tTCPConversationManager &Manager = *priv_TCPFlowManager;

  // The socket records and the address-pair records, filled in place in the store; every
  // flow points at its three records, whose totals are complete once every flow was seen. The
  // two kinds are independent of each other: each is filled in the order of the flows.
  const auto socketRecords = [&] {
    for (std::int32_t i = 1; i <= N; ++i) {
      PrefetchAhead(Manager, i, N);
      tTCPFlow *F = Manager.GetFlowByAbsoluteIndex(i);
      const tStatisticsFields S = F->StatisticsFields();
      const tIPSocketPair &Pair = F->SocketPair();
      const std::uint32_t source = Store.SocketInfoFor(Pair.Source);
      Store.MutableSocketInfo(source).update(S);
      const std::uint32_t destination = Store.SocketInfoFor(Pair.Destination);
      Store.MutableSocketInfo(destination).update(S);
      F->SetSocketInfoPositions(source, destination);
    }
  };
  const auto pairRecords = [&] {
    for (std::int32_t i = 1; i <= N; ++i) {
      PrefetchAhead(Manager, i, N);
      tTCPFlow *F = Manager.GetFlowByAbsoluteIndex(i);
      const tStatisticsFields S = F->StatisticsFields();
      const tIPAddressPair P = F->SocketPair().IPAddressPair();
      bool inserted = false;
      const std::uint32_t pair = Store.IPPairInfoFor(P, inserted);
      tIPPairFlowInfo &R = Store.MutableIPPairInfo(pair);
      if (!inserted) {
        if (S.InitialRTTns > 0) R.RTTStats.addValue(S.InitialRTTns);
      } else {
        R.initialize(P, S.InitialRTTns, 0, 0);
        R.HopDistance = static_cast<std::uint8_t>(HopsFromInitialTTL(S.ClientTTL) +
                                                  HopsFromInitialTTL(S.ServerTTL));
      }
      if (R.IPAddressPair.Source == S.ClientIPAddress)
        R.SourceSYNPacketSent += S.SynPacketsSeen;
      else if (R.IPAddressPair.Destination == S.ClientIPAddress)
        R.DestinationSYNPacketSent += S.SynPacketsSeen;
      else
        SEG_ASSERT(false, "Client IP Address incorrect (tConversationTCPChecker.FillStatistics)");
      F->SetIPPairInfoPosition(pair);
    }
  };
  RunBoth(TwoThreadsFor(priv_WorkerThread, N), socketRecords, pairRecords);
}
