// A read-only view of bytes that come from a capture file: a record in the mapped file, a frame's
// captured bytes, an option area. Every read is checked against the view's length, so code that
// walks hostile data cannot read outside it; reads that do not fit yield 0 and sub-views that do
// not fit are empty. Offsets and counts are 64-bit and unsigned arithmetic never wraps: a check
// is `Count <= size() - Offset` after `Offset <= size()`.
//
// Typical use: test a fixed header once with has(), then read its fields; a walk over
// variable-length elements tests every element before it reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

class tByteView {
public:
  constexpr tByteView() noexcept = default;
  // Data may be nullptr only with Size 0 (a null pointer gives the empty view).
  constexpr tByteView(const std::uint8_t *Data, std::size_t Size) noexcept
      : priv_data(Data), priv_size(Data ? Size : 0) {}

  constexpr const std::uint8_t *data() const noexcept { return priv_data; }
  constexpr std::size_t size() const noexcept { return priv_size; }
  constexpr bool empty() const noexcept { return priv_size == 0; }

  // True when Count bytes from Offset lie inside the view. Negative values never fit.
  constexpr bool has(std::int64_t Offset, std::int64_t Count) const noexcept {
    return Offset >= 0 && Count >= 0 && static_cast<std::uint64_t>(Offset) <= priv_size &&
           static_cast<std::uint64_t>(Count) <= priv_size - static_cast<std::uint64_t>(Offset);
  }
  // Bytes from Offset to the end; 0 when Offset is outside.
  constexpr std::size_t remaining(std::int64_t Offset) const noexcept {
    return (Offset >= 0 && static_cast<std::uint64_t>(Offset) <= priv_size)
               ? priv_size - static_cast<std::size_t>(Offset)
               : 0;
  }
  // Pointer to Count bytes at Offset, or nullptr when they do not all lie inside the view.
  constexpr const std::uint8_t *bytes(std::int64_t Offset, std::int64_t Count) const noexcept {
    return has(Offset, Count) ? priv_data + Offset : nullptr;
  }
  // The Count bytes at Offset as a view of their own (offsets restart at 0); the empty view when
  // they do not all lie inside this one.
  constexpr tByteView sub(std::int64_t Offset, std::int64_t Count) const noexcept {
    return has(Offset, Count) ? tByteView(priv_data + Offset, static_cast<std::size_t>(Count))
                              : tByteView();
  }
  // Everything from Offset on; empty when Offset is outside.
  constexpr tByteView from(std::int64_t Offset) const noexcept {
    return sub(Offset, static_cast<std::int64_t>(remaining(Offset)));
  }
  // The first Count bytes, or the whole view when it is shorter.
  constexpr tByteView first(std::size_t Count) const noexcept {
    return tByteView(priv_data, Count < priv_size ? Count : priv_size);
  }
  // Copies Count bytes at Offset to Dest; when they do not all fit, Dest is zero-filled and the
  // result is false.
  bool copy(std::int64_t Offset, void *Dest, std::size_t Count) const noexcept {
    if (Count == 0) return true;
    if (!has(Offset, static_cast<std::int64_t>(Count))) [[unlikely]] {
      std::memset(Dest, 0, Count);
      return false;
    }
    std::memcpy(Dest, priv_data + Offset, Count);
    return true;
  }

  // Unsigned reads: big-endian (network order) by default, LE in the name for little-endian, or
  // chosen at run time by BigEndian (file formats written in the writer's byte order). A read
  // that does not fit yields 0.
  std::uint8_t u8(std::int64_t Offset) const noexcept {
    return has(Offset, 1) ? priv_data[Offset] : std::uint8_t{0};
  }
  std::uint16_t u16(std::int64_t Offset) const noexcept { return read<std::uint16_t>(Offset, true); }
  std::uint32_t u32(std::int64_t Offset) const noexcept { return read<std::uint32_t>(Offset, true); }
  std::uint64_t u64(std::int64_t Offset) const noexcept { return read<std::uint64_t>(Offset, true); }
  std::uint16_t u16le(std::int64_t Offset) const noexcept { return read<std::uint16_t>(Offset, false); }
  std::uint32_t u32le(std::int64_t Offset) const noexcept { return read<std::uint32_t>(Offset, false); }
  std::uint64_t u64le(std::int64_t Offset) const noexcept { return read<std::uint64_t>(Offset, false); }
  std::uint16_t u16(std::int64_t Offset, bool BigEndian) const noexcept {
    return read<std::uint16_t>(Offset, BigEndian);
  }
  std::uint32_t u32(std::int64_t Offset, bool BigEndian) const noexcept {
    return read<std::uint32_t>(Offset, BigEndian);
  }
  std::uint64_t u64(std::int64_t Offset, bool BigEndian) const noexcept {
    return read<std::uint64_t>(Offset, BigEndian);
  }

  // The same reads, reporting whether they fit: Value is set (0 when not) and the result is true
  // when all bytes lay inside the view.
  template <typename T> bool tryRead(std::int64_t Offset, bool BigEndian, T &Value) const noexcept {
    static_assert(std::is_unsigned_v<T>);
    if (!has(Offset, sizeof(T))) [[unlikely]] {
      Value = 0;
      return false;
    }
    Value = load<T>(priv_data + Offset, BigEndian);
    return true;
  }

  // Unchecked decoding of bytes the caller has already bounds-checked (through has or bytes).
  template <typename T> static T load(const std::uint8_t *P, bool BigEndian) noexcept {
    static_assert(std::is_unsigned_v<T>);
    T v;
    std::memcpy(&v, P, sizeof v);
    if constexpr (sizeof(T) > 1) {
      constexpr bool hostBig = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
      if (BigEndian != hostBig) v = swap(v);
    }
    return v;
  }

private:
  template <typename T> T read(std::int64_t Offset, bool BigEndian) const noexcept {
    if (!has(Offset, sizeof(T))) [[unlikely]]
      return T{0};
    return load<T>(priv_data + Offset, BigEndian);
  }
  template <typename T> static T swap(T v) noexcept {
    if constexpr (sizeof(T) == 2) return static_cast<T>(__builtin_bswap16(v));
    else if constexpr (sizeof(T) == 4) return static_cast<T>(__builtin_bswap32(v));
    else return static_cast<T>(__builtin_bswap64(v));
  }

  const std::uint8_t *priv_data = nullptr;
  std::size_t priv_size = 0;
};
