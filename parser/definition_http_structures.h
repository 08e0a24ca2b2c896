// Values of HTTP/1.x message heads as the HTTP parser decodes them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum tHTTPMethod : std::uint8_t {
  HTTPMethodUnknown,
  HTTPMethodGet,
  HTTPMethodPost,
  HTTPMethodHead,
  HTTPMethodPut,
  HTTPMethodDelete,
  HTTPMethodConnect,
  HTTPMethodOptions,
  HTTPMethodTrace
};

enum tHTTPConnectionState : std::uint8_t { HTTPConnectionClose, HTTPConnectionKeepAlive };

// One header line: its name as sent and its value without the surrounding blanks.
struct tHTTPHeaderEntry {
  std::string Name;
  std::string Value;
};
using tHTTPHeaderList = std::vector<tHTTPHeaderEntry>;
