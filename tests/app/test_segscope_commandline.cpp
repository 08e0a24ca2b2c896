// Tests of the command line: switch recognition and values, the usage text, the file arguments,
// the top-level handler, and the switch table against the manual page and the bash completion.
#include "app/segscope_version.h"
#include "app/segscope_commandline.h"
#include "app/class_dirparser.h"
#include "app/segscope_settings.h"

#include "base/base_exceptions.h"
#include "app/temp_dir.h"
#include "app/usage_text.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <new>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tArgs = std::vector<std::string>;


// Runs the program below main with a run hook that records what it was handed.
struct tProgramRun {
  int Status = -1;
  std::string Out, Err;
  bool RunCalled = false;
  std::vector<std::string> FileList;
  tRunSettings Settings;
};

tProgramRun RunProgram(const tArgs &Args,
                       std::function<int(std::ostream &, std::ostream &)> Body = nullptr) {
  tProgramRun r;
  std::ostringstream out, err;
  r.Status = RunSegScope(Args, out, err,
                         [&](const std::vector<std::string> &files, const tRunSettings &s,
                             std::ostream &o, std::ostream &e) {
                           r.RunCalled = true;
                           r.FileList = files;
                           r.Settings = s;
                           return Body ? Body(o, e) : 0;
                         });
  r.Out = out.str();
  r.Err = err.str();
  return r;
}

// The text of a file of the source tree, by its path from the top.
std::string SourceFile(const std::string &Path) {
  std::ifstream in(std::string(SEGSCOPE_SOURCE_DIR) + "/" + Path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_TRUE(in.good() && !text.str().empty()) << Path << " cannot be read";
  return text.str();
}

// Every spelling of the switch table that a list of switches must name, sorted: "--csv", "-c",
// "/c" ...
std::vector<std::string> TableSwitchNames() {
  std::vector<std::string> names;
  for (const tSwitch &s : CommandLineSwitches()) {
    names.push_back(std::string("--") + s.Long);
    if (s.Letter != '\0') {
      names.push_back(std::string{'/', s.Letter});
      names.push_back(std::string{'-', s.Letter});
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The differences of a sorted list of switches from TableSwitchNames(), for a failure message.
std::string DifferenceFromTable(const std::vector<std::string> &Listed) {
  const std::vector<std::string> table = TableSwitchNames();
  std::vector<std::string> missing, unknown;
  std::set_difference(table.begin(), table.end(), Listed.begin(), Listed.end(), std::back_inserter(missing));
  std::set_difference(Listed.begin(), Listed.end(), table.begin(), table.end(), std::back_inserter(unknown));
  return "missing: " + ::testing::PrintToString(missing) + ", not in the table: " + ::testing::PrintToString(unknown);
}

} // namespace

TEST(CommandLine, SwitchRecognition) {
  struct Case {
    tArgs Args;
    std::string Set; // letters of the switches present, in the order q v c f o h r, "V" = --version
    tArgs Files;
  };
  const std::vector<Case> cases = {
      {{"/q", "a.pcap"}, "q", {"a.pcap"}},
      {{"-Q"}, "q", {}},
      {{"/Q"}, "q", {}},
      {{"a", "/c", "b", "/f", "/o", "/v", "/r"}, "vcfor", {"a", "b"}},
      {{"-C", "-F", "-O", "-V", "-R"}, "vcfor", {}},
      {{"t.pcap", "/h"}, "h", {"t.pcap"}},
      {{"-H"}, "h", {}},
      // Switches do not combine; "-qc" is an unknown switch, "/qc" an absolute path.
      {{"-qc", "t.pcap"}, "", {"t.pcap"}},
      {{"/qc", "t.pcap"}, "", {"/qc", "t.pcap"}},
      // Unknown switches are ignored and never file arguments; "-" alone names standard input.
      {{"-x", "t.pcap", "/x", "--", "--foo", "-csv"}, "", {"t.pcap"}},
      {{"-", "t.pcap", "-"}, "", {"-", "t.pcap", "-"}},
      {{"/", "/tmp/t.pcap", "/tmp"}, "", {"/", "/tmp/t.pcap", "/tmp"}},
      {{"--csv", "--force", "--quiet", "--omit-header", "--recursive", "--verbose"}, "qvcfor", {}},
      {{"--HELP", "--Quiet"}, "qh", {}},
      {{"--version", "x"}, "V", {"x"}},
      {{"--versions", "--c", "--omit_header", "-version"}, "", {}},
      {{"a.pcap", "a.pcap"}, "", {"a.pcap", "a.pcap"}},
  };
  for (const Case &c : cases) {
    const tCommandLine cl = ParseCommandLine(c.Args);
    std::string set;
    if (cl.Settings.boQuiet) set += 'q';
    if (cl.Settings.boVerbose) set += 'v';
    if (cl.Settings.boCSV) set += 'c';
    if (cl.Settings.boForce) set += 'f';
    if (cl.Settings.boOmitHeader) set += 'o';
    if (cl.boHelp) set += 'h';
    if (cl.boRecursive) set += 'r';
    if (cl.boVersion) set += 'V';
    std::string joined;
    for (const std::string &a : c.Args)
      joined += a + ' ';
    EXPECT_EQ(set, c.Set) << joined;
    EXPECT_EQ(cl.FileArguments, c.Files) << joined;
  }
}

TEST(CommandLine, FileArgumentSplitsAtLastSlash) {
  struct Case {
    const char *Arg, *Dir, *Mask;
  };
  for (const Case &c : std::vector<Case>{{"a.pcap", "", "a.pcap"},
                                         {"dir/sub/*.pcap", "dir/sub/", "*.pcap"},
                                         {"/abs/x", "/abs/", "x"},
                                         {"dir/", "dir/", ""},
                                         {"/", "/", ""},
                                         {"a\\b.pcap", "", "a\\b.pcap"}}) {
    std::string dir = "junk", mask = "junk";
    SplitFileArgument(c.Arg, dir, mask);
    EXPECT_EQ(dir, c.Dir) << c.Arg;
    EXPECT_EQ(mask, c.Mask) << c.Arg;
  }
}

// The usage text is exact, and every line of it fits a terminal of 80 columns (the entries'
// descriptions are wrapped at words).
TEST(CommandLine, UsageTextIsExact) {
  std::ostringstream out;
  PrintUsage(out);
  EXPECT_EQ(out.str(), cUsage);
  std::istringstream lines(out.str());
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), 80u) << line;
    EXPECT_EQ(line.find_last_not_of(' ') + 1, line.size()) << "trailing blanks: " << line;
  }
}

TEST(CommandLine, HelpAndNoArgumentsPrintUsageAndAnalyseNothing) {
  struct Case {
    tArgs Args;
    int Status;
  };
  const std::vector<Case> cases = {
      {{}, esNoInput},
      {{"/h"}, esSuccess},
      {{"-H"}, esSuccess},
      {{"--help"}, esSuccess},
      {{"t.pcap", "/h"}, esSuccess},
      {{"/h", "--version", "/c"}, esSuccess},
  };
  tTempDir T;
  tCurrentDirGuard cd(T.Path());
  T.File("t.pcap");
  for (const Case &c : cases) {
    const tProgramRun r = RunProgram(c.Args);
    EXPECT_EQ(r.Out, cUsage);
    EXPECT_EQ(r.Err, "");
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_FALSE(r.RunCalled);
  }
}

TEST(CommandLine, VersionPrintsTheVersionLineAndStops) {
  tTempDir T;
  const tProgramRun r = RunProgram({"--version", T.File("t.pcap")});
  EXPECT_EQ(r.Out, "SegScope Version " SEGSCOPE_VERSION "\n");
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.Status, esSuccess);
  EXPECT_FALSE(r.RunCalled);
}

TEST(CommandLine, NoFileSpecified) {
  tTempDir T;
  T.File("a.pcap");
  for (const tArgs &args : std::vector<tArgs>{{"/q"},
                                              {"-x", "/c"},
                                              {"/q", T.Path() + "/*.nomatch"},
                                              {T.Path() + "/nosuchdir/*.pcap"},
                                              {T.Path() + "/nosuchdir/", "/r"},
                                              {"/qc"}}) {
    const tProgramRun r = RunProgram(args);
    // An unknown switch is named first.
    // "/qc" names a file (a switch has one letter), which is not there.
    EXPECT_EQ(r.Err, std::string(args[0] == "-x" ? "Unknown switch \"-x\" ignored\n" : "") +
                         (args.back() == "/qc" ? "File \"/qc\" not found\n" : "") +
                         "no file(s) specified\n")
        << args[0];
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Status, esNoInput);
    EXPECT_FALSE(r.RunCalled);
  }
}

// A file named on the command line that is not there is named on standard error; the other files
// are still analysed, and the exit status is 1. A mask that matches nothing stays silent; a
// named file alone ends in "no file(s) specified".
TEST(CommandLine, MissingNamedFilesAreNamedAndFailTheRun) {
  tTempDir T;
  T.File("real.pcap");
  std::filesystem::create_directory(T.Path() + "/sub");
  const std::string real = T.Path() + "/real.pcap", gone = T.Path() + "/nosuch.pcap";
  struct Case {
    tArgs Args;
    std::string Err;
    int Status;
    tArgs Files;
  };
  const std::vector<Case> cases = {
      {{gone, real}, "File \"" + gone + "\" not found\n", esFailure, {real}},
      {{"/q", real, gone, T.Path() + "/other.cap"},
       "File \"" + gone + "\" not found\nFile \"" + T.Path() + "/other.cap\" not found\n", esFailure, {real}},
      {{real, T.Path() + "/*.nomatch", T.Path() + "/no?such.pcap"}, "", esSuccess, {real}},
      {{gone}, "File \"" + gone + "\" not found\nno file(s) specified\n", esNoInput, {}},
      {{"--inspect", gone, real}, "File \"" + gone + "\" not found\n", esFailure, {}},
      // A folder named without its separator is a mask that matches nothing: said so, with how to
      // name it.
      {{T.Path() + "/sub", real},
       "File \"" + T.Path() + "/sub\" not found\n\"" + T.Path() + "/sub\" is a folder: name it \"" + T.Path() +
           "/sub/\" to analyse the captures in it (with /r, those of its subfolders as well)\n",
       esFailure, {real}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Args));
    const tProgramRun r = RunProgram(c.Args);
    EXPECT_EQ(r.Err, c.Err);
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(r.FileList, c.Files);
  }
}

// The file list and the missing names of mixes of names, masks, recursion and names that are
// not there, as the expansion has always given them; a directory named with its trailing
// delimiter (an empty mask) is "*.*".
TEST(CommandLine, FileArgumentsExpandToTheListInArgumentOrder) {
  // root/ .hidden.pcap a.pcap b.pcap Mixed.Pcap notes.txt link.pcap (to sub/x.pcap)
  //       dangling.pcap (to nothing) dir.pcap/v.pcap sub/a.pcap sub/x.pcap sub/deep/a.pcap
  tTempDir T;
  for (const char *f : {"sub/deep/a.pcap", "notes.txt", "b.pcap", "dir.pcap/v.pcap", "a.pcap", "sub/x.pcap",
                        "Mixed.Pcap", ".hidden.pcap", "sub/a.pcap"})
    T.File(f);
  const std::string R = T.Path() + "/";
  std::filesystem::create_symlink(R + "sub/x.pcap", R + "link.pcap");
  std::filesystem::create_symlink(R + "gone.pcap", R + "dangling.pcap");
  struct tCase {
    tArgs Args;
    bool Recursive;
    tArgs Files, Missing;
  };
  const std::vector<tCase> cases = {
      {{R + "a.pcap", R + "/b.pcap"}, false, {R + "a.pcap", R + "/b.pcap"}, {}},
      {{R + "b.pcap", R + "*.pcap", R + "a.pcap"},
       false,
       {R + "b.pcap", R + ".hidden.pcap", R + "a.pcap", R + "b.pcap", R + "link.pcap", R + "Mixed.Pcap", R + "a.pcap"},
       {}},
      // A name in another letter case finds the file.
      {{R + "mixed.pcap", R + "NOTES.TXT"}, false, {R + "Mixed.Pcap", R + "notes.txt"}, {}},
      {{R + "gone.pcap", R + "a.pcap", R + "*.none", R + "no?.pcap"}, false, {R + "a.pcap"}, {R + "gone.pcap"}},
      // A directory and a link to nothing are no files; a link to a file and a hidden file are.
      {{R + "dir.pcap", R + "dangling.pcap", R + "link.pcap", R + ".hidden.pcap"},
       false,
       {R + "link.pcap", R + ".hidden.pcap"},
       {R + "dir.pcap", R + "dangling.pcap"}},
      {{R + "sub/", R + "a.pcap", R + "a.pcap", "-", R + "sub/../a.pcap", R + "sub/gone.pcap"},
       false,
       {R + "sub/a.pcap", R + "sub/x.pcap", R + "a.pcap", R + "a.pcap", "-", R + "sub/../a.pcap"},
       {R + "sub/gone.pcap"}},
      // Recursion looks for a name, as for a mask, in every subdirectory too.
      {{R + "a.pcap"}, true, {R + "a.pcap", R + "sub/a.pcap", R + "sub/deep/a.pcap"}, {}},
      {{R + "x.pcap", R + "*.txt", R + "sub/gone.pcap", R + "dir.pcap"},
       true,
       {R + "sub/x.pcap", R + "notes.txt"},
       {R + "sub/gone.pcap", R + "dir.pcap"}},
      {{R + "sub/*.PCAP", R + "nosuchdir/a.pcap", R + "nosuchdir/*.pcap"},
       true,
       {R + "sub/a.pcap", R + "sub/x.pcap", R + "sub/deep/a.pcap"},
       {R + "nosuchdir/a.pcap"}},
  };
  for (const tCase &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Args) + (c.Recursive ? " recursive" : ""));
    tArgs missing;
    EXPECT_EQ(ExpandFileArguments(c.Args, c.Recursive, &missing), c.Files);
    EXPECT_EQ(missing, c.Missing);
  }
  // Names without a directory are looked for in the current one and listed with it.
  tCurrentDirGuard cd(T.Path());
  const std::string cwd = std::filesystem::current_path().string() + "/";
  tArgs missing;
  EXPECT_EQ(ExpandFileArguments({"a.pcap", "MIXED.PCAP", "gone.pcap", "*.txt"}, false, &missing),
            (tArgs{cwd + "a.pcap", cwd + "Mixed.Pcap", cwd + "notes.txt"}));
  EXPECT_EQ(missing, tArgs{"gone.pcap"});
}

// A list of names the shell expanded costs no directory reading; names not found as they are
// and masks in one directory read it once between them.
TEST(CommandLine, FileArgumentsReadEachDirectoryAtMostOnce) {
  tTempDir T;
  const std::string R = T.Path() + "/";
  tArgs names, files;
  for (int i = 0; i < 200; ++i) {
    const std::string name = "trace" + std::to_string(1000 + i) + ".pcap";
    T.File(name);
    names.push_back(R + name);
  }
  files = names;
  std::sort(files.begin(), files.end());

  std::uint64_t before = DirectoriesRead();
  EXPECT_EQ(ExpandFileArguments(names, false), names);
  EXPECT_EQ(DirectoriesRead() - before, 0u);

  // Masks, names in another letter case and missing names between the names.
  tArgs mixed = names, expected = names, missing;
  mixed.insert(mixed.begin() + 50, {R + "*.pcap", R + "TRACE1007.PCAP", R + "gone1.pcap"});
  expected.insert(expected.begin() + 50, files.begin(), files.end());
  expected.insert(expected.begin() + 250, R + "trace1007.pcap");
  mixed.insert(mixed.end(), {R + "trace1?99.pcap", R + "gone2.pcap", R});
  expected.insert(expected.end(), {R + "trace1099.pcap", R + "trace1199.pcap"});
  expected.insert(expected.end(), files.begin(), files.end());
  before = DirectoriesRead();
  EXPECT_EQ(ExpandFileArguments(mixed, false, &missing), expected);
  EXPECT_EQ(missing, (tArgs{R + "gone1.pcap", R + "gone2.pcap"}));
  EXPECT_EQ(DirectoriesRead() - before, 1u);

  // With recursion every name looks in the subdirectories: each is read once all the same.
  T.File("sub/trace1003.pcap");
  T.File("sub/deeper/other.pcap");
  before = DirectoriesRead();
  const tArgs found = ExpandFileArguments(names, true);
  EXPECT_EQ(found.size(), names.size() + 1);
  EXPECT_EQ(found[4], R + "sub/trace1003.pcap");
  EXPECT_EQ(DirectoriesRead() - before, 3u);
}

TEST(CommandLine, RunGetsSettingsAndFilesInArgumentOrder) {
  tTempDir T;
  const std::string R = T.Path() + "/";
  T.File("b.pcap");
  T.File("a.pcap");
  T.File("notes.txt");
  T.File("sub/c.pcap");
  const tProgramRun r =
      RunProgram({"/q", R + "*.pcap", "-x", "/qc", R + "notes.txt", R + "A.PCAP", "-C", "--omit-header"});
  ASSERT_TRUE(r.RunCalled);
  EXPECT_EQ(r.FileList,
            (std::vector<std::string>{R + "a.pcap", R + "b.pcap", R + "notes.txt", R + "a.pcap"}));
  EXPECT_TRUE(r.Settings.boQuiet);
  EXPECT_TRUE(r.Settings.boCSV);
  EXPECT_TRUE(r.Settings.boOmitHeader);
  EXPECT_FALSE(r.Settings.boForce);
  EXPECT_FALSE(r.Settings.boVerbose);
  EXPECT_FALSE(r.Settings.boExtendedSymptoms);
  // "/qc" is no switch (a switch is one letter) but the name of a file that is not there.
  EXPECT_EQ(r.Status, esFailure);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, "Unknown switch \"-x\" ignored\nFile \"/qc\" not found\n");

  // /r descends into subdirectories, after the base directory's own files.
  const tProgramRun rec = RunProgram({R + "*.pcap", "/r", "/f", "/v"});
  EXPECT_EQ(rec.FileList,
            (std::vector<std::string>{R + "a.pcap", R + "b.pcap", R + "sub/c.pcap"}));
  EXPECT_TRUE(rec.Settings.boForce);
  EXPECT_TRUE(rec.Settings.boVerbose);
  EXPECT_FALSE(rec.Settings.boQuiet);

  // --extended-symptoms is a long form only, in any letter case, and names no file.
  for (const char *sw : {"--extended-symptoms", "--Extended-Symptoms"}) {
    const tProgramRun ext = RunProgram({R + "a.pcap", sw});
    EXPECT_TRUE(ext.Settings.boExtendedSymptoms) << sw;
    EXPECT_EQ(ext.FileList, (std::vector<std::string>{R + "a.pcap"})) << sw;
  }
  EXPECT_FALSE(RunProgram({R + "a.pcap", "--extended"}).Settings.boExtendedSymptoms);
  const tProgramRun macs = RunProgram({"--Ignore-MAC-Pair", R + "a.pcap"});
  EXPECT_TRUE(macs.Settings.boIgnoreMACPair);
  EXPECT_EQ(macs.FileList, (std::vector<std::string>{R + "a.pcap"}));
  EXPECT_FALSE(RunProgram({R + "a.pcap"}).Settings.boIgnoreMACPair);
}

// An unknown switch is still ignored, but named on standard error, one line each in the order
// given and before anything else is done, in quiet mode as well. Known switches in any form, the
// values of the switches that take one (whatever they look like), "-" and file arguments are never
// named.
TEST(CommandLine, UnknownSwitchesAreNamedAndIgnored) {
  tTempDir T;
  tCurrentDirGuard cd(T.Path());
  T.File("t.pcap");
  struct Case {
    tArgs Args;
    std::string Err;
    bool Runs;
  };
  const std::vector<Case> cases = {
      {{"--sumary", "t.pcap", "/qc"}, "Unknown switch \"--sumary\" ignored\nFile \"/qc\" not found\n", true}, // "/qc" is a path
      {{"t.pcap", "--extended-symptom", "/x", "-qc", "--", "/q"},
       "Unknown switch \"--extended-symptom\" ignored\nUnknown switch \"/x\" ignored\n"
       "Unknown switch \"-qc\" ignored\nUnknown switch \"--\" ignored\n",
       true},
      {{"/c", "-F", "--QUIET", "--omit-header", "-r", "/v", "--verbose", "--csv", "--force", "--recursive", "-O",
        "--extended-symptoms", "--json", "t.pcap", "-"},
       "", true},
      {{"--summary", "--html", "-page.html", "--annotate", "--json", "--threads", "2", "t.pcap"}, "", true},
      {{"--html=-p.html", "--annotate=-a.pcapng", "--threads=3", "--partitions", "2", "--work-dir", "-w", "t.pcap"},
       "", true},
      {{"--partitions=2", "--work-dir=-w", "--split", "1", "t.pcap"}, "", true},
      {{"--partitions", "2", "--work-dir", "w", "--analyse", "2", "t.pcap", "--inspekt"},
       "Unknown switch \"--inspekt\" ignored\n", true},
      {{"--partitions", "2", "--work-dir", "w", "--merge", "t.pcap"}, "", true},
      {{"--partitions", "2", "--work-dir", "w", "--split-tasks", "t.pcap"}, "", true},
      // Before a command line error, which still ends the program.
      {{"--jason", "t.pcap", "--html"},
       "Unknown switch \"--jason\" ignored\n--html needs the name of the file to write\n", false},
      // The usage text and the version line stop the program before any of it.
      {{"--sumary", "/h"}, "", false},
      {{"--sumary", "--version"}, "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Args));
    const tProgramRun r = RunProgram(c.Args);
    EXPECT_EQ(r.Err, c.Err);
    EXPECT_EQ(r.RunCalled, c.Runs);
    if (c.Runs) {
      EXPECT_EQ(r.Status, c.Err.find("not found") == std::string::npos ? esSuccess : esFailure);
    }
  }
  // Ignored means ignored: the settings and the file list are those of the run without them.
  const tProgramRun typo = RunProgram({"--sumary", "/q", "t.pcap", "--extended-symptom"});
  const tProgramRun plain = RunProgram({"/q", "t.pcap"});
  EXPECT_EQ(typo.FileList, plain.FileList);
  EXPECT_FALSE(typo.Settings.boSummary);
  EXPECT_FALSE(typo.Settings.boExtendedSymptoms);
  EXPECT_TRUE(typo.Settings.boQuiet);
}

// Every long switch is listed in the usage text, and every switch the usage text lists is known.
TEST(CommandLine, UsageListsEverySwitch) {
  const std::vector<std::string> longSwitches = {
      "--csv",  "--force",   "--quiet",   "--omit-header", "--recursive",  "--verbose",     "--help",
      "--version", "--inspect", "--json", "--summary",     "--html",       "--annotate",    "--threads",
      "--partitions", "--work-dir", "--split-tasks", "--split", "--analyse", "--merge", "--extended-symptoms",
      "--ignore-mac-pair", "--filter", "--interface", "--list-interfaces", "--snap-length", "--buffer-size",
      "--count", "--duration", "--write", "--stream", "--close-delay", "--idle-timeout",
      "--summary-every"};
  std::ostringstream usage;
  PrintUsage(usage);
  // The switches the text names: "--" or "/" and a letter, up to a blank, comma or "=".
  std::vector<std::string> listed;
  const std::string text = usage.str();
  for (std::size_t at = 0; at < text.size(); ++at) {
    const bool start = at == 0 || text[at - 1] == ' ' || text[at - 1] == '\n' || text[at - 1] == '(';
    if (!start || (text.compare(at, 2, "--") != 0 && text[at] != '/')) continue;
    const std::size_t end = text.find_first_of(" ,=)\n", at);
    const std::string word = text.substr(at, end - at);
    if (word.size() >= 2 && word != "--") listed.push_back(word);
  }
  for (const std::string &sw : longSwitches)
    EXPECT_NE(std::find(listed.begin(), listed.end(), sw), listed.end()) << sw << " is not in the usage text";
  for (const std::string &sw : listed) {
    // A value for the switches that take one; the stage switches need the partition switches.
    const tCommandLine cl = ParseCommandLine({sw, "1", "--partitions", "2", "--work-dir", "w"});
    EXPECT_EQ(cl.UnknownSwitches, std::vector<std::string>{}) << sw << " is listed but not known";
  }
  EXPECT_GE(listed.size(), longSwitches.size() + 6); // and /c, /f, /q, /o, /r, /v
}

TEST(CommandLine, NameWithoutDirectoryIsPrefixedWithTheCurrentDirectory) {
  tTempDir T;
  T.File("trace.pcap");
  tCurrentDirGuard cd(T.Path());
  const std::string cwd = std::filesystem::current_path().string();
  const tProgramRun r = RunProgram({"trace.pcap", "./trace.pcap"});
  EXPECT_EQ(r.FileList, (std::vector<std::string>{cwd + "/trace.pcap", "./trace.pcap"}));
}

TEST(CommandLine, RunStatusIsTheExitStatus) {
  tTempDir T;
  const std::string f = T.File("t.pcap");
  for (int status : {esSuccess, esFailure, esNoInput}) {
    const tProgramRun r = RunProgram({f}, [&](std::ostream &, std::ostream &) { return status; });
    EXPECT_EQ(r.Status, status);
  }
}

TEST(CommandLine, EscapedErrorPrintsClassNameAndMessage) {
  struct Case {
    std::function<void()> Raise;
    std::string Line;
  };
  const std::vector<Case> cases = {
      {[] { throw EInOutError("Error: unexpected end of PCAP file (PCAPLoader.readBatchFromDisk)."); },
       "EInOutError: Error: unexpected end of PCAP file (PCAPLoader.readBatchFromDisk).\n"},
      {[] { throw EAssertionFailed("bad state (analysis/x, line 7)"); },
       "EAssertionFailed: bad state (analysis/x, line 7)\n"},
      {[] { throw Exception("plain"); }, "Exception: plain\n"},
      {[] { throw std::bad_alloc(); }, "EOutOfMemory: Out of memory\n"},
      {[] { throw std::runtime_error("runtime"); }, "Exception: runtime\n"},
      {[] { throw 42; }, "Exception: unknown error\n"},
  };
  tTempDir T;
  const std::string f = T.File("t.pcap");
  for (const Case &c : cases) {
    const tProgramRun r = RunProgram({f}, [&](std::ostream &, std::ostream &) {
      c.Raise();
      return 0;
    });
    EXPECT_EQ(r.Err, c.Line);
    EXPECT_EQ(r.Status, esFailure);
  }
}

TEST(CommandLine, FailedReportOutputIsAnError) {
  tTempDir T;
  const tProgramRun r = RunProgram({T.File("t.pcap")}, [](std::ostream &out, std::ostream &) {
    out.setstate(std::ios::badbit); // as after a write error on standard output
    return 0;
  });
  EXPECT_EQ(r.Err, "EInOutError: Error: cannot write to standard output.\n");
  EXPECT_EQ(r.Status, esFailure);
}

TEST(CommandLine, ThreadsSwitch) {
  struct tCase {
    tArgs Args;
    std::int32_t Threads;
    std::string Error;
    std::vector<std::string> Files;
  };
  const std::string error = "--threads needs a number of threads from 1 to 1024";
  const tCase cases[] = {
      {{"a.pcap"}, 0, "", {"a.pcap"}},
      // The argument after --threads is its number, never a file.
      {{"--threads", "4", "a.pcap"}, 4, "", {"a.pcap"}},
      {{"a.pcap", "--THREADS=16"}, 16, "", {"a.pcap"}},
      {{"--threads", "1024", "a.pcap"}, 1024, "", {"a.pcap"}},
      {{"--threads", "0", "a.pcap"}, 0, error, {"a.pcap"}},
      {{"--threads", "1025", "a.pcap"}, 0, error, {"a.pcap"}},
      {{"--threads", "-2", "a.pcap"}, 0, error, {"a.pcap"}},
      {{"--threads", "a.pcap"}, 0, error, {}},
      {{"--threads=", "a.pcap"}, 0, error, {"a.pcap"}},
      {{"--threads=2x", "a.pcap"}, 0, error, {"a.pcap"}},
      {{"a.pcap", "--threads"}, 0, error, {"a.pcap"}},
  };
  for (const tCase &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Args));
    const tCommandLine cl = ParseCommandLine(c.Args);
    EXPECT_EQ(cl.Settings.Threads, c.Threads);
    EXPECT_EQ(cl.Error, c.Error);
    EXPECT_EQ(cl.FileArguments, c.Files);
  }
  const tProgramRun bad = RunProgram({"--threads", "0", "x.pcap"});
  EXPECT_FALSE(bad.RunCalled);
  EXPECT_EQ(bad.Status, esNoInput);
  EXPECT_EQ(bad.Err, error + "\n");
}

// Sets an environment variable (nullptr: removes it) for the lifetime of the object.
class tEnvironmentGuard {
public:
  tEnvironmentGuard(const char *Name, const char *Value) : priv_Name(Name) {
    if (const char *old = std::getenv(Name)) priv_Old = old;
    priv_WasSet = std::getenv(Name) != nullptr;
    Set(Value);
  }
  ~tEnvironmentGuard() { Set(priv_WasSet ? priv_Old.c_str() : nullptr); }
  tEnvironmentGuard(const tEnvironmentGuard &) = delete;
  tEnvironmentGuard &operator=(const tEnvironmentGuard &) = delete;
  void Set(const char *Value) {
    if (Value != nullptr)
      ::setenv(priv_Name.c_str(), Value, 1);
    else
      ::unsetenv(priv_Name.c_str());
  }

private:
  std::string priv_Name, priv_Old;
  bool priv_WasSet = false;
};

// Without --threads, SEGSCOPE_THREADS gives the run's threads; a value that the switch would
// refuse gets the switch's message (naming the variable) and its exit status before any file is
// looked for: the missing file of the command line is not named, and nothing is run.
TEST(CommandLine, ThreadsEnvironmentVariableIsCheckedAsTheSwitchIs) {
  tTempDir T;
  const std::string capture = T.File("t.pcap"), gone = T.Path() + "/gone.pcap";
  const std::string refused = "SEGSCOPE_THREADS needs a number of threads from 1 to 1024\n";
  struct tCase {
    const char *Value;
    std::int32_t Threads; // 0: refused
  };
  const tCase cases[] = {
      {"0", 0}, {"-1", 0}, {"1e3", 0}, {"", 0}, {"abc", 0}, {"1025", 0}, {" 2", 0}, {"01024", 0},
      {"2", 2}, {"1024", 1024},
  };
  tEnvironmentGuard environment("SEGSCOPE_THREADS", nullptr);
  for (const tCase &c : cases) {
    SCOPED_TRACE(std::string("SEGSCOPE_THREADS=\"") + c.Value + "\"");
    environment.Set(c.Value);
    // The switch's message and status for the same value, for comparison.
    const tProgramRun viaSwitch = RunProgram({"--threads", c.Value, capture});
    const tProgramRun r = RunProgram({capture, gone});
    std::int32_t threads = -1;
    const std::string error = ThreadsFromEnvironment(threads);
    if (c.Threads == 0) {
      EXPECT_EQ(r.Err, refused);
      EXPECT_EQ(r.Status, esNoInput);
      EXPECT_FALSE(r.RunCalled);
      EXPECT_EQ(r.Status, viaSwitch.Status);
      EXPECT_EQ(viaSwitch.Err, "--threads" + refused.substr(std::string("SEGSCOPE_THREADS").size()));
      EXPECT_EQ(error + "\n", refused);
      EXPECT_EQ(threads, 0);
    } else {
      EXPECT_EQ(r.Err, "File \"" + gone + "\" not found\n");
      EXPECT_EQ(r.Status, esFailure);
      ASSERT_TRUE(r.RunCalled);
      EXPECT_EQ(RunThreads(r.Settings), c.Threads);
      EXPECT_EQ(error, "");
      EXPECT_EQ(threads, c.Threads);
    }
  }
  // --threads decides alone: the variable is then not read.
  environment.Set("abc");
  const tProgramRun withSwitch = RunProgram({"--threads", "3", capture});
  EXPECT_EQ(withSwitch.Err, "");
  ASSERT_TRUE(withSwitch.RunCalled);
  EXPECT_EQ(RunThreads(withSwitch.Settings), 3);
}

TEST(CommandLine, OutputSwitches) {
  struct tCase {
    tArgs Args;
    bool JSON, Summary;
    std::string HTMLFile, Error;
    std::vector<std::string> Files;
  };
  const tCase cases[] = {
      {{"--json", "a.pcap"}, true, false, "", "", {"a.pcap"}},
      {{"a.pcap", "--SUMMARY"}, false, true, "", "", {"a.pcap"}},
      // The argument after --html is the page, even when it looks like a capture or a switch.
      {{"--html", "b.pcap", "a.pcap"}, false, false, "b.pcap", "", {"a.pcap"}},
      {{"--html", "/c", "a.pcap"}, false, false, "/c", "", {"a.pcap"}},
      {{"--html=out.html", "--json", "a.pcap"}, true, false, "out.html", "", {"a.pcap"}},
      {{"a.pcap", "--html"}, false, false, "", "--html needs the name of the file to write", {"a.pcap"}},
      {{"a.pcap", "--html="}, false, false, "", "--html needs the name of the file to write", {"a.pcap"}},
      {{"--json", "--summary", "a.pcap"}, true, true, "", "--json and --summary cannot be combined", {"a.pcap"}},
  };
  for (const tCase &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Args));
    const tCommandLine cl = ParseCommandLine(c.Args);
    EXPECT_EQ(cl.Settings.boJSON, c.JSON);
    EXPECT_EQ(cl.Settings.boSummary, c.Summary);
    EXPECT_EQ(cl.Settings.HTMLFile, c.HTMLFile);
    EXPECT_EQ(cl.Error, c.Error);
    EXPECT_EQ(cl.FileArguments, c.Files);
    EXPECT_FALSE(cl.Settings.boCSV); // "/c" as the page's name is no switch
  }
  // A command line error stops before any file is looked at; help still wins.
  const tProgramRun bad = RunProgram({"--json", "--summary", "x.pcap"});
  EXPECT_FALSE(bad.RunCalled);
  EXPECT_EQ(bad.Status, esNoInput);
  EXPECT_EQ(bad.Err, "--json and --summary cannot be combined\n");
  EXPECT_EQ(RunProgram({"--html", "/h"}).Status, esNoInput); // "/h" is the page's name here
  EXPECT_EQ(RunProgram({"/h", "--html"}).Status, esSuccess);
}

// Every switch of the table in each of its forms: the letter forms in either case, the long form
// in any case, and for a switch with a value "--name VALUE" and "--name=VALUE". The value is never
// a file argument; a missing value is an error that names the switch; a switch without a value
// takes no "=".
TEST(CommandLine, EverySwitchOfTheTableIsReadInEachForm) {
  const auto upCase = [](std::string Text) {
    std::transform(Text.begin(), Text.end(), Text.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    return Text;
  };
  for (const tSwitch &s : CommandLineSwitches()) {
    const std::string name = std::string("--") + s.Long, upper = upCase(name);
    const bool takesValue = s.Value != tSwitchValue::None;
    const std::string value = s.Value == tSwitchValue::File || s.Value == tSwitchValue::Folder ? "v.out" : "1";
    std::vector<tArgs> forms = {{name}, {upper}};
    if (s.Letter != '\0')
      forms.insert(forms.end(), {{std::string{'/', s.Letter}}, {upCase(std::string{'-', s.Letter})}});
    if (takesValue) {
      for (tArgs &form : forms)
        form.push_back(value);
      forms.push_back({upper + "=" + value});
    }
    for (tArgs form : forms) {
      form.push_back("a.pcap");
      SCOPED_TRACE(::testing::PrintToString(form));
      const tCommandLine cl = ParseCommandLine(form);
      EXPECT_EQ(cl.UnknownSwitches, tArgs{});
      EXPECT_EQ(cl.FileArguments, tArgs{"a.pcap"});
      EXPECT_EQ(cl.Error.find(name + " needs"), std::string::npos) << cl.Error;
    }
    if (takesValue) {
      for (const tArgs &missing : {tArgs{name}, tArgs{"a.pcap", name + "="}})
        EXPECT_EQ(ParseCommandLine(missing).Error.rfind(name + " needs ", 0), 0u) << ::testing::PrintToString(missing);
    } else {
      EXPECT_EQ(ParseCommandLine({name + "=1"}).UnknownSwitches, tArgs{name + "=1"});
    }
  }
}

// The bash completion offers exactly the switches of the table, and after a switch with a value it
// offers what that value is: file names, folders, the interfaces, or nothing for a number.
TEST(CommandLine, CompletionKnowsExactlyTheSwitchesOfTheTable) {
  const std::string script = SourceFile("tools/segscope-completion.bash");
  const std::string listStart = "_segscope_switches=\"";
  const std::size_t from = script.find(listStart);
  ASSERT_NE(from, std::string::npos);
  const std::size_t to = script.find('"', from + listStart.size());
  std::istringstream words(script.substr(from + listStart.size(), to - from - listStart.size()));
  std::vector<std::string> offered{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
  std::sort(offered.begin(), offered.end());
  EXPECT_EQ(offered, TableSwitchNames()) << DifferenceFromTable(offered);

  // The arms of the "case $option" blocks ("--html | --annotate)"), each with what it offers.
  std::map<std::string, std::set<std::string>> offeredAfter;
  std::istringstream lines(script);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t start = line.find_first_not_of(' '), close = line.find(')');
    if (start == std::string::npos || line.compare(start, 2, "--") != 0 || close == std::string::npos)
      continue;
    std::string body = line.substr(close + 1);
    for (std::string next; body.find(";;") == std::string::npos && std::getline(lines, next);)
      body += "\n" + next;
    const std::string what = body.find("segscope -D") != std::string::npos ? "interfaces"
                             : body.find("files") != std::string::npos  ? "files"
                             : body.find("dirs") != std::string::npos ? "dirs"
                                                                      : "nothing";
    std::istringstream names(line.substr(start, close - start));
    for (std::string name; names >> name;)
      if (name != "|")
        offeredAfter[name].insert(what);
  }
  std::map<std::string, std::set<std::string>> expected;
  for (const tSwitch &s : CommandLineSwitches())
    if (s.Value != tSwitchValue::None)
      expected[std::string("--") + s.Long] = {s.Id == tSwitchId::Interface ? "interfaces"
                                              : s.Value == tSwitchValue::File     ? "files"
                                              : s.Value == tSwitchValue::Folder ? "dirs"
                                                                                : "nothing"};
  EXPECT_EQ(offeredAfter, expected);
}

// The OPTIONS section of the manual page has an entry for exactly the switches of the table, each
// with the value the usage text names ("--html FILE").
TEST(CommandLine, ManualPageListsExactlyTheSwitchesOfTheTable) {
  const std::string page = SourceFile("doc/segscope.1.in");
  const std::size_t from = page.find("\n.SH OPTIONS\n");
  ASSERT_NE(from, std::string::npos);
  const std::size_t to = page.find("\n.SH ", from + 1);
  std::istringstream lines(page.substr(from, to - from));
  std::vector<std::string> listed;
  std::map<std::string, std::string> valueOf;
  bool tag = false; // the line after ".TP" is the entry's tag
  for (std::string line; std::getline(lines, line); tag = line == ".TP") {
    if (!tag)
      continue;
    // ".BI \-\-html " FILE"", ".BR /c ", " \-c ", " \-\-csv": the words after the macro.
    std::string words;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line.compare(i, 2, "\\-") == 0)
        continue; // "\-" is a "-"
      // A comma between tags ends a word; one inside a value ("N[,N...]") does not.
      const bool separator = line[i] == ',' && (i + 1 == line.size() || line[i + 1] == ' ' || line[i + 1] == '"');
      words += line[i] == '"' || separator ? ' ' : line[i];
    }
    std::istringstream in(words);
    std::string word, previous;
    in >> word;
    while (in >> word) {
      if (word[0] == '-' || word[0] == '/')
        listed.push_back(word);
      else if (previous.rfind("--", 0) == 0)
        valueOf[previous] = word;
      previous = word;
    }
  }
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, TableSwitchNames()) << DifferenceFromTable(listed);
  for (const tSwitch &s : CommandLineSwitches())
    EXPECT_EQ(valueOf[std::string("--") + s.Long], s.ValueName) << s.Long;
}
