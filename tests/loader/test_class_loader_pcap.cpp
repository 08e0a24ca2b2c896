/*
 * Exercises tPCAPLoader end to end on PCAP files that PcapBuilder assembles byte by byte, writes
 * to a temporary directory and the loader reads back. Every test follows the same call order:
 * construct the loader, call openFile, call readTraceFileheader, then call readBatchFromDisk
 * repeatedly. ReadAll collects frames until a batch comes back empty or an EInOutError ends the
 * reading. The cases cover byte order and timestamp variants, header and truncation errors, link
 * type mapping, time zones and repaired length fields. They also cover oversized frames, random
 * access by index or offset, files beyond 4 GiB, the visiting reader checked against the batch
 * reader, and reading a file in record ranges.
 */
#include "loader/class_loader_pcap.h"

#include "base/base_exceptions.h"
#include "loader_test_helpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

using loadertest::PcapBuilder;
using loadertest::Payload;
using loadertest::ScopedTimeZone;
using loadertest::TempDir;
using loadertest::WriteFile;

using loadertest::HasMessage;

namespace {

// Everything one ReadAll pass produced; frames keep the order in which the batches delivered them.
struct ReadResult {
  std::vector<std::unique_ptr<tRawFrame>> frames;
  // FramesAvailable after each readBatchFromDisk, including the final zero when reading ends
  // normally.
  std::vector<std::int64_t> batchSizes;
  std::string error; // message of an EInOutError that ended the reading
};

// Reads a whole file the way the run does: batches until one is empty or an error is raised.
ReadResult ReadAll(tTraceLoader &loader) {
  ReadResult r;
  try {
    for (;;) {
      loader.readBatchFromDisk();
      const std::int64_t n = loader.FramesAvailable();
      r.batchSizes.push_back(n);
      // An empty batch is the normal end of the file; a truncated file ends instead through the
      // exception below.
      if (n == 0) break;
      // getRawFrame takes 1-based indexes within the current batch and returns each frame as a
      // unique_ptr that the result then owns.
      for (std::int64_t i = 1; i <= n; ++i) r.frames.push_back(loader.getRawFrame(i));
    }
  } catch (const EInOutError &e) {
    // Only EInOutError is caught, so any other exception still fails the test; frames read before
    // the error stay in r.
    r.error = e.what();
  }
  return r;
}

// Opens a loader with tracefile ID 1 and the given UTC offset in hours and reads the file header
// before returning. A failed openFile is recorded as a test failure without stopping the test.
std::unique_ptr<tPCAPLoader> Open(const std::string &path, std::int32_t utcDelta = 2) {
  auto loader = std::make_unique<tPCAPLoader>(path, 1);
  loader->setUTCDelta(utcDelta);
  EXPECT_TRUE(loader->openFile());
  loader->readTraceFileheader();
  return loader;
}

// Every truncated-record case expects this message, whether the file ends inside a record header
// or inside packet bytes.
const char *kUnexpectedEnd = "Error: unexpected end of PCAP file (PCAPLoader.readBatchFromDisk).";

} // namespace

// The six variants: either byte order, micro- or nanosecond fractions, 16- or 24-byte records.
struct VariantCase {
  // Byte order of the written file; it matches the second half of each expected message.
  bool big;
  std::uint32_t magic;
  const char *message;
};

class PcapVariant : public ::testing::TestWithParam<VariantCase> {};

TEST_P(PcapVariant, ReadsRecordsWithTimesSizesAndPositions) {
  const auto &c = GetParam();
  // The nanosecond magic stores the fraction in nanoseconds, so the first record carries
  // 250,123,456 instead of 250,000 microseconds, and both variants come out near a quarter second.
  const bool nano = c.magic == 0xA1B23C4D;
  // The modified magic has 24-byte record headers, which moves the second record start from 24 +
  // 16 + 60 = 100 to 24 + 24 + 60 = 108.
  const bool modified = c.magic == 0xA1B2CD34;
  const auto first = Payload(60, 1);
  const auto second = Payload(42, 7);
  PcapBuilder b(c.big, c.magic);
  b.record(1'600'000'000, nano ? 250'123'456 : 250'000, first).record(1'600'000'001, 0, second);
  TempDir dir;
  WriteFile(dir.file("t.pcap"), b.bytes());

  auto loader = Open(dir.file("t.pcap"), 2);
  // Reading the header logs exactly one info message, and it names the detected variant.
  ASSERT_EQ(loader->MessageCount(), 1);
  EXPECT_EQ(loader->MessageList()[0].MessageText, c.message);
  EXPECT_EQ(loader->MessageList()[0].Severity, msInfo);
  EXPECT_EQ(loader->MessageList()[0].CodeLocation, "tPCAPLoader.readTraceFileheader");
  EXPECT_EQ(loader->FileFormat(), cfPCAP);
  EXPECT_EQ(loader->LinkType(), 1u);
  EXPECT_EQ(loader->Channels(), 1);
  ASSERT_EQ(loader->CaptureInterfaces().Count(), 1);
  const tCaptureInterface *iface = loader->CaptureInterfaces().getInterfaceByIndex(0);
  ASSERT_NE(iface, nullptr);
  EXPECT_EQ(iface->Name(), "Unknown");
  EXPECT_EQ(iface->Description(), "Generic Interface from PCAP File");
  // A classic PCAP file has no interface block, so the loader supplies one generic interface, and
  // frames link to it through PacketLinkID.
  EXPECT_EQ(iface->SpeedBPS(), 100'000'000u);

  ReadResult r = ReadAll(*loader);
  EXPECT_EQ(r.error, "");
  ASSERT_EQ(r.frames.size(), 2u);
  const tRawFrame &f = *r.frames[0];
  // 12:26:40 UTC shifted by two hours.
  EXPECT_EQ(f.Timestamp().datetime, EncodeDateTime(2020, 9, 13, 14, 26, 40));
  EXPECT_EQ(f.Timestamp().nanoseconds, nano ? 250'123'456 : 250'000'000);
  EXPECT_EQ(f.FrameSize(), 60u);
  EXPECT_EQ(f.WireSize(), 60u);
  // The first record starts right after the 24-byte file header.
  EXPECT_EQ(f.FileOffset(), 24);
  EXPECT_EQ(f.FileFrameID(), 1u);
  EXPECT_EQ(f.TracefileID(), 1);
  EXPECT_EQ(f.LinkType(), 1u);
  EXPECT_EQ(f.FrameFileType(), tftPCAP);
  EXPECT_EQ(f.InterfaceLinkID(), iface->PacketLinkID());
  EXPECT_EQ(std::vector<std::uint8_t>(f.Data(), f.Data() + 60), first);
  const tRawFrame &g = *r.frames[1];
  EXPECT_EQ(g.FileOffset(), 24 + (modified ? 24 : 16) + 60);
  EXPECT_EQ(g.FileFrameID(), 2u);
  EXPECT_EQ(g.Timestamp().datetime, EncodeDateTime(2020, 9, 13, 14, 26, 41));
  EXPECT_EQ(std::vector<std::uint8_t>(g.Data(), g.Data() + 42), second);
  // After the empty batch ends the reading, the loader reports end of file and success.
  EXPECT_TRUE(loader->isEOF());
  EXPECT_EQ(loader->Status(), lsSuccess);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, PcapVariant,
    ::testing::Values(VariantCase{false, 0xA1B2C3D4, "PCAP Format found: Standard"},
                      VariantCase{true, 0xA1B2C3D4, "PCAP Format found: Standard Byte Swapped"},
                      VariantCase{false, 0xA1B2CD34, "PCAP Format found: Modified Standard"},
                      VariantCase{true, 0xA1B2CD34, "PCAP Format found: Modified Byte Swapped"},
                      VariantCase{false, 0xA1B23C4D, "PCAP Format found: NanoSecond Standard"},
                      VariantCase{true, 0xA1B23C4D, "PCAP Format found: NanoSecond Byte Swapped"}));

TEST(PcapLoader, HeaderErrors) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char *error;
  };
  const std::string tooShort = "Error: PCAP file too short (PCAPLoader.readTraceFileheader).";
  // The arguments after the magic are the link type and then the major and minor version; version
  // 1.0 is refused.
  std::vector<std::uint8_t> version1 = PcapBuilder(false, 0xA1B2C3D4, 1, 1, 0).bytes();
  std::vector<std::uint8_t> twenty = PcapBuilder().bytes();
  // Twenty bytes hold a known magic but not the full 24-byte header, and the expected error shows
  // that the length check wins.
  twenty.resize(20);
  // Each case breaks one header check: fewer than 24 bytes, an unknown magic in a full 24 bytes,
  // or an unsupported version.
  const Case cases[] = {
      {{0xD4, 0xC3, 0xB2}, tooShort.c_str()},
      {twenty, tooShort.c_str()},
      {{'G', 'I', 'F', '8', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "Error: PCAP file format unknown (PCAPLoader.readTraceFileheader)."},
      {version1, "Error: Unsupported PCAP version (PCAPLoader.readTraceFileheader)."},
  };
  TempDir dir;
  for (const auto &c : cases) {
    WriteFile(dir.file("h.pcap"), c.bytes);
    tPCAPLoader loader(dir.file("h.pcap"), 1);
    ASSERT_TRUE(loader.openFile());
    try {
      loader.readTraceFileheader();
      // Reached only if the header read returned normally.
      ADD_FAILURE() << "no error for " << c.error;
    } catch (const EInOutError &e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    // A failed header leaves HeaderRead false, and batch reading then refuses to start.
    EXPECT_FALSE(loader.HeaderRead());
    EXPECT_THROW(loader.readBatchFromDisk(), EInOutError);
  }
}

TEST(PcapLoader, LinkTypeMapping) {
  struct Case {
    std::uint32_t header;
    std::uint16_t minor;
    std::uint32_t expected;
    bool aix;
  };
  // Each case gives the stored link type field, the minor version, the link type the loader should
  // report, and whether the file counts as AIX. Version 2.2 with types 6, 9 and 15 is treated as
  // AIX and remapped, while the same version with type 1 is not; 0x40000001 still reports 1.
  const Case cases[] = {
      {1, 4, 1, false},    {12, 4, 101, false},   {8, 4, 102, false},        {9, 4, 9, false}, // PPP
      {113, 4, 113, false}, {127, 4, 127, false}, {105, 4, 105, false},     {0x40000001, 4, 1, false},
      {6, 2, 1, true},     {9, 2, 6, true},       {15, 2, 10, true},        {1, 2, 1, false},
  };
  TempDir dir;
  for (const auto &c : cases) {
    WriteFile(dir.file("l.pcap"), PcapBuilder(false, 0xA1B2C3D4, c.header, 2, c.minor).record(0, 0, Payload(20)).bytes());
    auto loader = Open(dir.file("l.pcap"));
    EXPECT_EQ(loader->LinkType(), c.expected) << c.header;
    EXPECT_EQ(loader->AIXFile(), c.aix) << c.header;
    // NetworkType keeps the stored field unchanged, whereas LinkType is the mapped value that each
    // frame also carries.
    EXPECT_EQ(loader->NetworkType(), c.header);
    ReadResult r = ReadAll(*loader);
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0]->LinkType(), c.expected);
  }
}

TEST(PcapLoader, NanosecondsAndAIXFractions) {
  TempDir dir;
  WriteFile(dir.file("n.pcap"), PcapBuilder(false, 0xA1B23C4D).record(1'600'000'000, 123'456'789, Payload(60)).bytes());
  auto nano = Open(dir.file("n.pcap"), 1);
  ReadResult r = ReadAll(*nano);
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.frames[0]->Timestamp().nanoseconds, 123'456'789);
  // Ticks count microseconds, so the nanosecond fraction 123,456,789 leaves 123,456 below the
  // whole second.
  EXPECT_EQ(r.frames[0]->Ticks() % 1'000'000, 123'456);

  // AIX (version 2.2, an AIX interface type) counts the fraction in nanoseconds whatever the magic.
  WriteFile(dir.file("aix.pcap"), PcapBuilder(true, 0xA1B2C3D4, 6, 2, 2).record(1'600'000'000, 5'000, Payload(60)).bytes());
  auto aix = Open(dir.file("aix.pcap"), 1);
  r = ReadAll(*aix);
  ASSERT_EQ(r.frames.size(), 1u);
  // Without the AIX handling, a microsecond magic would turn 5,000 into 5,000,000 nanoseconds.
  EXPECT_EQ(r.frames[0]->Timestamp().nanoseconds, 5'000);
}

TEST(PcapLoader, LocalTimeFromTheTimeZoneInWholeHours) {
  struct Case {
    const char *tz;
    std::uint32_t seconds;
    std::int32_t hour; // local hour of the frame
    std::int32_t minute;
  };
  // With a UTC delta of 0 the local time follows the process time zone. The last case expects
  // 17:26 rather than 17:56 because the half hour of +5:30 is dropped.
  const Case cases[] = {
      {"UTC0", 1'600'000'000, 12, 26},                         // 2020-09-13 12:26:40 UTC
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1'600'000'000, 14, 26},  // summer time
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1'610'000'000, 7, 13},   // 2021-01-07 06:13:20 UTC, winter
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1'610'000'000, 17, 13}, // southern summer
      {"IST-5:30", 1'600'000'000, 17, 26},                     // half-hour zone: whole hours only
  };
  TempDir dir;
  for (const auto &c : cases) {
    // The loader is created inside this scope, so it sees this case's zone.
    ScopedTimeZone tz(c.tz);
    WriteFile(dir.file("z.pcap"), PcapBuilder().record(c.seconds, 0, Payload(60)).bytes());
    auto loader = Open(dir.file("z.pcap"), 0);
    ReadResult r = ReadAll(*loader);
    ASSERT_EQ(r.frames.size(), 1u);
    const tDateTimeParts p = DecodeDateTime(r.frames[0]->Timestamp().datetime);
    EXPECT_EQ(p.Hour, c.hour) << c.tz;
    EXPECT_EQ(p.Minute, c.minute) << c.tz;
  }
}

TEST(PcapLoader, CaptureLongerThanWireIsRepairedAndTheRecordStillSkippedWhole) {
  TempDir dir;
  const auto next = Payload(50, 100);
  // The first record stores 70 bytes but claims 60 on the wire.
  WriteFile(dir.file("c.pcap"), PcapBuilder().record(0, 0, Payload(70), 70, 60).record(1, 0, next).bytes());
  for (bool fix : {true, false}) {
    tPCAPLoader loader(dir.file("c.pcap"), 1);
    loader.setFixLoadErrors(fix);
    ASSERT_TRUE(loader.openFile());
    loader.readTraceFileheader();
    ReadResult r = ReadAll(loader);
    ASSERT_EQ(r.frames.size(), 2u);
    // With repair on, the capture size is cut to the wire size; with repair off, the stored 70
    // bytes are kept. Only repair logs the message.
    EXPECT_EQ(r.frames[0]->FrameSize(), fix ? 60u : 70u);
    EXPECT_EQ(r.frames[0]->WireSize(), 60u);
    EXPECT_EQ(HasMessage(loader, "Fixing bad Capture size of 70 bytes larger than wire size (60 bytes) detected for frame #1"),
              fix);
    // Either way the next record is found after all 70 stored bytes: 24 + 16 + 70 = 110.
    EXPECT_EQ(r.frames[1]->FileOffset(), 24 + 16 + 70);
    EXPECT_EQ(std::vector<std::uint8_t>(r.frames[1]->Data(), r.frames[1]->Data() + 50), next);
  }
}

TEST(PcapLoader, OldVersionsWithExchangedLengthFields) {
  // Writers of versions up to 2.3 stored the wire length first: 82 on the wire, 68 stored.
  TempDir dir;
  // Minor versions 0, 2 and 3 all store the fields swapped. The first record reads as 68 captured
  // and 82 on the wire, and the second starts at 24 + 16 + 68 = 108.
  for (std::uint16_t minor : {0, 2, 3}) {
    WriteFile(dir.file("o.pcap"),
              PcapBuilder(true, 0xA1B2C3D4, 1, 2, minor).record(0, 0, Payload(68), 82, 68).record(1, 0, Payload(60)).bytes());
    auto loader = Open(dir.file("o.pcap"));
    ReadResult r = ReadAll(*loader);
    EXPECT_EQ(r.error, "");
    ASSERT_EQ(r.frames.size(), 2u) << minor;
    EXPECT_EQ(r.frames[0]->FrameSize(), 68u);
    EXPECT_EQ(r.frames[0]->WireSize(), 82u);
    EXPECT_EQ(r.frames[1]->FileOffset(), 24 + 16 + 68);
    // The swap logs nothing; only the format message from the header remains.
    EXPECT_EQ(loader->MessageCount(), 1) << "no repair message";
  }
}

TEST(PcapLoader, LargeFramesAreHeldWholeUpToTheLimitAndCutBeyond) {
  TempDir dir;
  const auto big = Payload(70'000, 3);
  const auto huge = Payload(300'000, 5);
  WriteFile(dir.file("big.pcap"), PcapBuilder().record(0, 0, big).record(1, 0, huge).record(2, 0, Payload(60)).bytes());
  auto loader = Open(dir.file("big.pcap"));
  ReadResult r = ReadAll(*loader);
  EXPECT_EQ(r.error, "");
  ASSERT_EQ(r.frames.size(), 3u);
  EXPECT_EQ(r.frames[0]->FrameSize(), 70'000u);
  EXPECT_EQ(std::vector<std::uint8_t>(r.frames[0]->Data(), r.frames[0]->Data() + 70'000), big);
  // The cap is 262,144 bytes. The 70,000-byte frame fits whole, while the 300,000-byte one keeps
  // its first 262,144 bytes and its real wire size.
  EXPECT_EQ(r.frames[1]->FrameSize(), 262'144u);
  EXPECT_EQ(r.frames[1]->WireSize(), 300'000u);
  EXPECT_EQ(r.frames[1]->getByte(262'143), huge[262'143]);
  EXPECT_TRUE(HasMessage(*loader, "capture size exceeds maximum in frame #2, cut to 262144 bytes"));
  // The reader still skips all 300,000 stored bytes, so the third record sits at 24 + 16 + 70,000
  // + 16 + 300,000 = 370,056.
  EXPECT_EQ(r.frames[2]->FileOffset(), 24 + 16 + 70'000 + 16 + 300'000);
  EXPECT_EQ(loader->Status(), lsSuccess);
}

TEST(PcapLoader, RecordsCutOffByTheEndOfTheFile) {
  struct Case {
    const char *name;
    std::size_t cut;        // bytes removed from the end of a file of three 60-byte records
    std::size_t delivered;  // frames delivered before the error
  };
  // Three records of 16 + 60 = 76 bytes after the header give 252 bytes.
  const std::size_t full = 24 + 3 * (16 + 60);
  // Traced: a cut of 10 leaves 242 bytes, inside the third payload (192 to 252), and a cut of 70
  // leaves 182, inside the third header at 176. A cut of 106 leaves 146, inside the second payload
  // (116 to 176). A cut of 212 leaves exactly the first header (24 to 40), and a cut of 222 leaves
  // 30 bytes, six into the first header.
  const Case cases[] = {
      {"in the last packet's bytes", 10, 2},
      {"inside the last record header", 60 + 10, 2},
      {"in the middle of the second packet", 76 + 30, 1},
      {"right after the first record header", 2 * 76 + 60, 0},
      {"inside the first record header", 3 * 76 - 6, 0},
  };
  TempDir dir;
  for (const auto &c : cases) {
    auto bytes = PcapBuilder().record(0, 0, Payload(60)).record(1, 0, Payload(60)).record(2, 0, Payload(60)).bytes();
    bytes.resize(full - c.cut);
    WriteFile(dir.file("t.pcap"), bytes);
    auto loader = Open(dir.file("t.pcap"));
    ReadResult r = ReadAll(*loader);
    EXPECT_EQ(r.frames.size(), c.delivered) << c.name;
    EXPECT_EQ(r.error, kUnexpectedEnd) << c.name;
    // A truncated record is reported both as an error raised to the caller and as a status, and
    // end of file and a failed read are set as well.
    EXPECT_EQ(loader->Status(), lsIncompleteFile) << c.name;
    EXPECT_TRUE(loader->isEOF());
    EXPECT_TRUE(loader->ReadFailed());
    // Once reported, the loader stays at the end of the file.
    loader->readBatchFromDisk();
    EXPECT_EQ(loader->FramesAvailable(), 0);
  }
  // A length field far beyond the file never reads outside it.
  auto bytes = PcapBuilder().record(0, 0, Payload(60)).record(1, 0, Payload(60), 0xFFFFFFF0u, 60).bytes();
  WriteFile(dir.file("t.pcap"), bytes);
  auto loader = Open(dir.file("t.pcap"));
  ReadResult r = ReadAll(*loader);
  EXPECT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.error, kUnexpectedEnd);
}

TEST(PcapLoader, HeaderOnlyFileAndReadingBeforeTheHeader) {
  TempDir dir;
  WriteFile(dir.file("e.pcap"), PcapBuilder().bytes());
  tPCAPLoader loader(dir.file("e.pcap"), 1);
  ASSERT_TRUE(loader.openFile());
  try {
    // Batch reading is refused until readTraceFileheader has run.
    loader.readBatchFromDisk();
    ADD_FAILURE();
  } catch (const EInOutError &e) {
    EXPECT_STREQ(e.what(), "Error: PCAP file header not read before batch load! (PCAPLoader.readBatchFromDisk).");
  }
  loader.readTraceFileheader();
  // A file of only the 24-byte header is at end of file right after the header read; reading it
  // then gives one empty batch and no error.
  EXPECT_TRUE(loader.isEOF());
  ReadResult r = ReadAll(loader);
  EXPECT_TRUE(r.frames.empty());
  EXPECT_EQ(r.error, "");
}

TEST(PcapLoader, RandomAccessToSingleFrames) {
  TempDir dir;
  WriteFile(dir.file("r.pcap"), PcapBuilder().record(0, 0, Payload(60, 1)).record(1, 0, Payload(61, 2)).record(2, 0, Payload(62, 3)).bytes());
  auto loader = Open(dir.file("r.pcap"));
  // Frames are numbered from 1. Index 4, past the last of three frames, gives nullptr, while 0
  // throws.
  auto second = loader->readSingleFrameFromDisk(2);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->FrameSize(), 61u);
  EXPECT_EQ(second->FileFrameID(), 2u);
  EXPECT_EQ(second->FileOffset(), 24 + 76);
  EXPECT_EQ(loader->readSingleFrameFromDisk(4), nullptr);
  EXPECT_THROW(loader->readSingleFrameFromDisk(0), EInOutError);
  // The records take 76, 77 and 78 bytes, so the third starts at 24 + 76 + 77 = 177. The given ID
  // 9 is stamped on the frame in place of its position in the file.
  auto byOffset = loader->readSingleFrameByOffset(24 + 76 + 77, 9);
  ASSERT_NE(byOffset, nullptr);
  EXPECT_EQ(byOffset->FrameSize(), 62u);
  EXPECT_EQ(byOffset->FileFrameID(), 9u);
  // Offset 197 lies 20 bytes into the third record, and a negative offset is refused as well.
  EXPECT_THROW(loader->readSingleFrameByOffset(24 + 76 + 77 + 20, 1), EInOutError);
  EXPECT_THROW(loader->readSingleFrameByOffset(-5, 1), EInOutError);
  // The batch position is untouched by random access.
  ReadResult r = ReadAll(*loader);
  EXPECT_EQ(r.frames.size(), 3u);
}

// A sparse file larger than 4 GiB: a first record whose stored bytes span almost 4 GiB of holes,
// then records beyond the 4 GiB mark, then a record header cut off by the end of the file.
TEST(PcapLoader, RecordsBeyondFourGiB) {
  TempDir dir;
  const std::string path = dir.file("sparse.pcap");
  const std::uint32_t firstLength = 0xFFFFFF00u;
  const std::int64_t second = 24 + 16 + std::int64_t{firstLength}; // 216 bytes below 4 GiB
  const auto secondData = Payload(1000, 9);
  // The third record starts at second + 1,016 = 4,294,968,096, which is 800 bytes past 4 GiB, so
  // its offset needs 64 bits.
  const std::int64_t third = second + 16 + 1000;
  const auto thirdData = Payload(60, 77);
  {
    PcapBuilder head;
    // head holds the file header and only the first record header; the payload is never written,
    // so that stretch is a hole that reads back as zeros.
    head.W.u32(1'600'000'000).u32(0).u32(firstLength).u32(firstLength);
    PcapBuilder tail;
    // A new builder begins with a file header; clearing it leaves tail with records only.
    tail.W.Bytes.clear();
    tail.record(1'600'000'001, 0, secondData).record(1'600'000'002, 0, thirdData);
    tail.W.fill(10, 0xEE); // a record header cut short
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Both writes go to absolute offsets, and the second lands past 4 GiB. Some file systems
    // refuse that, so a failed write skips the test instead of failing it.
    const bool written =
        ::pwrite(fd, head.bytes().data(), head.bytes().size(), 0) == static_cast<ssize_t>(head.bytes().size()) &&
        ::pwrite(fd, tail.bytes().data(), tail.bytes().size(), second) == static_cast<ssize_t>(tail.bytes().size());
    ::close(fd);
    if (!written) GTEST_SKIP() << "cannot write a sparse file of more than 4 GiB here";
  }
  auto loader = Open(path);
  EXPECT_GT(loader->Filesize(), 4LL << 30);
  ReadResult r = ReadAll(*loader);
  ASSERT_EQ(r.frames.size(), 3u);
  EXPECT_EQ(r.error, kUnexpectedEnd);
  // The first record is cut to kMaxCaptureSize and keeps its stored wire size.
  EXPECT_EQ(r.frames[0]->FrameSize(), tRawFrame::kMaxCaptureSize);
  EXPECT_EQ(r.frames[0]->WireSize(), firstLength);
  EXPECT_EQ(r.frames[1]->FileOffset(), second);
  EXPECT_EQ(r.frames[1]->FileFrameID(), 2u);
  EXPECT_EQ(std::vector<std::uint8_t>(r.frames[1]->Data(), r.frames[1]->Data() + 1000), secondData);
  EXPECT_EQ(r.frames[2]->FileOffset(), third);
  EXPECT_GT(r.frames[2]->FileOffset(), 4LL << 30);
  EXPECT_EQ(std::vector<std::uint8_t>(r.frames[2]->Data(), r.frames[2]->Data() + 60), thirdData);
  EXPECT_EQ(loader->Status(), lsIncompleteFile);
  auto again = loader->readSingleFrameFromDisk(3);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->FileOffset(), third);
  // Record 4 would start at the 10-byte partial header, so this throws, unlike an index past the
  // records of a complete file, which gives nullptr.
  EXPECT_THROW(loader->readSingleFrameFromDisk(4), EInOutError); // the cut-off header
}

namespace {

// Everything a frame carries, as text, so two readings compare in one line each.
std::string Describe(const tRawFrame &f) {
  std::string s = std::to_string(f.TracefileID()) + "/" + std::to_string(f.FileFrameID()) + "@" +
                  std::to_string(f.FileOffset()) + " cap " + std::to_string(f.FrameSize()) + " wire " +
                  std::to_string(f.WireSize()) + " ticks " + std::to_string(f.Ticks()) + " time " +
                  std::to_string(f.Timestamp().datetime) + "+" + std::to_string(f.Timestamp().nanoseconds) +
                  "ns link " + std::to_string(f.LinkType()) + " if " + std::to_string(f.InterfaceID()) + " type " +
                  std::to_string(f.FrameFileType()) + " drops " + std::to_string(f.DropCount());
  // The bytes by a hash of them.
  std::uint64_t hash = 0xcbf29ce484222325ull;
  // Each byte is xored in and the value is then multiplied by a fixed odd 64-bit constant, so
  // equal byte runs give equal text. FrameSize bounds the loop, so a cut frame is hashed only over
  // the bytes it holds.
  for (std::uint32_t i = 0; i < f.FrameSize(); ++i) hash = (hash ^ f.Data()[i]) * 0x100000001b3ull;
  return s + " bytes " + std::to_string(hash);
}

// One reading of a file reduced to comparable values: the frame descriptions, the error text, the
// loader's message texts and its final status.
struct ReadingTrace {
  std::vector<std::string> frames;
  std::string error;
  std::vector<std::string> messages;
  tLoaderStatus status = lsSuccess;
};

// Turns a ReadAll result into the same shape that VisitAll builds, so a batch reading and a
// visiting reading compare field by field.
ReadingTrace TraceOf(const ReadResult &r, const tTraceLoader &loader) {
  ReadingTrace t;
  for (const auto &f : r.frames) t.frames.push_back(Describe(*f));
  t.error = r.error;
  for (const auto &m : loader.MessageList()) t.messages.push_back(m.MessageText);
  t.status = loader.Status();
  return t;
}

// Reads a whole file with readBatchVisiting; the visitor ends a batch after every StopEvery-th
// frame, as the run does when its segment batch is full.
ReadingTrace VisitAll(tTraceLoader &loader, std::size_t StopEvery) {
  ReadingTrace t;
  try {
    for (;;) {
      // The loop treats visited as the number of frames handed over in this call and stops once it
      // is zero.
      std::int64_t visited = -1;
      const bool visiting = loader.readBatchVisiting(
          [&](const tRawFrame &f) {
            t.frames.push_back(Describe(f));
            // Returning false after every StopEvery-th frame ends the batch early. The next call
            // must continue with the following record, or the frame lists would differ.
            return t.frames.size() % StopEvery != 0;
          },
          visited);
      EXPECT_TRUE(visiting);
      // Visited frames are not kept in the batch, so FramesAvailable stays zero.
      EXPECT_EQ(loader.FramesAvailable(), 0); // nothing waits in the batch
      if (!visiting || visited == 0) break;
    }
  } catch (const EInOutError &e) {
    t.error = e.what();
  }
  for (const auto &m : loader.MessageList()) t.messages.push_back(m.MessageText);
  t.status = loader.Status();
  return t;
}

} // namespace

// Frames handed over one by one as they are read are the frames the batch reader delivers, with
// the same loader messages and the same end, whatever the batch size and wherever the visitor
// ends a batch.
TEST(PcapLoader, VisitedFramesAreTheBatchFrames) {
  struct Case {
    const char *name;
    std::vector<std::uint8_t> bytes;
  };
  // The five records take 76, 86, 16, 70 and 70 bytes, 342 with the header, and include an empty
  // frame.
  const auto three = [](std::uint32_t magic) {
    return PcapBuilder(false, magic)
        .record(100, 999'999, Payload(60))
        .record(100, 1'000'000, Payload(70, 5)) // a fraction of one whole second
        .record(101, 3, Payload(0))
        .record(86'399, 5, Payload(54, 9)) // the next record crosses midnight
        .record(86'400, 7, Payload(54, 9))
        .bytes();
  };
  std::vector<Case> cases = {
      {"microseconds", three(0xA1B2C3D4)},
      {"nanoseconds", three(0xA1B23C4D)},
      {"big-endian", PcapBuilder(true).record(5, 6, Payload(60)).record(5, 7, Payload(61)).bytes()},
      {"capture longer than wire", PcapBuilder().record(1, 0, Payload(80), 80, 60).record(2, 0, Payload(60)).bytes()},
      {"capture beyond the frame limit",
       PcapBuilder().record(1, 0, Payload(tRawFrame::kMaxCaptureSize + 10)).record(2, 0, Payload(60)).bytes()},
      {"times out of order, up to the end of the 32-bit range",
       PcapBuilder().record(0xFFFFFFF0u, 0, Payload(60)).record(0, 0, Payload(60)).bytes()},
  };
  // Cutting 10, 60 or 80 bytes ends the file in the last payload, inside the last record header,
  // or in the fourth payload (218 to 272), so 4, 4 and 3 frames come before the error.
  for (std::size_t cut : {std::size_t{10}, std::size_t{60}, std::size_t{80}}) {
    auto bytes = three(0xA1B2C3D4);
    bytes.resize(bytes.size() - cut);
    cases.push_back({"cut off by the end of the file", bytes});
  }
  TempDir dir;
  for (const Case &c : cases) {
    // Every batch limit is paired with every stop interval; batch 1 or stop 1 alone puts a batch
    // end after every frame.
    for (std::int64_t batch : {1, 2, 1024}) {
      for (std::size_t stopEvery : {std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
        SCOPED_TRACE(std::string(c.name) + ", batch " + std::to_string(batch) + ", stop every " +
                     std::to_string(stopEvery));
        WriteFile(dir.file("t.pcap"), c.bytes);
        // Each reading opens the file with its own loader and a UTC delta of 0, so the two
        // readings share no state.
        auto batchLoader = Open(dir.file("t.pcap"), 0);
        batchLoader->setMaxFramesInMem(batch);
        const ReadingTrace expected = TraceOf(ReadAll(*batchLoader), *batchLoader);
        auto visitLoader = Open(dir.file("t.pcap"), 0);
        visitLoader->setMaxFramesInMem(batch);
        const ReadingTrace visited = VisitAll(*visitLoader, stopEvery);
        EXPECT_EQ(visited.frames, expected.frames);
        EXPECT_EQ(visited.error, expected.error);
        EXPECT_EQ(visited.messages, expected.messages);
        EXPECT_EQ(visited.status, expected.status);
        // Guards against a case that delivers nothing, where two equal empty traces would prove
        // nothing.
        EXPECT_FALSE(expected.frames.empty());
      }
    }
  }
}

// With the duplicate check on, frames must go through the batch, which drops the duplicates.
TEST(PcapLoader, NoVisitingWithTheDuplicateCheck) {
  TempDir dir;
  WriteFile(dir.file("t.pcap"), PcapBuilder().record(1, 0, Payload(60)).record(1, 0, Payload(60)).bytes());
  auto loader = Open(dir.file("t.pcap"));
  // With dcFrameCRC set, visiting is refused: the call returns false, visits nothing and reads no
  // frame.
  loader->setDupeCheckMethod(dcFrameCRC);
  std::int64_t visited = -1;
  EXPECT_FALSE(loader->readBatchVisiting([](const tRawFrame &) { return true; }, visited));
  EXPECT_EQ(visited, 0);
  EXPECT_EQ(loader->TotalFramesRead(), 0);
}

// The date of a record is kept from one record to the next of the same second; records of other
// seconds, later or earlier, and across midnight get their own time of day.
TEST(PcapLoader, RecordTimesAcrossSecondsAndDays) {
  // The times repeat a second, step to the next one, reach the last second of day 0, cross
  // midnight, go back to an earlier second and jump three days ahead.
  const std::uint32_t seconds[] = {100, 100, 101, 86'399, 86'400, 100, 86'400 * 3 + 5};
  PcapBuilder pcap;
  for (std::uint32_t s : seconds) pcap.record(s, 250, Payload(60));
  TempDir dir;
  WriteFile(dir.file("t.pcap"), pcap.bytes());
  auto loader = Open(dir.file("t.pcap"), 2); // UTC+2: every time moves on by 7,200 seconds
  const ReadResult r = ReadAll(*loader);
  ASSERT_EQ(r.frames.size(), std::size(seconds));
  for (std::size_t i = 0; i < std::size(seconds); ++i) {
    SCOPED_TRACE(i);
    const std::int64_t local = std::int64_t{seconds[i]} + 7'200;
    // Ticks are microseconds since local midnight. For 86,399, the local second 93,599 is 7,199
    // seconds after midnight, giving 7,199,000,250.
    EXPECT_EQ(r.frames[i]->Ticks(), local % 86'400 * 1'000'000 + 250);
    EXPECT_EQ(r.frames[i]->Timestamp().nanoseconds, 250'000);
    // The datetime counts days, with 25,569.0 at second zero; 100 seconds become local second
    // 7,300, giving 25,569 + 7,300 / 86,400.
    EXPECT_DOUBLE_EQ(r.frames[i]->Timestamp().datetime, 25'569.0 + static_cast<double>(local) / 86'400.0);
  }
}

// Reading in parts: the end of each record, a range of records numbered as in the whole file, and
// the search for a record start from an offset inside a record (both byte orders).
TEST(PcapLoader, RecordsReadInParts) {
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    TempDir dir;
    PcapBuilder b(big);
    std::vector<std::int64_t> starts;
    // Records 1 and 6 are large, so positions such as starts[1] + 2000 fall deep inside a payload.
    const std::vector<std::size_t> sizes = {60, 3000, 60, 60, 60, 60, 5000, 60, 60, 60, 60, 60};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      // Each offset is taken before its record is appended, so starts[0] is 24.
      starts.push_back(static_cast<std::int64_t>(b.bytes().size()));
      b.record(1'700'000'000u + static_cast<std::uint32_t>(i), 1000, Payload(sizes[i], static_cast<std::uint8_t>(i)));
    }
    const std::int64_t size = static_cast<std::int64_t>(b.bytes().size());
    const std::string path = dir.file("parts.pcap");
    WriteFile(path, b.bytes());
    auto loader = Open(path);
    ASSERT_TRUE(loader->readsInParts());
    for (std::size_t i = 0; i < starts.size(); ++i)
      EXPECT_EQ(loader->RecordEnd(starts[i]), i + 1 < starts.size() ? starts[i + 1] : size) << i;
    EXPECT_EQ(loader->RecordEnd(size - 10), -1); // a header cut off by the end of the file
    EXPECT_EQ(loader->RecordEnd(10), -1);        // inside the file header

    // From inside a record, the next record start; none in a range that only a record covers.
    // Then records 3 to 7 (those starting before the eighth), numbered as in the whole file.
    const auto part = loadertest::ExpectReadInParts(*loader,
                                                    {{starts[0], starts[1], starts[0]},
                                                     {starts[1] + 1, size, starts[2]},
                                                     {starts[1] + 100, starts[1] + 2000, -1},
                                                     {starts[6] + 17, size, starts[7]},
                                                     {starts[11] + 1, size, -1}},
                                                    starts, sizes, 2, 7);
    // In each triple, the first two values bound a search and the third is the record start it
    // should find, or -1. The range from starts[1] + 100 to starts[1] + 2000 lies wholly inside
    // the 3000-byte record.
    ASSERT_EQ(part.size(), 5u);
    for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(part[k]->FileOffset(), starts[k + 2]);
    // The last records up to the end of the file.
    ASSERT_TRUE(loader->setReadRange(starts[10], -1, 10));
    const ReadResult tail = ReadAll(*loader);
    ASSERT_EQ(tail.frames.size(), 2u);
    EXPECT_EQ(tail.frames[1]->FileFrameID(), 12u);
    // Offset 10 lies inside the 24-byte file header, so the range is refused.
    EXPECT_FALSE(loader->setReadRange(10, -1, 0)); // not after the file header
  }
}
