#include "base/base_checksums.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Word-by-word reference: the bytes as big-endian words (odd tail padded), one word skipped
// (index counted from 0, -1 for none), summed in 64 bits, folded while above 0xFFFF.
std::uint64_t RefWordSum(const Bytes &b, int skipWord = -1) {
  std::uint64_t s = 0;
  for (std::size_t i = 0; i < b.size(); i += 2) {
    if (static_cast<int>(i / 2) == skipWord) continue;
    s += (std::uint64_t{b[i]} << 8) | (i + 1 < b.size() ? b[i + 1] : 0);
  }
  return s;
}
std::uint16_t RefFold(std::uint64_t s) {
  while (s > 0xFFFF) s = (s >> 16) + (s & 0xFFFF);
  return static_cast<std::uint16_t>(s);
}

tBufferWords View(const Bytes &b) { return tBufferWords(b.data(), static_cast<std::int32_t>(b.size())); }

std::uint16_t FieldAt(const Bytes &b, std::size_t off) { return static_cast<std::uint16_t>((b[off] << 8) | b[off + 1]); }

tIPv6PseudoHeader V6Pseudo(std::array<std::uint16_t, 8> src, std::array<std::uint16_t, 8> dst, std::uint32_t len,
                           std::uint8_t next) {
  tIPv6PseudoHeader ph;
  ph.Source = src;
  ph.Destination = dst;
  ph.L4Length = len;
  ph.NextHeader = next;
  return ph;
}

} // namespace

TEST(OnesComplementSum, MatchesWordByWordReferenceForEveryLengthAndAlignment) {
  std::mt19937 rng(12345);
  Bytes pool(300);
  for (int pass = 0; pass < 3; ++pass) {
    // Random bytes, then all 0xFF (every addition carries), then all zero.
    for (auto &b : pool) b = pass == 0 ? static_cast<std::uint8_t>(rng()) : pass == 1 ? 0xFF : 0x00;
    for (std::size_t align = 0; align < 8; ++align)
      for (std::size_t len = 0; len + align <= 260; ++len) {
        Bytes part(pool.begin() + static_cast<long>(align), pool.begin() + static_cast<long>(align + len));
        ASSERT_EQ(OnesComplementSum(pool.data() + align, len), RefFold(RefWordSum(part)))
            << "pass " << pass << " align " << align << " len " << len;
      }
  }
  EXPECT_EQ(OnesComplementSum(nullptr, 10), 0);
  // Sections as long as the largest frames, where the sum runs in wide steps.
  Bytes big(262'144 + 9);
  for (int pass = 0; pass < 2; ++pass) {
    for (auto &b : big) b = pass == 0 ? static_cast<std::uint8_t>(rng()) : 0xFF;
    for (std::size_t len : {std::size_t{4099}, std::size_t{65'535}, std::size_t{262'144}, big.size() - 1}) {
      Bytes part(big.begin() + 1, big.begin() + 1 + static_cast<long>(len));
      ASSERT_EQ(OnesComplementSum(big.data() + 1, len), RefFold(RefWordSum(part))) << "pass " << pass << " len " << len;
    }
  }
}

TEST(OnesComplementSum, AdditionFoldsTheCarry) {
  EXPECT_EQ(OnesComplementAdd(0xFFFF, 0x0001), 0x0001);
  EXPECT_EQ(OnesComplementAdd(0xFFFF, 0xFFFF), 0xFFFF);
  EXPECT_EQ(OnesComplementAdd(0x8000, 0x8000), 0x0001);
  EXPECT_EQ(OnesComplementAdd(0, 0), 0);
}

// Layers taken from real captures whose checksums an independent analyser reports as correct.
struct RealChecksumCase {
  const char *name;
  Bytes section;
  std::size_t fieldOffset;
  std::uint16_t (*compute)(const Bytes &);
};

TEST(InternetChecksum, RealLayersVerifyAndACorruptedByteIsDetected) {
  const tIPv4PseudoHeader tcp4{0xAC10108C, 0xAC10108B, 6, 109};
  const tIPv4PseudoHeader udp4{0x04020201, 0xAC10109A, 17, 86};
  static tIPv4PseudoHeader s_tcp4, s_udp4;
  static tIPv6PseudoHeader s_tcp6, s_udp6, s_icmp6;
  s_tcp4 = tcp4;
  s_udp4 = udp4;
  // 2001:db8:1:2::1002 -> 2001:db8:1:2::1000; the next-header value must be forced to 6.
  s_tcp6 = V6Pseudo({0x2001, 0x0db8, 1, 2, 0, 0, 0, 0x1002}, {0x2001, 0x0db8, 1, 2, 0, 0, 0, 0x1000}, 116, 0);
  // fe80::3074:17d5:2052:c324 -> ff02::1:3, UDP with an odd length (41 bytes).
  s_udp6 = V6Pseudo({0xfe80, 0, 0, 0, 0x3074, 0x17d5, 0x2052, 0xc324}, {0xff02, 0, 0, 0, 0, 0, 1, 3}, 41, 17);
  // 2001:0:4137:9e50:8000:f12a:b9c8:2815 -> 2001:4860:0:2001::68, ICMPv6 echo request.
  s_icmp6 = V6Pseudo({0x2001, 0, 0x4137, 0x9e50, 0x8000, 0xf12a, 0xb9c8, 0x2815},
                     {0x2001, 0x4860, 0, 0x2001, 0, 0, 0, 0x68}, 12, 58);

  const std::string get4 = "GET / HTTP/1.1\r\nUser-Agent: curl/7.35.0\r\nHost: 172.16.16.139\r\nAccept: */*\r\n\r\n";
  Bytes tcp4Section = {0xd0, 0x66, 0x00, 0x50, 0x39, 0xba, 0xa7, 0xd9, 0x2c, 0xac, 0xe4, 0x33, 0x80, 0x18,
                       0x00, 0xe5, 0x5c, 0xfa, 0x00, 0x00, 0x01, 0x01, 0x08, 0x0a, 0x00, 0x06, 0x5d, 0x07,
                       0x00, 0x04, 0x1b, 0xcc};
  tcp4Section.insert(tcp4Section.end(), get4.begin(), get4.end());
  const std::string get6 =
      "GET / HTTP/1.1\r\nUser-Agent: curl/7.35.0\r\nHost: [2001:db8:1:2::1000]\r\nAccept: */*\r\n\r\n";
  Bytes tcp6Section = {0x88, 0xcf, 0x00, 0x50, 0xcc, 0x33, 0xc2, 0xdd, 0xa6, 0x3d, 0x35, 0xc8, 0x80, 0x18,
                       0x00, 0xe1, 0xf5, 0xdc, 0x00, 0x00, 0x01, 0x01, 0x08, 0x0a, 0x00, 0x06, 0x61, 0xe9,
                       0x00, 0x04, 0x20, 0xae};
  tcp6Section.insert(tcp6Section.end(), get6.begin(), get6.end());
  const std::string abc = "abcdefghijklmnopqrstuvwabcdefghi";
  Bytes icmp4 = {0x08, 0x00, 0x4a, 0x50, 0x00, 0x01, 0x03, 0x0b};
  icmp4.insert(icmp4.end(), abc.begin(), abc.end());

  const std::vector<RealChecksumCase> cases = {
      {"IPv4 header with a TCP segment",
       {0x45, 0x00, 0x00, 0x81, 0xfa, 0xe1, 0x40, 0x00, 0x40, 0x06, 0xc6, 0x5d, 0xac, 0x10, 0x10, 0x8c, 0xac, 0x10,
        0x10, 0x8b},
       10,
       [](const Bytes &b) { return IPv4HeaderChecksum(View(b)); }},
      {"IPv4 header of an ICMP echo",
       {0x45, 0x00, 0x00, 0x3c, 0x03, 0xad, 0x00, 0x00, 0x80, 0x01, 0x2b, 0xb7, 0xc0, 0xa8, 0x45, 0x0a, 0xc0, 0xa8,
        0x45, 0x02},
       10,
       [](const Bytes &b) {
         tIPv4HeaderWords w{};
         for (std::size_t i = 0; i < b.size() / 2; ++i) w[i] = FieldAt(b, 2 * i);
         return IPv4HeaderChecksum(w, 20);
       }},
      {"TCP over IPv4, odd section length", tcp4Section, 16,
       [](const Bytes &b) { return TCPChecksumIPv4(s_tcp4, View(b)); }},
      {"TCP over IPv6", tcp6Section, 16, [](const Bytes &b) { return TCPChecksumIPv6(s_tcp6, View(b)); }},
      {"UDP over IPv4 (DNS answer)",
       {0x00, 0x35, 0xe0, 0x5a, 0x00, 0x56, 0xa1, 0x27, 0xb1, 0x0b, 0x81, 0x80, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00,
        0x00, 0x00, 0x03, 0x77, 0x77, 0x77, 0x04, 0x65, 0x73, 0x70, 0x6e, 0x03, 0x63, 0x6f, 0x6d, 0x00, 0x00, 0x01,
        0x00, 0x01, 0xc0, 0x0c, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0xe1, 0x00, 0x14, 0x05, 0x72, 0x65, 0x64,
        0x69, 0x72, 0x04, 0x65, 0x73, 0x70, 0x6e, 0x03, 0x67, 0x6e, 0x73, 0x02, 0x67, 0x6f, 0xc0, 0x15, 0xc0, 0x2a,
        0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0xdf, 0x00, 0x04, 0x44, 0x47, 0xd4, 0x9e},
       6,
       [](const Bytes &b) { return UDPChecksumIPv4(s_udp4, View(b)); }},
      {"UDP over IPv6, odd length",
       {0xff, 0x5d, 0x14, 0xeb, 0x00, 0x29, 0xc5, 0xe9, 0x46, 0x20, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x0f, 0x42, 0x52, 0x57, 0x43, 0x30, 0x43, 0x42, 0x33, 0x38, 0x33, 0x44, 0x31, 0x46, 0x34,
        0x32, 0x00, 0x00, 0x01, 0x00, 0x01},
       6,
       [](const Bytes &b) { return UDPChecksumIPv6(s_udp6, View(b)); }},
      {"ICMPv4 echo request", icmp4, 2,
       [](const Bytes &b) {
         return ICMPv4Checksum(tBufferWords(b.data(), 8), tBufferWords(b.data() + 8, static_cast<std::int32_t>(b.size() - 8)));
       }},
      {"ICMPv6 echo request",
       {0x80, 0x00, 0xc5, 0x7c, 0xd3, 0x73, 0xb6, 0x9b, 0x53, 0xaa, 0x01, 0x26},
       2,
       [](const Bytes &b) {
         return ICMPv6Checksum(s_icmp6, tBufferWords(b.data(), 8), tBufferWords(b.data() + 8, static_cast<std::int32_t>(b.size() - 8)));
       }},
  };
  // The ICMPv6 example is the ICMPv6 section only; its length 12 is in the pseudo header.
  ASSERT_EQ(cases[5].section.size(), 41u);
  ASSERT_EQ(cases[7].section.size(), 12u);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = c.section;
    EXPECT_EQ(c.compute(b), FieldAt(b, c.fieldOffset));
    // The checksum field itself is not part of the sum.
    b[c.fieldOffset] ^= 0x5A;
    b[c.fieldOffset + 1] ^= 0xA5;
    EXPECT_EQ(c.compute(b), FieldAt(c.section, c.fieldOffset));
    // Any other changed byte changes the result.
    for (std::size_t pos : {std::size_t{0}, b.size() / 2 | 1, b.size() - 1}) {
      if (pos == c.fieldOffset || pos == c.fieldOffset + 1) continue;
      Bytes bad = c.section;
      bad[pos] ^= 0x01;
      EXPECT_NE(c.compute(bad), FieldAt(c.section, c.fieldOffset)) << "byte " << pos;
    }
  }
}

TEST(InternetChecksum, PseudoHeaderNextHeaderIsForcedPerProtocol) {
  // The same IPv6 pseudo header with a wrong stored next header gives the same TCP and UDP results
  // as with the right one.
  Bytes seg(40);
  for (std::size_t i = 0; i < seg.size(); ++i) seg[i] = static_cast<std::uint8_t>(i * 7 + 3);
  auto ph = V6Pseudo({1, 2, 3, 4, 5, 6, 7, 8}, {9, 10, 11, 12, 13, 14, 15, 16}, 40, 6);
  auto other = ph;
  other.NextHeader = 0;
  EXPECT_EQ(TCPChecksumIPv6(ph, View(seg)), TCPChecksumIPv6(other, View(seg)));
  ph.NextHeader = 17;
  EXPECT_EQ(UDPChecksumIPv6(ph, View(seg)), UDPChecksumIPv6(other, View(seg)));
  ph.NextHeader = 58;
  EXPECT_EQ(ICMPv6Checksum(ph, View(seg), {}), ICMPv6Checksum(other, View(seg), {}));
  // And the reference: pseudo header words + section without the checksum word.
  std::uint64_t s = RefWordSum(seg, 8) + 40 + 6;
  for (int i = 1; i <= 16; ++i) s += static_cast<std::uint64_t>(i);
  EXPECT_EQ(TCPChecksumIPv6(other, View(seg)), static_cast<std::uint16_t>(~RefFold(s)));
}

TEST(InternetChecksum, UDPResultZeroIsTransmittedAsFFFF) {
  // Make datagrams whose checksum computes to 0 by choosing the last payload word: with the sum
  // of everything else S, a last word of ~S makes the total 0xFFFF and the complement 0.
  const tIPv4PseudoHeader ph4{0xC0000201, 0xC0000202, 17, 12};
  const auto ph6 = V6Pseudo({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, {0x2001, 0xdb8, 0, 0, 0, 0, 0, 2}, 12, 17);
  for (int v = 4; v <= 6; v += 2) {
    SCOPED_TRACE(v == 4 ? "IPv4" : "IPv6");
    Bytes d = {0x13, 0x88, 0x00, 0x35, 0x00, 0x0c, 0x00, 0x00, 0x12, 0x34, 0x00, 0x00};
    std::uint64_t s = RefWordSum(d, 3);
    if (v == 4)
      s += 0xC000 + 0x0201 + 0xC000 + 0x0202 + 17 + 12;
    else
      s += 0x2001 + 0xdb8 + 1 + 0x2001 + 0xdb8 + 2 + 12 + 17;
    const std::uint16_t last = static_cast<std::uint16_t>(~RefFold(s));
    d[10] = static_cast<std::uint8_t>(last >> 8);
    d[11] = static_cast<std::uint8_t>(last);
    ASSERT_EQ(static_cast<std::uint16_t>(~RefFold(s + last)), 0);
    const std::uint16_t got = v == 4 ? UDPChecksumIPv4(ph4, View(d)) : UDPChecksumIPv6(ph6, View(d));
    EXPECT_EQ(got, 0xFFFF);
    // A sender puts 0xFFFF in the field, so such a datagram verifies; 0 (no checksum) does not.
    EXPECT_NE(got, 0);
  }
}

TEST(InternetChecksum, SectionsEndingInsideTheChecksumFieldAndEmptyViews) {
  // A TCP section cut inside its checksum word keeps the words before it only.
  Bytes seg = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x11, 0x22, 0x33, 0x44, 0x50, 0x10, 0x20, 0x00, 0xee};
  const tIPv4PseudoHeader ph{0x0A000001, 0x0A000002, 6, 17};
  const std::uint64_t s = RefWordSum(Bytes(seg.begin(), seg.begin() + 16)) + 0x0A00 + 1 + 0x0A00 + 2 + 6 + 17;
  EXPECT_EQ(TCPChecksumIPv4(ph, View(seg)), static_cast<std::uint16_t>(~RefFold(s)));
  // An empty section sums only the pseudo header.
  EXPECT_EQ(TCPChecksumIPv4(ph, tBufferWords()),
            static_cast<std::uint16_t>(~RefFold(0x0A00 + 1 + 0x0A00 + 2 + 6 + 17)));
  // A header of nothing but zeros gives the complement of 0.
  EXPECT_EQ(IPv4HeaderChecksum(tIPv4HeaderWords{}, 20), 0xFFFF);
  Bytes zeros(20, 0);
  EXPECT_EQ(IPv4HeaderChecksum(View(zeros)), 0xFFFF);
}

TEST(InternetChecksum, IPv4HeaderWithOptionsFromWordsAndFromBytesAgree) {
  Bytes h = {0x46, 0x00, 0x00, 0x20, 0xab, 0xcd, 0x40, 0x00, 0x01, 0x02, 0x00, 0x00,
             0x0a, 0x00, 0x00, 0x01, 0xe0, 0x00, 0x00, 0x16, 0x94, 0x04, 0x00, 0x00};
  tIPv4HeaderWords w{};
  for (std::size_t i = 0; i < h.size() / 2; ++i) w[i] = FieldAt(h, 2 * i);
  const std::uint16_t c = static_cast<std::uint16_t>(~RefFold(RefWordSum(h, 5)));
  EXPECT_EQ(IPv4HeaderChecksum(w, 24), c);
  EXPECT_EQ(IPv4HeaderChecksum(View(h)), c);
  // Only the words within the header length count.
  w[12] = 0x7777;
  EXPECT_EQ(IPv4HeaderChecksum(w, 24), c);
  // A length beyond the 30-word array is limited to it.
  EXPECT_EQ(IPv4HeaderChecksum(tIPv4HeaderWords{}, 200), 0xFFFF);
}

TEST(BufferWords, RangeIsCutToTheBufferAndWordsReadBigEndian) {
  const Bytes buf = {1, 2, 3, 4, 5};
  struct Case {
    std::int32_t offset, count, wantLen;
  } cases[] = {{0, 5, 5}, {1, 10, 4}, {4, 2, 1}, {5, 1, 0}, {-1, 3, 0}, {2, 0, 0}, {2, -4, 0}, {0, 0x7FFFFFFF, 5}};
  for (const auto &c : cases) {
    const auto v = tBufferWords::FromRange(buf.data(), 5, c.offset, c.count);
    EXPECT_EQ(v.ByteLength, c.wantLen) << c.offset << "/" << c.count;
    if (c.wantLen > 0) {
      EXPECT_EQ(v.Data, buf.data() + c.offset);
    }
  }
  const auto v = tBufferWords::FromRange(buf.data(), 5, 0, 5);
  EXPECT_EQ(v.WordCount(), 3);
  EXPECT_EQ(v.Word(0), 0x0102);
  EXPECT_EQ(v.Word(2), 0x0500); // odd tail: the last byte is the high half
  EXPECT_EQ(v.Word(3), 0);
  EXPECT_EQ(v.Word(-1), 0);
  EXPECT_TRUE(tBufferWords::FromRange(nullptr, 5, 0, 5).empty());
}

TEST(PseudoHeader, WordsAndDebugText) {
  const tIPv4PseudoHeader ph4{0xC0A80001, 0x0A000002, 6, 1480};
  EXPECT_EQ(ph4.GetSourceHighWord(), 0xC0A8);
  EXPECT_EQ(ph4.GetSourceLowWord(), 0x0001);
  EXPECT_EQ(ph4.GetDestinationHighWord(), 0x0A00);
  EXPECT_EQ(ph4.GetDestinationLowWord(), 0x0002);
  EXPECT_EQ(ph4.getDebug(), "192.168.0.1,10.0.0.2,6,1480");
  const auto ph6 = V6Pseudo({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, {0xfe80, 0, 0, 0, 1, 0, 0, 0}, 0x12345, 17);
  EXPECT_EQ(ph6.GetLengthHighWord(), 0x0001);
  EXPECT_EQ(ph6.getLengthLowWord(), 0x2345);
  EXPECT_EQ(ph6.GetNextHeaderWord(), 17);
  EXPECT_EQ(ph6.getDebug(), "2001:db8::1,fe80::1:0:0:0,17,74565");
}
