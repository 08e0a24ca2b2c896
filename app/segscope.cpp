// Entry point of SegScope.
#include "base/class_logging.h"
#include "app/segscope_commandline.h"
#include "app/segscope_inspect.h"
#include "app/segscope_run.h"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char **argv) {
  std::ios::sync_with_stdio(false);
  if (argc > 0 && argv[0] != nullptr) {
    const std::string exe(argv[0]);
    Si().AppName = exe.substr(exe.rfind('/') + 1);
  }
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i)
    args.emplace_back(argv[i]);
  return RunSegScope(args, std::cout, std::cerr, RunReport, RunInspect);
}
