// The HTML report (--html FILE): one self-contained page (inline CSS, SVG and scripts, no external
// resource) with the run summary, a histogram of the symptoms coloured by criticality, a timeline
// of the worst connections and interactive graphs of the very worst (or chosen) ones, drawn in the
// browser with the embedded dygraphs library. The pictures come from segscope_html_timeline and
// segscope_html_sequence with the helpers of segscope_html_svg.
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

// A connection the page draws graphs of, with its verdict and retransmissions when known.
struct tGraphedConnection {
  std::int32_t Number = 0;
  bool HasExtras = false;
  tConnectionExtras Extras;
};

// The first kGraphConnections of Summary.Worst, the connections drawn unless others are chosen.
std::vector<tGraphedConnection> WorstGraphed(const tRunSummary &Summary);

// The page. Segments holds, per connection number, what the second reading gathered (the segments
// of the graphed connections, the marks of the others). Chosen (not null) holds the connections
// the user chose to draw instead of the worst.
std::string RenderHTMLReport(const tRunSummary &Summary, const tGetFlow &GetFlow,
                             const std::map<std::int32_t, tConnectionSegments> &Segments,
                             const std::vector<tGraphedConnection> *Chosen = nullptr);

// Writes the page of Summary (built with kTimelineConnections worst connections) to FileName,
// with the segments of the worst connections (or of Chosen) from ReadAgain, whole or not at all
// (without Replace, a file that appeared meanwhile is kept); a file that cannot be written raises
// EInOutError.
void WriteHTMLPage(const tRunSummary &Summary, const tGetFlow &GetFlow, const tReadSegmentsAgain &ReadAgain,
                   const std::string &FileName, bool Replace = true,
                   const std::vector<tGraphedConnection> *Chosen = nullptr);
