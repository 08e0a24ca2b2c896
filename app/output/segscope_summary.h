// The run summary (--summary, and the head of the --html page) as text: files, frames and
// connections; connections per handshake state, teardown state, reset side and capture location;
// every symptom that occurred with its catalogue entry and number of connections; the worst
// connections by score; and the names the outputs give symptoms, groups and connections.
#pragma once

#include "pipeline/pipeline_runsummary.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class tTCPFlow;

// Printed names of a symptom group and a criticality ("" for a value outside the enumeration).
std::string_view SymptomGroupText(tSymptomGroup Group);
std::string_view SymptomCriticalityText(tSymptomCriticality Criticality);

// The summary as text for a terminal; lists the first TopCount of Summary.Worst.
std::string RenderSummaryText(const tRunSummary &Summary, const tGetFlow &GetFlow,
                              std::size_t TopCount = 10);

// What the summary shows of one of the worst connections besides its extras.
struct tWorstConnection {
  std::int32_t Score = 0;
  std::string Endpoints; // ConnectionEndpointsText
  std::string Filter;    // the display filter
  std::string Symptoms;  // ConnectionSymptomsText
};
// The symptoms of a connection's state by name, in catalogue order ("none" when it has none).
std::string ConnectionSymptomsText(const tTCPFlow &Flow);
tWorstConnection WorstConnectionOf(const tTCPFlow &Flow);
// The same with the worst connections given by number (a stream has forgotten their flows): Worst
// returns false for a number it does not know.
using tGetWorst = std::function<bool(std::int32_t Number, tWorstConnection &Worst)>;
std::string RenderSummaryText(const tRunSummary &Summary, const tGetWorst &Worst, std::size_t TopCount = 10);

// The names of the symptoms of a set, in catalogue order, joined by Separator.
std::string SymptomNames(const tTCPSymptomSet &Symptoms, std::string_view Separator);

// "1 connection", "N connections".
std::string ConnectionCountText(std::int64_t Connections);

// "address:port" (an IPv6 address in brackets).
std::string SocketText(const tIPSocket &Socket);

// "A:port - B:port" of a connection (IPv6 addresses in brackets).
std::string ConnectionEndpointsText(const tTCPFlow &Flow);
