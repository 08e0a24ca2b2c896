// Tests of the output files written under a temporary name, of file identities and of the check
// of an output's target.
#include "base/platform_files.h"

#include "app/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string Content(const std::string &Name) {
  std::ifstream in(Name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The names in Folder, sorted.
std::vector<std::string> Names(const std::string &Folder) {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(Folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// While it lives, files may grow to Bytes only, and a write past that fails with EFBIG instead of
// raising SIGXFSZ.
class tFileSizeLimit {
public:
  explicit tFileSizeLimit(rlim_t Bytes) {
    priv_OldHandler = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &priv_Old);
    rlimit limit = priv_Old;
    limit.rlim_cur = Bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~tFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &priv_Old);
    std::signal(SIGXFSZ, priv_OldHandler);
  }
  tFileSizeLimit(const tFileSizeLimit &) = delete;
  tFileSizeLimit &operator=(const tFileSizeLimit &) = delete;

private:
  rlimit priv_Old{};
  void (*priv_OldHandler)(int) = nullptr;
};

TEST(PlatformFiles, CommitPutsTheFileInPlaceAndOnlyThen) {
  struct tCase {
    const char *Name;
    bool Existing; // the target holds "old" before
    bool Stream;   // written through Stream() instead of Write
  };
  const tCase cases[] = {{"new file, Write", false, false},
                         {"new file, Stream", false, true},
                         {"replaced file, Write", true, false},
                         {"replaced file, Stream", true, true}};
  for (const tCase &c : cases) {
    SCOPED_TRACE(c.Name);
    tTempDir dir;
    const std::string target = dir.Path() + "/out.txt";
    if (c.Existing) dir.File("out.txt", "old");
    const std::string big(200000, 'b'); // more than the stream's buffer
    tAtomicOutputFile file(target);
    ASSERT_TRUE(file.Created()) << file.Error();
    if (c.Stream) {
      file.Stream() << "new " << 42 << '\n' << big;
    } else {
      ASSERT_TRUE(file.Write("new 42\n", 7));
      ASSERT_TRUE(file.Write(big.data(), big.size()));
    }
    // Until the commit the target is as it was, and the data is in a hidden file beside it.
    EXPECT_EQ(Content(target), c.Existing ? "old" : "");
    EXPECT_EQ(fs::exists(target), c.Existing);
    const std::string temp = file.TemporaryName();
    EXPECT_EQ(temp.rfind(dir.Path() + "/.out.txt.", 0), 0u) << temp;
    EXPECT_TRUE(fs::exists(temp));
    ASSERT_TRUE(file.Commit()) << file.Error();
    EXPECT_EQ(Content(target), "new 42\n" + big);
    EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"out.txt"});
  }
}

TEST(PlatformFiles, WithoutCommitTheTemporaryFileIsRemoved) {
  tTempDir dir;
  dir.File("kept.txt", "old");
  {
    tAtomicOutputFile file(dir.Path() + "/kept.txt");
    ASSERT_TRUE(file.Created());
    file.Stream() << "never seen";
    EXPECT_EQ(Names(dir.Path()).size(), 2u);
  }
  {
    tAtomicOutputFile file(dir.Path() + "/new.txt");
    file.Write("x", 1);
  }
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"kept.txt"});
  EXPECT_EQ(Content(dir.Path() + "/kept.txt"), "old");
}

// A write cut short (here by the file size limit, as a full disk would) sticks: Commit fails with
// the target and the system's error named, the old file stays and the temporary file goes.
TEST(PlatformFiles, AWriteErrorFailsTheCommit) {
  struct tCase {
    const char *Name;
    bool Stream;
  };
  for (const tCase &c : {tCase{"Write", false}, tCase{"Stream", true}}) {
    SCOPED_TRACE(c.Name);
    tTempDir dir;
    const std::string target = dir.Path() + "/page.html";
    dir.File("page.html", "old page");
    tAtomicOutputFile file(target);
    ASSERT_TRUE(file.Created());
    const std::string data(100000, 'd');
    {
      tFileSizeLimit limit(4096);
      if (c.Stream) {
        file.Stream() << data;
      } else {
        EXPECT_FALSE(file.Write(data.data(), data.size()));
        EXPECT_FALSE(file.Write("more", 4)); // the error sticks
      }
      EXPECT_FALSE(file.Commit());
    }
    EXPECT_EQ(file.Error(), "Cannot write file \"" + target + "\": File too large");
    EXPECT_EQ(Content(target), "old page");
    EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"page.html"});
  }
}

TEST(PlatformFiles, CreationErrorsNameTheTarget) {
  tTempDir dir;
  dir.Dir("sub");
  struct tCase {
    std::string Target, Error;
  };
  const tCase cases[] = {
      {dir.Path() + "/missing/out.csv", "No such file or directory"},
      {dir.Path() + "/sub", "Is a directory"},
      {dir.Path() + "/sub/", "Is a directory"},
  };
  for (const tCase &c : cases) {
    SCOPED_TRACE(c.Target);
    tAtomicOutputFile file(c.Target);
    EXPECT_FALSE(file.Created());
    EXPECT_FALSE(file.Write("x", 1));
    EXPECT_FALSE(file.Commit());
    EXPECT_EQ(file.Error(), "Cannot create file \"" + c.Target + "\": " + c.Error);
  }
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"sub"});
  EXPECT_TRUE(Names(dir.Path() + "/sub").empty());
}

TEST(PlatformFiles, NewFilesHaveTheModeOfAnyNewFile) {
  tTempDir dir;
  const mode_t old = umask(027);
  {
    tAtomicOutputFile file(dir.Path() + "/out");
    file.Write("x", 1);
    EXPECT_TRUE(file.Commit());
  }
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat((dir.Path() + "/out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A symbolic link planted where a new file is made is never followed, whatever it points to; and
// the temporary names differ from one file to the next, so none can be planted in advance.
TEST(PlatformFiles, NewFilesAreNeverMadeThroughALinkAndHaveUnpredictableNames) {
  tTempDir dir;
  const std::string victim = dir.File("victim", "precious");
  const std::string planted = dir.Path() + "/planted";
  ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
  const std::string dangling = dir.Path() + "/dangling";
  ASSERT_EQ(symlink((dir.Path() + "/nowhere").c_str(), dangling.c_str()), 0);
  for (const std::string &name : {planted, dangling, victim}) {
    SCOPED_TRACE(name);
    errno = 0;
    EXPECT_EQ(CreateNewFile(name), -1);
    EXPECT_EQ(errno, EEXIST);
  }
  EXPECT_EQ(Content(victim), "precious");
  EXPECT_FALSE(fs::exists(dir.Path() + "/nowhere"));

  tAtomicOutputFile a(dir.Path() + "/out"), b(dir.Path() + "/out");
  ASSERT_TRUE(a.Created() && b.Created());
  EXPECT_NE(a.TemporaryName(), b.TemporaryName());
  const int fd = CreateNewFile(dir.Path() + "/fresh");
  ASSERT_GE(fd, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  close(fd);
}

// Without Replace, a target that appeared meanwhile is not replaced.
TEST(PlatformFiles, CommitWithoutReplaceKeepsAFileThatAppeared) {
  tTempDir dir;
  const std::string target = dir.Path() + "/out";
  tAtomicOutputFile file(target, false);
  file.Write("new", 3);
  dir.File("out", "appeared");
  EXPECT_FALSE(file.Commit());
  EXPECT_EQ(file.Error(), "Cannot write file \"" + target + "\": File exists");
  EXPECT_EQ(Content(target), "appeared");
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"out"});
}

// Through a symbolic link the file it points to is replaced and the link kept.
TEST(PlatformFiles, ALinkedTargetReplacesTheFileItLinksTo) {
  tTempDir dir;
  dir.Dir("real");
  dir.File("real/page.html", "old");
  ASSERT_EQ(symlink("real/page.html", (dir.Path() + "/link.html").c_str()), 0);
  tAtomicOutputFile file(dir.Path() + "/link.html");
  file.Write("new", 3);
  ASSERT_TRUE(file.Commit()) << file.Error();
  EXPECT_TRUE(fs::is_symlink(dir.Path() + "/link.html"));
  EXPECT_EQ(Content(dir.Path() + "/real/page.html"), "new");
  EXPECT_EQ(Names(dir.Path() + "/real"), std::vector<std::string>{"page.html"});
}

TEST(PlatformFiles, SameFileWhateverTheSpelling) {
  tTempDir dir;
  dir.Dir("sub");
  const std::string a = dir.File("a.pcap", "a");
  dir.File("b.pcap", "b");
  ASSERT_EQ(link(a.c_str(), (dir.Path() + "/hard.pcap").c_str()), 0);
  ASSERT_EQ(symlink("a.pcap", (dir.Path() + "/soft.pcap").c_str()), 0);
  ASSERT_EQ(symlink("new.html", (dir.Path() + "/dangling.html").c_str()), 0);
  tCurrentDirGuard cd(dir.Path());
  struct tCase {
    std::string A, B;
    bool Same;
  };
  const tCase cases[] = {
      {"a.pcap", a, true},
      {"a.pcap", "./a.pcap", true},
      {"a.pcap", "sub/../a.pcap", true},
      {"a.pcap", "hard.pcap", true},
      {"a.pcap", "soft.pcap", true},
      {"a.pcap", "b.pcap", false},
      // Names not there yet: the same name in the same folder.
      {"new.html", "./new.html", true},
      {"new.html", "sub/../new.html", true},
      {"new.html", "dangling.html", true}, // writing through the link creates new.html
      {"new.html", "sub/new.html", false},
      {"new.html", "other.html", false},
      {"missing/x", "missing/x", false}, // no folder: nothing to compare
  };
  for (const tCase &c : cases) {
    SCOPED_TRACE(c.A + " " + c.B);
    EXPECT_EQ(SameFile(c.A, c.B), c.Same);
    EXPECT_EQ(SameFile(c.B, c.A), c.Same);
  }
}

TEST(PlatformFiles, TargetsThatMayNotBeWrittenAreFoundWithoutOpeningThem) {
  tTempDir dir;
  dir.Dir("folder");
  dir.File("file", "x");
  ASSERT_EQ(mkfifo((dir.Path() + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("file", (dir.Path() + "/link-file").c_str()), 0);
  ASSERT_EQ(symlink("fifo", (dir.Path() + "/link-fifo").c_str()), 0);
  ASSERT_EQ(symlink("folder", (dir.Path() + "/link-folder").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (dir.Path() + "/link-dangling").c_str()), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketName = dir.Path() + "/socket";
  bool haveSocket = socketName.size() < sizeof(address.sun_path);
  if (haveSocket) {
    std::strcpy(address.sun_path, socketName.c_str());
    haveSocket = bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
  }
  using enum tTargetCheck;
  struct tCase {
    std::string Name;
    tTargetCheck Plain, Forced;
  };
  std::vector<tCase> cases = {
      {"new", Writable, Writable},           {"file", Exists, Writable},
      {"folder", Folder, Folder},            {"fifo", NamedPipe, NamedPipe},
      {"link-file", SymbolicLink, Writable}, {"link-fifo", SymbolicLink, NamedPipe},
      {"link-folder", SymbolicLink, Folder}, {"link-dangling", SymbolicLink, Writable},
  };
  cases.push_back({"/dev/null", Device, Device});
  if (haveSocket) cases.push_back({"socket", Socket, Socket});
  for (const tCase &c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string name = c.Name.front() == '/' ? c.Name : dir.Path() + "/" + c.Name;
    EXPECT_EQ(CheckOutputTarget(name, false), c.Plain);
    EXPECT_EQ(CheckOutputTarget(name, true), c.Forced);
  }
  close(sock);
}

} // namespace

// Temporary files that no live writer holds are removed, for the targets asked about only; a
// link, a folder or a name of another shape is never touched.
TEST(PlatformFiles, AbandonedTemporaryFilesAreRemovedAndOnlyThose) {
  tTempDir T;
  const std::string dir = T.Path();
  const auto make = [&](const std::string &Target, bool Keep, int &Fd) {
    std::string name;
    Fd = CreateTemporaryFileBeside(dir + "/" + Target, name);
    EXPECT_GE(Fd, 0);
    if (!Keep) ::close(Fd);
    return name;
  };
  int fd = -1, live = -1;
  const std::string dead = make("a.csv", false, fd), held = make("a.csv", true, live), other = make("b.csv", false, fd);
  std::ofstream(dir + "/victim") << "mine";
  std::filesystem::create_symlink(dir + "/victim", dir + "/.a.csv.ABCDEFGHIJKL.tmp");
  std::filesystem::create_directory(dir + "/.a.csv.abcdefghijkl.tmp");
  std::ofstream(dir + "/.a.csv.short.tmp") << "not a temporary name";
  std::ofstream(dir + "/a.csv") << "the target";

  EXPECT_EQ(RemoveAbandonedTemporaryFiles(dir, [](std::string_view Target) { return Target == "a.csv"; }), 1u);
  EXPECT_FALSE(std::filesystem::exists(dead));
  for (const std::string &kept : {held, other, dir + "/.a.csv.abcdefghijkl.tmp", dir + "/.a.csv.short.tmp",
                                  dir + "/a.csv", dir + "/victim"})
    EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
  EXPECT_TRUE(std::filesystem::is_symlink(dir + "/.a.csv.ABCDEFGHIJKL.tmp"));
  ::close(live); // its writer is gone: now it may go
  EXPECT_EQ(RemoveAbandonedTemporaryFiles(dir, [](std::string_view Target) { return Target == "a.csv"; }), 1u);
  EXPECT_FALSE(std::filesystem::exists(held));
  EXPECT_EQ(RemoveAbandonedTemporaryFiles(dir + "/absent", [](std::string_view) { return true; }), 0u);
}
