// The decoding path for the frames that make up nearly every capture: Ethernet, up to two VLAN
// tags, IPv4 or IPv6 without extension headers, and TCP. It fills exactly the segment the parse
// master's results give, without the master's general machinery (parser list, take-over of every
// kind of layer, socket layers, tunnel marking), in two stages:
// * a straight-line decoder reads the headers directly and takes the plainest frames: IPv4
//   without options, and TCP options of the common kinds, each once and with its proper length;
// * every frame it refuses goes through the same layer parsers the master runs, on the stack.
// Every frame that these do not find plain (a parse result other than success, a diagnostic
// message, a port that may carry a tunnel) is left to the parse master.
#pragma once

#include "segment/segment_record.h"

#include <vector>

class tRawFrame;

// Appends the frame's TCP segment to Out and returns true when the frame is one of the common
// kind; returns false, and leaves Out as it was, for every other frame.
// With DeferChecksum the TCP checksum of a complete frame is left pending in the segment (its
// section and the pseudo header's sum are kept) for ResolveSegmentChecksum, so that a second
// thread can do that work while the frame's bytes stay readable.
bool DecodeCommonFrame(const tRawFrame &Frame, std::vector<tTCPSegment> &Out, bool DeferChecksum = false);

// The two stages on their own, to check one against the other: the straight-line decoder refuses
// more frames (each then left to the layer parsers), and whatever it takes, the layer parsers
// take as well, with the same segment.
bool DecodeStraightLine(const tRawFrame &Frame, std::vector<tTCPSegment> &Out, bool DeferChecksum = false);
bool DecodeWithLayerParsers(const tRawFrame &Frame, std::vector<tTCPSegment> &Out, bool DeferChecksum = false);

// Verifies a pending checksum and sets the segment's CRCState as DecodeCommonFrame would have;
// does nothing for a segment without one.
void ResolveSegmentChecksum(tTCPSegment &Seg);
