// The HTML report (--html FILE): one self-contained page (inline CSS and SVG, no script, no
// external resource) with the run summary, a histogram of the symptoms coloured by criticality, a
// timeline of the worst connections and a time-sequence graph for each of the very worst. The
// pictures are drawn by segscope_html_timeline and segscope_html_sequence with the helpers of
// segscope_html_svg.
#pragma once

#include "app/output/segscope_graphs.h"
#include "pipeline/pipeline_result.h"
#include "app/output/segscope_summary.h"
#include "analysis/class_conversationstore_tcpcheck.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

// Connections on the timeline and connections with a time-sequence graph (the worst by score).
inline constexpr std::size_t kTimelineConnections = 50;
inline constexpr std::size_t kGraphConnections = 10;

// Text with &, <, >, " and ' replaced by entities and invalid UTF-8 by U+FFFD.
std::string HTMLEscape(std::string_view Text);

// The page. Segments holds, per connection number, what the second reading gathered (the segments
// of the first kGraphConnections of Summary.Worst, the marks of the others).
std::string RenderHTMLReport(const tRunSummary &Summary, const tGetFlow &GetFlow,
                             const std::map<std::int32_t, tConnectionSegments> &Segments);

// Writes the page of Summary (built with kTimelineConnections worst connections) to FileName,
// with the segments of the worst connections from ReadAgain, whole or not at all (without Replace,
// a file that appeared meanwhile is kept); a file that cannot be written raises EInOutError.
void WriteHTMLPage(const tRunSummary &Summary, const tGetFlow &GetFlow, const tReadSegmentsAgain &ReadAgain,
                   const std::string &FileName, bool Replace = true);
