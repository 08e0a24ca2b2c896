/*
 * Reads, validates, formats, classifies and compares MAC, EUI, IPv4 and IPv6 addresses, the
 * tIPAddress that holds either family, address and socket pairs, domain names and name-resolution
 * answers. Text enters through validators such as IsValidIPv4Text and IsValidIPv6Text, which gate
 * the setValueFromString setters; the anonymous-namespace helpers then split the text and read its
 * digits. Formatting goes the other way, through the hex and dotted appenders. Address and socket
 * pairs compare equal in either direction, and their normalize puts the smaller member first, so
 * DictionaryKey and BinaryKey give one key for both directions of a conversation. Random
 * initialisers draw from a per-thread engine.
 */
#include "base/definition_ip_addresses.h"

#include "base/base_localtext.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <random>

namespace {

// One engine per thread for the random address initialisers, seeded on its first use: threads
// never share an engine's state.
std::mt19937 &RandomEngine() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return engine;
}

// Both bounds are inclusive: RandomBetween(0, 2) yields 0, 1 or 2, which is how the private-scope
// initialiser picks one of three ranges with equal chance.
unsigned RandomBetween(unsigned lo, unsigned hi) {
  return std::uniform_int_distribution<unsigned>(lo, hi)(RandomEngine());
}

// Lookup tables indexed by a nibble value 0 to 15; AppendHexByte lets the caller pick the case,
// while AppendHexWord always uses the lowercase table.
const char kHexLower[] = "0123456789abcdef";
const char kHexUpper[] = "0123456789ABCDEF";

int HexDigitValue(char c) {
  // Gives the nibble value for either letter case and -1 for any other character, which HexValue
  // and IsValidIPv6Text use as the reject signal.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A hexadecimal number; an empty or unreadable text gives 0. Keeps the low bits of long texts.
std::uint32_t HexValue(std::string_view text) {
  if (text.empty()) return 0;
  std::uint32_t v = 0;
  for (char c : text) {
    const int d = HexDigitValue(c);
    if (d < 0) return 0;
    // Each digit shifts the earlier ones up a nibble: "1a" gives 0x1, then 0x1A = 26. A ninth
    // digit pushes the first one out of the 32-bit value.
    v = (v << 4) | static_cast<std::uint32_t>(d);
  }
  return v;
}

// A decimal number modulo 2^32; an empty text or one with anything but digits gives 0.
std::uint32_t DecimalValue(std::string_view text) {
  if (text.empty()) return 0;
  std::uint32_t v = 0;
  for (char c : text) {
    if (!IsDigit(c)) return 0;
    // Unsigned arithmetic wraps instead of overflowing, so "4294967297" reads as 1. Callers that
    // need a bounded number also limit the text length, as ReadPort and tWordPair::initialize do.
    v = v * 10u + static_cast<std::uint32_t>(c - '0');
  }
  return v;
}

void AppendHexByte(std::string &out, std::uint8_t b, bool lower) {
  const char *digits = lower ? kHexLower : kHexUpper;
  // The high nibble comes first, so 0x0A prints as "0a" or "0A", always two characters.
  out.push_back(digits[b >> 4]);
  out.push_back(digits[b & 0x0F]);
}

void AppendHexWord(std::string &out, std::uint16_t w) {
  // Prints a 16-bit group without leading zeros but with at least one digit: 0x0DB8 gives "db8"
  // and 0 gives "0", the form used inside IPv6 texts.
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned d = (w >> shift) & 0x0F;
    // started keeps inner zeros once a digit has been written, and shift == 0 forces the last
    // nibble out for a zero word.
    if (d || started || shift == 0) {
      out.push_back(kHexLower[d]);
      started = true;
    }
  }
}

void AppendDotted(std::string &out, std::uint32_t v) {
  tLocalText<16> text; // at most "255.255.255.255"
  text.dotted(v);
  text.appendTo(out);
}

// Splits at every occurrence of sep (a non-empty separator).
std::vector<std::string_view> Split(std::string_view text, std::string_view sep) {
  // Adjacent, leading or trailing separators give empty parts: "a..b" gives "a", "", "b", and an
  // empty text gives one empty part. IsValidIPv4Text rejects both through its part count and
  // empty-part checks.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + sep.size();
  }
}

// The text before and after the first occurrence of c (after is empty when c is missing).
std::pair<std::string_view, std::string_view> SplitOnce(std::string_view text, char c) {
  const auto pos = text.find(c);
  if (pos == std::string_view::npos) return {text, {}};
  return {text.substr(0, pos), text.substr(pos + 1)};
}

std::uint32_t IPv4FromValidText(std::string_view text) {
  std::uint32_t v = 0;
  for (auto part : Split(text, ".")) v = (v << 8) | (DecimalValue(part) & 0xFF);
  return v;
}

std::uint32_t MaskFromBitCount(unsigned n) {
  // n == 0 is handled apart because the general case would shift by 32, which is undefined for a
  // 32-bit value. n = 24 gives 0xFFFFFF00, and every n of 32 or more gives all ones.
  if (n == 0) return 0;
  if (n >= 32) return 0xFFFFFFFFu;
  return 0xFFFFFFFFu << (32 - n);
}

// Copies the first n bits (n <= 128) of from into to.
void CopyLeadingBits(tIPv6AddressWordStruct &to, const tIPv6AddressWordStruct &from, unsigned n) {
  // Whole 16-bit words are copied first; the leftover bits of the next word are then merged under
  // a mask, so the low bits of that word in to keep their value. n = 68 copies words 0 to 3 and
  // the top 4 bits of word 4 (mask 0xF000).
  const unsigned whole = n / 16;
  for (unsigned i = 0; i < whole; ++i) to[i] = from[i];
  const unsigned rest = n % 16;
  if (rest && whole < 8) {
    const std::uint16_t mask = static_cast<std::uint16_t>(0xFFFFu << (16 - rest));
    to[whole] = static_cast<std::uint16_t>((from[whole] & mask) | (to[whole] & ~mask));
  }
}

std::uint8_t AddressByte(const tIPv6AddressWordStruct &w, unsigned i) {
  // Bytes count in network order: an even i is the high byte of word i / 2 and an odd i the low
  // byte, so i = 13 is the low byte of word 6.
  return static_cast<std::uint8_t>(i % 2 == 0 ? w[i / 2] >> 8 : w[i / 2] & 0xFF);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Text readers

bool IsValidIPv4Text(std::string_view text) {
  const auto parts = Split(text, ".");
  if (parts.size() != 4) return false;
  for (auto p : parts) {
    if (p.empty() || p.size() > 3) return false;
    for (char c : p)
      if (!IsDigit(c)) return false;
    if (p.size() > 1 && p[0] == '0') return false;
    if (DecimalValue(p) > 255) return false;
  }
  return true;
}

bool IsValidIPv6Text(std::string_view text) {
  // The character filter allows only hex digits, ':' and '.'. The edge checks then allow a leading
  // or trailing colon only as part of "::", so "::1" passes and ":1" fails.
  if (text.empty()) return false;
  for (char c : text)
    if (HexDigitValue(c) < 0 && c != ':' && c != '.') return false;
  if (text.front() == '.' || text.back() == '.') return false;
  if (text.front() == ':' && (text.size() < 2 || text[1] != ':')) return false;
  if (text.back() == ':' && (text.size() < 2 || text[text.size() - 2] != ':')) return false;

  // "::" at most once (":::" counts as two).
  int doubleColons = 0;
  for (std::size_t i = 0; i + 1 < text.size(); ++i)
    if (text[i] == ':' && text[i + 1] == ':') ++doubleColons;
  if (doubleColons > 1) return false;
  const bool compressed = doubleColons == 1;

  // A text without any colon, such as a bare IPv4 text, is not an IPv6 text.
  const auto lastColon = text.rfind(':');
  if (lastColon == std::string_view::npos) return false;
  const bool dotted = text.find('.') != std::string_view::npos;
  std::string_view hexPart = text;
  if (dotted) {
    // The dotted IPv4 part follows the last ":" and holds every ".".
    if (text.find('.') < lastColon) return false;
    if (!IsValidIPv4Text(text.substr(lastColon + 1))) return false;
    hexPart = text.substr(0, lastColon + 1);
  }

  // Fields between the colons; the empty ones only come from "::".
  std::size_t fields = dotted ? 1 : 0;
  // Every non-empty field may have at most four hex digits. Empty fields are skipped rather than
  // counted, so "2001:db8::1" counts 3.
  for (auto g : Split(hexPart, ":")) {
    if (g.empty()) continue;
    if (g.size() > 4) return false;
    ++fields;
  }
  const std::size_t full = dotted ? 7 : 8;
  return compressed ? fields < full + (dotted ? 1 : 0) : fields == full;
}

// Reads a decimal prefix length. Non-digit text gives 0 and only the low byte is kept, so "24"
// gives 24 and "300" gives 44.
std::uint8_t DecimalLow8(std::string_view text) { return static_cast<std::uint8_t>(DecimalValue(text) & 0xFF); }

// ---------------------------------------------------------------------------------------------
// tMACAddress, tEUIAddress, tMACAddressPair

bool tMACAddress::isBroadcast() const {
  // True only when all bytes are 0xFF.
  return std::all_of(RangeBytes.begin(), RangeBytes.end(), [](std::uint8_t b) { return b == 0xFF; });
}

bool tMACAddress::isMulticast() const {
  const auto &b = RangeBytes;
  // Only these two prefixes count as multicast; any other address returns false, whatever its
  // other bits are.
  if (b[0] == 0x01 && b[1] == 0x00 && b[2] == 0x5E && b[3] < 0x80) return true;
  return b[0] == 0x33 && b[1] == 0x33;
}

std::string tMACAddress::asString(std::string_view Separator, bool ForceLowercase) const {
  std::string s;
  // The reserve fits six bytes: twelve hex digits and five separators.
  s.reserve(12 + 5 * Separator.size());
  for (std::size_t i = 0; i < RangeBytes.size(); ++i) {
    if (i) s += Separator;
    AppendHexByte(s, RangeBytes[i], ForceLowercase);
  }
  return s;
}

void tMACAddress::setfromString(std::string_view Address, std::string_view separator) {
  // With no separator, or one that does not occur in the text, the text is read as plain hex pairs
  // by the overload below.
  if (separator.empty() || Address.find(separator) == std::string_view::npos) {
    setfromString(Address);
    return;
  }
  // Missing parts leave zero bytes and extra parts are ignored. A part longer than two characters,
  // or with a non-hex character, reads as 0, so "00-1A-2B" gives 00 1A 2B 00 00 00.
  RangeBytes.fill(0);
  const auto parts = Split(Address, separator);
  for (std::size_t i = 0; i < RangeBytes.size() && i < parts.size(); ++i)
    RangeBytes[i] = static_cast<std::uint8_t>(parts[i].size() <= 2 ? HexValue(parts[i]) : 0);
}

void tMACAddress::setfromString(std::string_view Address) {
  // Two characters per byte from the start: "001a2b3c4d5e" fills six bytes. A short text leaves
  // trailing zeros, an odd last character reads as one digit, and a pair with a non-hex character
  // gives 0.
  RangeBytes.fill(0);
  for (std::size_t i = 0; i < RangeBytes.size() && 2 * i < Address.size(); ++i)
    RangeBytes[i] = static_cast<std::uint8_t>(HexValue(Address.substr(2 * i, 2)));
}

std::string tEUIAddress::asString(std::string_view Separator) const {
  // Bytes are always written uppercase, unlike tMACAddress::asString, which lets the caller pick
  // the case.
  std::string s;
  for (std::size_t i = 0; i < RangeBytes.size(); ++i) {
    if (i) s += Separator;
    AppendHexByte(s, RangeBytes[i], false);
  }
  return s;
}

void tEUIAddress::setfromString(std::string_view Address, std::string_view separator) {
  // Reads the text in the same two ways as tMACAddress::setfromString, both written out here.
  // Without the separator it reads plain hex pairs; otherwise it reads one byte per separated part
  // of at most two characters.
  RangeBytes.fill(0);
  if (separator.empty() || Address.find(separator) == std::string_view::npos) {
    for (std::size_t i = 0; i < RangeBytes.size() && 2 * i < Address.size(); ++i)
      RangeBytes[i] = static_cast<std::uint8_t>(HexValue(Address.substr(2 * i, 2)));
    return;
  }
  const auto parts = Split(Address, separator);
  for (std::size_t i = 0; i < RangeBytes.size() && i < parts.size(); ++i)
    RangeBytes[i] = static_cast<std::uint8_t>(parts[i].size() <= 2 ? HexValue(parts[i]) : 0);
}

void tMACAddressPair::initialize() {
  // Resets both addresses and the VLAN, so a pair read from text always has VLANID 0.
  Source.initialize();
  Destination.initialize();
  VLANID = 0;
}

void tMACAddressPair::initialize(std::string_view value) {
  // The text is "source=destination"; without '=' the destination text is empty and stays all
  // zero. Each side is split at ':' when it has one, else at '-', and a side with neither is read
  // as plain hex pairs.
  initialize();
  const auto [a, b] = SplitOnce(value, '=');
  auto read = [](tMACAddress &m, std::string_view t) {
    m.setfromString(t, t.find(':') != std::string_view::npos ? ":" : "-");
  };
  read(Source, a);
  read(Destination, b);
}

// Only the addresses trade places; VLANID stays.
void tMACAddressPair::swap() { std::swap(Source, Destination); }

std::string tMACAddressPair::asString(std::string_view Separator, bool ForceLowercase) const {
  // The two addresses are joined by '-' whatever Separator is.
  return Source.asString(Separator, ForceLowercase) + "-" + Destination.asString(Separator, ForceLowercase);
}

std::string tMACAddressPair::DictionaryKey() const {
  // The key is built from a normalised copy with lowercase, colon-separated bytes, so a pair and
  // its reverse give the same text. VLANID is not part of the key.
  tMACAddressPair n = *this;
  n.normalize();
  return n.asString(":", true);
}

bool tMACAddressPair::operator==(const tMACAddressPair &o) const {
  // Equal pairs need the same VLAN, then the same two addresses in either direction, so a pair
  // equals its swap.
  if (VLANID != o.VLANID) return false;
  return (Source == o.Source && Destination == o.Destination) || (Source == o.Destination && Destination == o.Source);
}

bool tMACAddressPair::operator<(const tMACAddressPair &o) const {
  // Orders by VLANID, then by Source, then by Destination as stored, with no direction swapping.
  // The three operators below follow the same scheme.
  if (VLANID != o.VLANID) return VLANID < o.VLANID;
  return Source == o.Source ? Destination < o.Destination : Source < o.Source;
}
bool tMACAddressPair::operator<=(const tMACAddressPair &o) const {
  if (VLANID != o.VLANID) return VLANID < o.VLANID;
  return Source == o.Source ? Destination <= o.Destination : Source <= o.Source;
}
bool tMACAddressPair::operator>(const tMACAddressPair &o) const {
  if (VLANID != o.VLANID) return VLANID > o.VLANID;
  return Source == o.Source ? Destination > o.Destination : Source > o.Source;
}
bool tMACAddressPair::operator>=(const tMACAddressPair &o) const {
  if (VLANID != o.VLANID) return VLANID > o.VLANID;
  return Source == o.Source ? Destination >= o.Destination : Source >= o.Source;
}

// ---------------------------------------------------------------------------------------------
// tIPv4Address

void tIPv4Address::initialize(bool SetRandomIP, tIPRandomScope Scope) {
  MaskBitCount = 32;
  ValueAsLong = 0;
  if (!SetRandomIP) return;
  auto octets = [](unsigned a, unsigned b, unsigned c, unsigned d) {
    return static_cast<std::uint32_t>((a << 24) | (b << 16) | (c << 8) | d);
  };
  if (Scope == iprsPrivate) {
    // The last octet is drawn from 0 to 254, so it is never 255. Each of the three ranges is
    // picked with equal chance; for the 172 range the second octet falls between 16 and 31.
    const unsigned b = RandomBetween(0, 255), c = RandomBetween(0, 254);
    switch (RandomBetween(0, 2)) {
    case 0: ValueAsLong = octets(10, RandomBetween(0, 255), b, c); break;
    case 1: ValueAsLong = octets(172, 16 + RandomBetween(0, 15), b, c); break;
    default: ValueAsLong = octets(192, 168, b, c); break;
    }
    return;
  }
  do {
    unsigned first;
    do first = RandomBetween(1, 255);
    while (first == 127);
    ValueAsLong = octets(first, RandomBetween(0, 255), RandomBetween(0, 255), RandomBetween(0, 255));
  } while (IsMulticast() || IsBroadcast());
}

// Compares the top 16 bits of the address with one fixed network; the mask is not used.
bool tIPv4Address::IsAPIPA() const { return (ValueAsLong >> 16) == 0xA9FE; }

bool tIPv4Address::IsBroadcast() const {
  if (MaskBitCount >= 32) return ValueAsLong == 0xFFFFFFFFu;
  return (ValueAsLong | MaskAsLong()) == 0xFFFFFFFFu;
}

bool tIPv4Address::isCommon() const { return !IsBroadcast() && !IsMulticast() && !isLoopback() && !isZeroAddress(); }

bool tIPv4Address::isDocumentationAddress() const {
  // Only the /24 network is compared, against three fixed networks; the mask field is ignored.
  const std::uint32_t net = ValueAsLong & 0xFFFFFF00u;
  return net == 0xC0000200u || net == 0xC6336400u || net == 0xCB007100u;
}

bool tIPv4Address::IsLegalDestination() const {
  // Accepts first octets 1 to 126 and 128 to 239, plus the single all-ones address. Any other
  // address with a first octet of 0, 127, or 240 and above is refused.
  const unsigned o = ValueAsLong >> 24;
  return (o >= 1 && o <= 126) || (o >= 128 && o <= 239) || ValueAsLong == 0xFFFFFFFFu;
}

bool tIPv4Address::IsLegalSource() const {
  // Works like IsLegalDestination but leaves out the range 224 to 239 and the all-ones address.
  const unsigned o = ValueAsLong >> 24;
  return (o >= 1 && o <= 126) || (o >= 128 && o <= 223);
}

bool tIPv4Address::IsMulticast() const {
  const unsigned o = ValueAsLong >> 24;
  return o >= 224 && o <= 239;
}

bool tIPv4Address::IsPrivate() const {
  // Tests the leading 8, 12 and 16 bits against three fixed prefixes; the stored mask plays no
  // part.
  return (ValueAsLong & 0xFF000000u) == 0x0A000000u || (ValueAsLong & 0xFFF00000u) == 0xAC100000u ||
         (ValueAsLong & 0xFFFF0000u) == 0xC0A80000u;
}

// Derived on each call from MaskBitCount, which is the only stored form of the mask.
std::uint32_t tIPv4Address::MaskAsLong() const { return MaskFromBitCount(MaskBitCount); }

std::string tIPv4Address::MaskAsString() const {
  std::string s;
  AppendDotted(s, MaskAsLong());
  return s;
}

// Only the number of set bits is kept, so a non-contiguous mask is stored as the leading mask of
// that size. 0xFF00FF00 has 16 bits and reads back from MaskAsLong as 0xFFFF0000.
void tIPv4Address::setMaskFromLong(std::uint32_t Value) { MaskBitCount = static_cast<std::uint8_t>(std::popcount(Value)); }

void tIPv4Address::setMaskFromString(std::string_view Value) {
  std::uint32_t v = 0;
  const auto parts = Split(Value, ".");
  // Parts past the fourth are ignored and missing ones count as 0, so "255.255" gives 0xFFFF0000
  // and 16 bits. An unreadable part also gives 0.
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | (i < parts.size() ? DecimalValue(parts[i]) & 0xFF : 0);
  setMaskFromLong(v);
}

void tIPv4Address::setValueFromString(std::string_view IPAddress, std::uint8_t MaskBits) {
  if (IsValidIPv4Text(IPAddress)) {
    ValueAsLong = IPv4FromValidText(IPAddress);
    MaskBitCount = MaskBits;
  } else {
    ValueAsLong = 0;
    MaskBitCount = 32;
  }
}

void tIPv4Address::setValueFromCIDRString(std::string_view IPAddress) {
  const auto slash = IPAddress.find('/');
  if (slash == std::string_view::npos) throw EConvertError("Error: Invalid IPv4 address CIDR format detected.");
  setValueFromString(IPAddress.substr(0, slash), DecimalLow8(IPAddress.substr(slash + 1)));
}

std::string tIPv4Address::ValueAsCIDRString() const { return ValueAsString() + "/" + std::to_string(MaskBitCount); }

std::string tIPv4Address::ValueAsString() const {
  std::string s;
  s.reserve(15);
  AppendDotted(s, ValueAsLong);
  return s;
}

tIPv4ByteArray tIPv4Address::ValueAsByteArray() const {
  return {static_cast<std::uint8_t>(ValueAsLong >> 24), static_cast<std::uint8_t>(ValueAsLong >> 16),
          static_cast<std::uint8_t>(ValueAsLong >> 8), static_cast<std::uint8_t>(ValueAsLong)};
}

tIPv4Address tIPv4Address::LowestNetIP() const { return {ValueAsLong & MaskAsLong(), 32}; }
tIPv4Address tIPv4Address::HighestNetIP() const { return {(ValueAsLong & MaskAsLong()) | ~MaskAsLong(), 32}; }
tIPv4Address tIPv4Address::NetWildCard() const { return {~MaskAsLong(), 32}; }

bool tIPv4Address::BelongsToSubnet(const tIPv4Address &Subnet) const {
  return (ValueAsLong & Subnet.MaskAsLong()) == Subnet.ValueAsLong;
}

// ---------------------------------------------------------------------------------------------
// tIPv6Address

void tIPv6Address::initialize(bool SetRandomIP, tIPRandomScope Scope) {
  // The non-random result is the all-zero address with a /64 prefix.
  MaskBitCount = 64;
  ValueAsWordStruct.fill(0);
  if (!SetRandomIP) return;
  // Words 1 to 7 are random; word 0 is drawn afterwards.
  for (std::size_t i = 1; i < 8; ++i) ValueAsWordStruct[i] = static_cast<std::uint16_t>(RandomBetween(0, 0xFFFF));
  // Under iprsAll, half the draws put word 0 in 0x2000 to 0x3FFF. The other draws, and every other
  // scope, put it in 0xFC00 to 0xFDFF.
  if (Scope == iprsAll && RandomBetween(0, 1) == 1)
    ValueAsWordStruct[0] = static_cast<std::uint16_t>(0x2000 + RandomBetween(0, 8191));
  else
    ValueAsWordStruct[0] = static_cast<std::uint16_t>(0xFC00 + RandomBetween(0, 511));
}

void tIPv6Address::initialize(const tIPv6Address &Prefix, bool SetRandomIP) {
  // The first 64 bits come from Prefix, and the last 64 are random or zero depending on
  // SetRandomIP. The word 0 drawn by the call above is overwritten.
  initialize(SetRandomIP, iprsAll);
  CopyLeadingBits(ValueAsWordStruct, Prefix.ValueAsWordStruct, 64);
  MaskBitCount = 64;
}

std::string tIPv6Address::getExpandedValue() const {
  std::string s;
  s.reserve(39);
  // Every group is printed, without leading zeros and without "::", e.g. 2001:db8:0:0:0:0:0:1. The
  // IPv6 address-pair and socket-pair keys use this form because it gives each address one text.
  for (std::size_t i = 0; i < 8; ++i) {
    if (i) s.push_back(':');
    AppendHexWord(s, ValueAsWordStruct[i]);
  }
  return s;
}

std::string tIPv6Address::getIPv4NotationValue() const {
  std::string s;
  // Six hex groups, each followed by ':', then the low 32 bits in dotted form, e.g.
  // 0:0:0:0:0:ffff:10.1.2.3.
  for (std::size_t i = 0; i < 6; ++i) {
    AppendHexWord(s, ValueAsWordStruct[i]);
    s.push_back(':');
  }
  AppendDotted(s, (std::uint32_t{ValueAsWordStruct[6]} << 16) | ValueAsWordStruct[7]);
  return s;
}

std::string tIPv6Address::ValueAsString() const {
  const auto &g = ValueAsWordStruct;
  // Finds the longest run of at least two zero groups. The strict > keeps the first of equal runs,
  // and a single zero group is never compressed.
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i >= 2 && j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  // With no such run, the expanded form is the answer. 2001:db8:0:0:1:0:0:1 has two runs of length
  // 2 and prints as 2001:db8::1:0:0:1; the all-zero address prints as "::".
  if (bestStart < 0) return getExpandedValue();
  std::string s;
  s.reserve(39);
  for (int i = 0; i < bestStart; ++i) {
    if (i) s.push_back(':');
    AppendHexWord(s, g[i]);
  }
  s += "::";
  for (int i = bestStart + bestLen; i < 8; ++i) {
    if (i > bestStart + bestLen) s.push_back(':');
    AppendHexWord(s, g[i]);
  }
  return s;
}

// Adds the prefix length after '/', e.g. "fe80::1/64".
std::string tIPv6Address::ValueAsSlashedNotationString() const { return ValueAsString() + "/" + std::to_string(MaskBitCount); }

IPv6MulticastScope tIPv6Address::getMulticastScope() const {
  // The scope is the low four bits of the first word, read for any address; whether the address is
  // multicast at all is not checked here.
  switch (ValueAsWordStruct[0] & 0x0F) {
  case 1: return msInterfaceLocal;
  case 2: return msLinkLocal;
  case 4: return msAdminLocal;
  case 5: return msSiteLocal;
  case 8: return msOrganizationLocal;
  case 14: return msGlobal;
  case 0:
  case 3:
  case 15: return msReserved;
  default: return msNotAssigned;
  }
}

tIPv6AddressByteStruct tIPv6Address::ValueAsByteStruct() const {
  tIPv6AddressByteStruct b{};
  // Byte 2i is the high byte and byte 2i+1 the low byte of word i.
  for (unsigned i = 0; i < 16; ++i) b[i] = AddressByte(ValueAsWordStruct, i);
  return b;
}

void tIPv6Address::SetValueFromByteStruct(const tIPv6AddressByteStruct &Value) {
  // Inverse of ValueAsByteStruct; MaskBitCount is left as it was.
  for (std::size_t i = 0; i < 8; ++i)
    ValueAsWordStruct[i] = static_cast<std::uint16_t>((Value[2 * i] << 8) | Value[2 * i + 1]);
}

tIPv6Address tIPv6Address::getSolicitedNodeAddress() const {
  tIPv6Address a;
  // Keeps the last 24 bits of this address (the low byte of word 6 and all of word 7) behind a
  // fixed prefix; isSolicitedNodeMCast accepts exactly this pattern.
  a.ValueAsWordStruct = {0xFF02, 0, 0, 0, 0, 1, static_cast<std::uint16_t>(0xFF00 | (ValueAsWordStruct[6] & 0xFF)),
                         ValueAsWordStruct[7]};
  a.MaskBitCount = 64;
  return a;
}

void tIPv6Address::CopyPrefixFrom(const tIPv6Address &Address, std::uint8_t PrefixLength) {
  // Length 0 copies 64 bits while MaskBitCount is stored as 0; any other length copies that many
  // leading bits. The check runs before anything changes, so a length above 128 leaves the address
  // as it was.
  const unsigned bits = PrefixLength == 0 ? 64 : PrefixLength;
  if (bits > 128) throw Exception("Error: Prefix length exceeds 128 bits (tIPv6Address.CopyPrefixFrom)");
  MaskBitCount = PrefixLength;
  CopyLeadingBits(ValueAsWordStruct, Address.ValueAsWordStruct, bits);
}

tMACAddress tIPv6Address::getEUI64BaseMAC() const {
  tMACAddress m;
  // Inverse of setValueFromMAC: bytes 8 to 10 and 13 to 15 hold the MAC bytes, and bytes 11 and 12
  // hold the 0xFF 0xFE filler that IsEUI64Address tests. Flipping 0x02 in the first byte undoes
  // the flip made when the address was built.
  const unsigned idx[6] = {8, 9, 10, 13, 14, 15};
  for (unsigned i = 0; i < 6; ++i) m.RangeBytes[i] = AddressByte(ValueAsWordStruct, idx[i]);
  m.RangeBytes[0] ^= 0x02;
  return m;
}

tMACAddress tIPv6Address::getMCastBaseMAC() const {
  tMACAddress m;
  // Two fixed bytes followed by the last four bytes of the address.
  m.RangeBytes = {0x33, 0x33, AddressByte(ValueAsWordStruct, 12), AddressByte(ValueAsWordStruct, 13),
                  AddressByte(ValueAsWordStruct, 14), AddressByte(ValueAsWordStruct, 15)};
  return m;
}

bool tIPv6Address::IsEUI64Address() const {
  // Tests only the two filler bytes that setValueFromMAC writes.
  return AddressByte(ValueAsWordStruct, 11) == 0xFF && AddressByte(ValueAsWordStruct, 12) == 0xFE;
}

bool tIPv6Address::IsLinkLocalAddress() const {
  const auto &g = ValueAsWordStruct;
  // Only an address whose first 64 bits are exactly fe80:0:0:0 counts.
  return g[0] == 0xFE80 && g[1] == 0 && g[2] == 0 && g[3] == 0;
}

bool tIPv6Address::IsLocalHost() const { return ValueAsWordStruct == IPv6LoopbackAddress; }
bool tIPv6Address::IsUnspecifiedAddress() const { return ValueAsWordStruct == IPv6UnspecifiedAddress; }

bool tIPv6Address::isSolicitedNodeMCast() const {
  const auto &g = ValueAsWordStruct;
  // g[6] >= 0xFF00 means the high byte of word 6 is 0xFF, as getSolicitedNodeAddress writes it.
  return g[0] == 0xFF02 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 1 && g[6] >= 0xFF00;
}

void tIPv6Address::setValueFromString(std::string_view IPAddress, std::uint8_t PrefixLength) {
  // Unlike the IPv4 setter, this one throws on invalid text, so every later step can rely on the
  // layout that IsValidIPv6Text checked.
  if (!IsValidIPv6Text(IPAddress)) throw EConvertError("Error: Invalid IPv6 address format detected.");

  // Split at "::" into the groups before and after it; a trailing dotted part fills groups 6 and 7.
  std::string_view text = IPAddress;
  std::uint32_t dottedValue = 0;
  const bool dotted = text.find('.') != std::string_view::npos;
  if (dotted) {
    const auto lastColon = text.rfind(':');
    dottedValue = IPv4FromValidText(text.substr(lastColon + 1));
    text = text.substr(0, lastColon + 1);
    // Drop the single ":" that led to the dotted part, keep a "::".
    if (!(text.size() >= 2 && text.substr(text.size() - 2) == "::")) text.remove_suffix(1);
  }
  std::vector<std::string_view> head, tail;
  const auto dc = text.find("::");
  // An empty side of "::" yields no groups, rather than the one empty group Split would return.
  auto groupsOf = [](std::string_view t) {
    std::vector<std::string_view> r;
    if (!t.empty()) r = Split(t, ":");
    return r;
  };
  if (dc == std::string_view::npos) {
    head = groupsOf(text);
  } else {
    head = groupsOf(text.substr(0, dc));
    tail = groupsOf(text.substr(dc + 2));
  }
  // Groups after "::" are right-aligned against the hex groups. In "2001:db8::1", head fills w[0]
  // and w[1] and tail puts 1 in w[7]; in dotted texts the hex groups end at w[5], and the dotted
  // value fills w[6] and w[7].
  const std::size_t hexGroups = dotted ? 6 : 8;
  tIPv6AddressWordStruct w{};
  for (std::size_t i = 0; i < head.size() && i < hexGroups; ++i) w[i] = static_cast<std::uint16_t>(HexValue(head[i]));
  for (std::size_t i = 0; i < tail.size() && i < hexGroups; ++i)
    w[hexGroups - tail.size() + i] = static_cast<std::uint16_t>(HexValue(tail[i]));
  if (dotted) {
    w[6] = static_cast<std::uint16_t>(dottedValue >> 16);
    w[7] = static_cast<std::uint16_t>(dottedValue & 0xFFFF);
  }
  ValueAsWordStruct = w;
  // The prefix length is stored as given, with no range check.
  MaskBitCount = PrefixLength;
}

void tIPv6Address::setValueFromStringWithMask(std::string_view IPAddress) {
  const auto slash = IPAddress.find('/');
  // Throws when '/' is missing, and also through setValueFromString when the address part is
  // invalid; "/300" is read as 44.
  if (slash == std::string_view::npos) throw EConvertError("Error: Invalid IPv6 address slashed notation format detected.");
  setValueFromString(IPAddress.substr(0, slash), DecimalLow8(IPAddress.substr(slash + 1)));
}

void tIPv6Address::setValueFromMAC(const tIPv6Address &Prefix, const tMACAddress &MACAddress) {
  const auto &m = MACAddress.RangeBytes;
  // The prefix supplies words 0 to 3. The MAC is split around a 0xFF 0xFE filler, with 0x02
  // flipped in its first byte, so 00:1a:2b:3c:4d:5e gives ...:21a:2bff:fe3c:4d5e.
  for (std::size_t i = 0; i < 4; ++i) ValueAsWordStruct[i] = Prefix.ValueAsWordStruct[i];
  auto word = [](unsigned hi, unsigned lo) { return static_cast<std::uint16_t>((hi << 8) | lo); };
  ValueAsWordStruct[4] = word(m[0] ^ 0x02u, m[1]);
  ValueAsWordStruct[5] = word(m[2], 0xFF);
  ValueAsWordStruct[6] = word(0xFE, m[3]);
  ValueAsWordStruct[7] = word(m[4], m[5]);
  MaskBitCount = 64;
}

bool tIPv6Address::BelongsToSubnet(const tIPv6Address &Subnet) const {
  // A /0 subnet holds every address; other lengths compare the leading bits and the length.
  if (Subnet.MaskBitCount > 128) throw Exception("Error: Prefix length exceeds 128 bits (tIPv6Address.CopyPrefixFrom)");
  // Copies as many leading bits of this address as the subnet's length into a fresh address with
  // that length, then compares it with Subnet.
  tIPv6Address z;
  CopyLeadingBits(z.ValueAsWordStruct, ValueAsWordStruct, Subnet.MaskBitCount);
  z.MaskBitCount = Subnet.MaskBitCount;
  return z == Subnet;
}

// ---------------------------------------------------------------------------------------------
// tIPAddress

void tIPAddress::initialize() {
  // Version 0 marks no address; both family members are reset whatever the version was.
  IPVersion = 0;
  IPv4Address.initialize();
  IPv6Address.initialize();
}

void tIPAddress::initialize(const tIPv4Address &Value) {
  // Each typed initialiser sets the version and resets the other family, so only the member named
  // by IPVersion carries data.
  IPVersion = 4;
  IPv4Address = Value;
  IPv6Address.initialize();
}

void tIPAddress::initialize(const tIPv6Address &Value) {
  IPVersion = 6;
  IPv6Address = Value;
  IPv4Address.initialize();
}

void tIPAddress::initialize(std::uint32_t IPv4AsLong) {
  IPVersion = 4;
  // Only the value is set; the IPv4 mask count keeps whatever it held.
  IPv4Address.ValueAsLong = IPv4AsLong;
  IPv6Address.initialize();
}

void tIPAddress::initialize(const tIPv6AddressByteStruct &Value) {
  IPVersion = 6;
  IPv4Address.initialize();
  IPv6Address.SetValueFromByteStruct(Value);
}

void tIPAddress::setValueFromString(std::string_view IPAddress, std::uint8_t MaskBits) {
  // Resetting first means text that is neither family leaves version 0 with zero members. A
  // MaskBits of 0 selects the default length, 32 for IPv4 and 64 for IPv6; IPv6 text is validated
  // here before the throwing setter sees it.
  initialize();
  if (IsValidIPv4Text(IPAddress)) {
    IPVersion = 4;
    IPv4Address.setValueFromString(IPAddress, MaskBits ? MaskBits : 32);
  } else if (IsValidIPv6Text(IPAddress)) {
    IPVersion = 6;
    IPv6Address.setValueFromString(IPAddress, MaskBits ? MaskBits : 64);
  }
}

bool tIPAddress::isZeroAddress() const {
  // Version 0 takes the IPv4 branch.
  return IPVersion == 6 ? IPv6Address.IsUnspecifiedAddress() : IPv4Address.ValueAsLong == 0;
}

std::string tIPAddress::ValueAsString() const {
  return IPVersion == 6 ? IPv6Address.ValueAsString() : IPv4Address.ValueAsString();
}

void tIPAddress::AppendValueText(std::string &Out) const {
  // The IPv4 branch writes straight into Out instead of building a temporary string; AppendCSV and
  // AppendFilter rely on this.
  if (IPVersion == 6)
    Out += IPv6Address.ValueAsString();
  else
    AppendDotted(Out, IPv4Address.ValueAsLong);
}

std::string tIPAddress::DictionaryKey() const {
  return IPVersion == 6 ? IPv6Address.DictionaryKey() : IPv4Address.DictionaryKey();
}


bool tIPAddress::operator>(const tIPAddress &o) const {
  // The version decides first, so any IPv6 address orders above any IPv4 one, and version 0 orders
  // below both.
  if (IPVersion != o.IPVersion) return IPVersion > o.IPVersion;
  return IPVersion == 4 ? IPv4Address > o.IPv4Address : IPv6Address > o.IPv6Address;
}

// ---------------------------------------------------------------------------------------------
// Address pairs: equal in either direction, ordered by Source, then Destination.

namespace {

// Equal in either direction: (a, b) equals (b, a).
template <typename P> bool PairEqual(const P &a, const P &b) {
  return (a.Source == b.Source && a.Destination == b.Destination) ||
         (a.Source == b.Destination && a.Destination == b.Source);
}

} // namespace

// Address pairs order by Source, then by Destination, with no swapping. normalize puts the smaller
// address first, so a pair and its reverse normalise to the same value and give the same
// DictionaryKey and BinaryKey.
#define SEG_ADDRESS_PAIR_ORDERING(T)                                                                \
  bool T::operator==(const T &o) const { return PairEqual(*this, o); }                            \
  bool T::operator<(const T &o) const { return Source == o.Source ? Destination < o.Destination : Source < o.Source; } \
  bool T::operator<=(const T &o) const { return Source == o.Source ? Destination <= o.Destination : Source <= o.Source; } \
  bool T::operator>(const T &o) const { return Source == o.Source ? Destination > o.Destination : Source > o.Source; } \
  bool T::operator>=(const T &o) const { return Source == o.Source ? Destination >= o.Destination : Source >= o.Source; } \
  void T::normalize() {                                                                           \
    if (Source > Destination) std::swap(Source, Destination);                                     \
  }                                                                                               \
  void T::swap() { std::swap(Source, Destination); }

SEG_ADDRESS_PAIR_ORDERING(tIPv4AddressPair)
SEG_ADDRESS_PAIR_ORDERING(tIPv6AddressPair)
SEG_ADDRESS_PAIR_ORDERING(tIPAddressPair)
#undef SEG_ADDRESS_PAIR_ORDERING

void tIPv4AddressPair::initialize() {
  Source.initialize();
  Destination.initialize();
}

void tIPv4AddressPair::initialize(std::string_view value, bool SetCIDR) {
  const auto [a, b] = SplitOnce(value, '=');
  if (SetCIDR) {
    Source.setValueFromCIDRString(a);
    Destination.setValueFromCIDRString(b);
  } else {
    Source.setValueFromString(a, 32);
    Destination.setValueFromString(b, 32);
  }
}

std::string tIPv4AddressPair::ValueAsString(bool NoSpaces) const {
  // NoSpaces only changes the joiner between the two addresses, "-" or " - ".
  return Source.ValueAsString() + (NoSpaces ? "-" : " - ") + Destination.ValueAsString();
}

std::string tIPv4AddressPair::DictionaryKey() const {
  // A normalised copy makes the key the same for both directions.
  tIPv4AddressPair n = *this;
  n.normalize();
  return n.ValueAsString(true);
}

void tIPv6AddressPair::initialize() {
  Source.initialize();
  Destination.initialize();
}

void tIPv6AddressPair::initialize(std::string_view value, bool SetCIDR) {
  // Both modes throw on an invalid address, because the IPv6 setters do; plain mode gives each
  // side a /64.
  const auto [a, b] = SplitOnce(value, '=');
  if (SetCIDR) {
    Source.setValueFromStringWithMask(a);
    Destination.setValueFromStringWithMask(b);
  } else {
    Source.setValueFromString(a, 64);
    Destination.setValueFromString(b, 64);
  }
}

std::string tIPv6AddressPair::ValueAsString(bool NoSpaces) const {
  return Source.ValueAsString() + (NoSpaces ? "-" : " - ") + Destination.ValueAsString();
}

std::string tIPv6AddressPair::getExpandedValue(bool NoSpaces) const {
  return Source.getExpandedValue() + (NoSpaces ? "-" : " - ") + Destination.getExpandedValue();
}

std::string tIPv6AddressPair::DictionaryKey() const {
  tIPv6AddressPair n = *this;
  n.normalize();
  // The expanded form gives each address one text, so equal pairs cannot differ in how their zeros
  // were compressed.
  return n.getExpandedValue(true);
}

void tIPAddressPair::initialize() {
  Source.initialize();
  Destination.initialize();
}

std::string tIPAddressPair::ValueAsString(bool NoSpaces) const {
  return Source.ValueAsString() + (NoSpaces ? "-" : " - ") + Destination.ValueAsString();
}

std::string tIPAddressPair::DictionaryKey() const {
  tIPAddressPair n = *this;
  n.normalize();
  return n.ValueAsString(true);
}

// ---------------------------------------------------------------------------------------------
// Lists, word pair, names and answers

tIPv4Address tIPv4SimpleAddressList::GetEntry(int index) const {
  if (index < 1 || index > count()) return tIPv4Address{0, 0};
  return list[static_cast<std::size_t>(index - 1)];
}

tIPv6Address tIPv6SimpleAddressList::GetEntry(int index) const {
  // The same rule applies to the IPv6 list: an index out of range gives the unspecified address
  // with a /0 length.
  if (index < 1 || index > count()) return tIPv6Address{IPv6UnspecifiedAddress, 0};
  return list[static_cast<std::size_t>(index - 1)];
}

void tWordPair::initialize(std::string_view value) {
  const auto [a, b] = SplitOnce(value, '=');
  // The length limit catches wrapped values: "4294967297" reads as 1 through DecimalValue, but it
  // has ten characters and so gives 0.
  const std::uint32_t v1 = DecimalValue(a), v2 = DecimalValue(b);
  // A number that does not fit 16 bits is unreadable.
  Value1 = v1 <= 0xFFFF && a.size() <= 5 ? static_cast<std::uint16_t>(v1) : 0;
  Value2 = v2 <= 0xFFFF && b.size() <= 5 ? static_cast<std::uint16_t>(v2) : 0;
}

void tFQDN::initialize() {
  // Clears all four fields together, since ElementCount and FullFQDNBackwards are derived from the
  // others.
  FullFQDN.clear();
  FullFQDNBackwards.clear();
  ElementCount = 0;
  Elements.clear();
}

void tFQDN::setFQDN(std::string_view NewValue) {
  initialize();
  FullFQDN.assign(NewValue);
  if (NewValue.empty()) return;
  // Each label is cut to MaxLabelLength; a trailing dot or ".." gives empty labels, which are
  // kept.
  for (auto label : Split(NewValue, ".")) Elements.emplace_back(label.substr(0, MaxLabelLength));
  ElementCount = static_cast<std::int32_t>(Elements.size());
  for (auto it = Elements.rbegin(); it != Elements.rend(); ++it) {
    if (it != Elements.rbegin()) FullFQDNBackwards.push_back('.');
    FullFQDNBackwards += *it;
  }
}

std::string tFQDN::getPartialFQDN(int PartCount) const {
  const std::size_t n = Elements.size();
  const std::size_t take = PartCount <= 0 ? 0 : std::min(n, static_cast<std::size_t>(PartCount));
  std::string s;
  for (std::size_t i = n - take; i < n; ++i) {
    if (i > n - take) s.push_back('.');
    s += Elements[i];
  }
  return s;
}

tByteArray tFQDN::getAsFrameBufferArray() const {
  tByteArray b;
  b.reserve(FullFQDN.size() + 2);
  for (const auto &label : Elements) {
    b.push_back(static_cast<std::uint8_t>(label.size()));
    for (char c : label) b.push_back(static_cast<std::uint8_t>(c));
  }
  b.push_back(0);
  return b;
}

void tNameResolutionAnswer::initialize() {
  // Every typed initialiser below calls this first, so the fields not named by AnswerType are
  // always empty.
  AnswerType = nraUnknown;
  IPAddress.initialize();
  FQDN.initialize();
  TextValue.clear();
}

void tNameResolutionAnswer::initialize(const tIPv6Address &Value) {
  initialize();
  AnswerType = nraIPAddress;
  IPAddress.initialize(Value);
}

void tNameResolutionAnswer::initialize(const tIPv4Address &Value) {
  initialize();
  AnswerType = nraIPAddress;
  IPAddress.initialize(Value);
}

void tNameResolutionAnswer::initialize(const tIPAddress &NewIPAddress) {
  initialize();
  AnswerType = nraIPAddress;
  IPAddress = NewIPAddress;
}

void tNameResolutionAnswer::initialize(const tFQDN &NewFQDN) {
  initialize();
  AnswerType = nraFQDN;
  FQDN = NewFQDN;
}

void tNameResolutionAnswer::initialize(std::string_view NewTextValue) {
  initialize();
  AnswerType = nraText;
  TextValue.assign(NewTextValue);
}

std::string tNameResolutionAnswer::asString() const {
  switch (AnswerType) {
  case nraIPAddress: return IPAddress.ValueAsString();
  case nraFQDN: return FQDN.FullFQDN;
  case nraText: return TextValue;
  default: return {};
  }
}

std::string tNameResolutionAnswer::DictionaryKey() const {
  // The type prefix keeps answers with the same text apart, e.g. an FQDN answer and a text answer
  // that both hold "host".
  return std::to_string(static_cast<int>(AnswerType)) + ":" + asString();
}

tIPAddressKey tIPAddress::BinaryKey() const { return tIPAddressKey::From(*this); }

tIPAddressPairKey tIPAddressPair::BinaryKey() const {
  tIPAddressPair n = *this;
  n.normalize();
  // Normalised first, so a pair and its reverse give the same binary key.
  return {n.Source.BinaryKey(), n.Destination.BinaryKey()};
}

// =============================================================================================
// Sockets and socket pairs

namespace {

// A port text for the socket readers: digits only, 1..65535.
bool ReadPort(std::string_view text, std::uint16_t &port) {
  // The length check comes before the number is read, so a long digit string cannot wrap into
  // range. 0 is refused, as is anything above 65535.
  if (text.empty() || text.size() > 5) return false;
  for (char c : text)
    if (!IsDigit(c)) return false;
  const std::uint32_t v = DecimalValue(text);
  if (v < 1 || v > 65535) return false;
  port = static_cast<std::uint16_t>(v);
  return true;
}

// "[address]:port" with a valid IPv6 address text and port.
bool ReadBracketedIPv6Socket(std::string_view text, tIPv6Address &address, std::uint16_t &port) {
  if (text.empty() || text.front() != '[') return false;
  // The first "]:" ends the address: "[2001:db8::1]:443" gives "2001:db8::1" and port 443. Text
  // without brackets or without a port fails.
  const auto close = text.find("]:");
  if (close == std::string_view::npos) return false;
  const auto addr = text.substr(1, close - 1);
  if (!IsValidIPv6Text(addr) || !ReadPort(text.substr(close + 2), port)) return false;
  // The address was validated above, so the throwing setter cannot throw here; the address gets a
  // /64 length.
  address.setValueFromString(addr, 64);
  return true;
}

// An IPv4 socket text ("a.b.c.d:port") or a bracketed IPv6 socket text; false for anything else.
bool ReadSocketText(std::string_view text, tIPSocket &socket) {
  // The socket is reset first, so on false it is left as the empty socket.
  socket.initialize();
  std::uint16_t port = 0;
  const auto colon = text.find(':');
  // IPv4 is tried at the first colon. IPv6 text never passes IsValidIPv4Text there, so it falls
  // through to the bracketed reader, and unbracketed IPv6 text is refused.
  if (colon != std::string_view::npos && IsValidIPv4Text(text.substr(0, colon)) && ReadPort(text.substr(colon + 1), port)) {
    tIPv4Address a;
    a.setValueFromString(text.substr(0, colon), 32);
    socket.initialize(a, port, 0);
    return true;
  }
  tIPv6Address a6;
  if (ReadBracketedIPv6Socket(text, a6, port)) {
    socket.initialize(a6, port, 0);
    return true;
  }
  return false;
}

// Socket ordering: VLANID first; with equal VLANs equal addresses go by port, different addresses
// by the address ordering.
template <typename S> bool SocketLess(const S &a, const S &b) {
  if (a.VLANID != b.VLANID) return a.VLANID < b.VLANID;
  return a.IPAddress == b.IPAddress ? a.Port < b.Port : a.IPAddress < b.IPAddress;
}
template <typename S> bool SocketLessEqual(const S &a, const S &b) {
  if (a.VLANID != b.VLANID) return a.VLANID < b.VLANID;
  return a.IPAddress == b.IPAddress ? a.Port <= b.Port : a.IPAddress <= b.IPAddress;
}
template <typename S> bool SocketGreater(const S &a, const S &b) {
  if (a.VLANID != b.VLANID) return a.VLANID > b.VLANID;
  return a.IPAddress == b.IPAddress ? a.Port > b.Port : a.IPAddress > b.IPAddress;
}
template <typename S> bool SocketGreaterEqual(const S &a, const S &b) {
  if (a.VLANID != b.VLANID) return a.VLANID > b.VLANID;
  return a.IPAddress == b.IPAddress ? a.Port >= b.Port : a.IPAddress >= b.IPAddress;
}

// Socket pair ordering: the Destination sockets when they differ, else the Source sockets.
template <typename P> bool SocketPairLess(const P &a, const P &b) {
  return a.Destination != b.Destination ? a.Destination < b.Destination : a.Source < b.Source;
}
template <typename P> bool SocketPairLessEqual(const P &a, const P &b) {
  return a.Destination != b.Destination ? a.Destination <= b.Destination : a.Source <= b.Source;
}
template <typename P> bool SocketPairGreater(const P &a, const P &b) {
  return a.Destination != b.Destination ? a.Destination > b.Destination : a.Source > b.Source;
}
template <typename P> bool SocketPairGreaterEqual(const P &a, const P &b) {
  return a.Destination != b.Destination ? a.Destination >= b.Destination : a.Source >= b.Source;
}

template <typename P> P Normalized(const P &p) {
  // For socket pairs, normalize swaps when Destination < Source, so the smaller socket becomes
  // Source and both directions share DictionaryKey and BinaryKey.
  P n = p;
  n.normalize();
  return n;
}

} // namespace

#define SEG_SOCKET_ORDERING(T)                                                                      \
  bool T::operator<(const T &o) const { return SocketLess(*this, o); }                            \
  bool T::operator<=(const T &o) const { return SocketLessEqual(*this, o); }                      \
  bool T::operator>(const T &o) const { return SocketGreater(*this, o); }                         \
  bool T::operator>=(const T &o) const { return SocketGreaterEqual(*this, o); }

// Each socket type gets the same ordering by VLANID, then address, then port; equality is not
// defined here.
SEG_SOCKET_ORDERING(tIPv4Socket)
SEG_SOCKET_ORDERING(tIPv6Socket)
SEG_SOCKET_ORDERING(tIPSocket)
#undef SEG_SOCKET_ORDERING

#define SEG_SOCKET_PAIR_ORDERING(T)                                                                 \
  bool T::operator<(const T &o) const { return SocketPairLess(*this, o); }                        \
  bool T::operator<=(const T &o) const { return SocketPairLessEqual(*this, o); }                  \
  bool T::operator>(const T &o) const { return SocketPairGreater(*this, o); }                     \
  bool T::operator>=(const T &o) const { return SocketPairGreaterEqual(*this, o); }               \
  bool T::operator==(const T &o) const { return PairEqual(*this, o); }                            \
  void T::swap() { std::swap(Source, Destination); }                                              \
  void T::normalize() {                                                                           \
    if (Destination < Source) std::swap(Source, Destination);                                     \
  }

SEG_SOCKET_PAIR_ORDERING(tIPv4SocketPair)
SEG_SOCKET_PAIR_ORDERING(tIPv6SocketPair)
SEG_SOCKET_PAIR_ORDERING(tIPSocketPair)
#undef SEG_SOCKET_PAIR_ORDERING

void tIPv4Socket::initialize(std::string_view Value) {
  initialize();
  const auto [addr, port] = SplitOnce(Value, ':');
  IPAddress.setValueFromString(addr, 32);
  const std::uint32_t p = DecimalValue(port);
  Port = p <= 0xFFFF && port.size() <= 5 ? static_cast<std::uint16_t>(p) : 0;
}

std::string tIPv4Socket::ValueAsString() const { return IPAddress.ValueAsString() + ":" + std::to_string(Port); }

void tIPv6Socket::initialize(std::string_view Value) {
  std::uint16_t port = 0;
  tIPv6Address a;
  // Three forms are tried in order: "[address]:port"; a bare address, which keeps the current
  // Port; and eight full groups with the port as a ninth colon field, such as
  // "1:2:3:4:5:6:7:8:80". Anything else throws.
  if (ReadBracketedIPv6Socket(Value, a, port)) {
    IPAddress = a;
    Port = port;
  } else if (IsValidIPv6Text(Value)) {
    IPAddress.setValueFromString(Value, 64); // the port stays
  } else {
    // Eight full groups and the port as a ninth field.
    const auto lastColon = Value.rfind(':');
    // Requiring nine non-empty fields keeps any text with "::" out of this form.
    const auto fields = Split(Value, ":");
    const bool full = fields.size() == 9 &&
                      std::none_of(fields.begin(), fields.end(), [](std::string_view f) { return f.empty(); });
    if (!full || !IsValidIPv6Text(Value.substr(0, lastColon)) || !ReadPort(Value.substr(lastColon + 1), port))
      throw Exception("Cannot initialize IPv6 Socket (tIPv6Socket.initialize)");
    IPAddress.setValueFromString(Value.substr(0, lastColon), 64);
    Port = port;
  }
  // VLANID is reset whichever form was read.
  VLANID = 0;
}

// Brackets set the port apart from the colons inside the address.
std::string tIPv6Socket::ValueAsString() const { return "[" + IPAddress.ValueAsString() + "]:" + std::to_string(Port); }

// Uses the expanded address text, which the IPv6 socket-pair keys build on.
std::string tIPv6Socket::getExpandedValue(bool) const {
  return "[" + IPAddress.getExpandedValue() + "]:" + std::to_string(Port);
}

void tIPSocket::initialize(const tIPAddress &NewAddress, std::uint16_t NewPort, std::uint16_t NewVLANID) {
  // Each overload sets VLAN, address and port together; the typed addresses go through
  // tIPAddress::initialize, which sets the version.
  VLANID = NewVLANID;
  IPAddress = NewAddress;
  Port = NewPort;
}

void tIPSocket::initialize(const tIPv4Address &NewAddress, std::uint16_t NewPort, std::uint16_t NewVLANID) {
  VLANID = NewVLANID;
  IPAddress.initialize(NewAddress);
  Port = NewPort;
}

void tIPSocket::initialize(const tIPv6Address &NewAddress, std::uint16_t NewPort, std::uint16_t NewVLANID) {
  VLANID = NewVLANID;
  IPAddress.initialize(NewAddress);
  Port = NewPort;
}

void tIPSocket::initialize(const tIPv4Socket &IPv4Socket) { initialize(IPv4Socket.IPAddress, IPv4Socket.Port, IPv4Socket.VLANID); }
void tIPSocket::initialize(const tIPv6Socket &IPv6Socket) { initialize(IPv6Socket.IPAddress, IPv6Socket.Port, IPv6Socket.VLANID); }

void tIPSocket::initialize(std::string_view Value) {
  // Unreadable text leaves the empty socket and raises no exception, unlike
  // tIPv6Socket::initialize, which throws.
  if (!ReadSocketText(Value, *this)) initialize();
}

std::string tIPSocket::ValueAsString() const { return IPAddress.ValueAsString() + ":" + std::to_string(Port); }

std::string tIPv4SocketPair::ValueAsString(bool NoSpaces) const {
  return Source.ValueAsString() + (NoSpaces ? "-" : " - ") + Destination.ValueAsString();
}

std::string tIPv4SocketPair::DictionaryKey() const { return Normalized(*this).ValueAsString(true); }

tIPSocketPairKey tIPv4SocketPair::BinaryKey() const {
  const auto n = Normalized(*this);
  return {n.Source.BinaryKey(), n.Destination.BinaryKey()};
}

std::string tIPv6SocketPair::ValueAsString(bool NoSpaces) const {
  return Source.ValueAsString() + (NoSpaces ? "-" : " - ") + Destination.ValueAsString();
}

std::string tIPv6SocketPair::getExpandedValue(bool NoSpaces) const {
  return Source.getExpandedValue() + (NoSpaces ? "-" : " - ") + Destination.getExpandedValue();
}

std::string tIPv6SocketPair::DictionaryKey() const {
  // The colons are removed from the expanded text, so [2001:db8:0:0:0:0:0:1]:80 contributes
  // "[2001db8000001]80", with the brackets and the '-' joiner kept.
  std::string s = Normalized(*this).getExpandedValue(true);
  s.erase(std::remove(s.begin(), s.end(), ':'), s.end());
  return s;
}

tIPSocketPairKey tIPv6SocketPair::BinaryKey() const {
  const auto n = Normalized(*this);
  return {n.Source.BinaryKey(), n.Destination.BinaryKey()};
}

void tIPSocketPair::initialize(const tIPv4SocketPair &Value) {
  Source.initialize(Value.Source);
  Destination.initialize(Value.Destination);
}

void tIPSocketPair::initialize(const tIPv6SocketPair &Value) {
  Source.initialize(Value.Source);
  Destination.initialize(Value.Destination);
}

void tIPSocketPair::initialize(std::string_view value) {
  const auto eq = value.find('=');
  tIPSocket s, d;
  // Requires exactly one '=', two readable socket texts and the same IP version on both sides;
  // otherwise RaiseAssertion gets the text in its message.
  const bool valid = eq != std::string_view::npos && value.find('=', eq + 1) == std::string_view::npos &&
                     ReadSocketText(value.substr(0, eq), s) && ReadSocketText(value.substr(eq + 1), d) &&
                     s.IPAddress.IPVersion == d.IPAddress.IPVersion;
  if (!valid) {
    const std::string msg = "Not a valid socket pair: \"" + std::string(value) + "\" (tIPSocketPair.initialize)";
    RaiseAssertion(msg.c_str(), __FILE__, __LINE__);
  }
  Source = s;
  Destination = d;
}

bool tIPSocketPair::operator==(const tIPv4SocketPair &o) const {
  // Only the addresses are compared, in either direction; ports and VLANs take no part. A pair
  // that is not IPv4 on both sides is never equal.
  if (Source.IPAddress.IPVersion != 4 || Destination.IPAddress.IPVersion != 4) return false;
  const auto &a = Source.IPAddress.IPv4Address, &b = Destination.IPAddress.IPv4Address;
  return (a == o.Source.IPAddress && b == o.Destination.IPAddress) || (a == o.Destination.IPAddress && b == o.Source.IPAddress);
}

bool tIPSocketPair::operator==(const tIPv6SocketPair &o) const {
  // The same check for IPv6 on both sides.
  if (Source.IPAddress.IPVersion != 6 || Destination.IPAddress.IPVersion != 6) return false;
  const auto &a = Source.IPAddress.IPv6Address, &b = Destination.IPAddress.IPv6Address;
  return (a == o.Source.IPAddress && b == o.Destination.IPAddress) || (a == o.Destination.IPAddress && b == o.Source.IPAddress);
}

std::string tIPSocketPair::ValueAsString(bool) const {
  // The version is taken from Source only. The text is the typed pair's DictionaryKey, so it comes
  // out normalised: IPv4 as "a.b.c.d:port-a.b.c.d:port", and IPv6 without colons.
  SEG_ASSERT(Source.IPAddress.IPVersion != 0, "Invalid socket IP version 0 (tIPSocketPair.ValueAsString)");
  if (Source.IPAddress.IPVersion == 4) return tIPv4SocketPair{Source.getIPv4Socket(), Destination.getIPv4Socket()}.DictionaryKey();
  return tIPv6SocketPair{Source.getIPv6Socket(), Destination.getIPv6Socket()}.DictionaryKey();
}

std::string tIPSocketPair::DictionaryKey() const { return Normalized(*this).ValueAsString(true); }

tIPSocketPairKey tIPSocketPair::BinaryKey() const {
  const auto n = Normalized(*this);
  SEG_ASSERT(n.Source.IPAddress.IPVersion != 0, "Invalid socket IP version 0 (tIPSocketPair.ValueAsString)");
  if (n.Source.IPAddress.IPVersion == 4)
    return tIPv4SocketPair{n.Source.getIPv4Socket(), n.Destination.getIPv4Socket()}.BinaryKey();
  return tIPv6SocketPair{n.Source.getIPv6Socket(), n.Destination.getIPv6Socket()}.BinaryKey();
}

namespace {

void AppendPort(std::string &Out, std::uint16_t Port) {
  // A port has at most five digits, so eight characters suffice.
  tLocalText<8> text;
  text.number(Port);
  text.appendTo(Out);
}

bool BothIPv4(const tIPSocketPair &Pair) {
  // Version 0 counts as IPv4 here, so an unset address prints through its zero IPv4 value as
  // 0.0.0.0.
  return Pair.Source.IPAddress.IPVersion != 6 && Pair.Destination.IPAddress.IPVersion != 6;
}

} // namespace

std::string tIPSocketPair::toCSV(std::string_view Separator) const {
  std::string s;
  AppendCSV(s, Separator);
  return s;
}

void tIPSocketPair::AppendCSV(std::string &Out, std::string_view Separator) const {
  if (BothIPv4(*this) && Separator.size() <= 8) {
    tLocalText<2 * 15 + 2 * 5 + 3 * 8> text;
    text.dotted(Source.IPAddress.IPv4Address.ValueAsLong);
    text.put(Separator);
    text.number(Source.Port);
    text.put(Separator);
    text.dotted(Destination.IPAddress.IPv4Address.ValueAsLong);
    text.put(Separator);
    text.number(Destination.Port);
    return text.appendTo(Out);
  }
  Source.IPAddress.AppendValueText(Out);
  Out += Separator;
  AppendPort(Out, Source.Port);
  Out += Separator;
  Destination.IPAddress.AppendValueText(Out);
  Out += Separator;
  AppendPort(Out, Destination.Port);
}

std::string tIPSocketPair::toFilter(bool DisplayFilter) const {
  std::string s;
  AppendFilter(s, DisplayFilter);
  return s;
}

void tIPSocketPair::AppendFilter(std::string &Out, bool DisplayFilter) const {
  using namespace std::string_view_literals;
  // Both branches print the addresses first and then the ports, Source first; the capture-filter
  // form reads "host a and b and tcp port p and q".
  if (BothIPv4(*this)) {
    // The same text as below, composed in one piece: "ip.addr==a and ip.addr==b and tcp.port==p
    // and tcp.port==q" is the longest, 93 characters.
    tLocalText<96> text;
    const std::uint32_t a = Source.IPAddress.IPv4Address.ValueAsLong, b = Destination.IPAddress.IPv4Address.ValueAsLong;
    text.put(DisplayFilter ? "ip.addr=="sv : "host "sv);
    text.dotted(a);
    text.put(DisplayFilter ? " and ip.addr=="sv : " and "sv);
    text.dotted(b);
    text.put(DisplayFilter ? " and tcp.port=="sv : " and tcp port "sv);
    text.number(Source.Port);
    text.put(DisplayFilter ? " and tcp.port=="sv : " and "sv);
    text.number(Destination.Port);
    return text.appendTo(Out);
  }
  // The capture filter uses the same "host" words for IPv6, so only the display filter needs
  // per-family field names.
  if (!DisplayFilter) {
    Out += "host "sv;
    Source.IPAddress.AppendValueText(Out);
    Out += " and "sv;
    Destination.IPAddress.AppendValueText(Out);
    Out += " and tcp port "sv;
    AppendPort(Out, Source.Port);
    Out += " and "sv;
    AppendPort(Out, Destination.Port);
    return;
  }
  // Wireshark names IPv6 addresses by the ipv6.addr field; ip.addr takes IPv4 addresses only.
  auto field = [](const tIPAddress &ip) { return ip.IPVersion == 6 ? "ipv6.addr=="sv : "ip.addr=="sv; };
  Out += field(Source.IPAddress);
  Source.IPAddress.AppendValueText(Out);
  Out += " and "sv;
  Out += field(Destination.IPAddress);
  Destination.IPAddress.AppendValueText(Out);
  Out += " and tcp.port=="sv;
  AppendPort(Out, Source.Port);
  Out += " and tcp.port=="sv;
  AppendPort(Out, Destination.Port);
}

std::string tConversationAnchor::DictionaryKey() const {
  // The VLAN and interface numbers lead, followed by the MAC pair key: "VLAN5Interface2" and then
  // the normalised pair text.
  return "VLAN" + std::to_string(VLANId) + "Interface" + std::to_string(InterfaceID) + MACPairN.DictionaryKey();
}

tConversationAnchorKey tConversationAnchor::BinaryKey() const {
  tConversationAnchorKey k;
  WriteBinaryKey(k);
  return k;
}

void tConversationAnchor::WriteBinaryKey(tConversationAnchorKey &Key) const {
  // VLAN and interface come from the anchor itself; the pair's own VLANID is not copied.
  Key.VLANId = VLANId;
  Key.InterfaceID = InterfaceID;
  // The normalised pair: the smaller address first.
  const bool swap = MACPairN.Destination < MACPairN.Source;
  // On a tie the stored order is kept. The raw bytes are copied, so the key does not depend on any
  // text form.
  Key.Source = (swap ? MACPairN.Destination : MACPairN.Source).RangeBytes;
  Key.Destination = (swap ? MACPairN.Source : MACPairN.Destination).RangeBytes;
}
