/*
 * Turns the connection state record into text, and also sets its initial state and exchanges its
 * client and server roles. Each enumeration's name comes from a fixed table indexed by the enum
 * value. A local column writer appends columns to a caller's string and puts the separator before
 * every column but the first. AppendCSV writes the columns in the order of kColumnHeaders, so the
 * data line and the header line match only while the two lists stay aligned.
 */
#include "base/definition_tcp_conversationstate.h"

#include <array>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <utility>

namespace {

template <std::size_t N, typename E>
std::string_view TextFromTable(const std::array<std::string_view, N> &texts, E value) {
  // The enum value is the table index; a value at or past N, such as 10 for the ten handshake
  // texts, gives the empty text.
  const auto i = static_cast<std::size_t>(value);
  return i < N ? texts[i] : std::string_view{};
}

constexpr std::array<std::string_view, 10> kHandshakeTexts = {
    "None",     "SYNSent",  "SYNACKSent",    "SYNTwoWay", "SYNACKTwoWay", "SYNSYNACKSameSource",
    "HalfOpen", "SYNReset", "HalfOpenReset", "Complete"};
constexpr std::array<std::string_view, 3> kTeardownTexts = {"None", "FINSeen", "FINACKed"};
constexpr std::array<std::string_view, 4> kResetTexts = {"None", "Client", "Server", "Both"};
constexpr std::array<std::string_view, 15> kLocationTexts = {
    "Unknown",
    "ClientLocal",
    "ServerLocal",
    "SPAN",
    "SPANClient",
    "SPANServer",
    "SPANClientServer",
    "SPANClientLocation",
    "SPANServerLocation",
    "FDXTap", // sic: the other tap texts spell "FDXTAP"
    "FDXTAPClient",
    "FDXTAPServer",
    "FDXTAPClientServer",
    "FDXTAPClientLocation",
    "FDXTAPServerLocation"};

// Holds one header per column AppendCSV writes, 31 in all, in the same order; a new column needs
// an entry here and a write there.
constexpr std::array<std::string_view, 31> kColumnHeaders = {
    "Handshake State",
    "Teardown Client",
    "Teardown Server",
    "Reset State",
    "Symptoms",
    "State Location",
    "Client IP",
    "First IP seen",
    "Client determined",
    "Common MSS",
    "GapRatio",
    "Total Symptom Score",
    "Initial RTT (ns)",
    "SYN Packets Seen",
    "SYN Reset count",
    "Client FIN count",
    "Server FIN count",
    "Client RST count",
    "Server RST count",
    "Client packet count",
    "Server packet count",
    "Client discarded packets",
    "Server discarded packets",
    "Client segment bytes",
    "Server segment bytes",
    "Client CRC errors",
    "Server CRC errors",
    "Client TTL",
    "Server TTL",
    "Client MSS",
    "Server MSS"};

// Builds one separated line; the first column goes without a leading separator.
class tColumnWriter {
public:
  tColumnWriter(std::string &line, std::string_view separator) : priv_Line(line), priv_Sep(separator) {}

  void text(std::string_view s) {
    separator();
    priv_Line += s;
  }
  // Starts a column that the caller appends to the line itself.
  void separator() {
    // The count is shared by every column method, so only the first column of the line goes
    // without a separator.
    if (priv_Count++ > 0) priv_Line += priv_Sep;
  }
  void number(std::int64_t v) {
    separator();
    if (v >= 0 && v < 10) { // most counters of most connections
      priv_Line += static_cast<char>('0' + v);
      return;
    }
    // A 64-bit value needs at most 20 characters, as "-9223372036854775808", so 24 bytes always
    // suffice.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    priv_Line.append(buf, static_cast<std::size_t>(r.ptr - buf));
  }
  // A run of integer columns, written straight into the line (with a one-character separator;
  // column by column otherwise).
  void numbers(std::initializer_list<std::int64_t> Values) {
    if (priv_Sep.size() != 1) {
      for (std::int64_t v : Values) number(v);
      return;
    }
    // Grows the line by the worst case first, for example 20 values × 21 = 420 characters, so each
    // to_chars writes into room that already exists and needs no bounds check.
    constexpr std::size_t kColumnRoom = 1 + 20; // separator and the longest 64-bit number
    const char sep = priv_Sep.front();
    const std::size_t start = priv_Line.size();
    priv_Line.resize(start + Values.size() * kColumnRoom);
    char *p = priv_Line.data() + start;
    for (std::int64_t v : Values) {
      // This uses the same count as separator(), so a run after text columns still opens with a
      // separator.
      if (priv_Count++ > 0) *p++ = sep;
      if (v >= 0 && v < 10)
        *p++ = static_cast<char>('0' + v);
      else
        p = std::to_chars(p, p + 20, v).ptr;
    }
    // Shrinks the line back to the characters actually written.
    priv_Line.resize(static_cast<std::size_t>(p - priv_Line.data()));
  }
  // General form with at most 15 significant digits and no trailing zeros (as printf's %.15g,
  // but independent of the locale): 100.0 prints as "100", 97.5 as "97.5".
  void real(double v) {
    // A whole number below 10^15 has the same digits in that form as an integer (-0 keeps its
    // sign there, so it takes the general path).
    if (std::abs(v) < 1e15 && v == static_cast<double>(static_cast<std::int64_t>(v)) && !std::signbit(v))
      return number(static_cast<std::int64_t>(v));
    char buf[40];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15);
    // A failed conversion still writes an empty column, so later columns keep their places.
    if (r.ec != std::errc{}) return text("");
    text(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
  }

private:
  std::string &priv_Line;
  std::string_view priv_Sep;
  int priv_Count = 0;
};

} // namespace

std::string_view TCPHandshakeStateText(tTCPHandshakeState value) {
  return TextFromTable(kHandshakeTexts, value);
}
std::string_view TCPTeardownStateText(tTCPTeardownState value) {
  return TextFromTable(kTeardownTexts, value);
}
std::string_view TCPResetStateText(tTCPResetState value) { return TextFromTable(kResetTexts, value); }
std::string_view StateLocationText(tStateLocation value) {
  return TextFromTable(kLocationTexts, value);
}

void tTCPBasicConversationState::initialize() {
  // Assigning a default record zeroes every member, so the first source address is saved first and
  // put back after the reset.
  const tIPAddress firstSource = FirstSourceIPAddress;
  *this = tTCPBasicConversationState{};
  FirstSourceIPAddress = firstSource;
  ClientIPAddress.initialize();
  ClientWindow.initialize();
  ServerWindow.initialize();
  // Sets the members whose initial value is not zero.
  GapRatio = 100.0;
  MostRecentFromClient = true;
  LastClientInterfaceID = -1;
  LastServerInterfaceID = -1;
  // Every call gives the record a new identity.
  GUID = tGUID::NewRandom();
}

void tTCPBasicConversationState::SwapClientServer(const tIPAddress &TrueClientIPAddress) {
  // Only the two local locations have a mirror; the SPAN and tap locations stay as they are.
  if (Location == slClientLocal)
    Location = slServerLocal;
  else if (Location == slServerLocal)
    Location = slClientLocal;
  std::swap(TeardownClient, TeardownServer);
  ClientIPAddress = TrueClientIPAddress;
  Symptoms = SwapClientServerSymptoms(Symptoms);
  ClientConfirmed = true;
  MostRecentFromClient = !MostRecentFromClient;

  using std::swap;
// The header's pair list expands to one swap per pair; the using declaration lets a member type's
// own swap be found.
#define TCP_STATE_SWAP(client, server) swap(client, server);
  TCP_STATE_EXCHANGED_PAIRS(TCP_STATE_SWAP)
#undef TCP_STATE_SWAP
}

std::string tTCPBasicConversationState::toCSV(std::string_view Separator) const {
  std::string line;
  // Reserving room up front spares the line repeated reallocations while the columns are appended.
  line.reserve(160);
  AppendCSV(line, Separator);
  return line;
}

void tTCPBasicConversationState::AppendCSV(std::string &line, std::string_view Separator) const {
  tColumnWriter w(line, Separator);
  w.text(TCPHandshakeStateText(Handshake));
  w.text(TCPTeardownStateText(TeardownClient));
  w.text(TCPTeardownStateText(TeardownServer));
  w.text(TCPResetStateText(Reset));
  w.separator();
  // AppendSymptomSetText writes the symptom column itself; its items are joined with "," under a
  // "|" separator and with "|" otherwise, so a ";" line gets "A|B".
  AppendSymptomSetText(line, Symptoms, Separator == "|" ? "," : "|");
  w.text(StateLocationText(Location));
  // Opens the column, and the address writes its own text into it.
  w.separator();
  ClientIPAddress.AppendValueText(line);
  w.separator();
  FirstSourceIPAddress.AppendValueText(line);
  w.text(ClientConfirmed ? "true" : "false");
  w.number(CommonMSS);
  // With the initial GapRatio of 100 this prints "100".
  w.real(GapRatio);
  // The remaining columns are all integers, widened to 64 bits and written in one run.
  w.numbers({SymptomScore, InitialRTTns, SynPacketsSeen, SYNResetCount, ClientFINCount, ServerFINCount,
             ClientRSTCount, ServerRSTCount, ClientPackets, ServerPackets, ClientDiscardedPackets,
             ServerDiscardedPackets, ClientPayloadBytes, ServerPayloadBytes, ClientCRCErrors, ServerCRCErrors,
             ClientTTL, ServerTTL, ClientMSS, ServerMSS});
}

std::string ConversationStateCSVHeader(std::string_view Separator) {
  std::string line;
  tColumnWriter w(line, Separator);
  // Uses the same writer as the data line, so both lines have the same separators.
  for (std::string_view h : kColumnHeaders) w.text(h);
  return line;
}
