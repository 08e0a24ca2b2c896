/*
 * Tests t5Tuple and tTCPBaseTuple: the text keys DictionaryKey builds, how initialize sets the IP
 * version from the pair it is given, the order of the comparison operators, and whether BinaryKey
 * and tTCPBaseTupleLookup agree with the texts and hash alike. The random tests draw from small
 * pools with fixed seeds, so keys repeat and the equal-key branches are actually run. A connection
 * seen in either direction, with its MAC pair swapped, must give one key.
 */
#include "base/base_5tuple.h"

#include "base/key_agreement.h"
#include "base/socket_pairs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <unordered_map>

TEST(FiveTuple, KeysAndInitialisers) {
  t5Tuple t;
  EXPECT_TRUE(t.isUndefined());
  EXPECT_EQ(t.Layer4Protocol, l4Any);
  EXPECT_EQ(t.DictionaryKey(), "undefined");

  t.initialize(V4Pair("10.0.0.2:80", "10.0.0.1:1234"), l4TCP);
  EXPECT_EQ(t.IPVersion, 4);
  EXPECT_EQ(t.DictionaryKey(), "TCP10.0.0.1:1234-10.0.0.2:80");

  struct ProtoCase {
    std::uint8_t number;
    const char *prefix;
  };
  // Protocol numbers 6 and 17 give their own prefixes, 58 and 1 both give "ICMP[", and 47 falls
  // back to "Any["; the address part of the key is the same text in every case.
  for (auto c : {ProtoCase{6, "TCP["}, ProtoCase{17, "UDP["}, ProtoCase{58, "ICMP["}, ProtoCase{1, "ICMP["},
                 ProtoCase{47, "Any["}}) {
    t.initialize(V6Pair("[2001:db8::1]:80", "[fe80::2]:1234"), c.number);
    EXPECT_EQ(t.IPVersion, 6);
    EXPECT_TRUE(t.IPv4SocketPair.isUndefined());
    EXPECT_EQ(t.DictionaryKey(), std::string(c.prefix) + "2001db8000001]80-[fe800000002]1234") << int(c.number);
  }
  t.initialize(V4Pair("10.0.0.1:1", "10.0.0.2:2"), std::uint8_t{6});
  EXPECT_TRUE(t.IPv6SocketPair.isUndefined());
  EXPECT_EQ(t.Layer4Protocol, l4TCP);
  // Setting the protocol field directly, without initialize, still changes the key's prefix.
  t.Layer4Protocol = l4TCPUDP;
  EXPECT_EQ(t.DictionaryKey().substr(0, 8), "TCP/UDP1");

  // A tIPSocketPair holds either version, and initialize takes the version from whichever pair it
  // holds at the time.
  tIPSocketPair sp;
  sp.initialize(V6Pair("[::1]:5", "[::2]:6"));
  t.initialize(sp, l4UDP);
  EXPECT_EQ(t.IPVersion, 6);
  EXPECT_EQ(t.IPv6SocketPair, V6Pair("[::1]:5", "[::2]:6"));
  sp.initialize(V4Pair("1.1.1.1:5", "2.2.2.2:6"));
  t.initialize(sp, l4TCP);
  EXPECT_EQ(t.IPVersion, 4);
  EXPECT_EQ(t.DictionaryKey(), "TCP1.1.1.1:5-2.2.2.2:6");
  // With no arguments, initialize returns the tuple to the undefined state.
  t.initialize();
  EXPECT_EQ(t.DictionaryKey(), "undefined");
}

TEST(FiveTuple, Comparisons) {
  t5Tuple a, b;
  a.initialize(V4Pair("10.0.0.1:1234", "10.0.0.2:80"), l4TCP);
  b.initialize(V4Pair("10.0.0.2:80", "10.0.0.1:1234"), l4TCP);
  // Equality ignores direction: a and b hold the same sockets swapped.
  EXPECT_TRUE(a == b); // pair = in either direction
  b.Layer4Protocol = l4UDP;
  EXPECT_TRUE(a != b && a < b && b > a); // protocol before the pair
  t5Tuple v6;
  v6.initialize(V6Pair("[::1]:1", "[::1]:2"), l4Any);
  // IPv4 tuples order before IPv6 ones, whatever their protocol or ports.
  EXPECT_TRUE(v6 > a && a < v6 && a <= v6); // version first
  t5Tuple c = a;
  c.IPv4SocketPair.Destination.Port = 81;
  EXPECT_TRUE(a < c && c >= a && !(c <= a));
  // Undefined tuples: never greater, never smaller.
  t5Tuple u1, u2;
  // u2 is changed but never initialised, so it stays undefined.
  u2.Layer4Protocol = l4Any;
  u2.IPv4SocketPair.Source.Port = 5;
  EXPECT_FALSE(u1 < u2 || u1 > u2 || u2 > u1);
  // The checks pass only if <= and >= are true while == is false for two undefined tuples.
  EXPECT_TRUE(u1 <= u2 && u1 >= u2);
  EXPECT_FALSE(u1 == u2);
}

TEST(TCPBaseTuple, Key) {
  tConversationAnchor anchor;
  anchor.MACPairN.initialize("00:1a:2b:3c:4d:5e=00:1a:2b:3c:4d:5f");
  anchor.InterfaceID = 2;
  t5Tuple t;
  t.initialize(V4Pair("10.0.0.1:1234", "10.0.0.2:80"), l4TCP);
  tTCPBaseTuple b;
  b.initialize(anchor, t);
  // The key text is the anchor's VLAN and interface, then its MAC pair with "-" in place of the
  // "=" it was parsed from, then the tuple's key.
  EXPECT_EQ(b.DictionaryKey(), "VLAN0Interface200:1a:2b:3c:4d:5e-00:1a:2b:3c:4d:5f-TCP10.0.0.1:1234-10.0.0.2:80");
  // Passing only a tuple gives the anchor its default value.
  b.initialize(t);
  EXPECT_EQ(b.Anchor, tConversationAnchor{});
  EXPECT_EQ(b.Tuple, t);
  b.initialize();
  EXPECT_EQ(b.DictionaryKey(), "VLAN0Interface000:00:00:00:00:00-00:00:00:00:00:00-undefined");
}

TEST(TupleKeys, BinaryKeysAgreeWithKeyTexts) {
  // Fixed seed: 250 tuples built from three choices at each step repeat often, so CheckKeysAgree
  // sees many equal pairs.
  std::mt19937 rng(777);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const char *const v4[] = {"10.0.0.1:80", "10.0.0.2:1234", "10.0.0.1:1234"};
  const char *const v6[] = {"[2001:db8::1]:80", "[fe80::2]:1234", "[::]:80"};
  const char *const macs[] = {"00:00:00:00:00:01=00:00:00:00:00:02", "00:00:00:00:00:02=00:00:00:00:00:01",
                              "00:00:00:00:00:01=00:00:00:00:00:03"};
  const tLayer4Protocol protocols[] = {l4TCP, l4UDP, l4Any};
  std::vector<t5Tuple> tuples;
  std::vector<tTCPBaseTuple> bases;
  for (int i = 0; i < 250; ++i) {
    t5Tuple t;
    switch (pick(3)) {
    // Whatever text these tuples give, their binary keys must match exactly where their texts do.
    case 0: // undefined, whatever else it holds
      t.Layer4Protocol = protocols[pick(3)];
      break;
    case 1: {
      auto p = V4Pair(v4[pick(3)], v4[pick(3)]);
      // The VLAN is set on the source socket alone, so the binary key must treat it exactly as the
      // text key does.
      p.Source.VLANID = static_cast<std::uint16_t>(pick(2));
      t.initialize(p, protocols[pick(3)]);
      break;
    }
    default: t.initialize(V6Pair(v6[pick(3)], v6[pick(3)]), protocols[pick(3)]); break;
    }
    tuples.push_back(t);
    tTCPBaseTuple b;
    tConversationAnchor a;
    a.MACPairN.initialize(macs[pick(3)]);
    a.VLANId = static_cast<std::int32_t>(pick(2));
    a.InterfaceID = static_cast<std::uint32_t>(pick(2));
    b.initialize(a, t);
    bases.push_back(b);
  }
  auto text = [](const auto &r) { return r.DictionaryKey(); };
  auto bin = [](const auto &r) { return r.BinaryKey(); };
  // CheckKeysAgree counts each ordered pair of distinct positions, so a shared key counts twice;
  // more than 20 shows that equal keys were met.
  EXPECT_GT(CheckKeysAgree(tuples, text, bin), 20);
  EXPECT_GT(CheckKeysAgree(bases, text, bin), 20);
}

// The lookup of an anchor and tuple holds their key as BinaryKey gives it, however its pair is
// made (VLANs and masks of the two sockets alike or not, IPv4, IPv6, undefined), and equal keys
// hash alike: in both directions, with the MAC pair either way round.
TEST(TupleKeys, LookupHoldsTheBinaryKeyAndHashesByIt) {
  std::mt19937 rng(99);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const char *const v4[] = {"10.0.0.1:80", "10.0.0.2:1234", "10.0.0.1:1234", "192.168.7.9:80"};
  const char *const v6[] = {"[2001:db8::1]:80", "[fe80::2]:1234"};
  const char *const macs[] = {"00:00:00:00:00:01=00:00:00:00:00:02", "00:00:00:00:00:02=00:00:00:00:00:01",
                              "00:00:5e:00:00:01=00:00:00:00:00:03"};
  std::unordered_map<tTCPBaseTupleKey, std::uint32_t> hashes;
  for (int i = 0; i < 400; ++i) {
    t5Tuple t;
    switch (pick(4)) {
    case 0: t.Layer4Protocol = l4TCP; break;
    case 1: t.initialize(V6Pair(v6[pick(2)], v6[pick(2)]), l4TCP); break;
    default: {
      auto p = V4Pair(v4[pick(4)], v4[pick(4)]);
      // A VLAN on one socket or a mask on the other makes the two sockets of the pair differ in
      // ways beyond address and port.
      if (pick(4) == 0) p.Source.VLANID = 1;
      if (pick(4) == 0) p.Destination.IPAddress.MaskBitCount = 24;
      // 200 is a raw protocol value, used beside l4TCP.
      t.initialize(p, pick(2) ? l4TCP : static_cast<tLayer4Protocol>(200));
      break;
    }
    }
    tConversationAnchor a;
    a.MACPairN.initialize(macs[pick(3)]);
    a.VLANId = static_cast<std::int32_t>(pick(2));
    a.InterfaceID = static_cast<std::uint32_t>(pick(3));
    const tTCPBaseTupleLookup lookup = tTCPBaseTupleLookup::Of(a, t);
    const tTCPBaseTupleKey expected{a.BinaryKey(), t.BinaryKey()};
    // memcmp compares every byte of the key, padding included, so Of must fill the key byte for
    // byte as the aggregate built from the two BinaryKey results.
    ASSERT_EQ(std::memcmp(&lookup.Key, &expected, sizeof expected), 0) << a.DictionaryKey() << ' ' << t.DictionaryKey();
    // try_emplace keeps the first hash seen for a key, so any later equal key must bring the same
    // hash.
    const auto [it, added] = hashes.try_emplace(lookup.Key, lookup.Hash);
    EXPECT_EQ(it->second, lookup.Hash) << a.DictionaryKey() << ' ' << t.DictionaryKey();
  }
  // 400 draws give fewer than 300 distinct keys.
  EXPECT_LT(hashes.size(), 300u); // keys repeated, so equal keys were compared
}

TEST(TupleKeys, BothDirectionsFindTheSameConnection) {
  std::unordered_map<tTCPBaseTupleKey, int> anchored;
  std::unordered_map<t5TupleKey, int> byTuple;
  tConversationAnchor a;
  a.MACPairN.initialize("00:00:00:00:00:01=00:00:00:00:00:02");
  a.InterfaceID = 1;
  t5Tuple fwd, rev;
  fwd.initialize(V4Pair("10.0.0.1:1234", "10.0.0.2:80"), l4TCP);
  rev.initialize(V4Pair("10.0.0.2:80", "10.0.0.1:1234"), l4TCP);
  tTCPBaseTuple bf, br;
  bf.initialize(a, fwd);
  // The reverse direction sees the MAC pair the other way round, so it is swapped before br is
  // built.
  a.MACPairN.swap();
  br.initialize(a, rev);
  anchored[bf.BinaryKey()] = 1;
  byTuple[fwd.BinaryKey()] = 1;
  EXPECT_EQ(anchored.at(br.BinaryKey()), 1);
  EXPECT_EQ(byTuple.at(rev.BinaryKey()), 1);
  // Another interface is another anchor, but the same 5-tuple.
  br.Anchor.InterfaceID = 2;
  EXPECT_EQ(anchored.count(br.BinaryKey()), 0u);
  EXPECT_EQ(byTuple.count(br.Tuple.BinaryKey()), 1u);
  // Another protocol or IP version is another tuple.
  rev.Layer4Protocol = l4UDP;
  EXPECT_EQ(byTuple.count(rev.BinaryKey()), 0u);
}
