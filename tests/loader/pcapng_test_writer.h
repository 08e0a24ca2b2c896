// Builds pcapng files for the loader tests: section headers in either byte order, interface
// descriptions, packet blocks of all three kinds, name resolution, statistics, secrets and
// arbitrary blocks, each with options. Every block after a section header is written in that
// section's byte order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pcapngtest {

using Bytes = std::vector<std::uint8_t>;

struct Option {
  std::uint16_t Code = 0;
  Bytes Value;
};

class Writer {
public:
  // --- Encoded values in the current section's byte order ----------------------------------
  Bytes u16(std::uint16_t v) const { return num(v, 2); }
  Bytes u32(std::uint32_t v) const { return num(v, 4); }
  Bytes u64(std::uint64_t v) const { return num(v, 8); }
  static Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }
  Option opt(std::uint16_t code, Bytes value) const { return Option{code, std::move(value)}; }
  Option optText(std::uint16_t code, const std::string &s) const { return Option{code, text(s)}; }
  Option optU8(std::uint16_t code, std::uint8_t v) const { return Option{code, Bytes{v}}; }
  Option optU32(std::uint16_t code, std::uint32_t v) const { return Option{code, u32(v)}; }
  Option optU64(std::uint16_t code, std::uint64_t v) const { return Option{code, u64(v)}; }

  // --- Blocks ---------------------------------------------------------------------------------
  // A section header; the following blocks are written in its byte order.
  Writer &shb(bool bigEndian = false, const std::vector<Option> &options = {}, std::uint16_t major = 1,
              std::uint16_t minor = 0, std::uint64_t sectionLength = ~std::uint64_t{0}) {
    priv_Big = bigEndian;
    Bytes body = u32(0x1A2B3C4D);
    append(body, u16(major));
    append(body, u16(minor));
    append(body, u64(sectionLength));
    appendOptions(body, options);
    return block(0x0A0D0D0A, body);
  }
  Writer &idb(std::uint16_t linkType = 1, std::uint32_t snapLength = 0, const std::vector<Option> &options = {}) {
    Bytes body = u16(linkType);
    append(body, u16(0));
    append(body, u32(snapLength));
    appendOptions(body, options);
    return block(1, body);
  }
  // An enhanced packet; capturedLength/originalLength override the fields (default: data size).
  Writer &epb(std::uint32_t interfaceId, std::uint64_t stamp, const Bytes &data, const std::vector<Option> &options = {},
              std::int64_t capturedLength = -1, std::int64_t originalLength = -1) {
    Bytes body = u32(interfaceId);
    append(body, u32(static_cast<std::uint32_t>(stamp >> 32)));
    append(body, u32(static_cast<std::uint32_t>(stamp)));
    const auto size = static_cast<std::uint32_t>(data.size());
    append(body, u32(capturedLength < 0 ? size : static_cast<std::uint32_t>(capturedLength)));
    append(body, u32(originalLength < 0 ? size : static_cast<std::uint32_t>(originalLength)));
    append(body, data);
    pad(body);
    appendOptions(body, options);
    return block(6, body);
  }
  // A simple packet holding data (the packet possibly cut to the snapshot length) of a packet
  // originalLength bytes long (default: data size).
  Writer &spb(const Bytes &data, std::int64_t originalLength = -1) {
    Bytes body = u32(originalLength < 0 ? static_cast<std::uint32_t>(data.size())
                                        : static_cast<std::uint32_t>(originalLength));
    append(body, data);
    pad(body);
    return block(3, body);
  }
  // An obsolete packet block.
  Writer &pb(std::uint16_t interfaceId, std::uint16_t drops, std::uint64_t stamp, const Bytes &data,
             const std::vector<Option> &options = {}) {
    Bytes body = u16(interfaceId);
    append(body, u16(drops));
    append(body, u32(static_cast<std::uint32_t>(stamp >> 32)));
    append(body, u32(static_cast<std::uint32_t>(stamp)));
    append(body, u32(static_cast<std::uint32_t>(data.size())));
    append(body, u32(static_cast<std::uint32_t>(data.size())));
    append(body, data);
    pad(body);
    appendOptions(body, options);
    return block(2, body);
  }
  // Name resolution records (type 1 IPv4, 2 IPv6): the address bytes followed by the name and a
  // zero byte; the end record follows, then options when given.
  struct Record {
    std::uint16_t Type = 0;
    Bytes Address;
    std::string Name;
  };
  Writer &nrb(const std::vector<Record> &records, const std::vector<Option> &options = {}) {
    Bytes body;
    for (const auto &r : records) {
      Bytes value = r.Address;
      append(value, text(r.Name));
      value.push_back(0);
      append(body, u16(r.Type));
      append(body, u16(static_cast<std::uint16_t>(value.size())));
      append(body, value);
      pad(body);
    }
    append(body, u32(0));
    appendOptions(body, options);
    return block(4, body);
  }
  Writer &isb(std::uint32_t interfaceId, std::uint64_t stamp, const std::vector<Option> &options = {}) {
    Bytes body = u32(interfaceId);
    append(body, u32(static_cast<std::uint32_t>(stamp >> 32)));
    append(body, u32(static_cast<std::uint32_t>(stamp)));
    appendOptions(body, options);
    return block(5, body);
  }
  // Decryption secrets; secretsLength overrides the length field (default: the data size).
  Writer &dsb(std::uint32_t secretsType, const std::string &secrets, std::int64_t secretsLength = -1) {
    Bytes body = u32(secretsType);
    append(body, u32(secretsLength < 0 ? static_cast<std::uint32_t>(secrets.size())
                                       : static_cast<std::uint32_t>(secretsLength)));
    append(body, text(secrets));
    pad(body);
    return block(10, body);
  }
  // Any block: type, the body padded to 4, and both length fields.
  Writer &block(std::uint32_t type, Bytes body) {
    pad(body);
    const auto total = static_cast<std::uint32_t>(body.size() + 12);
    return blockWithLength(type, body, total, total);
  }
  // A block with the given length fields, whatever the body's size (for damaged files).
  Writer &blockWithLength(std::uint32_t type, const Bytes &body, std::uint32_t length, std::uint32_t trailer) {
    append(Data, u32(type));
    append(Data, u32(length));
    append(Data, body);
    append(Data, u32(trailer));
    return *this;
  }
  Writer &raw(const Bytes &bytes) {
    append(Data, bytes);
    return *this;
  }
  // Offset at which the next block starts.
  std::size_t offset() const { return Data.size(); }

  Bytes Data;

  static void append(Bytes &to, const Bytes &from) { to.insert(to.end(), from.begin(), from.end()); }
  static void pad(Bytes &b) {
    while (b.size() % 4 != 0) b.push_back(0);
  }

private:
  Bytes num(std::uint64_t v, int n) const {
    Bytes b;
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (priv_Big ? 8 * (n - 1 - i) : 8 * i)));
    return b;
  }
  void appendOptions(Bytes &body, const std::vector<Option> &options) const {
    if (options.empty()) return;
    for (const auto &o : options) {
      append(body, u16(o.Code));
      append(body, u16(static_cast<std::uint16_t>(o.Value.size())));
      append(body, o.Value);
      pad(body);
    }
    append(body, u32(0)); // end of options
  }

  bool priv_Big = false;
};

// n bytes counting up from seed.
inline Bytes Packet(std::size_t n, std::uint8_t seed = 0) {
  Bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i);
  return v;
}

} // namespace pcapngtest
