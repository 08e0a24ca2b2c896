// Whole transfers built frame by frame (Ethernet, IPv4 and TCP with their checksums) and taken
// through the engine's frame intake: the sequence continuity and the teardown of connections whose
// senders are held back by the receiver's window, or lose segments and send them again.
#include "analysis/class_conversationstore_tcpcheck.h"
#include "base/class_rawframe.h"
#include "tests/analysis/tcp_test_connection.h"
#include "tests/parser/frame_stack_builder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace fb;
using tcptest::kMs;
using tcptest::tStateColumns;

// MSS 65495 (loopback), NOP, window scale 7, SACK permitted, two NOPs.
const tBytes kLoopbackSYNOptions = {2, 4, 0xFF, 0xD7, 1, 3, 3, 7, 4, 2, 1, 1};

// One side of the connection: its address, the next sequence number it sends, and the
// acknowledgement it gives (the other side's next sequence unless held at a hole).
struct tSide {
  tIP4 IP;
  tMAC MAC;
  std::uint16_t Port;
  std::uint32_t Seq;
  std::uint16_t IPID;
  std::uint32_t HeldAck = 0; // acknowledge this instead of everything received, when not 0
};

// A connection 10.0.0.1:50000 (client) - 10.0.0.2:80 played frame by frame into the engine, as a
// loader hands frames over: frame numbers from 1, one millisecond apart.
class tFrameTransfer {
public:
  tSide Client{kIPA, kMacA, 50000, 1000, 1};
  tSide Server{kIPB, kMacB, 80, 5000, 7};
  tConversationTCPChecker &Engine;

  explicit tFrameTransfer(tConversationTCPChecker &E) : Engine(E) {}

  // A segment of Len bytes at Seq, captured (Feed) or lost before the capture point.
  void SendAt(bool FromClient, std::uint8_t Flags, std::uint32_t Seq, std::size_t Len,
              std::uint16_t Window, bool Feed = true) {
    tSide &Src = FromClient ? Client : Server;
    const tSide &Dst = FromClient ? Server : Client;
    const std::uint32_t ack = (Flags & ACK) ? (Src.HeldAck != 0 ? Src.HeldAck : Dst.Seq) : 0;
    const tBytes options = (Flags & SYN) ? kLoopbackSYNOptions : tBytes{};
    const tBytes frame = tFrameBuilder()
                             .Ethernet(Dst.MAC, Src.MAC)
                             .IPv4(Src.IP, Dst.IP, Src.IPID++)
                             .TCP(Src.Port, Dst.Port, Seq, ack, Flags, tBytes(Len, 0x61), options, Window)
                             .Build();
    const std::uint32_t end = Seq + static_cast<std::uint32_t>(Len) + ((Flags & (SYN | FIN)) ? 1u : 0u);
    if (static_cast<std::int32_t>(end - Src.Seq) > 0) Src.Seq = end;
    if (Feed) Play(frame);
  }
  // The next segment of a side: Len new bytes.
  void Send(bool FromClient, std::uint8_t Flags, std::size_t Len, std::uint16_t Window) {
    SendAt(FromClient, Flags, (FromClient ? Client : Server).Seq, Len, Window);
  }
  // SYN and SYN/ACK with their unscaled windows; the third packet with ClientWindow (scaled).
  void Handshake(std::uint16_t ClientWindow) {
    Send(true, SYN, 0, 65495);
    Send(false, SYN | ACK, 0, 65483);
    Send(true, ACK, 0, ClientWindow);
  }

  tStateColumns Columns() const {
    const tTCPFlow *F = Engine.GetFlowByAbsoluteIndex(1);
    EXPECT_NE(F, nullptr);
    return F ? tStateColumns(F->BasicState()) : tStateColumns(tTCPBasicConversationState{});
  }
  const tTCPBasicConversationState &State() const { return Engine.GetFlowByAbsoluteIndex(1)->BasicState(); }

private:
  std::int64_t priv_FrameNo = 0;

  void Play(const tBytes &Bytes) {
    tTimingDetails T;
    T.AbsoluteTime = EncodeDateTime(2024, 3, 1);
    T.TraceTicks = 12LL * 3600 * 1000000 + priv_FrameNo * (kMs / 1000);
    tWireDetails W;
    W.LinkType = 1;
    W.WireSize = static_cast<std::uint32_t>(Bytes.size());
    W.CaptureSize = W.WireSize;
    ++priv_FrameNo;
    tFileFrameLocation L;
    L.FileIndex = 1;
    L.FileFrameIndex = priv_FrameNo;
    L.FileOffset = 24 + 100 * priv_FrameNo;
    const tRawFrame Frame(T, W, L, Bytes.data());
    Engine.AddFrame(Frame);
  }
};

bool HasSymptom(const tTCPBasicConversationState &S, tTCPSymptom Symptom) {
  return S.Symptoms.contains(Symptom);
}

class TCPCheckerTransfers : public ::testing::Test {
protected:
  tConversationTCPChecker Engine;
  tFrameTransfer X{Engine};
  void SetUp() override { Engine.PrepareNextPass(); }
};

// ---------------------------------------------------------------------------------------------
// A download held back by the client's receive window: the client's window closes (0), then
// reopens at Window units of 128 bytes (window scale 7), and the server sends SegmentBytes per
// segment, each acknowledged with the same window, then closes first.

struct tWindowCase {
  const char *Name;
  std::uint16_t Window;      // window field after the reopening (scale 7)
  std::size_t SegmentBytes;  // bytes per server segment
  std::int32_t ServerGaps;   // server segments counted as gaps
  const char *GapRatio;      // the report column
};

class ReceiverLimitedTransfer : public TCPCheckerTransfers,
                                public ::testing::WithParamInterface<tWindowCase> {};

void PlayReceiverLimited(tFrameTransfer &X, std::uint16_t Window, std::size_t SegmentBytes) {
  X.Handshake(512); // 65,536 bytes
  X.Send(true, PSH | ACK, 100, 512);
  X.Send(false, ACK, 0, 512);
  for (int i = 0; i < 4; ++i) X.Send(false, ACK, 16384, 512);
  X.Send(true, ACK, 0, 0); // the application stopped reading: zero window
  X.Send(true, ACK, 0, Window);
  for (int i = 0; i < 10; ++i) {
    X.Send(false, PSH | ACK, SegmentBytes, 512);
    X.Send(true, ACK, 0, Window);
  }
  X.Send(false, FIN | ACK, 0, 512);
  X.Send(true, ACK, 0, Window);
  X.Send(true, FIN | ACK, 0, Window);
  X.Send(false, ACK, 0, 512);
}

TEST_P(ReceiverLimitedTransfer, SegmentsUpToTheWindowContinueTheSequence) {
  const tWindowCase &c = GetParam();
  PlayReceiverLimited(X, c.Window, c.SegmentBytes);
  Engine.PrepareNextPass();
  const tTCPBasicConversationState &S = X.State();
  EXPECT_EQ(S.ClientSequenceGap, 0);
  EXPECT_EQ(S.ServerSequenceGap, c.ServerGaps);
  EXPECT_EQ(S.ServerPayloadBytes, 4 * 16384 + 10 * static_cast<std::int64_t>(c.SegmentBytes));
  const tStateColumns L = X.Columns();
  EXPECT_EQ(L["GapRatio"], c.GapRatio);
  EXPECT_EQ(L["Teardown Client"], "FINACKed");
  EXPECT_EQ(L["Teardown Server"], "FINACKed");
  EXPECT_TRUE(HasSymptom(S, tsZeroClientWindow));
}

INSTANTIATE_TEST_SUITE_P(
    TCPCheckerTransfers, ReceiverLimitedTransfer,
    ::testing::Values(
        // Linux after a zero window: 48 x 128 = 6,144 bytes open, 6,144 bytes per segment.
        tWindowCase{"SegmentFillsTheWindow", 48, 6144, 0, "100"},
        tWindowCase{"SegmentBelowTheWindow", 48, 4096, 0, "100"},
        // One byte more than the receiver offered: the expected sequence stays where it was, so
        // every later server segment (the nine others and the FIN) leaves a gap.
        tWindowCase{"SegmentBeyondTheWindow", 48, 6145, 10, "71"}),
    [](const ::testing::TestParamInfo<tWindowCase> &I) { return std::string(I.param.Name); });

TEST_F(TCPCheckerTransfers, FINAfterSegmentsThatFillTheWindowIsInSequence) {
  PlayReceiverLimited(X, 48, 6144);
  Engine.PrepareNextPass();
  const tTCPBasicConversationState &S = X.State();
  EXPECT_FALSE(HasSymptom(S, tsFINSeqNoWrong));
  EXPECT_EQ(S.ServerFINSequenceNo.Value, 5001u + 4 * 16384 + 10 * 6144);
  EXPECT_EQ(S.NextExpectedServerSeq.Value, 5001u + 4 * 16384 + 10 * 6144 + 1);
}

} // namespace
