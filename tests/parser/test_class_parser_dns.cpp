#include "parser/class_parser_dns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parser/definition_parser_ids.h"
#include "tests/parser/frame_stack_builder.h"

using fb::tBytes;

namespace {

// A DNS message built record by record (names as plain labels or a pointer to offset 12).
struct tDNSMessage {
  tBytes b;
  explicit tDNSMessage(std::uint16_t Flags, std::uint16_t QD, std::uint16_t AN, std::uint16_t NS = 0,
                       std::uint16_t AR = 0) {
    fb::add16(b, 0xBEEF);
    fb::add16(b, Flags);
    fb::add16(b, QD);
    fb::add16(b, AN);
    fb::add16(b, NS);
    fb::add16(b, AR);
  }
  tDNSMessage &Name(const std::vector<std::string> &Labels) {
    for (const std::string &l : Labels) {
      b.push_back(static_cast<std::uint8_t>(l.size()));
      b.insert(b.end(), l.begin(), l.end());
    }
    b.push_back(0);
    return *this;
  }
  tDNSMessage &Pointer(std::uint16_t To = 12) {
    fb::add16(b, static_cast<std::uint16_t>(0xC000 | To));
    return *this;
  }
  tDNSMessage &Query(std::uint16_t Type) {
    Name({"www", "example", "com"});
    fb::add16(b, Type);
    fb::add16(b, 1);
    return *this;
  }
  // A record whose owner is the query name, with Data and a data length field of Length (the
  // data's size when -1).
  tDNSMessage &Answer(std::uint16_t Type, const tBytes &Data, int Length = -1) {
    Pointer();
    fb::add16(b, Type);
    fb::add16(b, 1);
    fb::add32(b, 3600);
    fb::add16(b, static_cast<std::uint16_t>(Length < 0 ? Data.size() : static_cast<std::size_t>(Length)));
    b.insert(b.end(), Data.begin(), Data.end());
    return *this;
  }
};

struct tParsed {
  tBytes bytes;
  std::unique_ptr<tDNSParser> p;
  tParseResult result;
  // Captured: bytes captured (all by default); Section: the UDP payload length (all by default).
  tParsed(tBytes B, std::int32_t Captured = -1, std::int32_t Section = -1, bool Skip = false) : bytes(std::move(B)) {
    const std::int32_t n = static_cast<std::int32_t>(bytes.size());
    p = std::make_unique<tDNSParser>(bytes.data(), 0, Captured < 0 ? n : Captured, n, Section < 0 ? n : Section, 1);
    p->setSkipWarningAboutUnknownRecTypes(Skip);
    result = p->parse();
  }
  tDNSParser *operator->() { return p.get(); }
  std::vector<std::int32_t> messages() const {
    std::vector<std::int32_t> v;
    for (const tDiagnosticMsg &m : p->DiagnosticMessages()) v.push_back(m.id);
    return v;
  }
};

tBytes Name(const std::vector<std::string> &Labels) {
  tBytes b;
  for (const std::string &l : Labels) {
    b.push_back(static_cast<std::uint8_t>(l.size()));
    b.insert(b.end(), l.begin(), l.end());
  }
  b.push_back(0);
  return b;
}

} // namespace

TEST(DNSParser, ResponseRecordsOfEachType) {
  tDNSMessage m(0x8180, 1, 8);
  m.Query(1);
  m.Answer(5, {0xC0, 0x10});                                  // CNAME example.com
  m.Answer(1, {93, 184, 216, 34});                            // A
  m.Answer(28, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}); // AAAA
  m.Answer(15, {0, 10, 0xC0, 0x10});                          // MX 10 example.com
  m.Answer(16, {2, 'h', 'i', 3, 'a', 0, 'b'});                // TXT "hi", "a" (ends at the zero)
  tBytes srv = {0, 1, 0, 2, 0x13, 0xC4};
  const tBytes target = Name({"sip", "example", "com"});
  srv.insert(srv.end(), target.begin(), target.end());
  m.Answer(33, srv);                                          // SRV 1 2 5060 sip.example.com
  tBytes soa = Name({"ns"});
  const tBytes mbox = Name({"hostmaster"});
  soa.insert(soa.end(), mbox.begin(), mbox.end());
  for (std::uint32_t v : {2024u, 7200u, 900u, 1209600u, 300u}) fb::add32(soa, v);
  m.Answer(6, soa);
  m.Answer(12, {0xC0, 0x0C});                                 // PTR to the query name
  tParsed d(m.b);
  ASSERT_EQ(d.result, prSuccess);
  EXPECT_EQ(d->OSILayer(), 5);
  EXPECT_EQ(d->TransactionID(), 0xBEEF);
  EXPECT_TRUE(d->isResponse());
  EXPECT_TRUE(d->RecursionDesired());
  EXPECT_TRUE(d->RecursionAvailable());
  EXPECT_EQ(d->ReplyCode(), dnsrcNoError);
  EXPECT_EQ(d->NextAnchor(), (tProtocolAnchor{ptNoNextHeader, static_cast<std::int32_t>(m.b.size())}));
  ASSERT_EQ(d->QueryRecordSet().size(), 1u);
  EXPECT_EQ(d->QueryRecordSet()[0].Name.FullFQDN, "www.example.com");
  EXPECT_EQ(d->QueryRecordSet()[0].RecordType, dnsrtA);
  EXPECT_EQ(d->QueryRecordSet()[0].RecordClass, dnsrcInternet);
  const auto &a = d->AnswerRecordSet();
  ASSERT_EQ(a.size(), 8u);
  EXPECT_EQ(a[0].Answer.asString(), "example.com");
  EXPECT_EQ(a[1].Answer.asString(), "93.184.216.34");
  EXPECT_EQ(a[1].TTL, 3600u);
  EXPECT_EQ(a[2].RecordType, dnsrtAAAA);
  EXPECT_EQ(a[2].Answer.AnswerType, nraIPAddress);
  EXPECT_EQ(a[3].Preference, 10);
  EXPECT_EQ(a[3].Answer.asString(), "example.com");
  EXPECT_EQ(a[4].Txt, (std::vector<std::string>{"hi", "a"}));
  EXPECT_EQ(a[5].ServicePriority, 1);
  EXPECT_EQ(a[5].ServiceWeight, 2);
  EXPECT_EQ(a[5].ServicePort, 5060);
  EXPECT_EQ(a[5].ServiceTarget.FullFQDN, "sip.example.com");
  EXPECT_EQ(a[6].NameServer.FullFQDN, "ns");
  EXPECT_EQ(a[6].Mailbox.FullFQDN, "hostmaster");
  EXPECT_EQ(a[6].SerialNumber, 2024u);
  EXPECT_EQ(a[6].ExpirationLimit, 1209600u);
  EXPECT_EQ(a[6].MinimumTTL, 300u);
  EXPECT_EQ(a[7].Answer.asString(), "www.example.com");
  EXPECT_TRUE(d.messages().empty());
}

TEST(DNSParser, RecordDataOccupiesItsLength) {
  // An A record with 6 data bytes: a warning, the address from the first 4, and the next record
  // read after all 6.
  tDNSMessage m(0x8180, 1, 2);
  m.Query(1).Answer(1, {10, 0, 0, 1, 0xEE, 0xEE}).Answer(1, {10, 0, 0, 2});
  tParsed d(m.b);
  ASSERT_EQ(d.result, prSuccess);
  ASSERT_EQ(d->AnswerRecordSet().size(), 2u);
  EXPECT_EQ(d->AnswerRecordSet()[0].Answer.asString(), "10.0.0.1");
  EXPECT_EQ(d->AnswerRecordSet()[0].Length, 6);
  EXPECT_EQ(d->AnswerRecordSet()[1].Answer.asString(), "10.0.0.2");
  EXPECT_EQ(d.messages(), (std::vector<std::int32_t>{MSG_DNS_BROKEN_IPV4_RECORD}));

  // Unknown types are stepped over by their length, with a warning unless it is turned off.
  tDNSMessage u(0x8180, 1, 2);
  u.Query(1).Answer(24, {1, 2, 3, 4, 5}).Answer(1, {10, 0, 0, 3});
  for (bool skip : {false, true}) {
    tParsed e(u.b, -1, -1, skip);
    ASSERT_EQ(e.result, prSuccess);
    ASSERT_EQ(e->AnswerRecordSet().size(), 2u);
    EXPECT_EQ(e->AnswerRecordSet()[1].Answer.asString(), "10.0.0.3");
    if (skip) {
      EXPECT_TRUE(e.messages().empty());
    } else {
      ASSERT_EQ(e.messages(), (std::vector<std::int32_t>{MSG_DNS_RECORD_TYPE_SKIPPED}));
      EXPECT_EQ(e->DiagnosticMessages()[0].param1, "SIC");
    }
  }
}

TEST(DNSParser, LengthsAreUnsignedAndDecodingStopsAtTheSectionEnd) {
  // Data lengths of 32768 and more are lengths, not negative steps: the record runs past the
  // message, which is reported, and the next record is not looked for before the message end.
  for (int len : {0x8000, 0xFFFF, 40}) {
    SCOPED_TRACE(len);
    tDNSMessage m(0x8180, 1, 3);
    m.Query(1).Answer(16, {3, 'a', 'b', 'c', 0, 0}, len);
    tParsed d(m.b);
    EXPECT_EQ(d.result, prFailUndersize);
    ASSERT_EQ(d->AnswerRecordSet().size(), 1u);
    EXPECT_EQ(d->AnswerRecordSet()[0].Length, len);
    EXPECT_EQ(d->AnswerRecordSet()[0].Txt.front(), "abc");
    EXPECT_EQ(d.messages(), (std::vector<std::int32_t>{MSG_DNS_ANSWER_PARSE_ERROR, MSG_DNS_PARSE_ERROR}));
    EXPECT_EQ(d->DiagnosticMessages()[1].param1, "Answer Records");
    EXPECT_EQ(d->NextAnchor().Offset, static_cast<std::int32_t>(m.b.size()));
  }
  // Answers cut by the end of the captured bytes, and by a section shorter than the capture:
  // every answer that lies inside is decoded, nothing outside is read.
  tDNSMessage m(0x8180, 1, 3);
  m.Query(1).Answer(1, {10, 0, 0, 1}).Answer(1, {10, 0, 0, 2}).Answer(1, {10, 0, 0, 3});
  const std::int32_t full = static_cast<std::int32_t>(m.b.size());
  const std::int32_t answerSize = 16;
  for (std::int32_t cut = full - 3 * answerSize; cut <= full; ++cut) {
    SCOPED_TRACE(cut);
    for (bool bySection : {false, true}) {
      tParsed d(m.b, bySection ? full : cut, bySection ? cut : full);
      const std::size_t whole = static_cast<std::size_t>((cut - (full - 3 * answerSize)) / answerSize);
      EXPECT_GE(d->AnswerRecordSet().size(), whole);
      EXPECT_LE(d->AnswerRecordSet().size(), whole + 1); // one whose data is cut, with a message
      // A cut message says so: by its result or by a message.
      if (cut < full) {
        EXPECT_TRUE(d.result != prSuccess || d->getDiagnosticMsgCount() > 0);
      } else {
        EXPECT_EQ(d.result, prSuccess);
        EXPECT_EQ(d->getDiagnosticMsgCount(), 0);
      }
      for (std::size_t i = 0; i < d->AnswerRecordSet().size(); ++i) {
        const auto &r = d->AnswerRecordSet()[i];
        if (i < whole) {
          EXPECT_EQ(r.Answer.asString(), "10.0.0." + std::to_string(i + 1));
        } else {
          EXPECT_EQ(r.Answer.AnswerType, nraUnknown); // its address was not all there
        }
      }
      EXPECT_EQ(d->NextAnchor().Offset, cut);
    }
  }
}

TEST(DNSParser, MalformedMessagesEndCleanly) {
  // Header only; shorter than a header.
  tDNSMessage h(0x0100, 1, 0);
  EXPECT_EQ(tParsed(h.b).result, prFailTruncated);
  EXPECT_EQ(tParsed(h.b, 11).result, prFailUndersize);
  // A query name that points to itself: a failed query ends decoding.
  {
    tDNSMessage m(0x0100, 2, 0);
    m.Pointer(12);
    fb::add16(m.b, 1);
    fb::add16(m.b, 1);
    tParsed d(m.b);
    EXPECT_EQ(d.result, prFailUndersize);
    EXPECT_TRUE(d->QueryRecordSet().empty());
    EXPECT_EQ(d.messages().back(), MSG_DNS_PARSE_ERROR);
  }
  // Every count at its maximum over a few bytes: the records end with the message.
  {
    tDNSMessage m(0x8180, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF);
    m.Query(1);
    tParsed d(m.b);
    EXPECT_EQ(d.result, prFailUndersize);
    EXPECT_EQ(d->QueryRecordSet().size(), 1u);
    EXPECT_EQ(d->QueryCount(), 0xFFFF);
  }
  // Authority records whose names fail without moving on: the section ends instead of trying
  // the same bytes for every count.
  {
    tDNSMessage m(0x8180, 1, 0, 0xFFFF, 0);
    m.Query(1);
    m.b.insert(m.b.end(), {0xC0, 0xFF, 0, 0}); // pointer past the message
    tParsed d(m.b);
    EXPECT_TRUE(d->NSRecordSet().empty());
    EXPECT_LT(d->getDiagnosticMsgCount(), 5);
  }
  // A TXT string longer than its record.
  {
    tDNSMessage m(0x8180, 1, 1);
    m.Query(16).Answer(16, {9, 'a', 'b'});
    tParsed d(m.b);
    ASSERT_EQ(d->AnswerRecordSet().size(), 1u);
    EXPECT_EQ(d->AnswerRecordSet()[0].Txt, (std::vector<std::string>{"ab"}));
    EXPECT_EQ(d.messages(), (std::vector<std::int32_t>{MSG_DNS_TXT_RECORD_LENGTH_INVALID}));
  }
}

TEST(DNSParser, PlausibilityAndUpdates) {
  tDNSMessage q(0x0100, 1, 0);
  q.Query(1);
  {
    tDNSParser p(q.b.data(), 0, static_cast<std::int32_t>(q.b.size()), 0, static_cast<std::int32_t>(q.b.size()), 1);
    EXPECT_TRUE(p.checkIsPlausible());
    p.setParentAnchor({ptTCP, 0});
    EXPECT_FALSE(p.checkIsPlausible());
  }
  tBytes bad = q.b;
  bad[2] = 0x38; // opcode 7
  tDNSParser p(bad.data(), 0, static_cast<std::int32_t>(bad.size()), 0, static_cast<std::int32_t>(bad.size()), 1);
  EXPECT_FALSE(p.checkIsPlausible());

  // An update: a zone record shaped like a query, then prerequisite and update records.
  tDNSMessage u(0x2800, 1, 1, 1, 0);
  u.Query(6).Answer(1, {10, 0, 0, 9}).Answer(1, {10, 0, 0, 10});
  tParsed d(u.b);
  ASSERT_EQ(d.result, prSuccess);
  EXPECT_EQ(d->OpCode(), dnsocUpdate);
  EXPECT_EQ(d->QueryCount(), 0);
  EXPECT_EQ(d->ZoneRecordSet().size(), 1u);
  EXPECT_EQ(d->PrerequisitesRecordSet().size(), 1u);
  EXPECT_EQ(d->UpdateRecordSet().size(), 1u);
  EXPECT_EQ(d->UpdateRecordSet()[0].Answer.asString(), "10.0.0.10");
}
