// The one place that writes a run's outputs from its result.
#include "app/segscope_outputs.h"

#include "app/output/segscope_annotate.h"
#include "app/output/segscope_html.h"
#include "app/output/segscope_report.h"
#include "app/output/segscope_summary.h"
#include "base/base_exceptions.h"
#include "loader/class_captureinput.h"
#include "loader/tracefile_utils.h"

#include <fstream>
#include <ostream>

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

int CheckAnnotateFile(const std::vector<std::string> &FileList, const tRunSettings &Settings, std::ostream &err) {
  const std::string &target = Settings.AnnotateFile;
  for (const std::string &name : FileList)
    if (name == kStandardInputName) {
      err << "--annotate reads the captures a second time, which standard input cannot be: give the capture as a file"
          << '\n';
      return esNoInput;
    }
  return CheckOutputFile(target, FileList, Settings.boForce, err);
}

int WriteRunOutputs(const std::vector<std::string> &FileList, const tRunSettings &Settings, const tOutputPlan &Plan,
                    const tAnalysisOptions &Options, tRunResult &Result, int Status, std::ostream &out,
                    std::ostream &err, std::ostream *Progress) {
  const std::int32_t flowCount = Result.FlowCount();
  if (flowCount == 0 && !Settings.boQuiet) err << "No TCP connection found" << '\n';
  int result = Status;
  switch (Plan.Main) {
  case tOutputPlan::omJSON:
    WriteJSONRows(out, Result);
    break;
  case tOutputPlan::omSummary:
    out << RenderSummaryText(Result.Summary(kGraphConnections), Result.GetFlow());
    break;
  case tOutputPlan::omReport:
    if (flowCount > 0)
      result = WriteSemicolonOutput(FileList, Settings, Status, out, err, [&](std::ostream &Out, const char *LineEnd) {
        WriteReportRows(Out, Result, Plan, LineEnd);
      });
    break;
  }
  if (!Plan.HTMLFile.empty())
    WriteHTMLPage(Result.Summary(kTimelineConnections), Result.GetFlow(),
                  [&](const std::vector<const tTCPFlow *> &Flows, const tConversationTCPChecker::tSegmentObserver &Observer) {
                    Result.ReadAgain(Flows, Observer);
                  },
                  Plan.HTMLFile);
  if (!Plan.AnnotateFile.empty()) {
    if (!Result.HoldsEveryConnection())
      throw EAssertionFailed("The annotated capture needs every connection of the run.");
    if (!WriteAnnotatedCapture(FileList, Options, flowCount, Result.GetFlow(), Result.Retransmissions(),
                               Plan.AnnotateFile, Settings.boQuiet, err, Progress) &&
        result == esSuccess)
      result = esFailure;
  }
  return result;
}
