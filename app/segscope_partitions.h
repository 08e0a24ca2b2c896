// A run split into partitions: the connections are divided into P partitions by their shard key
// (pipeline_shardkey) and the run goes in three stages that pass files to each other through a
// work folder, so that each stage can run as a separate process, on another machine, or one
// partition after the other on a machine with little memory:
//
//   split    one task per input file: reads and decodes the file as a run does (the same
//            messages, damaged records and duplicate check) and writes its TCP segments into one
//            segment file per partition, with the messages and totals of the reading beside them
//   analyse  one task per partition: reads the partition's segment files of every split task in
//            file order, analyses and finalises the connections, and writes one row per
//            connection (its place in the capture, its report or JSON text, what the summary
//            counts of it) into the partition's row file
//   merge    one task: merges the rows in the order of the capture and writes the report, JSON,
//            summary and HTML page exactly as a run in one process over the same files writes
//            them, with its messages and exit status; the connections the summary and the page
//            show in detail are analysed again from their partitions' segment files
//
// Every task writes its files under temporary names and renames them once they are complete, so
// a task that is killed and run again leaves nothing half-written; a missing or damaged work file
// stops the stage that reads it with an error naming it. Each stage is given the same switches
// and file arguments, so each makes the same file list.
#pragma once

#include "app/segscope_commandline.h"

#include <iosfwd>
#include <string>
#include <vector>

// The run of the settings' stage (tRunSettings::Stage) over FileList: --split-tasks prints the
// number of split tasks to out, --split, --analyse and --merge run their task, and without a
// stage command all three stages run here (the analyse tasks a few at a time, as many as
// threads). Returns the exit status: for --split and --analyse esSuccess once the task's files
// are written; for --merge and the whole run that of a run in one process. Errors (work files
// missing or damaged, a folder that cannot be written) propagate as EInOutError.
int RunPartitioned(const std::vector<std::string> &FileList, const tRunSettings &Settings, std::ostream &out,
                   std::ostream &err);
