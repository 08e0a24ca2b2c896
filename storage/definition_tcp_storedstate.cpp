/*
 * Converts a TCP conversation record (tTCPBasicConversationState) to a compact stored form
 * (tTCPStoredConversationState) and back. Pack checks each value against the width it is stored in
 * and returns false at the first one that does not fit. Times are kept as nanosecond counts: the
 * first in full, the others as 48-bit offsets from it. Sequences keep 4-bit wrap counts, counters
 * one byte each, and the two addresses a 2-bit choice between the pair A and B given to both Pack
 * and Unpack. A per-thread cache of the last converted second is shared by PackTime and
 * UnpackTime. LoadConclusions and StoreConclusions read and rewrite a subset of fields without a
 * full unpack.
 */
#include "storage/definition_tcp_storedstate.h"

#include "base/base_structures.h"
#include "base/definition_tcp_symptoms.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// Offsets of 48 bits; the lowest marks the unset time. Durations of 40 bits.
constexpr std::int64_t kMaxOffset = (std::int64_t{1} << 47) - 1;
// The lowest 48-bit value, -2^47. Pack rejects any offset at or below it, so a set time never
// produces this mark. It splits into a high part of -32,768 and a low part of 0.
constexpr std::int64_t kUnsetOffset = -(std::int64_t{1} << 47);
// Durations range from -2^39 to 2^39 - 1 nanoseconds. The upper bound, 549,755,813,887 ns, is
// about 549.76 seconds. They are stored as a 32-bit low part and an 8-bit signed high part.
constexpr std::int64_t kMaxDuration = (std::int64_t{1} << 39) - 1;

// The last date converted each way. A connection's times mostly share a few seconds, and
// consecutive segments the same ones, so the conversions between the date and the second are
// rarely computed; the unset time (date 0.0, second 0) is taken apart before the cache, as the
// times of a record alternate between it and the current second. Per thread: several analysis
// shards pack and unpack at once.
struct tSecondCache {
  // Starts as zero bits with second 0. PackTime handles date bits 0 before it reads the cache, so
  // this initial entry never yields a false hit.
  std::uint64_t PackBits = 0;
  std::int64_t PackSecond = 0;
  // UnpackTime returns early for values in [0, 1e9) and moves small negative values to second -1.
  // Second 0 therefore never reaches the comparison against this field.
  std::int64_t UnpackSecond = 0;
  double UnpackDate = 0.0;
};
// Each thread has its own copy, so concurrent pack and unpack calls never see each other's
// entries.
thread_local tSecondCache secondCache;

// The second of a date that is not the cached one: false unless the date is a whole second that
// converts back to the same bits.
[[gnu::noinline]] bool NewPackSecond(double Date, std::uint64_t Bits, std::int64_t &Second) {
  // NaN and infinities have no millisecond count, so they fail before conversion.
  if (!std::isfinite(Date)) return false;
  const std::int64_t ms = DateTimeToMilliSeconds(Date);
  // The round trip must reproduce the exact bits, so that UnpackTime rebuilds the identical
  // double. A date with a fraction of a second fails the ms % 1000 test.
  if (ms % 1000 != 0 || std::bit_cast<std::uint64_t>(DateTimeFromMilliSeconds(ms)) != Bits) return false;
  Second = ms / 1000;
  // The cache changes only on success, so a rejected date never becomes the cached one.
  secondCache.PackBits = Bits;
  secondCache.PackSecond = Second;
  return true;
}

// Inline: a record has 13 times, most of them unset or of the cached second.
inline bool PackTime(const tFrameTimeStamp &t, std::int64_t &Out) {
  // The unsigned cast also rejects negative nanoseconds. For example, -1 becomes 4,294,967,295,
  // which is at or above 1e9.
  if (static_cast<std::uint32_t>(t.nanoseconds) >= static_cast<std::uint32_t>(kNanosPerSecond)) return false;
  const auto bits = std::bit_cast<std::uint64_t>(t.datetime);
  if (bits == 0) {
    // An unset date packs as its nanoseconds alone, a value in [0, 1e9). UnpackTime reads that
    // range back as an unset date.
    Out = t.nanoseconds;
    return true;
  }
  std::int64_t second = secondCache.PackSecond;
  if (bits != secondCache.PackBits && !NewPackSecond(t.datetime, bits, second)) return false;
  // The result is second × 1e9 + nanoseconds, and false if either step overflows int64. For
  // example, second 5 with 250 ns gives 5,000,000,250.
  return !__builtin_mul_overflow(second, kNanosPerSecond, &Out) && !__builtin_add_overflow(Out, t.nanoseconds, &Out);
}

inline tFrameTimeStamp UnpackTime(std::int64_t Value) {
  tFrameTimeStamp t;
  // This range is what PackTime gives an unset date, so the date keeps its default value.
  if (Value >= 0 && Value < kNanosPerSecond) {
    t.nanoseconds = static_cast<std::int32_t>(Value);
    return t;
  }
  std::int64_t second = Value / kNanosPerSecond;
  std::int64_t nanoseconds = Value % kNanosPerSecond;
  // The remainder is moved into [0, 1e9) so the division floors. For example, -1 divides to second
  // 0 with remainder -1, which becomes second -1 and 999,999,999 ns.
  if (nanoseconds < 0) {
    nanoseconds += kNanosPerSecond;
    --second;
  }
  tSecondCache &cache = secondCache;
  // The date is computed only when the second differs from the one converted last.
  if (second != cache.UnpackSecond) {
    cache.UnpackSecond = second;
    cache.UnpackDate = DateTimeFromMilliSeconds(second * 1000);
  }
  t.datetime = cache.UnpackDate;
  t.nanoseconds = static_cast<std::int32_t>(nanoseconds);
  return t;
}

// The time Offset nanoseconds after First (whose packed value is FirstValue): within First's
// second without a division, as most times of a connection are.
inline tFrameTimeStamp TimeAfter(const tFrameTimeStamp &First, std::int64_t FirstValue, std::int64_t Offset) {
  const std::int64_t nanoseconds = First.nanoseconds + Offset;
  // For example, First at 200,000,000 ns plus an offset of 300,000,000 gives 500,000,000 ns, and
  // First's date is reused unchanged.
  if (nanoseconds >= 0 && nanoseconds < kNanosPerSecond) {
    tFrameTimeStamp t = First;
    t.nanoseconds = static_cast<std::int32_t>(nanoseconds);
    return t;
  }
  // Pack computed the offset as packed minus FirstValue, so this sum gives back a value that
  // already fit in int64.
  return UnpackTime(FirstValue + Offset);
}

const tIPAddress kUnsetAddress{};

// 0: the unset address, 1: A, 2: B, 3: neither.
std::uint8_t AddressChoice(const tIPAddress &Value, const tIPAddress &A, const tIPAddress &B) {
  // A is tried before B, then the unset address. If A equals B, the result is always 1, and Unpack
  // still returns equal fields.
  if (SameAddressFields(Value, A)) return 1;
  if (SameAddressFields(Value, B)) return 2;
  if (SameAddressFields(Value, kUnsetAddress)) return 0;
  return 3;
}

// A reference, so that the caller copies the record from memory as it lies.
const tIPAddress &ChosenAddress(std::uint8_t Choice, const tIPAddress &A, const tIPAddress &B) {
  // Choices 0 and 3 both give the unset address. Pack never stores 3.
  return Choice == 1 ? A : Choice == 2 ? B : kUnsetAddress;
}

bool PackSequence(const tTCPSequence &Value, std::uint32_t &Sequence, std::int8_t &Wrap) {
  // This only checks the int8 range. Pack later narrows each wrap count to 4 bits.
  if (Value.WrapCount < std::numeric_limits<std::int8_t>::min() || Value.WrapCount > std::numeric_limits<std::int8_t>::max())
    return false;
  Sequence = Value.Value;
  Wrap = static_cast<std::int8_t>(Value.WrapCount);
  return true;
}

template <class T> bool Fits(std::int64_t Value) {
  // Both sides are compared as int64. Callers use it with 16- and 32-bit targets, whose limits fit
  // in int64.
  return Value >= std::numeric_limits<T>::min() && Value <= std::numeric_limits<T>::max();
}

// The multiplier a shift count is given: 1 while unknown (-1), else as the option sets it.
std::int32_t Multiplier(std::int32_t ShiftCount) {
  tTCPScaleFactorOption option;
  if (ShiftCount != -1) option.initialize(ShiftCount);
  return option.Multiplier;
}

bool PackWindow(const tTCPWindow &W, std::int16_t &Shift, std::uint32_t &Base, std::int8_t &Wrap,
                std::uint16_t &Value, std::int32_t &Size) {
  // Only the shift count is stored, and Unpack rebuilds the multiplier from it. A window whose
  // multiplier differs from what its shift gives could not round-trip, so it is rejected.
  if (!Fits<std::int16_t>(W.ScaleFactor.ShiftCount) || W.ScaleFactor.Multiplier != Multiplier(W.ScaleFactor.ShiftCount))
    return false;
  Shift = static_cast<std::int16_t>(W.ScaleFactor.ShiftCount);
  Value = W.TCPWindowValue;
  Size = W.CurrentSize;
  // The base sequence goes into the shared sequence array, in the slot the caller names.
  return PackSequence(W.BaseSequence, Base, Wrap);
}

// The symptom totals the finalisation adds up from the set.
void DeriveSymptomTotals(const tTCPSymptomSet &Symptoms, tSymptomGroups &Groups,
                         tTCPSymptomCriticalities &Criticalities, std::int32_t &Score) {
  // The outputs are cleared first, so the totals come only from the set.
  Groups.clear();
  Criticalities.clear();
  Score = 0;
  // This walks the set 64 bits at a time. For 96 bits, that is words 0 and 1.
  for (std::size_t w = 0; w * 64 < tTCPSymptomSet::kBits; ++w) {
    // bits & (bits - 1) clears the lowest set bit, and countr_zero gives its index. For example,
    // word 0 equal to 0b1010 visits symptoms 1 and then 3.
    for (std::uint64_t bits = Symptoms.word(w); bits != 0; bits &= bits - 1) {
      const auto symptom = static_cast<tTCPSymptom>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
      const tTCPSymptomWeight row = GetTCPSymptomWeight(symptom);
      Groups.include(row.Group);
      Criticalities.include(row.Criticality);
      Score += row.Score;
    }
  }
}

// A whole percentage (0 to 100, +0.0 for none) in a byte; false for any other value.
bool PackPercent(double Value, std::uint8_t &Out) {
  // The negated test also rejects NaN.
  if (!(Value >= 0.0 && Value <= 100.0)) return false;
  Out = static_cast<std::uint8_t>(Value);
  // The byte must convert back to the same bits. 42.5 truncates to 42, and 42.0 differs, so it
  // fails. -0.0 passes the range test, but 0 becomes +0.0 with other bits, so it fails too.
  return std::bit_cast<std::uint64_t>(static_cast<double>(Out)) == std::bit_cast<std::uint64_t>(Value);
}

// Whether the stored form holds the totals: unset (Derived false) or those of the set (Derived
// true).
bool TotalsFit(const tTCPSymptomSet &Symptoms, const tSymptomGroups &Groups,
               const tTCPSymptomCriticalities &Criticalities, std::int32_t Score, bool &Derived) {
  Derived = false;
  // Empty totals are stored as unset whatever the set holds, and LoadTotals gives them back empty.
  if (Score == 0 && Groups.empty() && Criticalities.empty()) return true;
  tSymptomGroups groups;
  tTCPSymptomCriticalities criticalities;
  std::int32_t score = 0;
  DeriveSymptomTotals(Symptoms, groups, criticalities, score);
  // Any other totals must equal the recomputed ones exactly; otherwise the caller's pack fails.
  Derived = groups == Groups && criticalities == Criticalities && score == Score;
  return Derived;
}

// The totals as TotalsFit classified them.
void LoadTotals(bool Derived, const tTCPSymptomSet &Symptoms, tSymptomGroups &Groups,
                tTCPSymptomCriticalities &Criticalities, std::int32_t &Score) {
  if (Derived) {
    DeriveSymptomTotals(Symptoms, Groups, Criticalities, Score);
  } else {
    Groups.clear();
    Criticalities.clear();
    Score = 0;
  }
}

bool SameTime(const tFrameTimeStamp &a, const tFrameTimeStamp &b) {
  // Dates compare bit for bit, so +0.0 and -0.0 differ, matching what PackTime distinguishes.
  return std::bit_cast<std::uint64_t>(a.datetime) == std::bit_cast<std::uint64_t>(b.datetime) &&
         a.nanoseconds == b.nanoseconds;
}

bool SameLocation(const tFileFrameLocation &a, const tFileFrameLocation &b) {
  // These are the three parts Pack stores for a frame location.
  return a.FileIndex == b.FileIndex && a.FileFrameIndex == b.FileFrameIndex && a.FileOffset == b.FileOffset;
}

bool SameWindow(const tTCPWindow &a, const tTCPWindow &b) {
  // This compares the window by the five parts Pack stores.
  return a.ScaleFactor.ShiftCount == b.ScaleFactor.ShiftCount && a.ScaleFactor.Multiplier == b.ScaleFactor.Multiplier &&
         a.BaseSequence == b.BaseSequence && a.TCPWindowValue == b.TCPWindowValue && a.CurrentSize == b.CurrentSize;
}

} // namespace

// Fills the stored members from V, using A and B as the two addresses the choices refer to. On a
// false result, members written before the failing check keep their new values.
bool tTCPStoredConversationState::Pack(const tTCPBasicConversationState &V, const tIPAddress &A,
                                       const tIPAddress &B) {
  // Field by field rather than through tables of member pointers: this runs twice per segment.
#define SEG_TIMES(X)                                                                                                   \
  X(kFirstFrame, FirstFrameTimestamp) X(kLastFrame, LastFrameTimestamp) X(kSyn, SynTimestamp)                          \
  X(kSynAck, SynAckTimestamp) X(kHandshakeThird, HandshakeThirdTime) X(kAck, AckTimestamp)                             \
  X(kClientFIN, ClientFINTimestamp) X(kServerFIN, ServerFINTimestamp) X(kClientRST, ClientRSTTimestamp)                \
  X(kServerRST, ServerRSTTimestamp) X(kTeardownComplete, TeardownComplete) X(kLastClient, LastClientTimestamp)         \
  X(kLastServer, LastServerTimestamp)
// Each list pairs an index constant with a member. Pack and Unpack expand the same lists, so a
// member added to a list lands in the same slot both ways.
#define SEG_SEQUENCES(X)                                                                                               \
  X(kInitialSequenceNo, InitialSequenceNo) X(kSYNACKSequenceNo, SYNACKSequenceNo) X(kHandshakeThirdSeq, HandshakeThird) \
  X(kACKforClientFIN, ACKforClientFIN) X(kACKforServerFIN, ACKforServerFIN)                                             \
  X(kClientFINSequenceNo, ClientFINSequenceNo) X(kServerFINSequenceNo, ServerFINSequenceNo)                             \
  X(kClientRSTSequenceNo, ClientRSTSequenceNo) X(kServerRSTSequenceNo, ServerRSTSequenceNo)                             \
  X(kLastSeenClientSeq, LastSeenClientSeq) X(kNextExpectedClientSeq, NextExpectedClientSeq)                             \
  X(kLastSeenClientAck, LastSeenClientAck) X(kLastSeenServerSeq, LastSeenServerSeq)                                     \
  X(kNextExpectedServerSeq, NextExpectedServerSeq) X(kLastSeenServerAck, LastSeenServerAck)
#define SEG_COUNTERS(X)                                                                                                \
  X(kTotalPackets, TotalPackets) X(kSynPacketsSeen, SynPacketsSeen) X(kSYNResetCount, SYNResetCount)                    \
  X(kClientFINCount, ClientFINCount) X(kServerFINCount, ServerFINCount) X(kClientRSTCount, ClientRSTCount)              \
  X(kServerRSTCount, ServerRSTCount) X(kClientPackets, ClientPackets) X(kClientDiscardedPackets, ClientDiscardedPackets) \
  X(kClientCRCErrors, ClientCRCErrors) X(kClientCRCUnknown, ClientCRCUnknown)                                           \
  X(kClientPayloadSegments, ClientPayloadSegments) X(kClientSequenceMatch, ClientSequenceMatch)                         \
  X(kClientSequenceGap, ClientSequenceGap) X(kClientIPIDIncrements, ClientIPIDIncrements)                               \
  X(kClientIPIDZeroCount, ClientIPIDZeroCount) X(kClientZeroWindowCount, ClientZeroWindowCount)                         \
  X(kClientTTLIdentical, ClientTTLIdentical) X(kClientPushCount, ClientPushCount) X(kServerPackets, ServerPackets)      \
  X(kServerDiscardedPackets, ServerDiscardedPackets) X(kServerCRCErrors, ServerCRCErrors)                               \
  X(kServerCRCUnknown, ServerCRCUnknown) X(kServerPayloadSegments, ServerPayloadSegments)                               \
  X(kServerSequenceMatch, ServerSequenceMatch) X(kServerSequenceGap, ServerSequenceGap)                                 \
  X(kServerIPIDIncrements, ServerIPIDIncrements) X(kServerIPIDZeroCount, ServerIPIDZeroCount)                           \
  X(kServerZeroWindowCount, ServerZeroWindowCount) X(kServerTTLIdentical, ServerTTLIdentical)                           \
  X(kServerPushCount, ServerPushCount)
#define SEG_WORDS(X)                                                                                                   \
  X(kCommonMSS, CommonMSS) X(kClientMSS, ClientMSS) X(kServerMSS, ServerMSS) X(kSynIPID, SynIPID)                       \
  X(kSynAckIPID, SynAckIPID) X(kAckIPID, AckIPID) X(kClientFINIPID, ClientFINIPID) X(kServerFINIPID, ServerFINIPID)     \
  X(kClientRSTIPID, ClientRSTIPID) X(kServerRSTIPID, ServerRSTIPID) X(kLastClientIPID, LastClientIPID)                  \
  X(kLastServerIPID, LastServerIPID)

  // The first time is packed whole and before the others, since each of them is stored relative to
  // it.
  if (!PackTime(V.FirstFrameTimestamp, priv_FirstTime)) return false;
  // The others as offsets from the first; the unset time (the packed value 0) has its own mark.
  std::int64_t packed = 0, offset = 0;
// Slot i - 1 is used because the first time has no slot. For example, an offset of 5,000,000,000
// ns stores high 1 and low 705,032,704, that is 5e9 - 2^32.
#define SEG_PACK_TIME(i, field)                                                                                        \
  if constexpr (i != kFirstFrame) {                                                                                    \
    if (!PackTime(V.field, packed)) return false;                                                                      \
    if (packed == 0) {                                                                                                 \
      priv_TimeLow[i - 1] = 0;                                                                                         \
      priv_TimeHigh[i - 1] = kUnsetTimeHigh;                                                                           \
    } else {                                                                                                           \
      if (__builtin_sub_overflow(packed, priv_FirstTime, &offset) || offset <= kUnsetOffset || offset > kMaxOffset)    \
        return false;                                                                                                  \
      priv_TimeLow[i - 1] = static_cast<std::uint32_t>(offset);                                                        \
      priv_TimeHigh[i - 1] = static_cast<std::int16_t>(offset >> 32);                                                  \
    }                                                                                                                  \
  }
  SEG_TIMES(SEG_PACK_TIME)
#undef SEG_PACK_TIME

  // The wrap counts in four bits each (-8 to 7) once all of them are known.
  std::int8_t wraps[kSequenceCount];
// Each sequence's low 32 bits go into its slot, and its wrap count into the temporary array for
// nibble packing.
#define SEG_PACK_SEQUENCE(i, field)                                                                                    \
  if (!PackSequence(V.field, priv_Sequences[i], wraps[i])) return false;
  SEG_SEQUENCES(SEG_PACK_SEQUENCE)
#undef SEG_PACK_SEQUENCE
  if (!PackWindow(V.ClientWindow, priv_WindowShift[0], priv_Sequences[kClientWindowBase], wraps[kClientWindowBase],
                  priv_WindowValue[0], priv_WindowSize[0]) ||
      !PackWindow(V.ServerWindow, priv_WindowShift[1], priv_Sequences[kServerWindowBase], wraps[kServerWindowBase],
                  priv_WindowValue[1], priv_WindowSize[1]))
    return false;
  // Two wrap counts share a byte: even indexes take the low nibble, odd ones the high. For
  // example, wrap -1 at index 3 puts 0xF into the high nibble of byte 1.
  std::uint8_t nibbles[sizeof priv_Wraps] = {};
  for (std::uint8_t i = 0; i < kSequenceCount; ++i) {
    // This narrows further from the int8 range PackSequence accepts.
    if (wraps[i] < -8 || wraps[i] > 7) return false;
    nibbles[i / 2] |= static_cast<std::uint8_t>((static_cast<std::uint8_t>(wraps[i]) & 0x0F) << (i % 2 * 4));
  }
  std::memcpy(priv_Wraps, nibbles, sizeof priv_Wraps);

  // Every counter is checked before any is stored: the 8-bit range of all of them at once.
#define SEG_COUNTER_BITS(i, field) | static_cast<std::uint32_t>(V.field)
  // OR-ing every counter as uint32 exceeds 0xFF exactly when one of them does. For example, 256
  // sets bit 8, and a negative count sets the high bits.
  if ((0u SEG_COUNTERS(SEG_COUNTER_BITS)) > 0xFFu) return false;
#undef SEG_COUNTER_BITS
#define SEG_PACK_COUNTER(i, field) priv_Counters[i] = static_cast<std::uint8_t>(V.field);
  SEG_COUNTERS(SEG_PACK_COUNTER)
#undef SEG_PACK_COUNTER
  if (!Fits<std::int16_t>(V.LastClientInterfaceID) || !Fits<std::int16_t>(V.LastServerInterfaceID) ||
      !Fits<std::uint32_t>(V.ClientPayloadBytes) || !Fits<std::uint32_t>(V.ServerPayloadBytes))
    return false;
  priv_InterfaceID[0] = static_cast<std::int16_t>(V.LastClientInterfaceID);
  priv_InterfaceID[1] = static_cast<std::int16_t>(V.LastServerInterfaceID);
  priv_PayloadBytes[0] = static_cast<std::uint32_t>(V.ClientPayloadBytes);
  priv_PayloadBytes[1] = static_cast<std::uint32_t>(V.ServerPayloadBytes);

  // FileOffset is kept at full width; only the two indexes are narrowed.
  const tFileFrameLocation *const locations[2] = {&V.FirstFrameFileLocation, &V.LastFrameFileLocation};
  for (int i = 0; i < 2; ++i) {
    if (!Fits<std::uint16_t>(locations[i]->FileIndex) || !Fits<std::uint32_t>(locations[i]->FileFrameIndex))
      return false;
    priv_FileIndex[i] = static_cast<std::uint16_t>(locations[i]->FileIndex);
    priv_FrameIndex[i] = static_cast<std::uint32_t>(locations[i]->FileFrameIndex);
    priv_FileOffset[i] = locations[i]->FileOffset;
  }

  // The client choice occupies bits 0-1 and the first source choice bits 2-3. For example, client
  // B (2) with first source A (1) stores 2 | 4 = 6.
  const std::uint8_t client = AddressChoice(V.ClientIPAddress, A, B);
  const std::uint8_t first = AddressChoice(V.FirstSourceIPAddress, A, B);
  if (client == 3 || first == 3) return false;
  priv_Addresses = static_cast<std::uint8_t>(client | (first << 2));

  // The symptom totals are either unset (before the finalisation) or those of the set.
  std::uint8_t flags = 0;
  bool derived = false;
  // The totals are validated before the set is stored, so they can later be re-derived from it.
  if (!TotalsFit(V.Symptoms, V.SymptomGroups, V.SymptomCriticalities, V.SymptomScore, derived)) return false;
  if (derived) flags |= kSymptomTotalsDerived;
  StoreSymptoms(V.Symptoms);
  // Only word 0 of each option set is stored; the assertion ensures no option lies beyond those 16
  // bits.
  static_assert(tTCPOptionSet::kBits <= 16, "the stored option sets hold 16 bits");
  priv_SYNOptions[0] = static_cast<std::uint16_t>(V.ClientTCPSYNOptions.word(0));
  priv_SYNOptions[1] = static_cast<std::uint16_t>(V.ServerTCPSYNOptions.word(0));

  if (!PackPercent(V.GapRatio, priv_GapRatio)) return false;
  const std::int64_t durations[3] = {V.InitialRTTns, V.CaptureToClientns, V.CaptureToServerns};
  for (int i = 0; i < 3; ++i) {
    // For example, -1 stores low 0xFFFFFFFF and high -1, and Duration rebuilds -1 from the two
    // parts.
    if (durations[i] < -kMaxDuration - 1 || durations[i] > kMaxDuration) return false;
    priv_DurationLow[i] = static_cast<std::uint32_t>(durations[i]);
    priv_DurationHigh[i] = static_cast<std::int8_t>(durations[i] >> 32);
  }
  if (!Fits<std::uint32_t>(V.LastClientTimestampRTT) || !Fits<std::uint32_t>(V.LastServerTimestampRTT)) return false;
  priv_TimestampRTT[0] = static_cast<std::uint32_t>(V.LastClientTimestampRTT);
  priv_TimestampRTT[1] = static_cast<std::uint32_t>(V.LastServerTimestampRTT);
  priv_TimestampValue[0] = V.LastClientTimestampValue;
  priv_TimestampValue[1] = V.LastServerTimestampValue;
  priv_HighestNextSeq[0] = V.HighestClientNextSeq;
  priv_HighestNextSeq[1] = V.HighestServerNextSeq;

#define SEG_PACK_WORD(i, field) priv_Words[i] = V.field;
  SEG_WORDS(SEG_PACK_WORD)
#undef SEG_PACK_WORD

  priv_GUID = V.GUID;
  // The state enums are stored raw; Unpack and LoadConclusions cast them back.
  priv_Handshake = V.Handshake;
  priv_TeardownClient = V.TeardownClient;
  priv_TeardownServer = V.TeardownServer;
  priv_Reset = V.Reset;
  priv_Location = V.Location;
  priv_HandshakePackets = V.HandshakePackets;
  priv_TTL[0] = V.ClientTTL;
  priv_TTL[1] = V.ServerTTL;
  if (V.ClientConfirmed) flags |= kClientConfirmed;
  if (V.MostRecentFromClient) flags |= kMostRecentFromClient;
  if (V.WasFinalized) flags |= kWasFinalized;
  // flags already holds kSymptomTotalsDerived if it was set above, so it is combined before this
  // single store.
  priv_Flags = flags;
  return true;
}

// A and B must be the pair given to Pack, since the stored choices index into them.
void tTCPStoredConversationState::Unpack(tTCPBasicConversationState &V, const tIPAddress &A,
                                         const tIPAddress &B) const {
  // The first time, then the others from their offsets (inline: this runs for every unpacked state).
  const tFrameTimeStamp first = UnpackTime(priv_FirstTime);
  V.FirstFrameTimestamp = first;
#define SEG_UNPACK_TIME(i, field)                                                                                      \
  if constexpr (i != kFirstFrame) V.field = TimeAfterFirst(first, i);
  SEG_TIMES(SEG_UNPACK_TIME)
#undef SEG_UNPACK_TIME
#define SEG_UNPACK_SEQUENCE(i, field) V.field = Sequence(i);
  SEG_SEQUENCES(SEG_UNPACK_SEQUENCE)
#undef SEG_UNPACK_SEQUENCE
  tTCPWindow *const windows[2] = {&V.ClientWindow, &V.ServerWindow};
  for (int i = 0; i < 2; ++i) {
    windows[i]->ScaleFactor.ShiftCount = priv_WindowShift[i];
    // The multiplier is not stored; it is recomputed from the shift, as Pack required it to match.
    windows[i]->ScaleFactor.Multiplier = Multiplier(priv_WindowShift[i]);
    // The window bases sit in the sequence array after the listed sequences, client first and then
    // server.
    windows[i]->BaseSequence = Sequence(static_cast<std::uint8_t>(kClientWindowBase + i));
    windows[i]->TCPWindowValue = priv_WindowValue[i];
    windows[i]->CurrentSize = priv_WindowSize[i];
  }

#define SEG_UNPACK_COUNTER(i, field) V.field = priv_Counters[i];
  SEG_COUNTERS(SEG_UNPACK_COUNTER)
#undef SEG_UNPACK_COUNTER
  V.LastClientInterfaceID = priv_InterfaceID[0];
  V.LastServerInterfaceID = priv_InterfaceID[1];
  V.ClientPayloadBytes = priv_PayloadBytes[0];
  V.ServerPayloadBytes = priv_PayloadBytes[1];
  V.FirstFrameFileLocation = Location(0);
  V.LastFrameFileLocation = Location(1);

  V.ClientIPAddress = ChosenAddress(priv_Addresses & 3, A, B);
  V.FirstSourceIPAddress = ChosenAddress((priv_Addresses >> 2) & 3, A, B);

  V.Symptoms = StoredSymptoms();
  // The totals are either re-derived from the set or left empty, as the flag recorded.
  LoadTotals((priv_Flags & kSymptomTotalsDerived) != 0, V.Symptoms, V.SymptomGroups, V.SymptomCriticalities,
             V.SymptomScore);
  // Clearing first leaves every bit beyond word 0 zero, as it was when packed.
  V.ClientTCPSYNOptions.clear();
  V.ClientTCPSYNOptions.setWord(0, priv_SYNOptions[0]);
  V.ServerTCPSYNOptions.clear();
  V.ServerTCPSYNOptions.setWord(0, priv_SYNOptions[1]);

  // The byte becomes an exact whole double, matching what PackPercent accepted.
  V.GapRatio = priv_GapRatio;
  V.InitialRTTns = Duration(0);
  V.CaptureToClientns = Duration(1);
  V.CaptureToServerns = Duration(2);
  V.LastClientTimestampRTT = priv_TimestampRTT[0];
  V.LastServerTimestampRTT = priv_TimestampRTT[1];
  V.LastClientTimestampValue = priv_TimestampValue[0];
  V.LastServerTimestampValue = priv_TimestampValue[1];
  V.HighestClientNextSeq = priv_HighestNextSeq[0];
  V.HighestServerNextSeq = priv_HighestNextSeq[1];

#define SEG_UNPACK_WORD(i, field) V.field = priv_Words[i];
  SEG_WORDS(SEG_UNPACK_WORD)
#undef SEG_UNPACK_WORD

  V.GUID = priv_GUID;
  V.Handshake = static_cast<tTCPHandshakeState>(priv_Handshake);
  V.TeardownClient = static_cast<tTCPTeardownState>(priv_TeardownClient);
  V.TeardownServer = static_cast<tTCPTeardownState>(priv_TeardownServer);
  V.Reset = static_cast<tTCPResetState>(priv_Reset);
  V.Location = static_cast<tStateLocation>(priv_Location);
  V.HandshakePackets = priv_HandshakePackets;
  V.ClientTTL = priv_TTL[0];
  V.ServerTTL = priv_TTL[1];
  V.ClientConfirmed = (priv_Flags & kClientConfirmed) != 0;
  V.MostRecentFromClient = (priv_Flags & kMostRecentFromClient) != 0;
  V.WasFinalized = (priv_Flags & kWasFinalized) != 0;
}

// Copies the fields that conclusions read from or write to. Only the ones WriteInto returns are
// stored back by StoreConclusions.
tConclusionFields tConclusionFields::Of(const tTCPBasicConversationState &S) {
  tConclusionFields c;
  c.ClientFINCount = S.ClientFINCount;
  c.ServerFINCount = S.ServerFINCount;
  c.ClientSequenceMatch = S.ClientSequenceMatch;
  c.ClientSequenceGap = S.ClientSequenceGap;
  c.ServerSequenceMatch = S.ServerSequenceMatch;
  c.ServerSequenceGap = S.ServerSequenceGap;
  c.CaptureToClientns = S.CaptureToClientns;
  c.CaptureToServerns = S.CaptureToServerns;
  c.Handshake = S.Handshake;
  c.ClientTTL = S.ClientTTL;
  c.ServerTTL = S.ServerTTL;
  c.Symptoms = S.Symptoms;
  c.SymptomGroups = S.SymptomGroups;
  c.SymptomCriticalities = S.SymptomCriticalities;
  c.SymptomScore = S.SymptomScore;
  c.GapRatio = S.GapRatio;
  c.Location = S.Location;
  c.WasFinalized = S.WasFinalized;
  return c;
}

// Writes back only the fields StoreConclusions persists. The counters, durations, handshake and
// TTLs stay as they are in S.
void tConclusionFields::WriteInto(tTCPBasicConversationState &S) const {
  S.Symptoms = Symptoms;
  S.SymptomGroups = SymptomGroups;
  S.SymptomCriticalities = SymptomCriticalities;
  S.SymptomScore = SymptomScore;
  S.GapRatio = GapRatio;
  S.Location = Location;
  S.WasFinalized = WasFinalized;
}

// Reads straight from the packed members, decoding only these fields, without running Unpack.
void tTCPStoredConversationState::LoadConclusions(tConclusionFields &C) const {
  C.ClientFINCount = priv_Counters[kClientFINCount];
  C.ServerFINCount = priv_Counters[kServerFINCount];
  C.ClientSequenceMatch = priv_Counters[kClientSequenceMatch];
  C.ClientSequenceGap = priv_Counters[kClientSequenceGap];
  C.ServerSequenceMatch = priv_Counters[kServerSequenceMatch];
  C.ServerSequenceGap = priv_Counters[kServerSequenceGap];
  C.CaptureToClientns = Duration(1);
  C.CaptureToServerns = Duration(2);
  C.Handshake = static_cast<tTCPHandshakeState>(priv_Handshake);
  C.ClientTTL = priv_TTL[0];
  C.ServerTTL = priv_TTL[1];
  C.Symptoms = StoredSymptoms();
  LoadTotals((priv_Flags & kSymptomTotalsDerived) != 0, C.Symptoms, C.SymptomGroups, C.SymptomCriticalities,
             C.SymptomScore);
  C.GapRatio = priv_GapRatio;
  C.Location = static_cast<tStateLocation>(priv_Location);
  C.WasFinalized = (priv_Flags & kWasFinalized) != 0;
}

// Both checks run before any member is written, so on false the stored state is unchanged.
bool tTCPStoredConversationState::StoreConclusions(const tConclusionFields &C) {
  bool derived = false;
  std::uint8_t gapRatio = 0;
  if (!TotalsFit(C.Symptoms, C.SymptomGroups, C.SymptomCriticalities, C.SymptomScore, derived) ||
      !PackPercent(C.GapRatio, gapRatio))
    return false;
  StoreSymptoms(C.Symptoms);
  priv_GapRatio = gapRatio;
  priv_Location = C.Location;
  // Only the two flags this method owns are replaced; the other flag bits are kept.
  std::uint8_t flags = priv_Flags & static_cast<std::uint8_t>(~(kSymptomTotalsDerived | kWasFinalized));
  if (derived) flags |= kSymptomTotalsDerived;
  if (C.WasFinalized) flags |= kWasFinalized;
  priv_Flags = flags;
  return true;
}

bool SameAddressFields(const tIPAddress &a, const tIPAddress &b) {
  // The IPv6 value as two 64-bit words: a comparison the compiler keeps inline.
  static_assert(sizeof a.IPv6Address.ValueAsWordStruct == 16);
  std::uint64_t va[2], vb[2];
  std::memcpy(va, &a.IPv6Address.ValueAsWordStruct, sizeof va);
  std::memcpy(vb, &b.IPv6Address.ValueAsWordStruct, sizeof vb);
  // Every field of both address families is compared whatever the version, so two addresses that
  // differ only in the unused family's fields are treated as different.
  return a.IPVersion == b.IPVersion && a.IPv4Address.ValueAsLong == b.IPv4Address.ValueAsLong &&
         a.IPv4Address.MaskBitCount == b.IPv4Address.MaskBitCount && ((va[0] ^ vb[0]) | (va[1] ^ vb[1])) == 0 &&
         a.IPv6Address.MaskBitCount == b.IPv6Address.MaskBitCount;
}

tTCPSymptomSet tTCPStoredConversationState::StoredSymptoms() const {
  tTCPSymptomSet set;
  set.setWord(0, priv_SymptomsLow);
  // The high word comes from the 32-bit member, so its upper 32 bits are zero.
  set.setWord(1, priv_SymptomsHigh);
  return set;
}

void tTCPStoredConversationState::StoreSymptoms(const tTCPSymptomSet &Symptoms) {
  static_assert(tTCPSymptomSet::kBits <= 96, "the stored symptom set holds 96 bits");
  priv_SymptomsLow = Symptoms.word(0);
  // Word 1 is cut to 32 bits; the assertion keeps every symptom within the 96 bits stored.
  priv_SymptomsHigh = static_cast<std::uint32_t>(Symptoms.word(1));
}

tFrameTimeStamp tTCPStoredConversationState::FirstFrameTimestamp() const { return UnpackTime(priv_FirstTime); }

// Index is one of the time slots. The first time has no offset of its own, so it is decoded
// directly.
tFrameTimeStamp tTCPStoredConversationState::Time(std::uint8_t Index) const {
  const tFrameTimeStamp first = UnpackTime(priv_FirstTime);
  return Index == kFirstFrame ? first : TimeAfterFirst(first, Index);
}

// Callers pass an index other than kFirstFrame, whose offset lives in slot Index - 1.
tFrameTimeStamp tTCPStoredConversationState::TimeAfterFirst(const tFrameTimeStamp &First, std::uint8_t Index) const {
  // The unset mark is the one offset of all 48 bits (high -32,768, low 0) that Pack never gives
  // a set time.
  if (priv_TimeHigh[Index - 1] == kUnsetTimeHigh && priv_TimeLow[Index - 1] == 0) return tFrameTimeStamp{};
  // The offset is rebuilt from its 32-bit low and 16-bit high parts and applied to the first time.
  return TimeAfter(First, priv_FirstTime, Wide(priv_TimeLow[Index - 1], priv_TimeHigh[Index - 1]));
}

tIPAddress tTCPStoredConversationState::ClientIPAddress(const tIPAddress &A, const tIPAddress &B) const {
  return ChosenAddress(priv_Addresses & 3, A, B);
}

bool tTCPStoredConversationState::SequenceMatches(const tTCPSequence &Value) const {
  // A value matches the client's range if it runs from the initial sequence through the last seen
  // client sequence plus the server window size. Otherwise the server's range is tried, using the
  // client window size.
  if (Sequence(kInitialSequenceNo) <= Value &&
      Value <= Sequence(kLastSeenClientSeq) + static_cast<std::uint32_t>(priv_WindowSize[1]))
    return true;
  return Sequence(kSYNACKSequenceNo) <= Value &&
         Value <= Sequence(kLastSeenServerSeq) + static_cast<std::uint32_t>(priv_WindowSize[0]);
}

namespace {

// Two values of a member of the state record are the same; times, windows, addresses and frame
// places by the parts the packed copy keeps, the gap ratio bit for bit.
template <class T> bool SameField(const T &a, const T &b) { return a == b; }
// Bit-for-bit comparison, so a gap ratio of -0.0 differs from +0.0, as PackPercent treats them.
bool SameField(const double &a, const double &b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}
bool SameField(const tFrameTimeStamp &a, const tFrameTimeStamp &b) { return SameTime(a, b); }
bool SameField(const tFileFrameLocation &a, const tFileFrameLocation &b) { return SameLocation(a, b); }
bool SameField(const tTCPWindow &a, const tTCPWindow &b) { return SameWindow(a, b); }
bool SameField(const tIPAddress &a, const tIPAddress &b) { return SameAddressFields(a, b); }

} // namespace

bool tTCPStoredConversationState::SameState(const tTCPBasicConversationState &a,
                                            const tTCPBasicConversationState &b) {
#define TCP_STATE_SAME(f) &&SameField(a.f, b.f)
  // Each field listed by TCP_STATE_FIELDS adds another && term, so the chain stops at the first
  // field that differs.
  return true TCP_STATE_FIELDS(TCP_STATE_SAME);
#undef TCP_STATE_SAME
}
