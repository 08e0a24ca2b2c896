// The run over the file list: analyses every capture file and writes the report.
#pragma once

#include "app/segscope_commandline.h"
#include "pipeline/pipeline_shards.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

class tConversationTCPChecker;
class tRetransmissionCounts;
struct tTCPSegment;
class tTCPFlow;

// Runs the analysis over FileList (names with their directories, in command-line order) with the
// settings of the command line. Report lines go to out (or to the CSV file), progress and other
// messages to err. A file whose reading fails part-way is reported on err with the loader's error
// line and what was analysed of it is kept. Returns the exit status (tExitStatus); errors of the
// analysis propagate to the caller's top-level handler.
int RunReport(const std::vector<std::string> &FileList, const tRunSettings &Settings,
              std::ostream &out, std::ostream &err);

// What the analysis follows for the outputs the settings ask for.
tAnalysisOptions RunAnalysisOptions(const tRunSettings &Settings);

// The threads (and analysis shards) of a run: --threads N, else the environment variable
// SEGSCOPE_THREADS when it is a number from 1, else the processors the process may use; at most
// kMaxThreads.
std::int32_t RunThreads(const tRunSettings &Settings);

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
// without a line end; with Retransmissions, the retransmission columns follow.
std::string ReportLine(const tTCPFlow &Flow, const tRetransmissionCounts *Retransmissions = nullptr);
// The same line appended to Out.
void AppendReportLine(std::string &Out, const tTCPFlow &Flow, const tRetransmissionCounts *Retransmissions = nullptr);

// The report for connections 1 to FlowCount as GetFlow yields them (nullptr for a connection that
// cannot be retrieved), each line followed by LineEnd; the header first unless OmitHeader. With
// Retransmissions, every line and the header have the retransmission columns.
std::string RenderReport(std::int32_t FlowCount,
                         const std::function<const tTCPFlow *(std::int32_t)> &GetFlow,
                         bool OmitHeader, const char *LineEnd,
                         const tRetransmissionCounts *Retransmissions = nullptr);

// Writes the text RenderReport gives to Out, rendered and written in slices (the whole text never
// exists at once): Threads slices are rendered at a time, one per thread.
void WriteReport(std::ostream &Out, std::int32_t FlowCount,
                 const std::function<const tTCPFlow *(std::int32_t)> &GetFlow, bool OmitHeader,
                 const char *LineEnd, std::int32_t Threads, const tRetransmissionCounts *Retransmissions = nullptr);

// The name of the CSV file: for a single input file its name with the extension replaced by
// ".csv" (added when it has none), otherwise "segscope.csv" in the current directory.
std::string CSVFileName(const std::vector<std::string> &FileList);

// Writes the ;-separated report to out, or with /c to the CSV file (refused with esNoInput when
// it exists and /f is not given, with its messages on err): WriteBody writes the header and the
// lines with LineEnd to the stream it is given. Returns Status unless refused.
using tWriteReportBody = std::function<void(std::ostream &Out, const char *LineEnd)>;
int WriteSemicolonOutput(const std::vector<std::string> &FileList, const tRunSettings &Settings, int Status,
                         std::ostream &out, std::ostream &err, const tWriteReportBody &WriteBody);
