// The run over the file list: analyses every capture file and writes the report.
#pragma once

#include "segscope_commandline.h"

#include <iosfwd>
#include <string>
#include <vector>

// Runs the analysis over FileList (names with their directories, in command-line order) with the
// settings of the command line. Report lines go to out, progress and other messages to err.
// Returns the exit status (tExitStatus). Errors propagate to the caller's top-level handler.
int RunReport(const std::vector<std::string> &FileList, const tRunSettings &Settings,
              std::ostream &out, std::ostream &err);
