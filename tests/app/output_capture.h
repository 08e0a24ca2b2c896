// A small capture for the output tests (JSON, summary, HTML): connections that end in different
// ways and so carry different symptoms and scores, and helpers to read the ;-separated report.
#pragma once

#include "app/capture_builder.h"

#include <cstdint>
#include <string>
#include <vector>

namespace output_capture {

using namespace capture_builder;

// Connections, in the order they are first seen:
//   1  10.0.0.1:40000 - 10.0.0.2:80     complete exchange, FIN teardown
//   2  10.0.0.1:40001 - 10.0.0.2:81     SYN answered by RST/ACK (refused)
//   3  10.0.0.1:40002 - 10.0.0.2:80     handshake, a request sent twice (retransmission), a
//                                       zero window from the server, then a client reset
//   4  [2001:db8::1]:40001 - [2001:db8::2]:443   complete exchange over IPv6
//   5.. 10.0.0.3:41000+i - 10.0.0.2:80  ExtraClean more complete exchanges
inline tPcapFile MixedCapture(int ExtraClean = 0) {
  tPcapFile f;
  const tEndpoint client{"10.0.0.1", 40000, 1}, server{"10.0.0.2", 80, 2};
  AddCleanConnection(f, client, server, 0.0);

  const tEndpoint refusing{"10.0.0.2", 81, 2}, client2{"10.0.0.1", 40001, 1};
  f.Add(tSegment{client2, refusing, 7000, 0, SYN, 64240, 0, 1460}, 1.0);
  f.Add(tSegment{refusing, client2, 0, 7001, RST | ACK, 0, 0}, 1.0005);

  const tEndpoint client3{"10.0.0.1", 40002, 1};
  f.Add(tSegment{client3, server, 9000, 0, SYN, 64240, 0, 1460}, 2.0);
  f.Add(tSegment{server, client3, 3000, 9001, SYN | ACK, 65160, 0, 1400}, 2.001);
  f.Add(tSegment{client3, server, 9001, 3001, ACK, 64240, 0}, 2.002);
  f.Add(tSegment{client3, server, 9001, 3001, PSH | ACK, 64240, 100}, 2.003);
  f.Add(tSegment{client3, server, 9001, 3001, PSH | ACK, 64240, 100}, 2.250);
  f.Add(tSegment{server, client3, 3001, 9101, ACK, 0, 0}, 2.251);
  f.Add(tSegment{client3, server, 9101, 3001, RST | ACK, 0, 0}, 2.400);

  AddCleanConnection(f, {"2001:db8::1", 40001, 3}, {"2001:db8::2", 443, 4}, 3.0);
  for (int i = 0; i < ExtraClean; ++i)
    AddCleanConnection(f, {"10.0.0.3", static_cast<std::uint16_t>(41000 + i), 5}, server, 4.0 + i);
  return f;
}

inline std::vector<std::string> SplitText(const std::string &Text, char Separator) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : Text) {
    if (c == Separator) {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  parts.push_back(part);
  return parts;
}

// The lines of a text that ends in a line end (none for an empty text).
inline std::vector<std::string> Lines(const std::string &Text) {
  if (Text.empty()) return {};
  std::vector<std::string> lines = SplitText(Text.back() == '\n' ? Text.substr(0, Text.size() - 1) : Text, '\n');
  return lines;
}

} // namespace output_capture
