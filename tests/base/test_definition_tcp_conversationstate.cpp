/*
 * Tests the TCP conversation-state record: its CSV header and row writer, the enumeration-to-text
 * helpers, what initialize resets, and SwapClientServer. The helpers in the first anonymous
 * namespace build addresses, sequence numbers, timestamps and windows through their own initialize
 * methods, so tests can assign record fields directly. FillSides and ExpectSides work as a pair.
 * FillSides gives client fields values from one base and server fields values from another, so
 * refilling a copy with the bases reversed yields the record a swap should produce. ExpectSides
 * then compares every paired field by name.
 */
#include "base/definition_tcp_conversationstate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Expected header for the ";" separator: 31 columns in the same order as the values toCSV writes.
// The "Client segment bytes" column carries ClientPayloadBytes, as the populated row below shows.
constexpr const char *kHeaderSemicolon =
    "Handshake State;Teardown Client;Teardown Server;Reset State;Symptoms;State Location;"
    "Client IP;First IP seen;Client determined;Common MSS;GapRatio;Total Symptom Score;"
    "Initial RTT (ns);SYN Packets Seen;SYN Reset count;Client FIN count;Server FIN count;"
    "Client RST count;Server RST count;Client packet count;Server packet count;"
    "Client discarded packets;Server discarded packets;Client segment bytes;"
    "Server segment bytes;Client CRC errors;Server CRC errors;Client TTL;Server TTL;Client MSS;"
    "Server MSS";

// Builds an IPv4 address from a host-order integer; FreshRecord shows 0x0A000001 printing as
// 10.0.0.1.
tIPAddress V4(std::uint32_t v) {
  tIPAddress a;
  a.initialize(v);
  return a;
}

// The wrap count defaults to 0; FillSides passes 1 for the two FIN-acknowledgement sequences.
tTCPSequence Seq(std::uint32_t value, std::int32_t wraps = 0) {
  tTCPSequence s;
  s.initialize(value, wraps);
  return s;
}

// Sets both parts of the timestamp directly, so two stamps compare equal only when datetime and
// nanoseconds both match.
tFrameTimeStamp Stamp(double datetime, std::int32_t ns) {
  tFrameTimeStamp t;
  t.datetime = datetime;
  t.nanoseconds = ns;
  return t;
}

// The scale factor goes through tTCPScaleFactorOption::initialize before being combined with a
// sequence number and the raw 16-bit window value.
tTCPWindow Window(std::int32_t factor, std::uint32_t seq, std::uint16_t value) {
  tTCPScaleFactorOption f;
  f.initialize(factor);
  tTCPWindow w;
  w.initialize(f, Seq(seq), value);
  return w;
}

} // namespace

TEST(ConversationState, HeaderLine) {
  EXPECT_EQ(ConversationStateCSVHeader(";"), kHeaderSemicolon);
  // No header contains a separator character, so any separator gives the same 31 columns.
  std::string tabbed = kHeaderSemicolon;
  // The expected tab form is derived from the semicolon header by replacing each separator.
  for (auto &c : tabbed)
    if (c == ';') c = '\t';
  EXPECT_EQ(ConversationStateCSVHeader("\t"), tabbed);
}

TEST(ConversationState, FreshRecord) {
  tTCPBasicConversationState s;
  s.initialize();
  EXPECT_EQ(s.toCSV(";"), "None;None;None;None;;Unknown;0.0.0.0;0.0.0.0;false;0;100;0;0;0;0;0;0;0;"
                          "0;0;0;0;0;0;0;0;0;0;0;0;0");
  // initialize also sets fields that toCSV never writes: the direction flag, interface IDs of -1
  // and window scale shift -1 with multiplier 1.
  EXPECT_TRUE(s.MostRecentFromClient);
  EXPECT_EQ(s.LastClientInterfaceID, -1);
  EXPECT_EQ(s.LastServerInterfaceID, -1);
  EXPECT_EQ(s.ClientWindow.ScaleFactor.ShiftCount, -1);
  EXPECT_EQ(s.ClientWindow.ScaleFactor.Multiplier, 1);
  EXPECT_EQ(s.ServerWindow.ScaleFactor.ShiftCount, -1);
  EXPECT_FALSE(s.GUID.isEmpty());

  // A reused record is reset completely, keeps the first source address and gets a new GUID.
  const tGUID first = s.GUID;
  // Dirties an address, a set, counters, a double and two flags so the second initialize is seen
  // to reset each kind of field.
  s.FirstSourceIPAddress = V4(0x0A000001);
  s.ClientIPAddress = V4(0x0A000002);
  s.Symptoms.include(tsSYNRetransmit);
  s.ClientPackets = 7;
  s.ServerTTL = 64;
  s.GapRatio = 12.5;
  s.ClientConfirmed = true;
  s.WasFinalized = true;
  s.initialize();
  EXPECT_EQ(s.toCSV(";"), "None;None;None;None;;Unknown;0.0.0.0;10.0.0.1;false;0;100;0;0;0;0;0;0;"
                          "0;0;0;0;0;0;0;0;0;0;0;0;0;0");
  EXPECT_FALSE(s.WasFinalized);
  EXPECT_NE(s.GUID, first);

  // Default construction is the all-zero record with the empty GUID, as a flow holds it before
  // its first state.
  const tTCPBasicConversationState zero;
  // Without initialize the GUID stays empty and GapRatio stays 0.
  EXPECT_TRUE(zero.GUID.isEmpty());
  EXPECT_EQ(zero.GapRatio, 0.0);
}

TEST(ConversationState, PopulatedRecord) {
  tTCPBasicConversationState s;
  s.initialize();
  s.Handshake = hsComplete;
  s.TeardownClient = tdFINACked;
  s.TeardownServer = tdFINSeen;
  s.Reset = rsBoth;
  // The symptom column prints tsSYNRetransmit before tsZeroServerWindow, so the set writes in its
  // own order, not the order listed here.
  s.Symptoms = tTCPSymptomSet{tsZeroServerWindow, tsSYNRetransmit, tsGapDejaVu};
  s.Location = slFDXTAP;
  // Bytes 20 01 0d b8 ... 01 print as "2001:db8::1": leading zeros dropped and the zero run
  // compressed.
  tIPv6AddressByteStruct v6{};
  v6[0] = 0x20;
  v6[1] = 0x01;
  v6[2] = 0x0d;
  v6[3] = 0xb8;
  v6[15] = 0x01;
  s.ClientIPAddress.initialize(v6);
  s.FirstSourceIPAddress = V4(0xC0A80001);
  s.ClientConfirmed = true;
  s.CommonMSS = 1460;
  s.GapRatio = 97.0;
  s.SymptomScore = 85;
  // A negative RTT prints with its sign.
  s.InitialRTTns = -1500;
  s.SynPacketsSeen = 2;
  s.SYNResetCount = 3;
  s.ClientFINCount = 4;
  s.ServerFINCount = 5;
  s.ClientRSTCount = 6;
  s.ServerRSTCount = 7;
  s.ClientPackets = 8;
  s.ServerPackets = 9;
  s.ClientDiscardedPackets = 10;
  s.ServerDiscardedPackets = 11;
  // 5000000000 exceeds 32 bits and must print in full.
  s.ClientPayloadBytes = 5000000000LL;
  s.ServerPayloadBytes = 12;
  s.ClientCRCErrors = 13;
  s.ServerCRCErrors = 14;
  s.ClientTTL = 255;
  s.ServerTTL = 64;
  s.ClientMSS = 65535;
  s.ServerMSS = 536;

  // Shared tail of the row from the client address onward; GapRatio 97.0 prints as "97" with no
  // fraction.
  const std::string tail = "2001:db8::1;192.168.0.1;true;1460;97;85;-1500;2;3;4;5;6;7;8;9;10;11;"
                           "5000000000;12;13;14;255;64;65535;536";
  // slFDXTAP prints "FDXTap", spelled differently from "FDXTAPClient" in EnumerationTexts.
  EXPECT_EQ(s.toCSV(";"), "Complete;FINACKed;FINSeen;Both;"
                          "tsSYNRetransmit|tsZeroServerWindow|tsGapDejaVu;FDXTap;" +
                              tail);
  // With "|" as the column separator the symptoms are joined by ",".
  std::string piped = "Complete|FINACKed|FINSeen|Both|"
                      "tsSYNRetransmit,tsZeroServerWindow,tsGapDejaVu|FDXTap|" +
                      tail;
  // Symptom names contain no ';', so replacing every ';' converts only the column separators.
  for (auto &c : piped)
    if (c == ';') c = '|';
  EXPECT_EQ(s.toCSV("|"), piped);
  // A separator of several characters separates every column alike.
  std::string spaced;
  // Each ';' in the semicolon row marks a separator, so swapping each for " ;; " gives the
  // expected multi-character row.
  for (const char c : s.toCSV(";")) spaced += c == ';' ? std::string(" ;; ") : std::string(1, c);
  EXPECT_EQ(s.toCSV(" ;; "), spaced);

  struct tRatio {
    double Value;
    const char *Text;
  };
  // Whole values print without a fraction up to 999999999999999; 100/3 prints 15 significant
  // digits, "33.3333333333333"; 1e15 switches to exponent form "1e+15"; and -0.0 keeps its sign as
  // "-0".
  for (const tRatio &r : std::vector<tRatio>{
           {100.0, "100"}, {97.0, "97"}, {0.0, "0"}, {97.5, "97.5"}, {100.0 / 3, "33.3333333333333"},
           // whole numbers at the edges of the integer form
           {7.0, "7"}, {-0.0, "-0"}, {-5.0, "-5"}, {999999999999999.0, "999999999999999"}, {1e15, "1e+15"}}) {
    s.GapRatio = r.Value;
    const std::string line = s.toCSV(";");
    // Matching between CommonMSS 1460 and SymptomScore 85 pins the text to the GapRatio column.
    EXPECT_NE(line.find(";1460;" + std::string(r.Text) + ";85;"), std::string::npos) << line;
  }
}

TEST(ConversationState, EnumerationTexts) {
  EXPECT_EQ(TCPHandshakeStateText(hsSYNSYNACKSameSource), "SYNSYNACKSameSource");
  EXPECT_EQ(TCPHandshakeStateText(hsHalfOpenReset), "HalfOpenReset");
  // Values past the last enumerator (10, 3, 4, 15 below) map to empty text rather than failing.
  EXPECT_EQ(TCPHandshakeStateText(static_cast<tTCPHandshakeState>(10)), "");
  EXPECT_EQ(TCPTeardownStateText(tdFINACked), "FINACKed");
  EXPECT_EQ(TCPTeardownStateText(static_cast<tTCPTeardownState>(3)), "");
  EXPECT_EQ(TCPResetStateText(rsServer), "Server");
  EXPECT_EQ(TCPResetStateText(static_cast<tTCPResetState>(4)), "");
  const std::vector<std::pair<tStateLocation, std::string>> locations = {
      {slUnknown, "Unknown"},
      {slSPAN, "SPAN"},
      {slSPANServerLocation, "SPANServerLocation"},
      {slFDXTAP, "FDXTap"},
      {slFDXTAPClient, "FDXTAPClient"},
      {slFDXTAPServerLocation, "FDXTAPServerLocation"},
      {static_cast<tStateLocation>(15), ""}};
  for (const auto &[value, text] : locations) EXPECT_EQ(StateLocationText(value), text);

  // An out-of-range state leaves its column empty.
  tTCPBasicConversationState s;
  s.initialize();
  s.Handshake = static_cast<tTCPHandshakeState>(200);
  // rfind at position 0 tests for a prefix, so the row must start with an empty handshake column
  // followed by the usual fresh values.
  EXPECT_EQ(s.toCSV(";").rfind(";None;None;None;;Unknown;", 0), 0u);
}

// Fills every field that has a client and a server variant with distinct values, client values
// from base a and server values from base b.
namespace {
// Offsets 1 to 33 keep every field distinct. With a=1000 and b=2000, ClientTTL narrows to 250 and
// ServerTTL to 226, and the window shifts are 1000%15=10 and 2000%15=5.
void FillSides(tTCPBasicConversationState &s, int a, int b) {
  s.ClientTCPSYNOptions = tTCPOptionSet{tcpMSS};
  s.ServerTCPSYNOptions = tTCPOptionSet{tcpTimestamp, tcpSACKPermitted};
  // The option sets cannot be derived from the bases, so they are exchanged whenever the bases are
  // reversed. This keeps FillSides(x, b, a) the mirror of FillSides(x, a, b).
  if (a > b) std::swap(s.ClientTCPSYNOptions, s.ServerTCPSYNOptions);
  s.CaptureToClientns = a + 1;
  s.CaptureToServerns = b + 1;
  s.ClientFINIPID = static_cast<std::uint16_t>(a + 2);
  s.ServerFINIPID = static_cast<std::uint16_t>(b + 2);
  s.ClientFINTimestamp = Stamp(a + 3, a);
  s.ServerFINTimestamp = Stamp(b + 3, b);
  s.ClientRSTIPID = static_cast<std::uint16_t>(a + 4);
  s.ServerRSTIPID = static_cast<std::uint16_t>(b + 4);
  s.ClientRSTTimestamp = Stamp(a + 5, a);
  s.ServerRSTTimestamp = Stamp(b + 5, b);
  s.ACKforClientFIN = Seq(a + 6, 1);
  s.ACKforServerFIN = Seq(b + 6, 1);
  s.ClientFINCount = a + 7;
  s.ServerFINCount = b + 7;
  s.ClientRSTCount = a + 8;
  s.ServerRSTCount = b + 8;
  s.ClientFINSequenceNo = Seq(a + 9);
  s.ServerFINSequenceNo = Seq(b + 9);
  s.ClientPackets = a + 10;
  s.ServerPackets = b + 10;
  s.ClientDiscardedPackets = a + 11;
  s.ServerDiscardedPackets = b + 11;
  s.LastSeenClientSeq = Seq(a + 12);
  s.LastSeenServerSeq = Seq(b + 12);
  s.NextExpectedClientSeq = Seq(a + 13);
  s.NextExpectedServerSeq = Seq(b + 13);
  s.HighestClientNextSeq = static_cast<std::uint32_t>(a + 33);
  s.HighestServerNextSeq = static_cast<std::uint32_t>(b + 33);
  s.LastSeenClientAck = Seq(a + 14);
  s.LastSeenServerAck = Seq(b + 14);
  s.ClientCRCErrors = a + 15;
  s.ServerCRCErrors = b + 15;
  s.LastClientTimestamp = Stamp(a + 16, a);
  s.LastServerTimestamp = Stamp(b + 16, b);
  s.LastClientIPID = static_cast<std::uint16_t>(a + 17);
  s.LastServerIPID = static_cast<std::uint16_t>(b + 17);
  s.ClientTTL = static_cast<std::uint8_t>(a + 18);
  s.ServerTTL = static_cast<std::uint8_t>(b + 18);
  s.ClientWindow = Window(a % 15, a + 19, static_cast<std::uint16_t>(a + 19));
  s.ServerWindow = Window(b % 15, b + 19, static_cast<std::uint16_t>(b + 19));
  s.ClientMSS = static_cast<std::uint16_t>(a + 20);
  s.ServerMSS = static_cast<std::uint16_t>(b + 20);
  s.ClientPayloadSegments = a + 21;
  s.ServerPayloadSegments = b + 21;
  s.ClientPayloadBytes = a + 22;
  s.ServerPayloadBytes = b + 22;
  s.ClientSequenceMatch = a + 23;
  s.ServerSequenceMatch = b + 23;
  s.ClientSequenceGap = a + 24;
  s.ServerSequenceGap = b + 24;
  s.ClientIPIDIncrements = a + 25;
  s.ServerIPIDIncrements = b + 25;
  s.ClientIPIDZeroCount = a + 26;
  s.ServerIPIDZeroCount = b + 26;
  s.ClientZeroWindowCount = a + 27;
  s.ServerZeroWindowCount = b + 27;
  s.ClientTTLIdentical = a + 28;
  s.ServerTTLIdentical = b + 28;
  s.ClientPushCount = a + 29;
  s.ServerPushCount = b + 29;
  s.LastClientInterfaceID = a + 30;
  s.LastServerInterfaceID = b + 30;
  s.LastClientTimestampValue.tsval = static_cast<std::uint32_t>(a + 31);
  s.LastClientTimestampValue.tsecho = static_cast<std::uint32_t>(a + 32);
  s.LastServerTimestampValue.tsval = static_cast<std::uint32_t>(b + 31);
  s.LastServerTimestampValue.tsecho = static_cast<std::uint32_t>(b + 32);
}

void ExpectSides(const tTCPBasicConversationState &x, const tTCPBasicConversationState &y) {
// Streams the field's name on failure, so a mismatch reports which pair the swap handled wrongly.
#define SEG_EXPECT_FIELD(f) EXPECT_TRUE(x.f == y.f) << #f
  SEG_EXPECT_FIELD(ClientTCPSYNOptions);
  SEG_EXPECT_FIELD(ServerTCPSYNOptions);
  SEG_EXPECT_FIELD(CaptureToClientns);
  SEG_EXPECT_FIELD(CaptureToServerns);
  SEG_EXPECT_FIELD(ClientFINIPID);
  SEG_EXPECT_FIELD(ServerFINIPID);
  SEG_EXPECT_FIELD(ClientFINTimestamp);
  SEG_EXPECT_FIELD(ServerFINTimestamp);
  SEG_EXPECT_FIELD(ClientRSTIPID);
  SEG_EXPECT_FIELD(ServerRSTIPID);
  SEG_EXPECT_FIELD(ClientRSTTimestamp);
  SEG_EXPECT_FIELD(ServerRSTTimestamp);
  SEG_EXPECT_FIELD(ACKforClientFIN);
  SEG_EXPECT_FIELD(ACKforServerFIN);
  SEG_EXPECT_FIELD(ClientFINCount);
  SEG_EXPECT_FIELD(ServerFINCount);
  SEG_EXPECT_FIELD(ClientRSTCount);
  SEG_EXPECT_FIELD(ServerRSTCount);
  SEG_EXPECT_FIELD(ClientFINSequenceNo);
  SEG_EXPECT_FIELD(ServerFINSequenceNo);
  SEG_EXPECT_FIELD(ClientPackets);
  SEG_EXPECT_FIELD(ServerPackets);
  SEG_EXPECT_FIELD(ClientDiscardedPackets);
  SEG_EXPECT_FIELD(ServerDiscardedPackets);
  SEG_EXPECT_FIELD(LastSeenClientSeq);
  SEG_EXPECT_FIELD(LastSeenServerSeq);
  SEG_EXPECT_FIELD(NextExpectedClientSeq);
  SEG_EXPECT_FIELD(NextExpectedServerSeq);
  SEG_EXPECT_FIELD(HighestClientNextSeq);
  SEG_EXPECT_FIELD(HighestServerNextSeq);
  SEG_EXPECT_FIELD(LastSeenClientAck);
  SEG_EXPECT_FIELD(LastSeenServerAck);
  SEG_EXPECT_FIELD(ClientCRCErrors);
  SEG_EXPECT_FIELD(ServerCRCErrors);
  SEG_EXPECT_FIELD(LastClientTimestamp);
  SEG_EXPECT_FIELD(LastServerTimestamp);
  SEG_EXPECT_FIELD(LastClientIPID);
  SEG_EXPECT_FIELD(LastServerIPID);
  SEG_EXPECT_FIELD(ClientTTL);
  SEG_EXPECT_FIELD(ServerTTL);
  SEG_EXPECT_FIELD(ClientWindow);
  SEG_EXPECT_FIELD(ServerWindow);
  SEG_EXPECT_FIELD(ClientMSS);
  SEG_EXPECT_FIELD(ServerMSS);
  SEG_EXPECT_FIELD(ClientPayloadSegments);
  SEG_EXPECT_FIELD(ServerPayloadSegments);
  SEG_EXPECT_FIELD(ClientPayloadBytes);
  SEG_EXPECT_FIELD(ServerPayloadBytes);
  SEG_EXPECT_FIELD(ClientSequenceMatch);
  SEG_EXPECT_FIELD(ServerSequenceMatch);
  SEG_EXPECT_FIELD(ClientSequenceGap);
  SEG_EXPECT_FIELD(ServerSequenceGap);
  SEG_EXPECT_FIELD(ClientIPIDIncrements);
  SEG_EXPECT_FIELD(ServerIPIDIncrements);
  SEG_EXPECT_FIELD(ClientIPIDZeroCount);
  SEG_EXPECT_FIELD(ServerIPIDZeroCount);
  SEG_EXPECT_FIELD(ClientZeroWindowCount);
  SEG_EXPECT_FIELD(ServerZeroWindowCount);
  SEG_EXPECT_FIELD(ClientTTLIdentical);
  SEG_EXPECT_FIELD(ServerTTLIdentical);
  SEG_EXPECT_FIELD(ClientPushCount);
  SEG_EXPECT_FIELD(ServerPushCount);
  SEG_EXPECT_FIELD(LastClientInterfaceID);
  SEG_EXPECT_FIELD(LastServerInterfaceID);
  SEG_EXPECT_FIELD(LastClientTimestampValue.tsval);
  SEG_EXPECT_FIELD(LastClientTimestampValue.tsecho);
  SEG_EXPECT_FIELD(LastServerTimestampValue.tsval);
  SEG_EXPECT_FIELD(LastServerTimestampValue.tsecho);
#undef SEG_EXPECT_FIELD
}
} // namespace

TEST(ConversationState, SwapClientServer) {
  tTCPBasicConversationState s;
  s.initialize();
  s.FirstSourceIPAddress = V4(0x0A000002);
  s.ClientIPAddress = V4(0x0A000002);
  s.Handshake = hsSYNACKSent;
  s.Reset = rsClient;
  s.TeardownClient = tdFINSeen;
  s.Location = slClientLocal;
  s.Symptoms = tTCPSymptomSet{tsZeroClientWindow, tsOneSidedClientFIN};
  // Starts false so the test can show that the swap inverts this flag rather than setting it.
  s.MostRecentFromClient = false;
  // Fields that belong to the handshake or stay with their side by design.
  s.SynTimestamp = Stamp(1, 1);
  s.InitialSequenceNo = Seq(100);
  s.SYNACKSequenceNo = Seq(200);
  s.ClientRSTSequenceNo = Seq(300);
  s.ServerRSTSequenceNo = Seq(400);
  s.ClientCRCUnknown = 5;
  s.ServerCRCUnknown = 6;
  s.LastClientTimestampRTT = 7;
  s.LastServerTimestampRTT = 8;
  s.CommonMSS = 1400;
  FillSides(s, 1000, 2000);
  // Kept for both comparisons: the mirrored expectation after one swap and the full restoration
  // after two.
  const tTCPBasicConversationState before = s;

  s.SwapClientServer(V4(0x0A000001));
  tTCPBasicConversationState expected = before;
  // The expected record is the original with the side bases exchanged; fields FillSides does not
  // touch stay as before.
  FillSides(expected, 2000, 1000);
  ExpectSides(s, expected);
  EXPECT_EQ(s.ClientIPAddress, V4(0x0A000001));
  EXPECT_EQ(s.FirstSourceIPAddress, V4(0x0A000002));
  // slClientLocal becomes slServerLocal, the client teardown moves to the server side, and
  // tsZeroClientWindow becomes tsZeroServerWindow while tsOneSidedClientFIN is kept. The swap also
  // sets ClientConfirmed.
  EXPECT_EQ(s.Location, slServerLocal);
  EXPECT_EQ(s.TeardownClient, tdNone);
  EXPECT_EQ(s.TeardownServer, tdFINSeen);
  EXPECT_EQ(s.Symptoms, (tTCPSymptomSet{tsZeroServerWindow, tsOneSidedClientFIN}));
  EXPECT_TRUE(s.ClientConfirmed);
  EXPECT_TRUE(s.MostRecentFromClient);
  // The handshake and reset states are not mirrored: rsClient stays rsClient.
  EXPECT_EQ(s.Handshake, hsSYNACKSent);
  EXPECT_EQ(s.Reset, rsClient);
  EXPECT_EQ(s.SynTimestamp, before.SynTimestamp);
  EXPECT_EQ(s.InitialSequenceNo, before.InitialSequenceNo);
  EXPECT_EQ(s.SYNACKSequenceNo, before.SYNACKSequenceNo);
  EXPECT_EQ(s.ClientRSTSequenceNo, before.ClientRSTSequenceNo);
  EXPECT_EQ(s.ServerRSTSequenceNo, before.ServerRSTSequenceNo);
  EXPECT_EQ(s.ClientCRCUnknown, 5);
  EXPECT_EQ(s.ServerCRCUnknown, 6);
  EXPECT_EQ(s.LastClientTimestampRTT, 7);
  EXPECT_EQ(s.LastServerTimestampRTT, 8);
  EXPECT_EQ(s.CommonMSS, 1400);
  EXPECT_EQ(s.GUID, before.GUID);

  // A second exchange with the same address restores every exchanged field.
  s.SwapClientServer(V4(0x0A000001));
  ExpectSides(s, before);
  // After two swaps the row equals the original with only the new client address and the confirmed
  // flag changed.
  EXPECT_EQ(s.toCSV(";"), [&] {
    tTCPBasicConversationState b = before;
    b.ClientIPAddress = V4(0x0A000001);
    b.ClientConfirmed = true;
    return b.toCSV(";");
  }());
  EXPECT_EQ(s.Location, slClientLocal);
  EXPECT_EQ(s.Symptoms, before.Symptoms);
  EXPECT_TRUE(s.ClientConfirmed);
  // Back to false after the second swap, confirming the flag is inverted each time.
  EXPECT_FALSE(s.MostRecentFromClient);

  // Only the two local locations change places.
  const std::vector<std::pair<tStateLocation, tStateLocation>> locations = {
      {slServerLocal, slClientLocal}, {slUnknown, slUnknown},         {slSPANClient, slSPANClient},
      {slSPANServer, slSPANServer},   {slFDXTAPClient, slFDXTAPClient}};
  // Each case starts from a fresh initialized record, so only Location differs between them.
  for (const auto &[in, out] : locations) {
    tTCPBasicConversationState t;
    t.initialize();
    t.Location = in;
    t.SwapClientServer(V4(1));
    EXPECT_EQ(t.Location, out) << StateLocationText(in);
  }
}
