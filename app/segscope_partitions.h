// A run split into partitions, from the command line: the stages of pipeline/partitions (split,
// analyse, merge; partition_stage.h describes them) run as the settings ask, one stage per
// process or all of them here.
#pragma once

#include "app/segscope_commandline.h"

#include <iosfwd>
#include <string>
#include <vector>

// The run of the settings' stage (tRunSettings::Stage) over FileList: --split-tasks prints the
// number of split tasks to out and lists the files in the work folder, --split, --analyse and
// --merge run their task (over the listed files when FileList is empty), and without a
// stage command all three stages run here (the analyse tasks a few at a time, as many as
// threads). Returns the exit status: for --split and --analyse esSuccess once the task's files
// are written; for --merge and the whole run that of a run in one process. Errors (work files
// missing or damaged, a folder that cannot be written) propagate as EInOutError.
int RunPartitioned(const std::vector<std::string> &FileList, const tRunSettings &Settings, std::ostream &out,
                   std::ostream &err);
