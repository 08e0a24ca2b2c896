// The program over the tunnel captures of the shared corpus (skipped when the corpus is absent):
// the connections inside GRE, ERSPAN, VXLAN, Geneve, GTPv1-U and AYIYA, filed under their
// innermost addresses, with each side's packets and payload bytes as tshark counts them
// ("tshark -r FILE -Y tcp -T fields -e ip.src -e ipv6.src -e tcp.srcport -e tcp.len", the
// innermost layer's values). Captures whose tunnels carry no TCP, or 802.11 frames, or a
// super-packet, must be read without an error.
#include "app/output_capture.h"
#include "app/process_runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using output_capture::SplitText;

struct tConnection {
  const char *File;
  std::string Client, ClientPort, Server, ServerPort;
  int ClientPackets, ServerPackets;
  long long ClientBytes, ServerBytes;
};

TEST(TunnelCaptures, ConnectionsInsideTunnelsAgreeWithTshark) {
  const std::vector<tConnection> cases = {
      {"zeek/gre-sample.pcap", "66.59.111.190", "40264", "172.28.2.3", "22", 12, 10, 952, 1671},
      {"zeek/erspan.pcap", "192.168.69.10", "49162", "192.168.69.2", "80", 24, 8, 3542, 17541},
      {"zeek/erspan.pcap", "192.168.69.10", "49166", "192.168.69.2", "80", 5, 3, 306, 5794},
      {"zeek/vxlan-encapsulated-http.pcap", "172.16.11.201", "40354", "54.86.237.188", "80", 7, 5, 87, 9212},
      {"zeek/geneve-many-options.pcap", "10.0.0.226", "39088", "95.217.228.176", "80", 6, 4, 81, 577},
      {"tcpdump/geneve.pcap", "30.0.0.2", "51225", "30.0.0.1", "22", 17, 16, 1829, 2567},
      {"zeek/gtp2_different_udp_port.pcap", "10.131.17.170", "51803", "173.199.115.168", "80", 29, 49, 1138, 63424},
      // Four server datagrams of this capture are outer-IP fragments whose second fragment is
      // missing: tshark, which reassembles, does not show them (41 packets, 50942 bytes); their
      // first fragments hold the whole inner TCP header, which is analysed here.
      {"zeek/gtp1_gn_normal_incl_fragmentation.pcap", "10.131.47.185", "1923", "79.101.110.141", "80", 27, 45, 2100,
       56702},
      {"zeek/ayiya3.pcap", "2001:4978:f:4c::2", "53382", "2001:4860:b002::68", "80", 10, 11, 2981, 4665},
  };
  tTempDir cwd;
  int checked = 0;
  for (const tConnection &c : cases) {
    SCOPED_TRACE(c.File);
    const fs::path path = fs::path(SEGSCOPE_CORPUS_DIR) / c.File;
    if (!fs::exists(path)) {
      std::cout << "[   SKIP   ] " << c.File << " not in the corpus\n";
      continue;
    }
    const tProgramResult r = RunProgram({"/q", "/o", path.string()}, cwd.Path());
    ASSERT_EQ(r.Status, 0) << r.Err;
    bool found = false;
    for (const std::string &line : SplitText(r.Out, '\n')) {
      const std::vector<std::string> col = SplitText(line, ';');
      if (col.size() != 37u) continue;
      const bool forward = col[0] == c.Client && col[1] == c.ClientPort && col[2] == c.Server && col[3] == c.ServerPort;
      const bool backward = col[0] == c.Server && col[1] == c.ServerPort && col[2] == c.Client && col[3] == c.ClientPort;
      if (!forward && !backward) continue;
      found = true;
      EXPECT_EQ(col[10], c.Client) << line; // Client IP
      EXPECT_EQ(col[23], std::to_string(c.ClientPackets)) << line;
      EXPECT_EQ(col[24], std::to_string(c.ServerPackets)) << line;
      EXPECT_EQ(col[27], std::to_string(c.ClientBytes)) << line;
      EXPECT_EQ(col[28], std::to_string(c.ServerBytes)) << line;
    }
    EXPECT_TRUE(found) << r.Out;
    ++checked;
  }
  if (checked == 0) GTEST_SKIP() << "no tunnel capture in the corpus";
}

TEST(TunnelCaptures, OtherTunnelCapturesAreReadWithoutErrors) {
  // ERSPAN types I, II and III (ICMP and a frame type not decoded), a VXLAN super-packet, 802.11
  // inside Aruba GRE and CAPWAP, and TZSP on a port the port table does not name.
  const char *files[] = {"zeek/erspanI.pcap",
                         "zeek/erspanII.pcap",
                         "tcpdump/erspan-type-iii-ft-0.pcap",
                         "tcpdump/erspan-type-iii-ft-7.pcap",
                         "tcpdump/bigtcp-ipv4-vxlan-ipv6.pcap",
                         "zeek/gre-aruba.pcap",
                         "ndpi/capwap_data.pcapng",
                         "filesamples/simple_http_tzsp.pcapng"};
  tTempDir cwd;
  for (const char *file : files) {
    SCOPED_TRACE(file);
    const fs::path path = fs::path(SEGSCOPE_CORPUS_DIR) / file;
    if (!fs::exists(path)) continue;
    const tProgramResult r = RunProgram({"/q", "/o", path.string()}, cwd.Path());
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Err, "");
  }
}

} // namespace
