#include "base/base_guid.h"

#include <cstdio>
#include <cstring>
#include <random>

namespace {
// One engine per thread: the analysis shards make connection records, and with them GUIDs, on
// several threads at once, and an engine's state must not be advanced by two of them together.
std::mt19937_64 &Engine() {
  thread_local std::mt19937_64 engine = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  return engine;
}
} // namespace

std::uint64_t RandomUInt64() { return Engine()(); }

bool tGUID::isEmpty() const {
  for (auto b : Bytes)
    if (b) return false;
  return true;
}

tGUID tGUID::FromBytes(const std::uint8_t *p) {
  tGUID g;
  std::memcpy(g.Bytes.data(), p, g.Bytes.size());
  return g;
}

tGUID tGUID::NewRandom() {
  tGUID g;
  const std::uint64_t a = RandomUInt64(), b = RandomUInt64();
  for (int i = 0; i < 8; ++i) {
    g.Bytes[i] = static_cast<std::uint8_t>(a >> (8 * i));
    g.Bytes[8 + i] = static_cast<std::uint8_t>(b >> (8 * i));
  }
  // Version 4 in the high nibble of Data3 (byte 7 in memory, Data3 being little-endian) and the
  // RFC 4122 variant in Data4[0].
  g.Bytes[7] = static_cast<std::uint8_t>((g.Bytes[7] & 0x0F) | 0x40);
  g.Bytes[8] = static_cast<std::uint8_t>((g.Bytes[8] & 0x3F) | 0x80);
  return g;
}

std::string tGUID::ValueAsString() const {
  const auto &b = Bytes;
  char buf[40];
  std::snprintf(buf, sizeof buf,
                "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[3], b[2],
                b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return buf;
}
