// The per-connection TCP state record: handshake, teardown and reset states, symptoms, client and
// server identities and the counters the segment analysis keeps, with the exchange of the two
// sides and the report's state columns.
#pragma once

#include "base/base_guid.h"
#include "base/base_structures.h"
#include "base/definition_ip_addresses.h"
#include "base/definition_tcp_structures.h"
#include "base/definition_tcp_symptoms.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

enum tTCPHandshakeState : std::uint8_t {
  hsNone,
  hsSYNSent,
  hsSYNACKSent,
  hsSYNTwoWay,
  hsSYNACKTwoWay,
  hsSYNSYNACKSameSource,
  hsHalfOpen,
  hsSYNReset,
  hsHalfOpenReset,
  hsComplete
};

enum tTCPTeardownState : std::uint8_t { tdNone, tdFINSeen, tdFINACked };

enum tTCPResetState : std::uint8_t { rsNone, rsClient, rsServer, rsBoth };

// Printed names of the states; "" for a value outside the enumeration.
std::string_view TCPHandshakeStateText(tTCPHandshakeState value);
std::string_view TCPTeardownStateText(tTCPTeardownState value);
std::string_view TCPResetStateText(tTCPResetState value);
std::string_view StateLocationText(tStateLocation value);

// One connection's analysis state. A fixed-size plain value without heap members: connections hold
// it by value and the analysis copies it in and out for every segment. The members are grouped by
// size to keep the record free of padding; default construction gives the all-zero record with
// the empty GUID (initialize gives the initial analysis state).
struct tTCPBasicConversationState {
  // --- 8-byte aligned members ---
  tTCPSymptomSet Symptoms;                       // symptoms found
  tSymptomGroups SymptomGroups;                  // union of the groups of the set symptoms
  tTCPSymptomCriticalities SymptomCriticalities; // union of their criticalities
  tTCPOptionSet ClientTCPSYNOptions;             // options of the client's SYN
  tTCPOptionSet ServerTCPSYNOptions;             // options of the server's SYN/ACK
  double GapRatio = 0.0;                         // share of in-sequence segments, in percent
  std::int64_t InitialRTTns = 0;                 // handshake round-trip time
  std::int64_t CaptureToClientns = 0;            // capture point to client
  std::int64_t CaptureToServerns = 0;            // capture point to server
  std::int64_t ClientPayloadBytes = 0;
  std::int64_t ServerPayloadBytes = 0;
  std::int64_t LastClientTimestampRTT = 0; // round-trip time derived from TCP timestamps
  std::int64_t LastServerTimestampRTT = 0;
  tFileFrameLocation FirstFrameFileLocation;
  tFileFrameLocation LastFrameFileLocation;
  tFrameTimeStamp FirstFrameTimestamp;
  tFrameTimeStamp LastFrameTimestamp;
  tFrameTimeStamp SynTimestamp;
  tFrameTimeStamp SynAckTimestamp;
  tFrameTimeStamp HandshakeThirdTime;
  tFrameTimeStamp AckTimestamp; // the ACK that completed the handshake
  tFrameTimeStamp ClientFINTimestamp;
  tFrameTimeStamp ServerFINTimestamp;
  tFrameTimeStamp ClientRSTTimestamp;
  tFrameTimeStamp ServerRSTTimestamp;
  tFrameTimeStamp TeardownComplete;
  tFrameTimeStamp LastClientTimestamp; // latest client frame
  tFrameTimeStamp LastServerTimestamp;

  // --- 4-byte aligned members ---
  tIPAddress ClientIPAddress;      // the side taken as client
  tIPAddress FirstSourceIPAddress; // source of the first frame
  tTCPSequence InitialSequenceNo;  // client initial sequence number
  tTCPSequence SYNACKSequenceNo;   // server initial sequence number
  tTCPSequence HandshakeThird;
  tTCPSequence ACKforClientFIN; // acknowledgement expected for each side's FIN
  tTCPSequence ACKforServerFIN;
  tTCPSequence ClientFINSequenceNo;
  tTCPSequence ServerFINSequenceNo;
  tTCPSequence ClientRSTSequenceNo;
  tTCPSequence ServerRSTSequenceNo;
  tTCPSequence LastSeenClientSeq;
  tTCPSequence NextExpectedClientSeq;
  tTCPSequence LastSeenClientAck;
  tTCPSequence LastSeenServerSeq;
  tTCPSequence NextExpectedServerSeq;
  tTCPSequence LastSeenServerAck;
  tTCPWindow ClientWindow; // receive windows
  tTCPWindow ServerWindow;
  tTCPTimeStampOption LastClientTimestampValue; // latest TCP timestamp option of each side
  tTCPTimeStampOption LastServerTimestampValue;
  std::int32_t TotalPackets = 0;
  std::int32_t SymptomScore = 0; // sum of the scores of the set symptoms
  std::int32_t SynPacketsSeen = 0;
  std::int32_t SYNResetCount = 0; // resets answering a SYN
  std::int32_t ClientFINCount = 0;
  std::int32_t ServerFINCount = 0;
  std::int32_t ClientRSTCount = 0;
  std::int32_t ServerRSTCount = 0;
  std::int32_t ClientPackets = 0;
  std::int32_t ClientDiscardedPackets = 0;
  std::int32_t ClientCRCErrors = 0;  // wrong checksum
  std::int32_t ClientCRCUnknown = 0; // checksum left unverified
  std::int32_t ClientPayloadSegments = 0;
  std::int32_t ClientSequenceMatch = 0; // segments that continued the sequence
  std::int32_t ClientSequenceGap = 0;   // segments that left a gap
  std::int32_t ClientIPIDIncrements = 0;
  std::int32_t ClientIPIDZeroCount = 0;
  std::int32_t ClientZeroWindowCount = 0;
  std::int32_t ClientTTLIdentical = 0;
  std::int32_t ClientPushCount = 0;
  std::int32_t LastClientInterfaceID = 0; // capture interface of the latest client frame, -1 none
  std::int32_t ServerPackets = 0;
  std::int32_t ServerDiscardedPackets = 0;
  std::int32_t ServerCRCErrors = 0;
  std::int32_t ServerCRCUnknown = 0;
  std::int32_t ServerPayloadSegments = 0;
  std::int32_t ServerSequenceMatch = 0;
  std::int32_t ServerSequenceGap = 0;
  std::int32_t ServerIPIDIncrements = 0;
  std::int32_t ServerIPIDZeroCount = 0;
  std::int32_t ServerZeroWindowCount = 0;
  std::int32_t ServerTTLIdentical = 0;
  std::int32_t ServerPushCount = 0;
  std::int32_t LastServerInterfaceID = 0;
  // The highest next sequence number each side has sent (32-bit wire value, compared in serial
  // number arithmetic): where its FIN belongs, even after a retransmission moved its next
  // expected sequence back. Known once the side has a packet.
  std::uint32_t HighestClientNextSeq = 0;
  std::uint32_t HighestServerNextSeq = 0;

  // --- 2-byte and 1-byte members ---
  std::uint16_t CommonMSS = 0; // segment size common to both sides
  std::uint16_t ClientMSS = 0;
  std::uint16_t ServerMSS = 0;
  std::uint16_t SynIPID = 0;
  std::uint16_t SynAckIPID = 0;
  std::uint16_t AckIPID = 0;
  std::uint16_t ClientFINIPID = 0;
  std::uint16_t ServerFINIPID = 0;
  std::uint16_t ClientRSTIPID = 0;
  std::uint16_t ServerRSTIPID = 0;
  std::uint16_t LastClientIPID = 0;
  std::uint16_t LastServerIPID = 0;
  tGUID GUID; // identity of this record
  tTCPHandshakeState Handshake = hsNone;
  tTCPTeardownState TeardownClient = tdNone;
  tTCPTeardownState TeardownServer = tdNone;
  tTCPResetState Reset = rsNone;
  tStateLocation Location = slUnknown; // capture point relative to client and server
  std::uint8_t HandshakePackets = 0;
  std::uint8_t ClientTTL = 0; // TTL or hop limit
  std::uint8_t ServerTTL = 0;
  bool ClientConfirmed = false; // the client role is established
  bool MostRecentFromClient = false;
  bool WasFinalized = false;

  // The initial state: all zero and empty except GapRatio 100, MostRecentFromClient true, both
  // interface ids -1 and a fresh GUID. FirstSourceIPAddress keeps its value.
  void initialize();
  // Exchanges the client and server roles; TrueClientIPAddress becomes the client.
  void SwapClientServer(const tIPAddress &TrueClientIPAddress);
  // The report's state columns joined by Separator.
  std::string toCSV(std::string_view Separator) const;
  // The same columns appended to Out.
  void AppendCSV(std::string &Out, std::string_view Separator) const;
};

// Every member of the state record, in the order of declaration: the code that must treat them all
// (the comparison of a state with what its packed copy gives back) is made from this list. The
// check below keeps it complete: the record has no padding between its members, so each member of
// the list must start where the one before it ends, and the last must end within the record's
// alignment of its size.
#define TCP_STATE_FIELDS(X)                                                                                   \
  X(Symptoms) X(SymptomGroups) X(SymptomCriticalities) X(ClientTCPSYNOptions) X(ServerTCPSYNOptions)          \
  X(GapRatio) X(InitialRTTns) X(CaptureToClientns) X(CaptureToServerns) X(ClientPayloadBytes)                 \
  X(ServerPayloadBytes) X(LastClientTimestampRTT) X(LastServerTimestampRTT) X(FirstFrameFileLocation)         \
  X(LastFrameFileLocation) X(FirstFrameTimestamp) X(LastFrameTimestamp) X(SynTimestamp) X(SynAckTimestamp)    \
  X(HandshakeThirdTime) X(AckTimestamp) X(ClientFINTimestamp) X(ServerFINTimestamp) X(ClientRSTTimestamp)     \
  X(ServerRSTTimestamp) X(TeardownComplete) X(LastClientTimestamp) X(LastServerTimestamp) X(ClientIPAddress)  \
  X(FirstSourceIPAddress) X(InitialSequenceNo) X(SYNACKSequenceNo) X(HandshakeThird) X(ACKforClientFIN)       \
  X(ACKforServerFIN) X(ClientFINSequenceNo) X(ServerFINSequenceNo) X(ClientRSTSequenceNo)                     \
  X(ServerRSTSequenceNo) X(LastSeenClientSeq) X(NextExpectedClientSeq) X(LastSeenClientAck)                   \
  X(LastSeenServerSeq) X(NextExpectedServerSeq) X(LastSeenServerAck) X(ClientWindow) X(ServerWindow)          \
  X(LastClientTimestampValue) X(LastServerTimestampValue) X(TotalPackets) X(SymptomScore) X(SynPacketsSeen)   \
  X(SYNResetCount) X(ClientFINCount) X(ServerFINCount) X(ClientRSTCount) X(ServerRSTCount) X(ClientPackets)   \
  X(ClientDiscardedPackets) X(ClientCRCErrors) X(ClientCRCUnknown) X(ClientPayloadSegments)                   \
  X(ClientSequenceMatch) X(ClientSequenceGap) X(ClientIPIDIncrements) X(ClientIPIDZeroCount)                  \
  X(ClientZeroWindowCount) X(ClientTTLIdentical) X(ClientPushCount) X(LastClientInterfaceID) X(ServerPackets) \
  X(ServerDiscardedPackets) X(ServerCRCErrors) X(ServerCRCUnknown) X(ServerPayloadSegments)                   \
  X(ServerSequenceMatch) X(ServerSequenceGap) X(ServerIPIDIncrements) X(ServerIPIDZeroCount)                  \
  X(ServerZeroWindowCount) X(ServerTTLIdentical) X(ServerPushCount) X(LastServerInterfaceID)                  \
  X(HighestClientNextSeq) X(HighestServerNextSeq) X(CommonMSS) X(ClientMSS) X(ServerMSS) X(SynIPID)           \
  X(SynAckIPID) X(AckIPID) X(ClientFINIPID) X(ServerFINIPID) X(ClientRSTIPID) X(ServerRSTIPID)                \
  X(LastClientIPID) X(LastServerIPID) X(GUID) X(Handshake) X(TeardownClient) X(TeardownServer) X(Reset)       \
  X(Location) X(HandshakePackets) X(ClientTTL) X(ServerTTL) X(ClientConfirmed) X(MostRecentFromClient)        \
  X(WasFinalized)

namespace tcpstate_detail {
struct tFieldPlace {
  std::size_t Offset, Size;
};
#define TCP_STATE_FIELD_PLACE(f)                                                                                     \
  tFieldPlace{offsetof(tTCPBasicConversationState, f), sizeof(tTCPBasicConversationState::f)},
inline constexpr tFieldPlace kFieldPlaces[] = {TCP_STATE_FIELDS(TCP_STATE_FIELD_PLACE)};
#undef TCP_STATE_FIELD_PLACE
constexpr bool FieldsCoverTheRecord() {
  std::size_t end = 0;
  for (const tFieldPlace &f : kFieldPlaces) {
    if (f.Offset != end) return false;
    end += f.Size;
  }
  return sizeof(tTCPBasicConversationState) - end < alignof(tTCPBasicConversationState);
}
} // namespace tcpstate_detail
static_assert(std::is_standard_layout_v<tTCPBasicConversationState>);
static_assert(tcpstate_detail::FieldsCoverTheRecord(),
              "TCP_STATE_FIELDS must name every member of tTCPBasicConversationState, in order");

// The client and server members that SwapClientServer exchanges, as pairs of the client's member
// and the server's. The teardown states, the location and the symptoms have rules of their own;
// the RST sequence numbers, the counts of unverified checksums and the round-trip times from TCP
// timestamps keep their places.
#define TCP_STATE_EXCHANGED_PAIRS(X)                                                                        \
  X(ClientTCPSYNOptions, ServerTCPSYNOptions) X(CaptureToClientns, CaptureToServerns)                       \
  X(ClientFINIPID, ServerFINIPID) X(ClientFINTimestamp, ServerFINTimestamp) X(ClientRSTIPID, ServerRSTIPID) \
  X(ClientRSTTimestamp, ServerRSTTimestamp) X(ACKforClientFIN, ACKforServerFIN)                             \
  X(ClientFINCount, ServerFINCount) X(ClientRSTCount, ServerRSTCount)                                       \
  X(ClientFINSequenceNo, ServerFINSequenceNo) X(ClientPackets, ServerPackets)                               \
  X(ClientDiscardedPackets, ServerDiscardedPackets) X(LastSeenClientSeq, LastSeenServerSeq)                 \
  X(NextExpectedClientSeq, NextExpectedServerSeq) X(HighestClientNextSeq, HighestServerNextSeq)             \
  X(LastSeenClientAck, LastSeenServerAck) X(ClientCRCErrors, ServerCRCErrors)                               \
  X(LastClientTimestamp, LastServerTimestamp) X(LastClientIPID, LastServerIPID) X(ClientTTL, ServerTTL)     \
  X(ClientWindow, ServerWindow) X(ClientMSS, ServerMSS) X(ClientPayloadSegments, ServerPayloadSegments)     \
  X(ClientPayloadBytes, ServerPayloadBytes) X(ClientSequenceMatch, ServerSequenceMatch)                     \
  X(ClientSequenceGap, ServerSequenceGap) X(ClientIPIDIncrements, ServerIPIDIncrements)                     \
  X(ClientIPIDZeroCount, ServerIPIDZeroCount) X(ClientZeroWindowCount, ServerZeroWindowCount)               \
  X(ClientTTLIdentical, ServerTTLIdentical) X(ClientPushCount, ServerPushCount)                             \
  X(LastClientInterfaceID, LastServerInterfaceID) X(LastClientTimestampValue, LastServerTimestampValue)
static_assert(std::is_trivially_copyable_v<tTCPBasicConversationState>,
              "the connection state is copied as a plain value");

// The header of the state columns joined by Separator.
std::string ConversationStateCSVHeader(std::string_view Separator);
