// tConversationTCPChecker's FIN and RST rules: segments with FIN (and without SYN) move each
// side's teardown on; segments with RST (and without SYN or FIN) are the resets of each side,
// judged by the reset state so far, or belong to another incarnation.
#include "analysis/class_conversationstore_tcpcheck.h"

#include "analysis/class_conversationstore_tcpcheck_helpers.h"
#include "base/definition_tcp_symptoms.h"

using namespace tcpcheck;

// ---------------------------------------------------------------------------------------------
// Helpers of the FIN and RST rules: whether payload was seen, and each side's teardown.

namespace {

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

} // namespace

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
