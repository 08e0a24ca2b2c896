// The progress line: its text, how often it is redrawn, that it is erased at the end, and that a
// run whose standard error is a file writes none.
#include "pipeline/pipeline_progress.h"

#include "app/output_capture.h"
#include "app/process_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <string>

using namespace output_capture;
using namespace std::chrono_literals;

namespace {

constexpr const char *kErase = "\r\x1b[K";

std::size_t Count(const std::string &Text, const std::string &What) {
  std::size_t n = 0;
  for (std::size_t at = Text.find(What); at != std::string::npos; at = Text.find(What, at + What.size())) ++n;
  return n;
}

} // namespace

TEST(Progress, TextNamesFileBytesPercentAndRate) {
  EXPECT_EQ(ProgressText("/data/captures/big.pcap", 25'000'000, 100'000'000, 50'000, 2.0),
            "big.pcap: 25.0 MB of 100.0 MB (25%), 25000 frames/s");
  EXPECT_EQ(ProgressText("x.pcap", 0, 0, 0, 0.0), "x.pcap: 0.0 MB of 0.0 MB (0%), 0 frames/s");
}

TEST(Progress, RedrawnAtMostFourTimesASecondAndErasedAtTheEnd) {
  std::chrono::steady_clock::time_point now{};
  std::ostringstream out;
  {
    tProgressLine line(out, "f.pcap", 8'000'000, [&] { return now; });
    line.update(1'000'000, 10); // at once: a quick file shows nothing
    EXPECT_EQ(out.str(), "");
    now += 100ms;
    line.update(2'000'000, 20);
    EXPECT_EQ(out.str(), "");
    now += 150ms; // 250 ms after the start
    line.update(4'000'000, 40);
    EXPECT_EQ(out.str(), std::string(kErase) + "f.pcap: 4.0 MB of 8.0 MB (50%), 160 frames/s");
    now += 249ms;
    line.update(5'000'000, 50);
    EXPECT_EQ(Count(out.str(), kErase), 1u);
    now += 1ms;
    line.update(6'000'000, 60);
    EXPECT_EQ(Count(out.str(), kErase), 2u);
    line.finish();
    EXPECT_EQ(out.str().substr(out.str().size() - 4), kErase); // erased, the cursor at the start
    now += 1s;
    line.update(8'000'000, 80); // nothing after the end, also not from the destructor
  }
  EXPECT_EQ(Count(out.str(), kErase), 3u);

  std::ostringstream quick;
  { tProgressLine line(quick, "q.pcap", 8'000'000, [&] { return now; }); }
  EXPECT_EQ(quick.str(), ""); // never drawn, nothing to erase
}

TEST(Progress, NoneWhenStandardErrorIsAFile) {
  // A capture above the size limit, read with standard error going to a file.
  tTempDir dir;
  const std::string capture = dir.Path() + "/large.pcap";
  tPcapFile f;
  const tEndpoint a{"10.0.0.1", 40000, 1}, b{"10.0.0.2", 80, 2};
  std::uint32_t seq = 1;
  for (int i = 0; static_cast<std::int64_t>(f.Bytes().size()) < kProgressMinFileSize + 100'000; ++i) {
    f.Add(tSegment{a, b, seq, 1, ACK, 64240, 1400}, i * 0.0001);
    seq += 1400;
  }
  f.WriteTo(capture);
  const tProgramResult r = RunProgram({capture}, dir.Path());
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Err, "Investigating file \"" + capture + "\"\n");
  EXPECT_FALSE(ProgressWanted(std::cerr, true)); // quiet mode never shows it
}
