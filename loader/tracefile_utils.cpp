#include "loader/tracefile_utils.h"

#include "loader/class_loader_pcap.h"
#include "loader/class_loader_pcapng.h"
#include "loader/platform_filemapping.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

tCaptureFileType DetectCaptureFileType(const std::string &FileName) {
  if (!PlatformFileExists(FileName)) return cfUnknown;
  const int fd = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return cfUnknown;
  std::uint8_t head[16] = {};
  std::size_t n = 0;
  while (n < sizeof head) {
    const ssize_t got = ::read(fd, head + n, sizeof head - n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    n += static_cast<std::size_t>(got);
  }
  ::close(fd);

  static const char kENCSignature[] = "TRSNIFF data    \x1A";
  if (std::memcmp(head, kENCSignature, n) == 0) return cfENC;
  static const std::uint8_t kCAPSignature[4] = {'X', 'C', 'P', 0};
  if (std::memcmp(head, kCAPSignature, n < 4 ? n : 4) == 0) return cfCAP;
  if (n < 4) return cfUnknown;
  const std::uint32_t magic = std::uint32_t{head[0]} | std::uint32_t{head[1]} << 8 |
                              std::uint32_t{head[2]} << 16 | std::uint32_t{head[3]} << 24;
  switch (magic) {
  case 0x0A0D0D0A: return cfPCAPng;
  case 0xA1B2C3D4:
  case 0xD4C3B2A1:
  case 0xA1B2CD34:
  case 0x34CDB2A1:
  case 0xA1B23C4D:
  case 0x4D3CB2A1: return cfPCAP;
  default: return cfUnknown;
  }
}

std::unique_ptr<tTraceLoader> CreateLoaderForFile(const std::string &FileName, std::int32_t FileIndex,
                                                  tCaptureFileType FileType) {
  if (FileType == cfUnknown) FileType = DetectCaptureFileType(FileName);
  switch (FileType) {
  case cfPCAP: return std::make_unique<tPCAPLoader>(FileName, FileIndex);
  case cfPCAPng: return std::make_unique<tPCAPNGLoader>(FileName, FileIndex);
  case cfCAP: // no loader for these formats yet
  case cfENC:
  default: return nullptr;
  }
}
