// The stream: connections concluded by capture time as they end, in the order they end, and
// forgotten, so that what is held stays bounded by what is open.
#include "pipeline/pipeline_stream.h"

#include "app/capture_builder.h"
#include "app/temp_dir.h"
#include "loader/pcapng_test_writer.h"
#include "storage/class_tcpconversation_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace capture_builder;

namespace {

tEndpoint Client(std::uint16_t Port) { return {"10.0.0.1", Port, 1}; }
const tEndpoint kServer{"10.0.0.2", 80, 2};

struct tHanded {
  std::int64_t Number;
  std::uint16_t ClientPort;
  std::int32_t Incarnation;
  std::int64_t At; // the stream's capture time when it was handed on: ms since the first segment
};

// Streams File with the close delay and idle timeout given in seconds.
std::vector<tHanded> Stream(const std::string &File, std::int64_t CloseDelay, std::int64_t Idle,
                            std::size_t *MostPlaces = nullptr, std::size_t *MostLists = nullptr) {
  std::vector<tHanded> handed;
  tStreamTimes times;
  times.CloseDelayNs = CloseDelay * 1'000'000'000;
  times.IdleTimeoutNs = Idle * 1'000'000'000;
  tStreamAnalysis *self = nullptr;
  tStreamAnalysis stream(tAnalysisOptions{}, times, [&](std::int64_t Number, const tTCPFlow &Flow, const tRetransmissionCounts *) {
    const tIPSocketPair &pair = Flow.SocketPair();
    const std::uint16_t port = pair.Source.Port == 80 ? pair.Destination.Port : pair.Source.Port;
    handed.push_back({Number, port, Flow.FlowIndex(), self->Now() / 1'000'000});
    if (MostPlaces != nullptr) *MostPlaces = std::max(*MostPlaces, self->FlowPlaces());
    if (MostLists != nullptr) *MostLists = std::max(*MostLists, self->OpenLists());
  });
  self = &stream;
  std::ostringstream err;
  tRunTotals totals;
  stream.AnalyseFiles({File}, true, err, nullptr, totals);
  stream.Finish();
  EXPECT_EQ(stream.OpenLists(), 0u);
  return handed;
}

} // namespace

// Connection 1 closes at 1 s, connection 2 stays open and quiet after 1.02 s, connection 3 runs
// from 3 s to 9.03 s: with a close delay of 5 s connection 1 is handed on when the capture reaches
// 6 s (at the first segment after it), connection 2 only at the end (idle timeout 300 s), and
// connection 3 at the end as well, after 2 in number order. With an idle timeout of 4 s
// connection 2 goes when the capture passes 5.02 s, before connection 1.
TEST(StreamAnalysis, ConnectionsEndByCaptureTimeInTheOrderTheyEnd) {
  tTempDir T;
  tPcapFile f;
  AddCleanConnection(f, Client(40001), kServer, 0.99);
  f.Add(tSegment{Client(40002), kServer, 100, 0, SYN, 64240, 0, 1460}, 1.0);
  f.Add(tSegment{kServer, Client(40002), 900, 101, SYN | ACK, 65160, 0, 1400}, 1.01);
  f.Add(tSegment{Client(40002), kServer, 101, 901, ACK}, 1.02);
  for (int i = 0; i <= 6; ++i) f.Add(tSegment{Client(40003), kServer, 7000u + 10u * static_cast<std::uint32_t>(i), 0, ACK, 64240, 10}, 3.0 + i);
  const std::string name = T.Path() + "/three.pcap";
  f.WriteTo(name);

  const std::vector<tHanded> slow = Stream(name, 5, 300);
  ASSERT_EQ(slow.size(), 3u);
  EXPECT_EQ(slow[0].Number, 1);
  EXPECT_EQ(slow[0].At, 6000 - 990); // the segment of 6 s moved the capture past 1.0 + 5
  EXPECT_EQ(slow[1].Number, 2);
  EXPECT_EQ(slow[2].Number, 3);
  EXPECT_EQ(slow[1].At, 9000 - 990); // at the end
  EXPECT_EQ(slow[2].At, 9000 - 990);

  const std::vector<tHanded> quick = Stream(name, 5, 4);
  ASSERT_EQ(quick.size(), 3u);
  EXPECT_EQ(quick[0].Number, 2);
  EXPECT_EQ(quick[0].At, 6000 - 990);
  EXPECT_EQ(quick[1].Number, 1); // same capture time: number order
  EXPECT_EQ(quick[1].At, 6000 - 990);
  EXPECT_EQ(quick[2].Number, 3);
}

// A socket pair used again within the close delay is another incarnation of the same connection;
// used again after it, the pair was forgotten and begins a new connection of its own.
TEST(StreamAnalysis, APairUsedAgainAfterTheDelayIsANewConnection) {
  tTempDir T;
  tPcapFile f;
  AddCleanConnection(f, Client(40001), kServer, 1.0, 100, 1000, 1000, 5000);
  AddCleanConnection(f, Client(40001), kServer, 3.0, 100, 1000, 90000, 95000); // 2 s later
  AddCleanConnection(f, Client(40001), kServer, 20.0, 100, 1000, 190000, 195000); // 17 s later
  const std::string name = T.Path() + "/reused.pcap";
  f.WriteTo(name);
  const std::vector<tHanded> handed = Stream(name, 5, 300);
  ASSERT_EQ(handed.size(), 3u);
  EXPECT_EQ(handed[0].Incarnation, 1);
  EXPECT_EQ(handed[1].Incarnation, 2);
  EXPECT_EQ(handed[1].Number, 2);
  EXPECT_EQ(handed[0].At, handed[1].At); // one list, concluded at once
  EXPECT_EQ(handed[2].Incarnation, 1);
  EXPECT_EQ(handed[2].Number, 3);
}

// Thousands of connections one after the other, each closed within a few milliseconds: the stream
// never holds more than the few open within one close delay, and the places it made for
// connections stay as few.
TEST(StreamAnalysis, WhatIsHeldIsBoundedByWhatIsOpen) {
  tTempDir T;
  tPcapFile f;
  constexpr int kConnections = 4000;
  for (int i = 0; i < kConnections; ++i)
    AddCleanConnection(f, Client(static_cast<std::uint16_t>(10000 + i)), kServer, i * 0.1);
  const std::string name = T.Path() + "/many.pcap";
  f.WriteTo(name);
  std::size_t places = 0, lists = 0;
  const std::vector<tHanded> handed = Stream(name, 1, 300, &places, &lists);
  ASSERT_EQ(handed.size(), static_cast<std::size_t>(kConnections));
  for (int i = 0; i < kConnections; ++i) EXPECT_EQ(handed[static_cast<std::size_t>(i)].Number, i + 1);
  // A second of capture holds ten connections.
  EXPECT_LE(places, 16u);
  EXPECT_LE(lists, 16u);
}

// A damaged capture's clock may jump by centuries: the time from the first segment is held at the
// largest value, and the deadlines added to it stay there instead of wrapping (found by the
// damaged-file soak). Connections before and after the jump are each concluded once.
TEST(StreamAnalysis, ACenturiesLongJumpOfTheClockEndsConnectionsOnce) {
  tTempDir T;
  pcapngtest::Writer ng;
  ng.shb().idb(1, 0);
  const auto frame = [](std::uint16_t Port, std::uint8_t Flags) {
    const std::vector<std::uint8_t> bytes = Frame(tSegment{Client(Port), kServer, 1000, 0, Flags, 64240, 0, 1460});
    return pcapngtest::Bytes(bytes.begin(), bytes.end());
  };
  const std::uint64_t second = 1'000'000; // microseconds, the default resolution
  ng.epb(0, 1'700'000'000 * second, frame(40001, SYN));
  ng.epb(0, 1'700'000'000 * second + 1000, frame(40002, SYN));
  // 2 * 10^17 microseconds later: over 6,000 years (in the year 8361), beyond the largest span
  // of 64-bit nanoseconds.
  ng.epb(0, 1'700'000'000 * second + 200'000'000'000'000'000ull, frame(40003, SYN));
  ng.epb(0, 1'700'000'000 * second + 200'000'000'000'000'100ull, frame(40004, SYN));
  const std::string name = T.Path() + "/jump.pcapng";
  std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char *>(ng.Data.data()),
                                               static_cast<std::streamsize>(ng.Data.size()));
  for (const std::int64_t delay : {std::int64_t{1}, std::int64_t{31'622'400}}) {
    const std::vector<tHanded> handed = Stream(name, delay, delay);
    ASSERT_EQ(handed.size(), 4u) << delay;
    std::vector<std::int64_t> numbers;
    for (const tHanded &h : handed) numbers.push_back(h.Number);
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers, (std::vector<std::int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(handed[0].Number, 1); // the jump ended the first two, in number order
    EXPECT_EQ(handed[1].Number, 2);
  }
}

namespace {

// What a stream hands on of each connection, in its order: number, client port, incarnation and
// the report's state columns.
struct tSeen {
  std::int64_t Number;
  std::uint16_t ClientPort;
  std::int32_t Incarnation;
  std::int32_t Score;
  bool operator==(const tSeen &) const = default;
};

struct tSeenRecord final : tConcludedRecord {
  tSeen Seen;
};

tSeen SeenOf(std::int64_t Number, const tTCPFlow &Flow) {
  const tIPSocketPair &pair = Flow.SocketPair();
  const std::uint16_t port = pair.Source.Port == 80 ? pair.Destination.Port : pair.Source.Port;
  return {Number, port, Flow.FlowIndex(), Flow.BasicState().SymptomScore};
}

std::vector<tSeen> StreamOnThreads(const std::string &File, const tStreamTimes &Times, std::int32_t Threads) {
  std::vector<tSeen> seen;
  std::ostringstream err;
  tRunTotals totals;
  if (Threads == 1) {
    tStreamAnalysis stream(tAnalysisOptions{}, Times, [&](std::int64_t Number, const tTCPFlow &Flow,
                                                        const tRetransmissionCounts *) {
      seen.push_back(SeenOf(Number, Flow));
    });
    stream.AnalyseFiles({File}, true, err, nullptr, totals);
    stream.Finish();
    return seen;
  }
  tShardedStream stream(
      Threads, tAnalysisOptions{}, Times,
      [](const tTCPFlow &Flow, const tRetransmissionCounts *) {
        auto record = std::make_unique<tSeenRecord>();
        record->Seen = SeenOf(0, Flow);
        return std::unique_ptr<tConcludedRecord>(std::move(record));
      },
      [&](std::int64_t Number, tConcludedRecord &Record) {
        tSeen s = static_cast<tSeenRecord &>(Record).Seen;
        s.Number = Number;
        seen.push_back(s);
      });
  stream.AnalyseFiles({File}, true, err, nullptr, totals);
  stream.Finish();
  EXPECT_EQ(stream.OpenLists(), 0u);
  EXPECT_EQ(stream.ConnectionsConcluded(), static_cast<std::int64_t>(seen.size()));
  return seen;
}

} // namespace

// On several threads each shard concludes its own connections, but at the capture time of the
// whole run: a connection closed at 1 s is over when another connection's segment at 10 s comes
// (close delay 1 s), so a late segment of its pair stamped 1.5 s that follows starts a new
// connection, as on one thread, though its own time is within the delay. Connections that end
// at one capture time in several shards come in number order.
TEST(StreamAnalysis, ShardsConcludeAtTheCaptureTimeOfTheWholeRun) {
  tTempDir T;
  tStreamTimes times;
  times.CloseDelayNs = 1'000'000'000;
  times.IdleTimeoutNs = 6'000'000'000;
  int files = 0;
  for (std::uint16_t other = 40002; other < 40010; ++other) {
    SCOPED_TRACE(other);
    tPcapFile f;
    AddCleanConnection(f, Client(40001), kServer, 1.0);
    f.Add(tSegment{Client(other), kServer, 5000, 0, ACK, 64240, 10}, 10.0);
    f.Add(tSegment{Client(40001), kServer, 7000, 0, ACK, 64240, 10}, 1.5);
    for (std::uint16_t p = 50001; p <= 50003; ++p) f.Add(tSegment{Client(p), kServer, 100, 0, ACK, 64240, 10}, 12.0);
    f.Add(tSegment{Client(other), kServer, 5010, 0, ACK, 64240, 10}, 17.0);
    f.Add(tSegment{Client(60000), kServer, 100, 0, ACK, 64240, 10}, 19.0);
    const std::string name = T.Path() + "/late" + std::to_string(++files) + ".pcap";
    f.WriteTo(name);
    const std::vector<tSeen> one = StreamOnThreads(name, times, 1);
    // 1 at 10 s; 2 (quiet since 10 s) and 3 (the late segment's, at the time of 10 s) end
    // together at 16 s, found at 17 s, where the other pair begins again as 7; 4 to 6 (quiet
    // since 12 s) end together at 18 s, found at 19 s; 7 and 8 at the end.
    const std::vector<std::int64_t> numbers = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<std::uint16_t> ports = {40001, other, 40001, 50001, 50002, 50003, other, 60000};
    ASSERT_EQ(one.size(), numbers.size());
    for (std::size_t i = 0; i < one.size(); ++i) {
      EXPECT_EQ(one[i].Number, numbers[i]) << i;
      EXPECT_EQ(one[i].ClientPort, ports[i]) << i;
    }
    for (const std::int32_t threads : {2, 3, 4}) EXPECT_EQ(StreamOnThreads(name, times, threads), one) << threads;
  }
}
