// The program over captures whose frame times lie far in the future: a pcapng file's 64-bit time
// stamps reach 2554 in nanoseconds and, in coarser units, the end of the date range, while
// nanoseconds since the date-time epoch leave 64 bits in 2192. Every output runs without a
// sanitizer finding, and a connection of 2286 or 2554 is analysed exactly as the same connection
// of 2024: its JSON object differs in its two times alone, and the annotated capture keeps them.
#include "app/capture_builder.h"
#include "app/output_capture.h"
#include "app/process_runner.h"
#include "tests/loader/pcapng_test_writer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace capture_builder;

constexpr std::uint64_t kNsPerSecond = 1'000'000'000;

// One frame of the connection: its segment and its time in nanoseconds after the first frame.
struct tTimedSegment {
  tSegment Segment;
  std::uint64_t AtNs;
};

// A connection with a two-second zero window of the server and a retransmission of the client
// 300 ms after the original, closed by FIN from both sides.
std::vector<tTimedSegment> Connection() {
  const tEndpoint client{"10.0.0.1", 50000, 1}, server{"10.0.0.2", 80, 2};
  constexpr std::uint64_t ms = 1'000'000;
  return {
      {{client, server, 1000, 0, SYN, 64240, 0, 1460}, 0},
      {{server, client, 5000, 1001, SYN | ACK, 65160, 0, 1400}, 1 * ms},
      {{client, server, 1001, 5001, ACK, 64240}, 2 * ms},
      {{client, server, 1001, 5001, PSH | ACK, 64240, 100}, 3 * ms},
      {{server, client, 5001, 1101, ACK, 0}, 4 * ms},
      {{server, client, 5001, 1101, ACK, 65160}, 2004 * ms},
      {{client, server, 1101, 5001, PSH | ACK, 64240, 100}, 2005 * ms},
      {{client, server, 1101, 5001, PSH | ACK, 64240, 100}, 2305 * ms},
      {{server, client, 5001, 1201, ACK, 65160}, 2306 * ms},
      {{client, server, 1201, 5001, FIN | ACK, 64240}, 2307 * ms},
      {{server, client, 5001, 1202, FIN | ACK, 65160}, 2308 * ms},
      {{client, server, 1202, 5002, ACK, 64240}, 2309 * ms},
  };
}

// The connection as a pcapng file whose interface counts time in units of Resolution (the
// if_tsresol code), the first frame at FirstUnits. A frame's offset is rounded down to whole
// units.
std::string ConnectionCapture(std::uint8_t Resolution, std::uint64_t FirstUnits) {
  pcapngtest::Writer w;
  w.shb();
  w.idb(1, 0, {w.optU8(9, Resolution)});
  const unsigned n = Resolution & 0x7F;
  for (const tTimedSegment &s : Connection()) {
    unsigned __int128 offset = s.AtNs;
    if (Resolution & 0x80) {
      offset = (offset << n) / kNsPerSecond;
    } else {
      for (unsigned i = 0; i < n; ++i) offset *= 10;
      offset /= kNsPerSecond;
    }
    w.epb(0, FirstUnits + static_cast<std::uint64_t>(offset), Frame(s.Segment));
  }
  return std::string(w.Data.begin(), w.Data.end());
}

// A sanitizer finding in the program's messages.
bool SanitizerReport(const std::string &Err) {
  return Err.find("runtime error") != std::string::npos || Err.find("Sanitizer") != std::string::npos;
}

// The program's JSON object of the one connection of Dir/t.pcapng, without its two times and the
// names of its file; FirstTime gets the first.
nlohmann::json ConnectionWithoutTimes(const std::string &Dir, std::string &FirstTime) {
  const tProgramResult r = RunProgram({"--json", "t.pcapng"}, Dir);
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_FALSE(SanitizerReport(r.Err)) << r.Err;
  const std::vector<std::string> lines = output_capture::SplitText(r.Out, '\n');
  std::vector<nlohmann::json> objects;
  for (const std::string &line : lines)
    if (!line.empty()) objects.push_back(nlohmann::json::parse(line));
  if (objects.size() != 1u) {
    ADD_FAILURE() << "one connection expected:\n" << r.Out;
    return {};
  }
  nlohmann::json object = objects[0];
  FirstTime = object.value("first_segment_time", "");
  for (const char *member : {"first_segment_time", "last_segment_time", "first_file", "last_file"})
    object.erase(member);
  return object;
}

struct tCapture {
  const char *What;
  std::uint8_t Resolution;
  std::uint64_t FirstUnits;
  const char *FirstTime; // of the JSON object; nullptr: times beyond the date range (not compared)
};

const tCapture kCaptures[] = {
    {"2024 in microseconds", 6, 1'709'294'400'000'000u, "2024-03-01T12:00:00.000000000"},
    {"2286 in nanoseconds", 9, 9'983'520'000'000'000'000u, "2286-05-14T00:00:00.000000000"},
    // 3 s before the last nanosecond time stamp: 2554-07-21 23:34:30.
    {"2554 in nanoseconds", 9, ~std::uint64_t{0} - 3 * kNsPerSecond - 709'551'615u, "2554-07-21T23:34:30.000000000"},
    {"2^-30 s units near the top", 0x80 | 30, ~std::uint64_t{0} - (std::uint64_t{3} << 30), nullptr},
    {"microseconds near the top", 6, ~std::uint64_t{0} - 3'000'000u, nullptr},
    {"seconds near the top", 0, ~std::uint64_t{0} - 3, nullptr},
};

} // namespace

// Every output of the program over every capture: exit status 0 and no sanitizer finding (the
// checked build stops at the first), with the connection in the output.
TEST(FarFutureTimes, EveryOutputRunsCleanly) {
  for (const tCapture &c : kCaptures) {
    SCOPED_TRACE(c.What);
    tTempDir dir;
    std::ofstream(dir.Path() + "/t.pcapng", std::ios::binary) << ConnectionCapture(c.Resolution, c.FirstUnits);
    const std::vector<std::vector<std::string>> runs = {
        {"t.pcapng"},
        {"--json", "t.pcapng"},
        {"--summary", "t.pcapng"},
        {"--extended-symptoms", "t.pcapng"},
        {"--html", "page.html", "t.pcapng"},
        {"--annotate", "annotated.pcapng", "t.pcapng"},
        {"/c", "t.pcapng"},
        {"--threads", "3", "--json", "--extended-symptoms", "--html", "page2.html", "t.pcapng"},
    };
    for (const std::vector<std::string> &args : runs) {
      SCOPED_TRACE(::testing::PrintToString(args));
      const tProgramResult r = RunProgram(args, dir.Path());
      EXPECT_EQ(r.Status, 0) << r.Err;
      EXPECT_FALSE(SanitizerReport(r.Err)) << r.Err;
      const bool toFile = args[0] == "/c";
      const std::string report = toFile ? ReadWholeFile(dir.Path() + "/t.csv") : r.Out;
      EXPECT_NE(report.find(args[0] == "--summary" ? "Connections: 1\n" : "10.0.0.1"), std::string::npos) << report;
    }
    EXPECT_GT(std::filesystem::file_size(dir.Path() + "/page.html"), 1000u);
    EXPECT_GT(std::filesystem::file_size(dir.Path() + "/annotated.pcapng"), 1000u);
  }
}

// The analysis of the connection does not depend on its year: retransmission, zero window,
// round-trip times and durations of 2286 and 2554 are those of 2024.
TEST(FarFutureTimes, ConnectionIsAnalysedAsInAnyOtherYear) {
  std::vector<nlohmann::json> objects;
  for (const tCapture &c : kCaptures) {
    if (c.FirstTime == nullptr) continue;
    SCOPED_TRACE(c.What);
    tTempDir dir;
    std::ofstream(dir.Path() + "/t.pcapng", std::ios::binary) << ConnectionCapture(c.Resolution, c.FirstUnits);
    std::string first;
    objects.push_back(ConnectionWithoutTimes(dir.Path(), first));
    EXPECT_EQ(first, c.FirstTime);
    EXPECT_EQ(objects.back().value("client_retransmissions", -1), 1);
    EXPECT_EQ(objects.back().value("server_longest_zero_window_ns", std::int64_t{-1}), 2'000'000'000);
  }
  ASSERT_EQ(objects.size(), 3u);
  EXPECT_EQ(objects[1], objects[0]);
  EXPECT_EQ(objects[2], objects[0]);
}

// The annotated capture keeps the frame times of 2286 and 2554, which do not fit 64-bit
// nanoseconds since 1970 (the loader reads the same first and last times from both files).
TEST(FarFutureTimes, AnnotatedCaptureKeepsTheFrameTimes) {
  for (const tCapture &c : kCaptures) {
    if (c.FirstTime == nullptr) continue;
    SCOPED_TRACE(c.What);
    tTempDir dir;
    std::ofstream(dir.Path() + "/t.pcapng", std::ios::binary) << ConnectionCapture(c.Resolution, c.FirstUnits);
    const tProgramResult annotate = RunProgram({"--annotate", "annotated.pcapng", "t.pcapng"}, dir.Path());
    ASSERT_EQ(annotate.Status, 0) << annotate.Err;
    const auto times = [&](const std::string &Name) {
      const tProgramResult r = RunProgram({"--inspect", Name}, dir.Path());
      EXPECT_EQ(r.Status, 0) << r.Err;
      std::string lines;
      for (const std::string &line : output_capture::SplitText(r.Out, '\n'))
        if (line.find("frame time:") != std::string::npos) lines += line + "\n";
      return lines;
    };
    const std::string original = times("t.pcapng");
    EXPECT_NE(original.find(std::string(c.FirstTime).substr(0, 4)), std::string::npos) << original;
    EXPECT_EQ(times("annotated.pcapng"), original);
  }
}
