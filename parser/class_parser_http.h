// HTTP/1.x message heads: the request line (method, URI, version) or the status line (version,
// status code, reason phrase) and the header lines up to the empty line that ends the head. The
// host, user agent, forwarded-for, content length, content type and connection headers are kept
// in fields of their own; every header line is kept in Headers. The body is left as payload.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "parser/class_parser_baseclass.h"
#include "parser/definition_http_structures.h"

class tHTTPParser : public tFrameParser {
public:
  using tFrameParser::tFrameParser;

  // A request line that starts with a known method and a blank, or a status line ("HTTP/").
  bool checkIsPlausible() override;
  // prFailSegmentedPayload when the captured bytes end before the head does (the fields read so
  // far are kept).
  tParseResult parse() override;

  bool IsRequest() const noexcept { return priv_IsRequest; }
  tHTTPMethod Method() const noexcept { return priv_Method; }
  const std::string &Version() const noexcept { return priv_Version; }
  const std::string &ResponsePhrase() const noexcept { return priv_ResponsePhrase; }
  const std::string &URI() const noexcept { return priv_URI; }
  const std::string &Host() const noexcept { return priv_Host; }
  const std::string &UserAgent() const noexcept { return priv_UserAgent; }
  const std::string &XForwardedFor() const noexcept { return priv_XForwardedFor; }
  std::int32_t StatusCode() const noexcept { return priv_StatusCode; }
  // -1 without a (readable) content length header.
  std::int32_t ContentLength() const noexcept { return priv_ContentLength; }
  const tHTTPHeaderList &Headers() const noexcept { return priv_Headers; }
  const std::string &ContentType() const noexcept { return priv_ContentType; }
  tHTTPConnectionState ConnectionState() const noexcept { return priv_ConnectionState; }

  // The method a request line begins with (the token before the first blank).
  static tHTTPMethod MethodFromText(std::string_view Token) noexcept;

private:
  bool parseFirstLine(std::string_view Line);
  void takeHeader(std::string_view Name, std::string_view Value);

  bool priv_IsRequest = false;
  tHTTPMethod priv_Method = HTTPMethodUnknown;
  std::string priv_Version;
  std::string priv_ResponsePhrase;
  std::string priv_URI;
  std::string priv_Host;
  std::string priv_UserAgent;
  std::string priv_XForwardedFor;
  std::int32_t priv_StatusCode = 0;
  std::int32_t priv_ContentLength = -1;
  tHTTPHeaderList priv_Headers;
  std::string priv_ContentType;
  tHTTPConnectionState priv_ConnectionState = HTTPConnectionKeepAlive;
};
