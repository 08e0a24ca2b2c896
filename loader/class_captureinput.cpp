/*
 * Turns a capture input (a named file, standard input, or bytes in memory) into a mapped
 * tFileMapping, decompressing gzip or zstd data into an unlinked temporary file first. The
 * decompressors pull compressed bytes through a tReader callback and push output through
 * tSpoolWriter, which enforces the size limit and the free-space reserve; DecompressWith joins the
 * two and builds the error text from how far the output got. Standard input can be read only once,
 * so while any tStandardInputCopies with Keep lives, each opening of it stores a duplicated
 * descriptor in gKept under gKeptMutex. After Replay, later openings get those inputs back in
 * order.
 */
#include "loader/class_captureinput.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>
#include <zstd.h>

namespace {

constexpr std::size_t kInChunk = 1 << 20;   // compressed bytes read at a time
constexpr std::size_t kOutChunk = 1 << 18;  // decompressed bytes written at a time
constexpr std::int64_t kMinimumLimit = std::int64_t{1} << 30;
constexpr std::int64_t kRatioLimit = 200;
// Free space is checked once per 64 MiB written, so writing stops while at least the 512 MiB
// reserve plus the 64 MiB that may be written before the next check is still free.
constexpr std::int64_t kFreeSpaceReserve = std::int64_t{512} << 20;
constexpr std::int64_t kFreeSpaceCheckEvery = std::int64_t{64} << 20;

// Puts a comma before each group of three digits counted from the right: 1234567 has 7 digits, so
// commas go before indexes 1 and 4, giving "1,234,567".
std::string Grouped(std::int64_t v) {
  std::string digits = std::to_string(v < 0 ? -v : v), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return v < 0 ? "-" + out : out;
}

std::string TempDirectory() {
  // An empty TMPDIR counts as unset.
  const char *dir = std::getenv("TMPDIR");
  return dir && *dir ? std::string(dir) : std::string("/tmp");
}

// An unlinked temporary file opened for reading and writing; -1 with Error set when none can be
// made.
int CreateUnlinkedTempFile(std::string &Error) {
  const std::string dir = TempDirectory();
  int fd = -1;
#ifdef O_TMPFILE
  // O_TMPFILE makes a file with no name at all; where it is unavailable or fails, mkostemp makes a
  // named file that is unlinked at once, so in both cases the file disappears when its last
  // descriptor closes.
  fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
#endif
  std::string name = dir + "/segscope-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    Error = "cannot create a temporary file in \"" + dir + "\": " + std::strerror(errno);
    return -1;
  }
  ::unlink(name.c_str());
  return fd;
}

// Writes the output into the temporary file, keeping to the size limit and the free space.
class tSpoolWriter {
public:
  tSpoolWriter(int Fd, std::int64_t Limit) : priv_fd(Fd), priv_limit(Limit) {}

  std::int64_t Written() const { return priv_written; }
  // The output could not all be kept (the limit, the free space or a failed write), as opposed to
  // damaged input.
  bool Stopped() const { return priv_stopped; }

  // False with Error set when the bytes cannot all be written.
  bool write(const std::uint8_t *Data, std::size_t Count, std::string &Error) {
    if (Count == 0) return true;
    // Past the limit, only the bytes that fit are written, so the output ends exactly at the
    // limit. With a limit of 1,000 and 900 written, a write of 300 keeps 100 bytes, then reports
    // the stop.
    if (priv_limit >= 0 && priv_written + static_cast<std::int64_t>(Count) > priv_limit) {
      // Keep what fits, then stop.
      const auto fits = static_cast<std::size_t>(priv_limit - priv_written);
      if (fits > 0 && !writeAll(Data, fits, Error)) return false;
      priv_stopped = true;
      Error = "decompressed size exceeds the limit of " + Grouped(priv_limit) +
              " bytes (a decompression bomb? SEGSCOPE_DECOMPRESS_LIMIT sets another limit)";
      return false;
    }
    // priv_nextSpaceCheck starts at 0, so the first write is checked. If fstatvfs fails, the write
    // goes ahead unchecked.
    if (priv_written >= priv_nextSpaceCheck) {
      priv_nextSpaceCheck = priv_written + kFreeSpaceCheckEvery;
      struct statvfs vfs {};
      if (::fstatvfs(priv_fd, &vfs) == 0) {
        const auto free = static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
        if (free < kFreeSpaceReserve + kFreeSpaceCheckEvery) {
          priv_stopped = true;
          Error = "not enough free space in the temporary directory \"" + TempDirectory() + "\" (" +
                  Grouped(free) + " bytes free; set TMPDIR to a larger file system)";
          return false;
        }
      }
    }
    return writeAll(Data, Count, Error);
  }

private:
  bool writeAll(const std::uint8_t *Data, std::size_t Count, std::string &Error) {
    std::size_t done = 0;
    while (done < Count) {
      const ssize_t n = ::write(priv_fd, Data + done, Count - done);
      // Interrupted writes are retried; a write of 0 bytes is reported as ENOSPC, since errno says
      // nothing then.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        priv_stopped = true;
        Error = std::string("cannot write the temporary file: ") + std::strerror(n < 0 ? errno : ENOSPC);
        return false;
      }
      done += static_cast<std::size_t>(n);
      priv_written += n;
    }
    return true;
  }

  int priv_fd;
  std::int64_t priv_limit; // -1: none
  std::int64_t priv_written = 0;
  std::int64_t priv_nextSpaceCheck = 0;
  bool priv_stopped = false;
};

// Reads compressed bytes: up to Count bytes at Offset into Dest, how many were read.
using tReader = std::function<std::size_t(std::int64_t Offset, std::uint8_t *Dest, std::size_t Count)>;

// Gzip members, one after another (as concatenated .gz files are). Returns an error text, empty
// on success.
std::string InflateGzip(const tReader &Read, std::int64_t Size, tSpoolWriter &Out) {
  z_stream zs{};
  // Window bits 15 plus 16 make zlib expect and check a gzip header and trailer around the deflate
  // data.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return "cannot initialise zlib";
  std::vector<std::uint8_t> in(kInChunk), out(kOutChunk);
  std::int64_t offset = 0;
  std::string error;
  bool inMember = true; // a member has begun and not ended
  for (;;) {
    // New input is read only once the previous chunk is fully consumed, because zs.next_in still
    // points into in.
    if (zs.avail_in == 0 && offset < Size) {
      const std::size_t got = Read(offset, in.data(), in.size());
      if (got == 0) {
        error = "cannot read the compressed data";
        break;
      }
      offset += static_cast<std::int64_t>(got);
      zs.next_in = in.data();
      zs.avail_in = static_cast<uInt>(got);
    }
    // Between members, the input must end, hold only zeros, or start another member.
    if (!inMember) {
      if (zs.avail_in == 0) break; // the end of the input after a complete member
      // What follows a member must be another member; zeros (block padding) end the data.
      if (zs.next_in[0] == 0) {
        // Zero padding ends the data only if everything left in the file is zero: the rest is read
        // chunk by chunk, and one nonzero byte makes it an error.
        bool zeros = std::all_of(zs.next_in, zs.next_in + zs.avail_in, [](std::uint8_t b) { return b == 0; });
        std::int64_t at = offset;
        while (zeros && at < Size) {
          const std::size_t got = Read(at, in.data(), in.size());
          if (got == 0) break;
          zeros = std::all_of(in.data(), in.data() + got, [](std::uint8_t b) { return b == 0; });
          at += static_cast<std::int64_t>(got);
        }
        if (zeros) break;
        error = "data after the end of the compressed stream is not gzip data";
        break;
      }
      if (zs.next_in[0] != 0x1F) {
        error = "data after the end of the compressed stream is not gzip data";
        break;
      }
      // 0x1F is the first gzip magic byte; inflateReset starts the next member with the same
      // settings.
      inflateReset(&zs);
      inMember = true;
    }
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t produced = out.size() - zs.avail_out;
    // The output is written before rc is examined, so whatever came out before a damaged spot is
    // kept.
    if (!Out.write(out.data(), produced, error)) break;
    if (rc == Z_STREAM_END) {
      inMember = false;
      continue;
    }
    if (rc == Z_OK || rc == Z_BUF_ERROR) {
      // No output with all input consumed means the member stopped before its end.
      if (produced == 0 && zs.avail_in == 0 && offset >= Size) {
        error = "the compressed data ends early (truncated file)";
        break;
      }
      // Z_BUF_ERROR with input left and no output means zlib is stuck; this stops the loop from
      // spinning forever.
      if (produced == 0 && rc == Z_BUF_ERROR && zs.avail_in > 0) {
        error = "zlib makes no progress";
        break;
      }
      continue;
    }
    // Any other code, such as a data error, ends the loop; zlib's own message is preferred when it
    // gives one.
    if (rc != Z_OK) {
      error = zs.msg ? std::string(zs.msg) : "zlib error " + std::to_string(rc);
      break;
    }
  }
  inflateEnd(&zs);
  return error;
}

std::string DecompressZstd(const tReader &Read, std::int64_t Size, tSpoolWriter &Out) {
  ZSTD_DCtx *dctx = ZSTD_createDCtx();
  if (!dctx) return "cannot initialise zstd";
  std::vector<std::uint8_t> in(kInChunk), out(kOutChunk);
  std::int64_t offset = 0;
  std::string error;
  // A nonzero result from ZSTD_decompressStream means a frame is unfinished or the decoder still
  // holds output.
  std::size_t lastResult = 0; // 0: the last frame is complete
  ZSTD_inBuffer ib{in.data(), 0, 0};
  for (;;) {
    if (ib.pos == ib.size) {
      if (offset >= Size) break;
      const std::size_t got = Read(offset, in.data(), in.size());
      if (got == 0) {
        error = "cannot read the compressed data";
        break;
      }
      offset += static_cast<std::int64_t>(got);
      ib = ZSTD_inBuffer{in.data(), got, 0};
    }
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    lastResult = ZSTD_decompressStream(dctx, &ob, &ib);
    // What the call produced is kept even when it ends in an error.
    if (!Out.write(out.data(), ob.pos, error)) break;
    if (ZSTD_isError(lastResult)) {
      error = ZSTD_getErrorName(lastResult);
      break;
    }
  }
  // Flush what the decoder still holds once the input is used up.
  while (error.empty() && lastResult != 0) {
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    ZSTD_inBuffer none{nullptr, 0, 0};
    lastResult = ZSTD_decompressStream(dctx, &ob, &none);
    if (!Out.write(out.data(), ob.pos, error)) break;
    if (ZSTD_isError(lastResult)) {
      error = ZSTD_getErrorName(lastResult);
      break;
    }
    if (ob.pos == 0) {
      if (lastResult != 0) error = "the compressed data ends early (truncated file)";
      break;
    }
  }
  ZSTD_freeDCtx(dctx);
  return error;
}

// Keep, when not null, receives a descriptor of its own of the decompressed file (-1 without one).
tCaptureInput DecompressWith(const tReader &Read, std::int64_t Size, tCompression Kind, std::int64_t Limit,
                             double LastWrite, int *Keep = nullptr) {
  tCaptureInput result;
  result.Compression = Kind;
  const int fd = CreateUnlinkedTempFile(result.Error);
  // Without a temporary file, the result carries only Compression and Error.
  if (fd < 0) return result;
  tSpoolWriter out(fd, Limit);
  std::string error = Kind == czGzip ? InflateGzip(Read, Size, out) : DecompressZstd(Read, Size, out);
  // The prefix tells a stop by the limit, space or a write failure apart from damaged data, e.g.
  // "gzip data damaged after 1,048,576 decompressed bytes: ...".
  if (!error.empty())
    result.Error = std::string(CompressionName(Kind)) +
                   (out.Stopped() ? " decompression stopped after " : " data damaged after ") +
                   Grouped(out.Written()) + " decompressed bytes: " + error;
  // The extra descriptor is duplicated before fd is handed to the mapping.
  if (Keep != nullptr) *Keep = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  auto file = std::make_shared<tFileMapping>();
  // File is set even when Error is not empty, so the output before an error stays readable.
  if (file->adopt(fd, LastWrite)) result.File = std::move(file);
  return result;
}

// SpoolDescriptor; Keep, when not null, receives a descriptor of its own of the file the bytes
// are read from (-1 without one).
tCaptureInput Spool(int Fd, int *Keep) {
  tCaptureInput result;
  struct stat st {};
  if (::fstat(Fd, &st) != 0) {
    result.Error = std::string("cannot read standard input: ") + std::strerror(errno);
    return result;
  }
  // A regular file is mapped as it is, with no copy; a duplicate descriptor leaves the caller's Fd
  // untouched.
  if (S_ISREG(st.st_mode)) {
    // Redirected from a file: read it in place (from its start, wherever the position stands).
    const int copy = ::fcntl(Fd, F_DUPFD_CLOEXEC, 0);
    if (Keep != nullptr && copy >= 0) *Keep = ::fcntl(copy, F_DUPFD_CLOEXEC, 0);
    auto file = std::make_shared<tFileMapping>();
    if (copy >= 0 && file->adopt(copy)) {
      result.File = std::move(file);
    } else {
      result.Error = std::string("cannot read standard input: ") + std::strerror(errno);
      // On failure, the descriptor already given to Keep is closed and reset to -1, so the caller
      // gets nothing to leak.
      if (Keep != nullptr && *Keep >= 0) {
        ::close(*Keep);
        *Keep = -1;
      }
    }
    return result;
  }
  const int fd = CreateUnlinkedTempFile(result.Error);
  if (fd < 0) return result;
  // Pipes and terminals are spooled with no limit (-1); only the free-space check can stop them.
  tSpoolWriter out(fd, -1);
  std::vector<std::uint8_t> buffer(kInChunk);
  for (;;) {
    const ssize_t n = ::read(Fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.Error = std::string("cannot read standard input: ") + std::strerror(errno);
      break;
    }
    if (n == 0) break;
    if (!out.write(buffer.data(), static_cast<std::size_t>(n), result.Error)) break;
  }
  if (Keep != nullptr) *Keep = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  auto file = std::make_shared<tFileMapping>();
  if (file->adopt(fd)) result.File = std::move(file);
  return result;
}

tCaptureInput DecompressKeeping(const tFileMapping &Source, tCompression Kind, std::int64_t Limit, int *Keep) {
  const tReader read = [&Source](std::int64_t Offset, std::uint8_t *Dest, std::size_t Count) {
    return Source.readAt(Offset, Dest, Count);
  };
  return DecompressWith(read, Source.size(), Kind, Limit, Source.lastWriteTime(), Keep);
}

// The capture input as decompressed when it is compressed; Keep as for Spool (the descriptor is
// of the decompressed file then).
tCaptureInput Decompressed(tCaptureInput Input, int *Keep) {
  if (!Input.File || !Input.Error.empty()) return Input;
  std::uint8_t head[4] = {};
  // readHead returns how many bytes it read, so a file shorter than 4 bytes gets a view of only
  // those bytes.
  const tCompression kind = DetectCompression(tByteView(head, Input.File->readHead(head, sizeof head)));
  if (kind == czNone) return Input;
  int decompressed = -1;
  tCaptureInput out =
      DecompressKeeping(*Input.File, kind, DecompressionLimit(Input.File->size()), Keep ? &decompressed : nullptr);
  // For compressed input, the descriptor of the raw spooled input is closed and replaced by one of
  // the decompressed file. For plain input, Keep stays as Spool set it.
  if (Keep != nullptr) {
    if (*Keep >= 0) ::close(*Keep);
    *Keep = decompressed;
  }
  return out;
}

// What the openings of standard input gave while a tStandardInputCopies lives.
struct tKeptInput {
  int Fd = -1; // a descriptor of its own of the file read; -1 when there was none
  double LastWrite = 0.0;
  tCompression Compression = czNone;
  std::string Error;

  // The same input again, as a mapping of its own.
  tCaptureInput Open() const {
    tCaptureInput input;
    input.Compression = Compression;
    input.Error = Error;
    // Each opening gets its own duplicate, so closing its mapping leaves the kept descriptor
    // usable for later replays.
    const int fd = Fd >= 0 ? ::fcntl(Fd, F_DUPFD_CLOEXEC, 0) : -1;
    auto file = std::make_shared<tFileMapping>();
    if (fd >= 0 && file->adopt(fd, LastWrite)) input.File = std::move(file);
    return input;
  }
};

struct tKeptInputs {
  int Holders = 0;      // tStandardInputCopies alive
  bool Replaying = false;
  std::size_t Next = 0; // the next to hand out while replaying
  std::vector<tKeptInput> Inputs;

  void Release() {
    for (const tKeptInput &k : Inputs)
      if (k.Fd >= 0) ::close(k.Fd);
    Inputs.clear();
    Replaying = false;
    Next = 0;
  }
};

std::mutex gKeptMutex;
tKeptInputs gKept;

tCaptureInput OpenStandardInput() {
  const std::lock_guard lock(gKeptMutex);
  // While replaying, kept inputs are handed out in the order they were first opened. Once they run
  // out, standard input is read again and nothing more is kept.
  if (gKept.Replaying && gKept.Next < gKept.Inputs.size()) return gKept.Inputs[gKept.Next++].Open();
  const bool keep = gKept.Holders > 0 && !gKept.Replaying;
  int fd = -1;
  tCaptureInput input = Decompressed(Spool(STDIN_FILENO, keep ? &fd : nullptr), keep ? &fd : nullptr);
  if (keep)
    gKept.Inputs.push_back(
        tKeptInput{fd, input.File ? input.File->lastWriteTime() : 0.0, input.Compression, input.Error});
  return input;
}

std::int64_t ParseLimit(const char *Text) {
  char *end = nullptr;
  errno = 0;
  // "512M" gives 512 << 20 and "2g" gives 2 << 30. "5MB" and "5x" give -1, and so does text with
  // no leading digits. A value too large for the shift saturates to INT64_MAX.
  const unsigned long long v = std::strtoull(Text, &end, 10);
  if (errno != 0 || end == Text) return -1;
  std::int64_t shift = 0;
  switch (*end) {
  case '\0': break;
  case 'k': case 'K': shift = 10; break;
  case 'm': case 'M': shift = 20; break;
  case 'g': case 'G': shift = 30; break;
  case 't': case 'T': shift = 40; break;
  default: return -1;
  }
  if (shift && end[1] != '\0') return -1;
  if (v > (static_cast<unsigned long long>(INT64_MAX) >> shift)) return INT64_MAX;
  return static_cast<std::int64_t>(v) << shift;
}

} // namespace

tCompression DetectCompression(tByteView Head) {
  // Gzip is 1F 8B followed by method 08 (deflate). For zstd, 0xFD2FB528 is the frame magic, and
  // the mask admits the skippable-frame magics 0x184D2A50 to 0x184D2A5F.
  if (Head.has(0, 3) && Head.u8(0) == 0x1F && Head.u8(1) == 0x8B && Head.u8(2) == 0x08) return czGzip;
  if (Head.has(0, 4)) {
    const std::uint32_t magic = Head.u32le(0);
    if (magic == 0xFD2FB528u || (magic & 0xFFFFFFF0u) == 0x184D2A50u) return czZstd;
  }
  return czNone;
}

const char *CompressionName(tCompression Kind) {
  switch (Kind) {
  case czGzip: return "gzip";
  case czZstd: return "zstd";
  default: return "";
  }
}

// A valid SEGSCOPE_DECOMPRESS_LIMIT wins; invalid text falls back to the ratio rule. For example,
// 20 MiB compressed allows 4000 MiB, and anything under about 5 MiB gets the 1 GiB floor.
std::int64_t DecompressionLimit(std::int64_t CompressedSize) {
  if (const char *env = std::getenv("SEGSCOPE_DECOMPRESS_LIMIT"); env && *env) {
    const std::int64_t v = ParseLimit(env);
    if (v >= 0) return v;
  }
  // This guards the multiplication by 200 against overflow.
  if (CompressedSize > INT64_MAX / kRatioLimit) return INT64_MAX;
  return std::max(kMinimumLimit, CompressedSize * kRatioLimit);
}

tCaptureInput SpoolDescriptor(int Fd) { return Spool(Fd, nullptr); }

tCaptureInput Decompress(const tFileMapping &Source, tCompression Kind, std::int64_t Limit) {
  return DecompressKeeping(Source, Kind, Limit, nullptr);
}

tCaptureInput DecompressMemory(tByteView Source, tCompression Kind, std::int64_t Limit) {
  const tReader read = [Source](std::int64_t Offset, std::uint8_t *Dest, std::size_t Count) -> std::size_t {
    // Reads are clamped to the bytes remaining in the view; memcpy runs only when at least one
    // byte is left.
    const std::size_t n = std::min<std::size_t>(Count, Source.remaining(Offset));
    if (n > 0) std::memcpy(Dest, Source.data() + Offset, n);
    return n;
  };
  return DecompressWith(read, static_cast<std::int64_t>(Source.size()), Kind, Limit, 0.0);
}

tCaptureInput OpenCaptureInput(const std::string &Name) {
  if (Name == kStandardInputName) return OpenStandardInput();
  tCaptureInput input;
  auto file = std::make_shared<tFileMapping>();
  if (!file->open(Name)) {
    input.OpenError = file->openError();
    return input;
  }
  input.File = std::move(file);
  // Named files are decompressed too, but never kept for replay.
  return Decompressed(std::move(input), nullptr);
}

tStandardInputCopies::tStandardInputCopies(bool Keep) : priv_Keeps(Keep) {
  if (!priv_Keeps) return;
  const std::lock_guard lock(gKeptMutex);
  // Only holders created with Keep count, and any one of them makes openings of standard input
  // keep their descriptors.
  ++gKept.Holders;
}

tStandardInputCopies::~tStandardInputCopies() {
  if (!priv_Keeps) return;
  const std::lock_guard lock(gKeptMutex);
  // The last holder to go closes every kept descriptor and ends replaying.
  if (--gKept.Holders == 0) gKept.Release();
}

void tStandardInputCopies::Replay() {
  const std::lock_guard lock(gKeptMutex);
  // Without a live holder nothing was kept, so Replay does nothing.
  if (gKept.Holders == 0) return;
  gKept.Replaying = true;
  gKept.Next = 0;
}

std::size_t tStandardInputCopies::Kept() {
  const std::lock_guard lock(gKeptMutex);
  std::size_t n = 0;
  // Only inputs kept with a descriptor are counted; failed openings stay in the list with Fd -1.
  for (const tKeptInput &k : gKept.Inputs) n += k.Fd >= 0 ? 1 : 0;
  return n;
}
