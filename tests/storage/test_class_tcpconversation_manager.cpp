#include "storage/class_tcpconversation_manager.h"

#include "base/base_exceptions.h"
#include "base/socket_pairs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

const char *const kMACs = "00:1a:2b:3c:4d:5e=00:1a:2b:3c:4d:5f";

t5Tuple Tcp4(const char *Source, const char *Destination, std::uint16_t SocketVLAN = 0) {
  tIPv4SocketPair p = V4Pair(Source, Destination);
  p.Source.VLANID = p.Destination.VLANID = SocketVLAN;
  t5Tuple t;
  t.initialize(p, l4TCP);
  return t;
}

t5Tuple Tcp6(const char *Source, const char *Destination) {
  t5Tuple t;
  t.initialize(V6Pair(Source, Destination), l4TCP);
  return t;
}

tConversationAnchor Anchor(std::int32_t VLAN = 0, std::uint32_t Interface = 0,
                           const char *MACs = kMACs) {
  tConversationAnchor a;
  a.MACPairN.initialize(MACs);
  a.VLANId = VLAN;
  a.InterfaceID = Interface;
  return a;
}

tConversationAnchor Reversed(const tConversationAnchor &a) {
  tConversationAnchor r = a;
  r.MACPairN.swap();
  return r;
}

t5Tuple Reversed(const t5Tuple &t) {
  t5Tuple r = t;
  r.IPv4SocketPair.swap();
  r.IPv6SocketPair.swap();
  return r;
}

// A state record as the analysis leaves it after a client's SYN with ISN and window size Window.
tTCPBasicConversationState AfterSYN(std::uint32_t ISN, std::uint16_t Window) {
  tTCPBasicConversationState s;
  s.initialize();
  s.InitialSequenceNo = tTCPSequence(ISN);
  s.LastSeenClientSeq = tTCPSequence(ISN);
  s.NextExpectedClientSeq = tTCPSequence(ISN) + 1;
  s.ClientWindow.UpdateWindow(tTCPSequence(ISN), Window);
  s.ClientPackets = 1;
  return s;
}

// A state whose client range is [ClientISN, ClientLast + ServerWindow] and whose server range is
// [ServerISN, ServerLast + ClientWindow].
tTCPBasicConversationState Ranges(std::uint32_t ClientISN, std::uint32_t ClientLast,
                                  std::uint16_t ServerWindow, std::uint32_t ServerISN,
                                  std::uint32_t ServerLast, std::uint16_t ClientWindow) {
  tTCPBasicConversationState s;
  s.initialize();
  s.InitialSequenceNo = tTCPSequence(ClientISN);
  s.LastSeenClientSeq = tTCPSequence(ClientLast);
  s.ServerWindow.UpdateWindow(tTCPSequence(ServerLast), ServerWindow);
  s.SYNACKSequenceNo = tTCPSequence(ServerISN);
  s.LastSeenServerSeq = tTCPSequence(ServerLast);
  s.ClientWindow.UpdateWindow(tTCPSequence(ClientLast), ClientWindow);
  return s;
}

std::string AssertionText(const std::function<void()> &f) {
  try {
    f();
  } catch (const EAssertionFailed &e) {
    return e.what();
  }
  return "(no assertion)";
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Keys and lookups

TEST(TCPConversationManager, BothDirectionsReachTheSameList) {
  struct tCase {
    const char *Name;
    tConversationAnchor Anchor;
    t5Tuple Tuple;
  };
  const std::vector<tCase> cases = {
      {"IPv4", Anchor(0, 1), Tcp4("10.0.0.1:1234", "10.0.0.2:80")},
      {"IPv6", Anchor(7, 2), Tcp6("[2001:db8::1]:80", "[fe80::2]:1234")},
  };
  for (const tCase &c : cases) {
    SCOPED_TRACE(c.Name);
    tTCPConversationManager m;
    tTCPFlow *flow = m.AddFlow(c.Anchor, c.Tuple, 1000);
    const tConversationAnchor ra = Reversed(c.Anchor);
    const t5Tuple rt = Reversed(c.Tuple);

    tTCPBaseTuple forward, backward;
    forward.initialize(c.Anchor, c.Tuple);
    backward.initialize(ra, rt);
    EXPECT_EQ(forward.DictionaryKey(), backward.DictionaryKey());

    EXPECT_EQ(m.GetLatestFlow(ra, rt, tTCPSequence(5), tTCPSequence(1001)), flow);
    EXPECT_EQ(m.FindAnchoredFlowList(ra, rt), m.FindAnchoredFlowList(c.Anchor, c.Tuple));
    EXPECT_EQ(m.FindTupleFlowList(rt), m.FindAnchoredFlowList(c.Anchor, c.Tuple));
    EXPECT_EQ(m.GetFlowCount(ra, rt), 1);
    // The second direction adds an incarnation to the same list, not a list of its own.
    tTCPFlow *second = m.AddFlow(ra, rt, 2000);
    EXPECT_EQ(m.FlowListCount(), 1);
    EXPECT_EQ(second->FlowIndex(), 2);
    EXPECT_EQ(m.GetFlowCount(c.Anchor, c.Tuple), 2);
    // Each flow keeps the direction of the segment that created it.
    EXPECT_EQ(flow->SocketPair().toCSV(";"), c.Tuple.IPVersion == 4
                                                 ? "10.0.0.1;1234;10.0.0.2;80"
                                                 : "2001:db8::1;80;fe80::2;1234");
    EXPECT_EQ(second->SocketPair().Source, flow->SocketPair().Destination);
    EXPECT_EQ(m.GetLatestFlow(c.Anchor, c.Tuple, tTCPSequence(0), tTCPSequence(0)), second);
  }
}

// The binary keys must group exactly as the DictionaryKey texts do: every variant below is filed
// through the manager and the resulting lists are compared with a grouping by key text.
TEST(TCPConversationManager, ListsGroupExactlyAsTheKeyTexts) {
  struct tVariant {
    tConversationAnchor Anchor;
    t5Tuple Tuple;
  };
  std::vector<tVariant> variants;
  const std::vector<t5Tuple> tuples = {
      Tcp4("10.0.0.1:1234", "10.0.0.2:80"),
      Tcp4("10.0.0.2:80", "10.0.0.1:1234"),
      Tcp4("10.0.0.1:1234", "10.0.0.2:80", 5),  // socket VLANs are not part of the text
      Tcp4("10.0.0.1:1235", "10.0.0.2:80"),
      Tcp4("10.0.0.1:80", "10.0.0.2:1234"),     // ports exchanged between the hosts
      Tcp4("10.0.0.3:1234", "10.0.0.2:80"),
      Tcp6("[2001:db8::1]:1234", "[2001:db8::2]:80"),
      Tcp6("[2001:db8::2]:80", "[2001:db8::1]:1234"),
      Tcp6("[::ffff:10.0.0.1]:1234", "[2001:db8::2]:80"),
  };
  t5Tuple masked = Tcp4("10.0.0.1:1234", "10.0.0.2:80");
  masked.IPv4SocketPair.Source.IPAddress.MaskBitCount = 24; // masks are not part of the text
  const std::vector<tConversationAnchor> anchors = {
      Anchor(0, 0), Reversed(Anchor(0, 0)), Anchor(0, 1), Anchor(10, 0), Anchor(-1, 0),
      Anchor(0, 0, "00:1a:2b:3c:4d:5e=00:1a:2b:3c:4d:60"),
      Anchor(0, 0, "00:1A:2B:3C:4D:5F=00:1a:2b:3c:4d:5e")};
  for (const auto &a : anchors) {
    for (const auto &t : tuples) variants.push_back({a, t});
    variants.push_back({a, masked});
  }

  tTCPConversationManager m;
  std::map<std::string, const tTCPFlowList *> byText;
  std::map<std::string, const tTCPFlowList *> byTupleText;
  for (const tVariant &v : variants) {
    tTCPBaseTuple bt;
    bt.initialize(v.Anchor, v.Tuple);
    const std::string key = bt.DictionaryKey();
    const std::string tupleKey = v.Tuple.DictionaryKey();
    const tTCPFlowList *found = m.FindAnchoredFlowList(v.Anchor, v.Tuple);
    const auto it = byText.find(key);
    EXPECT_EQ(found, it == byText.end() ? nullptr : it->second) << key;
    m.AddFlow(v.Anchor, v.Tuple, 1);
    const tTCPFlowList *list = m.FindAnchoredFlowList(v.Anchor, v.Tuple);
    ASSERT_NE(list, nullptr);
    byText.emplace(key, list);
    byTupleText.emplace(tupleKey, list); // the first list of each tuple text
  }
  EXPECT_EQ(static_cast<std::size_t>(m.FlowListCount()), byText.size());
  std::set<const tTCPFlowList *> distinct;
  for (const auto &[key, list] : byText) distinct.insert(list);
  EXPECT_EQ(distinct.size(), byText.size());
  for (const tVariant &v : variants)
    EXPECT_EQ(m.FindTupleFlowList(v.Tuple), byTupleText.at(v.Tuple.DictionaryKey()));
  EXPECT_EQ(m.TotalFlowCount(), static_cast<std::int32_t>(variants.size()));
}

TEST(TCPConversationManager, SecondInterfaceJoinsWhenOutsideTheClientWindow) {
  tTCPConversationManager m;
  const t5Tuple syn = Tcp4("10.0.0.1:40000", "10.0.0.2:80");
  const t5Tuple synAck = Reversed(syn);
  tTCPFlow *flow = m.AddFlow(Anchor(0, 1), syn, 1000);
  flow->SetBasicState(AfterSYN(1000, 64000));

  // The SYN/ACK on interface 2 carries the server's ISN, far from the client's window.
  EXPECT_EQ(m.GetLatestFlow(Anchor(0, 2), synAck, tTCPSequence(7000000), tTCPSequence(1001)), flow);
  EXPECT_EQ(m.JoinedAnchorCount(), 1u);
  EXPECT_EQ(m.FindAnchoredFlowList(Anchor(0, 2), synAck), m.FindAnchoredFlowList(Anchor(0, 1), syn));
  EXPECT_EQ(m.FlowListCount(), 1);

  // From now on the anchored key alone answers, whatever the numbers and the counts.
  tTCPBasicConversationState both = flow->BasicState();
  both.ServerPackets = 1;
  flow->SetBasicState(both);
  EXPECT_EQ(m.GetLatestFlow(Anchor(0, 2), syn, tTCPSequence(1001), tTCPSequence(0)), flow);
  // A new incarnation seen on interface 2 goes into the joined list.
  tTCPFlow *next = m.AddFlow(Anchor(0, 2), syn, 5000);
  EXPECT_EQ(next->FlowIndex(), 2);
  EXPECT_EQ(next->InterfaceID(), 2u);
  EXPECT_EQ(m.FlowListCount(), 1);
}

TEST(TCPConversationManager, JoinRulesByWhatDiffers) {
  struct tCase {
    const char *Name;
    tConversationAnchor Other;
    std::int32_t ClientPackets, ServerPackets;
    std::uint32_t Sequence, Acknowledge;
    bool Joins;
  };
  // The first segment was the client's SYN with ISN 1000 and window 64000 on VLAN 0, interface 1.
  const tConversationAnchor otherMACs = Anchor(0, 1, "00:1a:2b:3c:4d:5e=00:1a:2b:3c:4d:99");
  const std::vector<tCase> cases = {
      {"other VLAN, sequence in the client window", Anchor(20, 1), 1, 0, 1500, 0, false},
      {"other VLAN, sequence outside", Anchor(20, 1), 1, 0, 900000, 0, true},
      {"other interface, at the window's right edge", Anchor(0, 3), 1, 0, 65000, 0, false},
      {"other interface, one past the edge", Anchor(0, 3), 1, 0, 65001, 0, true},
      {"other interface, only the server seen, sequence outside", Anchor(0, 3), 0, 1, 900000, 0, true},
      {"other interface, both sides seen", Anchor(0, 3), 1, 1, 900000, 0, false},
      {"other MACs, acknowledges the client's next", otherMACs, 1, 0, 5, 1001, true},
      {"other MACs, acknowledges something else", otherMACs, 1, 0, 900000, 1002, false},
  };
  for (const tCase &c : cases) {
    SCOPED_TRACE(c.Name);
    tTCPConversationManager m;
    const t5Tuple t = Tcp4("10.0.0.1:40000", "10.0.0.2:80");
    tTCPFlow *flow = m.AddFlow(Anchor(0, 1), t, 1000);
    tTCPBasicConversationState s = AfterSYN(1000, 64000);
    s.ClientPackets = c.ClientPackets;
    s.ServerPackets = c.ServerPackets;
    s.ServerWindow.UpdateWindow(tTCPSequence(1000), 64000);
    flow->SetBasicState(s);
    tTCPFlow *got = m.GetLatestFlow(c.Other, Reversed(t), tTCPSequence(c.Sequence),
                                    tTCPSequence(c.Acknowledge));
    EXPECT_EQ(got, c.Joins ? flow : nullptr);
    EXPECT_EQ(m.JoinedAnchorCount(), c.Joins ? 1u : 0u);
  }
}

TEST(TCPConversationManager, OtherVLANInsideTheWindowGetsItsOwnList) {
  tTCPConversationManager m;
  const t5Tuple t = Tcp4("10.0.0.1:40000", "10.0.0.2:80");
  tTCPFlow *first = m.AddFlow(Anchor(1, 0), t, 1000);
  first->SetBasicState(AfterSYN(1000, 64000));
  tTCPFlowList *firstList = m.FindAnchoredFlowList(Anchor(1, 0), t);

  ASSERT_EQ(m.GetLatestFlow(Anchor(2, 0), t, tTCPSequence(2000), tTCPSequence(0)), nullptr);
  tTCPFlow *second = m.AddFlow(Anchor(2, 0), t, 2000);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->FlowIndex(), 1);
  EXPECT_EQ(second->VLANID(), 2);
  EXPECT_EQ(m.FlowListCount(), 2);
  EXPECT_NE(m.FindAnchoredFlowList(Anchor(2, 0), t), firstList);
  EXPECT_EQ(m.FindTupleFlowList(t), firstList);
  EXPECT_EQ(m.GetLatestFlow(Anchor(2, 0), t, tTCPSequence(2001), tTCPSequence(0)), second);
  EXPECT_EQ(m.GetLatestFlow(Anchor(1, 0), t, tTCPSequence(1001), tTCPSequence(0)), first);
}

TEST(TCPConversationManager, UnknownTupleFindsNothing) {
  tTCPConversationManager m;
  const t5Tuple t = Tcp4("10.0.0.1:40000", "10.0.0.2:80");
  EXPECT_EQ(m.GetLatestFlow(Anchor(), t, tTCPSequence(1), tTCPSequence(1)), nullptr);
  EXPECT_EQ(m.GetFlowCount(Anchor(), t), 0);
  EXPECT_EQ(m.FindTupleFlowList(t), nullptr);
  EXPECT_EQ(m.JoinedAnchorCount(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Incarnations and the flow cache

TEST(TCPConversationManager, SequenceFindsTheIncarnationAndTheCacheAnswersRepeats) {
  tTCPConversationManager m;
  const tConversationAnchor a = Anchor();
  const t5Tuple t = Tcp4("10.0.0.1:40000", "10.0.0.2:80");
  tTCPFlow *f1 = m.AddFlow(a, t, 1000);
  tTCPFlow *f2 = m.AddFlow(a, t, 50000);
  tTCPFlow *f3 = m.AddFlow(a, t, 900000);
  // Client ranges [1000, 20000], [50000, 960000], [900000, 905000]; server ranges far away.
  f1->SetBasicState(Ranges(1000, 10000, 10000, 3000000000u, 3000000000u, 1000));
  f2->SetBasicState(Ranges(50000, 950000, 10000, 3100000000u, 3100000000u, 1000));
  f3->SetBasicState(Ranges(900000, 900000, 5000, 3200000000u, 3200000000u, 1000));
  ASSERT_EQ(m.GetFlowCount(a, t), 3);

  EXPECT_EQ(m.GetFlowForSequence(a, t, tTCPSequence(60000)), f2);
  // 902000 lies in the ranges of f2 and f3. Searched afresh the newest (f3) would answer; the
  // cache still holds f2, which matches, so f2 answers.
  EXPECT_EQ(m.GetFlowForSequence(a, t, tTCPSequence(902000)), f2);
  // Outside f2, the search runs newest first again and the cache moves.
  EXPECT_EQ(m.GetFlowForSequence(a, t, tTCPSequence(5000)), f1);
  EXPECT_EQ(m.GetFlowForSequence(a, t, tTCPSequence(902000)), f3);
  // The server's range counts too.
  EXPECT_EQ(m.GetFlowForSequence(a, t, tTCPSequence(3100000500u)), f2);
  // Nothing holds it: none, and the cache keeps its value.
  EXPECT_EQ(m.GetFlowForSequence(a, t, tTCPSequence(40000)), nullptr);
  EXPECT_EQ(m.GetFlowForSequence(a, t, tTCPSequence(902000)), f2);
  // The caller's own incarnation is never the answer, neither from the cache nor the search.
  EXPECT_EQ(m.GetFlowForSequence(a, t, tTCPSequence(902000), f2), f3);
  EXPECT_EQ(m.GetFlowForSequence(a, t, tTCPSequence(902000), f3), f2);
  EXPECT_EQ(m.GetFlowForSequence(a, t, tTCPSequence(5000), f1), nullptr);
}

// The cached flow answers only for its own list: another connection between the same two hosts
// (other ports) never gets a segment attributed to the cached connection.
TEST(TCPConversationManager, CacheDoesNotAnswerForAnotherConnectionOfTheSameHosts) {
  tTCPConversationManager m;
  const tConversationAnchor a = Anchor();
  const t5Tuple t1 = Tcp4("10.0.0.1:40000", "10.0.0.2:80");
  const t5Tuple t2 = Tcp4("10.0.0.1:40001", "10.0.0.2:80");
  tTCPFlow *c1 = m.AddFlow(a, t1, 1000);
  tTCPFlow *c2 = m.AddFlow(a, t2, 1500);
  c1->SetBasicState(Ranges(1000, 10000, 10000, 3000000000u, 3000000000u, 1000));
  c2->SetBasicState(Ranges(1500, 9000, 10000, 3300000000u, 3300000000u, 1000));
  ASSERT_EQ(m.GetFlowForSequence(a, t1, tTCPSequence(2000)), c1);
  EXPECT_EQ(m.GetFlowForSequence(a, t2, tTCPSequence(2000)), c2);
  EXPECT_EQ(m.GetFlowForSequence(a, Reversed(t1), tTCPSequence(2000)), c1);
}

TEST(TCPConversationManager, SequenceSearchWithoutAListIsAnAssertion) {
  tTCPConversationManager m;
  const std::string text = AssertionText([&] {
    m.GetFlowForSequence(Anchor(), Tcp4("10.0.0.1:1", "10.0.0.2:2"), tTCPSequence(1));
  });
  EXPECT_EQ(text.rfind("No flowlist found (tTCPConversationManager.GetFlowForSequence) "
                       "(storage/class_tcpconversation_manager, line ",
                       0),
            0u)
      << text;
}

TEST(TCPConversationManager, SequenceRangesAcrossTheWrap) {
  tTCPConversationManager m;
  const t5Tuple t = Tcp4("10.0.0.1:40000", "10.0.0.2:80");
  tTCPFlow *f = m.AddFlow(Anchor(), t, 4294967000u);
  tTCPBasicConversationState s = Ranges(4294967000u, 0, 0, 5, 5, 0);
  s.LastSeenClientSeq = tTCPSequence(1, 100); // the client's sequence has wrapped once
  s.ServerWindow.UpdateWindow(tTCPSequence(1, 100), 1000);
  f->SetBasicState(s);
  EXPECT_TRUE(f->DetermineSequenceMatch(tTCPSequence(4294967200u)));
  EXPECT_TRUE(f->DetermineSequenceMatch(tTCPSequence(1, 1100)));
  EXPECT_FALSE(f->DetermineSequenceMatch(tTCPSequence(1, 1101)));
  EXPECT_FALSE(f->DetermineSequenceMatch(tTCPSequence(4294966999u)));
}

TEST(TCPConversationManager, AbsoluteIndexFollowsCreationOrder) {
  tTCPConversationManager m;
  const t5Tuple a = Tcp4("10.0.0.1:1000", "10.0.0.2:80");
  const t5Tuple b = Tcp4("10.0.0.1:1001", "10.0.0.2:80");
  std::vector<tTCPFlow *> created = {m.AddFlow(Anchor(), a, 1), m.AddFlow(Anchor(), b, 2),
                                     m.AddFlow(Anchor(), a, 3)};
  // Enough flows to fill several storage chunks; earlier flows must not move.
  for (std::uint32_t i = 0; i < 700; ++i)
    created.push_back(m.AddFlow(Anchor(), i % 2 ? a : b, 100 + i));
  ASSERT_EQ(m.TotalFlowCount(), 703);
  EXPECT_EQ(m.GetFlowByAbsoluteIndex(0), nullptr);
  EXPECT_EQ(m.GetFlowByAbsoluteIndex(-5), nullptr);
  EXPECT_EQ(m.GetFlowByAbsoluteIndex(704), nullptr);
  for (std::int32_t i = 1; i <= 703; ++i) {
    ASSERT_EQ(m.GetFlowByAbsoluteIndex(i), created[i - 1]);
    ASSERT_EQ(created[i - 1]->GlobalFlowIndex(), i);
  }
  EXPECT_EQ(created[2]->FlowIndex(), 2);
  EXPECT_EQ(created[2]->ISN().Value, 3u);
  EXPECT_EQ(m.FlowListCount(), 2);
  const tTCPFlowList &la = *m.FindAnchoredFlowList(Anchor(), a);
  EXPECT_EQ(la.count(), 352);
  EXPECT_EQ(&la.First(), created[0]);
  EXPECT_EQ(&la.getEntry(2), created[2]);
  EXPECT_EQ(&la.getEntry(352), &la.Last());
  EXPECT_EQ(la.Last().FlowIndex(), 352);
  for (std::int32_t bad : {0, 353}) {
    const std::string text = AssertionText([&] { la.getEntry(bad); });
    EXPECT_EQ(text.rfind("Assertion failure (storage/class_tcpconversation_manager, line ", 0), 0u)
        << text;
  }
}

// ---------------------------------------------------------------------------------------------
// The flow

TEST(TCPFlow, TakesOnlyTheStateItWasFirstGiven) {
  tTCPConversationManager m;
  tTCPFlow *f1 = m.AddFlow(Anchor(), Tcp4("10.0.0.1:1", "10.0.0.2:2"), 1);
  tTCPFlow *f2 = m.AddFlow(Anchor(), Tcp4("10.0.0.1:3", "10.0.0.2:4"), 1);
  tTCPFlow *fresh = m.AddFlow(Anchor(), Tcp4("10.0.0.1:5", "10.0.0.2:6"), 1);
  EXPECT_TRUE(fresh->BasicState().GUID.isEmpty());
  const tTCPBasicConversationState s1 = AfterSYN(1, 100);
  tTCPBasicConversationState s2 = AfterSYN(1, 100);
  f1->SetBasicState(s1);
  f2->SetBasicState(s2);
  const std::string text = AssertionText([&] { f2->SetBasicState(s1); });
  EXPECT_EQ(text.rfind("GUID mismatch, something went wrong (tTCPFlow.SetNewBasicState) "
                       "(storage/class_tcpconversation_manager, line ",
                       0),
            0u)
      << text;
  EXPECT_EQ(f2->BasicState().GUID, s2.GUID);
  // The same record again, changed, is accepted; a flow without a state takes any.
  s2.ClientPackets = 9;
  EXPECT_NO_THROW(f2->SetBasicState(s2));
  EXPECT_EQ(f2->BasicState().ClientPackets, 9);
  EXPECT_NO_THROW(fresh->SetBasicState(s1));
  EXPECT_EQ(fresh->BasicState().GUID, s1.GUID);
}

TEST(TCPFlow, StateWritesCarryCopiesAndReFileTheISN) {
  tTCPConversationManager m;
  const t5Tuple t = Tcp4("10.0.0.1:40000", "10.0.0.2:80");
  tTCPFlow *f1 = m.AddFlow(Anchor(), t, 1000);
  tTCPFlow *f2 = m.AddFlow(Anchor(), t, 2000);
  tTCPFlowList &list = *m.FindAnchoredFlowList(Anchor(), t);
  EXPECT_EQ(list.FlowByISN(2000), f2);
  EXPECT_EQ(f2->DictionaryKey(), "0:2000");

  tTCPBasicConversationState s = AfterSYN(2000, 100);
  s.InitialSequenceNo = tTCPSequence(7777);
  s.ClientIPAddress.setValueFromString("10.0.0.1");
  s.FirstFrameTimestamp.datetime = 45000.5;
  s.LastFrameTimestamp.datetime = 45000.75;
  s.LastFrameTimestamp.nanoseconds = 12;
  f2->SetBasicState(s);
  EXPECT_EQ(f2->ISN(), tTCPSequence(7777));
  EXPECT_EQ(f2->DictionaryKey(), "0:7777");
  EXPECT_EQ(list.FlowByISN(7777), f2);
  EXPECT_EQ(list.FlowByISN(2000), nullptr);
  EXPECT_EQ(list.FlowByISN(1000), f1);
  EXPECT_EQ(list.count(), 2);
  EXPECT_EQ(f2->ClientIP().ValueAsString(), "10.0.0.1");
  EXPECT_EQ(f2->FirstFrameTime().datetime, 45000.5);
  EXPECT_EQ(f2->LastFrameTime().nanoseconds, 12);
}

// The store's working set: states updated in place there read back through every reader while
// they are in it, after their slot went to another flow, and after the set is packed; a state
// that grew past the packed form while in the set is kept whole when it leaves.
TEST(TCPFlowStore, WorkingSetStatesReadBackWhereverTheyAre) {
  tTCPConversationManager m;
  std::vector<tTCPFlow *> flows;
  for (std::uint32_t i = 0; i < 1500; ++i) // more flows than the set has slots
    flows.push_back(m.AddFlow(Anchor(), Tcp4("10.0.0.1:1000", ("10.0.0.2:" + std::to_string(i + 1)).c_str()), i));
  const auto expected = [](std::uint32_t i, int round) {
    tTCPBasicConversationState s;
    s.ClientPackets = static_cast<std::int32_t>((i + round) % 200);
    s.ServerSequenceGap = i % 7 == 0 ? 300 + round : round; // past 8 bits: kept whole on leaving
    s.InitialSequenceNo = tTCPSequence(0, i * 1000 + static_cast<std::uint32_t>(round));
    s.Handshake = round % 2 ? hsComplete : hsSYNSent;
    return s;
  };
  const auto check = [&](int round, const char *when) {
    SCOPED_TRACE(when);
    for (std::uint32_t i = 0; i < flows.size(); ++i) {
      const tTCPBasicConversationState want = expected(i, round), got = flows[i]->BasicState();
      ASSERT_EQ(got.ClientPackets, want.ClientPackets) << i;
      ASSERT_EQ(got.ServerSequenceGap, want.ServerSequenceGap) << i;
      ASSERT_EQ(flows[i]->ISN(), want.InitialSequenceNo) << i;
      ASSERT_EQ(flows[i]->Handshake(), want.Handshake) << i;
    }
  };
  for (int round = 0; round < 3; ++round) {
    for (std::uint32_t i = 0; i < flows.size(); ++i) {
      tTCPBasicConversationState &s = m.Store().Unpacked(*flows[i]);
      const tTCPBasicConversationState want = expected(i, round);
      s.ClientPackets = want.ClientPackets;
      s.ServerSequenceGap = want.ServerSequenceGap;
      s.InitialSequenceNo = want.InitialSequenceNo;
      s.Handshake = want.Handshake;
      flows[i]->UpdatedInPlace();
    }
    check(round, "with the last flows in the working set");
  }
  EXPECT_TRUE(flows.back()->InWorkingSet());
  EXPECT_FALSE(flows.front()->InWorkingSet());
  m.Store().PackWorkingSet();
  check(2, "after the working set was packed");
  for (std::uint32_t i = 0; i < flows.size(); ++i) {
    ASSERT_FALSE(flows[i]->InWorkingSet());
    ASSERT_EQ(flows[i]->KeepsWholeState(), i % 7 == 0) << i;
  }
  // A whole state is updated where it lies, not in the set.
  tTCPBasicConversationState &whole = m.Store().Unpacked(*flows[0]);
  whole.ClientPackets = 77;
  EXPECT_FALSE(flows[0]->InWorkingSet());
  EXPECT_EQ(flows[0]->BasicState().ClientPackets, 77);
}

TEST(TCPFlow, FrameCountsPerPass) {
  tTCPFlow f(1, 5, 0, 0, Tcp4("10.0.0.1:1", "10.0.0.2:2"));
  f.IncFrameCount(1);
  f.IncFrameCount(1);
  f.IncFrameCount(2);
  EXPECT_EQ(f.FrameCount(1), 2u);
  EXPECT_EQ(f.FrameCount(2), 1u);
  for (std::uint8_t pass : {0, 3}) {
    const std::string expected = "Invalid Pass count: " + std::to_string(pass) +
                                 " (tTCPFlow.IncPassFrameCount) (storage/class_tcpconversation_manager, line ";
    EXPECT_EQ(AssertionText([&] { f.IncFrameCount(pass); }).rfind(expected, 0), 0u);
    EXPECT_EQ(AssertionText([&] { f.FrameCount(pass); }).rfind(expected, 0), 0u);
  }
}

TEST(TCPFlow, StatisticsCopiesAreSharedPerSocketAndPair) {
  tTCPConversationManager m;
  tTCPFlow *f1 = m.AddFlow(Anchor(), Tcp4("10.0.0.1:1000", "10.0.0.2:80"), 1);
  tTCPFlow *f2 = m.AddFlow(Anchor(), Tcp4("10.0.0.1:1001", "10.0.0.2:80"), 1);
  // Before finalisation the copies read as reset records.
  EXPECT_EQ(f1->SourceSocketInfo().ConnectionsInitiated, 0);
  EXPECT_TRUE(f1->IPPairInfo().IPAddressPair.isUndefined());
  EXPECT_EQ(f1->IPPairInfo().RTTStats.NumValues, 0);

  tSocketInfo server;
  server.initialize(f1->SocketPair().Destination);
  server.ConnectionsReceived = 2;
  tSocketInfo client1, client2;
  client1.initialize(f1->SocketPair().Source);
  client2.initialize(f2->SocketPair().Source);
  client1.ConnectionsInitiated = client2.ConnectionsInitiated = 1;
  tIPPairFlowInfo pair;
  pair.initialize(f1->SocketPair().IPAddressPair(), 2000000, 1, 0);
  pair.HopDistance = 12;
  for (tTCPFlow *f : {f1, f2}) {
    f->SetDestinationSocketInfo(server);
    f->SetIPPairInfo(pair);
  }
  f1->SetSourceSocketInfo(client1);
  f2->SetSourceSocketInfo(client2);

  EXPECT_EQ(f1->DestinationSocketInfo(), server);
  EXPECT_EQ(&f1->DestinationSocketInfo(), &f2->DestinationSocketInfo());
  EXPECT_EQ(f1->SourceSocketInfo(), client1);
  EXPECT_EQ(f2->SourceSocketInfo(), client2);
  EXPECT_EQ(f2->IPPairInfo(), pair);
  EXPECT_EQ(f2->IPPairInfo().HopDistance, 12);
  EXPECT_EQ(m.Store().SocketInfoCount(), 3u);
  EXPECT_EQ(m.Store().IPPairInfoCount(), 1u);

  // A different value under the same key is kept apart: each flow reads what was written to it.
  tSocketInfo changed = server;
  changed.ConnectionsFailed = 1;
  f2->SetDestinationSocketInfo(changed);
  EXPECT_EQ(f1->DestinationSocketInfo(), server);
  EXPECT_EQ(f2->DestinationSocketInfo(), changed);

  tTCPFlow loose(1, 5, 0, 0, Tcp4("10.0.0.1:1", "10.0.0.2:2"));
  EXPECT_THROW(loose.SetIPPairInfo(pair), EAssertionFailed);
  EXPECT_EQ(loose.IPPairInfo().HopDistance, 0);
}

// The store fills its statistics records when they are first read: whichever reader comes
// first, it waits for the filling and reads the filled record, and the filling runs once however
// many threads read at once.
TEST(TCPFlowStore, StatisticsAreFilledForTheirFirstReader) {
  struct tReader {
    const char *Name;
    std::function<std::int64_t(const tTCPConversationManager &, const tTCPFlow &)> Read;
    std::int64_t Filled; // what it reads once the records are filled
  };
  const std::vector<tReader> readers = {
      {"a flow's source socket", [](const tTCPConversationManager &, const tTCPFlow &f) {
         return std::int64_t{f.SourceSocketInfo().ConnectionsInitiated}; }, 1},
      {"a flow's destination socket", [](const tTCPConversationManager &, const tTCPFlow &f) {
         return std::int64_t{f.DestinationSocketInfo().ConnectionsReceived}; }, 2},
      {"a flow's address pair", [](const tTCPConversationManager &, const tTCPFlow &f) {
         return std::int64_t{f.IPPairInfo().HopDistance}; }, 12},
      {"the socket count", [](const tTCPConversationManager &m, const tTCPFlow &) {
         return static_cast<std::int64_t>(m.Store().SocketInfoCount()); }, 3},
      {"the pair count", [](const tTCPConversationManager &m, const tTCPFlow &) {
         return static_cast<std::int64_t>(m.Store().IPPairInfoCount()); }, 1},
      {"a socket by its key", [](const tTCPConversationManager &m, const tTCPFlow &f) {
         const tSocketInfo *i = m.Store().FindSocketInfo(f.SocketPair().Destination.BinaryKey());
         return i == nullptr ? std::int64_t{-1} : std::int64_t{i->ConnectionsReceived}; }, 2},
      {"a pair by its key", [](const tTCPConversationManager &m, const tTCPFlow &f) {
         const tIPPairFlowInfo *i = m.Store().FindIPPairInfo(f.SocketPair().IPAddressPair().BinaryKey());
         return i == nullptr ? std::int64_t{-1} : std::int64_t{i->HopDistance}; }, 12},
  };
  for (const tReader &reader : readers) {
    for (const int threads : {1, 4}) {
      SCOPED_TRACE(std::string(reader.Name) + ", " + std::to_string(threads) + " thread(s)");
      tTCPConversationManager m;
      tTCPFlow *f1 = m.AddFlow(Anchor(), Tcp4("10.0.0.1:1000", "10.0.0.2:80"), 1);
      tTCPFlow *f2 = m.AddFlow(Anchor(), Tcp4("10.0.0.1:1001", "10.0.0.2:80"), 1);
      tTCPFlowStore &store = m.Store();
      std::atomic<int> fills{0};
      store.FillStatisticsOnFirstRead([&] {
        ++fills;
        for (tTCPFlow *f : {f1, f2}) {
          const std::uint32_t source = store.SocketInfoFor(f->SocketPair().Source);
          store.MutableSocketInfo(source).ConnectionsInitiated += 1;
          const std::uint32_t destination = store.SocketInfoFor(f->SocketPair().Destination);
          store.MutableSocketInfo(destination).ConnectionsReceived += 1;
          bool added = false;
          const std::uint32_t pair = store.IPPairInfoFor(f->SocketPair().IPAddressPair(), added);
          store.MutableIPPairInfo(pair).HopDistance = 12;
          f->SetStatisticsPositions(source, destination, pair);
        }
      });
      EXPECT_EQ(fills.load(), 0); // nothing filled before a reader asks
      std::vector<std::int64_t> seen(static_cast<std::size_t>(threads), -2);
      std::vector<std::thread> pool;
      for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] { seen[static_cast<std::size_t>(t)] = reader.Read(m, *f1); });
      for (std::thread &t : pool) t.join();
      for (const std::int64_t value : seen) EXPECT_EQ(value, reader.Filled);
      EXPECT_EQ(fills.load(), 1);
      EXPECT_EQ(f2->DestinationSocketInfo().ConnectionsReceived, 2);
      EXPECT_EQ(fills.load(), 1);
      // Clearing drops the records, and a filling that has not run.
      store.FillStatisticsOnFirstRead([&] { ++fills; });
      store.ClearStatistics();
      EXPECT_EQ(store.SocketInfoCount(), 0u);
      EXPECT_EQ(fills.load(), 1);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Socket and address-pair statistics records

namespace {

tTCPBasicConversationState Finished(const char *Client, tTCPHandshakeState Handshake,
                                    std::int32_t SYNs = 1) {
  tTCPBasicConversationState s;
  s.initialize();
  s.ClientIPAddress.setValueFromString(Client);
  s.Handshake = Handshake;
  s.SynPacketsSeen = SYNs;
  return s;
}

struct tSocketCounts {
  std::int32_t Initiated, Received, Accepted, Failed, RefusedRemote, BlockedRemote, RefusedLocal,
      BlockedLocal, Streak, Longest;
  bool Refused;
};

tSocketCounts Counts(const tSocketInfo &i) {
  return {i.ConnectionsInitiated, i.ConnectionsReceived, i.ConnectionsAccepted,
          i.ConnectionsFailed, i.ConnectionsRefusedByRemoteSocket,
          i.ConnectionsBlockedByRemoteSocket, i.ConnectionsRefusedByLocalSocket,
          i.ConnectionsBlockedByLocalSocket, i.SuccessStreak, i.LongestStreak,
          i.Symptoms.contains(ssSomeConnectionsRefused)};
}

bool operator==(const tSocketCounts &a, const tSocketCounts &b) {
  return a.Initiated == b.Initiated && a.Received == b.Received && a.Accepted == b.Accepted &&
         a.Failed == b.Failed && a.RefusedRemote == b.RefusedRemote &&
         a.BlockedRemote == b.BlockedRemote && a.RefusedLocal == b.RefusedLocal &&
         a.BlockedLocal == b.BlockedLocal && a.Streak == b.Streak && a.Longest == b.Longest &&
         a.Refused == b.Refused;
}

std::ostream &operator<<(std::ostream &os, const tSocketCounts &c) {
  return os << "init " << c.Initiated << " recv " << c.Received << " acc " << c.Accepted
            << " fail " << c.Failed << " refR " << c.RefusedRemote << " blkR " << c.BlockedRemote
            << " refL " << c.RefusedLocal << " blkL " << c.BlockedLocal << " streak " << c.Streak
            << " longest " << c.Longest << " refused " << c.Refused;
}

} // namespace

TEST(SocketInfo, UpdateCountsRolesOutcomesAndStreaks) {
  struct tCase {
    const char *Name;
    const char *Socket;
    std::vector<tTCPBasicConversationState> Connections;
    tSocketCounts Expected;
  };
  const char *srv = "10.0.0.2:80";
  const char *cli = "10.0.0.1:40000";
  const std::vector<tCase> cases = {
      {"server: accepted, accepted, refused by its own reset",
       srv,
       {Finished("10.0.0.1", hsComplete), Finished("10.0.0.1", hsHalfOpen),
        Finished("10.0.0.1", hsSYNReset)},
       {0, 3, 2, 1, 0, 0, 1, 0, 0, 2, true}},
      {"client: blocked after three SYNs", cli, {Finished("10.0.0.1", hsSYNSent, 3)},
       {1, 0, 0, 1, 0, 1, 0, 0, 0, 0, true}},
      {"client: one unanswered SYN is not blocked", cli, {Finished("10.0.0.1", hsSYNSent, 1)},
       {1, 0, 0, 1, 0, 0, 0, 0, 0, 0, true}},
      {"server left with an unanswered SYN", srv, {Finished("10.0.0.1", hsSYNSent, 2)},
       {0, 1, 0, 1, 0, 0, 0, 1, 0, 0, true}},
      {"client: half-open reset is its own doing, SYN reset the remote's",
       cli,
       {Finished("10.0.0.1", hsHalfOpenReset), Finished("10.0.0.1", hsSYNReset)},
       {2, 0, 0, 2, 1, 0, 1, 0, 0, 0, true}},
      {"server: half-open reset is the remote's", srv, {Finished("10.0.0.1", hsHalfOpenReset)},
       {0, 1, 0, 1, 1, 0, 0, 0, 0, 0, true}},
      {"all accepted: the streak is never carried into the longest",
       cli,
       {Finished("10.0.0.1", hsComplete), Finished("10.0.0.1", hsSYNACKSent),
        Finished("10.0.0.1", hsComplete)},
       {3, 0, 3, 0, 0, 0, 0, 0, 3, 0, false}},
      {"no handshake seen: initiated but not accepted", cli, {Finished("10.0.0.1", hsNone)},
       {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, true}},
      {"the port does not matter for the role", "10.0.0.1:9999", {Finished("10.0.0.1", hsComplete)},
       {1, 0, 1, 0, 0, 0, 0, 0, 1, 0, false}},
  };
  for (const tCase &c : cases) {
    SCOPED_TRACE(c.Name);
    tIPSocket socket;
    socket.initialize(std::string_view(c.Socket));
    tSocketInfo info;
    info.initialize(socket);
    for (const auto &s : c.Connections) info.update(s);
    EXPECT_EQ(Counts(info), c.Expected);
    EXPECT_EQ(info.DictionaryKey(), c.Socket);
  }
}

TEST(SocketInfo, SymptomStaysOnceSet) {
  tIPSocket socket;
  socket.initialize(std::string_view("10.0.0.2:80"));
  tSocketInfo info;
  info.initialize(socket);
  info.update(Finished("10.0.0.1", hsSYNReset));
  info.update(Finished("10.0.0.1", hsComplete));
  info.update(Finished("10.0.0.1", hsComplete));
  EXPECT_TRUE(info.Symptoms.contains(ssSomeConnectionsRefused));
  EXPECT_EQ(info.SuccessStreak, 2);
}

TEST(IPPairFlowInfo, InitialisersAndKey) {
  tIPAddress a, b;
  a.setValueFromString("10.0.0.2");
  b.setValueFromString("10.0.0.1");
  tIPPairFlowInfo info;
  info.HopDistance = 7;
  info.initialize(a, b, 0, 1, 2);
  EXPECT_EQ(info.RTTStats.NumValues, 0);
  EXPECT_EQ(info.SourceSYNPacketSent, 1);
  EXPECT_EQ(info.DestinationSYNPacketSent, 2);
  EXPECT_EQ(info.HopDistance, 7); // none of the initialisers touches it
  info.initialize(tIPAddressPair{b, a}, -5, 0, 0);
  EXPECT_EQ(info.RTTStats.NumValues, 1);
  EXPECT_EQ(info.RTTStats.Min, -5);
  EXPECT_EQ(info.IPAddressPair.Source, b);
  // Both directions between two addresses share one key.
  tIPPairFlowInfo other;
  other.initialize(a, b, 0, 0, 0);
  EXPECT_EQ(info.DictionaryKey(), other.DictionaryKey());
  EXPECT_EQ(info.BinaryKey(), other.BinaryKey());
  info.initialize();
  EXPECT_TRUE(info.IPAddressPair.isUndefined());
  EXPECT_EQ(info.HopDistance, 7);
}

namespace {

// An element that counts its constructions and destructions and fills Bytes: a kilobyte makes
// 2,048 of them a chunk of huge pages; 600 bytes leave a huge page 3,495 of them, a number of
// elements that is no power of two.
int gAlive = 0;
template <std::size_t Bytes> struct tCountedOf {
  explicit tCountedOf(std::uint32_t v) : Value(v) {
    ++gAlive;
    Payload[0] = Payload[sizeof Payload - 1] = static_cast<std::uint8_t>(v);
  }
  ~tCountedOf() { --gAlive; }
  std::uint32_t Value;
  std::uint8_t Payload[Bytes - 4];
};
using tCounted = tCountedOf<1024>;

template <std::size_t Shift, class tElement = tCounted> void FillAndCheck(std::size_t Count) {
  gAlive = 0;
  {
    tChunkedStore<tElement, Shift> store;
    std::vector<const tElement *> addresses;
    for (std::size_t i = 0; i < Count; ++i) addresses.push_back(&store.emplace_back(static_cast<std::uint32_t>(i)));
    ASSERT_EQ(store.size(), Count);
    EXPECT_EQ(gAlive, static_cast<int>(Count));
    for (std::size_t i = 0; i < Count; ++i) {
      // Elements never move and keep their values across chunk boundaries.
      ASSERT_EQ(&store[i], addresses[i]) << i;
      ASSERT_EQ(store[i].Value, i);
      ASSERT_EQ(store[i].Payload[sizeof store[i].Payload - 1], static_cast<std::uint8_t>(i));
    }
  }
  EXPECT_EQ(gAlive, 0); // every element destroyed once
}

} // namespace

// Small chunks come from the heap, chunks of a megabyte and more from huge pages: both hold their
// elements in place over several chunks and destroy each once.
TEST(ChunkedStore, ElementsStayInPlaceAcrossChunks) {
  FillAndCheck<4>(100);      // 16 per chunk, heap chunks
  FillAndCheck<11>(5000);    // 2,048 per chunk, two megabytes each
  FillAndCheck<11>(2048);    // exactly one full chunk
  FillAndCheck<11>(0);
  FillAndCheck<11, tCountedOf<600>>(3495 * 2 + 1); // huge pages filled, one element into a third
}

// A stream releases the lists it has concluded: every other list is still found under its keys
// after any pattern of releases (the table moves entries back over the freed slots), a released
// key is found no more and begins a new list, and new lists and flows take the numbers and
// positions the released ones left, so that what is held stays bounded by what is open.
TEST(TCPConversationManager, ReleasedListsAreForgottenAndTheirPlacesTakenAgain) {
  tTCPConversationManager m;
  m.Store().KeepCreationNumbers();
  const auto tuple = [](int i) {
    const std::string source = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + ":" +
                               std::to_string(1024 + i % 7);
    return Tcp4(source.c_str(), "10.9.9.9:443");
  };
  constexpr int kLists = 3000;
  std::vector<tTCPFlowList *> lists;
  for (int i = 0; i < kLists; ++i) {
    m.AddFlow(Anchor(0, 1), tuple(i), 1000);
    if (i % 3 == 0) m.AddFlow(Anchor(0, 1), tuple(i), 2000); // a second incarnation
    lists.push_back(m.FindAnchoredFlowList(Anchor(0, 1), tuple(i)));
    ASSERT_NE(lists.back(), nullptr);
  }
  const std::size_t positions = m.Store().FlowCount();
  // Release every list whose index is not a multiple of 5, in an order that leaves holes in every
  // probe chain.
  for (int i = kLists - 1; i >= 0; i -= 2)
    if (i % 5 != 0) m.ReleaseList(*lists[static_cast<std::size_t>(i)]);
  for (int i = 0; i < kLists; i += 2)
    if (i % 5 != 0) m.ReleaseList(*lists[static_cast<std::size_t>(i)]);
  EXPECT_EQ(m.OpenListCount(), static_cast<std::size_t>(kLists / 5));
  for (int i = 0; i < kLists; ++i) {
    const tTCPFlowList *found = m.FindAnchoredFlowList(Anchor(0, 1), tuple(i));
    const tTCPFlowList *byTuple = m.FindTupleFlowList(tuple(i));
    if (i % 5 == 0) {
      ASSERT_EQ(found, lists[static_cast<std::size_t>(i)]) << i;
      EXPECT_EQ(byTuple, found) << i;
      EXPECT_EQ(found->count(), i % 3 == 0 ? 2 : 1);
    } else {
      EXPECT_EQ(found, nullptr) << i;
      EXPECT_EQ(byTuple, nullptr) << i;
    }
  }
  // New connections (and a released key seen again) take the places left: no position is added.
  const std::int64_t created = m.Store().FlowsCreated();
  for (int i = 0; i < kLists / 2; ++i) {
    tTCPFlow *flow = m.AddFlow(Anchor(0, 1), tuple(kLists + i), 3000);
    EXPECT_EQ(flow->FlowIndex(), 1);
    EXPECT_EQ(flow->GlobalFlowIndex(), static_cast<std::int32_t>(flow->StorePosition()) + 1);
    EXPECT_EQ(m.Store().CreationNumber(*flow), created + i + 1);
  }
  tTCPFlow *again = m.AddFlow(Anchor(0, 1), tuple(1), 4000);
  EXPECT_EQ(again->FlowIndex(), 1) << "a released key begins a new list";
  EXPECT_EQ(again->ISN().Value, 4000u);
  EXPECT_EQ(m.Store().FlowCount(), positions);
  EXPECT_LE(m.FlowListCount(), kLists);
  for (int i = 0; i < kLists / 2; ++i) EXPECT_NE(m.FindAnchoredFlowList(Anchor(0, 1), tuple(kLists + i)), nullptr);
}
