/*
 * Reads only the first 16 bytes of a file and names its format by signature tests in a fixed
 * order: ENC, then CAP, then snoop, then the leading 32-bit value read little-endian against the
 * pcapng and pcap magic numbers. CreateLoaderForFile maps the given or detected type to a loader,
 * which is built with the file name and index but not opened.
 */
#include "loader/tracefile_utils.h"

#include "loader/class_loader_cap.h"
#include "loader/class_loader_enc.h"
#include "loader/class_loader_pcap.h"
#include "loader/class_loader_pcapng.h"
#include "loader/class_loader_snoop.h"
#include "loader/platform_filemapping.h"

#include <cstring>

tCaptureFileType DetectCaptureFileType(const std::string &FileName) {
  tFileMapping file;
  // The local tFileMapping closes the file when the function returns; a file shorter than 16 bytes
  // yields a shorter view.
  if (!file.open(FileName)) return cfUnknown;
  std::uint8_t head[kCaptureFileHeadSize] = {};
  const std::size_t n = file.readHead(head, sizeof head);
  return DetectCaptureFileType(tByteView(head, n));
}

tCaptureFileType DetectCaptureFileType(tByteView Head) {
  const tByteView head = Head.first(kCaptureFileHeadSize);
  const std::size_t n = head.size();
  // An empty head compares equal to every signature's start: an empty file counts as ENC.
  static const char kENCSignature[] = "TRSNIFF data    \x1A";
  if (n == 0 || std::memcmp(head.data(), kENCSignature, n) == 0) return cfENC;
  static const std::uint8_t kCAPSignature[4] = {'X', 'C', 'P', 0};
  // A head of 1 to 3 bytes is compared only over its length, so a short prefix of the CAP
  // signature counts as CAP.
  if (std::memcmp(head.data(), kCAPSignature, n < 4 ? n : 4) == 0) return cfCAP;
  // A head shorter than 4 bytes that matched neither signature is unknown, since every magic
  // number below needs 4 bytes.
  if (n < 4) return cfUnknown;
  static const std::uint8_t kSnoopMagic[8] = {'s', 'n', 'o', 'o', 'p', 0, 0, 0};
  if (n >= 8 && std::memcmp(head.data(), kSnoopMagic, 8) == 0) return cfSnoop;
  // Each pcap magic number appears together with its byte-swapped form, so a single little-endian
  // read matches files written in either byte order.
  switch (head.u32le(0)) {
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
  // Detection opens the file itself; an unreadable or unrecognised file leads to the default
  // branch and a null result.
  if (FileType == cfUnknown) FileType = DetectCaptureFileType(FileName);
  switch (FileType) {
  case cfPCAP: return std::make_unique<tPCAPLoader>(FileName, FileIndex);
  case cfPCAPng: return std::make_unique<tPCAPNGLoader>(FileName, FileIndex);
  case cfCAP: return std::make_unique<tCAPLoader>(FileName, FileIndex);
  case cfENC: return std::make_unique<tENCLoader>(FileName, FileIndex);
  case cfSnoop: return std::make_unique<tSnoopLoader>(FileName, FileIndex);
  default: return nullptr;
  }
}
