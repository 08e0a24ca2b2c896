// tConversationTCPChecker's handshake rules: segments with SYN, by the handshake state so far
// (before any handshake, after the client's SYN, after the SYN/ACK, after the handshake),
// including the new incarnations that a SYN on finished sockets opens.
#include "analysis/class_conversationstore_tcpcheck.h"

#include "analysis/class_conversationstore_tcpcheck_helpers.h"
#include "base/definition_tcp_symptoms.h"

#include <algorithm>

using namespace tcpcheck;

// ---------------------------------------------------------------------------------------------
// Helpers of the handshake rules.

namespace {

// Seconds after its SYN before a connection's sockets may carry a new one without haste; also
// the silence after which a connection neither side ended counts as abandoned.
constexpr std::int64_t kReuseSeconds = 120;

// The new incarnation reuses the sockets of S sooner than a finished connection should be.
bool PrematureReuse(const tTCPBasicConversationState &S, const tFrameTimeStamp &T) {
  if (S.Reset == rsNone) return WholeSecondsBetween(T, S.SynTimestamp) < kReuseSeconds;
  if (S.Reset == rsClient) return NanoSecondsDelta(T, S.ClientRSTTimestamp) < 2 * S.InitialRTTns;
  return NanoSecondsDelta(T, S.ServerRSTTimestamp) < 2 * S.InitialRTTns;
}

// The connection of S has ended: reset, or closed by both sides.
bool Ended(const tTCPBasicConversationState &S) {
  return (S.TeardownClient != tdNone && S.TeardownServer != tdNone) || S.Reset != rsNone;
}

// Neither side sent anything for kReuseSeconds before T.
bool QuietBefore(const tTCPBasicConversationState &S, const tFrameTimeStamp &T) {
  return NanoSecondsBetween(S.LastFrameTimestamp, T) >= kReuseSeconds * 1'000'000'000;
}

// Whether Seq can still be a sequence number of the side of S that sent the segment (FromClient):
// from the side's initial sequence number (without one: as far below its highest next sequence
// as its payload, its SYN and its FIN reach) to its highest next sequence plus the window its
// receiver offered. A side that sent nothing has no sequence numbers.
bool InsideSentRange(const tTCPBasicConversationState &S, bool FromClient, const tTCPSequence &Seq) {
  const std::int32_t packets = FromClient ? S.ClientPackets : S.ServerPackets;
  if (packets == 0) return false;
  const std::uint32_t high = FromClient ? S.HighestClientNextSeq : S.HighestServerNextSeq;
  const std::int64_t payload = FromClient ? S.ClientPayloadBytes : S.ServerPayloadBytes;
  const tTCPWindow &receiver = FromClient ? S.ServerWindow : S.ClientWindow;
  constexpr std::int64_t kFarthest = std::int64_t{1} << 30; // keeps the range far below 2^31
  std::uint32_t low = high - static_cast<std::uint32_t>(std::min(payload + 2, kFarthest));
  if (FromClient && S.Handshake != hsNone) low = S.InitialSequenceNo.Value;
  else if (!FromClient && S.SynAckTimestamp.datetime > 0) low = S.SYNACKSequenceNo.Value;
  const std::uint32_t reach = static_cast<std::uint32_t>(std::clamp<std::int64_t>(receiver.CurrentSize, 0, kFarthest));
  return !SequenceBefore(Seq.Value, low) && !SequenceAfter(Seq.Value, high + reach);
}

// A SYN from the side named by FromClient that opens a new connection on the sockets of S: S has
// ended or both sides have been quiet long enough, and the SYN lies outside everything the
// sender sent in S (a SYN inside it may still be S's own, repeated or late).
bool SYNOpensNewConnection(const tTCPBasicConversationState &S, bool FromClient, const tTCPSegment &Seg) {
  return (Ended(S) || QuietBefore(S, Seg.FrameTimestamp)) && !InsideSentRange(S, FromClient, Seg.TCP.SequenceNumber);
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
  if (S.SynTimestamp.datetime > 0) S.CaptureToServerns = ElapsedNs(S.SynAckTimestamp, S.SynTimestamp);
  S.SynAckIPID = Seg.IPDetails.Identification;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Segments with SYN.

bool tConversationTCPChecker::HandshakeRules(tTCPBasicConversationState &S, tSegmentContext &Ctx) {
  switch (S.Handshake) {
  case hsNone:
    return SYNBeforeHandshake(S, Ctx);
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

// A connection seen first without its SYN: a SYN or SYN/ACK now tells the roles, unless the SYN
// opens a new connection after this one.
bool tConversationTCPChecker::SYNBeforeHandshake(tTCPBasicConversationState &S, tSegmentContext &Ctx) {
  const tTCPSegment &Seg = Ctx.Seg;
  const tTCPSegmentValues &V = Seg.TCP;
  const tFrameTimeStamp &T = Seg.FrameTimestamp;
  if (IsPureSYN(V.Flags) && SYNOpensNewConnection(S, Ctx.C, Seg)) {
    // The roles the ports guessed do not matter: the new connection's client is the SYN's sender.
    NewIncarnation(S, Seg, true, PrematureReuse(S, T));
    return true;
  }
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
  return false;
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
// sockets once this one has finished or has long been quiet.
bool tConversationTCPChecker::SYNAfterHandshake(tTCPBasicConversationState &S, tSegmentContext &Ctx) {
  const tTCPSegment &Seg = Ctx.Seg;
  const tTCPSegmentValues &V = Seg.TCP;
  const tFrameTimeStamp &T = Seg.FrameTimestamp;
  const bool finished = Ended(S);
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
      // After the end any new ISN opens a new connection; in a connection nobody ended, a client
      // SYN outside what the client sent, after both sides were long quiet (an abandoned
      // connection whose sockets a new one takes).
      if (finished || SYNOpensNewConnection(S, true, Seg)) {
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
