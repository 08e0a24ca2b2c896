// The graphs of the HTML page, internal to the page's units: for each of the very worst
// connections (or those chosen with --graph) a caption and, per direction, the points of its
// time-sequence, round-trip time, throughput and bytes-in-flight charts, from the segments that
// segscope_graphs gathered; the page's script draws them.
#pragma once

#include "app/output/segscope_graphs.h"
#include "app/output/segscope_html.h"
#include "app/output/segscope_summary.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace html_detail {

// Appends the section with the graphs of Graphed, the worst connections or, with Chosen, those the
// user chose; Segments holds their segments by connection number.
void AppendGraphs(std::string &Out, const tRunSummary &S, const tGetFlow &GetFlow,
                  const std::map<std::int32_t, tConnectionSegments> &Segments,
                  const std::vector<tGraphedConnection> &Graphed, bool Chosen);

} // namespace html_detail
