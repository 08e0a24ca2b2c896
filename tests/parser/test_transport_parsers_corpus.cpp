// Real captures through the TCP and UDP parsers: every Ethernet frame is decoded through its VLAN
// tags and its IPv4 or IPv6 header to TCP or UDP, and the segments, their options and their
// checksum verdicts are counted against what an independent analyser (tshark 4.0, with checksum
// validation on) reports for the same files. Segments inside tunnels and ICMP quotes are not
// counted on either side.
#include "loader/capture_frames.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "base/base_checksums.h"
#include "loader/tracefile_utils.h"
#include "parser/class_parser_ethernet.h"
#include "parser/class_parser_ipv4.h"
#include "parser/class_parser_ipv6.h"
#include "parser/class_parser_tcp.h"
#include "parser/class_parser_udp.h"

namespace {

struct tCounts {
  // TCP segments, with a verified right / wrong checksum, with an MSS, window-scale,
  // SACK-permitted, timestamp and SACK option; UDP datagrams and those with a right checksum.
  std::int64_t tcp = 0, tcpGood = 0, tcpBad = 0, mss = 0, wscale = 0, sackPermitted = 0, timestamps = 0, sack = 0,
               udp = 0, udpGood = 0;
  bool operator==(const tCounts &) const = default;
};

std::ostream &operator<<(std::ostream &os, const tCounts &c) {
  return os << "{" << c.tcp << ", " << c.tcpGood << ", " << c.tcpBad << ", " << c.mss << ", " << c.wscale << ", "
            << c.sackPermitted << ", " << c.timestamps << ", " << c.sack << ", " << c.udp << ", " << c.udpGood << "}";
}

void DecodeFrame(const tRawFrame &f, tCounts &c) {
  if (f.LinkType() != 1) return;
  const std::uint8_t *d = f.Data();
  const auto len = static_cast<std::int32_t>(f.FrameSize());
  const auto wire = static_cast<std::int32_t>(f.WireSize());
  tEthernetParser eth(d, 0, len, wire, 1);
  if (eth.parse() != prSuccess) return;
  std::int32_t type = eth.NextAnchor().HeaderType, off = eth.NextAnchor().Offset;
  while ((type == 0x8100 || type == 0x88A8) && off + 4 <= len) {
    type = (d[off + 2] << 8) | d[off + 3];
    off += 4;
  }
  std::int32_t protocol = 0, section = 0;
  bool v4 = false;
  tIPv4PseudoHeader ph4;
  tIPv6PseudoHeader ph6;
  if (type == 0x0800) {
    tIPv4Parser ip(d, off, len, wire, false, 1);
    if (!ip.checkIsPlausible() || ip.parse() != prSuccess || ip.Offset() != 0) return;
    protocol = ip.Protocol();
    section = ip.IPPayloadLength();
    ph4 = ip.PseudoHeader();
    v4 = true;
    off = ip.NextAnchor().Offset;
  } else if (type == 0x86DD) {
    tIPv6Parser ip(d, off, len, wire, 1);
    if (ip.parse() != prSuccess) return;
    protocol = ip.NextHeader();
    section = ip.PayloadLength();
    ph6 = ip.PseudoHeader();
    off = ip.NextAnchor().Offset;
  } else {
    return;
  }
  if (protocol == 6) {
    tTCPParser tcp(d, off, len, wire, section, 1);
    const tParseResult r = tcp.parse();
    ASSERT_TRUE(r == prSuccess || r == prFailPayloadTruncated);
    ++c.tcp;
    if (tcp.SectionComplete()) {
      const std::uint16_t sum = v4 ? TCPChecksumIPv4(ph4, tcp.TCPSectionAsWordBuffer())
                                   : TCPChecksumIPv6(ph6, tcp.TCPSectionAsWordBuffer());
      ++(sum == tcp.Checksum() ? c.tcpGood : c.tcpBad);
    }
    const tTCPOptionSet &o = tcp.TCPOptionsSet();
    c.mss += o.contains(tcpMSS);
    c.wscale += o.contains(tcpScalefactor);
    c.sackPermitted += o.contains(tcpSACKPermitted);
    c.timestamps += o.contains(tcpTimestamp);
    c.sack += o.contains(tcpSACK);
  } else if (protocol == 17) {
    tUDPParser udp(d, off, len, wire, section, 1);
    const tParseResult r = udp.parse();
    if (r == prFailUndersize) return;
    ++c.udp;
    if (udp.SectionComplete()) {
      const std::uint16_t sum = v4 ? UDPChecksumIPv4(ph4, udp.UDPSectionAsWordBuffer())
                                   : UDPChecksumIPv6(ph6, udp.UDPSectionAsWordBuffer());
      c.udpGood += sum == udp.Checksum();
    }
  }
}

} // namespace

TEST(TransportParsersCorpus, CountsMatchAnIndependentAnalyser) {
  const std::filesystem::path root = SEGSCOPE_CORPUS_DIR;
  if (!std::filesystem::is_directory(root)) GTEST_SKIP() << "no capture corpus at " << root;
  struct tCase {
    const char *file;
    tCounts want;
  } cases[] = {
      // D-SACK blocks; most frames cut by the snapshot length, so their checksums stay unverified.
      {"tcptrace/dsack.dmp", {15710, 4115, 1, 2, 2, 2, 15710, 179, 0, 0}},
      {"ndpi/netflix.pcap", {1748, 1748, 0, 92, 92, 92, 1716, 167, 44, 44}},
      // Checksums offloaded on the capturing host: wrong in one direction.
      {"pcapplusplus/example.pcap", {4492, 2753, 1739, 130, 125, 126, 4445, 25, 139, 70}},
      {"ndpi/1kxun.pcap", {1381, 972, 409, 59, 56, 57, 747, 15, 342, 342}},
      // pcapng with IPv4 and IPv6.
      {"ndpi/sites.pcapng", {693, 568, 125, 127, 125, 127, 416, 3, 6, 5}},
      {"zeek/window-scale-range.pcap", {5, 5, 0, 2, 2, 0, 0, 0, 0, 0}},
      {"packets/tcp_ports.pcapng", {505, 505, 0, 16, 16, 16, 0, 2, 0, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    const std::filesystem::path path = root / c.file;
    if (!std::filesystem::exists(path)) {
      ADD_FAILURE() << "missing " << path;
      continue;
    }
    tCounts got;
    const std::int64_t frames = ForEachCaptureFrame(path.string(), [&](const tRawFrame &f) {
      DecodeFrame(f, got);
    });
    ASSERT_GE(frames, 0) << "cannot open " << path;
    EXPECT_EQ(got, c.want);
  }
}
