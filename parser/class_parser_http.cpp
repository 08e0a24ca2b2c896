/*
 * Parses an HTTP/1.x message head as text over the captured bytes. parse splits lines at line
 * feeds and hands the first to parseFirstLine, which tells a request from a response. It passes
 * each later line that has a colon to takeHeader and stops at the first empty line. The fields are
 * std::string copies, so they do not point into the frame. The bytes after the head are anchored
 * as ptRemainingPayload.
 */
#include "parser/class_parser_http.h"

#include <cctype>
#include <iterator>

#include "parser/definition_parser_ids.h"

namespace {

// Strips blanks and tabs at the front, and blanks, tabs and carriage returns at the back: "
// text\r" gives "text".
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Folds case byte by byte through tolower on unsigned char, so only single-byte letters compare
// without case; different lengths are unequal at once.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// A decimal number of up to nine digits; -1 when Text is not one.
std::int32_t Decimal(std::string_view Text) {
  // Nine digits keep the value at most 999,999,999, below the int32 limit, so v * 10 cannot
  // overflow.
  if (Text.empty() || Text.size() > 9) return -1;
  std::int32_t v = 0;
  for (char c : Text) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The order must follow tHTTPMethod from HTTPMethodGet on, since MethodFromText casts
// HTTPMethodGet + i; kLongestMethod is the length of "CONNECT" and "OPTIONS".
constexpr std::string_view kMethods[] = {"GET", "POST", "HEAD", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE"};
constexpr std::size_t kLongestMethod = 7;

} // namespace

// An exact, case-sensitive match: "get" gives HTTPMethodUnknown.
tHTTPMethod tHTTPParser::MethodFromText(std::string_view Token) noexcept {
  for (std::size_t i = 0; i < std::size(kMethods); ++i)
    if (Token == kMethods[i]) return static_cast<tHTTPMethod>(HTTPMethodGet + i);
  return HTTPMethodUnknown;
}

bool tHTTPParser::checkIsPlausible() {
  const tByteView v = FrameBytes().from(FrameOffset());
  // Eight bytes hold the longest method plus its blank, so "OPTIONS " is still recognised; a blank
  // found later could not follow a known method.
  const tByteView head = v.first(kLongestMethod + 1);
  const std::string_view s(reinterpret_cast<const char *>(head.data()), head.size());
  if (s.substr(0, 5) == "HTTP/") return true;
  const std::size_t blank = s.find(' ');
  return blank != std::string_view::npos && MethodFromText(s.substr(0, blank)) != HTTPMethodUnknown;
}

// Splits at the first two blanks. "HTTP/1.1 404 Not Found" gives status 404 and phrase "Not
// Found"; "GET /a HTTP/1.1" gives method, URI "/a" and version. Without a second blank the third
// part is empty. It fails on an unknown method or a non-decimal status.
bool tHTTPParser::parseFirstLine(std::string_view Line) {
  const std::size_t b1 = Line.find(' ');
  if (b1 == std::string_view::npos) return false;
  const std::string_view first = Line.substr(0, b1);
  std::string_view rest = Line.substr(b1 + 1);
  const std::size_t b2 = rest.find(' ');
  const std::string_view second = rest.substr(0, b2);
  const std::string_view third = b2 == std::string_view::npos ? std::string_view{} : rest.substr(b2 + 1);
  if (first.substr(0, 5) == "HTTP/") {
    priv_IsRequest = false;
    priv_Version = first;
    priv_StatusCode = Decimal(second);
    priv_ResponsePhrase = Trim(third);
    return priv_StatusCode >= 0;
  }
  priv_IsRequest = true;
  priv_Method = MethodFromText(first);
  priv_URI = second;
  priv_Version = Trim(third);
  return priv_Method != HTTPMethodUnknown;
}

// Each header is appended to Headers in arrival order; the named fields are overwritten, so the
// last duplicate wins. A content length that is not decimal becomes -1, and connection values
// other than close or keep-alive leave the state unchanged.
void tHTTPParser::takeHeader(std::string_view Name, std::string_view Value) {
  priv_Headers.push_back({std::string(Name), std::string(Value)});
  if (EqualsNoCase(Name, "host")) priv_Host = Value;
  else if (EqualsNoCase(Name, "user-agent")) priv_UserAgent = Value;
  else if (EqualsNoCase(Name, "x-forwarded-for")) priv_XForwardedFor = Value;
  else if (EqualsNoCase(Name, "content-length")) priv_ContentLength = Decimal(Value);
  else if (EqualsNoCase(Name, "content-type")) priv_ContentType = Value;
  else if (EqualsNoCase(Name, "connection")) {
    if (EqualsNoCase(Value, "close")) priv_ConnectionState = HTTPConnectionClose;
    else if (EqualsNoCase(Value, "keep-alive")) priv_ConnectionState = HTTPConnectionKeepAlive;
  }
}

tParseResult tHTTPParser::parse() {
  const std::int32_t off = FrameOffset();
  setOSILayer(7);
  const tByteView v = FrameBytes().from(off);
  const std::string_view text(reinterpret_cast<const char *>(v.data()), v.size());
  std::size_t pos = 0;
  bool first = true;
  // Each line moves on past its line feed; the head ends at an empty line.
  for (;;) {
    const std::size_t lf = text.find('\n', pos);
    // No line feed is left, so the head continues past the capture: everything captured counts as
    // the layer and the anchor is set after it.
    if (lf == std::string_view::npos) {
      prot_layersize = static_cast<std::int32_t>(text.size());
      setNextAnchor(ptRemainingPayload, off + prot_layersize);
      return prFailSegmentedPayload;
    }
    std::string_view line = text.substr(pos, lf - pos);
    // Accepts both CRLF and a bare LF as line ends.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = lf + 1;
    if (first) {
      first = false;
      // Returns before prot_layersize and the anchor are set.
      if (!parseFirstLine(line)) return prFailInvalidValues;
      // HTTP/1.0 closes after the message unless a header says otherwise; later versions keep open.
      priv_ConnectionState = priv_Version == "HTTP/1.0" ? HTTPConnectionClose : HTTPConnectionKeepAlive;
      continue;
    }
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue; // not a header line
    takeHeader(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  // pos lies just past the empty line's line feed, so the head includes it: "GET /
  // HTTP/1.1\r\n\r\n" gives 18.
  prot_layersize = static_cast<std::int32_t>(pos);
  setNextAnchor(ptRemainingPayload, off + prot_layersize);
  return prSuccess;
}
