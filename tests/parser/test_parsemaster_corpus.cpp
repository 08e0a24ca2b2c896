// Every frame of every capture of the shared corpus that a loader of this build can read goes
// through the parse master, in the mode of the TCP analysis and in the mode that decodes
// everything. Under the sanitizers this shows that no real frame makes a parser read outside its
// bytes. For a few files the number of frames decoded as TCP is compared with a count made with
// tshark ("tshark -r FILE -Y tcp | wc -l").
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/base_exceptions.h"
#include "loader/tracefile_utils.h"
#include "parser/class_parsemaster.h"

namespace {

struct tFileResult {
  std::int64_t frames = 0;
  std::int64_t tcpFrames = 0;
};

// Checks what must hold for any decoded frame.
void CheckInvariants(const tParseMaster &m, const tRawFrame &f) {
  const std::int32_t cap = static_cast<std::int32_t>(f.FrameSize());
  ASSERT_EQ(m.ParserErrorCount(), 0);
  if (m.HasRemainingPayload()) {
    ASSERT_GE(m.RemainingPayloadOffset(), 0);
    ASSERT_LE(m.RemainingPayloadOffset() + m.RemainingPayloadLen(), cap);
    ASSERT_EQ(m.RemainingPayloadCopy().Len, m.RemainingPayloadLen());
  }
  ASSERT_GE(m.PaddingByteCount(), 0);
  ASSERT_LE(m.PaddingByteCount() + (m.HasEthernetFCS() ? 4 : 0), cap);
  ASSERT_EQ(m.PaddingByteCopy().Len, m.PaddingByteCount());
  std::int32_t last = -1;
  for (std::int32_t i = 1; i <= m.ParserCount(); ++i) {
    const tFrameParser *p = m.getParserByIndex(i);
    ASSERT_NE(p, nullptr);
    ASSERT_GE(p->FrameOffset(), last); // layers never go backwards
    last = p->FrameOffset();
  }
  ASSERT_EQ(m.ParsedProtocols().contains(ppTCP), m.getParserByProtocol(ppTCP, 1) != nullptr);
}

tFileResult DecodeFile(const std::filesystem::path &path) {
  tFileResult r;
  auto loader = CreateLoaderForFile(path.string(), 1, cfUnknown);
  if (!loader || !loader->openFile()) return r;
  try {
    loader->readTraceFileheader();
    for (;;) {
      loader->readBatchFromDisk();
      const std::int64_t n = loader->FramesAvailable();
      if (n == 0) break;
      for (std::int64_t i = 1; i <= n; ++i) {
        const std::unique_ptr<tRawFrame> f = loader->getRawFrame(i);
        ++r.frames;
        {
          const tParseMaster m(*f, ppmUpToLayer4);
          CheckInvariants(m, *f);
          if (m.ParsedProtocols().contains(ppTCP)) ++r.tcpFrames;
        }
        {
          const tParseMaster all(*f, ppmParseAll);
          CheckInvariants(all, *f);
        }
        if (::testing::Test::HasFatalFailure()) return r;
      }
    }
  } catch (const EInOutError &) {
    // A file that ends inside a record: the frames before it were decoded.
  }
  loader->closeFile();
  return r;
}

} // namespace

TEST(ParseMasterCorpus, EveryFrameOfEveryCaptureDecodes) {
  const std::filesystem::path root = SEGSCOPE_CORPUS_DIR;
  if (!std::filesystem::is_directory(root)) GTEST_SKIP() << "no capture corpus at " << root;

  // Frames tshark shows as TCP, for files whose encapsulations this build decodes completely.
  const std::map<std::string, std::int64_t> tsharkTCP = {
      {"ivre/banners.pcap", 1461},                  // raw IP
      {"ndpi/1kxun.pcap", 1381},
      {"ndpi/KakaoTalk_talk.pcap", 166},            // Linux cooked capture
      {"pcapplusplus/sll.pcap", 483},
      {"pcapplusplus/example.pcap", 4492},
      {"tcptrace/linux_cooked_socket.dmp", 17},
      {"tcptrace/zwnd.dmp", 26686},
      {"tcpdump/bgp-aigp.pcap", 1},                 // Juniper
      {"tcpdump/mptcp-v1.pcap", 20},
      {"tcpdump/ipv4_tcp_http_xml_tso.pcap", 1},    // total length 0
      {"zeek/http-qinq-0.pcap", 14},                // two VLAN tags
      {"zeek/mixed-vlan-mpls.pcap", 47},
      {"zeek/4in6.pcap", 1},
      {"zeek/Teredo.pcap", 33},
      {"zeek/truncated-header.pcap", 24},
      {"zeek/wikipedia.pcap", 78},
      {"ndpi/sites.pcapng", 693},
      {"packets/http_espn_fail.pcapng", 555},
      {"packets/http_ip4and6.pcapng", 20},          // IPv4 and IPv6
      {"packets/synscan.pcapng", 2011},
      {"pcapplusplus/many_interfaces-1.pcapng", 32},
      {"pcapplusplus/pcapng-example.pcapng", 159},
      // Tunnels: GRE, ERSPAN type I/II over GRE with a key, VXLAN, Geneve, GTPv1-U, AYIYA.
      {"zeek/gre-sample.pcap", 22},
      {"zeek/erspan.pcap", 106},
      {"zeek/vxlan-encapsulated-http.pcap", 12},
      {"zeek/geneve-many-options.pcap", 10},
      {"tcpdump/geneve.pcap", 33},
      {"zeek/gtp2_different_udp_port.pcap", 78},   // outer fragments: the first holds the TCP header
      {"zeek/ayiya3.pcap", 21},
  };

  std::vector<std::filesystem::path> files;
  for (const auto &e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());

  std::int64_t decodedFiles = 0, totalFrames = 0, checked = 0;
  const bool print = std::getenv("SEGSCOPE_PRINT_TCP_COUNTS") != nullptr;
  for (const auto &path : files) {
    const std::string rel = std::filesystem::relative(path, root).generic_string();
    SCOPED_TRACE(rel);
    const tFileResult r = DecodeFile(path);
    if (HasFatalFailure()) return;
    if (r.frames == 0) continue;
    ++decodedFiles;
    totalFrames += r.frames;
    if (print) std::printf("%s\t%lld\t%lld\n", rel.c_str(), static_cast<long long>(r.frames),
                           static_cast<long long>(r.tcpFrames));
    if (auto it = tsharkTCP.find(rel); it != tsharkTCP.end()) {
      EXPECT_EQ(r.tcpFrames, it->second);
      ++checked;
    }
  }
  if (decodedFiles == 0) GTEST_SKIP() << "no readable capture in the corpus";
  EXPECT_EQ(checked, static_cast<std::int64_t>(tsharkTCP.size()));
  EXPECT_GT(totalFrames, 0);
}
