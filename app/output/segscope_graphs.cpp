// The segments of the page's worst connections gathered in a second reading, for its graphs.
#include "app/output/segscope_graphs.h"

#include "segment/segment_record.h"
#include "storage/class_tcpconversation_manager.h"

#include <algorithm>

tSegmentCollector::tSegmentCollector(
    const std::vector<std::pair<std::int32_t, const tTCPFlow *>> &Connections, std::size_t GraphCount) {
  for (std::size_t i = 0; i < Connections.size(); ++i) {
    tTrack &t = priv_Tracks[Connections[i].second];
    t.Number = Connections[i].first;
    t.KeepSegments = i < GraphCount;
    priv_TrackIndex.emplace(Connections[i].second, static_cast<std::int32_t>(priv_TrackIndex.size() + 1));
    priv_Result[t.Number];
  }
}

std::vector<const tTCPFlow *> tSegmentCollector::Flows() const {
  std::vector<const tTCPFlow *> flows;
  for (const auto &entry : priv_Tracks) flows.push_back(entry.first);
  return flows;
}

std::int64_t tSegmentCollector::Relative(tDirection &D, std::uint32_t Wire) {
  // The 32-bit distance from the previous value, taken signed, continues the unwrapped value.
  const auto previous = static_cast<std::uint32_t>(static_cast<std::uint64_t>(D.Last) + D.Base);
  const auto step = static_cast<std::int32_t>(Wire - previous);
  D.Last += step;
  return D.Last;
}

bool RetransmissionMark(tRetransmissionKind Kind) {
  // Equality with each of the three: a kind added later is no retransmission unless named here.
  return Kind == tRetransmissionKind::Retransmission || Kind == tRetransmissionKind::Fast ||
         Kind == tRetransmissionKind::Spurious;
}

bool ProbeShape(const tTCPSegment &Segment, const tRetransmissionDirection &Direction,
                const tRetransmissionDirection &Peer) {
  const tTCPSegmentValues &v = Segment.TCP;
  if (v.Flags.contains(tcpSYN) || v.Flags.contains(tcpFIN) || v.Flags.contains(tcpRST)) return false;
  if (v.PayloadLength > 1) return false;
  if (!(Direction.Flags & tRetransmissions::flHaveSeq)) return false;
  if (!(Peer.Flags & tRetransmissions::flHaveWin) || Peer.Window != 0) return false;
  // One byte at the next sequence number or the last one sent; no byte at the last one (at the
  // next one, a segment without a byte is a plain ACK).
  const std::uint32_t seq = v.SequenceNumber.Value;
  return seq == Direction.High - 1 || (v.PayloadLength == 1 && seq == Direction.High);
}

void tSegmentCollector::Add(const tTCPSegment &Segment, const tTCPFlow &Flow) {
  if (Segment.TCP.HeaderCut) return; // its numbers and flags were not captured: nothing to draw
  const auto track = priv_Tracks.find(&Flow);
  if (track == priv_Tracks.end()) return;
  tTrack &t = track->second;
  tConnectionSegments &result = priv_Result[t.Number];
  const tTCPSegmentValues &v = Segment.TCP;

  tGraphSegment g;
  g.FromA = SentByPairSource(Flow.SocketPair(), Segment);
  tDirection &own = t.Dir[g.FromA ? 0 : 1];
  tDirection &other = t.Dir[g.FromA ? 1 : 0];
  g.TimeNs = NanoSecondsBetween(Flow.BasicState().FirstFrameTimestamp, Segment.FrameTimestamp);
  g.SYN = v.Flags.contains(tcpSYN);
  g.FIN = v.Flags.contains(tcpFIN);
  g.RST = v.Flags.contains(tcpRST);
  g.ACK = v.Flags.contains(tcpACK);
  g.Length = v.PayloadLength > 0 ? static_cast<std::uint32_t>(v.PayloadLength) : 0;

  if (!own.Known || (g.SYN && !own.SYNSeen)) {
    // The first segment of a direction, or its SYN after segments captured before it, sets the
    // origin of the direction's sequence space.
    own.Known = true;
    own.Base = v.SequenceNumber.Value;
    own.Last = 0;
  }
  if (g.SYN) {
    own.SYNSeen = true;
    own.Shift = v.TCPOptionsSet.contains(tcpScalefactor) ? v.Scalefactor.ShiftCount : -1;
  }
  g.Seq = Relative(own, v.SequenceNumber.Value);
  if (g.ACK) {
    if (!other.Known) {
      other.Known = true;
      other.Base = v.AcknowledgeNumber.Value;
      other.Last = 0;
    }
    g.Ack = Relative(other, v.AcknowledgeNumber.Value);
    if (v.SACKBlocks > 0) {
      // Unwrapped from a copy, so that the acknowledgements' own unwrapping is left as it was.
      tDirection edges = other;
      g.SACKBlocks = v.SACKBlocks;
      g.SACKLeft = Relative(edges, v.SACKLeft);
      g.SACKRight = Relative(edges, v.SACKRight);
    }
  }
  g.Frame = Segment.FrameLocation.FileFrameIndex;
  g.FileIndex = Segment.FrameLocation.FileIndex;
  const bool scaled = t.Dir[0].SYNSeen && t.Dir[1].SYNSeen && t.Dir[0].Shift >= 0 && t.Dir[1].Shift >= 0;
  result.WindowScaled = scaled;
  const std::int32_t shift = scaled && !g.SYN ? std::min(own.Shift, 14) : 0;
  g.Window = static_cast<std::int64_t>(v.WindowSize) << shift;
  g.ZeroWindow = v.WindowSize == 0 && !g.RST;

  // The tracker's record of both directions before the segment, then what it finds the segment
  // to be: the same tracker, fed the connection's segments in the same order, as in pass 1.
  const std::int32_t index = priv_TrackIndex[&Flow];
  const int d = g.FromA ? 0 : 1;
  tRetransmissionDirection before[2];
  if (const tRetransmissionConnection *c = priv_Retransmissions.Connection(index)) {
    before[0] = c->Dir[0];
    before[1] = c->Dir[1];
  }
  g.Kind = priv_Retransmissions.Segment(Flow, Segment, index);
  g.Retransmission = RetransmissionMark(g.Kind);
  g.Fast = g.Kind == tRetransmissionKind::Fast;
  g.Spurious = g.Kind == tRetransmissionKind::Spurious;
  g.Probe = !g.Retransmission && ProbeShape(Segment, before[d], before[1 - d]);
  // A gap: the segment starts beyond the highest sequence number the direction had sent, which
  // leaves a hole the tracker counts among the bytes not captured (unless a later segment fills
  // it). A SYN there starts the direction afresh; a jump of more than kMaxSpan is no hole either.
  const std::uint32_t seq = v.SequenceNumber.Value, high = before[d].High;
  g.Gap = g.Kind == tRetransmissionKind::None && !g.SYN && !g.RST && (g.Length > 0 || g.FIN) &&
          (before[d].Flags & tRetransmissions::flHaveSeq) && SequenceAfter(seq, high) &&
          seq - high < tRetransmissions::kMaxSpan;

  if (g.Retransmission && result.RetransmissionTimesNs.size() < kMaxMarks)
    result.RetransmissionTimesNs.push_back(g.TimeNs);
  if (g.Probe && result.ProbeTimesNs.size() < kMaxMarks) result.ProbeTimesNs.push_back(g.TimeNs);
  if (g.RST && result.ResetTimesNs.size() < kMaxMarks) result.ResetTimesNs.push_back(g.TimeNs);
  if (t.KeepSegments) {
    if (result.Segments.size() < kMaxGraphSegments)
      result.Segments.push_back(g);
    else
      result.Truncated = true;
  }
}
