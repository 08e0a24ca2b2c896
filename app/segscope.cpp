// Entry point of SegScope.
#include "base/class_logging.h"
#include "app/segscope_commandline.h"
#include "app/segscope_inspect.h"
#include "app/segscope_run.h"

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char **argv) {
  std::ios::sync_with_stdio(false);
  // A file that grows past the size limit (ulimit -f) fails its write with EFBIG, which the
  // program reports and survives, leaving the file it would have replaced, instead of ending at
  // once with SIGXFSZ and leaving its temporary file behind.
  std::signal(SIGXFSZ, SIG_IGN);
  if (argc > 0 && argv[0] != nullptr) {
    const std::string exe(argv[0]);
    Si().AppName = exe.substr(exe.rfind('/') + 1);
  }
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i)
    args.emplace_back(argv[i]);
  return RunSegScope(args, std::cout, std::cerr, RunReport, RunInspect);
}
