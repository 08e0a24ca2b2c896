// TCP value types of the analysis: extended sequence numbers (32-bit wire value plus a wrap
// count) with their arithmetic, sequence ranges, window scaling and scaled windows, the timestamp
// option, the per-direction flow summary, and the TCP flag, option and multipath enumerations.
#pragma once

#include "base/base_enumset.h"
#include "base/base_structures.h"

#include <cstdint>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------------------------
// Enumerations. A set of an enumeration is a bit set, bit n standing for the value of ordinal n.

enum tTCPFlags : std::uint8_t {
  tcpSYN,
  tcpACK,
  tcpFIN,
  tcpRST,
  tcpPSH,
  tcpURG,
  tcpECN,
  tcpCWR,
  tcpNON,
  tcpRS1,
  tcpRS2
};
using tTCPFlagSet = tEnumSet<tTCPFlags, 11>;

enum tTCPOption : std::uint8_t {
  tcpNOP,
  tcpMSS,
  tcpScalefactor,
  tcpSACKPermitted,
  tcpSACK,
  tcpTimestamp,
  tcpEOL,
  tcpCC,
  tcpCCNEW,
  tcpCCECHO,
  tcpMPath,
  tcpFastOpen,
  tcpRiverbed,
  tcpOptionsTruncated
};
using tTCPOptionSet = tEnumSet<tTCPOption, 14>;
// Options in header order, one byte per entry.
using tTCPOptionList = std::vector<tTCPOption>;

enum tTCPMPathSubType : std::uint8_t {
  mtcpNone,
  mtcpCapable,
  mtcpDataSequenceSignal,
  mtcpJoinConnection,
  mtcpAddAddress,
  mtcpRemovAddress,
  mtcpFastClose,
  mtcpFallback,
  mtcpSubflowPrio
};

enum tTCPMPathFlags : std::uint8_t {
  tmpChecksumReq,
  tmpExtensibility,
  tmpCryptoUseHMAC,
  tmpBackup,
  tmpDataFin,
  tmpDataSeq8Octets,
  tmpDNSetcPresent,
  tmpDataACK8Octets,
  tmpDataACKpresent
};
using tTCPMPathFlagSet = tEnumSet<tTCPMPathFlags, 9>;

enum tSequenceModificationResult : std::uint8_t {
  smrUnknown,
  smrNoEdgeChange,
  smrLeftEdgeChanged,
  smrRightEdgeChanged,
  smrBothEdgesChanged,
  smrIgnored,
  smrLeftEdgeChangedWithGap,
  smrRightEdgeChangedWithGap,
  smrSequenceOutsideSpan,
  smrEmptyRange
};

// Where the capture point lies relative to client and server. Declared here because the flow
// summary carries it; its printed names belong to the connection state record.
enum tStateLocation : std::uint8_t {
  slUnknown,
  slClientLocal,
  slServerLocal,
  slSPAN,
  slSPANClient,
  slSPANServer,
  slSPANClientServer,
  slSPANClientLocation,
  slSPANServerLocation,
  slFDXTAP,
  slFDXTAPClient,
  slFDXTAPServer,
  slFDXTAPClientServer,
  slFDXTAPClientLocation,
  slFDXTAPServerLocation
};

// Order of two 32-bit sequence numbers modulo 2^32 (RFC 1982 serial number arithmetic): a comes
// before b when b lies 1 to 2^31 ahead of it.
inline bool SequenceBefore(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }
inline bool SequenceAfter(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

// ---------------------------------------------------------------------------------------------
// Extended sequence number: the position WrapCount * 2^32 + Value. Nothing here detects a wrap by
// itself; comparisons compare positions, not serial numbers modulo 2^32. A number read from a
// header has WrapCount 0.

struct tTCPSequence {
  std::int32_t WrapCount = 0;
  std::uint32_t Value = 0;

  constexpr tTCPSequence() = default;
  // A wire sequence number: WrapCount 0.
  constexpr tTCPSequence(std::uint32_t value) : Value(value) {}
  // In field order, as the text form reads: tTCPSequence{1, 4} is 1:4.
  constexpr tTCPSequence(std::int32_t wrapCount, std::uint32_t value)
      : WrapCount(wrapCount), Value(value) {}

  void initialize() {
    WrapCount = 0;
    Value = 0;
  }
  void initialize(std::uint32_t sequenceNumber, std::int32_t wrappedCount) {
    Value = sequenceNumber;
    WrapCount = wrappedCount;
  }

  constexpr std::int64_t toInt64() const {
    return static_cast<std::int64_t>(WrapCount) * 4294967296LL + Value;
  }
  // "<WrapCount>:<Value>", e.g. "0:1000".
  std::string DictionaryKey() const;

  // Between two sequences.
  friend constexpr bool operator==(const tTCPSequence &a, const tTCPSequence &b) {
    return a.WrapCount == b.WrapCount && a.Value == b.Value;
  }
  friend constexpr bool operator>(const tTCPSequence &a, const tTCPSequence &b) {
    return a.WrapCount > b.WrapCount || (a.WrapCount == b.WrapCount && a.Value > b.Value);
  }
  friend constexpr bool operator!=(const tTCPSequence &a, const tTCPSequence &b) { return !(a == b); }
  friend constexpr bool operator>=(const tTCPSequence &a, const tTCPSequence &b) {
    return a == b || a > b;
  }
  friend constexpr bool operator<(const tTCPSequence &a, const tTCPSequence &b) { return !(a >= b); }
  friend constexpr bool operator<=(const tTCPSequence &a, const tTCPSequence &b) { return !(a > b); }

  // With a 32-bit wire number n: equal needs WrapCount 0; greater when WrapCount is above 0 or
  // Value > n (a negative WrapCount does not make the sequence smaller).
  friend constexpr bool operator==(const tTCPSequence &a, std::uint32_t n) {
    return a.WrapCount == 0 && a.Value == n;
  }
  friend constexpr bool operator>(const tTCPSequence &a, std::uint32_t n) {
    return a.WrapCount > 0 || a.Value > n;
  }
  friend constexpr bool operator!=(const tTCPSequence &a, std::uint32_t n) { return !(a == n); }
  friend constexpr bool operator>=(const tTCPSequence &a, std::uint32_t n) { return a == n || a > n; }
  friend constexpr bool operator<(const tTCPSequence &a, std::uint32_t n) { return !(a >= n); }
  friend constexpr bool operator<=(const tTCPSequence &a, std::uint32_t n) { return !(a > n); }

  // Moves by d within the sequence space, stepping the wrap count when Value passes 2^32 or 0.
  friend constexpr tTCPSequence operator+(const tTCPSequence &a, std::uint32_t d) {
    const std::uint64_t s = std::uint64_t{a.Value} + d;
    if (s <= 0xFFFFFFFFull) return {a.WrapCount, static_cast<std::uint32_t>(s)};
    return {WrapStep(a.WrapCount, 1), static_cast<std::uint32_t>(s - 4294967296ull)};
  }
  friend constexpr tTCPSequence operator-(const tTCPSequence &a, std::uint32_t d) {
    const std::int64_t s = static_cast<std::int64_t>(a.Value) - static_cast<std::int64_t>(d);
    if (s >= 0) return {a.WrapCount, static_cast<std::uint32_t>(s)};
    return {WrapStep(a.WrapCount, -1), static_cast<std::uint32_t>(s + 4294967296LL)};
  }
  // Signed distance a - b in sequence positions.
  friend constexpr std::int64_t operator-(const tTCPSequence &a, const tTCPSequence &b) {
    const std::uint64_t d = (static_cast<std::uint64_t>(static_cast<std::int64_t>(a.WrapCount)) -
                             static_cast<std::uint64_t>(static_cast<std::int64_t>(b.WrapCount)))
                                << 32;
    return static_cast<std::int64_t>(d + a.Value - b.Value);
  }

private:
  // Wrap count arithmetic wraps around at the ends of its 32-bit range instead of overflowing.
  static constexpr std::int32_t WrapStep(std::int32_t w, std::int32_t step) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(w) + static_cast<std::uint32_t>(step));
  }
};

// A range of sequence positions [leftEdge, rightEdge] with a caller-defined index.
struct tTCPSequenceEdges {
  tTCPSequence leftEdge;
  tTCPSequence rightEdge;
  std::int64_t Span = 0;
  std::int64_t Index = 0;

  void initialize();
  void initialize(const tTCPSequence &initialSequence, std::int64_t initialIndex);
  void initialize(const tTCPSequence &initialSequence, std::uint32_t segmentLength,
                  std::int64_t initialIndex);

  // Adds the segment [sequence, sequence + segmentLength) to the range. Span records the extent
  // before the change; updateIndex > 0 replaces Index.
  tSequenceModificationResult expand(const tTCPSequence &sequence, std::uint32_t segmentLength,
                                     bool allowGaps, std::int64_t updateIndex);
  // Removes a segment from one end of the range (allowGaps and updateIndex are not used).
  tSequenceModificationResult shrink(const tTCPSequence &sequence, std::uint32_t segmentLength,
                                     bool allowGaps, std::int64_t updateIndex);
  bool SequenceIsInside(const tTCPSequence &sequence) const {
    return leftEdge <= sequence && sequence <= rightEdge;
  }
};

// Blocks of a SACK option.
using tTCPSACKRanges = std::vector<tTCPSequenceEdges>;

// Window-scale option: ShiftCount -1 and Multiplier 1 when no option was seen.
struct tTCPScaleFactorOption {
  std::int32_t ShiftCount = -1;
  std::int32_t Multiplier = 1;

  void initialize() {
    ShiftCount = -1;
    Multiplier = 1;
  }
  // ShiftCount := factor; Multiplier := the low 32 bits of 2^factor (-2^31 for 31, 0 from 32 on)
  // and 0 for a negative factor. The option byte of a hostile segment can hold any shift.
  void initialize(std::int32_t factor);

  // Options compare by ShiftCount alone.
  friend bool operator==(const tTCPScaleFactorOption &a, const tTCPScaleFactorOption &b) {
    return a.ShiftCount == b.ShiftCount;
  }
  friend bool operator!=(const tTCPScaleFactorOption &a, const tTCPScaleFactorOption &b) {
    return a.ShiftCount != b.ShiftCount;
  }
  friend bool operator<(const tTCPScaleFactorOption &a, const tTCPScaleFactorOption &b) {
    return a.ShiftCount < b.ShiftCount;
  }
  friend bool operator<=(const tTCPScaleFactorOption &a, const tTCPScaleFactorOption &b) {
    return a.ShiftCount <= b.ShiftCount;
  }
  friend bool operator>(const tTCPScaleFactorOption &a, const tTCPScaleFactorOption &b) {
    return a.ShiftCount > b.ShiftCount;
  }
  friend bool operator>=(const tTCPScaleFactorOption &a, const tTCPScaleFactorOption &b) {
    return a.ShiftCount >= b.ShiftCount;
  }
};

// A receive window anchored at BaseSequence: CurrentSize = Multiplier * TCPWindowValue bytes.
struct tTCPWindow {
  tTCPScaleFactorOption ScaleFactor;
  tTCPSequence BaseSequence;
  std::uint16_t TCPWindowValue = 0;
  std::int32_t CurrentSize = 0;

  void initialize();
  // Resets and sets a scale factor of 0..14; any other factor raises EAssertionFailed.
  void initialize(std::int32_t factor);
  void initialize(const tTCPScaleFactorOption &tcpWindowScaling, const tTCPSequence &sequence,
                  std::uint16_t tcpWindow);
  // The window field of a segment at sequence: CurrentSize := Multiplier * tcpWindow (32-bit
  // product).
  void UpdateWindow(const tTCPSequence &sequence, std::uint16_t tcpWindow);

  tTCPSequence FirstSequence() const { return BaseSequence; }
  tTCPSequence LastSequence() const {
    return BaseSequence + static_cast<std::uint32_t>(CurrentSize);
  }

  friend bool operator==(const tTCPWindow &a, const tTCPWindow &b) {
    return a.ScaleFactor.ShiftCount == b.ScaleFactor.ShiftCount &&
           a.BaseSequence == b.BaseSequence && a.TCPWindowValue == b.TCPWindowValue &&
           a.CurrentSize == b.CurrentSize;
  }
  friend bool operator!=(const tTCPWindow &a, const tTCPWindow &b) { return !(a == b); }
};

struct tTCPTimeStampOption {
  std::uint32_t tsval = 0;
  std::uint32_t tsecho = 0;

  void initialize() { tsval = tsecho = 0; }
  friend bool operator==(const tTCPTimeStampOption &, const tTCPTimeStampOption &) = default;
};

// Summary of one direction of a flow as the TCP parser sees its segment.
struct tTCPFlowState {
  tTCPSequence InitialSeq;
  tTCPSequence NextExpectedSeq;
  tTCPSequence LowestSeq;
  tTCPSequence HighestSeq;
  tTCPSequence LastSeq;
  std::uint16_t MaxSegmentSize = 0;
  std::uint32_t LastWindow = 0;
  std::int32_t WindowMultiplier = -1; // -1 while not yet known
  std::uint32_t LastScaledWindow = 0;
  std::int64_t TotalSegmentBytes = 0;
  std::uint32_t PacketCount = 0;
  std::uint32_t AcknowledgedTo = 0;
  tTCPSACKRanges SackRanges;
  std::int32_t BytesInFlight = 0;
  tFrameTimeStamp Timestamp;
  tStateLocation Location = slUnknown;

  void initialize();
  // From a first segment. A wire sequence number converts to a sequence with WrapCount 0.
  // partnerACK is not stored; LastScaledWindow and SackRanges keep their values.
  void initialize(const tTCPSequence &sequence, std::uint32_t segmentLen, std::uint32_t winSize,
                  const tTCPFlagSet &flags, std::uint32_t partnerACK);
};

// ---------------------------------------------------------------------------------------------
// Functions.

// The flag bits of a TCP header (the low 12 bits of header word 12; bits above 0x400 ignored).
tTCPFlagSet TCPFlagsFromHeaderBits(std::uint16_t bits);
// SYN and no flag other than ECN, CWR and NS: a segment that opens a connection.
bool IsSYNPacket(const tTCPFlagSet &flags);
// Sequence + segmentLength, plus 1 when flags hold SYN or FIN.
tTCPSequence NextSequenceAfterSegment(const tTCPSequence &sequence, std::uint32_t segmentLength,
                                      const tTCPFlagSet &flags);
// FirstSequence <= sequence <= LastSequence of the window.
bool SequenceIsInWindow(const tTCPSequence &sequence, const tTCPWindow &window);
