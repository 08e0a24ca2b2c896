/*
 * Tests of the snoop loader, built on captures that SnoopBuilder assembles byte by byte and writes
 * into a temporary directory. Reading tests go through ReadAll, which repeats readBatchFromDisk
 * until a batch is empty, takes frames 1 to n of each batch and turns an EInOutError into its
 * text. A test therefore sees both the frames read before a failure and the failure itself. The
 * cases cover format detection, header fields, timestamps, file offsets, random access by number
 * and by offset, the data link mapping, header errors and cut or damaged records.
 */
#include "loader/class_loader_snoop.h"

#include "base/base_exceptions.h"
#include "loader/tracefile_utils.h"
#include "loader_test_helpers.h"

#include <gtest/gtest.h>

using loadertest::ByteWriter;
using loadertest::Payload;
using loadertest::TempDir;
using loadertest::WriteFile;

namespace {

// A snoop file: header, then records padded to a multiple of four bytes (RecordLength overrides
// the record length field, Included the included length field).
class SnoopBuilder {
public:
  // Writes the 16-byte file header: eight magic bytes, the version, then the data link type. The
  // defaults give version 2 with data link 4, a header the loader accepts.
  explicit SnoopBuilder(std::uint32_t DataLink = 4, std::uint32_t Version = 2) {
    W.bytes({'s', 'n', 'o', 'o', 'p', 0, 0, 0}).u32(Version).u32(DataLink);
  }
  SnoopBuilder &record(std::uint32_t Seconds, std::uint32_t Micro, const std::vector<std::uint8_t> &Data,
                       std::int64_t Original = -1, std::int64_t RecordLength = -1, std::int64_t Included = -1) {
    const auto size = static_cast<std::uint32_t>(Data.size());
    // The record length is the 24-byte record header plus the data, rounded up to a multiple of
    // four: 61 data bytes give (24 + 61 + 3) & ~3 = 88, and 40 give 64.
    const std::uint32_t padded = (24 + size + 3) & ~3u;
    // A negative override writes the natural value. The three length fields come first, then a
    // zero field, the seconds and the microseconds.
    W.u32(Original < 0 ? size : static_cast<std::uint32_t>(Original));
    W.u32(Included < 0 ? size : static_cast<std::uint32_t>(Included));
    W.u32(RecordLength < 0 ? padded : static_cast<std::uint32_t>(RecordLength));
    W.u32(0).u32(Seconds).u32(Micro).bytes(Data);
    // The number of bytes written always follows the data size, whatever RecordLength says, so an
    // override makes the length field disagree with the real layout.
    W.fill(padded - 24 - size, 0);
    return *this;
  }
  const std::vector<std::uint8_t> &bytes() const { return W.Bytes; }
  ByteWriter W{true};
};

struct tRead {
  std::vector<std::unique_ptr<tRawFrame>> frames;
  std::string error;
};

// Stops at the first empty batch. getRawFrame indices are 1-based, and each call hands a frame
// over as a unique_ptr.
tRead ReadAll(tTraceLoader &Loader) {
  tRead r;
  try {
    for (;;) {
      Loader.readBatchFromDisk();
      const std::int64_t n = Loader.FramesAvailable();
      if (n == 0) break;
      for (std::int64_t i = 1; i <= n; ++i) r.frames.push_back(Loader.getRawFrame(i));
    }
  } catch (const EInOutError &e) {
    r.error = e.what();
  }
  return r;
}

const char *kUnexpectedEnd = "Error: unexpected end of snoop file (SnoopLoader.readBatchFromDisk).";

} // namespace

TEST(SnoopLoader, DetectedByItsMagicAndReadRecordByRecord) {
  const auto first = Payload(61, 1), second = Payload(40, 9);
  SnoopBuilder b;
  // The first record claims 1514 bytes on the wire but includes only 61, so WireSize and FrameSize
  // are checked separately. Its 250'000 microseconds become 250'000'000 nanoseconds.
  b.record(1'600'000'000, 250'000, first, 1514).record(1'600'000'001, 7, second);
  TempDir dir;
  WriteFile(dir.file("t.snoop"), b.bytes());
  EXPECT_EQ(DetectCaptureFileType(dir.file("t.snoop")), cfSnoop);
  auto loader = CreateLoaderForFile(dir.file("t.snoop"), 1, cfUnknown);
  ASSERT_NE(loader, nullptr);
  ASSERT_EQ(loader->FileFormat(), cfSnoop);
  loader->setUTCDelta(0);
  loader->setMaxFramesInMem(1);
  ASSERT_TRUE(loader->openFile());
  loader->readTraceFileheader();
  auto &snoop = dynamic_cast<tSnoopLoader &>(*loader);
  EXPECT_EQ(snoop.Version(), 2u);
  EXPECT_EQ(snoop.DataLinkType(), 4u);
  // Data link 4 maps to link type 1, as DataLinkTypes also shows.
  EXPECT_EQ(loader->LinkType(), 1u);
  ASSERT_EQ(loader->CaptureInterfaces().Count(), 1);

  tRead r = ReadAll(*loader);
  EXPECT_EQ(r.error, "");
  ASSERT_EQ(r.frames.size(), 2u);
  const tRawFrame &f = *r.frames[0];
  EXPECT_EQ(f.FrameSize(), 61u);
  EXPECT_EQ(f.WireSize(), 1514u);
  // The first record starts right after the 16-byte file header.
  EXPECT_EQ(f.FileOffset(), 16);
  EXPECT_EQ(f.LinkType(), 1u);
  EXPECT_EQ(f.FrameFileType(), tftSnoop);
  EXPECT_EQ(f.Timestamp().nanoseconds, 250'000'000);
  EXPECT_EQ(std::vector<std::uint8_t>(f.Data(), f.Data() + 61), first);
  const tRawFrame &g = *r.frames[1];
  EXPECT_EQ(g.FileOffset(), 16 + 88); // 24 + 61 padded to 88
  EXPECT_EQ(g.Timestamp().nanoseconds, 7'000);
  EXPECT_EQ(std::vector<std::uint8_t>(g.Data(), g.Data() + 40), second);
  EXPECT_TRUE(loader->isEOF());
  EXPECT_FALSE(loader->ReadFailed());

  // Random access by number and by offset.
  auto second2 = loader->readSingleFrameFromDisk(2);
  ASSERT_NE(second2, nullptr);
  EXPECT_EQ(second2->FrameSize(), 40u);
  // Only two records exist, so frame 3 gives no frame.
  EXPECT_EQ(loader->readSingleFrameFromDisk(3), nullptr);
  auto byOffset = loader->readSingleFrameByOffset(16 + 88, 2);
  ASSERT_NE(byOffset, nullptr);
  EXPECT_EQ(byOffset->FrameSize(), 40u);
  // Offset 17 lies inside the first record, not at a record start, and is refused with an
  // exception.
  EXPECT_THROW(loader->readSingleFrameByOffset(17, 1), EInOutError);
}

TEST(SnoopLoader, DataLinkTypes) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 1}, {4, 1}, {2, 6}, {8, 10}, {5, tSnoopLoader::kUnknownLinkType}, {26, tSnoopLoader::kUnknownLinkType}};
  // Data links 5 and 26 have no mapping and give kUnknownLinkType.
  for (const auto &[dl, lt] : cases) EXPECT_EQ(tSnoopLoader::MapLinkType(dl), lt) << dl;
}

TEST(SnoopLoader, HeaderErrors) {
  TempDir dir;
  // The first case has 10 bytes, less than the 16-byte header; the second is a full header with
  // version 1.
  const std::pair<std::vector<std::uint8_t>, const char *> cases[] = {
      {{'s', 'n', 'o', 'o', 'p', 0, 0, 0, 0, 0}, "Error: snoop file too short (SnoopLoader.readTraceFileheader)."},
      {SnoopBuilder(4, 1).bytes(), "Error: Unsupported snoop version 1 (SnoopLoader.readTraceFileheader)."},
  };
  for (const auto &[bytes, error] : cases) {
    WriteFile(dir.file("h.snoop"), bytes);
    tSnoopLoader loader(dir.file("h.snoop"), 1);
    ASSERT_TRUE(loader.openFile());
    try {
      loader.readTraceFileheader();
      ADD_FAILURE() << "no error for " << error;
    } catch (const EInOutError &e) {
      EXPECT_STREQ(e.what(), error);
    }
    // Once the header has failed, reading a batch fails as well.
    EXPECT_THROW(loader.readBatchFromDisk(), EInOutError);
  }
  // A header alone holds no frames.
  WriteFile(dir.file("empty.snoop"), SnoopBuilder().bytes());
  tSnoopLoader empty(dir.file("empty.snoop"), 1);
  ASSERT_TRUE(empty.openFile());
  empty.readTraceFileheader();
  tRead r = ReadAll(empty);
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(r.frames.empty());
}

TEST(SnoopLoader, CutAndDamagedRecordsEndTheReadingAfterTheFramesBefore) {
  TempDir dir;
  SnoopBuilder good;
  good.record(1, 0, Payload(60)).record(2, 0, Payload(60));
  // The second record cut off inside its bytes; a record length too small for its bytes; an
  // included length beyond the file.
  std::vector<std::uint8_t> cut = good.bytes();
  // Each record here is 24 + 60 = 84 bytes, so dropping 30 bytes ends the file inside the second
  // record's data.
  cut.resize(cut.size() - 30);
  SnoopBuilder shortRecord;
  // A record length of 30 is less than the 84 bytes that record occupies.
  shortRecord.record(1, 0, Payload(60)).record(2, 0, Payload(60), -1, 30);
  SnoopBuilder beyond;
  beyond.record(1, 0, Payload(60)).record(2, 0, Payload(60), -1, 0x7FFFFFF0, 0x7FFFFF00);
  for (const auto &bytes : {cut, shortRecord.bytes(), beyond.bytes()}) {
    WriteFile(dir.file("d.snoop"), bytes);
    tSnoopLoader loader(dir.file("d.snoop"), 1);
    ASSERT_TRUE(loader.openFile());
    loader.readTraceFileheader();
    tRead r = ReadAll(loader);
    // The first, intact record is delivered before the error, and ReadFailed is set afterwards.
    EXPECT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.error, kUnexpectedEnd);
    EXPECT_TRUE(loader.ReadFailed());
  }
  // The padding of the last record may be missing.
  std::vector<std::uint8_t> unpadded = SnoopBuilder().record(1, 0, Payload(61)).bytes();
  // 24 + 61 = 85 pads to 88, so cutting 3 bytes removes just the padding, and the file ends right
  // after the data.
  unpadded.resize(unpadded.size() - 3);
  WriteFile(dir.file("u.snoop"), unpadded);
  tSnoopLoader loader(dir.file("u.snoop"), 1);
  ASSERT_TRUE(loader.openFile());
  loader.readTraceFileheader();
  tRead r = ReadAll(loader);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.frames.size(), 1u);
}
