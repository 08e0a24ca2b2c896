// The whole program on real captures: the shape of every report line on every pcap and pcapng
// file of the corpus, and exact reports for captures checked by hand against tshark.
#include "base/base_exceptions.h"
#include "base/definition_tcp_conversationstate.h"
#include "base/definition_tcp_symptoms.h"
#include "app/capture_builder.h"
#include "app/corpus_files.h"
#include "app/output_capture.h"
#include "app/process_runner.h"
#include "app/output/segscope_report.h"
#include "app/segscope_run.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using output_capture::SplitText;

bool IsInteger(const std::string &s, bool Signed) {
  std::size_t i = Signed && !s.empty() && s[0] == '-' ? 1 : 0;
  if (i >= s.size()) return false;
  for (; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// 4 for an IPv4 text, 6 for an IPv6 text, 0 otherwise.
int AddressFamily(const std::string &s) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return 4;
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return 6;
  return 0;
}

std::set<std::string> Texts(std::string_view (*Text)(std::uint8_t), int Count) {
  std::set<std::string> s;
  for (int i = 0; i < Count; ++i) s.insert(std::string(Text(static_cast<std::uint8_t>(i))));
  return s;
}

const std::string kHeader =
    "Address A;Port A;Address B;PortB;" + ConversationStateCSVHeader(";") + ";Display Filter;Capture Filter";

// Checks one report line; returns the number of packets it counts.
long CheckLine(const std::string &Line) {
  static const std::set<std::string> handshakes =
      Texts([](std::uint8_t v) { return TCPHandshakeStateText(static_cast<tTCPHandshakeState>(v)); }, 10);
  static const std::set<std::string> teardowns =
      Texts([](std::uint8_t v) { return TCPTeardownStateText(static_cast<tTCPTeardownState>(v)); }, 3);
  static const std::set<std::string> resets =
      Texts([](std::uint8_t v) { return TCPResetStateText(static_cast<tTCPResetState>(v)); }, 4);
  static const std::set<std::string> locations =
      Texts([](std::uint8_t v) { return StateLocationText(static_cast<tStateLocation>(v)); }, 15);
  static const std::set<std::string> symptoms = [] {
    std::set<std::string> s;
    for (std::size_t i = 0; i < kTCPSymptomCount; ++i) {
      try {
        s.insert(std::string(TCPSymptomName(static_cast<tTCPSymptom>(i))));
      } catch (const Exception &) {
        // not in the catalogue: never set by the analysis
      }
    }
    return s;
  }();

  SCOPED_TRACE(Line);
  const std::vector<std::string> c = SplitText(Line, ';');
  EXPECT_EQ(c.size(), 37u);
  if (c.size() != 37) return 0;
  const std::string &a = c[0], &pa = c[1], &b = c[2], &pb = c[3];
  const int family = AddressFamily(a);
  EXPECT_NE(family, 0);
  EXPECT_EQ(AddressFamily(b), family);
  for (const std::string &p : {pa, pb}) {
    EXPECT_TRUE(IsInteger(p, false));
    EXPECT_LE(std::atol(p.c_str()), 65535);
  }
  // State columns.
  EXPECT_TRUE(handshakes.count(c[4]));
  EXPECT_TRUE(teardowns.count(c[5]));
  EXPECT_TRUE(teardowns.count(c[6]));
  EXPECT_TRUE(resets.count(c[7]));
  if (!c[8].empty()) {
    for (const std::string &s : SplitText(c[8], '|')) EXPECT_TRUE(symptoms.count(s)) << s;
  }
  EXPECT_TRUE(locations.count(c[9]));
  EXPECT_TRUE(c[10] == a || c[10] == b) << "client " << c[10];
  EXPECT_TRUE(c[11] == a || c[11] == b) << "first " << c[11];
  EXPECT_TRUE(c[12] == "true" || c[12] == "false");
  EXPECT_TRUE(IsInteger(c[13], false));
  EXPECT_TRUE(IsInteger(c[14], false));
  EXPECT_LE(std::atol(c[14].c_str()), 100);
  for (std::size_t i = 15; i < 35; ++i) EXPECT_TRUE(IsInteger(c[i], true)) << "column " << i;
  const long packets = std::atol(c[23].c_str()) + std::atol(c[24].c_str());
  EXPECT_GE(packets, 1);
  // Filters.
  // Wireshark's field for IPv6 addresses is ipv6.addr.
  const std::string field = family == 6 ? "ipv6.addr==" : "ip.addr==";
  EXPECT_EQ(c[35], field + a + " and " + field + b + " and tcp.port==" + pa + " and tcp.port==" + pb);
  EXPECT_EQ(c[36], "host " + a + " and " + b + " and tcp port " + pa + " and " + pb);
  return packets;
}

bool IsPcapOrPcapng(const fs::path &p) {
  std::ifstream f(p, std::ios::binary);
  unsigned char m[4]{};
  f.read(reinterpret_cast<char *>(m), 4);
  const std::uint32_t v = std::uint32_t{m[0]} << 24 | std::uint32_t{m[1]} << 16 | std::uint32_t{m[2]} << 8 | m[3];
  for (std::uint32_t magic : {0xA1B2C3D4u, 0xA1B23C4Du, 0xA1B2CD34u, 0x0A0D0D0Au})
    if (v == magic || v == __builtin_bswap32(magic)) return true;
  return false;
}

} // namespace

TEST(Report, EveryCorpusCaptureGivesAWellFormedReport) {
  const fs::path corpus = SEGSCOPE_CORPUS_DIR;
  if (!fs::is_directory(corpus)) GTEST_SKIP() << "no capture corpus at " << corpus;
  std::vector<fs::path> files = CorpusFiles(corpus, IsPcapOrPcapng);
  ASSERT_FALSE(files.empty());
  files.push_back(fs::path(SEGSCOPE_SAMPLES_DIR) / "http-loopback.pcap");

  tTempDir cwd;
  std::size_t withConnections = 0;
  for (const fs::path &file : files) {
    SCOPED_TRACE(file.string());
    const tProgramResult r = RunProgram({"/q", file.string()}, cwd.Path());
    // 1 only when a file could not be read to its end; then each error is one line on stderr.
    // Besides errors, only the notices of frames not taken in full are written: of a link type
    // or an EtherType that is not decoded, with a header cut short, whose time runs backwards.
    ASSERT_TRUE(r.Status == 0 || r.Status == 1) << r.Err;
    const auto undecoded = [&](const std::string &Line) {
      const std::string prefix = "File \"" + file.string() + "\": ";
      if (Line.rfind(prefix, 0) != 0) return false;
      const std::string notice = Line.substr(prefix.size());
      const auto has = [&](const char *Text) { return notice.find(Text) != std::string::npos; };
      return (notice.rfind("link type ", 0) == 0 && has(" is not decoded, ")) ||
             (has(" with EtherType 0x") && notice.ends_with(" not decoded")) ||
             notice.ends_with(" header cut short by the snap length") || has(" run backwards (first: frame ") ||
             has(" runs backwards (first: frame ");
    };
    for (const std::string &line : SplitText(r.Err, '\n')) {
      if (line.empty() || undecoded(line)) continue;
      EXPECT_EQ(r.Status, 1) << line;
      EXPECT_EQ(line.rfind("EInOutError: ", 0), 0u) << line;
    }
    if (r.Out.empty()) continue;
    ++withConnections;
    ASSERT_EQ(r.Out.back(), '\n');
    std::vector<std::string> lines = SplitText(r.Out.substr(0, r.Out.size() - 1), '\n');
    EXPECT_EQ(lines[0], kHeader);
    ASSERT_GE(lines.size(), 2u);
    for (std::size_t i = 1; i < lines.size(); ++i) CheckLine(lines[i]);
  }
  EXPECT_GT(withConnections, files.size() / 2);
}

// Reports checked by hand against tshark's view of each segment: packets, payload bytes, flags,
// TTLs, MSS options, handshake times and checksum verdicts. Only the endpoint and state columns are
// compared here; the filters are checked on every line above.
TEST(Report, CapturesCheckedByHand) {
  struct tCase {
    const char *File; // below the corpus directory, or "samples/..." for the project's own
    std::vector<std::string> Lines;
  };
  const std::vector<tCase> cases = {
      // A reset carrying data ends a connection whose SYNs offer window scaling but no MSS.
      {"suricata-verify/bug-6244-tcp-rst-with-data/tcp-rst-with-data.pcap",
       {"1.1.1.1;12345;2.2.2.2;8080;Complete;None;None;Client;tsIPAllowsFragmentation|"
        "tsNoClientMSSOption|tsNoServerMSSOption;SPANClientServer;1.1.1.1;1.1.1.1;true;0;100;60;"
        "1662000;1;0;0;0;1;0;3;5;0;0;13;17;0;0;64;64;0;0"}},
      // Four unanswered SYNs with one ISN, then a new connection on the same sockets 197 s later.
      {"tcptrace/badsyns.dmp",
       {"132.235.67.36;1700;132.235.67.21;9080;SYNSent;None;None;None;tsIPAllowsFragmentation|"
        "tsSYNRetransmit;SPANClient;132.235.67.36;132.235.67.36;true;0;0;20;0;4;0;0;0;0;0;4;0;0;0;"
        "0;0;0;0;64;0;1460;0",
        "132.235.67.36;1700;132.235.67.21;9080;Complete;FINSeen;FINACKed;None;"
        "tsIPAllowsFragmentation;SPANClient;132.235.67.36;132.235.67.36;true;1460;83;10;939850000;"
        "1;0;1;1;0;0;9;4;0;0;7679;0;0;0;64;62;1460;1460"}},
      // The client's sequence numbers cross 2^32 during the transfer.
      {"pcapplusplus/one_tcp_stream_max_seq.pcap",
       {"10.0.0.1;61541;81.218.72.15;80;Complete;None;None;None;tstcpSequenceWrapped|"
        "tsSACKEdgesSeen;SPANClient;10.0.0.1;10.0.0.1;true;1420;91;15;15644000;1;0;0;0;0;0;18;18;"
        "0;0;12789;12444;0;0;128;118;1460;1420"}},
      // A bulk transfer that the receiver stalls with zero windows; the client's FIN is answered
      // by the server's FIN, so only the server's FIN is acknowledged by a pure acknowledgement.
      {"tcptrace/zwnd.dmp",
       {"132.235.3.154;58213;132.235.3.151;5001;Complete;FINSeen;FINACKed;None;"
        "tsNoServerScaleOption|tsNoClientScaleOption|tsZeroServerWindow;SPANClientServer;"
        "132.235.3.154;132.235.3.154;true;1460;100;100;0;1;0;1;1;0;0;17995;8691;0;0;24554350;0;0;"
        "0;64;64;1460;1460"}},
      // Loopback: every checksum is left to the (absent) hardware, so both sides look local; one
      // connection is refused by a reset from the closed port.
      {"samples/http-loopback.pcap",
       {"127.0.0.1;58988;127.0.0.1;18080;Complete;FINACKed;FINSeen;None;;ServerLocal;127.0.0.1;"
        "127.0.0.1;true;65495;100;0;31000;1;0;1;1;0;0;6;6;0;0;89;214;6;6;64;64;65495;65495",
        "127.0.0.1;59002;127.0.0.1;18080;Complete;FINACKed;FINSeen;None;;ServerLocal;127.0.0.1;"
        "127.0.0.1;true;65495;100;0;21000;1;0;1;1;0;0;6;6;0;0;86;27208;6;6;64;64;65495;65495",
        "127.0.0.1;59006;127.0.0.1;18080;Complete;FINACKed;FINSeen;None;;ServerLocal;127.0.0.1;"
        "127.0.0.1;true;65495;100;0;12000;1;0;1;1;0;0;6;6;0;0;89;214;6;6;64;64;65495;65495",
        "127.0.0.1;46866;127.0.0.1;18081;SYNReset;None;None;Server;;ClientLocal;127.0.0.1;"
        "127.0.0.1;true;0;0;0;0;1;1;0;0;0;1;1;1;0;0;0;0;1;0;64;64;65495;0",
        "127.0.0.1;59016;127.0.0.1;18080;Complete;None;FINSeen;Client;tsOneSidedServerFIN;"
        "ServerLocal;127.0.0.1;127.0.0.1;true;65495;100;10;35000;1;0;0;1;1;0;6;5;0;0;25;27208;6;5;"
        "64;64;65495;65495"}},
  };
  tTempDir cwd;
  std::string absent;
  for (const tCase &c : cases) {
    SCOPED_TRACE(c.File);
    const std::string file = c.File;
    const bool own = file.rfind("samples/", 0) == 0;
    const fs::path path = own ? fs::path(SEGSCOPE_SAMPLES_DIR) / file.substr(8)
                              : fs::path(SEGSCOPE_CORPUS_DIR) / file;
    if (!own && !fs::exists(path)) {
      absent += " " + file;
      continue;
    }
    const tProgramResult r = RunProgram({"/q", "/o", path.string()}, cwd.Path());
    EXPECT_EQ(r.Status, 0) << r.Err;
    std::vector<std::string> lines = SplitText(r.Out, '\n');
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "");
    lines.pop_back();
    ASSERT_EQ(lines.size(), c.Lines.size()) << r.Out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::vector<std::string> columns = SplitText(lines[i], ';');
      ASSERT_EQ(columns.size(), 37u) << lines[i];
      columns.resize(35);
      std::string state = columns[0];
      for (std::size_t k = 1; k < columns.size(); ++k) state += ";" + columns[k];
      EXPECT_EQ(state, c.Lines[i]);
    }
  }
  // The project's own sample is always checked; the corpus files only where the corpus is.
  if (!absent.empty()) GTEST_SKIP() << "not in the capture corpus:" << absent;
}

// The Sniffer CAP and ENC copies that editcap wrote of corpus captures give the reports of their
// sources. ENC time stamps are ticks of 0.838096 µs, so each frame time may be off by up to a
// microsecond: the initial round-trip time may differ by up to two; every other column is equal.
TEST(Report, SnifferCopiesGiveTheReportsOfTheirSources) {
  const fs::path corpus = SEGSCOPE_CORPUS_DIR;
  if (!fs::is_directory(corpus / "converted")) GTEST_SKIP() << "no converted captures at " << corpus;
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"http-qinq-0.pcap", "zeek/http-qinq-0.pcap"},
      {"http_ip4and6.pcapng", "packets/http_ip4and6.pcapng"},
      {"tcp_retransmissions.pcapng", "packets/tcp_retransmissions.pcapng"},
      {"wikipedia.pcap", "zeek/wikipedia.pcap"},
      {"zwnd.dmp", "tcptrace/zwnd.dmp"},
  };
  const std::size_t rttColumn = 16;
  tTempDir cwd;
  for (const auto &[stem, source] : pairs) {
    const tProgramResult original = RunProgram({"/q", (corpus / source).string()}, cwd.Path());
    ASSERT_EQ(original.Status, 0) << source;
    ASSERT_NE(original.Out, "") << source;
    for (const char *format : {".ngwsniffer_2_0.cap", ".ngsniffer.enc"}) {
      const std::string copy = (corpus / "converted" / (stem + format)).string();
      SCOPED_TRACE(copy);
      const tProgramResult r = RunProgram({"/q", copy}, cwd.Path());
      EXPECT_EQ(r.Status, 0);
      EXPECT_EQ(r.Err, "");
      if (std::string(format).find(".cap") != std::string::npos) {
        EXPECT_EQ(r.Out, original.Out);
        continue;
      }
      const std::vector<std::string> lines = SplitText(r.Out, '\n'), expected = SplitText(original.Out, '\n');
      ASSERT_EQ(lines.size(), expected.size());
      for (std::size_t i = 0; i < lines.size(); ++i) {
        std::vector<std::string> got = SplitText(lines[i], ';'), want = SplitText(expected[i], ';');
        ASSERT_EQ(got.size(), want.size()) << lines[i];
        if (got.size() > rttColumn && i > 0) {
          EXPECT_LE(std::llabs(std::stoll(got[rttColumn]) - std::stoll(want[rttColumn])), 2000) << lines[i];
          got[rttColumn] = want[rttColumn];
        }
        EXPECT_EQ(got, want);
      }
    }
  }
}

// --extended-symptoms on every corpus capture: the same connections and columns as without it,
// except for the extended symptoms and the score they add, and followed by the retransmission
// columns; and the findings of captures whose duplicate ACKs, keep-alives and retransmissions
// were checked against tshark.
TEST(Report, ExtendedSymptomsAddOnlyTheirOwnSymptoms) {
  const fs::path corpus = SEGSCOPE_CORPUS_DIR;
  if (!fs::is_directory(corpus)) GTEST_SKIP() << "no capture corpus at " << corpus;
  const std::vector<fs::path> files = CorpusFiles(corpus, IsPcapOrPcapng);
  ASSERT_FALSE(files.empty());

  const std::set<std::string> extended = {
      "tsDuplicateACK",         "tsTripleDuplicateACK",   "tsOutOfOrderArrival",
      "tsPreviousSegmentNotCaptured", "tsClientKeepAliveSeen", "tsServerKeepAliveSeen",
      "tsGapDetected",          "tsGapDejaVu",            "tsClientIPIDIncrements",
      "tsServerIPIDIncrements", "tsTrueCRCErrors",        "tsHalfOpenReset",
      "tsIPStrangeSource",      "tcpSYNwithSequenceChg"};
  const std::size_t symptomsColumn = 4 + 4, scoreColumn = 4 + 11;

  tTempDir cwd;
  std::set<std::string> seen; // extended symptoms found anywhere in the corpus
  for (const fs::path &file : files) {
    SCOPED_TRACE(file.string());
    const tProgramResult off = RunProgram({"/q", "/o", file.string()}, cwd.Path());
    const tProgramResult on = RunProgram({"/q", "/o", "--extended-symptoms", file.string()}, cwd.Path());
    EXPECT_EQ(on.Status, off.Status);
    EXPECT_EQ(on.Err, off.Err);
    const std::vector<std::string> offLines = SplitText(off.Out, '\n');
    const std::vector<std::string> onLines = SplitText(on.Out, '\n');
    ASSERT_EQ(onLines.size(), offLines.size());
    for (std::size_t i = 0; i + 1 < onLines.size(); ++i) {
      std::vector<std::string> a = SplitText(onLines[i], ';'), b = SplitText(offLines[i], ';');
      // The retransmission columns: counts, the retransmitted segments at least their fast and
      // their spurious ones.
      const std::size_t extra = std::size(kRetransmissionColumns);
      ASSERT_EQ(a.size(), b.size() + extra) << onLines[i];
      for (std::size_t k = b.size(); k < a.size(); ++k)
        EXPECT_TRUE(!a[k].empty() && a[k].find_first_not_of("0123456789") == std::string::npos) << onLines[i];
      for (std::size_t side : {b.size(), b.size() + extra / 2})
        EXPECT_GE(std::stoll(a[side]), std::stoll(a[side + 2]) + std::stoll(a[side + 3])) << onLines[i];
      a.resize(b.size());
      std::string kept;
      std::int64_t extraScore = 0;
      for (const std::string &name : SplitText(a[symptomsColumn], '|')) {
        if (extended.count(name)) {
          seen.insert(name);
          std::int32_t score = -1;
          for (std::size_t s = 0; s < kTCPSymptomCount; ++s)
            if (TCPSymptomHasMeta(static_cast<tTCPSymptom>(s)) &&
                TCPSymptomName(static_cast<tTCPSymptom>(s)) == name)
              score = GetTCPSymptomMeta(static_cast<tTCPSymptom>(s)).Score;
          extraScore += score;
        } else if (!name.empty()) {
          kept += (kept.empty() ? "" : "|") + name;
        }
      }
      EXPECT_EQ(kept, b[symptomsColumn]) << onLines[i];
      EXPECT_EQ(std::stoll(a[scoreColumn]), std::stoll(b[scoreColumn]) + extraScore) << onLines[i];
      a[symptomsColumn] = b[symptomsColumn];
      a[scoreColumn] = b[scoreColumn];
      EXPECT_EQ(a, b) << onLines[i];
    }
  }
  // Every extended symptom of the sequence streams occurs in the corpus.
  for (const char *name : {"tsDuplicateACK", "tsTripleDuplicateACK", "tsOutOfOrderArrival",
                           "tsPreviousSegmentNotCaptured", "tsClientKeepAliveSeen",
                           "tsServerKeepAliveSeen", "tsGapDetected"})
    EXPECT_TRUE(seen.count(name)) << name;

  // tshark marks duplicate ACKs #1 to #3 and more in the first capture, and keep-alives from the
  // web server (port 80) in the second.
  struct tExpected {
    const char *File;
    std::vector<std::string> Symptoms;
  };
  for (const tExpected &c :
       std::vector<tExpected>{{"packets/tcp_dupack.pcapng", {"tsDuplicateACK", "tsTripleDuplicateACK"}},
                              {"packets/tcp_zerowindowdead.pcapng", {"tsServerKeepAliveSeen"}}}) {
    SCOPED_TRACE(c.File);
    if (!fs::exists(corpus / c.File)) continue;
    const tProgramResult r =
        RunProgram({"/q", "/o", "--extended-symptoms", (corpus / c.File).string()}, cwd.Path());
    const std::vector<std::string> cols = SplitText(SplitText(r.Out, '\n')[0], ';');
    ASSERT_GT(cols.size(), symptomsColumn);
    const std::vector<std::string> names = SplitText(cols[symptomsColumn], '|');
    for (const std::string &want : c.Symptoms)
      EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << cols[symptomsColumn];
  }

  // The header names the retransmission columns; tshark flags five retransmissions of the
  // client's one segment in this capture, and none from the server.
  const fs::path retrans = corpus / "packets/tcp_retransmissions.pcapng";
  if (fs::exists(retrans)) {
    const tProgramResult r = RunProgram({"/q", "--extended-symptoms", retrans.string()}, cwd.Path());
    const std::vector<std::string> lines = SplitText(r.Out, '\n');
    ASSERT_GE(lines.size(), 2u);
    const std::vector<std::string> head = SplitText(lines[0], ';'), cols = SplitText(lines[1], ';');
    ASSERT_EQ(head.size(), cols.size());
    std::map<std::string, std::string> byName;
    for (std::size_t i = 0; i < head.size(); ++i) byName[head[i]] = cols[i];
    EXPECT_EQ(byName["Client Retransmissions"], "5");
    EXPECT_EQ(byName["Client Retransmitted Bytes"], "3240");
    EXPECT_EQ(byName["Server Retransmissions"], "0");
    EXPECT_EQ(ReportHeader(true), lines[0]);
  }
}

// Directions through different routers: the client's frames go to one router's MAC address, the
// server's come from another's. Captured mid-stream, with the server's first ACK behind what the
// client sent, nothing joins the two MAC pairs: by default each direction is a connection of its
// own; --ignore-mac-pair makes them one. The same capture in JSON, in partitions and with
// --summary agree on the count.
TEST(Report, DirectionsWithTheirOwnMACPairsAreOneConnectionWithIgnoreMACPair) {
  using namespace capture_builder;
  tTempDir cwd;
  tPcapFile file;
  AddAsymmetricRoutes(file);
  const std::string capture = cwd.Path() + "/asymmetric.pcap";
  file.WriteTo(capture);

  const auto lines = [](const std::string &Text) {
    return static_cast<std::size_t>(std::count(Text.begin(), Text.end(), '\n'));
  };
  const tProgramResult split = RunProgram({"/q", "/o", capture}, cwd.Path());
  EXPECT_EQ(split.Status, 0);
  EXPECT_EQ(lines(split.Out), 2u) << split.Out;
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"/q", "/o", "--ignore-mac-pair", capture},
        std::vector<std::string>{"/q", "/o", "--ignore-mac-pair", "--threads", "3", capture},
        std::vector<std::string>{"/q", "/o", "--ignore-mac-pair", "--partitions", "2", "--work-dir",
                                 cwd.Path() + "/work", capture},
        std::vector<std::string>{"/q", "--json", "--ignore-mac-pair", capture}}) {
    const tProgramResult joined = RunProgram(args, cwd.Path());
    EXPECT_EQ(joined.Status, 0) << args[2];
    ASSERT_EQ(lines(joined.Out), 1u) << joined.Out;
    // Both directions' packets in the one connection.
    if (args[1] == "--json") {
      const auto o = nlohmann::json::parse(joined.Out);
      EXPECT_EQ(o["client_packets"].get<int>() + o["server_packets"].get<int>(), 8);
    }
  }
}
