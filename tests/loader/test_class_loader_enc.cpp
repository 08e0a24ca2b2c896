/*
 * Tests the ENC trace loader by building ENC files in memory with the EncFile writer, opening them
 * through openMemory and reading them back in batches or by single frame. One group checks that
 * damaged or unsupported headers raise EInOutError with exact messages and leave the header
 * unread. Other groups check frame timestamps per time unit, status-to-flag mapping, record
 * walking, damage handling and the rule that the header must be read first. Each case in a table
 * is run under SCOPED_TRACE so a failure names its case.
 */
#include "loader/class_loader_enc.h"

#include "base/base_exceptions.h"
#include "loader_test_helpers.h"
#include "sniffer_test_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using sniffertest::Bytes;
using sniffertest::EncFile;
using sniffertest::Packet;

using loadertest::HasMessage;
using loadertest::FirstByte;

namespace {

using Frame = EncFile::Frame;

// Carries the loader alongside the read results so counters, interfaces and status can still be
// queried after reading finishes.
struct Loaded {
  std::unique_ptr<tENCLoader> loader;
  std::vector<std::unique_ptr<tRawFrame>> frames;
  std::string error;
};

std::unique_ptr<tENCLoader> OpenEnc(const Bytes &data) {
  // The bytes go into a shared_ptr that is also handed to openMemory, so the buffer outlives the
  // caller's argument while the loader reads from it.
  auto copy = std::make_shared<Bytes>(data);
  auto loader = std::make_unique<tENCLoader>("test.enc", 2);
  EXPECT_TRUE(loader->openMemory(copy->data(), copy->size(), copy));
  return loader;
}

Loaded ReadEnc(const Bytes &data, std::int64_t batch = 10'000) {
  Loaded r;
  r.loader = OpenEnc(data);
  // The batch size sets how many frames each read may hold in memory; later tests pass 1 to force
  // a batch per frame.
  r.loader->setMaxFramesInMem(batch);
  loadertest::ReadResult read = loadertest::ReadAllBatches(*r.loader);
  r.frames = std::move(read.frames);
  r.error = std::move(read.error);
  return r;
}

} // namespace

TEST(ENCLoader, RefusesDamagedAndUnsupportedHeadersWithTheirMessages) {
  struct Case {
    const char *name;
    std::function<Bytes()> make;
    std::string error;
  };
  // Builds a case factory from a tweak to the default version record, giving a complete file with
  // its end-of-file record.
  auto with = [](const std::function<void(EncFile::Version &)> &change) {
    return [change] {
      EncFile::Version v;
      change(v);
      return EncFile(v).end().Data;
    };
  };
  // Shared by two cases: 16 bytes ends inside the 17-byte file header, and 20 bytes ends inside
  // the 6-byte record header that follows it.
  const std::string tooShort = "Error: ENC file too short (traceloader).";
  const Case cases[] = {
      {"sixteen bytes", [] { Bytes b = EncFile().Data; b.resize(16); return b; }, tooShort},
      {"wrong signature", [] { Bytes b = EncFile().end().Data; b[3] = 'n'; return b; },
       "Error: Not an ENC file (ENCLoader.readTraceFileheader)."},
      {"no record header", [] { Bytes b = EncFile().Data; b.resize(20); return b; }, tooShort},
      {"frame record first",
       [] {
         // Byte 17 is the first byte after the 17-byte file header (the FirstRecordOffset check
         // below uses 17 + 6 + 30); setting it to 4, the type the frame records below use, makes
         // the first record a frame.
         Bytes b = EncFile().end().Data;
         b[17] = 4;
         return b;
       },
       "Error: first record is not a version record (ENCLoader.readTraceFileheader)."},
      {"version body of 10 bytes", with([](auto &v) { v.BodyLength = 10; }),
       "Error: version record of 10 bytes is cut short (ENCLoader.readTraceFileheader)."},
      {"version body beyond the file", [] { Bytes b = EncFile().Data; b.resize(30); return b; },
       "Error: version record of 18 bytes is cut short (ENCLoader.readTraceFileheader)."},
      {"network type 2", with([](auto &v) { v.Network = 2; }),
       "Error: capture file link type not supported (ENCLoader.readTraceFileheader)."},
      {"network type 4", with([](auto &v) { v.Network = 4; }),
       "Error: capture file link type not supported (ENCLoader.readTraceFileheader)."},
      {"compression version", with([](auto &v) { v.CompressionVersion = 1; }),
       "Error: cannot read ENC file containing compressed data (ENCLoader.readTraceFileheader)."},
      {"compression level", with([](auto &v) { v.CompressionLevel = 1; }),
       "Error: cannot read ENC file containing compressed data (ENCLoader.readTraceFileheader)."},
      {"time unit 7", with([](auto &v) { v.TimeUnit = 7; }),
       "Error: Unknown timeunit encountered (ENCLoader.readTraceFileheader)."},
      {"month 13", with([](auto &v) { v.DosDate = (39 << 9) | (13 << 5) | 1; }),
       "Error: invalid capture start date or time in ENC file (ENCLoader.readTraceFileheader)."},
      {"hour 25", with([](auto &v) { v.DosTime = 25 << 11; }),
       "Error: invalid capture start date or time in ENC file (ENCLoader.readTraceFileheader)."},
  };
  // The file comes from the 18-byte default version body, so resizing to 30 keeps only 7 of its
  // bytes, and the message reports 18.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto loader = OpenEnc(c.make());
    try {
      loader->readTraceFileheader();
      ADD_FAILURE() << "no error";
    } catch (const EInOutError &e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    // A refused header must leave HeaderRead false, whichever check failed.
    EXPECT_FALSE(loader->HeaderRead());
  }
}

// Ticks of the file's time unit from midnight of the capture date, plus whole days; halves round
// to the even microsecond.
TEST(ENCLoader, FrameTimesAreTicksFromMidnightOfTheCaptureDate) {
  struct Case {
    std::uint8_t unit;
    std::uint64_t ticks;
    std::uint8_t days;
    std::int64_t micro;
  };
  // Worked ticks per unit: 1,000,000 ticks of unit 1 give 838,096 µs; 3 and 5 ticks of unit 3 give
  // 1.5 and 2.5 µs, both rounding to the even 2; 15 ticks of unit 6 are 1.5 µs, rounded to 2;
  // units 0 and 2 give 30 µs for 2 ticks; 2^40 - 1 ticks of unit 4 give 2 × (2^40 - 1) =
  // 2,199,023,255,550 µs.
  const Case cases[] = {
      {5, 3'600'000'000, 1, 86'400'000'000LL + 3'600'000'000LL}, // 2019-06-02 01:00:00
      {1, 1'000'000, 0, 838'096},
      {3, 3, 0, 2},  // 1.5 µs
      {3, 5, 0, 2},  // 2.5 µs
      {6, 15, 0, 2}, // 1.5 µs
      {0, 2, 0, 30},
      {2, 2, 0, 30},
      {4, (std::uint64_t{1} << 40) - 1, 0, 2'199'023'255'550LL}, // all 40 bits
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "unit " << int(c.unit) << " ticks " << c.ticks);
    EncFile::Version v;
    v.TimeUnit = c.unit;
    // DOS packed time keeps seconds halved, so 5 reads as 10 seconds; frame times must not shift
    // by this start time.
    v.DosTime = (10 << 11) | (30 << 5) | 5; // 10:30:10, the capture start: not the frames' origin
    EncFile f(v);
    f.frame(Frame{c.ticks, c.days, Packet(60)});
    const Loaded r = ReadEnc(f.end().Data);
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0]->Ticks(), c.micro);
    const tDateTimeParts start = DecodeDateTime(r.loader->StartDateTime());
    EXPECT_EQ(start, (tDateTimeParts{2019, 6, 1, 10, 30, 10, 0}));
  }
  // One day plus 3,600,000,000 µs from midnight of 2019-06-01 must decode to 2019-06-02 01:00:00
  // in the frame's own datetime.
  EncFile::Version v;
  v.TimeUnit = 5;
  EncFile f(v);
  f.frame(Frame{3'600'000'000, 1, Packet(60)});
  const Loaded r = ReadEnc(f.end().Data);
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(DecodeDateTime(r.frames[0]->Timestamp().datetime), (tDateTimeParts{2019, 6, 2, 1, 0, 0, 0}));
}

TEST(ENCLoader, FrameStatusBecomesReceiveErrorFlags) {
  struct Case {
    std::uint8_t status;
    std::uint32_t flags;
  };
  // Combined bits pick one flag: 136 (128 + 8) maps like 8 alone, 132 (128 + 4) like 128 alone,
  // while 144 (128 + 16) gives a bit neither 128 nor 16 gives alone. Statuses 2, 32, 1 and 255 set
  // no bits, yet flags still count as present.
  const Case cases[] = {
      {0, 0},         {2, 0},         {8, 1u << 26},  {136, 1u << 26}, {16, 1u << 25}, {32, 0},
      {64, 1u << 28}, {128, 1u << 24}, {132, 1u << 24}, {144, 1u << 30}, {1, 0},       {255, 0},
  };
  EncFile f;
  for (const auto &c : cases) f.frame(Frame{1, 0, Packet(60), -1, c.status});
  const Loaded r = ReadEnc(f.end().Data);
  ASSERT_EQ(r.frames.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(int(cases[i].status));
    EXPECT_EQ(r.frames[i]->FrameFlags().Value, cases[i].flags);
    EXPECT_TRUE(r.frames[i]->FrameFlags().Present);
  }
  // Statuses that set no flag bits still report an error kind through ErrorsOfStatus.
  EXPECT_TRUE(tENCLoader::ErrorsOfStatus(2).contains(efCollision));
  EXPECT_TRUE(tENCLoader::ErrorsOfStatus(32).contains(efUnknown));
}

// Records are walked by their own lengths: padding after a frame, a longer version record, and
// records of other types do not disturb the walk.
TEST(ENCLoader, RecordsAreWalkedByTheirOwnLength) {
  // A 30-byte version body, longer than the 18-byte default, must be skipped by its stated length;
  // FirstRecordOffset becomes 17 + 6 + 30.
  EncFile::Version v;
  v.BodyLength = 30;
  EncFile f(v);
  // Captured 60 bytes of a 1514-byte wire frame, followed by six padding bytes the walk must step
  // over.
  f.frame(Frame{1, 0, Packet(60, 1), -1, 0, 1514, 6}); // cut short, six padding bytes
  f.record(9, Bytes(11, 0x44));
  f.record(7, Bytes(4, 0x55));
  const std::size_t second = f.frame(Frame{2, 0, Packet(61, 2)});
  f.record(7, {});
  f.frame(Frame{3, 0, Packet(62, 3), -1, 0, 0, 1});
  f.end();
  f.Data.push_back(0xFF); // bytes after the end-of-file record are not read
  // Batches of one frame and of all frames must yield the same frames, IDs and counters.
  for (std::int64_t batch : {1, 10'000}) {
    const Loaded r = ReadEnc(f.Data, batch);
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.frames.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(FirstByte(*r.frames[i]), i + 1);
      EXPECT_EQ(r.frames[i]->FileFrameID(), i + 1);
      EXPECT_EQ(r.frames[i]->FrameFileType(), tftENC);
      EXPECT_EQ(r.frames[i]->InterfaceID(), 0u);
    }
    EXPECT_EQ(r.frames[0]->FrameSize(), 60u);
    EXPECT_EQ(r.frames[0]->WireSize(), 1514u);
    EXPECT_EQ(r.frames[1]->WireSize(), 61u);
    EXPECT_EQ(r.frames[1]->FileOffset(), static_cast<std::int64_t>(second));
    EXPECT_TRUE(r.loader->FrameSlicing());
    // The expected counts of 1 and 2 cover the three non-frame records added above (one of type 9,
    // two of type 7).
    EXPECT_EQ(r.loader->TotalFramesUnknown(), 1);
    EXPECT_EQ(r.loader->TotalFramesSkipped(), 2);
    EXPECT_EQ(r.loader->FirstRecordOffset(), 17 + 6 + 30);
    EXPECT_TRUE(r.loader->isEOF());
    const tCaptureInterfaceList &list = r.loader->CaptureInterfaces();
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(list.Item(0).Description(), "Generic Interface from ENC File");
    EXPECT_EQ(list.Item(0).SpeedBPS(), 100'000'000u);
    EXPECT_EQ(r.frames[2]->InterfaceLinkID(), list.Item(0).PacketLinkID());
  }
  // Random access finds the records the same way.
  auto loader = OpenEnc(f.Data);
  loader->readTraceFileheader();
  // Frame indexes start at 1: index 2 is the second frame, 4 is past the last of three and returns
  // null, and 0 throws.
  auto byIndex = loader->readSingleFrameFromDisk(2);
  ASSERT_NE(byIndex, nullptr);
  EXPECT_EQ(FirstByte(*byIndex), 2);
  EXPECT_EQ(byIndex->FileOffset(), static_cast<std::int64_t>(second));
  EXPECT_EQ(loader->readSingleFrameFromDisk(4), nullptr);
  EXPECT_THROW(loader->readSingleFrameFromDisk(0), EInOutError);
  // Reading by offset takes the caller's frame ID, here 8, in place of the frame's position.
  auto byOffset = loader->readSingleFrameByOffset(static_cast<std::int64_t>(second), 8);
  ASSERT_NE(byOffset, nullptr);
  EXPECT_EQ(FirstByte(*byOffset), 2);
  EXPECT_EQ(byOffset->FileFrameID(), 8u);
  // An offset 10 bytes before the end cannot hold a whole record, so the read throws.
  EXPECT_THROW(loader->readSingleFrameByOffset(static_cast<std::int64_t>(f.Data.size()) - 10, 1), EInOutError);
}

// Damage keeps the frames before it; a frame's fields never reach beyond its record.
TEST(ENCLoader, DamagedRecordsKeepWhatWasReadBefore) {
  // Truncation is reported only after the first two frames are delivered, and status becomes
  // lsIncompleteFile.
  const std::string endError = "Error: unexpected end of file (ENCLoader.readbatchfromdisk).";
  struct Case {
    const char *name;
    std::function<void(EncFile &)> tail;
    std::size_t frames;
    std::string error;
  };
  const Case cases[] = {
      {"no end-of-file record", [](EncFile &) {}, 2, endError},
      {"end inside a record header", [](EncFile &f) { f.Data.insert(f.Data.end(), {4, 0, 60}); }, 2, endError},
      {"record body beyond the file",
       [](EncFile &f) {
         f.frame(Frame{3, 0, Packet(60, 3)});
         f.Data.resize(f.Data.size() - 5);
       },
       2, endError},
      {"frame record too short for its frame header",
       [](EncFile &f) {
         // A frame-type record of 10 bytes is too short for a frame header; it is passed over
         // without error and the next frame still makes three.
         f.record(4, Bytes(10, 0));
         f.frame(Frame{3, 0, Packet(60, 3)});
         f.end();
       },
       3, ""},
      {"captured bytes beyond the record",
       [](EncFile &f) {
         // The frame header claims 200 captured bytes but the record holds only 60; the frame is
         // cut to 60 without an error.
         f.frame(Frame{3, 0, Packet(60, 3), 200});
         f.end();
       },
       3, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EncFile f;
    f.frame(Frame{1, 0, Packet(60, 1)});
    f.frame(Frame{2, 0, Packet(60, 2)});
    c.tail(f);
    const Loaded r = ReadEnc(f.Data);
    EXPECT_EQ(r.error, c.error);
    ASSERT_EQ(r.frames.size(), c.frames);
    EXPECT_EQ(FirstByte(*r.frames[1]), 2);
    EXPECT_EQ(r.loader->ReadFailed(), !c.error.empty());
    EXPECT_EQ(r.loader->Status(), c.error.empty() ? lsSuccess : lsIncompleteFile);
    if (c.frames == 3) {
      EXPECT_EQ(r.frames[2]->FrameSize(), 60u);
    }
  }
  EncFile f;
  f.frame(Frame{3, 0, Packet(60, 3), 200});
  const Loaded cut = ReadEnc(f.end().Data);
  // The cut is logged as a message, and the wire size keeps the announced 200.
  EXPECT_TRUE(HasMessage(*cut.loader, "frame #1 announces 200 captured bytes, its record holds 60; frame cut"));
  EXPECT_EQ(cut.frames[0]->WireSize(), 200u);

  // A file without frames or end-of-file record: the error comes with the first batch.
  const Loaded bare = ReadEnc(EncFile().Data);
  EXPECT_EQ(bare.error, endError);
  EXPECT_TRUE(bare.frames.empty());
}

TEST(ENCLoader, TokenRingFilesAndBatchesNeedTheHeader) {
  EncFile::Version v;
  // Network 0 is expected to map to link type 6 on both the loader and its frames.
  v.Network = 0;
  EncFile f(v);
  f.frame(Frame{1, 0, Packet(40)});
  const Loaded r = ReadEnc(f.end().Data);
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.loader->LinkType(), 6u);
  EXPECT_EQ(r.frames[0]->LinkType(), 6u);
  EXPECT_EQ(r.loader->FileFormat(), cfENC);

  // A fresh loader whose header was never read reports the default time unit of 0.838096 µs, but
  // refuses batch and single-frame reads.
  auto loader = OpenEnc(f.Data);
  EXPECT_DOUBLE_EQ(loader->TimeUnit(), 0.838096);
  EXPECT_THROW(loader->readBatchFromDisk(), EInOutError);
  EXPECT_THROW(loader->readSingleFrameFromDisk(1), EInOutError);
}
