// --inspect prints, for every file, what capinfos reports for it: frames, interfaces with their
// link types, first and last frame time (and the sections and block chain of pcapng files). The
// expected values here were written into the files by the tests themselves and agree with
// capinfos on the same files; for the S6000 file capinfos names one interface where the file
// declares two blades of two channels each.
#include "app/segscope_inspect.h"

#include "app/segscope_commandline.h"
#include "loader/loader_test_helpers.h"
#include "loader/pcapng_test_writer.h"
#include "loader/sniffer_test_writer.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using loadertest::PcapBuilder;
using loadertest::TempDir;
using loadertest::WriteFile;

// Runs InspectFile on the file and returns what it wrote, even when inspection fails; the bool
// InspectFile returns is the inspection's verdict and reaches the caller only through Complete.
std::string Inspect(const std::string &path, bool *complete = nullptr) {
  std::ostringstream out;
  const bool ok = InspectFile(path, 1, out);
  if (complete) *complete = ok;
  return out.str();
}

// Matches whole lines only: the leading newline lets the first line match, and the trailing one
// keeps "  Frames: 1" from matching "  Frames: 12". A last line only matches if the text ends with
// a newline.
bool HasLine(const std::string &text, const std::string &line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// The values Check looks for; the count of Interfaces becomes the "Interfaces:" line, and each
// entry is looked up after four spaces of indentation.
struct Expected {
  std::string format;
  std::int64_t sections;
  std::vector<std::string> interfaces; // "  <id>: link type ..." lines without indentation
  std::int64_t frames;
  std::string first, last;
};

// Interface lines only need to start with the expected text, so an entry without a name would also
// match a line that goes on with one; every other field must be a whole line.
void Check(const std::string &text, const Expected &e) {
  SCOPED_TRACE(text);
  EXPECT_TRUE(HasLine(text, "  Format: " + e.format));
  EXPECT_TRUE(HasLine(text, "  Sections: " + std::to_string(e.sections)));
  EXPECT_TRUE(HasLine(text, "  Interfaces: " + std::to_string(e.interfaces.size())));
  for (const auto &i : e.interfaces) EXPECT_TRUE(text.find("\n    " + i) != std::string::npos) << i;
  EXPECT_TRUE(HasLine(text, "  Frames: " + std::to_string(e.frames)));
  EXPECT_TRUE(HasLine(text, "  First frame time: " + e.first));
  EXPECT_TRUE(HasLine(text, "  Last frame time: " + e.last));
}

} // namespace

TEST(Inspect, EveryFormatIsDescribedAsCapinfosSeesIt) {
  // UTC makes the printed times independent of the host's zone: second 1'600'000'000 prints as
  // 2020-09-13 12:26:40.
  loadertest::ScopedTimeZone utc("UTC0");
  TempDir dir;
  const auto frame = loadertest::Payload(60);

  PcapBuilder little(false, 0xA1B2C3D4, 1);
  // Microsecond stamps: the third record, 200 s and 1 µs later, is the last frame,
  // 12:30:00.000001000.
  little.record(1'600'000'000, 500'000, frame).record(1'600'000'100, 250'000, frame).record(1'600'000'200, 1, frame);
  WriteFile(dir.file("little.pcap"), little.bytes());
  PcapBuilder big(true, 0xA1B23C4D, 101);
  // Big-endian with nanosecond stamps, so 123'456'789 prints in full as .123456789.
  big.record(1'600'000'000, 123'456'789, frame).record(1'600'000'001, 0, frame);
  WriteFile(dir.file("big.pcap"), big.bytes());

  pcapngtest::Writer ng;
  // The first section's interface has no resolution option, so its stamps count microseconds:
  // 1'600'000'000'000'000 is 12:26:40.
  ng.shb().idb(1);
  ng.epb(0, 1'600'000'000'000'000ULL, frame).epb(0, 1'600'000'000'250'000ULL, frame);
  // The second section is big-endian; its second interface carries option 9 with value 9, so its
  // stamp 1'600'000'010'000'000'001 counts nanoseconds and becomes the last frame,
  // 12:26:50.000000001. The output numbers interfaces across sections: 0, then 1 and 2.
  ng.shb(true).idb(113).idb(101, 0, {ng.optU8(9, 9)});
  ng.epb(1, 1'600'000'010'000'000'001ULL, frame);
  WriteFile(dir.file("two.pcapng"), ng.Data);

  sniffertest::CapFile::Header h;
  h.FrameCount = 2;
  sniffertest::CapFile cap(h);
  // The expected times put these frames 0.5 s and 2.000001 s after 12:26:40.
  cap.add({500'000, frame});
  cap.add({2'000'001, frame});
  WriteFile(dir.file("ndis.cap"), cap.Data);
  // Reuses the header with module 6, two units and time unit 0; the four interfaces 1-A to 2-B
  // expected below come from these values.
  h.Module = 6;
  h.Units = 2;
  h.TimeUnit = 0;
  h.FrameCount = 1;
  sniffertest::CapFile blades(h);
  blades.add({1'500'000'000, frame, -1, -1, 0, 0, 1, 2});
  WriteFile(dir.file("s6000.cap"), blades.Data);

  sniffertest::EncFile enc;
  // As the expected times show, the first number counts microseconds from midnight and the second
  // adds days: 3'600'000'123 is 01:00:00.000123, and 1'000 on day 1 is the next midnight plus 1
  // ms.
  enc.frame({3'600'000'123, 0, frame});
  enc.frame({1'000, 1, frame});
  WriteFile(dir.file("dos.enc"), enc.end().Data);

  Check(Inspect(dir.file("little.pcap")),
        {"pcap", 1, {"0: link type 1 (Ethernet)"}, 3, "2020-09-13 12:26:40.500000000", "2020-09-13 12:30:00.000001000"});
  const std::string bigText = Inspect(dir.file("big.pcap"));
  Check(bigText, {"pcap", 1, {"0: link type 101 (Raw IP)"}, 2, "2020-09-13 12:26:40.123456789",
                  "2020-09-13 12:26:41.000000000"});
  EXPECT_TRUE(HasLine(bigText, "  Variant: version 2.4, big-endian, nanosecond time stamps, snapshot length 262144"));

  const std::string ngText = Inspect(dir.file("two.pcapng"));
  Check(ngText, {"pcapng",
                 2,
                 {"0: link type 1 (Ethernet)", "1: link type 113 (Linux cooked)", "2: link type 101 (Raw IP)"},
                 3,
                 "2020-09-13 12:26:40.000000000",
                 "2020-09-13 12:26:50.000000001"});
  // Each section line gives its byte range; the second starts right after the first ends.
  EXPECT_TRUE(HasLine(ngText, "    offsets 0-231, version 1.0, little-endian"));
  EXPECT_TRUE(HasLine(ngText, "    offsets 232-403, version 1.0, big-endian"));
  // Offsets follow from the lengths: 28 + 20 + 2 × 92 = 232, so the first section ends at 231; the
  // second adds 28 + 20 + 32 + 92 = 172, ending at 403. The second interface is 12 bytes longer
  // because of its option.
  EXPECT_NE(ngText.find("  Block chain:\n"
                        "    Section Header (type 168627466): offsets 0-27, length 28, count 1\n"
                        "    Interface Description (type 1): offsets 28-47, length 20, count 1\n"
                        "    Enhanced Packet (type 6): offsets 48-231, length 92, count 2\n"
                        "    Section Header (type 168627466): offsets 232-259, length 28, count 1\n"
                        "    Interface Description (type 1): offsets 260-279, length 20, count 1\n"
                        "    Interface Description (type 1): offsets 280-311, length 32, count 1\n"
                        "    Enhanced Packet (type 6): offsets 312-403, length 92, count 1\n"),
            std::string::npos)
      << ngText;

  // An ordinary CAP file has one interface, named "Unknown".
  Check(Inspect(dir.file("ndis.cap")), {"Sniffer CAP",
                                        1,
                                        {"0: link type 1 (Ethernet), name \"Unknown\""},
                                        2,
                                        "2020-09-13 12:26:40.500000000",
                                        "2020-09-13 12:26:42.000001000"});
  Check(Inspect(dir.file("s6000.cap")),
        {"Sniffer CAP",
         1,
         {"0: link type 1 (Ethernet), name \"1-A\"", "1: link type 1 (Ethernet), name \"1-B\"",
          "2: link type 1 (Ethernet), name \"2-A\"", "3: link type 1 (Ethernet), name \"2-B\""},
         1,
         "2020-09-13 12:26:41.500000000",
         "2020-09-13 12:26:41.500000000"});
  Check(Inspect(dir.file("dos.enc")), {"ENC (DOS Sniffer)",
                                       1,
                                       {"0: link type 1 (Ethernet), name \"Unknown\""},
                                       2,
                                       "2019-06-01 01:00:00.000123000",
                                       "2019-06-02 00:00:00.001000000"});
}

TEST(Inspect, DamagedAndForeignFilesAreDescribedWithoutAnalysis) {
  TempDir dir;
  PcapBuilder pcap;
  pcap.record(1'600'000'000, 0, loadertest::Payload(60)).record(1'600'000'001, 0, loadertest::Payload(60));
  auto bytes = pcap.bytes();
  // Losing the tail of the second record leaves one whole frame, and the inspection reports itself
  // incomplete.
  bytes.erase(bytes.end() - 30, bytes.end()); // the second record loses its last 30 bytes
  WriteFile(dir.file("cut.pcap"), bytes);
  WriteFile(dir.file("notes.txt"), {'h', 'i', '\n'});
  bool complete = true;
  const std::string cut = Inspect(dir.file("cut.pcap"), &complete);
  EXPECT_FALSE(complete);
  EXPECT_TRUE(HasLine(cut, "  Frames: 1")) << cut;
  // The loader's message begins with "Error: " itself: the line says it once.
  EXPECT_TRUE(HasLine(cut, "  Error: unexpected end of PCAP file (PCAPLoader.readBatchFromDisk).")) << cut;
  sniffertest::CapHeader old;
  old.Version = "003.001"; // no version 3 is read
  WriteFile(dir.file("old.cap"), sniffertest::CapFile(old).Data);
  const std::string refused = Inspect(dir.file("old.cap"), &complete);
  EXPECT_FALSE(complete);
  EXPECT_EQ(refused, "File \"" + dir.file("old.cap") + "\"\n  Format: Sniffer CAP\n  Sections: 0\n  Interfaces: 0\n"
                     "  Frames: 0\n  Error: Sniffer CAP file version not supported "
                     "(tCAPLoader.readTraceFileheader).\n");
  // A block type the chain cannot describe ends the chain with its error; the rest is still told.
  pcapngtest::Writer custom;
  // 0x0BAD is block type 2989; the chain stops there, yet sections and frames read before it are
  // still counted and the inspection counts as complete.
  custom.shb().idb(1).epb(0, 1'600'000'000'000'000ULL, loadertest::Payload(60)).block(0x0BAD, {1, 2, 3, 4});
  WriteFile(dir.file("custom.pcapng"), custom.Data);
  const std::string chainError = Inspect(dir.file("custom.pcapng"), &complete);
  EXPECT_TRUE(complete);
  EXPECT_TRUE(HasLine(chainError, "  Sections: 1")) << chainError;
  EXPECT_TRUE(HasLine(chainError, "  Frames: 1")) << chainError;
  EXPECT_TRUE(HasLine(chainError, "    Error: Warning: found unhandled blocktype 2989, cannot process.")) << chainError;
  // Each loader message already starts with its own word, so no report may repeat it.
  for (const std::string &told : {cut, refused, chainError})
    EXPECT_EQ(told.find("Error: Error"), std::string::npos) << told;
  // A file of no known format is no capture: its inspection fails.
  const std::string text = Inspect(dir.file("notes.txt"), &complete);
  EXPECT_FALSE(complete);
  EXPECT_EQ(text, "File \"" + dir.file("notes.txt") + "\"\n  Format: not a capture file of a known format\n");

  // --inspect runs the inspection instead of the analysis, and the exit status tells a damaged file.
  std::ostringstream out, err;
  bool analysed = false;
  // Stands in for the analysis and only records whether it was called.
  const tRunHook run = [&](const std::vector<std::string> &, const tRunSettings &, std::ostream &, std::ostream &) {
    analysed = true;
    return 0;
  };
  // The option is written in capitals and still selects inspection; one failed file makes the exit
  // status a failure, and the output starts with the first file's report, exactly as inspected
  // alone.
  const int status = RunSegScope({"--INSPECT", dir.file("notes.txt"), dir.file("cut.pcap")}, out, err, run, RunInspect);
  EXPECT_FALSE(analysed);
  EXPECT_EQ(status, esFailure);
  EXPECT_EQ(out.str().rfind(text, 0), 0u);
  EXPECT_NE(out.str().find("File \"" + dir.file("cut.pcap") + "\""), std::string::npos);
  EXPECT_EQ(err.str(), "");
}
