// The HTML page: its frame and style, the summary tables and the histogram of the symptoms; the
// timeline and the time-sequence graphs come from their own units.
#include "app/output/segscope_html.h"

#include "app/output/segscope_html_sequence.h"
#include "app/output/segscope_page_assets.h"
#include "app/output/segscope_html_svg.h"
#include "app/output/segscope_html_timeline.h"
#include "app/output/segscope_json.h"
#include "base/base_exceptions.h"
#include "base/platform_files.h"
#include "storage/class_tcpconversation_manager.h"

#include <algorithm>

namespace {

using html_detail::CriticalityColour;
using html_detail::Int;
using html_detail::LegendEntry;
using html_detail::Num;

// The page's own stylesheet, written into the first style element; the Content-Security-Policy
// that RenderHTMLReport sets allows inline styles ('unsafe-inline') but admits scripts only by
// digest, so styles can be changed here freely while scripts cannot.
const char *const kStyle = R"(
body { font-family: system-ui, sans-serif; margin: 1.5em; color: #212121; max-width: 1100px; }
h1 { font-size: 1.6em; margin-bottom: 0.2em; }
h2 { font-size: 1.25em; border-bottom: 1px solid #ccc; padding-bottom: 0.2em; margin-top: 1.6em; }
h3 { font-size: 1.05em; margin: 0.4em 0; }
table { border-collapse: collapse; margin: 0.4em 0 1em 0; }
th, td { border: 1px solid #ddd; padding: 2px 8px; text-align: left; font-size: 0.9em; }
td.n { text-align: right; font-variant-numeric: tabular-nums; }
.counts { display: flex; flex-wrap: wrap; gap: 1.5em; }
code { font-size: 0.85em; }
.legend span { display: inline-block; margin-right: 1.2em; font-size: 0.85em; }
.legend i { display: inline-block; width: 12px; height: 12px; margin-right: 4px; vertical-align: middle; }
figure.tsg { margin: 1em 0 2em 0; }
figcaption { font-size: 0.9em; margin-bottom: 0.4em; }
svg { background: #fff; }
svg text { font-family: system-ui, sans-serif; font-size: 11px; fill: #333; }
.note { color: #666; font-size: 0.85em; }
div.direction .chart { margin: 0.3em 0 0.6em 0; }
p.hover { font-size: 0.85em; font-family: ui-monospace, monospace; min-height: 1.3em; background: #f5f5f5; padding: 2px 6px; }
details.licence pre { font-size: 0.75em; white-space: pre-wrap; }
)";

// The embedded assets are byte arrays; appending the returned pointer with += reads up to the
// first zero byte, so each asset passed here must end with one.
const char *Text(const unsigned char *Bytes) { return reinterpret_cast<const char *>(Bytes); }

// Rows come out in the order given. Values are escaped but the title is not, so the title must be
// markup-free text, as the literals passed below are.
void AppendCountTable(std::string &Out, const char *Title, const std::vector<tValueCount> &Rows) {
  Out += "<table><tr><th>" + std::string(Title) + "</th><th>Connections</th></tr>\n";
  for (const tValueCount &r : Rows)
    Out += "<tr><td>" + HTMLEscape(r.Value) + "</td><td class=\"n\">" + Int(r.Connections) + "</td></tr>\n";
  Out += "</table>\n";
}

// ---------------------------------------------------------------------------------------------
// Sections

void AppendSummary(std::string &Out, const tRunSummary &S, const tGetFlow &GetFlow) {
  // The summary section holds the totals, the six count tables side by side (the flex box of
  // .counts), the retransmissions per side, the symptom table and the worst connections.
  const tRunTotals &t = S.Totals;
  Out += "<section id=\"summary\"><h2>Summary</h2>\n<table>";
  Out += "<tr><th>Files</th><td class=\"n\">" + Int(static_cast<std::int64_t>(t.Files.size())) + "</td></tr>";
  // This row appears only when some file was not read to the end, so a complete run shows no such
  // row.
  if (t.IncompleteFiles > 0)
    Out += "<tr><th>Not read to the end</th><td class=\"n\">" + Int(t.IncompleteFiles) + "</td></tr>";
  Out += "<tr><th>Frames</th><td class=\"n\">" + Int(t.Frames) + "</td></tr>";
  Out += "<tr><th>Connections</th><td class=\"n\">" + Int(S.Connections) + "</td></tr></table>\n";
  // The checksum note is written only when ChecksumText has something to say.
  if (const std::string checksums = ChecksumText(S); !checksums.empty())
    Out += "<p class=\"note\" id=\"checksums\">Checksums: " + HTMLEscape(checksums) + ".</p>\n";
  Out += "<details><summary>Files</summary><ul>\n";
  for (const std::string &f : t.Files) Out += "<li><code>" + HTMLEscape(f) + "</code></li>\n";
  Out += "</ul></details>\n<div class=\"counts\">\n";
  AppendCountTable(Out, "Handshake state", S.Handshake);
  AppendCountTable(Out, "Teardown client", S.TeardownClient);
  AppendCountTable(Out, "Teardown server", S.TeardownServer);
  AppendCountTable(Out, "Reset", S.Reset);
  AppendCountTable(Out, "Capture location", S.Location);
  AppendCountTable(Out, "Verdict", S.Verdicts);
  Out += "</div>\n<h3>Retransmissions</h3>\n<table id=\"retransmission-table\"><tr><th>Side</th><th>Segments</th>"
         "<th>Bytes</th><th>Fast</th><th>Spurious</th><th>Bytes not captured</th></tr>\n";
  // Both rows come from one loop over (label, pointer) pairs, so the client and server rows keep
  // the header's column order.
  for (const auto &[side, d] : {std::pair<const char *, const tDirectionRetransmissions *>{"client", &S.Retransmissions.Client},
                                std::pair<const char *, const tDirectionRetransmissions *>{"server", &S.Retransmissions.Server}})
    Out += std::string("<tr><td>") + side + "</td><td class=\"n\">" + Int(d->Segments) + "</td><td class=\"n\">" +
           Int(d->Bytes) + "</td><td class=\"n\">" + Int(d->Fast) + "</td><td class=\"n\">" + Int(d->Spurious) +
           "</td><td class=\"n\">" + Int(d->NeverSeenBytes) + "</td></tr>\n";
  Out += "</table>\n<p class=\"note\">" + ConnectionCountText(S.Retransmissions.Connections) + " with retransmissions.</p>\n";
  Out += "<h3>Symptoms</h3>\n";
  if (S.Symptoms.empty()) {
    Out += "<p>No symptoms.</p>\n";
  } else {
    Out += "<table id=\"symptom-table\"><tr><th>Symptom</th><th>Group</th><th>Criticality</th><th>Score</th>"
           "<th>Connections</th></tr>\n";
    for (const tSymptomCount &c : S.Symptoms)
      Out += "<tr><td>" + HTMLEscape(c.Name) + "</td><td>" + std::string(SymptomGroupText(c.Group)) + "</td><td>" +
             std::string(SymptomCriticalityText(c.Criticality)) + "</td><td class=\"n\">" + Int(c.Score) +
             "</td><td class=\"n\">" + Int(c.Connections) + "</td></tr>\n";
    Out += "</table>\n";
  }
  Out += "<h3>Worst connections (failures first, then by score)</h3>\n";
  // Only the first kGraphConnections of Worst are listed, even when the summary holds more for the
  // timeline: with 50 worst connections and kGraphConnections at 10, the table has at most 10
  // rows.
  const std::size_t top = std::min(kGraphConnections, S.Worst.size());
  // The table's opening tag here and its closing tag below both depend on top > 0, so a run
  // without connections writes only this paragraph.
  if (top == 0) Out += "<p>No connections.</p>\n";
  else
    Out += "<table id=\"worst-table\"><tr><th>#</th><th>Score</th><th>Connection</th><th>Verdict</th>"
           "<th>Symptoms</th><th>Client retransmissions</th><th>Server retransmissions</th><th>Display filter</th><th>Exact display filter</th></tr>\n";
  for (std::size_t i = 0; i < top; ++i) {
    const tTCPFlow *f = GetFlow(S.Worst[i]);
    // A number that GetFlow cannot resolve loses its row, so the table can have fewer than top
    // rows.
    if (f == nullptr) continue;
    // WorstExtras runs parallel to Worst by index; past its end, a row shows the
    // default-constructed extras.
    const tConnectionExtras x = i < S.WorstExtras.size() ? S.WorstExtras[i] : tConnectionExtras{};
    const auto retrans = [](const tDirectionRetransmissions &d) {
      return Int(d.Segments) + " (" + Int(d.Bytes) + " B, " + Int(d.Fast) + " fast, " + Int(d.Spurious) + " spurious)";
    };
    // The number links to the element with id conn-N on the same page; the two last cells give the
    // connection's display filter and its exact display filter, both escaped.
    Out += "<tr><td class=\"n\"><a href=\"#conn-" + Int(S.Worst[i]) + "\">" + Int(S.Worst[i]) + "</a></td><td class=\"n\">" +
           Int(f->BasicState().SymptomScore) + "</td><td>" + HTMLEscape(ConnectionEndpointsText(*f)) + "</td><td>" +
           HTMLEscape(x.Verdict.Sentence) + "</td><td>" + HTMLEscape(ConnectionSymptomsText(*f)) +
           "</td><td class=\"n\">" + retrans(x.Retransmissions.Client) +
           "</td><td class=\"n\">" + retrans(x.Retransmissions.Server) + "</td><td><code>" +
           HTMLEscape(f->SocketPair().toFilter(true)) + "</code></td><td><code>" + HTMLEscape(ExactDisplayFilter(*f)) +
           "</code></td></tr>\n";
  }
  if (top > 0) Out += "</table>\n";
  Out += "</section>\n";
}

// This is a horizontal SVG bar chart with one 20-pixel row per symptom, in the order of
// S.Symptoms, and bar lengths scaled to the largest connection count.
void AppendHistogram(std::string &Out, const tRunSummary &S) {
  Out += "<section id=\"symptoms\"><h2>Symptoms by number of connections</h2>\n";
  if (S.Symptoms.empty()) {
    Out += "<p>No connection has a symptom.</p></section>\n";
    return;
  }
  // The layout has a 250-pixel label column whose text ends 6 pixels before the bars, bars of up
  // to 600 pixels, and 80 pixels for the count after the longest bar. The height is the rows plus
  // 5 pixels above and below.
  const int label = 250, barMax = 600, row = 20, width = label + barMax + 80;
  const int height = static_cast<int>(S.Symptoms.size()) * row + 10;
  // Starting at 1 keeps the division below from dividing by zero.
  std::int64_t most = 1;
  for (const tSymptomCount &c : S.Symptoms) most = std::max(most, c.Connections);
  Out += "<svg class=\"histogram\" width=\"" + Int(width) + "\" height=\"" + Int(height) + "\" viewBox=\"0 0 " +
         Int(width) + " " + Int(height) + "\" role=\"img\" aria-label=\"Connections per symptom\">\n";
  int y = 5;
  for (const tSymptomCount &c : S.Symptoms) {
    // For example, with most at 40 a symptom of 10 connections gets 10/40*600 = 150 pixels, and
    // one of 0 connections still gets a 1-pixel bar.
    const double w = std::max(1.0, static_cast<double>(c.Connections) / static_cast<double>(most) * barMax);
    // A title as the first child of the group is what browsers show as the bar's tooltip.
    Out += "<g class=\"bar\"><title>" + HTMLEscape(c.Name) + ": " + std::string(SymptomGroupText(c.Group)) + ", " +
           std::string(SymptomCriticalityText(c.Criticality)) + ", score " + Int(c.Score) + ", " + ConnectionCountText(c.Connections) +
           "</title>";
    // The text baseline sits at y+14 and the bar spans y+3 to y+17, so both are centred in their
    // 20-pixel row.
    Out += "<text x=\"" + Int(label - 6) + "\" y=\"" + Int(y + 14) + "\" text-anchor=\"end\">" + HTMLEscape(c.Name) + "</text>";
    Out += "<rect x=\"" + Int(label) + "\" y=\"" + Int(y + 3) + "\" width=\"" + Num(w) + "\" height=\"" + Int(row - 6) +
           "\" fill=\"" + CriticalityColour(c.Criticality) + "\"/>";
    Out += "<text x=\"" + Num(label + w + 5) + "\" y=\"" + Int(y + 14) + "\">" + Int(c.Connections) + "</text></g>\n";
    y += row;
  }
  Out += "</svg>\n<p class=\"legend\">";
  // The legend always lists all four criticalities in a fixed order, whether or not any symptom
  // has them.
  for (tSymptomCriticality c : {tscInfo, tscMinor, tscMajor, tscCritical})
    Out += LegendEntry(CriticalityColour(c), std::string(SymptomCriticalityText(c)));
  Out += "</p></section>\n";
}

} // namespace

// Invalid UTF-8 is replaced first, so the per-byte loop sees only valid sequences. The bytes of
// multi-byte characters are 0x80 or above and pass through unchanged.
std::string HTMLEscape(std::string_view Text) {
  const std::string valid = ValidUTF8(Text);
  std::string out;
  out.reserve(valid.size());
  for (char c : valid) {
    switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    case '\'': out += "&#39;"; break;
    default:
      // Control characters other than tab and line ends are not allowed in HTML text.
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')
        out += "\xEF\xBF\xBD";
      else
        out += c;
    }
  }
  return out;
}

// This keeps the order of Summary.Worst. HasExtras is set only where WorstExtras reaches the same
// index; otherwise Extras keeps its defaults.
std::vector<tGraphedConnection> WorstGraphed(const tRunSummary &Summary) {
  std::vector<tGraphedConnection> out;
  for (std::size_t i = 0; i < std::min(kGraphConnections, Summary.Worst.size()); ++i) {
    tGraphedConnection g;
    g.Number = Summary.Worst[i];
    if (i < Summary.WorstExtras.size()) {
      g.HasExtras = true;
      g.Extras = Summary.WorstExtras[i];
    }
    out.push_back(g);
  }
  return out;
}

// The parts are written in order: the head with its policy and both stylesheets, the summary, the
// histogram, the timeline, the graphs and the licence. The scripts come last in the body, so they
// run after all the page's elements exist.
std::string RenderHTMLReport(const tRunSummary &Summary, const tGetFlow &GetFlow,
                             const std::map<std::int32_t, tConnectionSegments> &Segments,
                             const std::vector<tGraphedConnection> *Chosen) {
  std::string out;
  // Reserving 64 KiB saves early reallocations; a larger page simply grows.
  out.reserve(1 << 16);
  // Scripts run only when they are the page's own, by their digests: the charting library and the
  // script that draws with it. The graphs' points are JSON blocks, which are data, not scripts.
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
         "script-src '";
  // The digests must match exactly the contents of the two script elements written at the end; a
  // script changed without its digest will not run.
  out += kDygraphsScriptDigest;
  out += "' '";
  out += kPageScriptDigest;
  out += "'\">\n<title>SegScope report</title>\n<style>";
  out += kStyle;
  out += "</style>\n<style>";
  out += Text(kDygraphsStyle);
  out += "</style>\n</head>\n<body>\n<h1>SegScope report</h1>\n";
  AppendSummary(out, Summary, GetFlow);
  AppendHistogram(out, Summary);
  html_detail::AppendTimeline(out, Summary, GetFlow, Segments);
  // The last argument tells the graphs whether they draw connections the user chose or the worst
  // ones.
  html_detail::AppendGraphs(out, Summary, GetFlow, Segments, Chosen ? *Chosen : WorstGraphed(Summary), Chosen != nullptr);
  out += "<details class=\"licence\"><summary>The graphs are drawn with dygraphs (MIT licence)</summary><pre>";
  out += HTMLEscape(Text(kDygraphsCopyright));
  out += "</pre></details>\n<script>";
  out += Text(kDygraphsScript);
  out += "</script>\n<script>";
  out += Text(kPageScript);
  out += "</script>\n</body>\n</html>\n";
  return out;
}

// The work runs in steps: pick the connections, gather their segments in a second reading, render
// the whole page, then write it as one file.
void WriteHTMLPage(const tRunSummary &Summary, const tGetFlow &GetFlow, const tReadSegmentsAgain &ReadAgain,
                   const std::string &FileName, bool Replace, const std::vector<tGraphedConnection> *Chosen) {
  // The graphed connections first (their segments are kept), then the timeline's for their marks.
  std::vector<std::pair<std::int32_t, const tTCPFlow *>> worst;
  std::size_t graphed = 0;
  // add returns true only for a number not yet listed that GetFlow resolves. For example, chosen
  // {3, 7, 99} with 99 unknown gives graphed = 2; then Worst {7, 5} adds only 5, which keeps marks
  // but no graph.
  const auto add = [&](std::int32_t n) {
    for (const auto &w : worst)
      if (w.first == n) return false;
    if (const tTCPFlow *f = GetFlow(n)) {
      worst.emplace_back(n, f);
      return true;
    }
    return false;
  };
  // Because the graphed connections are added first, they are the first GraphCount entries, the
  // ones tSegmentCollector keeps segments for.
  for (const tGraphedConnection &g : Chosen ? *Chosen : WorstGraphed(Summary)) graphed += add(g.Number) ? 1 : 0;
  for (std::int32_t n : Summary.Worst) add(n);
  tSegmentCollector collector(worst, graphed);
  // The second reading hands the segments of only these connections to the collector.
  if (!worst.empty())
    ReadAgain(collector.Flows(), [&](const tTCPSegment &Segment, const tTCPFlow &Flow) { collector.Add(Segment, Flow); });
  const std::string page = RenderHTMLReport(Summary, GetFlow, collector.Result(), Chosen);
  // The page is rendered before the file is opened, so an exception while rendering leaves any
  // existing file untouched. A file that cannot be created, or a commit that fails, raises
  // EInOutError with the file's error text.
  tAtomicOutputFile file(FileName, Replace);
  if (!file.Created()) throw EInOutError(file.Error());
  file.Write(page.data(), page.size());
  if (!file.Commit()) throw EInOutError(file.Error());
}
