// Builds frames byte by byte for the parser tests: big-endian fields, addresses, and the common
// headers with their length and checksum fields filled in. Header helpers return the offset at
// which they put the header so that a test can patch it afterwards.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

class tFrameBuilder {
public:
  using Bytes = std::vector<std::uint8_t>;

  tFrameBuilder &u8(std::uint32_t v) {
    priv_b.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  tFrameBuilder &u16(std::uint32_t v) { return u8(v >> 8).u8(v); }
  tFrameBuilder &u32(std::uint32_t v) { return u16(v >> 16).u16(v); }
  tFrameBuilder &bytes(std::initializer_list<std::uint8_t> v) {
    priv_b.insert(priv_b.end(), v.begin(), v.end());
    return *this;
  }
  tFrameBuilder &bytes(const Bytes &v) {
    priv_b.insert(priv_b.end(), v.begin(), v.end());
    return *this;
  }
  tFrameBuilder &text(std::string_view s) {
    priv_b.insert(priv_b.end(), s.begin(), s.end());
    return *this;
  }
  tFrameBuilder &zeros(std::size_t n) {
    priv_b.insert(priv_b.end(), n, 0);
    return *this;
  }
  // Six bytes, first byte first.
  tFrameBuilder &mac(std::uint64_t v) {
    for (int i = 5; i >= 0; --i) u8(static_cast<std::uint32_t>(v >> (8 * i)));
    return *this;
  }
  // Eight 16-bit groups, group 0 first.
  tFrameBuilder &ipv6addr(std::initializer_list<std::uint16_t> groups) {
    for (auto g : groups) u16(g);
    return *this;
  }

  // Ethernet II / 802.3 header.
  std::size_t ethernet(std::uint64_t dst, std::uint64_t src, std::uint16_t typeOrLength) {
    const std::size_t at = size();
    mac(dst).mac(src).u16(typeOrLength);
    return at;
  }
  // VLAN tag: tag control word and the EtherType it carries.
  std::size_t vlan(std::uint16_t tci, std::uint16_t type) {
    const std::size_t at = size();
    u16(tci).u16(type);
    return at;
  }
  // IPv4 header of IHL 5 plus the given option bytes (padded to a multiple of 4); total length
  // is header + payloadLength unless totalLength is given; the header checksum is filled in.
  std::size_t ipv4(std::uint32_t src, std::uint32_t dst, std::uint8_t protocol, std::uint16_t payloadLength,
                   std::uint16_t flagsAndOffset = 0x4000, const Bytes &options = {}, int totalLength = -1) {
    const std::size_t at = size();
    Bytes opt = options;
    while (opt.size() % 4) opt.push_back(0);
    const std::size_t ihl = 20 + opt.size();
    u8(0x40 | static_cast<std::uint32_t>(ihl / 4)).u8(0);
    u16(totalLength >= 0 ? static_cast<std::uint32_t>(totalLength) : static_cast<std::uint32_t>(ihl + payloadLength));
    u16(0x1234).u16(flagsAndOffset).u8(64).u8(protocol).u16(0).u32(src).u32(dst).bytes(opt);
    fixIPv4Checksum(at);
    return at;
  }
  // Recomputes the IPv4 header checksum of the header at At (after a test patched the header).
  void fixIPv4Checksum(std::size_t at) {
    const std::size_t ihl = static_cast<std::size_t>(priv_b[at] & 0x0F) * 4;
    put16(at + 10, 0);
    put16(at + 10, static_cast<std::uint16_t>(~Sum(at, ihl)));
  }
  // IPv6 header; payload length as given.
  std::size_t ipv6(std::initializer_list<std::uint16_t> src, std::initializer_list<std::uint16_t> dst,
                   std::uint8_t nextHeader, std::uint16_t payloadLength, std::uint8_t hopLimit = 64) {
    const std::size_t at = size();
    u32(0x60000000).u16(payloadLength).u8(nextHeader).u8(hopLimit).ipv6addr(src).ipv6addr(dst);
    return at;
  }

  void put8(std::size_t at, std::uint8_t v) { priv_b.at(at) = v; }
  void put16(std::size_t at, std::uint16_t v) {
    priv_b.at(at) = static_cast<std::uint8_t>(v >> 8);
    priv_b.at(at + 1) = static_cast<std::uint8_t>(v);
  }
  std::uint16_t get16(std::size_t at) const {
    return static_cast<std::uint16_t>((priv_b.at(at) << 8) | priv_b.at(at + 1));
  }

  std::size_t size() const { return priv_b.size(); }
  std::int32_t len() const { return static_cast<std::int32_t>(priv_b.size()); }
  const std::uint8_t *data() const { return priv_b.data(); }
  const Bytes &frame() const { return priv_b; }

  // Plain word-by-word one's-complement sum of Count bytes at At (odd tail padded), folded.
  std::uint16_t Sum(std::size_t at, std::size_t count) const {
    std::uint32_t s = 0;
    for (std::size_t i = 0; i < count; i += 2)
      s += (std::uint32_t{priv_b.at(at + i)} << 8) | (i + 1 < count ? priv_b.at(at + i + 1) : 0);
    while (s > 0xFFFF) s = (s >> 16) + (s & 0xFFFF);
    return static_cast<std::uint16_t>(s);
  }

private:
  Bytes priv_b;
};
