// Runs the built program as users do and checks what it prints where, and its exit status.
#include "top/temp_dir.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

// The spawned child gets this process's own environment.
extern char **environ;

namespace {

// Status stays -1 when the program cannot be started, waitpid fails, or the child ends by a signal
// rather than a normal exit.
struct tProcessResult {
  int Status = -1;
  std::string Out, Err;
};

// Copies the whole file byte for byte; a file that cannot be opened yields an empty string.
std::string ReadAll(const std::string &Name) {
  std::ifstream f(Name, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs the program in Cwd; its standard output and error are caught in files outside Cwd.
tProcessResult RunBinary(const std::vector<std::string> &Args, const std::string &Cwd) {
  tProcessResult r;
  tTempDir capture;
  const std::string outName = capture.Path() + "/stdout", errName = capture.Path() + "/stderr";
  // The binary path is both argv[0] and the path posix_spawn runs, so it is not looked up in PATH.
  std::vector<std::string> argStrings{SEGSCOPE_BINARY};
  argStrings.insert(argStrings.end(), Args.begin(), Args.end());
  std::vector<char *> argv;
  // The pointers refer into argStrings, which must stay alive and unchanged until posix_spawn
  // returns.
  for (std::string &a : argStrings)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptors 1 and 2 are opened in the child only, truncating any earlier capture; the parent's
  // own output is untouched.
  posix_spawn_file_actions_addopen(&actions, 1, outName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  tCurrentDirGuard cd(Cwd); // the child inherits the current directory
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << SEGSCOPE_BINARY;
    return r;
  }
  int wstatus = 0;
  // Only a normal exit sets Status, e.g. exit(2) gives 2.
  if (waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus))
    r.Status = WEXITSTATUS(wstatus);
  // The files are read only after waitpid, so the child has finished writing them.
  r.Out = ReadAll(outName);
  r.Err = ReadAll(errName);
  return r;
}

const char *const cUsage = "SegScope Version 0.2\n\nUsage: segscope [options] <capturefile|filemask>\n\n"
                           "Options:\n/c          write results to CSV file\n/f          force overwrite\n"
                           "/q          quiet mode\n/o          omit CSV header line\n"
                           "/r          recursive\n/v          verbose mode\n";

} // namespace

// Each case gives arguments, expected exit status, stdout and stderr; with no arguments the usage
// is printed with status 2, while help and version requests end with 0.
TEST(Program, UsageVersionAndMissingFilesWithExitStatus) {
  tTempDir T;
  T.File("notes.txt", "not a capture\n");
  struct Case {
    std::vector<std::string> Args;
    int Status;
    std::string Out, Err;
  };
  const std::vector<Case> cases = {
      {{}, 2, cUsage, ""},
      {{"/h"}, 0, cUsage, ""},
      {{"notes.txt", "-H"}, 0, cUsage, ""},
      {{"--version"}, 0, "SegScope Version 0.2\n", ""},
      {{"/q"}, 2, "", "no file(s) specified\n"},
      {{"*.pcap"}, 2, "", "no file(s) specified\n"},
      {{"nosuchdir/*.*", "/r"}, 2, "", "no file(s) specified\n"},
  };
  for (const Case &c : cases) {
    const tProcessResult r = RunBinary(c.Args, T.Path());
    // The joined arguments label any failing expectation.
    std::string joined;
    for (const std::string &a : c.Args)
      joined += a + ' ';
    EXPECT_EQ(r.Status, c.Status) << joined;
    EXPECT_EQ(r.Out, c.Out) << joined;
    EXPECT_EQ(r.Err, c.Err) << joined;
  }
}

// Standard error is not checked here, only the status and an empty standard output.
TEST(Program, FileThatIsNoCaptureEndsSuccessfullyWithoutReport) {
  tTempDir T;
  T.File("notes.txt", "not a capture\n");
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{{"notes.txt"}, {"/q", "*.TXT"}, {T.Path() + "/notes.txt", "/v"}}) {
    const tProcessResult r = RunBinary(args, T.Path());
    EXPECT_EQ(r.Status, 0) << args[0];
    EXPECT_EQ(r.Out, "") << args[0];
  }
}
