// JSON Lines: the field table of a connection object and the text of its members.
#include "app/output/segscope_json.h"

#include "app/output/segscope_summary.h"
#include "base/base_exceptions.h"
#include "base/definition_tcp_conversationstate.h"
#include "base/definition_tcp_symptoms.h"
#include "storage/class_tcpconversation_manager.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ostream>

namespace {

// Length of the valid UTF-8 sequence at the start of s (1 to 4), or 0 when it is not one
// (overlong forms, surrogates and code points above U+10FFFF are not valid).
std::size_t UTF8SequenceLength(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  return n;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD

void AppendInteger(std::string &Out, std::int64_t Value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, Value);
  Out.append(buf, r.ptr);
}

// A JSON number with at most 15 significant digits (as the report's columns); null when the value
// is not finite, which JSON cannot express.
void AppendNumber(std::string &Out, double Value) {
  if (!std::isfinite(Value)) {
    Out += "null";
    return;
  }
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, Value, std::chars_format::general, 15);
  Out.append(buf, r.ptr);
}

void AppendBoolean(std::string &Out, bool Value) { Out += Value ? "true" : "false"; }

void AppendSymptoms(std::string &Out, const tTCPSymptomSet &Symptoms) {
  Out += '[';
  bool first = true;
  for (std::size_t i = 0; i < kTCPSymptomCount; ++i) {
    const auto symptom = static_cast<tTCPSymptom>(i);
    if (!Symptoms.contains(symptom)) continue;
    if (!first) Out += ',';
    first = false;
    // A symptom without a catalogue row has no name: it is given by its number.
    if (TCPSymptomHasMeta(symptom))
      AppendJSONString(Out, TCPSymptomName(symptom)); // without a copy: this runs for every line
    else
      AppendJSONString(Out, SymptomNameOrNumber(symptom));
  }
  Out += ']';
}

// The time's text holds only digits and separators: no escaping needed.
void AppendQuotedTime(std::string &Out, const tFrameTimeStamp &Time) {
  Out += '"';
  AppendISO8601Time(Out, Time);
  Out += '"';
}

// The name of the file a frame location points into; "" for an index the list does not hold.
std::string_view FileName(const tFileNames &Files, const tFileFrameLocation &Location) {
  const auto index = static_cast<std::size_t>(Location.FileIndex);
  return index >= 1 && index <= Files.size() ? std::string_view(Files[index - 1]) : std::string_view();
}

} // namespace

std::string ExactDisplayFilter(const tTCPFlow &Flow) {
  const tTCPBasicConversationState state = Flow.BasicState();
  const tFileFrameLocation &first = state.FirstFrameFileLocation, &last = state.LastFrameFileLocation;
  if (first.FileIndex != last.FileIndex || first.FileFrameIndex <= 0 || last.FileFrameIndex < first.FileFrameIndex)
    return "";
  return Flow.SocketPair().toFilter(true) + " and frame.number >= " + std::to_string(first.FileFrameIndex) +
         " and frame.number <= " + std::to_string(last.FileFrameIndex);
}

namespace {

// Field rows: each lambda appends one value. The first group follows the report's columns.
#define SEG_FIELD(key, kind, expr)                                                                 \
  tJSONField {                                                                                     \
    key, kind, [](std::string &Out, [[maybe_unused]] std::int32_t Number, [[maybe_unused]] const tTCPFlow &F, \
                  [[maybe_unused]] const tTCPBasicConversationState &St, [[maybe_unused]] const tConnectionExtras &X, [[maybe_unused]] const tFileNames &Files) { expr; } \
  }
#define SEG_INT(key, value) SEG_FIELD(key, jfInteger, AppendInteger(Out, (value)))
#define SEG_STR(key, value) SEG_FIELD(key, jfString, AppendJSONString(Out, (value)))
// The retransmission members of one side, written once for both: Prefix "client" or "server",
// Side the matching member of tConnectionRetransmissions.
#define SEG_SIDE_RETRANSMISSIONS(Prefix, Side)                                                      \
  SEG_INT(Prefix "_retransmissions", X.Retransmissions.Side.Segments),                               \
      SEG_INT(Prefix "_retransmitted_bytes", X.Retransmissions.Side.Bytes),                          \
      SEG_INT(Prefix "_fast_retransmissions", X.Retransmissions.Side.Fast),                          \
      SEG_INT(Prefix "_spurious_retransmissions", X.Retransmissions.Side.Spurious),                  \
      SEG_INT(Prefix "_retransmitted_syn_fin", X.Retransmissions.Side.SYNFIN),                       \
      SEG_INT(Prefix "_bytes_not_captured", X.Retransmissions.Side.NeverSeenBytes),                  \
      SEG_INT(Prefix "_untracked_holes", X.Retransmissions.Side.UntrackedHoles),                     \
      SEG_FIELD(Prefix "_retransmission_counts_approximate", jfBoolean,                              \
                AppendBoolean(Out, X.Retransmissions.Side.UntrackedHoles > 0)),                      \
      SEG_INT(Prefix "_captured_twice", X.Retransmissions.Side.CaptureDuplicates),                   \
      SEG_INT(Prefix "_longest_zero_window_ns", X.Retransmissions.Side.ZeroWindowNs)

const std::vector<tJSONField> kFields = {
    SEG_INT("connection", Number),
    SEG_STR("address_a", F.SocketPair().Source.IPAddress.ValueAsString()),
    SEG_INT("port_a", F.SocketPair().Source.Port),
    SEG_STR("address_b", F.SocketPair().Destination.IPAddress.ValueAsString()),
    SEG_INT("port_b", F.SocketPair().Destination.Port),
    SEG_STR("handshake_state", TCPHandshakeStateText(St.Handshake)),
    SEG_STR("teardown_client", TCPTeardownStateText(St.TeardownClient)),
    SEG_STR("teardown_server", TCPTeardownStateText(St.TeardownServer)),
    SEG_STR("reset_state", TCPResetStateText(St.Reset)),
    SEG_FIELD("symptoms", jfStringArray, AppendSymptoms(Out, St.Symptoms)),
    SEG_STR("state_location", StateLocationText(St.Location)),
    SEG_STR("client_ip", St.ClientIPAddress.ValueAsString()),
    SEG_STR("first_ip_seen", St.FirstSourceIPAddress.ValueAsString()),
    SEG_FIELD("client_determined", jfBoolean, AppendBoolean(Out, St.ClientConfirmed)),
    SEG_INT("common_mss", St.CommonMSS),
    SEG_FIELD("gap_ratio", jfNumber, AppendNumber(Out, St.GapRatio)),
    SEG_INT("symptom_score", St.SymptomScore),
    SEG_INT("initial_rtt_ns", St.InitialRTTns),
    SEG_INT("syn_packets", St.SynPacketsSeen),
    SEG_INT("syn_reset_count", St.SYNResetCount),
    SEG_INT("client_fin_count", St.ClientFINCount),
    SEG_INT("server_fin_count", St.ServerFINCount),
    SEG_INT("client_rst_count", St.ClientRSTCount),
    SEG_INT("server_rst_count", St.ServerRSTCount),
    SEG_INT("client_packets", St.ClientPackets),
    SEG_INT("server_packets", St.ServerPackets),
    SEG_INT("client_discarded_packets", St.ClientDiscardedPackets),
    SEG_INT("server_discarded_packets", St.ServerDiscardedPackets),
    SEG_INT("client_payload_bytes", St.ClientPayloadBytes),
    SEG_INT("server_payload_bytes", St.ServerPayloadBytes),
    SEG_INT("client_crc_errors", St.ClientCRCErrors),
    SEG_INT("server_crc_errors", St.ServerCRCErrors),
    SEG_INT("client_ttl", St.ClientTTL),
    SEG_INT("server_ttl", St.ServerTTL),
    SEG_INT("client_mss", St.ClientMSS),
    SEG_INT("server_mss", St.ServerMSS),
    SEG_FIELD("first_segment_time", jfTime, AppendQuotedTime(Out, St.FirstFrameTimestamp)),
    SEG_FIELD("last_segment_time", jfTime, AppendQuotedTime(Out, St.LastFrameTimestamp)),
    SEG_STR("display_filter", F.SocketPair().toFilter(true)),
    SEG_STR("capture_filter", F.SocketPair().toFilter(false)),
    // Retransmissions per side (see tRetransmissions) and the verdict.
    SEG_SIDE_RETRANSMISSIONS("client", Client),
    SEG_SIDE_RETRANSMISSIONS("server", Server),
    SEG_STR("verdict", X.Verdict.Sentence),
    SEG_STR("verdict_rule", X.Verdict.Rule),
    // Where the connection's first and last segment are: file (as the file list names it) and
    // frame number in that file.
    SEG_STR("first_file", FileName(Files, St.FirstFrameFileLocation)),
    SEG_INT("first_frame", St.FirstFrameFileLocation.FileFrameIndex),
    SEG_STR("last_file", FileName(Files, St.LastFrameFileLocation)),
    SEG_INT("last_frame", St.LastFrameFileLocation.FileFrameIndex),
    SEG_STR("exact_display_filter", ExactDisplayFilter(F)),
};

#undef SEG_SIDE_RETRANSMISSIONS
#undef SEG_STR
#undef SEG_INT
#undef SEG_FIELD

} // namespace

const std::vector<tJSONField> &JSONConnectionFields() { return kFields; }


void AppendJSONString(std::string &Out, std::string_view Text) {
  static constexpr char kHex[] = "0123456789abcdef";
  Out += '"';
  while (!Text.empty()) {
    // Printable ASCII other than the quote and the backslash goes through as one run.
    std::size_t run = 0;
    while (run < Text.size()) {
      const auto c = static_cast<unsigned char>(Text[run]);
      if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
      ++run;
    }
    if (run > 0) {
      Out.append(Text.data(), run);
      Text.remove_prefix(run);
      continue;
    }
    const auto c = static_cast<unsigned char>(Text[0]);
    if (c < 0x80) {
      switch (c) {
      case '"': Out += "\\\""; break;
      case '\\': Out += "\\\\"; break;
      case '\n': Out += "\\n"; break;
      case '\r': Out += "\\r"; break;
      case '\t': Out += "\\t"; break;
      case '\b': Out += "\\b"; break;
      case '\f': Out += "\\f"; break;
      default: // other control characters and DEL
        Out += "\\u00";
        Out += kHex[c >> 4];
        Out += kHex[c & 0xF];
      }
      Text.remove_prefix(1);
      continue;
    }
    const std::size_t n = UTF8SequenceLength(Text);
    if (n == 0) {
      Out += kReplacement;
      Text.remove_prefix(1);
    } else {
      Out.append(Text.data(), n);
      Text.remove_prefix(n);
    }
  }
  Out += '"';
}

std::string ValidUTF8(std::string_view Text) {
  std::string out;
  out.reserve(Text.size());
  while (!Text.empty()) {
    const std::size_t n = UTF8SequenceLength(Text);
    if (n == 0) {
      out += kReplacement;
      Text.remove_prefix(1);
    } else {
      out.append(Text.data(), n);
      Text.remove_prefix(n);
    }
  }
  return out;
}

namespace {

// Value as exactly Width decimal digits (Value is within range).
void AppendDigits(std::string &Out, std::int64_t Value, int Width) {
  char buf[20];
  for (int i = Width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + Value % 10);
    Value /= 10;
  }
  Out.append(buf, static_cast<std::size_t>(Width));
}

} // namespace

std::string ISO8601Time(const tFrameTimeStamp &Time) {
  std::string text;
  AppendISO8601Time(text, Time);
  return text;
}

void AppendISO8601Time(std::string &text, const tFrameTimeStamp &Time) {
  const tDateTimeParts p = DecodeDateTime(Time.datetime);
  // The fraction of the second: the milliseconds of the date-time value plus the nanoseconds
  // (frames carry the whole sub-second part there). A value out of range is clamped rather than
  // letting the text grow a digit.
  std::int64_t fraction = std::int64_t{p.MilliSecond} * 1'000'000 + Time.nanoseconds;
  if (fraction < 0) fraction = 0;
  if (fraction > 999'999'999) fraction = 999'999'999;
  AppendDigits(text, std::clamp(p.Year, 0, 9999), 4);
  text += '-';
  AppendDigits(text, std::clamp(p.Month, 0, 99), 2);
  text += '-';
  AppendDigits(text, std::clamp(p.Day, 0, 99), 2);
  text += 'T';
  AppendDigits(text, std::clamp(p.Hour, 0, 99), 2);
  text += ':';
  AppendDigits(text, std::clamp(p.Minute, 0, 99), 2);
  text += ':';
  AppendDigits(text, std::clamp(p.Second, 0, 99), 2);
  text += '.';
  AppendDigits(text, fraction, 9);
}

namespace {

// The keys as written, "\"key\":" (with a leading comma from the second on), made once.
const std::vector<std::string> &KeyTexts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> t;
    for (const tJSONField &f : kFields) {
      std::string k = t.empty() ? "" : ",";
      AppendJSONString(k, f.Key);
      t.push_back(k + ':');
    }
    return t;
  }();
  return texts;
}

// The members of the object from the first on: all of them with First 0, all but the number with
// First 1.
void AppendJSONMembers(std::string &Out, std::size_t First, std::int32_t Number, const tTCPFlow &Flow,
                       const tRetransmissionCounts *Retransmissions, const tFileNames &Files) {
  const std::vector<std::string> &keys = KeyTexts();
  const tConnectionExtras extras = ConnectionExtras(Flow, Retransmissions);
  const tTCPBasicConversationState state = Flow.BasicState();
  for (std::size_t i = First; i < kFields.size(); ++i) {
    Out += keys[i];
    kFields[i].Append(Out, Number, Flow, state, extras, Files);
  }
  Out += '}';
}

void AppendJSONConnection(std::string &Out, std::int32_t Number, const tTCPFlow &Flow,
                          const tRetransmissionCounts *Retransmissions, const tFileNames &Files) {
  Out += '{';
  AppendJSONMembers(Out, 0, Number, Flow, Retransmissions, Files);
}

} // namespace

void AppendJSONConnectionMembers(std::string &Out, const tTCPFlow &Flow, const tRetransmissionCounts *Retransmissions,
                                 const tFileNames &Files) {
  // The connection's number is the first member, and only it reads the number.
  static const bool numberFirst = std::string_view(kFields.front().Key) == "connection";
  if (!numberFirst) throw EAssertionFailed("The connection's number is not the first member of its JSON object.");
  AppendJSONMembers(Out, 1, 0, Flow, Retransmissions, Files);
}

std::string JSONConnectionLine(std::int32_t Number, const tTCPFlow &Flow,
                               const tRetransmissionCounts *Retransmissions, const tFileNames &Files) {
  std::string line;
  AppendJSONConnection(line, Number, Flow, Retransmissions, Files);
  return line;
}

namespace {

// Renders connections 1 to FlowCount into blocks of about BlockSize bytes, each handed to Emit.
template <class tEmit>
void RenderJSONBlocks(std::int32_t FlowCount, const std::function<const tTCPFlow *(std::int32_t)> &GetFlow,
                      const tRetransmissionCounts *Retransmissions, const tFileNames &Files, std::size_t BlockSize,
                      tEmit &&Emit) {
  std::string block;
  block.reserve(BlockSize + 4096);
  for (std::int32_t n = 1; n <= FlowCount; ++n) {
    if (const tTCPFlow *flow = GetFlow(n)) {
      AppendJSONConnection(block, n, *flow, Retransmissions, Files);
    } else {
      block += "{\"connection\":" + std::to_string(n) + ",\"error\":\"cannot retrieve connection\"}";
    }
    block += '\n';
    if (block.size() >= BlockSize) {
      Emit(block);
      block.clear();
    }
  }
  if (!block.empty()) Emit(block);
}

} // namespace

std::string RenderJSONLines(std::int32_t FlowCount,
                            const std::function<const tTCPFlow *(std::int32_t)> &GetFlow,
                            const tRetransmissionCounts *Retransmissions, const tFileNames &Files) {
  std::string out;
  RenderJSONBlocks(FlowCount, GetFlow, Retransmissions, Files, std::size_t{1} << 20, [&](const std::string &Block) { out += Block; });
  return out;
}

void WriteJSONLines(std::ostream &Out, std::int32_t FlowCount,
                    const std::function<const tTCPFlow *(std::int32_t)> &GetFlow,
                    const tRetransmissionCounts *Retransmissions, const tFileNames &Files) {
  // Blocks of 1 MB: the text of hundreds of thousands of connections is never held at once.
  RenderJSONBlocks(FlowCount, GetFlow, Retransmissions, Files, std::size_t{1} << 20, [&](const std::string &Block) {
    Out.write(Block.data(), static_cast<std::streamsize>(Block.size()));
  });
}
