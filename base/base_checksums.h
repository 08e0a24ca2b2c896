// Internet checksums (one's-complement sum of 16-bit words) of IPv4 headers and of TCP, UDP,
// ICMPv4 and ICMPv6 sections, with the IPv4 and IPv6 pseudo headers that TCP, UDP and ICMPv6
// include in their sums.
//
// Every function returns the value the checksum field of the layer should hold: the complement
// of the folded sum of all words except the checksum field itself. The caller compares it with
// the field it read from the frame.
//
// Sections are handed over as tBufferWords: a view of frame bytes read as big-endian 16-bit
// words. A view does not own or copy the bytes; a section with an odd number of bytes ends with
// the last byte as the high half of a word whose low half is 0. The sums work on the bytes in
// place, eight at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// A run of bytes read as big-endian 16-bit words. Not owning; the bytes must outlive the view.
struct tBufferWords {
  const std::uint8_t *Data = nullptr;
  std::int32_t ByteLength = 0;

  tBufferWords() = default;
  tBufferWords(const std::uint8_t *data, std::int32_t byteLength)
      : Data(byteLength > 0 ? data : nullptr), ByteLength(byteLength > 0 && data ? byteLength : 0) {}

  // The Count bytes at Offset of a buffer of BufferLength bytes, cut to the bytes the buffer
  // holds: a range that starts outside the buffer or has no length gives an empty view.
  static tBufferWords FromRange(const std::uint8_t *buffer, std::int32_t bufferLength, std::int32_t offset,
                                std::int32_t count);

  bool empty() const { return ByteLength <= 0; }
  void clear() {
    Data = nullptr;
    ByteLength = 0;
  }
  std::int32_t WordCount() const { return (ByteLength + 1) / 2; }
  // Word Index (0-based) in network order; 0 outside the view.
  std::uint16_t Word(std::int32_t index) const {
    if (index < 0 || index >= WordCount()) return 0;
    const std::int32_t b = index * 2;
    return static_cast<std::uint16_t>((Data[b] << 8) | (b + 1 < ByteLength ? Data[b + 1] : 0));
  }
};

// The IPv4 header as up to 30 big-endian words (60 bytes, the largest header); unused words 0.
using tIPv4HeaderWords = std::array<std::uint16_t, 30>;

struct tIPv4PseudoHeader {
  std::uint32_t Source = 0;
  std::uint32_t Destination = 0;
  std::uint16_t Protocol = 0;
  // Bytes of the layer-4 section. Above 65,535 only for super-packets of segmentation offload,
  // whose length is summed as two 16-bit words.
  std::uint32_t L4Length = 0;

  std::uint16_t GetSourceLowWord() const { return static_cast<std::uint16_t>(Source & 0xFFFF); }
  std::uint16_t GetSourceHighWord() const { return static_cast<std::uint16_t>(Source >> 16); }
  std::uint16_t GetDestinationLowWord() const { return static_cast<std::uint16_t>(Destination & 0xFFFF); }
  std::uint16_t GetDestinationHighWord() const { return static_cast<std::uint16_t>(Destination >> 16); }
  // "source,destination,protocol,length", the addresses dotted (for diagnostics only).
  std::string getDebug() const;
};

struct tIPv6PseudoHeader {
  std::array<std::uint16_t, 8> Source{};      // the eight groups, group 0 first
  std::array<std::uint16_t, 8> Destination{};
  std::uint32_t L4Length = 0;
  std::uint8_t NextHeader = 0;

  std::uint16_t GetLengthHighWord() const { return static_cast<std::uint16_t>(L4Length >> 16); }
  std::uint16_t getLengthLowWord() const { return static_cast<std::uint16_t>(L4Length & 0xFFFF); }
  std::uint16_t GetNextHeaderWord() const { return NextHeader; }
  // "source,destination,next header,length", the addresses compressed (for diagnostics only).
  std::string getDebug() const;
};

// One's-complement sum of the bytes read as big-endian words (odd tail padded with a zero byte),
// folded to 16 bits. It is 0 only when every byte is 0.
std::uint16_t OnesComplementSum(const std::uint8_t *data, std::size_t length);
// One's-complement addition of two folded sums.
inline std::uint16_t OnesComplementAdd(std::uint32_t a, std::uint32_t b) {
  std::uint32_t s = a + b;
  s = (s & 0xFFFF) + (s >> 16);
  s = (s & 0xFFFF) + (s >> 16);
  return static_cast<std::uint16_t>(s);
}
// Folded one's-complement sum of a pseudo header (the next-header value as given).
std::uint16_t PseudoHeaderSum(const tIPv4PseudoHeader &ph);
std::uint16_t PseudoHeaderSum(const tIPv6PseudoHeader &ph, std::uint8_t nextHeader);

// Header checksum over the first HeaderLength bytes of the header words (at most 30 words),
// skipping word 6 (bytes 10-11).
std::uint16_t IPv4HeaderChecksum(const tIPv4HeaderWords &headerWords, std::int32_t headerLength);
// The same over header bytes in place.
std::uint16_t IPv4HeaderChecksum(const tBufferWords &header);

// TCP: pseudo header + section, skipping word 9 (bytes 16-17). Over IPv6 the next-header value of
// the pseudo header is taken as 6 whatever it holds.
std::uint16_t TCPChecksumIPv4(const tIPv4PseudoHeader &ph, const tBufferWords &section);
std::uint16_t TCPChecksumIPv6(const tIPv6PseudoHeader &ph, const tBufferWords &section);
// The same from the pseudo header's sum (PseudoHeaderSum, next header 6 over IPv6), so that the
// section can be summed later than the headers were read.
std::uint16_t TCPChecksumFromPseudoSum(std::uint16_t pseudoSum, const tBufferWords &section);
// UDP: pseudo header + section, skipping word 4 (bytes 6-7); next header 17 over IPv6. A computed
// 0 is returned as 0xFFFF, the form a sender transmits.
std::uint16_t UDPChecksumIPv4(const tIPv4PseudoHeader &ph, const tBufferWords &section);
std::uint16_t UDPChecksumIPv6(const tIPv6PseudoHeader &ph, const tBufferWords &section);
// ICMP: header + payload, skipping word 2 of the header (bytes 2-3); ICMPv6 adds the pseudo header
// with next header 58.
std::uint16_t ICMPv4Checksum(const tBufferWords &header, const tBufferWords &payload);
std::uint16_t ICMPv6Checksum(const tIPv6PseudoHeader &ph, const tBufferWords &header, const tBufferWords &payload);
