// The segments of a few connections, gathered in a second reading of the captures for the
// time-sequence graphs and timeline marks of the HTML page: sequence and acknowledgement numbers
// relative to each direction's first sequence number, receive windows, and the segments that are
// retransmissions, zero-window probes, follow a gap, advertise a zero window or reset the
// connection. What is a retransmission, a probe or a gap is told by the same retransmission
// tracker (analysis/class_retransmissions) whose counts the tables of the page show, so the
// pictures and the tables agree segment for segment.
#pragma once

#include "analysis/class_retransmissions.h"
#include "base/base_structures.h"

#include <cstdint>
#include <map>
#include <vector>

class tTCPFlow;
struct tTCPSegment;

// One segment as the graphs draw it. Times are nanoseconds since the connection's first segment;
// sequence values are bytes relative to the first sequence number seen in that direction (the ISN
// when the SYN was captured), unwrapped over 32-bit wrap-arounds.
struct tGraphSegment {
  std::int64_t TimeNs = 0;
  std::int64_t Seq = 0;    // relative, in the sender's sequence space
  std::int64_t Ack = 0;    // relative, in the receiver's sequence space (with ACK)
  std::int64_t Window = 0; // advertised receive window in bytes (scaled when both SYNs agreed)
  std::uint32_t Length = 0; // payload bytes
  bool FromA = true;        // sent by the connection's first socket ("Address A")
  bool SYN = false, FIN = false, RST = false, ACK = false;
  // What the retransmission tracker found the segment to be.
  tRetransmissionKind Kind = tRetransmissionKind::None;
  bool Retransmission = false; // Kind is a retransmission (RetransmissionMark): any of the three below
  bool Fast = false;           // a fast retransmission
  bool Spurious = false;       // a spurious retransmission
  bool Probe = false;          // a zero-window probe (ProbeShape), not a retransmission
  bool Gap = false;            // starts above the highest sequence seen: bytes before it not captured
  bool ZeroWindow = false;     // advertises a zero window (not a reset)
  // Where the segment is in the captures: its 1-based frame number in its file (as Wireshark
  // numbers frames) and the file's index among the run's inputs.
  std::int64_t Frame = 0;
  std::int32_t FileIndex = 0;
  // The first SACK block of an acknowledgement (the most recently received one), relative in the
  // same space as Ack; SACKBlocks is 0 without a SACK option.
  std::uint8_t SACKBlocks = 0;
  std::int64_t SACKLeft = 0, SACKRight = 0;
};

// Whether a segment of this kind is drawn (and counted in the tables) as a retransmission: plain,
// fast and spurious retransmissions. Any other kind, present or future (a frame the capture
// recorded twice, say), is not.
bool RetransmissionMark(tRetransmissionKind Kind);

// Whether a segment is shaped as a zero-window probe (RFC 9293 3.8.6.1): no SYN, FIN or RST, sent
// while the peer's last advertised window was zero, either one byte at the next sequence number
// (which the peer may not accept) or no byte or one at the last sequence number already sent (the
// form Linux sends, like a keep-alive). Direction is the tracker's record of the sender's
// direction before the segment, Peer that of the other direction.
bool ProbeShape(const tTCPSegment &Segment, const tRetransmissionDirection &Direction,
                const tRetransmissionDirection &Peer);

// What the second reading found for one connection.
struct tConnectionSegments {
  std::vector<tGraphSegment> Segments; // only for connections whose graph is drawn
  bool Truncated = false;              // more segments than kMaxGraphSegments: the rest are left out
  std::vector<std::int64_t> RetransmissionTimesNs; // up to kMaxMarks each
  std::vector<std::int64_t> ProbeTimesNs;
  std::vector<std::int64_t> ResetTimesNs;
  bool WindowScaled = false; // both SYNs carried the window scale option
};

inline constexpr std::size_t kMaxGraphSegments = 1'000'000;
inline constexpr std::size_t kMaxMarks = 200;

// Gathers the segments of a set of connections from the segments handed to Add (the analysis
// engine's pass 2 observer).
class tSegmentCollector {
public:
  // Connections is a list of (connection number, flow); the first GraphCount keep their segments,
  // the others only the retransmission, probe and reset marks.
  tSegmentCollector(const std::vector<std::pair<std::int32_t, const tTCPFlow *>> &Connections,
                    std::size_t GraphCount);

  void Add(const tTCPSegment &Segment, const tTCPFlow &Flow);

  // Per connection number.
  const std::map<std::int32_t, tConnectionSegments> &Result() const { return priv_Result; }
  std::vector<const tTCPFlow *> Flows() const;

private:
  struct tDirection {
    bool Known = false;
    std::uint32_t Base = 0;   // wire sequence number taken as 0
    std::int64_t Last = 0;    // last relative value, to unwrap the next one
    std::int32_t Shift = -1;  // window scale shift from its SYN, -1 without the option
    bool SYNSeen = false;
  };
  struct tTrack {
    std::int32_t Number = 0;
    bool KeepSegments = false;
    tDirection Dir[2]; // [0] from A, [1] from B
  };

  static std::int64_t Relative(tDirection &D, std::uint32_t Wire);

  std::map<const tTCPFlow *, tTrack> priv_Tracks;
  // Follows the segments as pass 1 did and tells what each is, by track number.
  tRetransmissions priv_Retransmissions;
  std::map<const tTCPFlow *, std::int32_t> priv_TrackIndex; // from 1
  std::map<std::int32_t, tConnectionSegments> priv_Result;
};
