// Writes every output of a run from its result, whichever arrangement of the stages made it: the
// report (to standard output or the CSV file), JSON Lines or the summary on standard output, the
// HTML page and the annotated capture.
#pragma once

#include "pipeline/pipeline_result.h"
#include "app/segscope_commandline.h"
#include "analysis/class_conversationstore_tcpcheck.h"

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

// Writes the outputs Plan asks for from Result, after "No TCP connection found" on err when the
// run found none (unless quiet). Status is what the reading gave; returns it, the refusal's status
// when the CSV file may not be written, or esFailure when the annotated capture could not be.
// Options are those the run's engines were made with (the annotated capture analyses again).
int WriteRunOutputs(const std::vector<std::string> &FileList, const tRunSettings &Settings, const tOutputPlan &Plan,
                    const tAnalysisOptions &Options, tRunResult &Result, int Status, std::ostream &out,
                    std::ostream &err, std::ostream *Progress);

// Writes the ;-separated report to out, or with /c to the CSV file (refused with esNoInput when
// it exists and /f is not given, with its messages on err): WriteBody writes the header and the
// lines with LineEnd to the stream it is given. Returns Status unless refused.
using tWriteReportBody = std::function<void(std::ostream &Out, const char *LineEnd)>;
int WriteSemicolonOutput(const std::vector<std::string> &FileList, const tRunSettings &Settings, int Status,
                         std::ostream &out, std::ostream &err, const tWriteReportBody &WriteBody);

// Whether the annotated capture may be written: standard input cannot be read again, and the
// target must be a file the run may write. esSuccess, or esNoInput after a message on err.
int CheckAnnotateFile(const std::vector<std::string> &FileList, const tRunSettings &Settings, std::ostream &err);
