// The segments of a few connections, gathered in a second reading of the captures for the
// time-sequence graphs and timeline marks of the HTML page: sequence and acknowledgement numbers
// relative to each direction's first sequence number, receive windows, and the segments that are
// retransmissions, follow a gap, advertise a zero window or reset the connection.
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
  bool Retransmission = false; // starts below the highest sequence already sent in its direction
  bool Fast = false;           // a fast retransmission (tRetransmissions)
  bool Spurious = false;       // a spurious retransmission (tRetransmissions)
  bool Gap = false;            // starts above it: a previous segment was not captured
  bool ZeroWindow = false;     // advertises a zero window (not a reset)
};

// What the second reading found for one connection.
struct tConnectionSegments {
  std::vector<tGraphSegment> Segments; // only for connections whose graph is drawn
  bool Truncated = false;              // more segments than kMaxGraphSegments: the rest are left out
  std::vector<std::int64_t> RetransmissionTimesNs; // up to kMaxMarks each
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
  // the others only the retransmission and reset marks.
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
    std::int64_t Highest = 0; // highest sequence end sent
    bool Sent = false;        // Highest is set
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
  tRetransmissions priv_Retransmissions; // tells fast and spurious retransmissions, by track number
  std::map<const tTCPFlow *, std::int32_t> priv_TrackIndex; // from 1
  std::map<std::int32_t, tConnectionSegments> priv_Result;
};

// Nanoseconds from Base to Time (negative when Time is earlier).
std::int64_t NanosecondsBetween(const tFrameTimeStamp &Base, const tFrameTimeStamp &Time);
