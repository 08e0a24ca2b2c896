// TCP inside the first fragment of an IP datagram in a whole connection: its checksum cannot be
// verified from the frame (tests/segment/test_segment_decoding_fragments.cpp checks the decoding
// paths), and the connection counts it as unverifiable, never as a checksum error.
#include "analysis/class_conversationstore_tcpcheck.h"
#include "base/class_rawframe.h"
#include "tests/analysis/tcp_test_connection.h"
#include "tests/segment/fragment_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace fragtest;
using tcptest::kMs;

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
