/*
 * Tests the MPLS parser, which reads one four-byte label stack entry and decides what follows.
 * Without the bottom-of-stack bit, another label (0x8847) follows at offset 4. With it, the parser
 * guesses from the bytes after the entry: 0x45 gives IPv4, 0x60 gives IPv6, and a zero control
 * word before enough bytes gives id 97 at offset 8. A bare Ethernet frame with a listed type gives
 * 97 at offset 4, and an unlisted type gives 0.
 */
#include "parser/class_parser_mpls.h"

#include <gtest/gtest.h>

#include "parser/frame_builder.h"

namespace {
// One label stack entry: label, traffic class, bottom of stack, TTL.
std::uint32_t Label(std::uint32_t label, std::uint32_t tc, bool bottom, std::uint32_t ttl) {
  // Label in bits 31-12, traffic class in 11-9, bottom of stack in bit 8, TTL in 7-0. For example,
  // Label(100, 0, true, 64) is 0x64000 | 0x100 | 0x40 = 0x64140.
  return (label << 12) | (tc << 9) | (bottom ? 0x100u : 0u) | ttl;
}
} // namespace

TEST(MPLSParser, LabelFields) {
  tFrameBuilder f;
  // Label 0xFFFFF is the largest 20-bit value, and TC 5 sets bits 11 and 9. The trailing 0x45
  // keeps the entry from being the last captured bytes, which would fail as undersize.
  f.u32(Label(0xFFFFF, 5, false, 0x40)).u8(0x45);
  tMPLSParser p(f.data(), 0, f.len(), f.len(), 1);
  ASSERT_EQ(p.parse(), prSuccess);
  EXPECT_EQ(p.MPLSLabel(), 0xFFFFFu);
  EXPECT_EQ(p.ToSExperimental(), 5);
  EXPECT_FALSE(p.BottomOfStack());
  EXPECT_EQ(p.TTL(), 0x40);
  EXPECT_EQ(p.OSILayer(), 3);
  EXPECT_EQ(p.LayerSize(), 4);
}

TEST(MPLSParser, StackAndPayloadGuess) {
  // Bytes that follow an Ethernet header at the given offset.
  auto ethernetPayload = [](std::uint16_t type) {
    tFrameBuilder e;
    e.ethernet(0x0050568b5e9full, 0x0050568b6ddeull, type);
    e.zeros(20);
    return e.frame();
  };
  struct Case {
    const char *name;
    tFrameBuilder::Bytes after; // bytes after a label with bottom of stack set
    tProtocolAnchor next;       // relative to the label
  } cases[] = {
      {"IPv4", {0x45, 0x00}, {0x0800, 4}},
      {"IPv6", {0x60, 0x00}, {0x86DD, 4}},
      {"control word, short frame", {0x00, 0x00, 0x00, 0x00, 0x01}, {0xFFFFD, 4}},
      {"control word then Ethernet", [] { tFrameBuilder::Bytes b(4, 0); b.resize(30, 0x11); return b; }(), {97, 8}},
      {"Ethernet with IPv4", ethernetPayload(0x0800), {97, 4}},
      {"Ethernet with ARP", ethernetPayload(0x0806), {97, 4}},
      {"Ethernet with RARP", ethernetPayload(0x8035), {97, 4}},
      {"Ethernet with VLAN", ethernetPayload(0x8100), {97, 4}},
      {"Ethernet with IPv6", ethernetPayload(0x86DD), {97, 4}},
      {"unknown payload", ethernetPayload(0x88CC), {0, 4}},
  };
  for (const auto &c : cases) {
    tFrameBuilder f;
    // Six filler bytes come before the label, so each expected offset is shifted by 6.
    f.zeros(6).u32(Label(100, 0, true, 64)).bytes(c.after);
    tMPLSParser p(f.data(), 6, f.len(), f.len(), 1);
    ASSERT_EQ(p.parse(), prSuccess) << c.name;
    EXPECT_TRUE(p.BottomOfStack());
    EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{c.next.HeaderType, 6 + c.next.Offset})) << c.name;
  }
  // Without bottom of stack another label follows, whatever the next byte holds.
  tFrameBuilder f;
  f.u32(Label(16, 0, false, 255)).u32(Label(17, 0, true, 255)).u8(0x45);
  tMPLSParser first(f.data(), 0, f.len(), f.len(), 1);
  ASSERT_EQ(first.parse(), prSuccess);
  EXPECT_EQ(first.NextAnchor(), (tProtocolAnchor{0x8847, 4}));
  tMPLSParser second(f.data(), 4, f.len(), f.len(), 1);
  ASSERT_EQ(second.parse(), prSuccess);
  EXPECT_EQ(second.MPLSLabel(), 17u);
  // The second entry at offset 4 has bottom of stack set and 0x45 after it, so IPv4 starts at 4 +
  // 4 = 8.
  EXPECT_EQ(second.NextAnchor(), (tProtocolAnchor{0x0800, 8}));
}

TEST(MPLSParser, LabelThatEndsTheCaptureIsUndersize) {
  tFrameBuilder f;
  // The four label bytes are whole, but nothing is captured after them, and that alone fails the
  // parse.
  f.zeros(10).u32(Label(100, 0, true, 64));
  tMPLSParser p(f.data(), 10, f.len(), f.len(), 1);
  EXPECT_EQ(p.parse(), prFailUndersize);
  EXPECT_EQ(p.MPLSLabel(), 0u);
}
