/*
 * Tests the ICMPv4 parser on messages placed kOff bytes into a frame whose leading bytes are
 * filler. The tests cover echo fields, payload access and checksum words, the next anchor chosen
 * for each message type, and fields specific to a type. They also cover captures shorter than the
 * header and captures shorter than the wire.
 */
#include "parser/class_parser_icmpv4.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base_checksums.h"
#include "segment_builder.h"

using namespace segtest;

namespace {

constexpr int kOff = 34;

// Members initialise in declaration order, so frame exists before the parser takes its pointer,
// and parse runs last. The third parser argument is the absolute end of the captured bytes; the
// fourth is the wire length.
struct tParsedICMP {
  tBytes frame;
  tICMPv4Parser parser;
  tParseResult result;
  // Captured: captured bytes after kOff (-1: all); the wire always holds the whole message.
  explicit tParsedICMP(const tBytes &Message, int Captured = -1)
      : frame(Concat({tBytes(kOff, 0xEE), Message})),
        parser(frame.data(), kOff, kOff + (Captured >= 0 ? Captured : static_cast<int>(Message.size())),
               static_cast<int>(frame.size()), 9),
        result(parser.parse()) {}
};

// Rest follows type, code and a zero checksum as four bytes, high byte first. For an echo,
// 0x12340007 yields identifier 0x1234 and sequence 7.
tBytes ICMPHeader(std::uint8_t Type, std::uint8_t Code, std::uint32_t Rest) {
  tBytes b = {Type, Code, 0, 0};
  PutU32(b, Rest);
  return b;
}

// Puts a correct ICMPv4 checksum into Message.
void FillChecksum(tBytes &Message) {
  // The checksum field is zeroed first so that the sum covers the message without any old
  // checksum.
  SetU16(Message, 2, 0);
  SetU16(Message, 2, FoldComplement(SumWords(Message)));
}

} // namespace

TEST(ICMPv4Parser, EchoRequest) {
  // 8 header bytes plus 56 pattern bytes form the 64-byte layer. The pattern starts at 1, so its
  // last byte is 56, hex 38.
  tBytes m = Concat({ICMPHeader(8, 0, 0x12340007), Pattern(56)});
  FillChecksum(m);
  tParsedICMP t(m);
  const tICMPv4Parser &p = t.parser;
  ASSERT_EQ(t.result, prSuccess);
  EXPECT_EQ(p.OSILayer(), 3);
  EXPECT_EQ(p.ICMPType(), 8);
  EXPECT_EQ(p.ICMPCode(), 0);
  EXPECT_EQ(p.EchoIdentifier(), 0x1234);
  EXPECT_EQ(p.EchoSequence(), 7);
  EXPECT_EQ(p.LayerSize(), 64);
  EXPECT_EQ(p.PayloadLength(), 56);
  EXPECT_EQ(p.PayloadOffset(), kOff + 8);
  ASSERT_EQ(p.Payload().size(), 56u);
  EXPECT_EQ(p.Payload()[0], 1);
  EXPECT_EQ(p.PayloadAsString().size(), 56u);
  EXPECT_EQ(p.PayloadAsString()[55], '\x38');
  EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{59, kOff + 64}));

  EXPECT_EQ(ICMPv4Checksum(p.HeaderAsWordBuffer(), p.PayloadAsWordBuffer()), p.Checksum());
  // Flips one bit in payload byte 12 and leaves the checksum as it was, so the recomputed sum no
  // longer matches.
  m[20] ^= 0x40;
  tParsedICMP bad(m);
  EXPECT_NE(ICMPv4Checksum(bad.parser.HeaderAsWordBuffer(), bad.parser.PayloadAsWordBuffer()), bad.parser.Checksum());
}

TEST(ICMPv4Parser, MessageTypes) {
  struct tCase {
    const char *name;
    tBytes message;
    std::int32_t nextId;
    std::int32_t nextOffset;
    std::int32_t layerSize;
  };
  // Destination unreachable, redirect and time exceeded hand their quote on at kOff+8 with id
  // 0x0800. Timestamp and parameter problem use 0xFFFFF instead. An echo reply with no data ends
  // with id 59, like the echo request. Every case keeps an 8-byte layer.
  const std::vector<tCase> cases = {
      {"echo reply without data", ICMPHeader(0, 0, 0x00010002), 59, kOff + 8, 8},
      {"destination unreachable", Concat({ICMPHeader(3, 3, 0), Pattern(28)}), 0x0800, kOff + 8, 8},
      {"redirect", Concat({ICMPHeader(5, 1, 0xC0A80001), Pattern(28)}), 0x0800, kOff + 8, 8},
      {"time exceeded", Concat({ICMPHeader(11, 0, 0x00070000), Pattern(28)}), 0x0800, kOff + 8, 8},
      {"timestamp request", Concat({ICMPHeader(13, 0, 0), Pattern(12)}), 0xFFFFF, kOff + 8, 8},
      {"parameter problem", Concat({ICMPHeader(12, 0, 0), Pattern(28)}), 0xFFFFF, kOff + 8, 8},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    tParsedICMP t(c.message);
    ASSERT_EQ(t.result, prSuccess);
    EXPECT_EQ(t.parser.NextAnchor(), (tProtocolAnchor{c.nextId, c.nextOffset}));
    EXPECT_EQ(t.parser.LayerSize(), c.layerSize);
  }
  tParsedICMP redirect(Concat({ICMPHeader(5, 1, 0xC0A80001), Pattern(28)}));
  EXPECT_EQ(redirect.parser.RedirectGwy().ValueAsString(), "192.168.0.1");
  tParsedICMP exceeded(Concat({ICMPHeader(11, 0, 0x00070000), Pattern(28)}));
  // Rest byte 5 holds 7, which is read in four-byte units: 7 x 4 = 28.
  EXPECT_EQ(exceeded.parser.OriginalDatagramLength(), 28);
  tParsedICMP unreachable(Concat({ICMPHeader(3, 3, 0x000005DC), Pattern(28)}));
  EXPECT_EQ(unreachable.parser.NextHopMTU(), 0); // only code 4 carries an MTU
}

TEST(ICMPv4Parser, ShortAndTruncatedMessages) {
  const tBytes m = Concat({ICMPHeader(8, 0, 0x00050006), Pattern(32)});
  // Capturing none or three of the bytes is too few for the header and gives undersize.
  for (int captured : {0, 3}) {
    tParsedICMP t(m, captured);
    EXPECT_EQ(t.result, prFailUndersize) << captured;
  }
  // Type and checksum but not the whole header: the echo values that are not there stay 0.
  tParsedICMP partial(m, 5);
  EXPECT_EQ(partial.result, prFailPayloadTruncated);
  EXPECT_EQ(partial.parser.ICMPType(), 8);
  EXPECT_EQ(partial.parser.EchoIdentifier(), 0);
  EXPECT_EQ(partial.parser.PayloadLength(), 0);
  EXPECT_TRUE(partial.parser.Payload().empty());
  // The layer still counts the full 8-byte header although only 5 bytes were read.
  EXPECT_EQ(partial.parser.LayerSize(), 8);
  // Captured shorter than on the wire: no header words, the payload is what was captured.
  tParsedICMP cut(m, 20);
  EXPECT_EQ(cut.result, prFailPayloadTruncated);
  EXPECT_TRUE(cut.parser.HeaderAsWordBuffer().empty());
  EXPECT_EQ(cut.parser.EchoIdentifier(), 5);
  // 20 captured bytes minus the 8-byte header leave 12 payload bytes, and the anchor sits at the
  // end of the capture.
  EXPECT_EQ(cut.parser.PayloadLength(), 12);
  EXPECT_EQ(cut.parser.NextAnchor(), (tProtocolAnchor{59, kOff + 20}));
}
