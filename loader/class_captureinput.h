// Where the bytes of a capture come from before a loader reads them: a file as it is, standard
// input (the name "-"), or a gzip or zstd compressed file (or stream) decompressed first.
//
// Loaders read a capture from one contiguous memory mapping. A compressed capture is therefore
// stream-decompressed, a buffer at a time, into an unlinked temporary file (in $TMPDIR, else
// /tmp) that is then mapped like any capture file; standard input that is not a regular file (a
// pipe) is first copied into such a file the same way. Peak memory stays at the decompressor's
// buffers and window (zlib 32 KiB, zstd up to 128 MiB for a window of 2^27, the default
// decoder limit) whatever the capture's size; the temporary file is gone when the last mapping
// of it is released (and when the program ends, however it ends).
//
// The decompressed size is limited, so that a small hostile file cannot fill the disk: by
// default to 200 times the compressed size, but at least 1 GiB; the environment variable
// SEGSCOPE_DECOMPRESS_LIMIT (bytes, with an optional K, M, G or T suffix) sets another limit.
// Decompression also stops while less than 512 MiB would stay free in the temporary directory.
//
// A damaged or truncated compressed stream, a wrong checksum, a stream beyond the limit or a
// failed write end the decompression with an error text; what was decompressed before stays
// readable, so the frames before the damage are analysed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/base_byteview.h"
#include "loader/platform_filemapping.h"

// The name that stands for standard input.
inline constexpr const char *kStandardInputName = "-";

enum tCompression : std::uint8_t { czNone, czGzip, czZstd };

// The compression a file's first bytes announce (gzip: 1F 8B 08; zstd: a zstd or skippable
// frame's magic).
tCompression DetectCompression(tByteView Head);
// "gzip", "zstd" or "".
const char *CompressionName(tCompression Kind);

// The largest decompressed size allowed for a compressed input of CompressedSize bytes.
std::int64_t DecompressionLimit(std::int64_t CompressedSize);

struct tCaptureInput {
  // The bytes to read, opened (not yet mapped); nullptr when there is nothing to read: the name
  // could not be opened (OpenError), is no regular file (OpenError 0), or standard input failed
  // (Error).
  std::shared_ptr<tFileMapping> File;
  int OpenError = 0;               // errno of a failed open of the named file
  tCompression Compression = czNone;
  std::string Error;               // why reading or decompressing stopped early; empty when it did not
};

// Opens the capture named Name ("-" for standard input), decompressing it when it is compressed.
tCaptureInput OpenCaptureInput(const std::string &Name);

// Keeps what standard input gave, for a run that reads its captures twice (the graphs of the
// HTML page are drawn from a second reading): while one of these lives, each opening of standard
// input keeps a descriptor of the file it reads (the unlinked temporary copy of a pipe, the
// decompressed copy of a compressed stream, or standard input itself when it is a redirected
// file). After Replay, the next openings of standard input hand out what the earlier ones gave,
// in the same order and each as a mapping of its own, instead of reading standard input again
// (which a pipe cannot give twice). The last one to go releases the copies: their temporary files
// are deleted at the end of the run however it ends (also on an error that unwinds it; the system
// deletes them when the process ends in any other way).
class tStandardInputCopies {
public:
  explicit tStandardInputCopies(bool Keep = true); // Keep false: does nothing
  ~tStandardInputCopies();
  tStandardInputCopies(const tStandardInputCopies &) = delete;
  tStandardInputCopies &operator=(const tStandardInputCopies &) = delete;

  // From now on, openings of standard input hand out the kept inputs, from the first; nothing
  // while none of these lives.
  static void Replay();
  // Kept inputs that have a file (for tests).
  static std::size_t Kept();

private:
  bool priv_Keeps;
};

// The parts of OpenCaptureInput, for tests and the fuzz targets.
// Copies all of standard input (or the descriptor Fd) into an unlinked temporary file; a
// descriptor of a regular file is used as it is.
tCaptureInput SpoolDescriptor(int Fd);
// Decompresses the Source bytes (gzip or zstd) into an unlinked temporary file, at most Limit
// bytes of output.
tCaptureInput Decompress(const tFileMapping &Source, tCompression Kind, std::int64_t Limit);
// The same from memory (the fuzz targets).
tCaptureInput DecompressMemory(tByteView Source, tCompression Kind, std::int64_t Limit);
