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
  tTCPBasicConversationState State() const { return Engine.GetFlowByAbsoluteIndex(1)->BasicState(); }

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

// ---------------------------------------------------------------------------------------------
// A lossy download: the server sends ten segments of 1,448 bytes, the fourth is lost, the client
// acknowledges up to the hole until the server sends the fourth again, and the server then
// closes. Where the capture point lies decides which of the segments it saw.

constexpr std::size_t kMSS = 1448;
constexpr std::uint32_t kDataStart = 5001; // the server's first data byte

enum tFINPlace {
  fpAtEnd,       // at the end of everything the server sent
  fpWithLast,    // on a copy of the last segment: its data again, with the FIN after it
  fpAtHole,      // at the start of the lost segment, before sending it again
  fpInsideData,  // at the start of the last segment, without its data
};

struct tLossCase {
  const char *Name;
  bool HoleCaptured;   // the lost segment was lost after the capture point
  bool LastCaptured;   // the last data segment reached the capture point
  bool Retransmit;     // the server sends the lost segment again before its FIN
  tFINPlace FIN;
  bool FINSeqNoWrong;  // the verdict on the server's FIN
};

class LossyTransfer : public TCPCheckerTransfers, public ::testing::WithParamInterface<tLossCase> {};

void PlayLossy(tFrameTransfer &X, const tLossCase &c) {
  X.Handshake(512);
  X.Send(true, PSH | ACK, 100, 512);
  for (int i = 0; i < 10; ++i) {
    const bool hole = i == 3, last = i == 9;
    X.SendAt(false, PSH | ACK, X.Server.Seq, kMSS, 512, hole ? c.HoleCaptured : (!last || c.LastCaptured));
    if (hole) X.Client.HeldAck = X.Server.Seq - static_cast<std::uint32_t>(kMSS);
    X.Send(true, ACK, 0, 512); // a duplicate acknowledgement after the hole
  }
  const std::uint32_t holeStart = kDataStart + 3 * kMSS, lastStart = kDataStart + 9 * kMSS;
  if (c.Retransmit) {
    X.SendAt(false, PSH | ACK, holeStart, kMSS, 512);
    X.Client.HeldAck = 0;
    X.Send(true, ACK, 0, 512);
  }
  switch (c.FIN) {
  case fpAtEnd: X.Send(false, FIN | ACK, 0, 512); break;
  case fpWithLast: X.SendAt(false, FIN | PSH | ACK, lastStart, kMSS, 512); break;
  case fpAtHole: X.SendAt(false, FIN | ACK, holeStart, 0, 512); break;
  case fpInsideData: X.SendAt(false, FIN | ACK, lastStart, 0, 512); break;
  }
  X.Client.HeldAck = 0;
  X.Send(true, ACK, 0, 512);
  X.Send(true, FIN | ACK, 0, 512);
  X.Send(false, ACK, 0, 512);
}

TEST_P(LossyTransfer, ServerFINIsJudgedAgainstEverythingItSent) {
  const tLossCase &c = GetParam();
  PlayLossy(X, c);
  Engine.PrepareNextPass();
  const tTCPBasicConversationState &S = X.State();
  EXPECT_EQ(HasSymptom(S, tsFINSeqNoWrong), c.FINSeqNoWrong);
  EXPECT_EQ(S.ServerFINCount, 1);
  EXPECT_EQ(S.ClientFINCount, 1);
  EXPECT_FALSE(HasSymptom(S, tsServerFINRetransmit));
  // The client's FIN, at the end of its request, is in place in every case.
  EXPECT_EQ(S.ClientFINSequenceNo.Value, 1101u);
}

INSTANTIATE_TEST_SUITE_P(
    TCPCheckerTransfers, LossyTransfer,
    ::testing::Values(
        // The hole sent again, then the FIN at the end of all data: in place, whether the capture
        // saw the lost segment or not.
        tLossCase{"HoleLostAfterCaptureRetransmitted", true, true, true, fpAtEnd, false},
        tLossCase{"HoleLostBeforeCaptureRetransmitted", false, true, true, fpAtEnd, false},
        tLossCase{"NoRetransmission", true, true, false, fpAtEnd, false},
        tLossCase{"FINOnTheLastSegmentSentAgain", false, true, true, fpWithLast, false},
        // The last data segment never reached the capture point: the FIN lies beyond everything
        // the server was seen to send.
        tLossCase{"FINBeyondWhatWasSent", true, false, true, fpAtEnd, true},
        // A FIN where data the receiver still waits for was not yet sent again.
        tLossCase{"FINAtTheHoleNotYetSentAgain", false, true, false, fpAtHole, true},
        // A FIN at the start of data already sent.
        tLossCase{"FINInsideDataSent", true, true, true, fpInsideData, true}),
    [](const ::testing::TestParamInfo<tLossCase> &I) { return std::string(I.param.Name); });

// The client closes first after its upload lost a segment: the same rule for the other side.
TEST_F(TCPCheckerTransfers, ClientFINAfterRetransmittedHoleIsInPlace) {
  X.Handshake(512);
  const std::uint32_t start = X.Client.Seq;
  for (int i = 0; i < 6; ++i) {
    X.SendAt(true, PSH | ACK, X.Client.Seq, kMSS, 512, i != 2);
    X.Send(false, ACK, 0, 512);
  }
  X.SendAt(true, PSH | ACK, start + 2 * kMSS, kMSS, 512);
  X.Send(false, ACK, 0, 512);
  X.Send(true, FIN | ACK, 0, 512);
  X.Send(false, FIN | ACK, 0, 512);
  X.Send(true, ACK, 0, 512);
  Engine.PrepareNextPass();
  const tTCPBasicConversationState &S = X.State();
  EXPECT_FALSE(HasSymptom(S, tsFINSeqNoWrong));
  EXPECT_EQ(S.ClientFINSequenceNo.Value, start + 6 * kMSS);
  EXPECT_EQ(S.HighestClientNextSeq, start + 6 * kMSS + 1);
  // The continuity count still follows the next expected sequence: the segment after the unseen
  // one, the segment sent again (behind it), and the FIN (after the data beyond the repeated one).
  EXPECT_EQ(S.ClientSequenceGap, 3);
}

// Segments that do not continue the server's data leave the point its FIN is judged against
// alone: a second SYN/ACK with another initial sequence number, and a segment far beyond the
// client's window (damaged on the way).
TEST_F(TCPCheckerTransfers, SegmentsOutsideTheSequenceSpaceDoNotMoveTheFINReference) {
  X.Handshake(512);
  X.SendAt(false, SYN | ACK, 5000 + 16000000, 0, 65483);
  X.Server.Seq = 5001;
  X.Send(true, PSH | ACK, 100, 512);
  X.Send(false, PSH | ACK, kMSS, 512);
  X.SendAt(false, PSH | ACK, 5001 + 1000000, 48, 512);
  X.Server.Seq = 5001 + kMSS;
  X.Send(true, ACK, 0, 512);
  X.Send(false, PSH | ACK, kMSS, 512);
  X.Send(false, FIN | ACK, 0, 512);
  X.Send(true, FIN | ACK, 0, 512);
  X.Send(false, ACK, 0, 512);
  Engine.PrepareNextPass();
  const tTCPBasicConversationState &S = X.State();
  EXPECT_FALSE(HasSymptom(S, tsFINSeqNoWrong));
  EXPECT_EQ(S.ServerFINSequenceNo.Value, 5001u + 2 * kMSS);
  EXPECT_EQ(S.HighestServerNextSeq, 5001u + 2 * kMSS + 1);
}

} // namespace
