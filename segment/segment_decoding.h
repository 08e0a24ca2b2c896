// Decoding of captured frames into TCP segments (tTCPSegment), with the key each segment is filed
// under in the conversation manager. Reads no analysis state, so frames may be decoded on another
// thread than the one that analyses their segments.
#pragma once

#include "segment/segment_record.h"

#include <cstdint>
#include <vector>

class tRawFrame;
class tParseMaster;

// What the decoding of one frame noted besides its segments: why it could not read all of what
// may have carried TCP. Counted per file, so that such frames never vanish without a word.
struct tDecodeNote {
  // An EtherType no parser decodes and that may carry IP, where the decoding stopped (0: none).
  std::uint16_t UndecodedEtherType = 0;
  // A TCP header, or its options, cut short by the capture's snap length.
  bool TCPHeaderCut = false;
  // An IPv4 or IPv6 header cut short by the snap length (what it carried is unknown).
  bool IPHeaderCut = false;
};

// Decodes one frame up to layer 4 and appends the TCP segments it carries to Out (none for a
// frame without TCP, more than one when tunnels carry several). A frame of the common kind goes
// through the fast path (DecodeCommonFrame), every other one through the parse master.
// With DeferChecksum, a frame of the common kind leaves its TCP checksum pending (see
// tTCPSegment::ChecksumPending); every other frame's segments are complete.
// What the decoding noted goes to Note when it is not null (it is left as it was for a frame of
// the common kind, which has nothing to note).
void DecodeSegments(const tRawFrame &Frame, std::vector<tTCPSegment> &Out, bool DeferChecksum = false,
                    tDecodeNote *Note = nullptr);
// The same from the results of a parse master that has decoded the frame up to layer 4; the
// segments are given FrameLocation. A TCP header cut short before its ports gives no segment.
void DecodeSegments(const tParseMaster &Master, const tFileFrameLocation &FrameLocation,
                    std::vector<tTCPSegment> &Out, tDecodeNote *Note = nullptr);
// Makes the segment's Lookup from its anchor and tuple.
void SetSegmentLookup(tTCPSegment &Seg);
