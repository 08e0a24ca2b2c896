// The program over captures of the link types Linux users meet beyond Ethernet: Linux cooked v2,
// BSD null/loopback, PPPoE sessions, PPI, Cisco HDLC, FDDI, IP over InfiniBand and a Solaris snoop file (from the
// shared corpus, skipped when it is absent) and NFLOG and big-endian null headers (written here). Per connection the packets
// and payload bytes each side sent are tshark's ("tshark -r FILE -Y tcp -T fields -e ip.src
// -e ipv6.src -e tcp.srcport -e tcp.len"; tools/compare-tshark.py agrees on every file).
#include "app/output_capture.h"
#include "app/capture_builder.h"
#include "app/process_runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using output_capture::SplitText;

// One report line by its endpoint columns, with the packets and payload bytes of its two sides
// (client first, as the report's columns give them).
struct tConnection {
  std::string File;
  std::string A, PortA, B, PortB;
  int ClientPackets, ServerPackets;
  long long ClientBytes, ServerBytes;
};

void ExpectConnection(const std::string &Report, const tConnection &c) {
  bool found = false;
  for (const std::string &line : SplitText(Report, '\n')) {
    const std::vector<std::string> col = SplitText(line, ';');
    if (col.size() != 37u) continue;
    if (col[0] != c.A || col[1] != c.PortA || col[2] != c.B || col[3] != c.PortB) continue;
    found = true;
    EXPECT_EQ(col[23], std::to_string(c.ClientPackets)) << line;
    EXPECT_EQ(col[24], std::to_string(c.ServerPackets)) << line;
    EXPECT_EQ(col[27], std::to_string(c.ClientBytes)) << line;
    EXPECT_EQ(col[28], std::to_string(c.ServerBytes)) << line;
  }
  EXPECT_TRUE(found) << Report;
}

TEST(LinkTypeCaptures, ConnectionsAgreeWithTshark) {
  const std::vector<tConnection> cases = {
      {"filesamples/simple_http_sll2.pcap", "127.0.0.1", "37614", "127.0.0.1", "8000", 6, 6, 512, 200},
      {"suricata-verify/decode-sll2-02/input.pcap", "192.168.1.253", "56478", "192.168.1.21", "80", 74, 85, 82, 2598875},
      {"suricata-verify/http-range-multiflows/input.pcap", "127.0.0.1", "55229", "127.0.0.1", "8000", 7, 7, 115, 1278},
      {"tcpdump/tcp_rst_diag_payload.pcap", "192.0.2.1", "39829", "192.168.0.1", "8080", 1, 0, 8, 0},
      {"tcptrace/dlt_null.dmp", "10.0.0.3", "1479", "10.0.0.4", "9000", 241, 229, 331296, 0},
      {"suricata-verify/bug-4810/pppoe-session-http.pcap", "10.100.0.0", "57013", "142.250.179.131", "80", 16, 14, 77, 15431},
      // Six server segments whose PPPoE length ends the IP packet before its total length says:
      // their TCP payload is what the PPP frame holds (none), as tshark counts.
      {"zeek/pppoe-over-qinq.pcap", "1.1.1.1", "20394", "2.2.2.2", "443", 44, 42, 23415, 11105},
      {"libpcap/http_PPI.pcap", "192.168.1.132", "3827", "130.192.73.1", "80", 1, 0, 0, 0},
      {"suricata-verify/decode-chdlc-01/hdlc-http_1tx.pcap", "192.168.2.7", "4938", "65.55.116.183", "80", 8, 9, 961, 8589},
      {"tcptrace/single_byte_rexmit.dmp", "30.229.118.67", "37143", "67.82.9.253", "80", 15, 12, 1615, 8733},
      // IP over InfiniBand (link type 242): an SSH connection and five port probes.
      {"tcpdump/ipoib.pcap", "192.168.56.10", "34170", "192.168.56.24", "22", 15, 0, 1438, 0},
      {"tcpdump/ipoib.pcap", "192.168.56.10", "51201", "192.168.56.24", "14", 1, 0, 0, 0},
      // A Solaris snoop file (Ethernet, IPv6).
      {"tcptrace/NASA_ipv6.snoop", "fe80::2:a00:20ff:fe22:e80f", "32797", "fe80::1:a00:20ff:fe22:ddb7", "21", 16, 0, 122, 0},
      {"tcptrace/NASA_ipv6.snoop", "fe80::2:a00:20ff:fe22:e80f", "32798", "fe80::1:a00:20ff:fe22:ddb7", "20", 0, 153, 0, 204800},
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
    ExpectConnection(r.Out, c);
    ++checked;
  }
  if (checked == 0) GTEST_SKIP() << "no capture of these link types in the corpus";
}

using capture_builder::tEndpoint;
using tBytes = std::vector<std::uint8_t>;

// The IP packet of an Ethernet frame the capture builder made (untagged).
tBytes IPPacketOf(const tBytes &EthernetFrame) { return tBytes(EthernetFrame.begin() + 14, EthernetFrame.end()); }
bool IsIPv6(const tBytes &EthernetFrame) { return EthernetFrame[12] == 0x86; }

void Append16(tBytes &b, std::uint16_t v, bool LittleEndian) {
  if (LittleEndian) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  } else {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
  }
}

// An NFLOG frame: header, a packet-header record, a prefix record and the payload record, with
// the records in the given byte order (the capturing host's).
tBytes NFLOGFrame(const tBytes &EthernetFrame, bool LittleEndian) {
  const tBytes ip = IPPacketOf(EthernetFrame);
  tBytes f = {static_cast<std::uint8_t>(IsIPv6(EthernetFrame) ? 10 : 2), 0, 0, 1};
  auto record = [&](std::uint16_t Type, const tBytes &Value) {
    Append16(f, static_cast<std::uint16_t>(4 + Value.size()), LittleEndian);
    Append16(f, Type, LittleEndian);
    f.insert(f.end(), Value.begin(), Value.end());
    while (f.size() % 4) f.push_back(0);
  };
  record(1, {IsIPv6(EthernetFrame) ? std::uint8_t{0x86} : std::uint8_t{0x08}, IsIPv6(EthernetFrame) ? std::uint8_t{0xDD} : std::uint8_t{0x00}, 1, 0});
  record(10, {'s', 'e', 'g', 0});
  record(9, ip);
  return f;
}

// A null/loopback frame: the address family in the given byte order, then the IP packet.
tBytes NullFrame(const tBytes &EthernetFrame, bool LittleEndian, std::uint32_t IPv6Family) {
  const std::uint32_t family = IsIPv6(EthernetFrame) ? IPv6Family : 2;
  tBytes f(4);
  for (int i = 0; i < 4; ++i)
    f[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(family >> (LittleEndian ? 8 * i : 24 - 8 * i));
  const tBytes ip = IPPacketOf(EthernetFrame);
  f.insert(f.end(), ip.begin(), ip.end());
  return f;
}

// Two clean connections (IPv4 and IPv6) over the wrapped link type: 6 client segments with 100
// payload bytes, 4 server segments with 1000, as tshark counts them on these files too.
void ExpectTwoCleanConnections(std::uint32_t LinkType, capture_builder::tPcapFile::tWrap Wrap, bool BigEndianFile) {
  capture_builder::tPcapFile f(LinkType, std::move(Wrap), BigEndianFile);
  capture_builder::AddCleanConnection(f, {"10.1.0.1", 40001, 1}, {"10.1.0.2", 80, 2}, 0.0, 100, 1000);
  capture_builder::AddCleanConnection(f, {"2001:db8::1", 40002, 1}, {"2001:db8::2", 443, 2}, 1.0, 100, 1000);
  tTempDir cwd;
  f.WriteTo(cwd.Path() + "/link.pcap");
  const tProgramResult r = RunProgram({"/q", "/o", "link.pcap"}, cwd.Path());
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(SplitText(r.Out, '\n').size(), 3u) << r.Out;
  ExpectConnection(r.Out, {"", "10.1.0.1", "40001", "10.1.0.2", "80", 6, 4, 100, 1000});
  ExpectConnection(r.Out, {"", "2001:db8::1", "40002", "2001:db8::2", "443", 6, 4, 100, 1000});
}

// The records are in the byte order of the host that wrote the file: a little-endian file from
// a little-endian host, a byte-swapped file from a big-endian one.
TEST(LinkTypeCaptures, NFLOGWithRecordsInEitherByteOrder) {
  for (bool le : {true, false}) {
    SCOPED_TRACE(le);
    ExpectTwoCleanConnections(239, [le](const tBytes &e) { return NFLOGFrame(e, le); }, !le);
  }
}

// Link type 0 in either byte order and either file byte order; link type 108 in network byte
// order (tshark reads it only so; SegScope also takes the other order, see the parser tests).
TEST(LinkTypeCaptures, NullAndLoopbackHeadersInEitherByteOrder) {
  for (bool bigEndianFile : {false, true})
    for (std::uint32_t family6 : {24u, 28u, 30u}) {
      for (bool le : {true, false}) {
        SCOPED_TRACE(std::string(le ? "little-endian " : "big-endian ") + std::to_string(family6));
        ExpectTwoCleanConnections(0, [le, family6](const tBytes &e) { return NullFrame(e, le, family6); }, bigEndianFile);
      }
      SCOPED_TRACE("loop " + std::to_string(family6));
      ExpectTwoCleanConnections(108, [family6](const tBytes &e) { return NullFrame(e, false, family6); }, bigEndianFile);
    }
}

} // namespace
