/*
 * Checks how capture input is recognised and unpacked: gzip and zstd detection by magic bytes, the
 * decompression size limit and its SEGSCOPE_DECOMPRESS_LIMIT override, decompression from memory
 * into a file-backed tCaptureInput, and spooling from a pipe or file descriptor. The helpers turn
 * strings into tByteView and read the result back through the input's file, so each test compares
 * plain strings.
 */
#include "loader/class_captureinput.h"
#include "loader/gzip_test_helper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>
#include <zstd.h>

#include "loader_test_helpers.h"

using gziptest::Gzip;

namespace {

// Compresses at level 3 into a buffer of ZSTD_compressBound size, then shrinks it to the
// compressed length; on an error code the result is empty.
std::string Zstd(const std::string &Data) {
  std::string out(ZSTD_compressBound(Data.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), Data.data(), Data.size(), 3);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

tByteView View(const std::string &S) { return tByteView(reinterpret_cast<const std::uint8_t *>(S.data()), S.size()); }

// Tells three outcomes apart by their text: no file at all, an empty file (answered before any
// mapping is tried), and a file that would not map.
std::string Contents(const tCaptureInput &Input) {
  if (!Input.File) return "<none>";
  if (Input.File->size() == 0) return "";
  if (!Input.File->isMapped() && !Input.File->map()) return "<unmapped>";
  const tByteView v = Input.File->view();
  return std::string(reinterpret_cast<const char *>(v.data()), v.size());
}

} // namespace

TEST(CaptureInput, CompressionMagic) {
  EXPECT_EQ(DetectCompression(View(Gzip("x"))), czGzip);
  EXPECT_EQ(DetectCompression(View(Zstd("x"))), czZstd);
  // The magic of a zstd skippable frame, 0x184D2A50 stored little-endian, also counts as zstd.
  const std::string skippable = "\x50\x2A\x4D\x18";
  EXPECT_EQ(DetectCompression(View(skippable)), czZstd);
  EXPECT_EQ(DetectCompression(View(std::string("\x1F\x8B"))), czNone);
  EXPECT_EQ(DetectCompression(View(std::string("\xD4\xC3\xB2\xA1"))), czNone);
  EXPECT_EQ(DetectCompression(tByteView()), czNone);
  EXPECT_STREQ(CompressionName(czGzip), "gzip");
  EXPECT_STREQ(CompressionName(czZstd), "zstd");
  EXPECT_STREQ(CompressionName(czNone), "");
}

TEST(CaptureInput, DecompressionLimitAndItsEnvironmentVariable) {
  unsetenv("SEGSCOPE_DECOMPRESS_LIMIT");
  // Unset, the limit is 200 times the input but at least 1 GiB: 100 MiB gives 20,000 MiB, and a
  // product beyond the int64 range saturates at INT64_MAX.
  EXPECT_EQ(DecompressionLimit(1000), std::int64_t{1} << 30);
  EXPECT_EQ(DecompressionLimit(std::int64_t{100} << 20), std::int64_t{20000} << 20);
  EXPECT_EQ(DecompressionLimit(INT64_MAX / 2), INT64_MAX);
  // K, M, G and T are binary suffixes in either case, and 0 stays 0; unparsable text, a two-letter
  // suffix and an empty value fall back to the 1 GiB default for a 1000-byte input.
  const std::pair<const char *, std::int64_t> cases[] = {
      {"12345", 12345}, {"4K", 4096}, {"4m", 4 << 20}, {"2G", std::int64_t{2} << 30}, {"1T", std::int64_t{1} << 40},
      {"0", 0},         {"x", std::int64_t{1} << 30}, {"4MB", std::int64_t{1} << 30}, {"", std::int64_t{1} << 30}};
  for (const auto &[text, limit] : cases) {
    setenv("SEGSCOPE_DECOMPRESS_LIMIT", text, 1);
    EXPECT_EQ(DecompressionLimit(1000), limit) << text;
  }
  unsetenv("SEGSCOPE_DECOMPRESS_LIMIT");
}

TEST(CaptureInput, DecompressesGzipMembersAndZstdFramesIntoATemporaryFile) {
  std::string data;
  for (int i = 0; i < 100000; ++i) data += std::to_string(i) + ',';
  // One gzip member, one zstd frame, two gzip members and two zstd frames back to back: each must
  // give the whole text, so later members and frames are read too.
  for (const std::string &packed : {Gzip(data), Zstd(data), Gzip(data.substr(0, 1000)) + Gzip(data.substr(1000)),
                                    Zstd(data.substr(0, 7)) + Zstd(data.substr(7))}) {
    const tCompression kind = DetectCompression(View(packed));
    const tCaptureInput out = DecompressMemory(View(packed), kind, -1);
    EXPECT_EQ(out.Error, "");
    EXPECT_EQ(out.Compression, kind);
    EXPECT_TRUE(Contents(out) == data);
  }
  // The limit keeps the first bytes and says why it stopped.
  const tCaptureInput limited = DecompressMemory(View(Gzip(data)), czGzip, 1000);
  EXPECT_EQ(Contents(limited), data.substr(0, 1000));
  EXPECT_NE(limited.Error.find("gzip decompression stopped after 1,000 decompressed bytes: decompressed size "
                               "exceeds the limit of 1,000 bytes"),
            std::string::npos)
      << limited.Error;
  // Garbage and a cut stream: an error, the bytes before it kept.
  const tCaptureInput garbage = DecompressMemory(View(std::string("\x1F\x8B\x08 garbage")), czGzip, -1);
  EXPECT_NE(garbage.Error.find("gzip data damaged after 0 decompressed bytes"), std::string::npos) << garbage.Error;
  const std::string z = Zstd(data);
  // Dropping the last ten bytes damages the final part of the stream; whatever was written before
  // must still be a prefix of the text.
  const tCaptureInput cut = DecompressMemory(View(z.substr(0, z.size() - 10)), czZstd, -1);
  EXPECT_NE(cut.Error.find("zstd data damaged after"), std::string::npos);
  EXPECT_EQ(Contents(cut), data.substr(0, Contents(cut).size()));
}

TEST(CaptureInput, StandardInputFromAPipeOrAFile) {
  const std::string data(300000, 'p');
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A pipe holds 64 KiB: the writer runs in a child process.
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    std::size_t done = 0;
    // Writes can be partial, so the child loops until every byte is out, then leaves with _exit so
    // the forked copy runs no test cleanup.
    while (done < data.size()) {
      const ssize_t n = write(fds[1], data.data() + done, data.size() - done);
      if (n <= 0) _exit(1);
      done += static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  // The parent drops its write end so the read end sees end of file once the child exits; with it
  // open the spooling would wait forever.
  close(fds[1]);
  const tCaptureInput piped = SpoolDescriptor(fds[0]);
  close(fds[0]);
  EXPECT_EQ(piped.Error, "");
  EXPECT_TRUE(Contents(piped) == data);

  loadertest::TempDir dir;
  loadertest::WriteFile(dir.file("in"), std::vector<std::uint8_t>(data.begin(), data.end()));
  const int fd = open(dir.file("in").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const tCaptureInput file = SpoolDescriptor(fd);
  close(fd);
  EXPECT_EQ(file.Error, "");
  EXPECT_TRUE(Contents(file) == data);
  EXPECT_NE(SpoolDescriptor(-1).Error, "");
}
