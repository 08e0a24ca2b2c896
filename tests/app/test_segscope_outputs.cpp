// Tests of the files a run writes, through the built program: an output is never the same file
// as another output or as an input, however it is named; a folder, named pipe or symbolic link is
// refused before anything is read (and nothing waits on a pipe); and a write cut short leaves the
// file that was there before, and no temporary file.
#include "app/process_runner.h"
#include "app/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The content of every regular file in Folder (not of the links to them), by name.
std::map<std::string, std::string> Contents(const std::string &Folder) {
  std::map<std::string, std::string> contents;
  for (const auto &e : fs::directory_iterator(Folder))
    if (fs::is_regular_file(e.symlink_status())) contents[e.path().filename().string()] = ReadWholeFile(e.path().string());
  return contents;
}

// The hidden names in Folder: the temporary files of the outputs begin with ".".
std::vector<std::string> HiddenNames(const std::string &Folder) {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(Folder))
    if (e.path().filename().string().front() == '.') names.push_back(e.path().filename().string());
  return names;
}

// Whether Program is found in PATH.
bool InPath(const std::string &Program) {
  const char *path = std::getenv("PATH");
  std::string rest = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= rest.size();) {
    const std::size_t end = std::min(rest.find(':', at), rest.size());
    if (access((rest.substr(at, end - at) + "/" + Program).c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

// The folder of one test: the capture in.pcap (one of the samples) and what a case sets up.
struct tFolder {
  tTempDir Dir;
  tFolder() { fs::copy_file(std::string(SEGSCOPE_SAMPLES_DIR) + "/http-loopback.pcap", Path("in.pcap")); }
  std::string Path(const std::string &Name) const { return Dir.Path() + "/" + Name; }
};

TEST(OutputFiles, RefusalsBeforeAnythingIsReadAndWhatIsAllowed) {
  using tSetUp = std::function<void(const tFolder &)>;
  const tSetUp none = [](const tFolder &) {};
  const auto file = [](const char *Name, const char *Content) {
    return tSetUp([=](const tFolder &F) { F.Dir.File(Name, Content); });
  };
  const auto symlinked = [](const char *Target, const char *Link) {
    return tSetUp([=](const tFolder &F) {
      if (Target != std::string("in.pcap")) F.Dir.File(Target, "unrelated");
      ASSERT_EQ(symlink(Target, F.Path(Link).c_str()), 0);
    });
  };
  struct tCase {
    const char *Name;
    tSetUp SetUp;
    std::vector<std::string> Args;
    int Status;
    std::string Err;     // all of standard error (the runs are quiet)
    std::string Written; // the file that holds a new output afterwards ("" none)
  };
  const std::string both = " is both ", cannot = ", cannot write it\n";
  const std::vector<tCase> cases = {
      {"--html and --annotate name one new file", none,
       {"/q", "--html", "same.out", "--annotate", "same.out", "in.pcap"}, 2,
       "Output file \"same.out\"" + both + "the --html page and the --annotate capture" + cannot, ""},
      {"--html and --annotate name one file by two paths, with /f", file("same.out", "old"),
       {"/q", "/f", "--html", "same.out", "--annotate", "./same.out", "in.pcap"}, 2,
       "Output file \"same.out\"" + both + "the --html page and the --annotate capture" + cannot, ""},
      {"the CSV file is the --html page", none, {"/q", "/c", "--html", "in.csv", "in.pcap"}, 2,
       "Output file \"in.csv\"" + both + "the --html page and the CSV file" + cannot, ""},
      {"the CSV file is the --annotate capture", none, {"/q", "/c", "--annotate", "./in.csv", "in.pcap"}, 2,
       "Output file \"in.csv\"" + both + "the --annotate capture and the CSV file" + cannot, ""},
      {"the CSV file would be the capture", [](const tFolder &F) { fs::copy_file(F.Path("in.pcap"), F.Path("cap.csv")); },
       {"/q", "/c", "cap.csv"}, 2, "Output file \"cap.csv\" is one of the capture files read" + cannot, ""},
      {"the CSV file would be the capture, with /f",
       [](const tFolder &F) { fs::copy_file(F.Path("in.pcap"), F.Path("cap.csv")); }, {"/q", "/c", "/f", "cap.csv"}, 2,
       "Output file \"cap.csv\" is one of the capture files read" + cannot, ""},
      {"--html is a hard link to the capture, with /f",
       [](const tFolder &F) { ASSERT_EQ(link(F.Path("in.pcap").c_str(), F.Path("hard.html").c_str()), 0); },
       {"/q", "/f", "--html", "hard.html", "in.pcap"}, 2,
       "Output file \"hard.html\" is one of the capture files read" + cannot, ""},
      {"--html is a symbolic link to the capture, with /f", symlinked("in.pcap", "soft.html"),
       {"/q", "/f", "--html", "soft.html", "in.pcap"}, 2,
       "Output file \"soft.html\" is one of the capture files read" + cannot, ""},
      {"--html is a named pipe, with /f",
       [](const tFolder &F) { ASSERT_EQ(mkfifo(F.Path("pipe.html").c_str(), 0600), 0); },
       {"/q", "/f", "--html", "pipe.html", "in.pcap"}, 2, "Output file \"pipe.html\" is a named pipe" + cannot, ""},
      {"--annotate is a named pipe, with /f",
       [](const tFolder &F) { ASSERT_EQ(mkfifo(F.Path("pipe.pcapng").c_str(), 0600), 0); },
       {"/q", "/f", "--annotate", "pipe.pcapng", "in.pcap"}, 2,
       "Output file \"pipe.pcapng\" is a named pipe" + cannot, ""},
      {"--html is a folder, with /f", [](const tFolder &F) { F.Dir.Dir("folder"); },
       {"/q", "/f", "--html", "folder", "in.pcap"}, 2, "Output file \"folder\" is a folder" + cannot, ""},
      {"--html is a symbolic link, without /f", symlinked("other.txt", "link.html"),
       {"/q", "--html", "link.html", "in.pcap"}, 2,
       "Output file \"link.html\" is a symbolic link, cannot write through it (use /f to force)\n", ""},
      {"--html is a symbolic link to an unrelated file, with /f", symlinked("other.txt", "link.html"),
       {"/q", "/f", "--html", "link.html", "in.pcap"}, 0, "", "other.txt"},
      {"the CSV file exists, without /f", file("in.csv", "old"), {"/q", "/c", "in.pcap"}, 2,
       "Output file \"in.csv\" exists, cannot write (use /f to force)\n", ""},
      {"the CSV file exists, with /f", file("in.csv", "old"), {"/q", "/c", "/f", "in.pcap"}, 0, "", "in.csv"},
  };
  ASSERT_TRUE(InPath("timeout"));
  for (const tCase &c : cases) {
    SCOPED_TRACE(c.Name);
    tFolder folder;
    c.SetUp(folder);
    const std::map<std::string, std::string> before = Contents(folder.Dir.Path());
    // A run that waited on a named pipe would be ended here and fail the case, not hang the tests.
    const tProgramResult r = RunProgramUnder({"timeout", "-s", "KILL", "120"}, c.Args, folder.Dir.Path());
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(r.Err, c.Err);
    if (c.Status != 0) {
      EXPECT_EQ(r.Out, ""); // refused before the report
    }
    // Every file is as it was (the captures above all), but for the one written; no new file
    // appears when the run is refused, and no temporary file is left.
    std::map<std::string, std::string> after = Contents(folder.Dir.Path());
    if (!c.Written.empty()) {
      ASSERT_EQ(after.count(c.Written), 1u);
      EXPECT_NE(after[c.Written], before.count(c.Written) ? before.at(c.Written) : "");
      EXPECT_FALSE(after[c.Written].empty());
      after.erase(c.Written);
    }
    std::map<std::string, std::string> unchanged = before;
    unchanged.erase(c.Written);
    EXPECT_EQ(after, unchanged);
    EXPECT_EQ(HiddenNames(folder.Dir.Path()), std::vector<std::string>{});
  }
}

// Under a file size limit (as on a full disk) each output's write fails part of the way: the run
// ends with an error naming the file, the old file stays whole, and the temporary file is gone.
// The limit is below the output's size and above that of the report on standard output.
TEST(OutputFiles, AWriteCutShortLeavesTheOldFile) {
  if (!InPath("prlimit")) GTEST_SKIP() << "prlimit is not installed";
  struct tCase {
    const char *Name;
    std::vector<std::string> Args;
    std::string Target;
    std::size_t Limit;
  };
  const std::vector<tCase> cases = {
      {"the page", {"/q", "/f", "--html", "page.html", "in.pcap"}, "page.html", 8192},
      {"the annotated capture", {"/q", "/f", "--annotate", "annotated.pcapng", "in.pcap"}, "annotated.pcapng", 8192},
      {"the CSV file", {"/q", "/f", "/c", "in.pcap"}, "in.csv", 1000},
  };
  for (const tCase &c : cases) {
    SCOPED_TRACE(c.Name);
    {
      tFolder unlimited;
      const tProgramResult r = RunProgram(c.Args, unlimited.Dir.Path());
      ASSERT_EQ(r.Status, 0);
      ASSERT_GT(fs::file_size(unlimited.Path(c.Target)), c.Limit);
      ASSERT_LT(r.Out.size() + r.Err.size(), c.Limit);
    }
    tFolder folder;
    folder.Dir.File(c.Target, "the old file\n");
    const tProgramResult r =
        RunProgramUnder({"prlimit", "--fsize=" + std::to_string(c.Limit)}, c.Args, folder.Dir.Path());
    EXPECT_EQ(r.Status, 1);
    EXPECT_NE(r.Err.find("EInOutError: Cannot write file \""), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find(c.Target + "\": File too large\n"), std::string::npos) << r.Err;
    EXPECT_EQ(ReadWholeFile(folder.Path(c.Target)), "the old file\n");
    EXPECT_EQ(HiddenNames(folder.Dir.Path()), std::vector<std::string>{});
  }
}

} // namespace
