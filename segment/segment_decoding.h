// Decoding of captured frames into TCP segments (tTCPSegment), with the key each segment is filed
// under in the conversation manager. Reads no analysis state, so frames may be decoded on another
// thread than the one that analyses their segments.
#pragma once

#include "segment/segment_record.h"

#include <vector>

class tRawFrame;
class tParseMaster;

// Decodes one frame up to layer 4 and appends the TCP segments it carries to Out (none for a
// frame without TCP, more than one when tunnels carry several). A frame of the common kind goes
// through the fast path (DecodeCommonFrame), every other one through the parse master.
// With DeferChecksum, a frame of the common kind leaves its TCP checksum pending (see
// tTCPSegment::ChecksumPending); every other frame's segments are complete.
void DecodeSegments(const tRawFrame &Frame, std::vector<tTCPSegment> &Out, bool DeferChecksum = false);
// The same from the results of a parse master that has decoded the frame up to layer 4; the
// segments are given FrameLocation.
void DecodeSegments(const tParseMaster &Master, const tFileFrameLocation &FrameLocation,
                    std::vector<tTCPSegment> &Out);
// Makes the segment's Lookup from its anchor and tuple.
void SetSegmentLookup(tTCPSegment &Seg);
