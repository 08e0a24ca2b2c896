// Link-layer and network-layer address values: MAC and EUI-64 addresses, IPv4 and IPv6 addresses
// with their mask or prefix length, the version-tagged tIPAddress, ordered pairs of each, simple
// address lists, domain names and name-resolution answers.
//
// All multi-byte numeric fields hold host-order numbers: the first octet of an IPv4 address is the
// most significant byte of ValueAsLong, the first 16-bit group of an IPv6 address is word 0. The
// address records are fixed-size and allocation-free; only their text forms allocate.
#pragma once

#include "base/base_exceptions.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <string_view>
#include <utility>
#include <vector>

// Raised when an address text cannot be read where the caller demands a valid one.
class EConvertError : public Exception {
public:
  explicit EConvertError(const std::string &msg) : Exception(msg) {}
  const char *ClassName() const noexcept override { return "EConvertError"; }
};

enum tIPRandomScope : std::uint8_t { iprsPrivate, iprsAll };

enum IPv6MulticastScope : std::uint8_t {
  msReserved,
  msInterfaceLocal,
  msLinkLocal,
  msAdminLocal,
  msSiteLocal,
  msNotAssigned,
  msOrganizationLocal,
  msGlobal
};

enum tNRAnswerType : std::uint8_t { nraUnknown, nraIPAddress, nraFQDN, nraText };

// Flags of the IPv4 header.
enum tIPFlag : std::uint8_t { ipfReserved, ipfDontFragment, ipfMoreFragments, ipfLastFragment };

using tMACBytes = std::array<std::uint8_t, 6>;
using tEUIBytes = std::array<std::uint8_t, 8>;
using tIPv4ByteArray = std::array<std::uint8_t, 4>;
using tIPv6AddressWordStruct = std::array<std::uint16_t, 8>;
using tIPv6AddressByteStruct = std::array<std::uint8_t, 16>; // network order
using tByteArray = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------------------------
// Text helpers shared by the address and socket readers.

// True for a dotted-decimal IPv4 text: four non-empty parts of digits, each 0..255 without a
// leading zero ("0" itself is allowed).
bool IsValidIPv4Text(std::string_view text);
// True for an IPv6 text this unit can read (hex groups, at most one "::", optional trailing
// dotted IPv4 part).
bool IsValidIPv6Text(std::string_view text);
// Low 8 bits of a decimal number; 0 for an empty text or one with anything but digits.
std::uint8_t DecimalLow8(std::string_view text);

// Binary forms of the dictionary keys, declared with the sockets below.
struct tIPAddressKey;
struct tIPAddressPairKey;

// ---------------------------------------------------------------------------------------------

struct tMACAddress {
  tMACBytes RangeBytes{};

  void initialize() { RangeBytes.fill(0); }
  bool isBroadcast() const;
  // 01-00-5E-xx-xx-xx with the fourth byte below 0x80 (IPv4 multicast) and 33-33-xx-xx-xx-xx (IPv6).
  bool isMulticast() const;
  std::string asString(std::string_view Separator = ":", bool ForceLowercase = false) const;
  // asString(":", false), for example 00:1A:2B:3C:4D:5E.
  std::string DictionaryKey() const { return asString(":", false); }
  // Six hexadecimal fields separated by separator; an empty separator or one that is not in the
  // text reads twelve digits without separators. Unreadable fields give 0.
  void setfromString(std::string_view Address, std::string_view separator);
  void setfromString(std::string_view Address);

  // The six bytes as one number, first byte most significant: it orders addresses as their
  // bytes do, and compares them without a library call (every segment's MAC pair is ordered).
  constexpr std::uint64_t Value48() const {
    if (std::is_constant_evaluated() || std::endian::native != std::endian::little) {
      std::uint64_t v = 0;
      for (const std::uint8_t b : RangeBytes) v = (v << 8) | b;
      return v;
    }
    // Two loads straight from the bytes, as wide as the stores that usually wrote them (a copy
    // of four and two bytes); gathering them in a temporary first would stall the load.
    std::uint32_t high;
    std::uint16_t low;
    std::memcpy(&high, RangeBytes.data(), 4);
    std::memcpy(&low, RangeBytes.data() + 4, 2);
    return std::uint64_t{__builtin_bswap32(high)} << 16 | __builtin_bswap16(low);
  }
  bool operator==(const tMACAddress &o) const { return Value48() == o.Value48(); }
  bool operator!=(const tMACAddress &o) const { return Value48() != o.Value48(); }
  bool operator<(const tMACAddress &o) const { return Value48() < o.Value48(); }
  bool operator<=(const tMACAddress &o) const { return Value48() <= o.Value48(); }
  bool operator>(const tMACAddress &o) const { return Value48() > o.Value48(); }
  bool operator>=(const tMACAddress &o) const { return Value48() >= o.Value48(); }
};

struct tEUIAddress {
  tEUIBytes RangeBytes{};

  // Eight two-digit upper-case hexadecimal bytes joined by Separator.
  std::string asString(std::string_view Separator = ":") const;
  void setfromString(std::string_view Address, std::string_view separator);

  bool operator==(const tEUIAddress &o) const { return RangeBytes == o.RangeBytes; }
  bool operator!=(const tEUIAddress &o) const { return RangeBytes != o.RangeBytes; }
};

struct tMACAddressPair {
  tMACAddress Source;
  tMACAddress Destination;
  std::uint16_t VLANID = 0;

  void initialize();
  // Two MAC texts separated by "=", each with "-" or ":" between the bytes.
  void initialize(std::string_view value);
  // Puts the smaller address first; VLANID stays.
  void normalize() {
    if (Destination < Source) std::swap(Source, Destination);
  }
  void swap();
  // The two address texts joined by "-".
  std::string asString(std::string_view Separator = ":", bool ForceLowercase = false) const;
  // Lower-case ":" form of a normalised copy: 00:1a:2b:3c:4d:5e-00:1a:2b:3c:4d:5f.
  std::string DictionaryKey() const;

  // Equal in either direction, with equal VLANID.
  bool operator==(const tMACAddressPair &o) const;
  bool operator!=(const tMACAddressPair &o) const { return !(*this == o); }
  // VLANID first, then the Source members, or the Destination members when the Sources are equal.
  bool operator<(const tMACAddressPair &o) const;
  bool operator<=(const tMACAddressPair &o) const;
  bool operator>(const tMACAddressPair &o) const;
  bool operator>=(const tMACAddressPair &o) const;
};

struct tIPv4Address {
  std::uint32_t ValueAsLong = 0;
  std::uint8_t MaskBitCount = 32;

  // Ends with MaskBitCount 32; the value is 0 unless SetRandomIP asks for a random address of Scope.
  void initialize(bool SetRandomIP = false, tIPRandomScope Scope = iprsPrivate);

  bool IsAPIPA() const;
  bool IsBroadcast() const;
  bool isCommon() const;
  bool isDocumentationAddress() const;
  bool IsLegalDestination() const;
  bool IsLegalSource() const;
  bool IsMulticast() const;
  bool IsPrivate() const;
  bool isZeroAddress() const { return ValueAsLong == 0; }
  bool isLoopback() const { return (ValueAsLong >> 24) == 127; }
  bool isUndefined() const { return ValueAsLong == 0 && MaskBitCount == 32; }

  std::uint32_t MaskAsLong() const;
  std::string MaskAsString() const;
  // Stores the number of set bits of Value (contiguity is not checked).
  void setMaskFromLong(std::uint32_t Value);
  void setMaskFromString(std::string_view Value);

  // A valid text sets the value and MaskBitCount = MaskBits; anything else gives 0.0.0.0/32.
  void setValueFromString(std::string_view IPAddress, std::uint8_t MaskBits = 32);
  // "a.b.c.d/n"; raises EConvertError without "/".
  void setValueFromCIDRString(std::string_view IPAddress);

  std::string ValueAsCIDRString() const;
  std::string ValueAsString() const;
  tIPv4ByteArray ValueAsByteArray() const;
  tIPv4Address LowestNetIP() const;
  tIPv4Address HighestNetIP() const;
  tIPv4Address NetWildCard() const;
  bool BelongsToSubnet(const tIPv4Address &Subnet) const;
  // The dotted text; the mask is not part of the key.
  std::string DictionaryKey() const { return ValueAsString(); }

  // = needs equal value and mask; > and < order by value, then by mask; >= and <= compare the
  // values alone.
  bool operator==(const tIPv4Address &o) const { return ValueAsLong == o.ValueAsLong && MaskBitCount == o.MaskBitCount; }
  bool operator!=(const tIPv4Address &o) const { return !(*this == o); }
  bool operator>(const tIPv4Address &o) const {
    return ValueAsLong > o.ValueAsLong || (ValueAsLong == o.ValueAsLong && MaskBitCount > o.MaskBitCount);
  }
  bool operator<(const tIPv4Address &o) const {
    return ValueAsLong < o.ValueAsLong || (ValueAsLong == o.ValueAsLong && MaskBitCount < o.MaskBitCount);
  }
  bool operator>=(const tIPv4Address &o) const { return ValueAsLong >= o.ValueAsLong; }
  bool operator<=(const tIPv4Address &o) const { return ValueAsLong <= o.ValueAsLong; }
};

struct tIPv6Address {
  tIPv6AddressWordStruct ValueAsWordStruct{};
  std::uint8_t MaskBitCount = 64;

  // Ends with MaskBitCount 64; all groups 0 unless SetRandomIP asks for a random address of Scope.
  void initialize(bool SetRandomIP = false, tIPRandomScope Scope = iprsPrivate);
  // A (random) address whose first 64 bits come from Prefix; MaskBitCount 64.
  void initialize(const tIPv6Address &Prefix, bool SetRandomIP);

  // All eight groups in lower-case hexadecimal joined by ":" (0:0:0:0:0:0:0:1).
  std::string getExpandedValue() const;
  // Groups 0..5 followed by ":", then groups 6 and 7 as a dotted IPv4 address.
  std::string getIPv4NotationValue() const;
  // Compressed form: the longest run of two or more zero groups (the first of equal runs) becomes "::".
  std::string ValueAsString() const;
  std::string ValueAsSlashedNotationString() const;
  IPv6MulticastScope getMulticastScope() const;
  tIPv6AddressByteStruct ValueAsByteStruct() const;
  // 16 bytes in network order; MaskBitCount stays.
  void SetValueFromByteStruct(const tIPv6AddressByteStruct &Value);
  tIPv6Address getSolicitedNodeAddress() const;
  // Replaces the first PrefixLength bits (64 when PrefixLength is 0) by those of Address and sets
  // MaskBitCount := PrefixLength; raises Exception when more than 128 bits are asked for.
  void CopyPrefixFrom(const tIPv6Address &Address, std::uint8_t PrefixLength);
  tMACAddress getEUI64BaseMAC() const;
  tMACAddress getMCastBaseMAC() const;

  bool IsEUI64Address() const;
  bool IsLinkLocalAddress() const;
  bool IsLegalDestination() const { return !IsLocalHost(); }
  bool IsLegalSource() const { return !IsLocalHost() && !IsMulticast(); }
  bool IsLocalHost() const;
  bool IsMulticast() const { return ValueAsWordStruct[0] >= 0xFF00; }
  bool isSolicitedNodeMCast() const;
  bool IsTemporaryMCast() const { return (ValueAsWordStruct[0] & 0x0010) != 0; }
  bool IsUnspecifiedAddress() const;
  bool IsDocumentationAddress() const { return ValueAsWordStruct[0] == 0x2001 && ValueAsWordStruct[1] == 0x0DB8; }
  bool isCommon() const { return !IsMulticast() && !IsUnspecifiedAddress(); }
  bool isUndefined() const { return IsUnspecifiedAddress(); }

  // Raises EConvertError for an invalid text.
  void setValueFromString(std::string_view IPAddress, std::uint8_t PrefixLength = 64);
  // "address/prefix"; raises EConvertError without "/".
  void setValueFromStringWithMask(std::string_view IPAddress);
  // Groups 0..3 from Prefix, groups 4..7 the modified EUI-64 of MACAddress; MaskBitCount 64.
  void setValueFromMAC(const tIPv6Address &Prefix, const tMACAddress &MACAddress);
  bool BelongsToSubnet(const tIPv6Address &Subnet) const;
  std::string DictionaryKey() const { return getExpandedValue(); }

  bool operator==(const tIPv6Address &o) const {
    return ValueAsWordStruct == o.ValueAsWordStruct && MaskBitCount == o.MaskBitCount;
  }
  bool operator!=(const tIPv6Address &o) const { return !(*this == o); }
  // Decided by the groups alone (g0 first); false for equal groups.
  bool operator<(const tIPv6Address &o) const { return ValueAsWordStruct < o.ValueAsWordStruct; }
  bool operator>(const tIPv6Address &o) const { return !(*this == o) && !(*this < o); }
  bool operator>=(const tIPv6Address &o) const { return *this == o || *this > o; }
  bool operator<=(const tIPv6Address &o) const { return !(*this > o); }
};

// The unspecified address ::, the loopback address ::1 and the zero MAC address.
inline constexpr tIPv6AddressWordStruct IPv6UnspecifiedAddress{0, 0, 0, 0, 0, 0, 0, 0};
inline constexpr tIPv6AddressWordStruct IPv6LoopbackAddress{0, 0, 0, 0, 0, 0, 0, 1};
inline constexpr tMACBytes MACZeroAddress{0, 0, 0, 0, 0, 0};

struct tIPAddress {
  std::uint8_t IPVersion = 0; // 0 (not set), 4 or 6
  tIPv4Address IPv4Address;
  tIPv6Address IPv6Address;

  void initialize();
  void initialize(const tIPv4Address &Value);
  void initialize(const tIPv6Address &Value);
  // Version 4 with this value; the IPv4 MaskBitCount stays.
  void initialize(std::uint32_t IPv4AsLong);
  void initialize(const tIPv6AddressByteStruct &Value);

  // IPv4 text (mask MaskBits, 32 when 0), else IPv6 text (prefix MaskBits, 64 when 0), else reset.
  void setValueFromString(std::string_view IPAddress, std::uint8_t MaskBits = 0);
  bool isZeroAddress() const;
  bool isUndefined() const { return isZeroAddress(); }
  // The IPv6 member's form for version 6, the IPv4 member's form otherwise.
  std::string ValueAsString() const;
  // ValueAsString appended to Out.
  void AppendValueText(std::string &Out) const;
  std::string DictionaryKey() const;
  tIPAddressKey BinaryKey() const;

  // Inline: the analysis compares addresses several times per segment.
  bool operator==(const tIPAddress &o) const {
    if (IPVersion != o.IPVersion) return false;
    return IPVersion == 4 ? IPv4Address == o.IPv4Address : IPv6Address == o.IPv6Address;
  }
  bool operator!=(const tIPAddress &o) const { return !(*this == o); }
  bool operator>(const tIPAddress &o) const;
  bool operator>=(const tIPAddress &o) const { return *this > o || *this == o; }
  bool operator<(const tIPAddress &o) const { return !(*this >= o); }
  bool operator<=(const tIPAddress &o) const { return !(*this > o); }
};

// Equal in either direction; ordered by Source, or by Destination when the Sources are equal.
// normalize puts the smaller member first; DictionaryKey is built from a normalised copy.
struct tIPv4AddressPair {
  tIPv4Address Source;
  tIPv4Address Destination;

  void initialize();
  // Two texts separated by "=", read as CIDR texts when SetCIDR, else with mask 32.
  void initialize(std::string_view value, bool SetCIDR);
  void normalize();
  void swap();
  std::string ValueAsString(bool NoSpaces = false) const;
  bool isUndefined() const { return Source.isUndefined() && Destination.isUndefined(); }
  std::string DictionaryKey() const;

  bool operator==(const tIPv4AddressPair &o) const;
  bool operator!=(const tIPv4AddressPair &o) const { return !(*this == o); }
  bool operator<(const tIPv4AddressPair &o) const;
  bool operator<=(const tIPv4AddressPair &o) const;
  bool operator>(const tIPv4AddressPair &o) const;
  bool operator>=(const tIPv4AddressPair &o) const;
};

struct tIPv6AddressPair {
  tIPv6Address Source;
  tIPv6Address Destination;

  void initialize();
  // Two texts separated by "=", read with their "/prefix" when SetCIDR, else with prefix 64.
  void initialize(std::string_view value, bool SetCIDR);
  void normalize();
  void swap();
  std::string ValueAsString(bool NoSpaces = false) const;
  std::string getExpandedValue(bool NoSpaces = false) const;
  bool isUndefined() const { return Source.isUndefined() && Destination.isUndefined(); }
  // The two expanded forms of a normalised copy joined by "-".
  std::string DictionaryKey() const;

  bool operator==(const tIPv6AddressPair &o) const;
  bool operator!=(const tIPv6AddressPair &o) const { return !(*this == o); }
  bool operator<(const tIPv6AddressPair &o) const;
  bool operator<=(const tIPv6AddressPair &o) const;
  bool operator>(const tIPv6AddressPair &o) const;
  bool operator>=(const tIPv6AddressPair &o) const;
};

struct tIPAddressPair {
  tIPAddress Source;
  tIPAddress Destination;

  void initialize();
  void normalize();
  void swap();
  std::string ValueAsString(bool NoSpaces = false) const;
  bool isUndefined() const { return Source.isUndefined() && Destination.isUndefined(); }
  std::string DictionaryKey() const;
  tIPAddressPairKey BinaryKey() const;

  bool operator==(const tIPAddressPair &o) const;
  bool operator!=(const tIPAddressPair &o) const { return !(*this == o); }
  bool operator<(const tIPAddressPair &o) const;
  bool operator<=(const tIPAddressPair &o) const;
  bool operator>(const tIPAddressPair &o) const;
  bool operator>=(const tIPAddressPair &o) const;
};

using tIPv4AddrArray = std::vector<tIPv4Address>;
using tIPv6AddrArray = std::vector<tIPv6Address>;

// Growable address lists with 1-based access; an index outside 1..count yields an all-zero address.
struct tIPv4SimpleAddressList {
  tIPv4AddrArray list;

  void Add(const tIPv4Address &NewEntry) { list.push_back(NewEntry); }
  void copyFrom(const tIPv4AddrArray &SourceList) { list = SourceList; }
  int count() const { return static_cast<int>(list.size()); }
  tIPv4Address GetEntry(int index) const;
};

struct tIPv6SimpleAddressList {
  tIPv6AddrArray list;

  void Add(const tIPv6Address &NewEntry) { list.push_back(NewEntry); }
  void copyFrom(const tIPv6AddrArray &SourceList) { list = SourceList; }
  int count() const { return static_cast<int>(list.size()); }
  tIPv6Address GetEntry(int index) const;
};

struct tWordPair {
  std::uint16_t Value1 = 0;
  std::uint16_t Value2 = 0;

  void initialize() { Value1 = Value2 = 0; }
  // Two decimal numbers separated by "="; an unreadable number gives 0.
  void initialize(std::string_view value);

  // Equal in either direction; ordered by Value1, then Value2.
  bool operator==(const tWordPair &o) const {
    return (Value1 == o.Value1 && Value2 == o.Value2) || (Value1 == o.Value2 && Value2 == o.Value1);
  }
  bool operator!=(const tWordPair &o) const { return !(*this == o); }
  bool operator<(const tWordPair &o) const { return Value1 < o.Value1 || (Value1 == o.Value1 && Value2 < o.Value2); }
  bool operator>(const tWordPair &o) const { return o < *this; }
  bool operator<=(const tWordPair &o) const { return !(o < *this); }
  bool operator>=(const tWordPair &o) const { return !(*this < o); }
};

// A domain name split into its labels. Names compare by their labels in reverse order, so they
// sort by the top-level label first.
struct tFQDN {
  static constexpr std::size_t MaxLabelLength = 63;

  std::string FullFQDN;
  std::string FullFQDNBackwards;
  std::int32_t ElementCount = 0;
  std::vector<std::string> Elements;

  void initialize();
  void setFQDN(std::string_view NewValue);
  // The rightmost PartCount labels (all when there are fewer) joined by ".".
  std::string getPartialFQDN(int PartCount) const;
  // DNS wire form: each label as a length byte and its characters, then a 0 byte.
  tByteArray getAsFrameBufferArray() const;

  bool operator==(const tFQDN &o) const { return FullFQDNBackwards == o.FullFQDNBackwards; }
  bool operator!=(const tFQDN &o) const { return FullFQDNBackwards != o.FullFQDNBackwards; }
  bool operator<(const tFQDN &o) const { return FullFQDNBackwards < o.FullFQDNBackwards; }
  bool operator<=(const tFQDN &o) const { return FullFQDNBackwards <= o.FullFQDNBackwards; }
  bool operator>(const tFQDN &o) const { return FullFQDNBackwards > o.FullFQDNBackwards; }
  bool operator>=(const tFQDN &o) const { return FullFQDNBackwards >= o.FullFQDNBackwards; }
};

struct tNameResolutionAnswer {
  tNRAnswerType AnswerType = nraUnknown;
  tIPAddress IPAddress;
  tFQDN FQDN;
  std::string TextValue;

  void initialize();
  void initialize(const tIPv6Address &Value);
  void initialize(const tIPv4Address &Value);
  void initialize(const tIPAddress &NewIPAddress);
  void initialize(const tFQDN &NewFQDN);
  void initialize(std::string_view NewTextValue);
  std::string asString() const;
  // Decimal ordinal of AnswerType, ":" and asString.
  std::string DictionaryKey() const;
};

// =============================================================================================
// Binary dictionary keys.
//
// Each key holds exactly what the DictionaryKey text of its record is built from (the normalised
// pair, the address values and ports; no masks and no socket VLANs), so two records that give the
// same key text give the same binary key, and both directions of a pair give the same key. Keys
// are fixed-size records without padding: equality is bytewise and they hash as raw bytes. The one
// place where a binary key is finer than its text is the IPv6 socket pair, whose key text drops
// every ":" and so can give one text for two different address pairs.

namespace seg_detail {
inline std::uint64_t Mix64(std::uint64_t x) {
  x ^= x >> 32;
  x *= 0xD6E8FEB86659FD93ull;
  x ^= x >> 32;
  x *= 0xD6E8FEB86659FD93ull;
  x ^= x >> 32;
  return x;
}
} // namespace seg_detail

// Hash of the bytes of a key record.
inline std::size_t HashKeyBytes(const void *data, std::size_t size) noexcept {
  const auto *p = static_cast<const unsigned char *>(data);
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ size;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = ((h ^ w) << 31 | (h ^ w) >> 33) * 0x9E3779B97F4A7C15ull;
  }
  std::uint64_t tail = 0;
  for (std::size_t s = 0; i < size; ++i, s += 8) tail |= std::uint64_t{p[i]} << s;
  h = (h ^ tail) * 0x9E3779B97F4A7C15ull;
  return static_cast<std::size_t>(seg_detail::Mix64(h));
}

// Keys compare as their bytes: they have no padding (each key type is checked below), and a byte
// comparison is a few wide loads where the member-wise one compares array elements one by one.
template <typename tKey> inline bool SameKeyBytes(const tKey &A, const tKey &B) noexcept {
  return std::memcmp(&A, &B, sizeof(tKey)) == 0;
}

// An address as its key text sees it: version 6 with its eight groups, or (for every other
// version, as the text prints the IPv4 member) version 4 with the IPv4 value in groups 6 and 7.
struct tIPAddressKey {
  tIPv6AddressWordStruct Words{};
  std::uint8_t IPVersion = 0;
  std::uint8_t Reserved = 0;

  static tIPAddressKey FromIPv4(const tIPv4Address &a) {
    tIPAddressKey k;
    k.IPVersion = 4;
    k.Words[6] = static_cast<std::uint16_t>(a.ValueAsLong >> 16);
    k.Words[7] = static_cast<std::uint16_t>(a.ValueAsLong & 0xFFFF);
    return k;
  }
  static tIPAddressKey FromIPv6(const tIPv6Address &a) {
    tIPAddressKey k;
    k.IPVersion = 6;
    k.Words = a.ValueAsWordStruct;
    return k;
  }
  static tIPAddressKey From(const tIPAddress &a) {
    return a.IPVersion == 6 ? FromIPv6(a.IPv6Address) : FromIPv4(a.IPv4Address);
  }
  bool operator==(const tIPAddressKey &o) const { return SameKeyBytes(*this, o); }
};

struct tIPAddressPairKey {
  tIPAddressKey Source, Destination;
  bool operator==(const tIPAddressPairKey &o) const { return SameKeyBytes(*this, o); }
};

struct tIPSocketKey {
  tIPAddressKey Address;
  std::uint16_t Port = 0;
  bool operator==(const tIPSocketKey &o) const { return SameKeyBytes(*this, o); }
};

struct tIPSocketPairKey {
  tIPSocketKey Source, Destination;
  bool operator==(const tIPSocketPairKey &o) const { return SameKeyBytes(*this, o); }
};

struct tConversationAnchorKey {
  std::int32_t VLANId = 0;
  std::uint32_t InterfaceID = 0;
  tMACBytes Source{}, Destination{}; // of the normalised MAC pair
  bool operator==(const tConversationAnchorKey &o) const { return SameKeyBytes(*this, o); }
};

static_assert(std::has_unique_object_representations_v<tIPAddressKey>);
static_assert(std::has_unique_object_representations_v<tIPAddressPairKey>);
static_assert(std::has_unique_object_representations_v<tIPSocketKey>);
static_assert(std::has_unique_object_representations_v<tIPSocketPairKey>);
static_assert(std::has_unique_object_representations_v<tConversationAnchorKey>);

// =============================================================================================
// Sockets and socket pairs

struct tIPv4Socket {
  std::uint16_t VLANID = 0;
  tIPv4Address IPAddress;
  std::uint16_t Port = 0;

  void initialize() { *this = tIPv4Socket{}; }
  // "a.b.c.d:port", or "a.b.c.d" with port 0; mask 32, VLANID 0. An unreadable address gives
  // 0.0.0.0, an unreadable port 0.
  void initialize(std::string_view Value);
  // 10.0.0.1:80
  std::string ValueAsString() const;
  bool isUndefined() const { return IPAddress.isUndefined() && Port == 0; }
  tIPSocketKey BinaryKey() const { return {tIPAddressKey::FromIPv4(IPAddress), Port}; }

  bool operator==(const tIPv4Socket &o) const { return VLANID == o.VLANID && IPAddress == o.IPAddress && Port == o.Port; }
  bool operator!=(const tIPv4Socket &o) const { return !(*this == o); }
  bool operator<(const tIPv4Socket &o) const;
  bool operator<=(const tIPv4Socket &o) const;
  bool operator>(const tIPv4Socket &o) const;
  bool operator>=(const tIPv4Socket &o) const;
};

struct tIPv6Socket {
  std::uint16_t VLANID = 0;
  tIPv6Address IPAddress;
  std::uint16_t Port = 0;

  void initialize() { *this = tIPv6Socket{}; }
  // "[address]:port", "g0:g1:g2:g3:g4:g5:g6:g7:port" or a bare address (port unchanged); prefix 64,
  // VLANID 0. Raises Exception for any other text.
  void initialize(std::string_view Value);
  // [2001:db8::1]:80
  std::string ValueAsString() const;
  // [2001:db8:0:0:0:0:0:1]:80
  std::string getExpandedValue(bool NoSpaces = false) const;
  bool isUndefined() const { return IPAddress.IsUnspecifiedAddress() && Port == 0; }
  tIPSocketKey BinaryKey() const { return {tIPAddressKey::FromIPv6(IPAddress), Port}; }

  bool operator==(const tIPv6Socket &o) const { return VLANID == o.VLANID && IPAddress == o.IPAddress && Port == o.Port; }
  bool operator!=(const tIPv6Socket &o) const { return !(*this == o); }
  bool operator<(const tIPv6Socket &o) const;
  bool operator<=(const tIPv6Socket &o) const;
  bool operator>(const tIPv6Socket &o) const;
  bool operator>=(const tIPv6Socket &o) const;
};

struct tIPSocket {
  std::uint16_t VLANID = 0;
  tIPAddress IPAddress;
  std::uint16_t Port = 0;

  void initialize() { *this = tIPSocket{}; }
  void initialize(const tIPAddress &NewAddress, std::uint16_t NewPort, std::uint16_t NewVLANID = 0);
  void initialize(const tIPv4Address &NewAddress, std::uint16_t NewPort, std::uint16_t NewVLANID = 0);
  void initialize(const tIPv6Address &NewAddress, std::uint16_t NewPort, std::uint16_t NewVLANID = 0);
  void initialize(const tIPv4Socket &IPv4Socket);
  void initialize(const tIPv6Socket &IPv6Socket);
  // "a.b.c.d:port" or "[IPv6 address]:port" with a port 1..65535; any other text resets.
  void initialize(std::string_view Value);
  // The family socket of this socket's address member, port and VLAN.
  tIPv4Socket getIPv4Socket() const { return {VLANID, IPAddress.IPv4Address, Port}; }
  tIPv6Socket getIPv6Socket() const { return {VLANID, IPAddress.IPv6Address, Port}; }
  // Address text, ":" and port, without brackets for IPv6: 2001:db8::1:80.
  std::string ValueAsString() const;
  std::string DictionaryKey() const { return ValueAsString(); }
  tIPSocketKey BinaryKey() const { return {tIPAddressKey::From(IPAddress), Port}; }
  bool isUndefined() const { return IPAddress.isUndefined() && Port == 0; }

  bool operator==(const tIPSocket &o) const { return VLANID == o.VLANID && IPAddress == o.IPAddress && Port == o.Port; }
  bool operator!=(const tIPSocket &o) const { return !(*this == o); }
  bool operator<(const tIPSocket &o) const;
  bool operator<=(const tIPSocket &o) const;
  bool operator>(const tIPSocket &o) const;
  bool operator>=(const tIPSocket &o) const;
};

// Socket pairs are equal in either direction. The ordering compares the Destination sockets when
// they differ and the Source sockets otherwise; normalize puts the smaller socket first.
struct tIPv4SocketPair {
  tIPv4Socket Source;
  tIPv4Socket Destination;

  void initialize() { *this = tIPv4SocketPair{}; }
  void swap();
  void normalize();
  // 10.0.0.1:1234 - 10.0.0.2:80, or without the spaces
  std::string ValueAsString(bool NoSpaces = false) const;
  tIPv4AddressPair IPAddressPair() const { return {Source.IPAddress, Destination.IPAddress}; }
  bool isUndefined() const { return Source.isUndefined() && Destination.isUndefined(); }
  // The normalised pair's text without spaces: 10.0.0.1:1234-10.0.0.2:80.
  std::string DictionaryKey() const;
  tIPSocketPairKey BinaryKey() const;

  bool operator==(const tIPv4SocketPair &o) const;
  bool operator!=(const tIPv4SocketPair &o) const { return !(*this == o); }
  bool operator<(const tIPv4SocketPair &o) const;
  bool operator<=(const tIPv4SocketPair &o) const;
  bool operator>(const tIPv4SocketPair &o) const;
  bool operator>=(const tIPv4SocketPair &o) const;
};

struct tIPv6SocketPair {
  tIPv6Socket Source;
  tIPv6Socket Destination;

  void initialize() { *this = tIPv6SocketPair{}; }
  void swap();
  void normalize();
  // [2001:db8::1]:80 - [fe80::2]:1234, or without the spaces
  std::string ValueAsString(bool NoSpaces = false) const;
  std::string getExpandedValue(bool NoSpaces = false) const;
  tIPv6AddressPair IPAddressPair() const { return {Source.IPAddress, Destination.IPAddress}; }
  bool isUndefined() const { return Source.isUndefined() && Destination.isUndefined(); }
  // The normalised pair's expanded text without spaces and without any ":":
  // [2001db8000001]80-[fe800000002]1234.
  std::string DictionaryKey() const;
  tIPSocketPairKey BinaryKey() const;

  bool operator==(const tIPv6SocketPair &o) const;
  bool operator!=(const tIPv6SocketPair &o) const { return !(*this == o); }
  bool operator<(const tIPv6SocketPair &o) const;
  bool operator<=(const tIPv6SocketPair &o) const;
  bool operator>(const tIPv6SocketPair &o) const;
  bool operator>=(const tIPv6SocketPair &o) const;
};

struct tIPSocketPair {
  tIPSocket Source;
  tIPSocket Destination;

  void initialize() { *this = tIPSocketPair{}; }
  void initialize(const tIPv4SocketPair &Value);
  void initialize(const tIPv6SocketPair &Value);
  // Two socket texts of the same IP version separated by "="; anything else is an assertion
  // failure.
  void initialize(std::string_view value);
  tIPAddressPair IPAddressPair() const { return {Source.IPAddress, Destination.IPAddress}; }
  void swap();
  void normalize();
  // The DictionaryKey of the family pair (IPv4 when Source has version 4, IPv6 otherwise); a Source
  // of version 0 is an assertion failure. NoSpaces has no effect.
  std::string ValueAsString(bool NoSpaces = false) const;
  bool isUndefined() const { return Source.isUndefined() && Destination.isUndefined(); }
  // Source address, port, Destination address, port joined by Separator (compressed IPv6, no
  // brackets): the first four report columns.
  std::string toCSV(std::string_view Separator) const;
  void AppendCSV(std::string &Out, std::string_view Separator) const;
  // Display filter (DisplayFilter true) or capture filter selecting this connection.
  std::string toFilter(bool DisplayFilter) const;
  void AppendFilter(std::string &Out, bool DisplayFilter) const;
  // ValueAsString of a normalised copy.
  std::string DictionaryKey() const;
  tIPSocketPairKey BinaryKey() const;

  bool operator==(const tIPSocketPair &o) const;
  bool operator!=(const tIPSocketPair &o) const { return !(*this == o); }
  // Against a family pair: the addresses alone, in either direction (ports and VLANs are not
  // compared); a pair of the other IP version never matches.
  bool operator==(const tIPv4SocketPair &o) const;
  bool operator!=(const tIPv4SocketPair &o) const { return !(*this == o); }
  bool operator==(const tIPv6SocketPair &o) const;
  bool operator!=(const tIPv6SocketPair &o) const { return !(*this == o); }
  bool operator<(const tIPSocketPair &o) const;
  bool operator<=(const tIPSocketPair &o) const;
  bool operator>(const tIPSocketPair &o) const;
  bool operator>=(const tIPSocketPair &o) const;
};

// The link-layer context in which a connection was seen.
struct tConversationAnchor {
  tMACAddressPair MACPairN;
  std::int32_t VLANId = 0;
  std::uint32_t InterfaceID = 0;

  void initialize() { *this = tConversationAnchor{}; }
  // "VLAN" VLANId "Interface" InterfaceID and the MAC pair key:
  // VLAN0Interface200:1a:2b:3c:4d:5e-00:1a:2b:3c:4d:5f
  std::string DictionaryKey() const;
  tConversationAnchorKey BinaryKey() const;
  // The same key written into Key field by field (for a key that is hashed at once).
  void WriteBinaryKey(tConversationAnchorKey &Key) const;

  // MAC pairs equal in either direction (with equal VLANID inside), equal VLANId and InterfaceID.
  bool operator==(const tConversationAnchor &o) const {
    return MACPairN == o.MACPairN && VLANId == o.VLANId && InterfaceID == o.InterfaceID;
  }
  bool operator!=(const tConversationAnchor &o) const { return !(*this == o); }
};

template <> struct std::hash<tIPAddressKey> {
  std::size_t operator()(const tIPAddressKey &k) const noexcept { return HashKeyBytes(&k, sizeof k); }
};
template <> struct std::hash<tIPAddressPairKey> {
  std::size_t operator()(const tIPAddressPairKey &k) const noexcept { return HashKeyBytes(&k, sizeof k); }
};
template <> struct std::hash<tIPSocketKey> {
  std::size_t operator()(const tIPSocketKey &k) const noexcept { return HashKeyBytes(&k, sizeof k); }
};
template <> struct std::hash<tIPSocketPairKey> {
  std::size_t operator()(const tIPSocketPairKey &k) const noexcept { return HashKeyBytes(&k, sizeof k); }
};
template <> struct std::hash<tConversationAnchorKey> {
  std::size_t operator()(const tConversationAnchorKey &k) const noexcept { return HashKeyBytes(&k, sizeof k); }
};
