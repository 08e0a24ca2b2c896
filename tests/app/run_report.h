// Runs the report of a file list in this process, as the program's run driver does, and keeps
// what it wrote and its exit status.
#pragma once

#include "app/segscope_commandline.h"
#include "app/segscope_run.h"

#include <sstream>
#include <string>
#include <vector>

struct tRun {
  int Status = -1;
  std::string Out, Err;
};

inline tRun RunFiles(const std::vector<std::string> &Files, const tRunSettings &Settings) {
  std::ostringstream out, err;
  tRun r;
  r.Status = RunReport(Files, Settings, out, err);
  r.Out = out.str();
  r.Err = err.str();
  return r;
}
