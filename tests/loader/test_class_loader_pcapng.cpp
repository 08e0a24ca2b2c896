/*
 * Exercises the pcapng trace loader against files built byte by byte with a test writer, written
 * to a temporary directory and read back the way a run reads them: open the file, read the header,
 * then pull batches until one is empty or an EInOutError ends the reading. The tests cover both
 * byte orders, several sections whose interfaces are numbered on across the file, time-stamp
 * resolutions and offsets, every packet block kind, and side blocks such as name resolution,
 * statistics and secrets. They also cover damaged and truncated files, random and ranged access,
 * and a block-chain inspection that must leave the loader's reading state as it was. An optional
 * on-disk capture corpus is checked against an independent walk of each file's blocks.
 */
#include "loader/class_loader_pcapng.h"

#include "base/base_exceptions.h"
#include "base/base_structures.h"
#include "loader/tracefile_utils.h"
#include "loader_test_helpers.h"
#include "pcapng_test_writer.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>

using loadertest::ScopedTimeZone;
using loadertest::TempDir;
using loadertest::WriteFile;
using pcapngtest::Bytes;
using pcapngtest::Packet;
using pcapngtest::Writer;

namespace {

// Everything one full read produced, kept so a test can check the frames, how they were batched
// and how the reading ended in one place.
struct ReadResult {
  // Frames in delivery order across all batches; the loader hands each one over, so the vector
  // owns them after getRawFrame.
  std::vector<std::unique_ptr<tRawFrame>> frames;
  // FramesAvailable after each readBatchFromDisk, including the final 0 that ends the loop, so a
  // one-frame file gives {1, 0}.
  std::vector<std::int64_t> batchSizes;
  std::string error; // message of an EInOutError that ended the reading
};

// Reads a whole file the way the run does: batches until one is empty or an error is raised.
ReadResult ReadAll(tTraceLoader &loader) {
  // An exception leaves the frames gathered so far in r, so damage tests can count the frames
  // delivered before the break.
  ReadResult r;
  try {
    // The guard bounds the loop at a million batches, so a loader that never reports an empty
    // batch fails the test instead of hanging it.
    for (int guard = 0; guard < 1'000'000; ++guard) {
      loader.readBatchFromDisk();
      const std::int64_t n = loader.FramesAvailable();
      r.batchSizes.push_back(n);
      if (n == 0) break;
      // Frames in a batch are numbered from 1 to FramesAvailable, not from 0.
      for (std::int64_t i = 1; i <= n; ++i) r.frames.push_back(loader.getRawFrame(i));
    }
  } catch (const EInOutError &e) {
    // Only EInOutError is caught; any other exception escapes and fails the test.
    r.error = e.what();
  }
  return r;
}

// A loader on the file with its header read; UTC times unless told otherwise.
std::unique_ptr<tPCAPNGLoader> Open(const std::string &path, bool keepUTC = true) {
  // Tracefile id 3 is passed on to every frame, which the first byte-order test checks through
  // TracefileID.
  auto loader = std::make_unique<tPCAPNGLoader>(path, 3);
  // keepUTC true leaves time stamps in UTC, so expectations can be written in Unix seconds
  // whatever zone the test machine uses.
  loader->setDoNotAdjustUTCTimeStamps(keepUTC);
  EXPECT_TRUE(loader->openFile());
  // The header phase also reads the interface, name-resolution and other blocks before the first
  // packet, so tests can inspect them right after Open.
  loader->readTraceFileheader();
  return loader;
}

// Holds a temporary directory with a single capture file written from the given bytes; the
// directory lives as long as the fixture.
struct Fixture {
  // Declared before path so it is built first: path's initialiser asks dir for a file name.
  TempDir dir;
  std::string path;
  explicit Fixture(const Bytes &bytes) : path(dir.file("t.pcapng")) { WriteFile(path, bytes); }
};

// True when some logged message equals text exactly.
bool HasMessage(const tTraceLoader &loader, const std::string &text) {
  return std::any_of(loader.MessageList().begin(), loader.MessageList().end(),
                     [&](const tTraceLoaderMessage &m) { return m.MessageText == text; });
}

// rfind with start position 0 only matches at the front, so this is a prefix test for messages
// that end in offsets or lengths.
bool HasMessageStartingWith(const tTraceLoader &loader, const std::string &text) {
  return std::any_of(loader.MessageList().begin(), loader.MessageList().end(),
                     [&](const tTraceLoaderMessage &m) { return m.MessageText.rfind(text, 0) == 0; });
}

// Joins every message with its code location, one per line, for failure output streamed after an
// assertion.
std::string Messages(const tTraceLoader &loader) {
  std::string all;
  for (const auto &m : loader.MessageList()) all += m.MessageText + " [" + m.CodeLocation + "]\n";
  return all;
}

// Compares date-time values at millisecond granularity, since the loader keeps the date part as a
// double and exact equality would be brittle.
std::int64_t Ms(double dt) { return DateTimeToMilliSeconds(dt); }
// Expected times are given in Unix seconds and converted through the same helpers, so both sides
// share the rounding.
std::int64_t UnixMs(std::int64_t seconds) { return DateTimeToMilliSeconds(DateTimeFromUnixSeconds(seconds)); }

// Size is checked first so memcmp never reads past either buffer.
bool SameBytes(const tRawFrame &f, const Bytes &expected) {
  return f.FrameSize() == expected.size() && std::memcmp(f.Data(), expected.data(), expected.size()) == 0;
}

// Thrown when stray bytes after the last block are too few to form a block header.
const char *kUnexpectedEnd = "Error: unexpected end of file (PCAPNGLoader.readbatchfromdisk).";

} // namespace

// ---------------------------------------------------------------------------------------------
// Sections, interfaces and packets in both byte orders

class PcapngByteOrder : public ::testing::TestWithParam<bool> {};

// Runs once per byte order; the writer emits the section and its blocks in the order the parameter
// picks.
TEST_P(PcapngByteOrder, ReadsEnhancedPacketWithTimeSizesAndInterface) {
  const bool big = GetParam();
  Writer w;
  w.shb(big).idb(1, 65535);
  // Offset of the packet block, used for both where the header phase stops and the frame's
  // FileOffset.
  const std::size_t epbOffset = w.offset();
  const Bytes packet = Packet(60, 9);
  // Arguments after the packet: no options, -1 for the captured length (taken from the packet) and
  // 1514 as the wire length, so WireSize differs from FrameSize.
  w.epb(0, 1'600'000'000'123'456ULL, packet, {}, -1, 1514);
  Fixture f(w.Data);

  auto loader = Open(f.path);
  EXPECT_TRUE(loader->HeaderRead());
  EXPECT_EQ(loader->FileFormat(), cfPCAPng);
  EXPECT_EQ(loader->SectionCount(), 1);
  // A big-endian section on a little-endian reader counts as byte-swapped, and the magic is
  // reported as read without swapping.
  EXPECT_EQ(loader->ByteSwappedFile(), big);
  EXPECT_EQ(loader->ByteOrderMagic(), big ? 0x4D3C2B1Au : 0x1A2B3C4Du);
  EXPECT_EQ(loader->MajorVersion(), 1);
  EXPECT_EQ(loader->MinorVersion(), 0);
  // The section header carries all ones for its length, which the loader passes through unchanged.
  EXPECT_EQ(loader->SectionLength(), ~std::uint64_t{0});
  EXPECT_EQ(loader->LinkType(), 1u);
  // The header phase stops at the first packet block, so batches begin with it.
  EXPECT_EQ(loader->Position(), static_cast<std::int64_t>(epbOffset)); // header phase ends at the packet
  ASSERT_EQ(loader->CaptureInterfaces().Count(), 1);

  const auto r = ReadAll(*loader);
  EXPECT_EQ(r.error, "");
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.batchSizes, (std::vector<std::int64_t>{1, 0}));
  const tRawFrame &fr = *r.frames[0];
  // With no resolution option the stamp is in microseconds: 1'600'000'000'123'456 splits into
  // 1'600'000'000 s and 123'456 µs, which is 123'456'000 ns.
  EXPECT_EQ(Ms(fr.Timestamp().datetime), UnixMs(1'600'000'000)); // 2020-09-13 12:26:40 UTC
  EXPECT_EQ(fr.Timestamp().nanoseconds, 123'456'000);
  EXPECT_EQ(fr.LinkType(), 1u);
  EXPECT_EQ(fr.FrameFileType(), tftPCAPngEnhanced);
  EXPECT_TRUE(SameBytes(fr, packet));
  EXPECT_EQ(fr.WireSize(), 1514u);
  EXPECT_EQ(fr.FileOffset(), static_cast<std::int64_t>(epbOffset));
  EXPECT_EQ(fr.FileFrameID(), 1u);
  EXPECT_EQ(fr.TracefileID(), 3);
  EXPECT_EQ(fr.InterfaceID(), 0u);
  EXPECT_EQ(fr.InterfaceLinkID(), loader->CaptureInterfaces().Item(0).PacketLinkID());
  // An enhanced packet without a flags option reports the flags as absent with value 0.
  EXPECT_FALSE(fr.FrameFlags().Present);
  EXPECT_EQ(fr.FrameFlags().Value, 0u);
  EXPECT_EQ(fr.DropCount(), 0u);
  EXPECT_TRUE(fr.Commentlist().empty());
  EXPECT_EQ(loader->Status(), lsSuccess);
  EXPECT_TRUE(loader->isEOF());
  EXPECT_EQ(loader->TotalFramesRead(), 1);
}

// Every section and interface option the loader knows, in both byte orders, with repeated section
// comments kept in order.
TEST_P(PcapngByteOrder, ReadsInterfaceAndSectionOptions) {
  const bool big = GetParam();
  Writer w;
  w.shb(big, {w.optText(1, "first comment"), w.optText(1, "second"), w.optText(2, "x86_64"),
              w.optText(3, "Linux 6.1"), w.optText(4, "Dumpcap (Wireshark) 4.0")});
  // Sixteen address bytes followed by a prefix length of 64.
  const Bytes ipv6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 64};
  // Options 2 to 14 in turn: name, description, IPv4 address with mask, IPv6 address with prefix,
  // MAC, EUI, speed, resolution 9, time zone, a filter whose first byte 0 marks text, operating
  // system, FCS length and a time-stamp offset of -7.
  w.idb(113, 262144,
        {w.optText(2, "eth0"), w.optText(3, "first ethernet"), w.opt(4, Bytes{192, 168, 1, 10, 255, 255, 255, 0}),
         w.opt(5, ipv6), w.opt(6, Bytes{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}),
         w.opt(7, Bytes{1, 2, 3, 4, 5, 6, 7, 8}), w.optU64(8, 10'000'000'000ULL), w.optU8(9, 9),
         w.optU32(10, 0x12345678), w.opt(11, Bytes{0, 't', 'c', 'p', ' ', 'p', 'o', 'r', 't', ' ', '8', '0'}),
         w.optText(12, "Windows"), w.optU8(13, 4), w.optU64(14, static_cast<std::uint64_t>(-7))});
  // A filter whose first byte is 1, read as byte code rather than text; this interface sets no
  // resolution.
  w.idb(1, 0, {w.opt(11, Bytes{1, 0x28, 0, 0, 0x0c})});
  Fixture f(w.Data);

  auto loader = Open(f.path);
  EXPECT_EQ(loader->HeaderComments(), (std::vector<std::string>{"first comment", "second"}));
  EXPECT_EQ(loader->Hardware(), (std::vector<std::string>{"x86_64"}));
  EXPECT_EQ(loader->OperatingSystem(), (std::vector<std::string>{"Linux 6.1"}));
  EXPECT_EQ(loader->Userapplication(), (std::vector<std::string>{"Dumpcap (Wireshark) 4.0"}));
  ASSERT_EQ(loader->CaptureInterfaces().Count(), 2);
  const tCaptureInterface &i0 = loader->CaptureInterfaces().Item(0);
  // InterfaceID is the loader's running number, OriginalID the index within the section; both are
  // 0 in a one-section file.
  EXPECT_EQ(i0.InterfaceID(), 0);
  EXPECT_EQ(i0.OriginalID(), 0);
  EXPECT_EQ(i0.Origin(), ioFromFile);
  EXPECT_EQ(i0.LinkType(), 113u);
  EXPECT_EQ(i0.SnapLength(), 262144u);
  EXPECT_EQ(i0.Name(), "eth0");
  EXPECT_EQ(i0.Description(), "first ethernet");
  ASSERT_EQ(i0.IPv4Addresses().count(), 1);
  EXPECT_EQ(i0.IPv4Addresses().GetEntry(1).ValueAsLong, 0xC0A8010Au);
  EXPECT_EQ(i0.IPv4Addresses().GetEntry(1).MaskBitCount, 24);
  ASSERT_EQ(i0.IPv6Addresses().count(), 1);
  EXPECT_EQ(i0.IPv6Addresses().GetEntry(1).ValueAsString(), "2001:db8::1");
  EXPECT_EQ(i0.IPv6Addresses().GetEntry(1).MaskBitCount, 64);
  EXPECT_EQ(i0.MACAddress().asString(":"), "00:1A:2B:3C:4D:5E");
  EXPECT_EQ(i0.EUIAddress().asString(":"), "01:02:03:04:05:06:07:08");
  EXPECT_EQ(i0.SpeedBPS(), 10'000'000'000ULL);
  EXPECT_EQ(i0.TimeStampResolution(), 9);
  EXPECT_EQ(i0.TimeZone(), 0x12345678u);
  EXPECT_EQ(i0.CaptureFilter().FilterType, cftLibPCAP);
  // The leading type byte is removed from the stored filter text.
  EXPECT_EQ(i0.CaptureFilter().FilterString, "tcp port 80");
  EXPECT_EQ(i0.OperatingSystem(), "Windows");
  EXPECT_EQ(i0.FCSLength(), 4);
  EXPECT_EQ(i0.TimestampOffset(), -7);
  const tCaptureInterface &i1 = loader->CaptureInterfaces().Item(1);
  EXPECT_EQ(i1.InterfaceID(), 1);
  // An interface without a resolution option falls back to 6, microseconds.
  EXPECT_EQ(i1.TimeStampResolution(), 6);
  EXPECT_EQ(i1.CaptureFilter().FilterType, cftBPFByteCode);
  // The byte-code filter keeps its embedded zero bytes, so the expectation is built with an
  // explicit length of 4.
  EXPECT_EQ(i1.CaptureFilter().FilterString, std::string("\x28\0\0\x0c", 4));
  // Each interface gets its own PacketLinkID, which frames carry to find their interface.
  EXPECT_NE(i0.PacketLinkID(), i1.PacketLinkID());
  EXPECT_EQ(loader->InterfaceResolutions().count, 1);
  EXPECT_EQ(loader->InterfaceResolutions().items[0], 9);
  EXPECT_EQ(loader->InterfaceResolutions().items[1], 6);
  // A complete, well-formed header phase logs nothing.
  EXPECT_EQ(loader->MessageCount(), 0) << Messages(*loader);
}

INSTANTIATE_TEST_SUITE_P(LittleAndBig, PcapngByteOrder, ::testing::Values(false, true));

// Three sections: little-endian with one interface, big-endian with two, little-endian with one.
// Interfaces are numbered on across sections, so the second section's indices 0 and 1 become 1 and
// 2, and the third's 0 becomes 3.
TEST(PcapngLoader, ReadsSeveralSectionsOfDifferentByteOrderWithInterfacesNumberedOnwards) {
  Writer w;
  w.shb(false, {w.optText(1, "section one")}).idb(1);
  w.epb(0, 1'000'000ULL, Packet(60, 1));
  const std::size_t second = w.offset();
  // Resolution 3 on link 113 (milliseconds) and 9 on link 101 (nanoseconds).
  w.shb(true, {w.optText(2, "big machine")}).idb(113, 0, {w.optU8(9, 3)}).idb(101, 0, {w.optU8(9, 9)});
  // Interface 1 of the second section, nanoseconds: 2'000'000'123 ns is 2 s and 123 ns.
  w.epb(1, 2'000'000'123ULL, Packet(40, 2));
  // Interface 0 of the second section, milliseconds: 3'000 ms is 3 s exactly.
  w.epb(0, 3'000ULL, Packet(70, 3));
  const std::size_t third = w.offset();
  w.shb(false).idb(228);
  w.epb(0, 4'000'000ULL, Packet(80, 4));
  Fixture f(w.Data);

  auto loader = Open(f.path);
  const auto r = ReadAll(*loader);
  EXPECT_EQ(r.error, "");
  ASSERT_EQ(r.frames.size(), 4u) << Messages(*loader);
  struct Expect {
    std::uint32_t position, linkType;
    std::int64_t seconds;
    std::int32_t nanos;
  };
  // Per frame: the global interface number, its link type, and the seconds and nanoseconds derived
  // from the stamps above; the third section's 4'000'000 µs gives 4 s.
  const Expect expected[] = {{0, 1, 1, 0}, {2, 101, 2, 123}, {1, 113, 3, 0}, {3, 228, 4, 0}};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.frames[i]->InterfaceID(), expected[i].position);
    EXPECT_EQ(r.frames[i]->LinkType(), expected[i].linkType);
    EXPECT_EQ(Ms(r.frames[i]->Timestamp().datetime), UnixMs(expected[i].seconds));
    EXPECT_EQ(r.frames[i]->Timestamp().nanoseconds, expected[i].nanos);
    EXPECT_EQ(r.frames[i]->InterfaceLinkID(),
              loader->CaptureInterfaces().getInterfaceByIndex(static_cast<std::int32_t>(expected[i].position))->PacketLinkID());
    // FileFrameID runs on across sections, from 1 to 4.
    EXPECT_EQ(r.frames[i]->FileFrameID(), i + 1);
  }
  ASSERT_EQ(loader->CaptureInterfaces().Count(), 4);
  // Global interfaces 2 and 3 remember their section-local indices 1 and 0.
  EXPECT_EQ(loader->CaptureInterfaces().Item(2).OriginalID(), 1);
  EXPECT_EQ(loader->CaptureInterfaces().Item(3).OriginalID(), 0);
  EXPECT_EQ(loader->SectionCount(), 3);
  // The byte-swap flag follows the current section, and the last section is little-endian.
  EXPECT_FALSE(loader->ByteSwappedFile());
  EXPECT_TRUE(HasMessage(*loader, "found additional Section Block Header at offset " + std::to_string(second)));
  EXPECT_TRUE(HasMessage(*loader, "found additional Section Block Header at offset " + std::to_string(third)));
  // Each section header replaces the header texts; the last one has none.
  EXPECT_TRUE(loader->HeaderComments().empty());
  EXPECT_TRUE(loader->Hardware().empty());
  EXPECT_EQ(loader->Status(), lsSuccess);
  EXPECT_EQ(loader->LinkType(), 1u); // the file's link type is that of its first interface
}

// First section version 1.2 and a later section with a broken byte-order magic are both skipped
// with all their blocks; only the middle section's packet is delivered.
TEST(PcapngLoader, SkipsSectionsOfUnknownVersionOrByteOrder) {
  Writer w;
  // The trailing arguments set the section's major and minor version to 1 and 2.
  w.shb(false, {}, 1, 2).idb(1);
  w.epb(0, 1, Packet(60));
  w.epb(0, 2, Packet(60));
  w.shb(false).idb(113);
  w.epb(0, 3'000'000ULL, Packet(64, 5));
  // A section header whose byte-order magic is neither order: its blocks are passed over.
  Writer odd;
  odd.shb(false);
  // Offset 8 is the first byte of the magic, after the four-byte type and four-byte length, so the
  // magic no longer matches either byte order.
  odd.Data[8] = 0x11;
  w.raw(odd.Data).idb(1).epb(0, 4, Packet(60));
  Fixture f(w.Data);

  auto loader = Open(f.path);
  // The version is checked during the header phase, so the message exists before any batch is
  // read.
  EXPECT_TRUE(HasMessage(*loader, "Unknown PCAP-ng SHB version encoutered: 1.2, skipping section")) << Messages(*loader);
  const auto r = ReadAll(*loader);
  EXPECT_EQ(r.error, "");
  ASSERT_EQ(r.frames.size(), 1u) << Messages(*loader);
  EXPECT_EQ(r.frames[0]->LinkType(), 113u);
  // The skipped section's interface is not counted, so the readable section's interface gets
  // number 0.
  EXPECT_EQ(r.frames[0]->InterfaceID(), 0u);
  EXPECT_EQ(loader->CaptureInterfaces().Count(), 1);
  // Skipped sections still count towards SectionCount.
  EXPECT_EQ(loader->SectionCount(), 3);
  EXPECT_TRUE(HasMessageStartingWith(*loader, "Unknown PCAP-ng ByteOrderMagic value encountered: ")) << Messages(*loader);
  EXPECT_EQ(loader->Status(), lsSuccess);
}

// ---------------------------------------------------------------------------------------------
// Time stamps

struct ResolutionCase {
  const char *name;
  // When set, the value goes into option 9; values with the high bit set give a power-of-two
  // resolution.
  int resolution; // -1: no resolution option (microseconds)
  // Seconds added to every stamp of the interface through option 14; 0 means the option is left
  // out.
  std::int64_t tsoffset;
  // Raw 64-bit stamp in units of the resolution.
  std::uint64_t stamp;
  // Expected whole Unix seconds of the converted stamp.
  std::int64_t seconds;
  // Expected remainder in nanoseconds, truncated where the unit is finer.
  std::int32_t nanos;
};

class PcapngResolution : public ::testing::TestWithParam<ResolutionCase> {};

TEST_P(PcapngResolution, ConvertsTimeStampsOfTheInterface) {
  const auto &c = GetParam();
  // Each case runs in both byte orders, so the 64-bit stamp and option values must be swapped
  // correctly.
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    Writer w;
    w.shb(big);
    std::vector<pcapngtest::Option> options;
    // Option 9 takes a single byte; for the binary cases 0x86 means two to the minus 6 seconds.
    if (c.resolution >= 0) options.push_back(w.optU8(9, static_cast<std::uint8_t>(c.resolution)));
    // The offset is signed but carried in a 64-bit option, so -100 travels as its two's-complement
    // bit pattern.
    if (c.tsoffset != 0) options.push_back(w.optU64(14, static_cast<std::uint64_t>(c.tsoffset)));
    w.idb(1, 0, options).epb(0, c.stamp, Packet(60));
    Fixture f(w.Data);
    auto loader = Open(f.path);
    const auto r = ReadAll(*loader);
    ASSERT_EQ(r.frames.size(), 1u) << Messages(*loader);
    EXPECT_EQ(Ms(r.frames[0]->Timestamp().datetime), UnixMs(c.seconds));
    EXPECT_EQ(r.frames[0]->Timestamp().nanoseconds, c.nanos);
  }
}

// Worked cases: tenth_of_ms uses 10^-4 s, so 16'000'000'001'234 gives 1'600'000'000 s and 1234 ×
// 100'000 = 123'400'000 ns. pico divides by 10^12 and drops the last three digits of the
// remainder. binary_6 counts 1/64 s, so 65 ticks are 1 s and 15'625'000 ns. binary_30 adds one
// tick below a nanosecond, which is truncated. tsoffset adds 1'600'000'000 s to 2 s and 1 µs.
// negative_tsoffset takes 100 s off. after_2106 reaches 2^32 seconds, which needs more than 32
// bits.
INSTANTIATE_TEST_SUITE_P(
    Resolutions, PcapngResolution,
    ::testing::Values(ResolutionCase{"micro_default", -1, 0, 1'600'000'000'123'456ULL, 1'600'000'000, 123'456'000},
                      ResolutionCase{"nano", 9, 0, 1'600'000'000'123'456'789ULL, 1'600'000'000, 123'456'789},
                      ResolutionCase{"milli", 3, 0, 1'600'000'000'123ULL, 1'600'000'000, 123'000'000},
                      ResolutionCase{"seconds", 0, 0, 1'600'000'000ULL, 1'600'000'000, 0},
                      ResolutionCase{"tenth_of_ms", 4, 0, 16'000'000'001'234ULL, 1'600'000'000, 123'400'000},
                      ResolutionCase{"pico", 12, 0, 1'600'000'123'456'789'012ULL, 1'600'000, 123'456'789},
                      ResolutionCase{"binary_6", 0x86, 0, 65, 1, 15'625'000},
                      ResolutionCase{"binary_10", 0x8A, 0, 5 * 1024 + 512, 5, 500'000'000},
                      ResolutionCase{"binary_30", 0x9E, 0, (1'600'000'000ULL << 30) + (1ULL << 29) + 1,
                                     1'600'000'000, 500'000'000},
                      ResolutionCase{"binary_0", 0x80, 0, 1'600'000'000ULL, 1'600'000'000, 0},
                      ResolutionCase{"tsoffset", -1, 1'600'000'000, 2'000'001ULL, 1'600'000'002, 1'000},
                      ResolutionCase{"negative_tsoffset", 9, -100, 1'600'000'100'000'000'007ULL, 1'600'000'000, 7},
                      ResolutionCase{"after_2106", 6, 0, 4'294'967'296'000'000ULL, 4'294'967'296, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// The Berlin zone is set for this scope only; the same file is read three times with different UTC
// settings.
TEST(PcapngLoader, ShiftsToLocalTimeUnlessKeptInUTCAndAppliesUTCDelta) {
  Writer w;
  w.shb().idb(1).epb(0, 1'600'000'000'000'000ULL, Packet(60));
  Fixture f(w.Data);
  ScopedTimeZone tz("Europe/Berlin"); // summer time in September: UTC+2
  {
    auto loader = Open(f.path, false);
    const auto r = ReadAll(*loader);
    ASSERT_EQ(r.frames.size(), 1u);
    // Not kept in UTC, the stamp moves by the zone's offset at that instant, two hours.
    EXPECT_EQ(Ms(r.frames[0]->Timestamp().datetime), UnixMs(1'600'000'000 + 2 * 3600));
  }
  {
    auto loader = Open(f.path, true);
    const auto r = ReadAll(*loader);
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(Ms(r.frames[0]->Timestamp().datetime), UnixMs(1'600'000'000));
  }
  {
    auto loader = std::make_unique<tPCAPNGLoader>(f.path, 1);
    loader->setDoNotAdjustUTCTimeStamps(true);
    // The delta is in hours and applies even when UTC is kept: 1'600'000'000 s shifted by -5 ×
    // 3600 s.
    loader->setUTCDelta(-5);
    ASSERT_TRUE(loader->openFile());
    loader->readTraceFileheader();
    const auto r = ReadAll(*loader);
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(Ms(r.frames[0]->Timestamp().datetime), UnixMs(1'600'000'000 - 5 * 3600));
  }
}

// Resolution 0 means whole seconds, so the stamp of all ones is far beyond any calendar date the
// loader can hold.
TEST(PcapngLoader, TimeStampOutsideTheCalendarGivesZeroTimeAndTheFrameIsStillRead) {
  Writer w;
  w.shb().idb(1, 0, {w.optU8(9, 0)}).epb(0, ~std::uint64_t{0}, Packet(60)).epb(0, 5, Packet(60));
  Fixture f(w.Data);
  auto loader = Open(f.path);
  const auto r = ReadAll(*loader);
  ASSERT_EQ(r.frames.size(), 2u);
  // The frame gets the zero date-time and zero nanoseconds instead of aborting the read, and the
  // next frame converts normally.
  EXPECT_EQ(r.frames[0]->Timestamp().datetime, 0.0);
  EXPECT_EQ(r.frames[0]->Timestamp().nanoseconds, 0);
  EXPECT_EQ(Ms(r.frames[1]->Timestamp().datetime), UnixMs(5));
  // Called directly, the timing conversion throws for the same stamp; the batch reader handles
  // that itself.
  EXPECT_THROW(loader->getPCAPNGTiming(~std::uint64_t{0}, 0), EInOutError);
}

// ---------------------------------------------------------------------------------------------
// Packet blocks

TEST(PcapngLoader, ReadsEnhancedPacketOptions) {
  // The first packet carries two comments, flags, a drop count and a hash; the second carries
  // none, to show options do not leak from one frame to the next.
  Writer w;
  w.shb().idb(1);
  // Option codes 1 comment, 2 flags, 4 drop count and 3 hash; the hash is given an algorithm byte
  // followed by four bytes.
  w.epb(0, 1, Packet(60), {w.optText(1, "first note"), w.optU32(2, 0x01000001), w.optText(1, "second note"),
                           w.optU64(4, 12345), w.opt(3, Bytes{2, 1, 2, 3, 4})});
  w.epb(0, 2, Packet(61, 3));
  Fixture f(w.Data);
  auto loader = Open(f.path);
  const auto r = ReadAll(*loader);
  ASSERT_EQ(r.frames.size(), 2u);
  // Comments keep their order even when another option sits between them.
  EXPECT_EQ(r.frames[0]->Commentlist(), (std::vector<std::string>{"first note", "second note"}));
  EXPECT_TRUE(r.frames[0]->FrameFlags().Present);
  EXPECT_EQ(r.frames[0]->FrameFlags().Value, 0x01000001u);
  EXPECT_EQ(r.frames[0]->DropCount(), 12345u);
  EXPECT_TRUE(SameBytes(*r.frames[0], Packet(60)));
  // An unparsed hash only adds a message; the frame is still delivered.
  EXPECT_TRUE(HasMessage(*loader, "enhanced packet hash option found in frame #1 - cannot parse option"));
  EXPECT_FALSE(r.frames[1]->FrameFlags().Present);
  EXPECT_TRUE(r.frames[1]->Commentlist().empty());
  EXPECT_TRUE(SameBytes(*r.frames[1], Packet(61, 3)));
}

// A simple packet has no interface field and uses the first interface of its section, here link
// 101 with snapshot length 64, even though a second interface follows.
TEST(PcapngLoader, ReadsSimplePacketsUpToTheSnapshotLengthOfTheSectionsFirstInterface) {
  Writer w;
  w.shb().idb(101, 64).idb(1, 0);
  const Bytes cut = Packet(64, 1);
  // 64 bytes captured of 100 on the wire, exactly the snapshot length, so no size complaint is
  // logged.
  w.spb(cut, 100);
  // Without a wire length argument the wire size equals the packet length, 40.
  w.spb(Packet(40, 2));
  // The second section's first interface has snapshot length 0, so its simple packet keeps all 70
  // bytes.
  w.shb(true).idb(113, 0);
  w.spb(Packet(70, 3));
  Fixture f(w.Data);
  auto loader = Open(f.path);
  const auto r = ReadAll(*loader);
  EXPECT_EQ(r.error, "");
  ASSERT_EQ(r.frames.size(), 3u) << Messages(*loader);
  EXPECT_TRUE(SameBytes(*r.frames[0], cut));
  EXPECT_EQ(r.frames[0]->WireSize(), 100u);
  EXPECT_EQ(r.frames[0]->FrameFileType(), tftPCAPngSimple);
  EXPECT_EQ(r.frames[0]->LinkType(), 101u);
  EXPECT_EQ(r.frames[0]->Timestamp().datetime, 0.0); // no time stamp: 1899-12-30 00:00:00
  EXPECT_EQ(r.frames[0]->Timestamp().nanoseconds, 0);
  EXPECT_TRUE(SameBytes(*r.frames[1], Packet(40, 2)));
  EXPECT_EQ(r.frames[1]->WireSize(), 40u);
  EXPECT_TRUE(SameBytes(*r.frames[2], Packet(70, 3)));
  EXPECT_EQ(r.frames[2]->LinkType(), 113u);
  // Global number 2, after the first section's interfaces 0 and 1.
  EXPECT_EQ(r.frames[2]->InterfaceID(), 2u);
  // The cut packet is what its interface's snapshot length allows: no complaint about it.
  EXPECT_EQ(loader->MessageCount(), 1) << Messages(*loader);
  EXPECT_TRUE(HasMessageStartingWith(*loader, "found additional Section Block Header at offset "));
}

// Obsolete packet blocks carry a 16-bit interface, a drop count and a stamp; their options are not
// read.
TEST(PcapngLoader, ReadsObsoletePacketBlocksWithDropCounts) {
  Writer w;
  w.shb().idb(1).idb(105);
  // Interface 1, link 105, five drops, 7'000'000 µs which is 7 s.
  w.pb(1, 5, 7'000'000ULL, Packet(60, 4));
  // Drop count 0xFFFF is reported as 0 on the frame and does not add to the total, which stays at
  // 5.
  w.pb(0, 0xFFFF, 8'000'000ULL, Packet(62, 5), {w.optText(1, "not read")});
  Fixture f(w.Data);
  auto loader = Open(f.path);
  const auto r = ReadAll(*loader);
  ASSERT_EQ(r.frames.size(), 2u) << Messages(*loader);
  EXPECT_EQ(r.frames[0]->FrameFileType(), tftPCAPngDeprecated);
  EXPECT_EQ(r.frames[0]->LinkType(), 105u);
  EXPECT_EQ(r.frames[0]->InterfaceID(), 1u);
  EXPECT_EQ(r.frames[0]->DropCount(), 5u);
  EXPECT_EQ(Ms(r.frames[0]->Timestamp().datetime), UnixMs(7));
  EXPECT_TRUE(SameBytes(*r.frames[0], Packet(60, 4)));
  EXPECT_EQ(r.frames[1]->DropCount(), 0u);
  EXPECT_EQ(r.frames[1]->LinkType(), 1u);
  EXPECT_EQ(loader->TotalFramesDropped(), 5);
  // The comment option of the second block is only reported, not stored.
  EXPECT_TRUE(HasMessage(*loader, "options encountered but not parsed in frame #2")) << Messages(*loader);
}

// Each file is read twice, with and without fixing, to show which checks only log and which change
// the frame.
TEST(PcapngLoader, ChecksSizesOfEnhancedPackets) {
  Writer w;
  w.shb().idb(1);
  // A wire size of 42 bytes is logged as bad in both modes, but the frame is still kept.
  w.epb(0, 1, Packet(42)); // small ARP-sized frame
  // 80 bytes captured against a wire size of 70.
  w.epb(0, 2, Packet(80), {}, -1, 70); // captured more than the wire size
  Fixture f(w.Data);
  for (const bool fix : {true, false}) {
    SCOPED_TRACE(fix);
    auto loader = std::make_unique<tPCAPNGLoader>(f.path, 1);
    loader->setFixLoadErrors(fix);
    ASSERT_TRUE(loader->openFile());
    loader->readTraceFileheader();
    const auto r = ReadAll(*loader);
    ASSERT_EQ(r.frames.size(), 2u);
    EXPECT_TRUE(HasMessage(*loader, "Bad Wiresize of 42 bytes detected for frame #1"));
    EXPECT_EQ(r.frames[1]->WireSize(), 70u);
    if (fix) {
      EXPECT_TRUE(HasMessage(*loader,
                             "Fixing bad Capture size of 80 bytes larger than wire size (70 bytes) detected for frame #2"));
      // Fixing trims the captured data to the wire size.
      EXPECT_EQ(r.frames[1]->FrameSize(), 70u);
    } else {
      EXPECT_TRUE(
          HasMessage(*loader, "Bad Capture size of 80 bytes larger than wire size (70 bytes) detected for frame #2"));
      // Without fixing, all 80 captured bytes are kept and only a message is logged.
      EXPECT_EQ(r.frames[1]->FrameSize(), 80u);
    }
  }
}

// 70'000 bytes, above what 16 bits can hold, are kept whole; a frame above kMaxCaptureSize is cut
// to that size, keeps its full wire size and does not stop the reading.
TEST(PcapngLoader, HoldsLargeFramesWholeAndCutsOversizedOnesWhileReadingOn) {
  Writer w;
  w.shb().idb(1, 0);
  const Bytes big = Packet(70'000, 1);
  // Larger than the per-frame limit by 100 bytes.
  const Bytes huge = Packet(tRawFrame::kMaxCaptureSize + 100, 2);
  w.epb(0, 1, big).epb(0, 2, huge).epb(0, 3, Packet(60, 3));
  Fixture f(w.Data);
  auto loader = Open(f.path);
  const auto r = ReadAll(*loader);
  ASSERT_EQ(r.frames.size(), 3u);
  EXPECT_TRUE(SameBytes(*r.frames[0], big));
  EXPECT_EQ(r.frames[1]->FrameSize(), tRawFrame::kMaxCaptureSize);
  EXPECT_EQ(r.frames[1]->WireSize(), huge.size());
  EXPECT_EQ(std::memcmp(r.frames[1]->Data(), huge.data(), tRawFrame::kMaxCaptureSize), 0);
  EXPECT_TRUE(SameBytes(*r.frames[2], Packet(60, 3)));
  EXPECT_TRUE(HasMessage(*loader, "oversized frame encountered in frame #2"));
  // Only the oversized frame is reported; the large one below the limit logs nothing.
  EXPECT_EQ(loader->MessageCount(), 1) << Messages(*loader);
}

// A bad interface index falls back to interface 0 when the section has any interface; with none at
// all, every packet is dropped with a message and nothing is delivered.
TEST(PcapngLoader, PacketOfAMissingInterfaceUsesTheFirstOrIsDroppedWhenThereIsNone) {
  {
    Writer w;
    w.shb().idb(1).idb(113);
    // Index 5 with only interfaces 0 and 1 defined.
    w.epb(5, 1, Packet(60)).epb(1, 2, Packet(60));
    Fixture f(w.Data);
    auto loader = Open(f.path);
    const auto r = ReadAll(*loader);
    ASSERT_EQ(r.frames.size(), 2u);
    EXPECT_EQ(r.frames[0]->InterfaceID(), 0u);
    EXPECT_EQ(r.frames[0]->LinkType(), 1u);
    EXPECT_EQ(r.frames[1]->InterfaceID(), 1u);
    EXPECT_TRUE(HasMessage(*loader, "Index 5 points to unknown interface in frame #1, using first interface instead"));
  }
  {
    Writer w;
    // No interface description in the section, so neither packet kind can be resolved.
    w.shb().epb(0, 1, Packet(60)).spb(Packet(60)).epb(0, 2, Packet(60));
    Fixture f(w.Data);
    auto loader = Open(f.path);
    const auto r = ReadAll(*loader);
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(r.frames.empty());
    // Dropped packets do not count as read, which is why both messages still name frame #1.
    EXPECT_EQ(loader->TotalFramesRead(), 0);
    EXPECT_TRUE(HasMessage(*loader, "Index 0 points to unknown interface in frame #1, cannot read Enhanced Packet Block"));
    EXPECT_TRUE(HasMessage(*loader, "Index 0 points to unknown interface in frame #1, cannot read Simple Packet Block"));
  }
}

// An enhanced packet whose captured length exceeds its block is cut to the bytes the block holds,
// and the next block is still found where it really starts.
TEST(PcapngLoader, EnhancedPacketLongerThanItsBlockIsCutToTheBlock) {
  Writer w;
  w.shb().idb(1);
  // The captured length says 200 while the block holds 60 bytes and no options.
  w.epb(0, 1, Packet(60), {}, 200, 200);
  w.epb(0, 2, Packet(60, 7));
  Fixture f(w.Data);
  auto loader = Open(f.path);
  const auto r = ReadAll(*loader);
  EXPECT_EQ(r.error, "");
  ASSERT_EQ(r.frames.size(), 2u);
  EXPECT_TRUE(SameBytes(*r.frames[0], Packet(60)));
  // The wire size keeps the header value; only the captured data is cut to the block.
  EXPECT_EQ(r.frames[0]->WireSize(), 200u);
  EXPECT_TRUE(SameBytes(*r.frames[1], Packet(60, 7)));
  EXPECT_TRUE(HasMessage(*loader, "invalid header values found in frame #1 - total length shorter than packet length"));
}

// ---------------------------------------------------------------------------------------------
// Name resolution, statistics, secrets and other blocks

TEST(PcapngLoader, ReadsNameResolutionBeforeAndAfterThePackets) {
  // Name resolution before the first packet is read in the header phase, and a later block is read
  // during the batches and added to the same list.
  Writer w;
  w.shb().idb(1);
  // Record types 1 and 2 add an IPv4 and an IPv6 entry; type 9 is not one of them and adds
  // nothing.
  w.nrb({{1, {192, 0, 2, 1}, "host"},
         {2, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, "six.example"},
         {9, {1, 2, 3}, "other record"}});
  w.epb(0, 1, Packet(60));
  // A block with an option after its records, to show the option is passed over without a message.
  w.nrb({{1, {10, 0, 0, 1}, "later"}}, {w.optText(2, "dns.example")}); // with an option
  w.epb(0, 2, Packet(60));
  Fixture f(w.Data);
  auto loader = Open(f.path);
  ASSERT_EQ(loader->NameResolutionManagerIPv4().count(), 1);
  EXPECT_EQ(loader->NameResolutionManagerIPv4().GetEntry(1).IPv4Address.ValueAsLong, 0xC0000201u);
  // Name records carry single host addresses, so the mask is a full 32 bits here and 128 for IPv6.
  EXPECT_EQ(loader->NameResolutionManagerIPv4().GetEntry(1).IPv4Address.MaskBitCount, 32);
  EXPECT_EQ(loader->NameResolutionManagerIPv4().GetEntry(1).FQDN, "host");
  ASSERT_EQ(loader->NameResolutionManagerIPv6().count(), 1);
  EXPECT_EQ(loader->NameResolutionManagerIPv6().GetEntry(1).IPv6Address.ValueAsString(), "fe80::2");
  EXPECT_EQ(loader->NameResolutionManagerIPv6().GetEntry(1).IPv6Address.MaskBitCount, 128);
  EXPECT_EQ(loader->NameResolutionManagerIPv6().GetEntry(1).FQDN, "six.example");
  const auto r = ReadAll(*loader);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.frames.size(), 2u);
  // The second block's record is appended as entry 2 rather than replacing the list.
  ASSERT_EQ(loader->NameResolutionManagerIPv4().count(), 2);
  EXPECT_EQ(loader->NameResolutionManagerIPv4().GetEntry(2).FQDN, "later");
  EXPECT_EQ(loader->MessageCount(), 0) << Messages(*loader);
}

// A statistics block goes to the interface its index names, with its stamp read in that
// interface's resolution, here nanoseconds.
TEST(PcapngLoader, AttachesInterfaceStatisticsToTheirInterface) {
  Writer w;
  w.shb().idb(1).idb(1, 0, {w.optU8(9, 9)});
  w.epb(0, 1, Packet(60));
  // 1'600'000'000'500'000'000 ns on the nanosecond interface: 1'600'000'000 s and half a second.
  w.isb(1, 1'600'000'000'500'000'000ULL,
        {w.optText(1, "final"), w.opt(2, [&] {
           // Option 2, the start time, stored as the high 32 bits and then the low 32 bits of the
           // stamp.
           Bytes b = w.u32(static_cast<std::uint32_t>(1'600'000'000'000'000'000ULL >> 32));
           Writer::append(b, w.u32(static_cast<std::uint32_t>(1'600'000'000'000'000'000ULL)));
           return b;
         }()),
         w.optU64(4, 1000), w.optU64(5, 7), w.optU64(6, 990), w.optU64(7, 3), w.optU64(8, 980)});
  // An index beyond the two interfaces is reported by offset and the block is ignored.
  w.isb(9, 5); // no such interface
  w.epb(1, 1'600'000'000'000'000'001ULL, Packet(60));
  Fixture f(w.Data);
  auto loader = Open(f.path);
  const auto r = ReadAll(*loader);
  EXPECT_EQ(r.error, "");
  ASSERT_EQ(r.frames.size(), 2u);
  const auto &stats = loader->CaptureInterfaces().Item(1).InterfaceStatistics();
  ASSERT_EQ(stats.Count(), 1);
  const tStatisticsRecord &s = stats.getEntry(1);
  EXPECT_EQ(s.InterfaceIndex, 1u);
  EXPECT_EQ(s.Comment, "final");
  EXPECT_EQ(s.PacketsReceived, 1000u);
  EXPECT_EQ(s.PacketsDropped, 7u);
  EXPECT_EQ(s.FilterAccepted, 990u);
  EXPECT_EQ(s.OSDropped, 3u);
  EXPECT_EQ(s.UserDelivered, 980u);
  EXPECT_EQ(Ms(s.ReferenceTime.AbsoluteTime), UnixMs(1'600'000'000));
  // TraceTicks counts microseconds within the day: 1'600'000'000 mod 86400 seconds times a
  // million, plus 500'000 µs for the half second.
  EXPECT_EQ(s.ReferenceTime.TraceTicks, (1'600'000'000 % 86400) * 1'000'000LL + 500'000);
  EXPECT_EQ(s.StartTime.TraceTicks, (1'600'000'000 % 86400) * 1'000'000LL);
  // Interface 0 received no statistics.
  EXPECT_EQ(loader->CaptureInterfaces().Item(0).InterfaceStatistics().Count(), 0);
  EXPECT_TRUE(HasMessageStartingWith(*loader, "Interface Statistics Block at offset ")) << Messages(*loader);
}

// Decryption secrets are stored in file order with their type; a secrets length reaching past the
// block is cut to what the block holds.
TEST(PcapngLoader, KeepsDecryptionSecrets) {
  Writer w;
  w.shb().idb(1).epb(0, 1, Packet(60));
  const std::string keys = "CLIENT_RANDOM 0011 2233\n";
  // A secrets type value that the loader maps to pngstTLS.
  w.dsb(0x544C534B, keys);
  // The block holds two bytes but claims 100.
  w.dsb(0x57474B4C, "wg", 100); // length beyond the block
  w.epb(0, 2, Packet(60));
  Fixture f(w.Data);
  auto loader = Open(f.path);
  const auto r = ReadAll(*loader);
  EXPECT_EQ(r.frames.size(), 2u);
  ASSERT_EQ(loader->SecretsCount(), 2);
  EXPECT_EQ(loader->getSecretsRecord(1).SecretsType, pngstTLS);
  EXPECT_EQ(loader->getSecretsRecord(1).KeyLogFile, keys);
  EXPECT_EQ(loader->getSecretsRecord(2).SecretsType, pngstWireGuard);
  // Only the two bytes the block holds are stored.
  EXPECT_EQ(loader->getSecretsRecord(2).KeyLogFile, "wg");
  EXPECT_TRUE(HasMessageStartingWith(*loader, "Damaged pcapng file, secrets length of 100 bytes"));
}

// Blocks the loader has no use for are passed over by their length, named when the type is known
// and shown as hex when not, both before the first packet and during the batches.
TEST(PcapngLoader, PassesOverUncommonAndUnknownBlocksBeforeAndAfterTheFirstPacket) {
  Writer w;
  w.shb().idb(1);
  const std::size_t irig = w.offset();
  // Type 7, which the loader names IRIG_TIMESTAMP.
  w.block(7, Packet(20));
  const std::size_t custom = w.offset();
  w.block(0x00000BAD, Packet(9));
  w.epb(0, 1, Packet(60));
  const std::size_t afterIrig = w.offset();
  w.block(7, Packet(8));
  // Twelve unknown blocks in a row; the test only needs one of their messages to be present.
  for (int i = 0; i < 12; ++i) w.block(0x40000BAD, Packet(4));
  const std::size_t sysdig = w.offset();
  // Type 516, named BLOCKTYPE_SYSDIG_EVENT, with an empty body.
  w.block(516, {});
  w.epb(0, 2, Packet(60));
  Fixture f(w.Data);
  auto loader = Open(f.path);
  EXPECT_TRUE(HasMessage(*loader, "Uncommon BlockType \"IRIG_TIMESTAMP\" found at offset " + std::to_string(irig)));
  EXPECT_TRUE(HasMessage(*loader, "Unknown BlockType $00000BAD found at offset " + std::to_string(custom)));
  const auto r = ReadAll(*loader);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.frames.size(), 2u);
  EXPECT_TRUE(HasMessage(*loader, "Uncommon BlockType \"IRIG_TIMESTAMP\" found at offset " + std::to_string(afterIrig)));
  EXPECT_TRUE(
      HasMessage(*loader, "Uncommon BlockType \"BLOCKTYPE_SYSDIG_EVENT\" found at offset " + std::to_string(sysdig)));
  EXPECT_TRUE(HasMessageStartingWith(*loader, "Unknown BlockType $40000BAD found at offset "));
  EXPECT_EQ(loader->Status(), lsSuccess);
}

// ---------------------------------------------------------------------------------------------
// Batches, damaged and truncated files

TEST(PcapngLoader, DeliversBatchesOfAtMostMaxFramesInMem) {
  // Seven packets with a statistics and an empty name block after the third, read with at most
  // three frames per batch.
  Writer w;
  w.shb().idb(1);
  for (int i = 0; i < 7; ++i) {
    w.epb(0, static_cast<std::uint64_t>(i), Packet(60, static_cast<std::uint8_t>(i)));
    // Non-packet blocks between packets do not take a slot in a batch.
    if (i == 2) w.isb(0, 5).nrb({});
  }
  Fixture f(w.Data);
  auto loader = Open(f.path);
  loader->setMaxFramesInMem(3);
  const auto r = ReadAll(*loader);
  // Seven frames at three per batch give 3, 3 and 1, then the empty batch that ends the reading.
  EXPECT_EQ(r.batchSizes, (std::vector<std::int64_t>{3, 3, 1, 0}));
  ASSERT_EQ(r.frames.size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(r.frames[i]->FileFrameID(), i + 1);
    EXPECT_TRUE(SameBytes(*r.frames[i], Packet(60, static_cast<std::uint8_t>(i))));
  }
  EXPECT_EQ(loader->TotalFramesRead(), 7);
}

// One file in a damaged shape and what the reading must end with.
struct DamageCase {
  const char *name;
  // Builds the file's bytes when the test runs.
  std::function<Bytes()> build;
  // Frames that must be delivered before the damage.
  std::size_t frames;
  // Status the loader must report once the reading has stopped.
  tLoaderStatus status;
  const char *message; // a message that must be present (prefix), or ""
  const char *error;   // the EInOutError that ends the reading, or ""
};

class PcapngDamage : public ::testing::TestWithParam<DamageCase> {};

// Each case builds its bytes, reads them to the end and checks the frames delivered, the final
// status, the message and any thrown error.
TEST_P(PcapngDamage, DeliversTheFramesBeforeTheDamageAndStopsCleanly) {
  const auto &c = GetParam();
  Fixture f(c.build());
  auto loader = std::make_unique<tPCAPNGLoader>(f.path, 1);
  loader->setDoNotAdjustUTCTimeStamps(true);
  ASSERT_TRUE(loader->openFile());
  loader->readTraceFileheader();
  const auto r = ReadAll(*loader);
  EXPECT_EQ(r.frames.size(), c.frames) << Messages(*loader);
  // Every case's good frames are built with Packet(60, i), so frame i must match that pattern.
  for (std::size_t i = 0; i < r.frames.size(); ++i) EXPECT_TRUE(SameBytes(*r.frames[i], Packet(60, static_cast<std::uint8_t>(i))));
  EXPECT_EQ(loader->Status(), c.status);
  if (*c.message != '\0') {
    EXPECT_TRUE(HasMessageStartingWith(*loader, c.message)) << Messages(*loader);
  }
  EXPECT_EQ(r.error, c.error);
  // Whatever the damage, the loader ends at end of file.
  EXPECT_TRUE(loader->isEOF());
  // Once stopped, further batches stay empty.
  loader->readBatchFromDisk();
  EXPECT_EQ(loader->FramesAvailable(), 0);
}

namespace {

// A section, one interface and two 60-byte packets filled with 0 and 1; cases append their damage
// after this.
Writer TwoGoodFrames() {
  Writer w;
  w.shb().idb(1).epb(0, 1, Packet(60, 0)).epb(0, 2, Packet(60, 1));
  return w;
}

// Returns the bytes without their last drop bytes.
Bytes Cut(Bytes b, std::size_t drop) {
  b.resize(b.size() - drop);
  return b;
}

} // namespace

// Block sizes used below: an enhanced packet with 60 bytes is 92 bytes long, 28 bytes of fixed
// part, 60 of data and a 4-byte trailing length. Cutting 10 leaves part of its data, cutting 70
// leaves 22 bytes, less than the fixed part. A total length that is not a multiple of 4, is 0, or
// is below what the block type needs (16 for an enhanced packet, 8 for an unknown block) is a
// general error. A length of 0xFFFFFFF0 is taken as a cut file. The simple_packet_too_short bytes
// are a block header of type 3 claiming 16 bytes with nothing after it.
INSTANTIATE_TEST_SUITE_P(
    Files, PcapngDamage,
    ::testing::Values(
        DamageCase{"last_packet_cut", [] { return Cut(TwoGoodFrames().epb(0, 3, Packet(60, 2)).Data, 10); }, 2,
                   lsIncompleteFile, "incomplete pcapng file, cannot read Enhanced Packet Block", ""},
        DamageCase{"last_packet_header_cut", [] { return Cut(TwoGoodFrames().epb(0, 3, Packet(60, 2)).Data, 70); }, 2,
                   lsIncompleteFile, "incomplete pcapng file, cannot read Enhanced Packet Block", ""},
        DamageCase{"trailing_bytes", [] { return TwoGoodFrames().raw({1, 2}).Data; }, 2, lsIncompleteFile, "",
                   kUnexpectedEnd},
        DamageCase{"file_shorter_than_a_section_header", [] { return Cut(TwoGoodFrames().Data, TwoGoodFrames().Data.size() - 20); },
                   0, lsIncompleteFile, "incomplete pcapng file, cannot read Section Block Header", ""},
        DamageCase{"section_header_cut", [] { return Cut(Writer().shb(false, {Writer().optText(1, "a long comment text")}).Data, 8); },
                   0, lsIncompleteFile, "incomplete pcapng file, cannot read Section Block Header", ""},
        DamageCase{"interface_cut", [] { return Cut(Writer().shb().idb(1, 0, {Writer().optText(2, "eth0")}).Data, 4); },
                   0, lsIncompleteFile, "incomplete pcapng file, cannot read Interface Description Header", ""},
        DamageCase{"length_not_multiple_of_4",
                   [] { return TwoGoodFrames().blockWithLength(6, Packet(28), 38, 38).epb(0, 9, Packet(60, 2)).Data; }, 2,
                   lsGeneralError, "damaged pcapng file, invalid block total length of 38 bytes", ""},
        DamageCase{"length_zero", [] { return TwoGoodFrames().blockWithLength(6, Packet(28), 0, 0).Data; }, 2,
                   lsGeneralError, "damaged pcapng file, invalid block total length of 0 bytes", ""},
        DamageCase{"length_below_the_fixed_part", [] { return TwoGoodFrames().blockWithLength(6, Packet(4), 16, 16).epb(0, 9, Packet(60, 2)).Data; },
                   2, lsGeneralError, "damaged pcapng file, invalid block total length of 16 bytes", ""},
        DamageCase{"unknown_block_length_8", [] { return TwoGoodFrames().blockWithLength(0x999, {}, 8, 8).Data; }, 2,
                   lsGeneralError, "damaged pcapng file, invalid block total length of 8 bytes", ""},
        DamageCase{"huge_length", [] { return TwoGoodFrames().blockWithLength(6, Packet(28), 0xFFFFFFF0u, 0).Data; }, 2,
                   lsIncompleteFile, "incomplete pcapng file, cannot read Enhanced Packet Block", ""},
        DamageCase{"unknown_block_cut", [] { return Cut(TwoGoodFrames().block(0x1234, Packet(40)).Data, 8); }, 2,
                   lsIncompleteFile, "incomplete pcapng file, block at offset", ""},
        DamageCase{"statistics_cut", [] { return Cut(TwoGoodFrames().isb(0, 1).Data, 2); }, 2, lsIncompleteFile,
                   "incomplete pcapng file, cannot read Interface Statistics Block", ""},
        DamageCase{"secrets_cut", [] { return Cut(TwoGoodFrames().dsb(0x544C534B, "keys").Data, 4); }, 2,
                   lsIncompleteFile, "incomplete pcapng file, cannot read Decrytpion Secrets Block", ""},
        DamageCase{"simple_packet_cut", [] { return Cut(TwoGoodFrames().spb(Packet(60, 2)).Data, 4); }, 2,
                   lsIncompleteFile, "incomplete pcapng file, cannot read Enhanced Packet Block", ""},
        DamageCase{"simple_packet_too_short", [] { return Cut(TwoGoodFrames().raw({3, 0, 0, 0, 16, 0, 0, 0}).Data, 0); },
                   2, lsIncompleteFile, "incomplete pcapng file, cannot read Simple Packet Block", ""},
        DamageCase{"name_resolution_cut", [] { return Cut(TwoGoodFrames().nrb({{1, {1, 2, 3, 4}, "x"}}).Data, 4); }, 2,
                   lsIncompleteFile, "incomplete pcapng file, cannot read Name Resolution Block Header", ""},
        DamageCase{"first_block_not_a_section_header",
                   [] {
                     // No section header first: the three interfaces and the packet are still
                     // read, the problem is reported, and the status stays lsSuccess.
                     Writer w;
                     w.idb(1).idb(1).idb(1).epb(0, 1, Packet(60, 0));
                     return w.Data;
                   },
                   1, lsSuccess, "first block is not a Section Block Header", ""}),
    [](const auto &info) { return std::string(info.param.name); });

// Options whose length claims more than their block holds are read only up to the block's end, so
// the value is kept and the damage is logged.
TEST(PcapngLoader, OverlongOptionsAreReadOnlyWithinTheirBlock) {
  Writer w;
  w.shb().idb(1);
  // An interface whose name option claims 200 bytes.
  Bytes body = w.u16(1);
  Writer::append(body, w.u16(0));
  Writer::append(body, w.u32(0));
  Writer::append(body, w.u16(2));
  Writer::append(body, w.u16(200));
  Writer::append(body, Writer::text("eth1"));
  w.block(1, body);
  // A packet whose comment claims 300 bytes.
  Writer p;
  // Written to a separate writer so its bytes can be patched before being appended.
  p.epb(1, 1, Packet(60, 0), {p.optText(1, "note")});
  // Bytes 2 and 3 of the comment option's header hold its length in little-endian order, and 0x2C
  // then 0x01 make 300.
  p.Data[p.Data.size() - 16 + 2] = 0x2C; // option length low byte: 300 = 0x012C
  p.Data[p.Data.size() - 16 + 3] = 0x01;
  w.raw(p.Data);
  Fixture f(w.Data);
  auto loader = Open(f.path);
  const auto r = ReadAll(*loader);
  ASSERT_EQ(r.frames.size(), 1u) << Messages(*loader);
  ASSERT_EQ(loader->CaptureInterfaces().Count(), 2);
  EXPECT_EQ(loader->CaptureInterfaces().Item(1).Name(), "eth1");
  // The comment is still read as its four bytes within the block.
  EXPECT_EQ(r.frames[0]->Commentlist(), (std::vector<std::string>{"note"}));
  EXPECT_TRUE(HasMessage(*loader, "Damaged pcapng file, option size is longer than the option block (Option Code #2)"));
  EXPECT_TRUE(HasMessage(
      *loader, "Damaged pcapng file, option size is longer than the option block (Option Code #1) for enhanced frame #1"));
}

// Every single-byte corruption and every truncation of a small multi-section file is read to an
// end without reading outside the file (the sanitizers watch), without looping, and with at most
// the file's packets delivered.
TEST(PcapngLoader, SurvivesEveryCorruptionAndTruncationOfASmallFile) {
  // A small file mixing every block kind in two sections of different byte order; it is cut to
  // every length and each byte is overwritten with three values.
  Writer w;
  w.shb(false, {w.optText(1, "c")}).idb(1, 0, {w.optU8(9, 9), w.optText(2, "e")});
  w.nrb({{1, {1, 2, 3, 4}, "n"}});
  w.epb(0, 1, Packet(20), {w.optU32(2, 1)}).spb(Packet(9)).pb(0, 1, 2, Packet(11));
  w.shb(true).idb(113, 16).isb(0, 3, {w.optU64(4, 1)}).epb(0, 4, Packet(5)).dsb(0x544C534B, "k");
  w.block(7, Packet(4)).spb(Packet(30), 40);
  const Bytes good = w.Data;
  TempDir dir;
  const std::string path = dir.file("m.pcapng");
  std::size_t runs = 0;
  // Each variant is written over the same path and read with a fresh loader; files that cannot be
  // opened or whose header throws are skipped and not counted.
  auto check = [&](const Bytes &bytes) {
    WriteFile(path, bytes);
    tPCAPNGLoader loader(path, 1);
    loader.setDoNotAdjustUTCTimeStamps(true);
    if (!loader.openFile()) return;
    try {
      loader.readTraceFileheader();
    } catch (const EInOutError &) {
      return;
    }
    const auto r = ReadAll(loader);
    // Every packet block is at least 16 bytes long, so no reading of the variant can yield more
    // than its size divided by 16 frames.
    EXPECT_LE(r.frames.size(), bytes.size() / 16);
    ++runs;
  };
  // Every prefix from 0 bytes up to one byte short of the whole file.
  for (std::size_t len = 0; len < good.size(); ++len) check(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len)));
  for (std::size_t i = 0; i < good.size(); ++i)
    for (const std::uint8_t v : {std::uint8_t{0xFF}, std::uint8_t{0x03}, std::uint8_t{0x80}}) {
      Bytes b = good;
      b[i] = v;
      check(b);
    }
  // Each file byte gives three corrupted variants, so requiring more runs than bytes shows most
  // variants got past the header phase.
  EXPECT_GT(runs, good.size());
}

// ---------------------------------------------------------------------------------------------
// Loader selection and random access

TEST(PcapngLoader, IsCreatedForAFileThatStartsWithASectionHeader) {
  // A big-endian file, to show detection by its first block works in either byte order.
  Writer w;
  w.shb(true).idb(1).epb(0, 1, Packet(60));
  Fixture f(w.Data);
  EXPECT_EQ(DetectCaptureFileType(f.path), cfPCAPng);
  // cfUnknown leaves the choice of loader to the file's content.
  auto loader = CreateLoaderForFile(f.path, 4, cfUnknown);
  ASSERT_NE(loader, nullptr);
  EXPECT_EQ(loader->FileFormat(), cfPCAPng);
  EXPECT_NE(dynamic_cast<tPCAPNGLoader *>(loader.get()), nullptr);
  ASSERT_TRUE(loader->openFile());
  loader->readTraceFileheader();
  const auto r = ReadAll(*loader);
  ASSERT_EQ(r.frames.size(), 1u);
  // The tracefile id given to the factory reaches the frames.
  EXPECT_EQ(r.frames[0]->TracefileID(), 4);
}

// Frames are read one at a time by their number in the file or by their block offset, while the
// batch reading is left where it was.
TEST(PcapngLoader, ReadsSingleFramesByNumberAndByOffset) {
  Writer w;
  w.shb().idb(1);
  w.epb(0, 1'000'000, Packet(60, 1));
  const std::size_t simple = w.offset();
  w.spb(Packet(50, 2));
  w.shb(true).idb(113);
  const std::size_t third = w.offset();
  w.epb(0, 3'000'000, Packet(70, 3));
  Fixture f(w.Data);
  auto loader = Open(f.path);
  // Number 2 is the simple packet; numbering runs across sections, so number 3 is the packet in
  // the second section.
  auto second = loader->readSingleFrameFromDisk(2);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->FrameFileType(), tftPCAPngSimple);
  EXPECT_EQ(second->FileFrameID(), 2u);
  EXPECT_EQ(second->FileOffset(), static_cast<std::int64_t>(simple));
  EXPECT_TRUE(SameBytes(*second, Packet(50, 2)));
  // There are only three frames, and numbering starts at 1, so both 4 and 0 find nothing.
  EXPECT_EQ(loader->readSingleFrameFromDisk(4), nullptr);
  EXPECT_EQ(loader->readSingleFrameFromDisk(0), nullptr);
  // The batches are not disturbed by random access.
  const auto r = ReadAll(*loader);
  ASSERT_EQ(r.frames.size(), 3u);
  // After the reading, the big-endian section is the current one.
  auto last = loader->readSingleFrameByOffset(static_cast<std::int64_t>(third), 9);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->FileFrameID(), 9u);
  EXPECT_EQ(last->LinkType(), 113u);
  EXPECT_TRUE(SameBytes(*last, Packet(70, 3)));
  // By number, the third frame still resolves to the second section's interface, global number 1,
  // and its link type.
  auto viaIndex = loader->readSingleFrameFromDisk(3);
  ASSERT_NE(viaIndex, nullptr);
  EXPECT_EQ(viaIndex->LinkType(), 113u);
  EXPECT_EQ(viaIndex->InterfaceID(), 1u);
  try {
    // Offset 0 is the section header, not a packet block, so reading it as a frame throws with the
    // block type in the message.
    loader->readSingleFrameByOffset(0, 1);
    ADD_FAILURE() << "no error";
  } catch (const EInOutError &e) {
    EXPECT_STREQ(e.what(), "Warning: found unhandled blocktype 168627466, cannot process "
                           "(PCAPNGLoader.readSingleFrameByOffset).");
  }
  // Two bytes before the end cannot hold a block header.
  EXPECT_THROW(loader->readSingleFrameByOffset(static_cast<std::int64_t>(w.Data.size()) - 2, 1), EInOutError);
}

// ---------------------------------------------------------------------------------------------
// The capture corpus

namespace {

// Packet blocks in the readable sections of a pcapng file, counted by a walk of its own: each
// section in the byte order of its magic, version 1.0 only, stopping at the first block that
// cannot be walked over.
std::size_t CountPacketBlocks(const Bytes &d) {
  // Reads four bytes at o as a 32-bit value in the given byte order.
  auto rd32 = [&](std::size_t o, bool big) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{d[o + static_cast<std::size_t>(i)]} << (big ? 8 * (3 - i) : 8 * i);
    return v;
  };
  // Reads two bytes at o as a 16-bit value in the given byte order.
  auto rd16 = [&](std::size_t o, bool big) {
    return static_cast<std::uint16_t>(big ? d[o] << 8 | d[o + 1] : d[o + 1] << 8 | d[o]);
  };
  std::size_t count = 0, off = 0;
  // readable turns false for a section with an unknown magic or a version other than 1.0, so its
  // packets are not counted, as the loader skips such sections.
  bool big = false, readable = true;
  // Twelve bytes is the smallest block: type, length and trailing length.
  while (off + 12 <= d.size()) {
    // The section header type reads the same in both byte orders, so reading it with the previous
    // section's order still finds it.
    const std::uint32_t type = rd32(off, big);
    if (type == 0x0A0D0D0A) {
      // A section header needs 28 bytes for its fixed part, with the magic at offset 8 and the
      // versions at 12 and 14.
      if (off + 28 > d.size()) break;
      const bool le = d[off + 8] == 0x4D && d[off + 9] == 0x3C && d[off + 10] == 0x2B && d[off + 11] == 0x1A;
      const bool be = d[off + 8] == 0x1A && d[off + 9] == 0x2B && d[off + 10] == 0x3C && d[off + 11] == 0x4D;
      // A bad magic falls back to little-endian only so the walk can go on; the section is marked
      // unreadable on the next line.
      big = be;
      readable = (le || be) && rd16(off + 12, big) == 1 && rd16(off + 14, big) == 0;
    }
    const std::uint32_t length = rd32(off + 4, big);
    // The walk stops at the first block it cannot step over: too short, not a multiple of 4, or
    // longer than what is left of the file.
    if (length < 12 || length % 4 != 0 || length > d.size() - off) break;
    // Types 2, 3 and 6 are the obsolete, simple and enhanced packet blocks.
    if (readable && (type == 2 || type == 3 || type == 6)) ++count;
    off += length;
  }
  return count;
}

Bytes ReadFileBytes(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  // The extra parentheses make this a variable initialised from two iterators rather than a
  // function declaration.
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

// Every file in the corpus that starts with a section header must read to its end without error,
// deliver as many frames as the independent walk counts, and match a fixed table of counts where
// one is given.
TEST(PcapngLoader, ReadsEveryPcapngFileOfTheCorpusToItsEnd) {
  const std::filesystem::path corpus = SEGSCOPE_CORPUS_DIR;
  // The corpus is optional, so the test is skipped when the directory is absent.
  if (!std::filesystem::is_directory(corpus)) GTEST_SKIP() << "capture corpus not present";
  // Packet counts reported by capinfos; the section of the version 0.1 file is not readable.
  const std::map<std::string, std::size_t> capinfos = {
      {"filesamples/simple_http_tzsp.pcapng", 5},        {"filesamples/200722_tcp_anon.pcapng", 35},
      {"tcpdump/time_2106_overflow.pcapng", 1},          {"tcpdump/empty.pcapng", 0},
      {"packets/http_espn_fail.pcapng", 569},            {"packets/tcp_ports.pcapng", 505},
      {"packets/tcp_refuseconnection.pcapng", 2},        {"packets/tcp_teardown.pcapng", 4},
      {"packets/tcp_zerowindowrecovery.pcapng", 7},      {"packets/tcp_retransmissions.pcapng", 6},
      {"packets/http_ip4and6.pcapng", 20},               {"packets/dns.pcap", 7},
      {"packets/tcp_dupack.pcapng", 9},                  {"packets/synscan.pcapng", 2011},
      {"packets/tcp_zerowindowdead.pcapng", 8},          {"ndpi/sites.pcapng", 699},
      {"ndpi/capwap_data.pcapng", 14},                   {"ndpi/bittorrent_tcp_miss.pcapng", 100},
      {"ndpi/tls_multiple_synack_different_seq.pcapng", 10}, {"pcapplusplus/many_interfaces-1.pcapng", 64},
      {"pcapplusplus/pcapng-example.pcapng", 159},       {"zeek/retransmit-timeout.pcapng", 3},
      {"libpcap/pcapng-invalid-vers-1.pcapng", 0},       {"pcapng-test-generator/be/test202.pcapng", 8},
      {"pcapng-test-generator/le/test006.pcapng", 5},    {"pcapng-test-generator/le/test010.pcapng", 4},
      {"pcapng-test-generator/le/test202.pcapng", 8}};
  std::size_t files = 0, checkedAgainstTable = 0;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(corpus)) {
    if (!entry.is_regular_file()) continue;
    const Bytes bytes = ReadFileBytes(entry.path());
    // Only files whose first four bytes are the section header type are taken; other captures in
    // the corpus are passed over.
    if (bytes.size() < 4 || bytes[0] != 0x0A || bytes[1] != 0x0D || bytes[2] != 0x0D || bytes[3] != 0x0A) continue;
    // Relative path with forward slashes, the form the table keys use.
    const std::string name = std::filesystem::relative(entry.path(), corpus).generic_string();
    SCOPED_TRACE(name);
    ++files;
    auto loader = CreateLoaderForFile(entry.path().string(), 1, cfUnknown);
    ASSERT_NE(loader, nullptr);
    ASSERT_TRUE(loader->openFile());
    loader->readTraceFileheader();
    const auto r = ReadAll(*loader);
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(loader->isEOF());
    EXPECT_EQ(loader->Status(), lsSuccess) << Messages(*loader);
    const std::size_t walked = CountPacketBlocks(bytes);
    EXPECT_EQ(r.frames.size(), walked);
    // Not every corpus file is in the table; those are checked against the walk only.
    if (const auto it = capinfos.find(name); it != capinfos.end()) {
      EXPECT_EQ(r.frames.size(), it->second);
      ++checkedAgainstTable;
    }
    for (const auto &fr : r.frames) {
      EXPECT_LE(fr->FrameSize(), tRawFrame::kMaxCaptureSize);
      EXPECT_NE(fr->Data(), nullptr);
    }
  }
  // Every table entry must be met, so a renamed or missing corpus file shows up as a failure here.
  EXPECT_GE(files, capinfos.size());
  EXPECT_EQ(checkedAgainstTable, capinfos.size());
}

// Two corpus files of the same content, one per byte order, whose first packet and simple packets
// must give fixed times and sizes.
TEST(PcapngLoader, ReadsTheMixedByteOrderCorpusFilesLikeTshark) {
  const std::filesystem::path corpus = SEGSCOPE_CORPUS_DIR;
  if (!std::filesystem::is_directory(corpus)) GTEST_SKIP() << "capture corpus not present";
  for (const char *name : {"pcapng-test-generator/be/test202.pcapng", "pcapng-test-generator/le/test202.pcapng"}) {
    SCOPED_TRACE(name);
    auto loader = Open((corpus / name).string());
    const auto r = ReadAll(*loader);
    ASSERT_EQ(r.frames.size(), 8u);
    // tshark: the first packet at 1340954905.298858 s, 314 bytes on the wire, 96 captured; the
    // simple packets 314 bytes cut to the snapshot length of 128.
    EXPECT_EQ(Ms(r.frames[0]->Timestamp().datetime), UnixMs(1'340'954'905));
    EXPECT_EQ(r.frames[0]->Timestamp().nanoseconds, 298'858'000);
    EXPECT_EQ(r.frames[0]->WireSize(), 314u);
    EXPECT_EQ(r.frames[0]->FrameSize(), 96u);
    EXPECT_EQ(r.frames[3]->FrameFileType(), tftPCAPngSimple);
    EXPECT_EQ(r.frames[3]->WireSize(), 314u);
    // Simple packets are cut to the section's snapshot length, 128 bytes of 314 on the wire.
    EXPECT_EQ(r.frames[3]->FrameSize(), 128u);
    EXPECT_EQ(loader->SectionCount(), 3);
  }
}

// ---------------------------------------------------------------------------------------------
// The block chain, file statistics and the last frame

TEST(PcapngInspection, OneSectionGivesThreeEntriesAndLeavesTheReadingAlone) {
  // One section of 100 packets collapses into three chain entries, since consecutive blocks of the
  // same type share an entry with a count.
  Writer w;
  w.shb().idb(1);
  for (int i = 0; i < 100; ++i) w.epb(0, 1'000'000u * static_cast<std::uint64_t>(i), Packet(60, static_cast<std::uint8_t>(i)));
  Fixture f(w.Data);
  auto loader = Open(f.path);
  const std::int64_t messages = loader->MessageCount();
  // Passing true asks for the block chain to be kept in the result.
  const tPCAPNGStatistic statistic = loader->readFileStatistics(true);
  const tBlockChainEntry *e = statistic.BlockChain.get();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->BlockTypeName, "Section Header");
  EXPECT_EQ(e->SectionStartOffset, 0);
  // End offsets are inclusive, the last byte of the section.
  EXPECT_EQ(e->SectionEndOffset, static_cast<std::int64_t>(w.Data.size()) - 1);
  EXPECT_EQ(e->FirstBlockStartOffset, 0);
  // A section header without options is 28 bytes.
  EXPECT_EQ(e->BlockLength, 28);
  EXPECT_EQ(e->SHBMajorVersion, 1);
  EXPECT_EQ(e->SHBByteOrderMagic, 0x1A2B3C4Du);
  EXPECT_EQ(e->PreviousBlockType, nullptr);
  const tBlockChainEntry *idb = e->NextBlockType.get();
  ASSERT_NE(idb, nullptr);
  EXPECT_EQ(idb->BlockTypeName, "Interface Description");
  EXPECT_EQ(idb->PreviousBlockType, e);
  // Interface block after the 28-byte section header; it ends at 48, where the packet entry
  // starts.
  EXPECT_EQ(idb->FirstBlockStartOffset, 28);
  EXPECT_EQ(idb->IDBLinkType, 1);
  EXPECT_EQ(idb->IDBTSResolution, 6);
  const tBlockChainEntry *epb = idb->NextBlockType.get();
  ASSERT_NE(epb, nullptr);
  EXPECT_EQ(epb->BlockTypeName, "Enhanced Packet");
  EXPECT_EQ(epb->Count, 100);
  EXPECT_EQ(epb->FirstBlockStartOffset, 48);
  // Length of the first packet block of the entry: 28 bytes of fixed part, 60 of data and the
  // 4-byte trailing length.
  EXPECT_EQ(epb->BlockLength, 92);
  EXPECT_EQ(epb->LastBlockEndOffset, static_cast<std::int64_t>(w.Data.size()) - 1);
  // First byte of the packet block as read, which is its type 6 in little-endian order.
  EXPECT_EQ(epb->FirstBlockStartPointer[0], 6);
  EXPECT_EQ(epb->NextBlockType, nullptr);
  EXPECT_EQ(statistic.SectionCount, 1);
  EXPECT_EQ(statistic.FileInterfaceCount, 1);
  EXPECT_EQ(statistic.FilePacketCount, 100);
  EXPECT_EQ(statistic.ErrorCode, 0);
  EXPECT_EQ(statistic.ErrorText, "Success");
  // The loader reads on as if nothing had happened.
  EXPECT_EQ(loader->MessageCount(), messages);
  EXPECT_EQ(loader->CaptureInterfaces().Count(), 1);
  EXPECT_FALSE(loader->isEOF());
  EXPECT_EQ(ReadAll(*loader).frames.size(), 100u);
}

// Two sections, the second big-endian, with every block kind the chain describes and details taken
// from each block's options and fields.
TEST(PcapngInspection, EntriesCarryTheDetailsOfTheirBlocksInEverySection) {
  Writer w;
  // Three comments, one with a blank and one with quotes, to show how the chain joins them into
  // one text.
  w.shb(false, {w.optText(1, "plain"), w.optText(1, "with blank"), w.optText(1, "say \"hi\""), w.optText(4, "app")});
  w.idb(1, 96, {w.optText(2, "eth0"), w.optText(3, "first"), w.optU8(9, 9), w.opt(11, Bytes{0, 't', 'c', 'p'})});
  w.epb(0, 1'000'000'000, Packet(60, 1));
  w.epb(0, 2'000'000'000, Packet(60, 2));
  // The received count does not fit 32 bits, and the chain keeps only its low part.
  w.isb(0, 2'000'000'000, {w.optU64(4, 0x1'0000'0007ULL), w.optU64(5, 3)});
  w.epb(0, 3'000'000'000, Packet(60, 3));
  w.dsb(0x544c534b, "CLIENT_RANDOM 00 11");
  const std::size_t second = w.offset();
  w.shb(true).idb(113).idb(101, 0, {w.optText(2, "any")});
  w.nrb({{1, {10, 0, 0, 1}, "one.example"}, {1, {10, 0, 0, 2}, "two.example"}, {2, Bytes(16, 0xFE), "six"}});
  w.spb(Packet(40, 4)).spb(Packet(40, 5));
  w.epb(1, 4'000'000, Packet(60, 6));
  Fixture f(w.Data);
  auto loader = Open(f.path);
  const std::int64_t interfaces = loader->CaptureInterfaces().Count();
  const std::int32_t names = loader->NameResolutionManagerIPv4().count();
  // GetBlockChain gives the chain alone, owned by the caller.
  std::unique_ptr<tBlockChainEntry> chain = loader->GetBlockChain();
  std::vector<const tBlockChainEntry *> entries;
  for (const tBlockChainEntry *e = chain.get(); e; e = e->NextBlockType.get()) entries.push_back(e);
  std::vector<std::string> names_;
  // Label and count of each entry, so the whole order of the chain can be checked in one
  // comparison.
  for (const auto *e : entries) names_.push_back(e->BlockTypeName + " x" + std::to_string(e->Count));
  EXPECT_EQ(names_, (std::vector<std::string>{"Section Header x1", "Interface Description x1", "Enhanced Packet x2",
                                               "Interface Statistics x1", "Enhanced Packet x1",
                                               "Descryption Secrets x1", "Section Header x1",
                                               "Interface Description x1", "Interface Description x1",
                                               "Name Resolution x1", "Simple Packet x2", "Enhanced Packet x1"}));
  ASSERT_EQ(entries.size(), 12u);
  // Joined with commas in CSV style: a value with a blank is quoted, and quotes inside are
  // doubled.
  EXPECT_EQ(entries[0]->SHBComment, "plain,\"with blank\",\"say \"\"hi\"\"\"");
  EXPECT_EQ(entries[0]->SHBUserAppl, "app");
  EXPECT_EQ(entries[0]->SectionEndOffset, static_cast<std::int64_t>(second) - 1);
  EXPECT_EQ(entries[1]->IDBName, "eth0");
  EXPECT_EQ(entries[1]->IDBDescription, "first");
  EXPECT_EQ(entries[1]->IDBSnapLen, 96u);
  EXPECT_EQ(entries[1]->IDBTSResolution, 9);
  EXPECT_EQ(entries[1]->IDBFilter.FilterString, "tcp");
  // The first filter byte 0 marks text, named LibPCAP.
  EXPECT_EQ(FilterTypeName(entries[1]->IDBFilter.FilterType), "LibPCAP");
  EXPECT_EQ(entries[3]->ISBInterfaceID, 0u);
  EXPECT_EQ(entries[3]->ISBReceived, 7u); // the low 32 bits
  EXPECT_EQ(entries[3]->ISBDropped, 3u);
  // The statistics stamp of 2'000'000'000 uses the interface's nanosecond resolution, so it is two
  // seconds after the Unix epoch.
  EXPECT_EQ(DecodeDateTime(entries[3]->ISBTimestamp), (tDateTimeParts{1970, 1, 1, 0, 0, 2, 0})); // nanoseconds
  EXPECT_EQ(entries[5]->DSBType, pngstTLS);
  // Length of the secrets text, 19 characters.
  EXPECT_EQ(entries[5]->DSBLength, 19u);
  EXPECT_EQ(entries[6]->SHBByteOrderMagic, 0x4D3C2B1Au);
  EXPECT_EQ(entries[6]->SectionStartOffset, static_cast<std::int64_t>(second));
  EXPECT_EQ(entries[6]->SectionEndOffset, static_cast<std::int64_t>(w.Data.size()) - 1);
  // IDBIndex counts within the section, so the second section's interfaces start again at 0.
  EXPECT_EQ(entries[7]->IDBIndex, 0u);
  EXPECT_EQ(entries[7]->IDBLinkType, 113);
  EXPECT_EQ(entries[8]->IDBIndex, 1u);
  EXPECT_EQ(entries[8]->IDBName, "any");
  EXPECT_EQ(entries[9]->NRBIPv4RecordCount, 2);
  EXPECT_EQ(entries[9]->NRBIPv6RecordCount, 1);
  EXPECT_EQ(entries[9]->NRBIPv4AddressList.GetEntry(2).FQDN, "two.example");
  // Entries are linked both ways.
  EXPECT_EQ(entries[11]->PreviousBlockType, entries[10]);
  // Interface numbering, name lists and secrets of the loader stay as the header left them.
  EXPECT_EQ(loader->CaptureInterfaces().Count(), interfaces);
  EXPECT_EQ(loader->NameResolutionManagerIPv4().count(), names);
  // The DSB seen by the walk is not added to the loader's secrets.
  EXPECT_EQ(loader->SecretsCount(), 0);
  const ReadResult r = ReadAll(*loader);
  ASSERT_EQ(r.frames.size(), 6u);
  // Section 2's interface 1 follows section 1's single interface, so its global number is 2.
  EXPECT_EQ(r.frames[5]->InterfaceID(), 2u); // section 2's interface 1 after section 1's one
  EXPECT_EQ(r.frames[5]->LinkType(), 101u);
  const tPCAPNGStatistic statistic = loader->readFileStatistics();
  // Called after the reading, the statistics still cover the whole file.
  EXPECT_EQ(statistic.SectionCount, 2);
  EXPECT_EQ(statistic.FileInterfaceCount, 3);
  EXPECT_EQ(statistic.FilePacketCount, 6);
}

// A block that cannot be walked over ends the chain with error code 1 and a message, keeping the
// entries and counts found before it.
TEST(PcapngInspection, DamageEndsTheChainAndKeepsTheEntriesBeforeIt) {
  const std::string incomplete = "incomplete pcapng file, aborting BlockChain tracking";
  struct Case {
    const char *name;
    std::function<void(Writer &)> tail;
    std::string message;
  };
  const Case cases[] = {
      {"three bytes after the last block", [](Writer &w) { w.raw({1, 2, 3}); }, incomplete},
      {"a block running past the end", [](Writer &w) { w.blockWithLength(6, Bytes(8, 0), 400, 400); }, incomplete},
      {"a block of length 0", [](Writer &w) { w.blockWithLength(6, Bytes(8, 0), 0, 0).epb(0, 5, Packet(60)); },
       "damaged pcapng file, a block cannot be walked over, aborting BlockChain tracking"},
      {"a length that is no multiple of 4", [](Writer &w) { w.blockWithLength(5, Bytes(10, 0), 22, 22); },
       "damaged pcapng file, a block cannot be walked over, aborting BlockChain tracking"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Writer w;
    w.shb().idb(1).epb(0, 1, Packet(60)).epb(0, 2, Packet(60));
    c.tail(w);
    Fixture f(w.Data);
    auto loader = Open(f.path);
    const tPCAPNGStatistic statistic = loader->readFileStatistics();
    ASSERT_NE(statistic.BlockChain, nullptr);
    EXPECT_EQ(statistic.FilePacketCount, 2);
    EXPECT_EQ(statistic.ErrorCode, 1);
    EXPECT_EQ(statistic.ErrorText, c.message);
    EXPECT_TRUE(HasMessage(*loader, c.message));
    // The chain walk reports the damage in its result and messages, but leaves the loader's status
    // for the batches to set.
    EXPECT_EQ(loader->Status(), lsSuccess); // the batches report the damage themselves
  }
  // A block type without a reader ends the chain with an error; the entries made are released.
  Writer w;
  // Block type 9 has no reader in the chain walk.
  w.shb().idb(1).epb(0, 1, Packet(60)).block(9, Bytes(8, 0));
  Fixture f(w.Data);
  auto loader = Open(f.path);
  try {
    loader->GetBlockChain();
    ADD_FAILURE() << "no error";
  } catch (const EInOutError &e) {
    // Unlike the damage cases, this one throws out of GetBlockChain.
    EXPECT_STREQ(e.what(), "Warning: found unhandled blocktype 9, cannot process.");
  }
  // A file too short for any block has no chain.
  Fixture tiny(Bytes{0x0A, 0x0D, 0x0D, 0x0A, 1, 2});
  tPCAPNGLoader bare(tiny.path, 1);
  ASSERT_TRUE(bare.openFile());
  EXPECT_EQ(bare.GetBlockChain(), nullptr);
}

// The last enhanced packet is found by searching back from the end of the file; it is read with
// its own section's byte order and interface numbering, and always numbered 1.
TEST(PcapngInspection, TheLastFrameIsFoundFromTheEndInItsOwnSection) {
  struct Case {
    const char *name;
    std::function<void(Writer &)> build;
    // Captured size of the expected last frame; 0 means no frame is found.
    std::size_t bytes; // of the last frame; 0: none
    std::uint32_t interface;
    std::uint32_t linkType;
  };
  const Case cases[] = {
      {"followed by statistics",
       [](Writer &w) { w.shb().idb(1).epb(0, 1, Packet(60, 1)).epb(0, 2, Packet(61, 2)).isb(0, 3); }, 61, 0, 1},
      {"simple packets after it are passed over",
       [](Writer &w) { w.shb().idb(1).epb(0, 1, Packet(62, 1)).spb(Packet(40)); }, 62, 0, 1},
      {"longer than 65,535 bytes",
       [](Writer &w) { w.shb().idb(1).epb(0, 1, Packet(60)).epb(0, 2, Packet(70'000, 7)); }, 70'000, 0, 1},
      {"in a big-endian second section",
       [](Writer &w) { w.shb().idb(1).epb(0, 1, Packet(60)).shb(true).idb(101).idb(113).epb(1, 2, Packet(63)); }, 63,
       2, 113},
      {"no enhanced packet", [](Writer &w) { w.shb().idb(1).spb(Packet(40)); }, 0, 0, 0},
      {"a damaged trailing length", [](Writer &w) { w.shb().idb(1).epb(0, 1, Packet(60)).raw({0, 0, 0, 0}); }, 0, 0,
       0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Writer w;
    c.build(w);
    Fixture f(w.Data);
    auto loader = Open(f.path);
    auto last = loader->readLastFrameFromDisk();
    if (c.bytes == 0) {
      EXPECT_EQ(last, nullptr);
      continue;
    }
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->FrameSize(), c.bytes);
    EXPECT_EQ(last->FileFrameID(), 1u);
    EXPECT_EQ(last->InterfaceID(), c.interface);
    EXPECT_EQ(last->LinkType(), c.linkType);
    // The search must not move the loader to end of file.
    EXPECT_FALSE(loader->isEOF());
  }
}

// Random access reads a packet with the byte order and interface numbering of its own section,
// whatever section the loader has read last, and before the batches have seen its interfaces.
TEST(PcapngInspection, RandomAccessUsesThePacketsOwnSection) {
  // The first loader has only read the header, which stops before the second section; the second
  // loader has read everything, so its current section is the big-endian one.
  Writer w;
  w.shb().idb(1);
  const std::size_t first = w.offset();
  w.epb(0, 1'000'000, Packet(60, 1));
  w.shb(true).idb(101).idb(113);
  const std::size_t second = w.offset();
  w.epb(1, 2'000'000, Packet(64, 2));
  Fixture f(w.Data);
  auto fresh = Open(f.path);
  auto byIndex = fresh->readSingleFrameFromDisk(2);
  ASSERT_NE(byIndex, nullptr);
  // The second section's interface 1, numbered 2 after the first section's one, although the
  // header phase never saw that section.
  EXPECT_EQ(byIndex->InterfaceID(), 2u);
  EXPECT_EQ(byIndex->LinkType(), 113u);
  EXPECT_EQ(byIndex->FrameSize(), 64u);
  auto byOffset = fresh->readSingleFrameByOffset(static_cast<std::int64_t>(second), 5);
  ASSERT_NE(byOffset, nullptr);
  EXPECT_EQ(byOffset->LinkType(), 113u);
  // Random access resolves interfaces for the frame only, without adding them to the loader.
  EXPECT_EQ(fresh->CaptureInterfaces().Count(), 1); // the loader's own list is not extended

  auto done = Open(f.path);
  ASSERT_EQ(ReadAll(*done).frames.size(), 2u);
  // After the whole read, the little-endian first packet is still read in its own byte order.
  auto early = done->readSingleFrameByOffset(static_cast<std::int64_t>(first), 1);
  ASSERT_NE(early, nullptr);
  EXPECT_EQ(early->FrameSize(), 60u);
  EXPECT_EQ(early->LinkType(), 1u);
  EXPECT_EQ(early->InterfaceID(), 0u);
  EXPECT_EQ(early->InterfaceLinkID(), done->CaptureInterfaces().Item(0).PacketLinkID());
}

// More interfaces than a loader keeps: the extra descriptions are reported and passed over, and
// their packets fall back to the first interface.
TEST(PcapngInspection, DescriptionsBeyondTheInterfaceLimitArePassedOver) {
  // 300 interface descriptions in one section, more than the loader keeps; packets pointing past
  // the kept ones fall back to interface 0.
  Writer w;
  w.shb();
  for (int i = 0; i < 300; ++i) w.idb(1);
  // Index 5 is within the kept interfaces, index 299 is not.
  w.epb(5, 1, Packet(60, 1)).epb(299, 2, Packet(60, 2));
  Fixture f(w.Data);
  auto loader = Open(f.path);
  const ReadResult r = ReadAll(*loader);
  EXPECT_EQ(r.error, "");
  ASSERT_EQ(r.frames.size(), 2u);
  EXPECT_EQ(r.frames[0]->InterfaceID(), 5u);
  EXPECT_EQ(r.frames[1]->InterfaceID(), 0u);
  EXPECT_EQ(loader->CaptureInterfaces().Count(), tCaptureInterfaceList::kMaxInterfaces);
  EXPECT_TRUE(HasMessageStartingWith(*loader, "more than 256 capture interfaces"));
  // The file statistics count every description in the file, not only the kept ones.
  EXPECT_EQ(loader->readFileStatistics().FileInterfaceCount, 300);
}

// The search for the last frame and the block walk use 64-bit offsets: a file beyond 4 GiB (sparse,
// one large block in the middle) is read from its end.
TEST(PcapngInspection, TheLastFrameOfAFileBeyondFourGiBIsFound) {
  // A file larger than 4 GiB is written sparsely: section and interface, one custom block of
  // 0xFFFFFFF0 bytes of which only the head and trailing length are written, then one enhanced
  // packet.
  TempDir dir;
  const std::string path = dir.file("big.pcapng");
  Writer head;
  head.shb().idb(1);
  const std::uint32_t filler = 0xFFFF'FFF0u;
  Writer tail;
  tail.epb(0, 7, Packet(80, 9));
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(head.Data.data()), static_cast<std::streamsize>(head.Data.size()));
    // Type and total length of the custom block, written in host order.
    const std::uint32_t fillerHead[2] = {0x0000'0BADu, filler}; // a custom block, little-endian host
    out.write(reinterpret_cast<const char *>(fillerHead), sizeof fillerHead);
    // The block starts at head.Data.size() and spans filler bytes, so its trailing length goes in
    // the last four bytes, at head.Data.size() + filler - 4.
    out.seekp(static_cast<std::streamoff>(head.Data.size() + filler - 4));
    out.write(reinterpret_cast<const char *>(&filler), 4);
    out.write(reinterpret_cast<const char *>(tail.Data.data()), static_cast<std::streamsize>(tail.Data.size()));
    // A file system that cannot hold such a file ends the test as skipped rather than failed.
    if (!out) GTEST_SKIP() << "cannot write a sparse file of 4 GiB here";
  }
  ASSERT_GT(std::filesystem::file_size(path), std::uintmax_t{1} << 32);
  auto loader = Open(path);
  auto last = loader->readLastFrameFromDisk();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->FrameSize(), 80u);
  // The packet starts right after the filler block, beyond 32-bit offsets.
  EXPECT_EQ(last->FileOffset(), static_cast<std::int64_t>(head.Data.size()) + filler);
  EXPECT_EQ(last->Data()[0], 9);
}

// Reading in parts: block ends, the search for a packet block from inside another block (both
// byte orders), a range of packets numbered as in the whole file, and a part that ends before a
// block that is no packet.
TEST(PcapngLoader, PacketBlocksReadInParts) {
  // Nine packets with two large ones among them, a statistics block and one more packet, in each
  // byte order; starts records each packet's offset.
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    Writer w;
    w.shb(big).idb(1);
    std::vector<std::int64_t> starts;
    // The 2000- and 3000-byte packets make blocks that reach over several smaller ones' worth of
    // bytes, for the searches from inside a block.
    const std::vector<std::size_t> sizes = {60, 2000, 61, 62, 63, 64, 3000, 65, 66};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      starts.push_back(static_cast<std::int64_t>(w.offset()));
      w.epb(0, 1'700'000'000'000'000ull + i, Packet(sizes[i], static_cast<std::uint8_t>(i)));
    }
    const auto statistics = static_cast<std::int64_t>(w.offset());
    w.isb(0, 1'700'000'000'000'000ull);
    const auto last = static_cast<std::int64_t>(w.offset());
    w.epb(0, 1'700'000'000'000'100ull, Packet(70, 9));
    const auto size = static_cast<std::int64_t>(w.offset());
    Fixture f(w.Data);
    auto loader = Open(f.path);
    ASSERT_TRUE(loader->readsInParts());
    EXPECT_EQ(loader->Position(), starts[0]);
    // RecordEnd of a block start is the start of the next block.
    for (std::size_t i = 0; i + 1 < starts.size(); ++i) EXPECT_EQ(loader->RecordEnd(starts[i]), starts[i + 1]) << i;
    // Two bytes in is not on a 4-byte boundary.
    EXPECT_EQ(loader->RecordEnd(starts[1] + 2), -1); // not on a multiple of 4
    // Four bytes into the large block is aligned but not a block start.
    EXPECT_EQ(loader->RecordEnd(starts[1] + 4), -1); // inside a block

    // From inside a block, the next packet block; none in a range that only a block covers.
    // Then packets 3 to 7 (those starting before the eighth), numbered as in the whole file.
    loadertest::ExpectReadInParts(*loader,
                                  {{starts[0], size, starts[0]},
                                   {starts[1] + 1, size, starts[2]},
                                   {starts[1] + 100, starts[1] + 1800, -1},
                                   {starts[6] + 3, size, starts[7]},
                                   {statistics + 4, size, last}},
                                  starts, sizes, 2, 7);
    EXPECT_EQ(loader->Position(), starts[7]);
    // A part up to the end stops before the statistics block; read on as a whole, the loader
    // takes the statistics and the last packet.
    ASSERT_TRUE(loader->setReadRange(starts[7], size, 7));
    EXPECT_EQ(ReadAll(*loader).frames.size(), 2u);
    EXPECT_EQ(loader->Position(), statistics);
    // An end of -1 reads on to the end of the file; with 9 passed, the last packet gets
    // FileFrameID 10.
    ASSERT_TRUE(loader->setReadRange(statistics, -1, 9));
    const ReadResult rest = ReadAll(*loader);
    ASSERT_EQ(rest.frames.size(), 1u);
    EXPECT_EQ(rest.frames[0]->FileFrameID(), 10u);
  }
}
