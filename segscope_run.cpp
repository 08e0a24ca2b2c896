#include "segscope_run.h"

// The analysis engine and the loaders are not wired in yet: the run ends successfully after the
// file discovery, without reading the files and without output.
int RunReport(const std::vector<std::string> &, const tRunSettings &, std::ostream &,
              std::ostream &) {
  return esSuccess;
}
