/*
 * Implements the date-time, DNS mapping, time-stamp, frame-record and helper functions declared in
 * the header. Date-time values pass through whole milliseconds since 1899-12-30. Encoding turns a
 * civil date into a day count plus a fraction of a day. Decoding goes back through
 * DateTimeToMilliSeconds and a floor division, so that negative days with their subtracted
 * fraction land on the right calendar day. The time-stamp deltas build on the same millisecond
 * conversion and guard their nanosecond products with overflow-checked arithmetic; the rest are
 * switches or lookups in tables built at compile time.
 */
#include "base/base_structures.h"

#include "base/base_exceptions.h"

#include <array>
#include <cmath>
#include <limits>

// ---------------------------------------------------------------------------------------------
// Calendar date-time.

namespace {

// Day numbers (days since 1899-12-30) of 0001-01-01 and 9999-12-31.
constexpr std::int64_t kMinDay = -693593;
constexpr std::int64_t kMaxDay = 2958465;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
constexpr std::int64_t DaysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Counts years from March, so February and its leap day end the year. For 2000-02-29 this gives
  // year 1999, month 2, day-of-year 337 + 28 = 365.
  y -= m <= 2;
  // Floors the 400-year era for negative years, which plain division would round toward zero.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The result is 0 for 1970-01-01 and -25569 for 1899-12-30; the static_assert below checks the
  // latter.
  return era * 146097 + doe - 719468;
}

struct tCivil {
  std::int64_t y, m, d;
};

// Inverse of DaysFromCivil: splits a day count since 1970-01-01 into the 400-year era, the day
// within it, and then a March-based year, month and day.
constexpr tCivil CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // Adds back the year that January and February were counted in, so day 0 gives {1970, 1, 1}.
  return {yoe + era * 400 + (m <= 2), m, d};
}

constexpr std::int64_t kUnixDay = 25569;
static_assert(DaysFromCivil(1899, 12, 30) == -kUnixDay);

// Division rounded toward minus infinity, needed because times before 1899-12-30 give negative
// counts. FloorDiv(-1, 86400000) is -1, where plain division gives 0.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

} // namespace

bool IsLeapYear(std::int32_t year) {
  return (year % 4 == 0) && (year % 100 != 0 || year % 400 == 0);
}

std::int32_t DaysInMonth(std::int32_t year, std::int32_t month) {
  static constexpr std::int32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
}

bool TryEncodeDateTime(std::int32_t year, std::int32_t month, std::int32_t day, std::int32_t hour,
                       std::int32_t minute, std::int32_t second, std::int32_t milli, double &dt) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month) || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59 || milli < 0 || milli > 999)
    return false;
  // kUnixDay moves the day count from the 1970 origin to the 1899-12-30 origin.
  const std::int64_t days = DaysFromCivil(year, month, day) + kUnixDay;
  const std::int64_t ms = ((hour * 60LL + minute) * 60LL + second) * 1000LL + milli;
  const double time = static_cast<double>(ms) / static_cast<double>(kMSecsPerDay);
  // Negative days take the fraction subtracted: 1899-12-29 06:00 has days -1 and time 0.25, which
  // gives -1.25. By contrast, 1970-01-01 12:00 gives 25569.5.
  dt = days >= 0 ? static_cast<double>(days) + time : static_cast<double>(days) - time;
  return true;
}

double EncodeDateTime(std::int32_t year, std::int32_t month, std::int32_t day, std::int32_t hour,
                      std::int32_t minute, std::int32_t second, std::int32_t milli) {
  double dt = 0;
  if (!TryEncodeDateTime(year, month, day, hour, minute, second, milli, dt))
    throw Exception("Invalid argument to date encode");
  return dt;
}

std::int64_t DateTimeToMilliSeconds(double dt) {
  if (std::isnan(dt)) return 0;
  // Clamping to one day beyond the year range keeps days times 86,400,000 well inside 64 bits.
  // DecodeDateTime later rejects these clamped days.
  constexpr double kLimit = static_cast<double>(kMaxDay + 1);
  constexpr double kLowLimit = static_cast<double>(kMinDay - 1);
  if (dt > kLimit) dt = kLimit;
  if (dt < kLowLimit) dt = kLowLimit;
  const double days = std::trunc(dt);
  // The fraction is added as a positive time of day to the possibly negative day. For example,
  // -1.25 gives -86,400,000 + 21,600,000 = -64,800,000.
  const double frac = std::fabs(dt - days);
  const auto timeMs = static_cast<std::int64_t>(std::llround(frac * static_cast<double>(kMSecsPerDay)));
  return static_cast<std::int64_t>(days) * kMSecsPerDay + timeMs;
}

double DateTimeFromMilliSeconds(std::int64_t ms) {
  // Floor division puts -64,800,000 on day -1 with 21,600,000 ms left, so the result is -1 - 0.25
  // = -1.25, the same value DateTimeToMilliSeconds started from.
  const std::int64_t days = FloorDiv(ms, kMSecsPerDay);
  const double time =
      static_cast<double>(ms - days * kMSecsPerDay) / static_cast<double>(kMSecsPerDay);
  return days >= 0 ? static_cast<double>(days) + time : static_cast<double>(days) - time;
}

double DateTimeFromUnixSeconds(std::int64_t seconds) {
  // One second before the epoch: FloorDiv gives -1, so days = 25568 and time = 86399/86400, which
  // is 1969-12-31 23:59:59.
  const std::int64_t days = FloorDiv(seconds, kSecsPerDay) + kUnixDay;
  const double time =
      static_cast<double>(seconds - FloorDiv(seconds, kSecsPerDay) * kSecsPerDay) / kSecsPerDay;
  return days >= 0 ? static_cast<double>(days) + time : static_cast<double>(days) - time;
}

tDateTimeParts DecodeDateTime(double dt) {
  tDateTimeParts p;
  if (!std::isfinite(dt)) return p;
  const std::int64_t ms = DateTimeToMilliSeconds(dt);
  const std::int64_t days = FloorDiv(ms, kMSecsPerDay);
  // Also catches the clamped values: a day outside 0001-01-01..9999-12-31 leaves every part 0.
  if (days < kMinDay || days > kMaxDay) return p;
  // Thanks to the floor division, t is the time of day in milliseconds, from 0 to 86,399,999, even
  // for negative days.
  std::int64_t t = ms - days * kMSecsPerDay;
  const tCivil c = CivilFromDays(days - kUnixDay);
  p.Year = static_cast<std::int32_t>(c.y);
  p.Month = static_cast<std::int32_t>(c.m);
  p.Day = static_cast<std::int32_t>(c.d);
  p.MilliSecond = static_cast<std::int32_t>(t % 1000);
  t /= 1000;
  p.Second = static_cast<std::int32_t>(t % 60);
  t /= 60;
  p.Minute = static_cast<std::int32_t>(t % 60);
  p.Hour = static_cast<std::int32_t>(t / 60);
  return p;
}

// ---------------------------------------------------------------------------------------------
// DNS enumerations.

tDNSOpCode DNSOpCodeFromNumber(std::uint32_t code) {
  // The ordinals of tDNSOpCode equal the wire codes 0..5.
  return code <= 5 ? static_cast<tDNSOpCode>(code) : dnsocUnknown;
}

tDNSReturnCode DNSReturnCodeFromNumber(std::uint32_t code) {
  // Only 0..10 map onto members by ordinal. Every larger value gives dnsrcAvailable, so the
  // members after dnsrcNotZone are never returned here.
  return code <= 10 ? static_cast<tDNSReturnCode>(code) : dnsrcAvailable;
}

tDNSRecordClass DNSRecordClassFromNumber(std::uint16_t number) {
  switch (number) {
  case 1: return dnsrcInternet;
  case 3: return dnsrcChaos;
  case 254: return dnssrcNONE;
  case 255: return dnssrcANY;
  default: return dnsrcUnknown;
  }
}

namespace {
// Type number of each tDNSRecordType member, in member order (dnsrtUnknown excluded).
constexpr std::uint16_t kDNSTypeNumbers[dnsrtUnknown] = {
    1,  2,  5,  6,  12, 15, 16, 28, 33, 251, 252, 41, 43, 50, 46,  99, 18, 42, 37,
    49, 32769, 39, 48, 45, 25, 36, 29, 35, 47, 24,  249, 52, 44, 51, 55, 250, 255};
} // namespace

// Linear search through the 37 numbers; the index of the match is the member's ordinal.
tDNSRecordType DNSRecordTypeFromNumber(std::uint16_t number) {
  for (int i = 0; i < dnsrtUnknown; ++i)
    if (kDNSTypeNumbers[i] == number) return static_cast<tDNSRecordType>(i);
  return dnsrtUnknown;
}

std::uint16_t DNSRecordTypeToNumber(tDNSRecordType t) {
  // Any value at or beyond dnsrtUnknown gives 0 instead of reading past the table.
  return t < dnsrtUnknown ? kDNSTypeNumbers[t] : 0;
}

// ---------------------------------------------------------------------------------------------
// Time stamps.

tFrameTimeStamp tFrameTimeStamp::FromNTPTime(std::uint64_t t) {
  const std::uint64_t seconds = t >> 32;
  const std::uint32_t fraction = static_cast<std::uint32_t>(t);
  tFrameTimeStamp ts;
  // Whole days and leftover seconds are separated first. For example, seconds 2 * 86,400 + 43,200
  // give 2 + 2 + 0.5 = 4.5, which is 1900-01-03 12:00.
  ts.datetime = kNTPDateDelta + static_cast<double>(seconds / kSecsPerDay) +
                static_cast<double>(seconds % kSecsPerDay) / static_cast<double>(kSecsPerDay);
  // The 32-bit fraction is scaled to nanoseconds and truncated: 0x80000000 gives 500,000,000.
  ts.nanoseconds =
      static_cast<std::int32_t>(static_cast<double>(fraction) / 4294967296.0 * 1000000000.0);
  return ts;
}

tNTPShortFormat tNTPShortFormat::FromDouble(double Value) {
  tNTPShortFormat f;
  if (!(Value > 0)) return f; // negative and NaN give 0
  // Whole seconds saturate at 65535. For example, 1.5 gives 1 with a fraction of 32,768, while
  // 70,000 gives 65535 and, through the clamp below, a fraction of 65535.
  const double whole = Value >= 65535.0 ? 65535.0 : static_cast<double>(static_cast<std::uint32_t>(Value));
  f.Seconds = static_cast<std::uint16_t>(whole);
  const double fraction = (Value - whole) * 65536.0;
  f.Fraction = fraction >= 65535.0 ? 65535 : static_cast<std::uint16_t>(fraction > 0 ? fraction : 0);
  return f;
}

std::int64_t NanoSecondsDelta(const tFrameTimeStamp &a, const tFrameTimeStamp &b) {
  const std::int64_t msA = DateTimeToMilliSeconds(a.datetime);
  const std::int64_t msB = DateTimeToMilliSeconds(b.datetime);
  const std::int64_t seconds = (msA >= msB ? msA - msB : msB - msA) / 1000;
  // The nanosecond part wraps in 32 bits, as the record's field type does.
  const auto nanoPart = static_cast<std::int32_t>(static_cast<std::uint32_t>(a.nanoseconds) -
                                                  static_cast<std::uint32_t>(b.nanoseconds));
  std::int64_t result = 0;
  // An overflow in either the product or the sum returns the largest value, whichever timestamp is
  // earlier.
  if (__builtin_mul_overflow(seconds, std::int64_t{1000000000}, &result) ||
      __builtin_add_overflow(result, std::int64_t{nanoPart}, &result))
    return std::numeric_limits<std::int64_t>::max();
  return result;
}

std::int64_t NanoSecondsBetween(const tFrameTimeStamp &From, const tFrameTimeStamp &To) {
  // Milliseconds of clamped date-times differ by less than 2^49, the nanosecond fields by less
  // than 2^33: only the product can leave 64 bits.
  const std::int64_t ms = DateTimeToMilliSeconds(To.datetime) - DateTimeToMilliSeconds(From.datetime);
  const std::int64_t nanoPart = std::int64_t{To.nanoseconds} - From.nanoseconds;
  std::int64_t result = 0;
  if (__builtin_mul_overflow(ms, std::int64_t{1'000'000}, &result) ||
      __builtin_add_overflow(result, nanoPart, &result))
    return ms < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return result;
}

std::int64_t MicroSecondsDelta(const tFrameTimeStamp &a, const tFrameTimeStamp &b) {
  return NanoSecondsDelta(a, b) / 1000;
}

std::int64_t MilliSecondsDelta(const tFrameTimeStamp &a, const tFrameTimeStamp &b) {
  return NanoSecondsDelta(a, b) / 1000000;
}

void tDeltaTickTime::initialize(std::int64_t ticks) {
  initialize();
  if (ticks < 0) return;
  // For example, 90,061,000,001 ticks split into 1 day, 1 hour, 1 minute, 1 second and 1
  // microsecond.
  deltaDay = ticks / 86'400'000'000LL;
  iHour = (ticks / 3'600'000'000LL) % 24;
  iMin = (ticks / 60'000'000LL) % 60;
  iSec = (ticks / 1'000'000LL) % 60;
  iMicSec = ticks % 1'000'000LL;
}

// ---------------------------------------------------------------------------------------------
// Frame records.

std::uint32_t ErrorFlagBit(tErrorFlagsType e) {
  switch (e) {
  case efSymbolError: return 1u << 31;
  case efBadPreamble: return 1u << 30;
  case efBadStartFrameDelimiter: return 1u << 29;
  case efAlignment: return 1u << 28;
  case efWrongInterframeGap: return 1u << 27;
  case efPacketTooShort: return 1u << 26;
  case efPacketTooLong: return 1u << 25;
  case efBadCRC: return 1u << 24;
  case efCollision:
  case efUnknown: return 0;
  }
  // Reached only for a value outside the enumeration.
  return 0;
}

void tFrameFlags::SetErrorFlags(const tErrorFlagsSet &errors) {
  // Walks every ordinal, so {efBadCRC, efSymbolError} ORs in 0x81000000. Present becomes true even
  // for an empty set.
  for (int e = efBadCRC; e <= efUnknown; ++e)
    if (errors.contains(static_cast<tErrorFlagsType>(e)))
      Value |= ErrorFlagBit(static_cast<tErrorFlagsType>(e));
  Present = true;
}

void tFrameChunk::initialize() {
  Len = 0;
  Data.clear();
  cutmarkers.clear();
}

void tFrameChunk::copyFrom(const std::uint8_t *dataPointer, std::int32_t bufferLen) {
  if (bufferLen <= 0 || dataPointer == nullptr) {
    Len = 0;
    Data.clear();
    return;
  }
  Data.assign(dataPointer, dataPointer + bufferLen);
  Len = bufferLen;
}

void tFrameChunk::copyFrom(const tFrameChunk &chunk) {
  if (&chunk == this) return;
  // Only the bytes and their length are taken; cutmarkers keep their own contents.
  Data = chunk.Data;
  Len = static_cast<std::int32_t>(Data.size());
}

std::string tFrameChunk::getAsANSIString() const {
  return std::string(reinterpret_cast<const char *>(Data.data()), Data.size());
}

void tFrameChunk::free() {
  Len = 0;
  Data.clear();
  // Unlike initialize, this also releases the buffer's capacity.
  Data.shrink_to_fit();
  cutmarkers.clear();
}

void tMMAInt64::initialize(std::int64_t initialvalue) {
  Min = Max = Total = initialvalue;
  // A start value of 0 counts as no value yet; any other value counts as the first one.
  NumValues = initialvalue == 0 ? 0 : 1;
}

void tMMAInt64::addValue(std::int64_t newvalue) {
  // Because 0 stands for an unset minimum, any value replaces a Min of 0.
  if (newvalue < Min || Min == 0) Min = newvalue;
  if (newvalue > Max) Max = newvalue;
  // Sums of hostile values wrap instead of overflowing.
  Total = static_cast<std::int64_t>(static_cast<std::uint64_t>(Total) +
                                    static_cast<std::uint64_t>(newvalue));
  // The count wraps through unsigned arithmetic instead of overflowing.
  NumValues = static_cast<std::int32_t>(static_cast<std::uint32_t>(NumValues) + 1u);
}

// ---------------------------------------------------------------------------------------------
// Helpers.

namespace {
constexpr std::array<std::uint32_t, 256> MakeCRC32Table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<std::uint32_t, 256> kCRC32Table = MakeCRC32Table();
} // namespace

std::uint32_t CalcCRC32(const void *start, std::int64_t length) {
  if (length <= 0 || start == nullptr) return 0;
  const auto *p = static_cast<const std::uint8_t *>(start);
  std::uint32_t crc = 0xFFFFFFFFu;
  // Table-driven, one byte per step, lowest bits first. The input "123456789" gives the standard
  // check value 0xCBF43926.
  for (std::int64_t i = 0; i < length; ++i) crc = kCRC32Table[(crc ^ p[i]) & 0xFFu] ^ (crc >> 8);
  return ~crc;
}

const char *Layer4ProtocolToText(tLayer4Protocol p) {
  switch (p) {
  case l4Any: return "Any";
  case l4TCP: return "TCP";
  case l4UDP: return "UDP";
  case l4ICMP: return "ICMP";
  case l4TCPUDP: return "TCP/UDP";
  default: return "unknown";
  }
}

tLayer4Protocol Layer4ProtocolFromIPProtocol(std::uint8_t protocol) {
  switch (protocol) {
  case 1:
  // Protocol 58 (ICMPv6) is grouped with ICMP.
  case 58: return l4ICMP;
  case 6: return l4TCP;
  case 17: return l4UDP;
  default: return l4Any;
  }
}

std::int32_t HopsFromInitialTTL(std::uint8_t ttl) {
  // Picks the smallest usual start value not below ttl. For example, 50 gives 14 hops from 64, 200
  // gives 55 from 255, and 0 gives 32.
  if (ttl <= 32) return 32 - ttl;
  if (ttl <= 64) return 64 - ttl;
  if (ttl <= 128) return 128 - ttl;
  return 255 - ttl;
}

tSecretsType SecretsTypeFromCode(std::uint32_t code) {
  switch (code) {
  case 0x544C534Bu: return pngstTLS;
  case 0x57474B4Cu: return pngstWireGuard;
  default: return pngstUnknown;
  }
}
