// TCP symptoms: the named findings the connection analysis reports, with their catalogue of
// descriptions, groups, criticalities and scores, and the client/server exchange of a symptom set.
#pragma once

#include "base/base_enumset.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The symptom enumeration. Every value has a catalogue row; the analysis sets tsIPStrangeSource,
// tcpSYNwithSequenceChg and the other extended symptoms only when asked to (tExtendedSymptoms).
enum tTCPSymptom : std::uint8_t {
  tsNone = 0,
  tsFrameDuplicate = 1,
  tsIPAllowsFragmentation = 2,
  tsIPLowTTL = 3,
  tsIPStrangeSource = 4,
  tsRoutingDuplicate = 5,
  tsFrameOutOfOrder = 6,
  tsHandshakeOutOfOrder = 7,
  tsSYNRetransmit = 8,
  tsSYNACKRetransmit = 9,
  tsSYNSYNACKSameSource = 10,
  tsSYNACKNotMatchingSYN = 11,
  tsHalfOpenReset = 12,
  tsHalfOpenFIN = 13,
  tsFINSeqNoWrong = 14,
  tsFINwithoutACKFlag = 15,
  tsClientAbort = 16,
  tsServerAbort = 17,
  tsSocketRefused = 18,
  tsClosedInactive = 19,
  tsClientReceivedNoData = 20,
  tsClientSocketTest = 21,
  tsSYNFlagWithPayload = 22,
  tsSpuriousPacket = 23,
  tcpSYNwithSequenceChg = 24,
  tsNoClientMSSOption = 25,
  tsNoServerMSSOption = 26,
  tsNoServerScaleOption = 27,
  tsNoClientScaleOption = 28,
  tsSYNwithNonZeroACKNo = 29,
  tsZeroClientWindow = 30,
  tsZeroServerWindow = 31,
  tsInvalidFlagSet = 32,
  tsUnseenPacket = 33,
  tsSocketsReused = 34,
  tsPortReuseConfusion = 35,
  tsForgedReset = 36,
  tsRSTOutOfWindow = 37,
  tsRSTAfterTeardown = 38,
  tsPacketsAfterReset = 39,
  tsClientFINRetransmit = 40,
  tsServerFINRetransmit = 41,
  tsOneSidedClientFIN = 42,
  tsUrgentPointerWithoutFlag = 43,
  tsOneSidedServerFIN = 44,
  tsServerPacketsAfterRST = 45,
  tsClientPacketsAfterRST = 46,
  tsMultiClientTTL = 47,
  tsMultiServerTTL = 48,
  tsClientIPIDIncrements = 49,
  tsServerIPIDIncrements = 50,
  tsEstablishAfterRefuse = 51,
  tsPrematureNewSession = 52,
  tsIdenticalReverseSession = 53,
  tsDuplicateInterface = 54,
  tsInvalidConnectionState = 55,
  tsZeroWindowOnSYNACK = 56,
  tsThirdAckWithPayload = 57,
  tstcpSequenceWrapped = 58,
  tsSACKEdgesSeen = 59,
  tsClientMSSTooLow = 60,
  tsServerMSSTooLow = 61,
  tsHandshakeCompleteDetermined = 62,
  tsZeroISN = 63,
  tsPortAndISNReusedAfterReset = 64,
  tsMultiTCPClientSYNOptionSets = 65,
  tsMultiTCPServerSYNOptionSets = 66,
  tsTimestampValueMismatch = 67,
  tsHandshakeFailByTimestamp = 68,
  tsCumbersomeHandshake = 69,
  tsClientUsesMinMSS = 70,
  tsServerUsesMinMSS = 71,
  tsSegmentExceedsMSS = 72,
  tsTrueCRCErrors = 73,
  tsSYNACKWithNewISN = 74,
  tsTimestampValueMissing = 75,
  tsClientKeepAliveSeen = 76,
  tsServerKeepAliveSeen = 77,
  tsPreviousSegmentNotCaptured = 78,
  tsOutOfOrderArrival = 79,
  tsDuplicateACK = 80,
  tsTripleDuplicateACK = 81,
  tsGapDetected = 82,
  tsGapDejaVu = 83,
};
inline constexpr std::size_t kTCPSymptomCount = 84;
using tTCPSymptomSet = tEnumSet<tTCPSymptom, kTCPSymptomCount>;

enum tSymptomGroup : std::uint8_t {
  tsgNone,
  tsgCapture,
  tsgIPLayer,
  tsgHandshake,
  tsgTeardown,
  tsgWindow,
  tsgOptions,
  tsgConversation,
  tsgSecurity,
  tsgMisc
};
using tSymptomGroups = tEnumSet<tSymptomGroup, 10>;

enum tSymptomCriticality : std::uint8_t { tscNone, tscInfo, tscMinor, tscMajor, tscCritical };
using tTCPSymptomCriticalities = tEnumSet<tSymptomCriticality, 5>;

// Symptoms of a socket across its connections (socket statistics).
enum tSocketSymptom : std::uint8_t { ssNone, ssSomeConnectionsRefused };
using tSocketSymptomSet = tEnumSet<tSocketSymptom, 2>;

// IP TTL values below this are reported as tsIPLowTTL.
inline constexpr std::uint8_t kTCPLowTTLThreshold = 8;

// One catalogue row.
struct tTCPSymptomMeta {
  tTCPSymptom Symptom = tsNone;
  std::string Name;
  std::string Description;
  tSymptomGroup Group = tsgNone;
  tSymptomCriticality Criticality = tscNone;
  std::int32_t Score = 0;

  // Fills the whole row; raises Exception "No description available for TCP symptom" for a
  // symptom without a row.
  void initialize(tTCPSymptom TCPSymptom);
  // Sets Name, Group, Criticality and Score; raises Exception "No meta available for TCP symptom"
  // for a symptom without a row.
  void setRemainingTCPSymptomMeta(tTCPSymptom TCPSymptom);
};

// True when the catalogue has a row for the symptom.
bool TCPSymptomHasMeta(tTCPSymptom symptom);
// The printed name of a symptom (constant text, no allocation); raises like SymptomDescription.
std::string_view TCPSymptomName(tTCPSymptom symptom);
// The description text; raises Exception "No description available for TCP symptom" for a
// symptom without a row.
std::string SymptomDescription(tTCPSymptom symptom);
tTCPSymptomMeta GetTCPSymptomMeta(tTCPSymptom symptom);

// What a symptom weighs in a connection's score: its row's group, criticality and score, without
// the texts. Raises like setRemainingTCPSymptomMeta for a symptom without a row.
struct tTCPSymptomWeight {
  tSymptomGroup Group = tsgNone;
  tSymptomCriticality Criticality = tscNone;
  std::int32_t Score = 0;
};
tTCPSymptomWeight GetTCPSymptomWeight(tTCPSymptom symptom);

// Names of the symptoms in the set in ascending order, joined by separator; "" for an empty set.
std::string SymptomSetAsText(const tTCPSymptomSet &symptoms, std::string_view separator);
// The same text appended to Out.
void AppendSymptomSetText(std::string &Out, const tTCPSymptomSet &symptoms, std::string_view separator);

// The set with the client and server member of each client/server symptom pair exchanged, judged
// on the set as given (a pair with both members present stays as it is).
tTCPSymptomSet SwapClientServerSymptoms(const tTCPSymptomSet &symptoms);
