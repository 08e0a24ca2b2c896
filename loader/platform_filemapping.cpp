#include "loader/platform_filemapping.h"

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
  std::tm tmLocal{};
  const time_t secs = ts.tv_sec;
  if (localtime_r(&secs, &tmLocal) == nullptr) return 0.0;
  // Days from 1970-01-01 to the local calendar date (proleptic Gregorian calendar).
  std::int64_t y = std::int64_t{tmLocal.tm_year} + 1900;
  const unsigned m = static_cast<unsigned>(tmLocal.tm_mon + 1);
  const unsigned d = static_cast<unsigned>(tmLocal.tm_mday);
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = era * 146097 + static_cast<std::int64_t>(doe) - 719468;
  const double dayFraction =
      (tmLocal.tm_hour * 3600.0 + tmLocal.tm_min * 60.0 + tmLocal.tm_sec +
       static_cast<double>(ts.tv_nsec / 1'000'000) / 1000.0) /
      86400.0;
  return static_cast<double>(days) + 25569.0 + dayFraction;
}

} // namespace

bool PlatformFileExists(const std::string &name) {
  struct stat st {};
  return !name.empty() && ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

tFileMapping::~tFileMapping() { close(); }

bool tFileMapping::open(const std::string &name) {
  close();
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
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

bool tFileMapping::map() {
  unmap();
  if (priv_Fd < 0 || priv_Size <= 0) return false;
  if (static_cast<std::uint64_t>(priv_Size) > std::numeric_limits<std::size_t>::max()) return false;
  const auto length = static_cast<std::size_t>(priv_Size);
  void *p = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, priv_Fd, 0);
  if (p == MAP_FAILED) return false;
  (void)::madvise(p, length, MADV_SEQUENTIAL);
  priv_Data = static_cast<const std::uint8_t *>(p);
  priv_MappedLength = length;
  return true;
}

void tFileMapping::unmap() {
  if (priv_Data != nullptr) {
    ::munmap(const_cast<std::uint8_t *>(priv_Data), priv_MappedLength);
    priv_Data = nullptr;
    priv_MappedLength = 0;
  }
}

void tFileMapping::close() {
  unmap();
  if (priv_Fd >= 0) {
    ::close(priv_Fd);
    priv_Fd = -1;
  }
}
