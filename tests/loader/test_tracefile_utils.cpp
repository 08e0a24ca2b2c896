/*
 * Tests capture format detection from a file's first bytes, both by path and from bytes in memory.
 * Also covers the loader factory, which uses detection or a given type, and the file layer's head
 * reads, mapping and open errors.
 */
#include "loader/tracefile_utils.h"

#include "loader/platform_filemapping.h"

#include "loader_test_helpers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>

using loadertest::TempDir;
using loadertest::WriteFile;

namespace {
std::vector<std::uint8_t> Text(const std::string &s) { return {s.begin(), s.end()}; }
} // namespace

TEST(TracefileUtils, DetectsTheFormatFromTheFirstBytes) {
  struct Case {
    const char *name;
    std::vector<std::uint8_t> bytes;
    tCaptureFileType type;
    bool hasLoader;
  };
  // Forty zero bytes follow each magic so the file is long enough for detection. The three-byte
  // case is left unpadded and is too short to match the pcap magic it starts.
  const std::vector<std::uint8_t> tail(40, 0);
  auto with = [&](std::vector<std::uint8_t> head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // Text that begins like the ENC signature, even just four bytes of it, and an empty file are
  // both taken as ENC.
  const Case cases[] = {
      {"pcapng", with({0x0A, 0x0D, 0x0D, 0x0A}), cfPCAPng, true},
      {"pcap little-endian", with({0xD4, 0xC3, 0xB2, 0xA1}), cfPCAP, true},
      {"pcap big-endian", with({0xA1, 0xB2, 0xC3, 0xD4}), cfPCAP, true},
      {"pcap nanoseconds little-endian", with({0x4D, 0x3C, 0xB2, 0xA1}), cfPCAP, true},
      {"pcap nanoseconds big-endian", with({0xA1, 0xB2, 0x3C, 0x4D}), cfPCAP, true},
      {"pcap modified little-endian", with({0x34, 0xCD, 0xB2, 0xA1}), cfPCAP, true},
      {"pcap modified big-endian", with({0xA1, 0xB2, 0xCD, 0x34}), cfPCAP, true},
      {"Sniffer CAP", with({'X', 'C', 'P', 0, 0xD4, 0xC3, 0xB2, 0xA1}), cfCAP, true},
      {"ENC", Text("TRSNIFF data    \x1A\x01\x02"), cfENC, true},
      {"short ENC start", Text("TRSN"), cfENC, true},
      {"empty file", {}, cfENC, true},
      {"text", Text("hello, this is text\n"), cfUnknown, false},
      {"three bytes", {0xD4, 0xC3, 0xB2}, cfUnknown, false},
  };
  TempDir dir;
  for (const auto &c : cases) {
    WriteFile(dir.file("f"), c.bytes);
    EXPECT_EQ(DetectCaptureFileType(dir.file("f")), c.type) << c.name;
    // Detection from a path and from the same bytes in memory must agree.
    EXPECT_EQ(DetectCaptureFileType(tByteView(c.bytes.data(), c.bytes.size())), c.type) << c.name;
    // Passing cfUnknown makes the factory detect the format, and an unrecognised file gets no
    // loader.
    auto loader = CreateLoaderForFile(dir.file("f"), 4, cfUnknown);
    EXPECT_EQ(loader != nullptr, c.hasLoader) << c.name;
    if (loader) {
      EXPECT_EQ(loader->FileFormat(), c.type);
      EXPECT_EQ(loader->Filename(), dir.file("f"));
    }
  }
  EXPECT_EQ(DetectCaptureFileType(dir.file("missing")), cfUnknown);
  EXPECT_EQ(DetectCaptureFileType(dir.file("")), cfUnknown); // a directory
}

TEST(TracefileUtils, AGivenTypeIsUsedWithoutReadingTheFile) {
  // With a type given, the file is not read, so a loader exists for a missing file and only
  // openFile fails.
  auto loader = CreateLoaderForFile("/nonexistent/file.cap", 2, cfPCAP);
  ASSERT_NE(loader, nullptr);
  EXPECT_EQ(loader->FileFormat(), cfPCAP);
  EXPECT_FALSE(loader->openFile());
  // cfNone yields no loader even though a path is given.
  EXPECT_EQ(CreateLoaderForFile("/nonexistent/file.cap", 2, cfNone), nullptr);
}

// Detection reads the head through the descriptor the loader later maps, so a file is opened
// once. Opening never blocks: a FIFO is refused at once as not a regular file.
TEST(TracefileUtils, TheFileLayerReadsTheHeadAndTellsWhyAnOpenFailed) {
  TempDir dir;
  WriteFile(dir.file("f"), {1, 2, 3, 4, 5});
  tFileMapping file;
  ASSERT_TRUE(file.open(dir.file("f")));
  EXPECT_EQ(file.openError(), 0);
  std::uint8_t head[16] = {};
  // readHead returns the bytes actually read: 5 of the 16 asked for.
  ASSERT_EQ(file.readHead(head, sizeof head), 5u);
  EXPECT_EQ(head[4], 5);
  ASSERT_TRUE(file.map());
  EXPECT_EQ(file.view().size(), 5u);
  EXPECT_EQ(file.view().u8(0), 1);
  EXPECT_EQ(file.readHead(head, 2), 2u); // the mapping does not disturb it

  // A failed open leaves the object closed with an empty view in place of the earlier mapping, and
  // reports ENOENT through openError.
  EXPECT_FALSE(file.open(dir.file("missing")));
  EXPECT_EQ(file.openError(), ENOENT);
  EXPECT_FALSE(file.isOpen());
  EXPECT_EQ(file.view().size(), 0u);

  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(file.open(dir.file("fifo")));
  // A refused FIFO or directory reports openError 0, which tells "not a regular file" apart from a
  // system error.
  EXPECT_EQ(file.openError(), 0);
  EXPECT_EQ(DetectCaptureFileType(dir.file("fifo")), cfUnknown);
  EXPECT_FALSE(file.open(dir.file(""))); // a directory
  EXPECT_EQ(file.openError(), 0);
}
