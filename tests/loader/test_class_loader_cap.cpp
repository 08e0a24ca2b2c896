#include "loader/class_loader_cap.h"

#include "app/process_runner.h"
#include "base/base_exceptions.h"
#include "loader_test_helpers.h"
#include "sniffer_test_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

using sniffertest::Bytes;
using sniffertest::CapFile;
using sniffertest::Packet;

using loadertest::HasMessage;
using loadertest::FirstByte;

namespace {

using Record = CapFile::Record;

struct Loaded {
  std::unique_ptr<tCAPLoader> loader;
  std::vector<std::unique_ptr<tRawFrame>> frames;
  std::string error; // the error that ended the reading, if any
};

std::unique_ptr<tCAPLoader> OpenCap(const Bytes &data, std::int32_t utcDelta = 1) {
  auto copy = std::make_shared<Bytes>(data);
  auto loader = std::make_unique<tCAPLoader>("test.cap", 3);
  loader->setUTCDelta(utcDelta);
  EXPECT_TRUE(loader->openMemory(copy->data(), copy->size(), copy));
  return loader;
}

// Header, then batches until an empty one or an error.
Loaded ReadCap(const Bytes &data, std::int64_t batch = 10'000, std::int32_t utcDelta = 1) {
  Loaded r;
  r.loader = OpenCap(data, utcDelta);
  r.loader->setMaxFramesInMem(batch);
  loadertest::ReadResult read = loadertest::ReadAllBatches(*r.loader);
  r.frames = std::move(read.frames);
  r.error = std::move(read.error);
  return r;
}

std::vector<std::string> Messages(const tTraceLoader &loader) {
  std::vector<std::string> texts;
  for (const auto &m : loader.MessageList()) texts.push_back(m.MessageText);
  return texts;
}

} // namespace

TEST(CAPLoader, RefusesDamagedAndUnsupportedHeadersWithTheirMessages) {
  struct Case {
    const char *name;
    std::function<Bytes()> make;
    std::string error;
  };
  auto with = [](const std::function<void(CapFile::Header &)> &change) {
    return [change] {
      CapFile::Header h;
      change(h);
      return CapFile(h).Data;
    };
  };
  const Case cases[] = {
      {"three bytes", [] { return Bytes{'X', 'C', 'P'}; },
       "Error: Sniffer CAP file too short (tCAPLoader.readTraceFileheader)."},
      {"wrong magic", [] { Bytes b = CapFile().Data; b[3] = '!'; return b; },
       "Error: Not a Sniffer CAP file (tCAPLoader.readTraceFileheader)."},
      {"header cut short", [] { Bytes b = CapFile().Data; b.resize(100); return b; },
       "Error: Sniffer CAP file too short (tCAPLoader.readTraceFileheader)."},
      {"version 3", with([](auto &h) { h.Version = "003.001"; }),
       "Error: Sniffer CAP file version not supported (tCAPLoader.readTraceFileheader)."},
      {"version 0", with([](auto &h) { h.Version = "000.100"; }),
       "Error: Sniffer CAP file version not supported (tCAPLoader.readTraceFileheader)."},
      {"version 1, no digit after the point", with([](auto &h) { h.Version = "001.x00"; }),
       "Error: Sniffer CAP file version not supported (tCAPLoader.readTraceFileheader)."},
      {"version digit missing", with([](auto &h) { h.Version = "00x.001"; }),
       "Error: Sniffer CAP file version not supported (tCAPLoader.readTraceFileheader)."},
      {"enhancement 1", with([](auto &h) { h.Enhancement = 1; }),
       "Error: Unknown network enhancement type in Sniffer CAP file (tCAPLoader.readTraceFileHeader)."},
      {"network type 7", with([](auto &h) { h.Network = 7; }),
       "Error: Unknown network type in Sniffer CAP file (tCAPLoader.readTraceFileHeader)."},
      {"FDDI", with([](auto &h) { h.Network = 5; }),
       "Error: Unsupported network topology in Sniffer CAP file (tCAPLoader.readTraceFileHeader)."},
      {"GigPod time unit 1", with([](auto &h) { h.Module = 2; h.TimeUnit = 1; }),
       "Error: Unknown timeunit 1 for Ethernet/CAPTYPE_NDIS version 002.001 Sniffer CAP file "
       "(CAPLoader.readTraceFileHeader)."},
      {"unknown module", with([](auto &h) { h.Module = 9; }),
       "Error: Unknown timeunit 0 for Ethernet/CAPTYPE_NDIS version 002.001 Sniffer CAP file "
       "(CAPLoader.readTraceFileHeader)."},
      {"five blades", with([](auto &h) { h.Module = 6; h.Units = 5; }),
       "Error: Sniffer CAP file names 5 blades, at most 4 are possible (tCAPLoader.readTraceFileheader)."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto loader = OpenCap(c.make());
    try {
      loader->readTraceFileheader();
      ADD_FAILURE() << "no error";
    } catch (const EInOutError &e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_FALSE(loader->HeaderRead());
  }
}

TEST(CAPLoader, RecordTimesAreTicksOfTheModulesTimeUnit) {
  struct Case {
    std::uint8_t module, code;
    std::uint64_t ticks;
    std::int64_t micro;
    std::uint16_t nano;
  };
  const Case cases[] = {
      {0, 2, 1'193'182, 1'000'000, 0},         // NDIS, 1,193,182 ticks per second
      {0, 1, 2'386'000, 2'000'000, 0},         // NDIS, 1,193,000
      {0, 0, 249, 249, 0},                     // NDIS, microseconds: 249 / 10^6 * 10^6 is below 249 in floating point
      {2, 0, 1'500'000'123, 1'500'000, 123},   // GigPod, nanoseconds
      {2, 2, 31'250'001, 1'000'000, 0},        // GigPod, 32 ns ticks: no nanoseconds kept
      {6, 2, 20'000'001, 1'000'000, 50},       // GE10/GE20, 50 ns ticks
      {6, 0, 999, 0, 999},
      {3, 2, 1'250'000 * 3, 3'000'000, 0},     // OtherPod
      {5, 0, 7, 7, 0},                         // OtherPod2
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "module " << int(c.module) << " code " << int(c.code));
    CapFile::Header h;
    h.Module = c.module;
    h.TimeUnit = c.code;
    h.StartSeconds = 1'600'000'000; // 2020-09-13 12:26:40 UTC
    h.FrameCount = 1;
    CapFile f(h);
    f.add(Record{c.ticks, Packet(60)});
    const Loaded r = ReadCap(f.Data, 10'000, 2);
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.frames.size(), 1u);
    // Local time is UTC + 2 h here: 14:26:40 after midnight, plus the record's time.
    const std::int64_t start = (14 * 3600 + 26 * 60 + 40) * 1'000'000LL;
    EXPECT_EQ(r.loader->StartTick(), start);
    EXPECT_EQ(r.frames[0]->Ticks(), start + c.micro);
    EXPECT_EQ(r.frames[0]->Timestamp().nanoseconds, (c.micro % 1'000'000) * 1000 + c.nano);
    const tDateTimeParts day = DecodeDateTime(r.frames[0]->Timestamp().datetime);
    EXPECT_EQ(day.Year * 10000 + day.Month * 100 + day.Day, 20200913);
    EXPECT_EQ(r.frames[0]->FrameFileType(), tftCAP);
  }
  std::int64_t micro = 0;
  std::uint16_t nano = 0;
  EXPECT_FALSE(tCAPLoader::CAPTimetoTicks(5, 0, micro, nano));
  EXPECT_FALSE(tCAPLoader::CAPTimetoTicks(~std::uint64_t{0}, 1'000'000, micro, nano)); // beyond the dates
}

// Frames are shifted by UTCDelta when the run set one, else by the whole hours of the time zone at
// the capture start; reading the header leaves the run's setting as it was.
TEST(CAPLoader, TheRunsTimeZoneDeltaIsKept) {
  loadertest::ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  CapFile::Header h;
  h.StartSeconds = 1'600'000'000; // 12:26:40 UTC, summer time in CET: 14:26:40
  h.FrameCount = 1;
  CapFile f(h);
  f.add(Record{0, Packet(60)});
  struct Case {
    std::int32_t delta;
    std::int64_t hour;
  };
  for (const Case c : {Case{0, 14}, Case{5, 17}, Case{-3, 9}}) {
    SCOPED_TRACE(c.delta);
    const Loaded r = ReadCap(f.Data, 10'000, c.delta);
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.loader->UTCDelta(), c.delta);
    EXPECT_EQ(r.frames[0]->Ticks() / 3'600'000'000LL, c.hour);
  }
}

TEST(CAPLoader, S6000BladesAndChannelsNameTheirInterfaces) {
  CapFile::Header h;
  h.Module = 6;
  h.Units = 2;
  h.FrameCount = 5;
  CapFile f(h);
  f.add(Record{1, Packet(60, 1), -1, -1, 0, 0, 0, 1});  // blade 1, channel A
  f.add(Record{2, Packet(60, 2), -1, -1, 0, 0, 1, 2});  // blade 2, channel B
  f.add(Record{3, Packet(60, 3), -1, -1, 0, 0, 0, 2});  // blade 2, channel A
  f.add(Record{4, Packet(60, 4), -1, -1, 0, 0, 0, 3});  // blade 3: not in the file
  f.add(Record{5, Packet(60, 5), -1, -1, 0, 0, 2, 1});  // channel 2: not in the file
  const Loaded r = ReadCap(f.Data);
  ASSERT_EQ(r.error, "");
  const tCaptureInterfaceList &list = r.loader->CaptureInterfaces();
  ASSERT_EQ(list.Count(), 4);
  const char *names[] = {"1-A", "1-B", "2-A", "2-B"};
  for (std::int32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(list.Item(i).Name(), names[i]);
    EXPECT_EQ(list.Item(i).Description(), std::string("Network General S6000 GE10/GE20 Interface ") + names[i]);
    EXPECT_EQ(list.Item(i).InterfaceID(), i);
    EXPECT_EQ(list.Item(i).TimeStampResolution(), 9);
    EXPECT_EQ(list.Item(i).SpeedBPS(), 1'000'000'000u);
  }
  EXPECT_EQ(r.loader->CaptureModule(), "GE10/GE20");
  EXPECT_EQ(r.loader->Channels(), 2);
  ASSERT_EQ(r.frames.size(), 3u);
  EXPECT_EQ(r.frames[0]->InterfaceID(), 0u);
  EXPECT_EQ(r.frames[1]->InterfaceID(), 3u);
  EXPECT_EQ(r.frames[2]->InterfaceID(), 2u);
  EXPECT_EQ(r.frames[1]->InterfaceLinkID(), list.Item(3).PacketLinkID());
  EXPECT_EQ(r.frames[2]->FileFrameID(), 3u);
  EXPECT_EQ(r.loader->TotalFramesSkipped(), 2);
  EXPECT_TRUE(HasMessage(*r.loader, "GE10/GE20 Device detected, capturing on 2 blades"));
  EXPECT_TRUE(HasMessage(*r.loader, "record at offset " + std::to_string(128 + 3 * 100) +
                                        " comes from blade 3 channel 0, for which the file declares no "
                                        "interface; record skipped"));
  // Five records found for five announced: no count message.
  EXPECT_EQ(r.loader->RecordsRead(), 5);
  for (const auto &m : Messages(*r.loader)) EXPECT_EQ(m.find("announces"), std::string::npos) << m;

  // One blade: its records belong to channels A and B of that blade, whatever its number.
  h.Units = 1;
  h.Blade = 3;
  h.FrameCount = 2;
  CapFile one(h);
  one.add(Record{1, Packet(60, 1), -1, -1, 0, 0, 1, 3});
  one.add(Record{2, Packet(60, 2), -1, -1, 0, 0, 0, 3});
  const Loaded single = ReadCap(one.Data);
  ASSERT_EQ(single.frames.size(), 2u);
  EXPECT_EQ(single.frames[0]->InterfaceID(), 1u);
  EXPECT_EQ(single.frames[1]->InterfaceID(), 0u);
  EXPECT_EQ(single.loader->CaptureInterfaces().Count(), 2);
  EXPECT_TRUE(HasMessage(*single.loader, "GE10/GE20 Device detected, capturing on blade 3"));

  // Other modules: one interface per channel.
  CapFile::Header n;
  n.Units = 3;
  n.FrameCount = 2;
  CapFile channels(n);
  channels.add(Record{1, Packet(60, 1), -1, -1, 0, 0, 2});
  channels.add(Record{2, Packet(60, 2), -1, -1, 0, 0, 3});
  const Loaded ndis = ReadCap(channels.Data);
  ASSERT_EQ(ndis.loader->CaptureInterfaces().Count(), 3);
  EXPECT_EQ(ndis.loader->CaptureInterfaces().Item(2).Description(), "Generic Interface from NAI CAP File");
  ASSERT_EQ(ndis.frames.size(), 1u);
  EXPECT_EQ(ndis.frames[0]->InterfaceID(), 2u);
}

// A ring buffer: the oldest records lie from the header's first-record offset to the end of the
// file, the newer ones from offset 128 to the header's data end. Without a usable data end, the
// newer part ends at the oldest record or at the announced count; what lies before the oldest
// record beyond that is what the ring overwrote.
TEST(CAPLoader, RingBufferFilesWrapOnceAndEndWhereTheirDataEnds) {
  enum End { kUnusable, kNewerPart, kFileEnd };
  auto ring = [](std::uint32_t count, std::size_t leftover, End end) {
    CapFile f;
    f.add(Record{40, Packet(60, 4)});
    f.add(Record{50, Packet(61, 5)});
    const std::size_t newerEnd = f.Data.size();
    f.Data.insert(f.Data.end(), leftover, 0xAB); // tail of an overwritten record
    const std::size_t oldest = f.add(Record{10, Packet(62, 1)});
    f.add(Record{20, Packet(63, 2)});
    f.add(Record{30, Packet(64, 3)});
    f.setFirstRecord(static_cast<std::uint32_t>(oldest));
    f.setFrameCount(count);
    f.setDataEnd(end == kUnusable ? 0 : end == kNewerPart ? static_cast<std::uint32_t>(newerEnd)
                                                           : static_cast<std::uint32_t>(f.Data.size()));
    return f;
  };
  struct Case {
    std::uint32_t count;
    std::size_t leftover;
    End end;
    std::size_t frames;
    bool countMessage;
    bool wraps;
  };
  const Case cases[] = {
      {5, 60, kNewerPart, 5, false, true}, // the data end marks the end of the newer part
      {3, 60, kNewerPart, 5, true, true},
      {5, 60, kUnusable, 5, false, true},  // the count does
      {5, 0, kUnusable, 5, false, true},
      {0, 30, kUnusable, 5, true, true},   // neither: the leftover cannot hold a record
      {0, 0, kUnusable, 5, true, true},
      {9, 0, kUnusable, 5, true, true},    // more announced than the file holds: nothing is read twice
      {4, 0, kUnusable, 4, false, true},   // the writer counted four: the newer part ends after one record
      {5, 0, kFileEnd, 3, true, false},    // data ending after the oldest record: the file has not wrapped
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "count " << c.count << " leftover " << c.leftover << " end " << c.end);
    const CapFile f = ring(c.count, c.leftover, c.end);
    for (std::int64_t batch : {2, 10'000}) {
      const Loaded r = ReadCap(f.Data, batch);
      ASSERT_EQ(r.error, "");
      ASSERT_EQ(r.frames.size(), c.frames);
      for (std::size_t i = 0; i < r.frames.size(); ++i) {
        EXPECT_EQ(FirstByte(*r.frames[i]), i + 1);
        EXPECT_EQ(r.frames[i]->FileFrameID(), i + 1);
      }
      EXPECT_TRUE(HasMessage(*r.loader, "shifted CAP File start offset detected (" +
                                            std::to_string(r.loader->FirstRecordOffset()) +
                                            "). Probably a ring buffer trace."));
      EXPECT_EQ(HasMessage(*r.loader, "End of File reached, wrapping to read remaining frames."), c.wraps);
      EXPECT_EQ(HasMessage(*r.loader, "file header announces " + std::to_string(c.count) +
                                          " frames, the file holds " + std::to_string(c.frames)),
                c.countMessage);
      EXPECT_TRUE(r.loader->isEOF());
      EXPECT_FALSE(r.loader->ReadFailed());
    }
  }
  // The header's data end also ends an ordinary file; a record it cuts is reported.
  CapFile plain;
  plain.add(Record{1, Packet(60, 1)});
  plain.add(Record{2, Packet(60, 2)});
  plain.setFrameCount(2);
  plain.setDataEnd(128 + 100 + 50);
  const Loaded cut = ReadCap(plain.Data);
  ASSERT_EQ(cut.error, "");
  ASSERT_EQ(cut.frames.size(), 1u);
  EXPECT_TRUE(HasMessage(*cut.loader, "50 bytes at offset 228 hold no complete record, passed over"));

  const CapFile f = ring(5, 0, kNewerPart);
  // Random access follows the same order.
  auto loader = OpenCap(f.Data);
  loader->readTraceFileheader();
  auto fourth = loader->readSingleFrameFromDisk(4);
  ASSERT_NE(fourth, nullptr);
  EXPECT_EQ(FirstByte(*fourth), 4);
  EXPECT_EQ(fourth->FileOffset(), 128);
  EXPECT_EQ(loader->readSingleFrameFromDisk(6), nullptr);
  EXPECT_THROW(loader->readSingleFrameFromDisk(0), EInOutError);
  auto byOffset = loader->readSingleFrameByOffset(128 + 100, 7);
  ASSERT_NE(byOffset, nullptr);
  EXPECT_EQ(FirstByte(*byOffset), 5);
  EXPECT_EQ(byOffset->FileFrameID(), 7u);
  EXPECT_THROW(loader->readSingleFrameByOffset(static_cast<std::int64_t>(f.Data.size()) - 20, 1), EInOutError);
  EXPECT_THROW(loader->readSingleFrameByOffset(-1, 1), EInOutError);
  // The batches still start at the oldest record.
  loader->readBatchFromDisk();
  ASSERT_EQ(loader->FramesAvailable(), 5);
  EXPECT_EQ(FirstByte(*loader->getRawFrame(1)), 1);
}

// The header's frame count does not end the reading of an ordinary file: every record is read
// once, and a count that disagrees is reported.
TEST(CAPLoader, EveryRecordIsReadOnceWhateverTheHeaderAnnounces) {
  for (std::uint32_t count : {0u, 2u, 3u, 7u}) {
    SCOPED_TRACE(count);
    CapFile::Header h;
    h.FrameCount = count;
    CapFile f(h);
    for (std::uint8_t i = 1; i <= 3; ++i) f.add(Record{i, Packet(60, i)});
    const Loaded r = ReadCap(f.Data, 2);
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.frames.size(), 3u);
    EXPECT_EQ(FirstByte(*r.frames[2]), 3);
    EXPECT_EQ(HasMessage(*r.loader, "file header announces " + std::to_string(count) + " frames, the file holds 3"),
              count != 3);
    EXPECT_EQ(r.loader->TotalFramesRead(), 3);
  }
}

// A record cut off by the end of the file: the frames before it are delivered, then the error.
TEST(CAPLoader, ACutOffRecordEndsTheReadingAfterTheFramesBeforeIt) {
  struct Case {
    const char *name;
    std::size_t cut; // bytes removed from the end of the file
  };
  for (const Case c : {Case{"inside the record header", 60 + 25}, Case{"inside the packet bytes", 10}}) {
    SCOPED_TRACE(c.name);
    CapFile::Header h;
    h.FrameCount = 3;
    CapFile f(h);
    for (std::uint8_t i = 1; i <= 3; ++i) f.add(Record{i, Packet(60, i)});
    f.Data.resize(f.Data.size() - c.cut);
    const Loaded r = ReadCap(f.Data);
    EXPECT_EQ(r.frames.size(), 2u);
    EXPECT_EQ(r.error,
              "Error: unexpected end of Sniffer CAP file when trying to read after frame #2 "
              "(CAPLoader.parseframefromoffset).");
    EXPECT_TRUE(r.loader->ReadFailed());
    EXPECT_EQ(r.loader->Status(), lsIncompleteFile);
    EXPECT_TRUE(HasMessage(*r.loader, "unexpected end of Sniffer CAP file in the record at offset 328"));
  }
  // A file that ends right after its header holds no frame.
  CapFile::Header h;
  h.FrameCount = 1;
  const Loaded empty = ReadCap(CapFile(h).Data);
  EXPECT_EQ(empty.error, "");
  EXPECT_TRUE(empty.frames.empty());
  EXPECT_TRUE(HasMessage(*empty.loader, "file header announces 1 frames, the file holds 0"));
}

TEST(CAPLoader, RecordFieldsBecomeFrameDetails) {
  CapFile::Header h;
  h.Module = 2; // GigPod: the true frame size cuts stored check sequences
  h.LineSpeed = 4'294'967'295u;
  h.FrameCount = 3;
  CapFile f(h);
  f.add(Record{1, Packet(68, 1), 68, -1, 0, 1, 0, 0, 64}); // sent by the capturing station
  f.add(Record{2, Packet(60, 2), 1514});                   // cut short by a slice length
  f.add(Record{3, Packet(40, 3), -1, -1, 0, 0, 0, 0, 20}); // a true size below 32 is ignored
  const Loaded r = ReadCap(f.Data);
  ASSERT_EQ(r.frames.size(), 3u);
  EXPECT_EQ(r.frames[0]->FrameSize(), 60u);
  EXPECT_EQ(r.frames[0]->WireSize(), 68u);
  EXPECT_EQ(FirstByte(*r.frames[1]), 2); // the next record lies 40 + 68 bytes after the first
  EXPECT_EQ(r.frames[1]->FileOffset(), 128 + 108);
  EXPECT_EQ(r.frames[1]->FrameSize(), 60u);
  EXPECT_EQ(r.frames[1]->WireSize(), 1514u);
  EXPECT_EQ(r.frames[2]->FrameSize(), 40u);
  EXPECT_EQ(r.frames[0]->LinkType(), 1u);
  EXPECT_FALSE(r.frames[0]->FrameFlags().Present);
  EXPECT_TRUE(r.loader->LocalFramesCaptured());
  EXPECT_TRUE(r.loader->FrameSlicing());
  EXPECT_EQ(r.loader->LineSpeed(), 4'294'967'295u);
  EXPECT_TRUE(HasMessage(*r.loader, "trace file has a suspicious linespeed value: 4294967295"));
  EXPECT_EQ(r.loader->CaptureModule(), "GigPod");
  EXPECT_EQ(r.loader->FileFormat(), cfCAP);
  EXPECT_EQ(r.loader->FileFormatCode(), 3);
  EXPECT_EQ(r.frames[0]->TracefileID(), 3);
}

// Token Ring files carry no time unit: their frames get the capture start, with one message.
TEST(CAPLoader, TokenRingFramesWithoutTimeUnitGetTheCaptureStart) {
  for (std::uint8_t enhancement : {0, 2}) {
    CapFile::Header h;
    h.Enhancement = enhancement;
    h.Network = enhancement == 0 ? 1 : 2;
    h.TimeUnit = 7; // not looked at
    h.FrameCount = 3;
    CapFile f(h);
    for (std::uint8_t i = 1; i <= 3; ++i) f.add(Record{1000u * i, Packet(60, i)});
    const Loaded r = ReadCap(f.Data);
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.frames.size(), 3u);
    EXPECT_EQ(r.loader->LinkType(), 6u);
    EXPECT_EQ(r.loader->CaptureInterfaces().Item(0).LinkType(), 6u);
    for (const auto &frame : r.frames) {
      EXPECT_EQ(frame->Ticks(), r.loader->StartTick());
      EXPECT_EQ(frame->LinkType(), 6u);
    }
    std::int64_t timeMessages = 0;
    for (const auto &m : r.loader->MessageList())
      if (m.MessageText == "Error converting NAICAP timestame") {
        ++timeMessages;
        EXPECT_EQ(m.FrameIndex, 1);
        EXPECT_EQ(m.CodeLocation, "tCAPLoader.CAPTimetoTicks");
      }
    EXPECT_EQ(timeMessages, 1);
  }
}

TEST(CAPLoader, BatchesNeedTheHeader) {
  CapFile f;
  auto loader = OpenCap(f.Data);
  EXPECT_THROW(loader->readBatchFromDisk(), EInOutError);
  EXPECT_THROW(loader->readSingleFrameFromDisk(1), EInOutError);
}

// Version 1 files: the header of version 2, records with 28-byte headers (time stamp, wire and
// stored length, then 16 bytes not read), time stamps in milliseconds (1.0) or microseconds (1.1)
// whatever module and time unit code the header holds, every record on channel 0. Ring buffers,
// data ends and cut-off records are handled as in version 2; random access finds the same
// records.
TEST(CAPLoader, Version1RecordsHaveShortHeadersAndTheTimeUnitOfTheirVersion) {
  struct Frame {
    std::uint8_t seed; // first packet byte
    std::size_t size;
    std::uint16_t wire;
    std::int64_t micro; // after the capture start
  };
  struct Case {
    const char *name;
    std::function<CapFile()> make;
    std::uint8_t minor;
    std::vector<Frame> frames;
    std::string error;   // the error that ends the reading
    std::string message; // a message the reading leaves
    std::uint32_t linkType = 1;
  };
  auto header = [](const char *version, std::uint8_t network = 0) {
    CapFile::Header h;
    h.Version = version;
    h.Network = network;
    h.FrameCount = 3;
    return h;
  };
  // Three records of 60, 61 and 62 bytes at offsets 128, 216 and 305.
  auto three = [](const CapFile::Header &h, std::uint64_t t1, std::uint64_t t2, std::uint64_t t3) {
    CapFile f(h);
    f.add(Record{t1, Packet(60, 1)});
    f.add(Record{t2, Packet(61, 2)});
    f.add(Record{t3, Packet(62, 3)});
    return f;
  };
  const std::vector<Frame> microseconds = {{1, 60, 60, 0}, {2, 61, 61, 1'500'000}, {3, 62, 62, 2'000'001}};
  const std::vector<Frame> firstTwo(microseconds.begin(), microseconds.begin() + 2);
  const std::string cutOff =
      "Error: unexpected end of Sniffer CAP file when trying to read after frame #2 (CAPLoader.parseframefromoffset).";
  const Case cases[] = {
      {"1.1", [&] { return three(header("001.100"), 0, 1'500'000, 2'000'001); }, 1, microseconds, "", ""},
      {"1.0 counts milliseconds", [&] { return three(header("001.000"), 7, 1'500, 2'001); }, 0,
       {{1, 60, 60, 7'000}, {2, 61, 61, 1'500'000}, {3, 62, 62, 2'001'000}}, "", ""},
      {"module, time unit code and the record bytes after the lengths are not read",
       [&] {
         CapFile::Header h = header("001.100");
         h.Module = 6;   // version 2: GE10/GE20, blades and channels
         h.TimeUnit = 2; // version 2: 20,000,000 ticks per second
         CapFile f = three(h, 0, 1'500'000, 2'000'001);
         for (std::size_t at : {128u, 216u, 305u})
           for (std::size_t i = 12; i < 28; ++i) f.Data[at + i] = 1; // channel, blade, local in version 2
         return f;
       },
       1, microseconds, "", ""},
      {"Token Ring keeps the version's unit", [&] { return three(header("001.100", 1), 0, 1'500'000, 2'000'001); },
       1, microseconds, "", "", 6},
      {"stored bytes fewer than on the wire",
       [&] {
         CapFile f(header("001.100"));
         f.add(Record{7, Packet(60, 9), 1514});
         f.setFrameCount(1);
         return f;
       },
       1, {{9, 60, 1514, 7}}, "", ""},
      {"cut in a record header",
       [&] {
         CapFile f = three(header("001.100"), 0, 1'500'000, 2'000'001);
         f.Data.resize(f.Data.size() - 62 - 10);
         return f;
       },
       1, firstTwo, cutOff, "unexpected end of Sniffer CAP file in the record at offset 305"},
      {"cut in the packet bytes",
       [&] {
         CapFile f = three(header("001.100"), 0, 1'500'000, 2'000'001);
         f.Data.resize(f.Data.size() - 10);
         return f;
       },
       1, firstTwo, cutOff, "unexpected end of Sniffer CAP file in the record at offset 305"},
      {"the header's data end cuts a record",
       [&] {
         CapFile f = three(header("001.100"), 0, 1'500'000, 2'000'001);
         f.setDataEnd(305 + 28 + 30);
         return f;
       },
       1, firstTwo, "", "58 bytes at offset 305 hold no complete record, passed over"},
      {"ring buffer",
       [&] {
         CapFile f(header("001.100"));
         f.add(Record{40, Packet(60, 4)});
         f.add(Record{50, Packet(61, 5)});
         const std::size_t newerEnd = f.Data.size();
         f.Data.insert(f.Data.end(), 20, 0xAB); // tail of an overwritten record
         const std::size_t oldest = f.add(Record{10, Packet(62, 1)});
         f.add(Record{20, Packet(63, 2)});
         f.add(Record{30, Packet(64, 3)});
         f.setFirstRecord(static_cast<std::uint32_t>(oldest));
         f.setDataEnd(static_cast<std::uint32_t>(newerEnd));
         f.setFrameCount(5);
         return f;
       },
       1, {{1, 62, 62, 10}, {2, 63, 63, 20}, {3, 64, 64, 30}, {4, 60, 60, 40}, {5, 61, 61, 50}}, "",
       "End of File reached, wrapping to read remaining frames."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const CapFile f = c.make();
    for (std::int64_t batch : {2, 10'000}) {
      SCOPED_TRACE(batch);
      const Loaded r = ReadCap(f.Data, batch);
      EXPECT_EQ(r.error, c.error);
      ASSERT_TRUE(r.loader->HeaderRead());
      EXPECT_EQ(r.loader->MajorVersion(), 1);
      EXPECT_EQ(r.loader->MinorVersion(), c.minor);
      EXPECT_EQ(r.loader->FileFormatCode(), c.minor == 0 ? 1 : 2);
      EXPECT_EQ(r.loader->RecordHeaderSize(), 28);
      EXPECT_EQ(r.loader->TicksPerSecond(), c.minor == 0 ? 1'000u : 1'000'000u);
      EXPECT_EQ(r.loader->CaptureModule(), "Unknown");
      EXPECT_EQ(r.loader->LinkType(), c.linkType);
      EXPECT_EQ(r.loader->CaptureInterfaces().Count(), 1);
      EXPECT_FALSE(r.loader->LocalFramesCaptured());
      EXPECT_EQ(r.loader->TotalFramesSkipped(), 0);
      if (!c.message.empty()) {
        EXPECT_TRUE(HasMessage(*r.loader, c.message)) << c.message;
      }
      ASSERT_EQ(r.frames.size(), c.frames.size());
      for (std::size_t i = 0; i < r.frames.size(); ++i) {
        SCOPED_TRACE(i);
        const tRawFrame &got = *r.frames[i];
        EXPECT_EQ(FirstByte(got), c.frames[i].seed);
        EXPECT_EQ(got.Data()[got.FrameSize() - 1], static_cast<std::uint8_t>(c.frames[i].seed + c.frames[i].size - 1));
        EXPECT_EQ(got.FrameSize(), c.frames[i].size);
        EXPECT_EQ(got.WireSize(), c.frames[i].wire);
        EXPECT_EQ(got.Ticks() - r.loader->StartTick(), c.frames[i].micro);
        EXPECT_EQ(got.InterfaceID(), 0u);
        EXPECT_EQ(got.FileFrameID(), i + 1);
        EXPECT_EQ(got.LinkType(), c.linkType);
      }
    }
    // Random access: the n-th frame of the walk, and the record at its offset.
    auto loader = OpenCap(f.Data);
    loader->readTraceFileheader();
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      SCOPED_TRACE(i);
      auto single = loader->readSingleFrameFromDisk(i + 1);
      ASSERT_NE(single, nullptr);
      EXPECT_EQ(FirstByte(*single), c.frames[i].seed);
      EXPECT_EQ(single->Ticks() - loader->StartTick(), c.frames[i].micro);
      auto byOffset = loader->readSingleFrameByOffset(single->FileOffset(), 9);
      ASSERT_NE(byOffset, nullptr);
      EXPECT_EQ(FirstByte(*byOffset), c.frames[i].seed);
      EXPECT_EQ(byOffset->FrameSize(), c.frames[i].size);
      EXPECT_EQ(byOffset->FileFrameID(), 9u);
    }
    if (c.error.empty()) {
      EXPECT_EQ(loader->readSingleFrameFromDisk(c.frames.size() + 1), nullptr);
    } else {
      EXPECT_THROW(loader->readSingleFrameFromDisk(c.frames.size() + 1), EInOutError);
      EXPECT_THROW(loader->readSingleFrameByOffset(305, 3), EInOutError);
    }
  }
}

namespace {

const std::filesystem::path kConvertedDir = std::filesystem::path(SEGSCOPE_CORPUS_DIR) / "converted";
const std::string kVersion1Copy = (kConvertedDir / "wikipedia.pcap.ngwsniffer_1_1.cap").string();
const std::string kVersion2Copy = (kConvertedDir / "wikipedia.pcap.ngwsniffer_2_0.cap").string();

} // namespace

// Wireshark wrote the same capture as version 1.1 and as version 2: the same frames at the same
// times. tshark gives the first and last frame 19:06:07.096535 and 19:06:13.475401 UTC.
TEST(CAPLoader, Version1CopyOfACorpusCaptureHoldsTheFramesOfItsVersion2Copy) {
  if (!std::filesystem::exists(kVersion1Copy) || !std::filesystem::exists(kVersion2Copy))
    GTEST_SKIP() << "no Sniffer copies of wikipedia.pcap in " << kConvertedDir;
  loadertest::ScopedTimeZone utc("UTC0");
  const Loaded one = ReadCap(loadertest::ReadFile(kVersion1Copy), 50, 0);
  const Loaded two = ReadCap(loadertest::ReadFile(kVersion2Copy), 50, 0);
  ASSERT_EQ(one.error, "");
  ASSERT_EQ(two.error, "");
  EXPECT_EQ(one.loader->MajorVersion(), 1);
  EXPECT_EQ(one.loader->MinorVersion(), 1);
  EXPECT_EQ(two.loader->MajorVersion(), 2);
  EXPECT_EQ(one.loader->TotalFramesInFile(), 136);
  EXPECT_EQ(one.loader->RecordsRead(), 136);
  ASSERT_EQ(one.frames.size(), 136u);
  ASSERT_EQ(one.frames.size(), two.frames.size());
  for (std::size_t i = 0; i < one.frames.size(); ++i) {
    SCOPED_TRACE(i + 1);
    const tRawFrame &a = *one.frames[i], &b = *two.frames[i];
    ASSERT_EQ(a.FrameSize(), b.FrameSize());
    EXPECT_EQ(a.WireSize(), b.WireSize());
    EXPECT_TRUE(std::equal(a.Data(), a.Data() + a.FrameSize(), b.Data()));
    EXPECT_EQ(a.Ticks(), b.Ticks());
    EXPECT_EQ(a.Timestamp().datetime, b.Timestamp().datetime);
    EXPECT_EQ(a.Timestamp().nanoseconds, b.Timestamp().nanoseconds);
    EXPECT_EQ(a.InterfaceID(), b.InterfaceID());
  }
  const std::int64_t startOfDay = (19 * 3600 + 6 * 60 + 7) * 1'000'000LL;
  EXPECT_EQ(one.loader->StartTick(), startOfDay);
  EXPECT_EQ(one.frames.front()->Ticks(), startOfDay + 96'535);
  EXPECT_EQ(one.frames.front()->FrameSize(), 87u);
  EXPECT_EQ(one.frames.back()->Ticks(), startOfDay + 6'475'401);
  EXPECT_EQ(one.frames.back()->FrameSize(), 92u);
}

// The program gives the same report of the version 1.1 copy as of the version 2 copy.
TEST(CAPLoader, TheProgramReportsTheSameConnectionsForVersion1AndVersion2Copies) {
  if (!std::filesystem::exists(kVersion1Copy) || !std::filesystem::exists(kVersion2Copy))
    GTEST_SKIP() << "no Sniffer copies of wikipedia.pcap in " << kConvertedDir;
  tTempDir cwd;
  const tProgramResult one = RunProgram({"/q", kVersion1Copy}, cwd.Path());
  const tProgramResult two = RunProgram({"/q", kVersion2Copy}, cwd.Path());
  EXPECT_EQ(one.Status, 0);
  EXPECT_EQ(one.Err, "");
  ASSERT_EQ(two.Status, 0);
  // The header line and at least one connection.
  EXPECT_GE(std::count(two.Out.begin(), two.Out.end(), '\n'), 2) << two.Out;
  EXPECT_EQ(one.Out, two.Out);
}
