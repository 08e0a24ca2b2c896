/*
 * Tests the TCP parser over segments placed behind filler bytes in a frame, with separate limits
 * for the captured bytes and for the section length announced by the IP layer. It covers the fixed
 * header, the option walk with its numbered diagnostic messages and parse results, truncation by
 * capture or by section, and multipath options. It also checks the word buffer used for IPv4 and
 * IPv6 pseudo-header checksums, and random input that must never be read outside the captured
 * bytes.
 */
#include "parser/class_parser_tcp.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/base_checksums.h"
#include "segment_builder.h"

using namespace segtest;

namespace {

// A TCP parser over a segment that starts Offset bytes into the frame (the bytes before it are
// filler). Section is the TCP section length the IP layer announces (-1: the segment's size).
// Captured limits the captured bytes of the frame (-1: all).
struct tParsedTCP {
  tBytes frame;
  tTCPParser parser;
  tParseResult result;

  // Members initialize in declaration order, so frame exists before parser points into it and
  // parse runs last. Captured counts from Offset, so Captured 20 with Offset 14 ends the capture
  // at frame byte 34.
  tParsedTCP(const tBytes &Segment, int Section = -1, int Captured = -1, int Offset = 14)
      : frame(MakeFrame(Segment, Offset)),
        parser(frame.data(), Offset, Captured >= 0 ? Offset + Captured : static_cast<int>(frame.size()),
               static_cast<int>(frame.size()), Section >= 0 ? Section : static_cast<int>(Segment.size()), 77),
        result(parser.parse()) {}

  static tBytes MakeFrame(const tBytes &Segment, int Offset) {
    tBytes f(static_cast<std::size_t>(Offset), 0xEE);
    Append(f, Segment);
    return f;
  }
};

// The default flags 0x002 are SYN alone. Tests pass 0x010, ACK only, where a SYN would add one to
// the expected sequence numbers.
tBytes SegmentWithOptions(const tBytes &Options, const tBytes &Payload = {}, std::uint16_t Flags = 0x002) {
  tTCPSpec s;
  s.Options = Options;
  s.Payload = Payload;
  s.FlagBits = Flags;
  return BuildTCP(s);
}

struct tMsgExpect {
  std::int32_t id;
  tMsgSeverity severity;
  std::vector<std::string> params;
};

// Messages are numbered from 1. All four parameters are compared, and any the expectation leaves
// out must be empty.
void ExpectMessages(const tTCPParser &p, const std::vector<tMsgExpect> &want) {
  ASSERT_EQ(p.getDiagnosticMsgCount(), static_cast<int>(want.size()));
  for (std::size_t i = 0; i < want.size(); ++i) {
    const tDiagnosticMsg m = p.getDiagnosticMsg(static_cast<int>(i) + 1);
    EXPECT_EQ(m.id, want[i].id) << "message " << i + 1;
    EXPECT_EQ(m.severity, want[i].severity) << "message " << i + 1;
    const std::string got[4] = {m.param1, m.param2, m.param3, m.param4};
    for (std::size_t k = 0; k < 4; ++k)
      EXPECT_EQ(got[k], k < want[i].params.size() ? want[i].params[k] : "") << "message " << i + 1 << " param " << k + 1;
  }
}

// Copies the exact option list into a vector so it compares with the expected lists.
std::vector<tTCPOption> Exact(const tTCPParser &p) { return {p.ExactOptionList().begin(), p.ExactOptionList().end()}; }

} // namespace

TEST(TCPParser, DecodesTheFixedHeader) {
  tTCPSpec s;
  s.SourcePort = 51000;
  s.DestinationPort = 443;
  s.Sequence = 0xFFFFFFF0;
  s.Acknowledgement = 0x01020304;
  s.FlagBits = 0x018; // PSH ACK
  s.Window = 0x1234;
  s.Checksum = 0xBEEF;
  s.Urgent = 7;
  s.Payload = Pattern(100);
  tParsedTCP t(BuildTCP(s));
  const tTCPParser &p = t.parser;
  ASSERT_EQ(t.result, prSuccess);
  EXPECT_EQ(p.OSILayer(), 4);
  EXPECT_EQ(p.SourcePort(), 51000);
  EXPECT_EQ(p.DestinationPort(), 443);
  EXPECT_EQ(p.SequenceNumber(), tTCPSequence(0xFFFFFFF0u));
  EXPECT_EQ(p.AcknowledgeNumber(), tTCPSequence(0x01020304u));
  EXPECT_EQ(p.Flags(), (tTCPFlagSet{tcpPSH, tcpACK}));
  EXPECT_EQ(p.WindowSize(), 0x1234);
  EXPECT_EQ(p.Checksum(), 0xBEEF);
  EXPECT_EQ(p.UrgentPointer(), 7);
  EXPECT_EQ(p.HeaderLength(), 20);
  EXPECT_EQ(p.LayerSize(), 20);
  EXPECT_EQ(p.PayloadLength(), 100);
  // 0xFFFFFFF0 + 100 crosses the end of the sequence space.
  EXPECT_EQ(p.NextExpectedSequenceNumber(), (tTCPSequence{1, 84}));
  // With payload present, id 0xFFFFC is anchored at the first payload byte, 14 + 20 = 34.
  EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{0xFFFFC, 14 + 20}));
  EXPECT_FALSE(p.HeaderWasTruncated());
  EXPECT_TRUE(p.TCPOptionsSet().empty());
  EXPECT_EQ(p.Scalefactor().ShiftCount, 0);
  // Without a window scale option, the shift is 0 and the multiplier 1.
  EXPECT_EQ(p.Scalefactor().Multiplier, 1);
  EXPECT_EQ(p.PortPair().Value1, 51000);
  EXPECT_EQ(p.PortPair().Value2, 443);
  EXPECT_EQ(p.getDiagnosticMsgCount(), 0);
}

TEST(TCPParser, SynWithTheUsualOptions) {
  // The options are MSS 0x05B4 = 1460, NOP, window scale 8, NOP, NOP and SACK permitted: 12 bytes,
  // so the header is 20 + 12 = 32.
  tParsedTCP t(SegmentWithOptions({0x02, 0x04, 0x05, 0xB4, 0x01, 0x03, 0x03, 0x08, 0x01, 0x01, 0x04, 0x02}));
  const tTCPParser &p = t.parser;
  ASSERT_EQ(t.result, prSuccess);
  EXPECT_EQ(p.MSS(), 1460);
  EXPECT_EQ(p.Scalefactor().ShiftCount, 8);
  EXPECT_EQ(p.Scalefactor().Multiplier, 256);
  EXPECT_EQ(p.TCPOptionsSet(), (tTCPOptionSet{tcpMSS, tcpNOP, tcpScalefactor, tcpSACKPermitted}));
  // The set holds each kind once, while the exact list keeps all three NOPs in wire order.
  EXPECT_EQ(Exact(p), (std::vector<tTCPOption>{tcpMSS, tcpNOP, tcpScalefactor, tcpNOP, tcpNOP, tcpSACKPermitted}));
  EXPECT_TRUE(p.isSYNPacket());
  EXPECT_FALSE(p.isSYNACKPacket());
  EXPECT_EQ(p.HeaderLength(), 32);
  EXPECT_EQ(p.TotalOptionLength(), 12);
  EXPECT_EQ(p.PayloadLength(), 0);
  // SYN counts one sequence number, so 1000 + 1 with no payload. Without payload the anchor id is
  // 59 at 14 + 32.
  EXPECT_EQ(p.NextExpectedSequenceNumber(), tTCPSequence(1001u));
  EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{59, 14 + 32}));
  EXPECT_EQ(p.getDiagnosticMsgCount(), 0);

  const tTCPFlowState fs = p.GetFlowStateRecord();
  EXPECT_EQ(fs.MaxSegmentSize, 1460);
  // The flow record carries the multiplier 2^8 = 256, not the shift.
  EXPECT_EQ(fs.WindowMultiplier, 256);
  EXPECT_EQ(fs.InitialSeq, tTCPSequence(1000u));
  EXPECT_EQ(fs.NextExpectedSeq, tTCPSequence(1001u));
}

TEST(TCPParser, FlowStateRecordLeavesUnseenOptionsUnset) {
  tParsedTCP t(SegmentWithOptions({0x01, 0x01, 0x05, 0x0A, 0, 0, 0, 10, 0, 0, 0, 20}, Pattern(5), 0x010));
  const tTCPFlowState fs = t.parser.GetFlowStateRecord();
  EXPECT_EQ(fs.MaxSegmentSize, 0);
  // The flow record uses −1 for an unseen window scale and 0 for an unseen MSS, unlike
  // Scalefactor, whose multiplier is 1 without the option.
  EXPECT_EQ(fs.WindowMultiplier, -1);
  EXPECT_EQ(fs.LastWindow, 65535u);
  EXPECT_EQ(fs.TotalSegmentBytes, 5);
  ASSERT_EQ(fs.SackRanges.size(), 1u);
  EXPECT_EQ(fs.SackRanges[0].leftEdge, tTCPSequence(10u));
  EXPECT_EQ(fs.SackRanges[0].rightEdge, tTCPSequence(20u));
  // Index is the last constructor argument, 77 in tParsedTCP.
  EXPECT_EQ(fs.SackRanges[0].Index, 77);
}

TEST(TCPParser, SynAndSynAckClassification) {
  struct tCase {
    std::uint16_t bits;
    bool syn, synack;
  };
  const std::vector<tCase> cases = {
      {0x002, true, false},  // SYN
      {0x0C2, true, false},  // SYN ECE CWR
      {0x102, true, false},  // SYN NS
      {0x00A, false, false}, // SYN PSH
      {0x012, false, true},  // SYN ACK
      {0x01A, false, true},  // SYN ACK PSH
      {0x0D2, false, true},  // SYN ACK ECE CWR
      {0x032, false, false}, // SYN ACK URG
      {0x016, false, false}, // SYN ACK RST
      {0x003, false, false}, // SYN FIN
      {0x010, false, false}, // ACK
  };
  // isSYNPacket accepts SYN alone or with ECE, CWR or NS, but not with PSH, ACK or FIN.
  // isSYNACKPacket accepts SYN+ACK with PSH, ECE or CWR, but not with URG or RST.
  for (const auto &c : cases) {
    tParsedTCP t(SegmentWithOptions({}, {}, c.bits));
    EXPECT_EQ(t.parser.isSYNPacket(), c.syn) << std::hex << c.bits;
    EXPECT_EQ(t.parser.isSYNACKPacket(), c.synack) << std::hex << c.bits;
  }
}

TEST(TCPParser, NextSequenceAndNextLayer) {
  struct tCase {
    std::uint16_t bits;
    std::size_t payload;
    std::uint32_t next;
    std::int32_t nextId;
  };
  // Payload bytes plus one for SYN and one for FIN advance the sequence, so data with FIN gives
  // 1000 + 10 + 1 = 1011. Without payload the anchor id is 59, always at 14 + 20 = 34.
  const std::vector<tCase> cases = {
      {0x010, 0, 1000, 59},      // pure ACK
      {0x011, 0, 1001, 59},      // FIN counts one
      {0x002, 0, 1001, 59},      // SYN counts one
      {0x018, 10, 1010, 0xFFFFC}, // data: the master chooses by port
      {0x019, 10, 1011, 0xFFFFC}, // data with FIN
  };
  for (const auto &c : cases) {
    tParsedTCP t(SegmentWithOptions({}, Pattern(c.payload), c.bits));
    EXPECT_EQ(t.parser.NextExpectedSequenceNumber(), tTCPSequence(c.next)) << std::hex << c.bits;
    EXPECT_EQ(t.parser.NextAnchor().HeaderType, c.nextId) << std::hex << c.bits;
    EXPECT_EQ(t.parser.NextAnchor().Offset, 34);
  }
}

// ---- Options, one case per behaviour ----

struct tOptionCase {
  // The set holds the kinds seen once each, exact holds them in wire order, messages lists
  // diagnostics by id, severity and parameters, and check runs extra assertions on the parser.
  const char *name;
  tBytes options; // padded to a multiple of 4 with zero bytes (end of list)
  tTCPOptionSet set;
  std::vector<tTCPOption> exact;
  std::vector<tMsgExpect> messages;
  tParseResult result = prSuccess;
  std::function<void(const tTCPParser &)> check = nullptr;
};

TEST(TCPParser, OptionWalk) {
  const std::vector<tOptionCase> cases = {
      {"timestamps after two NOPs",
       {0x01, 0x01, 0x08, 0x0A, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88},
       {tcpNOP, tcpTimestamp},
       {tcpNOP, tcpNOP, tcpTimestamp},
       {},
       prSuccess,
       [](const tTCPParser &p) {
         EXPECT_EQ(p.Timestamp().tsval, 0x11223344u);
         EXPECT_EQ(p.Timestamp().tsecho, 0x55667788u);
       }},
      {"MSS with length 3 is reported and skipped by its length",
       {0x02, 0x03, 0x05, 0x01, 0x03, 0x03, 0x07, 0x00},
       {tcpNOP, tcpScalefactor, tcpEOL},
       {tcpNOP, tcpScalefactor, tcpEOL},
       {{400, msWarning, {"4", "3"}}},
       prSuccess,
       [](const tTCPParser &p) {
         // The three-byte MSS is skipped by its length and left at 0, while the window scale after
         // it still decodes: shift 7, 2^7 = 128. Message 400 lists the expected length, then the
         // one found.
         EXPECT_EQ(p.MSS(), 0);
         EXPECT_EQ(p.Scalefactor().ShiftCount, 7);
         EXPECT_EQ(p.Scalefactor().Multiplier, 128);
       }},
      {"second MSS wins",
       {0x02, 0x04, 0x05, 0xB4, 0x02, 0x04, 0x05, 0x78},
       {tcpMSS},
       {tcpMSS, tcpMSS},
       {{403, msWarning, {}}},
       prSuccess,
       [](const tTCPParser &p) { EXPECT_EQ(p.MSS(), 1400); }},
      {"end of list with non-zero padding",
       {0x00, 0x00, 0x01, 0x00},
       {tcpEOL},
       {tcpEOL},
       {{408, msWarning, {}}},
       prSuccess,
       [](const tTCPParser &p) {
         // After the end-of-list byte, three bytes pad the 4-byte option area. The 0x01 among them
         // raises 408, and only the EOL counts toward the option length 1.
         EXPECT_EQ(p.PaddingLength(), 3);
         ASSERT_EQ(p.PaddingBytes().size(), 3u);
         EXPECT_EQ(p.PaddingBytes()[1], 0x01);
         EXPECT_EQ(p.TotalOptionLength(), 1);
       }},
      {"end of list with zero padding raises nothing",
       {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
       {tcpNOP, tcpEOL},
       {tcpNOP, tcpEOL},
       {},
       prSuccess,
       [](const tTCPParser &p) { EXPECT_EQ(p.PaddingLength(), 6); }},
      {"window scale with a wrong length",
       {0x03, 0x04, 0x08, 0x00},
       {},
       {},
       {{400, msWarning, {"3", "4"}}},
       prSuccess},
      {"second window scale",
       {0x03, 0x03, 0x02, 0x03, 0x03, 0x05, 0x00, 0x00},
       {tcpScalefactor, tcpEOL},
       {tcpScalefactor, tcpScalefactor, tcpEOL},
       {{405, msWarning, {}}},
       prSuccess,
       [](const tTCPParser &p) { EXPECT_EQ(p.Scalefactor().ShiftCount, 5); }},
      {"window scale shift beyond 14 is kept as sent",
       {0x03, 0x03, 0x28, 0x00},
       {tcpScalefactor, tcpEOL},
       {tcpScalefactor, tcpEOL},
       {},
       prSuccess,
       [](const tTCPParser &p) {
         // Shift 40 is kept as sent, and the multiplier comes out 0 rather than 2^40.
         EXPECT_EQ(p.Scalefactor().ShiftCount, 40);
         EXPECT_EQ(p.Scalefactor().Multiplier, 0);
       }},
      {"SACK permitted twice, and with a wrong length",
       {0x04, 0x02, 0x04, 0x02, 0x04, 0x03, 0x00, 0x00},
       {tcpSACKPermitted, tcpEOL},
       {tcpSACKPermitted, tcpSACKPermitted, tcpEOL},
       {{404, msWarning, {}}, {401, msWarning, {"2", "3"}}}},
      {"SACK with two blocks",
       {0x01, 0x01, 0x05, 0x12, 0, 0, 0, 1, 0, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0xF0, 0, 0, 0, 0x10},
       {tcpNOP, tcpSACK},
       {tcpNOP, tcpNOP, tcpSACK},
       {},
       prSuccess,
       [](const tTCPParser &p) {
         // Length 0x12 = 18 is 2 + 2 × 8, so two blocks. The second block wraps from 0xFFFFFFF0 to
         // 0x10, and index 2 lies past the count, so an empty range comes back.
         ASSERT_EQ(p.SACKRangeCount(), 2);
         const tTCPSACKRanges r = p.SACKRanges();
         ASSERT_EQ(r.size(), 2u);
         EXPECT_EQ(r[0].leftEdge, tTCPSequence(1u));
         EXPECT_EQ(r[0].rightEdge, tTCPSequence(2u));
         EXPECT_EQ(r[1].leftEdge, tTCPSequence(0xFFFFFFF0u));
         EXPECT_EQ(r[1].rightEdge, tTCPSequence(0x10u));
         EXPECT_EQ(r[1].Index, 77);
         EXPECT_EQ(p.SACKRange(2).leftEdge, tTCPSequence(0u)); // outside: empty
       }},
      {"a later SACK option replaces the blocks",
       {0x05, 0x0A, 0, 0, 0, 1, 0, 0, 0, 2, 0x05, 0x0A, 0, 0, 0, 3, 0, 0, 0, 4},
       {tcpSACK},
       {tcpSACK, tcpSACK},
       {},
       prSuccess,
       [](const tTCPParser &p) {
         ASSERT_EQ(p.SACKRangeCount(), 1);
         EXPECT_EQ(p.SACKRange(0).leftEdge, tTCPSequence(3u));
       }},
      {"second timestamp option",
       {0x08, 0x0A, 0, 0, 0, 1, 0, 0, 0, 2, 0x08, 0x0A, 0, 0, 0, 3, 0, 0, 0, 4},
       {tcpTimestamp},
       {tcpTimestamp, tcpTimestamp},
       {{406, msWarning, {}}},
       prSuccess,
       [](const tTCPParser &p) { EXPECT_EQ(p.Timestamp().tsval, 3u); }},
      {"timestamp option too short reads nothing beyond itself",
       {0x08, 0x06, 0, 0, 0, 9, 0x01, 0x01},
       {tcpTimestamp, tcpNOP},
       {tcpTimestamp, tcpNOP, tcpNOP},
       {},
       prSuccess,
       [](const tTCPParser &p) {
         // Length 6 leaves room for tsval only, so tsecho stays 0 instead of taking the NOP bytes
         // after the option.
         EXPECT_EQ(p.Timestamp().tsval, 9u);
         EXPECT_EQ(p.Timestamp().tsecho, 0u);
       }},
      {"connection count options",
       {0x0B, 0x06, 0, 0, 0, 1, 0x0C, 0x06, 0, 0, 0, 2, 0x0D, 0x06, 0, 0, 0, 3},
       {tcpCC, tcpCCNEW, tcpCCECHO, tcpEOL},
       {tcpCC, tcpCCNEW, tcpCCECHO, tcpEOL},
       {}},
      {"fast open cookie",
       {0x22, 0x0A, 1, 2, 3, 4, 5, 6, 7, 8, 0x01, 0x01},
       {tcpFastOpen, tcpNOP},
       {tcpFastOpen, tcpNOP, tcpNOP},
       {},
       prSuccess,
       [](const tTCPParser &p) {
         // Length 10 leaves 8 cookie bytes, and the ninth array entry stays 0.
         ASSERT_EQ(p.FastOpenOptionList().size(), 1u);
         EXPECT_EQ(p.FastOpenOptionList()[0].CookieLength, 8);
         EXPECT_EQ(p.FastOpenOptionList()[0].Cookie[0], 1);
         EXPECT_EQ(p.FastOpenOptionList()[0].Cookie[7], 8);
         EXPECT_EQ(p.FastOpenOptionList()[0].Cookie[8], 0);
       }},
      {"fast open cookie request (no cookie)",
       {0x22, 0x02, 0x01, 0x01},
       {tcpFastOpen, tcpNOP},
       {tcpFastOpen, tcpNOP, tcpNOP},
       {},
       prSuccess,
       [](const tTCPParser &p) {
         ASSERT_EQ(p.FastOpenOptionList().size(), 1u);
         EXPECT_EQ(p.FastOpenOptionList()[0].CookieLength, 0);
       }},
      {"fast open with length 20",
       Concat({{0x22, 0x14}, Pattern(18)}),
       {},
       {},
       {{411, msWarning, {"2-18", "20"}}}},
      {"kinds 18 and 19 on either side of the boundary",
       {0x12, 0x03, 0x00, 0x13, 0x03, 0x00, 0x01, 0x01},
       {tcpNOP},
       {tcpNOP, tcpNOP},
       {{409, msWarning, {"18"}}, {407, msWarning, {"19"}}}},
      {"SACK whose length holds no whole block",
       {0x05, 0x09, 0, 0, 0, 1, 0, 0, 0, 0x01, 0x01, 0x01},
       {tcpSACK, tcpNOP},
       {tcpSACK, tcpNOP, tcpNOP, tcpNOP},
       {},
       prSuccess,
       [](const tTCPParser &p) { EXPECT_EQ(p.SACKRangeCount(), 0); }},
      {"kind 6 is not implemented, kind 76 is invalid",
       {0x06, 0x06, 0, 0, 0, 0, 0x4C, 0x02},
       {},
       {},
       {{409, msWarning, {"6"}}, {407, msWarning, {"76"}}}},
      {"option running past the header end",
       {0x01, 0x01, 0x01, 0x08, 0x0A, 0, 0, 0, 5}, // padded to 12 bytes; the option takes 10
       {tcpNOP, tcpTimestamp},
       {tcpNOP, tcpNOP, tcpNOP, tcpTimestamp},
       {{410, msMajor, {"33", "32"}}}},
      {"zero length option stops the walk",
       {0x02, 0x04, 0x05, 0xB4, 0x02, 0x00, 0x01, 0x01},
       {tcpMSS},
       {tcpMSS},
       {{403, msWarning, {}}, {400, msWarning, {"4", "0"}}},
       prFailParsingLoop},
      {"zero length unknown option stops the walk",
       {0x01, 0xFD, 0x00, 0x01},
       {tcpNOP},
       {tcpNOP},
       {{407, msWarning, {"253"}}},
       prFailParsingLoop},
      {"zero length SACK stops the walk",
       {0x05, 0x00, 0x01, 0x01},
       {tcpSACK},
       {tcpSACK},
       {},
       prFailParsingLoop},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Some payload behind the header, so an option running past the header reads real bytes.
    tParsedTCP t(SegmentWithOptions(c.options, Pattern(8, 0x40), 0x010));
    // A zero-length option cannot move the walk on, so parsing stops with prFailParsingLoop and
    // keeps what came before. For MSS this also raises 400 with length 0.
    EXPECT_EQ(t.result, c.result);
    EXPECT_EQ(t.parser.TCPOptionsSet(), c.set);
    EXPECT_EQ(Exact(t.parser), c.exact);
    // In the past-the-header case, message 410 reports where the option ends against the header
    // length, 20 + 3 + 10 = 33 versus 32. The time stamp is still decoded, from the payload bytes
    // behind the header.
    ExpectMessages(t.parser, c.messages);
    if (c.check) c.check(t.parser);
  }
}

// The usual option area of a data segment (NOP, NOP, time stamps) cut at every byte: only the
// whole area gives the time stamps, and every cut is reported as truncated.
TEST(TCPParser, TimestampOptionAreaCutAtEveryByte) {
  const tBytes seg =
      SegmentWithOptions({0x01, 0x01, 0x08, 0x0A, 0, 0, 0, 7, 0, 0, 0, 9}, Pattern(8, 0x40), 0x010);
  // 20 header bytes + 12 option bytes + 8 payload bytes = 40.
  ASSERT_EQ(seg.size(), 40u);
  for (int captured = 20; captured <= 40; ++captured) {
    SCOPED_TRACE(captured);
    tParsedTCP t(seg, 40, captured);
    const tTCPParser &p = t.parser;
    EXPECT_EQ(t.result, prSuccess);
    // The options end at segment byte 32, so any capture below that marks them truncated. Capture
    // 21 holds one NOP, and 22 to 31 hold both NOPs but never a whole time stamp.
    const bool whole = captured >= 32;
    EXPECT_EQ(p.TCPOptionsSet().contains(tcpOptionsTruncated), !whole);
    const std::vector<tTCPOption> exact = captured == 20   ? std::vector<tTCPOption>{}
                                          : captured == 21 ? std::vector<tTCPOption>{tcpNOP}
                                          : !whole         ? std::vector<tTCPOption>{tcpNOP, tcpNOP}
                                                           : std::vector<tTCPOption>{tcpNOP, tcpNOP, tcpTimestamp};
    EXPECT_EQ(Exact(p), exact);
    // TotalOptionLength counts only whole options taken, so 0, 1 or 2 bytes before the cut and 12
    // once all is captured.
    EXPECT_EQ(p.TotalOptionLength(), whole ? 12 : static_cast<int>(std::min<std::size_t>(exact.size(), 2)));
    EXPECT_EQ(p.Timestamp().tsval, whole ? 7u : 0u);
    EXPECT_EQ(p.Timestamp().tsecho, whole ? 9u : 0u);
  }
}

TEST(TCPParser, OptionsOutsideTheCapturedBytes) {
  // Data offset 15: 40 option bytes, of which only some are captured.
  const tBytes options = Concat({{0x02, 0x04, 0x05, 0xB4, 0x01, 0x01, 0x08, 0x0A}, Pattern(8), tBytes(24, 0)});
  const tBytes seg = SegmentWithOptions(options, {}, 0x010);
  ASSERT_EQ(seg.size(), 60u);
  struct tCase {
    int captured;
    std::vector<tTCPOption> exact;
  };
  // Options start at segment byte 20, so MSS ends at 24, the NOPs at 26 and the time stamp at 36.
  const std::vector<tCase> cases = {
      {20, {}},                                 // no option byte captured
      {21, {}},                                 // kind of MSS without its length
      {23, {}},                                 // MSS cut short
      {24, {tcpMSS}},                           // MSS complete, nothing after it
      {26, {tcpMSS, tcpNOP, tcpNOP}},           // ends just before the timestamp
      {35, {tcpMSS, tcpNOP, tcpNOP}},           // timestamp one byte short
      {36, {tcpMSS, tcpNOP, tcpNOP, tcpTimestamp}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.captured);
    tParsedTCP t(seg, 60, c.captured);
    const tTCPParser &p = t.parser;
    EXPECT_EQ(t.result, prSuccess);
    EXPECT_TRUE(p.TCPOptionsSet().contains(tcpOptionsTruncated));
    EXPECT_EQ(Exact(p), c.exact);
    // Header length and layer size keep the announced 60 although the capture ends sooner. Only
    // the options are marked truncated, since the 20 fixed bytes are whole.
    EXPECT_EQ(p.HeaderLength(), 60);
    EXPECT_EQ(p.LayerSize(), 60);
    EXPECT_FALSE(p.HeaderWasTruncated());
    EXPECT_EQ(p.MSS(), c.captured >= 24 ? 1460 : 0);
    EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{59, 14 + 60}));
    EXPECT_FALSE(p.SectionComplete());
  }
  // The whole header captured: not truncated (the zero bytes are an end of list and padding).
  tParsedTCP whole(seg);
  EXPECT_FALSE(whole.parser.TCPOptionsSet().contains(tcpOptionsTruncated));
  // Padding counts the zero bytes after the EOL: 40 − 16 − 1 = 23.
  EXPECT_EQ(whole.parser.PaddingLength(), 23);
}

TEST(TCPParser, SectionShorterThanTheHeaderLimitsTheOptions) {
  // IP says 24 bytes of TCP, the header claims 32: the options past byte 24 are not TCP's.
  const tBytes seg = SegmentWithOptions({0x02, 0x04, 0x05, 0xB4, 0x01, 0x03, 0x03, 0x08}, Pattern(4), 0x010);
  // Section 24 ends right after the MSS (bytes 20 to 23), leaving no payload and no sequence
  // advance for this ACK.
  tParsedTCP t(seg, 24);
  EXPECT_EQ(t.result, prSuccess);
  EXPECT_TRUE(t.parser.TCPOptionsSet().contains(tcpOptionsTruncated));
  EXPECT_EQ(Exact(t.parser), (std::vector<tTCPOption>{tcpMSS}));
  EXPECT_EQ(t.parser.PayloadLength(), 0);
  EXPECT_EQ(t.parser.NextExpectedSequenceNumber(), tTCPSequence(1000u));
  EXPECT_EQ(t.parser.NextAnchor().HeaderType, 59);
}

TEST(TCPParser, DataOffsetBelowFive) {
  for (int dataOffset : {0, 1, 4}) {
    SCOPED_TRACE(dataOffset);
    tTCPSpec s;
    s.DataOffset = dataOffset;
    s.FlagBits = 0x010;
    s.Payload = Pattern(12);
    tParsedTCP t(BuildTCP(s));
    const tTCPParser &p = t.parser;
    EXPECT_EQ(t.result, prSuccess);
    // The header length is dataOffset × 4 as given, and the 32-byte section splits there: offset 1
    // gives a 4-byte layer and 28 payload bytes.
    EXPECT_EQ(p.HeaderLength(), dataOffset * 4);
    EXPECT_EQ(p.LayerSize(), dataOffset * 4);
    EXPECT_TRUE(p.TCPOptionsSet().empty());
    EXPECT_EQ(p.PayloadLength(), 32 - dataOffset * 4);
    // The next layer never starts before this one.
    EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{0xFFFFC, 14 + dataOffset * 4}));
  }
}

TEST(TCPParser, TruncatedHeader) {
  tTCPSpec s;
  s.SourcePort = 0x1111;
  s.DestinationPort = 0x2222;
  s.Sequence = 0x33333333;
  s.Acknowledgement = 0x44444444;
  s.FlagBits = 0x012;
  s.Window = 0x5555;
  s.Checksum = 0x6666;
  const tBytes seg = BuildTCP(s);
  struct tCase {
    int available;
    int values;
  };
  // values counts whole fields read in order: ports of 2 bytes each, sequence and acknowledgement
  // of 4, then flags, window and checksum of 2. So 12 bytes reach the acknowledgement, and 18 or
  // 19 the checksum, while the urgent pointer at 18 and 19 is never whole.
  const std::vector<tCase> cases = {{0, 0}, {1, 0}, {2, 1}, {4, 2}, {7, 2}, {8, 3}, {10, 3}, {12, 4},
                                    {14, 5}, {16, 6}, {18, 7}, {19, 7}};
  for (bool bySection : {false, true}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(testing::Message() << c.available << (bySection ? " by section" : " by capture"));
      // Either the capture ends early, or the IP layer announces a short section.
      tParsedTCP t = bySection ? tParsedTCP(seg, c.available) : tParsedTCP(seg, 1500, c.available);
      const tTCPParser &p = t.parser;
      EXPECT_EQ(t.result, prSuccess);
      EXPECT_TRUE(p.HeaderWasTruncated());
      EXPECT_EQ(p.OSILayer(), 4);
      // In both ways of cutting, the layer is exactly the bytes available, and the anchor follows
      // them with id 59.
      EXPECT_EQ(p.LayerSize(), c.available);
      EXPECT_EQ(p.ValuesAvailable(), c.values);
      EXPECT_EQ(p.SourcePort(), c.values >= 1 ? 0x1111 : 0);
      EXPECT_EQ(p.DestinationPort(), c.values >= 2 ? 0x2222 : 0);
      EXPECT_EQ(p.SequenceNumber(), tTCPSequence(c.values >= 3 ? 0x33333333u : 0u));
      EXPECT_EQ(p.AcknowledgeNumber(), tTCPSequence(c.values >= 4 ? 0x44444444u : 0u));
      EXPECT_EQ(p.Flags(), c.values >= 5 ? (tTCPFlagSet{tcpSYN, tcpACK}) : tTCPFlagSet{});
      EXPECT_EQ(p.WindowSize(), c.values >= 6 ? 0x5555 : 0);
      EXPECT_EQ(p.Checksum(), c.values >= 7 ? 0x6666 : 0);
      EXPECT_EQ(p.UrgentPointer(), 0);
      EXPECT_EQ(p.PayloadLength(), 0);
      EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{59, 14 + c.available}));
    }
  }
}

TEST(TCPParser, MultipathOptions) {
  struct tCase {
    const char *name;
    tBytes option;
    std::function<void(const tTCPMultiPathOption &)> check;
  };
  const std::vector<tCase> cases = {
      {"capable with both keys",
       Concat({{0x1E, 0x14, 0x01, 0x81}, {1, 2, 3, 4, 5, 6, 7, 8}, {9, 10, 11, 12, 13, 14, 15, 16}}),
       [](const tTCPMultiPathOption &o) {
         // Byte 0x01 holds subtype 0 (capable) in the high nibble and version 1 in the low nibble.
         // Flag byte 0x81 gives checksum-required and HMAC.
         EXPECT_EQ(o.subType, mtcpCapable);
         EXPECT_EQ(o.TCPVersion, 1);
         EXPECT_EQ(o.MPathFlags, (tTCPMPathFlagSet{tmpChecksumReq, tmpCryptoUseHMAC}));
         EXPECT_EQ(o.SendersKey, 0x0102030405060708ull);
         EXPECT_EQ(o.ReceiversKey, 0x090A0B0C0D0E0F10ull);
         EXPECT_EQ(o.optionlength, 20);
       }},
      {"capable with both keys and a data-level length (version 1)",
       Concat({{0x1E, 0x16, 0x01, 0x01}, {1, 2, 3, 4, 5, 6, 7, 8}, {9, 10, 11, 12, 13, 14, 15, 16}, {0x05, 0xDC}}),
       [](const tTCPMultiPathOption &o) {
         EXPECT_EQ(o.subType, mtcpCapable);
         EXPECT_EQ(o.SendersKey, 0x0102030405060708ull);
         EXPECT_EQ(o.ReceiversKey, 0x090A0B0C0D0E0F10ull);
         EXPECT_EQ(o.optionlength, 22);
       }},
      {"capable with the sender's key only",
       Concat({{0x1E, 0x0C, 0x00, 0x40}, {1, 2, 3, 4, 5, 6, 7, 8}}),
       [](const tTCPMultiPathOption &o) {
         EXPECT_EQ(o.subType, mtcpCapable);
         EXPECT_EQ(o.MPathFlags, (tTCPMPathFlagSet{tmpExtensibility}));
         EXPECT_EQ(o.SendersKey, 0x0102030405060708ull);
         EXPECT_EQ(o.ReceiversKey, 0u);
       }},
      {"join",
       {0x1E, 0x0C, 0x11, 0x07, 0xA0, 0xA1, 0xA2, 0xA3, 0xB0, 0xB1, 0xB2, 0xB3},
       [](const tTCPMultiPathOption &o) {
         // 0x11 is subtype 1 with the backup bit, and 0x07 is address id 7.
         EXPECT_EQ(o.subType, mtcpJoinConnection);
         EXPECT_EQ(o.MPathFlags, (tTCPMPathFlagSet{tmpBackup}));
         EXPECT_EQ(o.AddressID, 7);
         EXPECT_EQ(o.ReceiversToken, 0xA0A1A2A3u);
         EXPECT_EQ(o.SendersRndNr, 0xB0B1B2B3u);
       }},
      {"data sequence signal, 8-byte ack and 4-byte sequence",
       Concat({{0x1E, 0x14, 0x20, 0x17}, {1, 2, 3, 4, 5, 6, 7, 8}, {0xC0, 0xC1, 0xC2, 0xC3}, {0, 0, 0, 0}}),
       [](const tTCPMultiPathOption &o) {
         EXPECT_EQ(o.subType, mtcpDataSequenceSignal);
         EXPECT_EQ(o.MPathFlags, (tTCPMPathFlagSet{tmpDataFin, tmpDNSetcPresent, tmpDataACK8Octets, tmpDataACKpresent}));
         EXPECT_EQ(o.ACKNumber, 0x0102030405060708ull);
         // Only the acknowledgement is eight bytes here, so the sequence number is read from the
         // next four.
         EXPECT_EQ(o.SEQNumber, 0xC0C1C2C3ull);
       }},
      {"data sequence signal, 8-byte sequence only",
       Concat({{0x1E, 0x0C, 0x20, 0x0C}, {1, 2, 3, 4, 5, 6, 7, 8}}),
       [](const tTCPMultiPathOption &o) {
         EXPECT_EQ(o.ACKNumber, 0u);
         EXPECT_EQ(o.SEQNumber, 0x0102030405060708ull);
       }},
      {"add address IPv4 with port",
       {0x1E, 0x0A, 0x34, 0x02, 192, 168, 1, 2, 0x1F, 0x90},
       [](const tTCPMultiPathOption &o) {
         // 0x34 is subtype 3 with IP version 4. Length 10 leaves room for the port bytes 0x1F90 =
         // 8080.
         EXPECT_EQ(o.subType, mtcpAddAddress);
         EXPECT_EQ(o.IPVersion, 4);
         EXPECT_EQ(o.AddressID, 2);
         EXPECT_EQ(o.IPv4Address.ValueAsString(), "192.168.1.2");
         EXPECT_EQ(o.TCPPort, 8080);
       }},
      {"add address IPv6 with port",
       Concat({{0x1E, 0x16, 0x36, 0x03}, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05}, {0x01, 0xBB}}),
       [](const tTCPMultiPathOption &o) {
         EXPECT_EQ(o.IPVersion, 6);
         EXPECT_EQ(o.IPv6Address.ValueAsString(), "2001:db8::5");
         EXPECT_EQ(o.TCPPort, 443);
       }},
      {"remove address",
       {0x1E, 0x04, 0x40, 0x09},
       [](const tTCPMultiPathOption &o) {
         EXPECT_EQ(o.subType, mtcpRemovAddress);
         EXPECT_EQ(o.AddressID, 9);
       }},
      {"subflow priority",
       {0x1E, 0x03, 0x51},
       [](const tTCPMultiPathOption &o) {
         EXPECT_EQ(o.subType, mtcpSubflowPrio);
         EXPECT_TRUE(o.MPathFlags.contains(tmpBackup));
       }},
      {"fail",
       Concat({{0x1E, 0x0C, 0x60, 0x00}, {0, 0, 0, 0, 0, 0, 1, 0}}),
       [](const tTCPMultiPathOption &o) {
         EXPECT_EQ(o.subType, mtcpFallback);
         // The eight bytes 00 … 01 00 read big-endian give 256.
         EXPECT_EQ(o.DataSequenceNr, 256u);
       }},
      {"fast close",
       Concat({{0x1E, 0x0C, 0x70, 0x00}, {0, 0, 0, 0, 0, 0, 0, 2}}),
       [](const tTCPMultiPathOption &o) {
         EXPECT_EQ(o.subType, mtcpFastClose);
         EXPECT_EQ(o.ReceiversKey, 2u);
       }},
      {"unknown subtype",
       {0x1E, 0x04, 0xF0, 0x00},
       [](const tTCPMultiPathOption &o) { EXPECT_EQ(o.subType, mtcpNone); }},
      {"capable cut short reads nothing past its length",
       {0x1E, 0x06, 0x00, 0x00, 0xFF, 0xFF},
       [](const tTCPMultiPathOption &o) {
         // Length 6 covers just two key bytes, so the sender's key stays 0 rather than being
         // filled from the 0xAA payload.
         EXPECT_EQ(o.subType, mtcpCapable);
         EXPECT_EQ(o.SendersKey, 0u);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    tParsedTCP t(SegmentWithOptions(c.option, Pattern(4, 0xAA), 0x010));
    EXPECT_EQ(t.result, prSuccess);
    EXPECT_TRUE(t.parser.TCPOptionsSet().contains(tcpMPath));
    ASSERT_EQ(t.parser.MultiPathOptionList().size(), 1u);
    EXPECT_EQ(t.parser.ExactOptionList()[0], tcpMPath);
    c.check(t.parser.MultiPathOptionList()[0]);
  }
}

// ---- Checksums over the pseudo headers ----

TEST(TCPParser, ChecksumWordsOverIPv4AndIPv6) {
  struct tCase {
    int ipVersion;
    std::size_t payload;
    bool corrupt;
  };
  // Payloads of 11 and 13 bytes leave a trailing half word in the sum. A corrupt case flips one
  // bit of the stored checksum, so the recomputed value must differ.
  const std::vector<tCase> cases = {{4, 0, false}, {4, 11, false}, {4, 11, true},  {4, 1400, false},
                                    {4, 20000, false}, {6, 0, false}, {6, 13, false}, {6, 13, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "IPv" << c.ipVersion << " payload " << c.payload << (c.corrupt ? " corrupt" : ""));
    tTCPSpec s;
    s.FlagBits = 0x018;
    s.Options = {0x01, 0x01, 0x08, 0x0A, 0, 0, 1, 0, 0, 0, 2, 0};
    s.Payload = Pattern(c.payload, 0x30);
    tBytes seg = BuildTCP(s);
    const std::uint32_t len = static_cast<std::uint32_t>(seg.size());
    const tBytes pseudo = c.ipVersion == 4 ? PseudoHeader4(kClient4, kServer4, 6, len) : PseudoHeader6(kClient6, kServer6, 6, len);
    // The checksum field at segment offset 16 is left out of the sum, then the result is written
    // back into it.
    std::uint16_t sum = ChecksumWithPseudo(pseudo, seg, 16);
    if (c.corrupt) sum ^= 0x0100;
    SetU16(seg, 16, sum);

    tParsedTCP t(seg);
    ASSERT_EQ(t.result, prSuccess);
    EXPECT_TRUE(t.parser.SectionComplete());
    ASSERT_EQ(t.parser.TCPSectionAsWordBuffer().ByteLength, static_cast<int>(len));
    std::uint16_t computed;
    if (c.ipVersion == 4) {
      tIPv4PseudoHeader ph{kClient4, kServer4, 6, static_cast<std::uint16_t>(len)};
      computed = TCPChecksumIPv4(ph, t.parser.TCPSectionAsWordBuffer());
    } else {
      tIPv6PseudoHeader ph;
      for (int i = 0; i < 8; ++i) {
        ph.Source[i] = static_cast<std::uint16_t>((kClient6[2 * i] << 8) | kClient6[2 * i + 1]);
        ph.Destination[i] = static_cast<std::uint16_t>((kServer6[2 * i] << 8) | kServer6[2 * i + 1]);
      }
      ph.L4Length = len;
      ph.NextHeader = 0; // forced to 6 by the checksum
      computed = TCPChecksumIPv6(ph, t.parser.TCPSectionAsWordBuffer());
    }
    EXPECT_EQ(computed == t.parser.Checksum(), !c.corrupt);
  }
}

TEST(TCPParser, TruncatedPayloadCannotBeVerified) {
  tTCPSpec s;
  s.FlagBits = 0x018;
  s.Payload = Pattern(200);
  tBytes seg = BuildTCP(s);
  const std::uint32_t len = static_cast<std::uint32_t>(seg.size());
  SetU16(seg, 16, ChecksumWithPseudo(PseudoHeader4(kClient4, kServer4, 6, len), seg, 16));
  // Captured: the header and 40 payload bytes of 200 (snapshot length).
  tParsedTCP t(seg, static_cast<int>(len), 60);
  ASSERT_EQ(t.result, prSuccess);
  EXPECT_EQ(t.parser.PayloadLength(), 200);
  EXPECT_FALSE(t.parser.SectionComplete());
  EXPECT_EQ(t.parser.TCPSectionAsWordBuffer().ByteLength, 60);
  tIPv4PseudoHeader ph{kClient4, kServer4, 6, static_cast<std::uint16_t>(len)};
  EXPECT_NE(TCPChecksumIPv4(ph, t.parser.TCPSectionAsWordBuffer()), t.parser.Checksum());
}

// ---- Hostile input ----

TEST(TCPParser, ArbitraryBytesStayInsideTheFrame) {
  // The fixed seed 4711 makes every round repeatable.
  std::mt19937 rng(4711);
  for (int round = 0; round < 20000; ++round) {
    const int size = static_cast<int>(rng() % 90);
    // Each round's bytes live in their own exactly-sized heap block, so the sanitizer sees any
    // read past the capture.
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(size));
    // About a quarter of the bytes are drawn from 0 to 3, so end-of-list, NOP, MSS and
    // window-scale kinds and tiny lengths turn up often.
    for (auto &b : frame) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() % 4 : rng());
    // When the segment starts at the frame's first byte, byte 12 then holds a data offset of 0 to
    // 15 with the other bits clear.
    if (size > 12 && rng() % 2) frame[12] = static_cast<std::uint8_t>((rng() % 16) << 4); // data offset
    const int offset = size ? static_cast<int>(rng() % static_cast<unsigned>(size + 1)) : 0;
    const int section = static_cast<int>(rng() % 100) - 10;
    // Sections run from −10 to 89, and the frame length passed may exceed the capture by up to two
    // bytes, which must never be read.
    tTCPParser p(frame.empty() ? nullptr : frame.data(), offset, size, size + static_cast<int>(rng() % 3), section, round);
    const tParseResult r = p.parse();
    // Random input may only succeed or stop on a zero-length option.
    ASSERT_TRUE(r == prSuccess || r == prFailParsingLoop) << round;
    if (r != prSuccess) continue;
    EXPECT_GE(p.LayerSize(), 0);
    // The anchor may never lie before the segment start, and the word buffer and padding must end
    // inside the captured bytes.
    EXPECT_GE(p.NextAnchor().Offset, offset);
    EXPECT_GE(p.PayloadLength(), 0);
    EXPECT_LE(p.ExactOptionList().size(), tTCPParser::kMaxOptionEntries);
    const tBufferWords &w = p.TCPSectionAsWordBuffer();
    if (!w.empty()) {
      EXPECT_GE(w.Data, frame.data());
      EXPECT_LE(w.Data + w.ByteLength, frame.data() + size);
    }
    const auto pad = p.PaddingBytes();
    if (!pad.empty()) {
      EXPECT_LE(pad.data() + pad.size(), frame.data() + size);
    }
    // Calling SACKRange for each counted range lets the sanitizer catch any index beyond the
    // stored blocks.
    for (std::int32_t i = 0; i < p.SACKRangeCount(); ++i) (void)p.SACKRange(i);
  }
}
