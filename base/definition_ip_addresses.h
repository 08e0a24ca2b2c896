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
#include <cstdint>
#include <string>
#include <string_view>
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

  bool operator==(const tMACAddress &o) const { return RangeBytes == o.RangeBytes; }
  bool operator!=(const tMACAddress &o) const { return RangeBytes != o.RangeBytes; }
  bool operator<(const tMACAddress &o) const { return RangeBytes < o.RangeBytes; }
  bool operator<=(const tMACAddress &o) const { return RangeBytes <= o.RangeBytes; }
  bool operator>(const tMACAddress &o) const { return RangeBytes > o.RangeBytes; }
  bool operator>=(const tMACAddress &o) const { return RangeBytes >= o.RangeBytes; }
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
  void normalize();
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
  std::string DictionaryKey() const;

  bool operator==(const tIPAddress &o) const;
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
