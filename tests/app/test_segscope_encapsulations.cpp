// The program over captures written here, one per encapsulation: each holds two clean
// connections (IPv4 and IPv6: 6 client segments with 100 payload bytes, 4 server segments with
// 1000) wrapped in the encapsulation. Per side of each connection, the packets and payload bytes
// of the report must be those the capture was built with and those tshark counts in the same
// file ("tshark -r FILE -Y tcp -T fields -e ip.src -e ipv6.src -e tcp.srcport -e tcp.len", the
// innermost values); the tshark half is skipped when tshark is not installed.
#include "app/capture_builder.h"
#include "app/output_capture.h"
#include "app/process_runner.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using capture_builder::tPcapFile;
using output_capture::SplitText;
using tBytes = std::vector<std::uint8_t>;

// ---- What each side sent ---------------------------------------------------------------------

struct tSide {
  int Packets = 0;
  long long Bytes = 0;
  bool operator==(const tSide &) const = default;
};
// Keyed by "address port" of the sending side.
using tSides = std::map<std::string, tSide>;

std::string SidesText(const tSides &Sides) {
  std::string t;
  for (const auto &[key, side] : Sides)
    t += key + ": " + std::to_string(side.Packets) + " packets, " + std::to_string(side.Bytes) + " bytes\n";
  return t;
}

// The sides of every connection of a report (client columns 23 and 27, server columns 24 and 28).
tSides ReportSides(const std::string &Report) {
  tSides sides;
  for (const std::string &line : SplitText(Report, '\n')) {
    const std::vector<std::string> col = SplitText(line, ';');
    if (col.size() != 37u) continue;
    const bool aIsClient = col[10] == col[0];
    const std::string a = col[0] + " " + col[1], b = col[2] + " " + col[3];
    const std::string &client = aIsClient ? a : b, &server = aIsClient ? b : a;
    sides[client] = {std::stoi(col[23]), std::stoll(col[27])};
    sides[server] = {std::stoi(col[24]), std::stoll(col[28])};
  }
  return sides;
}

bool HaveTshark() { return std::system("command -v tshark >/dev/null 2>&1") == 0; }

// The sides as tshark counts them, from its innermost IP and TCP fields.
tSides TsharkSides(const std::string &File) {
  const std::string command = "tshark -r '" + File +
                              "' -Y tcp -T fields -E occurrence=l -e ip.src -e ipv6.src -e tcp.srcport -e tcp.len "
                              "2>/dev/null";
  std::string text;
  if (FILE *p = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) text.append(buffer, n);
    pclose(p);
  }
  tSides sides;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
    f.resize(4);
    tSide &side = sides[(f[1].empty() ? f[0] : f[1]) + " " + f[2]];
    ++side.Packets;
    side.Bytes += f[3].empty() ? 0 : std::stoll(f[3]);
  }
  return sides;
}

// The two clean connections every capture here holds, by sending side.
const tSides kTwoCleanConnections = {
    {"10.1.0.1 40001", {6, 100}},
    {"10.1.0.2 80", {4, 1000}},
    {"2001:db8::1 40002", {6, 100}},
    {"2001:db8::2 443", {4, 1000}},
};

// Writes the two clean connections over LinkType, each Ethernet frame turned into that link
// type's frame by Wrap, and returns what the report and tshark say of the file (tshark's half
// empty without tshark).
struct tResult {
  tSides Report, Tshark;
};
tResult RunOnWrapped(std::uint32_t LinkType, tPcapFile::tWrap Wrap) {
  tPcapFile f(LinkType, std::move(Wrap));
  capture_builder::AddCleanConnection(f, {"10.1.0.1", 40001, 1}, {"10.1.0.2", 80, 2}, 0.0, 100, 1000);
  capture_builder::AddCleanConnection(f, {"2001:db8::1", 40002, 1}, {"2001:db8::2", 443, 2}, 1.0, 100, 1000);
  tTempDir cwd;
  f.WriteTo(cwd.Path() + "/wrapped.pcap");
  const tProgramResult r = RunProgram({"/q", "/o", "wrapped.pcap"}, cwd.Path());
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Err, "");
  tResult result;
  result.Report = ReportSides(r.Out);
  if (HaveTshark()) result.Tshark = TsharkSides(cwd.Path() + "/wrapped.pcap");
  return result;
}

// Both connections found, as built and as tshark counts them.
void ExpectCleanConnections(std::uint32_t LinkType, tPcapFile::tWrap Wrap) {
  const tResult r = RunOnWrapped(LinkType, std::move(Wrap));
  EXPECT_EQ(r.Report, kTwoCleanConnections) << SidesText(r.Report);
  if (HaveTshark()) {
    EXPECT_EQ(r.Tshark, r.Report) << "tshark:\n" << SidesText(r.Tshark) << "report:\n" << SidesText(r.Report);
  }
}

// ---- Building the frames ---------------------------------------------------------------------

tBytes Cat(std::initializer_list<tBytes> Parts) {
  tBytes out;
  for (const tBytes &p : Parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An outer IPv4 header of the given protocol from 192.0.2.1 to 192.0.2.2 around Payload.
tBytes OuterIPv4(std::uint8_t Protocol, const tBytes &Payload) {
  tBytes ip(20, 0);
  ip[0] = 0x45;
  capture_builder::Put16(ip, 2, static_cast<std::uint16_t>(20 + Payload.size()));
  ip[8] = 64;
  ip[9] = Protocol;
  inet_pton(AF_INET, "192.0.2.1", &ip[12]);
  inet_pton(AF_INET, "192.0.2.2", &ip[16]);
  capture_builder::Put16(ip, 10, capture_builder::Fold(capture_builder::OnesSum(ip.data(), ip.size())));
  return Cat({ip, Payload});
}

// An outer Ethernet frame carrying IPv4.
tBytes OuterEthernet(const tBytes &IPPacket) {
  return Cat({{0x02, 0, 0, 0, 0, 0x0B, 0x02, 0, 0, 0, 0, 0x0A, 0x08, 0x00}, IPPacket});
}

// A UDP datagram (no checksum, allowed over IPv4) from port 50000 to Port.
tBytes UDPDatagram(std::uint16_t Port, const tBytes &Payload) {
  tBytes udp(8, 0);
  capture_builder::Put16(udp, 0, 50000);
  capture_builder::Put16(udp, 2, Port);
  capture_builder::Put16(udp, 4, static_cast<std::uint16_t>(8 + Payload.size()));
  return Cat({udp, Payload});
}

// The IP packet of an Ethernet frame the capture builder made (untagged), and its EtherType.
tBytes IPPacketOf(const tBytes &EthernetFrame) { return tBytes(EthernetFrame.begin() + 14, EthernetFrame.end()); }
bool IsIPv6(const tBytes &EthernetFrame) { return EthernetFrame[12] == 0x86 && EthernetFrame[13] == 0xDD; }

// ---- VXLAN -----------------------------------------------------------------------------------

tBytes VXLANFrame(const tBytes &Inner, std::uint8_t Flags) {
  return OuterEthernet(OuterIPv4(17, UDPDatagram(4789, Cat({{Flags, 0x00, 0x12, 0x34, 0x00, 0x00, 0x2A, 0x00}, Inner}))));
}

// The I flag alone decides: reserved bits (the Group Based Policy bit 0x80 with a policy id in
// the reserved bytes, or all of them) do not hide the inner traffic.
TEST(EncapsulatedCaptures, VXLANWithReservedFlagBits) {
  for (std::uint8_t flags : {0x08, 0x88, 0xFF}) {
    SCOPED_TRACE(static_cast<int>(flags));
    ExpectCleanConnections(1, [flags](const tBytes &e) { return VXLANFrame(e, flags); });
  }
}

// Without the I flag the network identifier is not valid and the datagram is not taken as VXLAN.
TEST(EncapsulatedCaptures, VXLANWithoutTheIFlagCarriesNoConnection) {
  const tResult r = RunOnWrapped(1, [](const tBytes &e) { return VXLANFrame(e, 0x80); });
  EXPECT_TRUE(r.Report.empty()) << SidesText(r.Report);
}

// ---- TZSP ------------------------------------------------------------------------------------

// TZSP version 1, received tag list, encapsulated Ethernet, with an RSSI tag and the end tag.
tBytes TZSPFrame(const tBytes &Inner) {
  return OuterEthernet(OuterIPv4(17, UDPDatagram(37008, Cat({{0x01, 0x00, 0x00, 0x01, 0x0A, 0x01, 0xC8, 0x01}, Inner}))));
}

TEST(EncapsulatedCaptures, TZSP) {
  ExpectCleanConnections(1, TZSPFrame);
}

// ---- IP over InfiniBand -----------------------------------------------------------------------

// Link type 242: source link address (left zero, as Linux does on receipt), destination link
// address (flags, queue pair, GID), protocol type, reserved; then the IP packet.
tBytes IPoIBFrame(const tBytes &EthernetFrame) {
  tBytes h(20, 0);
  h = Cat({h, {0x80, 0x00, 0x05, 0x50, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x00, 0x10, 0xe0, 0x00, 0x66, 0x4a, 0xb4, 0x51}});
  h = Cat({h, {static_cast<std::uint8_t>(IsIPv6(EthernetFrame) ? 0x86 : 0x08), static_cast<std::uint8_t>(IsIPv6(EthernetFrame) ? 0xDD : 0x00), 0, 0}});
  return Cat({h, IPPacketOf(EthernetFrame)});
}

TEST(EncapsulatedCaptures, IPoverInfiniBand) {
  ExpectCleanConnections(242, IPoIBFrame);
}

// ---- WCCP redirection inside GRE ---------------------------------------------------------------

// GRE protocol type 0x883E from the router to the cache engine; with RedirectHeader the WCCP
// version 2 redirect header (dynamic service 90, buckets 2 and 63) comes first.
tBytes WCCPFrame(const tBytes &EthernetFrame, bool RedirectHeader) {
  tBytes gre = {0x00, 0x00, 0x88, 0x3E};
  if (RedirectHeader) gre = Cat({gre, {0x01, 0x5A, 0x02, 0x3F}});
  return OuterEthernet(OuterIPv4(47, Cat({gre, IPPacketOf(EthernetFrame)})));
}

TEST(EncapsulatedCaptures, WCCPRedirectionInsideGRE) {
  // Version 2: every packet behind a redirect header.
  ExpectCleanConnections(1, [](const tBytes &e) { return WCCPFrame(e, true); });
  // Version 1 carries IPv4 only, at once; the IPv6 packets of this capture keep the header.
  ExpectCleanConnections(1, [](const tBytes &e) { return WCCPFrame(e, IsIPv6(e)); });
}

// ---- IPv6 jumbograms ------------------------------------------------------------------------------

// Turns an IPv6 packet whose payload does not fit the 16-bit length into a jumbogram (RFC 2675):
// payload length 0 and a hop-by-hop options header with the jumbo payload option.
tBytes AsJumbogram(const tBytes &EthernetFrame) {
  if (!IsIPv6(EthernetFrame)) return EthernetFrame;
  const std::size_t section = EthernetFrame.size() - 14 - 40;
  if (section <= 0xFFFF) return EthernetFrame;
  tBytes header(EthernetFrame.begin(), EthernetFrame.begin() + 14 + 40);
  const std::uint8_t upper = header[14 + 6];
  capture_builder::Put16(header, 14 + 4, 0);
  header[14 + 6] = 0; // hop-by-hop options
  tBytes hopByHop = {upper, 0, 0xC2, 4, 0, 0, 0, 0};
  capture_builder::Put32(hopByHop, 4, static_cast<std::uint32_t>(section + hopByHop.size()));
  return Cat({header, hopByHop, tBytes(EthernetFrame.begin() + 14 + 40, EthernetFrame.end())});
}

// A response of 100,000 bytes in one segment: a jumbogram over IPv6, as Linux BIG TCP sends it.
TEST(EncapsulatedCaptures, IPv6Jumbograms) {
  tPcapFile f(1, AsJumbogram);
  capture_builder::AddCleanConnection(f, {"10.1.0.1", 40001, 1}, {"10.1.0.2", 80, 2}, 0.0, 100, 1000);
  capture_builder::AddCleanConnection(f, {"2001:db8::1", 40002, 1}, {"2001:db8::2", 443, 2}, 1.0, 100, 100000);
  tTempDir cwd;
  f.WriteTo(cwd.Path() + "/jumbo.pcap");
  const tProgramResult r = RunProgram({"/q", "/o", "jumbo.pcap"}, cwd.Path());
  ASSERT_EQ(r.Status, 0) << r.Err;
  const tSides report = ReportSides(r.Out);
  tSides expected = kTwoCleanConnections;
  expected["2001:db8::2 443"].Bytes = 100000;
  EXPECT_EQ(report, expected) << SidesText(report);
  // The checksums over the jumbo length are right: no CRC errors on either side.
  for (const std::string &line : SplitText(r.Out, '\n')) {
    const std::vector<std::string> col = SplitText(line, ';');
    if (col.size() != 37u) continue;
    EXPECT_EQ(col[29], "0") << line;
    EXPECT_EQ(col[30], "0") << line;
  }
  if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
  const tSides tshark = TsharkSides(cwd.Path() + "/jumbo.pcap");
  EXPECT_EQ(tshark, report) << "tshark:\n" << SidesText(tshark);
}

// ---- PPP ---------------------------------------------------------------------------------------

// A PPP frame with the given header before the protocol field (FF 03, or nothing when address and
// control were compressed away) and a two-byte or compressed one-byte protocol field.
tBytes PPPFrame(const tBytes &EthernetFrame, bool AddressControl, bool CompressedProtocol) {
  tBytes h;
  if (AddressControl) h = {0xFF, 0x03};
  if (!CompressedProtocol) h.push_back(0x00);
  h.push_back(IsIPv6(EthernetFrame) ? 0x57 : 0x21);
  return Cat({h, IPPacketOf(EthernetFrame)});
}

// A Cisco MetaData tag (EtherType 0x8909: version, length, the SGT option and the tag, then the
// EtherType of the packet) after the MAC addresses, as a TrustSec switch inserts it, also under a
// VLAN tag.
TEST(EncapsulatedCaptures, CiscoMetaDataTag) {
  for (const bool vlan : {false, true}) {
    SCOPED_TRACE(vlan ? "under a VLAN tag" : "alone");
    ExpectCleanConnections(1, [=](const tBytes &e) {
      const tBytes macs(e.begin(), e.begin() + 12), rest(e.begin() + 12, e.end());
      const tBytes tag = {0x89, 0x09, 0x01, 0x01, 0x00, 0x01, 0x00, 0x2A};
      return vlan ? Cat({macs, {0x81, 0x00, 0x00, 0x64}, tag, rest}) : Cat({macs, tag, rest});
    });
  }
}

TEST(EncapsulatedCaptures, PPPAndPPPInHDLCFraming) {
  for (std::uint32_t linkType : {9u, 50u})
    for (bool addressControl : {true, false})
      for (bool compressed : {false, true}) {
        SCOPED_TRACE(std::to_string(linkType) + (addressControl ? " FF 03" : "") + (compressed ? " compressed" : ""));
        ExpectCleanConnections(linkType, [=](const tBytes &e) { return PPPFrame(e, addressControl, compressed); });
      }
}

} // namespace
