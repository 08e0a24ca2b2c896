// A scratch directory for one test, removed with everything in it when the test ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

class tTempDir {
public:
  tTempDir() {
    const char *base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/segscope_test_XXXXXX";
    if (mkdtemp(templ.data()) == nullptr)
      ADD_FAILURE() << "cannot create a temporary directory";
    priv_Path = templ;
  }
  ~tTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(priv_Path, ec);
  }
  tTempDir(const tTempDir &) = delete;
  tTempDir &operator=(const tTempDir &) = delete;

  // The directory, without a trailing "/".
  const std::string &Path() const { return priv_Path; }

  // Creates the file Rel (with its parent directories) holding Content; returns its full name.
  std::string File(const std::string &Rel, const std::string &Content = "x") const {
    const std::filesystem::path p = std::filesystem::path(priv_Path) / Rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << Content;
    return p.string();
  }
  std::string Dir(const std::string &Rel) const {
    const std::filesystem::path p = std::filesystem::path(priv_Path) / Rel;
    std::filesystem::create_directories(p);
    return p.string();
  }

private:
  std::string priv_Path;
};

// Changes the current directory for the lifetime of the object.
class tCurrentDirGuard {
public:
  explicit tCurrentDirGuard(const std::string &Dir) : priv_Old(std::filesystem::current_path()) {
    std::filesystem::current_path(Dir);
  }
  ~tCurrentDirGuard() {
    std::error_code ec;
    std::filesystem::current_path(priv_Old, ec);
  }
  tCurrentDirGuard(const tCurrentDirGuard &) = delete;
  tCurrentDirGuard &operator=(const tCurrentDirGuard &) = delete;

private:
  std::filesystem::path priv_Old;
};
