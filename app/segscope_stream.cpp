// The run as a stream.
#include "app/segscope_stream.h"

#include "app/output/segscope_json.h"
#include "app/output/segscope_report.h"
#include "app/segscope_settings.h"

#include "base/base_exceptions.h"
#include "loader/class_captureinput.h"
#include "pipeline/pipeline_progress.h"

#include <cerrno>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

tStreamTimes StreamTimes(const tRunSettings &Settings) {
  tStreamTimes times;
  if (Settings.CloseDelaySeconds > 0) times.CloseDelayNs = std::int64_t{Settings.CloseDelaySeconds} * 1'000'000'000;
  if (Settings.IdleTimeoutSeconds > 0) times.IdleTimeoutNs = std::int64_t{Settings.IdleTimeoutSeconds} * 1'000'000'000;
  return times;
}

bool RunsAsStream(const tRunSettings &Settings) {
  if (Settings.boStream) return true;
  return !Settings.Interfaces.empty() && Settings.HTMLFile.empty() && Settings.AnnotateFile.empty() &&
         !Settings.boSummary;
}

tStreamWriter::tStreamWriter(const tRunSettings &Settings, std::ostream &Out) : priv_Settings(Settings), priv_Out(&Out) {
  // A reader at the other end of a pipe (segscope -i eth0 --json | jq) or a terminal sees each
  // connection as it ends; a file is written in the stream's own buffered steps.
  struct stat st {};
  if (&Out == &std::cout && ::fstat(STDOUT_FILENO, &st) == 0)
    priv_FlushLines = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || ::isatty(STDOUT_FILENO) != 0;
}

tStreamWriter::~tStreamWriter() = default;

bool tStreamWriter::Open(const std::vector<std::string> &Files, std::ostream &err) {
  priv_Files = Files;
  if (!priv_Settings.boCSV || priv_Settings.boJSON) return true;
  priv_Name = CSVFileName(Files);
  if (!priv_Settings.boQuiet) err << "Storing results to \"" << priv_Name << "\"" << '\n';
  // CheckOutputFiles refused what may not be replaced; a forced file is replaced by a new one.
  if (priv_Settings.boForce) ::unlink(priv_Name.c_str());
  const int fd = ::open(priv_Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    err << "EInOutError: Cannot create file \"" << priv_Name << "\": " << std::strerror(errno) << '\n';
    return false;
  }
  priv_FileBuffer = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::out | std::ios::binary);
  priv_File = std::make_unique<std::ostream>(priv_FileBuffer.get());
  priv_Out = priv_File.get();
  priv_LineEnd = "\r\n";
  priv_FlushLines = true;
  return true;
}

void tStreamWriter::Write(std::int64_t Number, const tTCPFlow &Flow, const tRetransmissionCounts *Counts) {
  priv_Line.clear();
  if (priv_Settings.boJSON) {
    priv_Line = JSONConnectionLine(static_cast<std::int32_t>(Number), Flow, Counts, priv_Files);
    priv_Line += '\n';
  } else {
    if (priv_Written == 0 && !priv_Settings.boOmitHeader)
      priv_Line = ReportHeader(priv_Settings.boExtendedSymptoms) + priv_LineEnd;
    AppendReportLine(priv_Line, Flow, priv_Settings.boExtendedSymptoms ? Counts : nullptr);
    priv_Line += priv_LineEnd;
  }
  priv_Out->write(priv_Line.data(), static_cast<std::streamsize>(priv_Line.size()));
  ++priv_Written;
  priv_Unflushed = !priv_FlushLines;
  if (priv_FlushLines) priv_Out->flush();
  if (!*priv_Out)
    throw EInOutError(priv_File ? "Error: cannot write the CSV file \"" + priv_Name + "\"."
                                : std::string("Error: cannot write to standard output."));
}

void tStreamWriter::Finish() {
  priv_Out->flush();
  if (!*priv_Out)
    throw EInOutError(priv_File ? "Error: cannot write the CSV file \"" + priv_Name + "\"."
                                : std::string("Error: cannot write to standard output."));
}

int RunStream(const std::vector<std::string> &FileList, const tRunSettings &Settings, std::ostream &out,
              std::ostream &err) {
  tStreamWriter writer(Settings, out);
  if (!writer.Open(FileList, err)) return esNoInput;
  tStreamAnalysis stream(RunAnalysisOptions(Settings), StreamTimes(Settings),
                         [&](std::int64_t Number, const tTCPFlow &Flow, const tRetransmissionCounts *Counts) {
                           writer.Write(Number, Flow, Counts);
                         });
  std::ostream *progress = ProgressWanted(err, Settings.boQuiet) ? &err : nullptr;
  tRunTotals totals;
  stream.AnalyseFiles(FileList, Settings.boQuiet, err, progress, totals);
  stream.Finish();
  writer.Finish();
  if (writer.Written() == 0 && !Settings.boQuiet) err << "No TCP connection found" << '\n';
  return totals.IncompleteFiles == 0 ? esSuccess : esFailure;
}
