/*
 * Tests the DHCPv4 parser on messages built from a 240-byte fixed part plus given options. tParsed
 * passes a section length, the whole message by default, checks plausibility and parses, so each
 * test reads results through one object. The tests cover the fixed fields, decoding of each option
 * kind, seconds in either byte order, option overload, both SIP server encodings, and how the
 * option walk stops at the section end with a diagnostic while keeping the options read so far.
 */
#include "parser/class_parser_dhcpv4.h"

#include <gtest/gtest.h>

#include <string>

#include "parser/definition_parser_ids.h"
#include "tests/parser/frame_stack_builder.h"

using fb::tBytes;

namespace {

// A DHCP request from 00:11:22:33:44:55 with the given seconds bytes, server name and options.
tBytes Message(const tBytes &Options, std::uint8_t Secs0 = 0, std::uint8_t Secs1 = 5) {
  // 240 zero bytes cover the fixed part up to and including the magic cookie; unset fields stay
  // zero and end the name strings.
  tBytes b(240, 0);
  // Op 1 is checked as docBootRequest; bytes 2 and 3 give an address length of 6 and 2 hops.
  b[0] = 1;
  b[1] = 1;
  b[2] = 6;
  b[3] = 2;
  b[4] = 0xDE, b[5] = 0xAD, b[6] = 0xBE, b[7] = 0xEF;
  b[8] = Secs0, b[9] = Secs1;
  // The top bit of the flags field is expected to read as dfBroadcast.
  b[10] = 0x80;
  b[16] = 192, b[17] = 168, b[18] = 1, b[19] = 50; // your address
  const std::uint8_t mac[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  // The client hardware address starts at offset 28, the server name at 44 and the boot file name
  // at 108.
  std::copy(std::begin(mac), std::end(mac), b.begin() + 28);
  const std::string sname = "bootserver";
  std::copy(sname.begin(), sname.end(), b.begin() + 44);
  const std::string file = "pxelinux.0";
  std::copy(file.begin(), file.end(), b.begin() + 108);
  b[236] = 0x63, b[237] = 0x82, b[238] = 0x53, b[239] = 0x63;
  b.insert(b.end(), Options.begin(), Options.end());
  return b;
}

struct tParsed {
  tBytes bytes;
  std::unique_ptr<tDHCPv4Parser> p;
  tParseResult result;
  // A negative Section means the section is the whole message.
  tParsed(tBytes B, std::int32_t Section = -1) : bytes(std::move(B)) {
    const std::int32_t n = static_cast<std::int32_t>(bytes.size());
    // Arguments: buffer, offset 0, captured and wire length both n, section length, frame index 1.
    p = std::make_unique<tDHCPv4Parser>(bytes.data(), 0, n, n, Section < 0 ? n : Section, 1);
    EXPECT_TRUE(p->checkIsPlausible());
    result = p->parse();
  }
  tDHCPv4Parser *operator->() { return p.get(); }
};

} // namespace

TEST(DHCPv4Parser, FixedPartAndOptions) {
  const tBytes options = {
      53, 1, 3,                                   // request
      61, 7, 1, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, // client id
      50, 4, 192, 168, 1, 50,                     // requested address
      54, 4, 192, 168, 1, 1,                      // server id
      12, 5, 'h', 'o', 's', 't', '1',             // host name
      15, 8, 'l', 'a', 'n', '.', 'h', 'o', 'm', 'e', // domain
      55, 4, 1, 3, 6, 15,                         // parameter request list
      51, 4, 0, 0, 0x0E, 0x10,                    // lease 3600
      1, 4, 255, 255, 255, 0,                     // subnet mask
      3, 4, 192, 168, 1, 1,                       // router
      6, 8, 8, 8, 8, 8, 1, 1, 1, 1,               // name servers
      57, 2, 0x05, 0xDC,                          // max size 1500
      81, 7, 0x01, 0, 0, 'p', 'c', '.', 'x',      // client FQDN as text
      0, 0,                                       // pads
      255,
      0, 0, 0};                                   // padding after the end option
  tParsed d(Message(options));
  ASSERT_EQ(d.result, prSuccess);
  EXPECT_EQ(d->OSILayer(), 5);
  EXPECT_EQ(d->MessageOpCode(), docBootRequest);
  EXPECT_EQ(d->HardwareAddressLength(), 6);
  EXPECT_EQ(d->Hops(), 2);
  EXPECT_EQ(d->TransactionID(), 0xDEADBEEFu);
  EXPECT_EQ(d->Seconds(), 5);
  EXPECT_EQ(d->Flags(), dfBroadcast);
  EXPECT_EQ(d->YourClientIPAddress().ValueAsLong, 0xC0A80132u);
  EXPECT_EQ(d->ClientHWAddress().asString(), "00:11:22:33:44:55");
  EXPECT_EQ(d->ServerHostName(), "bootserver");
  EXPECT_EQ(d->BootFileName(), "pxelinux.0");
  EXPECT_EQ(d->MagicCookie(), 0x63825363u);
  EXPECT_EQ(d->DHCPMessageType(), dmtRequest);
  EXPECT_EQ(d->DHCPClientIdentifier().asString(), "00:11:22:33:44:55");
  EXPECT_EQ(d->DHCPRequestedIPAddress().ValueAsLong, 0xC0A80132u);
  EXPECT_EQ(d->DHCPServerIdentifier().ValueAsLong, 0xC0A80101u);
  EXPECT_EQ(d->DHCPHostName().FullFQDN, "host1");
  EXPECT_EQ(d->DHCPDomainName().FullFQDN, "lan.home");
  EXPECT_EQ(d->DHCPLeaseTime(), 3600u);
  EXPECT_EQ(d->DHCPSubnetMask().ValueAsLong, 0xFFFFFF00u);
  EXPECT_EQ(d->DHCPRouter().ValueAsLong, 0xC0A80101u);
  EXPECT_EQ(d->DHCPNameServers()[1].ValueAsLong, 0x01010101u);
  EXPECT_EQ(d->DHCPMaxMessageSize(), 1500);
  // 13 known options plus two pads and the end option.
  const auto &o = d->OptionList();
  // 13 options plus two pads and the end option make 16; the three zeros after the end option are
  // counted as padding, not options.
  ASSERT_EQ(o.size(), 16u);
  EXPECT_EQ(o[6].ParamReqList, (std::vector<std::uint8_t>{1, 3, 6, 15}));
  // Eight address bytes in the name server option give two addresses.
  EXPECT_EQ(o[10].addresscount, 2);
  // The first three bytes of the FQDN option stay in Value and the rest is read as the name.
  EXPECT_EQ(o[12].Value, (std::vector<std::uint8_t>{1, 0, 0}));
  EXPECT_EQ(o[12].FQDNList[0].FullFQDN, "pc.x");
  EXPECT_EQ(o.back().Code, 255);
  EXPECT_EQ(d->PaddingSize(), 3);
  // The layer covers the whole message, including the padding after the end option.
  EXPECT_EQ(d->LayerSize(), static_cast<std::int32_t>(d.bytes.size()));
  EXPECT_EQ(d->NextAnchor(), (tProtocolAnchor{ptNoNextHeader, static_cast<std::int32_t>(d.bytes.size())}));
  EXPECT_EQ(d->getDiagnosticMsgCount(), 0);
}

TEST(DHCPv4Parser, SecondsInEitherByteOrderAndOverload) {
  EXPECT_EQ(tParsed(Message({255}, 0x00, 0x05))->Seconds(), 5);
  // The seconds bytes 0x05, 0x00 also give 5, the same as 0x00, 0x05.
  EXPECT_EQ(tParsed(Message({255}, 0x05, 0x00))->Seconds(), 5);
  // Option 52 with value 3 gives dooBoth, and the server and file names come back empty even
  // though the fixed fields hold text.
  tParsed d(Message({52, 1, 3, 255}));
  EXPECT_EQ(d->DHCPOptionOverload(), dooBoth);
  EXPECT_TRUE(d->ServerHostName().empty());
  EXPECT_TRUE(d->BootFileName().empty());
  // SIP servers as names in the DNS form, and as addresses.
  tParsed s(Message({120, 11, 0, 3, 's', 'i', 'p', 0, 1, 'x', 0, 0, 0, 255}));
  ASSERT_EQ(s->OptionList().size(), 2u);
  EXPECT_EQ(s->OptionList()[0].SIPSrvEncoding, dssFQDNList);
  EXPECT_EQ(s->OptionList()[0].FQDNCount, 2);
  EXPECT_EQ(s->OptionList()[0].FQDNList[1].FullFQDN, "x");
  // A first byte of 1 marks addresses: the 8 bytes after it give two.
  tParsed a(Message({120, 9, 1, 10, 0, 0, 1, 10, 0, 0, 2, 255}));
  EXPECT_EQ(a->OptionList()[0].SIPSrvEncoding, dssIPList);
  EXPECT_EQ(a->OptionList()[0].addresscount, 2);
}

TEST(DHCPv4Parser, OptionsEndWithTheSection) {
  // Fewer than 240 bytes in the section.
  EXPECT_EQ(tParsed(Message({}), 239).result, prFailUndersize);
  // No end option: the walk runs out of data (201). An option whose data runs past the section
  // (202), and one whose length byte is missing (201).
  struct tCase {
    tBytes options;
    std::int32_t message;
    std::size_t kept;
  } cases[] = {
      {{53, 1, 1}, MSG_PARSER_OUT_OF_DATA, 1},
      {{53, 1, 1, 12, 20, 'a', 'b'}, MSG_PARSER_OUT_OF_DATA_FOR_LENGTH, 1},
      {{53, 1, 1, 12}, MSG_PARSER_OUT_OF_DATA, 1},
  };
  for (const tCase &c : cases) {
    tParsed d(Message(c.options));
    ASSERT_EQ(d.result, prSuccess);
    EXPECT_EQ(d->OptionList().size(), c.kept);
    ASSERT_EQ(d->getDiagnosticMsgCount(), 1);
    EXPECT_EQ(d->getDiagnosticMsg(1).id, c.message);
    // However the walk ends, the next anchor never points past the message.
    EXPECT_LE(d->NextAnchor().Offset, static_cast<std::int32_t>(d.bytes.size()));
  }
  // Short fixed-width options are not read past their own length.
  tParsed s(Message({51, 2, 0xFF, 0xFF, 61, 3, 1, 2, 3, 255}));
  EXPECT_EQ(s->DHCPLeaseTime(), 0u);
  EXPECT_EQ(s->DHCPClientIdentifier().asString(), "00:00:00:00:00:00");
  // A section shorter than the capture: the bytes after it are not options.
  tBytes m = Message({53, 1, 5, 255});
  m.insert(m.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  // The section ends 4 bytes before the capture, so those bytes are not read as options and the
  // anchor sits at the section end.
  tParsed t(m, static_cast<std::int32_t>(m.size()) - 4);
  EXPECT_EQ(t->DHCPMessageType(), dmtAcknowledge);
  EXPECT_EQ(t->NextAnchor().Offset, static_cast<std::int32_t>(m.size()) - 4);
}
