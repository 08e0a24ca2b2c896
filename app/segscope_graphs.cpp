/*
 * Gathers, in a second reading of the captures, the segments of a chosen set of connections for
 * the HTML page's graphs and timeline marks. The constructor gives each flow a track, a track
 * index from 1 for tRetransmissions and an empty result entry. Add is then called once per
 * segment, in capture order, and ignores flows that were not registered. For each direction it
 * keeps the sequence base, the last unwrapped value, the highest end sent and the window shift
 * from its SYN, and it fills the result entry of that connection number.
 */
#include "app/segscope_graphs.h"

#include "analysis/class_conversationstore_tcpcheck.h"
#include "storage/class_tcpconversation_manager.h"

// Takes the difference of the datetime parts in whole milliseconds, scales it to nanoseconds and
// adds the difference of the nanosecond fields, which may be negative on its own.
std::int64_t NanosecondsBetween(const tFrameTimeStamp &Base, const tFrameTimeStamp &Time) {
  const std::int64_t ms = DateTimeToMilliSeconds(Time.datetime) - DateTimeToMilliSeconds(Base.datetime);
  return ms * 1'000'000 + (static_cast<std::int64_t>(Time.nanoseconds) - Base.nanoseconds);
}

// Order matters: only the first GraphCount entries keep segments. A flow given twice keeps its
// first track index, since emplace does not replace, but its track takes the later number.
// Touching priv_Result makes every connection appear in Result even when no segment of it is read.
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

// Each registered flow once, in the map's pointer order, not in the order of the constructor's
// list.
std::vector<const tTCPFlow *> tSegmentCollector::Flows() const {
  std::vector<const tTCPFlow *> flows;
  for (const auto &entry : priv_Tracks) flows.push_back(entry.first);
  return flows;
}

std::int64_t tSegmentCollector::Relative(tDirection &D, std::uint32_t Wire) {
  // The 32-bit distance from the previous value, taken signed, continues the unwrapped value.
  const auto previous = static_cast<std::uint32_t>(static_cast<std::uint64_t>(D.Last) + D.Base);
  // Example: Base 4294967000 and Last 0 give previous 4294967000. A Wire of 200 gives an unsigned
  // difference of 496, so Last becomes 496 across the wrap. Steps must stay under 2^31 in size,
  // and backward steps make Last smaller.
  const auto step = static_cast<std::int32_t>(Wire - previous);
  D.Last += step;
  return D.Last;
}

void tSegmentCollector::Add(const tTCPSegment &Segment, const tTCPFlow &Flow) {
  const auto track = priv_Tracks.find(&Flow);
  // Segments of connections that were not chosen are dropped here.
  if (track == priv_Tracks.end()) return;
  tTrack &t = track->second;
  tConnectionSegments &result = priv_Result[t.Number];
  const tTCPSegmentValues &v = Segment.TCP;

  tGraphSegment g;
  g.FromA = SentByPairSource(Flow.SocketPair(), Segment);
  // own is the sender's direction and other the receiver's, whose sequence space the
  // acknowledgement number belongs to.
  tDirection &own = t.Dir[g.FromA ? 0 : 1];
  tDirection &other = t.Dir[g.FromA ? 1 : 0];
  g.TimeNs = NanosecondsBetween(Flow.BasicState().FirstFrameTimestamp, Segment.FrameTimestamp);
  g.SYN = v.Flags.contains(tcpSYN);
  g.FIN = v.Flags.contains(tcpFIN);
  g.RST = v.Flags.contains(tcpRST);
  g.ACK = v.Flags.contains(tcpACK);
  // A negative payload length counts as none.
  g.Length = v.PayloadLength > 0 ? static_cast<std::uint32_t>(v.PayloadLength) : 0;

  if (!own.Known || (g.SYN && !own.SYNSeen)) {
    // The first segment of a direction, or its SYN after segments captured before it, sets the
    // origin of the direction's sequence space.
    own.Known = true;
    own.Base = v.SequenceNumber.Value;
    own.Last = 0;
    // A new origin also restarts the highest-sent tracking, so earlier values in the old origin do
    // not mark retransmissions.
    own.Sent = false;
  }
  if (g.SYN) {
    own.SYNSeen = true;
    own.Shift = v.TCPOptionsSet.contains(tcpScalefactor) ? v.Scalefactor.ShiftCount : -1;
  }
  g.Seq = Relative(own, v.SequenceNumber.Value);
  if (g.ACK) {
    // Before any segment from the other side is seen, its origin is the first acknowledgement
    // number. A later first segment from that side, or its SYN, sets a new origin.
    if (!other.Known) {
      other.Known = true;
      other.Base = v.AcknowledgeNumber.Value;
      other.Last = 0;
    }
    g.Ack = Relative(other, v.AcknowledgeNumber.Value);
  }
  // Evaluated on every segment, so WindowScaled ends up as it stood at the connection's last
  // segment read.
  const bool scaled = t.Dir[0].SYNSeen && t.Dir[1].SYNSeen && t.Dir[0].Shift >= 0 && t.Dir[1].Shift >= 0;
  result.WindowScaled = scaled;
  // A SYN's window is never scaled, and the shift is capped at 14.
  const std::int32_t shift = scaled && !g.SYN ? std::min(own.Shift, 14) : 0;
  g.Window = static_cast<std::int64_t>(v.WindowSize) << shift;

  // Sequence space the segment occupies: payload, SYN and FIN.
  const std::int64_t span = g.Length + (g.SYN ? 1 : 0) + (g.FIN ? 1 : 0);
  // Example: with Highest 1000, a segment at Seq 1000 of 500 bytes is neither kind and moves
  // Highest to 1500. One at Seq 500 is a retransmission, and one at Seq 1200 follows a gap.
  if (span > 0 && !g.RST) {
    if (own.Sent && g.Seq < own.Highest) g.Retransmission = true;
    if (own.Sent && g.Seq > own.Highest) g.Gap = true;
    if (!own.Sent || g.Seq + span > own.Highest) own.Highest = g.Seq + span;
    own.Sent = true;
  } else if (!own.Sent && !g.RST) {
    own.Highest = g.Seq;
    own.Sent = true;
  }
  g.ZeroWindow = v.WindowSize == 0 && !g.RST;
  // Every segment of a chosen flow goes to tRetransmissions with the flow's track index from 1,
  // whether or not it is kept.
  const tRetransmissionKind kind = priv_Retransmissions.Segment(Flow, Segment, priv_TrackIndex[&Flow]);
  g.Fast = kind == tRetransmissionKind::Fast;
  g.Spurious = kind == tRetransmissionKind::Spurious;

  // Marks are kept for every chosen connection, up to kMaxMarks each. Segment lists are kept only
  // for the graphed ones, and the overflow only sets Truncated.
  if (g.Retransmission && result.RetransmissionTimesNs.size() < kMaxMarks)
    result.RetransmissionTimesNs.push_back(g.TimeNs);
  if (g.RST && result.ResetTimesNs.size() < kMaxMarks) result.ResetTimesNs.push_back(g.TimeNs);
  if (t.KeepSegments) {
    if (result.Segments.size() < kMaxGraphSegments)
      result.Segments.push_back(g);
    else
      result.Truncated = true;
  }
}
