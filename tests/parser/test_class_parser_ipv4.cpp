/*
 * Tests the IPv4 parser on frames from tFrameBuilder, mostly an Ethernet header with IPv4 at byte
 * 14. The tests cover header fields, checksum words and the pseudo header, fragments and packets
 * quoted in ICMP errors, and total length against captured and wire sizes. They also cover a zero
 * total length, the plausibility limits, the option walk and its records, and keeping options and
 * header words inside the captured bytes.
 */
#include "parser/class_parser_ipv4.h"

#include <gtest/gtest.h>

#include "parser/frame_builder.h"

namespace {
constexpr std::uint32_t kSrc = 0xC0A80001, kDst = 0xC0A80002;

// Ethernet + IPv4 (+ payload bytes), the IPv4 header at 14.
tFrameBuilder EthIPv4(std::uint16_t flagsAndOffset, std::uint16_t payload, const tFrameBuilder::Bytes &options = {},
                      int totalLength = -1) {
  // Protocol 6 and zero payload bytes. A totalLength of 0 writes a zero length field, which the
  // zero-length test relies on.
  tFrameBuilder f;
  f.ethernet(1, 2, 0x0800);
  f.ipv4(kSrc, kDst, 6, payload, flagsAndOffset, options, totalLength);
  f.zeros(payload);
  return f;
}
} // namespace

TEST(IPv4Parser, HeaderFieldsChecksumAndPseudoHeader) {
  // Flags word 0x4000 is don't-fragment at offset 0; 20 header bytes plus 40 payload bytes make
  // total length 60.
  auto f = EthIPv4(0x4000, 40);
  f.put8(15, 0xB8); // type of service
  f.fixIPv4Checksum(14);
  // After the data come the header start 14, the captured end, the wire length, and whether the
  // packet is quoted inside an ICMP error.
  tIPv4Parser p(f.data(), 14, f.len(), f.len(), false, 7);
  ASSERT_TRUE(p.checkIsPlausible());
  ASSERT_EQ(p.parse(), prSuccess);
  EXPECT_EQ(p.Version(), 4);
  EXPECT_EQ(p.IHL(), 20);
  EXPECT_EQ(p.TOS(), 0xB8);
  EXPECT_EQ(p.TotalLength(), 60);
  EXPECT_EQ(p.IPPayloadLength(), 40);
  EXPECT_EQ(p.Identification(), 0x1234);
  EXPECT_EQ(p.Flags(), (tIPFlagSet{ipfDontFragment}));
  EXPECT_FALSE(p.IsFragment());
  EXPECT_FALSE(p.IsLastFragment());
  EXPECT_EQ(p.TTL(), 64);
  EXPECT_EQ(p.Protocol(), 6);
  EXPECT_EQ(p.Source().ValueAsLong, kSrc);
  EXPECT_EQ(p.Source().MaskBitCount, 32);
  EXPECT_EQ(p.Destination().ValueAsLong, kDst);
  EXPECT_FALSE(p.HasOptions());
  // Protocol 6 is passed on at 14 + 20 = 34.
  EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{6, 34}));
  EXPECT_EQ(p.LayerSize(), 20);
  EXPECT_EQ(p.OSILayer(), 3);
  EXPECT_EQ(p.getDiagnosticMsgCount(), 0);
  EXPECT_EQ(p.FramePayloadLengthDelta(), 0);
  EXPECT_EQ(p.FrameTotalLengthDelta(), 0);

  // The header words give the checksum the header carries; a changed byte does not.
  EXPECT_EQ(p.HeaderAsWordBuffer()[0], 0x45B8);
  EXPECT_EQ(p.HeaderAsWordBuffer()[10], 0); // past the header
  EXPECT_EQ(IPv4HeaderChecksum(p.HeaderAsWordBuffer(), p.IHL()), p.Checksum());
  // Frame byte 22 is header byte 8, so the stored checksum no longer fits the changed header.
  f.put8(22, 63); // TTL
  tIPv4Parser q(f.data(), 14, f.len(), f.len(), false, 7);
  ASSERT_EQ(q.parse(), prSuccess);
  EXPECT_NE(IPv4HeaderChecksum(q.HeaderAsWordBuffer(), q.IHL()), q.Checksum());

  const tIPv4PseudoHeader ph = p.PseudoHeader();
  EXPECT_EQ(ph.Source, kSrc);
  EXPECT_EQ(ph.Destination, kDst);
  EXPECT_EQ(ph.Protocol, 6);
  // L4Length is the total length minus the header: 60 - 20 = 40.
  EXPECT_EQ(ph.L4Length, 40);
}

TEST(IPv4Parser, FragmentsAndICMPQuotes) {
  // The low 13 bits of the flags word times 8 give the offset: 0xB9 = 185 yields 1480, and 0x1FFF
  // yields 65528. A non-zero offset passes id 0xFFFFD instead of the protocol, while a first
  // fragment with more-fragments set is still decoded. A quoted header is never called a fragment,
  // yet it reports a last fragment and uses 0xFFFFD when its offset is non-zero.
  struct Case {
    std::uint16_t flagsWord;
    bool quote;
    bool isFragment;
    bool isLast;
    std::uint16_t offset;
    std::int32_t nextId;
    tIPFlagSet flags;
  } cases[] = {
      {0x4000, false, false, false, 0, 6, {ipfDontFragment}},
      {0x2000, false, true, false, 0, 6, {ipfMoreFragments}},       // first fragment: decoded further
      {0x00B9, false, true, true, 1480, 0xFFFFD, {}},              // last fragment
      {0x20B9, false, true, false, 1480, 0xFFFFD, {ipfMoreFragments}},
      {0x8000, false, false, false, 0, 6, {ipfReserved}},
      {0x1FFF, false, true, true, 65528, 0xFFFFD, {}},
      {0x2000, true, false, false, 0, 6, {ipfMoreFragments}},       // quoted in an ICMP error
      {0x00B9, true, false, true, 1480, 0xFFFFD, {}},
  };
  for (const auto &c : cases) {
    auto f = EthIPv4(c.flagsWord, 8);
    // The wire is 100 bytes longer than the frame, and a packet that is not quoted reports that
    // surplus as its total-length delta.
    tIPv4Parser p(f.data(), 14, f.len(), f.len() + 100, c.quote, 1);
    ASSERT_EQ(p.parse(), prSuccess);
    EXPECT_EQ(p.IsFragment(), c.isFragment) << std::hex << c.flagsWord << " quote " << c.quote;
    EXPECT_EQ(p.IsLastFragment(), c.isLast) << std::hex << c.flagsWord;
    EXPECT_EQ(p.Offset(), c.offset) << std::hex << c.flagsWord;
    EXPECT_EQ(p.Flags(), c.flags) << std::hex << c.flagsWord;
    EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{c.nextId, 34})) << std::hex << c.flagsWord;
    // A quote is not measured against the frame.
    EXPECT_EQ(p.FrameTotalLengthDelta(), c.quote ? 0 : 100);
  }
}

TEST(IPv4Parser, TotalLengthAgainstCapturedAndWireBytes) {
  // 60-byte Ethernet frame with a 40-byte packet: 6 bytes of padding after it.
  auto padded = EthIPv4(0x4000, 20);
  // 14 + 20 + 20 = 54 bytes, and 6 padding bytes make 60; both deltas report the 6 bytes beyond
  // the packet.
  padded.zeros(6);
  tIPv4Parser p(padded.data(), 14, padded.len(), padded.len(), false, 1);
  ASSERT_EQ(p.parse(), prSuccess);
  EXPECT_EQ(p.FramePayloadLengthDelta(), 6);
  EXPECT_EQ(p.FrameTotalLengthDelta(), 6);
  // 1514 bytes on the wire, 68 captured.
  auto big = EthIPv4(0x4000, 1480);
  tIPv4Parser t(big.data(), 14, 68, 1514, false, 1);
  ASSERT_EQ(t.parse(), prSuccess);
  EXPECT_EQ(t.TotalLength(), 1500);
  // The payload delta is the captured bytes after the header start minus the total length: 68 - 14
  // - 1500 = -1446. The wire holds the whole packet, so the total delta is 0.
  EXPECT_EQ(t.FramePayloadLengthDelta(), 68 - 14 - 1500);
  EXPECT_EQ(t.FrameTotalLengthDelta(), 0);
}

TEST(IPv4Parser, TotalLengthZeroIsTakenFromTheCapture) {
  auto f = EthIPv4(0x4000, 1480, {}, 0);
  ASSERT_EQ(f.len(), 1514);
  tIPv4Parser p(f.data(), 14, f.len(), f.len(), false, 1);
  ASSERT_TRUE(p.checkIsPlausible());
  ASSERT_EQ(p.parse(), prSuccess);
  // The zero field is replaced by the bytes after the header start, 1514 - 14 = 1500, and warning
  // 300 is recorded.
  EXPECT_EQ(p.TotalLength(), 1500);
  EXPECT_EQ(p.IPPayloadLength(), 1480);
  EXPECT_TRUE(p.SegmentOffloadLenZero());
  EXPECT_EQ(p.FramePayloadLengthDelta(), 0);
  EXPECT_EQ(p.FrameTotalLengthDelta(), 0);
  ASSERT_EQ(p.getDiagnosticMsgCount(), 1);
  EXPECT_EQ(p.getDiagnosticMsg(1).id, 300);
  EXPECT_EQ(p.getDiagnosticMsg(1).severity, msWarning);
  // A super-packet larger than a length field can hold: the length is what was captured.
  tFrameBuilder huge;
  huge.ipv4(kSrc, kDst, 6, 0, 0x4000, {}, 0);
  huge.zeros(70000);
  tIPv4Parser h(huge.data(), 0, huge.len(), huge.len(), false, 1);
  ASSERT_EQ(h.parse(), prSuccess);
  // 20 + 70000 = 70020, more than the 65535 a 16-bit length field can hold.
  EXPECT_EQ(h.TotalLength(), 70020);
  EXPECT_EQ(h.IPPayloadLength(), 70000);
  EXPECT_EQ(h.PseudoHeader().L4Length, 70000u);
}

TEST(IPv4Parser, Plausibility) {
  // The version nibble must be 4 and the header length at least 5 words: 0x44 and 0x65 fail, while
  // 0x4F (60 bytes) passes. A total length of 0 or at least 20 passes and 19 does not, and 19
  // captured bytes cannot hold a header.
  struct Case {
    std::uint8_t b0;
    std::uint16_t total;
    std::int32_t captured;
    bool plausible;
  } cases[] = {
      {0x45, 60, 60, true}, {0x45, 0, 60, true},  {0x45, 20, 60, true}, {0x45, 19, 60, false},
      {0x44, 60, 60, false}, {0x65, 60, 60, false}, {0x4F, 60, 60, true}, {0x45, 60, 19, false},
  };
  for (const auto &c : cases) {
    tFrameBuilder f;
    f.ipv4(kSrc, kDst, 17, 40);
    f.put8(0, c.b0);
    f.put16(2, c.total);
    f.zeros(40);
    tIPv4Parser p(f.data(), 0, c.captured, f.len(), false, 1);
    EXPECT_EQ(p.checkIsPlausible(), c.plausible) << std::hex << int(c.b0) << " " << std::dec << c.total;
  }
  tFrameBuilder f;
  f.ipv4(kSrc, kDst, 17, 0);
  tIPv4Parser p(f.data(), 0, 19, 19, false, 1);
  EXPECT_EQ(p.parse(), prFailUndersize);
  // Nothing is decoded from an undersize capture, so the version stays 0.
  EXPECT_EQ(p.Version(), 0);
}

TEST(IPv4Parser, OptionWalk) {
  // A loose (0x83) or strict (0x89) source route with addresses moves its last address into
  // Destination and the header destination into CurrentRoute; one without addresses changes
  // neither. Unknown type 0x1D is skipped without a record. A length below 2, or number 0 with the
  // copy bit, stops the walk before the router alert that follows. An option whose length runs
  // past the area is still recorded.
  struct Case {
    const char *name;
    tFrameBuilder::Bytes options;
    std::size_t recorded;
    std::uint32_t destination;
    std::uint32_t currentRoute;
  } cases[] = {
      {"no-ops and end of list", {0x01, 0x01, 0x01, 0x00}, 0, kDst, 0},
      {"record route, two addresses", {0x07, 11, 4, 10, 0, 0, 1, 10, 0, 0, 2, 0x00}, 1, kDst, 0},
      {"loose source route", {0x83, 11, 4, 10, 0, 0, 1, 10, 0, 0, 2, 0x00}, 1, 0x0A000002, kDst},
      {"strict source route", {0x89, 7, 4, 10, 0, 0, 9, 0x00}, 1, 0x0A000009, kDst},
      {"source route without addresses", {0x83, 3, 4, 0x00}, 1, kDst, 0},
      {"router alert", {0x94, 0x04, 0x12, 0x34}, 1, kDst, 0},
      {"unknown option skipped", {0x1D, 4, 0, 0, 0x94, 4, 0, 0}, 1, kDst, 0},
      {"length below 2 ends the walk", {0x07, 1, 0x94, 4, 0, 0, 0, 0}, 0, kDst, 0},
      {"option number 0 ends the walk", {0x80, 4, 0, 0, 0x94, 4, 0, 0}, 0, kDst, 0},
      {"length past the option area", {0x07, 40, 4, 10, 0, 0, 1, 10, 0, 0, 2, 0}, 1, kDst, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto f = EthIPv4(0x4000, 0, c.options);
    tIPv4Parser p(f.data(), 14, f.len(), f.len(), false, 1);
    ASSERT_EQ(p.parse(), prSuccess);
    EXPECT_TRUE(p.HasOptions());
    // Layer size and the anchor follow IHL, which includes the options, and the checksum still
    // matches over the option words.
    EXPECT_EQ(p.LayerSize(), p.IHL());
    EXPECT_EQ(p.NextAnchor().Offset, 14 + p.IHL());
    EXPECT_EQ(p.OptionList().size(), c.recorded);
    EXPECT_EQ(p.Destination().ValueAsLong, c.destination);
    EXPECT_EQ(p.CurrentRoute().ValueAsLong, c.currentRoute);
    EXPECT_EQ(IPv4HeaderChecksum(p.HeaderAsWordBuffer(), p.IHL()), p.Checksum());
  }
}

TEST(IPv4Parser, OptionRecords) {
  // Record route with two addresses, then a timestamp option with two address/time pairs.
  auto f = EthIPv4(0x4000, 0,
                   {0x07, 11, 8, 10, 0, 0, 1, 10, 0, 0, 2, 0x01, 0x44, 20, 21, 0x13, 10, 0, 0, 1, 0, 0, 0, 5, 10, 0, 0,
                    2, 0, 0, 1, 0});
  tIPv4Parser p(f.data(), 14, f.len(), f.len(), false, 1);
  ASSERT_EQ(p.parse(), prSuccess);
  ASSERT_EQ(p.OptionList().size(), 2u);
  const tIPv4Option &rr = p.OptionList()[0];
  // Type 0x07 has copy bit 0, class bits 00 and number 7. Both addresses inside the option length
  // are recorded, whatever the pointer says.
  EXPECT_EQ(rr.OptionNumber, 7);
  EXPECT_FALSE(rr.CopyOnFragment);
  EXPECT_EQ(rr.OptionClass, ocControl);
  EXPECT_EQ(rr.OptionLength, 11);
  EXPECT_EQ(rr.OptionPointer, 8);
  ASSERT_EQ(rr.RouteRecords.size(), 2u);
  EXPECT_EQ(rr.RouteRecords[0].ValueAsLong, 0x0A000001u);
  EXPECT_EQ(rr.RouteRecords[1].ValueAsLong, 0x0A000002u);
  EXPECT_EQ(rr.RouteRecords[1].MaskBitCount, 32);
  EXPECT_EQ(rr.getOptionType(), 0x07);
  const tIPv4Option &ts = p.OptionList()[1];
  // 0x44 splits into class bits 10 and number 4.
  EXPECT_EQ(ts.OptionNumber, 4);
  EXPECT_EQ(ts.OptionClass, ocDebugging);
  EXPECT_EQ(ts.getOptionType(), 0x44);
  EXPECT_EQ(ts.OptionPointer, 21);
  EXPECT_EQ(ts.OptionOverflow, 1);
  EXPECT_EQ(ts.OptionFlag, 3);
  ASSERT_EQ(ts.TimestampRecords.size(), 2u);
  EXPECT_EQ(ts.TimestampRecords[0].address.ValueAsLong, 0x0A000001u);
  EXPECT_EQ(ts.TimestampRecords[0].timestamp, 5u);
  EXPECT_EQ(ts.TimestampRecords[1].timestamp, 256u);

  // Router alert: the value in stored order; the type byte splits into its three fields.
  auto g = EthIPv4(0x4000, 0, {0x94, 0x04, 0x12, 0x34});
  tIPv4Parser q(g.data(), 14, g.len(), g.len(), false, 1);
  ASSERT_EQ(q.parse(), prSuccess);
  ASSERT_EQ(q.OptionList().size(), 1u);
  const tIPv4Option &ra = q.OptionList()[0];
  // 0x94 has the copy bit set and number 0x14 = 20. Value bytes 0x12 0x34 give OptionWord 0x3412,
  // and OptionPointer holds the first value byte.
  EXPECT_TRUE(ra.CopyOnFragment);
  EXPECT_EQ(ra.OptionNumber, 20);
  EXPECT_EQ(ra.OptionWord, 0x3412);
  EXPECT_EQ(ra.OptionPointer, 0x12);
  tIPv4Option o;
  // 0xFF puts 11 in the class bits, and getOptionType rebuilds the whole byte.
  o.setOptionType(0xFF);
  EXPECT_EQ(o.OptionClass, ocReserved2);
  EXPECT_EQ(o.getOptionType(), 0xFF);
  tIPv4Option copy;
  copy.copyFrom(rr);
  EXPECT_EQ(copy.RouteRecords.size(), 2u);
  EXPECT_EQ(copy.OptionPointer, 8);
}

TEST(IPv4Parser, OptionsAndHeaderWordsStayInsideTheCapture) {
  // IHL 15 (60 bytes) of which only 26 bytes are captured: a record route claiming 9 addresses.
  tFrameBuilder f;
  // 20 header bytes and 39 option bytes, padded by the builder to 60, give IHL 15.
  f.ipv4(kSrc, kDst, 6, 0, 0x4000,
         {0x07, 39, 4, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7, 8, 8, 8, 8,
          9, 9, 9, 9});
  ASSERT_EQ(f.len(), 60);
  for (std::int32_t captured = 20; captured <= 60; ++captured) {
    tIPv4Parser p(f.data(), 0, captured, 60, false, 1);
    ASSERT_EQ(p.parse(), prSuccess);
    EXPECT_EQ(p.IHL(), 60);
    // Only whole captured words enter the buffer, words = captured / 2, and the word after them
    // reads 0.
    const std::size_t words = static_cast<std::size_t>(captured / 2);
    EXPECT_EQ(p.HeaderAsWordBuffer()[words - 1], f.get16((words - 1) * 2));
    if (words < 30) {
      EXPECT_EQ(p.HeaderAsWordBuffer()[words], 0);
    }
    // Addresses only as far as they were captured.
    const std::size_t want = captured >= 23 ? static_cast<std::size_t>((captured - 23) / 4) : 0;
    ASSERT_EQ(p.OptionList().size(), captured >= 22 ? 1u : 0u) << captured;
    if (!p.OptionList().empty()) {
      EXPECT_EQ(p.OptionList()[0].RouteRecords.size(), want) << captured;
    }
  }
}

TEST(IPv4Parser, HeaderWordsFromOffset) {
  tFrameBuilder f;
  f.zeros(2).ipv4(kSrc, kDst, 6, 0);
  // Reads 20 bytes from offset 2 as words, high byte first, limited by the last argument.
  const auto w = tIPv4Parser::getHeaderWordsFromOffset(f.data(), 2, 20, f.len());
  EXPECT_EQ(w[0], 0x4500);
  EXPECT_EQ(w[9], kDst & 0xFFFF);
  // A limit of 7 leaves bytes 2-6: two whole words, with total length 20 in word 1, while the odd
  // fifth byte is dropped.
  const auto cut = tIPv4Parser::getHeaderWordsFromOffset(f.data(), 2, 20, 7); // 5 bytes: 2 words
  EXPECT_EQ(cut[1], 20);
  EXPECT_EQ(cut[2], 0);
  // An offset past the limit yields zeros.
  EXPECT_EQ(tIPv4Parser::getHeaderWordsFromOffset(f.data(), 30, 20, f.len())[0], 0);
}
