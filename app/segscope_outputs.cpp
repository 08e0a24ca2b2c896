// The one place that writes a run's outputs from its result.
#include "app/segscope_outputs.h"

#include "app/output/segscope_annotate.h"
#include "app/output/segscope_html.h"
#include "app/output/segscope_report.h"
#include "app/output/segscope_summary.h"
#include "app/segscope_settings.h"
#include "base/base_exceptions.h"
#include "base/platform_files.h"
#include "base/platform_terminal.h"
#include "loader/class_captureinput.h"
#include "loader/tracefile_utils.h"

#include <algorithm>
#include <ostream>
#include <unistd.h>

int WriteSemicolonOutput(const std::vector<std::string> &FileList, const tRunSettings &Settings, int status,
                         std::ostream &out, std::ostream &err, const tWriteReportBody &WriteBody) {
  // Without the CSV switch the body goes to out with "\n" line ends; only the CSV file gets
  // "\r\n", and Status comes back unchanged either way.
  if (!Settings.boCSV) {
    WriteBody(out, "\n");
    return status;
  }
  const std::string csvName = CSVFileName(FileList);
  if (!Settings.boQuiet) err << "Storing results to \"" << csvName << "\"" << '\n';
  // The body is written only once the file has been created, and the file is put in place only by
  // Commit; a failure at either step raises EInOutError with the file's own error text.
  tAtomicOutputFile csv(csvName, Settings.boForce);
  if (!csv.Created()) throw EInOutError(csv.Error());
  WriteBody(csv.Stream(), "\r\n");
  if (!csv.Commit()) throw EInOutError(csv.Error());
  return status;
}

// Each output is first checked alone, then against the others, so that a refusal for one file
// comes before any clash between two.
int CheckOutputFiles(const std::vector<std::string> &FileList, const tRunSettings &Settings, std::ostream &err) {
  struct tOutput {
    const char *What;
    std::string Name;
  };
  std::vector<tOutput> outputs;
  if (!Settings.HTMLFile.empty()) outputs.push_back({"the --html page", Settings.HTMLFile});
  // Standard input is rejected before any file check, so its message wins over refusals of the
  // output names.
  if (!Settings.AnnotateFile.empty()) {
    for (const std::string &name : FileList)
      if (name == kStandardInputName) {
        err << "--annotate reads the captures a second time, which standard input cannot be: give the capture as a file"
            << '\n';
        return esNoInput;
      }
    outputs.push_back({"the --annotate capture", Settings.AnnotateFile});
  }
  // The CSV file counts only when the report is the main output, because the other plans never
  // write it.
  if (Settings.boCSV && RunOutputPlan(Settings).Main == tOutputPlan::omReport)
    outputs.push_back({"the CSV file", CSVFileName(FileList)});
  // The first refusal returns at once, and the later outputs are left unchecked.
  for (const tOutput &output : outputs)
    if (const int refused = CheckOutputFile(output.Name, FileList, Settings.boForce, err); refused != esSuccess)
      return refused;
  // One output written over another would lose the first, whatever names them.
  for (std::size_t i = 0; i < outputs.size(); ++i)
    for (std::size_t k = i + 1; k < outputs.size(); ++k)
      if (SameFile(outputs[i].Name, outputs[k].Name)) {
        err << "Output file \"" << NamePart(outputs[k].Name) << "\" is both " << outputs[i].What << " and "
            << outputs[k].What << ", cannot write it" << '\n';
        return esNoInput;
      }
  return esSuccess;
}

int WriteRunOutputs(const std::vector<std::string> &FileList, const tRunSettings &Settings, const tOutputPlan &Plan,
                    const tAnalysisOptions &Options, tRunResult &Result, int Status, std::ostream &out,
                    std::ostream &err, std::ostream *Progress) {
  const std::int32_t flowCount = Result.FlowCount();
  if (flowCount == 0 && !Settings.boQuiet) err << "No TCP connection found" << '\n';
  // The result starts as the reading's status and changes only through the report or a failed
  // --graph number or annotated capture.
  int result = Status;
  switch (Plan.Main) {
  case tOutputPlan::omJSON:
    WriteJSONRows(out, Result);
    break;
  case tOutputPlan::omTable:
    // A negative width from TerminalColumns is clamped to 0.
    WriteTableRows(out, Result, static_cast<std::size_t>(std::max(0, TerminalColumns(STDOUT_FILENO))));
    break;
  case tOutputPlan::omSummary:
    out << RenderSummaryText(Result.Summary(kGraphConnections), Result.GetFlow());
    break;
  case tOutputPlan::omReport:
    // With no connection the report writes nothing, not even its header, and no CSV file is
    // created.
    if (flowCount > 0)
      result = WriteSemicolonOutput(FileList, Settings, Status, out, err, [&](std::ostream &Out, const char *LineEnd) {
        WriteReportRows(Out, Result, Plan, LineEnd);
      });
    break;
  }
  if (!Plan.HTMLFile.empty()) {
    // The connections chosen with --graph, each checked against the run: a number the run does not
    // have is named and fails the run, the others are drawn.
    std::vector<tGraphedConnection> chosen;
    for (const std::int32_t n : Settings.GraphConnections) {
      // The bound is checked before Result.Flow is called: with 5 connections, --graph 7 prints
      // "there is no connection 7 (the run has 5 connections)", sets esFailure and still draws the
      // other numbers.
      const tTCPFlow *flow = n <= flowCount ? Result.Flow(n) : nullptr;
      if (flow == nullptr) {
        err << "--graph: there is no connection " << n << " (the run has " << flowCount
            << (flowCount == 1 ? " connection)" : " connections)") << '\n';
        result = esFailure;
        continue;
      }
      chosen.push_back({n, true, ConnectionExtras(*flow, Result.Retransmissions())});
    }
    // The page re-reads the chosen flows through Result.ReadAgain; chosen is passed only when
    // --graph gave numbers, and nullptr otherwise.
    WriteHTMLPage(Result.Summary(kTimelineConnections), Result.GetFlow(),
                  [&](const std::vector<const tTCPFlow *> &Flows, const tConversationTCPChecker::tSegmentObserver &Observer) {
                    Result.ReadAgain(Flows, Observer);
                  },
                  Plan.HTMLFile, Settings.boForce, Settings.GraphConnections.empty() ? nullptr : &chosen);
  }
  if (!Plan.AnnotateFile.empty()) {
    if (!Result.HoldsEveryConnection())
      throw EAssertionFailed("The annotated capture needs every connection of the run.");
    // A failed annotated capture turns only a success into esFailure, so an earlier failure status
    // stays as it was.
    if (!WriteAnnotatedCapture(FileList, Options, flowCount, Result.GetFlow(), Result.Retransmissions(),
                               Plan.AnnotateFile, Settings.boForce, Settings.boQuiet, err, Progress) &&
        result == esSuccess)
      result = esFailure;
  }
  return result;
}
