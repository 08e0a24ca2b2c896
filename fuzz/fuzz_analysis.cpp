// libFuzzer target for the TCP analysis and every output of a run. The input is not a frame but a
// small program of segments: a header picks the hosts (IPv4 or IPv6, 2 to 4), their ports and
// the capture format; then each segment names its sender and receiver, flags, sequence and
// acknowledgement numbers (continued, as deltas or absolute, wrapping at 32 bits), window,
// options, payload, time step, VLAN tags and interface, or repeats the previous frame exactly.
// The frames are written as a pcap or pcapng file in memory (a memfd), and the program's run
// (RunReport) reads it as it reads any capture: the report with and without the extended
// symptoms, JSON Lines, the summary and the HTML page; for some inputs on 1 and 2 threads.
//
// Besides crashes and sanitizer reports, a broken invariant of the outputs is a finding; the
// target prints what failed and aborts:
//   a. every output has its form: each JSON line is a JSON object; the report's header and every
//      line have 37 ;-separated columns (47 with the extended symptoms); the summary counts the
//      frames written and the connections of the report; the HTML page is one whole document;
//   b. the packet counts add up (see CheckPacketCounts for the exact rule);
//   c. each connection's score is the sum of the catalogue scores of the symptoms it lists;
//   d. the report and the JSON lines are the same on 1 and on 2 threads;
//   e. a stream that forgets each connection a second after it ends numbers its connections
//      1, 2, ... once each, and each of its JSON lines is an object with a consistent score.
//
// Input layout (every read past the end of the input gives 0; the values are chosen so that
// zero bytes give a plain connection: ACK flags, continued sequence numbers, proper
// acknowledgements, a window of 64240, 1 ms between frames):
//   header:   H0 (bit 0 extended symptoms, 1 pcapng, 2 nanosecond pcap / three pcapng
//             interfaces, 3 also run on 2 threads, 4 --ignore-mac-pair), H1 (hosts, ports),
//             the initial sequence base (4 bytes), per host 2 bytes, per port 2 bytes;
//   segments: who, flags, control, [extra control], time, then the fields the controls ask for.
#include "app/segscope_commandline.h"
#include "app/output/segscope_report.h"
#include "app/segscope_run.h"
#include "app/segscope_settings.h"
#include "base/definition_tcp_symptoms.h"

#include <nlohmann/json.hpp>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------------------
// Reading the input.

class tInput {
public:
  tInput(const std::uint8_t *Data, std::size_t Size) : priv_Data(Data), priv_Size(Size) {}
  bool AtEnd() const { return priv_At >= priv_Size; }
  std::uint8_t U8() { return priv_At < priv_Size ? priv_Data[priv_At++] : 0; }
  // Big-endian; the reads are sequenced, as the operands of an operator are not.
  std::uint16_t U16() {
    const std::uint8_t high = U8();
    return static_cast<std::uint16_t>(high << 8 | U8());
  }
  std::uint32_t U32() {
    const std::uint16_t high = U16();
    return std::uint32_t{high} << 16 | U16();
  }
  std::int16_t S16() { return static_cast<std::int16_t>(U16()); }
  // Up to N bytes of the input (fewer at its end).
  std::size_t Take(std::uint8_t *Out, std::size_t N) {
    const std::size_t n = std::min(N, priv_Size - std::min(priv_At, priv_Size));
    if (n > 0) std::memcpy(Out, priv_Data + priv_At, n);
    priv_At += n;
    return n;
  }

private:
  const std::uint8_t *priv_Data;
  std::size_t priv_Size;
  std::size_t priv_At = 0;
};

// ---------------------------------------------------------------------------------------------
// Frames.

void Put16(std::vector<std::uint8_t> &B, std::size_t At, std::uint16_t V) {
  B[At] = static_cast<std::uint8_t>(V >> 8);
  B[At + 1] = static_cast<std::uint8_t>(V);
}
void Put32(std::vector<std::uint8_t> &B, std::size_t At, std::uint32_t V) {
  for (int i = 0; i < 4; ++i) B[At + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(V >> (24 - 8 * i));
}
void Append16(std::vector<std::uint8_t> &B, std::uint16_t V) {
  B.push_back(static_cast<std::uint8_t>(V >> 8));
  B.push_back(static_cast<std::uint8_t>(V));
}
void Append32(std::vector<std::uint8_t> &B, std::uint32_t V) {
  Append16(B, static_cast<std::uint16_t>(V >> 16));
  Append16(B, static_cast<std::uint16_t>(V));
}

std::uint32_t OnesSum(const std::uint8_t *P, std::size_t N, std::uint32_t Sum = 0) {
  for (std::size_t i = 0; i + 1 < N; i += 2) Sum += std::uint32_t{P[i]} << 8 | P[i + 1];
  if (N % 2) Sum += std::uint32_t{P[N - 1]} << 8;
  return Sum;
}
std::uint16_t Fold(std::uint32_t Sum) {
  while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
  return static_cast<std::uint16_t>(~Sum & 0xFFFF);
}

struct tHost {
  std::array<std::uint8_t, 4> V4{};
  std::array<std::uint8_t, 16> V6{};
  bool PrefersV6 = false; // the family of the segments it sends
  std::uint8_t MAC = 0;   // last byte of 02:00:00:00:00:xx
  std::uint8_t TTL = 64;
  std::uint16_t NextIPID = 1;
};

// What one direction (sender socket to receiver socket) has sent so far.
struct tDirection {
  bool Seen = false;
  std::uint32_t Seq = 0, Next = 0, Ack = 0, TSval = 0;
};

struct tFrameRecord {
  std::vector<std::uint8_t> Bytes;
  std::int64_t TimeNs = 0;
  std::uint32_t Interface = 0;
};

// Ports after which the parse master decodes a tunnel inside the TCP payload (GTP-U and AYIYA):
// a payload there may hold further TCP segments, which would break the one segment per frame
// the packet-count invariant relies on. Such ports are moved by one.
std::uint16_t UsablePort(std::uint16_t Port) { return Port == 2152 || Port == 5072 ? Port + 1 : Port; }

// Time steps: microseconds, milliseconds, seconds and 100000 seconds (jumps of days to years).
constexpr std::int64_t kStepUnitNs[4] = {1000, 1000000, 1000000000, std::int64_t{100000} * 1000000000};
constexpr std::int64_t kStartNs = std::int64_t{1700000000} * 1000000000;
constexpr std::size_t kMaxFrames = 1000;
constexpr std::uint32_t kMaxPayload = 3000;

struct tProgram {
  bool Extended = false, Pcapng = false, Nanoseconds = false, TwoThreads = false, IgnoreMACPair = false;
  std::uint32_t Interfaces = 1;
  std::vector<tFrameRecord> Frames;
};

// The TCP options a control byte asks for, at most 40 bytes, padded to a multiple of 4.
std::vector<std::uint8_t> Options(tInput &In, std::uint8_t Which, std::uint32_t Ack, tDirection &Own,
                                  const tDirection &Peer) {
  std::vector<std::uint8_t> o;
  const auto room = [&o](std::size_t n) { return o.size() + n <= 40; };
  if (Which & 0x01) { // MSS, 1460 for zero bytes
    o.insert(o.end(), {2, 4});
    Append16(o, In.U16() ^ 1460);
  }
  if (Which & 0x02) { // window scale (shift counts above 14 included)
    o.insert(o.end(), {1, 3, 3, static_cast<std::uint8_t>(In.U8() % 16)});
  }
  if (Which & 0x04) o.insert(o.end(), {1, 1, 4, 2}); // SACK permitted
  if (Which & 0x08) {                                // time stamps
    const std::uint8_t mode = In.U8();
    Own.TSval += static_cast<std::uint32_t>(static_cast<std::int8_t>(mode & 0xFE)) + 1;
    const std::uint32_t echo = (mode & 1) ? In.U32() : Peer.TSval;
    o.insert(o.end(), {1, 1, 8, 10});
    Append32(o, Own.TSval);
    Append32(o, echo);
  }
  if (const std::uint32_t blocks = (Which >> 4) & 7; blocks > 0) { // SACK blocks
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
    for (std::uint32_t b = 0; b < blocks && room(4 + 8 * (edges.size() + 1)); ++b) {
      const std::uint8_t mode = In.U8();
      const std::uint32_t d = In.U16(), len = In.U16() % 4096 + 1;
      // Below the acknowledgement (data received twice, as a D-SACK reports it), above it, or
      // around the block before (the other form of a D-SACK: the first block inside the second).
      std::uint32_t left = (mode & 3) == 0 ? Ack - d - len : Ack + d;
      std::uint32_t right = left + ((mode & 4) ? 0 : len); // an empty block now and then
      if ((mode & 3) == 2 && !edges.empty()) {
        left = edges.back().first - d % 64;
        right = edges.back().second + len % 64;
      }
      edges.emplace_back(left, right);
    }
    if (!edges.empty()) {
      o.insert(o.end(), {1, 1, 5, static_cast<std::uint8_t>(2 + 8 * edges.size())});
      for (const auto &[left, right] : edges) {
        Append32(o, left);
        Append32(o, right);
      }
    }
  }
  if ((Which & 0x80) && room(4)) o.insert(o.end(), {253, 4, 0, 0}); // an experimental kind (RFC 4727)
  while (o.size() % 4 != 0) o.push_back(0);                        // end of option list
  return o;
}

// Reads the header and the segments and builds their frames.
tProgram BuildProgram(tInput &In) {
  tProgram p;
  const std::uint8_t h0 = In.U8();
  p.Extended = h0 & 0x01;
  p.Pcapng = h0 & 0x02;
  p.Nanoseconds = !p.Pcapng && (h0 & 0x04);
  p.Interfaces = p.Pcapng && (h0 & 0x04) ? 3 : 1;
  p.TwoThreads = h0 & 0x08;
  p.IgnoreMACPair = h0 & 0x10;
  const std::uint8_t h1 = In.U8();
  const std::size_t hostCount = 2 + (h1 & 3) % 3;
  const std::size_t portCount = 1 + (((h1 >> 2) & 3) + 1) % 4;
  const std::uint32_t isnBase = In.U32() ^ 0x10000000u;

  std::vector<tHost> hosts(hostCount);
  for (std::size_t i = 0; i < hostCount; ++i) {
    tHost &h = hosts[i];
    const std::uint8_t kind = In.U8();
    h.TTL = In.U8() ^ 64;
    h.PrefersV6 = kind & 0x01;
    const auto n = static_cast<std::uint8_t>(i + 1);
    h.V4 = {10, 0, static_cast<std::uint8_t>((kind >> 1) & 3), n};
    h.V6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>((kind >> 1) & 3), n};
    h.MAC = n;
    if (i > 0 && (kind & 0x40)) { // the same host as the first: two sockets of one address
      h.V4 = hosts[0].V4;
      h.V6 = hosts[0].V6;
    }
    if (i > 0 && (kind & 0x20)) h.MAC = hosts[0].MAC; // behind the same router
    h.NextIPID = static_cast<std::uint16_t>(kind & 0x10 ? 0 : 0x100 * n);
  }
  std::vector<std::uint16_t> ports(portCount);
  for (std::size_t i = 0; i < portCount; ++i)
    ports[i] = UsablePort(In.U16() ^ static_cast<std::uint16_t>(i == 0 ? 80 : 40000 + i));

  std::map<std::uint32_t, tDirection> directions;
  const auto key = [](std::size_t S, std::size_t SP, std::size_t D, std::size_t DP) {
    return static_cast<std::uint32_t>(S << 24 | SP << 16 | D << 8 | DP);
  };
  std::int64_t now = kStartNs;
  std::uint32_t lastInterface = 0;
  while (!In.AtEnd() && p.Frames.size() < kMaxFrames) {
    const std::uint8_t who = In.U8();
    const std::uint8_t flagsByte = In.U8() ^ 0x10;
    const std::uint8_t control = In.U8();
    const std::uint8_t extra = (control & 0x80) ? In.U8() : 0;
    const std::uint8_t timeByte = In.U8();
    std::int64_t step = 1000000;
    if (timeByte != 0) step = std::int64_t{In.S16()} * kStepUnitNs[timeByte & 3];
    now = std::max<std::int64_t>(0, now + step);
    now = std::min<std::int64_t>(now, std::int64_t{0xFFFFFFFF} * 1000000000); // a pcap time stamp

    if ((extra & 0x01) && !p.Frames.empty()) { // the previous frame once more, byte for byte
      tFrameRecord again = p.Frames.back();
      again.TimeNs = now;
      p.Frames.push_back(std::move(again));
      continue;
    }

    const std::size_t src = (who & 3) % hostCount;
    const std::size_t dst = (src + 1 + ((who >> 2) & 3) % (hostCount - 1)) % hostCount;
    const std::size_t sp = ((who >> 4) & 3) % portCount, dp = ((who >> 6) & 3) % portCount;
    tHost &s = hosts[src];
    const tHost &d = hosts[dst];
    tDirection &own = directions[key(src, sp, dst, dp)];
    const tDirection &peer = directions[key(dst, dp, src, sp)];

    std::uint32_t seq = 0, ack = 0;
    const std::uint32_t start = own.Seen ? own.Next : isnBase + 0x9E3779B1u * key(src, sp, dst, dp);
    switch (control & 3) {
    case 0: seq = start; break;
    case 1: seq = own.Seq + static_cast<std::uint32_t>(In.S16()); break;
    case 2: seq = In.U32(); break;
    case 3: seq = peer.Seen ? peer.Ack : start; break; // what the receiver acknowledged last
    }
    switch ((control >> 2) & 3) {
    case 0: ack = peer.Seen ? peer.Next : 0; break;
    case 1: ack = own.Ack + static_cast<std::uint32_t>(In.S16()); break;
    case 2: ack = In.U32(); break;
    case 3: ack = own.Ack; break;
    }
    const std::uint32_t payload = (control & 0x10) ? In.U16() % (kMaxPayload + 1) : 0;
    const std::uint16_t window = (control & 0x40) ? In.U16() ^ 64240 : 64240;
    tDirection ownAfter = own;
    const std::vector<std::uint8_t> options =
        (control & 0x20) ? Options(In, In.U8(), ack, ownAfter, peer) : std::vector<std::uint8_t>{};
    std::uint16_t vlan[2] = {};
    int tags = 0;
    if (extra & 0x08) vlan[tags++] = In.U16() & 0x0FFF;
    if (extra & 0x10) vlan[tags++] = In.U16() & 0x0FFF;
    const std::uint32_t iface = (extra & 0x20) ? In.U8() % p.Interfaces : lastInterface;
    lastInterface = iface;
    std::uint8_t ttl = s.TTL;
    if (extra & 0x40) ttl = In.U8();

    // TCP header, options and payload.
    std::vector<std::uint8_t> tcp(20);
    Put16(tcp, 0, ports[sp]);
    Put16(tcp, 2, ports[dp]);
    Put32(tcp, 4, seq);
    Put32(tcp, 8, ack);
    tcp[12] = static_cast<std::uint8_t>((20 + options.size()) / 4 << 4 | ((extra & 0x80) ? 1 : 0));
    tcp[13] = flagsByte;
    Put16(tcp, 14, window);
    if (flagsByte & 0x20) Put16(tcp, 18, In.U16()); // urgent pointer with URG
    tcp.insert(tcp.end(), options.begin(), options.end());
    const std::size_t payloadAt = tcp.size();
    tcp.resize(payloadAt + payload);
    const std::uint8_t fill = In.U8();
    const std::size_t taken = (fill & 1) ? In.Take(tcp.data() + payloadAt, payload) : 0;
    for (std::size_t i = taken; i < payload; ++i) tcp[payloadAt + i] = static_cast<std::uint8_t>(fill + i * 7);

    const bool v6 = s.PrefersV6;
    const std::uint8_t *sa = v6 ? s.V6.data() : s.V4.data();
    const std::uint8_t *da = v6 ? d.V6.data() : d.V4.data();
    const std::size_t alen = v6 ? 16 : 4;
    const std::uint32_t pseudo = OnesSum(sa, alen) + OnesSum(da, alen) + 6 + static_cast<std::uint32_t>(tcp.size());
    std::uint16_t csum = Fold(OnesSum(tcp.data(), tcp.size(), pseudo));
    if (extra & 0x02) csum ^= 0x5555;
    Put16(tcp, 16, csum);

    std::vector<std::uint8_t> ip;
    if (v6) {
      ip.assign(40, 0);
      ip[0] = 0x60;
      Put16(ip, 4, static_cast<std::uint16_t>(tcp.size()));
      ip[6] = 6;
      ip[7] = ttl;
      std::memcpy(&ip[8], sa, 16);
      std::memcpy(&ip[24], da, 16);
    } else {
      ip.assign(20, 0);
      ip[0] = 0x45;
      Put16(ip, 2, static_cast<std::uint16_t>(20 + tcp.size()));
      Put16(ip, 4, s.NextIPID);
      if (s.NextIPID != 0) ++s.NextIPID;
      Put16(ip, 6, (extra & 0x04) ? 0 : 0x4000); // don't fragment, or not
      ip[8] = ttl;
      ip[9] = 6;
      std::memcpy(&ip[12], sa, 4);
      std::memcpy(&ip[16], da, 4);
      std::uint16_t ipsum = Fold(OnesSum(ip.data(), ip.size()));
      if ((extra & 0x04) && (extra & 0x02)) ipsum ^= 0x00FF; // a wrong header checksum as well
      Put16(ip, 10, ipsum);
    }

    tFrameRecord f;
    f.Bytes = {0x02, 0, 0, 0, 0, d.MAC, 0x02, 0, 0, 0, 0, s.MAC};
    for (int t = 0; t < tags; ++t) {
      f.Bytes.insert(f.Bytes.end(), {0x81, 0x00});
      Append16(f.Bytes, vlan[t]);
    }
    Append16(f.Bytes, v6 ? 0x86DD : 0x0800);
    f.Bytes.insert(f.Bytes.end(), ip.begin(), ip.end());
    f.Bytes.insert(f.Bytes.end(), tcp.begin(), tcp.end());
    f.TimeNs = now;
    f.Interface = iface;
    p.Frames.push_back(std::move(f));

    const std::uint32_t syn = (flagsByte & 0x02) ? 1 : 0, fin = (flagsByte & 0x01) ? 1 : 0;
    own = ownAfter;
    own.Seen = true;
    own.Seq = seq;
    own.Next = seq + payload + syn + fin;
    own.Ack = ack;
  }
  return p;
}

// The capture file of the frames: pcap (microseconds, or nanoseconds) or pcapng with one or
// three Ethernet interfaces (microsecond time stamps).
std::string CaptureFile(const tProgram &P) {
  std::vector<std::uint8_t> b;
  const auto le16 = [&b](std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  const auto le32 = [&](std::uint32_t v) {
    le16(static_cast<std::uint16_t>(v));
    le16(static_cast<std::uint16_t>(v >> 16));
  };
  if (!P.Pcapng) {
    le32(P.Nanoseconds ? 0xA1B23C4D : 0xA1B2C3D4);
    le16(2);
    le16(4);
    le32(0);
    le32(0);
    le32(262144);
    le32(1);
    for (const tFrameRecord &f : P.Frames) {
      const auto seconds = static_cast<std::uint32_t>(f.TimeNs / 1000000000);
      const auto fraction = static_cast<std::uint32_t>(f.TimeNs % 1000000000 / (P.Nanoseconds ? 1 : 1000));
      le32(seconds);
      le32(fraction);
      le32(static_cast<std::uint32_t>(f.Bytes.size()));
      le32(static_cast<std::uint32_t>(f.Bytes.size()));
      b.insert(b.end(), f.Bytes.begin(), f.Bytes.end());
    }
  } else {
    le32(0x0A0D0D0A); // section header
    le32(28);
    le32(0x1A2B3C4D);
    le16(1);
    le16(0);
    le32(0xFFFFFFFF);
    le32(0xFFFFFFFF);
    le32(28);
    for (std::uint32_t i = 0; i < P.Interfaces; ++i) { // interface descriptions
      le32(1);
      le32(20);
      le16(1);
      le16(0);
      le32(262144);
      le32(20);
    }
    for (const tFrameRecord &f : P.Frames) { // enhanced packet blocks
      const std::uint32_t padded = static_cast<std::uint32_t>((f.Bytes.size() + 3) & ~std::size_t{3});
      const std::uint32_t length = 32 + padded;
      const auto micros = static_cast<std::uint64_t>(f.TimeNs / 1000);
      le32(6);
      le32(length);
      le32(f.Interface);
      le32(static_cast<std::uint32_t>(micros >> 32));
      le32(static_cast<std::uint32_t>(micros));
      le32(static_cast<std::uint32_t>(f.Bytes.size()));
      le32(static_cast<std::uint32_t>(f.Bytes.size()));
      b.insert(b.end(), f.Bytes.begin(), f.Bytes.end());
      b.resize(b.size() + (padded - f.Bytes.size()), 0);
      le32(length);
    }
  }
  return std::string(b.begin(), b.end());
}

// ---------------------------------------------------------------------------------------------
// Runs and checks.

[[noreturn]] void Fail(const std::string &What, const std::string &Detail) {
  std::fprintf(stderr, "\nfuzz_analysis: invariant broken: %s\n%s\n", What.c_str(), Detail.c_str());
  std::fflush(stderr);
  std::abort();
}

// A page file in a folder of its own, made once per process and removed at its exit.
std::string PageFileName() {
  static std::string dir = [] {
    char name[] = "/tmp/fuzz-analysis-XXXXXX";
    if (mkdtemp(name) == nullptr) Fail("mkdtemp", name);
    return std::string(name);
  }();
  static const bool removed = std::atexit([] {
    std::remove((dir + "/page.html").c_str());
    ::rmdir(dir.c_str());
  }) == 0;
  (void)removed;
  return dir + "/page.html";
}

// A file that lives in memory only, named by its /proc/self/fd path.
class tMemoryFile {
public:
  explicit tMemoryFile(const char *Name) : priv_FD(memfd_create(Name, 0)) {
    if (priv_FD < 0) Fail("memfd_create", Name);
    priv_Path = "/proc/self/fd/" + std::to_string(priv_FD);
  }
  const std::string &Path() const { return priv_Path; }
  void Write(const std::string &Bytes) const {
    if (ftruncate(priv_FD, 0) != 0) Fail("ftruncate", priv_Path);
    std::size_t done = 0;
    while (done < Bytes.size()) {
      const ssize_t n = pwrite(priv_FD, Bytes.data() + done, Bytes.size() - done, static_cast<off_t>(done));
      if (n <= 0) Fail("pwrite", priv_Path);
      done += static_cast<std::size_t>(n);
    }
  }
  std::string Read() const {
    std::ifstream in(priv_Path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

private:
  int priv_FD;
  std::string priv_Path;
};

struct tRunOutput {
  int Status = -1;
  std::string Out, Err;
};

tRunOutput Run(const std::string &Capture, const tRunSettings &Settings) {
  tRunOutput r;
  std::ostringstream out, err;
  try {
    r.Status = RunReport({Capture}, Settings, out, err);
  } catch (const std::exception &e) {
    Fail("the run raised an exception", e.what() + std::string("\n") + err.str());
  }
  r.Out = out.str();
  r.Err = err.str();
  if (r.Status != esSuccess) Fail("the run of a whole capture failed (status " + std::to_string(r.Status) + ")", r.Err);
  return r;
}

std::vector<std::string> Split(std::string_view Text, char Separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = Text.find(Separator, start);
    if (at == std::string_view::npos) {
      parts.emplace_back(Text.substr(start));
      return parts;
    }
    parts.emplace_back(Text.substr(start, at - start));
    start = at + 1;
  }
}

// The lines of an output that ends every line with "\n".
std::vector<std::string> Lines(const std::string &Text, const char *Output) {
  if (Text.empty()) return {};
  if (Text.back() != '\n') Fail(std::string(Output) + " does not end with a line end", Text);
  std::vector<std::string> lines = Split(std::string_view(Text).substr(0, Text.size() - 1), '\n');
  return lines;
}

std::int64_t Number(const std::string &Text, const std::string &Line) {
  if (Text.empty() || Text.size() > 18 || Text.find_first_not_of("0123456789") != std::string::npos)
    Fail("a count column is not a number: \"" + Text + "\"", Line);
  return std::stoll(Text);
}

// The catalogue score of each symptom by its printed name.
const std::map<std::string, std::int32_t, std::less<>> &SymptomScores() {
  static const std::map<std::string, std::int32_t, std::less<>> scores = [] {
    std::map<std::string, std::int32_t, std::less<>> m;
    for (std::size_t i = 1; i < kTCPSymptomCount; ++i) {
      const auto s = static_cast<tTCPSymptom>(i);
      if (TCPSymptomHasMeta(s)) m.emplace(std::string(TCPSymptomName(s)), GetTCPSymptomWeight(s).Score);
    }
    return m;
  }();
  return scores;
}

std::int64_t ScoreOfSymptoms(const std::vector<std::string> &Names, const std::string &Line) {
  std::int64_t sum = 0;
  for (const std::string &name : Names) {
    const auto it = SymptomScores().find(name);
    if (it == SymptomScores().end()) Fail("a symptom that the catalogue does not name: \"" + name + "\"", Line);
    sum += it->second;
  }
  return sum;
}

// What the packet-count invariant reads of one connection.
struct tCounts {
  std::int64_t ClientPackets = 0, ServerPackets = 0, ClientDiscarded = 0, ServerDiscarded = 0, Score = 0;
};

// b. The packet counts. Every frame written carries exactly one TCP segment that the decoder
// finds: Ethernet, at most two 802.1Q tags, IPv4 without options or IPv6 without extension
// headers, TCP with a data offset that covers well-formed options, no ICMP around it and no port
// after which the parse master follows a tunnel into the payload (UsablePort). The loader's
// duplicate-frame check (tDupeChecker) is off in a run: no loader is switched to anything but
// dcNone, so a frame repeated byte for byte reaches the analysis as a segment of its own.
// In pass 1 the engine (class_conversationstore_tcpcheck.cpp) gives each segment to exactly one
// connection incarnation and counts it there once:
//  - the first segment of a connection, and one that opens a new incarnation (NewState, from
//    HandshakeRules or NewIncarnation), sets the client or the server packet count to 1 in a
//    fresh state (FirstClientSegment / FirstServerSegment);
//  - every other segment ends in Accounting, which adds 1 to the packets of the side it came
//    from, in the incarnation it was matched to, or in the one RSTRules or ACKRules moved it to
//    (whose state the segment then writes); the other incarnation keeps its state;
//  - exchanging the roles (SwapClientServer) swaps the two counts with each other;
//  - a segment that a duplicate rule (IsDuplicate: same sequence number and IP identification,
//    or another TTL or 20 microseconds without one) finds to be a copy of the side's SYN,
//    SYN/ACK, FIN or RST adds 1 to that side's discarded packets and still goes through
//    Accounting: discarded packets are counted within the packet counts, not beside them.
// Hence, over all connections: sum of (client packet count + server packet count) = frames
// written; and per connection and side: discarded packets <= packets.
void CheckPacketCounts(const std::vector<tCounts> &Connections, std::size_t Frames, const std::string &Output,
                       const std::string &Text) {
  std::int64_t sum = 0;
  for (const tCounts &c : Connections) {
    sum += c.ClientPackets + c.ServerPackets;
    if (c.ClientDiscarded > c.ClientPackets || c.ServerDiscarded > c.ServerPackets)
      Fail(Output + ": more discarded packets than packets on a side", Text);
    if (c.ClientPackets + c.ServerPackets == 0) Fail(Output + ": a connection without packets", Text);
  }
  if (sum != static_cast<std::int64_t>(Frames))
    Fail(Output + ": client and server packet counts add up to " + std::to_string(sum) + ", not to the " +
             std::to_string(Frames) + " segments written",
         Text);
}

// a., b. and c. on the ;-separated report.
std::vector<tCounts> CheckReport(const std::string &Text, bool Extended, std::size_t Frames) {
  const std::vector<std::string> lines = Lines(Text, "the report");
  if (lines.empty()) {
    if (Frames != 0) Fail("no report for " + std::to_string(Frames) + " segments", Text);
    return {};
  }
  const std::size_t columns = Extended ? 47 : 37;
  const std::vector<std::string> header = Split(lines[0], ';');
  if (header.size() != columns)
    Fail("the report header has " + std::to_string(header.size()) + " columns, not " + std::to_string(columns), lines[0]);
  const auto column = [&](std::string_view Name) {
    const auto it = std::find(header.begin(), header.end(), Name);
    if (it == header.end()) Fail("the report header has no column \"" + std::string(Name) + "\"", lines[0]);
    return static_cast<std::size_t>(it - header.begin());
  };
  const std::size_t clientPackets = column("Client packet count"), serverPackets = column("Server packet count");
  const std::size_t clientDiscarded = column("Client discarded packets");
  const std::size_t serverDiscarded = column("Server discarded packets");
  const std::size_t score = column("Total Symptom Score"), symptoms = column("Symptoms");
  std::vector<tCounts> counts;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string &line = lines[i];
    const std::vector<std::string> cells = Split(line, ';');
    if (cells.size() != columns)
      Fail("a report line has " + std::to_string(cells.size()) + " columns, not " + std::to_string(columns), line);
    tCounts c;
    c.ClientPackets = Number(cells[clientPackets], line);
    c.ServerPackets = Number(cells[serverPackets], line);
    c.ClientDiscarded = Number(cells[clientDiscarded], line);
    c.ServerDiscarded = Number(cells[serverDiscarded], line);
    c.Score = Number(cells[score], line);
    const std::vector<std::string> names =
        cells[symptoms].empty() ? std::vector<std::string>{} : Split(cells[symptoms], '|');
    if (const std::int64_t expected = ScoreOfSymptoms(names, line); expected != c.Score)
      Fail("the score " + std::to_string(c.Score) + " is not the sum " + std::to_string(expected) +
               " of the scores of its symptoms",
           line);
    counts.push_back(c);
  }
  CheckPacketCounts(counts, Frames, "report", Text);
  return counts;
}

std::int64_t Integer(const nlohmann::json &Object, const char *Key, const std::string &Line) {
  const auto it = Object.find(Key);
  if (it == Object.end() || !it->is_number_integer()) Fail(std::string("no integer member \"") + Key + "\"", Line);
  return it->get<std::int64_t>();
}

// a., b. and c. on the JSON lines; the connections must be those of the report.
void CheckJSON(const std::string &Text, const std::vector<tCounts> &Report, std::size_t Frames) {
  const std::vector<std::string> lines = Lines(Text, "the JSON output");
  if (lines.size() != Report.size())
    Fail(std::to_string(lines.size()) + " JSON lines for " + std::to_string(Report.size()) + " report lines", Text);
  std::vector<tCounts> counts;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string &line = lines[i];
    nlohmann::json o;
    try {
      o = nlohmann::json::parse(line);
    } catch (const nlohmann::json::exception &e) {
      Fail(std::string("a JSON line does not parse: ") + e.what(), line);
    }
    if (!o.is_object()) Fail("a JSON line is not an object", line);
    tCounts c;
    c.ClientPackets = Integer(o, "client_packets", line);
    c.ServerPackets = Integer(o, "server_packets", line);
    c.ClientDiscarded = Integer(o, "client_discarded_packets", line);
    c.ServerDiscarded = Integer(o, "server_discarded_packets", line);
    c.Score = Integer(o, "symptom_score", line);
    if (Integer(o, "connection", line) != static_cast<std::int64_t>(i + 1)) Fail("JSON lines out of order", line);
    const auto symptoms = o.find("symptoms");
    if (symptoms == o.end() || !symptoms->is_array()) Fail("no symptom array", line);
    std::vector<std::string> names;
    for (const auto &s : *symptoms) {
      if (!s.is_string()) Fail("a symptom that is not a string", line);
      names.push_back(s.get<std::string>());
    }
    if (const std::int64_t expected = ScoreOfSymptoms(names, line); expected != c.Score)
      Fail("the JSON score " + std::to_string(c.Score) + " is not the sum " + std::to_string(expected) +
               " of the scores of its symptoms",
           line);
    const tCounts &r = Report[i];
    if (c.ClientPackets != r.ClientPackets || c.ServerPackets != r.ServerPackets ||
        c.ClientDiscarded != r.ClientDiscarded || c.ServerDiscarded != r.ServerDiscarded)
      Fail("the JSON line counts other packets than report line " + std::to_string(i + 1), line);
    counts.push_back(c);
  }
  CheckPacketCounts(counts, Frames, "JSON", Text);
}

// e. on the JSON lines of a stream that forgets every connection a second after it ends: each
// line is an object whose score is the sum of its symptoms' scores, and the connections are
// numbered 1, 2, ... without a gap or a repeat (they come in the order they end).
void CheckStreamJSON(const std::string &Text) {
  const std::vector<std::string> lines = Lines(Text, "the stream's JSON output");
  std::vector<bool> seen(lines.size() + 1, false);
  for (const std::string &line : lines) {
    nlohmann::json o;
    try {
      o = nlohmann::json::parse(line);
    } catch (const nlohmann::json::exception &e) {
      Fail(std::string("a JSON line of the stream does not parse: ") + e.what(), line);
    }
    if (!o.is_object()) Fail("a JSON line of the stream is not an object", line);
    const std::int64_t number = Integer(o, "connection", line);
    if (number < 1 || number > static_cast<std::int64_t>(lines.size()) || seen[static_cast<std::size_t>(number)])
      Fail("the stream's connection numbers are not 1 to " + std::to_string(lines.size()) + " once each", Text);
    seen[static_cast<std::size_t>(number)] = true;
    std::vector<std::string> names;
    const auto symptoms = o.find("symptoms");
    if (symptoms == o.end() || !symptoms->is_array()) Fail("no symptom array", line);
    for (const auto &s : *symptoms) {
      if (!s.is_string()) Fail("a symptom that is not a string", line);
      names.push_back(s.get<std::string>());
    }
    if (ScoreOfSymptoms(names, line) != Integer(o, "symptom_score", line))
      Fail("the stream's JSON score is not the sum of the scores of its symptoms", line);
  }
}

void CheckSummary(const std::string &Text, std::size_t Frames, std::size_t Connections) {
  // The count of frames may be followed by those not taken in full: " (1 whose time runs backwards)".
  const std::string frames = "\nFrames: " + std::to_string(Frames), connections = "\nConnections: " + std::to_string(Connections) + "\n";
  const std::size_t at = Text.find(frames);
  const std::size_t end = at == std::string::npos ? at : Text.find('\n', at + 1);
  const bool counted = end != std::string::npos && Text.compare(end, connections.size(), connections) == 0 &&
                       (end == at + frames.size() || Text.compare(at + frames.size(), 2, " (") == 0);
  if (!counted)
    Fail("the summary does not count " + std::to_string(Frames) + " frames and " + std::to_string(Connections) +
             " connections",
         Text);
}

void CheckHTML(const std::string &Page) {
  if (Page.rfind("<!DOCTYPE html>", 0) != 0 || Page.size() < 8 || Page.compare(Page.size() - 8, 8, "</html>\n") != 0)
    Fail("the HTML page is not one whole document", Page.substr(0, 200));
}

void CheckSameOutput(const std::string &One, const std::string &Two, const char *Output) {
  if (One == Two) return;
  const std::vector<std::string> a = Split(One, '\n'), b = Split(Two, '\n');
  std::string detail;
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::string &x = i < a.size() ? a[i] : std::string(), &y = i < b.size() ? b[i] : std::string();
    if (x != y) {
      detail = "line " + std::to_string(i + 1) + "\n1 thread:  " + x + "\n2 threads: " + y;
      break;
    }
  }
  Fail(std::string(Output) + " differs between 1 and 2 threads", detail);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, std::size_t Size) {
  static const tMemoryFile capture("fuzz-analysis-capture");
  // The page is a real file: the program writes it under a temporary name beside it and renames
  // it into place, which a memory file's /proc path cannot take.
  static const std::string page = PageFileName();
  tInput in(Data, Size);
  const tProgram program = BuildProgram(in);
  const std::string file = CaptureFile(program);
  capture.Write(file);
  // SEGSCOPE_FUZZ_CAPTURE=FILE keeps the capture of the (last) input, to run the program or tshark on it.
  if (const char *keep = std::getenv("SEGSCOPE_FUZZ_CAPTURE"))
    std::ofstream(keep, std::ios::binary).write(file.data(), static_cast<std::streamsize>(file.size()));
  const std::size_t frames = program.Frames.size();

  tRunSettings base;
  base.boQuiet = true;
  base.Threads = 1;
  base.boIgnoreMACPair = program.IgnoreMACPair;

  // The report without and with the extended symptoms.
  const tRunOutput plainReport = Run(capture.Path(), base);
  const std::vector<tCounts> plainCounts = CheckReport(plainReport.Out, false, frames);
  tRunSettings extended = base;
  extended.boExtendedSymptoms = true;
  const tRunOutput extendedReport = Run(capture.Path(), extended);
  const std::vector<tCounts> extendedCounts = CheckReport(extendedReport.Out, true, frames);
  if (extendedCounts.size() != plainCounts.size())
    Fail("the extended symptoms change the number of connections", plainReport.Out + "\n" + extendedReport.Out);

  // JSON Lines, with the extended symptoms as the input asks.
  const tRunSettings &chosen = program.Extended ? extended : base;
  tRunSettings json = chosen;
  json.boJSON = true;
  const tRunOutput jsonLines = Run(capture.Path(), json);
  CheckJSON(jsonLines.Out, program.Extended ? extendedCounts : plainCounts, frames);

  if (program.TwoThreads) {
    tRunSettings two = chosen;
    two.Threads = 2;
    CheckSameOutput((program.Extended ? extendedReport : plainReport).Out, Run(capture.Path(), two).Out, "the report");
    json.Threads = 2;
    CheckSameOutput(jsonLines.Out, Run(capture.Path(), json).Out, "the JSON output");
  }

  // A stream that concludes and forgets each connection a second after it ends: the places of the
  // connections it forgot are taken by later ones.
  tRunSettings stream = json;
  stream.Threads = 1;
  stream.boStream = true;
  stream.CloseDelaySeconds = stream.IdleTimeoutSeconds = 1;
  const tRunOutput streamed = Run(capture.Path(), stream);
  CheckStreamJSON(streamed.Out);
  // On two threads the stream is the same, line for line and in the same order.
  if (program.TwoThreads) {
    stream.Threads = 2;
    CheckSameOutput(streamed.Out, Run(capture.Path(), stream).Out, "the stream");
  }

  // The summary with the HTML page, last: the page's graphs run through the most arithmetic on
  // the segments' times, and a fault there leaves the checks above done.
  tRunSettings summary = chosen;
  summary.boSummary = true;
  summary.HTMLFile = page;
  summary.boForce = true; // the page of the input before
  CheckSummary(Run(capture.Path(), summary).Out, frames, plainCounts.size());
  std::ifstream pageFile(page, std::ios::binary);
  std::ostringstream written;
  written << pageFile.rdbuf();
  CheckHTML(written.str());
  return 0;
}
