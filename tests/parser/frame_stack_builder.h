// Builds frames for the decoder tests: a stack of layers from the outermost inwards, serialised
// with the EtherTypes, protocol numbers, lengths and checksums filled in. The checksums and the
// Ethernet CRC are computed here independently of the program's own code.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace fb {

using tBytes = std::vector<std::uint8_t>;
using tMAC = std::array<std::uint8_t, 6>;
using tIP4 = std::array<std::uint8_t, 4>;
using tIP6 = std::array<std::uint8_t, 16>;

inline constexpr tMAC kMacA = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
inline constexpr tMAC kMacB = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5f};
inline constexpr tIP4 kIPA = {10, 0, 0, 1};
inline constexpr tIP4 kIPB = {10, 0, 0, 2};
inline constexpr tIP6 kIP6A = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
inline constexpr tIP6 kIP6B = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

// TCP flag bits of the header's flag byte.
enum : std::uint8_t { FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10, URG = 0x20 };

inline void put16(tBytes &b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
inline void add16(tBytes &b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
inline void add32(tBytes &b, std::uint32_t v) {
  add16(b, static_cast<std::uint16_t>(v >> 16));
  add16(b, static_cast<std::uint16_t>(v));
}
template <typename C> void addAll(tBytes &b, const C &c) { b.insert(b.end(), c.begin(), c.end()); }

// Folded one's-complement sum of bytes read as big-endian words, starting from Start.
inline std::uint32_t OnesSum(const std::uint8_t *p, std::size_t n, std::uint32_t start = 0) {
  std::uint64_t s = start;
  for (std::size_t i = 0; i + 1 < n; i += 2) s += static_cast<std::uint32_t>((p[i] << 8) | p[i + 1]);
  if (n & 1) s += static_cast<std::uint32_t>(p[n - 1] << 8);
  while (s > 0xFFFF) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<std::uint32_t>(s);
}

// IEEE 802.3 CRC-32, bit by bit.
inline std::uint32_t Crc32(const std::uint8_t *p, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

class tFrameBuilder {
public:
  enum tKind { kEthernet, kVLAN, kMPLS, kSLL, kIPv4, kIPv6, kIPv6Frag, kTCP, kUDP, kICMPv4, kICMPv6, kRaw };

  tFrameBuilder &Ethernet(tMAC dst = kMacB, tMAC src = kMacA) {
    tLayer l = make(kEthernet);
    l.mac1 = dst;
    l.mac2 = src;
    return push(l);
  }
  // An Ethernet header with an explicit EtherType/length word.
  tFrameBuilder &EthernetType(std::uint16_t type) {
    tLayer l = make(kEthernet);
    l.mac1 = kMacB;
    l.mac2 = kMacA;
    l.forcedType = type;
    l.hasForcedType = true;
    return push(l);
  }
  // A VLAN tag announced by TPID (0x8100 or 0x88A8...).
  tFrameBuilder &VLAN(std::uint16_t vid, std::uint16_t tpid = 0x8100, std::uint8_t prio = 0) {
    tLayer l = make(kVLAN);
    l.u16 = static_cast<std::uint16_t>((prio << 13) | (vid & 0x0FFF));
    l.tpid = tpid;
    return push(l);
  }
  tFrameBuilder &MPLS(std::uint32_t label, std::uint8_t ttl = 64) {
    tLayer l = make(kMPLS);
    l.u32 = label;
    l.u8 = ttl;
    return push(l);
  }
  // Linux cooked header: packet type (0 to us, 4 sent by us...) and a 6-byte address.
  tFrameBuilder &LinuxSLL(std::uint16_t packetType, tMAC addr = kMacA, std::int32_t vlan = -1) {
    tLayer l = make(kSLL);
    l.u16 = packetType;
    l.mac1 = addr;
    l.vlan = vlan;
    return push(l);
  }
  tFrameBuilder &IPv4(tIP4 src = kIPA, tIP4 dst = kIPB, std::uint16_t id = 0x1234,
                      std::uint16_t flagsFrag = 0x4000, std::uint8_t ttl = 64) {
    tLayer l = make(kIPv4);
    l.ip4a = src;
    l.ip4b = dst;
    l.u16 = id;
    l.flagsFrag = flagsFrag;
    l.u8 = ttl;
    return push(l);
  }
  tFrameBuilder &IPv4Options(tBytes options) {
    layers.back().options = std::move(options);
    return *this;
  }
  tFrameBuilder &IPv6(tIP6 src = kIP6A, tIP6 dst = kIP6B, std::uint8_t hops = 64) {
    tLayer l = make(kIPv6);
    l.ip6a = src;
    l.ip6b = dst;
    l.u8 = hops;
    return push(l);
  }
  tFrameBuilder &IPv6Fragment(std::uint16_t offsetFlags, std::uint32_t ident = 0x01020304) {
    tLayer l = make(kIPv6Frag);
    l.u16 = offsetFlags;
    l.u32 = ident;
    return push(l);
  }
  tFrameBuilder &TCP(std::uint16_t sport, std::uint16_t dport, std::uint32_t seq = 1000,
                     std::uint32_t ack = 0, std::uint8_t flags = ACK, tBytes payload = {},
                     tBytes options = {}, std::uint16_t window = 65535) {
    tLayer l = make(kTCP);
    l.sport = sport;
    l.dport = dport;
    l.u32 = seq;
    l.ack = ack;
    l.u8 = flags;
    l.payload = std::move(payload);
    l.options = std::move(options);
    l.u16 = window;
    return push(l);
  }
  tFrameBuilder &UDP(std::uint16_t sport, std::uint16_t dport, tBytes payload = {}) {
    tLayer l = make(kUDP);
    l.sport = sport;
    l.dport = dport;
    l.payload = std::move(payload);
    return push(l);
  }
  tFrameBuilder &ICMPv4(std::uint8_t type, std::uint8_t code, std::uint32_t rest, tBytes payload = {}) {
    tLayer l = make(kICMPv4);
    l.u8 = type;
    l.u16 = code;
    l.u32 = rest;
    l.payload = std::move(payload);
    return push(l);
  }
  // ICMPv6 over the IPv6 layer before it: type, code, the 4 bytes after the checksum, payload.
  tFrameBuilder &ICMPv6(std::uint8_t type, std::uint8_t code, std::uint32_t rest, tBytes payload = {}) {
    tLayer l = make(kICMPv6);
    l.u8 = type;
    l.u16 = code;
    l.u32 = rest;
    l.payload = std::move(payload);
    return push(l);
  }
  // Bytes that follow as they are (the innermost layer).
  tFrameBuilder &Raw(tBytes bytes) {
    tLayer l = make(kRaw);
    l.payload = std::move(bytes);
    return push(l);
  }
  // Spoils the checksum of the most recent IPv4, TCP, UDP or ICMP layer.
  tFrameBuilder &BadChecksum() {
    layers.back().badChecksum = true;
    return *this;
  }
  // A total length field of 0 for the most recent IPv4 layer (segmentation offload).
  tFrameBuilder &ZeroTotalLength() {
    layers.back().zeroLength = true;
    return *this;
  }

  // The frame bytes: pads with zero bytes to PadTo (when shorter) and appends an Ethernet CRC
  // over everything before it (a correct one unless BadFCS).
  tBytes Build(std::size_t PadTo = 0, bool AddFCS = false, bool BadFCS = false) const {
    tBytes inner;
    for (std::size_t i = layers.size(); i-- > 0;) inner = wrap(i, inner);
    while (inner.size() < PadTo) inner.push_back(0);
    if (AddFCS) {
      std::uint32_t crc = Crc32(inner.data(), inner.size());
      if (BadFCS) crc ^= 0x00010000u;
      // Sent least significant byte first: read big-endian it is the byte-reversed CRC.
      for (int k = 0; k < 4; ++k) inner.push_back(static_cast<std::uint8_t>(crc >> (8 * k)));
    }
    return inner;
  }

private:
  struct tLayer {
    tKind kind = kRaw;
    tMAC mac1{}, mac2{};
    tIP4 ip4a{}, ip4b{};
    tIP6 ip6a{}, ip6b{};
    std::uint8_t u8 = 0;
    std::uint16_t u16 = 0, tpid = 0, flagsFrag = 0, sport = 0, dport = 0, forcedType = 0;
    bool hasForcedType = false;
    std::uint32_t u32 = 0, ack = 0;
    std::int32_t vlan = -1;
    tBytes payload, options;
    bool badChecksum = false, zeroLength = false;
  };
  std::vector<tLayer> layers;

  static tLayer make(tKind k) {
    tLayer l;
    l.kind = k;
    return l;
  }

  tFrameBuilder &push(const tLayer &l) {
    layers.push_back(l);
    return *this;
  }
  const tLayer *next(std::size_t i) const { return i + 1 < layers.size() ? &layers[i + 1] : nullptr; }

  // EtherType announcing layer N.
  static std::uint16_t etherTypeOf(const tLayer *n) {
    if (!n) return 0x88B5; // local experimental
    switch (n->kind) {
    case kVLAN: return n->tpid;
    case kMPLS: return 0x8847;
    case kIPv4: return 0x0800;
    case kIPv6: return 0x86DD;
    case kEthernet: return 0x6558;
    default: return 0x88B5;
    }
  }
  static std::uint8_t protoOf(const tLayer *n) {
    if (!n) return 59;
    switch (n->kind) {
    case kTCP: return 6;
    case kUDP: return 17;
    case kICMPv4: return 1;
    case kICMPv6: return 58;
    case kIPv4: return 4;
    case kIPv6: return 41;
    case kIPv6Frag: return 44;
    case kEthernet: return 97;
    default: return 253;
    }
  }

  // Layer I around the already serialised inner bytes.
  tBytes wrap(std::size_t i, const tBytes &inner) const {
    const tLayer &l = layers[i];
    const tLayer *n = next(i);
    tBytes b;
    switch (l.kind) {
    case kEthernet:
      addAll(b, l.mac1);
      addAll(b, l.mac2);
      add16(b, l.hasForcedType ? l.forcedType : etherTypeOf(n));
      break;
    case kVLAN:
      add16(b, l.u16);
      add16(b, etherTypeOf(n));
      break;
    case kMPLS: {
      const bool bottom = !n || n->kind != kMPLS;
      add32(b, (l.u32 << 12) | (bottom ? 0x100u : 0u) | l.u8);
      break;
    }
    case kSLL:
      add16(b, l.u16);
      add16(b, 1);
      add16(b, 6);
      addAll(b, l.mac1);
      add16(b, 0);
      if (l.vlan >= 0) {
        add16(b, 0x8100);
        add16(b, static_cast<std::uint16_t>(l.vlan));
      }
      add16(b, etherTypeOf(n));
      break;
    case kIPv4: {
      const std::size_t ihl = 20 + l.options.size();
      b.push_back(static_cast<std::uint8_t>(0x40 | (ihl / 4)));
      b.push_back(0);
      add16(b, l.zeroLength ? 0 : static_cast<std::uint16_t>(ihl + inner.size()));
      add16(b, l.u16);
      add16(b, l.flagsFrag);
      b.push_back(l.u8);
      b.push_back(protoOf(n));
      add16(b, 0);
      addAll(b, l.ip4a);
      addAll(b, l.ip4b);
      addAll(b, l.options);
      std::uint16_t sum = static_cast<std::uint16_t>(~OnesSum(b.data(), b.size()));
      if (l.badChecksum) sum ^= 0x0101;
      put16(b, 10, sum);
      tBytes in = inner;
      patchL4(n, in, pseudo4(l, in.size()));
      addAll(b, in);
      return b;
    }
    case kIPv6: {
      add32(b, 0x60000000u);
      add16(b, static_cast<std::uint16_t>(inner.size()));
      b.push_back(protoOf(n));
      b.push_back(l.u8);
      addAll(b, l.ip6a);
      addAll(b, l.ip6b);
      tBytes in = inner;
      // Over a fragment header the layer-4 checksum is left as it is.
      patchL4(n, in, pseudo6(l, in.size(), n ? protoOf(n) : 59));
      addAll(b, in);
      return b;
    }
    case kIPv6Frag:
      b.push_back(protoOf(n));
      b.push_back(0);
      add16(b, l.u16);
      add32(b, l.u32);
      break;
    case kTCP: {
      const std::size_t hl = 20 + l.options.size();
      add16(b, l.sport);
      add16(b, l.dport);
      add32(b, l.u32);
      add32(b, l.ack);
      b.push_back(static_cast<std::uint8_t>((hl / 4) << 4));
      b.push_back(l.u8);
      add16(b, l.u16);
      add16(b, 0);
      add16(b, 0);
      addAll(b, l.options);
      addAll(b, l.payload);
      addAll(b, inner);
      return b;
    }
    case kUDP:
      add16(b, l.sport);
      add16(b, l.dport);
      add16(b, static_cast<std::uint16_t>(8 + l.payload.size() + inner.size()));
      add16(b, 0);
      addAll(b, l.payload);
      addAll(b, inner);
      return b;
    case kICMPv6:
      b.push_back(l.u8);
      b.push_back(static_cast<std::uint8_t>(l.u16));
      add16(b, 0);
      add32(b, l.u32);
      addAll(b, l.payload);
      addAll(b, inner);
      return b;
    case kICMPv4: {
      b.push_back(l.u8);
      b.push_back(static_cast<std::uint8_t>(l.u16));
      add16(b, 0);
      add32(b, l.u32);
      addAll(b, l.payload);
      addAll(b, inner);
      std::uint16_t sum = static_cast<std::uint16_t>(~OnesSum(b.data(), b.size()));
      if (l.badChecksum) sum ^= 0x0101;
      put16(b, 2, sum);
      return b;
    }
    case kRaw:
      addAll(b, l.payload);
      break;
    }
    addAll(b, inner);
    return b;
  }

  static std::uint32_t pseudo4(const tLayer &ip, std::size_t) {
    tBytes p;
    addAll(p, ip.ip4a);
    addAll(p, ip.ip4b);
    return OnesSum(p.data(), p.size(), 0); // protocol and length are added by patchL4
  }
  static std::uint32_t pseudo6(const tLayer &ip, std::size_t, std::uint8_t) {
    tBytes p;
    addAll(p, ip.ip6a);
    addAll(p, ip.ip6b);
    return OnesSum(p.data(), p.size(), 0);
  }
  // Fills the TCP, UDP or ICMPv6 checksum of the section In (layer N) given the address part of the
  // pseudo header; the protocol and section length are added here.
  static void patchL4(const tLayer *n, tBytes &in, std::uint32_t addrSum) {
    if (!n || (n->kind != kTCP && n->kind != kUDP && n->kind != kICMPv6)) return;
    const std::size_t at = n->kind == kTCP ? 16 : n->kind == kUDP ? 6 : 2;
    const std::uint32_t proto = n->kind == kTCP ? 6 : n->kind == kUDP ? 17 : 58;
    in[at] = in[at + 1] = 0;
    std::uint32_t s = OnesSum(in.data(), in.size(), addrSum + proto + static_cast<std::uint32_t>(in.size()));
    std::uint16_t sum = static_cast<std::uint16_t>(~s);
    if (n->kind == kUDP && sum == 0) sum = 0xFFFF;
    if (n->badChecksum) sum ^= 0x0101;
    put16(in, at, sum);
  }
};

} // namespace fb
