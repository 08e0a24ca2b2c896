// The pcapng writer: time stamps in every kind of resolution, and a file read back by the pcapng
// loader with its interfaces, frames, times and comments.
#include "loader/pcapng_writer.h"

#include "app/temp_dir.h"
#include "base/base_structures.h"
#include "base/class_rawframe.h"
#include "loader/class_loader_pcapng.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

// Each case gives a time in nanoseconds since 1970 and the units expected for an interface time
// stamp resolution. A plain value n means 10^-n seconds, cut toward zero. A value with the high
// bit set means 2^-(low bits) seconds, so 0x86 turns 1'015'625'000 ns (1.015625 s) into 65.
TEST(PCAPNGWriter, TimestampUnitsInEveryResolution) {
  struct tCase {
    std::int64_t UnixNs;
    std::uint8_t Resolution;
    std::uint64_t Units;
  };
  const tCase cases[] = {
      {1'700'000'000'123'456'789, 9, 1'700'000'000'123'456'789},
      {1'700'000'000'123'456'789, 6, 1'700'000'000'123'456},
      {1'700'000'000'123'456'789, 3, 1'700'000'000'123},
      {1'700'000'000'123'456'789, 0, 1'700'000'000},
      {1'000'000'123, 12, 1'000'000'123'000},                             // picoseconds
      {1'700'000'000'123'456'789, 12, ~std::uint64_t{0}},                 // beyond 64 bits: the largest
      {1'015'625'000, 0x86, 65},        // 2^-6 s units: 65/64 s
      {1'700'000'000'500'000'000, 0x80 | 20, (std::uint64_t{1'700'000'000} << 20) + (1u << 19)},
      {-5, 9, 0},                        // before 1970: none
      {0, 6, 0},
  };
  for (const tCase &c : cases) {
    EXPECT_EQ(tPCAPNGWriter::TimestampUnits(c.UnixNs, c.Resolution), c.Units)
        << c.UnixNs << " in resolution " << int(c.Resolution);
    // The same time as seconds and nanoseconds gives the same units.
    if (c.UnixNs >= 0) {
      // The seconds-and-nanoseconds overload gets the same value split in two and must agree.
      // Negative times are skipped because % would give a negative remainder.
      EXPECT_EQ(tPCAPNGWriter::TimestampUnits(c.UnixNs / 1'000'000'000,
                                              static_cast<std::uint32_t>(c.UnixNs % 1'000'000'000), c.Resolution),
                c.Units)
          << c.UnixNs << " in resolution " << int(c.Resolution);
    }
  }
}

// Times given as separate seconds and nanoseconds can exceed an int64 count of nanoseconds.
// Results up to 2^64 - 1 are exact, and anything larger saturates to that value.
TEST(PCAPNGWriter, TimestampUnitsOfTimesBeyondNanosecondsIn64Bits) {
  constexpr std::uint64_t kMost = ~std::uint64_t{0};
  constexpr std::int64_t k2286 = 9'983'520'000;   // 2286-05-14 00:00:00, in seconds since 1970
  constexpr std::int64_t k9999 = 253'402'300'799; // 9999-12-31 23:59:59
  struct tCase {
    std::int64_t Seconds;
    std::uint32_t Nanoseconds;
    std::uint8_t Resolution;
    std::uint64_t Units;
  };
  // For example, 0 s and 999'999'999 ns at 2^-63 s is 0.999999999 × 2^63 =
  // 9'223'372'027'631'403'771.14..., cut to the integer below. The 2286 time in nanoseconds passes
  // 2^63 but stays under 2^64, while the 9999 time does not.
  const tCase cases[] = {
      {k2286, 123'456'789, 9, 9'983'520'000'123'456'789u}, // past 2^63, still within 64 bits
      {k2286, 123'456'789, 6, 9'983'520'000'123'456u},
      {k2286, 500'000'000, 0x80 | 30, (std::uint64_t{k2286} << 30) + (1u << 29)}, // 10,719,722,975,277,350,912
      {k2286, 0, 0x80 | 40, kMost},
      {k9999, 999'999'999, 9, kMost},
      {k9999, 999'999'999, 6, 253'402'300'799'999'999u},
      {k9999, 999'999'999, 0, 253'402'300'799u},
      {std::numeric_limits<std::int64_t>::max(), 999'999'999, 0, std::numeric_limits<std::int64_t>::max()},
      {std::numeric_limits<std::int64_t>::max(), 999'999'999, 3, kMost},
      {std::numeric_limits<std::int64_t>::max(), 0, 0x80 | 63, kMost},
      {0, 999'999'999, 0x80 | 63, 9'223'372'027'631'403'771u}, // just below one second
      {0, 0, 0x80 | 100, 0},
      {-1, 999'999'999, 9, 0},
  };
  for (const tCase &c : cases)
    EXPECT_EQ(tPCAPNGWriter::TimestampUnits(c.Seconds, c.Nanoseconds, c.Resolution), c.Units)
        << c.Seconds << " s " << c.Nanoseconds << " ns in resolution " << int(c.Resolution);
}

// Writes two interfaces and three packets, then reads the file back through the pcapng loader to
// check link types, sizes, times, comments and interface options.
TEST(PCAPNGWriter, FileReadsBackWithInterfacesTimesAndComments) {
  tTempDir dir;
  const std::string name = dir.Path() + "/written.pcapng";
  const std::vector<std::uint8_t> a(60, 0xAB), b(1, 0x01), c(0, 0);
  {
    // The stream and writer live in this inner scope so the file is flushed and closed before the
    // loader opens it.
    std::ofstream out(name, std::ios::binary);
    tPCAPNGWriter writer(out, "test writer");
    tPCAPNGWriterInterface ethernet;
    ethernet.LinkType = 1;
    ethernet.SnapLength = 262144;
    ethernet.TimeStampResolution = 9;
    ethernet.Name = "eth0";
    tPCAPNGWriterInterface raw;
    raw.LinkType = 101;
    raw.TimeStampResolution = 0x86;
    // Interface ids are handed out in the order AddInterface is called, starting at 0.
    EXPECT_EQ(writer.AddInterface(ethernet), 0u);
    EXPECT_EQ(writer.AddInterface(raw), 1u);
    // Arguments are the interface id, the time, the data, the captured length and the original
    // length, then the comments, which read back as separate entries.
    writer.WritePacket(0, 1'600'000'000'123'456'789, a.data(), 60, 1514, {"SegScope: first", "SegScope: second"});
    // The time 65 is taken in the units of interface 1, 2^-6 s, and reads back as 1'015'625'000
    // ns.
    writer.WritePacket(1, 65, b.data(), 1, 1);
    // No captured bytes but a wire length of 40, with a comment longer than one option can hold.
    writer.WritePacket(0, 1'600'000'001'000'000'000, c.data(), 0, 40, {std::string(70'000, 'x')});
    ASSERT_TRUE(out.good());
  }
  tPCAPNGLoader loader(name, 1);
  loader.setKeepUTCTime(true);
  ASSERT_TRUE(loader.openFile());
  // The loader needs openFile, then the file header, then a batch of blocks before any frame is
  // available.
  loader.readTraceFileheader();
  loader.readBatchFromDisk();
  ASSERT_EQ(loader.FramesAvailable(), 3);
  ASSERT_EQ(loader.CaptureInterfaces().Count(), 2);
  EXPECT_EQ(loader.CaptureInterfaces().Item(0).Name(), "eth0");
  EXPECT_EQ(loader.CaptureInterfaces().Item(0).SnapLength(), 262144u);
  EXPECT_EQ(loader.CaptureInterfaces().Item(1).TimeStampResolution(), 0x86);

  // Converts a frame's date-time to nanoseconds since 1970: its milliseconds less kUnixDateDelta
  // days of 86'400'000 ms, scaled to nanoseconds, plus the stored nanoseconds.
  const auto unixNs = [](const tRawFrame &f) {
    return (DateTimeToMilliSeconds(f.Timestamp().datetime) - static_cast<std::int64_t>(kUnixDateDelta) * 86'400'000) *
               1'000'000 + f.Timestamp().nanoseconds;
  };
  // Frames are numbered from 1.
  const std::unique_ptr<tRawFrame> first = loader.getRawFrame(1), second = loader.getRawFrame(2),
                                   third = loader.getRawFrame(3);
  EXPECT_EQ(first->LinkType(), 1u);
  EXPECT_EQ(std::vector<std::uint8_t>(first->Data(), first->Data() + first->FrameSize()), a);
  EXPECT_EQ(first->WireSize(), 1514u);
  EXPECT_EQ(unixNs(*first), 1'600'000'000'123'456'789);
  EXPECT_EQ(first->Commentlist(), (std::vector<std::string>{"SegScope: first", "SegScope: second"}));
  EXPECT_EQ(second->LinkType(), 101u);
  EXPECT_EQ(unixNs(*second), 1'015'625'000);
  EXPECT_TRUE(second->Commentlist().empty());
  EXPECT_EQ(third->FrameSize(), 0u);
  EXPECT_EQ(third->WireSize(), 40u);
  ASSERT_EQ(third->Commentlist().size(), 1u);
  EXPECT_EQ(third->Commentlist().front().size(), tPCAPNGWriter::kMaxOptionLength); // cut to what an option holds
}

} // namespace
