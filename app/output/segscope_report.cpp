// The report's lines and header, its CSV file name, and the writers of the report and JSON Lines
// over the rows of a run's result.
#include "app/output/segscope_report.h"

#include "app/output/segscope_json.h"
#include "app/output/segscope_table.h"
#include "analysis/class_retransmissions.h"
#include "base/base_exceptions.h"
#include "base/definition_ip_addresses.h"
#include "base/definition_tcp_conversationstate.h"
#include "loader/class_captureinput.h"
#include "storage/class_tcpconversation_manager.h"

#include <filesystem>
#include <ostream>
#include <string_view>

namespace {

// Keeps the trailing slash, so "caps/trace.pcap" gives "caps/" and a name without a slash gives
// "". This lets CSVFileName join the directory and the new name by plain concatenation.
std::string DirectoryPart(const std::string &Name) {
  const std::size_t slash = Name.rfind('/');
  return slash == std::string::npos ? std::string() : Name.substr(0, slash + 1);
}

// Text is written in blocks of about a megabyte: the text of all connections never exists at once.
constexpr std::size_t kBlock = std::size_t{1} << 20;

// What every JSON object starts with before the connection's number.
constexpr std::string_view kJSONHead = "{\"connection\":";

} // namespace

// "caps/trace.pcap" gives "trace.pcap", and a name that ends in "/" gives "".
std::string NamePart(const std::string &Name) {
  const std::size_t slash = Name.rfind('/');
  return slash == std::string::npos ? Name : Name.substr(slash + 1);
}

// The header's column order must stay in step with AppendReportLine: socket pair, state columns,
// display filter, capture filter, then the optional retransmission columns.
std::string ReportHeader(bool Retransmissions) {
  std::string header = "Address A;Port A;Address B;PortB;" + ConversationStateCSVHeader(";") +
                       ";Display Filter;Capture Filter";
  if (Retransmissions)
    for (const char *column : kRetransmissionColumns) (header += ';') += column;
  return header;
}

// Fields are joined by ';' with no separator at either end. The line has the same columns, in the
// same order, as ReportHeader.
void AppendReportLine(std::string &Out, const tTCPFlow &Flow, const tRetransmissionCounts *Retransmissions) {
  const tIPSocketPair &pair = Flow.SocketPair();
  pair.AppendCSV(Out, ";");
  Out += ';';
  Flow.BasicState().AppendCSV(Out, ";");
  Out += ';';
  // The filter with true fills the "Display Filter" column and the one with false fills "Capture
  // Filter", matching the header's order.
  pair.AppendFilter(Out, true);
  Out += ';';
  pair.AppendFilter(Out, false);
  if (Retransmissions != nullptr) {
    const tConnectionRetransmissions r = Retransmissions->Counts(Flow);
    // Client then server, five values each, in the order of kRetransmissionColumns, giving ten
    // columns.
    for (const tDirectionRetransmissions *d : {&r.Client, &r.Server})
      for (std::int64_t v : {d->Segments, d->Bytes, d->Fast, d->Spurious, d->NeverSeenBytes}) {
        Out += ';';
        Out += std::to_string(v);
      }
  }
}

// Every row goes into one shared Text, and Ends holds each row's end offset, so row i spans from
// Ends[i-1] (0 for the first) to Ends[i]. JSON rows lack the opening "{\"connection\":N", which
// the writer adds.
void RenderRows(tRowKind Kind, std::int32_t First, std::int32_t Last, const tGetFlow &GetFlow,
                const tRetransmissionCounts *Retransmissions, const std::vector<std::string> &Files,
                std::string &Text, std::vector<std::size_t> &Ends) {
  // Flows are read from memory one after the other: each is fetched a few rows ahead.
  constexpr std::int32_t kPrefetchAhead = 4;
  // Warm-up: this prefetches up to four flows. Each loop pass then prefetches flow n+4, so every
  // flow is prefetched four passes before it is rendered.
  for (std::int32_t n = First; n < First + kPrefetchAhead && n <= Last; ++n)
    if (const tTCPFlow *flow = GetFlow(n)) flow->Prefetch();
  for (std::int32_t n = First; n <= Last; ++n) {
    if (n + kPrefetchAhead <= Last)
      if (const tTCPFlow *ahead = GetFlow(n + kPrefetchAhead)) ahead->Prefetch();
    const tTCPFlow *flow = GetFlow(n);
    switch (Kind) {
    case tRowKind::rkJSON:
      // The error text starts with a comma because the writer puts the head and number in front,
      // which gives {"connection":N,"error":...}.
      if (flow != nullptr)
        AppendJSONConnectionMembers(Text, *flow, Retransmissions, Files);
      else
        Text += ",\"error\":\"cannot retrieve connection\"}";
      break;
    case tRowKind::rkTable:
      if (flow != nullptr)
        AppendTableNumber(Text, n), AppendTableRow(Text, *flow, Retransmissions);
      else
        Text += "Error: cannot retrieve connection #" + std::to_string(n);
      break;
    case tRowKind::rkReport:
    case tRowKind::rkReportRetransmissions:
      if (flow != nullptr)
        AppendReportLine(Text, *flow, Kind == tRowKind::rkReportRetransmissions ? Retransmissions : nullptr);
      else
        Text += "Error: cannot retrieve connection #" + std::to_string(n);
      break;
    }
    // An offset is pushed for error rows too, so every number from First to Last has exactly one
    // entry.
    Ends.push_back(Text.size());
    // Size the text once from its first row instead of letting it grow by repeated copies.
    if (n == First && Last > First) Text.reserve((Text.size() + 16) * static_cast<std::size_t>(Last - First + 1));
  }
}

// With FlowCount 0 the row loop does nothing, and the result is the header alone, or empty with
// OmitHeader.
std::string RenderReport(std::int32_t FlowCount, const std::function<const tTCPFlow *(std::int32_t)> &GetFlow,
                         bool OmitHeader, const char *LineEnd, const tRetransmissionCounts *Retransmissions) {
  std::string report;
  if (!OmitHeader) {
    report += ReportHeader(Retransmissions != nullptr);
    report += LineEnd;
  }
  std::string text;
  std::vector<std::size_t> ends;
  RenderRows(Retransmissions != nullptr ? tRowKind::rkReportRetransmissions : tRowKind::rkReport, 1, FlowCount,
             GetFlow, Retransmissions, {}, text, ends);
  std::size_t start = 0;
  for (std::size_t end : ends) {
    // Each row is sliced out of the shared text by its end offset, and LineEnd follows every row,
    // including the last.
    report.append(text, start, end - start);
    report += LineEnd;
    start = end;
  }
  return report;
}

// Example: "caps/trace.pcapng" gives "caps/trace.csv", "a.b.c" gives "a.b.csv", and ".hidden"
// gives ".hidden.csv".
std::string CSVFileName(const std::vector<std::string> &FileList) {
  if (FileList.size() != 1) {
    std::error_code ec;
    // The error_code overload does not throw. If the current directory cannot be read, the bare
    // relative name is returned instead.
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    return ec ? std::string("segscope.csv") : (cwd / "segscope.csv").string();
  }
  const std::string &name = FileList.front();
  // Standard input has no file name of its own, so it is handled like zero or several files.
  if (name == kStandardInputName) return CSVFileName({});
  const std::string dir = DirectoryPart(name);
  std::string base = NamePart(name);
  // The extension starts at the last "." of the name part; a leading "." (a hidden file) is part
  // of the name.
  const std::size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) base.erase(dot);
  return dir + base + ".csv";
}

namespace {

// Writes the rows of Kind in the order of their numbers, each between Head (followed by the
// number when Numbered) and LineEnd.
void WriteRowsInOrder(std::ostream &Out, tRunResult &Result, tRowKind Kind, std::string_view Head, bool Numbered,
                      const char *LineEnd) {
  // The extra 4096 bytes of room let the row that crosses kBlock usually be appended before the
  // flush without reallocating.
  std::string block;
  block.reserve(kBlock + 4096);
  const std::string_view lineEnd(LineEnd);
  // Rows are handed to tRowsInOrder through Take, and this callback is what it calls for each row
  // it releases. Held() counts the rows it has not released.
  tRowsInOrder inOrder([&](const tRow &Row) {
    if (!Head.empty()) block += Head;
    if (Numbered) block += std::to_string(Row.Number);
    block.append(Row.Text).append(lineEnd);
    // Flushing at kBlock keeps memory at about a megabyte plus one row, however many connections
    // there are.
    if (block.size() >= kBlock) {
      Out.write(block.data(), static_cast<std::streamsize>(block.size()));
      block.clear();
    }
  });
  Result.Rows(Kind, [&](const tRow &Row) { inOrder.Take(Row); });
  // The throw comes before the last write, so when the numbers have a gap the final partial block
  // is not written.
  if (inOrder.Held() != 0) throw EAssertionFailed("The rows of the run have a gap in their numbers.");
  // Writes the remainder, which may be empty.
  Out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

} // namespace

void WriteReportRows(std::ostream &Out, tRunResult &Result, const tOutputPlan &Plan, const char *LineEnd) {
  if (!Plan.OmitHeader) Out << ReportHeader(Plan.RetransmissionColumns) << LineEnd;
  // Report rows are already complete lines, so there is no head and no number.
  WriteRowsInOrder(Out, Result, Plan.Rows(), {}, false, LineEnd);
}

// Without connections nothing at all is written, not even the header.
void WriteTableRows(std::ostream &Out, tRunResult &Result, std::size_t Columns) {
  std::string cut;
  if (!Result.FlowCount()) return;
  const std::string header = TableHeader();
  // The returned view may point into cut, so it is written out before cut is used again.
  const std::string_view head = CutToColumns(header, Columns, cut);
  Out.write(head.data(), static_cast<std::streamsize>(head.size()));
  Out << '\n';
  std::string block;
  tRowsInOrder inOrder([&](const tRow &Row) {
    // CutToColumns may return a view of cut, so it is appended at once, before the next row reuses
    // cut. Table lines always end in "\n", never in a caller's LineEnd.
    block.append(CutToColumns(Row.Text, Columns, cut)).append("\n");
    if (block.size() >= kBlock) {
      Out.write(block.data(), static_cast<std::streamsize>(block.size()));
      block.clear();
    }
  });
  Result.Rows(tRowKind::rkTable, [&](const tRow &Row) { inOrder.Take(Row); });
  if (inOrder.Held() != 0) throw EAssertionFailed("The rows of the run have a gap in their numbers.");
  Out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

void WriteJSONRows(std::ostream &Out, tRunResult &Result) {
  // Each line is kJSONHead, the connection number and the members text from RenderRows, which
  // together make one complete object.
  WriteRowsInOrder(Out, Result, tRowKind::rkJSON, kJSONHead, true, "\n");
}
