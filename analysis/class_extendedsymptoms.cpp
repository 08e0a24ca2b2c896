// The extended symptoms: per-direction stream state and the rules that set each symptom.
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

// The direction flags, as the rules below name them.
constexpr std::uint8_t flHaveNext = tExtendedSymptoms::flHaveNext;
constexpr std::uint8_t flHaveAck = tExtendedSymptoms::flHaveAck;
constexpr std::uint8_t flHaveGap = tExtendedSymptoms::flHaveGap;
constexpr std::uint8_t flHaveEnd = tExtendedSymptoms::flHaveEnd;
constexpr std::uint8_t flHaveIPID = tExtendedSymptoms::flHaveIPID;
constexpr std::uint8_t flIPIDBroken = tExtendedSymptoms::flIPIDBroken;
constexpr std::uint8_t flSourceChecked = tExtendedSymptoms::flSourceChecked;

// The values of a segment that the stream rules read, taken once per segment.
struct tSegmentFacts {
  std::uint32_t Seq = 0; // sequence number
  std::uint32_t Ack = 0; // acknowledgement number
  std::uint32_t End = 0; // next expected sequence number
  std::int32_t Len = 0;  // payload length
  bool HasACK = false, IsRST = false, IsSYN = false;
  bool Plain = false;      // none of SYN, FIN and RST
  std::uint32_t NowUs = 0; // capture time in microseconds, modulo 2^32
};

inline tSegmentFacts FactsOf(const tTCPSegmentValues &V, std::uint32_t NowUs) {
  tSegmentFacts F;
  F.Seq = V.SequenceNumber.Value;
  F.Ack = V.AcknowledgeNumber.Value;
  F.End = V.NextExpectedSequenceNumber.Value;
  F.Len = V.PayloadLength;
  F.HasACK = V.Flags.contains(tcpACK);
  F.IsRST = V.Flags.contains(tcpRST);
  F.IsSYN = V.Flags.contains(tcpSYN);
  F.Plain = (V.Flags & kSYNFINRST).empty();
  F.NowUs = NowUs;
  return F;
}

// What the sequence rules found the segment to be.
struct tStreamMarks {
  bool KeepAlive = false, DupAck = false, ZeroWindowProbe = false;
};

// IP layer: the source address (once per direction) and the identification. C tells whether the
// sender is the client; it is asked only when a symptom of one side is set or cleared.
template <typename tIsClient>
inline void IPLayerSymptoms(tTCPBasicConversationState &S, tExtendedDirection &Fwd, const tTCPSegment &Seg,
                            const tIPAddress &Source, const tIPAddress &Destination, const tIsClient &C) {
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
      if (step >= 1 && step <= tExtendedSymptoms::kMaxIPIDStep) {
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
}

// Wrong checksums are true errors when they are fewer than half of a side's verifiable
// segments: a capture on the sending host with checksum offloading shows (nearly) all of them
// wrong. The counts are the state's, so the verdict follows them.
inline void TrueCRCErrorSymptom(tTCPBasicConversationState &S) {
  if (S.ClientCRCErrors > 0 || S.ServerCRCErrors > 0) {
    if (TrueCRCErrors(S.ClientCRCErrors, S.ClientPackets - S.ClientCRCUnknown) ||
        TrueCRCErrors(S.ServerCRCErrors, S.ServerPackets - S.ServerCRCUnknown))
      S.Symptoms.include(tsTrueCRCErrors);
    else
      S.Symptoms.exclude(tsTrueCRCErrors);
  }
}

// Handshake: a reset of a half-open connection (the client's reset moves the handshake to
// half-open reset, the server's leaves it half open); a SYN that tries again with another
// initial sequence number while the earlier SYN was unanswered or refused (the engine starts a
// new incarnation for it).
inline void HandshakeSymptoms(tTCPBasicConversationState &S, const tTCPFlow &Flow, const tTCPSegmentValues &V,
                              const tSegmentFacts &F) {
  if (F.IsRST && (S.Handshake == hsHalfOpenReset || S.Handshake == hsHalfOpen))
    S.Symptoms.include(tsHalfOpenReset);
  if (S.TotalPackets == 1 && V.isSYNPacket && !F.HasACK) {
    if (const tTCPFlow *Prev = Flow.PreviousIncarnation()) {
      const tTCPBasicConversationState &P = Prev->BasicState();
      if ((P.Handshake == hsSYNSent || P.Handshake == hsSYNReset) &&
          P.InitialSequenceNo.Value != F.Seq)
        S.Symptoms.include(tcpSYNwithSequenceChg);
    }
  }
}

// The sequence and acknowledgement streams, once the direction's next expected sequence is
// known: segments the capture missed, keep-alives, zero-window probes, duplicate ACKs and
// out-of-order arrivals. Window is the segment's window field.
inline tStreamMarks SequenceSymptoms(tTCPBasicConversationState &S, tExtendedDirection &Fwd,
                                     const tExtendedDirection &Rev, std::uint16_t Window, const tSegmentFacts &F) {
  tStreamMarks M;
  if (!(Fwd.Flags & flHaveNext)) return M;
  // A segment beyond the next expected sequence: the capture missed what lies before it.
  if (!F.IsRST && SequenceAfter(F.Seq, Fwd.NextSeq)) {
    S.Symptoms.include(tsPreviousSegmentNotCaptured);
    Fwd.GapStart = Fwd.NextSeq;
    Fwd.GapEnd = F.Seq;
    Fwd.Flags |= flHaveGap;
  }
  // Keep-alive: zero or one byte at the next expected sequence minus one.
  if (F.Plain && F.Len <= 1 && F.Seq == Fwd.NextSeq - 1) M.KeepAlive = true;
  // Zero-window probe: one byte at the next expected sequence into a closed window.
  if (F.Plain && F.Len == 1 && F.Seq == Fwd.NextSeq && (Rev.Flags & flHaveNext) && Rev.Window == 0)
    M.ZeroWindowProbe = true;
  // Duplicate ACK: no data, same acknowledgement and window as before while the other side
  // has data outstanding.
  if (F.Plain && F.HasACK && F.Len == 0 && (Fwd.Flags & flHaveAck) && Window != 0 && Window == Fwd.Window &&
      F.Seq == Fwd.NextSeq && F.Ack == Fwd.LastAck && (Rev.Flags & flHaveNext) && SequenceAfter(Rev.NextSeq, F.Ack))
    M.DupAck = true;
  // Below the next expected sequence: a fast retransmission when it resends what the other
  // side's duplicate ACKs (two or more) ask for; out of order when it comes within the reorder
  // window of the segment that set the next expected sequence (and is not a copy of that
  // segment's end); otherwise a retransmission, which the main analysis judges.
  const bool fastRetransmission = Rev.DupAcks >= 2 && Rev.LastAck == F.Seq;
  if (!M.KeepAlive && !fastRetransmission && (F.Len > 0 || !F.Plain) && !F.IsRST &&
      SequenceBefore(F.Seq, Fwd.NextSeq)) {
    const std::uint32_t window = S.InitialRTTns > 0 ? static_cast<std::uint32_t>(S.InitialRTTns / 1000)
                                                    : tExtendedSymptoms::kDefaultReorderWindowUs;
    if (F.NowUs - Fwd.NextSeqTimeUs < window && Fwd.NextSeq != F.End) S.Symptoms.include(tsOutOfOrderArrival);
  }
  return M;
}

// Duplicate ACKs in a row: the symptom at each, the triple one from the third.
inline void DuplicateACKSymptoms(tTCPBasicConversationState &S, tExtendedDirection &Fwd, bool DupAck) {
  if (DupAck) {
    if (Fwd.DupAcks < 255) ++Fwd.DupAcks;
    S.Symptoms.include(tsDuplicateACK);
    if (Fwd.DupAcks >= 3) S.Symptoms.include(tsTripleDuplicateACK);
  } else {
    Fwd.DupAcks = 0;
  }
}

// Gaps: the same hole skipped again (after the sender went back before a gap found earlier, the
// stream jumps over (part of) that gap once more), and an acknowledgement of data the capture
// never saw from the other side. Carries: the segment carries data, SYN or FIN.
inline void GapSymptoms(tTCPBasicConversationState &S, const tExtendedDirection &Fwd, const tExtendedDirection &Rev,
                        const tSegmentFacts &F, bool Carries) {
  if (Carries && (Fwd.Flags & flHaveEnd) && (Fwd.Flags & flHaveGap) && SequenceAfter(F.Seq, Fwd.EndOfLast) &&
      !SequenceAfter(F.Seq, Fwd.NextSeq) && SequenceBefore(Fwd.EndOfLast, Fwd.GapEnd) &&
      SequenceAfter(F.Seq, Fwd.GapStart))
    S.Symptoms.include(tsGapDejaVu);
  if (F.HasACK && (Rev.Flags & flHaveNext) && SequenceAfter(F.Ack, Rev.NextSeq)) S.Symptoms.include(tsGapDetected);
}

// What the direction keeps of the segment for the next one.
inline void RememberSegment(tExtendedDirection &Fwd, const tSegmentFacts &F, std::uint16_t Window, bool Carries,
                            bool ZeroWindowProbe) {
  if (Carries) {
    Fwd.EndOfLast = F.End;
    Fwd.Flags |= flHaveEnd;
  }
  if (!F.IsRST && !ZeroWindowProbe && (!(Fwd.Flags & flHaveNext) || SequenceAfter(F.End, Fwd.NextSeq))) {
    Fwd.NextSeq = F.End;
    Fwd.NextSeqTimeUs = F.NowUs;
    Fwd.Flags |= flHaveNext;
  }
  if (F.HasACK) {
    Fwd.LastAck = F.Ack;
    Fwd.Flags |= flHaveAck;
  }
  Fwd.Window = Window;
}

} // namespace

const tExtendedConnection *tExtendedSymptoms::Connection(std::int32_t Index) const {
  if (Index < 1 || static_cast<std::size_t>(Index) > priv_Connections.size()) return nullptr;
  return &priv_Connections[static_cast<std::size_t>(Index) - 1];
}

void tExtendedSymptoms::Forget(std::int32_t Index) {
  if (Index >= 1 && static_cast<std::size_t>(Index) <= priv_Connections.size())
    priv_Connections[static_cast<std::size_t>(Index) - 1] = tExtendedConnection{};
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
  // Capture time in microseconds, modulo 2^32 (microseconds of any date-time fit 64 bits). Frame
  // times carry whole seconds in datetime, which changes at most once a second: its conversion
  // is kept.
  if (Seg.FrameTimestamp.datetime != priv_LastDateTime) {
    priv_LastDateTime = Seg.FrameTimestamp.datetime;
    priv_LastSecondsUs = DateTimeToMilliSeconds(priv_LastDateTime) * 1000;
  }
  const tSegmentFacts F =
      FactsOf(V, static_cast<std::uint32_t>(priv_LastSecondsUs + Seg.FrameTimestamp.nanoseconds / 1000));

  IPLayerSymptoms(S, Fwd, Seg, Source, Destination, C);
  TrueCRCErrorSymptom(S);
  HandshakeSymptoms(S, Flow, V, F);

  const tStreamMarks M = SequenceSymptoms(S, Fwd, Rev, V.WindowSize, F);
  if (M.KeepAlive) S.Symptoms.include(C() ? tsClientKeepAliveSeen : tsServerKeepAliveSeen);
  DuplicateACKSymptoms(S, Fwd, M.DupAck);

  const bool carries = (F.Len > 0 || F.IsSYN || V.Flags.contains(tcpFIN)) && !M.KeepAlive && !F.IsRST;
  GapSymptoms(S, Fwd, Rev, F, carries);
  RememberSegment(Fwd, F, V.WindowSize, carries, M.ZeroWindowProbe);
}
