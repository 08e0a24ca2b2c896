// The packed connection state: every record a flow is given reads back field for field, whether
// it packs or is kept whole, across the ranges the loaders and the analysis can produce.
#include "storage/class_tcpconversation_manager.h"
#include "storage/definition_tcp_storedstate.h"

#include "base/base_exceptions.h"
#include "base/base_structures.h"
#include "base/definition_tcp_symptoms.h"
#include "base/socket_pairs.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
// Days from the calendar epoch (1899-12-30) to 1970-01-01, and the first and last day a date
// can name (0001-01-01 and 9999-12-31).
constexpr std::int64_t kUnixDay = 25'569;
constexpr std::int64_t kFirstDay = -693'593;
constexpr std::int64_t kLastDay = 2'958'465;

// A frame time as the loaders make it: a whole second in the date, the rest in nanoseconds.
tFrameTimeStamp At(std::int64_t Second, std::int32_t Nanoseconds) {
  tFrameTimeStamp t;
  // Seconds become milliseconds for the date, so the date holds no fraction of a second and every
  // sub-second part lives only in nanoseconds.
  t.datetime = DateTimeFromMilliSeconds(Second * 1000);
  t.nanoseconds = Nanoseconds;
  return t;
}
// Turns a Unix second into a second counted from the calendar epoch. For example, UnixSecond(0) =
// 25,569 × 86,400 = 2,209,161,600.
std::int64_t UnixSecond(std::int64_t Seconds) { return kUnixDay * kSecondsPerDay + Seconds; }

// The seconds whose nanosecond counts are the first and last a signed 64-bit count holds.
constexpr std::int64_t kFirstPackedSecond = std::numeric_limits<std::int64_t>::min() / 1'000'000'000;
// Integer division truncates, so max / 1e9 is 9,223,372,036. That second times 1e9 plus
// 999,999,999 nanoseconds would pass the int64 maximum, so one second is taken off. For the first
// second, min / 1e9 truncates toward zero, so the second times 1e9 stays at or above the minimum,
// and adding nanoseconds of 0 or more keeps it in range.
constexpr std::int64_t kLastPackedSecond = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;

// A date made by At holds a whole number of seconds in milliseconds. The division by 1000 is
// therefore exact, even for seconds before the epoch.
std::int64_t SecondOf(const tFrameTimeStamp &t) { return DateTimeToMilliSeconds(t.datetime) / 1000; }

// The time Nanoseconds after t (before it when negative).
tFrameTimeStamp Later(const tFrameTimeStamp &t, std::int64_t Nanoseconds) {
  // Works in total nanoseconds. The seconds used with it lie near the present, about 3.9e9
  // seconds, or 3.9e18 ns, which fits in 64 bits.
  std::int64_t total = SecondOf(t) * 1'000'000'000 + t.nanoseconds + Nanoseconds;
  std::int64_t second = total / 1'000'000'000, rest = total % 1'000'000'000;
  // C++ division truncates toward zero, so a negative total leaves a negative remainder. For
  // example, a total of -1 gives second 0 and rest -1, and this branch turns that into second -1
  // and rest 999,999,999.
  if (rest < 0) {
    rest += 1'000'000'000;
    --second;
  }
  // The cases use 2^47 - 1 = 140,737,488,355,327 ns, which is about 39.09 hours, as the largest
  // offset from the first frame that still packs.
  return At(second, static_cast<std::int32_t>(rest));
}

// Every set time of the record moved by the same amount, so that the first frame falls in the
// second First.
void MoveTo(tTCPBasicConversationState &s, std::int64_t First) {
  // The shift is whole seconds, so every nanosecond part stays as it was and the gaps between the
  // record's times are kept.
  const std::int64_t by = First - SecondOf(s.FirstFrameTimestamp);
  // A time counts as unset only when both its date and its nanoseconds are zero. Such times are
  // left unset, so the ones Busy never sets, such as HandshakeThirdTime and TeardownComplete, stay
  // unset after the move.
  for (tFrameTimeStamp *t :
       {&s.FirstFrameTimestamp, &s.LastFrameTimestamp, &s.SynTimestamp, &s.SynAckTimestamp, &s.HandshakeThirdTime,
        &s.AckTimestamp, &s.ClientFINTimestamp, &s.ServerFINTimestamp, &s.ClientRSTTimestamp, &s.ServerRSTTimestamp,
        &s.TeardownComplete, &s.LastClientTimestamp, &s.LastServerTimestamp})
    if (t->datetime != 0.0 || t->nanoseconds != 0) *t = At(SecondOf(*t) + by, t->nanoseconds);
}

// An IPv4 TCP tuple. Each test repeats its cases for this tuple and for the IPv6 one below.
t5Tuple Tcp4() {
  t5Tuple t;
  t.initialize(V4Pair("10.0.0.1:40000", "10.0.0.2:80"), l4TCP);
  return t;
}
t5Tuple Tcp6() {
  t5Tuple t;
  t.initialize(V6Pair("[2001:db8::1]:40000", "[2001:db8::2]:443"), l4TCP);
  return t;
}

// A state in the middle of a connection, with every field set to something other than its
// initial value, for the flow's addresses.
tTCPBasicConversationState Busy(const tTCPFlow &Flow) {
  // Fields start from initialize(); only the ones assigned below differ from there. The client is
  // the flow's source address, and the first source is deliberately its destination.
  tTCPBasicConversationState s;
  s.initialize();
  s.ClientIPAddress = Flow.SocketPair().Source.IPAddress;
  s.FirstSourceIPAddress = Flow.SocketPair().Destination.IPAddress;
  s.Symptoms.include(tsFrameDuplicate);
  // The highest symptom index, so the top member of the set must survive packing.
  s.Symptoms.include(static_cast<tTCPSymptom>(kTCPSymptomCount - 1));
  s.ClientTCPSYNOptions.include(tcpMSS);
  s.ServerTCPSYNOptions.include(tcpScalefactor);
  s.GapRatio = 87.0;
  // Well inside the 40-bit range that the "round-trip time" cases probe at 549,755,813,887 and
  // 549,755,813,888.
  s.InitialRTTns = 1'234'567;
  s.CaptureToClientns = -549'755'813'888; // the 40-bit floor and ceiling
  s.CaptureToServerns = 549'755'813'887;
  s.ClientPayloadBytes = 4'000'000'000;
  s.ServerPayloadBytes = 1;
  // The largest unsigned 32-bit value. Raising the server's value to 4,294,967,296 is what forces
  // the whole record.
  s.LastClientTimestampRTT = 4'294'967'295;
  s.LastServerTimestampRTT = 7;
  s.FirstFrameFileLocation = {1, 1, 24};
  // Largest values: a 16-bit file index, a 32-bit frame number and an int64 third field. The cases
  // push the first two one past these.
  s.LastFrameFileLocation = {65'535, 4'294'967'295, std::numeric_limits<std::int64_t>::max()};
  // 1,700,000,000 seconds after 1970, counted from the calendar epoch. Every other time is set
  // relative to this one.
  const std::int64_t now = UnixSecond(1'700'000'000);
  s.FirstFrameTimestamp = At(now, 0);
  s.LastFrameTimestamp = At(now + 3, 999'999'999);
  s.SynTimestamp = At(now, 1);
  s.SynAckTimestamp = At(now, 500);
  s.AckTimestamp = At(now + 1, 0);
  s.ClientFINTimestamp = At(now + 2, 7);
  s.LastClientTimestamp = At(now + 3, 999'999'999);
  s.LastServerTimestamp = At(now - 1, 3); // a clock that stepped back
  // Wrap counts 0, 1, 7, -8 and -1 sit inside the signed four-bit range of -8 to 7 that the "wrap
  // count" cases test.
  s.InitialSequenceNo = tTCPSequence(0, 4'294'967'295u);
  s.SYNACKSequenceNo = tTCPSequence(1, 0);
  s.LastSeenClientSeq = tTCPSequence(7, 5);
  s.NextExpectedClientSeq = tTCPSequence(-8, 6);
  s.LastSeenServerSeq = tTCPSequence(-1, 99);
  s.ClientWindow.initialize(14);
  s.ClientWindow.UpdateWindow(tTCPSequence(3, 1000), 65'535);
  s.ServerWindow.ScaleFactor.initialize(200); // a hostile shift count
  s.ServerWindow.UpdateWindow(tTCPSequence(0, 1), 1);
  s.LastClientTimestampValue = {4'294'967'295u, 1};
  // 255 is the 8-bit ceiling and equals the client plus server counts of 200 + 55. One more, as in
  // the "counter past 8 bits" case and the later tests, makes the flow keep the whole state.
  s.TotalPackets = 255;
  s.ClientPackets = 200;
  s.ServerPackets = 55;
  s.ClientPushCount = 255;
  s.SynPacketsSeen = 3;
  // The top of a signed 16-bit interface id, with -1 for the server on the next line. The cases
  // try 32,768 and -32,768.
  s.LastClientInterfaceID = 32'767;
  s.LastServerInterfaceID = -1;
  s.HighestClientNextSeq = 4'294'967'295u;
  s.CommonMSS = 65'535;
  s.LastServerIPID = 1;
  s.Handshake = hsComplete;
  s.TeardownClient = tdFINSeen;
  s.Reset = rsBoth;
  s.Location = slClientLocal;
  s.HandshakePackets = 255;
  s.ClientTTL = 64;
  s.ServerTTL = 255;
  s.ClientConfirmed = true;
  s.WasFinalized = true;
  return s;
}

// Each case changes a copy of Busy's record for a given flow. KeptWhole is what KeepsWholeState
// must report after the record is stored.
struct tCase {
  const char *Name;
  std::function<void(tTCPBasicConversationState &, const tTCPFlow &)> Change;
  bool KeptWhole; // the packed form cannot hold the change
};

// The derived symptom totals as the finalisation adds them up.
void Finalised(tTCPBasicConversationState &s) {
  // Cleared first, so the totals depend only on the current symptom set and not on values already
  // in the record.
  s.SymptomGroups.clear();
  s.SymptomCriticalities.clear();
  s.SymptomScore = 0;
  // Walks every symptom index and adds the weight row of each member present: its group and
  // criticality into the sets, and its score into the sum.
  for (std::size_t i = 0; i < kTCPSymptomCount; ++i) {
    const auto symptom = static_cast<tTCPSymptom>(i);
    if (!s.Symptoms.contains(symptom)) continue;
    const tTCPSymptomWeight row = GetTCPSymptomWeight(symptom);
    s.SymptomGroups.include(row.Group);
    s.SymptomCriticalities.include(row.Criticality);
    s.SymptomScore += row.Score;
  }
}

// The static vector is built on the first call and shared by both address families afterwards.
const std::vector<tCase> &Cases() {
  static const std::vector<tCase> cases = {
      {"busy", [](tTCPBasicConversationState &, const tTCPFlow &) {}, false},
      {"all zero", [](tTCPBasicConversationState &s, const tTCPFlow &) { s = tTCPBasicConversationState{}; }, false},
      {"symptom totals of the set",
       [](tTCPBasicConversationState &s, const tTCPFlow &) { Finalised(s); }, false},
      {"symptom score that is not the set's",
       [](tTCPBasicConversationState &s, const tTCPFlow &) {
         Finalised(s);
         // One point more than the set's weights add up to. The packed form cannot derive that
         // score again, so the record is kept whole.
         s.SymptomScore += 1;
       },
       true},
      // Times across the calendar the loaders can name: the whole connection moved there.
      {"connection on the first day a date can name",
       [](tTCPBasicConversationState &s, const tTCPFlow &) { MoveTo(s, kFirstDay * kSecondsPerDay); }, true},
      {"connection in 1607, the earliest packed seconds",
       [](tTCPBasicConversationState &s, const tTCPFlow &) { MoveTo(s, kFirstPackedSecond + 1); }, false},
      {"connection before the earliest packed second",
       [](tTCPBasicConversationState &s, const tTCPFlow &) { MoveTo(s, kFirstPackedSecond - 1); }, true},
      {"connection at the epoch of the calendar", [](tTCPBasicConversationState &s, const tTCPFlow &) { MoveTo(s, 0); }, false},
      {"connection a second before the calendar's epoch",
       [](tTCPBasicConversationState &s, const tTCPFlow &) { MoveTo(s, -5); }, false},
      {"connection at the end of 32-bit pcap time",
       [](tTCPBasicConversationState &s, const tTCPFlow &) { MoveTo(s, UnixSecond(4'294'967'295) - 4); }, false},
      {"connection in 2192, the last packed second",
       [](tTCPBasicConversationState &s, const tTCPFlow &) { MoveTo(s, kLastPackedSecond - 4); }, false},
      {"connection on 9999-12-31, beyond the packed range",
       [](tTCPBasicConversationState &s, const tTCPFlow &) { MoveTo(s, (kLastDay + 1) * kSecondsPerDay - 5); }, true},
      // Times against the first one: 48-bit offsets, some 39 hours.
      {"a time 39 hours after the first",
       [](tTCPBasicConversationState &s, const tTCPFlow &) { s.TeardownComplete = Later(s.FirstFrameTimestamp, 140'737'488'355'327); },
       false},
      {"a time past the 48-bit offset",
       [](tTCPBasicConversationState &s, const tTCPFlow &) { s.TeardownComplete = Later(s.FirstFrameTimestamp, 140'737'488'355'328); },
       true},
      {"a time 39 hours before the first",
       [](tTCPBasicConversationState &s, const tTCPFlow &) { s.ServerRSTTimestamp = Later(s.FirstFrameTimestamp, -140'737'488'355'327); },
       false},
      {"a time just past the offset before the first",
       [](tTCPBasicConversationState &s, const tTCPFlow &) { s.ServerRSTTimestamp = Later(s.FirstFrameTimestamp, -140'737'488'355'328); },
       true},
      {"first time unset, others set",
       [](tTCPBasicConversationState &s, const tTCPFlow &) { s.FirstFrameTimestamp = tFrameTimeStamp{}; }, true},
      {"all times unset but the first",
       [](tTCPBasicConversationState &s, const tTCPFlow &) {
         // The original first time is saved before the record is reset to its defaults. Only that
         // time is restored, so every other time is left unset.
         const tFrameTimeStamp first = s.FirstFrameTimestamp;
         MoveTo(s, 0);
         s = tTCPBasicConversationState{};
         s.FirstFrameTimestamp = first;
       },
       false},
      {"a date between seconds",
       [](tTCPBasicConversationState &s, const tTCPFlow &) { s.FirstFrameTimestamp.datetime = 45'000.5; }, true},
      {"nanoseconds of a whole second",
       [](tTCPBasicConversationState &s, const tTCPFlow &) { s.LastServerTimestamp.nanoseconds = 1'000'000'000; }, true},
      {"negative nanoseconds",
       [](tTCPBasicConversationState &s, const tTCPFlow &) { s.LastServerTimestamp.nanoseconds = -1; }, true},
      {"negative zero date",
       [](tTCPBasicConversationState &s, const tTCPFlow &) { s.ServerFINTimestamp.datetime = -0.0; }, true},
      // Counters at and past their packed width.
      {"counter past 8 bits",
       [](tTCPBasicConversationState &s, const tTCPFlow &) { s.ServerSequenceGap = 256; }, true},
      {"counter at the 32-bit limit",
       [](tTCPBasicConversationState &s, const tTCPFlow &) { s.TotalPackets = std::numeric_limits<std::int32_t>::max(); }, true},
      {"negative counter", [](tTCPBasicConversationState &s, const tTCPFlow &) { s.ClientCRCErrors = -1; }, true},
      {"interface id past 16 bits",
       [](tTCPBasicConversationState &s, const tTCPFlow &) { s.LastClientInterfaceID = 32'768; }, true},
      {"interface id at the 16-bit floor",
       [](tTCPBasicConversationState &s, const tTCPFlow &) { s.LastServerInterfaceID = -32'768; }, false},
      {"round-trip time at the 40-bit limit",
       [](tTCPBasicConversationState &s, const tTCPFlow &) { s.InitialRTTns = 549'755'813'887; }, false},
      {"round-trip time past 40 bits",
       [](tTCPBasicConversationState &s, const tTCPFlow &) { s.InitialRTTns = 549'755'813'888; }, true},
      {"capture to client below 40 bits",
       [](tTCPBasicConversationState &s, const tTCPFlow &) { s.CaptureToClientns = -549'755'813'889; }, true},
      {"time stamp round trip past 32 bits",
       [](tTCPBasicConversationState &s, const tTCPFlow &) { s.LastServerTimestampRTT = 4'294'967'296; }, true},
      {"negative time stamp round trip",
       [](tTCPBasicConversationState &s, const tTCPFlow &) { s.LastServerTimestampRTT = std::numeric_limits<std::int64_t>::min(); }, true},
      {"payload bytes past 32 bits",
       [](tTCPBasicConversationState &s, const tTCPFlow &) { s.ServerPayloadBytes = 4'294'967'296; }, true},
      {"payload bytes at the 32-bit limit",
       [](tTCPBasicConversationState &s, const tTCPFlow &) { s.ServerPayloadBytes = 4'294'967'295; }, false},
      // Sequence wrap counts, file locations and addresses.
      {"wrap counts at the limits of four bits",
       [](tTCPBasicConversationState &s, const tTCPFlow &) {
         // 7 and -8 are the two ends of the signed four-bit wrap range. -1 and 7 put the window
         // bases at the range too.
         s.LastSeenServerAck = tTCPSequence(7, 1);
         s.InitialSequenceNo = tTCPSequence(-8, 4'294'967'295u);
         s.ServerWindow.BaseSequence = tTCPSequence(-1, 2);
         s.ClientWindow.BaseSequence = tTCPSequence(7, 3);
       },
       false},
      {"wrap count past four bits",
       [](tTCPBasicConversationState &s, const tTCPFlow &) { s.LastSeenServerAck = tTCPSequence(8, 1); }, true},
      {"wrap count past a byte",
       [](tTCPBasicConversationState &s, const tTCPFlow &) { s.LastSeenServerAck = tTCPSequence(128, 1); }, true},
      {"window base wrapped back past four bits",
       [](tTCPBasicConversationState &s, const tTCPFlow &) { s.ServerWindow.BaseSequence = tTCPSequence(-9, 1); }, true},
      {"window base wrapped back past a byte",
       [](tTCPBasicConversationState &s, const tTCPFlow &) { s.ServerWindow.BaseSequence = tTCPSequence(-129, 1); }, true},
      // The gap ratio: a whole percentage or the whole record.
      {"gap ratio 0", [](tTCPBasicConversationState &s, const tTCPFlow &) { s.GapRatio = 0.0; }, false},
      {"gap ratio 100", [](tTCPBasicConversationState &s, const tTCPFlow &) { s.GapRatio = 100.0; }, false},
      {"gap ratio of a whole percentage", [](tTCPBasicConversationState &s, const tTCPFlow &) { s.GapRatio = 37.0; }, false},
      {"gap ratio not a whole percentage", [](tTCPBasicConversationState &s, const tTCPFlow &) { s.GapRatio = 37.5; }, true},
      {"gap ratio -0.0", [](tTCPBasicConversationState &s, const tTCPFlow &) { s.GapRatio = -0.0; }, true},
      {"gap ratio past 100", [](tTCPBasicConversationState &s, const tTCPFlow &) { s.GapRatio = 101.0; }, true},
      {"gap ratio below 0", [](tTCPBasicConversationState &s, const tTCPFlow &) { s.GapRatio = -1.0; }, true},
      {"gap ratio not a number",
       [](tTCPBasicConversationState &s, const tTCPFlow &) { s.GapRatio = std::numeric_limits<double>::quiet_NaN(); }, true},
      {"window multiplier that is not its shift's",
       [](tTCPBasicConversationState &s, const tTCPFlow &) { s.ClientWindow.ScaleFactor.Multiplier = 3; }, true},
      {"file index past 16 bits",
       [](tTCPBasicConversationState &s, const tTCPFlow &) { s.FirstFrameFileLocation.FileIndex = 65'536; }, true},
      {"frame number past 32 bits",
       [](tTCPBasicConversationState &s, const tTCPFlow &) { s.LastFrameFileLocation.FileFrameIndex = 4'294'967'296; }, true},
      {"client address unset",
       [](tTCPBasicConversationState &s, const tTCPFlow &) { s.ClientIPAddress = tIPAddress{}; }, false},
      {"client address of neither socket",
       [](tTCPBasicConversationState &s, const tTCPFlow &) { s.ClientIPAddress.setValueFromString("192.0.2.9"); }, true},
      {"first address with another mask",
       [](tTCPBasicConversationState &s, const tTCPFlow &Flow) {
         // The address matches the flow's source, but its mask does not, so the address alone does
         // not decide whether it packs.
         s.FirstSourceIPAddress = Flow.SocketPair().Source.IPAddress;
         // Both families' masks are changed, so the change shows whichever tuple the flow has.
         s.FirstSourceIPAddress.IPv4Address.MaskBitCount = 24;
         s.FirstSourceIPAddress.IPv6Address.MaskBitCount = 48;
       },
       true},
  };
  // The same vector comes back from every call.
  return cases;
}

// Compares field by field, so a failure names the field that differs.
void ExpectSameConclusions(const tConclusionFields &a, const tConclusionFields &b) {
  EXPECT_EQ(a.ClientFINCount, b.ClientFINCount);
  EXPECT_EQ(a.ServerFINCount, b.ServerFINCount);
  EXPECT_EQ(a.ClientSequenceMatch, b.ClientSequenceMatch);
  EXPECT_EQ(a.ClientSequenceGap, b.ClientSequenceGap);
  EXPECT_EQ(a.ServerSequenceMatch, b.ServerSequenceMatch);
  EXPECT_EQ(a.ServerSequenceGap, b.ServerSequenceGap);
  EXPECT_EQ(a.CaptureToClientns, b.CaptureToClientns);
  EXPECT_EQ(a.CaptureToServerns, b.CaptureToServerns);
  EXPECT_EQ(a.Handshake, b.Handshake);
  EXPECT_EQ(a.ClientTTL, b.ClientTTL);
  EXPECT_EQ(a.ServerTTL, b.ServerTTL);
  EXPECT_TRUE(a.Symptoms == b.Symptoms);
  EXPECT_TRUE(a.SymptomGroups == b.SymptomGroups);
  EXPECT_TRUE(a.SymptomCriticalities == b.SymptomCriticalities);
  EXPECT_EQ(a.SymptomScore, b.SymptomScore);
  // Compared by bit pattern, because == treats -0.0 and 0.0 as equal and never matches NaN. Those
  // are exactly the values the gap-ratio cases write.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(a.GapRatio), std::bit_cast<std::uint64_t>(b.GapRatio));
  EXPECT_EQ(a.Location, b.Location);
  EXPECT_EQ(a.WasFinalized, b.WasFinalized);
}

// Runs every case for IPv4 and for IPv6. Each pass uses a fresh flow, so no case depends on the
// one before.
TEST(StoredConversationState, EveryRecordReadsBackAsWritten) {
  for (const t5Tuple &tuple : {Tcp4(), Tcp6()}) {
    for (const tCase &c : Cases()) {
      // The trace names the case and the family, so a failing expectation can be located.
      SCOPED_TRACE(std::string(c.Name) + (tuple.IPVersion == 4 ? " (IPv4)" : " (IPv6)"));
      tTCPFlow flow(1, 1, 0, 0, tuple);
      tTCPBasicConversationState written = Busy(flow);
      c.Change(written, flow);
      // The checked builds also compare the packed record with the one given as it is stored.
      ASSERT_NO_THROW(flow.SetBasicState(written));
      // The flow decides from the values alone whether they pack. The case's flag says what it
      // must decide.
      EXPECT_EQ(flow.KeepsWholeState(), c.KeptWhole);
      // The record read back is checked against the written one through SameState, the CSV columns
      // and the conclusions.
      const tTCPBasicConversationState read = flow.BasicState();
      EXPECT_TRUE(tTCPStoredConversationState::SameState(read, written));
      // The single-field readers agree with the record.
      EXPECT_TRUE(flow.ClientIP() == written.ClientIPAddress);
      EXPECT_EQ(flow.FirstFrameTime(), written.FirstFrameTimestamp);
      EXPECT_EQ(flow.LastFrameTime(), written.LastFrameTimestamp);
      EXPECT_EQ(flow.FirstFrameLocation(), written.FirstFrameFileLocation);
      EXPECT_EQ(flow.LastFrameLocation(), written.LastFrameFileLocation);
      EXPECT_EQ(flow.Handshake(), written.Handshake);
      EXPECT_EQ(flow.InitialRTTns(), written.InitialRTTns);
      EXPECT_EQ(flow.ISN(), written.InitialSequenceNo);
      // The report's columns come out the same as from the record written.
      EXPECT_EQ(read.toCSV(";"), written.toCSV(";"));
      // So do the fields of the finalisation.
      ExpectSameConclusions(flow.Conclusions(), tConclusionFields::Of(written));
    }
  }
}

// The conclusions written to a flow give the record that writing them into its whole state
// would: in place while the packed form holds them, the whole record otherwise.
TEST(StoredConversationState, ConclusionsWriteBackAsIntoTheWholeRecord) {
  // Same shape as tCase, but the change applies to the conclusion fields taken from the flow.
  struct tConclusionCase {
    const char *Name;
    std::function<void(tConclusionFields &)> Change;
    bool KeptWhole;
  };
  // Two more symptoms, and the totals of the whole set.
  const auto totalsOfTheSet = [](tConclusionFields &c) {
    // Two symptoms are added to Busy's set. The loop below does not clear first, so the totals
    // build on whatever the conclusions already held.
    c.Symptoms.include(tsOneSidedClientFIN);
    c.Symptoms.include(tsZeroISN);
    for (std::size_t n = 0; n < kTCPSymptomCount; ++n) {
      const auto symptom = static_cast<tTCPSymptom>(n);
      if (!c.Symptoms.contains(symptom)) continue;
      const tTCPSymptomWeight row = GetTCPSymptomWeight(symptom);
      c.SymptomGroups.include(row.Group);
      c.SymptomCriticalities.include(row.Criticality);
      c.SymptomScore += row.Score;
    }
  };
  const std::vector<tConclusionCase> cases = {
      {"nothing changed", [](tConclusionFields &) {}, false},
      {"finalised: a symptom, the set's totals, ratio and location",
       [&](tConclusionFields &c) {
         totalsOfTheSet(c);
         // A whole percentage, which the packed form can hold, unlike the 99.5 case below.
         c.GapRatio = 37.0;
         c.Location = slSPANServer;
         c.WasFinalized = true;
       },
       false},
      {"every symptom cleared", [](tConclusionFields &c) { c.Symptoms.clear(); }, false},
      {"a gap ratio that is not a whole percentage", [](tConclusionFields &c) { c.GapRatio = 99.5; }, true},
      {"a score that is not the set's",
       [&](tConclusionFields &c) {
         totalsOfTheSet(c);
         c.SymptomScore += 1;
       },
       true},
      {"groups that are not the set's", [](tConclusionFields &c) { c.SymptomGroups.include(tsgMisc); }, true},
  };
  for (const t5Tuple &tuple : {Tcp4(), Tcp6()}) {
    for (const tConclusionCase &c : cases) {
      // Each case starts once from a packed flow and once from a flow already keeping the whole
      // state.
      for (const bool startsWhole : {false, true}) {
        SCOPED_TRACE(std::string(c.Name) + (tuple.IPVersion == 4 ? " (IPv4)" : " (IPv6)") +
                     (startsWhole ? ", kept whole" : ""));
        tTCPFlow flow(1, 1, 0, 0, tuple);
        tTCPBasicConversationState state = Busy(flow);
        // 300 passes the 8-bit packet counter, so the whole record is kept from the start.
        if (startsWhole) state.TotalPackets = 300;
        flow.SetBasicState(state);
        // Asserted, so the rest of the pass runs with the intended starting form.
        ASSERT_EQ(flow.KeepsWholeState(), startsWhole);
        tConclusionFields conclusions = flow.Conclusions();
        c.Change(conclusions);
        ASSERT_NO_THROW(flow.SetConclusions(conclusions));
        // The expected result: the same conclusions written into the local whole record that the
        // flow was given.
        conclusions.WriteInto(state);
        EXPECT_TRUE(tTCPStoredConversationState::SameState(flow.BasicState(), state));
        // A whole state never returns to packed. A packed one switches only when the change cannot
        // be packed.
        EXPECT_EQ(flow.KeepsWholeState(), startsWhole || c.KeptWhole);
        ExpectSameConclusions(flow.Conclusions(), conclusions);
      }
    }
  }
}

TEST(StoredConversationState, SequenceMatchReadsThePackedWindows) {
  tTCPFlow packed(1, 1, 0, 0, Tcp4());
  tTCPFlow whole(1, 1, 0, 0, Tcp4());
  tTCPBasicConversationState s = Busy(packed);
  packed.SetBasicState(s);
  // 1,000 is past the 8-bit counter, so the second flow keeps its whole state while every other
  // field matches the first.
  s.ClientCRCErrors = 1'000; // beyond the packed width, nothing else changed
  whole.SetBasicState(s);
  ASSERT_FALSE(packed.KeepsWholeState());
  ASSERT_TRUE(whole.KeepsWholeState());
  // The queries cover wrap counts of 0, 1, 7, -1 and -9 (one below the four-bit floor), with
  // values inside and well past the windows, so any difference between the packed and whole window
  // readers shows.
  for (const tTCPSequence &q :
       {tTCPSequence(0, 0), tTCPSequence(0, 4'294'967'295u), tTCPSequence(1, 0), tTCPSequence(1, 2),
        tTCPSequence(7, 5), tTCPSequence(7, 70'000), tTCPSequence(-1, 99), tTCPSequence(-1, 100'000), tTCPSequence(-9, 0)})
    EXPECT_EQ(packed.DetermineSequenceMatch(q), whole.DetermineSequenceMatch(q)) << q.DictionaryKey();
}

TEST(StoredConversationState, AWholeStateStaysWholeAndTakesLaterRecords) {
  tTCPFlow flow(1, 1, 0, 0, Tcp6());
  tTCPBasicConversationState s = Busy(flow);
  // 256 is one past the 8-bit packet counter, which makes the flow keep the whole state.
  s.TotalPackets = 256;
  flow.SetBasicState(s);
  ASSERT_TRUE(flow.KeepsWholeState());
  // This count would pack again, but the flow stays whole and simply takes the new record.
  s.TotalPackets = 3;
  s.InitialSequenceNo = tTCPSequence(0, 77);
  flow.SetBasicState(s);
  EXPECT_TRUE(flow.KeepsWholeState());
  EXPECT_TRUE(tTCPStoredConversationState::SameState(flow.BasicState(), s));
  // The single-field reader gives the new sequence, not the one stored first.
  EXPECT_EQ(flow.ISN(), tTCPSequence(0, 77));
  // Another record (GUID) is still refused.
  tTCPBasicConversationState other = s;
  // A freshly generated GUID differs from the one already stored, so the record counts as a
  // different record.
  other.GUID = tGUID::NewRandom();
  // SetBasicState still refuses the different record with EAssertionFailed, even though the flow
  // keeps the whole state.
  EXPECT_THROW(flow.SetBasicState(other), EAssertionFailed);
}

} // namespace
