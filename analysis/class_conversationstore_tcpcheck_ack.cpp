// tConversationTCPChecker's ACK rules: segments with ACK and none of SYN, FIN and RST (the
// handshake's completion, acknowledgements of FINs, a server acknowledgement of another
// incarnation), and what ends every segment: the per-direction accounting and the capture
// location.
#include "analysis/class_conversationstore_tcpcheck.h"

#include "analysis/class_conversationstore_tcpcheck_helpers.h"
#include "base/definition_tcp_symptoms.h"

#include <algorithm>

using namespace tcpcheck;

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
// Accounting and capture location.

namespace {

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

} // namespace

namespace tcpcheck {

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

// Whether the segment comes from the client of S, whose client port is ClientPort.
bool SegmentFromClient(const tTCPBasicConversationState &S, const tTCPSegment &Seg, std::int32_t ClientPort) {
  tIPAddress Source, Destination;
  SegmentAddresses(Seg.Tuple, S.ClientIPAddress.IPVersion, Source, Destination);
  return FromClient(Source, Destination, S.ClientIPAddress, Seg.TCP.SourcePort, ClientPort);
}

// Where the capture point lies: checksum errors of one side point at a capture on that host
// (checksum offloading); otherwise the interfaces of the two directions tell a SPAN port from a
// full-duplex tap. C: the segment comes from the client.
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

} // namespace tcpcheck
