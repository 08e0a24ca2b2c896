/*
 * Tests the shared parser base through a probe subclass that makes its protected readers public,
 * plus the arena that builds parsers. The probe's parse only sets fixed results, so the tests
 * isolate what the base does: storing geometry, bounds-checked reads that return 0 and record
 * prFailUndersize, cursor reads that advance unless peeking, one-based diagnostic lookup, and
 * arena ownership, where objects are destroyed newest first and storage is reused after
 * releaseLast or clear. Counted and throwing parsers let the arena tests observe construction,
 * destruction order and exception behaviour.
 */
#include "parser/class_parser_baseclass.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Exposes the protected readers of the base class.
class tProbeParser : public tFrameParser {
public:
  using tFrameParser::tFrameParser;
  bool checkIsPlausible() override { return true; }
  // Fixed results show which values parse changes: layer 0 becomes 2, size 0 becomes 4.
  tParseResult parse() override {
    setOSILayer(2);
    prot_layersize = 4;
    // The anchor offset is relative to the frame start, so with a frame offset of 3 it becomes 7.
    setNextAnchor(0x0800, FrameOffset() + 4);
    return prSuccess;
  }
  using tFrameParser::BytesAt;
  using tFrameParser::BytesFrom;
  using tFrameParser::CopyBytes;
  using tFrameParser::HasBytes;
  using tFrameParser::ReadByteAt;
  using tFrameParser::ReadU16;
  using tFrameParser::ReadU16LE;
  using tFrameParser::ReadU32;
  using tFrameParser::ReadU32LE;
  using tFrameParser::ReadU64;
  using tFrameParser::ReadU8;
  using tFrameParser::ReadUInt64At;
  using tFrameParser::ReadWordAt;
  // Clears the recorded error so the status checks that follow see only failures from later calls.
  void resetStatus() { prot_lasterrorstatus = prSuccess; }
};

// Each byte equals its index plus one, so any read result can be traced back to the bytes it used.
const std::vector<std::uint8_t> kBytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};

} // namespace

TEST(FrameParser, CreationSetsGeometryAndResetState) {
  // Frame length 10 and wire length 60 are kept as given; the next anchor, parent anchor and
  // diagnostics start empty until parse runs.
  tProbeParser p(kBytes.data(), 3, 10, 60, 42);
  EXPECT_EQ(p.FrameOffset(), 3);
  EXPECT_EQ(p.FrameLength(), 10);
  EXPECT_EQ(p.WireLength(), 60);
  EXPECT_EQ(p.FrameIndex(), 42);
  EXPECT_EQ(p.OSILayer(), 0);
  EXPECT_EQ(p.LayerSize(), 0);
  EXPECT_EQ(p.LastErrorStatus(), prSuccess);
  EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{0, 0}));
  EXPECT_EQ(p.ParentAnchor(), (tProtocolAnchor{0, 0}));
  EXPECT_EQ(p.getDiagnosticMsgCount(), 0);
  EXPECT_EQ(p.parse(), prSuccess);
  EXPECT_EQ(p.OSILayer(), 2);
  EXPECT_EQ(p.LayerSize(), 4);
  EXPECT_EQ(p.NextAnchor(), (tProtocolAnchor{0x0800, 7}));
}

TEST(FrameParser, ReadersStayInsideTheCapturedBytes) {
  tProbeParser p(kBytes.data(), 0, 10, 10, 1);
  EXPECT_EQ(p.ReadU8(9), 0x0A);
  EXPECT_EQ(p.ReadU16(8), 0x090A);
  EXPECT_EQ(p.ReadU16LE(8), 0x0A09);
  EXPECT_EQ(p.ReadU32(6), 0x0708090Au);
  EXPECT_EQ(p.ReadU32LE(0), 0x04030201u);
  // Eight bytes from index 2 end at index 9, the last captured byte; starting at 3 needs index 10
  // and fails.
  EXPECT_EQ(p.ReadU64(2), 0x030405060708090Aull);
  EXPECT_EQ(p.LastErrorStatus(), prSuccess);

  // Every read that would pass the last byte, start before the first, or overflow an offset
  // yields 0 and notes the failure.
  struct tCase {
    const char *what;
    std::uint64_t value;
  };
  // The reads run while the array is built, so all of them have happened before the status is
  // checked below.
  const tCase failing[] = {
      {"u8 at 10", p.ReadU8(10)},          {"u16 at 9", p.ReadU16(9)},
      {"u32 at 7", p.ReadU32(7)},          {"u64 at 3", p.ReadU64(3)},
      {"u8 at -1", p.ReadU8(-1)},          {"u16 at -1", p.ReadU16(-1)},
      {"u32 huge", p.ReadU32(INT64_MAX - 1)}, {"u16 int32 max", p.ReadU16(INT32_MAX)},
  };
  for (const auto &c : failing) EXPECT_EQ(c.value, 0u) << c.what;
  EXPECT_EQ(p.LastErrorStatus(), prFailUndersize);

  EXPECT_TRUE(p.HasBytes(0, 10));
  // An empty range that starts exactly at the end is still inside the capture.
  EXPECT_TRUE(p.HasBytes(10, 0));
  // Ten bytes from index 1 would need index 10, one past the end.
  EXPECT_FALSE(p.HasBytes(1, 10));
  EXPECT_FALSE(p.HasBytes(-1, 1));
  EXPECT_FALSE(p.HasBytes(0, -1));
  // BytesFrom gives the captured bytes left from an offset: 10 minus 4 is 6, and offsets outside
  // the capture give 0.
  EXPECT_EQ(p.BytesFrom(4), 6);
  EXPECT_EQ(p.BytesFrom(10), 0);
  EXPECT_EQ(p.BytesFrom(-3), 0);

  p.resetStatus();
  // On success BytesAt points straight into the caller's buffer; a range past the end gives
  // nullptr.
  EXPECT_EQ(p.BytesAt(6, 4), kBytes.data() + 6);
  EXPECT_EQ(p.BytesAt(7, 4), nullptr);
  std::uint8_t buf[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  // A failed copy still writes zeros over the destination, which is why the 0xFF fill is gone.
  EXPECT_FALSE(p.CopyBytes(8, buf, 4));
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[3], 0);
  EXPECT_TRUE(p.CopyBytes(0, buf, 4));
  EXPECT_EQ(buf[3], 0x04);
}

TEST(FrameParser, DataLengthSmallerThanBufferLimitsReads) {
  // Only the first 4 bytes count as captured, whatever follows in memory.
  tProbeParser p(kBytes.data(), 0, 4, 60, 1);
  EXPECT_EQ(p.ReadU32(0), 0x01020304u);
  EXPECT_EQ(p.ReadU8(4), 0);
  EXPECT_EQ(p.LastErrorStatus(), prFailUndersize);
  // A negative length or a missing buffer means nothing is captured.
  tProbeParser q(kBytes.data(), 0, -5, 60, 1);
  EXPECT_EQ(q.FrameLength(), 0);
  EXPECT_EQ(q.ReadU8(0), 0);
  tProbeParser r(nullptr, 0, 10, 60, 1);
  EXPECT_EQ(r.FrameLength(), 0);
  EXPECT_EQ(r.ReadU16(0), 0);
}

TEST(FrameParser, CursorReadersAdvanceUnlessPeeking) {
  tProbeParser p(kBytes.data(), 0, 10, 10, 1);
  std::int32_t off = 0;
  EXPECT_EQ(p.ReadByteAt(off, false), 0x01);
  EXPECT_EQ(off, 1);
  EXPECT_EQ(p.ReadWordAt(off, true, false), 0x0203);
  EXPECT_EQ(off, 1);
  // The second flag peeks without moving the offset; the third reads little-endian, giving 0x0302
  // from bytes 0x02, 0x03.
  EXPECT_EQ(p.ReadWordAt(off, false, true), 0x0302);
  EXPECT_EQ(off, 3);
  EXPECT_EQ(p.ReadUInt64At(off, false, false), 0u);
  // The 64-bit read at 3 needs bytes 3..10: one past the end, so it fails and still advances.
  EXPECT_EQ(off, 11);
  EXPECT_EQ(p.LastErrorStatus(), prFailUndersize);

  // A word read at the last captured byte fails and advances by 2; with Peek it stays.
  p.resetStatus();
  off = 9;
  EXPECT_EQ(p.ReadWordAt(off, true, false), 0);
  EXPECT_EQ(off, 9);
  EXPECT_EQ(p.ReadWordAt(off, false, false), 0);
  EXPECT_EQ(off, 11);
  EXPECT_EQ(p.LastErrorStatus(), prFailUndersize);

  off = 2;
  // Bytes 2 through 9 read little-endian end exactly at the capture end, so the offset reaches 10.
  EXPECT_EQ(p.ReadUInt64At(off, false, true), 0x0A09080706050403ull);
  EXPECT_EQ(off, 10);
}

TEST(FrameParser, DiagnosticMessagesAreIndexedFromOne) {
  tProbeParser p(kBytes.data(), 0, 10, 10, 7);
  p.addDiagnosticMsg(msWarning, 300);
  // The extra strings become param1 and param2 in that order.
  p.addDiagnosticMsg(msWarning, 400, "4", "3");
  tDiagnosticMsg ready;
  ready.initialize(msMajor, 505, "FQDNs", "6", "5");
  p.addDiagnosticMsg(ready);
  ASSERT_EQ(p.getDiagnosticMsgCount(), 3);
  EXPECT_EQ(p.getDiagnosticMsg(1).id, 300);
  EXPECT_EQ(p.getDiagnosticMsg(2).param2, "3");
  EXPECT_EQ(p.getDiagnosticMsg(3).severity, msMajor);
  // Index 0 and count plus one are outside the one-based range and yield an empty message with id
  // 0.
  EXPECT_EQ(p.getDiagnosticMsg(0).id, 0);
  EXPECT_EQ(p.getDiagnosticMsg(4).id, 0);
  p.clearDiagnosticMsgList();
  EXPECT_EQ(p.getDiagnosticMsgCount(), 0);
}

// ---- tParserArena ----

namespace {

// Counts constructed minus destroyed counted parsers, so any leak or double destroy shows up.
int gLive = 0;

class tCountedParser : public tProbeParser {
public:
  tCountedParser(int id, std::vector<int> *order)
      : tProbeParser(kBytes.data(), 0, 10, 10, 1), priv_id(id), priv_order(order) {
    ++gLive;
  }
  ~tCountedParser() override {
    --gLive;
    // Records each id as it is destroyed, exposing the arena's destruction order.
    if (priv_order) priv_order->push_back(priv_id);
  }
  int priv_id;
  std::vector<int> *priv_order;
  // 700 bytes per object makes 100 of them outgrow the inline storage; its first and last bytes
  // are written to detect overlapping objects.
  unsigned char priv_payload[700] = {};
};

class tThrowingParser : public tProbeParser {
public:
  // Throws after the base is built, to test that a failed construction leaves no trace in the
  // arena.
  tThrowingParser() : tProbeParser(kBytes.data(), 0, 10, 10, 1) { throw std::runtime_error("no"); }
};

} // namespace

TEST(ParserArena, DestroysNewestFirstAndSurvivesManyLayers) {
  std::vector<int> order;
  {
    tParserArena arena;
    // Far more than the inline storage holds: the arena moves on to heap blocks.
    std::vector<tCountedParser *> made;
    for (int i = 0; i < 100; ++i) made.push_back(arena.create<tCountedParser>(i, &order));
    EXPECT_EQ(gLive, 100);
    EXPECT_EQ(arena.LiveCount(), 100u);
    // Objects do not overlap and keep their contents.
    for (int i = 0; i < 100; ++i) {
      made[i]->priv_payload[0] = static_cast<unsigned char>(i);
      made[i]->priv_payload[699] = static_cast<unsigned char>(i);
    }
    for (int i = 0; i < 100; ++i) {
      EXPECT_EQ(made[i]->priv_id, i);
      EXPECT_EQ(made[i]->priv_payload[0], i);
      EXPECT_EQ(made[i]->priv_payload[699], i);
    }
    // Releasing the newest gives its space back; releasing another one is refused.
    arena.releaseLast(made[50]);
    EXPECT_EQ(gLive, 100);
    arena.releaseLast(made[99]);
    EXPECT_EQ(gLive, 99);
    // The space freed by releasing made[99] is handed out again at the same address.
    tCountedParser *again = arena.create<tCountedParser>(1000, &order);
    EXPECT_EQ(static_cast<void *>(again), static_cast<void *>(made[99]));
  }
  EXPECT_EQ(gLive, 0);
  // 100 objects plus id 1000 were destroyed: 99 by releaseLast, then at scope end 1000, 98, down
  // to 0.
  ASSERT_EQ(order.size(), 101u);
  EXPECT_EQ(order[0], 99);
  EXPECT_EQ(order[1], 1000);
  EXPECT_EQ(order[2], 98);
  EXPECT_EQ(order.back(), 0);
}

TEST(ParserArena, ThrowingConstructorLeavesArenaUnchanged) {
  tParserArena arena;
  auto *a = arena.create<tCountedParser>(1, nullptr);
  EXPECT_THROW(arena.create<tThrowingParser>(), std::runtime_error);
  EXPECT_EQ(arena.LiveCount(), 1u);
  auto *b = arena.create<tCountedParser>(2, nullptr);
  // b sits right after a, at sizeof rounded up to max_align_t alignment; a 780-byte object with
  // 16-byte alignment would place it 784 bytes on, so the thrown object used no space.
  EXPECT_EQ(reinterpret_cast<unsigned char *>(b) - reinterpret_cast<unsigned char *>(a),
            static_cast<std::ptrdiff_t>((sizeof(tCountedParser) + alignof(std::max_align_t) - 1) /
                                        alignof(std::max_align_t) * alignof(std::max_align_t)));
  arena.clear();
  EXPECT_EQ(arena.LiveCount(), 0u);
  EXPECT_EQ(gLive, 0);
  // After clear the storage is reused from its start.
  auto *c = arena.create<tCountedParser>(3, nullptr);
  EXPECT_EQ(static_cast<void *>(c), static_cast<void *>(a));
}
