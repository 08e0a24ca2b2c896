// The run on several threads: connections spread over shards by their 4-tuple, frames read in
// jobs and decoded in parallel. Whatever the number of threads, every output, message and total
// must be the one of a run on one thread, each shard must see its segments in capture order, and
// an error of the analysis must stop the run and reach the caller.
#include "pipeline/pipeline_shards.h"

#include "analysis/class_conversationstore_tcpcheck.h"
#include "app/capture_builder.h"
#include "app/corpus_files.h"
#include "app/output/segscope_json.h"
#include "app/output/segscope_report.h"
#include "app/segscope_run.h"
#include "app/temp_dir.h"
#include "base/base_exceptions.h"
#include "loader/pcapng_test_writer.h"
#include "pipeline/pipeline_shardkey.h"
#include "storage/class_tcpconversation_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace capture_builder;

namespace {

struct tOutcome {
  bool Complete = false;
  std::int64_t Frames = 0;
  std::size_t Files = 0;
  std::string Err, Report;
};

tOutcome Analyse(const std::vector<std::string> &Files, std::int32_t Threads) {
  tShardedAnalysis analysis(Threads, {});
  std::ostringstream err;
  tOutcome o;
  tRunTotals totals;
  analysis.AnalyseFiles(Files, false, err, nullptr, totals);
  o.Complete = totals.IncompleteFiles == 0;
  o.Frames = totals.Frames;
  o.Files = totals.Files.size();
  analysis.Finalize();
  o.Err = err.str();
  o.Report = RenderReport(analysis.FlowCount(), [&](std::int32_t n) { return analysis.GetFlow(n); }, false, "\n");
  return o;
}

// A capture of Count complete connections (so that their segments fill several jobs).
std::string ManyConnections(const tTempDir &T, int Count) {
  tPcapFile many;
  for (int i = 0; i < Count; ++i)
    AddCleanConnection(many, {"10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1), 40000, 1},
                       {"10.2.0.1", 80, 2}, 1.0 + i);
  const std::string name = T.Path() + "/many.pcap";
  many.WriteTo(name);
  return name;
}

// Everything a run prints for the given switches: status, standard output, standard error and
// the HTML page when one is asked for.
struct tRunOutput {
  int Status = -1;
  std::string Out, Err, Page;
};

tRunOutput RunWith(const std::vector<std::string> &Files, tRunSettings Settings, std::int32_t Threads,
                   const std::string &PageName = "") {
  Settings.Threads = Threads;
  if (!PageName.empty()) Settings.HTMLFile = PageName;
  std::ostringstream out, err;
  tRunOutput r;
  r.Status = RunReport(Files, Settings, out, err);
  r.Out = out.str();
  r.Err = err.str();
  if (!PageName.empty()) {
    {
      std::ifstream page(PageName, std::ios::binary);
      r.Page.assign(std::istreambuf_iterator<char>(page), std::istreambuf_iterator<char>());
    }
    // The next run writes its page afresh (an existing page is refused without /f).
    std::remove(PageName.c_str());
  }
  return r;
}

// The outputs compared between thread counts: the report, the report with the extended symptoms
// and retransmission columns, JSON Lines, the summary, and the HTML page beside the summary.
std::vector<std::pair<std::string, tRunSettings>> Outputs() {
  tRunSettings report, extended, json, summary;
  extended.boExtendedSymptoms = true;
  json.boJSON = true;
  summary.boSummary = true;
  return {{"report", report}, {"extended", extended}, {"json", json}, {"summary", summary}};
}

void ExpectSameOutputs(const std::vector<std::string> &Files, const std::string &PageDir,
                       std::initializer_list<std::int32_t> ThreadCounts) {
  for (const auto &[name, settings] : Outputs()) {
    SCOPED_TRACE(name);
    const bool page = name == "summary" && !PageDir.empty();
    const tRunOutput one = RunWith(Files, settings, 1, page ? PageDir + "/one.html" : "");
    for (std::int32_t threads : ThreadCounts) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      const tRunOutput many = RunWith(Files, settings, threads, page ? PageDir + "/many.html" : "");
      EXPECT_EQ(many.Status, one.Status);
      EXPECT_EQ(many.Out, one.Out);
      EXPECT_EQ(many.Err, one.Err);
      EXPECT_EQ(many.Page, one.Page);
    }
  }
}

// A handshake, one request and its answer, and a FIN teardown of Client and Server under VLAN
// (none when negative), with the given initial sequence numbers; every segment goes to Add.
template <typename tAdd>
void Connection(tAdd &&Add, const tEndpoint &Client, const tEndpoint &Server, std::int32_t VLAN,
                std::uint32_t ClientISN, std::uint32_t ServerISN) {
  std::uint32_t c = ClientISN, s = ServerISN;
  const auto client = [&](std::uint8_t Flags, std::uint32_t Length) {
    tSegment seg{Client, Server, c, Flags & ACK ? s : 0, Flags, 64240, Length, Flags & SYN ? std::uint16_t{1460} : std::uint16_t{0}};
    seg.VLAN = VLAN;
    Add(seg);
  };
  const auto server = [&](std::uint8_t Flags, std::uint32_t Length) {
    tSegment seg{Server, Client, s, c, Flags, 65160, Length, Flags & SYN ? std::uint16_t{1400} : std::uint16_t{0}};
    seg.VLAN = VLAN;
    Add(seg);
  };
  client(SYN, 0);
  ++c;
  server(SYN | ACK, 0);
  ++s;
  client(ACK, 0);
  client(PSH | ACK, 60);
  c += 60;
  server(PSH | ACK, 400);
  s += 400;
  client(FIN | ACK, 0);
  ++c;
  server(FIN | ACK, 0);
  ++s;
  client(ACK, 0);
}

} // namespace

TEST(ShardKey, BothDirectionsEveryAnchorAndTheFlowGiveOneShard) {
  tTempDir T;
  // Two incarnations of one 4-tuple under VLAN 10 and one under VLAN 20, from other MACs, and
  // a connection in IPv6: each 4-tuple's segments must all have one key, the flow's as well.
  tPcapFile file;
  double t = 1.0;
  const auto add = [&](const tSegment &Seg) {
    file.Add(Seg, t);
    t += 0.001;
  };
  const tEndpoint client{"10.0.0.1", 40000, 1}, server{"10.0.0.2", 80, 2};
  const tEndpoint otherClient{"10.0.0.1", 40000, 7}, otherServer{"10.0.0.2", 80, 8};
  Connection(add, client, server, 10, 1000, 5000);
  Connection(add, otherClient, otherServer, 20, 90000, 7000);
  Connection(add, client, server, 10, 500000, 9000);
  Connection(add, {"2001:db8::1", 40001, 3}, {"2001:db8::2", 443, 4}, -1, 1, 2);
  const std::string name = T.Path() + "/keys.pcap";
  file.WriteTo(name);

  tConversationTCPChecker engine;
  engine.PrepareNextPass();
  std::map<std::string, std::set<std::uint32_t>> keys; // per family: the keys seen
  std::vector<tTCPSegment> batch;
  tFileReading reading;
  std::ostringstream err;
  ReadFileSegments(name, 1, err, reading, batch, [&](std::vector<tTCPSegment> &Full, const std::shared_ptr<const void> &) {
    for (tTCPSegment &seg : Full) {
      keys[seg.Tuple.IPVersion == 4 ? "v4" : "v6"].insert(ShardKey(seg));
      tTCPSegment withoutLookup = seg;
      withoutLookup.HasLookup = false;
      EXPECT_EQ(ShardKey(withoutLookup), ShardKey(seg));
      engine.AddSegment(seg);
    }
    Full.clear();
  });
  engine.PrepareNextPass();
  ASSERT_EQ(keys["v4"].size(), 1u);
  ASSERT_EQ(keys["v6"].size(), 1u);
  EXPECT_NE(*keys["v4"].begin(), *keys["v6"].begin());
  ASSERT_EQ(engine.FlowCount(), 4);
  for (std::int32_t n = 1; n <= 4; ++n) {
    const tTCPFlow &flow = *engine.GetFlowByAbsoluteIndex(n);
    EXPECT_EQ(ShardKey(flow), *keys[n == 4 ? "v6" : "v4"].begin()) << "connection " << n;
  }
}

TEST(ShardKey, ShardsDivideTheKeysEvenly) {
  // Keys of 4,000 4-tuples of one client: every shard of 1, 3, 8 and 64 gets its share.
  for (std::uint32_t shards : {1u, 3u, 8u, 64u}) {
    std::vector<int> count(shards, 0);
    for (std::uint16_t port = 1; port <= 4000; ++port) {
      tIPv4SocketPair pair;
      pair.Source.IPAddress.ValueAsLong = 0x0A000001;
      pair.Source.Port = port;
      pair.Destination.IPAddress.ValueAsLong = 0x0A000002;
      pair.Destination.Port = 80;
      t5Tuple tuple;
      tuple.initialize(pair, l4TCP);
      const std::uint32_t shard = ShardOf(ShardKey(tuple.BinaryKey()), shards);
      ASSERT_LT(shard, shards);
      ++count[shard];
    }
    for (std::uint32_t s = 0; s < shards; ++s)
      EXPECT_GT(count[s], 4000 / static_cast<int>(shards) / 2) << shards << " shards, shard " << s;
  }
}

TEST(ShardedAnalysis, RunOnManyThreadsEqualsRunOnOne) {
  tTempDir T;
  const std::string big = ManyConnections(T, 1200);
  tPcapFile cut;
  AddCleanConnection(cut, {"10.9.0.1", 50000, 5}, {"10.9.0.2", 22, 6}, 5.0);
  const std::string damaged = T.Path() + "/damaged.pcap";
  std::ofstream(damaged, std::ios::binary) << cut.Bytes() + std::string(10, '\0');

  // A file of several parts cut off in the middle of a record: the parts before the damage are
  // read apart, the rest by the file's own loader, which reports the end.
  const std::string bigCut = T.Path() + "/bigcut.pcap";
  {
    std::ifstream in(big, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(bigCut, std::ios::binary) << bytes.substr(0, bytes.size() * 2 / 3);
  }

  std::vector<std::string> files = {damaged, T.Path() + "/absent.pcap", big, bigCut,
                                    SEGSCOPE_SAMPLES_DIR "/http-loopback.pcap"};
  const std::filesystem::path corpus = SEGSCOPE_CORPUS_DIR;
  for (const char *name : {"tcptrace/zwnd.dmp", "pcapplusplus/example.pcap"})
    if (std::filesystem::exists(corpus / name)) files.push_back((corpus / name).string());

  const tOutcome one = Analyse(files, 1);
  EXPECT_FALSE(one.Complete);
  EXPECT_GT(one.Frames, 18000);
  EXPECT_NE(one.Err.find("unexpected end of PCAP file"), std::string::npos) << one.Err;
  EXPECT_EQ(one.Files, files.size() - 1); // the absent file is passed over
  EXPECT_NE(one.Err.find("EInOutError"), std::string::npos) << one.Err;
  EXPECT_GT(std::count(one.Report.begin(), one.Report.end(), '\n'), 1200);
  for (std::int32_t threads : {2, 4, 16}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const tOutcome many = Analyse(files, threads);
    EXPECT_EQ(many.Complete, one.Complete);
    EXPECT_EQ(many.Frames, one.Frames);
    EXPECT_EQ(many.Files, one.Files);
    EXPECT_EQ(many.Err, one.Err);
    EXPECT_EQ(many.Report, one.Report);
  }
}

// One 4-tuple with several incarnations under two VLANs, interleaved with enough other
// connections to span several parts, and frames captured twice exactly where one part of the
// file ends and the next begins (the first copy's record or block starts before the edge, the
// second after it), in pcap and in pcapng: every output the same on 1 and 4 threads.
TEST(ShardedAnalysis, IncarnationsUnderTwoVLANsAndDuplicatesAtAJobEdge) {
  tTempDir T;
  tPcapFile pcap;
  pcapngtest::Writer pcapng;
  pcapng.shb().idb(1);
  const auto firstPcapng = static_cast<std::int64_t>(pcapng.offset());
  std::int64_t framesPcap = 0, framesPcapng = 0, edgesPcap = 0, edgesPcapng = 0;
  double t = 1.0;
  // Whether a record of Length bytes written at Offset runs across the edge of a part of a file
  // whose parts begin at First.
  const auto spansEdge = [](std::int64_t Offset, std::int64_t Length, std::int64_t First) {
    const std::int64_t edge = First + ((Offset - First) / tShardedAnalysis::kJobBytes + 1) * tShardedAnalysis::kJobBytes;
    return Offset + Length > edge;
  };
  const auto add = [&](const tSegment &Seg) {
    const std::vector<std::uint8_t> frame = Frame(Seg);
    const bool pcapEdge = spansEdge(static_cast<std::int64_t>(pcap.Bytes().size()),
                                    static_cast<std::int64_t>(frame.size()) + 16, 24);
    for (int copy = 0; copy < (pcapEdge ? 2 : 1); ++copy, ++framesPcap) pcap.Add(frame, t);
    // An enhanced packet block: 32 bytes around the frame padded to 4.
    const bool ngEdge = spansEdge(static_cast<std::int64_t>(pcapng.offset()),
                                  32 + (static_cast<std::int64_t>(frame.size()) + 3) / 4 * 4, firstPcapng);
    for (int copy = 0; copy < (ngEdge ? 2 : 1); ++copy, ++framesPcapng)
      pcapng.epb(0, static_cast<std::uint64_t>(1'700'000'000.0 * 1e6 + t * 1e6), frame);
    edgesPcap += pcapEdge ? 1 : 0;
    edgesPcapng += ngEdge ? 1 : 0;
    t += 0.0001;
  };
  const tEndpoint client{"10.0.0.1", 40000, 1}, server{"10.0.0.2", 80, 2};
  for (int i = 0; i < 2000; ++i) {
    if (i % 100 == 0) {
      const std::uint32_t isn = 1000u + static_cast<std::uint32_t>(i) * 100000u;
      Connection(add, client, server, (i / 100) % 2 == 0 ? 10 : 20, isn, isn + 77);
    }
    Connection(add, {"10.3." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1), 33000, 3},
               {"10.4.0.1", 443, 4}, i % 3 == 0 ? 10 : -1, 100, 200);
  }
  ASSERT_GE(edgesPcap, 2);
  ASSERT_GE(edgesPcapng, 2);
  const std::string name = T.Path() + "/incarnations.pcap", nameNg = T.Path() + "/incarnations.pcapng";
  pcap.WriteTo(name);
  std::ofstream(nameNg, std::ios::binary)
      .write(reinterpret_cast<const char *>(pcapng.Data.data()), static_cast<std::streamsize>(pcapng.Data.size()));

  for (const auto &[file, frames] : {std::pair{name, framesPcap}, std::pair{nameNg, framesPcapng}}) {
    SCOPED_TRACE(file);
    const tOutcome one = Analyse({file}, 1);
    // 20 incarnations of the one 4-tuple beside 2,000 other connections.
    EXPECT_EQ(std::count(one.Report.begin(), one.Report.end(), '\n'), 1 + 2000 + 20);
    EXPECT_EQ(one.Frames, frames);
    ExpectSameOutputs({file}, T.Path(), {4});
  }
}

TEST(ShardedAnalysis, PartsOfAPcapFileFindTheirRecords) {
  tTempDir T;
  tPcapFile file;
  int connection = 0;
  double t = 1.0;
  const auto connectionsUpTo = [&](std::int64_t Size) {
    while (static_cast<std::int64_t>(file.Bytes().size()) < Size) {
      AddCleanConnection(file, {"10.7." + std::to_string(connection / 250) + "." + std::to_string(connection % 250 + 1), 35000, 1},
                         {"10.8.0.1", 80, 2}, t);
      ++connection;
      t += 0.02;
    }
  };
  // An Ethernet frame of an experimental type (no IP) carrying Payload.
  const auto rawFrame = [](const std::vector<std::uint8_t> &Payload) {
    std::vector<std::uint8_t> frame = {2, 0, 0, 0, 0, 9, 2, 0, 0, 0, 0, 8, 0x88, 0xB5};
    frame.insert(frame.end(), Payload.begin(), Payload.end());
    return frame;
  };
  const std::int64_t part = tShardedAnalysis::kJobBytes;
  connectionsUpTo(part - 150'000);
  // 300 kB of 16-byte records of no bytes, in the file's byte order and time.
  std::vector<std::uint8_t> fake;
  while (fake.size() < 300'000) {
    const std::uint32_t header[4] = {1'700'000'001u, 0, 0, 0};
    fake.insert(fake.end(), reinterpret_cast<const std::uint8_t *>(header),
                reinterpret_cast<const std::uint8_t *>(header) + sizeof header);
  }
  const std::int64_t fakeStart = static_cast<std::int64_t>(file.Bytes().size());
  file.Add(rawFrame(fake), t);
  ASSERT_LT(fakeStart, 24 + part);
  ASSERT_GT(static_cast<std::int64_t>(file.Bytes().size()), 24 + part);
  connectionsUpTo(2 * part + 200'000);
  file.Add(rawFrame(std::vector<std::uint8_t>(std::size_t(part) * 5 / 2, 0)), t += 0.01);
  connectionsUpTo(6 * part);
  const std::string whole = T.Path() + "/parts.pcap", cut = T.Path() + "/parts-cut.pcap";
  file.WriteTo(whole);
  std::ofstream(cut, std::ios::binary) << file.Bytes().substr(0, file.Bytes().size() - 30);

  for (const std::string &name : {whole, cut}) {
    SCOPED_TRACE(name);
    const tOutcome one = Analyse({name}, 1);
    EXPECT_EQ(one.Complete, name == whole);
    const tOutcome three = Analyse({name}, 3);
    EXPECT_EQ(three.Frames, one.Frames);
    EXPECT_EQ(three.Err, one.Err);
    EXPECT_EQ(three.Report, one.Report);
    ExpectSameOutputs({name}, "", {3});
  }
  // The part with the wrong guess was read a second time.
  std::vector<tTaskRecord> log;
  tShardedAnalysis analysis(3, {});
  analysis.SetTaskLog(&log);
  std::ostringstream err;
  tRunTotals totals;
  analysis.AnalyseFiles({whole}, true, err, nullptr, totals);
  std::map<std::int64_t, int> decodings;
  for (const tTaskRecord &task : log)
    if (task.Kind == 'D') ++decodings[task.Job];
  EXPECT_TRUE(std::any_of(decodings.begin(), decodings.end(), [](const auto &d) { return d.second > 1; }));
}

// Damaged copies of a pcap file of several parts (seeded, so every run tries the same ones): bits
// flipped in record headers, a length set to a huge value or to just past the end, records cut
// out, and the file cut short. Whatever the damage, 3 threads must print what 1 thread prints.
TEST(ShardedAnalysis, DamagedPcapFilesReadAlikeOnOneAndThreeThreads) {
  tTempDir T;
  tPcapFile file;
  std::vector<std::size_t> records; // offset of each record header
  double t = 1.0;
  for (int i = 0; static_cast<std::int64_t>(file.Bytes().size()) < 3 * tShardedAnalysis::kJobBytes + 100'000; ++i) {
    const std::size_t before = file.Bytes().size();
    AddCleanConnection(file, {"10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1), 36000, 1},
                       {"10.10.0.1", 80, 2}, t, 100, 1200);
    t += 0.01;
    // AddCleanConnection writes 10 records; find their headers by walking from before.
    for (std::size_t at = before; at < file.Bytes().size();) {
      records.push_back(at);
      std::uint32_t length = 0;
      std::memcpy(&length, file.Bytes().data() + at + 8, 4);
      at += 16 + length;
    }
  }
  std::uint64_t seed = 0x5EED5EED;
  const auto next = [&seed](std::uint64_t Bound) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (seed >> 33) % Bound;
  };
  for (int variant = 0; variant < 24; ++variant) {
    std::string bytes = file.Bytes();
    const std::size_t at = records[next(records.size())];
    std::string what;
    switch (variant % 6) {
    case 0: // a bit of a header flipped
      bytes[at + next(16)] ^= static_cast<char>(1u << next(8));
      what = "bit flip";
      break;
    case 1: { // the captured length set huge
      const std::uint32_t huge = 0x7FFF0000u;
      std::memcpy(&bytes[at + 8], &huge, 4);
      what = "huge length";
      break;
    }
    case 2: { // the captured length running just past the end of the file
      const auto past = static_cast<std::uint32_t>(bytes.size() - at - 16 + 1);
      std::memcpy(&bytes[at + 8], &past, 4);
      what = "length past the end";
      break;
    }
    case 3: // a few bytes of a record cut out
      bytes.erase(at + 20, 1 + next(40));
      what = "bytes cut out";
      break;
    case 4: // cut short
      bytes.resize(at + next(40));
      what = "cut short";
      break;
    default: // a record's header turned into a copy of another's
      std::memcpy(&bytes[at], &bytes[records[next(records.size())]], 16);
      what = "header copied";
      break;
    }
    SCOPED_TRACE(std::to_string(variant) + ": " + what + " at " + std::to_string(at));
    const std::string name = T.Path() + "/damaged-" + std::to_string(variant) + ".pcap";
    std::ofstream(name, std::ios::binary) << bytes;
    const tOutcome one = Analyse({name}, 1);
    const tOutcome three = Analyse({name}, 3);
    EXPECT_EQ(three.Complete, one.Complete);
    EXPECT_EQ(three.Frames, one.Frames);
    EXPECT_EQ(three.Err, one.Err);
    EXPECT_EQ(three.Report, one.Report);
    std::filesystem::remove(name);
  }
}

// A pcapng file read in parts: a second interface described in the middle, name resolution
// after it, interface statistics at the end, and a copy cut off inside a packet block. A part
// reads packet blocks only and leaves the rest to the file's own loader: the same outputs on 1
// and 3 threads, and the frames of the second interface on their own link type.
TEST(ShardedAnalysis, PartsOfAPcapngFileStopAtOtherBlocks) {
  tTempDir T;
  pcapngtest::Writer ng;
  ng.shb().idb(1);
  double t = 1.0;
  int connection = 0;
  std::uint32_t interface = 0;
  // Segments of clean connections as enhanced packet blocks on the current interface, the second
  // interface (Linux cooked capture, link type 113) getting the Ethernet frame without its header
  // and a cooked header instead.
  tPcapFile sink(1, [&](const std::vector<std::uint8_t> &Ethernet) {
    std::vector<std::uint8_t> frame = Ethernet;
    if (interface == 1) {
      std::vector<std::uint8_t> cooked = {0, 0, 0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0, Ethernet[12], Ethernet[13]};
      cooked.insert(cooked.end(), Ethernet.begin() + 14, Ethernet.end());
      frame = cooked;
    }
    ng.epb(interface, static_cast<std::uint64_t>(1'700'000'000.0 * 1e6 + t * 1e6), frame);
    t += 0.0001;
    return std::vector<std::uint8_t>{};
  });
  const auto connectionsUpTo = [&](std::size_t Size) {
    while (ng.offset() < Size) {
      AddCleanConnection(sink, {"10.11." + std::to_string(connection / 250) + "." + std::to_string(connection % 250 + 1), 37000, 1},
                         {"10.12.0.1", 80, 2}, t);
      ++connection;
    }
  };
  const auto part = static_cast<std::size_t>(tShardedAnalysis::kJobBytes);
  connectionsUpTo(part * 5 / 2);
  ng.idb(113);
  interface = 1;
  connectionsUpTo(part * 3);
  ng.nrb({{1, {10, 12, 0, 1}, "server.example"}});
  connectionsUpTo(part * 4);
  ng.isb(0, 1'700'000'000ull * 1'000'000).isb(1, 1'700'000'000ull * 1'000'000);
  const std::string whole = T.Path() + "/parts.pcapng", cut = T.Path() + "/parts-cut.pcapng";
  std::ofstream(whole, std::ios::binary).write(reinterpret_cast<const char *>(ng.Data.data()), static_cast<std::streamsize>(ng.Data.size()));
  std::ofstream(cut, std::ios::binary).write(reinterpret_cast<const char *>(ng.Data.data()), static_cast<std::streamsize>(part * 2 + 7));
  for (const std::string &name : {whole, cut}) {
    SCOPED_TRACE(name);
    const tOutcome one = Analyse({name}, 1);
    EXPECT_EQ(one.Complete, name == whole) << one.Err;
    EXPECT_EQ(std::count(one.Report.begin(), one.Report.end(), '\n') > 1000, true);
    const tOutcome three = Analyse({name}, 3);
    EXPECT_EQ(three.Complete, one.Complete);
    EXPECT_EQ(three.Frames, one.Frames);
    EXPECT_EQ(three.Err, one.Err);
    EXPECT_EQ(three.Report, one.Report);
    ExpectSameOutputs({name}, "", {3});
  }
}

TEST(ShardedAnalysis, EachShardSeesItsConnectionsInCaptureOrder) {
  tTempDir T;
  const std::string big = ManyConnections(T, 2000);
  tShardHooks hooks;
  // Per shard, the frames of its segments: a shard is analysed by one worker at a time, so each
  // vector is written by one thread at a time.
  std::vector<std::vector<std::int64_t>> seen(4);
  hooks.OnSegment = [&](std::int32_t Shard, const tTCPSegment &Segment) {
    seen[static_cast<std::size_t>(Shard)].push_back(Segment.FrameLocation.FileFrameIndex);
  };
  tShardedAnalysis analysis(4, {}, hooks);
  std::ostringstream err;
  tRunTotals totals;
  analysis.AnalyseFiles({big}, true, err, nullptr, totals);
  analysis.Finalize();
  std::size_t segments = 0;
  for (std::size_t s = 0; s < seen.size(); ++s) {
    EXPECT_TRUE(std::is_sorted(seen[s].begin(), seen[s].end())) << "shard " << s;
    EXPECT_GT(seen[s].size(), 2000u) << "shard " << s; // about a quarter of 20,000 segments
    segments += seen[s].size();
  }
  EXPECT_EQ(segments, 20000u);
  // Every connection lies in the shard its flow's key names, and the merged order is the order
  // of the first frames.
  ASSERT_EQ(analysis.FlowCount(), 2000);
  std::int64_t previous = 0;
  for (std::int32_t n = 1; n <= analysis.FlowCount(); ++n) {
    const tTCPFlow &flow = *analysis.GetFlow(n);
    EXPECT_EQ(analysis.ShardOfFlow(flow), static_cast<std::int32_t>(ShardOf(ShardKey(flow), 4)));
    const std::int64_t first = flow.BasicState().FirstFrameFileLocation.FileFrameIndex;
    EXPECT_GT(first, previous) << "connection " << n;
    previous = first;
  }
}

// What a run holds beyond its connections does not grow with the threads: a run on 1,024 threads
// over a file of more parts than the jobs a run may hold has at most that many in flight, at
// most kMostShards shards, and the report of a run on one thread.
TEST(ShardedAnalysis, ThreadsBeyondTheBudgetShareItsShardsAndJobs) {
  tTempDir T;
  tPcapFile file;
  double t = 1.0;
  std::vector<std::uint32_t> seq(16, 1000);
  const std::int64_t size = (tShardedAnalysis::kMostJobsInFlight + 8) * tShardedAnalysis::kJobBytes;
  for (int i = 0; static_cast<std::int64_t>(file.Bytes().size()) < size; ++i) {
    const auto c = static_cast<std::size_t>(i % 16);
    const tEndpoint client{"10.7.0." + std::to_string(c + 1), 41000, 1}, server{"10.8.0.1", 443, 2};
    file.Add(tSegment{client, server, seq[c], 5000, PSH | ACK, 64240, 1400}, t);
    seq[c] += 1400;
    if (i % 2 == 1) file.Add(tSegment{server, client, 5000, seq[c], ACK, 65160, 0}, t + 0.0001);
    t += 0.0002;
  }
  const std::string name = T.Path() + "/bulk.pcap";
  file.WriteTo(name);

  const tOutcome one = Analyse({name}, 1);
  EXPECT_GE(std::count(one.Report.begin(), one.Report.end(), '\n'), 16); // a row per connection
  for (const std::int32_t threads : {3, 1024}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    tShardedAnalysis analysis(threads, {});
    std::ostringstream err;
    tRunTotals totals;
    analysis.AnalyseFiles({name}, false, err, nullptr, totals);
    analysis.Finalize();
    EXPECT_EQ(analysis.ShardCount(), std::min(threads, tShardedAnalysis::kMostShards));
    EXPECT_GT(analysis.PeakJobsInFlight(), 0u);
    EXPECT_LE(analysis.PeakJobsInFlight(), static_cast<std::size_t>(tShardedAnalysis::JobsInFlightFor(threads)));
    EXPECT_LE(analysis.PeakJobsInFlight(), static_cast<std::size_t>(tShardedAnalysis::kMostJobsInFlight));
    EXPECT_EQ(RenderReport(analysis.FlowCount(), [&](std::int32_t n) { return analysis.GetFlow(n); }, false, "\n"),
              one.Report);
    EXPECT_EQ(err.str(), one.Err);
  }
}

TEST(ShardedAnalysis, ErrorOfTheAnalysisStopsTheRunAndReachesTheCaller) {
  tTempDir T;
  const std::string big = ManyConnections(T, 2000);
  for (std::int32_t threads : {1, 2, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    // The segment of frame 7,000 fails, wherever it is analysed; the first file is read again
    // and again so that the reading would go on long after it.
    tShardHooks hooks;
    hooks.OnSegment = [](std::int32_t, const tTCPSegment &Segment) {
      if (Segment.FrameLocation.FileIndex == 1 && Segment.FrameLocation.FileFrameIndex == 7000)
        throw EAssertionFailed("segment 7000 refused");
    };
    tShardedAnalysis analysis(threads, {}, hooks);
    std::ostringstream err;
    tRunTotals totals;
    try {
      analysis.AnalyseFiles({big, big, big, big}, true, err, nullptr, totals);
      ADD_FAILURE() << "no error";
    } catch (const EAssertionFailed &e) {
      EXPECT_STREQ(e.what(), "segment 7000 refused");
    }
  }
}

TEST(ShardedAnalysis, RetransmissionCountsComeFromEachConnectionsShard) {
  tTempDir T;
  tPcapFile file;
  // Connection i sends its request i % 4 times more: a count of its own per connection.
  double t = 1.0;
  for (int i = 0; i < 300; ++i) {
    const tEndpoint client{"10.5." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1), 41000, 1};
    const tEndpoint server{"10.6.0.1", 80, 2};
    std::uint32_t c = 100, s = 900;
    file.Add(tSegment{client, server, c, 0, SYN, 64240, 0, 1460}, t += 0.001);
    file.Add(tSegment{server, client, s, c + 1, SYN | ACK, 64240, 0, 1460}, t += 0.001);
    ++c, ++s;
    for (int k = 0; k <= i % 4; ++k) file.Add(tSegment{client, server, c, s, PSH | ACK, 64240, 50}, t += 0.3);
  }
  const std::string name = T.Path() + "/retransmissions.pcap";
  file.WriteTo(name);
  tAnalysisOptions options;
  options.Retransmissions = true;
  for (std::int32_t threads : {1, 3}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    tShardedAnalysis analysis(threads, options);
    std::ostringstream err;
    tRunTotals totals;
    analysis.AnalyseFiles({name}, true, err, nullptr, totals);
    analysis.Finalize();
    ASSERT_EQ(analysis.FlowCount(), 300);
    ASSERT_NE(analysis.Retransmissions(), nullptr);
    for (std::int32_t n = 1; n <= 300; ++n)
      EXPECT_EQ(analysis.Retransmissions()->Counts(*analysis.GetFlow(n)).Client.Segments, (n - 1) % 4)
          << "connection " << n;
  }
}

// Every capture of the corpus gives the same report, extended report, JSON Lines, summary and
// HTML page, messages and exit status on 1 and on 3 threads.
TEST(ShardedAnalysis, CorpusOnThreeThreadsEqualsOneThread) {
  namespace fs = std::filesystem;
  const fs::path corpus = SEGSCOPE_CORPUS_DIR;
  if (!fs::is_directory(corpus)) GTEST_SKIP() << "no capture corpus at " << corpus;
  tTempDir T;
  for (const fs::path &file : CorpusFiles(corpus)) {
    SCOPED_TRACE(file.string());
    ExpectSameOutputs({file.string()}, T.Path(), {3});
  }
}

// The rows of a run in one process are rendered in slices on several threads: the report and the
// JSON Lines written from them equal those rendered in one piece, around the slices' edges.
TEST(ShardedAnalysis, RowsRenderedInSlicesEqualTheWholeReport) {
  tTempDir T;
  for (std::int32_t count : {1, tThreadsResult::kSlice + 1, 2 * tThreadsResult::kSlice + 1}) {
    const std::string capture = ManyConnections(T, count);
    tShardedAnalysis analysis(2, tAnalysisOptions{.Retransmissions = true});
    std::ostringstream err;
    tRunTotals totals;
    analysis.AnalyseFiles({capture}, true, err, nullptr, totals);
    analysis.Finalize();
    ASSERT_EQ(analysis.FlowCount(), count);
    const auto getFlow = [&](std::int32_t n) -> const tTCPFlow * { return analysis.GetFlow(n); };
    const std::vector<std::string> files = {capture};
    for (std::int32_t threads : {1, 2, 3})
      for (bool omit : {false, true}) {
        SCOPED_TRACE(std::to_string(count) + (omit ? " without header " : " ") + std::to_string(threads) + " threads");
        tThreadsResult result(analysis, totals, files, threads, nullptr);
        tOutputPlan plan;
        plan.OmitHeader = omit;
        std::ostringstream report, json;
        WriteReportRows(report, result, plan, "\r\n");
        EXPECT_EQ(report.str(), RenderReport(count, getFlow, omit, "\r\n"));
        WriteJSONRows(json, result);
        EXPECT_EQ(json.str(), RenderJSONLines(count, getFlow, analysis.Retransmissions(), files));
      }
  }
}
