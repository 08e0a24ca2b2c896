// The connection state as a flow stores it: the same information as tTCPBasicConversationState
// in about half the bytes. A capture of millions of connections holds one of these per
// connection, and each segment reads and writes one, so every byte saved is memory and cache.
//
// How the fields shrink:
// - frame times: the first as one 64-bit count of nanoseconds from the calendar epoch instead of
//   a double and a 32-bit integer with padding, the others as 48-bit offsets from it. The loaders
//   give whole seconds in the double, so the counts give the record back bit for bit;
// - the handshake's round-trip times in 40 bits, the time stamp round trips in 32;
// - file locations: the file index in 16 bits and the frame number in 32 bits beside the
//   64-bit file offset;
// - addresses: the client address and the first source are one of the flow's two sockets (or
//   the unset address), kept as a two-bit choice;
// - sequence numbers: the 32-bit value, with the wrap count (-8 to 7) in four bits of its own;
// - counters in 8 bits, the interface ids in 16; the symptoms in 96 bits; the option sets in 16;
//   the gap ratio, a whole percentage once the finalisation has set it, in a byte;
//   the symptom groups, criticalities and score, which the finalisation derives from the
//   symptoms, as one bit that says whether they are derived.
//
// Pack refuses a record that does not fit: a time that is not a whole-second date with
// 0..999,999,999 nanoseconds, a first time further than 292 years from the epoch (before 1607 or
// after 2192), another time more than 39 hours from the first, a round-trip time beyond 549 s,
// a counter past 255 (a connection of more than 255 segments), a wrap count beyond -8..7, a gap
// ratio that is not a whole percentage, an address other than the flow's own. The flow then keeps the whole record instead (see tTCPFlow), so what comes back
// is always exactly what went in.
#pragma once

#include "base/base_guid.h"
#include "base/definition_ip_addresses.h"
#include "base/definition_tcp_conversationstate.h"

#include <cstdint>

// Member-by-member equality of two addresses: version, both values and both masks.
bool SameAddressFields(const tIPAddress &a, const tIPAddress &b);

// What a connection's own conclusions at the end of the analysis read of its state (the first
// group) and write (the second), as the fields of the state record of the same names. A flow
// gives and takes them without unpacking its whole state.
struct tConclusionFields {
  std::int32_t ClientFINCount = 0;
  std::int32_t ServerFINCount = 0;
  std::int32_t ClientSequenceMatch = 0;
  std::int32_t ClientSequenceGap = 0;
  std::int32_t ServerSequenceMatch = 0;
  std::int32_t ServerSequenceGap = 0;
  std::int64_t CaptureToClientns = 0;
  std::int64_t CaptureToServerns = 0;
  tTCPHandshakeState Handshake = hsNone;
  std::uint8_t ClientTTL = 0;
  std::uint8_t ServerTTL = 0;

  tTCPSymptomSet Symptoms;
  tSymptomGroups SymptomGroups;
  tTCPSymptomCriticalities SymptomCriticalities;
  std::int32_t SymptomScore = 0;
  double GapRatio = 0.0;
  tStateLocation Location = slUnknown;
  bool WasFinalized = false;

  static tConclusionFields Of(const tTCPBasicConversationState &State);
  // Writes the second group into State.
  void WriteInto(tTCPBasicConversationState &State) const;
};

struct tTCPStoredConversationState {
  // Packs Value for a flow whose sockets have the addresses A and B; false (and this record
  // unchanged in meaning) when a field does not fit.
  bool Pack(const tTCPBasicConversationState &Value, const tIPAddress &A, const tIPAddress &B);
  // The record Pack was given.
  void Unpack(tTCPBasicConversationState &Out, const tIPAddress &A, const tIPAddress &B) const;
  // The conclusion fields of the record, and the record with the written ones replaced; false
  // (and the record unchanged) when they do not fit, as Pack would refuse them.
  void LoadConclusions(tConclusionFields &Out) const;
  bool StoreConclusions(const tConclusionFields &Value);

  // Single fields, for the lookups that read one or two of them per segment.
  const tGUID &GUID() const { return priv_GUID; }
  tTCPHandshakeState Handshake() const { return static_cast<tTCPHandshakeState>(priv_Handshake); }
  // Whether both sides sent a FIN, or a reset was seen.
  bool Closed() const {
    return priv_Reset != rsNone || (priv_TeardownClient != tdNone && priv_TeardownServer != tdNone);
  }
  std::int32_t ClientPackets() const { return priv_Counters[kClientPackets]; }
  std::int32_t SynPacketsSeen() const { return priv_Counters[kSynPacketsSeen]; }
  std::uint8_t ClientTTL() const { return priv_TTL[0]; }
  std::uint8_t ServerTTL() const { return priv_TTL[1]; }
  std::int32_t ServerPackets() const { return priv_Counters[kServerPackets]; }
  std::int64_t InitialRTTns() const { return Duration(0); }
  tTCPSequence InitialSequenceNo() const { return Sequence(kInitialSequenceNo); }
  tFileFrameLocation FirstFrameFileLocation() const { return Location(0); }
  tFileFrameLocation LastFrameFileLocation() const { return Location(1); }
  tFrameTimeStamp FirstFrameTimestamp() const;
  tFrameTimeStamp LastFrameTimestamp() const { return Time(kLastFrame); }
  tIPAddress ClientIPAddress(const tIPAddress &A, const tIPAddress &B) const;
  // True when Sequence lies in the client's range (its ISN to its last sequence plus the server's
  // window) or in the server's.
  bool SequenceMatches(const tTCPSequence &Sequence) const;

  // Field-by-field equality of two records (the addresses with their masks, the times and
  // doubles bit for bit).
  static bool SameState(const tTCPBasicConversationState &a, const tTCPBasicConversationState &b);

private:
  // Positions in the arrays below.
  enum : std::uint8_t {
    kFirstFrame, kLastFrame, kSyn, kSynAck, kHandshakeThird, kAck, kClientFIN, kServerFIN,
    kClientRST, kServerRST, kTeardownComplete, kLastClient, kLastServer, kTimeCount
  };
  enum : std::uint8_t {
    kInitialSequenceNo, kSYNACKSequenceNo, kHandshakeThirdSeq, kACKforClientFIN, kACKforServerFIN,
    kClientFINSequenceNo, kServerFINSequenceNo, kClientRSTSequenceNo, kServerRSTSequenceNo,
    kLastSeenClientSeq, kNextExpectedClientSeq, kLastSeenClientAck, kLastSeenServerSeq,
    kNextExpectedServerSeq, kLastSeenServerAck, kClientWindowBase, kServerWindowBase, kSequenceCount
  };
  enum : std::uint8_t {
    kTotalPackets, kSynPacketsSeen, kSYNResetCount, kClientFINCount, kServerFINCount, kClientRSTCount,
    kServerRSTCount, kClientPackets, kClientDiscardedPackets, kClientCRCErrors, kClientCRCUnknown,
    kClientPayloadSegments, kClientSequenceMatch, kClientSequenceGap, kClientIPIDIncrements,
    kClientIPIDZeroCount, kClientZeroWindowCount, kClientTTLIdentical, kClientPushCount, kServerPackets,
    kServerDiscardedPackets, kServerCRCErrors, kServerCRCUnknown, kServerPayloadSegments,
    kServerSequenceMatch, kServerSequenceGap, kServerIPIDIncrements, kServerIPIDZeroCount,
    kServerZeroWindowCount, kServerTTLIdentical, kServerPushCount, kCounterCount
  };
  enum : std::uint8_t {
    kCommonMSS, kClientMSS, kServerMSS, kSynIPID, kSynAckIPID, kAckIPID, kClientFINIPID, kServerFINIPID,
    kClientRSTIPID, kServerRSTIPID, kLastClientIPID, kLastServerIPID, kWordCount
  };
  static constexpr std::int16_t kUnsetTimeHigh = -32'768;
  // Bits of priv_Flags.
  enum : std::uint8_t {
    kClientConfirmed = 1, kMostRecentFromClient = 2, kWasFinalized = 4, kSymptomTotalsDerived = 8
  };

  tFrameTimeStamp Time(std::uint8_t Index) const;
  // Time Index (not the first) given the first, First.
  tFrameTimeStamp TimeAfterFirst(const tFrameTimeStamp &First, std::uint8_t Index) const;
  static std::int64_t Wide(std::uint32_t Low, std::int64_t High) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(High) << 32) | Low);
  }
  // InitialRTTns (0), CaptureToClientns (1) or CaptureToServerns (2).
  std::int64_t Duration(std::uint8_t Index) const { return Wide(priv_DurationLow[Index], priv_DurationHigh[Index]); }
  tTCPSymptomSet StoredSymptoms() const;
  void StoreSymptoms(const tTCPSymptomSet &Symptoms);
  tTCPSequence Sequence(std::uint8_t Index) const {
    // The four bits of the wrap count, sign-extended.
    const auto nibble = static_cast<std::uint8_t>((priv_Wraps[Index / 2] >> (Index % 2 * 4)) & 0x0F);
    return tTCPSequence(static_cast<std::int32_t>(nibble ^ 0x08) - 8, priv_Sequences[Index]);
  }
  tFileFrameLocation Location(std::uint8_t Index) const {
    tFileFrameLocation l;
    l.FileIndex = priv_FileIndex[Index];
    l.FileFrameIndex = priv_FrameIndex[Index];
    l.FileOffset = priv_FileOffset[Index];
    return l;
  }

  // --- 8 bytes ---
  std::int64_t priv_FirstTime = 0; // FirstFrameTimestamp as nanoseconds from the calendar epoch
  std::int64_t priv_FileOffset[2] = {};
  std::uint64_t priv_SymptomsLow = 0;
  // --- 4 bytes ---
  std::uint32_t priv_SymptomsHigh = 0;
  // The other times as 48-bit offsets from the first (low 32 bits here, high 16 below; the
  // lowest 48-bit value for the unset time): some 39 hours either way.
  std::uint32_t priv_TimeLow[kTimeCount - 1] = {};
  // InitialRTTns, CaptureToClientns and CaptureToServerns in 40 bits (some 550 s either way).
  std::uint32_t priv_DurationLow[3] = {};
  std::uint32_t priv_TimestampRTT[2] = {}; // a difference of two 32-bit time stamp values
  std::uint32_t priv_FrameIndex[2] = {};
  std::uint32_t priv_PayloadBytes[2] = {}; // client, server
  std::uint32_t priv_Sequences[kSequenceCount] = {};
  std::int32_t priv_WindowSize[2] = {}; // CurrentSize of the client's and the server's window
  tTCPTimeStampOption priv_TimestampValue[2];
  std::uint32_t priv_HighestNextSeq[2] = {};
  // --- 2 bytes ---
  std::uint16_t priv_FileIndex[2] = {};
  std::int16_t priv_TimeHigh[kTimeCount - 1] = {kUnsetTimeHigh, kUnsetTimeHigh, kUnsetTimeHigh, kUnsetTimeHigh,
                                               kUnsetTimeHigh, kUnsetTimeHigh, kUnsetTimeHigh, kUnsetTimeHigh,
                                               kUnsetTimeHigh, kUnsetTimeHigh, kUnsetTimeHigh, kUnsetTimeHigh};
  std::uint16_t priv_Words[kWordCount] = {};
  std::uint16_t priv_WindowValue[2] = {};
  std::int16_t priv_WindowShift[2] = {-1, -1}; // ScaleFactor.ShiftCount, -1 while unknown
  std::int16_t priv_InterfaceID[2] = {};
  std::uint16_t priv_SYNOptions[2] = {};
  // --- 1 byte ---
  tGUID priv_GUID;
  std::uint8_t priv_Wraps[(kSequenceCount + 1) / 2] = {}; // 4-bit wrap counts, the even positions low
  std::int8_t priv_DurationHigh[3] = {};
  std::uint8_t priv_Counters[kCounterCount] = {};
  std::uint8_t priv_Handshake = 0;
  std::uint8_t priv_TeardownClient = 0;
  std::uint8_t priv_TeardownServer = 0;
  std::uint8_t priv_Reset = 0;
  std::uint8_t priv_Location = 0;
  std::uint8_t priv_HandshakePackets = 0;
  std::uint8_t priv_TTL[2] = {};
  std::uint8_t priv_GapRatio = 0;   // a whole percentage
  std::uint8_t priv_Addresses = 0; // client address in bits 0-1, first source in bits 2-3
  std::uint8_t priv_Flags = 0;
};
