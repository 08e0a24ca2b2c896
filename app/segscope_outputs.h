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
// run found none (unless quiet). Status is what the reading gave; returns it, or esFailure when the
// annotated capture could not be written. The files were checked by CheckOutputFiles; each is
// written whole under a temporary name and put in place when complete, so an error leaves the
// file that was there before.
// Options are those the run's engines were made with (the annotated capture analyses again).
int WriteRunOutputs(const std::vector<std::string> &FileList, const tRunSettings &Settings, const tOutputPlan &Plan,
                    const tAnalysisOptions &Options, tRunResult &Result, int Status, std::ostream &out,
                    std::ostream &err, std::ostream *Progress);

// Writes the ;-separated report to out, or with /c to the CSV file (whole or not at all, its
// refusals made by CheckOutputFiles before the run): WriteBody writes the header and the lines
// with LineEnd to the stream it is given. Returns Status; a file that cannot be written raises
// EInOutError.
using tWriteReportBody = std::function<void(std::ostream &Out, const char *LineEnd)>;
int WriteSemicolonOutput(const std::vector<std::string> &FileList, const tRunSettings &Settings, int status,
                         std::ostream &out, std::ostream &err, const tWriteReportBody &WriteBody);

// Whether the run may write the files it is asked for, checked before anything is read: the CSV
// file (/c with the report), the page (--html) and the annotated capture (--annotate, which also
// needs its captures as files, not standard input). Each is refused as CheckOutputFile refuses it,
// and two outputs that are the same file, however named, are refused. esSuccess, or esNoInput
// after a message on err.
int CheckOutputFiles(const std::vector<std::string> &FileList, const tRunSettings &Settings, std::ostream &err);
