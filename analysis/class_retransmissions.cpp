// Retransmissions per direction: the sequence ranges seen, what repeats them, and zero windows.
#include "analysis/class_retransmissions.h"

#include "segment/segment_record.h"
#include "storage/class_tcpconversation_manager.h"

#include <algorithm>

namespace {

// The earlier and the later of two sequence numbers modulo 2^32.
std::uint32_t SeqMax(std::uint32_t a, std::uint32_t b) { return SequenceBefore(a, b) ? b : a; }
std::uint32_t SeqMin(std::uint32_t a, std::uint32_t b) { return SequenceBefore(a, b) ? a : b; }

const tTCPFlagSet kSYNFINRST{tcpSYN, tcpFIN, tcpRST};

} // namespace

std::uint32_t tRetransmissions::NowUs(const tFrameTimeStamp &Time) {
  // Whole seconds change at most once a second: their conversion is kept. Microseconds of any
  // date-time fit 64 bits (nanoseconds do not beyond about 2192), and their low 32 bits are
  // exact in every year.
  if (Time.datetime != priv_LastDateTime) {
    priv_LastDateTime = Time.datetime;
    priv_LastSecondsUs = DateTimeToMilliSeconds(Time.datetime) * 1000;
  }
  return static_cast<std::uint32_t>(priv_LastSecondsUs + Time.nanoseconds / 1000);
}

bool tRetransmissions::PairSourceIsClient(const tTCPFlow &Flow) {
  return Flow.IsClientSocket(Flow.SocketPair().Source);
}

const tRetransmissionConnection *tRetransmissions::Connection(std::int32_t Index) const {
  if (Index < 1 || static_cast<std::size_t>(Index) > priv_Connections.size()) return nullptr;
  return &priv_Connections[static_cast<std::size_t>(Index) - 1];
}

tRetransmissions::tExtra &tRetransmissions::ExtraOf(tRetransmissionConnection &C) {
  if (C.Extra == 0) {
    if (!priv_FreeExtras.empty()) {
      C.Extra = priv_FreeExtras.back();
      priv_FreeExtras.pop_back();
    } else {
      priv_Extras.emplace_back();
      C.Extra = static_cast<std::uint32_t>(priv_Extras.size());
    }
  }
  return priv_Extras[C.Extra - 1];
}

void tRetransmissions::Forget(std::int32_t Index) {
  if (Index < 1 || static_cast<std::size_t>(Index) > priv_Connections.size()) return;
  tRetransmissionConnection &C = priv_Connections[static_cast<std::size_t>(Index) - 1];
  if (C.Extra != 0) {
    priv_Extras[C.Extra - 1] = tExtra{};
    priv_FreeExtras.push_back(C.Extra);
  }
  C = tRetransmissionConnection{};
}

const tRetransmissions::tExtra *tRetransmissions::ExtraOf(const tRetransmissionConnection &C) const {
  return C.Extra == 0 ? nullptr : &priv_Extras[C.Extra - 1];
}

std::size_t tRetransmissions::FirstHoleEndingAfter(const tExtraDirection &X, std::uint32_t Lo) {
  const auto at = std::partition_point(X.Holes.begin(), X.Holes.end(),
                                       [Lo](const tHole &h) { return !SequenceBefore(Lo, h.End); });
  return static_cast<std::size_t>(at - X.Holes.begin());
}

std::uint32_t tRetransmissions::SeenWithin(const tRetransmissionDirection &, const tExtraDirection *X,
                                           std::uint32_t Lo, std::uint32_t Hi) {
  if (!SequenceBefore(Lo, Hi)) return 0;
  std::uint32_t seen = Hi - Lo;
  if (X != nullptr)
    for (std::size_t i = FirstHoleEndingAfter(*X, Lo); i < X->Holes.size(); ++i) {
      const tHole &h = X->Holes[i];
      if (!SequenceBefore(h.Start, Hi)) break;
      const std::uint32_t a = SeqMax(h.Start, Lo), b = SeqMin(h.End, Hi);
      if (SequenceBefore(a, b)) seen -= b - a;
    }
  return seen;
}

void tRetransmissions::AddHole(tExtraDirection &X, std::uint32_t Start, std::uint32_t End) {
  // Holes are added in sequence order nearly always (at the top); the rare one below others is
  // put in its place.
  auto at = X.Holes.end();
  while (at != X.Holes.begin() && SequenceBefore(Start, (at - 1)->Start)) --at;
  X.Holes.insert(at, tHole{Start, End});
  if (X.Holes.size() > kMaxHoles) {
    // The oldest hole is given up: its bytes count as never seen from now on.
    X.DroppedBytes += X.Holes.front().End - X.Holes.front().Start;
    ++X.DroppedHoles;
    X.Holes.erase(X.Holes.begin());
  }
}

void tRetransmissions::FillHoles(tExtraDirection &X, std::uint32_t Start, std::uint32_t End) {
  for (std::size_t i = FirstHoleEndingAfter(X, Start); i < X.Holes.size();) {
    tHole &h = X.Holes[i];
    if (!SequenceBefore(h.Start, End)) break;
    const bool keepLow = SequenceBefore(h.Start, Start), keepHigh = SequenceBefore(End, h.End);
    if (keepLow && keepHigh) {
      // The segment lies inside the hole: it splits in two.
      const tHole high{End, h.End};
      h.End = Start;
      AddHole(X, high.Start, high.End);
      return;
    }
    if (keepLow) {
      h.End = Start;
      ++i;
    } else if (keepHigh) {
      h.Start = End;
      ++i;
    } else {
      X.Holes.erase(X.Holes.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

void tRetransmissions::DropHolesBelow(tExtraDirection &X, std::uint32_t Base) {
  while (!X.Holes.empty() && SequenceBefore(X.Holes.front().Start, Base)) {
    tHole &h = X.Holes.front();
    const std::uint32_t cut = SeqMin(h.End, Base);
    X.DroppedBytes += cut - h.Start;
    if (cut == h.End) {
      ++X.DroppedHoles;
      X.Holes.erase(X.Holes.begin());
    } else {
      h.Start = cut;
    }
  }
}

namespace {

// A 32-bit fingerprint of what a capture duplicate repeats exactly: the TCP header values the
// analysis reads, the TCP checksum (which covers the payload: a segment sent again with other
// bytes at the same sequence number differs in it) and the IPv4 identification (not the TTL or
// the IP checksum, which a router between two capture points changes).
std::uint32_t SegmentPrint(const tTCPSegment &Seg) {
  const tTCPSegmentValues &v = Seg.TCP;
  std::uint64_t h = 0x9E3779B97F4A7C15ull;
  const auto mix = [&h](std::uint64_t x) {
    h ^= x + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
  };
  mix(std::uint64_t{v.SequenceNumber.Value} << 32 | v.AcknowledgeNumber.Value);
  mix(std::uint64_t{static_cast<std::uint32_t>(v.PayloadLength)} << 32 | std::uint64_t{v.WindowSize} << 16 |
      Seg.IPDetails.Identification);
  mix(v.Flags.word(0));
  mix(std::uint64_t{v.Timestamp.tsval} << 32 | v.Timestamp.tsecho);
  mix(v.Checksum);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

} // namespace

namespace {

// The sequence numbers and flags of a segment that the sequence rules read.
struct tSegmentSpan {
  std::uint32_t Seq = 0, Ack = 0;
  std::uint32_t Len = 0; // payload bytes
  std::uint32_t End = 0; // the sequence number after the segment (SYN and FIN count one)
  bool HasACK = false, IsSYN = false;
  bool Plain = false; // none of SYN, FIN and RST
};

inline tSegmentSpan SpanOf(const tTCPSegmentValues &V) {
  tSegmentSpan S;
  S.Seq = V.SequenceNumber.Value;
  S.Ack = V.AcknowledgeNumber.Value;
  S.Len = V.PayloadLength > 0 ? static_cast<std::uint32_t>(V.PayloadLength) : 0;
  S.HasACK = V.Flags.contains(tcpACK);
  S.IsSYN = V.Flags.contains(tcpSYN);
  S.End = S.Seq + S.Len + (S.IsSYN ? 1u : 0u) + (V.Flags.contains(tcpFIN) ? 1u : 0u);
  S.Plain = (V.Flags & kSYNFINRST).empty();
  return S;
}

// A zero-window period of one side: its start when the window closes, its length (the longest
// kept) when it opens again.
inline void TrackZeroWindow(tFrameTimeStamp &ZeroSince, bool &ZeroOpen, std::int64_t &LongestZeroNs, bool Zero,
                            const tFrameTimeStamp &Now) {
  if (Zero) {
    ZeroSince = Now;
    ZeroOpen = true;
  } else if (ZeroOpen) {
    LongestZeroNs = std::max(LongestZeroNs, NanoSecondsBetween(ZeroSince, Now));
    ZeroOpen = false;
  }
}

// The acknowledgement of a segment with ACK: duplicate ACKs (no data, the same acknowledgement
// and window as before, while the peer has data outstanding), the highest and the last
// acknowledgement number.
inline void FollowAcknowledgement(tRetransmissionDirection &Fwd, const tRetransmissionDirection &Rev,
                                  const tSegmentSpan &S, std::uint16_t Window) {
  const bool dup = S.Plain && S.Len == 0 && (Fwd.Flags & tRetransmissions::flHaveAck) &&
                   (Fwd.Flags & tRetransmissions::flHaveWin) && S.Ack == Fwd.LastAck && Window == Fwd.Window &&
                   (Rev.Flags & tRetransmissions::flHaveSeq) && SequenceAfter(Rev.High, S.Ack);
  if (!dup) {
    Fwd.DupAcks = 0;
    Fwd.Flags &= static_cast<std::uint8_t>(~tRetransmissions::flFastAnswered);
  } else if (Fwd.DupAcks < 255)
    ++Fwd.DupAcks;
  if (!(Fwd.Flags & tRetransmissions::flHaveAck) || SequenceAfter(S.Ack, Fwd.MaxAck)) Fwd.MaxAck = S.Ack;
  Fwd.LastAck = S.Ack;
  Fwd.Flags |= tRetransmissions::flHaveAck;
}

// The direction is followed from the segment on: its sequence numbers are the only ones seen.
inline void FollowFrom(tRetransmissionDirection &Fwd, const tSegmentSpan &S, std::uint32_t NowUs, std::uint8_t Flags) {
  Fwd.Base = S.Seq;
  Fwd.High = S.End;
  Fwd.HighTimeUs = NowUs;
  Fwd.Flags |= Flags;
}

// A keep-alive: nothing or one byte at the last sequence number sent.
inline bool IsKeepAlive(const tRetransmissionDirection &Fwd, const tSegmentSpan &S) {
  return S.Plain && S.Len <= 1 && S.Seq == Fwd.High - 1;
}

// A zero-window probe: one byte at the next sequence number, into the peer's closed window; it
// does not move the stream on.
inline bool IsZeroWindowProbe(const tRetransmissionDirection &Fwd, const tRetransmissionDirection &Rev,
                              const tSegmentSpan &S) {
  return S.Plain && S.Len == 1 && S.Seq == Fwd.High && (Rev.Flags & tRetransmissions::flHaveWin) && Rev.Window == 0;
}

// What a segment that starts below the highest sequence number seen is, SeenSeq of its sequence
// numbers having been seen before and HighTimeUs the time the highest one was. A segment that only
// fills a hole is out of order (None) when it comes soon after the hole opened. It is a
// retransmission of a segment lost before the capture point when the peer's duplicate ACKs asked
// for it, when the peer had acknowledged it already, or when it comes later than the reorder
// window (the handshake's round-trip time of Flow). It repeats no byte the capture saw. A fast
// retransmission answers the peer's run of duplicate ACKs.
inline tRetransmissionKind RepeatKind(const tTCPFlow &Flow, tRetransmissionDirection &Rev, const tSegmentSpan &S,
                                      std::uint32_t SeenSeq, std::uint32_t NowUs, std::uint32_t HighTimeUs) {
  const bool fast = Rev.DupAcks >= tRetransmissions::kFastDupAcks && (Rev.Flags & tRetransmissions::flHaveAck) &&
                    !(Rev.Flags & tRetransmissions::flFastAnswered) && Rev.LastAck == S.Seq;
  const bool acked = S.Len > 0 && (Rev.Flags & tRetransmissions::flHaveAck) && !SequenceAfter(S.End, Rev.MaxAck);
  if (SeenSeq == 0 && !fast && !acked) {
    const std::int64_t rttUs = Flow.InitialRTTns() / 1000;
    const auto window = rttUs > 0 ? static_cast<std::uint32_t>(std::min<std::int64_t>(rttUs, tRetransmissions::kMaxSpan))
                                  : tRetransmissions::kDefaultReorderWindowUs;
    // Signed: a segment captured with an earlier time than the one that opened the hole is early.
    if (static_cast<std::int32_t>(NowUs - HighTimeUs) < static_cast<std::int64_t>(window))
      return tRetransmissionKind::None;
  }
  if (fast) {
    Rev.Flags |= tRetransmissions::flFastAnswered;
    return tRetransmissionKind::Fast;
  }
  return acked ? tRetransmissionKind::Spurious : tRetransmissionKind::Retransmission;
}

} // namespace

bool tRetransmissions::IsCaptureDuplicate(const tTCPFlow &Flow, const tTCPSegment &Seg,
                                          const tRetransmissionDirection &D, std::uint32_t Print,
                                          std::uint32_t NowUs) {
  if (!(D.Flags & flHavePrint) || D.LastPrint != Print) return false;
  const auto since = static_cast<std::int32_t>(NowUs - D.LastTimeUs);
  if (since < 0) return false;
  if (Seg.IPDetails.Identification != 0) return static_cast<std::uint32_t>(since) < kCaptureDuplicateUs;
  // Without an identification to tell two sendings apart (IPv6, or a stack that sends 0): a
  // segment that carries data (more than the one byte of a keep-alive or a zero-window probe,
  // which a stack repeats unchanged), a SYN or a FIN, with nothing from the peer in between,
  // sooner than a round trip (which any retransmission waits for at least).
  const tTCPSegmentValues &v = Seg.TCP;
  if (v.PayloadLength <= 1 && (v.Flags & kSYNFINRST).empty()) return false;
  if (D.Flags & flPeerSentSince) return false;
  const std::int64_t rttUs = Flow.InitialRTTns() / 1000;
  const std::int64_t limit = rttUs > 0 ? std::min<std::int64_t>(rttUs, kCaptureDuplicateUs) : kDefaultReorderWindowUs;
  return since < limit;
}

tRetransmissionKind tRetransmissions::Segment(const tTCPFlow &Flow, const tTCPSegment &Seg) {
  return Segment(Flow, Seg, Flow.GlobalFlowIndex());
}

tRetransmissionKind tRetransmissions::Segment(const tTCPFlow &Flow, const tTCPSegment &Seg, std::int32_t Index) {
  if (Index < 1) return tRetransmissionKind::None;
  if (static_cast<std::size_t>(Index) > priv_Connections.size())
    priv_Connections.resize(static_cast<std::size_t>(Index));
  tRetransmissionConnection &C = priv_Connections[static_cast<std::size_t>(Index) - 1];
  const int d = SentByPairSource(Flow.SocketPair(), Seg) ? 0 : 1;
  tRetransmissionDirection &Fwd = C.Dir[d];
  tRetransmissionDirection &Rev = C.Dir[1 - d];

  const tTCPSegmentValues &V = Seg.TCP;
  // A reset carries no data to follow, and its acknowledgement and window mean nothing.
  if (V.Flags.contains(tcpRST)) return tRetransmissionKind::None;
  const std::uint32_t nowUs = NowUs(Seg.FrameTimestamp);
  // A segment captured twice changes nothing: the second copy is only counted.
  const std::uint32_t print = SegmentPrint(Seg);
  // (A repeat the peer's duplicate ACKs asked for is the fast retransmission of a stack that
  // keeps its identification.)
  const bool askedFor = Rev.DupAcks >= kFastDupAcks && Rev.LastAck == V.SequenceNumber.Value;
  if (!askedFor && IsCaptureDuplicate(Flow, Seg, Fwd, print, nowUs)) {
    ++ExtraOf(C).Dir[d].CaptureDuplicates;
    return tRetransmissionKind::CaptureDuplicate;
  }
  Fwd.LastPrint = print;
  Fwd.LastTimeUs = nowUs;
  Fwd.Flags = static_cast<std::uint8_t>((Fwd.Flags | flHavePrint) & ~flPeerSentSince);
  Rev.Flags |= flPeerSentSince;

  // A SYN that begins a new sequence space leaves the old one behind in both directions.
  const bool newSpace = V.Flags.contains(tcpSYN) && BeginsNewSpace(C, d, V);
  if (newSpace) BeginNewSpace(C, d, V, nowUs);

  // Zero-window periods of this side: their start, their last segment, and their length when
  // they end.
  const bool zero = V.WindowSize == 0;
  const bool wasZero = (Fwd.Flags & flHaveWin) && Fwd.Window == 0;
  if (zero != wasZero && (zero || C.Extra != 0)) {
    tExtraDirection &X = ExtraOf(C).Dir[d];
    TrackZeroWindow(X.ZeroSince, X.ZeroOpen, X.LongestZeroNs, zero, Seg.FrameTimestamp);
  }
  if (zero) ExtraOf(C).Dir[d].ZeroLast = Seg.FrameTimestamp;

  if (V.Flags.contains(tcpACK)) {
    FollowAcknowledgement(Fwd, Rev, SpanOf(V), V.WindowSize);
    // A D-SACK block: the peer's last retransmission that it covers repeated data this side
    // had received already.
    if (V.HasDSACK && C.Extra != 0) {
      tExtraDirection &P = priv_Extras[C.Extra - 1].Dir[1 - d];
      if (P.RexmitOpen && SequenceBefore(V.DSACKLeft, P.RexmitEnd) && SequenceBefore(P.RexmitStart, V.DSACKRight)) {
        ++P.Spurious;
        P.RexmitOpen = false;
      }
    }
  }
  Fwd.Window = V.WindowSize;
  Fwd.Flags |= flHaveWin;
  // The SYN that began the new space is all the direction has seen of it.
  if (newSpace) return tRetransmissionKind::None;
  return FollowSequence(Flow, C, d, V, nowUs);
}

bool tRetransmissions::BeginsNewSpace(const tRetransmissionConnection &C, int d, const tTCPSegmentValues &V) {
  const tSegmentSpan S = SpanOf(V);
  const tRetransmissionDirection &Fwd = C.Dir[d];
  const tRetransmissionDirection &Rev = C.Dir[1 - d];
  // Outside the sequence numbers seen; except a SYN just below the first of them, which is the
  // SYN of the data seen, captured after it (the sequence rules follow the direction afresh from
  // it).
  if (Fwd.Flags & flHaveSeq)
    return (SequenceBefore(S.Seq, Fwd.Base) || !SequenceBefore(S.Seq, Fwd.High)) && S.End != Fwd.Base;
  // A direction not followed yet: the peer acknowledges a SYN only at its next sequence number
  // (a SYN captured after its SYN/ACK still finds that acknowledgement), and a direction sends
  // acknowledgements only after its SYN; either kind of acknowledgement seen before the SYN
  // belongs to an earlier connection.
  return (Fwd.Flags & flHaveAck) || ((Rev.Flags & flHaveAck) && Rev.MaxAck != S.End);
}

void tRetransmissions::BeginNewSpace(tRetransmissionConnection &C, int d, const tTCPSegmentValues &V,
                                     std::uint32_t NowUs) {
  const tSegmentSpan S = SpanOf(V);
  const tRetransmissionDirection &Rev = C.Dir[1 - d];
  const bool peerGoesOn = S.HasACK && (Rev.Flags & flHaveSeq) && !SequenceBefore(S.Ack, Rev.Base) &&
                          !SequenceAfter(S.Ack, Rev.High);
  // Both old spaces are closed before either direction forgets the acknowledgements they are
  // measured against.
  CloseSequenceSpace(C, d);
  if (!peerGoesOn) CloseSequenceSpace(C, 1 - d);
  ForgetDirection(C, d, false);
  ForgetDirection(C, 1 - d, peerGoesOn);
  FollowFrom(C.Dir[d], S, NowUs, static_cast<std::uint8_t>(flHaveSeq | flSYNBase));
}

void tRetransmissions::CloseSequenceSpace(tRetransmissionConnection &C, int d) {
  const tRetransmissionDirection &D = C.Dir[d];
  const tRetransmissionDirection &P = C.Dir[1 - d];
  if (!(D.Flags & flHaveSeq)) return;
  std::int64_t never = 0;
  if ((P.Flags & flHaveAck) && SequenceAfter(P.MaxAck, D.High) && P.MaxAck - D.High < kMaxSpan)
    never = P.MaxAck - D.High;
  if (C.Extra != 0) {
    tExtraDirection &X = priv_Extras[C.Extra - 1].Dir[d];
    for (const tHole &h : X.Holes) never += h.End - h.Start;
    X.Holes.clear();
    X.RexmitOpen = false;
  }
  if (never > 0) ExtraOf(C).Dir[d].EarlierNeverSeenBytes += never;
}

void tRetransmissions::ForgetDirection(tRetransmissionConnection &C, int d, bool AcknowledgementsOnly) {
  tRetransmissionDirection &D = C.Dir[d];
  D.LastAck = D.MaxAck = 0;
  D.DupAcks = 0;
  D.Flags &= static_cast<std::uint8_t>(~(flHaveAck | flFastAnswered));
  if (AcknowledgementsOnly) return;
  D.Base = D.High = D.HighTimeUs = 0;
  D.Window = 0;
  D.Flags &= static_cast<std::uint8_t>(flHavePrint | flPeerSentSince);
  if (C.Extra != 0) {
    tExtraDirection &X = priv_Extras[C.Extra - 1].Dir[d];
    if (X.ZeroOpen) {
      X.LongestZeroNs = std::max(X.LongestZeroNs, NanoSecondsBetween(X.ZeroSince, X.ZeroLast));
      X.ZeroOpen = false;
    }
  }
}

tRetransmissionKind tRetransmissions::FollowSequence(const tTCPFlow &Flow, tRetransmissionConnection &C, int d,
                                                     const tTCPSegmentValues &V, std::uint32_t NowUs) {
  const tSegmentSpan S = SpanOf(V);
  tRetransmissionDirection &Fwd = C.Dir[d];
  tRetransmissionDirection &Rev = C.Dir[1 - d];
  const std::uint32_t seq = S.Seq, end = S.End;
  // The sequence numbers the segment occupies: payload, SYN and FIN.
  const std::uint32_t span = end - seq;
  if (span == 0 || span > kMaxSpan) return tRetransmissionKind::None;
  if (!(Fwd.Flags & flHaveSeq)) {
    FollowFrom(Fwd, S, NowUs, static_cast<std::uint8_t>(flHaveSeq | (S.IsSYN ? flSYNBase : 0)));
    return tRetransmissionKind::None;
  }
  // A SYN outside what the direction has seen that did not begin a new space: the SYN of the
  // data seen, captured after it. The direction is followed afresh from it.
  if (S.IsSYN && (SequenceBefore(seq, Fwd.Base) || !SequenceBefore(seq, Fwd.High))) {
    if (C.Extra != 0) priv_Extras[C.Extra - 1].Dir[d].Holes.clear();
    FollowFrom(Fwd, S, NowUs, flSYNBase);
    return tRetransmissionKind::None;
  }
  if (IsKeepAlive(Fwd, S)) {
    // A D-SACK block after it reports the keep-alive's byte, not an earlier retransmission.
    if (C.Extra != 0) priv_Extras[C.Extra - 1].Dir[d].RexmitOpen = false;
    return tRetransmissionKind::None;
  }
  if (IsZeroWindowProbe(Fwd, Rev, S)) return tRetransmissionKind::None;

  if (!SequenceBefore(seq, Fwd.High)) {
    // New data; what lies between the highest sequence number seen and this segment is a hole.
    if (seq != Fwd.High) {
      if (seq - Fwd.High < kMaxSpan) {
        AddHole(ExtraOf(C).Dir[d], Fwd.High, seq);
      } else {
        // A jump too far to be a hole: the stream is followed afresh from here.
        if (C.Extra != 0) DropHolesBelow(ExtraOf(C).Dir[d], seq);
        Fwd.Base = seq;
      }
    }
    Fwd.High = end;
    Fwd.HighTimeUs = NowUs;
    if (Fwd.High - Fwd.Base > kMaxSpan) {
      Fwd.Base = Fwd.High - kMaxSpan;
      if (C.Extra != 0) DropHolesBelow(ExtraOf(C).Dir[d], Fwd.Base);
    }
    return tRetransmissionKind::None;
  }

  // The segment starts below the highest sequence number seen.
  // Below a SYN, or far below the lowest sequence number seen: not of this stream.
  if (SequenceBefore(seq, Fwd.Base) && ((Fwd.Flags & flSYNBase) || Fwd.Base - seq > kMaxSpan))
    return tRetransmissionKind::None;
  std::uint32_t seenFrom = seq;
  if (SequenceBefore(seq, Fwd.Base)) {
    // Data from before the first segment captured: new, and the interval grows down to it.
    if (SequenceBefore(end, Fwd.Base)) AddHole(ExtraOf(C).Dir[d], end, Fwd.Base);
    seenFrom = Fwd.Base;
    Fwd.Base = seq;
  }
  const std::uint32_t below = SeqMin(end, Fwd.High);
  const tExtraDirection *x = C.Extra != 0 ? &priv_Extras[C.Extra - 1].Dir[d] : nullptr;
  const std::uint32_t seenSeq = SeenWithin(Fwd, x, seenFrom, below);
  // The payload bytes seen before, and whether the SYN or FIN had been seen (they take the first
  // and the last sequence number of the segment).
  const std::uint32_t payloadFrom = seq + (S.IsSYN ? 1u : 0u);
  const std::uint32_t seenBytes =
      SeenWithin(Fwd, x, SeqMax(payloadFrom, seenFrom), SeqMin(payloadFrom + S.Len, below));
  const bool seenSYNFIN = seenSeq > seenBytes;
  if (C.Extra != 0) FillHoles(priv_Extras[C.Extra - 1].Dir[d], seq, end);
  const std::uint32_t highTimeUs = Fwd.HighTimeUs;
  if (SequenceAfter(end, Fwd.High)) {
    Fwd.High = end;
    Fwd.HighTimeUs = NowUs;
  }

  const tRetransmissionKind kind = RepeatKind(Flow, Rev, S, seenSeq, NowUs, highTimeUs);
  if (kind == tRetransmissionKind::None) return kind;
  tExtraDirection &X = ExtraOf(C).Dir[d];
  ++X.Segments;
  X.Bytes += seenBytes;
  if (kind == tRetransmissionKind::Fast) ++X.Fast;
  if (kind == tRetransmissionKind::Spurious) ++X.Spurious;
  if (seenSYNFIN) ++X.SYNFIN;
  X.RexmitOpen = kind != tRetransmissionKind::Spurious;
  X.RexmitStart = seq;
  X.RexmitEnd = end;
  return kind;
}

tDirectionRetransmissions tRetransmissions::Direction(std::int32_t Index, int Dir, const tFrameTimeStamp &LastTime) const {
  tDirectionRetransmissions r;
  const tRetransmissionConnection *c = Connection(Index);
  if (c == nullptr || Dir < 0 || Dir > 1) return r;
  const tRetransmissionDirection &own = c->Dir[Dir];
  const tRetransmissionDirection &peer = c->Dir[1 - Dir];
  // Data the peer acknowledged beyond the last sequence number captured.
  if ((own.Flags & flHaveSeq) && (peer.Flags & flHaveAck) && SequenceAfter(peer.MaxAck, own.High) &&
      peer.MaxAck - own.High < kMaxSpan)
    r.NeverSeenBytes = peer.MaxAck - own.High;
  if (const tExtra *e = ExtraOf(*c)) {
    const tExtraDirection &x = e->Dir[Dir];
    r.Segments = x.Segments;
    r.Bytes = x.Bytes;
    r.Fast = x.Fast;
    r.Spurious = x.Spurious;
    r.SYNFIN = x.SYNFIN;
    r.UntrackedHoles = x.DroppedHoles;
    r.CaptureDuplicates = x.CaptureDuplicates;
    r.NeverSeenBytes += x.DroppedBytes + x.EarlierNeverSeenBytes;
    for (const tHole &h : x.Holes) r.NeverSeenBytes += h.End - h.Start;
    r.ZeroWindowNs = x.LongestZeroNs;
    if (x.ZeroOpen) {
      r.ZeroWindowAtEnd = true;
      r.ZeroWindowNs = std::max(r.ZeroWindowNs, NanoSecondsBetween(x.ZeroSince, LastTime));
    }
  }
  return r;
}

tConnectionRetransmissions tRetransmissions::Counts(const tTCPFlow &Flow) const {
  tConnectionRetransmissions r;
  const tFrameTimeStamp last = Flow.LastFrameTime();
  const int client = PairSourceIsClient(Flow) ? 0 : 1;
  r.Client = Direction(Flow.GlobalFlowIndex(), client, last);
  r.Server = Direction(Flow.GlobalFlowIndex(), 1 - client, last);
  return r;
}
