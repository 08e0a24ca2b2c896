#include "analysis/class_extendedsymptoms.h"

#include "base/definition_tcp_symptoms.h"
#include "segment/segment_record.h"
#include "storage/class_tcpconversation_manager.h"

namespace {

bool IsLoopback(const tIPAddress &A) {
  if (A.IPVersion == 4) return (A.IPv4Address.ValueAsLong >> 24) == 127;
  const auto &W = A.IPv6Address.ValueAsWordStruct;
  return W[0] == 0 && W[1] == 0 && W[2] == 0 && W[3] == 0 && W[4] == 0 && W[5] == 0 && W[6] == 0 &&
         W[7] == 1;
}

// A source address no host may send from (RFC 1122 3.2.1.3, RFC 4291 2.5 and 2.7): the
// unspecified address or the "this network" block, multicast, the reserved and broadcast block,
// IPv4-mapped IPv6 addresses on the wire, and loopback towards an address that is not loopback.
bool IsStrangeSource(const tIPAddress &Source, const tIPAddress &Destination) {
  if (IsLoopback(Source)) return !IsLoopback(Destination);
  if (Source.IPVersion == 4) return !Source.IPv4Address.IsLegalSource();
  const auto &W = Source.IPv6Address.ValueAsWordStruct;
  if ((W[0] & 0xFF00) == 0xFF00) return true; // multicast
  const bool first80Zero = W[0] == 0 && W[1] == 0 && W[2] == 0 && W[3] == 0 && W[4] == 0;
  if (first80Zero && W[5] == 0xFFFF) return true; // IPv4-mapped
  return first80Zero && W[5] == 0 && W[6] == 0 && W[7] == 0; // unspecified
}

const tTCPFlagSet kSYNFINRST{tcpSYN, tcpFIN, tcpRST};

bool TrueCRCErrors(std::int32_t Errors, std::int32_t Verifiable) {
  return Errors > 0 && static_cast<std::int64_t>(Errors) * 2 < Verifiable;
}

} // namespace

const tExtendedConnection *tExtendedSymptoms::Connection(std::int32_t Index) const {
  if (Index < 1 || static_cast<std::size_t>(Index) > priv_Connections.size()) return nullptr;
  return &priv_Connections[static_cast<std::size_t>(Index) - 1];
}

void tExtendedSymptoms::Segment(const tTCPFlow &Flow, tTCPBasicConversationState &S,
                                const tTCPSegment &Seg) {
  const std::int32_t Index = Flow.GlobalFlowIndex();
  if (Index < 1) return;
  if (static_cast<std::size_t>(Index) > priv_Connections.size())
    priv_Connections.resize(static_cast<std::size_t>(Index));
  tExtendedConnection &X = priv_Connections[static_cast<std::size_t>(Index) - 1];

  // The segment's addresses are those of the flow's sockets, in its direction.
  const tIPSocketPair &P = Flow.SocketPair();
  const int d = SentByPairSource(P, Seg) ? 0 : 1;
  const tIPAddress &Source = d == 0 ? P.Source.IPAddress : P.Destination.IPAddress;
  const tIPAddress &Destination = d == 0 ? P.Destination.IPAddress : P.Source.IPAddress;
  tExtendedDirection &Fwd = X.Dir[d];
  const tExtendedDirection &Rev = X.Dir[1 - d];
  // Whether the sender is the client, asked only when a symptom of one side is set or cleared.
  const auto C = [&] {
    return FromClient(Source, Destination, S.ClientIPAddress, Seg.TCP.SourcePort, Flow.ClientPort());
  };

  const tTCPSegmentValues &V = Seg.TCP;
  const std::uint32_t seq = V.SequenceNumber.Value;
  const std::uint32_t ack = V.AcknowledgeNumber.Value;
  const std::uint32_t end = V.NextExpectedSequenceNumber.Value;
  const std::int32_t len = V.PayloadLength;
  const bool hasACK = V.Flags.contains(tcpACK);
  const bool isRST = V.Flags.contains(tcpRST);
  const bool isSYN = V.Flags.contains(tcpSYN);
  const bool plain = (V.Flags & kSYNFINRST).empty(); // none of SYN, FIN and RST
  // Capture time in microseconds, modulo 2^32. Frame times carry whole seconds in datetime,
  // which changes at most once a second: its conversion is kept.
  if (Seg.FrameTimestamp.datetime != priv_LastDateTime) {
    priv_LastDateTime = Seg.FrameTimestamp.datetime;
    priv_LastSecondsUs = DateTimeToMilliSeconds(priv_LastDateTime) * 1000;
  }
  const auto nowUs =
      static_cast<std::uint32_t>(priv_LastSecondsUs + Seg.FrameTimestamp.nanoseconds / 1000);

  // IP layer: the source address (once per direction), the identification, the checksum.
  if (!(Fwd.Flags & flSourceChecked)) {
    Fwd.Flags |= flSourceChecked;
    if (IsStrangeSource(Source, Destination)) S.Symptoms.include(tsIPStrangeSource);
  }
  if (Seg.Tuple.IPVersion == 4) {
    const std::uint16_t id = Seg.IPDetails.Identification;
    // The side's symptom is set at its second increment and cleared at the first step that is
    // none; an exchange of the roles in between moves it with the other symptoms of the side.
    if ((Fwd.Flags & (flHaveIPID | flIPIDBroken)) == flHaveIPID) {
      const auto step = static_cast<std::uint16_t>(id - Fwd.LastIPID);
      if (step >= 1 && step <= kMaxIPIDStep) {
        if (Fwd.IPIDSteps < 255 && ++Fwd.IPIDSteps == 2)
          S.Symptoms.include(C() ? tsClientIPIDIncrements : tsServerIPIDIncrements);
      } else {
        Fwd.Flags |= flIPIDBroken;
        if (Fwd.IPIDSteps >= 2) S.Symptoms.exclude(C() ? tsClientIPIDIncrements : tsServerIPIDIncrements);
      }
    }
    Fwd.Flags |= flHaveIPID;
    Fwd.LastIPID = id;
  }
  // Wrong checksums are true errors when they are fewer than half of a side's verifiable
  // segments: a capture on the sending host with checksum offloading shows (nearly) all of them
  // wrong. The counts are the state's, so the verdict follows them.
  if (S.ClientCRCErrors > 0 || S.ServerCRCErrors > 0) {
    if (TrueCRCErrors(S.ClientCRCErrors, S.ClientPackets - S.ClientCRCUnknown) ||
        TrueCRCErrors(S.ServerCRCErrors, S.ServerPackets - S.ServerCRCUnknown))
      S.Symptoms.include(tsTrueCRCErrors);
    else
      S.Symptoms.exclude(tsTrueCRCErrors);
  }

  // Handshake: a reset of a half-open connection (the client's reset moves the handshake to
  // half-open reset, the server's leaves it half open); a SYN that tries again with another
  // initial sequence number while the earlier SYN was unanswered or refused (the engine starts a
  // new incarnation for it).
  if (isRST && (S.Handshake == hsHalfOpenReset || S.Handshake == hsHalfOpen))
    S.Symptoms.include(tsHalfOpenReset);
  if (S.TotalPackets == 1 && V.isSYNPacket && !hasACK) {
    if (const tTCPFlow *Prev = Flow.PreviousIncarnation()) {
      const tTCPBasicConversationState &P = Prev->BasicState();
      if ((P.Handshake == hsSYNSent || P.Handshake == hsSYNReset) &&
          P.InitialSequenceNo.Value != seq)
        S.Symptoms.include(tcpSYNwithSequenceChg);
    }
  }

  // The sequence and acknowledgement streams.
  bool keepAlive = false, dupAck = false, zeroWindowProbe = false;
  if (Fwd.Flags & flHaveNext) {
    // A segment beyond the next expected sequence: the capture missed what lies before it.
    if (!isRST && SequenceAfter(seq, Fwd.NextSeq)) {
      S.Symptoms.include(tsPreviousSegmentNotCaptured);
      Fwd.GapStart = Fwd.NextSeq;
      Fwd.GapEnd = seq;
      Fwd.Flags |= flHaveGap;
    }
    // Keep-alive: zero or one byte at the next expected sequence minus one.
    if (plain && len <= 1 && seq == Fwd.NextSeq - 1) keepAlive = true;
    // Zero-window probe: one byte at the next expected sequence into a closed window.
    if (plain && len == 1 && seq == Fwd.NextSeq && (Rev.Flags & flHaveNext) && Rev.Window == 0)
      zeroWindowProbe = true;
    // Duplicate ACK: no data, same acknowledgement and window as before while the other side
    // has data outstanding.
    if (plain && hasACK && len == 0 && (Fwd.Flags & flHaveAck) && V.WindowSize != 0 &&
        V.WindowSize == Fwd.Window && seq == Fwd.NextSeq && ack == Fwd.LastAck &&
        (Rev.Flags & flHaveNext) && SequenceAfter(Rev.NextSeq, ack))
      dupAck = true;
    // Below the next expected sequence: a fast retransmission when it resends what the other
    // side's duplicate ACKs (two or more) ask for; out of order when it comes within the reorder
    // window of the segment that set the next expected sequence (and is not a copy of that
    // segment's end); otherwise a retransmission, which the main analysis judges.
    const bool fastRetransmission = Rev.DupAcks >= 2 && Rev.LastAck == seq;
    if (!keepAlive && !fastRetransmission && (len > 0 || !plain) && !isRST &&
        SequenceBefore(seq, Fwd.NextSeq)) {
      const std::uint32_t window =
          S.InitialRTTns > 0 ? static_cast<std::uint32_t>(S.InitialRTTns / 1000)
                             : kDefaultReorderWindowUs;
      if (nowUs - Fwd.NextSeqTimeUs < window && Fwd.NextSeq != end)
        S.Symptoms.include(tsOutOfOrderArrival);
    }
  }
  if (keepAlive) S.Symptoms.include(C() ? tsClientKeepAliveSeen : tsServerKeepAliveSeen);
  if (dupAck) {
    if (Fwd.DupAcks < 255) ++Fwd.DupAcks;
    S.Symptoms.include(tsDuplicateACK);
    if (Fwd.DupAcks >= 3) S.Symptoms.include(tsTripleDuplicateACK);
  } else {
    Fwd.DupAcks = 0;
  }

  // The same hole skipped again: after the sender went back before a gap found earlier, the
  // stream jumps over (part of) that gap once more.
  const bool carries = (len > 0 || isSYN || V.Flags.contains(tcpFIN)) && !keepAlive && !isRST;
  if (carries && (Fwd.Flags & flHaveEnd) && (Fwd.Flags & flHaveGap) && SequenceAfter(seq, Fwd.EndOfLast) &&
      !SequenceAfter(seq, Fwd.NextSeq) && SequenceBefore(Fwd.EndOfLast, Fwd.GapEnd) && SequenceAfter(seq, Fwd.GapStart))
    S.Symptoms.include(tsGapDejaVu);

  // An acknowledgement of data the capture never saw from the other side.
  if (hasACK && (Rev.Flags & flHaveNext) && SequenceAfter(ack, Rev.NextSeq))
    S.Symptoms.include(tsGapDetected);

  // Remember this segment.
  if (carries) {
    Fwd.EndOfLast = end;
    Fwd.Flags |= flHaveEnd;
  }
  if (!isRST && !zeroWindowProbe && (!(Fwd.Flags & flHaveNext) || SequenceAfter(end, Fwd.NextSeq))) {
    Fwd.NextSeq = end;
    Fwd.NextSeqTimeUs = nowUs;
    Fwd.Flags |= flHaveNext;
  }
  if (hasACK) {
    Fwd.LastAck = ack;
    Fwd.Flags |= flHaveAck;
  }
  Fwd.Window = V.WindowSize;
}
