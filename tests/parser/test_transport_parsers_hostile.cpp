// Arbitrary bytes, offsets and section lengths through the UDP and ICMP parsers. Each frame lives
// in its own exactly-sized heap block, so the sanitizer reports any read past the capture; the
// checks below hold the parsers' results inside the frame.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "parser/class_parser_icmpv4.h"
#include "parser/class_parser_icmpv6.h"
#include "parser/class_parser_udp.h"

namespace {

// A fixed seed gives the same frames on every run, so a failing round can be reproduced. About one
// byte in three is below 8, which makes small length and count fields common.
template <typename F> void ForRandomFrames(unsigned Seed, int Rounds, F &&Body) {
  std::mt19937 rng(Seed);
  for (int round = 0; round < Rounds; ++round) {
    const int size = static_cast<int>(rng() % 120);
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(size));
    for (auto &b : frame) b = static_cast<std::uint8_t>(rng() % 3 == 0 ? rng() % 8 : rng());
    // The offset may equal the size, so a layer can start exactly at the frame's end.
    const int offset = static_cast<int>(rng() % static_cast<unsigned>(size + 1));
    // Make the interesting message types and option lengths common.
    if (offset + 1 < size && rng() % 2) {
      static constexpr std::uint8_t kTypes[] = {0, 3, 5, 8, 11, 1, 2, 4, 128, 133, 134, 135, 136, 137};
      frame[static_cast<std::size_t>(offset)] = kTypes[rng() % sizeof kTypes];
    }
    // Section lengths from -10 to 129 include negative ones and ones past any frame.
    const int section = static_cast<int>(rng() % 140) - 10;
    // The wire length equals the capture or exceeds it by one byte.
    const int wire = size + static_cast<int>(rng() % 2);
    Body(frame, offset, section, wire, round);
  }
}

// An empty range counts as inside even with a null pointer, which empty frames produce.
bool InsideFrame(const std::vector<std::uint8_t> &f, const std::uint8_t *p, std::size_t n) {
  return n == 0 || (p >= f.data() && p + n <= f.data() + f.size());
}

} // namespace

TEST(TransportParsersHostile, UDP) {
  ForRandomFrames(11, 15000, [](const std::vector<std::uint8_t> &f, int off, int section, int wire, int round) {
    tUDPParser p(f.empty() ? nullptr : f.data(), off, static_cast<int>(f.size()), wire, section, round);
    const tParseResult r = p.parse();
    ASSERT_TRUE(r == prSuccess || r == prFailUndersize || r == prFailPayloadTruncated) << round;
    // After an undersize result nothing else is checked.
    if (r == prFailUndersize) return;
    EXPECT_GE(p.NextAnchor().Offset, off);
    const tBufferWords &w = p.UDPSectionAsWordBuffer();
    EXPECT_TRUE(InsideFrame(f, w.Data, static_cast<std::size_t>(w.ByteLength)));
  });
}

TEST(TransportParsersHostile, ICMPv4) {
  ForRandomFrames(12, 15000, [](const std::vector<std::uint8_t> &f, int off, int, int wire, int round) {
    tICMPv4Parser p(f.empty() ? nullptr : f.data(), off, static_cast<int>(f.size()), wire, round);
    const tParseResult r = p.parse();
    ASSERT_TRUE(r == prSuccess || r == prFailUndersize || r == prFailPayloadTruncated) << round;
    if (r == prFailUndersize) return;
    EXPECT_GE(p.NextAnchor().Offset, off);
    EXPECT_GE(p.PayloadLength(), 0);
    // The payload view, its word buffer and its string form must all stay within the frame.
    EXPECT_TRUE(InsideFrame(f, p.Payload().data(), p.Payload().size()));
    const tBufferWords w = p.PayloadAsWordBuffer();
    EXPECT_TRUE(InsideFrame(f, w.Data, static_cast<std::size_t>(w.ByteLength)));
    EXPECT_EQ(p.PayloadAsString().size(), p.Payload().size());
  });
}

TEST(TransportParsersHostile, ICMPv6) {
  ForRandomFrames(13, 15000, [](const std::vector<std::uint8_t> &f, int off, int section, int wire, int round) {
    tICMPv6Parser p(f.empty() ? nullptr : f.data(), off, static_cast<int>(f.size()), wire, section, round);
    const tParseResult r = p.parse();
    ASSERT_TRUE(r == prSuccess || r == prFailUndersize || r == prFailPayloadTruncated) << round;
    if (r == prFailUndersize) return;
    EXPECT_GE(p.NextAnchor().Offset, off);
    EXPECT_GE(p.LayerSize(), 0);
    EXPECT_TRUE(InsideFrame(f, p.Payload().data(), p.Payload().size()));
    const tBufferWords &w = p.HeaderAsWordBuffer();
    EXPECT_TRUE(InsideFrame(f, w.Data, static_cast<std::size_t>(w.ByteLength)));
    // Options are recorded only when they fit: at most one per 8 bytes of the frame.
    EXPECT_LE(p.OptionList().size(), f.size() / 8);
  });
}
