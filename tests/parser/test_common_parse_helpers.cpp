#include "parser/common_parse_helpers.h"

#include <gtest/gtest.h>

#include <vector>

TEST(CommonParseHelpers, BytesAsTextStopsAtZeroOrCount) {
  const std::uint8_t ssid[] = {'h', 'o', 'm', 'e', 0, 'x', 'y'};
  EXPECT_EQ(BytesAsText(ssid, 7), "home");
  EXPECT_EQ(BytesAsText(ssid, 2), "ho");
  EXPECT_EQ(BytesAsText(ssid, 0), "");
  EXPECT_EQ(BytesAsText(ssid + 4, 3), "");
  // Bytes above 127 are kept as they are.
  const std::uint8_t high[] = {0xE9, 0x41};
  EXPECT_EQ(BytesAsText(high, 2), std::string("\xE9" "A"));
  EXPECT_EQ(ByteAt(high), 0xE9);

  t802dot1qData d{5, true, 100};
  d.initialize();
  EXPECT_EQ(d.priority, 0);
  EXPECT_FALSE(d.cfi);
  EXPECT_EQ(d.vlanid, 0);
}

namespace {

// A DNS-like message: 12 header bytes, then whatever the test appends. Names are decoded with
// the message starting at offset 4 of the buffer, so pointer arithmetic relative to the message
// start is exercised.
struct tMessage {
  static constexpr std::int32_t kBase = 4;
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kBase + 12, 0xEE);
  std::int32_t at() const { return static_cast<std::int32_t>(bytes.size()); }
  tMessage &add(std::initializer_list<int> b) {
    for (int v : b) bytes.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  std::int32_t length() const { return static_cast<std::int32_t>(bytes.size()) - kBase; }
  tFQDNResult decode(std::int32_t offset) const {
    return DecodeFQDN(bytes.data(), length(), kBase, offset, 0);
  }
};

} // namespace

TEST(DecodeFQDN, LabelsPointersAndRoot) {
  tMessage m;
  const std::int32_t name = m.at(); // message offset 12
  m.add({1, 'a', 2, 'b', 'c', 3, 'd', 'e', 'f', 0});
  const std::int32_t ptr = m.at();
  m.add({0xC0, 12});
  const std::int32_t mixed = m.at();
  m.add({3, 'w', 'w', 'w', 0xC0, 12});
  const std::int32_t root = m.at();
  m.add({0});
  const std::int32_t withZero = m.at();
  m.add({3, 'x', 0, 'y', 0});
  m.add({0xAA, 0xAA}); // padding so that the pointers above do not end the message

  struct tCase {
    const char *what;
    std::int32_t offset;
    const char *name;
    std::int32_t increment;
    std::int32_t elements;
  };
  const tCase cases[] = {
      {"labels", name, "a.bc.def", 10, 3},
      {"pointer only", ptr, "a.bc.def", 2, 3},
      {"label then pointer", mixed, "www.a.bc.def", 6, 4},
      {"root", root, "", 1, 0},
      {"zero byte inside a label ends its text", withZero, "x", 5, 1},
  };
  for (const auto &c : cases) {
    const tFQDNResult r = m.decode(c.offset);
    EXPECT_EQ(r.ParseResult, prSuccess) << c.what;
    EXPECT_EQ(r.Name.FullFQDN, c.name) << c.what;
    EXPECT_EQ(r.Name.ElementCount, c.elements) << c.what;
    EXPECT_EQ(r.OffsetIncrement, c.increment) << c.what;
    EXPECT_EQ(r.Msg.id, 0) << c.what;
  }
  EXPECT_EQ(m.decode(name).Name.FullFQDNBackwards, "def.bc.a");
}

TEST(DecodeFQDN, PointerLoopStopsAfterSixLevels) {
  tMessage m;
  m.add({0xC0, 12, 0xAA}); // message offset 12 points to itself
  const tFQDNResult r = m.decode(tMessage::kBase + 12);
  EXPECT_EQ(r.ParseResult, prFailParsingLoop);
  EXPECT_EQ(r.Msg.id, MSG_DNS_POINTER_LOOP_EXCEEDED);
  EXPECT_EQ(r.Msg.severity, msMajor);
  EXPECT_EQ(r.Msg.param1, "FQDNs");
  EXPECT_EQ(r.Msg.param2, "6");
  EXPECT_EQ(r.Msg.param3, "5");
  EXPECT_EQ(r.Name.FullFQDN, "");
  EXPECT_EQ(r.OffsetIncrement, 2);
}

TEST(DecodeFQDN, NamesThatLeaveTheMessageFail) {
  // A label whose last byte would lie one past the message end.
  {
    tMessage m;
    const std::int32_t at = m.at();
    m.add({2, 'a', 'b', 3, 'x', 'y'});
    const tFQDNResult r = m.decode(at);
    EXPECT_EQ(r.ParseResult, prFailOutOfBounds);
    EXPECT_EQ(r.Msg.id, MSG_PARSER_OUT_OF_DATA_FOR_LENGTH);
    EXPECT_EQ(r.Msg.severity, msWarning);
    EXPECT_EQ(r.Msg.param1, "FQDN Elements");
    EXPECT_EQ(r.Msg.param2, std::to_string(at + 3));
    EXPECT_EQ(r.Msg.param3, "3");
    EXPECT_EQ(r.Msg.param4, std::to_string(m.at() - 1));
    EXPECT_EQ(r.Name.FullFQDN, "");
  }
  // A pointer target equal to the last offset of the message: refused, earlier labels stay.
  {
    tMessage m;
    const std::int32_t at = m.at(); // message offset 12
    m.add({2, 'a', 'b', 0xC0, 17});  // the message ends at offset 17
    m.add({0});
    const tFQDNResult r = m.decode(at);
    EXPECT_EQ(r.ParseResult, prFailOutOfBounds);
    EXPECT_EQ(r.Msg.id, MSG_PARSER_OUT_OF_DATA);
    EXPECT_EQ(r.Msg.param1, "FQDN Pointers");
    EXPECT_EQ(r.Msg.param2, std::to_string(tMessage::kBase + 17));
    EXPECT_EQ(r.Name.FullFQDN, "ab");
  }
  // A pointer whose second byte is not in the message.
  {
    tMessage m;
    const std::int32_t at = m.at();
    m.add({1, 'a', 0xC0});
    const tFQDNResult r = m.decode(at);
    EXPECT_EQ(r.ParseResult, prFailOutOfBounds);
    EXPECT_EQ(r.Msg.param1, "FQDN Pointers");
    EXPECT_EQ(r.Msg.param3, "2");
    EXPECT_EQ(r.Name.FullFQDN, "");
  }
  // Labels that fill the message to its last byte without a closing zero byte.
  {
    tMessage m;
    const std::int32_t at = m.at();
    m.add({2, 'a', 'b'});
    const tFQDNResult r = m.decode(at);
    EXPECT_EQ(r.ParseResult, prFailOutOfBounds);
    EXPECT_EQ(r.Msg.param1, "FQDN Elements");
    EXPECT_EQ(r.Name.FullFQDN, "");
  }
  // A start outside the message: no message attached.
  {
    tMessage m;
    m.add({0});
    EXPECT_EQ(m.decode(tMessage::kBase - 1).ParseResult, prFailOutOfBounds);
    EXPECT_EQ(m.decode(m.at()).ParseResult, prFailOutOfBounds);
    EXPECT_EQ(m.decode(m.at()).Msg.id, 0);
  }
  // A failure of a nested name is passed on with the labels found before the pointer.
  {
    tMessage m;
    const std::int32_t bad = m.at(); // message offset 12: a label running past the end
    m.add({0xC0, 14, 9, 'z'});       // offset 12 points to offset 14, whose label is too long
    const std::int32_t at = m.at();
    m.add({1, 'q', 0xC0, 12});
    const tFQDNResult r = m.decode(at);
    EXPECT_EQ(r.ParseResult, prFailOutOfBounds);
    EXPECT_EQ(r.Msg.id, MSG_PARSER_OUT_OF_DATA_FOR_LENGTH);
    EXPECT_EQ(r.Name.FullFQDN, "q");
    EXPECT_EQ(r.OffsetIncrement, 4);
    (void)bad;
  }
}

TEST(DecodeFQDN, LongLabelsAreCutToSixtyThreeCharacters) {
  tMessage m;
  const std::int32_t at = m.at();
  m.bytes.push_back(100);
  for (int i = 0; i < 100; ++i) m.bytes.push_back('x');
  m.add({0});
  const tFQDNResult r = m.decode(at);
  EXPECT_EQ(r.ParseResult, prSuccess);
  EXPECT_EQ(r.OffsetIncrement, 102);
  ASSERT_EQ(r.Name.ElementCount, 1);
  EXPECT_EQ(r.Name.Elements[0].size(), 63u);
}

TEST(CommonParseHelpers, GuessClientSideFromPorts) {
  struct tCase {
    std::uint16_t src, dst;
    std::uint8_t expected;
  };
  const tCase cases[] = {
      {80, 51000, 2},    {51000, 80, 1},   {50000, 50001, 0}, {2000, 3000, 0}, {1024, 1025, 2},
      {1025, 1024, 1},   {80, 443, 0},     {49152, 49151, 1}, {49151, 49152, 2}, {0, 0, 0},
      {65535, 1024, 1},
  };
  for (const auto &c : cases) {
    tIPv4SocketPair p4;
    p4.Source.Port = c.src;
    p4.Destination.Port = c.dst;
    tIPv6SocketPair p6;
    p6.Source.Port = c.src;
    p6.Destination.Port = c.dst;
    t5Tuple t4, t6;
    t4.initialize(p4, l4TCP);
    t6.initialize(p6, l4UDP);
    EXPECT_EQ(GuessClientSide(t4), c.expected) << c.src << " -> " << c.dst;
    EXPECT_EQ(GuessClientSide(t6), c.expected) << c.src << " -> " << c.dst;
  }
  // An undefined tuple is undecided, whatever its pairs hold.
  t5Tuple undefined;
  undefined.IPv4SocketPair.Source.Port = 80;
  undefined.IPv4SocketPair.Destination.Port = 51000;
  EXPECT_EQ(GuessClientSide(undefined), 0);
}
