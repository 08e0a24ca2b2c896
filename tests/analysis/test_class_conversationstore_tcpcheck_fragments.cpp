// TCP inside the first fragment of an IP datagram: its checksum covers bytes that travel in the
// other fragments, so it cannot be verified from the frame. Every decoding path (the straight-line
// decoder, the layer parsers, the parse master, and a checksum left pending for a second thread)
// leaves it unverified, while the same segment unfragmented with a wrong checksum stays wrong;
// the connection counts it as unverifiable, never as a checksum error.
#include "analysis/class_conversationstore_tcpcheck.h"
#include "analysis/fast_segment_decoder.h"
#include "base/class_rawframe.h"
#include "parser/class_parsemaster.h"
#include "tests/analysis/tcp_test_connection.h"
#include "tests/parser/frame_stack_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace fb;
using tcptest::kMs;

constexpr std::size_t kPayload = 600;   // bytes of the whole segment
constexpr std::size_t kInFirst = 200;   // of them in the first fragment

tBytes WholeSegment(bool BadTCPChecksum) {
  tFrameBuilder b;
  b.Ethernet(kMacB, kMacA).IPv4(kIPA, kIPB, 0x0777, 0x0000).TCP(50000, 80, 1001, 5001, PSH | ACK, tBytes(kPayload, 0x61), {}, 64240);
  if (BadTCPChecksum) b.BadChecksum();
  return b.Build();
}

// The first fragment of the whole segment (with its correct checksum) as a sender fragments it:
// the IP header says more fragments follow and holds only the first bytes of the segment.
tBytes FirstIPv4Fragment() {
  tBytes f = WholeSegment(false);
  const std::size_t ip = 14, total = 20 + 20 + kInFirst;
  f.resize(ip + total);
  f[ip + 2] = static_cast<std::uint8_t>(total >> 8);
  f[ip + 3] = static_cast<std::uint8_t>(total);
  f[ip + 6] = 0x20; // more fragments, offset 0
  f[ip + 7] = 0x00;
  f[ip + 10] = f[ip + 11] = 0;
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < 20; i += 2) sum += (std::uint32_t{f[ip + i]} << 8) | f[ip + i + 1];
  while (sum > 0xFFFF) sum = (sum >> 16) + (sum & 0xFFFF);
  f[ip + 10] = static_cast<std::uint8_t>(~sum >> 8);
  f[ip + 11] = static_cast<std::uint8_t>(~sum);
  return f;
}

// TCP behind an IPv6 fragment header with more fragments to follow (offset 0); its checksum
// field is left 0, which no verification could accept.
tBytes FirstIPv6Fragment() {
  return tFrameBuilder()
      .Ethernet(kMacB, kMacA)
      .IPv6()
      .IPv6Fragment(0x0001)
      .TCP(50000, 80, 1001, 5001, PSH | ACK, tBytes(kInFirst, 0x61), {}, 64240)
      .Build();
}

struct tFrame {
  tBytes Bytes;
  tTimingDetails T;
  tWireDetails W;
  tFileFrameLocation L;
  explicit tFrame(tBytes B, std::int64_t FrameNo = 1, std::int64_t AtNs = 0) : Bytes(std::move(B)) {
    T.AbsoluteTime = EncodeDateTime(2024, 3, 1);
    T.TraceTicks = 12LL * 3600 * 1000000 + AtNs / 1000;
    W.LinkType = 1;
    W.WireSize = W.CaptureSize = static_cast<std::uint32_t>(Bytes.size());
    L.FileIndex = 1;
    L.FileFrameIndex = FrameNo;
    L.FileOffset = 24 + 100 * FrameNo;
  }
  tRawFrame Raw() const { return tRawFrame(T, W, L, Bytes.data()); }
};

// The verdict of one decoding path; -1 when the path leaves the frame to another.
using tPath = int (*)(const tRawFrame &);
int Verdict(bool Taken, const std::vector<tTCPSegment> &Out) { return Taken && Out.size() == 1 ? Out[0].CRCState : -1; }
int StraightLine(const tRawFrame &F) {
  std::vector<tTCPSegment> out;
  const bool taken = DecodeStraightLine(F, out);
  return Verdict(taken, out);
}
int LayerParsers(const tRawFrame &F) {
  std::vector<tTCPSegment> out;
  const bool taken = DecodeWithLayerParsers(F, out);
  return Verdict(taken, out);
}
int Deferred(const tRawFrame &F) {
  std::vector<tTCPSegment> out;
  const bool taken = DecodeCommonFrame(F, out, true);
  if (taken && out.size() == 1) ResolveSegmentChecksum(out[0]);
  return Verdict(taken, out);
}
int ParseMaster(const tRawFrame &F) {
  const tParseMaster master(F, ppmUpToLayer4);
  std::vector<tTCPSegment> out;
  tConversationTCPChecker::DecodeSegments(master, F.FilePosition(), out);
  return Verdict(true, out);
}

struct tVerdictCase {
  const char *Name;
  tBytes (*Make)();
  int Expected;     // the verdict on every path that takes the frame
  bool CommonFrame; // the common-frame paths take it (else only the parse master)
};

class FragmentChecksum : public ::testing::TestWithParam<tVerdictCase> {};

TEST_P(FragmentChecksum, EveryPathGivesTheSameVerdict) {
  const tVerdictCase &c = GetParam();
  const tFrame frame(c.Make());
  const tRawFrame raw = frame.Raw();
  const struct {
    const char *Name;
    tPath Path;
    bool Common;
  } paths[] = {{"straight-line", StraightLine, true},
               {"layer parsers", LayerParsers, true},
               {"deferred checksum", Deferred, true},
               {"parse master", ParseMaster, false}};
  for (const auto &p : paths) {
    const int expected = p.Common && !c.CommonFrame ? -1 : c.Expected;
    EXPECT_EQ(p.Path(raw), expected) << p.Name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    TCPChecker, FragmentChecksum,
    ::testing::Values(
        tVerdictCase{"IPv4FirstFragment", FirstIPv4Fragment, crcUnverified, true},
        tVerdictCase{"IPv6FirstFragment", FirstIPv6Fragment, crcUnverified, false},
        tVerdictCase{"WholeSegmentWrongChecksum", [] { return WholeSegment(true); }, crcWrong, true},
        tVerdictCase{"WholeSegmentRightChecksum", [] { return WholeSegment(false); }, crcCorrect, true}),
    [](const ::testing::TestParamInfo<tVerdictCase> &I) { return std::string(I.param.Name); });

// A whole connection whose client data segment is the first fragment, or the whole segment with
// a wrong checksum: only the second is a checksum error (a true one: one of five client segments).
struct tConnectionCase {
  const char *Name;
  bool Fragment;
  const char *ClientCRCErrors;
  std::int32_t ClientCRCUnknown;
  bool TrueCRCErrors;
};

class FragmentInConnection : public ::testing::TestWithParam<tConnectionCase> {};

TEST_P(FragmentInConnection, IsCountedAsUnverifiable) {
  const tConnectionCase &c = GetParam();
  tConversationTCPChecker Engine(tAnalysisOptions{.ExtendedSymptoms = true});
  Engine.PrepareNextPass();
  const tBytes opts = {2, 4, 0x05, 0xB4, 1, 3, 3, 7, 4, 2, 1, 1};
  auto seg = [](tIP4 Src, std::uint16_t Id, std::uint32_t Seq, std::uint32_t Ack, std::uint8_t Flags,
                tBytes Options = {}) {
    const bool client = Src == kIPA;
    return tFrameBuilder()
        .Ethernet(client ? kMacB : kMacA, client ? kMacA : kMacB)
        .IPv4(Src, client ? kIPB : kIPA, Id)
        .TCP(client ? 50000 : 80, client ? 80 : 50000, Seq, Ack, Flags, {}, std::move(Options), 64240)
        .Build();
  };
  const std::uint32_t after = 1001 + kPayload;
  const std::vector<tBytes> frames = {
      seg(kIPA, 1, 1000, 0, SYN, opts),
      seg(kIPB, 7, 5000, 1001, SYN | ACK, opts),
      seg(kIPA, 2, 1001, 5001, ACK),
      c.Fragment ? FirstIPv4Fragment() : WholeSegment(true),
      seg(kIPB, 8, 5001, after, ACK),
      seg(kIPA, 3, after, 5001, FIN | ACK),
      seg(kIPB, 9, 5001, after + 1, FIN | ACK),
      seg(kIPA, 4, after + 1, 5002, ACK)};
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const tFrame f(frames[i], static_cast<std::int64_t>(i + 1), static_cast<std::int64_t>(i) * kMs);
    Engine.AddFrame(f.Raw());
  }
  Engine.PrepareNextPass();
  ASSERT_EQ(Engine.FlowCount(), 1);
  const tTCPBasicConversationState &S = Engine.GetFlowByAbsoluteIndex(1)->BasicState();
  const tcptest::tStateColumns L(S);
  EXPECT_EQ(L["Client CRC errors"], c.ClientCRCErrors);
  EXPECT_EQ(L["Server CRC errors"], "0");
  EXPECT_EQ(S.ClientCRCUnknown, c.ClientCRCUnknown);
  EXPECT_EQ(S.ServerCRCUnknown, 0);
  EXPECT_EQ(S.Symptoms.contains(tsTrueCRCErrors), c.TrueCRCErrors);
  EXPECT_EQ(S.ClientPackets, 5);
}

INSTANTIATE_TEST_SUITE_P(
    TCPChecker, FragmentInConnection,
    ::testing::Values(tConnectionCase{"FirstFragment", true, "0", 1, false},
                      tConnectionCase{"WholeSegmentWrongChecksum", false, "1", 0, true}),
    [](const ::testing::TestParamInfo<tConnectionCase> &I) { return std::string(I.param.Name); });

} // namespace
