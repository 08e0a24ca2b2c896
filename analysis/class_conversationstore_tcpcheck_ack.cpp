// tConversationTCPChecker's ACK rules: segments with ACK and none of SYN, FIN and RST (the
// handshake's completion, acknowledgements of FINs, a server acknowledgement of another
// incarnation).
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

  // Ctx.C selects the client side. Each side stores its last seen sequence and acknowledgement
  // before the teardown check of the opposite side's FIN.
  if (Ctx.C) {
    S.LastSeenClientSeq = V.SequenceNumber;
    S.LastSeenClientAck = V.AcknowledgeNumber;
    const auto H = S.Handshake;
    // Only a handshake still in progress is completed, and only by a segment at or beyond
    // HandshakeThird. A larger sequence means the exact third packet was not captured.
    if ((H == hsSYNSent || H == hsSYNACKSent || H == hsSYNTwoWay || H == hsHalfOpen) &&
        V.SequenceNumber >= S.HandshakeThird) {
      // Completing directly from hsSYNSent or hsSYNACKSent skips a step, so a packet went unseen.
      if (H != hsHalfOpen && H != hsSYNTwoWay) Add(S, tsUnseenPacket);
      CompleteHandshake(S, T, IPID);
      if (S.ServerRSTCount > 0) {
        Add(S, tsEstablishAfterRefuse);
        S.Reset = rsNone;
      }
      if (V.PayloadLength > 0) Add(S, tsThirdAckWithPayload);
      // The initial RTT is set only when the sequence equals HandshakeThird. Otherwise completion
      // is only inferred.
      if (V.SequenceNumber == S.HandshakeThird)
        SetInitialRTT(S);
      else
        Add(S, tsHandshakeCompleteDetermined);
      if (V.Timestamp.tsval > 0) {
        // The subtraction wraps in 32 bits, so a timestamp clock that rolls over still gives a
        // small difference: 5 - 4294967291 yields 10.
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
      // TeardownComplete is stamped only once both FINs are acknowledged, whichever side
      // acknowledges last.
      if (S.TeardownClient == tdFINACked) S.TeardownComplete = T;
    }
  } else {
    // While only the SYN is known, a server acknowledgement at or above InitialSequenceNo, or more
    // than 65535 below it, is tried against another incarnation of the same sockets.
    if (S.Handshake == hsSYNSent &&
        (S.InitialSequenceNo <= V.AcknowledgeNumber ||
         S.InitialSequenceNo > V.AcknowledgeNumber + 65535u)) {
      if (tTCPFlow *G = OtherIncarnationFor(Seg, V.AcknowledgeNumber, F)) {
        // S and F are both replaced, so the rest of this method and the caller continue on that
        // incarnation.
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
