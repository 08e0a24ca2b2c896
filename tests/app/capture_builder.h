// Builds small pcap captures for run and program tests: Ethernet (optionally 802.1Q tagged) frames
// carrying IPv4 or IPv6 and TCP with correct checksums, written as a microsecond pcap file.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace capture_builder {

enum : std::uint8_t { FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10 };

struct tEndpoint {
  std::string Address; // dotted IPv4 or IPv6 text
  std::uint16_t Port = 0;
  std::uint8_t MACLast = 1; // last byte of the 02:00:00:00:00:xx MAC address
};

struct tSegment {
  tEndpoint Source, Destination;
  std::uint32_t Seq = 0, Ack = 0;
  std::uint8_t Flags = ACK;
  std::uint16_t Window = 64240;
  std::uint32_t PayloadLength = 0;
  std::uint16_t MSS = 0; // MSS option when not 0
  std::uint8_t TTL = 64;
  std::int32_t VLAN = -1; // 802.1Q tag when >= 0
  bool BadChecksum = false;
};

inline std::uint32_t OnesSum(const std::uint8_t *p, std::size_t n, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (std::uint32_t{p[i]} << 8) | p[i + 1];
  if (n % 2) sum += std::uint32_t{p[n - 1]} << 8;
  return sum;
}

inline std::uint16_t Fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

inline void Put16(std::vector<std::uint8_t> &b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

inline void Put32(std::vector<std::uint8_t> &b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// The frame bytes of one segment.
inline std::vector<std::uint8_t> Frame(const tSegment &s) {
  const bool v6 = s.Source.Address.find(':') != std::string::npos;
  std::uint8_t src[16]{}, dst[16]{};
  inet_pton(v6 ? AF_INET6 : AF_INET, s.Source.Address.c_str(), src);
  inet_pton(v6 ? AF_INET6 : AF_INET, s.Destination.Address.c_str(), dst);
  const std::size_t alen = v6 ? 16 : 4;

  std::vector<std::uint8_t> tcp(s.MSS ? 24 : 20);
  Put16(tcp, 0, s.Source.Port);
  Put16(tcp, 2, s.Destination.Port);
  Put32(tcp, 4, s.Seq);
  Put32(tcp, 8, s.Ack);
  tcp[12] = static_cast<std::uint8_t>((tcp.size() / 4) << 4);
  tcp[13] = s.Flags;
  Put16(tcp, 14, s.Window);
  if (s.MSS) {
    tcp[20] = 2;
    tcp[21] = 4;
    Put16(tcp, 22, s.MSS);
  }
  for (std::uint32_t i = 0; i < s.PayloadLength; ++i) tcp.push_back(static_cast<std::uint8_t>('a' + i % 26));
  std::uint32_t pseudo = OnesSum(src, alen) + OnesSum(dst, alen) + 6 + static_cast<std::uint32_t>(tcp.size());
  std::uint16_t csum = Fold(OnesSum(tcp.data(), tcp.size(), pseudo));
  if (s.BadChecksum) csum = static_cast<std::uint16_t>(csum ^ 0x5555);
  Put16(tcp, 16, csum);

  std::vector<std::uint8_t> ip;
  if (v6) {
    ip.assign(40, 0);
    ip[0] = 0x60;
    Put16(ip, 4, static_cast<std::uint16_t>(tcp.size()));
    ip[6] = 6;
    ip[7] = s.TTL;
    std::memcpy(&ip[8], src, 16);
    std::memcpy(&ip[24], dst, 16);
  } else {
    ip.assign(20, 0);
    ip[0] = 0x45;
    Put16(ip, 2, static_cast<std::uint16_t>(20 + tcp.size()));
    Put16(ip, 4, static_cast<std::uint16_t>(s.Seq & 0xFFFF));
    Put16(ip, 6, 0x4000);
    ip[8] = s.TTL;
    ip[9] = 6;
    std::memcpy(&ip[12], src, 4);
    std::memcpy(&ip[16], dst, 4);
    Put16(ip, 10, Fold(OnesSum(ip.data(), ip.size())));
  }

  std::vector<std::uint8_t> f = {0x02, 0, 0, 0, 0, s.Destination.MACLast, 0x02, 0, 0, 0, 0, s.Source.MACLast};
  if (s.VLAN >= 0) {
    f.insert(f.end(), {0x81, 0x00, static_cast<std::uint8_t>(s.VLAN >> 8), static_cast<std::uint8_t>(s.VLAN)});
  }
  f.push_back(v6 ? 0x86 : 0x08);
  f.push_back(v6 ? 0xDD : 0x00);
  f.insert(f.end(), ip.begin(), ip.end());
  f.insert(f.end(), tcp.begin(), tcp.end());
  return f;
}

// A pcap file (little-endian, microseconds, Ethernet unless another link type is given) built
// frame by frame. For another link type, Wrap turns each segment's Ethernet frame into that link
// type's frame.
class tPcapFile {
public:
  using tWrap = std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t> &EthernetFrame)>;
  // BigEndian writes the file as a big-endian host does (the byte-swapped variant).
  tPcapFile(std::uint32_t LinkType = 1, tWrap Wrap = {}, bool BigEndian = false)
      : priv_Wrap(std::move(Wrap)), priv_BigEndian(BigEndian) {
    std::uint32_t header[6] = {0xA1B2C3D4, 0x00040002, 0, 0, 262144, LinkType};
    if (priv_BigEndian) {
      for (std::uint32_t &v : header) v = __builtin_bswap32(v);
      // The version words are two 16-bit fields: major 2, minor 4 in big-endian order.
      header[1] = 0x04000200u;
    }
    priv_Bytes.append(reinterpret_cast<const char *>(header), sizeof header);
  }
  // Adds a frame at Seconds after 2023-11-14 22:13:20 UTC.
  void Add(const std::vector<std::uint8_t> &FrameBytes, double Seconds) {
    const auto whole = static_cast<std::uint32_t>(Seconds);
    std::uint32_t record[4] = {1700000000u + whole, static_cast<std::uint32_t>((Seconds - whole) * 1e6 + 0.5),
                               static_cast<std::uint32_t>(FrameBytes.size()),
                               static_cast<std::uint32_t>(FrameBytes.size())};
    if (priv_BigEndian)
      for (std::uint32_t &v : record) v = __builtin_bswap32(v);
    priv_Bytes.append(reinterpret_cast<const char *>(record), sizeof record);
    priv_Bytes.append(reinterpret_cast<const char *>(FrameBytes.data()), FrameBytes.size());
  }
  void Add(const tSegment &Segment, double Seconds) {
    Add(priv_Wrap ? priv_Wrap(Frame(Segment)) : Frame(Segment), Seconds);
  }
  const std::string &Bytes() const { return priv_Bytes; }
  void WriteTo(const std::string &Name) const {
    std::ofstream(Name, std::ios::binary).write(priv_Bytes.data(), static_cast<std::streamsize>(priv_Bytes.size()));
  }

private:
  std::string priv_Bytes;
  tWrap priv_Wrap;
  bool priv_BigEndian = false;
};

// A complete connection: handshake, a request of RequestBytes, a response of ResponseBytes in
// one segment with its acknowledgement, and a client-initiated FIN teardown: 6 frames from the
// client, 4 from the server.
inline void AddCleanConnection(tPcapFile &File, const tEndpoint &Client, const tEndpoint &Server,
                               double Start, std::uint32_t RequestBytes = 100,
                               std::uint32_t ResponseBytes = 1000, std::uint32_t ClientISN = 1000,
                               std::uint32_t ServerISN = 5000) {
  std::uint32_t c = ClientISN, s = ServerISN;
  double t = Start;
  auto fromClient = [&](std::uint8_t flags, std::uint32_t len, std::uint16_t mss = 0) {
    tSegment seg{Client, Server, c, flags & ACK ? s : 0, flags, 64240, len, mss};
    File.Add(seg, t);
    t += 0.001;
  };
  auto fromServer = [&](std::uint8_t flags, std::uint32_t len, std::uint16_t mss = 0) {
    tSegment seg{Server, Client, s, c, flags, 65160, len, mss};
    File.Add(seg, t);
    t += 0.001;
  };
  fromClient(SYN, 0, 1460);
  ++c;
  fromServer(SYN | ACK, 0, 1400);
  ++s;
  fromClient(ACK, 0);
  fromClient(PSH | ACK, RequestBytes);
  c += RequestBytes;
  fromServer(ACK, 0);
  fromServer(PSH | ACK, ResponseBytes);
  s += ResponseBytes;
  fromClient(ACK, 0);
  fromClient(FIN | ACK, 0);
  ++c;
  fromServer(FIN | ACK, 0);
  ++s;
  fromClient(ACK, 0);
}

// Directions through different routers, captured mid-stream: the client's frames go to one
// router's MAC address (10.1.0.5:40000 to 192.0.2.80:443), the server's come from another's. Four
// data segments each way; the server acknowledges only the client's segment before its last,
// never what the client is to send next, which would join the two directions by their sequence
// numbers. Then the server sends its last segment ServerRepeats times more, 0.3 s apart. Only
// with the MAC pair left out of the connection's key are the two directions one connection.
inline void AddAsymmetricRoutes(tPcapFile &File, int ServerRepeats = 0) {
  const tEndpoint clientToRouterA{"10.1.0.5", 40000, 5}, routerA{"192.0.2.80", 443, 0xA1};
  const tEndpoint routerB{"192.0.2.80", 443, 0xB2}, clientFromRouterB{"10.1.0.5", 40000, 5};
  double t = 1.0;
  std::uint32_t c = 7000, s = 9000;
  constexpr auto kData = static_cast<std::uint8_t>(ACK | PSH);
  for (int i = 0; i < 4; ++i) {
    File.Add(tSegment{clientToRouterA, routerA, c, s, kData, 64240, 500}, t += 0.001);
    c += 500;
    File.Add(tSegment{routerB, clientFromRouterB, s, c - 500, kData, 65160, 200}, t += 0.001);
    s += 200;
  }
  for (int repeat = 0; repeat < ServerRepeats; ++repeat)
    File.Add(tSegment{routerB, clientFromRouterB, s - 200, c - 500, kData, 65160, 200}, t += 0.3);
}

} // namespace capture_builder
