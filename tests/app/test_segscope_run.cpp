// The run over the file list and its report: console and CSV output, header, file name rules,
// messages, and files that cannot be read to their end.
#include "app/output/segscope_report.h"
#include "app/segscope_run.h"
#include "app/segscope_settings.h"
#include "pipeline/pipeline_reading.h"
#include "pipeline/pipeline_workers.h"

#include "analysis/class_conversationstore_tcpcheck.h"
#include "app/output/segscope_json.h"

#include "base/base_exceptions.h"
#include "app/capture_builder.h"
#include "app/corpus_files.h"
#include "app/run_report.h"
#include "app/temp_dir.h"
#include "loader/pcapng_test_writer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace capture_builder;

namespace {

const tEndpoint kClient{"10.0.0.1", 40000, 1};
const tEndpoint kServer{"10.0.0.2", 80, 2};
const tEndpoint kClient6{"2001:db8::1", 40001, 3};
const tEndpoint kServer6{"2001:db8::2", 443, 4};

tRunSettings Settings(const std::string &Letters) {
  tRunSettings s;
  for (char c : Letters) {
    if (c == 'q') s.boQuiet = true;
    if (c == 'c') s.boCSV = true;
    if (c == 'f') s.boForce = true;
    if (c == 'o') s.boOmitHeader = true;
  }
  return s;
}

std::vector<std::string> Split(const std::string &Text, const std::string &Separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = Text.find(Separator, start);
    if (at == std::string::npos) {
      parts.push_back(Text.substr(start));
      return parts;
    }
    parts.push_back(Text.substr(start, at - start));
    start = at + Separator.size();
  }
}

std::string ReadFile(const std::string &Name) {
  std::ifstream f(Name, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Two clean connections, one over IPv4 and one over IPv6; ClientPortOffset tells the connections
// of different files apart.
std::string TwoConnections(const tTempDir &T, const std::string &Name, std::uint16_t ClientPortOffset = 0) {
  tPcapFile f;
  tEndpoint client = kClient, client6 = kClient6;
  client.Port = static_cast<std::uint16_t>(client.Port + ClientPortOffset);
  client6.Port = static_cast<std::uint16_t>(client6.Port + ClientPortOffset);
  AddCleanConnection(f, client, kServer, 0.0, 100, 1000);
  AddCleanConnection(f, client6, kServer6, 1.0, 20, 3000);
  const std::string path = T.Path() + "/" + Name;
  f.WriteTo(path);
  return path;
}

std::string Header() {
  return "Address A;Port A;Address B;PortB;Handshake State;Teardown Client;Teardown Server;"
         "Reset State;Symptoms;State Location;Client IP;First IP seen;Client determined;"
         "Common MSS;GapRatio;Total Symptom Score;Initial RTT (ns);SYN Packets Seen;"
         "SYN Reset count;Client FIN count;Server FIN count;Client RST count;Server RST count;"
         "Client packet count;Server packet count;Client discarded packets;"
         "Server discarded packets;Client segment bytes;Server segment bytes;Client CRC errors;"
         "Server CRC errors;Client TTL;Server TTL;Client MSS;Server MSS;Display Filter;"
         "Capture Filter";
}

} // namespace

TEST(RunReport, ConsoleReportHasTheHeaderAndOneLinePerConnection) {
  tTempDir T;
  const std::string file = TwoConnections(T, "two.pcap");
  const tRun r = RunFiles({file}, Settings(""));
  EXPECT_EQ(r.Status, esSuccess);
  EXPECT_EQ(r.Err, "Investigating file \"" + file + "\"\n");
  const std::vector<std::string> lines = Split(r.Out, "\n");
  ASSERT_EQ(lines.size(), 4u) << r.Out; // header, two connections, and the empty rest after the last LF
  EXPECT_EQ(lines[0], Header());
  EXPECT_EQ(lines[3], "");
  struct tExpected {
    const char *Endpoints;
    const char *Counts; // SYNs, SYN resets, FINs, RSTs, packets, discarded, bytes
    const char *Filters;
  };
  const tExpected expected[] = {
      {"10.0.0.1;40000;10.0.0.2;80", "1;0;1;1;0;0;6;4;0;0;100;1000",
       "ip.addr==10.0.0.1 and ip.addr==10.0.0.2 and tcp.port==40000 and tcp.port==80;"
       "host 10.0.0.1 and 10.0.0.2 and tcp port 40000 and 80"},
      {"2001:db8::1;40001;2001:db8::2;443", "1;0;1;1;0;0;6;4;0;0;20;3000",
       "ipv6.addr==2001:db8::1 and ipv6.addr==2001:db8::2 and tcp.port==40001 and tcp.port==443;"
       "host 2001:db8::1 and 2001:db8::2 and tcp port 40001 and 443"},
  };
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const std::vector<std::string> cols = Split(lines[i + 1], ";");
    ASSERT_EQ(cols.size(), 37u) << lines[i + 1];
    auto join = [&](std::size_t from, std::size_t to) {
      std::string s;
      for (std::size_t k = from; k < to; ++k) s += (k > from ? ";" : "") + cols[k];
      return s;
    };
    EXPECT_EQ(join(0, 4), expected[i].Endpoints);
    EXPECT_EQ(cols[4], "Complete");
    EXPECT_EQ(join(17, 29), expected[i].Counts);
    EXPECT_EQ(join(35, 37), expected[i].Filters);
  }
}

TEST(RunReport, OmitHeaderAndQuiet) {
  tTempDir T;
  const std::string file = TwoConnections(T, "two.pcap");
  const tRun full = RunFiles({file}, Settings(""));
  const tRun r = RunFiles({file}, Settings("oq"));
  EXPECT_EQ(r.Status, esSuccess);
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.Out, full.Out.substr(full.Out.find('\n') + 1));
}

TEST(RunReport, CSVFileNamesMessagesAndLineEnds) {
  struct tCase {
    const char *Name;
    std::vector<std::string> Files; // relative to the temporary directory
    std::string Switches;
    bool Existing;     // a CSV file is there before the run
    std::string CSV;   // the CSV file's expected name, relative to the temporary directory
    int Status;
    bool Written;      // the CSV file holds the report afterwards
    bool Progress;     // the run names the files and the CSV file on err
  };
  const std::vector<tCase> cases = {
      {"one file: its name with .csv", {"d/a.pcapng"}, "c", false, "d/a.csv", esSuccess, true, true},
      {"one file without extension", {"d/trace"}, "c", false, "d/trace.csv", esSuccess, true, true},
      {"one file, last dot only", {"d/x.y.pcap"}, "c", false, "d/x.y.csv", esSuccess, true, true},
      {"two files: segscope.csv in the current directory", {"d/a.pcapng", "d/b.pcap"}, "c", false,
       "segscope.csv", esSuccess, true, true},
      {"existing file is kept", {"d/a.pcapng"}, "c", true, "d/a.csv", esNoInput, false, true},
      {"existing file is kept, also when quiet", {"d/a.pcapng"}, "cq", true, "d/a.csv", esNoInput,
       false, false},
      {"forced overwrite", {"d/a.pcapng"}, "cf", true, "d/a.csv", esSuccess, true, true},
      {"quiet and without header", {"d/a.pcapng"}, "cqo", false, "d/a.csv", esSuccess, true, false},
  };
  for (const tCase &c : cases) {
    SCOPED_TRACE(c.Name);
    tTempDir T;
    T.Dir("d");
    T.Dir("cwd");
    std::vector<std::string> files;
    for (const std::string &f : c.Files)
      files.push_back(TwoConnections(T, f, static_cast<std::uint16_t>(10 * files.size())));
    const std::string csv =
        c.CSV == "segscope.csv" ? T.Path() + "/cwd/segscope.csv" : T.Path() + "/" + c.CSV;
    if (c.Existing) T.File(c.CSV == "segscope.csv" ? "cwd/segscope.csv" : c.CSV, "old");

    tCurrentDirGuard cd(T.Path() + "/cwd");
    const tRun r = RunFiles(files, Settings(c.Switches));
    EXPECT_EQ(r.Status, c.Status);
    EXPECT_EQ(r.Out, "");

    // A CSV file that may not be written is refused before any file is read.
    std::string err;
    if (c.Progress && c.Written)
      for (const std::string &f : files) err += "Investigating file \"" + f + "\"\n";
    if (c.Existing && !c.Written) {
      err += "Output file \"" + csv.substr(csv.rfind('/') + 1) +
             "\" exists, cannot write (use /f to force)\n";
      EXPECT_EQ(ReadFile(csv), "old");
    } else if (c.Progress) {
      err += "Storing results to \"" + csv + "\"\n";
    }
    EXPECT_EQ(r.Err, err);
    if (!c.Written) continue;

    const std::string content = ReadFile(csv);
    const std::vector<std::string> lines = Split(content, "\r\n");
    const bool header = c.Switches.find('o') == std::string::npos;
    const std::size_t connections = 2 * files.size();
    ASSERT_EQ(lines.size(), connections + (header ? 1 : 0) + 1) << content;
    EXPECT_EQ(lines.back(), ""); // the last line ends in CR LF too
    EXPECT_EQ(content.find('\n'), content.find("\r\n") + 1);
    EXPECT_EQ(content.find("\n\n"), std::string::npos);
    EXPECT_NE(content.substr(0, 3), "\xEF\xBB\xBF");
    if (header)
      EXPECT_EQ(lines[0], Header());
    else
      EXPECT_EQ(lines[0].substr(0, 27), "10.0.0.1;40000;10.0.0.2;80;");
  }
}

TEST(RunReport, NoConnectionMeansNoReportAndNoCSVFile) {
  tTempDir T;
  tPcapFile empty;
  const std::string file = T.Path() + "/empty.pcap";
  empty.WriteTo(file);
  const std::string text = T.File("notes.txt", "not a capture at all\n");
  // An empty file matches the start of the ENC signature; it holds no capture and is passed over.
  const std::string zero = T.File("zero.enc", "");
  const std::string gone = T.Path() + "/vanished.pcap";
  // A named pipe is not a capture file: it is passed over without waiting for a writer.
  const std::string fifo = T.Path() + "/pipe.pcap";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string switches : {"", "c", "q", "cq"}) {
    SCOPED_TRACE(switches);
    const tRun r = RunFiles({file, gone, text, zero, fifo}, Settings(switches));
    // The text file is not read: the run fails, the others are passed over.
    EXPECT_EQ(r.Status, esFailure);
    EXPECT_EQ(r.Out, "");
    const bool quiet = switches.find('q') != std::string::npos;
    // The vanished file is skipped before its progress message, the text file and the pipe after
    // it.
    // The text file is named as no capture, in quiet mode as well; the empty file is not.
    const std::string notCapture = "File \"" + text + "\" is not a capture file of a known format\n";
    EXPECT_EQ(r.Err, quiet ? notCapture
                           : "Investigating file \"" + file + "\"\nInvestigating file \"" + text + "\"\n" + notCapture +
                                 "Investigating file \"" + zero + "\"\nInvestigating file \"" + fifo +
                                 "\"\nNo TCP connection found\n");
    EXPECT_FALSE(std::filesystem::exists(T.Path() + "/segscope.csv"));
  }
}

// A capture that ends inside a record header: the loader's error is reported, the frames before
// it and the other files are analysed, the report is written, and the status says a file failed.
TEST(RunReport, FileThatEndsEarlyKeepsWhatWasRead) {
  tTempDir T;
  const std::string good = TwoConnections(T, "good.pcap");
  tPcapFile cut;
  AddCleanConnection(cut, {"10.9.0.1", 50000, 5}, {"10.9.0.2", 22, 6}, 5.0);
  const std::string damaged = T.Path() + "/damaged.pcap";
  std::string bytes = cut.Bytes() + std::string(10, '\0'); // 10 bytes of a record header
  std::ofstream(damaged, std::ios::binary) << bytes;

  const tRun r = RunFiles({damaged, good}, Settings("o"));
  EXPECT_EQ(r.Status, esFailure);
  EXPECT_EQ(r.Err, "Investigating file \"" + damaged + "\"\n"
                   "EInOutError: Error reading \"" + damaged + "\": Error: unexpected end of PCAP file (PCAPLoader.readBatchFromDisk).\n"
                   "Investigating file \"" + good + "\"\n");
  const std::vector<std::string> lines = Split(r.Out, "\n");
  ASSERT_EQ(lines.size(), 4u) << r.Out;
  EXPECT_EQ(lines[0].substr(0, 28), "10.9.0.1;50000;10.9.0.2;22;C");
  EXPECT_NE(lines[0].find(";6;4;0;0;100;1000;"), std::string::npos) << lines[0];
}

// A pcapng file cut in its section header, its interface block or its first packet: the loader
// records the damage instead of raising it, and the run still names it, once, and fails, on one
// thread and on several (where the file would be shared out in parts after its header).
TEST(RunReport, PcapngCutBeforeItsPacketsIsNamedOnEveryThreadCount) {
  tTempDir T;
  const auto le32 = [](std::string &b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
  };
  std::string shb, idb, epb;
  le32(shb, 0x0A0D0D0A), le32(shb, 28), le32(shb, 0x1A2B3C4D), le32(shb, 0x00000001);
  shb.append(8, '\xFF'), le32(shb, 28);
  le32(idb, 1), le32(idb, 20), le32(idb, 1), le32(idb, 65535), le32(idb, 20);
  le32(epb, 6), le32(epb, 32 + 60), le32(epb, 0), le32(epb, 0), le32(epb, 0), le32(epb, 60), le32(epb, 60);
  epb.append(60, '\0'), le32(epb, 32 + 60);
  const struct {
    std::string Bytes, Error;
  } cases[] = {
      {shb.substr(0, 20), "incomplete pcapng file, cannot read Section Block Header"},
      {shb + idb.substr(0, 12), "incomplete pcapng file, cannot read Interface Description Header"},
      {shb + idb + epb.substr(0, 40), "incomplete pcapng file, cannot read Enhanced Packet Block"},
  };
  for (const auto &c : cases) {
    const std::string name = T.Path() + "/cut.pcapng";
    std::ofstream(name, std::ios::binary | std::ios::trunc) << c.Bytes;
    for (std::int32_t threads : {1, 2, 3}) {
      SCOPED_TRACE(c.Error + ", threads " + std::to_string(threads));
      tRunSettings settings = Settings("q");
      settings.Threads = threads;
      const tRun r = RunFiles({name}, settings);
      EXPECT_EQ(r.Status, esFailure);
      EXPECT_EQ(r.Err, "EInOutError: Error reading \"" + name + "\": " + c.Error + "\n");
    }
  }
}

// A capture of a link type that is not decoded would look like one without TCP: the link type and
// the frames passed over are named once per file, on one thread and several, and in pcapng files
// whose interfaces mix decoded and undecoded link types only the undecoded frames count.
TEST(RunReport, UndecodedLinkTypesAreNamedWithTheirFrames) {
  tTempDir T;
  tPcapFile usb(189); // USB with Linux headers
  for (int i = 0; i < 5; ++i) usb.Add(std::vector<std::uint8_t>(64, 0x11), 1.0 + i);
  const std::string pcap = T.Path() + "/usb.pcap";
  usb.WriteTo(pcap);
  pcapngtest::Writer ng;
  ng.shb().idb(1).idb(147);
  const std::vector<std::uint8_t> frame = capture_builder::Frame(
      capture_builder::tSegment{{"10.0.0.1", 40000, 1}, {"10.0.0.2", 80, 2}, 1000, 0, capture_builder::SYN});
  for (int i = 0; i < 3; ++i) {
    ng.epb(1, 1'600'000'000'000'000ULL + i, std::vector<std::uint8_t>(40, 0x22));
    ng.epb(0, 1'600'000'000'000'000ULL + i, frame);
  }
  ng.epb(1, 1'600'000'000'000'100ULL, std::vector<std::uint8_t>(40, 0x22));
  const std::string pcapng = T.Path() + "/mixed.pcapng";
  std::ofstream(pcapng, std::ios::binary) << std::string(ng.Data.begin(), ng.Data.end());
  for (std::int32_t threads : {1, 3}) {
    SCOPED_TRACE(threads);
    tRunSettings settings = Settings("qo");
    settings.Threads = threads;
    const tRun r = RunFiles({pcap, pcapng}, settings);
    EXPECT_EQ(r.Status, esSuccess);
    EXPECT_EQ(r.Err, "File \"" + pcap + "\": link type 189 is not decoded, 5 frames passed over\n"
                     "File \"" + pcapng + "\": link type 147 is not decoded, 4 frames passed over\n");
    EXPECT_EQ(Split(r.Out, "\n").size(), 2u) << r.Out; // the SYN's connection
  }
}

namespace {

// The bytes of File with every record cut to Snap bytes (its original length kept), as a capture
// with that snap length writes them.
std::string WithSnapLength(const std::string &Bytes, std::uint32_t Snap) {
  std::string out = Bytes.substr(0, 24);
  std::memcpy(out.data() + 16, &Snap, 4);
  for (std::size_t at = 24; at + 16 <= Bytes.size();) {
    std::uint32_t length = 0;
    std::memcpy(&length, Bytes.data() + at + 8, 4);
    const std::uint32_t kept = std::min(length, Snap);
    std::string head = Bytes.substr(at, 16);
    std::memcpy(head.data() + 8, &kept, 4);
    out += head + Bytes.substr(at + 16, kept);
    at += 16 + length;
  }
  return out;
}

} // namespace

// Frames that could not be taken in full are named once per file with their reason, alike on one
// thread, on several and in partitions, and counted in the summary: frames that stop at an
// EtherType no parser decodes (one of a protocol that never carries IP passes in silence), TCP
// headers cut short by the snap length, and times that run backwards, also at the first frame of a
// part of the file read apart.
TEST(RunReport, FramesNotTakenInFullAreNamedPerFile) {
  tTempDir T;
  tPcapFile types;
  AddCleanConnection(types, kClient, kServer, 1.0);
  for (const std::uint16_t type : {0x88B5, 0x88CC, 0x88B5, 0x88B5, 0x88CC}) {
    std::vector<std::uint8_t> frame(60, 0x45);
    frame[12] = static_cast<std::uint8_t>(type >> 8);
    frame[13] = static_cast<std::uint8_t>(type);
    types.Add(frame, 2.0);
  }
  const std::string typesName = T.Path() + "/types.pcap";
  types.WriteTo(typesName);

  tPcapFile whole;
  AddCleanConnection(whole, kClient, kServer, 1.0);
  const std::string cutName = T.Path() + "/snap40.pcap";
  std::ofstream(cutName, std::ios::binary) << WithSnapLength(whole.Bytes(), 40);

  // Over two MiB of data segments, so that the reading in parts cuts it in three: frame 10 is
  // 8.36 s earlier than frame 9, and the first frame of the second part 1 s earlier than the one
  // before it.
  tPcapFile bulk;
  std::uint32_t seq = 1000;
  std::vector<std::size_t> offsets;
  std::vector<double> times;
  for (int i = 0; static_cast<std::int64_t>(bulk.Bytes().size()) < (5 << 20) / 2; ++i) {
    offsets.push_back(bulk.Bytes().size());
    times.push_back(100.0 + i * 0.001);
    bulk.Add(capture_builder::tSegment{kClient, kServer, seq, 5000, capture_builder::ACK, 64240, 1400}, times.back());
    seq += 1400;
  }
  std::size_t second = 0; // index of the first frame of the second part
  while (offsets[second] < 24 + (std::size_t{1} << 20)) ++second;
  tPcapFile backwards;
  seq = 1000;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    double t = times[i];
    if (i == 9) t = times[8] - 8.36;
    if (i == second) t = times[second - 1] - 1.0;
    backwards.Add(capture_builder::tSegment{kClient, kServer, seq, 5000, capture_builder::ACK, 64240, 1400}, t);
    seq += 1400;
  }
  const std::string backName = T.Path() + "/backwards.pcap";
  backwards.WriteTo(backName);

  const std::string expected = "File \"" + typesName + "\": 3 frames with EtherType 0x88b5 not decoded\n"
                               "File \"" + cutName + "\": 10 frames with a TCP header cut short by the snap length\n"
                               "File \"" + backName + "\": 2 frames whose times run backwards (first: frame 10, by 8.36 s)\n";
  const std::string counted = "Frames: " + std::to_string(15 + 10 + offsets.size()) +
                              " (3 with EtherType 0x88b5 not decoded, 10 with a TCP header cut short, 2 whose times "
                              "run backwards)\n";
  struct tArrangement {
    const char *What;
    std::int32_t Threads, Partitions;
  };
  for (const tArrangement a : {tArrangement{"one thread", 1, 0}, {"three threads", 3, 0}, {"partitions", 2, 3}}) {
    SCOPED_TRACE(a.What);
    tRunSettings settings = Settings("qo");
    settings.Threads = a.Threads;
    if (a.Partitions > 0) {
      settings.Partitions = a.Partitions;
      settings.WorkDir = T.Path() + "/work";
    }
    const tRun r = RunFiles({typesName, cutName, backName}, settings);
    EXPECT_EQ(r.Status, esSuccess);
    EXPECT_EQ(r.Err, expected);
    settings.boSummary = true;
    const tRun s = RunFiles({typesName, cutName, backName}, settings);
    EXPECT_EQ(s.Err, expected);
    EXPECT_NE(s.Out.find(counted), std::string::npos) << s.Out;
    std::filesystem::remove_all(T.Path() + "/work");
  }
}

// What was not captured is never read as a value. With a snap length of 40 bytes (Ethernet, IPv4
// and the ports and half the sequence number of TCP) clean connections are still found, with the
// packets of each side (counted as discarded: their headers were not read), but no symptom, no
// round-trip time and no conclusion from flags, windows or numbers that are not there; frames whose
// IPv6 header is cut are named as well. And a
// handshake whose third packet was stamped before its SYN (the capture's times ran backwards)
// has no round-trip time: the negative span is not turned into a duration.
TEST(RunReport, NothingIsConcludedFromWhatWasNotCaptured) {
  tTempDir T;
  tPcapFile whole;
  AddCleanConnection(whole, kClient, kServer, 1.0);
  AddCleanConnection(whole, {"10.0.0.3", 40003, 5}, kServer, 1.5);
  AddCleanConnection(whole, kClient6, kServer6, 2.0); // its IPv6 header is longer than what is left
  const std::string cutName = T.Path() + "/snap40.pcap";
  std::ofstream(cutName, std::ios::binary) << WithSnapLength(whole.Bytes(), 40);

  // SYN at 50.000 s, SYN/ACK at 50.001 s, the third packet stamped 8.36 s before the SYN.
  tPcapFile late;
  const double times[] = {50.0, 50.001, 50.0 - 8.36, 50.003, 50.004, 50.005, 50.006, 50.007, 50.008, 50.009};
  tPcapFile clean;
  AddCleanConnection(clean, kClient, kServer, 50.0);
  {
    std::size_t at = 24;
    for (const double t : times) {
      std::uint32_t length = 0;
      std::memcpy(&length, clean.Bytes().data() + at + 8, 4);
      const auto *frame = reinterpret_cast<const std::uint8_t *>(clean.Bytes().data() + at + 16);
      late.Add(std::vector<std::uint8_t>(frame, frame + length), t);
      at += 16 + length;
    }
  }
  const std::string lateName = T.Path() + "/late.pcap";
  late.WriteTo(lateName);

  for (const std::int32_t threads : {1, 3}) {
    SCOPED_TRACE(threads);
    tRunSettings settings = Settings("q");
    settings.boJSON = true;
    settings.Threads = threads;
    const tRun cut = RunFiles({cutName}, settings);
    EXPECT_EQ(cut.Status, esSuccess);
    EXPECT_EQ(cut.Err, "File \"" + cutName + "\": 10 frames with an IP header cut short by the snap length\n"
                       "File \"" + cutName + "\": 20 frames with a TCP header cut short by the snap length\n");
    const std::vector<std::string> lines = Split(cut.Out, "\n");
    ASSERT_EQ(lines.size(), 3u) << cut.Out; // two connections and the last newline
    for (std::size_t i = 0; i < 2; ++i) {
      const auto o = nlohmann::json::parse(lines[i]);
      SCOPED_TRACE(lines[i]);
      EXPECT_EQ(o["symptoms"], nlohmann::json::array());
      EXPECT_EQ(o["symptom_score"], 0);
      EXPECT_EQ(o["initial_rtt_ns"], 0);
      EXPECT_EQ(o["client_packets"], 6);
      EXPECT_EQ(o["server_packets"], 4);
      EXPECT_EQ(o["client_discarded_packets"], 6);
      EXPECT_EQ(o["server_discarded_packets"], 4);
      EXPECT_EQ(o["client_payload_bytes"], 0);
      EXPECT_EQ(o["verdict_rule"], "headers-cut");
    }

    const tRun backwards = RunFiles({lateName}, settings);
    EXPECT_EQ(backwards.Err, "File \"" + lateName + "\": 1 frame whose time runs backwards (first: frame 3, by 8.36 s)\n");
    const auto o = nlohmann::json::parse(Split(backwards.Out, "\n").front());
    EXPECT_EQ(o["handshake_state"], "Complete");
    EXPECT_EQ(o["initial_rtt_ns"], 0);
  }
}

// A file that is not a capture of a known format is named and passed over, and fails the run
// though the report is written; an empty file is passed over in silence.
TEST(RunReport, FileThatIsNotACaptureIsNamed) {
  tTempDir T;
  const std::string good = TwoConnections(T, "good.pcap");
  const std::string text = T.Path() + "/notes.txt", empty = T.Path() + "/empty.pcap";
  std::ofstream(text) << "not a capture\n";
  std::ofstream{empty};
  const tRun r = RunFiles({text, empty, good}, Settings("qo"));
  EXPECT_EQ(r.Status, esFailure);
  EXPECT_EQ(r.Err, "File \"" + text + "\" is not a capture file of a known format\n");
  EXPECT_EQ(Split(r.Out, "\n").size(), 3u) << r.Out;
}

// A listed file that cannot be opened is reported and fails the run; the other files still count.
// Without read permission it cannot be opened unless the tests run as root, so the case falls back
// to a Unix socket, which no user can open as a file.
TEST(RunReport, FileThatCannotBeOpenedFailsTheRun) {
  tTempDir T;
  const std::string good = TwoConnections(T, "good.pcap");
  std::string locked = TwoConnections(T, "locked.pcap");
  std::string reason = "Permission denied";
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  int sock = -1;
  if (std::ifstream(locked).good()) {
    locked = T.Path() + "/socket.pcap";
    reason = "No such device or address";
    sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(locked.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, locked.c_str(), locked.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
  }

  const tRun r = RunFiles({locked, good}, Settings("o"));
  if (sock >= 0) ::close(sock);
  EXPECT_EQ(r.Status, esFailure);
  EXPECT_EQ(r.Err, "Investigating file \"" + locked + "\"\n"
                   "EInOutError: Cannot open file \"" + locked + "\" for reading: " + reason + "\n"
                   "Investigating file \"" + good + "\"\n");
  EXPECT_EQ(Split(r.Out, "\n").size(), 3u) << r.Out;
}

TEST(RunReport, ConnectionThatCannotBeRetrieved) {
  const std::string report = RenderReport(2, [](std::int32_t) { return nullptr; }, true, "\r\n");
  EXPECT_EQ(report, "Error: cannot retrieve connection #1\r\nError: cannot retrieve connection #2\r\n");
  EXPECT_EQ(RenderReport(0, [](std::int32_t) { return nullptr; }, false, "\n"), Header() + "\n");
}

// The rules as the README gives them: one file in the list gives its own name with the last
// extension replaced (or added), in its folder; anything else gives segscope.csv in the current
// folder.
TEST(RunReport, CSVFileNameRules) {
  const std::string cwd = std::filesystem::current_path().string();
  const struct {
    std::vector<std::string> FileList;
    std::string CSV;
  } cases[] = {
      {{"/t/a.pcapng"}, "/t/a.csv"},
      {{"/t.d/trace"}, "/t.d/trace.csv"},          // no extension: added
      {{"/t/.hidden"}, "/t/.hidden.csv"},          // a leading "." is part of the name
      {{"/t/b.pcap.gz"}, "/t/b.pcap.csv"},         // only the last extension is replaced
      {{"/t/a.pcap", "/t/b.pcap"}, cwd + "/segscope.csv"},
      {{"/t/a.pcap", "/t/a.pcap"}, cwd + "/segscope.csv"}, // one file named twice is two entries
      {{"-"}, cwd + "/segscope.csv"},              // standard input
      {{}, cwd + "/segscope.csv"},
  };
  for (const auto &c : cases) {
    const std::string list = c.FileList.empty() ? "(none)" : c.FileList.front();
    EXPECT_EQ(CSVFileName(c.FileList), c.CSV) << list << " of " << c.FileList.size();
  }
}

// Most segments are analysed in the flow's own state; a segment that may start or move to another
// incarnation, and every segment while the retransmission tracker watches, works on a copy. Both
// ways must give every connection the same state: each corpus capture is analysed once each way
// and every connection's report and JSON lines compared.
TEST(RunReport, StateUpdatedInPlaceMatchesTheCopiedState) {
  namespace fs = std::filesystem;
  const fs::path corpus = SEGSCOPE_CORPUS_DIR;
  if (!fs::is_directory(corpus)) GTEST_SKIP() << "no capture corpus at " << corpus;
  const std::vector<fs::path> files = CorpusFiles(corpus);
  std::size_t connections = 0;
  for (const fs::path &file : files) {
    SCOPED_TRACE(file.string());
    tConversationTCPChecker inPlace, copied(tAnalysisOptions{.Retransmissions = true});
    for (tConversationTCPChecker *engine : {&inPlace, &copied}) {
      engine->PrepareNextPass();
      std::ostringstream err;
      AnalyseFile(*engine, file.string(), 0, err);
      engine->PrepareNextPass();
    }
    ASSERT_EQ(inPlace.FlowCount(), copied.FlowCount());
    for (std::int32_t n = 1; n <= inPlace.FlowCount(); ++n) {
      const tTCPFlow &a = *inPlace.GetFlowByAbsoluteIndex(n), &b = *copied.GetFlowByAbsoluteIndex(n);
      std::string lineA, lineB;
      AppendReportLine(lineA, a);
      AppendReportLine(lineB, b);
      ASSERT_EQ(lineA, lineB) << "connection " << n;
      ASSERT_EQ(JSONConnectionLine(n, a), JSONConnectionLine(n, b)) << "connection " << n;
    }
    connections += static_cast<std::size_t>(inPlace.FlowCount());
  }
  if (connections == 0) GTEST_SKIP() << "no corpus capture with connections";
}

TEST(RunReport, ThreadsFromTheSwitchTheEnvironmentOrTheProcessors) {
  struct tCase {
    std::int32_t Switch;
    const char *Environment; // nullptr: not set
    std::int32_t Threads;    // 0: the processors the process may use
  };
  const tCase cases[] = {
      {0, nullptr, 0}, {3, nullptr, 3}, {3, "5", 3},  {0, "5", 5},     {0, "1", 1},
      {0, "1024", 1024},
      // Values the command line refuses before the run (see the command line tests): the run
      // would take the processors.
      {0, "0", 0},     {0, "x", 0},     {0, "2x", 0}, {0, "5000", 0},
  };
  const char *saved = std::getenv("SEGSCOPE_THREADS");
  const std::string savedValue = saved != nullptr ? saved : "";
  for (const tCase &c : cases) {
    SCOPED_TRACE(std::to_string(c.Switch) + " " + (c.Environment ? c.Environment : "(unset)"));
    if (c.Environment != nullptr)
      ::setenv("SEGSCOPE_THREADS", c.Environment, 1);
    else
      ::unsetenv("SEGSCOPE_THREADS");
    tRunSettings settings;
    settings.Threads = c.Switch;
    EXPECT_EQ(RunThreads(settings), c.Threads > 0 ? c.Threads : AvailableProcessors());
  }
  if (saved != nullptr)
    ::setenv("SEGSCOPE_THREADS", savedValue.c_str(), 1);
  else
    ::unsetenv("SEGSCOPE_THREADS");
}

// A capture filter analyses only the frames it accepts, on every arrangement of the run: a file
// large enough to be read in parts, with connections to three server ports interleaved, gives with
// "port 80" exactly the report lines of the port-80 connections of the unfiltered run, and the
// frames left out are counted per file and in the summary. An expression libpcap refuses ends the
// run before anything is read.
TEST(RunReport, CaptureFilterAnalysesOnlyTheFramesItAccepts) {
  tTempDir T;
  tPcapFile f;
  const std::uint16_t ports[] = {80, 443, 8080};
  int connections = 0;
  while (f.Bytes().size() < (std::size_t{5} << 20) / 2) {
    tEndpoint client = kClient, server = kServer;
    client.Port = static_cast<std::uint16_t>(20000 + connections);
    server.Port = ports[connections % 3];
    AddCleanConnection(f, client, server, connections * 0.011);
    ++connections;
  }
  const std::string name = T.Path() + "/three-ports.pcap";
  f.WriteTo(name);
  const int web = (connections + 2) / 3;

  tRunSettings plain = Settings("qo");
  const tRun all = RunFiles({name}, plain);
  ASSERT_EQ(all.Status, esSuccess);
  std::multiset<std::string> expected;
  for (const std::string &line : Split(all.Out, "\n"))
    if (line.find(";80;") != std::string::npos) expected.insert(line);
  ASSERT_EQ(static_cast<int>(expected.size()), web);

  const std::string leftOut = std::to_string(10 * (connections - web));
  struct tArrangement {
    const char *What;
    std::int32_t Threads, Partitions;
  };
  for (const tArrangement a : {tArrangement{"one thread", 1, 0}, {"three threads", 3, 0}, {"partitions", 2, 3}}) {
    SCOPED_TRACE(a.What);
    tRunSettings settings = plain;
    settings.Filter = "port 80";
    settings.Threads = a.Threads;
    if (a.Partitions > 0) {
      settings.Partitions = a.Partitions;
      settings.WorkDir = T.Path() + "/work";
    }
    const tRun r = RunFiles({name}, settings);
    EXPECT_EQ(r.Status, esSuccess);
    std::vector<std::string> lines = Split(r.Out, "\n");
    lines.pop_back();
    EXPECT_EQ(std::multiset<std::string>(lines.begin(), lines.end()), expected);
    EXPECT_EQ(r.Err, "File \"" + name + "\": " + leftOut + " frames left out by the filter \"port 80\"\n");
    std::filesystem::remove_all(T.Path() + "/work");
    settings.boSummary = true;
    const tRun s = RunFiles({name}, settings);
    EXPECT_NE(s.Out.find("Frames: " + std::to_string(10 * connections) + " (" + leftOut + " left out by the filter)\n"),
              std::string::npos)
        << s.Out;
    EXPECT_NE(s.Out.find("Connections: " + std::to_string(web) + "\n"), std::string::npos);
    std::filesystem::remove_all(T.Path() + "/work");
  }

  tRunSettings bad = plain;
  bad.Filter = "port 8a0";
  const tRun refused = RunFiles({name}, bad);
  EXPECT_EQ(refused.Status, esNoInput);
  EXPECT_EQ(refused.Out, "");
  EXPECT_EQ(refused.Err.rfind("--filter \"port 8a0\": ", 0), 0u) << refused.Err;
  EXPECT_NE(refused.Err.find("8a0"), std::string::npos);
}
