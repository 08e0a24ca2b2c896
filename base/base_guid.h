// 128-bit identifier (GUID) and the program's one pseudo-random source.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <string>

// A GUID held as its 16 bytes in the usual in-memory layout: a little-endian 32-bit Data1, two
// little-endian 16-bit words Data2 and Data3, then the 8 bytes of Data4. A GUID read from a file
// (pcapng, Sniffer) is copied byte for byte. All zero is the empty GUID.
struct tGUID {
  std::array<std::uint8_t, 16> Bytes{};

  void initialize() { Bytes.fill(0); }
  bool isEmpty() const;

  // The 16 bytes at p, in order (p must point to 16 readable bytes).
  static tGUID FromBytes(const std::uint8_t *p);
  // A fresh version-4 (random) GUID; never the empty GUID.
  static tGUID NewRandom();

  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex, Data1..Data3 read little-endian.
  std::string ValueAsString() const;

  // Two 8-byte words rather than a byte-wise library compare: the analysis checks the GUID of
  // every segment's state.
  friend bool operator==(const tGUID &a, const tGUID &b) {
    std::uint64_t x[2], y[2];
    std::memcpy(x, a.Bytes.data(), sizeof x);
    std::memcpy(y, b.Bytes.data(), sizeof y);
    return x[0] == y[0] && x[1] == y[1];
  }
  friend auto operator<=>(const tGUID &, const tGUID &) = default;
};

inline constexpr tGUID EmptyGUID{};

// 64 random bits from a std::mt19937_64 of the calling thread, seeded once per thread from
// std::random_device.
std::uint64_t RandomUInt64();
