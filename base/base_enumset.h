// Bit set over an enumeration: bit n stands for the value with ordinal n. Used for every set type
// of the program (symptom sets, tunnel flags, error flags, parsed protocol sets...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

// Bits at or above N always stay zero: include and exclude ignore such ordinals, setWord masks
// them off, and the bitwise operators cannot create them, so count, empty and == can work on whole
// words.
template <typename E, std::size_t N> class tEnumSet {
public:
  static constexpr std::size_t kBits = N;
  // Rounds up to whole 64-bit words: N = 70 gives (70 + 63) / 64 = 2 words, N = 64 gives 1.
  static constexpr std::size_t kWords = (N + 63) / 64;

  constexpr tEnumSet() = default;
  constexpr tEnumSet(std::initializer_list<E> values) {
    for (E v : values) include(v);
  }

  constexpr void include(E v) {
    const auto i = static_cast<std::size_t>(v);
    // An ordinal of N or more is ignored here, and contains reports it as absent, so no access
    // goes past the array.
    if (i < N) priv_Words[i / 64] |= (std::uint64_t{1} << (i % 64));
  }
  constexpr void exclude(E v) {
    const auto i = static_cast<std::size_t>(v);
    if (i < N) priv_Words[i / 64] &= ~(std::uint64_t{1} << (i % 64));
  }
  constexpr bool contains(E v) const {
    const auto i = static_cast<std::size_t>(v);
    return i < N && (priv_Words[i / 64] >> (i % 64)) & 1u;
  }
  constexpr bool empty() const {
    for (auto w : priv_Words)
      if (w) return false;
    return true;
  }
  constexpr void clear() {
    for (auto &w : priv_Words) w = 0;
  }
  constexpr std::size_t count() const {
    std::size_t n = 0;
    for (auto w : priv_Words) n += static_cast<std::size_t>(__builtin_popcountll(w));
    return n;
  }
  // Raw words, bit n of the set at bit n % 64 of word n / 64.
  constexpr std::uint64_t word(std::size_t i) const { return i < kWords ? priv_Words[i] : 0; }
  constexpr void setWord(std::size_t i, std::uint64_t w) {
    if (i >= kWords) return;
    // Keeps only the N % 64 valid bits of the last word, e.g. N = 70 keeps bits 0-5 of word 1;
    // when N is a multiple of 64 the whole word is valid and nothing is masked.
    if (i == kWords - 1 && N % 64) w &= (std::uint64_t{1} << (N % 64)) - 1;
    priv_Words[i] = w;
  }

  constexpr tEnumSet &operator|=(const tEnumSet &o) {
    for (std::size_t i = 0; i < kWords; ++i) priv_Words[i] |= o.priv_Words[i];
    return *this;
  }
  constexpr tEnumSet &operator&=(const tEnumSet &o) {
    for (std::size_t i = 0; i < kWords; ++i) priv_Words[i] &= o.priv_Words[i];
    return *this;
  }
  // Set difference.
  constexpr tEnumSet &operator-=(const tEnumSet &o) {
    for (std::size_t i = 0; i < kWords; ++i) priv_Words[i] &= ~o.priv_Words[i];
    return *this;
  }
  // The left operand is taken by value and the compound operator is applied to that copy, which is
  // then returned.
  friend constexpr tEnumSet operator|(tEnumSet a, const tEnumSet &b) { return a |= b; }
  friend constexpr tEnumSet operator&(tEnumSet a, const tEnumSet &b) { return a &= b; }
  friend constexpr tEnumSet operator-(tEnumSet a, const tEnumSet &b) { return a -= b; }
  // Word-by-word comparison is exact only because bits beyond N are never set.
  friend constexpr bool operator==(const tEnumSet &a, const tEnumSet &b) {
    for (std::size_t i = 0; i < kWords; ++i)
      if (a.priv_Words[i] != b.priv_Words[i]) return false;
    return true;
  }

private:
  // Zero-initialized, so a default-constructed set is empty.
  std::uint64_t priv_Words[kWords] = {};
};
