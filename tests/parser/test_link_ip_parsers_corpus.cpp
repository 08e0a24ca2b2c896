// Real captures through the link-layer and IP parsers: every frame is decoded from its link type
// down to the first IPv4, IPv6 or ARP layer, and the layers found are counted against what an
// independent analyser (tshark 4.0) reports for the same files. A right IPv4 header checksum
// over the words the parser collected shows that every layer before it was sized right.
#include "loader/capture_frames.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/base_checksums.h"
#include "loader/tracefile_utils.h"
#include "parser/class_parser_802dot1q.h"
#include "parser/class_parser_arp.h"
#include "parser/class_parser_ethernet.h"
#include "parser/class_parser_fabricpath.h"
#include "parser/class_parser_ipv4.h"
#include "parser/class_parser_ipv6.h"
#include "parser/class_parser_juniper.h"
#include "parser/class_parser_linux_sll.h"
#include "parser/class_parser_llc.h"
#include "parser/class_parser_mpls.h"

namespace {

struct tCounts {
  std::int64_t frames = 0, ipv4 = 0, ipv6 = 0, vlan = 0, mpls = 0, ipv4good = 0, arp = 0, llc = 0;
  bool operator==(const tCounts &) const = default;
};

std::ostream &operator<<(std::ostream &os, const tCounts &c) {
  return os << "frames " << c.frames << " ipv4 " << c.ipv4 << " ipv6 " << c.ipv6 << " vlan " << c.vlan << " mpls "
            << c.mpls << " ipv4good " << c.ipv4good << " arp " << c.arp << " llc " << c.llc;
}

// Runs the parsers of one frame the way the parse master chooses them, up to the first network
// layer, and counts what it met.
void DecodeFrame(const tRawFrame &f, tCounts &c) {
  const std::uint8_t *d = f.Data();
  const auto len = static_cast<std::int32_t>(f.FrameSize());
  const auto wire = static_cast<std::int32_t>(f.WireSize());
  std::int32_t id = 0, off = 0;
  switch (f.LinkType()) {
  case 1:
    id = (len >= 14 && d[12] == 0x89 && d[13] == 0x03) ? 0x8903 : 97;
    break;
  case 113:
    id = 113;
    break;
  case 178:
    id = 178;
    break;
  default:
    return;
  }
  for (int layers = 0; layers < 64; ++layers) {
    std::unique_ptr<tFrameParser> p;
    switch (id) {
    case 97:
    case 0x6558:
      p = std::make_unique<tEthernetParser>(d, off, len, wire, 1);
      break;
    case 113:
      p = std::make_unique<tLinuxSLLParser>(d, off, len, wire, 1);
      break;
    case 178:
      p = std::make_unique<tJuniperParser>(d, off, len, wire, 1);
      break;
    case 0x8903:
      p = std::make_unique<tFabricPathParser>(d, off, len, wire, 1);
      break;
    case 0xFFFF8:
      p = std::make_unique<tLLCParser>(d, off, len, wire, 1);
      ++c.llc;
      break;
    case 0x8100:
    case 0x88A8:
    case 0x9100:
    case 0x9200:
    case 0x9300:
      p = std::make_unique<t802dot1qParser>(d, off, len, wire, 1);
      ++c.vlan;
      break;
    case 0x8847:
    case 0x8848:
      p = std::make_unique<tMPLSParser>(d, off, len, wire, 1);
      ++c.mpls;
      break;
    case 0x0806:
    case 0x8035: {
      tARPParser arp(d, off, len, wire, 1);
      if (arp.checkIsPlausible() && arp.parse() == prSuccess) ++c.arp;
      return;
    }
    case 0x0800: {
      tIPv4Parser ip(d, off, len, wire, false, 1);
      if (ip.checkIsPlausible() && ip.parse() == prSuccess) {
        ++c.ipv4;
        if (IPv4HeaderChecksum(ip.HeaderAsWordBuffer(), ip.IHL()) == ip.Checksum()) ++c.ipv4good;
      }
      return;
    }
    case 0x86DD: {
      tIPv6Parser ip(d, off, len, wire, 1);
      if (ip.checkIsPlausible() && ip.parse() == prSuccess && ip.Version() == 6) ++c.ipv6;
      return;
    }
    default:
      return;
    }
    if (!p->checkIsPlausible() || p->parse() != prSuccess) return;
    ASSERT_GT(p->NextAnchor().Offset, off);
    id = p->NextAnchor().HeaderType;
    off = p->NextAnchor().Offset;
  }
  FAIL() << "more than 64 layers";
}

} // namespace

TEST(LinkAndIPParsersCorpus, LayerCountsMatchAnIndependentAnalyser) {
  const std::filesystem::path root = SEGSCOPE_CORPUS_DIR;
  if (!std::filesystem::is_directory(root)) GTEST_SKIP() << "no capture corpus at " << root;
  struct tCase {
    const char *file;
    tCounts want;
  } cases[] = {
      // 802.1ad service tag over an 802.1Q tag, carrying ARP.
      {"tcpdump/802.1ad_QinQ.pcap", {2, 0, 0, 4, 0, 0, 2, 0}},
      // Frames with a VLAN tag, with an MPLS label and with neither; 22 IPv4 headers carry a
      // wrong checksum (offloaded).
      {"zeek/mixed-vlan-mpls.pcap", {47, 47, 0, 14, 11, 25, 0, 0}},
      {"zeek/http-qinq-0.pcap", {14, 14, 0, 28, 0, 14, 0, 0}},
      // Juniper Ethernet with header extensions.
      {"tcpdump/bgp-aigp.pcap", {1, 1, 0, 0, 0, 1, 0, 0}},
      // Linux cooked capture.
      {"pcapplusplus/sll.pcap", {518, 510, 1, 0, 0, 510, 7, 0}},
      {"tcpdump/tcp-handshake-nano.pcap", {3, 3, 0, 0, 0, 3, 0, 0}},
      {"ndpi/KakaoTalk_talk.pcap", {3203, 3203, 0, 0, 0, 3203, 0, 0}},
      {"tcptrace/linux_cooked_socket.dmp", {17, 17, 0, 0, 0, 17, 0, 0}},
      // 802.3 frames with LLC (spanning tree), ARP, IPv4 and IPv6.
      {"zeek/wikipedia.pcap", {136, 121, 5, 0, 0, 121, 6, 4}},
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
      ++got.frames;
      DecodeFrame(f, got);
    });
    ASSERT_GE(frames, 0) << "cannot open " << path;
    EXPECT_EQ(got, c.want);
  }
}
