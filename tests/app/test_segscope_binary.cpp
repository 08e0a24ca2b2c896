// Runs the built program as users do and checks what it prints where, and its exit status.
#include "app/segscope_version.h"
#include "app/capture_builder.h"
#include "app/process_runner.h"
#include "app/usage_text.h"
#include "app/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {


} // namespace

TEST(Program, UsageVersionAndMissingFilesWithExitStatus) {
  tTempDir T;
  T.File("notes.txt", "not a capture\n");
  const std::string notCapture = "File \"" + T.Path() + "/notes.txt\" is not a capture file of a known format\n";
  struct Case {
    std::vector<std::string> Args;
    int Status;
    std::string Out, Err;
  };
  const std::vector<Case> cases = {
      {{}, 2, cUsage, ""},
      {{"/h"}, 0, cUsage, ""},
      {{"notes.txt", "-H"}, 0, cUsage, ""},
      {{"--version"}, 0, "SegScope Version " SEGSCOPE_VERSION "\n", ""},
      {{"/q"}, 2, "", "no file(s) specified\n"},
      {{"*.pcap"}, 2, "", "no file(s) specified\n"},
      {{"nosuchdir/*.*", "/r"}, 2, "", "no file(s) specified\n"},
      // A mistyped switch is ignored, but said so on standard error, in quiet mode as well.
      {{"/q", "--sumary", "notes.txt"}, 1, "", "Unknown switch \"--sumary\" ignored\n" + notCapture},
      {{"--extended-symptom", "/q", "*.pcap"}, 2, "", "Unknown switch \"--extended-symptom\" ignored\nno file(s) specified\n"},
      // A file named that is not there is named; the others are still read, and the status is 1.
      {{"/q", "nosuch.pcap", "*.txt"}, 1, "", "File \"nosuch.pcap\" not found\n" + notCapture},
      {{"nosuch.pcap"}, 2, "", "File \"nosuch.pcap\" not found\nno file(s) specified\n"},
  };
  for (const Case &c : cases) {
    const tProgramResult r = RunProgram(c.Args, T.Path());
    std::string joined;
    for (const std::string &a : c.Args)
      joined += a + ' ';
    EXPECT_EQ(r.Status, c.Status) << joined;
    EXPECT_EQ(r.Out, c.Out) << joined;
    EXPECT_EQ(r.Err, c.Err) << joined;
  }
}

// A file that is not a capture is named and fails the run, in every mode and however it was
// given (by name or by a mask): the run did not read everything it was given.
TEST(Program, FileThatIsNoCaptureFailsTheRunWithoutReport) {
  tTempDir T;
  T.File("notes.txt", "not a capture\n");
  for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {"notes.txt"}, {"/q", "*.TXT"}, {T.Path() + "/notes.txt", "/v"}, {"--json", "notes.txt"},
           {"--table", "notes.txt"}, {"--stream", "notes.txt"},
           {"--threads", "2", "notes.txt"}}) {
    const tProgramResult r = RunProgram(args, T.Path());
    EXPECT_EQ(r.Status, 1) << args[0];
    EXPECT_EQ(r.Out, "") << args[0];
    EXPECT_NE(r.Err.find("notes.txt\" is not a capture file of a known format\n"), std::string::npos) << r.Err;
  }
  // The summary says the file was not read.
  const tProgramResult summary = RunProgram({"--summary", "notes.txt"}, T.Path());
  EXPECT_EQ(summary.Status, 1);
  EXPECT_EQ(summary.Out.rfind("Files: 1 (1 not read to the end)\n", 0), 0u) << summary.Out;
  // --inspect knows it is no capture, and says so with its exit status.
  const tProgramResult inspect = RunProgram({"--inspect", "notes.txt"}, T.Path());
  EXPECT_EQ(inspect.Status, 1);
  EXPECT_NE(inspect.Out.find("Format: not a capture file of a known format"), std::string::npos) << inspect.Out;
}

// --html FILE never replaces a capture being read, not even with /f, and replaces another existing
// file only with /f; the refusal comes before anything is read and leaves the file as it was.
TEST(Program, HTMLPageNeverOverwritesAnInputAndOtherFilesOnlyWithForce) {
  tTempDir T;
  const std::string sample = std::string(SEGSCOPE_SAMPLES_DIR) + "/http-loopback.pcap";
  std::filesystem::copy_file(sample, T.Path() + "/a.pcap");
  std::filesystem::copy_file(sample, T.Path() + "/b.pcap");
  T.File("old.html", "keep me\n");
  const auto content = [&](const std::string &Name) {
    std::ifstream in(T.Path() + "/" + Name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string capture = content("a.pcap");
  struct Case {
    std::vector<std::string> Args;
    int Status;
    std::string Err, Target;
    bool Written;
  };
  const std::vector<Case> cases = {
      // "a.pcap" is the value of --html here: an existing file, not to be replaced without /f.
      {{"/q", "--html", "a.pcap", "b.pcap"}, 2, "Output file \"a.pcap\" exists, cannot write (use /f to force)\n",
       "a.pcap", false},
      {{"/q", "a.pcap", "--html=a.pcap"}, 2, "Output file \"a.pcap\" is one of the capture files read, cannot write it\n",
       "a.pcap", false},
      {{"/q", "/f", "*.pcap", "--html", "b.pcap"}, 2,
       "Output file \"b.pcap\" is one of the capture files read, cannot write it\n", "b.pcap", false},
      {{"/q", "--html", "old.html", "b.pcap"}, 2, "Output file \"old.html\" exists, cannot write (use /f to force)\n",
       "old.html", false},
      {{"/q", "/f", "--html", "old.html", "b.pcap"}, 0, "", "old.html", true},
      {{"/q", "--html", "new.html", "b.pcap"}, 0, "", "new.html", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Args));
    const std::string before = content(c.Target);
    const tProgramResult r = RunProgram(c.Args, T.Path());
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(r.Err, c.Err);
    if (c.Written) {
      EXPECT_NE(content(c.Target).find("<html"), std::string::npos);
    } else {
      EXPECT_EQ(content(c.Target), before);
      EXPECT_EQ(r.Out, ""); // refused before the analysis
    }
  }
  EXPECT_EQ(content("a.pcap"), capture);
}

// More partitions than the process may open files: the split writes, and the merge reads, each
// partition's file only while a block of it is written or read, and the run gives the output of
// a run in one process.
TEST(Program, MorePartitionsThanOpenFiles) {
  tTempDir T;
  capture_builder::tPcapFile file;
  for (int i = 0; i < 400; ++i)
    capture_builder::AddCleanConnection(file, {"10.4." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1), 40000, 1},
                                        {"10.5.0.1", 80, 2}, 1.0 + i * 0.01);
  file.WriteTo(T.Path() + "/many.pcap");
  const std::vector<std::string> inputs = {"many.pcap", SEGSCOPE_SAMPLES_DIR "/http-loopback.pcap"};
  for (const std::vector<std::string> &mode : {std::vector<std::string>{"/q"}, {"/q", "--json"}, {"/q", "--summary"}}) {
    std::vector<std::string> one = mode;
    one.insert(one.end(), inputs.begin(), inputs.end());
    const tProgramResult expected = RunProgram(one, T.Path());
    ASSERT_EQ(expected.Status, 0) << expected.Err;
    std::vector<std::string> split = mode;
    split.insert(split.end(), {"--partitions", "150", "--work-dir", "work"});
    split.insert(split.end(), inputs.begin(), inputs.end());
    const tProgramResult r = RunProgramUnder({"prlimit", "--nofile=64"}, split, T.Path());
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Err, expected.Err);
    EXPECT_EQ(r.Out, expected.Out);
    std::filesystem::remove_all(T.Path() + "/work");
  }
}
