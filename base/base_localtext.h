// Text of a bounded length composed in a local buffer and appended to a string in one step. The
// report writes some forty short fields per connection; appending each to the line on its own
// costs a capacity check and a copy call per field, composing them here costs a store per byte.
//
// The caller knows the bound: every put must fit in the Capacity given (checked by an assertion
// in debug builds only, as the bound is a property of the calling code, not of any input).
#pragma once

#include <array>
#include <cassert>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

template <std::size_t Capacity> class tLocalText {
public:
  void put(char C) {
    assert(priv_Size < Capacity);
    priv_Text[priv_Size++] = C;
  }
  void put(std::string_view S) {
    assert(S.size() <= Capacity - priv_Size);
    std::memcpy(priv_Text + priv_Size, S.data(), S.size());
    priv_Size += S.size();
  }
  // Decimal digits of V (up to 20 characters for 64 bits).
  template <typename tInteger> void number(tInteger V) {
    const auto r = std::to_chars(priv_Text + priv_Size, priv_Text + Capacity, V);
    assert(r.ec == std::errc{});
    priv_Size = static_cast<std::size_t>(r.ptr - priv_Text);
  }
  // An IPv4 address held as a 32-bit number in dotted decimal (at most 15 characters).
  void dotted(std::uint32_t V) {
    assert(Capacity - priv_Size >= 15);
    for (int shift = 24;; shift -= 8) {
      const tOctet &o = kOctets[(V >> shift) & 0xFF];
      std::memcpy(priv_Text + priv_Size, o.Digits, 4); // the fourth byte is overwritten or unused
      priv_Size += o.Length;
      if (shift == 0) return;
      priv_Text[priv_Size++] = '.';
    }
  }
  void appendTo(std::string &Out) const { Out.append(priv_Text, priv_Size); }

private:
  struct tOctet {
    char Digits[4];
    std::uint8_t Length;
  };
  static constexpr std::array<tOctet, 256> MakeOctets() {
    std::array<tOctet, 256> t{};
    for (unsigned n = 0; n < 256; ++n) {
      tOctet &o = t[n];
      if (n >= 100) o.Digits[o.Length++] = static_cast<char>('0' + n / 100);
      if (n >= 10) o.Digits[o.Length++] = static_cast<char>('0' + n / 10 % 10);
      o.Digits[o.Length++] = static_cast<char>('0' + n % 10);
    }
    return t;
  }
  static constexpr std::array<tOctet, 256> kOctets = MakeOctets();

  // Room for one more byte than Capacity: dotted copies four bytes per octet.
  char priv_Text[Capacity + 4];
  std::size_t priv_Size = 0;
};
