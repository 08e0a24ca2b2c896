// Captures compressed with gzip or zstd and captures read from standard input give the report of
// the capture itself; damaged, truncated and hostile compressed files end with a clear error, keep
// the frames before the damage and leave the other files analysed.
#include "loader/gzip_test_helper.h"
#include "app/capture_builder.h"
#include "app/process_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <zstd.h>

namespace fs = std::filesystem;

using gziptest::Gzip;

namespace {

std::string Zstd(const std::string &Data, int Level = 3) {
  std::string out(ZSTD_compressBound(Data.size()), '\0');
  ZSTD_CCtx *cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, Level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  const std::size_t n = ZSTD_compress2(cctx, out.data(), out.size(), Data.data(), Data.size());
  ZSTD_freeCCtx(cctx);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

void Write(const std::string &Name, const std::string &Bytes) {
  std::ofstream(Name, std::ios::binary).write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
}

bool IsPcapOrPcapng(const std::string &Head) {
  static const char *const magics[] = {"\xd4\xc3\xb2\xa1", "\xa1\xb2\xc3\xd4", "\x4d\x3c\xb2\xa1", "\xa1\xb2\x3c\x4d",
                                       "\x34\xcd\xb2\xa1", "\xa1\xb2\xcd\x34", "\x0a\x0d\x0d\x0a"};
  if (Head.size() < 4) return false;
  for (const char *m : magics)
    if (Head.compare(0, 4, m, 4) == 0) return true;
  return false;
}

// Every pcap and pcapng capture of the corpus: its gzip and zstd copies, and the capture piped to
// standard input, give the capture's own report (standard output and exit status).
TEST(CompressedCaptures, CorpusCopiesGiveTheSameReport) {
  const fs::path corpus(SEGSCOPE_CORPUS_DIR);
  if (!fs::exists(corpus)) GTEST_SKIP() << "no corpus";
  std::vector<fs::path> files;
  for (const auto &e : fs::recursive_directory_iterator(corpus)) {
    const std::string relative = fs::relative(e.path(), corpus).string();
    if (!e.is_regular_file() || relative.rfind(".", 0) == 0 || relative.find("/.") != std::string::npos) continue;
    std::ifstream f(e.path(), std::ios::binary);
    std::string head(4, '\0');
    f.read(head.data(), 4);
    head.resize(static_cast<std::size_t>(f.gcount()));
    if (IsPcapOrPcapng(head)) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  tTempDir cwd;
  for (const fs::path &path : files) {
    SCOPED_TRACE(path.string());
    const std::string bytes = ReadWholeFile(path.string());
    const tProgramResult plain = RunProgram({"/q", path.string()}, cwd.Path());
    Write(cwd.Path() + "/copy.gz", Gzip(bytes));
    Write(cwd.Path() + "/copy.zst", Zstd(bytes));
    const tProgramResult gz = RunProgram({"/q", "copy.gz"}, cwd.Path());
    EXPECT_EQ(gz.Status, plain.Status) << gz.Err;
    EXPECT_TRUE(gz.Out == plain.Out) << "gzip copy differs";
    const tProgramResult zst = RunProgram({"/q", "copy.zst"}, cwd.Path());
    EXPECT_EQ(zst.Status, plain.Status) << zst.Err;
    EXPECT_TRUE(zst.Out == plain.Out) << "zstd copy differs";
    const tProgramResult piped = RunProgramWithStdin({"/q", "-"}, cwd.Path(), bytes);
    EXPECT_EQ(piped.Status, plain.Status) << piped.Err;
    EXPECT_TRUE(piped.Out == plain.Out) << "standard input differs";
  }
}

// A small capture of two connections, 10 frames each.
std::string TwoConnections() {
  capture_builder::tPcapFile f;
  capture_builder::AddCleanConnection(f, {"10.1.0.1", 40001, 1}, {"10.1.0.2", 80, 2}, 0.0, 100, 1000);
  capture_builder::AddCleanConnection(f, {"10.1.0.3", 40002, 3}, {"10.1.0.2", 80, 2}, 1.0, 100, 1000);
  return f.Bytes();
}

int ReportLines(const std::string &Out) {
  int n = 0;
  for (char c : Out) n += c == '\n';
  return n;
}

TEST(CompressedCaptures, StandardInputFromPipeAndFileCompressedOrNot) {
  tTempDir cwd;
  const std::string capture = TwoConnections();
  Write(cwd.Path() + "/two.pcap", capture);
  const tProgramResult plain = RunProgram({"/q", "/o", "two.pcap"}, cwd.Path());
  ASSERT_EQ(plain.Status, 0);
  ASSERT_EQ(ReportLines(plain.Out), 2);
  for (const std::string &input : {capture, Gzip(capture), Zstd(capture)}) {
    const tProgramResult piped = RunProgramWithStdin({"/q", "/o", "-"}, cwd.Path(), input);
    EXPECT_EQ(piped.Status, 0) << piped.Err;
    EXPECT_EQ(piped.Out, plain.Out);
    EXPECT_EQ(piped.Err, "");
  }
  // Standard input together with a file; "-" named twice reads the rest of the stream (nothing)
  // the second time.
  capture_builder::tPcapFile other;
  capture_builder::AddCleanConnection(other, {"10.9.0.1", 50000, 5}, {"10.9.0.2", 22, 6}, 5.0);
  Write(cwd.Path() + "/other.pcap", other.Bytes());
  const tProgramResult both = RunProgramWithStdin({"/o", "-", "other.pcap", "-"}, cwd.Path(), capture);
  EXPECT_EQ(both.Status, 0) << both.Err;
  EXPECT_EQ(ReportLines(both.Out), 3) << both.Out;
  EXPECT_NE(both.Err.find("Investigating file \"-\""), std::string::npos) << both.Err;
  // Not a capture on standard input: named and passed over like such a file, and the run fails.
  const tProgramResult text = RunProgramWithStdin({"/q", "-"}, cwd.Path(), "hello\n");
  EXPECT_EQ(text.Status, 1);
  EXPECT_EQ(text.Err, "File \"-\" is not a capture file of a known format\n");
  EXPECT_EQ(text.Out, "");
}

TEST(CompressedCaptures, StandardInputWithCSVWritesSegscopeCSV) {
  tTempDir cwd;
  const tProgramResult r = RunProgramWithStdin({"/q", "/c", "-"}, cwd.Path(), TwoConnections());
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_TRUE(fs::exists(cwd.Path() + "/segscope.csv"));
}

// A damaged compressed file is reported, its frames before the damage are analysed, the next file
// is analysed and the exit status is 1.
TEST(CompressedCaptures, DamagedAndTruncatedStreams) {
  tTempDir cwd;
  capture_builder::tPcapFile other;
  capture_builder::AddCleanConnection(other, {"10.9.0.1", 50000, 5}, {"10.9.0.2", 22, 6}, 5.0);
  Write(cwd.Path() + "/other.pcap", other.Bytes());

  // A capture long enough that a cut in the compressed stream leaves whole connections before it.
  capture_builder::tPcapFile big;
  for (int i = 0; i < 200; ++i)
    capture_builder::AddCleanConnection(big, {"10.2.0.1", static_cast<std::uint16_t>(30000 + i), 1},
                                        {"10.2.0.2", 80, 2}, i * 1.0, 500, 5000, 1000u + i, 9000u + i);
  const std::string capture = big.Bytes();
  const std::string gz = Gzip(capture, 1), zst = Zstd(capture, 1);
  struct tCase {
    std::string Name, Bytes, Message;
  };
  std::string badCRC = gz;
  badCRC[badCRC.size() - 6] ^= 0x55; // the CRC-32 in the trailer
  std::string badZstdChecksum = zst;
  badZstdChecksum[badZstdChecksum.size() - 2] ^= 0x55; // the frame's content checksum
  std::string garbled = gz;
  for (std::size_t i = gz.size() / 2; i < gz.size() / 2 + 64; ++i) garbled[i] = static_cast<char>(i * 7);
  std::string garbledZstd = zst;
  for (std::size_t i = zst.size() / 2; i < zst.size() / 2 + 64; ++i) garbledZstd[i] = static_cast<char>(i * 7);
  const std::vector<tCase> cases = {
      {"cut.pcap.gz", gz.substr(0, gz.size() / 2), "gzip data damaged after"},
      {"cut.pcap.zst", zst.substr(0, zst.size() / 2), "zstd data damaged after"},
      {"crc.pcap.gz", badCRC, "incorrect data check"},
      {"checksum.pcap.zst", badZstdChecksum, "zstd data damaged after"},
      {"garbled.pcap.gz", garbled, "gzip data damaged after"},
      {"garbled.pcap.zst", garbledZstd, "zstd data damaged after"},
      {"tail.pcap.gz", gz + "not gzip", "not gzip data"},
  };
  for (const tCase &c : cases) {
    SCOPED_TRACE(c.Name);
    Write(cwd.Path() + "/" + c.Name, c.Bytes);
    const tProgramResult r = RunProgram({"/q", "/o", c.Name, "other.pcap"}, cwd.Path());
    EXPECT_EQ(r.Status, 1) << r.Err;
    // The name is reported with the current directory's path.
    EXPECT_NE(r.Err.find("EInOutError: Error reading \""), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find("/" + c.Name + "\": "), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find(c.Message), std::string::npos) << r.Err;
    // The other file's connection, and for streams cut in the middle many connections before it.
    EXPECT_NE(r.Out.find("10.9.0.1;50000"), std::string::npos);
    // A stream cut or garbled in the middle, and a wrong zstd checksum (the decoder holds back what
    // it decoded of the frame's last blocks until the checksum is right): the connections before.
    if (c.Name.rfind("cut", 0) == 0 || c.Name.rfind("garbled", 0) == 0 || c.Name.rfind("checksum", 0) == 0) {
      EXPECT_GT(ReportLines(r.Out), 20) << r.Out.size();
    }
    // A wrong gzip CRC and data after the stream are noticed after all the data came out.
    if (c.Name.rfind("crc", 0) == 0 || c.Name.rfind("tail", 0) == 0) {
      EXPECT_EQ(ReportLines(r.Out), 201);
    }
  }
  // Concatenated gzip members (and zero padding after them) are one capture.
  const std::string half1 = capture.substr(0, capture.size() / 2), half2 = capture.substr(capture.size() / 2);
  Write(cwd.Path() + "/members.gz", Gzip(half1) + Gzip(half2) + std::string(100, '\0'));
  Write(cwd.Path() + "/frames.zst", Zstd(half1) + Zstd(half2));
  Write(cwd.Path() + "/big.pcap", capture);
  const tProgramResult whole = RunProgram({"/q", "/o", "big.pcap"}, cwd.Path());
  for (const char *name : {"members.gz", "frames.zst"}) {
    SCOPED_TRACE(name);
    const tProgramResult r = RunProgram({"/q", "/o", name}, cwd.Path());
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, whole.Out);
  }
}

// A small file that expands far beyond the limit ends with a clear error after the limit; the
// capture header and the records before are still read. The limit is lowered through the
// environment so that the test writes little.
TEST(CompressedCaptures, DecompressionBombStopsAtTheLimit) {
  tTempDir cwd;
  std::string bomb = TwoConnections();
  bomb.append(std::size_t{64} << 20, '\0'); // 64 MiB of zeros after the capture
  const std::string gz = Gzip(bomb, 9), zst = Zstd(bomb, 19);
  EXPECT_LT(gz.size(), 200'000u);
  EXPECT_LT(zst.size(), 20'000u);
  Write(cwd.Path() + "/bomb.gz", gz);
  Write(cwd.Path() + "/bomb.zst", zst);
  setenv("SEGSCOPE_DECOMPRESS_LIMIT", "4M", 1);
  for (const char *name : {"bomb.gz", "bomb.zst"}) {
    SCOPED_TRACE(name);
    const tProgramResult r = RunProgram({"/q", "/o", name}, cwd.Path());
    EXPECT_EQ(r.Status, 1);
    EXPECT_NE(r.Err.find("decompressed size exceeds the limit of 4,194,304 bytes"), std::string::npos) << r.Err;
    EXPECT_EQ(ReportLines(r.Out), 2);
  }
  unsetenv("SEGSCOPE_DECOMPRESS_LIMIT");
}

} // namespace
