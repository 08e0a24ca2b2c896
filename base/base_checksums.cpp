#include "base/base_checksums.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/definition_ip_addresses.h"

namespace {

// End-around-carry addition: the carry out of bit 63 comes back in at bit 0, which keeps the sum
// congruent modulo 0xFFFF (2^16 = 1 there) and non-zero once any addend was non-zero.
inline std::uint64_t AddCarry(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t s = a + b;
  return s + (s < b ? 1 : 0);
}

inline std::uint16_t Fold64(std::uint64_t acc) {
  acc = (acc & 0xFFFFFFFFu) + (acc >> 32);
  acc = (acc & 0xFFFFFFFFu) + (acc >> 32);
  acc = (acc & 0xFFFFu) + (acc >> 16);
  acc = (acc & 0xFFFFu) + (acc >> 16);
  return static_cast<std::uint16_t>(acc);
}

template <typename T> inline T Load(const std::uint8_t *p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Sum of the bytes read as 16-bit words in the machine's byte order. The one's-complement sum is
// independent of byte order apart from a final swap, so the words need no conversion here.
inline std::uint16_t NativeSum(const std::uint8_t *p, std::size_t n) {
  std::uint64_t acc = 0;
#if defined(__SSE2__)
  // Long sections (up to 64 KiB a frame) in 16-byte steps: each 32-bit word is added to a 64-bit
  // lane, which cannot overflow for any frame size and needs no carry handling; 2^32 = 1 modulo
  // 0xFFFF, so the sum of the 32-bit words folds to the sum of the 16-bit words. Two accumulators
  // keep the additions independent of each other.
  if (n >= 64) {
    const __m128i zero = _mm_setzero_si128();
    __m128i a = zero, b = zero;
    while (n >= 32) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
      a = _mm_add_epi64(a, _mm_add_epi64(_mm_unpacklo_epi32(v, zero), _mm_unpackhi_epi32(v, zero)));
      b = _mm_add_epi64(b, _mm_add_epi64(_mm_unpacklo_epi32(w, zero), _mm_unpackhi_epi32(w, zero)));
      p += 32;
      n -= 32;
    }
    alignas(16) std::uint64_t lanes[2];
    _mm_store_si128(reinterpret_cast<__m128i *>(lanes), _mm_add_epi64(a, b));
    acc = AddCarry(lanes[0], lanes[1]);
  }
#endif
  while (n >= 32) {
    acc = AddCarry(acc, Load<std::uint64_t>(p));
    acc = AddCarry(acc, Load<std::uint64_t>(p + 8));
    acc = AddCarry(acc, Load<std::uint64_t>(p + 16));
    acc = AddCarry(acc, Load<std::uint64_t>(p + 24));
    p += 32;
    n -= 32;
  }
  while (n >= 8) {
    acc = AddCarry(acc, Load<std::uint64_t>(p));
    p += 8;
    n -= 8;
  }
  if (n >= 4) {
    acc = AddCarry(acc, Load<std::uint32_t>(p));
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    acc = AddCarry(acc, Load<std::uint16_t>(p));
    p += 2;
    n -= 2;
  }
  if (n) {
    // The odd last byte is the high half of a big-endian word, i.e. the byte at the lower address.
    std::uint8_t tail[2] = {*p, 0};
    acc = AddCarry(acc, Load<std::uint16_t>(tail));
  }
  return Fold64(acc);
}

inline std::uint16_t ToNetworkSum(std::uint16_t nativeSum) {
  if constexpr (std::endian::native == std::endian::little)
    return static_cast<std::uint16_t>((nativeSum >> 8) | (nativeSum << 8));
  else
    return nativeSum;
}

// Sum of a view without the word at byte offset SkipOffset (even). A view that ends inside the
// skipped word loses that byte with it.
std::uint16_t SumSkipping(const tBufferWords &v, std::int32_t skipOffset) {
  if (v.empty()) return 0;
  const auto len = static_cast<std::size_t>(v.ByteLength);
  const auto skip = static_cast<std::size_t>(skipOffset);
  std::uint16_t s = OnesComplementSum(v.Data, len < skip ? len : skip);
  if (len > skip + 2) s = OnesComplementAdd(s, OnesComplementSum(v.Data + skip + 2, len - skip - 2));
  return s;
}

inline std::uint16_t Complement(std::uint16_t sum) { return static_cast<std::uint16_t>(~sum); }

} // namespace

tBufferWords tBufferWords::FromRange(const std::uint8_t *buffer, std::int32_t bufferLength, std::int32_t offset,
                                     std::int32_t count) {
  if (!buffer || offset < 0 || count <= 0 || offset >= bufferLength) return {};
  const std::int64_t avail = static_cast<std::int64_t>(bufferLength) - offset;
  const std::int32_t n = static_cast<std::int32_t>(count < avail ? count : avail);
  return tBufferWords(buffer + offset, n);
}

std::uint16_t OnesComplementSum(const std::uint8_t *data, std::size_t length) {
  if (!data || length == 0) return 0;
  return ToNetworkSum(NativeSum(data, length));
}

std::uint16_t PseudoHeaderSum(const tIPv4PseudoHeader &ph) {
  std::uint64_t acc = std::uint64_t{ph.GetSourceHighWord()} + ph.GetSourceLowWord() + ph.GetDestinationHighWord() +
                      ph.GetDestinationLowWord() + ph.Protocol + (ph.L4Length >> 16) + (ph.L4Length & 0xFFFF);
  return Fold64(acc);
}

std::uint16_t PseudoHeaderSum(const tIPv6PseudoHeader &ph, std::uint8_t nextHeader) {
  std::uint64_t acc = std::uint64_t{ph.GetLengthHighWord()} + ph.getLengthLowWord() + nextHeader;
  for (int i = 0; i < 8; ++i) acc += std::uint64_t{ph.Source[i]} + ph.Destination[i];
  return Fold64(acc);
}

std::uint16_t IPv4HeaderChecksum(const tIPv4HeaderWords &headerWords, std::int32_t headerLength) {
  std::int32_t words = headerLength / 2;
  if (words > static_cast<std::int32_t>(headerWords.size())) words = static_cast<std::int32_t>(headerWords.size());
  std::uint64_t acc = 0;
  for (std::int32_t i = 0; i < words; ++i)
    if (i != 5) acc += headerWords[static_cast<std::size_t>(i)];
  return Complement(Fold64(acc));
}

std::uint16_t IPv4HeaderChecksum(const tBufferWords &header) { return Complement(SumSkipping(header, 10)); }

std::uint16_t TCPChecksumIPv4(const tIPv4PseudoHeader &ph, const tBufferWords &section) {
  return TCPChecksumFromPseudoSum(PseudoHeaderSum(ph), section);
}

std::uint16_t TCPChecksumIPv6(const tIPv6PseudoHeader &ph, const tBufferWords &section) {
  return TCPChecksumFromPseudoSum(PseudoHeaderSum(ph, 6), section);
}

std::uint16_t TCPChecksumFromPseudoSum(std::uint16_t pseudoSum, const tBufferWords &section) {
  return Complement(OnesComplementAdd(pseudoSum, SumSkipping(section, 16)));
}

std::uint16_t UDPChecksumIPv4(const tIPv4PseudoHeader &ph, const tBufferWords &section) {
  const std::uint16_t c = Complement(OnesComplementAdd(PseudoHeaderSum(ph), SumSkipping(section, 6)));
  return c == 0 ? 0xFFFF : c;
}

std::uint16_t UDPChecksumIPv6(const tIPv6PseudoHeader &ph, const tBufferWords &section) {
  const std::uint16_t c = Complement(OnesComplementAdd(PseudoHeaderSum(ph, 17), SumSkipping(section, 6)));
  return c == 0 ? 0xFFFF : c;
}

std::uint16_t ICMPv4Checksum(const tBufferWords &header, const tBufferWords &payload) {
  return Complement(OnesComplementAdd(SumSkipping(header, 2), payload.empty() ? 0 : OnesComplementSum(payload.Data, static_cast<std::size_t>(payload.ByteLength))));
}

std::uint16_t ICMPv6Checksum(const tIPv6PseudoHeader &ph, const tBufferWords &header, const tBufferWords &payload) {
  std::uint16_t s = OnesComplementAdd(PseudoHeaderSum(ph, 58), SumSkipping(header, 2));
  if (!payload.empty()) s = OnesComplementAdd(s, OnesComplementSum(payload.Data, static_cast<std::size_t>(payload.ByteLength)));
  return Complement(s);
}

std::string tIPv4PseudoHeader::getDebug() const {
  tIPv4Address s, d;
  s.ValueAsLong = Source;
  d.ValueAsLong = Destination;
  return s.ValueAsString() + "," + d.ValueAsString() + "," + std::to_string(Protocol) + "," + std::to_string(L4Length);
}

std::string tIPv6PseudoHeader::getDebug() const {
  tIPv6Address s, d;
  s.ValueAsWordStruct = Source;
  d.ValueAsWordStruct = Destination;
  return s.ValueAsString() + "," + d.ValueAsString() + "," + std::to_string(NextHeader) + "," + std::to_string(L4Length);
}
