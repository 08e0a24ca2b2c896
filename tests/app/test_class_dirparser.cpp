/*
 * Tests the directory scanner and its wildcard matching against a small tree in a scratch
 * directory. The fixture builds the tree, and the helpers run one scan and read the found names
 * back in list order. The tests cover how names match a mask, how extensions are taken, the order
 * of a recursive walk, how the base directory is set, the add and scan events, and the overridable
 * add and process hooks. They also check how links, special files and extension filters are
 * handled. Tests that count directory reads compare DirectoriesRead before and after a scan, never
 * its absolute value.
 */
#include "app/class_dirparser.h"

#include "app/temp_dir.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// Indices run from 1 to FileCount, so the vector keeps the parser's own order of found files.
std::vector<std::string> Names(const tDirParser &p) {
  std::vector<std::string> v;
  for (int i = 1; i <= p.FileCount(); ++i)
    v.push_back(p.getFileName(i));
  return v;
}

// Builds the parser with base, mask and recursion in the constructor and runs execute once.
std::vector<std::string> ScanNames(const std::string &Base, const std::string &Mask, bool Recursive) {
  tDirParser p(Base, Mask, Recursive);
  p.execute();
  return Names(p);
}

// root/
//   .hidden.pcap  A.PCAP  b.pcap  c.txt  noext  trace.pcap.bak
//   .hid/z.pcap          (hidden directory: never entered)
//   aaa/w.pcap
//   dir.pcap/v.pcap      (a directory whose name matches the mask is not a file)
//   sub/x.pcap  sub/deeper/y.pcap
class DirParserTree : public ::testing::Test {
protected:
  // tTempDir::File creates parent directories, so .hid, aaa, dir.pcap, sub and sub/deeper exist
  // only because each holds a file.
  void SetUp() override {
    // Created out of order, so that any order in the result comes from the parser.
    for (const char *f : {"sub/deeper/y.pcap", "trace.pcap.bak", "b.pcap", "sub/x.pcap", "noext",
                          ".hid/z.pcap", "c.txt", "A.PCAP", "dir.pcap/v.pcap", ".hidden.pcap",
                          "aaa/w.pcap"})
      T.File(f);
    // The base with one trailing "/", the prefix of every expected name.
    R = T.Path() + "/";
  }
  tTempDir T;
  std::string R;
};

} // namespace

// Matching ignores letter case, "*.*" also takes names without a dot, "trace.*" takes plain
// "trace", brackets are literal characters and a trailing space in the mask must match.
TEST(FileMask, WindowsWildcardRules) {
  struct Case {
    const char *Name, *Mask;
    bool Match;
  };
  const std::vector<Case> cases = {
      {"trace.pcap", "*.pcap", true},       {"TRACE.PCAP", "*.pcap", true},
      {"trace.pcap", "*.PCAP", true},       {"trace.pcapng", "*.pcap", false},
      {"trace.pcap.bak", "*.pcap", false},  {"a.b.pcap", "*.pcap", true},
      {"trace.pcap", "*.*", true},          {"noext", "*.*", true},
      {".hidden", "*.*", true},             {"x", "*", true},
      {"abc", "a?c", true},                 {"aBc", "A?C", true},
      {"ac", "a?c", false},                 {"abbc", "a?c", false},
      {"x.pcap", "?.pcap", true},           {"xy.pcap", "?.pcap", false},
      {"file7.cap", "FILE?.CAP", true},     {"trace", "trace.*", true},
      {"trace.pcap", "trace.*", true},      {"tracex", "trace.*", false},
      {"abcabd", "*abd", true},             {"aXXbYYc", "a*b*c", true},
      {"aXXbYY", "a*b*c", false},           {"ab", "a", false},
      {"a", "ab", false},                   {"a", "a**", true},
      {"[a]", "[a]", true},                 {"a", "[a]", false},
      {"trace.pcap", "trace.pcap", true},   {"trace.pcap", "trace.pcap ", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(MatchesFileMask(c.Name, c.Mask), c.Match) << c.Name << " vs " << c.Mask;
}

// The extension runs from the last dot after the last "/", dot included; a name that starts with
// its only dot is all extension, and a dot only in the directory part gives "".
TEST(FileMask, ExtractFileExtStopsAtPathDelimiter) {
  EXPECT_EQ(ExtractFileExt("a/b.pcap"), ".pcap");
  EXPECT_EQ(ExtractFileExt("a/b.tar.gz"), ".gz");
  EXPECT_EQ(ExtractFileExt("dir.d/file"), "");
  EXPECT_EQ(ExtractFileExt("x."), ".");
  EXPECT_EQ(ExtractFileExt(".hidden"), ".hidden");
  EXPECT_EQ(ExtractFileExt(""), "");
}

// Each directory's files come before its subdirectories, in byte order (".hidden", "A", "b");
// hidden files are listed, .hid is never entered, and dir.pcap contributes only v.pcap.
TEST_F(DirParserTree, RecursiveScanListsEachDirectoryBeforeItsSubdirectoriesInNameOrder) {
  EXPECT_EQ(ScanNames(T.Path(), "*.pcap", true),
            (std::vector<std::string>{R + ".hidden.pcap", R + "A.PCAP", R + "b.pcap",
                                      R + "aaa/w.pcap", R + "dir.pcap/v.pcap", R + "sub/x.pcap",
                                      R + "sub/deeper/y.pcap"}));
}

TEST_F(DirParserTree, WithoutRecursionOnlyTheBaseDirectory) {
  // "trace.pcap.bak" is left out because its extension is ".bak".
  EXPECT_EQ(ScanNames(T.Path(), "*.pcap", false),
            (std::vector<std::string>{R + ".hidden.pcap", R + "A.PCAP", R + "b.pcap"}));
  // An empty mask is "*.*": every file, with or without extension, hidden included.
  EXPECT_EQ(ScanNames(T.Path(), "", false),
            (std::vector<std::string>{R + ".hidden.pcap", R + "A.PCAP", R + "b.pcap", R + "c.txt",
                                      R + "noext", R + "trace.pcap.bak"}));
  // A mask without wildcards finds the one file, whatever its letter case.
  EXPECT_EQ(ScanNames(T.Path(), "a.pcap", false), (std::vector<std::string>{R + "A.PCAP"}));
}

TEST_F(DirParserTree, BaseDirectoryGetsOneTrailingDelimiter) {
  // Set through the constructor (delimiter added at once) and through the property (at execute).
  EXPECT_EQ(tDirParser(T.Path(), "*.txt", false).BaseDirectory(), R);
  EXPECT_EQ(tDirParser(R, "*.txt", false).BaseDirectory(), R);
  // Set through properties, the trailing delimiter is added only at execute, so BaseDirectory is
  // checked after it.
  tDirParser p;
  p.setBaseDirectory(T.Path());
  p.setFileMask("*.txt");
  p.setIncludeSubDirs(false);
  p.execute();
  EXPECT_EQ(Names(p), (std::vector<std::string>{R + "c.txt"}));
  EXPECT_EQ(p.BaseDirectory(), R);
}

// Names are built from the current directory plus "/", and deeper/y.pcap shows a default parser
// also walks subdirectories.
TEST_F(DirParserTree, EmptyBaseDirectoryMeansTheCurrentDirectory) {
  tCurrentDirGuard cd(T.Path() + "/sub");
  const std::string cwd = std::filesystem::current_path().string() + "/";
  tDirParser p;
  p.setFileMask("*.pcap");
  p.execute();
  EXPECT_EQ(Names(p), (std::vector<std::string>{cwd + "x.pcap", cwd + "deeper/y.pcap"}));
}

// A missing directory, no match, or a plain file as base each leave an empty list rather than
// failing.
TEST_F(DirParserTree, MissingDirectoryOrNoMatchLeavesTheListEmpty) {
  EXPECT_TRUE(ScanNames(T.Path() + "/nosuchdir", "*.*", true).empty());
  EXPECT_TRUE(ScanNames(T.Path(), "*.nomatch", true).empty());
  // A plain file given as the base directory is no directory.
  EXPECT_TRUE(ScanNames(R + "b.pcap", "*.*", true).empty());
}

TEST_F(DirParserTree, GetFileNameIsOneBasedAndBounded) {
  tDirParser p(T.Path(), "*.pcap", false);
  p.execute();
  ASSERT_EQ(p.FileCount(), 3);
  EXPECT_EQ(p.getFileName(1), R + ".hidden.pcap");
  EXPECT_EQ(p.getFileName(3), R + "b.pcap");
  // Index 0, a negative index and one past FileCount all give "".
  EXPECT_EQ(p.getFileName(0), "");
  EXPECT_EQ(p.getFileName(-1), "");
  EXPECT_EQ(p.getFileName(4), "");
  // A repeated execute starts from an empty list.
  p.execute();
  // Still 3 after a second execute, so the list is cleared before each scan.
  EXPECT_EQ(p.FileCount(), 3);
}

TEST_F(DirParserTree, ValidExtensionsFilterAfterTheAddEvent) {
  tDirParser p(T.Path(), "*.*", false);
  std::vector<std::string> offered;
  // The handler gets the parser itself as sender and is called for each of the 6 files the mask
  // matches, before any extension filter.
  p.OnAddFile() = [&](tDirParser *sender, const std::string &name) {
    EXPECT_EQ(sender, &p);
    offered.push_back(name);
  };
  // Extensions are given without a dot and compared ignoring case, so "TXT" admits c.txt.
  p.ValidExtensions() = {"pcap", "TXT"};
  p.execute();
  EXPECT_EQ(offered.size(), 6u);
  // ".hidden.pcap" has the extension "pcap"; "noext" has none; "trace.pcap.bak" has "bak".
  EXPECT_EQ(Names(p), (std::vector<std::string>{R + ".hidden.pcap", R + "A.PCAP", R + "b.pcap",
                                                R + "c.txt"}));
}

TEST_F(DirParserTree, ScanEventNamesEveryDirectoryEntered) {
  tDirParser p(T.Path(), "*.pcap", true);
  std::vector<std::string> dirs;
  p.OnScanDirectory() = [&](tDirParser *, const std::string &d) { dirs.push_back(d); };
  p.execute();
  // Every entered directory is reported with a trailing "/", the base first, in the same order as
  // the walk.
  EXPECT_EQ(dirs, (std::vector<std::string>{R, R + "aaa/", R + "dir.pcap/", R + "sub/",
                                            R + "sub/deeper/"}));
}

namespace {
// Records the order of the two hooks; AddFoundFile still chains to the base so the file reaches
// the list.
class tRecordingParser : public tDirParser {
public:
  using tDirParser::tDirParser;
  std::vector<std::string> Trace;

protected:
  void AddFoundFile(const std::string &f) override {
    Trace.push_back("add " + f);
    tDirParser::AddFoundFile(f);
  }
  // Not chained to the base, so only the trace shows the call.
  void ProcessFile(const std::string &f) override { Trace.push_back("process " + f); }
};
} // namespace

// Without setProcessFileInDir, every add comes before every process; with it, each add is followed
// at once by its process. "?.pcap" takes only the one-character names A.PCAP and b.pcap.
TEST_F(DirParserTree, ProcessFileRunsAfterTheScanOrPerFile) {
  tRecordingParser after(T.Path(), "*.txt", true);
  after.execute();
  EXPECT_EQ(after.Trace, (std::vector<std::string>{"add " + R + "c.txt", "process " + R + "c.txt"}));

  tRecordingParser during(T.Path(), "?.pcap", false);
  during.setProcessFileInDir(true);
  during.execute();
  EXPECT_EQ(during.Trace,
            (std::vector<std::string>{"add " + R + "A.PCAP", "process " + R + "A.PCAP",
                                      "add " + R + "b.pcap", "process " + R + "b.pcap"}));
  tRecordingParser batch(T.Path(), "?.pcap", false);
  batch.execute();
  EXPECT_EQ(batch.Trace,
            (std::vector<std::string>{"add " + R + "A.PCAP", "add " + R + "b.pcap",
                                      "process " + R + "A.PCAP", "process " + R + "b.pcap"}));
}

// link.pcap is listed under its own name, the dangling link and the FIFO are skipped, and
// real/loop leads back to the root without a second walk, so real/a.pcap appears once.
TEST(DirParser, LinksFollowedOnceAndSpecialFilesSkipped) {
  tTempDir T;
  const std::string R = T.Path() + "/";
  T.File("real/a.pcap");
  std::filesystem::create_symlink(R + "real/a.pcap", R + "link.pcap");
  std::filesystem::create_symlink(R + "gone.pcap", R + "dangling.pcap");
  std::filesystem::create_directory_symlink(R, R + "real/loop"); // a cycle back to the root
  ASSERT_EQ(mkfifo((R + "fifo.pcap").c_str(), 0600), 0);
  EXPECT_EQ(ScanNames(T.Path(), "*.pcap", true),
            (std::vector<std::string>{R + "link.pcap", R + "real/a.pcap"}));
}

// The call replaces the earlier {"old"}; pieces are trimmed, an input of only empty pieces gives
// an empty list while empty pieces beside a real one stay, "a:::b" splits at the first "::" to
// give "a" and ":b", and IncludesDot strips every dot ("x.y.z" gives "xyz").
TEST(DirParser, BulkSetValidExtensions) {
  struct Case {
    const char *Extensions, *Separator;
    bool IncludesDot;
    std::vector<std::string> Expected;
  };
  const std::vector<Case> cases = {
      {".pcap; .cap", ";", true, {"pcap", "cap"}},
      {".pcap; .cap", ";", false, {".pcap", ".cap"}},
      {"pcap", ";", false, {"pcap"}},
      {"", ";", false, {}},
      {"   ", ";", false, {}},
      {";", ";", false, {}},
      {"a;;b", ";", false, {"a", "", "b"}},
      {"a;", ";", false, {"a", ""}},
      {"pcap::cap", "::", false, {"pcap", "cap"}},
      {"a:::b", "::", false, {"a", ":b"}},
      {"x.y.z", ";", true, {"xyz"}},
      {" pcap ", "", false, {"pcap"}},
  };
  for (const Case &c : cases) {
    tDirParser p;
    p.ValidExtensions() = {"old"};
    p.BulkSetValidExtensions(c.Extensions, c.Separator, c.IncludesDot);
    EXPECT_EQ(p.ValidExtensions(), c.Expected) << '"' << c.Extensions << "\" / \"" << c.Separator << '"';
  }
}

// A plain name found as it is reads no directory; one in another letter case, or a mask, does.
// A name that is there in two letter cases gives the one named alone.
TEST_F(DirParserTree, PlainNameFoundAsItIsReadsNoDirectory) {
  // Makes b.pcap and B.pcap two names that differ only in letter case.
  T.File("B.pcap");
  struct Case {
    const char *Mask;
    std::vector<std::string> Files;
    // Expected directory reads, which must also equal the number of OnScanDirectory calls.
    std::uint64_t Reads;
  };
  // "b.PCAP" exists under neither spelling, so the directory is read once and both case variants
  // match; "sub" names a directory and "gone" nothing, and both cost a read and find no file.
  const std::vector<Case> cases = {
      {"noext", {R + "noext"}, 0},
      {".hidden.pcap", {R + ".hidden.pcap"}, 0},
      {"b.pcap", {R + "b.pcap"}, 0},
      {"B.pcap", {R + "B.pcap"}, 0},
      {"a.pcap", {R + "A.PCAP"}, 1},
      {"b.PCAP", {R + "B.pcap", R + "b.pcap"}, 1},
      {"sub", {}, 1},
      {"gone", {}, 1},
      {"?.pcap", {R + "A.PCAP", R + "B.pcap", R + "b.pcap"}, 1},
  };
  for (const Case &c : cases) {
    tDirParser p(T.Path(), c.Mask, false);
    std::vector<std::string> scanned;
    p.OnScanDirectory() = [&](tDirParser *, const std::string &d) { scanned.push_back(d); };
    const std::uint64_t before = DirectoriesRead();
    p.execute();
    EXPECT_EQ(Names(p), c.Files) << c.Mask;
    EXPECT_EQ(DirectoriesRead() - before, c.Reads) << c.Mask;
    EXPECT_EQ(scanned.size(), c.Reads) << c.Mask;
  }
}

// Parsers that share listings read each directory once, however it is named; each scan still
// walks the whole tree, with its own order and its own end to link cycles.
TEST_F(DirParserTree, SharedListingsReadEachDirectoryOnce) {
  // aaa/loop points at sub, so sub can be reached under two names.
  std::filesystem::create_directory_symlink(R + "sub", R + "aaa/loop");
  tDirListings listings;
  const std::uint64_t before = DirectoriesRead();
  // Find reads a directory on first use; "sub/../" yields the same entry as the root, and a file
  // or missing path gives null, all with one read in total.
  const tDirListing *root = listings.Find(T.Path());
  ASSERT_NE(root, nullptr);
  EXPECT_TRUE(root->Read);
  EXPECT_EQ(listings.Find(R + "sub/../"), root);
  EXPECT_EQ(listings.Find(R + "b.pcap"), nullptr);
  EXPECT_EQ(listings.Find(R + "nosuchdir/"), nullptr);
  EXPECT_EQ(DirectoriesRead() - before, 1u);

  // sub is walked under aaa/loop, the first name reached, and not again as sub, so x.pcap and
  // y.pcap appear once with the aaa/loop prefix.
  const std::vector<std::string> all = {R + ".hidden.pcap", R + "A.PCAP", R + "b.pcap",
                                        R + "aaa/w.pcap", R + "aaa/loop/x.pcap", R + "aaa/loop/deeper/y.pcap",
                                        R + "dir.pcap/v.pcap"};
  // Each round walks the whole tree again but reads nothing new, since the shared listings keep
  // every directory read.
  for (int round = 0; round < 3; ++round) {
    tDirParser p(T.Path(), "*.pcap", true);
    p.setListings(&listings);
    p.execute();
    EXPECT_EQ(Names(p), all) << "round " << round;
  }
  // A scan based at sub names files under sub itself, though its listing was first reached through
  // aaa/loop.
  tDirParser sub(R + "sub", "?.pcap", true);
  sub.setListings(&listings);
  sub.execute();
  EXPECT_EQ(Names(sub), (std::vector<std::string>{R + "sub/x.pcap", R + "sub/deeper/y.pcap"}));
  // root, aaa, dir.pcap, sub (reached through aaa/loop first) and sub/deeper.
  EXPECT_EQ(DirectoriesRead() - before, 5u);
}
