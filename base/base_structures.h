// Value records and enumerations that travel with every captured frame from the loaders to the
// decoders and the TCP analysis: time stamps, timing/wire/file-position records, the frame flags
// word, byte chunks, a min/max/total statistic, decryption secrets, calendar date-time helpers,
// CRC-32 and a few protocol helpers. Also the DNS and 802.11 enumerations that the parse master
// passes on.
#pragma once

#include "base/base_enumset.h"
#include "base/base_guid.h"

#include <cstdint>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------------------------
// Calendar date-time: a double counting days since 1899-12-30 00:00:00, the time of day as the
// fraction. For days before 1899-12-30 the integer part is negative and the fraction is
// subtracted (-1.25 is 1899-12-29 06:00), as in the usual OLE/Delphi date representation.

inline constexpr std::int64_t kMSecsPerDay = 86'400'000;
inline constexpr std::int64_t kSecsPerDay = 86'400;
// Day number of 1970-01-01 (the Unix epoch).
inline constexpr double kUnixDateDelta = 25569.0;
// Day number of 1900-01-01 (the NTP epoch).
inline constexpr double kNTPDateDelta = 2.0;

struct tDateTimeParts {
  std::int32_t Year = 0, Month = 0, Day = 0;
  std::int32_t Hour = 0, Minute = 0, Second = 0, MilliSecond = 0;
  friend bool operator==(const tDateTimeParts &, const tDateTimeParts &) = default;
};

// Years 1..9999, a valid day of the month, hour 0..23, minute and second 0..59, milli 0..999.
// Returns false (and leaves dt alone) for anything else.
bool TryEncodeDateTime(std::int32_t year, std::int32_t month, std::int32_t day, std::int32_t hour,
                       std::int32_t minute, std::int32_t second, std::int32_t milli, double &dt);
// As TryEncodeDateTime; invalid components raise Exception "Invalid argument to date encode".
double EncodeDateTime(std::int32_t year, std::int32_t month, std::int32_t day, std::int32_t hour = 0,
                      std::int32_t minute = 0, std::int32_t second = 0, std::int32_t milli = 0);
// Calendar components of dt, the time of day rounded to the millisecond. A value outside years
// 1..9999 (or not finite) gives all components 0.
tDateTimeParts DecodeDateTime(double dt);
// Whole milliseconds since 1899-12-30 (date part times 86,400,000 plus the time of day rounded
// to the millisecond). Values are clamped to the representable years so the result never
// overflows; a NaN counts as 0.
std::int64_t DateTimeToMilliSeconds(double dt);
// Inverse of DateTimeToMilliSeconds.
double DateTimeFromMilliSeconds(std::int64_t ms);
// Date-time of a count of seconds since 1970-01-01 00:00:00 (no time zone applied).
double DateTimeFromUnixSeconds(std::int64_t seconds);
bool IsLeapYear(std::int32_t year);
std::int32_t DaysInMonth(std::int32_t year, std::int32_t month);

// ---------------------------------------------------------------------------------------------
// Enumerations. A set type is a bit set in which bit n stands for the value of ordinal n.

enum tTracefileFrameType : std::uint8_t {
  tftNone,
  tftUnknown,
  tftENC,
  tftCAP,
  tftPCAP,
  tftPCAPngSimple,
  tftPCAPngDeprecated,
  tftPCAPngEnhanced,
  tftSnoop
};

enum tCaptureFileType : std::uint8_t { cfNone, cfUnknown, cfENC, cfCAP, cfPCAP, cfPCAPng, cfSnoop };

enum tDupeCheckMethod : std::uint8_t { dcNone, dcFrameCRC, dcFullFrame };

enum tErrorFlagsType : std::uint8_t {
  efBadCRC,
  efBadPreamble,
  efPacketTooShort,
  efPacketTooLong,
  efCollision,
  efAlignment,
  efSymbolError,
  efBadStartFrameDelimiter,
  efWrongInterframeGap,
  efUnknown
};
using tErrorFlagsSet = tEnumSet<tErrorFlagsType, 10>;

enum tPacketDirection : std::uint8_t { pdUnknown, pdInbound, pdOutbound };

enum tPacketReceptionType : std::uint8_t {
  prtNotSpecified,
  prtUnicast,
  prtMulticast,
  prtBroadcast,
  prtPromiscuous
};

enum tLayer4Protocol : std::uint8_t { l4unknown, l4Any, l4TCP, l4UDP, l4ICMP, l4TCPUDP };

enum tTunnelFlags : std::uint8_t {
  tfTunnelCarrier,
  tfTunnelLayer,
  tfTunnelPayload,
  tfTunnelMPLS,
  tfTunnelGRE,
  tfTunnelGTPv1,
  tfTunnelAYIYA,
  tfTunnelVXLAN,
  tfTunnelERSPAN,
  tfTunnelCAPWAP,
  tfTunnelGeneve,
  tfTunnelTZSP
};
using tTunnelFlagSet = tEnumSet<tTunnelFlags, 12>;

enum tSecretsType : std::uint8_t { pngstUnknown, pngstTLS, pngstWireGuard };

// DNS header and record enumerations (the DNS parser maps the wire numbers with the helpers below).
enum tDNSOpCode : std::uint8_t {
  dnsocQuery,
  dnsocInverseQuery,
  dnsocStatus,
  dnsocAvailable,
  dnsocNotify,
  dnsocUpdate,
  dnsocUnknown
};

enum tDNSReturnCode : std::uint8_t {
  dnsrcNoError,
  dnsrcFormErr,
  dnsrcServFail,
  dnsrcNXDomain,
  dnsrcNotImp,
  dnsrcRefused,
  dnsrcYXDomain,
  dnsrcYXRRSet,
  dnsrcNXRRSet,
  dnsrcNotAuth,
  dnsrcNotZone,
  dnsrcBADVERS,
  dnsrcBADSIG,
  dnsrcBADKEY,
  dnsrcBADTIME,
  dnsrcBADMODE,
  dnsrcBADNAME,
  dnsrcBADALG,
  dnsrcAvailable,
  dnsrcPrivateUse
};

enum tDNSRecordClass : std::uint8_t {
  dnsrcInternet,
  dnsrcChaos,
  dnssrcNONE,
  dnssrcANY,
  dnsrcUnknown
};

enum tDNSRecordType : std::uint8_t {
  dnsrtA,
  dnsrtNS,
  dnsrtCNAME,
  dnsrtSOA,
  dnsrtPTR,
  dnsrtMX,
  dnsrtTXT,
  dnsrtAAAA,
  dnsrtSRV,
  dnsrtIXFR,
  dnsrtAFXR,
  dnsrtOPT,
  dnsrtDS,
  dnsrtNSEC3,
  dnsrtRRSIG,
  dnsrtSPF,
  dnsrtAFSDB,
  dnsrtAPL,
  dnsrtCERT,
  dnsrtDHCID,
  dnsrtDLV,
  dnsrtDNAME,
  dnsrtDNSKEY,
  dnsrtIPSECKEY,
  dnsrtKEY,
  dnsrtKX,
  dnsrtLOC,
  dnsrtNAPTR,
  dnsrtNSEC,
  dnsrtSIG,
  dnsrtTKEY,
  dnsrtTLSA,
  dnsrtSSHFP,
  dnsrtNSEC3PARAM,
  dnsrtHIP,
  dnsrtTSIG,
  dnsrtAny,
  dnsrtUnknown
};

// Opcode field (4 bits): 0..5 in order, anything else dnsocUnknown.
tDNSOpCode DNSOpCodeFromNumber(std::uint32_t code);
// Reply code field (4 bits): 0..10 give dnsrcNoError..dnsrcNotZone, 11..15 dnsrcAvailable.
tDNSReturnCode DNSReturnCodeFromNumber(std::uint32_t code);
// Class word: 1 Internet, 3 Chaos, 254 NONE, 255 ANY, anything else dnsrcUnknown.
tDNSRecordClass DNSRecordClassFromNumber(std::uint16_t number);
// Type word to record type; a number without a member gives dnsrtUnknown.
tDNSRecordType DNSRecordTypeFromNumber(std::uint16_t number);
// Type number of a record type; 0 for dnsrtUnknown.
std::uint16_t DNSRecordTypeToNumber(tDNSRecordType t);

// 802.11 frame subtypes: management, control and data subtypes in one enumeration.
enum t802dot11FrameSubType : std::uint8_t {
  mgmtftNone,
  mgmtftAssocReq,
  mgmtftAssocResp,
  mgmtftReassocReq,
  mgmtftReassocResp,
  mgmtftProbeReq,
  mgmtftProbeResp,
  mgmtftBeacon,
  mgmtftATIM,
  mgmtftDisassoc,
  mgmtftAuth,
  mgmtftDeAuth,
  mgmtftAction,
  mgmtftActionNoAck,
  ctrlftNone,
  ctrlWrapper,
  ctrlftBlockAckReq,
  ctrlftBlockAck,
  ctrlftPSPoll,
  ctrlftRTS,
  ctrlftCTS,
  ctrlftACK,
  ctrlftCFend,
  ctrlftCFEndAck,
  dftNone,
  dftData,
  dftDataCFAck,
  dftDataCFPoll,
  dftDataCFAckCFPoll,
  dftNull,
  dftCFAck,
  dftCFPoll,
  dftCFAckCFPoll,
  dftQoSData,
  dftQoSDataCFAck,
  dftQoSDataCFPoll,
  dftQoSCFAckCFPoll,
  dftQoSNull,
  dftQoSCFPollNoData,
  dftQoSCFAckNoData
};

// ---------------------------------------------------------------------------------------------
// Time stamps.

// A point in time: calendar date-time (frames made by the loaders carry whole seconds here) plus
// the nanoseconds within that second.
struct tFrameTimeStamp {
  double datetime = 0.0;
  std::int32_t nanoseconds = 0;

  void initialize() {
    datetime = 0.0;
    nanoseconds = 0;
  }

  // From a 64-bit NTP time stamp: high 32 bits seconds since 1900-01-01, low 32 bits the binary
  // fraction of a second.
  static tFrameTimeStamp FromNTPTime(std::uint64_t t);

  friend bool operator==(const tFrameTimeStamp &a, const tFrameTimeStamp &b) {
    return a.datetime == b.datetime && a.nanoseconds == b.nanoseconds;
  }
  friend bool operator!=(const tFrameTimeStamp &a, const tFrameTimeStamp &b) { return !(a == b); }
  friend bool operator>(const tFrameTimeStamp &a, const tFrameTimeStamp &b) {
    return a.datetime > b.datetime ||
           (a.datetime == b.datetime && a.nanoseconds > b.nanoseconds);
  }
  friend bool operator>=(const tFrameTimeStamp &a, const tFrameTimeStamp &b) {
    return a == b || a > b;
  }
  friend bool operator<(const tFrameTimeStamp &a, const tFrameTimeStamp &b) { return !(a >= b); }
  friend bool operator<=(const tFrameTimeStamp &a, const tFrameTimeStamp &b) { return !(a > b); }
};

// NTP short format: 16-bit seconds and a 16-bit binary fraction of a second (root delay and
// root dispersion of an NTP message).
struct tNTPShortFormat {
  std::uint16_t Seconds = 0;
  std::uint16_t Fraction = 0;

  // From the 32-bit wire value: seconds in the high half, fraction in the low half.
  static tNTPShortFormat FromLongWord(std::uint32_t Value) {
    return {static_cast<std::uint16_t>(Value >> 16), static_cast<std::uint16_t>(Value)};
  }
  std::uint32_t asLongWord() const { return (std::uint32_t{Seconds} << 16) | Fraction; }
  // From seconds: the integer part and the fraction times 65,536, truncated.
  static tNTPShortFormat FromDouble(double Value);
  double asDouble() const { return Seconds + Fraction / 65536.0; }
  explicit operator double() const { return asDouble(); }

  friend bool operator==(const tNTPShortFormat &a, const tNTPShortFormat &b) {
    return a.Seconds == b.Seconds && a.Fraction == b.Fraction;
  }
  friend bool operator!=(const tNTPShortFormat &a, const tNTPShortFormat &b) { return !(a == b); }
};

// Whole seconds between a and b (unsigned) times 10^9, plus the signed nanosecond difference
// a.nanoseconds - b.nanoseconds (taken in 32 bits). For a at or after b this is a - b in
// nanoseconds; for a before b it is not the negation of NanoSecondsDelta(b, a). Saturates instead
// of overflowing for spans beyond about 292 years.
std::int64_t NanoSecondsDelta(const tFrameTimeStamp &a, const tFrameTimeStamp &b);
// To - From in nanoseconds, negative when To is earlier. Frame times span about 10,000 years,
// which 64-bit nanoseconds do not: a distance beyond about 292 years is held at the largest (or
// the most negative) value.
std::int64_t NanoSecondsBetween(const tFrameTimeStamp &From, const tFrameTimeStamp &To);
// NanoSecondsDelta divided by 1,000 / 1,000,000, truncated toward zero.
std::int64_t MicroSecondsDelta(const tFrameTimeStamp &a, const tFrameTimeStamp &b);
std::int64_t MilliSecondsDelta(const tFrameTimeStamp &a, const tFrameTimeStamp &b);

// Timing a loader hands to frame creation: the day of AbsoluteTime, plus TraceTicks microseconds
// from that day's midnight (may exceed one day), plus NanoTicks nanoseconds (0..999).
struct tTimingDetails {
  double AbsoluteTime = 0.0;
  std::int64_t TraceTicks = 0;
  std::uint16_t NanoTicks = 0;

  void initialize() {
    AbsoluteTime = 0.0;
    TraceTicks = 0;
    NanoTicks = 0;
  }
};

// A microsecond tick count split into days, hours, minutes, seconds and microseconds.
struct tDeltaTickTime {
  std::int64_t deltaDay = 0;
  std::int64_t iHour = 0;
  std::int64_t iMin = 0;
  std::int64_t iSec = 0;
  std::int64_t iMicSec = 0;

  void initialize() { deltaDay = iHour = iMin = iSec = iMicSec = 0; }
  // Splits ticks; a negative count gives all parts 0.
  void initialize(std::int64_t ticks);
};

// ---------------------------------------------------------------------------------------------
// Frame records.

// Per-frame flags word in the layout of the pcapng enhanced packet block flags: bits 0-1
// direction, bits 2-4 reception type, bits 5-8 FCS length in bytes, bits 24-31 link-layer errors.
struct tFrameFlags {
  std::uint32_t Value = 0;
  bool Present = false;

  void initialize() {
    Value = 0;
    Present = false;
  }
  // ORs the error bit of each member of errors into Value (efCollision and efUnknown have none)
  // and sets Present.
  void SetErrorFlags(const tErrorFlagsSet &errors);

  friend bool operator==(const tFrameFlags &, const tFrameFlags &) = default;
};

// Error bit of Value for an error type; 0 for the types without a bit.
std::uint32_t ErrorFlagBit(tErrorFlagsType e);

struct tWireDetails {
  std::uint32_t LinkType = 1; // pcap link-type numbering, 1 = Ethernet
  std::uint32_t WireSize = 0;
  std::uint32_t CaptureSize = 0;
  std::uint32_t InterfaceID = 0; // index in the loader's interface list
  tGUID LinkID;                  // not touched by initialize; the loader fills it
  std::uint64_t Dropped = 0;     // packets lost before this frame, where the file records it
  tFrameFlags FrameFlags;
  tTracefileFrameType FrameType = tftUnknown;

  void initialize() {
    LinkType = 1;
    WireSize = 0;
    CaptureSize = 0;
    InterfaceID = 0;
    Dropped = 0;
    FrameFlags.initialize();
    FrameType = tftUnknown;
  }
};

struct tFileFrameLocation {
  std::int32_t FileIndex = 0;      // number of the input file
  std::int64_t FileFrameIndex = 0; // 1-based frame number within the file
  std::int64_t FileOffset = 0;     // byte offset of the frame's record header

  void initialize() {
    FileIndex = 0;
    FileFrameIndex = 0;
    FileOffset = 0;
  }
  bool isZero() const { return FileIndex == 0 && FileFrameIndex == 0 && FileOffset == 0; }

  // Locations are the same frame when file and frame number agree; the offset is not compared.
  friend bool operator==(const tFileFrameLocation &a, const tFileFrameLocation &b) {
    return a.FileIndex == b.FileIndex && a.FileFrameIndex == b.FileFrameIndex;
  }
  friend bool operator!=(const tFileFrameLocation &a, const tFileFrameLocation &b) {
    return !(a == b);
  }
};

using tOffsetList = std::vector<std::int32_t>;

// A copy of a piece of frame data that a decoder can keep beyond the life of the frame. Copies of
// a chunk are deep: every chunk owns its own bytes.
struct tFrameChunk {
  std::int32_t Len = 0;
  std::vector<std::uint8_t> Data; // Len bytes
  tOffsetList cutmarkers;

  void initialize();
  // Len := bufferLen and a copy of that many bytes from dataPointer. A length of 0 or less, or no
  // data pointer, leaves the chunk empty.
  void copyFrom(const std::uint8_t *dataPointer, std::int32_t bufferLen);
  void copyFrom(const tFrameChunk &chunk);
  // One character per byte, in order.
  std::string getAsANSIString() const;
  void free();
  const std::uint8_t *bytes() const { return Data.empty() ? nullptr : Data.data(); }
};

// Minimum, maximum and total of a series of signed 64-bit values. A Min of 0 means that no
// minimum has been recorded yet.
struct tMMAInt64 {
  std::int64_t Min = 0;
  std::int64_t Max = 0;
  std::int64_t Total = 0;
  std::int32_t NumValues = 0;

  void initialize(std::int64_t initialvalue = 0);
  void addValue(std::int64_t newvalue);
};

// Secrets found in a pcapng decryption secrets block; stored, never used to decrypt.
struct tSecretsRecord {
  tSecretsType SecretsType = pngstUnknown;
  std::string KeyLogFile;
};

// ---------------------------------------------------------------------------------------------
// Helpers.

// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, initial value 0xFFFFFFFF, result
// complemented). A length of 0 or less, or no data, gives 0.
std::uint32_t CalcCRC32(const void *start, std::int64_t length);

// "Any", "TCP", "UDP", "ICMP", "TCP/UDP"; "unknown" for anything else.
const char *Layer4ProtocolToText(tLayer4Protocol p);
// 1 and 58 give l4ICMP, 6 l4TCP, 17 l4UDP, every other number l4Any.
tLayer4Protocol Layer4ProtocolFromIPProtocol(std::uint8_t protocol);
// Hops from the nearest usual initial TTL (32, 64, 128 or 255) down to ttl.
std::int32_t HopsFromInitialTTL(std::uint8_t ttl);
// Secrets type code of a pcapng decryption secrets block.
tSecretsType SecretsTypeFromCode(std::uint32_t code);
