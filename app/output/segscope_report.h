// The report: one ;-separated line per connection (endpoints, state columns, display and capture
// filter, with --extended-symptoms the retransmission columns), written to standard output or to
// the CSV file, and the rows every arrangement of a run renders for the report and JSON Lines.
#pragma once

#include "pipeline/pipeline_result.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

class tRetransmissionCounts;
class tTCPFlow;

// The retransmission columns that --extended-symptoms adds at the end of the report, client side
// first, each with its header text.
inline constexpr const char *kRetransmissionColumns[] = {
    "Client Retransmissions",  "Client Retransmitted Bytes",  "Client Fast Retransmissions",
    "Client Spurious Retransmissions", "Client Bytes Not Captured",
    "Server Retransmissions",  "Server Retransmitted Bytes",  "Server Fast Retransmissions",
    "Server Spurious Retransmissions", "Server Bytes Not Captured"};

// The report's header line, without a line end; with the retransmission columns when
// Retransmissions is set.
std::string ReportHeader(bool Retransmissions = false);

// The report line of one connection (endpoints, state columns, display and capture filter),
// without a line end, appended to Out; with Retransmissions, the retransmission columns follow.
void AppendReportLine(std::string &Out, const tTCPFlow &Flow, const tRetransmissionCounts *Retransmissions = nullptr);

// The report for connections 1 to FlowCount as GetFlow yields them (nullptr for a connection that
// cannot be retrieved), each line followed by LineEnd; the header first unless OmitHeader. With
// Retransmissions, every line and the header have the retransmission columns.
std::string RenderReport(std::int32_t FlowCount,
                         const std::function<const tTCPFlow *(std::int32_t)> &GetFlow,
                         bool OmitHeader, const char *LineEnd,
                         const tRetransmissionCounts *Retransmissions = nullptr);

// The name part of a path: what follows its last "/" (all of it without one).
std::string NamePart(const std::string &Name);

// The name of the CSV file: for a single input file its name with the extension replaced by
// ".csv" (added when it has none), otherwise "segscope.csv" in the current directory.
std::string CSVFileName(const std::vector<std::string> &FileList);

// The rows of Kind of connections First to Last (inclusive) as GetFlow yields them, appended to
// Text one after the other; Ends gets the end of each row in Text. Retransmissions (may be null)
// gives the retransmission columns and members, Files the file names of the JSON objects. A
// connection that cannot be retrieved gets a row that says so.
void RenderRows(tRowKind Kind, std::int32_t First, std::int32_t Last, const tGetFlow &GetFlow,
                const tRetransmissionCounts *Retransmissions, const std::vector<std::string> &Files,
                std::string &Text, std::vector<std::size_t> &Ends);

// Writes the report of Result to Out: the header line unless Plan.OmitHeader, then every row of
// Plan.Rows() in the order of the connections, each followed by LineEnd.
void WriteReportRows(std::ostream &Out, tRunResult &Result, const tOutputPlan &Plan, const char *LineEnd);

// Writes the JSON Lines of Result to Out: one object per connection, in their order.
void WriteJSONRows(std::ostream &Out, tRunResult &Result);

// The table view (--table) of Result's connections: its header and a line per connection, each cut
// to Columns (0: not cut); nothing without connections.
void WriteTableRows(std::ostream &Out, tRunResult &Result, std::size_t Columns);
