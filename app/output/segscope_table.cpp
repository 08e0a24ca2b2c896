// The table view: fixed columns so that every line lines up without seeing the others (a stream
// writes them one by one), with counts in short units.
#include "app/output/segscope_table.h"

#include "app/output/segscope_summary.h"
#include "pipeline/pipeline_runsummary.h"
#include "storage/class_tcpconversation_manager.h"

#include <cstdio>

namespace {

// Text padded with blanks to Width (left-aligned, or right-aligned with Right); a longer text is
// kept whole.
void Pad(std::string &Out, std::string_view Text, std::size_t Width, bool Right) {
  // When the text is longer than Width, fill is 0 and the line's later columns shift right.
  const std::size_t fill = Text.size() < Width ? Width - Text.size() : 0;
  if (Right) Out.append(fill, ' ');
  Out += Text;
  if (!Right) Out.append(fill, ' ');
}

// A count in at most 6 characters: 999999, 1.23M, 12.3G.
std::string Short(std::int64_t Value) {
  // Counts below a million are exact. Example: 1234567 gives "1.23M", and 45600000 gives "45.6M".
  if (Value < 1'000'000) return std::to_string(Value);
  char buffer[32];
  const double v = static_cast<double>(Value);
  // Two decimals while there is only one integer digit, one decimal above that, to keep the width
  // down.
  if (Value < 1'000'000'000) std::snprintf(buffer, sizeof buffer, v < 1e7 ? "%.2fM" : "%.1fM", v / 1e6);
  else std::snprintf(buffer, sizeof buffer, v < 1e10 ? "%.2fG" : "%.1fG", v / 1e9);
  return buffer;
}

// A teardown state in short: "-" none, "FIN" seen, "FIN+ACK" acknowledged.
const char *TeardownShort(tTCPTeardownState State) {
  // Every other state, including none, gives "-".
  switch (State) {
  case tdFINSeen: return "FIN";
  case tdFINACked: return "FIN+ACK";
  default: return "-";
  }
}

// TableHeader and AppendTableRow pad with the same widths, which is why every line lines up
// without looking at the others.
constexpr std::size_t kNumber = 6, kEndpoints = 45, kHandshake = 13, kTeardown = 22, kPackets = 7, kBytes = 7,
                      kRetransmissions = 6, kRTT = 9, kScore = 6;

} // namespace

std::string TableHeader() {
  std::string out;
  Pad(out, "#", kNumber, true);
  out += "  ";
  Pad(out, "Client -> Server", kEndpoints, false);
  out += ' ';
  Pad(out, "Handshake", kHandshake, false);
  out += ' ';
  Pad(out, "Teardown (c/s)", kTeardown, false);
  out += ' ';
  Pad(out, "Packets", kPackets, true);
  out += ' ';
  Pad(out, "Bytes", kBytes, true);
  out += ' ';
  Pad(out, "Retr", kRetransmissions, true);
  out += ' ';
  Pad(out, "RTT ms", kRTT, true);
  out += ' ';
  Pad(out, "Score", kScore, true);
  out += "  Verdict";
  return out;
}

void AppendTableNumber(std::string &Out, std::int64_t Number) { Pad(Out, std::to_string(Number), kNumber, true); }

void AppendTableRow(std::string &Out, const tTCPFlow &Flow, const tRetransmissionCounts *Retransmissions) {
  // The state is taken once, and all the columns below read from that copy.
  const tTCPBasicConversationState st = Flow.BasicState();
  const tConnectionExtras extras = ConnectionExtras(Flow, Retransmissions);
  Out += "  ";
  // Client first when the analysis knows which side it is.
  const tIPSocketPair &pair = Flow.SocketPair();
  // Swaps only when the destination is known to be the client and the source is not. Otherwise the
  // socket pair's own order is kept.
  const bool swap = !Flow.IsClientSocket(pair.Source) && Flow.IsClientSocket(pair.Destination);
  const tIPSocket &client = swap ? pair.Destination : pair.Source, &server = swap ? pair.Source : pair.Destination;
  Pad(Out, SocketText(client) + " -> " + SocketText(server), kEndpoints, false);
  Out += ' ';
  Pad(Out, TCPHandshakeStateText(st.Handshake), kHandshake, false);
  Out += ' ';
  std::string teardown = std::string(TeardownShort(st.TeardownClient)) + "/" + TeardownShort(st.TeardownServer);
  switch (st.Reset) {
  case rsClient: teardown += " RST client"; break;
  case rsServer: teardown += " RST server"; break;
  case rsBoth: teardown += " RST both"; break;
  default: break;
  }
  Pad(Out, teardown, kTeardown, false);
  Out += ' ';
  // Widened to 64 bits before adding, so the sum of the two sides is computed in std::int64_t.
  Pad(Out, Short(static_cast<std::int64_t>(st.ClientPackets) + st.ServerPackets), kPackets, true);
  Out += ' ';
  Pad(Out, Short(static_cast<std::int64_t>(st.ClientPayloadBytes) + st.ServerPayloadBytes), kBytes, true);
  Out += ' ';
  // Without retransmission counts the column shows "-" rather than 0.
  Pad(Out,
      Retransmissions ? Short(extras.Retransmissions.Client.Segments + extras.Retransmissions.Server.Segments)
                      : std::string("-"),
      kRetransmissions, true);
  Out += ' ';
  // Nanoseconds to milliseconds with three decimals: 1234567 ns gives "1.235". A value of zero or
  // below shows "-".
  if (st.InitialRTTns > 0) {
    char rtt[32];
    std::snprintf(rtt, sizeof rtt, "%.3f", static_cast<double>(st.InitialRTTns) / 1e6);
    Pad(Out, rtt, kRTT, true);
  } else {
    Pad(Out, "-", kRTT, true);
  }
  Out += ' ';
  Pad(Out, std::to_string(st.SymptomScore), kScore, true);
  Out += "  ";
  // The verdict is the last column and is not padded.
  Out += extras.Verdict.Sentence;
}

// Counts characters as UTF-8 code points by skipping continuation bytes (10xxxxxx). Example:
// Columns 10 and a line of 12 characters give the first 9 characters and "~", which is 10 columns.
std::string_view CutToColumns(std::string_view Line, std::size_t Columns, std::string &Buffer) {
  if (Columns == 0) return Line;
  std::size_t columns = 0, at = 0;
  // Where the line would pass Columns - 1 characters, leaving room for the "~".
  std::size_t cut = std::string_view::npos;
  while (at < Line.size()) {
    // Records the byte offset where the Columns-th character starts, which is where the "~" will
    // go.
    if (columns == Columns - 1) cut = at;
    std::size_t next = at + 1;
    while (next < Line.size() && (static_cast<unsigned char>(Line[next]) & 0xC0) == 0x80) ++next;
    at = next;
    ++columns;
  }
  // A line that fits is returned as it is and Buffer is left untouched. Otherwise the result views
  // Buffer and stays valid only until Buffer changes.
  if (columns <= Columns) return Line;
  Buffer.assign(Line.substr(0, cut));
  Buffer += '~';
  return Buffer;
}
