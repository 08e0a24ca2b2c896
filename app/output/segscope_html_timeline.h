// The timeline section of the HTML page, internal to the page's units: one bar per worst
// connection from its first to its last segment, coloured by how it ended, with marks for
// retransmissions, zero-window probes and resets, on a time axis broken at long idle stretches.
#pragma once

#include "app/output/segscope_graphs.h"
#include "app/output/segscope_summary.h"

#include <cstdint>
#include <map>
#include <string>

namespace html_detail {

// Appends the section for the first kTimelineConnections of S.Worst; Segments holds their marks
// by connection number.
void AppendTimeline(std::string &Out, const tRunSummary &S, const tGetFlow &GetFlow,
                    const std::map<std::int32_t, tConnectionSegments> &Segments);

} // namespace html_detail
