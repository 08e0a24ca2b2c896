// A run split into partitions (--partitions P --work-dir DIR, and the split, analyse and merge
// commands run one by one as a cluster engine would): every output, message and exit status must
// be that of a run in one process over the same files, also with damaged captures in the set; a
// task run again must change nothing; a missing or damaged work file must stop the stage that
// reads it with an error naming the file.
#include "app/capture_builder.h"
#include "app/corpus_files.h"
#include "app/segscope_commandline.h"
#include "app/segscope_run.h"
#include "app/temp_dir.h"
#include "base/platform_files.h"
#include "pipeline/partitions/partition_workfiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

using namespace capture_builder;
namespace fs = std::filesystem;

namespace {

using tArgs = std::vector<std::string>;

struct tRunOutput {
  int Status = -1;
  std::string Out, Err, Page, CSV;
};

// Runs the program below main with Args; reads the page (Page, when not empty) and the CSV file
// (CSV, when not empty) it wrote, and removes them.
tRunOutput RunProgram(const tArgs &Args, const std::string &Page = "", const std::string &CSV = "") {
  std::ostringstream out, err;
  tRunOutput r;
  r.Status = RunSegScope(Args, out, err, RunReport);
  r.Out = out.str();
  r.Err = err.str();
  for (auto [name, text] : {std::pair{&Page, &r.Page}, std::pair{&CSV, &r.CSV}}) {
    if (name->empty()) continue;
    std::ifstream in(*name, std::ios::binary);
    text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    fs::remove(*name);
  }
  return r;
}

tArgs Concat(tArgs a, const tArgs &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void ExpectSame(const tRunOutput &Split, const tRunOutput &One) {
  EXPECT_EQ(Split.Status, One.Status);
  EXPECT_EQ(Split.Out, One.Out);
  EXPECT_EQ(Split.Err, One.Err);
  EXPECT_EQ(Split.Page, One.Page);
  EXPECT_EQ(Split.CSV, One.CSV);
}

// The switch sets compared: the report, with the extended columns and no header, JSON Lines with
// the extended symptoms, the summary (beside the HTML page when Page is given).
std::vector<tArgs> SwitchSets(const std::string &Page) {
  std::vector<tArgs> sets = {{}, {"/o", "--extended-symptoms"}, {"--json", "--extended-symptoms"}, {"--summary"}};
  if (!Page.empty()) sets.back().insert(sets.back().end(), {"--html", Page});
  return sets;
}

// Every switch set over Files: the run in one process against the run in Partitions partitions.
void ExpectPartitionsEqualOneProcess(const tTempDir &T, const tArgs &Files, std::int32_t Partitions,
                                     bool WithPage = true) {
  const std::string page = WithPage ? T.Path() + "/page.html" : "";
  for (const tArgs &switches : SwitchSets(page)) {
    SCOPED_TRACE(::testing::PrintToString(switches) + " in " + std::to_string(Partitions) + " partitions");
    const tRunOutput one = RunProgram(Concat(switches, Files), page);
    const tArgs split = {"--partitions", std::to_string(Partitions), "--work-dir", T.Path() + "/work"};
    ExpectSame(RunProgram(Concat(Concat(split, switches), Files), page), one);
    fs::remove_all(T.Path() + "/work");
  }
}

// Two files of connections whose client sockets come back (new incarnations of a 4-tuple, some of
// them in the second file).
tArgs SmallSet(const tTempDir &T) {
  tPcapFile a, b;
  for (int i = 0; i < 40; ++i) {
    tEndpoint client{"10.1.0." + std::to_string(i % 20 + 1), static_cast<std::uint16_t>(40000 + i % 3), 1};
    AddCleanConnection(i < 20 ? a : b, client, {"10.2.0.1", 80, 2}, 1.0 + i, 120, 900);
  }
  const std::string first = T.Path() + "/a.pcap", second = T.Path() + "/b.pcap";
  a.WriteTo(first);
  b.WriteTo(second);
  return {first, second};
}

// A connection whose directions use different MAC pairs and whose server resends its last segment
// twice (capture_builder::AddAsymmetricRoutes).
std::string AsymmetricRoutes(const tTempDir &T) {
  tPcapFile file;
  AddAsymmetricRoutes(file, 2);
  const std::string name = T.Path() + "/asymmetric.pcap";
  file.WriteTo(name);
  return name;
}

// The switches that change what the analysis finds, besides the outputs' own.
const tArgs kAnalysisSwitches = {"--ignore-mac-pair", "--extended-symptoms", "/o"};

// Every output a run in partitions can write, with the analysis switches: the report to a CSV
// file beside the page, JSON Lines, the summary beside the page.
std::vector<tArgs> EveryOutput(const std::string &Page) {
  return {Concat({"/c", "--html", Page}, kAnalysisSwitches), Concat({"--json"}, kAnalysisSwitches),
          Concat({"--summary", "--html", Page}, kAnalysisSwitches)};
}

// Runs the stages of a run in Partitions partitions as separate commands, as a cluster engine
// would: the split tasks, the analyse tasks, then the merge, whose output is returned.
tRunOutput RunStageCommands(const tArgs &Switches, const tArgs &Files, const std::string &Work,
                            std::int32_t Partitions, const std::string &Page, const std::string &CSV) {
  const tArgs common = Concat(Concat({"--partitions", std::to_string(Partitions), "--work-dir", Work}, Switches), Files);
  const tRunOutput tasks = RunProgram(Concat({"--split-tasks"}, common));
  EXPECT_EQ(tasks.Status, esSuccess) << tasks.Err;
  const std::int32_t count = std::stoi(tasks.Out.empty() ? "0" : tasks.Out);
  for (std::int32_t task = 1; task <= count; ++task) {
    const tRunOutput r = RunProgram(Concat({"--split", std::to_string(task)}, common));
    EXPECT_EQ(r.Status, esSuccess) << r.Err;
  }
  for (std::int32_t k = 1; k <= Partitions; ++k) {
    const tRunOutput r = RunProgram(Concat({"--analyse", std::to_string(k)}, common));
    EXPECT_EQ(r.Status, esSuccess) << r.Err;
  }
  return RunProgram(Concat({"--merge"}, common), Page, CSV);
}

// Makes the current folder T's for the life of the object (where the CSV file of several inputs
// goes), and the one before it again afterwards.
class tInFolder {
public:
  explicit tInFolder(const tTempDir &T) : priv_Before(fs::current_path()) { fs::current_path(T.Path()); }
  ~tInFolder() { fs::current_path(priv_Before); }
  tInFolder(const tInFolder &) = delete;
  tInFolder &operator=(const tInFolder &) = delete;

private:
  fs::path priv_Before;
};

} // namespace

// With --ignore-mac-pair, the summary and the page of a run in partitions analyse their worst
// connections again as the run did: one connection whose server sent two retransmissions, as the
// table above them says and as the run in one process reports.
TEST(PartitionedRun, WorstConnectionsAnalysedAgainWithTheRunsSwitches) {
  tTempDir T;
  const std::string capture = AsymmetricRoutes(T), page = T.Path() + "/page.html";
  const tArgs switches = {"/q", "--ignore-mac-pair", "--summary", "--html", page, capture};
  const tRunOutput one = RunProgram(switches, page);
  ASSERT_EQ(one.Status, esSuccess) << one.Err;
  EXPECT_NE(one.Out.find("retransmissions: client 0, server 2"), std::string::npos) << one.Out;
  EXPECT_NE(one.Page.find("server 2"), std::string::npos);
  for (std::int32_t p : {1, 2}) {
    SCOPED_TRACE(std::to_string(p) + " partitions");
    ExpectSame(RunProgram(Concat({"--partitions", std::to_string(p), "--work-dir", T.Path() + "/w" + std::to_string(p)},
                                 switches),
                          page),
               one);
  }
  ExpectSame(RunStageCommands({"/q", "--ignore-mac-pair", "--summary", "--html", page}, {capture}, T.Path() + "/stages",
                              2, page, ""),
             one);
}

// Every output with the switches that change the analysis, over the corpus as one set: the run
// in one process and the run in three partitions write the same report, CSV file, JSON Lines,
// summary, page, messages and exit status.
TEST(PartitionedRun, CorpusWithAnalysisSwitchesEqualsOneProcess) {
  const fs::path corpus = SEGSCOPE_CORPUS_DIR;
  if (!fs::is_directory(corpus)) GTEST_SKIP() << "no capture corpus at " << corpus;
  tTempDir T;
  tArgs files;
  for (const fs::path &file : CorpusFiles(corpus)) files.push_back(file.string());
  files.push_back(AsymmetricRoutes(T));
  const std::string page = T.Path() + "/page.html", csv = T.Path() + "/segscope.csv";
  const tInFolder here(T);
  for (const tArgs &switches : EveryOutput(page)) {
    SCOPED_TRACE(::testing::PrintToString(switches));
    const tRunOutput one = RunProgram(Concat(switches, files), page, csv);
    const tArgs split = {"--partitions", "3", "--work-dir", T.Path() + "/work"};
    ExpectSame(RunProgram(Concat(Concat(split, switches), files), page, csv), one);
    fs::remove_all(T.Path() + "/work");
  }
}

// The stage commands run one by one over captures of every kind, each alone, with every output
// and the analysis switches: the merge writes what the run in one process does.
TEST(PartitionedRun, StageCommandsWithAnalysisSwitchesEqualOneProcess) {
  const fs::path corpus = SEGSCOPE_CORPUS_DIR;
  tTempDir T;
  tArgs captures = {AsymmetricRoutes(T), SmallSet(T).front()};
  // Formats, link types, encapsulations and damage of the corpus, where it is there.
  // Each is copied beside the test's own: the CSV file of one input goes beside it.
  for (const char *name :
       {"converted/http-qinq-0.pcap.ngsniffer.enc", "converted/wikipedia.pcap.ngwsniffer_2_0.cap",
        "packets/tcp_retransmissions.pcapng", "packets/tcp_zerowindowdead.pcapng", "pcapplusplus/sll.pcap",
        "pcapplusplus/many_interfaces-1.pcapng", "tcpdump/geneve.pcap", "tcpdump/tcp_rst_data-trunc.pcap",
        "tcpdump/time_2106_overflow.pcapng", "ndpi/tls_multiple_synack_different_seq.pcapng",
        "ndpi/fuzz-2021-10-13.pcap"}) {
    const fs::path file = corpus / name;
    if (!fs::is_regular_file(file)) continue;
    const fs::path copy = fs::path(T.Path()) / file.filename();
    fs::copy_file(file, copy);
    captures.push_back(copy.string());
  }
  const std::string page = T.Path() + "/page.html";
  const tInFolder here(T);
  for (const std::string &capture : captures) {
    const std::string csv = fs::path(capture).replace_extension(".csv").string();
    for (const tArgs &switches : EveryOutput(page)) {
      SCOPED_TRACE(capture + " " + ::testing::PrintToString(switches));
      const tRunOutput one = RunProgram(Concat(switches, {capture}), page, csv);
      ExpectSame(RunStageCommands(switches, {capture}, T.Path() + "/work", 2, page, csv), one);
      fs::remove_all(T.Path() + "/work");
    }
  }
}

// The corpus as one set (captures of every format, damaged ones among them), in 2 partitions: the
// same report, extended report, JSON Lines, summary, page, messages and exit status.
TEST(PartitionedRun, CorpusInTwoPartitionsEqualsOneProcess) {
  const fs::path corpus = SEGSCOPE_CORPUS_DIR;
  if (!fs::is_directory(corpus)) GTEST_SKIP() << "no capture corpus at " << corpus;
  tTempDir T;
  tArgs files;
  for (const fs::path &file : CorpusFiles(corpus)) files.push_back(file.string());
  ExpectPartitionsEqualOneProcess(T, files, 2);
}

TEST(PartitionedRun, AnyNumberOfPartitionsEqualsOneProcess) {
  tTempDir T;
  const tArgs files = SmallSet(T);
  for (std::int32_t p : {1, 3, 7, 64}) ExpectPartitionsEqualOneProcess(T, files, p);
}

// A capture cut in the middle of a record and a name that is no file among good captures: the
// messages of the reading in file order, and exit status 1.
TEST(PartitionedRun, DamagedCaptureGivesTheSameMessagesAndStatus) {
  tTempDir T;
  tArgs files = SmallSet(T);
  std::string bytes;
  {
    std::ifstream in(files[0], std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string cut = T.Path() + "/cut.pcap";
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() * 2 / 3);
  files.insert(files.begin() + 1, {cut, T.Path() + "/nosuch.pcap"});
  const tRunOutput one = RunProgram(files);
  EXPECT_EQ(one.Status, esFailure);
  for (std::int32_t p : {1, 4}) {
    SCOPED_TRACE(p);
    ExpectSame(RunProgram(Concat({"--partitions", std::to_string(p), "--work-dir", T.Path() + "/w" + std::to_string(p)}, files)),
               one);
  }
}

// The stages as separate commands, in any order within a stage and some of them run twice (a task
// that a cluster engine retries), give the output of the local run; so does /c, whose CSV file the
// merge writes.
TEST(PartitionedRun, StageCommandsRunApartAndAgain) {
  tTempDir T;
  const tArgs files = SmallSet(T);
  const std::string work = T.Path() + "/work";
  const tArgs common = Concat({"--partitions", "3", "--work-dir", work, "--extended-symptoms", "/c"}, files);
  const std::string csv = T.Path() + "/segscope.csv";
  const fs::path cwd = fs::current_path();
  fs::current_path(T.Path()); // the CSV file of several inputs goes to the current folder
  const tRunOutput one = RunProgram(Concat({"--extended-symptoms", "/c"}, files), "", csv);

  const tRunOutput tasks = RunProgram(Concat({"--split-tasks"}, common));
  EXPECT_EQ(tasks.Status, esSuccess);
  EXPECT_EQ(tasks.Out, "2\n");
  // A task run again on another machine may read on another number of threads.
  for (const auto &[task, threads] : {std::pair{"2", "3"}, std::pair{"1", "1"}, std::pair{"2", "1"}}) {
    const tRunOutput r = RunProgram(Concat({"--split", task, "--threads", threads}, common));
    EXPECT_EQ(r.Status, esSuccess) << r.Err;
    EXPECT_EQ(r.Out + r.Err, "");
  }
  for (const char *partition : {"3", "1", "2", "1"}) {
    const tRunOutput r = RunProgram(Concat({"--analyse", partition}, common));
    EXPECT_EQ(r.Status, esSuccess) << r.Err;
    EXPECT_EQ(r.Out + r.Err, "");
  }
  ExpectSame(RunProgram(Concat({"--merge"}, common), "", csv), one);
  // A second merge over the same files is refused as the one-process run is: the CSV file exists.
  std::ofstream(csv) << "kept";
  const tRunOutput again = RunProgram(Concat({"--merge"}, common));
  fs::current_path(cwd);
  EXPECT_EQ(again.Status, esNoInput);
  EXPECT_NE(again.Err.find("exists, cannot write (use /f to force)"), std::string::npos) << again.Err;
  // No temporary file is left behind.
  for (const auto &e : fs::directory_iterator(work))
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
}

// Attempts killed before: each stage removes the temporary files the killed attempts of its own
// task left (no process holds them), and only those; a temporary file a live writer holds stays.
// The merge that follows a killed one gives the output of the run in one process.
TEST(PartitionedRun, StagesRemoveWhatKilledAttemptsOfTheirTaskLeft) {
  tTempDir T;
  const tArgs files = SmallSet(T);
  const std::string work = T.Path() + "/work", csv = T.Path() + "/segscope.csv";
  fs::create_directories(work);
  tInFolder here(T);
  const tRunOutput one = RunProgram(Concat({"/c"}, files), "", csv);
  ASSERT_EQ(one.Status, esSuccess) << one.Err;

  // Left by killed attempts: their descriptors are closed, so no lock is held.
  const auto abandoned = [](const std::string &Target) {
    std::string name;
    const int fd = CreateTemporaryFileBeside(Target, name);
    EXPECT_GE(fd, 0) << Target;
    if (fd >= 0) ::close(fd);
    return name;
  };
  const std::string split1 = abandoned(SegmentFileName(work, 1, 2)), messages1 = abandoned(SplitMessagesFileName(work, 1)),
                    split2 = abandoned(SegmentFileName(work, 2, 1)), rows2 = abandoned(RowFileName(work, 2)),
                    detail1 = abandoned(DetailFileName(work, 1)), page = abandoned(csv);
  // A writer of split task 2 that is still running.
  std::string live;
  const int held = CreateTemporaryFileBeside(SegmentFileName(work, 2, 3), live);
  ASSERT_GE(held, 0);

  const tArgs common = Concat({"--partitions", "3", "--work-dir", work, "/c"}, files);
  const auto run = [&](const tArgs &Stage) {
    const tRunOutput r = RunProgram(Concat(Stage, common), "", Stage.front() == "--merge" ? csv : "");
    EXPECT_EQ(r.Status, esSuccess) << r.Err;
    return r;
  };
  const auto there = [](const std::string &Name) { return fs::exists(fs::symlink_status(Name)); };
  run({"--split", "1"});
  EXPECT_FALSE(there(split1));
  EXPECT_FALSE(there(messages1));
  EXPECT_TRUE(there(split2)); // another task's
  EXPECT_TRUE(there(rows2));
  run({"--split", "2"});
  EXPECT_FALSE(there(split2));
  EXPECT_TRUE(there(live)); // held by its writer
  for (const char *k : {"1", "2", "3"}) run({"--analyse", k});
  EXPECT_FALSE(there(rows2));
  EXPECT_FALSE(there(detail1));
  EXPECT_TRUE(there(page));
  ExpectSame(run({"--merge"}), one);
  EXPECT_FALSE(there(page));
  EXPECT_TRUE(there(live));
  ::close(held);
}

// A work file that is missing, cut short or altered stops the stage that reads it with an error
// naming the file and exit status 1; the merge never writes a shorter report.
TEST(PartitionedRun, MissingOrDamagedWorkFileIsNamed) {
  tTempDir T;
  const tArgs files = SmallSet(T);
  const std::string work = T.Path() + "/work";
  // A report (which reads every row) and a summary (which reads the summary and detail files, and
  // the rows of the files that hold its worst connections).
  const std::string work2 = T.Path() + "/work2";
  const tArgs common = Concat({"--summary", "--partitions", "2", "--work-dir", work}, files);
  const tArgs report = Concat({"--partitions", "2", "--work-dir", work2}, files);
  ASSERT_EQ(RunProgram(common).Status, esSuccess);
  ASSERT_EQ(RunProgram(report).Status, esSuccess);

  struct tCase {
    const char *What;
    std::string File;
    const char *Stage; // the command that reads the file
    bool Remove;       // else cut in half
    const tArgs &Args;
  };
  const std::vector<tCase> cases = {
      {"segment file missing", SegmentFileName(work, 2, 1), "--analyse=1", true, common},
      {"segment file cut", SegmentFileName(work, 1, 2), "--analyse=2", false, common},
      {"row file missing", RowFileName(work2, 2), "--merge", true, report},
      {"row file cut", RowFileName(work2, 1), "--merge", false, report},
      {"row file of the summary missing", RowFileName(work, 1), "--merge", true, common},
      {"messages missing", SplitMessagesFileName(work, 1), "--merge", true, common},
      {"detail file cut", DetailFileName(work, 1), "--merge", false, common},
      {"summary file missing", SummaryFileName(work, 2), "--merge", true, common},
  };
  for (const tCase &c : cases) {
    SCOPED_TRACE(c.What);
    const std::string saved = T.Path() + "/saved";
    fs::copy_file(c.File, saved, fs::copy_options::overwrite_existing);
    if (c.Remove) {
      fs::remove(c.File);
    } else {
      fs::resize_file(c.File, fs::file_size(c.File) / 2);
    }
    const tRunOutput r = RunProgram(Concat({c.Stage}, c.Args));
    EXPECT_EQ(r.Status, esFailure);
    EXPECT_EQ(r.Out, "");
    EXPECT_NE(r.Err.find(c.File), std::string::npos) << r.Err;
    fs::copy_file(saved, c.File, fs::copy_options::overwrite_existing);
  }
  // Work files of another partitioning are not taken for this one's.
  const tRunOutput other = RunProgram(Concat({"--summary", "--partitions", "3", "--work-dir", work, "--merge"}, files));
  EXPECT_EQ(other.Status, esFailure);
  EXPECT_NE(other.Err.find("another task, partitioning or choice of outputs"), std::string::npos) << other.Err;
  // Nor the rows of a run with other outputs: JSON objects for a report.
  const tRunOutput json = RunProgram(Concat({"--partitions", "2", "--work-dir", work, "--merge", "--json"}, files));
  EXPECT_EQ(json.Status, esFailure);
  EXPECT_NE(json.Err.find("another task, partitioning or choice of outputs"), std::string::npos) << json.Err;
  EXPECT_EQ(json.Out, "");
}

// Two runs with other switches share a work folder and their stage commands are interleaved by
// hand: each merge gives its own run's output, as one process gives it, or refuses with exit
// status 1 and nothing on standard output; never the other run's rows with exit 0. Work files
// written before a capture was replaced are refused as stale.
TEST(PartitionedRun, WorkFilesOfAnotherRunAreRefused) {
  tTempDir T;
  const tArgs files = SmallSet(T);
  const tArgs switchesA = {}, switchesB = {"--extended-symptoms"};
  const std::map<char, tRunOutput> expected = {{'A', RunProgram(Concat(switchesA, files))},
                                               {'B', RunProgram(Concat(switchesB, files))}};
  ASSERT_NE(expected.at('A').Out, expected.at('B').Out);
  // Steps: the run (A or B) and its stage: s(plit every file), a(nalyse every partition), m(erge).
  const std::vector<std::string> cases = {"AsBsAaAm", "AsAaBsAmBaBm", "AsBsBaAaBmAm", "AsAaBsBaAmBm", "AsBsAaBaAmBm"};
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const std::string &steps = cases[c];
    SCOPED_TRACE(steps);
    const std::string work = T.Path() + "/work" + std::to_string(c);
    for (std::size_t i = 0; i + 1 < steps.size(); i += 2) {
      const char run = steps[i], stage = steps[i + 1];
      const tArgs common = Concat(Concat(run == 'A' ? switchesA : switchesB, {"--partitions", "2", "--work-dir", work}), files);
      std::vector<tArgs> commands;
      if (stage == 's')
        for (std::size_t k = 1; k <= files.size(); ++k) commands.push_back(Concat({"--split", std::to_string(k)}, common));
      if (stage == 'a')
        for (int k = 1; k <= 2; ++k) commands.push_back(Concat({"--analyse", std::to_string(k)}, common));
      if (stage == 'm') commands.push_back(Concat({"--merge"}, common));
      for (const tArgs &command : commands) {
        const tRunOutput r = RunProgram(command);
        if (stage == 'm' && r.Status == esSuccess) {
          EXPECT_EQ(r.Out, expected.at(run).Out) << "a merge of run " << run << " gave other rows";
        } else if (r.Status != esSuccess) {
          EXPECT_EQ(r.Status, esFailure) << r.Err;
          EXPECT_EQ(r.Out, "");
          EXPECT_TRUE(r.Err.find("written by another run") != std::string::npos ||
                      r.Err.find("another task, partitioning or choice of outputs") != std::string::npos ||
                      r.Err.find("Missing work file") != std::string::npos)
              << command[0] << command[1] << ": " << r.Err;
        }
      }
    }
  }
  // A whole run, then one of its captures replaced by another file: the merge refuses the stale
  // work files; the stages run again give the new one-process output.
  const std::string work = T.Path() + "/stale";
  const tArgs run = Concat({"--partitions", "2", "--work-dir", work}, files);
  ASSERT_EQ(RunProgram(run).Status, esSuccess);
  fs::copy_file(files[0], files[1], fs::copy_options::overwrite_existing);
  const tRunOutput stale = RunProgram(Concat({"--merge"}, run));
  EXPECT_EQ(stale.Status, esFailure);
  EXPECT_EQ(stale.Out, "");
  EXPECT_NE(stale.Err.find("written by another run"), std::string::npos) << stale.Err;
  ExpectSame(RunProgram(run), RunProgram(files));
}

// Someone who can write to a shared work folder plants links where a task's temporary files used
// to go: the task never writes through them, and the file they point to keeps its bytes.
TEST(PartitionedRun, LinksPlantedInTheWorkFolderAreNotFollowed) {
  tTempDir T;
  const tArgs files = SmallSet(T);
  const std::string work = T.Path() + "/work", victim = T.Path() + "/victim.txt";
  fs::create_directories(work);
  std::ofstream(victim) << "precious";
  const std::string pid = std::to_string(::getpid());
  for (const std::string &name : {SegmentFileName(work, 1, 1), SegmentFileName(work, 1, 2), SplitMessagesFileName(work, 1)})
    fs::create_symlink(victim, name + ".tmp" + pid);
  const tArgs common = Concat({"--partitions", "2", "--work-dir", work}, files);
  EXPECT_EQ(RunProgram(Concat({"--split", "1"}, common)).Status, esSuccess);
  std::ifstream in(victim);
  const std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "precious");
  EXPECT_TRUE(fs::is_regular_file(SegmentFileName(work, 1, 1)));
}

// A stage command that only splits or analyses has done its part when a named file is missing:
// exit status 0, and the merge gives the status and messages of a run in one process.
TEST(PartitionedRun, MissingNamedFileFailsOnlyTheMerge) {
  tTempDir T;
  const tArgs files = Concat(SmallSet(T), {T.Path() + "/missing.pcap"});
  const std::string work = T.Path() + "/work";
  const tArgs common = Concat({"--partitions", "2", "--work-dir", work}, files);
  const tRunOutput tasks = RunProgram(Concat({"--split-tasks"}, common));
  EXPECT_EQ(tasks.Status, esSuccess);
  EXPECT_EQ(tasks.Out, "2\n");
  for (const char *stage : {"--split", "--analyse"})
    for (const char *k : {"1", "2"}) EXPECT_EQ(RunProgram(Concat({stage, k}, common)).Status, esSuccess) << stage << k;
  const tRunOutput merged = RunProgram(Concat({"--merge"}, common));
  const tRunOutput one = RunProgram(files);
  EXPECT_EQ(one.Status, esFailure);
  ExpectSame(merged, one);
}

// The stage commands given no files take those the split-task count listed in the work folder,
// with the names it did not find: the merge gives the output and status of a run in one process.
// A list of other files, of files changed since or of other switches is refused.
TEST(PartitionedRun, StageCommandsTakeTheFilesTheSplitTaskCountListed) {
  tTempDir T;
  const tArgs files = Concat(SmallSet(T), {T.Path() + "/missing.pcap"});
  const std::string work = T.Path() + "/work";
  const tArgs stage = {"--partitions", "2", "--work-dir", work, "--json"};
  const tRunOutput tasks = RunProgram(Concat(Concat({"--split-tasks"}, stage), files));
  EXPECT_EQ(tasks.Status, esSuccess);
  EXPECT_EQ(tasks.Out, "2\n");
  EXPECT_TRUE(fs::is_regular_file(ListFileName(work)));
  for (const char *command : {"--split", "--analyse"})
    for (const char *k : {"1", "2"}) {
      const tRunOutput r = RunProgram(Concat({command, k}, stage));
      EXPECT_EQ(r.Status, esSuccess) << command << k << r.Err;
      EXPECT_EQ(r.Err, "File \"" + files.back() + "\" not found\n");
    }
  const tRunOutput one = RunProgram(Concat({"--json"}, files));
  EXPECT_EQ(one.Status, esFailure);
  ExpectSame(RunProgram(Concat({"--merge"}, stage)), one);

  struct tCase {
    const char *What;
    tArgs Args;
    std::function<void()> Change;
    int Status;
    const char *Error;
  };
  const std::string list = ListFileName(work);
  const std::vector<tCase> cases = {
      {"other switches", {"--merge", "--partitions", "2", "--work-dir", work, "--summary"}, [] {}, esFailure,
       "it was written by another run"},
      {"other partitions", {"--merge", "--partitions", "3", "--work-dir", work, "--json"}, [] {}, esFailure,
       "it belongs to another task, partitioning or choice of outputs"},
      {"an input changed", Concat({"--merge"}, stage), [&] { fs::copy_file(files[0], files[1], fs::copy_options::overwrite_existing); },
       esFailure, "it was written by another run"},
      {"a damaged list", Concat({"--analyse", "1"}, stage), [&] {
         std::fstream f(list, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(fs::file_size(list) / 2));
         f.put('\x5A');
       }, esFailure, "Damaged work file \""},
      {"no list", Concat({"--split", "1"}, stage), [&] { fs::remove(list); }, esFailure, "Missing work file \""},
  };
  for (const tCase &c : cases) {
    SCOPED_TRACE(c.What);
    c.Change();
    const tRunOutput r = RunProgram(c.Args);
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(r.Out, "");
    EXPECT_NE(r.Err.find(c.Error), std::string::npos) << r.Err;
    if (std::string(c.Error).starts_with("it")) {
      EXPECT_NE(r.Err.find(list), std::string::npos) << r.Err;
    }
  }
  // Without files and without a split-task count: nothing to run.
  const tRunOutput none = RunProgram({"--partitions", "2"});
  EXPECT_EQ(none.Status, esNoInput);
}

TEST(PartitionedRun, CommandLineErrors) {
  tTempDir T;
  const std::string file = SmallSet(T).front();
  const std::string work = T.Path() + "/work";
  struct tCase {
    tArgs Args;
    const char *Error;
  };
  const std::vector<tCase> cases = {
      {{"--partitions", "0", "--work-dir", work, file}, "--partitions needs a number of partitions from 1 to 65536"},
      {{"--partitions", "x", "--work-dir", work, file}, "--partitions needs a number of partitions from 1 to 65536"},
      {{"--partitions=65537", "--work-dir", work, file}, "--partitions needs a number of partitions from 1 to 65536"},
      {{"--partitions", "2", file}, "--partitions and --work-dir go together"},
      {{"--work-dir", work, file}, "--partitions and --work-dir go together"},
      {{"--work-dir", "", "--partitions", "2", file}, "--work-dir needs the name of a folder"},
      {{"--merge", file}, "--split, --analyse and --merge need --partitions and --work-dir"},
      {{"--split", "1", "--partitions", "2", file}, "--split, --analyse and --merge need --partitions and --work-dir"},
      {{"--split", "0", "--partitions", "2", "--work-dir", work, file}, "--split needs the number of a split task from 1"},
      {{"--split", "2", "--partitions", "2", "--work-dir", work, file}, "--split needs the number of a split task from 1 to 1"},
      {{"--analyse", "3", "--partitions", "2", "--work-dir", work, file}, "--analyse needs the number of a partition from 1 to 2"},
      {{"--merge", "--split=1", "--partitions", "2", "--work-dir", work, file},
       "only one of --split-tasks, --split, --analyse and --merge can be given"},
      {{"--partitions", "2", "--work-dir", work, "-"}, "standard input cannot be read by a run in partitions"},
  };
  for (const tCase &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Args));
    const tRunOutput r = RunProgram(c.Args);
    EXPECT_EQ(r.Status, esNoInput);
    EXPECT_EQ(r.Err, std::string(c.Error) + "\n");
    EXPECT_EQ(r.Out, "");
  }
  EXPECT_FALSE(fs::exists(work));
}
