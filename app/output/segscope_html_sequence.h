// The time-sequence graphs of the HTML page, internal to the page's units: for each of the very
// worst connections a caption and one graph per direction, in the manner of tcptrace, drawn from
// the segments that segscope_graphs gathered.
#pragma once

#include "app/output/segscope_graphs.h"
#include "app/output/segscope_summary.h"

#include <cstdint>
#include <map>
#include <string>

namespace html_detail {

// Appends the section for the first kGraphConnections of S.Worst; Segments holds their segments
// by connection number.
void AppendGraphs(std::string &Out, const tRunSummary &S, const tGetFlow &GetFlow,
                  const std::map<std::int32_t, tConnectionSegments> &Segments);

} // namespace html_detail
