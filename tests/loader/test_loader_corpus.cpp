// Every pcap capture of the shared corpus is read to its end (or to a reported stop at a record
// cut off by the end of the file), and the number of frames matches a count made here by walking
// the records independently, and for a few files a count checked with capinfos. The Sniffer CAP
// and ENC copies of corpus captures hold the frames of their sources.
#include "base/base_exceptions.h"
#include "loader/tracefile_utils.h"
#include "loader_test_helpers.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <numeric>

namespace {

struct WalkResult {
  std::int64_t records = 0;
  bool cutOff = false; // the file ends inside a record
};

std::uint32_t Get32(const std::vector<std::uint8_t> &d, std::size_t at, bool big) {
  return big ? (std::uint32_t{d[at]} << 24 | std::uint32_t{d[at + 1]} << 16 | std::uint32_t{d[at + 2]} << 8 | d[at + 3])
             : (std::uint32_t{d[at + 3]} << 24 | std::uint32_t{d[at + 2]} << 16 | std::uint32_t{d[at + 1]} << 8 | d[at]);
}

// Counts complete records. Writers of versions up to 2.3 (and major version 543) may have
// stored the two length fields the other way round; the smaller one is then the stored length.
WalkResult WalkPcap(const std::vector<std::uint8_t> &d) {
  WalkResult w;
  const std::uint32_t magicLE = Get32(d, 0, false);
  const bool big = magicLE == 0xD4C3B2A1 || magicLE == 0x34CDB2A1 || magicLE == 0x4D3CB2A1;
  const std::size_t header = (magicLE == 0xA1B2CD34 || magicLE == 0x34CDB2A1) ? 24 : 16;
  const std::uint32_t versions = Get32(d, 4, big);
  const std::uint32_t major = big ? versions >> 16 : versions & 0xFFFF;
  const std::uint32_t minor = big ? versions & 0xFFFF : versions >> 16;
  const bool exchanged = (major == 2 && minor <= 3) || major == 543;
  std::uint64_t at = 24;
  while (at < d.size()) {
    if (d.size() - at < header) {
      w.cutOff = true;
      break;
    }
    std::uint64_t stored = Get32(d, static_cast<std::size_t>(at + 8), big);
    const std::uint64_t wire = Get32(d, static_cast<std::size_t>(at + 12), big);
    if (exchanged) stored = std::min(stored, wire);
    if (d.size() - at - header < stored) {
      w.cutOff = true;
      break;
    }
    at += header + stored;
    ++w.records;
  }
  return w;
}

} // namespace

TEST(LoaderCorpus, EveryPcapCaptureIsReadToItsEnd) {
  const std::filesystem::path root = SEGSCOPE_CORPUS_DIR;
  if (!std::filesystem::is_directory(root)) GTEST_SKIP() << "no capture corpus at " << root;
  // Counts confirmed with capinfos, for files whose records need care.
  const std::map<std::string, std::int64_t> checked = {
      {"tcptrace/psc.fddi.dmp", 529},          // captured lengths above the wire lengths
      {"tcptrace/pcap_v2.2.dmp", 40},          // version 2.2, length fields exchanged
      {"ndpi/fuzz-2021-10-13.pcap", 1},        // version 2.0, ends inside a record header
      {"tcpdump/bigtcp-ipv4-vxlan-ipv6.pcap", 1}, // an 80,060-byte frame
      {"suricata-verify/decode-sll2-02/input.pcap", 159},
      {"tcptrace/zwnd.dmp", 26690},
      {"pcapplusplus/example.pcap", 4631},
  };
  std::vector<std::filesystem::path> files;
  for (const auto &e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());

  std::int64_t pcapFiles = 0, tableHits = 0;
  for (const auto &path : files) {
    if (DetectCaptureFileType(path.string()) != cfPCAP) continue;
    const std::string rel = std::filesystem::relative(path, root).generic_string();
    SCOPED_TRACE(rel);
    std::vector<std::uint8_t> bytes(std::filesystem::file_size(path));
    std::ifstream(path, std::ios::binary).read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ++pcapFiles;

    auto loader = CreateLoaderForFile(path.string(), 1, cfUnknown);
    ASSERT_NE(loader, nullptr);
    ASSERT_TRUE(loader->openFile());
    std::string error;
    std::int64_t frames = 0;
    std::uint64_t byteSum = 0;
    try {
      loader->readTraceFileheader();
      for (int batch = 0; batch < 1'000'000; ++batch) {
        loader->readBatchFromDisk();
        const std::int64_t n = loader->FramesAvailable();
        if (n == 0) break;
        for (std::int64_t i = 1; i <= n; ++i) {
          auto f = loader->getRawFrame(i);
          // Touch every byte, so the sanitizers see each frame's bytes are readable.
          byteSum = std::accumulate(f->Data(), f->Data() + f->FrameSize(), byteSum);
          ++frames;
        }
      }
    } catch (const EInOutError &e) {
      error = e.what();
    }
    loader->closeFile();

    if (bytes.size() < 24) {
      EXPECT_EQ(error, "Error: PCAP file too short (PCAPLoader.readTraceFileheader).");
      continue;
    }
    const WalkResult walk = WalkPcap(bytes);
    EXPECT_EQ(frames, walk.records);
    if (walk.cutOff) {
      EXPECT_EQ(error, "Error: unexpected end of PCAP file (PCAPLoader.readBatchFromDisk).");
      EXPECT_EQ(loader->Status(), lsIncompleteFile);
    } else {
      EXPECT_EQ(error, "");
      EXPECT_EQ(loader->Status(), lsSuccess);
    }
    if (auto it = checked.find(rel); it != checked.end()) {
      EXPECT_EQ(frames, it->second);
      ++tableHits;
    }
    (void)byteSum;
  }
  if (pcapFiles == 0) GTEST_SKIP() << "no pcap files in the corpus";
  EXPECT_EQ(tableHits, static_cast<std::int64_t>(checked.size()));
}

namespace {

struct FrameSummary {
  std::vector<std::uint8_t> bytes;
  std::uint32_t wire = 0;
  std::int64_t nanos = 0; // since 1899-12-30, in the loader's time
};

// Every frame of a capture, read as the run reads it; the error that ended the reading, if any.
std::vector<FrameSummary> ReadFrames(const std::string &path, std::string &error) {
  std::vector<FrameSummary> frames;
  auto loader = CreateLoaderForFile(path, 1, cfUnknown);
  if (!loader || !loader->openFile()) {
    error = "cannot open";
    return frames;
  }
  try {
    loader->readTraceFileheader();
    for (;;) {
      loader->readBatchFromDisk();
      const std::int64_t n = loader->FramesAvailable();
      if (n == 0) break;
      for (std::int64_t i = 1; i <= n; ++i) {
        auto f = loader->getRawFrame(i);
        FrameSummary s;
        s.bytes.assign(f->Data(), f->Data() + f->FrameSize());
        s.wire = f->WireSize();
        s.nanos = DateTimeToMilliSeconds(f->Timestamp().datetime) * 1'000'000 + f->Timestamp().nanoseconds;
        frames.push_back(std::move(s));
      }
    }
  } catch (const EInOutError &e) {
    error = e.what();
  }
  return frames;
}

} // namespace

// The Sniffer CAP (versions 1.1 and 2) and ENC copies that editcap wrote of corpus captures hold
// the same frames: the same bytes and wire lengths, at the same times (CAP, microseconds from the
// capture start) or within a microsecond (ENC, ticks of 0.838096 µs from midnight, local time as
// written: the copies were written in UTC).
TEST(LoaderCorpus, SnifferCopiesHoldTheFramesOfTheirSources) {
  const std::filesystem::path root = SEGSCOPE_CORPUS_DIR;
  if (!std::filesystem::is_directory(root / "converted")) GTEST_SKIP() << "no converted captures at " << root;
  loadertest::ScopedTimeZone utc("UTC0");
  const std::map<std::string, std::string> sources = {
      {"http-qinq-0.pcap", "zeek/http-qinq-0.pcap"},
      {"http_ip4and6.pcapng", "packets/http_ip4and6.pcapng"},
      {"tcp_retransmissions.pcapng", "packets/tcp_retransmissions.pcapng"},
      {"wikipedia.pcap", "zeek/wikipedia.pcap"},
      {"zwnd.dmp", "tcptrace/zwnd.dmp"},
  };
  std::int64_t compared = 0;
  for (const auto &e : std::filesystem::directory_iterator(root / "converted")) {
    const std::string name = e.path().filename().string();
    SCOPED_TRACE(name);
    const std::string stem = name.substr(0, name.find(".ng"));
    const auto source = sources.find(stem);
    ASSERT_NE(source, sources.end());
    std::string copyError, sourceError;
    const auto copy = ReadFrames(e.path().string(), copyError);
    const auto original = ReadFrames((root / source->second).string(), sourceError);
    EXPECT_EQ(copyError, "");
    ASSERT_EQ(sourceError, "");
    ASSERT_EQ(copy.size(), original.size());
    const bool enc = name.size() >= 4 && name.substr(name.size() - 4) == ".enc";
    for (std::size_t i = 0; i < copy.size(); ++i) {
      ASSERT_EQ(copy[i].bytes, original[i].bytes) << "frame " << i + 1;
      ASSERT_EQ(copy[i].wire, original[i].wire) << "frame " << i + 1;
      if (enc)
        ASSERT_LE(std::llabs(copy[i].nanos - original[i].nanos), 1000) << "frame " << i + 1;
      else
        ASSERT_EQ(copy[i].nanos, original[i].nanos) << "frame " << i + 1;
    }
    ++compared;
  }
  EXPECT_EQ(compared, 11);
}
