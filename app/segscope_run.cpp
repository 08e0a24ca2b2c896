#include "app/segscope_run.h"

#include "app/segscope_annotate.h"
#include "app/segscope_html.h"
#include "app/segscope_json.h"
#include "app/segscope_partitions.h"
#include "app/segscope_summary.h"

#include "analysis/class_conversationstore_tcpcheck.h"
#include "analysis/class_retransmissions.h"
#include "base/base_exceptions.h"
#include "base/class_rawframe.h"
#include "base/definition_tcp_conversationstate.h"
#include "loader/class_captureinput.h"
#include "loader/class_traceloader.h"
#include "loader/platform_filemapping.h"
#include "loader/tracefile_utils.h"
#include "pipeline/pipeline_progress.h"
#include "pipeline/pipeline_shards.h"
#include "pipeline/pipeline_workers.h"
#include "storage/class_tcpconversation_manager.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

std::int32_t RunThreads(const tRunSettings &Settings) {
  if (Settings.Threads > 0) return Settings.Threads;
  if (const char *setting = std::getenv("SEGSCOPE_THREADS")) {
    char *end = nullptr;
    const long n = std::strtol(setting, &end, 10);
    if (end != setting && *end == '\0' && n >= 1) return static_cast<std::int32_t>(std::min<long>(n, kMaxThreads));
  }
  return std::min(AvailableProcessors(), kMaxThreads);
}

namespace {

std::string DirectoryPart(const std::string &Name) {
  const std::size_t slash = Name.rfind('/');
  return slash == std::string::npos ? std::string() : Name.substr(0, slash + 1);
}

std::string NamePart(const std::string &Name) {
  const std::size_t slash = Name.rfind('/');
  return slash == std::string::npos ? Name : Name.substr(slash + 1);
}

} // namespace

std::string ReportHeader(bool Retransmissions) {
  std::string header = "Address A;Port A;Address B;PortB;" + ConversationStateCSVHeader(";") +
                       ";Display Filter;Capture Filter";
  if (Retransmissions)
    for (const char *column : kRetransmissionColumns) (header += ';') += column;
  return header;
}

std::string ReportLine(const tTCPFlow &Flow, const tRetransmissionCounts *Retransmissions) {
  std::string line;
  AppendReportLine(line, Flow, Retransmissions);
  return line;
}

void AppendReportLine(std::string &Out, const tTCPFlow &Flow, const tRetransmissionCounts *Retransmissions) {
  const tIPSocketPair &pair = Flow.SocketPair();
  pair.AppendCSV(Out, ";");
  Out += ';';
  Flow.BasicState().AppendCSV(Out, ";");
  Out += ';';
  pair.AppendFilter(Out, true);
  Out += ';';
  pair.AppendFilter(Out, false);
  if (Retransmissions != nullptr) {
    const tConnectionRetransmissions r = Retransmissions->Counts(Flow);
    for (const tDirectionRetransmissions *d : {&r.Client, &r.Server})
      for (std::int64_t v : {d->Segments, d->Bytes, d->Fast, d->Spurious, d->NeverSeenBytes}) {
        Out += ';';
        Out += std::to_string(v);
      }
  }
}

namespace {

// Report lines of connections First to Last (inclusive), each followed by LineEnd.
std::string RenderLines(std::int32_t First, std::int32_t Last,
                        const std::function<const tTCPFlow *(std::int32_t)> &GetFlow, const char *LineEnd,
                        const tRetransmissionCounts *Retransmissions) {
  // Flows are read from memory one after the other: each is fetched a few lines ahead.
  constexpr std::int32_t kPrefetchAhead = 4;
  for (std::int32_t n = First; n < First + kPrefetchAhead && n <= Last; ++n)
    if (const tTCPFlow *flow = GetFlow(n)) flow->Prefetch();
  std::string text;
  for (std::int32_t n = First; n <= Last; ++n) {
    if (n + kPrefetchAhead <= Last)
      if (const tTCPFlow *ahead = GetFlow(n + kPrefetchAhead)) ahead->Prefetch();
    if (const tTCPFlow *flow = GetFlow(n))
      AppendReportLine(text, *flow, Retransmissions);
    else
      text += "Error: cannot retrieve connection #" + std::to_string(n);
    text += LineEnd;
    // Size the slice once from its first line instead of letting it grow by repeated copies.
    if (n == First && Last > First) text.reserve((text.size() + 16) * static_cast<std::size_t>(Last - First + 1));
  }
  return text;
}

} // namespace

std::string RenderReport(std::int32_t FlowCount,
                         const std::function<const tTCPFlow *(std::int32_t)> &GetFlow,
                         bool OmitHeader, const char *LineEnd, const tRetransmissionCounts *Retransmissions) {
  std::string report;
  if (!OmitHeader) {
    report += ReportHeader(Retransmissions != nullptr);
    report += LineEnd;
  }
  report += RenderLines(1, FlowCount, GetFlow, LineEnd, Retransmissions);
  return report;
}

void WriteReport(std::ostream &Out, std::int32_t FlowCount,
                 const std::function<const tTCPFlow *(std::int32_t)> &GetFlow, bool OmitHeader,
                 const char *LineEnd, std::int32_t Threads, const tRetransmissionCounts *Retransmissions) {
  if (!OmitHeader) Out << ReportHeader(Retransmissions != nullptr) << LineEnd;
  // Slices of lines are written as they are rendered, so the whole text never exists at once:
  // one slice per thread is rendered at a time, and the slices are written in order.
  constexpr std::int32_t kSlice = 2048;
  Threads = std::max(Threads, 1);
  std::vector<std::string> texts(static_cast<std::size_t>(Threads));
  for (std::int32_t first = 1; first <= FlowCount; first += Threads * kSlice) {
    const std::int32_t slices = std::min(Threads, (FlowCount - first) / kSlice + 1);
    ParallelFor(slices, Threads, [&](std::int32_t k) {
      const std::int32_t from = first + k * kSlice;
      texts[static_cast<std::size_t>(k)] =
          RenderLines(from, std::min(FlowCount, from + kSlice - 1), GetFlow, LineEnd, Retransmissions);
    });
    for (std::int32_t k = 0; k < slices; ++k) Out << texts[static_cast<std::size_t>(k)];
  }
}

std::string CSVFileName(const std::vector<std::string> &FileList) {
  if (FileList.size() != 1) {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    return ec ? std::string("segscope.csv") : (cwd / "segscope.csv").string();
  }
  const std::string &name = FileList.front();
  if (name == kStandardInputName) return CSVFileName({});
  const std::string dir = DirectoryPart(name);
  std::string base = NamePart(name);
  // The extension starts at the last "." of the name part; a leading "." (a hidden file) is part
  // of the name.
  const std::size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) base.erase(dot);
  return dir + base + ".csv";
}

int WriteSemicolonOutput(const std::vector<std::string> &FileList, const tRunSettings &Settings, int status,
                         std::ostream &out, std::ostream &err, const tWriteReportBody &WriteBody) {
  if (!Settings.boCSV) {
    WriteBody(out, "\n");
    return status;
  }

  const std::string csvName = CSVFileName(FileList);
  if (CaptureFileExists(csvName) && !Settings.boForce) {
    err << "Output file \"" << NamePart(csvName) << "\" exists, cannot write (use /f to force)"
        << '\n';
    return esNoInput;
  }
  if (!Settings.boQuiet) err << "Storing results to \"" << csvName << "\"" << '\n';
  std::ofstream csv(csvName, std::ios::binary | std::ios::trunc);
  if (!csv) throw EInOutError("Cannot create file \"" + csvName + "\".");
  WriteBody(csv, "\r\n");
  csv.close();
  if (!csv) throw EInOutError("Cannot write file \"" + csvName + "\".");
  return status;
}

tAnalysisOptions RunAnalysisOptions(const tRunSettings &Settings) {
  tAnalysisOptions options;
  options.ExtendedSymptoms = Settings.boExtendedSymptoms;
  options.AnchorWithoutMACPair = Settings.boIgnoreMACPair;
  // Retransmissions are followed only for the outputs that show them.
  options.Retransmissions = Settings.boExtendedSymptoms || Settings.boJSON || Settings.boSummary ||
                            !Settings.HTMLFile.empty() || !Settings.AnnotateFile.empty();
  return options;
}

int RunReport(const std::vector<std::string> &FileList, const tRunSettings &Settings,
              std::ostream &out, std::ostream &err) {
  const bool annotate = !Settings.AnnotateFile.empty();
  if (annotate && (Settings.Partitions > 0 || Settings.Stage != tRunSettings::stAll)) {
    err << "--annotate cannot be used in a run in partitions" << '\n';
    return esNoInput;
  }
  if (Settings.Partitions > 0 || Settings.Stage != tRunSettings::stAll)
    return RunPartitioned(FileList, Settings, out, err);
  if (annotate)
    if (const int refused = CheckAnnotateFile(FileList, Settings, err); refused != esSuccess) return refused;
  const tAnalysisOptions options = RunAnalysisOptions(Settings);
  const std::int32_t threads = RunThreads(Settings);
  tShardedAnalysis analysis(threads, options);
  std::ostream *progress = ProgressWanted(err, Settings.boQuiet) ? &err : nullptr;

  // The HTML page reads the captures again: standard input is kept for it until the run ends.
  const tStandardInputCopies standardInput(!Settings.HTMLFile.empty());
  tRunTotals totals;
  analysis.AnalyseFiles(FileList, Settings.boQuiet, err, progress, totals);
  const int status = totals.IncompleteFiles == 0 ? esSuccess : esFailure;

  analysis.Finalize();
  const std::int32_t flowCount = analysis.FlowCount();
  if (flowCount == 0 && !Settings.boQuiet) err << "No TCP connection found" << '\n';

  const tGetFlow getFlow = [&](std::int32_t n) -> const tTCPFlow * { return analysis.GetFlow(n); };

  int result = status;
  const tRetransmissionCounts *retransmissions = analysis.Retransmissions();
  if (Settings.boJSON)
    WriteJSONLines(out, flowCount, getFlow, retransmissions, FileList);
  else if (Settings.boSummary)
    out << RenderSummaryText(BuildRunSummary(totals, flowCount, getFlow, kGraphConnections, retransmissions),
                             getFlow);
  else if (flowCount > 0)
    result = WriteSemicolonOutput(FileList, Settings, status, out, err, [&](std::ostream &Out, const char *LineEnd) {
      WriteReport(Out, flowCount, getFlow, Settings.boOmitHeader, LineEnd, threads,
                  Settings.boExtendedSymptoms ? retransmissions : nullptr);
    });
  if (!Settings.HTMLFile.empty()) WriteHTMLReport(FileList, analysis, totals, Settings.HTMLFile, progress);
  if (annotate && !WriteAnnotatedCapture(FileList, options, flowCount, getFlow, retransmissions,
                                         Settings.AnnotateFile, Settings.boQuiet, err, progress) &&
      result == esSuccess)
    result = esFailure;
  return result;
}
