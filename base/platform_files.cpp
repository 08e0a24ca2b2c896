// Output files written under a temporary name and renamed into place, file identities and the
// check of an output's target, with the POSIX calls they need.
#include "base/platform_files.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <random>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kMostLinks = 40; // as the kernel follows at most
// The part of a target's name a temporary name keeps: with the dots, the random letters and
// ".tmp", it stays within the 255 bytes a name may have.
constexpr std::size_t kMostStem = 200;

std::string FolderOf(const std::string &Path) {
  const std::size_t slash = Path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : Path.substr(0, slash);
}

std::string LastName(const std::string &Path) {
  const std::size_t slash = Path.rfind('/');
  return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

// Random letters and digits for a temporary name, from the kernel's generator.
std::string RandomLetters(std::size_t Count) {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<unsigned char> bytes(Count);
  std::size_t got = 0;
  while (got < Count) {
    const ssize_t n = getrandom(bytes.data() + got, Count - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      std::random_device device; // no getrandom: the library's source of randomness
      for (; got < Count; ++got) bytes[got] = static_cast<unsigned char>(device());
    }
  }
  std::string text;
  for (unsigned char b : bytes) text += kLetters[b % (sizeof(kLetters) - 1)];
  return text;
}

// Renames From onto To; without Replace, fails with EEXIST when To exists (where the file system
// cannot rename so, by a hard link that fails on an existing name, then the removal of From).
int RenameOnto(const std::string &From, const std::string &To, bool Replace) {
  if (Replace) return std::rename(From.c_str(), To.c_str());
  if (renameat2(AT_FDCWD, From.c_str(), AT_FDCWD, To.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (link(From.c_str(), To.c_str()) != 0) return -1;
  unlink(From.c_str());
  return 0;
}

} // namespace

// The stream's buffer: whole blocks go to the file through Write.
class tAtomicOutputFile::tBuffer : public std::streambuf {
public:
  explicit tBuffer(tAtomicOutputFile &Owner) : priv_Owner(Owner), priv_Block(64 * 1024) {
    setp(priv_Block.data(), priv_Block.data() + priv_Block.size());
  }

protected:
  int_type overflow(int_type Ch) override {
    if (!Drain()) return traits_type::eof();
    if (traits_type::eq_int_type(Ch, traits_type::eof())) return traits_type::not_eof(Ch);
    *pptr() = traits_type::to_char_type(Ch);
    pbump(1);
    return Ch;
  }
  std::streamsize xsputn(const char *Text, std::streamsize Count) override {
    if (Count >= static_cast<std::streamsize>(priv_Block.size())) {
      if (!Drain() || !priv_Owner.Write(Text, static_cast<std::size_t>(Count))) return 0;
      return Count;
    }
    return std::streambuf::xsputn(Text, Count);
  }
  int sync() override { return Drain() ? 0 : -1; }

private:
  bool Drain() {
    const std::size_t held = static_cast<std::size_t>(pptr() - pbase());
    setp(priv_Block.data(), priv_Block.data() + priv_Block.size());
    return priv_Owner.Write(priv_Block.data(), held);
  }

  tAtomicOutputFile &priv_Owner;
  std::vector<char> priv_Block;
};

tAtomicOutputFile::tAtomicOutputFile(std::string Target, bool Replace)
    : priv_Target(std::move(Target)), priv_Replace(Replace) {
  priv_Final = FollowLinks(priv_Target);
  // A folder cannot be replaced by a file (and a name that ends in "/" can only be a folder).
  struct stat st {};
  if (priv_Final.empty() || priv_Final.back() == '/' || (stat(priv_Final.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
    Fail("Cannot create file", EISDIR);
    return;
  }
  // What an earlier writer of this target that was killed left behind goes first.
  const std::string target = LastName(priv_Final).substr(0, kMostStem);
  RemoveAbandonedTemporaryFiles(FolderOf(priv_Final), [&](std::string_view Name) { return Name == target; });
  priv_Fd = CreateTemporaryFileBeside(priv_Final, priv_TempName);
  if (priv_Fd < 0) Fail("Cannot create file", errno); // the folder's error: not there, no permission
}

tAtomicOutputFile::~tAtomicOutputFile() { Discard(); }

void tAtomicOutputFile::Fail(const char *What, int Errno) {
  if (priv_Error.empty()) priv_Error = std::string(What) + " \"" + priv_Target + "\": " + std::strerror(Errno);
}

void tAtomicOutputFile::Discard() noexcept {
  if (priv_Fd >= 0) close(priv_Fd);
  priv_Fd = -1;
  if (!priv_TempName.empty()) unlink(priv_TempName.c_str());
  priv_TempName.clear();
}

bool tAtomicOutputFile::Write(const void *Bytes, std::size_t Size) noexcept {
  if (!priv_Error.empty() || priv_Fd < 0) {
    if (priv_Error.empty()) Fail("Cannot write file", EBADF); // after Commit
    return false;
  }
  const char *at = static_cast<const char *>(Bytes);
  while (Size > 0) {
    const ssize_t n = write(priv_Fd, at, Size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Fail("Cannot write file", n < 0 ? errno : ENOSPC); // nothing written and no error: no room
      return false;
    }
    at += n;
    Size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::ostream &tAtomicOutputFile::Stream() {
  if (!priv_Stream) {
    priv_Buffer = std::make_unique<tBuffer>(*this);
    priv_Stream = std::make_unique<std::ostream>(priv_Buffer.get());
    if (!Good()) priv_Stream->setstate(std::ios::badbit);
  }
  return *priv_Stream;
}

bool tAtomicOutputFile::Commit() {
  if (priv_Stream && priv_Stream->flush().fail()) Fail("Cannot write file", EIO);
  if (priv_Error.empty() && priv_Fd < 0) Fail("Cannot write file", EBADF);
  // Data the file system has not placed yet can still fail (no room on a network file system,
  // an I/O error): the file is flushed and closed before it may replace anything.
  if (priv_Error.empty() && fsync(priv_Fd) != 0 && errno != EINVAL && errno != EROFS) Fail("Cannot write file", errno);
  if (priv_Fd >= 0) {
    const int fd = priv_Fd;
    priv_Fd = -1;
    if (close(fd) != 0 && errno != EINTR) Fail("Cannot write file", errno);
  }
  if (priv_Error.empty() && RenameOnto(priv_TempName, priv_Final, priv_Replace) != 0) Fail("Cannot write file", errno);
  if (!priv_Error.empty()) {
    Discard();
    return false;
  }
  priv_TempName.clear();
  priv_Committed = true;
  return true;
}

int CreateTemporaryFileBeside(const std::string &Target, std::string &TempName) noexcept {
  try {
    // The target's name is cut so that the temporary name stays within the longest name allowed.
    const std::string folder = FolderOf(Target);
    std::string stem(1, '.');
    stem.append(LastName(Target), 0, kMostStem).push_back('.');
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string name = folder + "/" + stem + RandomLetters(12) + ".tmp";
      const int fd = CreateNewFile(name);
      if (fd >= 0) {
        // Held until the descriptor is closed (or the process ends): the mark of a live writer.
        flock(fd, LOCK_EX | LOCK_NB);
        TempName = name;
        return fd;
      }
      if (errno != EEXIST) return -1;
    }
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
  }
  return -1;
}

std::size_t RemoveAbandonedTemporaryFiles(const std::string &Folder,
                                          const std::function<bool(std::string_view Target)> &Mine) noexcept {
  constexpr std::size_t kRandom = 12;
  constexpr std::string_view kEnd = ".tmp";
  std::size_t removed = 0;
  DIR *dir = opendir(Folder.c_str());
  if (dir == nullptr) return 0;
  try {
    while (const dirent *entry = readdir(dir)) {
      const std::string_view name = entry->d_name;
      // ".TARGET.<letters>.tmp"
      if (name.size() < 2 + 1 + kRandom + kEnd.size() || name.front() != '.' || !name.ends_with(kEnd)) continue;
      const std::string_view random = name.substr(name.size() - kEnd.size() - kRandom, kRandom);
      if (name[name.size() - kEnd.size() - kRandom - 1] != '.' ||
          !std::all_of(random.begin(), random.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
        continue;
      if (!Mine(name.substr(1, name.size() - kEnd.size() - kRandom - 2))) continue;
      const std::string path = Folder + "/" + std::string(name);
      const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat st {};
      // Only a regular file that no live writer holds.
      if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 && unlink(path.c_str()) == 0)
        ++removed;
      close(fd);
    }
  } catch (...) {
  }
  closedir(dir);
  return removed;
}

int CreateNewFile(const std::string &Name) noexcept {
  int fd = -1;
  do {
    fd = open(Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::string FollowLinks(const std::string &Path) {
  std::string name = Path;
  for (int i = 0; i < kMostLinks; ++i) {
    struct stat st {};
    if (lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return name;
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    const ssize_t n = readlink(name.c_str(), link.data(), link.size());
    if (n < 0 || static_cast<std::size_t>(n) >= link.size()) return name;
    link.resize(static_cast<std::size_t>(n));
    name = link.front() == '/' || name.find('/') == std::string::npos ? link : FolderOf(name) + "/" + link;
  }
  return name;
}

std::optional<tFileIdentity> FileIdentity(const std::string &Path) {
  struct stat st {};
  if (!Path.empty() && stat(Path.c_str(), &st) == 0) return tFileIdentity{true, st.st_dev, st.st_ino, {}};
  // Not there (or a dangling link): the name that would be created, in its folder.
  const std::string name = FollowLinks(Path);
  const std::string last = LastName(name);
  if (last.empty() || last == "." || last == ".." || stat(FolderOf(name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::nullopt;
  return tFileIdentity{false, st.st_dev, st.st_ino, last};
}

bool SameFile(const std::string &A, const std::string &B) {
  const std::optional<tFileIdentity> a = FileIdentity(A), b = FileIdentity(B);
  return a && b && *a == *b;
}

tTargetCheck CheckOutputTarget(const std::string &Target, bool Force) {
  struct stat st {};
  if (lstat(Target.c_str(), &st) != 0) return tTargetCheck::Writable; // not there: created (or its error named then)
  const bool link = S_ISLNK(st.st_mode);
  if (link && !Force) return tTargetCheck::SymbolicLink;
  if (link && stat(Target.c_str(), &st) != 0) return tTargetCheck::Writable; // a dangling link: its file is created
  if (S_ISDIR(st.st_mode)) return tTargetCheck::Folder;
  if (S_ISFIFO(st.st_mode)) return tTargetCheck::NamedPipe;
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return tTargetCheck::Device;
  if (S_ISSOCK(st.st_mode)) return tTargetCheck::Socket;
  return Force ? tTargetCheck::Writable : tTargetCheck::Exists;
}
