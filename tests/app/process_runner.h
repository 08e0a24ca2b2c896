// Runs the built program as a separate process and catches its output and exit status.
#pragma once

#include "app/temp_dir.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

struct tProgramResult {
  int Status = -1;
  std::string Out, Err;
};

inline std::string ReadWholeFile(const std::string &Name) {
  std::ifstream f(Name, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs SEGSCOPE_BINARY with Args in Cwd, started by the command Prefix when it is not empty (such
// as {"timeout", "60"}, looked up in PATH); standard output and error go to files outside Cwd.
inline tProgramResult RunProgramUnder(const std::vector<std::string> &Prefix, const std::vector<std::string> &Args,
                                      const std::string &Cwd) {
  tProgramResult r;
  tTempDir capture;
  const std::string outName = capture.Path() + "/stdout", errName = capture.Path() + "/stderr";
  std::vector<std::string> argStrings = Prefix;
  argStrings.push_back(SEGSCOPE_BINARY);
  argStrings.insert(argStrings.end(), Args.begin(), Args.end());
  std::vector<char *> argv;
  for (std::string &a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, Cwd.c_str());
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argStrings.front();
    return r;
  }
  int wstatus = 0;
  if (waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) r.Status = WEXITSTATUS(wstatus);
  r.Out = ReadWholeFile(outName);
  r.Err = ReadWholeFile(errName);
  return r;
}

// Runs SEGSCOPE_BINARY with Args in Cwd; standard output and error go to files outside Cwd.
inline tProgramResult RunProgram(const std::vector<std::string> &Args, const std::string &Cwd) {
  return RunProgramUnder({}, Args, Cwd);
}

// The same with Input written to the program's standard input through a pipe (as in
// "cat FILE | segscope -"). The program's output goes to files, so writing all of Input before
// waiting cannot deadlock.
inline tProgramResult RunProgramWithStdin(const std::vector<std::string> &Args, const std::string &Cwd,
                                          const std::string &Input) {
  tProgramResult r;
  tTempDir capture;
  const std::string outName = capture.Path() + "/stdout", errName = capture.Path() + "/stderr";
  std::vector<std::string> argStrings{SEGSCOPE_BINARY};
  argStrings.insert(argStrings.end(), Args.begin(), Args.end());
  std::vector<char *> argv;
  for (std::string &a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "cannot create a pipe";
    return r;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  posix_spawn_file_actions_addopen(&actions, 1, outName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, Cwd.c_str());
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[0]);
  if (rc != 0) {
    close(fds[1]);
    ADD_FAILURE() << "cannot start " << SEGSCOPE_BINARY;
    return r;
  }
  std::signal(SIGPIPE, SIG_IGN); // a program that stops reading must not end the test
  std::size_t done = 0;
  while (done < Input.size()) {
    const ssize_t n = write(fds[1], Input.data() + done, Input.size() - done);
    if (n <= 0) break; // the program stopped reading
    done += static_cast<std::size_t>(n);
  }
  close(fds[1]);
  int wstatus = 0;
  if (waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) r.Status = WEXITSTATUS(wstatus);
  r.Out = ReadWholeFile(outName);
  r.Err = ReadWholeFile(errName);
  return r;
}
