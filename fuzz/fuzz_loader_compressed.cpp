// libFuzzer target: arbitrary bytes read as a gzip or zstd compressed capture. The input is
// decompressed the way the run decompresses a file (into an unlinked temporary file, here with a
// limit of 1 MiB so that a bomb ends quickly), and what came out before any error is read by the
// loader its format selects, as the other loader targets read their input. An input without a
// compression magic is taken as gzip data when its first byte is odd, else as zstd data, after
// that byte, so that the decoders see streams that begin wrongly too.
#include "fuzz_loader.h"
#include "loader/class_captureinput.h"
#include "loader/class_loader_cap.h"
#include "loader/class_loader_enc.h"
#include "loader/class_loader_pcap.h"
#include "loader/class_loader_pcapng.h"
#include "loader/class_loader_snoop.h"
#include "loader/tracefile_utils.h"

namespace {
constexpr std::int64_t kLimit = std::int64_t{1} << 20;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, std::size_t Size) {
  if (Size == 0) return 0;
  tByteView input(Data, Size);
  tCompression kind = DetectCompression(input);
  if (kind == czNone) {
    kind = (Data[0] & 1) ? czGzip : czZstd;
    input = input.from(1);
  }
  tCaptureInput out = DecompressMemory(input, kind, kLimit);
  fuzzloader::gSink = out.Error.size();
  if (!out.File || out.File->size() == 0 || !out.File->map()) return 0;
  const tByteView bytes = out.File->view();
  auto none = [](auto &, std::uint64_t &) {};
  switch (DetectCaptureFileType(bytes.sub(0, std::min<std::size_t>(bytes.size(), kCaptureFileHeadSize)))) {
  case cfPCAP: return fuzzloader::FuzzOneInput<tPCAPLoader>(bytes.data(), bytes.size(), none);
  case cfPCAPng: return fuzzloader::FuzzOneInput<tPCAPNGLoader>(bytes.data(), bytes.size(), none);
  case cfCAP: return fuzzloader::FuzzOneInput<tCAPLoader>(bytes.data(), bytes.size(), none);
  case cfENC: return fuzzloader::FuzzOneInput<tENCLoader>(bytes.data(), bytes.size(), none);
  case cfSnoop: return fuzzloader::FuzzOneInput<tSnoopLoader>(bytes.data(), bytes.size(), none);
  default: return 0;
  }
}
