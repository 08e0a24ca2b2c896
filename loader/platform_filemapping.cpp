/*
 * Holds one POSIX descriptor and, optionally, a read-only mmap of the whole file. open or adopt
 * sets the descriptor, the size and the local last-write time. readAt reads through pread without
 * moving the file offset, and map maps the size recorded at open time. releaseBefore gives back
 * pages already read, under a mutex, and remembers how far it has got. close undoes the mapping
 * before closing the descriptor, and the destructor calls close.
 */
#include "loader/platform_filemapping.h"

#include "base/base_structures.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Local calendar date-time (days since 1899-12-30) of a POSIX time, to the millisecond.
double LocalDateTimeOf(const struct timespec &ts) {
  // Shifts the UTC seconds by the zone offset in effect at that instant (tm_gmtoff, daylight
  // saving included), then adds the epoch's position on the day scale. For example, 0 s in a zone
  // one hour east of UTC gives kUnixDateDelta days plus 1/24.
  std::tm tmLocal{};
  const time_t secs = ts.tv_sec;
  if (localtime_r(&secs, &tmLocal) == nullptr) return 0.0;
  const std::int64_t localSecs = static_cast<std::int64_t>(ts.tv_sec) + tmLocal.tm_gmtoff;
  return DateTimeFromMilliSeconds(localSecs * 1000 + ts.tv_nsec / 1'000'000 +
                                  static_cast<std::int64_t>(kUnixDateDelta) * kMSecsPerDay);
}

} // namespace

bool PlatformFileExists(const std::string &name) {
  struct stat st {};
  // An empty name fails before any system call; stat follows symbolic links, so a link to a
  // regular file counts.
  return !name.empty() && ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

tFileMapping::~tFileMapping() { close(); }

bool tFileMapping::open(const std::string &name) {
  // Any previous file is closed and the error is cleared, so openError reflects only this call.
  close();
  priv_OpenError = 0;
  // O_NONBLOCK keeps a FIFO from stalling the open; it is refused below as not a regular file,
  // and the flag has no effect on reading or mapping a regular file.
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    priv_OpenError = errno;
    return false;
  }
  struct stat st {};
  // A descriptor that is not a regular file is closed here and openError stays 0, which is how
  // callers tell this case apart from a failed open.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
    ::close(fd);
    return false;
  }
  priv_Fd = fd;
  priv_Size = static_cast<std::int64_t>(st.st_size);
  priv_LastWrite = LocalDateTimeOf(st.st_mtim);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return true;
}

bool tFileMapping::adopt(int Fd, double LastWrite) {
  close();
  priv_OpenError = 0;
  struct stat st {};
  // Fd is closed on every failure except when it is negative, so ownership of the descriptor
  // passes to this object with the call.
  if (Fd < 0 || ::fstat(Fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
    if (Fd >= 0) ::close(Fd);
    return false;
  }
  priv_Fd = Fd;
  priv_Size = static_cast<std::int64_t>(st.st_size);
  // A LastWrite of 0.0 means none was given, so the file's own modification time is used.
  priv_LastWrite = LastWrite != 0.0 ? LastWrite : LocalDateTimeOf(st.st_mtim);
  (void)::posix_fadvise(Fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return true;
}

std::size_t tFileMapping::readAt(std::int64_t Offset, std::uint8_t *Dest, std::size_t Count) const {
  if (priv_Fd < 0 || Offset < 0) return 0;
  std::size_t n = 0;
  while (n < Count) {
    // Repeats until Count bytes are read: EINTR retries, while end of file (0) or any other error
    // stops with the bytes read so far.
    const ssize_t got = ::pread(priv_Fd, Dest + n, Count - n, static_cast<off_t>(Offset + static_cast<std::int64_t>(n)));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    n += static_cast<std::size_t>(got);
  }
  return n;
}

bool tFileMapping::map() {
  unmap();
  // An empty file cannot be mapped, because mmap rejects length 0, so size 0 fails here.
  if (priv_Fd < 0 || priv_Size <= 0) return false;
  // Where size_t is narrower than the file size, the file cannot be mapped whole and map fails.
  if (static_cast<std::uint64_t>(priv_Size) > std::numeric_limits<std::size_t>::max()) return false;
  const auto length = static_cast<std::size_t>(priv_Size);
  void *p = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, priv_Fd, 0);
  if (p == MAP_FAILED) return false;
  (void)::madvise(p, length, MADV_SEQUENTIAL);
  priv_Data = static_cast<const std::uint8_t *>(p);
  priv_MappedLength = length;
  return true;
}

void tFileMapping::releaseBefore(std::int64_t Offset) {
  if (priv_Data == nullptr || Offset <= 0) return;
  // The page size is read once; only whole pages before Offset are released, so with 4096-byte
  // pages an Offset of 10000 releases up to 8192.
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::size_t end = std::min(static_cast<std::size_t>(Offset), priv_MappedLength);
  end -= end % page;
  std::lock_guard lock(priv_ReleaseMutex);
  // The released length only grows, so an Offset at or below it does nothing; the mutex keeps two
  // threads from advising the same range or moving the mark backwards.
  if (end <= priv_ReleasedLength) return;
  // Read-only pages of a private file mapping are never copies, so dropping them loses nothing.
  (void)::madvise(const_cast<std::uint8_t *>(priv_Data) + priv_ReleasedLength, end - priv_ReleasedLength,
                  MADV_DONTNEED);
  priv_ReleasedLength = end;
}

void tFileMapping::unmap() {
  if (priv_Data != nullptr) {
    ::munmap(const_cast<std::uint8_t *>(priv_Data), priv_MappedLength);
    priv_Data = nullptr;
    priv_MappedLength = 0;
    // Reset so that a later mapping starts releasing from offset 0 again.
    priv_ReleasedLength = 0;
  }
}

void tFileMapping::close() {
  unmap();
  if (priv_Fd >= 0) {
    ::close(priv_Fd);
    priv_Fd = -1;
  }
}
