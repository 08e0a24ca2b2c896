/*
 * Tests the link-layer, IP and socket value types: parsing and printing of their text forms,
 * predicates, ordering and equality, and the key texts and binary keys used to look them up. Pair
 * types are checked to give one key and one equality for both directions, with normalize putting
 * the smaller member first. Helpers at the top build values from text with fixed default masks.
 * Other helpers turn thrown exceptions into "class: message" strings so they can be compared
 * exactly. Later tests write a small pcap file to run the generated filter texts through tshark
 * and tcpdump when those tools are installed. Binary keys are compared against key texts over
 * seeded random records.
 */
#include "base/definition_ip_addresses.h"

#include "base/key_agreement.h"
#include "base/socket_pairs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <unistd.h>
#include <unordered_map>

namespace {

tIPv4Address V4(const char *text, std::uint8_t mask = 32) {
  tIPv4Address a;
  a.setValueFromString(text, mask);
  return a;
}

// Parses the text as IPv6 with prefix 64 unless stated. Invalid text throws EConvertError, as
// TextParsing shows.
tIPv6Address V6(const char *text, std::uint8_t prefix = 64) {
  tIPv6Address a;
  a.setValueFromString(text, prefix);
  return a;
}

// Parses either family. The mask argument 0 leaves each family's default, 32 for IPv4 and 64 for
// IPv6, as VersionsTextsAndKeys expects. Unreadable text gives version 0.
tIPAddress IP(const char *text) {
  tIPAddress a;
  a.setValueFromString(text, 0);
  return a;
}

tMACAddress MAC(const char *text) {
  tMACAddress m;
  m.setfromString(text, ":");
  return m;
}

// Runs f and returns the thrown Exception as "ClassName: what()", so class and message can be
// compared in one string. It returns "no exception" if f finishes normally. Exceptions not derived
// from Exception pass through.
template <typename F> std::string ThrownMessage(F f) {
  try {
    f();
  } catch (const Exception &e) {
    return std::string(e.ClassName()) + ": " + e.what();
  }
  return "no exception";
}

} // namespace

// ---------------------------------------------------------------------------------------------
// MAC addresses

TEST(MACAddress, TextFormsAndParsing) {
  tMACAddress m;
  // A default-constructed MAC is all zero.
  EXPECT_EQ(m.RangeBytes, MACZeroAddress);
  m.setfromString("00-1a-2B-3c-4D-5e", "-");
  // The second argument selects lower case: false prints upper-case hex and true prints lower-case
  // hex.
  EXPECT_EQ(m.asString(":", false), "00:1A:2B:3C:4D:5E");
  EXPECT_EQ(m.asString("-", true), "00-1a-2b-3c-4d-5e");
  // An empty separator gives the twelve digits with no gaps.
  EXPECT_EQ(m.asString("", false), "001A2B3C4D5E");
  EXPECT_EQ(m.DictionaryKey(), "00:1A:2B:3C:4D:5E");

  tMACAddress n;
  // Without a separator argument, the plain twelve-digit form is read.
  n.setfromString("001a2b3c4d5e");
  EXPECT_EQ(n, m);
  // A separator that is not in the text reads the plain twelve-digit form.
  n.initialize();
  n.setfromString("001a2b3c4d5e", ":");
  EXPECT_EQ(n, m);
  // Unreadable fields and missing fields give 0.
  n.setfromString("zz:01:02", ":");
  EXPECT_EQ(n.asString(":"), "00:01:02:00:00:00");
  // Four digits fill only the first two bytes.
  n.setfromString("0a0b");
  EXPECT_EQ(n.asString(":"), "0A:0B:00:00:00:00");
}

TEST(MACAddress, BroadcastAndMulticast) {
  struct Case {
    const char *mac;
    bool broadcast, multicast;
  };
  // The cases mark multicast only for 01:00:5e with a fourth byte below 0x80, and for 33:33. The
  // addresses 01:00:5e:80, 33:34, 01:80:c2 and the broadcast address are not multicast here.
  const Case cases[] = {
      {"ff:ff:ff:ff:ff:ff", true, false}, {"01:00:5e:7f:00:01", false, true},
      {"01:00:5e:80:00:01", false, false}, {"33:33:00:00:00:01", false, true},
      {"33:34:00:00:00:01", false, false}, {"01:80:c2:00:00:00", false, false},
      {"00:1a:2b:3c:4d:5e", false, false},
  };
  for (const auto &c : cases) {
    const auto m = MAC(c.mac);
    EXPECT_EQ(m.isBroadcast(), c.broadcast) << c.mac;
    EXPECT_EQ(m.isMulticast(), c.multicast) << c.mac;
  }
}

TEST(MACAddress, ComparisonsAreBytewiseUnsigned) {
  // a and b first differ in the fifth byte (0x00 < 0x01), even though a's last byte is larger. c's
  // first byte 0x80 must order above 0x00, which a signed byte comparison would reverse.
  const auto a = MAC("00:00:00:00:00:ff"), b = MAC("00:00:00:00:01:00"), c = MAC("80:00:00:00:00:00");
  EXPECT_TRUE(a < b && b < c && a <= a && c > a && c >= b && a != b);
  EXPECT_FALSE(a > b || b < a || a == b);
}

TEST(MACAddressPair, NormalizeKeyAndEquality) {
  tMACAddressPair p;
  // initialize reads two MACs separated by "=", each with its own separator.
  p.initialize("00-1A-2B-3C-4D-5F=00:1a:2b:3c:4d:5e");
  // asString keeps the given order. DictionaryKey puts the smaller address first and prints in
  // lower case.
  EXPECT_EQ(p.asString(":", false), "00:1A:2B:3C:4D:5F-00:1A:2B:3C:4D:5E");
  EXPECT_EQ(p.DictionaryKey(), "00:1a:2b:3c:4d:5e-00:1a:2b:3c:4d:5f");
  tMACAddressPair q = p;
  q.swap();
  EXPECT_EQ(q.DictionaryKey(), p.DictionaryKey());
  EXPECT_TRUE(p == q); // either direction
  p.VLANID = 7;
  // normalize makes the smaller address the Source and keeps the VLAN.
  p.normalize();
  EXPECT_EQ(p.Source, MAC("00:1a:2b:3c:4d:5e"));
  EXPECT_EQ(p.VLANID, 7);
  EXPECT_FALSE(p == q); // the VLAN is part of equality
  // q has VLAN 0 and p has VLAN 7, so q orders first whatever the addresses are.
  EXPECT_TRUE(q < p);   // and is compared first
}

TEST(EUIAddress, TextRoundTrip) {
  tEUIAddress e;
  // EUI addresses hold eight bytes and print in upper case, like MACs.
  e.setfromString("00-11-22-33-44-55-66-a7", "-");
  EXPECT_EQ(e.asString(":"), "00:11:22:33:44:55:66:A7");
  tEUIAddress f;
  f.setfromString("00:11:22:33:44:55:66:A7", ":");
  EXPECT_TRUE(e == f);
  // Changing the last byte alone breaks equality, so all eight bytes count.
  f.RangeBytes[7] = 0;
  EXPECT_TRUE(e != f);
}

// ---------------------------------------------------------------------------------------------
// IPv4

TEST(IPv4Address, TextValidity) {
  struct Case {
    const char *text;
    bool valid;
  };
  // The invalid texts cover leading zeros in an octet ("01", "00"), three or five octets, empty
  // octets, values above 255, a trailing space, a sign, a prefix suffix and a trailing dot.
  const Case cases[] = {
      {"0.0.0.0", true},      {"192.168.0.1", true},  {"255.255.255.255", true}, {"10.0.0.10", true},
      {"01.2.3.4", false},    {"1.2.3", false},       {"1.2.3.4.5", false},      {"1..3.4", false},
      {"256.1.1.1", false},   {"1.2.3.4 ", false},    {"-1.2.3.4", false},       {"", false},
      {"1.2.3.4/24", false},  {"1.2.3.00", false},    {"9999.1.1.1", false},     {"1.2.3.", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(IsValidIPv4Text(c.text), c.valid) << c.text;
    tIPv4Address a;
    a.ValueAsLong = 0x01020304;
    a.MaskBitCount = 8;
    a.setValueFromString(c.text, 24);
    if (c.valid) {
      EXPECT_EQ(a.ValueAsString(), c.text);
      // A valid text takes the prefix length passed in, 24.
      EXPECT_EQ(a.MaskBitCount, 24);
    } else {
      EXPECT_TRUE(a.isUndefined()) << c.text; // 0.0.0.0/32
    }
  }
}

TEST(IPv4Address, TextFormsAndMasks) {
  tIPv4Address a;
  EXPECT_TRUE(a.isUndefined());
  a.setValueFromCIDRString("192.168.10.77/20");
  EXPECT_EQ(a.ValueAsLong, 0xC0A80A4Du);
  EXPECT_EQ(a.ValueAsCIDRString(), "192.168.10.77/20");
  EXPECT_EQ(a.DictionaryKey(), "192.168.10.77");
  EXPECT_EQ(a.MaskAsLong(), 0xFFFFF000u);
  EXPECT_EQ(a.MaskAsString(), "255.255.240.0");
  // The lowest address masks the third octet 10 (0x0A) with 0xF0 to 0, giving 192.168.0.0. It is
  // returned as a /32.
  EXPECT_EQ(a.LowestNetIP().ValueAsCIDRString(), "192.168.0.0/32");
  // The highest address sets all twelve host bits: 0x0A | 0x0F = 15 in the third octet and 255 in
  // the last.
  EXPECT_EQ(a.HighestNetIP().ValueAsString(), "192.168.15.255");
  // The wildcard is the inverted mask.
  EXPECT_EQ(a.NetWildCard().ValueAsString(), "0.0.15.255");
  EXPECT_EQ(a.ValueAsByteArray(), (tIPv4ByteArray{192, 168, 10, 77}));

  // Prefix length is taken modulo 256 from the number after "/".
  a.setValueFromCIDRString("10.0.0.1/264");
  // 264 modulo 256 is 8.
  EXPECT_EQ(a.MaskBitCount, 8);
  // A text without "/" throws instead of being read as a bare address.
  EXPECT_EQ(ThrownMessage([&] { a.setValueFromCIDRString("10.0.0.1"); }),
            "EConvertError: Error: Invalid IPv4 address CIDR format detected.");

  struct MaskCase {
    std::uint8_t bits;
    std::uint32_t mask;
  };
  // Bit counts above 32, such as 40, give the full mask.
  for (auto c : {MaskCase{0, 0}, MaskCase{1, 0x80000000u}, MaskCase{31, 0xFFFFFFFEu}, MaskCase{32, 0xFFFFFFFFu},
                 MaskCase{40, 0xFFFFFFFFu}}) {
    a.MaskBitCount = c.bits;
    EXPECT_EQ(a.MaskAsLong(), c.mask) << int(c.bits);
  }
  a.setMaskFromLong(0xFFFFFF00u);
  // setMaskFromLong counts the set bits, which gives 24 for 0xFFFFFF00.
  EXPECT_EQ(a.MaskBitCount, 24);
  a.setMaskFromLong(0x0F0F0000u); // contiguity is not checked
  // 0x0F0F0000 has 4 + 4 set bits.
  EXPECT_EQ(a.MaskBitCount, 8);
  a.setMaskFromString("255.255.192.0");
  EXPECT_EQ(a.MaskBitCount, 18);
}

TEST(IPv4Address, Predicates) {
  struct Case {
    const char *text;
    std::uint8_t mask;
    bool apipa, bcast, mcast, loop, zero, common, doc, legalDst, legalSrc, priv;
  };
  const Case cases[] = {
      // text            mask  apipa  bcast  mcast  loop   zero   common doc    dst    src    private
      {"169.254.3.4", 32, true, false, false, false, false, true, false, true, true, false},
      {"255.255.255.255", 32, false, true, false, false, false, false, false, true, false, false},
      {"10.1.255.255", 16, false, true, false, false, false, false, false, true, true, true},
      {"10.1.255.254", 16, false, false, false, false, false, true, false, true, true, true},
      {"224.0.0.1", 32, false, false, true, false, false, false, false, true, false, false},
      {"239.255.255.255", 32, false, false, true, false, false, false, false, true, false, false},
      {"127.0.0.1", 32, false, false, false, true, false, false, false, false, false, false},
      {"0.0.0.0", 32, false, false, false, false, true, false, false, false, false, false},
      {"192.0.2.5", 32, false, false, false, false, false, true, true, true, true, false},
      {"198.51.100.1", 32, false, false, false, false, false, true, true, true, true, false},
      {"203.0.113.255", 32, false, false, false, false, false, true, true, true, true, false},
      {"203.0.114.1", 32, false, false, false, false, false, true, false, true, true, false},
      {"172.16.0.1", 32, false, false, false, false, false, true, false, true, true, true},
      {"172.31.255.1", 32, false, false, false, false, false, true, false, true, true, true},
      {"172.32.0.1", 32, false, false, false, false, false, true, false, true, true, false},
      {"192.168.1.1", 32, false, false, false, false, false, true, false, true, true, true},
      {"240.0.0.1", 32, false, false, false, false, false, true, false, false, false, false},
  };
  for (const auto &c : cases) {
    const auto a = V4(c.text, c.mask);
    // SCOPED_TRACE labels each failure with the address and its mask.
    SCOPED_TRACE(a.ValueAsCIDRString());
    EXPECT_EQ(a.IsAPIPA(), c.apipa);
    EXPECT_EQ(a.IsBroadcast(), c.bcast);
    EXPECT_EQ(a.IsMulticast(), c.mcast);
    EXPECT_EQ(a.isLoopback(), c.loop);
    EXPECT_EQ(a.isZeroAddress(), c.zero);
    EXPECT_EQ(a.isCommon(), c.common);
    EXPECT_EQ(a.isDocumentationAddress(), c.doc);
    EXPECT_EQ(a.IsLegalDestination(), c.legalDst);
    EXPECT_EQ(a.IsLegalSource(), c.legalSrc);
    EXPECT_EQ(a.IsPrivate(), c.priv);
  }
  EXPECT_FALSE(V4("0.0.0.0", 24).isUndefined());
}

TEST(IPv4Address, SubnetMembership) {
  const auto net = V4("10.20.0.0", 16);
  EXPECT_TRUE(V4("10.20.30.40").BelongsToSubnet(net));
  EXPECT_FALSE(V4("10.21.30.40").BelongsToSubnet(net));
  // The subnet value is used as given, not masked first.
  EXPECT_FALSE(V4("10.20.30.40").BelongsToSubnet(V4("10.20.1.0", 16)));
}

TEST(IPv4Address, Comparisons) {
  const auto n8 = V4("10.0.0.0", 8), n16 = V4("10.0.0.0", 16);
  // == and != include the mask.
  EXPECT_FALSE(n8 == n16);
  EXPECT_TRUE(n8 != n16);
  // With equal values, the longer prefix orders after the shorter one for < and >.
  EXPECT_TRUE(n16 > n8);
  EXPECT_TRUE(n8 < n16);
  EXPECT_TRUE(n8 >= n16 && n8 <= n16 && n16 >= n8 && n16 <= n8); // values alone
  const auto lo = V4("9.255.255.255"), hi = V4("200.0.0.0");
  EXPECT_TRUE(lo < hi && hi > lo && lo <= hi && hi >= lo && !(hi < lo) && !(lo >= hi)); // unsigned
}

TEST(IPv4Address, RandomInitialisers) {
  tIPv4Address a;
  a.ValueAsLong = 5;
  a.MaskBitCount = 8;
  a.initialize(false, iprsAll);
  EXPECT_TRUE(a.isUndefined());
  std::set<unsigned> firstOctets;
  for (int i = 0; i < 300; ++i) {
    // Each private draw gets mask 32 and a last octet other than 255.
    a.initialize(true, iprsPrivate);
    EXPECT_EQ(a.MaskBitCount, 32);
    EXPECT_TRUE(a.IsPrivate()) << a.ValueAsString();
    EXPECT_NE(a.ValueAsLong & 0xFF, 255u) << a.ValueAsString();
    firstOctets.insert(a.ValueAsLong >> 24);
    a.initialize(true, iprsAll);
    // Draws from the whole range avoid multicast, broadcast, loopback and first octet 0.
    EXPECT_FALSE(a.IsMulticast() || a.IsBroadcast() || a.isLoopback() || (a.ValueAsLong >> 24) == 0)
        << a.ValueAsString();
  }
  // Across 300 draws, all three private blocks must be hit and no other first octet may appear.
  EXPECT_EQ(firstOctets, (std::set<unsigned>{10, 172, 192}));
}

// ---------------------------------------------------------------------------------------------
// IPv6

TEST(IPv6Address, CompressedAndExpandedTexts) {
  struct Case {
    tIPv6AddressWordStruct groups;
    const char *compressed, *expanded;
  };
  // Compression picks the longest zero run. In 2001:db8:0:0:1:0:0:0 the later run of three wins
  // over the earlier run of two. In 1:0:0:2:0:0:3:4 two runs of two tie and the first is
  // compressed. A single zero group, as in 1:0:2:…, stays. Groups print in lower case without
  // leading zeros, so 0x0F00 prints as f00.
  const Case cases[] = {
      {{0x2001, 0xdb8, 0, 0, 1, 0, 0, 0}, "2001:db8:0:0:1::", "2001:db8:0:0:1:0:0:0"},
      {{1, 0, 0, 2, 0, 0, 3, 4}, "1::2:0:0:3:4", "1:0:0:2:0:0:3:4"},
      {{1, 0, 2, 3, 4, 5, 6, 7}, "1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "::", "0:0:0:0:0:0:0:0"},
      {{0, 0, 0, 0, 0, 0, 0, 1}, "::1", "0:0:0:0:0:0:0:1"},
      {{0xfe80, 0, 0, 0, 0, 0, 0, 0}, "fe80::", "fe80:0:0:0:0:0:0:0"},
      {{0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, "2001:db8::1", "2001:db8:0:0:0:0:0:1"},
      {{0xABCD, 0x0F00, 0, 0, 0, 0, 0, 0xFFFF}, "abcd:f00::ffff", "abcd:f00:0:0:0:0:0:ffff"},
  };
  for (const auto &c : cases) {
    tIPv6Address a;
    a.ValueAsWordStruct = c.groups;
    EXPECT_EQ(a.ValueAsString(), c.compressed);
    EXPECT_EQ(a.getExpandedValue(), c.expanded);
    // The key is the expanded form, so every address has exactly one key text.
    EXPECT_EQ(a.DictionaryKey(), c.expanded);
    // Reading the printed forms back gives the same groups.
    EXPECT_EQ(V6(c.compressed).ValueAsWordStruct, c.groups) << c.compressed;
    EXPECT_EQ(V6(c.expanded).ValueAsWordStruct, c.groups) << c.expanded;
  }
  // The last 32 bits, 0xC0000201, are 192.0.2.1.
  auto a = V6("::ffff:192.0.2.1", 96);
  // getIPv4NotationValue prints six expanded groups followed by the last 32 bits in dotted
  // decimal.
  EXPECT_EQ(a.getIPv4NotationValue(), "0:0:0:0:0:ffff:192.0.2.1");
  EXPECT_EQ(a.ValueAsSlashedNotationString(), "::ffff:c000:201/96");
}

TEST(IPv6Address, TextParsing) {
  struct Case {
    const char *text;
    bool valid;
    tIPv6AddressWordStruct groups;
  };
  // Rejected forms include a single leading or trailing colon, ":::", two "::", seven or nine
  // groups, and eight groups plus "::". Also rejected are groups longer than four digits or with
  // non-hex letters, a prefix suffix, and plain IPv4. An embedded IPv4 part is rejected if it is
  // short, has a leading zero, is followed by a group, or makes the total other than eight groups,
  // with the IPv4 part counting as two.
  const Case cases[] = {
      {"::", true, {}},
      {"1:2:3:4:5:6:7:8", true, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"FFFF:abcd::", true, {0xffff, 0xabcd, 0, 0, 0, 0, 0, 0}},
      {"1::8", true, {1, 0, 0, 0, 0, 0, 0, 8}},
      {"1:2:3:4:5:6:7::", true, {1, 2, 3, 4, 5, 6, 7, 0}},
      {"::2:3:4:5:6:7:8", true, {0, 2, 3, 4, 5, 6, 7, 8}},
      {"::1.2.3.4", true, {0, 0, 0, 0, 0, 0, 0x0102, 0x0304}},
      {"1:2:3:4:5:6:1.2.3.4", true, {1, 2, 3, 4, 5, 6, 0x0102, 0x0304}},
      {"1::6:255.255.0.1", true, {1, 0, 0, 0, 0, 6, 0xffff, 0x0001}},
      {"", false, {}},
      {":", false, {}},
      {":1::2", false, {}},
      {"1::2:", false, {}},
      {"1:::2", false, {}},
      {"1::2::3", false, {}},
      {"1:2:3:4:5:6:7", false, {}},
      {"1:2:3:4:5:6:7:8:9", false, {}},
      {"1:2:3:4:5:6:7:8::", false, {}},
      {"12345::1", false, {}},
      {"g::1", false, {}},
      {"2001:db8::1/64", false, {}},
      {"1.2.3.4", false, {}},
      {"::1.2.3", false, {}},
      {"::01.2.3.4", false, {}},
      {"::1.2.3.4:5", false, {}},
      {".::1", false, {}},
      {"::1.", false, {}},
      {"1:2:3:4:5:1.2.3.4", false, {}}, // one group short: not silently misread
      {"1:2:3:4:5:6:7:1.2.3.4", false, {}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(IsValidIPv6Text(c.text), c.valid) << c.text;
    tIPv6Address a;
    if (c.valid) {
      // Valid texts take the prefix length passed in.
      a.setValueFromString(c.text, 48);
      EXPECT_EQ(a.ValueAsWordStruct, c.groups) << c.text;
      EXPECT_EQ(a.MaskBitCount, 48);
    } else {
      // Unlike the IPv4 reader, an invalid IPv6 text throws EConvertError.
      EXPECT_EQ(ThrownMessage([&] { a.setValueFromString(c.text, 48); }),
                "EConvertError: Error: Invalid IPv6 address format detected.")
          << c.text;
    }
  }
  tIPv6Address a;
  // setValueFromStringWithMask takes the prefix from the text after "/", and the call throws
  // without it.
  a.setValueFromStringWithMask("2001:db8::/32");
  EXPECT_EQ(a.ValueAsSlashedNotationString(), "2001:db8::/32");
  EXPECT_EQ(ThrownMessage([&] { a.setValueFromStringWithMask("2001:db8::"); }),
            "EConvertError: Error: Invalid IPv6 address slashed notation format detected.");
}

TEST(IPv6Address, ByteStructRoundTripKeepsPrefix) {
  tIPv6AddressByteStruct b{};
  for (std::uint8_t i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(0xF0 + i);
  tIPv6Address a;
  a.MaskBitCount = 56;
  a.SetValueFromByteStruct(b);
  // Two bytes form one group, with the first byte high. 0xF0 and 0xF1 give 0xF0F1, and bytes 14
  // and 15 give 0xFEFF.
  EXPECT_EQ(a.ValueAsWordStruct[0], 0xF0F1);
  EXPECT_EQ(a.ValueAsWordStruct[7], 0xFEFF);
  // Setting the bytes leaves the prefix length alone.
  EXPECT_EQ(a.MaskBitCount, 56);
  EXPECT_EQ(a.ValueAsByteStruct(), b);
}

TEST(IPv6Address, CopyPrefixFrom) {
  const auto src = V6("1111:2222:3333:4444:5555:6666:7777:8888");
  const auto dst = V6("aaaa:bbbb:cccc:dddd:eeee:ffff:abcd:ef01");
  auto a = dst;
  a.CopyPrefixFrom(src, 0); // 0 copies 64 bits and keeps the 0
  // With 64 bits copied, the first four groups come from src and the last four stay as they were.
  EXPECT_EQ(a.getExpandedValue(), "1111:2222:3333:4444:eeee:ffff:abcd:ef01");
  EXPECT_EQ(a.MaskBitCount, 0);
  a = dst;
  // 56 bits are three groups plus the high byte of the fourth: 0x44 comes from src and 0xdd from
  // dst's 0xdddd.
  a.CopyPrefixFrom(src, 56);
  EXPECT_EQ(a.getExpandedValue(), "1111:2222:3333:44dd:eeee:ffff:abcd:ef01");
  EXPECT_EQ(a.MaskBitCount, 56);
  a = dst;
  a.CopyPrefixFrom(src, 3);
  // 3 bits take the top three bits of 0x1111, which are 000, and keep the rest of 0xAAAA: 0xAAAA &
  // 0x1FFF = 0x0AAA.
  EXPECT_EQ(a.ValueAsWordStruct[0], 0x0AAA);
  a = dst;
  a.CopyPrefixFrom(src, 128);
  // 128 bits copy the whole address.
  EXPECT_EQ(a.ValueAsWordStruct, src.ValueAsWordStruct);
  a = dst;
  // A length above 128 throws before anything is changed.
  EXPECT_EQ(ThrownMessage([&] { a.CopyPrefixFrom(src, 129); }),
            "Exception: Error: Prefix length exceeds 128 bits (tIPv6Address.CopyPrefixFrom)");
  EXPECT_EQ(a, dst); // nothing changed by the refused copy
}

TEST(IPv6Address, DerivedAddresses) {
  const auto a = V6("2001:db8::0211:22ff:fe33:4455");
  // 0211:22ff:fe33:4455 carries ff:fe in its middle, the EUI-64 mark.
  EXPECT_TRUE(a.IsEUI64Address());
  // The base MAC drops ff:fe and flips the 0x02 bit of the first byte, so 0x02 becomes 0x00.
  EXPECT_EQ(a.getEUI64BaseMAC().asString(":"), "00:11:22:33:44:55");
  // The solicited-node address is ff02::1:ff followed by the last 24 bits of the address, here
  // 33:4455.
  EXPECT_EQ(a.getSolicitedNodeAddress().ValueAsString(), "ff02::1:ff33:4455");
  EXPECT_TRUE(a.getSolicitedNodeAddress().isSolicitedNodeMCast());
  // The multicast MAC is 33:33 followed by the last 32 bits of the address, here fe33:4455.
  EXPECT_EQ(a.getMCastBaseMAC().asString(":"), "33:33:FE:33:44:55");

  tIPv6Address b;
  // Only the first 64 bits of the prefix are kept, so the 9999 group is replaced by the interface
  // ID built from the MAC.
  b.setValueFromMAC(V6("fe80:1:2:3:9999::"), MAC("00:11:22:33:44:55"));
  EXPECT_EQ(b.getExpandedValue(), "fe80:1:2:3:211:22ff:fe33:4455");
  EXPECT_EQ(b.MaskBitCount, 64);
  EXPECT_EQ(b.getEUI64BaseMAC(), MAC("00:11:22:33:44:55"));

  tIPv6Address r;
  // With true the interface ID is random and the first 64 bits come from the prefix. With false
  // the interface ID is zero.
  r.initialize(V6("2001:db8:aaaa:bbbb::"), true);
  EXPECT_EQ(r.getExpandedValue().substr(0, 19), "2001:db8:aaaa:bbbb:");
  EXPECT_EQ(r.MaskBitCount, 64);
  r.initialize(V6("2001:db8:aaaa:bbbb::"), false);
  EXPECT_EQ(r.ValueAsString(), "2001:db8:aaaa:bbbb::");
}

TEST(IPv6Address, PredicatesAndScopes) {
  EXPECT_TRUE(V6("::1").IsLocalHost());
  EXPECT_TRUE(V6("::1", 128).IsLocalHost()); // the prefix does not matter
  EXPECT_FALSE(V6("::1").IsLegalDestination());
  // The unspecified address with prefix 0 is the undefined value.
  EXPECT_TRUE(V6("::").IsUnspecifiedAddress() && V6("::", 0).isUndefined());
  EXPECT_FALSE(V6("::").isCommon());
  EXPECT_TRUE(V6("fe80::1").IsLinkLocalAddress());
  // fe80:0:0:1::1 is not link-local, because the groups after fe80 within the first 64 bits must
  // be zero.
  EXPECT_FALSE(V6("fe80:0:0:1::1").IsLinkLocalAddress());
  EXPECT_TRUE(V6("2001:db8::5").IsDocumentationAddress());
  // Documentation addresses are 2001:db8::/32, and 2001:db9 lies outside that range.
  EXPECT_FALSE(V6("2001:db9::5").IsDocumentationAddress());
  EXPECT_TRUE(V6("ff02::1").IsMulticast());
  EXPECT_FALSE(V6("ff02::1").IsLegalSource());
  EXPECT_FALSE(V6("ff02::1").isCommon());
  EXPECT_TRUE(V6("2001:db8::1").IsLegalSource() && V6("2001:db8::1").isCommon());
  // ff12 has the flag bit 0x10 set in its second byte, and ff02 does not.
  EXPECT_TRUE(V6("ff12::1").IsTemporaryMCast());
  EXPECT_FALSE(V6("ff02::1").IsTemporaryMCast());
  // Solicited-node multicast needs ff after "1:", and fe00 does not match.
  EXPECT_FALSE(V6("ff02::1:fe00:1").isSolicitedNodeMCast());

  // The scope is the low four bits of the first group. Values 0, 3 and 15 are reserved, and 6, 7,
  // 9 and 13 are not assigned.
  const std::pair<unsigned, IPv6MulticastScope> scopes[] = {
      {0, msReserved},    {1, msInterfaceLocal}, {2, msLinkLocal},         {3, msReserved},
      {4, msAdminLocal},  {5, msSiteLocal},      {6, msNotAssigned},       {7, msNotAssigned},
      {8, msOrganizationLocal}, {9, msNotAssigned}, {13, msNotAssigned},   {14, msGlobal},
      {15, msReserved},
  };
  for (auto [low, scope] : scopes) {
    tIPv6Address m;
    // Only the first group is set, and the rest of the default address stays zero.
    m.ValueAsWordStruct[0] = static_cast<std::uint16_t>(0xFF00 | low);
    EXPECT_EQ(m.getMulticastScope(), scope) << low;
  }
}

TEST(IPv6Address, SubnetMembership) {
  const auto net = V6("2001:db8:aa00::", 40);
  // The first 40 bits of 2001:db8:aa00:: are 2001:0db8:aa. aaff shares them and ab00 does not.
  EXPECT_TRUE(V6("2001:db8:aaff::1").BelongsToSubnet(net));
  EXPECT_FALSE(V6("2001:db8:ab00::1").BelongsToSubnet(net));
  EXPECT_TRUE(V6("2001:db8::1").BelongsToSubnet(V6("::", 0))); // /0 holds every address
  // A /128 subnet holds only its own address.
  EXPECT_TRUE(V6("2001:db8::1", 128).BelongsToSubnet(V6("2001:db8::1", 128)));
  EXPECT_FALSE(V6("2001:db8::2").BelongsToSubnet(V6("2001:db8::1", 128)));
}

TEST(IPv6Address, Comparisons) {
  // Groups compare from left to right. a and b are equal up to group 6, where a has 0 and b has 1.
  const auto a = V6("1::ffff"), b = V6("1:0:0:0:0:0:1:0"), c = V6("2::");
  EXPECT_TRUE(a < b && b < c && a < c);
  EXPECT_TRUE(c > a && c >= a && a <= c && a != c);
  EXPECT_FALSE(b < a || a > b);
  EXPECT_TRUE(a == V6("1::ffff") && a <= V6("1::ffff") && a >= V6("1::ffff"));
  EXPECT_FALSE(a == V6("1::ffff", 48)); // the prefix length is part of =
}

TEST(IPv6Address, RandomInitialisers) {
  std::set<unsigned> kinds;
  for (int i = 0; i < 200; ++i) {
    tIPv6Address a;
    a.initialize(true, iprsPrivate);
    // Private draws lie in fc00::/7, whose top seven bits 1111110 are checked by masking with
    // 0xFE00.
    EXPECT_EQ(a.ValueAsWordStruct[0] & 0xFE00, 0xFC00);
    EXPECT_EQ(a.MaskBitCount, 64);
    a.initialize(true, iprsAll);
    const unsigned g0 = a.ValueAsWordStruct[0];
    // Whole-range draws are either unique local (fc00–fdff) or global unicast (2000–3fff).
    EXPECT_TRUE((g0 >= 0xFC00 && g0 <= 0xFDFF) || (g0 >= 0x2000 && g0 <= 0x3FFF)) << g0;
    kinds.insert(g0 >= 0xFC00 ? 1 : 2);
  }
  // Both kinds must appear within 200 draws.
  EXPECT_EQ(kinds.size(), 2u);
  tIPv6Address z;
  z.ValueAsWordStruct[3] = 9;
  z.MaskBitCount = 10;
  // The non-random reset gives :: with prefix 64, not the previous prefix 10.
  z.initialize(false, iprsAll);
  EXPECT_TRUE(z.IsUnspecifiedAddress());
  EXPECT_EQ(z.MaskBitCount, 64);
}

// ---------------------------------------------------------------------------------------------
// tIPAddress

TEST(IPAddress, VersionsTextsAndKeys) {
  tIPAddress u;
  EXPECT_EQ(u.IPVersion, 0);
  // Version 0 prints and keys as 0.0.0.0.
  EXPECT_EQ(u.ValueAsString(), "0.0.0.0");
  EXPECT_EQ(u.DictionaryKey(), "0.0.0.0");
  EXPECT_TRUE(u.isUndefined() && u.isZeroAddress());

  auto a = IP("10.1.2.3");
  EXPECT_EQ(a.IPVersion, 4);
  // IP() passes mask 0, and the IPv4 address still ends up with 32.
  EXPECT_EQ(a.IPv4Address.MaskBitCount, 32);
  EXPECT_EQ(a.ValueAsString(), "10.1.2.3");

  auto b = IP("2001:DB8::1");
  EXPECT_EQ(b.IPVersion, 6);
  EXPECT_EQ(b.IPv6Address.MaskBitCount, 64);
  // The text is stored in lower-case compressed form and keyed in expanded form.
  EXPECT_EQ(b.ValueAsString(), "2001:db8::1");
  EXPECT_EQ(b.DictionaryKey(), "2001:db8:0:0:0:0:0:1");
  // Only the member of the current version is set.
  EXPECT_TRUE(b.IPv4Address.isUndefined());

  // Switching to another version clears the other member.
  b.setValueFromString("10.0.0.0", 8);
  EXPECT_EQ(b.IPVersion, 4);
  EXPECT_EQ(b.IPv4Address.MaskBitCount, 8);
  EXPECT_TRUE(b.IPv6Address.isUndefined());
  b.setValueFromString("fe80::", 10);
  EXPECT_EQ(b.IPv6Address.MaskBitCount, 10);
  // Unreadable text gives version 0 rather than throwing.
  b.setValueFromString("not an address", 0);
  EXPECT_EQ(b.IPVersion, 0);
  EXPECT_TRUE(b.isUndefined());

  // isZeroAddress is true for zero in either version.
  EXPECT_TRUE(IP("::").isZeroAddress());
  EXPECT_TRUE(IP("0.0.0.0").isZeroAddress());
  EXPECT_FALSE(IP("::1").isZeroAddress());
}

TEST(IPAddress, Initialisers) {
  tIPAddress a;
  a.IPv4Address.MaskBitCount = 20;
  a.initialize(0x0A000001u);
  EXPECT_EQ(a.IPVersion, 4);
  EXPECT_EQ(a.ValueAsString(), "10.0.0.1");
  EXPECT_EQ(a.IPv4Address.MaskBitCount, 20); // the mask stays

  tIPv6AddressByteStruct bytes{0x20, 0x01, 0x0d, 0xb8};
  bytes[15] = 7;
  // Initialising from a byte struct switches to version 6 and clears the IPv4 member.
  a.initialize(bytes);
  EXPECT_EQ(a.IPVersion, 6);
  EXPECT_EQ(a.ValueAsString(), "2001:db8::7");
  EXPECT_TRUE(a.IPv4Address.isUndefined());

  a.initialize(V4("1.2.3.4"));
  EXPECT_EQ(a.IPVersion, 4);
  EXPECT_TRUE(a.IPv6Address.isUndefined());
  a.initialize(V6("::2"));
  EXPECT_EQ(a.IPVersion, 6);
  EXPECT_TRUE(a.IPv4Address.isUndefined());
  // initialize() resets both members and the version.
  a.initialize();
  EXPECT_EQ(a.IPVersion, 0);
  EXPECT_TRUE(a.IPv6Address.isUndefined() && a.IPv4Address.isUndefined());
}

TEST(IPAddress, Comparisons) {
  const auto v4 = IP("200.0.0.1"), v4b = IP("10.0.0.1"), v6 = IP("::1");
  EXPECT_TRUE(v6 > v4);  // the version decides first
  EXPECT_TRUE(v4 > v4b);
  EXPECT_TRUE(v4b < v4 && v4b <= v4 && v4 >= v4b && v4 != v4b);
  EXPECT_TRUE(v4 == IP("200.0.0.1") && v4 <= IP("200.0.0.1") && v4 >= IP("200.0.0.1"));
  tIPAddress zero4;
  zero4.initialize(V4("0.0.0.0"));
  EXPECT_FALSE(zero4 == tIPAddress{}); // versions differ
}

// ---------------------------------------------------------------------------------------------
// Address pairs

TEST(AddressPairs, NormalizeSwapKeysAndEquality) {
  tIPv4AddressPair p4;
  // false reads plain addresses, and true reads CIDR texts with masks, as below.
  p4.initialize("10.0.0.2=10.0.0.1", false);
  // false separates the members with " - " and true with a bare "-". Both keep Source first.
  EXPECT_EQ(p4.ValueAsString(false), "10.0.0.2 - 10.0.0.1");
  EXPECT_EQ(p4.ValueAsString(true), "10.0.0.2-10.0.0.1");
  auto r4 = p4;
  r4.swap();
  EXPECT_EQ(r4.Source, V4("10.0.0.1"));
  EXPECT_TRUE(p4 == r4);
  // The key puts the smaller address first, so both directions share it.
  EXPECT_EQ(p4.DictionaryKey(), "10.0.0.1-10.0.0.2");
  EXPECT_EQ(r4.DictionaryKey(), p4.DictionaryKey());
  p4.normalize();
  EXPECT_EQ(p4.Source, V4("10.0.0.1"));
  p4.initialize("10.0.0.0/8=192.168.1.0/24", true);
  EXPECT_EQ(p4.Source.MaskBitCount, 8);
  EXPECT_EQ(p4.Destination.ValueAsCIDRString(), "192.168.1.0/24");
  p4.initialize();
  EXPECT_TRUE(p4.isUndefined());

  tIPv6AddressPair p6;
  p6.initialize("fe80::2=2001:db8::1", false);
  EXPECT_EQ(p6.ValueAsString(false), "fe80::2 - 2001:db8::1");
  // getExpandedValue prints each member in expanded form.
  EXPECT_EQ(p6.getExpandedValue(true), "fe80:0:0:0:0:0:0:2-2001:db8:0:0:0:0:0:1");
  // 2001:db8::1 orders before fe80::2, so it leads the key.
  EXPECT_EQ(p6.DictionaryKey(), "2001:db8:0:0:0:0:0:1-fe80:0:0:0:0:0:0:2");
  auto r6 = p6;
  r6.swap();
  EXPECT_EQ(r6.DictionaryKey(), p6.DictionaryKey());
  EXPECT_TRUE(p6 == r6);
  p6.initialize("2001:db8::/32=fe80::/10", true);
  EXPECT_EQ(p6.Destination.MaskBitCount, 10);

  tIPAddressPair pa;
  pa.Source = IP("2001:db8::1");
  pa.Destination = IP("10.0.0.1");
  EXPECT_EQ(pa.ValueAsString(true), "2001:db8::1-10.0.0.1");
  EXPECT_EQ(pa.DictionaryKey(), "10.0.0.1-2001:db8::1"); // version 4 orders first
  auto ra = pa;
  ra.swap();
  EXPECT_EQ(ra.DictionaryKey(), pa.DictionaryKey());
  EXPECT_TRUE(ra == pa);
  pa.initialize();
  EXPECT_TRUE(pa.isUndefined());
  // An undefined pair keys as two zero version-0 addresses.
  EXPECT_EQ(pa.DictionaryKey(), "0.0.0.0-0.0.0.0");
}

TEST(AddressPairs, OrderingUsesSourceThenDestination) {
  tIPv4AddressPair a, b, c;
  a.Source = V4("1.1.1.1");
  a.Destination = V4("9.9.9.9");
  b.Source = V4("1.1.1.1");
  b.Destination = V4("9.9.9.10");
  c.Source = V4("2.2.2.2");
  c.Destination = V4("0.0.0.1");
  EXPECT_TRUE(a < b && b < c && a < c && c > a && b >= a && a <= b);
  EXPECT_FALSE(b < a || c < b);
}

// ---------------------------------------------------------------------------------------------
// Lists, word pairs, names

TEST(AddressLists, OneBasedAccess) {
  tIPv4SimpleAddressList l4;
  EXPECT_EQ(l4.count(), 0);
  // Add appends, and entries are read starting from 1.
  l4.Add(V4("1.2.3.4"));
  l4.Add(V4("5.6.7.8", 24));
  EXPECT_EQ(l4.count(), 2);
  EXPECT_EQ(l4.GetEntry(1), V4("1.2.3.4"));
  EXPECT_EQ(l4.GetEntry(2).MaskBitCount, 24);
  // Index 0, indexes past the end and negative indexes return a zero address with mask 0 instead
  // of throwing.
  for (int bad : {0, 3, -1}) {
    EXPECT_EQ(l4.GetEntry(bad).ValueAsLong, 0u);
    EXPECT_EQ(l4.GetEntry(bad).MaskBitCount, 0);
  }
  tIPv4SimpleAddressList copy;
  copy.Add(V4("9.9.9.9"));
  copy.copyFrom(l4.list);
  EXPECT_EQ(copy.count(), 2);
  EXPECT_EQ(copy.GetEntry(2), l4.GetEntry(2));

  tIPv6SimpleAddressList l6;
  l6.Add(V6("fe80::1"));
  EXPECT_EQ(l6.GetEntry(1), V6("fe80::1"));
  // An out-of-range IPv6 entry gives ::.
  EXPECT_TRUE(l6.GetEntry(2).IsUnspecifiedAddress());
  // Copying from an empty list empties this one.
  l6.copyFrom({});
  EXPECT_EQ(l6.count(), 0);
}

TEST(WordPair, ParseAndCompare) {
  tWordPair w;
  // The text holds two 16-bit numbers separated by "=".
  w.initialize("80=1234");
  EXPECT_EQ(w.Value1, 80);
  EXPECT_EQ(w.Value2, 1234);
  tWordPair r;
  r.initialize("1234=80");
  // Equality ignores the order of the two values.
  EXPECT_TRUE(w == r); // either direction
  // Ordering compares Value1 first, so 80 comes before 1234.
  EXPECT_TRUE(w < r && r > w);
  // An unreadable value, or one above 65535, sets both values to 0.
  r.initialize("x=70000");
  EXPECT_EQ(r.Value1, 0);
  EXPECT_EQ(r.Value2, 0);
}

TEST(FQDN, LabelsAndWireForm) {
  tFQDN f;
  f.setFQDN("x.y.z");
  // Labels are counted and kept in order, and FullFQDNBackwards reverses them.
  EXPECT_EQ(f.ElementCount, 3);
  EXPECT_EQ(f.FullFQDNBackwards, "z.y.x");
  // getPartialFQDN(n) keeps the last n labels. An n above the label count gives the whole name,
  // and 0 gives an empty text.
  EXPECT_EQ(f.getPartialFQDN(5), "x.y.z");
  EXPECT_EQ(f.getPartialFQDN(2), "y.z");
  EXPECT_EQ(f.getPartialFQDN(0), "");

  f.setFQDN("www.example.com");
  // The wire form puts each label after a length byte and ends with a zero byte.
  const auto wire = f.getAsFrameBufferArray();
  // Each dot becomes a length byte, plus one leading length byte and the trailing zero. So 15
  // characters give 17 bytes.
  EXPECT_EQ(wire.size(), f.FullFQDN.size() + 2);
  const tByteArray expected{3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0};
  EXPECT_EQ(wire, expected);

  const std::string longLabel(70, 'a');
  f.setFQDN(longLabel + ".org");
  // A label longer than 63 characters is cut to 63 in Elements and in the wire form. FullFQDN
  // keeps the text as given.
  EXPECT_EQ(f.Elements[0].size(), 63u);
  EXPECT_EQ(f.FullFQDN, longLabel + ".org");
  EXPECT_EQ(f.getAsFrameBufferArray()[0], 63);

  // Names sort by their top-level label first.
  tFQDN a, b;
  a.setFQDN("zzz.com");
  b.setFQDN("aaa.org");
  // com orders before org, even though zzz comes after aaa.
  EXPECT_TRUE(a < b && b > a && a != b);
  b.setFQDN("zzz.com");
  EXPECT_TRUE(a == b && a <= b && a >= b);

  // initialize clears the labels, the count and the text.
  f.initialize();
  EXPECT_EQ(f.ElementCount, 0);
  EXPECT_TRUE(f.FullFQDN.empty() && f.Elements.empty());
}

TEST(NameResolutionAnswer, KindsTextsAndKeys) {
  tNameResolutionAnswer n;
  // The key is the answer kind as a number, a colon and the answer text. The kinds are 0 for
  // unknown with empty text, 1 for an IP address, 2 for a name and 3 for free text.
  EXPECT_EQ(n.AnswerType, nraUnknown);
  EXPECT_EQ(n.DictionaryKey(), "0:");
  n.initialize(V4("192.0.2.9"));
  EXPECT_EQ(n.DictionaryKey(), "1:192.0.2.9");
  // Each initialize replaces the previous answer, and the IPv6 address is stored as an IP address.
  n.initialize(V6("2001:db8::9"));
  EXPECT_EQ(n.asString(), "2001:db8::9");
  n.initialize(IP("10.9.8.7"));
  EXPECT_EQ(n.AnswerType, nraIPAddress);
  EXPECT_EQ(n.asString(), "10.9.8.7");
  tFQDN f;
  f.setFQDN("mail.example.org");
  n.initialize(f);
  EXPECT_EQ(n.DictionaryKey(), "2:mail.example.org");
  // Setting a name clears the IP address.
  EXPECT_TRUE(n.IPAddress.isUndefined());
  n.initialize(std::string_view("v=spf1 -all"));
  EXPECT_EQ(n.DictionaryKey(), "3:v=spf1 -all");
  // Setting free text clears the name.
  EXPECT_EQ(n.FQDN.ElementCount, 0);
}

// =============================================================================================
// Sockets and socket pairs

namespace {

tIPSocket Sock(const char *text, std::uint16_t vlan = 0) {
  tIPSocket s;
  // initialize resets the VLAN, so the VLAN is set afterwards.
  s.initialize(text);
  s.VLANID = vlan;
  return s;
}

tIPSocketPair SPair(const char *src, const char *dst) {
  tIPSocketPair p;
  p.Source = Sock(src);
  p.Destination = Sock(dst);
  return p;
}

} // namespace

TEST(Sockets, FamilySocketTextsAndReaders) {
  tIPv4Socket s4;
  s4.VLANID = 9;
  // Reading text resets the VLAN to 0 and sets the mask to 32.
  s4.initialize("10.0.0.1:80");
  EXPECT_EQ(s4.ValueAsString(), "10.0.0.1:80");
  EXPECT_EQ(s4.VLANID, 0);
  EXPECT_EQ(s4.IPAddress.MaskBitCount, 32);
  s4.initialize("192.168.1.1");
  // A text without a port gives port 0.
  EXPECT_EQ(s4.ValueAsString(), "192.168.1.1:0");
  s4.initialize("bogus:77");
  EXPECT_EQ(s4.ValueAsString(), "0.0.0.0:77");
  EXPECT_FALSE(s4.isUndefined());
  s4.initialize();
  EXPECT_TRUE(s4.isUndefined());

  tIPv6Socket s6;
  // IPv6 sockets are read as [address]:port.
  s6.initialize("[2001:db8::1]:443");
  EXPECT_EQ(s6.ValueAsString(), "[2001:db8::1]:443");
  EXPECT_EQ(s6.getExpandedValue(true), "[2001:db8:0:0:0:0:0:1]:443");
  EXPECT_EQ(s6.IPAddress.MaskBitCount, 64);
  s6.initialize("fe80::5"); // a bare address keeps the port
  EXPECT_EQ(s6.ValueAsString(), "[fe80::5]:443");
  // Nine colon-separated groups are also accepted, with the last group read as the port.
  s6.initialize("1:2:3:4:5:6:7:8:9");
  EXPECT_EQ(s6.ValueAsString(), "[1:2:3:4:5:6:7:8]:9");
  // The rejected texts are: empty, no port, port 0, port above 65535, a non-numeric last group, an
  // IPv4 text, and an invalid address in brackets. Each throws the same Exception.
  for (const char *bad : {"", "[::1]", "[::1]:0", "[::1]:65536", "1:2:3:4:5:6:7:8:x", "10.0.0.1:80", "[zz::1]:80"})
    EXPECT_EQ(ThrownMessage([&] { s6.initialize(bad); }), "Exception: Cannot initialize IPv6 Socket (tIPv6Socket.initialize)")
        << bad;
  s6.initialize();
  EXPECT_TRUE(s6.isUndefined());
}

TEST(Sockets, IPSocketReaderAcceptsOnlyWellFormedTexts) {
  struct Case {
    const char *text;
    std::uint8_t version; // 0: rejected, the socket is reset
    const char *shown;
  };
  const Case cases[] = {
      {"10.0.0.1:80", 4, "10.0.0.1:80"},
      {"255.255.255.255:65535", 4, "255.255.255.255:65535"},
      {"[2001:db8::1]:80", 6, "2001:db8::1:80"},
      {"[::]:1", 6, ":::1"},
      {"[fe80::]:8080", 6, "fe80:::8080"},
      {"10.0.0.1:0", 0, "0.0.0.0:0"},
      {"10.0.0.1:65536", 0, "0.0.0.0:0"},
      {"10.0.0.1:+80", 0, "0.0.0.0:0"},
      {"10.0.0.1", 0, "0.0.0.0:0"},
      {"10.0.0.01:80", 0, "0.0.0.0:0"},
      {"2001:db8::1:80", 0, "0.0.0.0:0"},
      {"[2001:db8::1]80", 0, "0.0.0.0:0"},
      {"[2001:db8::1]:", 0, "0.0.0.0:0"},
      {"", 0, "0.0.0.0:0"},
  };
  for (const auto &c : cases) {
    tIPSocket s;
    s.initialize(V4("9.9.9.9"), 99, 5);
    s.initialize(std::string_view(c.text));
    EXPECT_EQ(s.IPAddress.IPVersion, c.version) << c.text;
    EXPECT_EQ(s.ValueAsString(), c.shown) << c.text;
    EXPECT_EQ(s.DictionaryKey(), c.shown) << c.text;
    EXPECT_EQ(s.VLANID, 0) << c.text;
    EXPECT_EQ(s.isUndefined(), c.version == 0) << c.text;
  }
}

TEST(Sockets, IPSocketInitialisersAndFamilyViews) {
  tIPv4Socket f4;
  f4.initialize("10.1.1.1:22");
  f4.VLANID = 12;
  tIPSocket s;
  // Initialising from a family socket keeps that socket's VLAN.
  s.initialize(f4);
  EXPECT_EQ(s.IPAddress.IPVersion, 4);
  EXPECT_EQ(s.VLANID, 12);
  // getIPv4Socket gives back the family socket together with its VLAN.
  EXPECT_EQ(s.getIPv4Socket(), f4);

  tIPv6Socket f6;
  f6.initialize("[fe80::1]:22");
  f6.VLANID = 3;
  s.initialize(f6);
  EXPECT_EQ(s.IPAddress.IPVersion, 6);
  // Switching to IPv6 clears the IPv4 member.
  EXPECT_TRUE(s.IPAddress.IPv4Address.isUndefined());
  EXPECT_EQ(s.getIPv6Socket(), f6);

  s.initialize(IP("10.2.2.2"), 443, 7);
  EXPECT_EQ(s.ValueAsString(), "10.2.2.2:443");
  EXPECT_EQ(s.VLANID, 7);
  // The VLAN argument defaults to 0.
  s.initialize(V6("::1"), 8080);
  EXPECT_EQ(s.ValueAsString(), "::1:8080");
  EXPECT_EQ(s.VLANID, 0);
}

TEST(Sockets, Comparisons) {
  // Only the VLAN differs: different, and the smaller VLAN orders first.
  const auto a = Sock("10.0.0.1:80", 1), b = Sock("10.0.0.1:80", 2);
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a < b && a <= b && b > a && b >= a);
  // A smaller VLAN wins over a larger address.
  EXPECT_TRUE(Sock("10.0.0.9:80", 1) < Sock("10.0.0.1:80", 2));
  // Equal addresses go by port, different addresses by address (the port does not count then).
  EXPECT_TRUE(Sock("10.0.0.1:80") < Sock("10.0.0.1:81"));
  EXPECT_TRUE(Sock("10.0.0.1:9999") < Sock("10.0.0.2:1"));
  EXPECT_FALSE(Sock("10.0.0.2:1") <= Sock("10.0.0.1:9999"));
  EXPECT_TRUE(Sock("10.0.0.1:80") == Sock("10.0.0.1:80"));
  EXPECT_TRUE(Sock("[::1]:80") > Sock("10.0.0.1:80")); // IPv6 after IPv4

  tIPv4Socket x, y;
  x.initialize("10.0.0.1:80");
  y.initialize("10.0.0.1:80");
  y.IPAddress.MaskBitCount = 24; // the address = includes the mask
  EXPECT_FALSE(x == y);
  tIPv6Socket p, q;
  p.initialize("[2001:db8::1]:80");
  q.initialize("[2001:db8::2]:1");
  // IPv6 family sockets also order by address first.
  EXPECT_TRUE(p < q && q > p && p != q);
}

TEST(SocketPairs, BothDirectionsShareKeyAndEquality) {
  const auto fwd = V4Pair("10.0.0.2:80", "10.0.0.1:1234"), rev = V4Pair("10.0.0.1:1234", "10.0.0.2:80");
  // The key puts the smaller socket first, so both directions give the same key.
  EXPECT_EQ(fwd.DictionaryKey(), "10.0.0.1:1234-10.0.0.2:80");
  EXPECT_EQ(rev.DictionaryKey(), "10.0.0.1:1234-10.0.0.2:80");
  EXPECT_TRUE(fwd == rev);
  // ValueAsString keeps the stored order, and false adds spaces around the dash.
  EXPECT_EQ(fwd.ValueAsString(false), "10.0.0.2:80 - 10.0.0.1:1234");
  EXPECT_EQ(fwd.ValueAsString(true), "10.0.0.2:80-10.0.0.1:1234");
  auto n = fwd;
  n.normalize();
  EXPECT_EQ(n.Source.ValueAsString(), "10.0.0.1:1234");
  n.swap();
  EXPECT_EQ(n.Source.ValueAsString(), "10.0.0.2:80");
  // IPAddressPair drops the ports and keeps the order.
  EXPECT_EQ(fwd.IPAddressPair().ValueAsString(true), "10.0.0.2-10.0.0.1");

  const auto v6 = V6Pair("[fe80::2]:1234", "[2001:db8::1]:80");
  // The IPv6 key uses the expanded address with its colons removed, followed by the port after the
  // bracket. So 2001:db8:0:0:0:0:0:1 becomes 2001db8000001.
  EXPECT_EQ(v6.DictionaryKey(), "[2001db8000001]80-[fe800000002]1234");
  EXPECT_EQ(V6Pair("[2001:db8::1]:80", "[fe80::2]:1234").DictionaryKey(), v6.DictionaryKey());
  EXPECT_EQ(v6.ValueAsString(false), "[fe80::2]:1234 - [2001:db8::1]:80");
  EXPECT_EQ(v6.getExpandedValue(true), "[fe80:0:0:0:0:0:0:2]:1234-[2001:db8:0:0:0:0:0:1]:80");
  EXPECT_EQ(v6.IPAddressPair().DictionaryKey(), "2001:db8:0:0:0:0:0:1-fe80:0:0:0:0:0:0:2");
  // A default pair is undefined.
  EXPECT_TRUE(tIPv6SocketPair{}.isUndefined());
  EXPECT_FALSE(v6.isUndefined());
}

TEST(SocketPairs, OrderingComparesDestinationFirst) {
  const auto a = V4Pair("10.0.0.9:1", "10.0.0.1:80"), b = V4Pair("10.0.0.1:1", "10.0.0.2:80");
  EXPECT_TRUE(a < b); // Destinations differ and decide, although a's Source is larger
  EXPECT_TRUE(b > a && a <= b && b >= a);
  const auto c = V4Pair("10.0.0.1:1", "10.0.0.1:80"), d = V4Pair("10.0.0.1:2", "10.0.0.1:80");
  EXPECT_TRUE(c < d && d > c); // equal Destinations: the Sources decide
  EXPECT_FALSE(d <= c);
}

TEST(IPSocketPair, ReadsPairTextsAndRejectsOthers) {
  tIPSocketPair p;
  // The text holds two sockets joined by "=".
  p.initialize(std::string_view("10.0.0.1:1234=10.0.0.2:80"));
  EXPECT_EQ(p.toCSV(";"), "10.0.0.1;1234;10.0.0.2;80");
  p.initialize(std::string_view("[2001:db8::1]:80=[fe80::2]:1234"));
  EXPECT_EQ(p.toCSV(";"), "2001:db8::1;80;fe80::2;1234");

  // The refused texts are: a single socket, mixed versions, three sockets, a member without a
  // port, empty members and empty text.
  for (const char *bad : {"10.0.0.1:1234", "10.0.0.1:1234=[::1]:80", "10.0.0.1:1234=10.0.0.2:80=10.0.0.3:1",
                          "10.0.0.1:1234=10.0.0.2", "=", ""}) {
    const auto msg = ThrownMessage([&] { p.initialize(std::string_view(bad)); });
    // The message starts with the class, the quoted text and the method, followed by a source tag
    // whose line number is not compared.
    EXPECT_EQ(msg.rfind(std::string("EAssertionFailed: Not a valid socket pair: \"") + bad +
                            "\" (tIPSocketPair.initialize) (base/definition_ip_addresses, line ",
                        0),
              0u)
        << msg;
  }
  EXPECT_EQ(p.toCSV(";"), "2001:db8::1;80;fe80::2;1234"); // a refused text changes nothing
}

TEST(IPSocketPair, KeysAndVersionZero) {
  const auto a = SPair("10.0.0.2:80", "10.0.0.1:1234"), b = SPair("10.0.0.1:1234", "10.0.0.2:80");
  EXPECT_EQ(a.ValueAsString(false), "10.0.0.1:1234-10.0.0.2:80"); // the family pair's key
  EXPECT_EQ(a.DictionaryKey(), "10.0.0.1:1234-10.0.0.2:80");
  EXPECT_EQ(b.DictionaryKey(), a.DictionaryKey());
  EXPECT_TRUE(a == b);
  const auto c = SPair("[fe80::2]:1234", "[2001:db8::1]:80");
  // This key uses the same colon-free form as the IPv6 family pair.
  EXPECT_EQ(c.DictionaryKey(), "[2001db8000001]80-[fe800000002]1234");

  const tIPSocketPair undefinedPair;
  EXPECT_TRUE(undefinedPair.isUndefined());
  // Unary + turns each capture-less lambda into a function pointer, so the braced list has a
  // single element type.
  for (auto f : {+[](const tIPSocketPair &p) { (void)p.ValueAsString(true); },
                 +[](const tIPSocketPair &p) { (void)p.DictionaryKey(); },
                 +[](const tIPSocketPair &p) { (void)p.BinaryKey(); }}) {
    const auto msg = ThrownMessage([&] { f(undefinedPair); });
    // All three calls report the same method name in their message.
    EXPECT_EQ(msg.rfind("EAssertionFailed: Invalid socket IP version 0 (tIPSocketPair.ValueAsString) "
                        "(base/definition_ip_addresses, line ",
                        0),
              0u)
        << msg;
  }
}

TEST(IPSocketPair, MixedEqualityComparesAddressesOnly) {
  const auto p = SPair("10.0.0.1:1234", "10.0.0.2:80");
  EXPECT_TRUE(p == V4Pair("10.0.0.1:5", "10.0.0.2:6"));  // other ports
  EXPECT_TRUE(p == V4Pair("10.0.0.2:80", "10.0.0.1:1234")); // other direction
  auto vlan = V4Pair("10.0.0.1:1234", "10.0.0.2:80");
  vlan.Source.VLANID = vlan.Destination.VLANID = 100;
  // VLANs do not count when comparing with a family pair.
  EXPECT_TRUE(p == vlan);
  EXPECT_TRUE(p != V4Pair("10.0.0.1:1234", "10.0.0.3:80"));
  EXPECT_FALSE(p == tIPv6SocketPair{}); // a pair of the other version never matches
  EXPECT_FALSE(tIPSocketPair{} == tIPv4SocketPair{});

  const auto q = SPair("[2001:db8::1]:80", "[fe80::2]:1234");
  EXPECT_TRUE(q == V6Pair("[fe80::2]:1", "[2001:db8::1]:2"));
  EXPECT_FALSE(q == V6Pair("[fe80::3]:1234", "[2001:db8::1]:80"));

  // The full = compares ports and VLANs, in either direction.
  EXPECT_FALSE(p == SPair("10.0.0.1:1235", "10.0.0.2:80"));
  auto other = p;
  other.Source.VLANID = 1;
  // Only the Source VLAN differs, and that alone is enough to break equality.
  EXPECT_FALSE(p == other);
  EXPECT_TRUE(p == SPair("10.0.0.2:80", "10.0.0.1:1234"));
  // A tIPSocketPair built from a family pair keeps the given order and equals p.
  const auto fromFamily = [] {
    tIPSocketPair r;
    r.initialize(V4Pair("10.0.0.1:1234", "10.0.0.2:80"));
    return r;
  }();
  EXPECT_TRUE(fromFamily == p);
  EXPECT_EQ(fromFamily.IPAddressPair().ValueAsString(true), "10.0.0.1-10.0.0.2");
}

TEST(IPSocketPair, CSVColumnsAndFilters) {
  struct Case {
    const char *src, *dst;
    const char *csvSemicolon, *csvComma, *display, *capture;
  };
  // Each column keeps the stored order, and IPv6 addresses appear without brackets. The display
  // filter uses ipv6.addr instead of ip.addr, while the capture filter uses the same words for
  // both versions.
  const Case cases[] = {
      {"10.0.0.1:1234", "10.0.0.2:80", "10.0.0.1;1234;10.0.0.2;80", "10.0.0.1,1234,10.0.0.2,80",
       "ip.addr==10.0.0.1 and ip.addr==10.0.0.2 and tcp.port==1234 and tcp.port==80",
       "host 10.0.0.1 and 10.0.0.2 and tcp port 1234 and 80"},
      // The filters keep the pair's order: Source first.
      {"10.0.0.2:80", "10.0.0.1:1234", "10.0.0.2;80;10.0.0.1;1234", "10.0.0.2,80,10.0.0.1,1234",
       "ip.addr==10.0.0.2 and ip.addr==10.0.0.1 and tcp.port==80 and tcp.port==1234",
       "host 10.0.0.2 and 10.0.0.1 and tcp port 80 and 1234"},
      {"[2001:db8::1]:80", "[fe80::2]:1234", "2001:db8::1;80;fe80::2;1234", "2001:db8::1,80,fe80::2,1234",
       "ipv6.addr==2001:db8::1 and ipv6.addr==fe80::2 and tcp.port==80 and tcp.port==1234",
       "host 2001:db8::1 and fe80::2 and tcp port 80 and 1234"},
      {"[::ffff:c000:201]:65535", "[::]:1", "::ffff:c000:201;65535;::;1", "::ffff:c000:201,65535,::,1",
       "ipv6.addr==::ffff:c000:201 and ipv6.addr==:: and tcp.port==65535 and tcp.port==1",
       "host ::ffff:c000:201 and :: and tcp port 65535 and 1"},
      // Octets of one, two and three digits; the longest IPv4 texts.
      {"255.0.10.100:7", "1.22.200.9:65535", "255.0.10.100;7;1.22.200.9;65535", "255.0.10.100,7,1.22.200.9,65535",
       "ip.addr==255.0.10.100 and ip.addr==1.22.200.9 and tcp.port==7 and tcp.port==65535",
       "host 255.0.10.100 and 1.22.200.9 and tcp port 7 and 65535"},
      {"255.255.255.255:65535", "255.255.255.254:65534", "255.255.255.255;65535;255.255.255.254;65534",
       "255.255.255.255,65535,255.255.255.254,65534",
       "ip.addr==255.255.255.255 and ip.addr==255.255.255.254 and tcp.port==65535 and tcp.port==65534",
       "host 255.255.255.255 and 255.255.255.254 and tcp port 65535 and 65534"},
  };
  for (const auto &c : cases) {
    const auto p = SPair(c.src, c.dst);
    EXPECT_EQ(p.toCSV(";"), c.csvSemicolon);
    EXPECT_EQ(p.toCSV(","), c.csvComma);
    // Separators of any length.
    std::string spaced;
    // Builds the expected text by replacing each ";" with the four-character separator.
    for (const char ch : std::string(c.csvSemicolon)) spaced += ch == ';' ? std::string(" -> ") : std::string(1, ch);
    EXPECT_EQ(p.toCSV(" -> "), spaced);
    // A twelve-character separator checks that nothing assumes a short separator.
    EXPECT_EQ(p.toCSV(std::string(12, '#')), [&] {
      std::string t;
      for (const char ch : std::string(c.csvSemicolon)) t += ch == ';' ? std::string(12, '#') : std::string(1, ch);
      return t;
    }());
    EXPECT_EQ(p.toFilter(true), c.display);
    EXPECT_EQ(p.toFilter(false), c.capture);
  }
}

namespace {

// A pcap file (Ethernet) with one TCP SYN per socket pair; the frame number (from 1) is also the
// segment's sequence number.
void WriteTCPCapture(const std::filesystem::path &file, const std::vector<tIPSocketPair> &segments) {
  // The whole file is built in a string and written out at the end.
  std::string out;
  // u8 appends one byte. be16 writes network order for packet fields, and le32 writes
  // little-endian for the file and record headers.
  auto u8 = [&](unsigned v) { out.push_back(static_cast<char>(v & 0xFF)); };
  auto be16 = [&](unsigned v) { u8(v >> 8), u8(v); };
  auto le32 = [&](std::uint32_t v) { u8(v), u8(v >> 8), u8(v >> 16), u8(v >> 24); };
  le32(0xA1B2C3D4);
  be16(0x0200), be16(0x0400); // version 2.4, little endian
  // Writes the time zone, accuracy, snapshot length 65535 and the link type.
  le32(0), le32(0), le32(65535), le32(1);
  std::uint32_t number = 0;
  for (const auto &p : segments) {
    ++number;
    const bool v6 = p.Source.IPAddress.IPVersion == 6;
    // The frame length is a 14-byte Ethernet header, a 40-byte IPv6 or 20-byte IPv4 header, and a
    // 20-byte TCP header without options.
    const std::uint32_t size = 14 + (v6 ? 40 : 20) + 20;
    // The record header holds the same fixed seconds, 0 microseconds, and captured and original
    // lengths both equal to size.
    le32(1700000000), le32(0), le32(size), le32(size);
    // The destination MAC is 00:00:00:00:00:06 and the source MAC is 00:00:00:00:00:0c; every byte
    // but the last is zero.
    for (int i = 0; i < 12; ++i) u8(i == 5 || i == 11 ? 1 + i : 0);
    // Writes the EtherType for IPv6 or IPv4.
    be16(v6 ? 0x86DD : 0x0800);
    if (v6) {
      // The IPv6 header has version 6, payload length 20, next header 6 (TCP) and hop limit 64,
      // followed by the two addresses.
      be16(0x6000), be16(0), be16(20), u8(6), u8(64);
      for (const auto *a : {&p.Source.IPAddress, &p.Destination.IPAddress})
        for (auto b : a->IPv6Address.ValueAsByteStruct()) u8(b);
    } else {
      // The IPv4 header has version 4 with a five-word header, total length 40, TTL 64 and
      // protocol 6 (TCP), followed by the two addresses.
      be16(0x4500), be16(40), be16(0), be16(0), u8(64), u8(6), be16(0);
      for (const auto *a : {&p.Source.IPAddress, &p.Destination.IPAddress})
        for (auto b : a->IPv4Address.ValueAsByteArray()) u8(b);
    }
    be16(p.Source.Port), be16(p.Destination.Port);
    // The sequence number is the frame number, written as two 16-bit halves, and the
    // acknowledgement number is 0.
    be16(number >> 16), be16(number & 0xFFFF), le32(0);
    // 0x5002 gives a five-word header with the SYN flag set, and the window is 8192.
    be16(0x5002), be16(8192), be16(0), be16(0); // SYN
  }
  std::ofstream(file, std::ios::binary) << out;
}

// Runs a shell command and returns its standard output, or an empty string if the command could
// not be started.
std::string RunCommand(const std::string &command) {
  std::string result;
  if (FILE *f = popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) result += buf;
    pclose(f);
  }
  return result;
}

} // namespace

// The filter columns are meant to be pasted into Wireshark and tcpdump: check that each one
// selects exactly the segments of its connection, in both directions.
TEST(IPSocketPair, FiltersSelectTheConnectionInCaptureTools) {
  // The command prints "yes" only if both tools are found.
  if (RunCommand("command -v tshark >/dev/null && command -v tcpdump >/dev/null && echo yes") != "yes\n")
    GTEST_SKIP() << "tshark or tcpdump not installed";
  // The process ID in the directory name keeps parallel runs apart.
  const auto dir = std::filesystem::path(::testing::TempDir()) / ("segscope_filters_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "pairs.pcap";
  // Frames 1 and 2 are the tested IPv4 connection in both directions, and frames 3 and 4 differ
  // from it in the client port or address. Frames 5 and 6 are the tested IPv6 connection, and
  // frames 7 and 8 differ in an address or a port.
  WriteTCPCapture(file, {SPair("10.0.0.1:1234", "10.0.0.2:80"), SPair("10.0.0.2:80", "10.0.0.1:1234"),
                         SPair("10.0.0.1:1235", "10.0.0.2:80"), SPair("10.0.0.3:1234", "10.0.0.2:80"),
                         SPair("[2001:db8::1]:80", "[fe80::2]:1234"), SPair("[fe80::2]:1234", "[2001:db8::1]:80"),
                         SPair("[2001:db8::1]:80", "[fe80::3]:1234"), SPair("[2001:db8::1]:81", "[fe80::2]:1234")});
  struct Case {
    tIPSocketPair pair;
    const char *frames;
  };
  const Case cases[] = {{SPair("10.0.0.1:1234", "10.0.0.2:80"), "1 2 "},
                        {SPair("[fe80::2]:1234", "[2001:db8::1]:80"), "5 6 "}};
  for (const auto &c : cases) {
    // tshark prints one frame number for each matching frame.
    std::string display = RunCommand("tshark -n -r '" + file.string() + "' -Y '" + c.pair.toFilter(true) +
                                     "' -T fields -e frame.number 2>/dev/null");
    // Newlines become spaces so the output matches the expected text with its trailing space.
    std::replace(display.begin(), display.end(), '\n', ' ');
    EXPECT_EQ(display, c.frames) << c.pair.toFilter(true);
    // -S makes tcpdump print absolute sequence numbers, which equal the frame numbers. The
    // pipeline keeps only those numbers.
    const std::string capture = RunCommand("tcpdump -n -S -r '" + file.string() + "' '" +
                                           c.pair.toFilter(false) + "' 2>/dev/null | grep -o 'seq [0-9]*' | awk '{printf \"%s \", $2}'");
    EXPECT_EQ(capture, c.frames) << c.pair.toFilter(false);
  }
  // The directory is removed only when the test reaches its end.
  std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------------------------
// Anchor

TEST(ConversationAnchor, KeyAndEquality) {
  tConversationAnchor a;
  // The key is "VLAN", VLANId, "Interface", InterfaceID and the MAC pair key, with no separators
  // between them.
  EXPECT_EQ(a.DictionaryKey(), "VLAN0Interface000:00:00:00:00:00-00:00:00:00:00:00");
  a.MACPairN.initialize("00:1A:2B:3C:4D:5F=00:1A:2B:3C:4D:5E");
  a.InterfaceID = 2;
  // The MAC pair key prints in lower case with the smaller address first.
  EXPECT_EQ(a.DictionaryKey(), "VLAN0Interface200:1a:2b:3c:4d:5e-00:1a:2b:3c:4d:5f");
  a.VLANId = -1;
  // VLANId is signed, so -1 appears as written.
  EXPECT_EQ(a.DictionaryKey().substr(0, 16), "VLAN-1Interface2");

  auto b = a;
  b.MACPairN.swap();
  EXPECT_TRUE(a == b); // MAC pairs in either direction
  // Swapped MAC pairs also share the binary key.
  EXPECT_EQ(a.BinaryKey(), b.BinaryKey());
  // The MAC pair's own VLAN is part of equality as well.
  b.MACPairN.VLANID = 5;
  EXPECT_TRUE(a != b);
  b = a;
  b.InterfaceID = 3;
  EXPECT_TRUE(a != b);
  b = a;
  b.VLANId = 0;
  EXPECT_TRUE(a != b);
  a.initialize();
  EXPECT_EQ(a, tConversationAnchor{});
}

// ---------------------------------------------------------------------------------------------
// Binary keys

namespace {

// Small pools so that many generated records share keys; masks, prefixes and VLANs vary where the
// key texts ignore them.
struct tKeyPools {
  // A fixed seed keeps the generated records the same on every run.
  std::mt19937 rng{12345};
  // Returns a uniform index from 0 to n - 1.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }

  tIPv4Address v4() {
    static const char *const texts[] = {"10.0.0.1", "10.0.0.2", "0.0.0.0"};
    // The same address is given mask 32 or 24.
    return V4(texts[pick(3)], pick(2) ? 32 : 24);
  }
  tIPv6Address v6() {
    static const char *const texts[] = {"::", "::1", "2001:db8::1", "fe80::2"};
    return V6(texts[pick(4)], pick(2) ? 64 : 48);
  }
  tIPAddress ip() {
    tIPAddress a;
    switch (pick(3)) {
    case 0: break; // version 0 prints and keys as 0.0.0.0
    case 1: a.initialize(v4()); break;
    default: a.initialize(v6()); break;
    }
    return a;
  }
  std::uint16_t port() { return std::array<std::uint16_t, 3>{0, 80, 1234}[pick(3)]; }
  std::uint16_t vlan() { return static_cast<std::uint16_t>(pick(2)); }
  tIPv4Socket s4() { return {vlan(), v4(), port()}; }
  tIPv6Socket s6() { return {vlan(), v6(), port()}; }
  tIPSocket s() {
    tIPSocket r;
    r.initialize(ip(), port(), vlan());
    return r;
  }
  // Swaps the pair in half of the cases, so both directions occur.
  template <typename P> P orient(P p) {
    if (pick(2)) p.swap();
    return p;
  }
};

} // namespace

TEST(BinaryKeys, AgreeWithKeyTexts) {
  tKeyPools g;
  // 250 records per kind are drawn from the small pools, so many of them share a key.
  const int n = 250;
  std::vector<tIPAddress> ips;
  std::vector<tIPAddressPair> ipPairs;
  std::vector<tIPSocket> sockets;
  std::vector<tIPv4SocketPair> pairs4;
  std::vector<tIPv6SocketPair> pairs6;
  std::vector<tIPSocketPair> pairs;
  std::vector<tConversationAnchor> anchors;
  const char *const macs[] = {"00:00:00:00:00:01", "00:00:00:00:00:02", "ff:00:00:00:00:00"};
  for (int i = 0; i < n; ++i) {
    ips.push_back(g.ip());
    // Each pair is oriented at random, so equal pairs appear in both directions.
    ipPairs.push_back(g.orient(tIPAddressPair{g.ip(), g.ip()}));
    sockets.push_back(g.s());
    pairs4.push_back(g.orient(tIPv4SocketPair{g.s4(), g.s4()}));
    pairs6.push_back(g.orient(tIPv6SocketPair{g.s6(), g.s6()}));
    tIPSocketPair p{g.s(), g.s()};
    // A version 0 member would be refused by both key forms (it orders first when normalising).
    if (p.Source.IPAddress.IPVersion != 0 && p.Destination.IPAddress.IPVersion != 0) pairs.push_back(g.orient(p));
    tConversationAnchor a;
    a.MACPairN.Source = MAC(macs[g.pick(3)]);
    a.MACPairN.Destination = MAC(macs[g.pick(3)]);
    a.MACPairN.VLANID = g.vlan();
    // Anchor VLANs include -1 to cover the signed field.
    a.VLANId = std::array<std::int32_t, 3>{0, -1, 5}[g.pick(3)];
    a.InterfaceID = static_cast<std::uint32_t>(g.pick(2));
    anchors.push_back(a);
  }
  // Generic lambdas let one pair of key functions serve every record type.
  auto text = [](const auto &r) { return r.DictionaryKey(); };
  auto bin = [](const auto &r) { return r.BinaryKey(); };
  // The same text-key and binary-key functions are checked for each record kind, and each result
  // must exceed 20.
  EXPECT_GT(CheckKeysAgree(ips, text, bin), 20);
  EXPECT_GT(CheckKeysAgree(ipPairs, text, bin), 20);
  EXPECT_GT(CheckKeysAgree(sockets, text, bin), 20);
  EXPECT_GT(CheckKeysAgree(pairs4, text, bin), 20);
  EXPECT_GT(CheckKeysAgree(pairs6, text, bin), 20);
  EXPECT_GT(CheckKeysAgree(pairs, text, bin), 20);
  EXPECT_GT(CheckKeysAgree(anchors, text, bin), 20);
}

TEST(BinaryKeys, BothDirectionsFindTheSameEntry) {
  // The binary keys serve directly as unordered_map keys.
  std::unordered_map<tIPSocketPairKey, int> byPair;
  std::unordered_map<tIPSocketKey, int> bySocket;
  const auto fwd = SPair("10.0.0.1:1234", "10.0.0.2:80"), rev = SPair("10.0.0.2:80", "10.0.0.1:1234");
  byPair[fwd.BinaryKey()] = 1;
  byPair[SPair("[2001:db8::1]:80", "[fe80::2]:1234").BinaryKey()] = 2;
  // The reversed pair finds the same entry.
  EXPECT_EQ(byPair.at(rev.BinaryKey()), 1);
  EXPECT_EQ(byPair.at(SPair("[fe80::2]:1234", "[2001:db8::1]:80").BinaryKey()), 2);
  // The family pair of a frame finds the same entry as the version-independent pair.
  EXPECT_EQ(byPair.at(V4Pair("10.0.0.2:80", "10.0.0.1:1234").BinaryKey()), 1);
  // A different port gives a different key.
  EXPECT_EQ(byPair.count(SPair("10.0.0.1:1234", "10.0.0.2:81").BinaryKey()), 0u);
  bySocket[Sock("10.0.0.1:80").BinaryKey()] = 3;
  EXPECT_EQ(bySocket.at(Sock("10.0.0.1:80", 7).BinaryKey()), 3); // the VLAN is not part of the key
  EXPECT_EQ(bySocket.count(Sock("[::a00:1]:80").BinaryKey()), 0u);
}

TEST(BinaryKeys, IPv6PairsWithTheSameColonFreeKeyTextStayApart) {
  // 1:23:: and 12:3:: lose their difference once the ":" are taken out of the key text.
  const auto a = V6Pair("[1:23::]:80", "[::1]:80"), b = V6Pair("[12:3::]:80", "[::1]:80");
  EXPECT_EQ(a.DictionaryKey(), b.DictionaryKey());
  // ::1 expands to 0:0:0:0:0:0:0:1, which gives 00000001. Both 1:23:0:0:0:0:0:0 and
  // 12:3:0:0:0:0:0:0 give 123000000.
  EXPECT_EQ(a.DictionaryKey(), "[00000001]80-[123000000]80");
  EXPECT_FALSE(a == b);
  // The binary key still tells the two pairs apart, as equality does.
  EXPECT_FALSE(a.BinaryKey() == b.BinaryKey());
}
