/*
 * Maps each TCP symptom to its name, description, group, criticality and score through one
 * constant table indexed by the enumeration's ordinal, and renders and transforms symptom sets.
 * Every lookup goes through FindRow, which rejects ordinals past the table and rows without a
 * name. The raising lookups turn that rejection into an Exception whose message tells whether a
 * description or metadata was asked for. Metadata records, weights and names are copied straight
 * out of the row; only the low-TTL description is built at call time. Set text walks the set's
 * 64-bit words, and the client/server swap exchanges members of fixed symptom pairs.
 */
#include "base/definition_tcp_symptoms.h"

#include "base/base_exceptions.h"

#include <array>
#include <bit>
#include <utility>

namespace {

// One table row per symptom. Name doubles as the presence marker FindRow checks, and Group,
// Criticality and Score are copied unchanged into metadata and weights.
struct tSymptomRow {
  const char *Name;        // nullptr: the symptom has no row
  const char *Description; // nullptr with a Name: composed in SymptomDescription
  tSymptomGroup Group;
  tSymptomCriticality Criticality;
  // Taken as written in the table, e.g. 50 for tsHalfOpenReset and 0 for tsClientIPIDIncrements;
  // no code here combines scores.
  std::int32_t Score;
};

// Indexed by tTCPSymptom.
constexpr std::array<tSymptomRow, kTCPSymptomCount> kSymptomRows = {{
    /*  0 */ {"tsNone", "No Symptom", tsgNone, tscNone, 0},
    /*  1 */ {"tsFrameDuplicate", "The TCP flow seems to contain layer 2 duplicates", tsgCapture, tscMinor, 1},
    /*  2 */ {"tsIPAllowsFragmentation", "At least one frame in the TCP flow allows fragmentation via the IP flags", tsgConversation, tscMinor, 10},
    /*  3 */ {"tsIPLowTTL", nullptr /* composed */, tsgIPLayer, tscMinor, 10},
    /*  4 */ {"tsIPStrangeSource", "A packet came from a source address no host may send from (unspecified, multicast, broadcast, reserved, or loopback towards another host)", tsgIPLayer, tscMajor, 25},
    /*  5 */ {"tsRoutingDuplicate", "The TCP flow seems to contain routed duplicates", tsgCapture, tscMinor, 1},
    /*  6 */ {"tsFrameOutOfOrder", "The TCP flow contains packets that arrived out of order (capture problem)", tsgCapture, tscMinor, 1},
    /*  7 */ {"tsHandshakeOutOfOrder", "The TCP handshake was captured out of order", tsgCapture, tscMinor, 1},
    /*  8 */ {"tsSYNRetransmit", "SYN packets were retransmitted, usually because no SYN/ACK arrived in time", tsgHandshake, tscMajor, 10},
    /*  9 */ {"tsSYNACKRetransmit", "SYN/ACK packets were retransmitted, usually because they got lost on the way to the client", tsgHandshake, tscMajor, 10},
    /* 10 */ {"tsSYNSYNACKSameSource", "SYN and SYN/ACK packets were seen coming from the same source IP", tsgHandshake, tscMajor, 25},
    /* 11 */ {"tsSYNACKNotMatchingSYN", "A SYN/ACK packet arrived with an acknowledge number that does not meet the expectation", tsgHandshake, tscMajor, 25},
    /* 12 */ {"tsHalfOpenReset", "The connection was already half open (SYN - SYN/ACK) before it was killed with an RST packet", tsgHandshake, tscCritical, 50},
    /* 13 */ {"tsHalfOpenFIN", "The connection was already half open (SYN - SYN/ACK) before it was shut down with a FIN packet", tsgHandshake, tscCritical, 50},
    /* 14 */ {"tsFINSeqNoWrong", "The sequence number of a FIN packet does not match the expectation", tsgTeardown, tscMajor, 25},
    /* 15 */ {"tsFINwithoutACKFlag", "A FIN packet arrived without the ACK flag set", tsgTeardown, tscMinor, 10},
    /* 16 */ {"tsClientAbort", "The client reset the connection without any data having been transferred", tsgTeardown, tscCritical, 50},
    /* 17 */ {"tsServerAbort", "The server reset the connection without any data having been transferred", tsgTeardown, tscCritical, 50},
    /* 18 */ {"tsSocketRefused", "The server shut down the connection immediately after accepting it (TCP socket refused by application)", tsgHandshake, tscCritical, 50},
    /* 19 */ {"tsClosedInactive", "The server shut down the connection due to inactivity without any data having been transferred", tsgTeardown, tscMajor, 25},
    /* 20 */ {"tsClientReceivedNoData", "The client shut down the connection without having received any data", tsgConversation, tscMajor, 25},
    /* 21 */ {"tsClientSocketTest", "The client shut down the connection immediately after establishing it. This often indicates a TCP socket test.", tsgSecurity, tscMajor, 25},
    /* 22 */ {"tsSYNFlagWithPayload", "The SYN packet contains TCP payload data", tsgHandshake, tscInfo, 1},
    /* 23 */ {"tsSpuriousPacket", "A packet was retransmitted even though the original had been received and acknowledged", tsgConversation, tscMinor, 10},
    /* 24 */ {"tcpSYNwithSequenceChg", "The client sent its SYN again with another initial sequence number while the earlier SYN was unanswered or refused", tsgHandshake, tscMinor, 10},
    /* 25 */ {"tsNoClientMSSOption", "The client sent no MSS option in the SYN packet", tsgOptions, tscMajor, 25},
    /* 26 */ {"tsNoServerMSSOption", "The server sent no MSS option in the SYN/ACK packet", tsgOptions, tscMajor, 25},
    /* 27 */ {"tsNoServerScaleOption", "The server offered no window scaling option in the SYN/ACK packet", tsgOptions, tscMajor, 25},
    /* 28 */ {"tsNoClientScaleOption", "The client offered no window scaling option in the SYN packet", tsgOptions, tscMajor, 25},
    /* 29 */ {"tsSYNwithNonZeroACKNo", "The acknowledge number of a SYN packet was greater than zero", tsgHandshake, tscMajor, 25},
    /* 30 */ {"tsZeroClientWindow", "The client sent a zero window value", tsgWindow, tscCritical, 50},
    /* 31 */ {"tsZeroServerWindow", "The server sent a zero window value", tsgWindow, tscCritical, 50},
    /* 32 */ {"tsInvalidFlagSet", "An invalid TCP flag set was detected", tsgSecurity, tscCritical, 50},
    /* 33 */ {"tsUnseenPacket", "The TCP handshake was complete without having seen the SYN/ACK packet", tsgCapture, tscMajor, 25},
    /* 34 */ {"tsSocketsReused", "The connection reused a socket pair (both IPs and ports identical to a previous connection)", tsgHandshake, tscInfo, 10},
    /* 35 */ {"tsPortReuseConfusion", "A connection reused a socket pair of a previous connection too soon. Packets arrived for the new connection with sequence or acknowledge values for the old.", tsgHandshake, tscMajor, 50},
    /* 36 */ {"tsForgedReset", "A reset packet arrived with a TTL that does not match the expected TTL", tsgSecurity, tscCritical, 50},
    /* 37 */ {"tsRSTOutOfWindow", "A reset packet arrived with a sequence number outside the expected TCP window", tsgSecurity, tscCritical, 50},
    /* 38 */ {"tsRSTAfterTeardown", "A reset packet arrived after at least one side used a FIN packet to shut down the connection", tsgTeardown, tscMinor, 10},
    /* 39 */ {"tsPacketsAfterReset", "Packets arrived after the connection was terminated by the same sender using a reset packet", tsgTeardown, tscMajor, 25},
    /* 40 */ {"tsClientFINRetransmit", "The client retransmitted a FIN packet", tsgTeardown, tscMinor, 10},
    /* 41 */ {"tsServerFINRetransmit", "The server retransmitted a FIN packet", tsgTeardown, tscMinor, 10},
    /* 42 */ {"tsOneSidedClientFIN", "The connection was shut down by the client using a FIN packet, but none seen from the server", tsgTeardown, tscMinor, 10},
    /* 43 */ {"tsUrgentPointerWithoutFlag", "A packet contained an urgent pointer, but the urgent flag was not set", tsgConversation, tscMajor, 25},
    /* 44 */ {"tsOneSidedServerFIN", "The connection was shut down by the server using a FIN packet, but none seen from the client", tsgTeardown, tscMinor, 10},
    /* 45 */ {"tsServerPacketsAfterRST", "Packets arrived from the server after the connection was known to be already reset", tsgTeardown, tscMajor, 25},
    /* 46 */ {"tsClientPacketsAfterRST", "Packets arrived from the client after the connection was known to be already reset", tsgTeardown, tscMajor, 25},
    /* 47 */ {"tsMultiClientTTL", "Observed multiple TTL values coming from the client", tsgIPLayer, tscInfo, 10},
    /* 48 */ {"tsMultiServerTTL", "Observed multiple TTL values coming from the server", tsgIPLayer, tscInfo, 10},
    /* 49 */ {"tsClientIPIDIncrements", "The IPID values coming from the clients are incremented for subsequent packets", tsgIPLayer, tscInfo, 0},
    /* 50 */ {"tsServerIPIDIncrements", "The IPID values coming from the server are incremented for subsequent packets", tsgIPLayer, tscInfo, 0},
    /* 51 */ {"tsEstablishAfterRefuse", "The TCP connection was established successfully after being refused at first", tsgHandshake, tscInfo, 50},
    /* 52 */ {"tsPrematureNewSession", "The connection reused a socket pair without waiting enough time", tsgHandshake, tscCritical, 50},
    /* 53 */ {"tsIdenticalReverseSession", "An identical connection using the same socket pair exists with client and server role reversed", tsgHandshake, tscCritical, 50},
    /* 54 */ {"tsDuplicateInterface", "Packets coming from the same source were captured on more than one physical interface", tsgCapture, tscMajor, 25},
    /* 55 */ {"tsInvalidConnectionState", "The connection state is invalid, e.g. when receiving a SYN/ACK from the same origin as the SYN", tsgConversation, tscCritical, 50},
    /* 56 */ {"tsZeroWindowOnSYNACK", "The SYN/ACK packet contains a zero TCP window value", tsgHandshake, tscCritical, 50},
    /* 57 */ {"tsThirdAckWithPayload", "The ACK packet of the handshake contains TCP payload", tsgHandshake, tscInfo, 0},
    /* 58 */ {"tstcpSequenceWrapped", "The TCP sequence number was wrapped when hitting the 32 bit boundary", tsgConversation, tscInfo, 5},
    /* 59 */ {"tsSACKEdgesSeen", "The connection has packets containing TCP SACK edges", tsgConversation, tscMinor, 10},
    /* 60 */ {"tsClientMSSTooLow", "The client sent a MSS value that is invalid (< 536 for IPv4, < 1280 for IPv6)", tsgOptions, tscCritical, 50},
    /* 61 */ {"tsServerMSSTooLow", "The server sent a MSS value that is invalid (< 536 for IPv4, < 1280 for IPv6)", tsgOptions, tscCritical, 50},
    /* 62 */ {"tsHandshakeCompleteDetermined", "Not all handshake packets were seen in the capture, but later packets indicate it must have been completed", tsgHandshake, tscInfo, 0},
    /* 63 */ {"tsZeroISN", "The initial sequence number of the SYN packet is zero", tsgHandshake, tscMajor, 25},
    /* 64 */ {"tsPortAndISNReusedAfterReset", "A socket pair was reused with an identical ISN as the previous connection", tsgHandshake, tscCritical, 50},
    /* 65 */ {"tsMultiTCPClientSYNOptionSets", "Multiple SYN packets coming from the client carry different TCP option sets", tsgHandshake, tscMinor, 25},
    /* 66 */ {"tsMultiTCPServerSYNOptionSets", "Multiple SYN/ACK packets coming from the server carry different TCP option sets", tsgHandshake, tscMinor, 25},
    /* 67 */ {"tsTimestampValueMismatch", "The echo value of a TCP timestamp did not match the original value", tsgConversation, tscMajor, 25},
    /* 68 */ {"tsHandshakeFailByTimestamp", "The TCP handshake failed because the server echoed an invalid TCP timestamp option value", tsgHandshake, tscCritical, 50},
    /* 69 */ {"tsCumbersomeHandshake", "The TCP handshake had some trouble to complete successfully", tsgHandshake, tscMinor, 10},
    /* 70 */ {"tsClientUsesMinMSS", "The client uses the minimum MSS of 536, which is highly inefficient", tsgHandshake, tscMinor, 10},
    /* 71 */ {"tsServerUsesMinMSS", "The server uses the minimum MSS of 536, which is highly inefficient", tsgHandshake, tscMinor, 10},
    /* 72 */ {"tsSegmentExceedsMSS", "At least one TCP segment is larger than the MSS of either client or server", tsgConversation, tscMajor, 25},
    /* 73 */ {"tsTrueCRCErrors", "At least one TCP packet had a truly broken CRC, probably leading to it being ignored", tsgConversation, tscCritical, 50},
    /* 74 */ {"tsSYNACKWithNewISN", "Another SYN/ACK was seen with a different sequence number than before", tsgHandshake, tscMinor, 5},
    /* 75 */ {"tsTimestampValueMissing", "The connection now has a missing timestamp option while earlier packets had timestamp options present", tsgConversation, tscMinor, 10},
    /* 76 */ {"tsClientKeepAliveSeen", "A TCP keep-alive packet was seen coming from the client", tsgConversation, tscMinor, 5},
    /* 77 */ {"tsServerKeepAliveSeen", "A TCP keep-alive packet was seen coming from the server", tsgConversation, tscMinor, 5},
    /* 78 */ {"tsPreviousSegmentNotCaptured", "A TCP segment is missing that should have been present according to sequence numbering", tsgConversation, tscMinor, 5},
    /* 79 */ {"tsOutOfOrderArrival", "A TCP segment was seen out of order in the sequence stream", tsgConversation, tscMinor, 5},
    /* 80 */ {"tsDuplicateACK", "An ACK was seen for a sequence that was already acknowledged", tsgConversation, tscMinor, 5},
    /* 81 */ {"tsTripleDuplicateACK", "A third duplicate ACK was seen for a sequence that was already acknowledged", tsgConversation, tscMajor, 15},
    /* 82 */ {"tsGapDetected", "A gap in the sequences was detected", tsgConversation, tscMinor, 0},
    /* 83 */ {"tsGapDejaVu", "A gap in the sequences was detected that had been seen before. This is highly unusual.", tsgConversation, tscCritical, 50},
}};

// Both tests are needed: the cast ordinal can be any value of the enumeration's underlying type,
// and array elements beyond the listed initializers are value-initialized with a null Name. The
// returned pointer refers into the static table, so it stays valid for the whole run.
const tSymptomRow *FindRow(tTCPSymptom symptom) {
  const auto i = static_cast<std::size_t>(symptom);
  if (i >= kSymptomRows.size() || kSymptomRows[i].Name == nullptr) return nullptr;
  return &kSymptomRows[i];
}

// Returns a reference into the static table or throws. Name and description lookups pass
// kNoDescription; metadata and weight lookups pass kNoMeta.
const tSymptomRow &RowOrRaise(tTCPSymptom symptom, const char *message) {
  const tSymptomRow *row = FindRow(symptom);
  // Thrown both for an ordinal past the table and for a row with a null Name; the message does not
  // carry the ordinal.
  if (!row) throw Exception(message);
  return *row;
}

constexpr const char *kNoDescription = "No description available for TCP symptom";
constexpr const char *kNoMeta = "No meta available for TCP symptom";

// Client and server member of each symptom pair that follows the roles of the two sides.
constexpr std::pair<tTCPSymptom, tTCPSymptom> kClientServerPairs[] = {
    {tsClientFINRetransmit, tsServerFINRetransmit},
    {tsMultiClientTTL, tsMultiServerTTL},
    {tsClientIPIDIncrements, tsServerIPIDIncrements},
    {tsZeroClientWindow, tsZeroServerWindow},
    {tsClientAbort, tsServerAbort},
    {tsNoClientMSSOption, tsNoServerMSSOption},
    {tsNoClientScaleOption, tsNoServerScaleOption},
    {tsClientMSSTooLow, tsServerMSSTooLow},
    {tsClientKeepAliveSeen, tsServerKeepAliveSeen},
};

} // namespace

// Symptom is assigned first, then the description is built. An unknown symptom throws from
// SymptomDescription with kNoDescription before the kNoMeta check is reached, leaving Symptom set
// and the other fields as they were.
void tTCPSymptomMeta::initialize(tTCPSymptom TCPSymptom) {
  Symptom = TCPSymptom;
  Description = SymptomDescription(TCPSymptom);
  setRemainingTCPSymptomMeta(TCPSymptom);
}

void tTCPSymptomMeta::setRemainingTCPSymptomMeta(tTCPSymptom TCPSymptom) {
  // Fills the four fields that come straight from the row; Description is not touched here.
  const tSymptomRow &row = RowOrRaise(TCPSymptom, kNoMeta);
  Name = row.Name;
  Group = row.Group;
  Criticality = row.Criticality;
  Score = row.Score;
}

// Non-throwing check that is true exactly when the raising lookups below succeed for this symptom,
// since all of them go through FindRow.
bool TCPSymptomHasMeta(tTCPSymptom symptom) { return FindRow(symptom) != nullptr; }

std::string_view TCPSymptomName(tTCPSymptom symptom) {
  // The view points at a string literal in the table, so it stays valid after the call. An unknown
  // symptom throws with kNoDescription here, not kNoMeta.
  return RowOrRaise(symptom, kNoDescription).Name;
}

std::string SymptomDescription(tTCPSymptom symptom) {
  const tSymptomRow &row = RowOrRaise(symptom, kNoDescription);
  // Every row except tsIPLowTTL carries a fixed description. That row alone is composed below, so
  // its text follows the current value of kTCPLowTTLThreshold.
  if (row.Description) return row.Description;
  // tsIPLowTTL names the threshold the analysis applies.
  return "Low IP TTL values observed (less than " + std::to_string(kTCPLowTTLThreshold) +
         " hops)";
}

tTCPSymptomWeight GetTCPSymptomWeight(tTCPSymptom symptom) {
  // Returns group, criticality and score in that order; for example, tsTripleDuplicateACK gives
  // tsgConversation, tscMajor and 15.
  const tSymptomRow &row = RowOrRaise(symptom, kNoMeta);
  return {row.Group, row.Criticality, row.Score};
}

tTCPSymptomMeta GetTCPSymptomMeta(tTCPSymptom symptom) {
  // Fills a fresh record through initialize, so an unknown symptom throws with kNoDescription.
  tTCPSymptomMeta meta;
  meta.initialize(symptom);
  return meta;
}

std::string SymptomSetAsText(const tTCPSymptomSet &symptoms, std::string_view separator) {
  // Starts from an empty string, so the result holds only names and separators; an empty set gives
  // an empty string.
  std::string text;
  AppendSymptomSetText(text, symptoms, separator);
  return text;
}

void AppendSymptomSetText(std::string &Out, const tTCPSymptomSet &symptoms, std::string_view separator) {
  // first stays true until a name is written, so a separator goes only between names and never
  // before the first, even when Out already holds text.
  bool first = true;
  // Word by word, visiting only the members: most connections have few symptoms or none.
  for (std::size_t w = 0; w * 64 < kTCPSymptomCount; ++w) {
    // bits &= bits - 1 clears the lowest set bit and countr_zero gives its position, so word 0x42
    // yields 1 and then 6 and names come out in ordinal order.
    for (std::uint64_t bits = symptoms.word(w); bits != 0; bits &= bits - 1) {
      // Word index times 64 plus the bit position recovers the ordinal: bit 3 of word 1 is symptom
      // 67, tsTimestampValueMismatch.
      const std::size_t i = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
      if (!first) Out += separator;
      // TCPSymptomName throws for a member without a row; names appended before that point stay in
      // Out.
      Out += TCPSymptomName(static_cast<tTCPSymptom>(i));
      first = false;
    }
  }
}

tTCPSymptomSet SwapClientServerSymptoms(const tTCPSymptomSet &symptoms) {
  // The result starts as a copy, so symptoms outside the pairs pass through unchanged.
  tTCPSymptomSet result = symptoms;
  for (const auto &[client, server] : kClientServerPairs) {
    const bool hasClient = symptoms.contains(client);
    const bool hasServer = symptoms.contains(server);
    // A pair with both members present, or neither, looks the same after a role swap and is left
    // as it is.
    if (hasClient == hasServer) continue;
    // When exactly one member is present, it is removed and its counterpart added, so
    // {tsZeroClientWindow, tsSYNRetransmit} becomes {tsZeroServerWindow, tsSYNRetransmit}.
    // Presence is read from the input, not from result, so pair order does not matter and swapping
    // twice restores the input.
    if (hasClient) {
      result.exclude(client);
      result.include(server);
    } else {
      result.exclude(server);
      result.include(client);
    }
  }
  return result;
}
