/*
 * Tests of the TCP symptom catalogue. Each enumerator maps to a row giving its name, description,
 * group, criticality and score, and the weight lookup must agree with that row. Values without a
 * row make every lookup raise an exception. Sets render as text in enumeration order, and the
 * client/server swap maps each side-specific symptom to its counterpart, so applying it twice
 * gives back the original set.
 */
#include "base/definition_tcp_symptoms.h"

#include "base/base_exceptions.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// Holds every enumerator from 0 up to kTCPSymptomCount - 1. It is used to render the whole
// catalogue and to check that the swap maps the full set onto itself.
tTCPSymptomSet AllCatalogued() {
  tTCPSymptomSet s;
  for (std::size_t i = 0; i < kTCPSymptomCount; ++i) s.include(static_cast<tTCPSymptom>(i));
  return s;
}

} // namespace

// Rendering follows enumeration order, so this one string pins both the name and the position of
// every symptom. Names such as tcpSYNwithSequenceChg and tstcpSequenceWrapped are spelled exactly
// as the code renders them.
TEST(TCPSymptoms, NamesInEnumerationOrder) {
  const std::string expected =
      "tsNone,tsFrameDuplicate,tsIPAllowsFragmentation,tsIPLowTTL,tsIPStrangeSource,"
      "tsRoutingDuplicate,"
      "tsFrameOutOfOrder,tsHandshakeOutOfOrder,tsSYNRetransmit,tsSYNACKRetransmit,"
      "tsSYNSYNACKSameSource,tsSYNACKNotMatchingSYN,tsHalfOpenReset,tsHalfOpenFIN,"
      "tsFINSeqNoWrong,tsFINwithoutACKFlag,tsClientAbort,tsServerAbort,tsSocketRefused,"
      "tsClosedInactive,tsClientReceivedNoData,tsClientSocketTest,tsSYNFlagWithPayload,"
      "tsSpuriousPacket,tcpSYNwithSequenceChg,tsNoClientMSSOption,tsNoServerMSSOption,tsNoServerScaleOption,"
      "tsNoClientScaleOption,tsSYNwithNonZeroACKNo,tsZeroClientWindow,tsZeroServerWindow,"
      "tsInvalidFlagSet,tsUnseenPacket,tsSocketsReused,tsPortReuseConfusion,tsForgedReset,"
      "tsRSTOutOfWindow,tsRSTAfterTeardown,tsPacketsAfterReset,tsClientFINRetransmit,"
      "tsServerFINRetransmit,tsOneSidedClientFIN,tsUrgentPointerWithoutFlag,tsOneSidedServerFIN,"
      "tsServerPacketsAfterRST,tsClientPacketsAfterRST,tsMultiClientTTL,tsMultiServerTTL,"
      "tsClientIPIDIncrements,tsServerIPIDIncrements,tsEstablishAfterRefuse,"
      "tsPrematureNewSession,tsIdenticalReverseSession,tsDuplicateInterface,"
      "tsInvalidConnectionState,tsZeroWindowOnSYNACK,tsThirdAckWithPayload,"
      "tstcpSequenceWrapped,tsSACKEdgesSeen,tsClientMSSTooLow,tsServerMSSTooLow,"
      "tsHandshakeCompleteDetermined,tsZeroISN,tsPortAndISNReusedAfterReset,"
      "tsMultiTCPClientSYNOptionSets,tsMultiTCPServerSYNOptionSets,tsTimestampValueMismatch,"
      "tsHandshakeFailByTimestamp,tsCumbersomeHandshake,tsClientUsesMinMSS,tsServerUsesMinMSS,"
      "tsSegmentExceedsMSS,tsTrueCRCErrors,tsSYNACKWithNewISN,tsTimestampValueMissing,"
      "tsClientKeepAliveSeen,tsServerKeepAliveSeen,tsPreviousSegmentNotCaptured,"
      "tsOutOfOrderArrival,tsDuplicateACK,tsTripleDuplicateACK,tsGapDetected,tsGapDejaVu";
  EXPECT_EQ(SymptomSetAsText(AllCatalogued(), ","), expected);
  // Enumerator positions the report and the analysis rely on.
  EXPECT_EQ(tsSYNRetransmit, 8);
  EXPECT_EQ(tcpSYNwithSequenceChg, 24);
  EXPECT_EQ(tstcpSequenceWrapped, 58);
  // tsGapDejaVu is the last name rendered, and 84, one past it, is the first value that
  // SymptomsWithoutRowRaise expects to have no row.
  EXPECT_EQ(tsGapDejaVu, 83);
}

// Checks a sample of rows column by column, and also checks that SymptomDescription returns the
// same text as the row.
TEST(TCPSymptoms, CatalogueRows) {
  struct tCase {
    tTCPSymptom Symptom;
    const char *Name;
    const char *Description;
    tSymptomGroup Group;
    tSymptomCriticality Criticality;
    std::int32_t Score;
  };
  const std::vector<tCase> cases = {
      {tsNone, "tsNone", "No Symptom", tsgNone, tscNone, 0},
      {tsIPLowTTL, "tsIPLowTTL", "Low IP TTL values observed (less than 8 hops)", tsgIPLayer,
       tscMinor, 10},
      {tsClientSocketTest, "tsClientSocketTest",
       "The client shut down the connection immediately after establishing it. This often "
       "indicates a TCP socket test.",
       tsgSecurity, tscMajor, 25},
      {tsPortReuseConfusion, "tsPortReuseConfusion",
       "A connection reused a socket pair of a previous connection too soon. Packets arrived for "
       "the new connection with sequence or acknowledge values for the old.",
       tsgHandshake, tscMajor, 50},
      {tsEstablishAfterRefuse, "tsEstablishAfterRefuse",
       "The TCP connection was established successfully after being refused at first", tsgHandshake,
       tscInfo, 50},
      {tsMultiTCPServerSYNOptionSets, "tsMultiTCPServerSYNOptionSets",
       "Multiple SYN/ACK packets coming from the server carry different TCP option sets",
       tsgHandshake, tscMinor, 25},
      {tsTripleDuplicateACK, "tsTripleDuplicateACK",
       "A third duplicate ACK was seen for a sequence that was already acknowledged",
       tsgConversation, tscMajor, 15},
      {tsGapDetected, "tsGapDetected", "A gap in the sequences was detected", tsgConversation,
       tscMinor, 0},
      // The two rows the extended symptoms added.
      {tsIPStrangeSource, "tsIPStrangeSource",
       "A packet came from a source address no host may send from (unspecified, multicast, "
       "broadcast, reserved, or loopback towards another host)",
       tsgIPLayer, tscMajor, 25},
      {tcpSYNwithSequenceChg, "tcpSYNwithSequenceChg",
       "The client sent its SYN again with another initial sequence number while the earlier SYN "
       "was unanswered or refused",
       tsgHandshake, tscMinor, 10},
      {tsGapDejaVu, "tsGapDejaVu",
       "A gap in the sequences was detected that had been seen before. This is highly unusual.",
       tsgConversation, tscCritical, 50},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Name);
    const tTCPSymptomMeta m = GetTCPSymptomMeta(c.Symptom);
    EXPECT_EQ(m.Symptom, c.Symptom);
    EXPECT_EQ(m.Name, c.Name);
    EXPECT_EQ(m.Description, c.Description);
    EXPECT_EQ(SymptomDescription(c.Symptom), c.Description);
    EXPECT_EQ(m.Group, c.Group);
    EXPECT_EQ(m.Criticality, c.Criticality);
    EXPECT_EQ(m.Score, c.Score);
  }
}

// Enumerators without a row are skipped here, so the count of 84 names is what catches a missing
// row. Every row's weight must repeat its group, criticality and score, and the total 1930 pins
// the whole score column.
TEST(TCPSymptoms, WholeCatalogueIsConsistent) {
  // Every catalogued symptom has a distinct name and description, and no row uses tsgMisc.
  std::set<std::string> names, descriptions;
  std::int64_t totalScore = 0;
  for (std::size_t i = 0; i < kTCPSymptomCount; ++i) {
    const auto s = static_cast<tTCPSymptom>(i);
    if (!TCPSymptomHasMeta(s)) continue;
    const tTCPSymptomMeta m = GetTCPSymptomMeta(s);
    EXPECT_TRUE(names.insert(m.Name).second) << m.Name;
    EXPECT_TRUE(descriptions.insert(m.Description).second) << m.Name;
    EXPECT_NE(m.Group, tsgMisc) << m.Name;
    const tTCPSymptomWeight w = GetTCPSymptomWeight(s);
    EXPECT_EQ(w.Group, m.Group) << m.Name;
    EXPECT_EQ(w.Criticality, m.Criticality) << m.Name;
    EXPECT_EQ(w.Score, m.Score) << m.Name;
    totalScore += m.Score;
  }
  EXPECT_EQ(names.size(), 84u);
  EXPECT_EQ(totalScore, 1930); // sum of the score column
}

// Values 84 and 255 have no row. Every lookup raises the base Exception class itself, not a
// subclass. The three lookups share one message; setRemainingTCPSymptomMeta uses a different one,
// and for the weight lookup only the exception type is checked.
TEST(TCPSymptoms, SymptomsWithoutRowRaise) {
  for (tTCPSymptom s : {static_cast<tTCPSymptom>(84), static_cast<tTCPSymptom>(255)}) {
    SCOPED_TRACE(static_cast<int>(s));
    EXPECT_FALSE(TCPSymptomHasMeta(s));
    // The unary plus turns each captureless lambda into a plain function pointer, so all three fit
    // in one initializer list of a single type.
    for (auto call : {+[](tTCPSymptom x) { (void)SymptomDescription(x); },
                      +[](tTCPSymptom x) { (void)GetTCPSymptomMeta(x); },
                      +[](tTCPSymptom x) { (void)TCPSymptomName(x); }}) {
      try {
        call(s);
        ADD_FAILURE() << "no exception";
      } catch (const Exception &e) {
        EXPECT_STREQ(e.what(), "No description available for TCP symptom");
        EXPECT_STREQ(e.ClassName(), "Exception");
      }
    }
    tTCPSymptomMeta m;
    try {
      m.setRemainingTCPSymptomMeta(s);
      ADD_FAILURE() << "no exception";
    } catch (const Exception &e) {
      EXPECT_STREQ(e.what(), "No meta available for TCP symptom");
    }
    EXPECT_THROW((void)GetTCPSymptomWeight(s), Exception);
  }
  // Every member of a set has a row, so every set can be rendered.
  EXPECT_EQ(SymptomSetAsText(tTCPSymptomSet{tsIPStrangeSource, tcpSYNwithSequenceChg}, "|"),
            "tsIPStrangeSource|tcpSYNwithSequenceChg");
}

// The empty set gives an empty string, and the separator appears only between members. Members
// come out in enumeration order, not the order written: tsSYNRetransmit precedes
// tsZeroServerWindow. tsNone renders like any other member.
TEST(TCPSymptoms, SetAsText) {
  EXPECT_EQ(SymptomSetAsText(tTCPSymptomSet{}, "|"), "");
  EXPECT_EQ(SymptomSetAsText(tTCPSymptomSet{tsZeroServerWindow, tsSYNRetransmit}, "|"),
            "tsSYNRetransmit|tsZeroServerWindow");
  EXPECT_EQ(SymptomSetAsText(tTCPSymptomSet{tsGapDejaVu}, ", "), "tsGapDejaVu");
  EXPECT_EQ(SymptomSetAsText(tTCPSymptomSet{tsNone, tsSACKEdgesSeen, tsGapDejaVu}, ", "),
            "tsNone, tsSACKEdgesSeen, tsGapDejaVu");
}

// Side-specific symptoms trade places with their counterparts. A set holding both members of a
// pair maps to itself, and the symptoms listed in the last case stay as they are even though their
// names mention a side.
TEST(TCPSymptoms, SwapClientServer) {
  struct tCase {
    tTCPSymptomSet In, Out;
  };
  const std::vector<tCase> cases = {
      {{}, {}},
      {{tsClientAbort, tsServerAbort}, {tsClientAbort, tsServerAbort}},
      {{tsClientAbort, tsOneSidedClientFIN}, {tsServerAbort, tsOneSidedClientFIN}},
      {{tsClientFINRetransmit, tsMultiClientTTL, tsClientIPIDIncrements, tsZeroClientWindow,
        tsClientAbort, tsNoClientMSSOption, tsNoClientScaleOption, tsClientMSSTooLow,
        tsClientKeepAliveSeen},
       {tsServerFINRetransmit, tsMultiServerTTL, tsServerIPIDIncrements, tsZeroServerWindow,
        tsServerAbort, tsNoServerMSSOption, tsNoServerScaleOption, tsServerMSSTooLow,
        tsServerKeepAliveSeen}},
      {{tsServerKeepAliveSeen, tsZeroServerWindow, tsSYNRetransmit},
       {tsClientKeepAliveSeen, tsZeroClientWindow, tsSYNRetransmit}},
      // These name a side but stay where they are.
      {{tsOneSidedServerFIN, tsClientPacketsAfterRST, tsMultiTCPClientSYNOptionSets,
        tsServerUsesMinMSS, tsClientReceivedNoData, tsClientSocketTest},
       {tsOneSidedServerFIN, tsClientPacketsAfterRST, tsMultiTCPClientSYNOptionSets,
        tsServerUsesMinMSS, tsClientReceivedNoData, tsClientSocketTest}},
  };
  // The trace shows the case index, and the sets are compared as rendered text so that a failure
  // names the symptoms involved. The second check requires the swap to undo itself.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const tTCPSymptomSet out = SwapClientServerSymptoms(cases[i].In);
    EXPECT_EQ(SymptomSetAsText(out, ","), SymptomSetAsText(cases[i].Out, ","));
    EXPECT_EQ(SwapClientServerSymptoms(out), cases[i].In);
  }
  // The full catalogue maps onto itself, so every swapped symptom's counterpart is also
  // catalogued.
  EXPECT_EQ(SwapClientServerSymptoms(AllCatalogued()), AllCatalogued());
}
