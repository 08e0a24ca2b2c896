// The decoding path for the frames that make up nearly every capture: Ethernet, up to two VLAN
// tags, IPv4 or IPv6 without extension headers, and TCP. It runs the same layer parsers as the
// parse master, on the stack and without the master's general machinery (parser list, take-over
// of every kind of layer, socket layers, tunnel marking), and fills exactly the segment the
// master's results give. Every frame it does not recognise as plain, or that any layer finds
// unusual (a parse result other than success, a diagnostic message, a port that may carry a
// tunnel), is left to the parse master.
#pragma once

#include <vector>

class tRawFrame;
struct tTCPSegment;

// Appends the frame's TCP segment to Out and returns true when the frame is one of the common
// kind; returns false, and leaves Out as it was, for every other frame.
// With DeferChecksum the TCP checksum of a complete frame is left pending in the segment (its
// section and the pseudo header's sum are kept) for ResolveSegmentChecksum, so that a second
// thread can do that work while the frame's bytes stay readable.
bool DecodeCommonFrame(const tRawFrame &Frame, std::vector<tTCPSegment> &Out, bool DeferChecksum = false);

// Verifies a pending checksum and sets the segment's CRCState as DecodeCommonFrame would have;
// does nothing for a segment without one.
void ResolveSegmentChecksum(tTCPSegment &Seg);
