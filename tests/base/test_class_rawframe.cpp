/*
 * Unit tests for tRawFrame, which holds one captured frame's bytes together with its timing, wire
 * and file details. Small helpers build the wire, location and byte inputs. The bytes count up
 * from 0, so each byte's value equals its offset modulo 256 and any read can be checked against
 * its position. The tests cover how the timestamp is built from a base date and ticks, and whether
 * bytes are copied or referenced through a shared owner. They also cover how reassign resets a
 * reused frame, the capture size limit, the checked byte readers, chunks, data equality and the
 * CRC.
 */
#include "base/class_rawframe.h"

#include "base/base_exceptions.h"

#include <gtest/gtest.h>
#include <numeric>

namespace {

// Builds wire details whose WireSize defaults to the capture size. A wireSize of 0 means "same as
// captured", so a test cannot ask for a real wire size of 0 through this helper.
tWireDetails Wire(std::uint32_t captureSize, std::uint32_t wireSize = 0) {
  tWireDetails w;
  w.initialize();
  w.CaptureSize = captureSize;
  w.WireSize = wireSize ? wireSize : captureSize;
  return w;
}

tFileFrameLocation Location(std::int32_t file, std::int64_t frame, std::int64_t offset) {
  tFileFrameLocation l;
  l.FileIndex = file;
  l.FileFrameIndex = frame;
  l.FileOffset = offset;
  return l;
}

// Returns n bytes 0, 1, 2, … and wraps after 255, because iota increments a uint8_t. In a
// 300'000-byte buffer, byte 256 is 0 again.
std::vector<std::uint8_t> Counting(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), std::uint8_t{0});
  return v;
}

// Builds a heap frame that copies the given bytes, since no owner is passed. Capture and wire size
// both equal the byte count, and the location is fixed at file 1, frame 1, offset 24.
std::unique_ptr<tRawFrame> MakeFrame(const std::vector<std::uint8_t> &bytes, double absolute = 0,
                                     std::int64_t ticks = 0, std::uint16_t nano = 0) {
  tTimingDetails t;
  t.AbsoluteTime = absolute;
  t.TraceTicks = ticks;
  t.NanoTicks = nano;
  return std::make_unique<tRawFrame>(t, Wire(static_cast<std::uint32_t>(bytes.size())),
                                     Location(1, 1, 24), bytes.data());
}

} // namespace

// The cases treat ticks as microseconds after midnight of the base date, with NanoTicks adding
// nanoseconds below that. For example, 63'912'345'678 µs is 63'912 s (17:45:12) plus 345'678 µs,
// so with NanoTicks 9 the expected nanoseconds are 345'678 × 1000 + 9 = 345'678'009.
TEST(RawFrame, TimeStampFromDayAndTicks) {
  struct Case {
    double absolute;
    std::int64_t ticks;
    std::uint16_t nano;
    double expected;
    std::int32_t expectedNs;
  };
  // In the second case, 86'400'000'001 µs is one full day of 86'400 s plus 1 µs. The date
  // therefore rolls to the next midnight and the nanosecond part is 1'000.
  const Case cases[] = {
      // 17:45:12.345678 after midnight; the time of day of the base date-time is dropped.
      {EncodeDateTime(2021, 3, 4, 17, 45, 10), 63'912'345'678, 9, EncodeDateTime(2021, 3, 4, 17, 45, 12), 345'678'009},
      // One day and one microsecond.
      {EncodeDateTime(2021, 3, 4, 23, 59, 59), 86'400'000'001, 0, EncodeDateTime(2021, 3, 5), 1'000},
      // Negative ticks: midnight of the base day, nanoseconds from NanoTicks only.
      {EncodeDateTime(2021, 3, 4, 12), -5, 7, EncodeDateTime(2021, 3, 4), 7},
      // The same second of the day twice, on another day each time, then again in that second.
      {EncodeDateTime(2021, 3, 4), 63'912'345'678, 0, EncodeDateTime(2021, 3, 4, 17, 45, 12), 345'678'000},
      {EncodeDateTime(2022, 1, 1), 63'912'345'678, 0, EncodeDateTime(2022, 1, 1, 17, 45, 12), 345'678'000},
      {EncodeDateTime(2022, 1, 1), 63'912'999'999, 1, EncodeDateTime(2022, 1, 1, 17, 45, 12), 999'999'001},
      {EncodeDateTime(2022, 1, 1), 63'913'000'000, 0, EncodeDateTime(2022, 1, 1, 17, 45, 13), 0},
  };
  const auto bytes = Counting(60);
  for (const auto &c : cases) {
    const auto f = MakeFrame(bytes, c.absolute, c.ticks, c.nano);
    // The ticks are streamed into failure messages so that a failing case can be told apart from
    // the others.
    EXPECT_EQ(f->Timestamp().datetime, c.expected) << c.ticks;
    EXPECT_EQ(f->Timestamp().nanoseconds, c.expectedNs) << c.ticks;
    // Ticks() must return TraceTicks unchanged, including the negative value.
    EXPECT_EQ(f->Ticks(), c.ticks);
  }
}

// Checks that each wire and file detail given to the constructor comes back unchanged through its
// accessor. This includes a frame index above 32 bits and a file offset above 32 bits.
TEST(RawFrame, TakesOverWireAndFileDetails) {
  tWireDetails w = Wire(60, 1514);
  w.LinkType = 113;
  w.InterfaceID = 3;
  w.LinkID = tGUID::NewRandom();
  w.Dropped = 42;
  w.FrameFlags.Value = 0x01000001;
  w.FrameFlags.Present = true;
  w.FrameType = tftPCAPngEnhanced;
  const auto bytes = Counting(60);
  // An empty tTimingDetails is enough here, because only wire and file details are checked.
  tRawFrame f(tTimingDetails{}, w, Location(7, 12345678901LL, 5'000'000'000LL), bytes.data());
  EXPECT_EQ(f.LinkType(), 113u);
  EXPECT_EQ(f.FrameSize(), 60u);
  EXPECT_EQ(f.WireSize(), 1514u);
  EXPECT_EQ(f.InterfaceID(), 3u);
  EXPECT_EQ(f.InterfaceLinkID(), w.LinkID);
  EXPECT_EQ(f.DropCount(), 42u);
  EXPECT_EQ(f.FrameFlags(), w.FrameFlags);
  EXPECT_EQ(f.FrameFileType(), tftPCAPngEnhanced);
  EXPECT_EQ(f.TracefileID(), 7);
  EXPECT_EQ(f.FileFrameID(), 12345678901ULL);
  EXPECT_EQ(f.FileOffset(), 5'000'000'000LL);
  EXPECT_EQ(f.FilePosition().FileOffset, 5'000'000'000LL);
  // FilePosition compares equal to a location with offset 0 even though its FileOffset is
  // 5'000'000'000. Location equality must therefore leave FileOffset out.
  EXPECT_EQ(f.FilePosition(), Location(7, 12345678901LL, 0));
  EXPECT_TRUE(f.Commentlist().empty());
}

// Covers the two ways to build a frame. Without an owner the bytes are copied; with a shared_ptr
// owner the frame points into the owner's buffer and shares its lifetime.
TEST(RawFrame, CopiesOrRefersToTheBytes) {
  auto bytes = Counting(100);
  tRawFrame copy(tTimingDetails{}, Wire(100), Location(1, 1, 0), bytes.data());
  EXPECT_NE(copy.Data(), bytes.data());
  // Changing the source buffer after construction must not show in the frame, so byte 0 stays 0.
  bytes[0] = 0xEE;
  EXPECT_EQ(copy.getByte(0), 0);

  auto owner = std::make_shared<std::vector<std::uint8_t>>(Counting(100));
  // The weak_ptr observes the buffer's lifetime without extending it.
  std::weak_ptr<std::vector<std::uint8_t>> watch = owner;
  {
    tRawFrame view(tTimingDetails{}, Wire(100), Location(1, 1, 0), owner->data() + 10, owner);
    const std::uint8_t *expected = owner->data() + 10;
    // Dropping the test's own reference leaves the frame as the only holder of the buffer.
    owner.reset();
    ASSERT_FALSE(watch.expired()); // the frame keeps the buffer alive
    EXPECT_EQ(view.Data(), expected);
    EXPECT_EQ(view.getByte(0), 10);
    EXPECT_EQ(view.FrameSize(), 90u + 10u); // as many bytes as the wire details say
  }
  // Leaving the scope destroys the view, which releases the last reference to the buffer.
  EXPECT_TRUE(watch.expired());
}

TEST(RawFrame, ReassignedFrameEqualsANewOne) {
  // A frame with its own copy, comments and other details is reused as a view of other bytes.
  auto bytes = Counting(100);
  tWireDetails w = Wire(100, 1500);
  w.LinkType = 113;
  w.InterfaceID = 3;
  w.LinkID = tGUID::NewRandom();
  w.Dropped = 9;
  w.FrameType = tftPCAPngEnhanced;
  tTimingDetails t;
  t.AbsoluteTime = EncodeDateTime(2021, 3, 4);
  t.TraceTicks = 1'000'000;
  tRawFrame f(t, w, Location(7, 70, 700), bytes.data());
  // A comment is set so that the test can check that reassign clears it.
  f.setCommentlist({"a comment"});

  auto owner = std::make_shared<std::vector<std::uint8_t>>(Counting(60));
  std::weak_ptr<std::vector<std::uint8_t>> watch = owner;
  tTimingDetails t2;
  t2.AbsoluteTime = EncodeDateTime(2022, 5, 6);
  t2.TraceTicks = 2'500'000;
  t2.NanoTicks = 3;
  // fresh is built with the same arguments as the reassign call below, so every accessor of the
  // reused frame can be compared against it.
  const tRawFrame fresh(t2, Wire(50), Location(2, 20, 200), owner->data() + 10, owner);
  f.reassign(t2, Wire(50), Location(2, 20, 200), owner->data() + 10, owner);
  // The reused frame now points into the owner's buffer at offset 10 instead of keeping its old
  // copied bytes.
  EXPECT_EQ(f.Data(), owner->data() + 10);
  EXPECT_EQ(f.FrameSize(), fresh.FrameSize());
  EXPECT_EQ(f.WireSize(), fresh.WireSize());
  EXPECT_EQ(f.LinkType(), fresh.LinkType());
  EXPECT_EQ(f.InterfaceID(), fresh.InterfaceID());
  EXPECT_EQ(f.InterfaceLinkID(), fresh.InterfaceLinkID());
  EXPECT_EQ(f.DropCount(), fresh.DropCount());
  EXPECT_EQ(f.FrameFileType(), fresh.FrameFileType());
  EXPECT_EQ(f.FilePosition(), fresh.FilePosition());
  EXPECT_EQ(f.Timestamp(), fresh.Timestamp());
  EXPECT_EQ(f.Ticks(), fresh.Ticks());
  // The old frame's comment list does not carry over into the reassigned frame.
  EXPECT_TRUE(f.Commentlist().empty());
  owner.reset();
  EXPECT_FALSE(watch.expired()); // both frames hold the buffer
  // Without bytes the reused frame holds none and lets the old owner go.
  f.reassign(t2, Wire(0), Location(2, 21, 300), nullptr, nullptr);
  EXPECT_EQ(f.Data(), nullptr);
  // Wire(0) gives a capture size of 0 and nullptr gives no data, so the frame ends up empty.
  EXPECT_EQ(f.FrameSize(), 0u);
}

TEST(RawFrame, LongCapturesAreCutToTheLimitAndMissingBytesGiveAnEmptyFrame) {
  // Counting wraps, so big[i] is i modulo 256.
  const auto big = Counting(300'000);
  for (std::uint32_t size : {70'000u, 262'144u, 300'000u}) {
    tRawFrame f(tTimingDetails{}, Wire(size), Location(1, 1, 0), big.data());
    // Sizes above tRawFrame::kMaxCaptureSize are expected to be cut to that limit. Sizes at or
    // below it are kept as given.
    const std::uint32_t held = std::min(size, tRawFrame::kMaxCaptureSize);
    EXPECT_EQ(f.FrameSize(), held);
    // WireSize keeps the full size even when the captured bytes are cut.
    EXPECT_EQ(f.WireSize(), size);
    EXPECT_EQ(f.getByte(static_cast<std::int32_t>(held) - 1), big[held - 1]);
    // The first offset past the held bytes must throw.
    EXPECT_THROW(f.getByte(static_cast<std::int32_t>(held)), EAssertionFailed);
  }
  // A null data pointer yields an empty frame, even though the wire details claim 60 bytes.
  tRawFrame none(tTimingDetails{}, Wire(60), Location(1, 1, 0), nullptr);
  EXPECT_EQ(none.FrameSize(), 0u);
  EXPECT_EQ(none.Data(), nullptr);
}

TEST(RawFrame, ByteReadersCheckEveryOffset) {
  const auto bytes = Counting(60);
  const auto f = MakeFrame(bytes);
  EXPECT_EQ(f->getByte(59), 59);
  EXPECT_EQ(f->getWord(58), 0x3B3A); // host order: byte 58 low, byte 59 high
  // Bytes 56 to 59 are 0x38, 0x39, 0x3A and 0x3B. Read with byte 56 as the lowest, they give
  // 0x3B3A3938.
  EXPECT_EQ(f->getLongWord(56), 0x3B3A3938u);
  struct Bad {
    int reader;
    std::int32_t offset;
    const char *message;
  };
  // Each reader needs its full width of bytes starting at the offset. A word at 59 would need byte
  // 60, and a long word at 57 would need bytes up to 60; both lie past the 60 captured bytes. The
  // largest int32 offset must also be refused rather than wrap into range.
  const Bad bad[] = {
      {1, 60, "Invalid offset 60, frame only has 60 captured bytes (tRawFrame.getByte)"},
      {1, -1, "Invalid offset -1, frame only has 60 captured bytes (tRawFrame.getByte)"},
      {2, 59, "Invalid offset 59, frame only has 60 captured bytes (tRawFrame.getWord)"},
      {4, 57, "Invalid offset 57, frame only has 60 captured bytes (tRawFrame.getLongWord)"},
      {4, 2147483647, "Invalid offset 2147483647, frame only has 60 captured bytes (tRawFrame.getLongWord)"},
  };
  // The reader field selects which of the three readers receives the offset.
  for (const auto &b : bad) {
    try {
      if (b.reader == 1) f->getByte(b.offset);
      if (b.reader == 2) f->getWord(b.offset);
      if (b.reader == 4) f->getLongWord(b.offset);
      // This line is reached only if the reader returned instead of throwing.
      ADD_FAILURE() << "no failure for " << b.message;
    } catch (const EAssertionFailed &e) {
      const std::string msg = e.what();
      // rfind at position 0 is a prefix test. The message must start with the expected text
      // followed by the source tag; the tag's line number is not compared.
      EXPECT_EQ(msg.rfind(std::string(b.message) + " (base/class_rawframe, line ", 0), 0u) << msg;
    }
  }
  // After the data is discarded, no offset is readable, not even 0.
  f->DiscardFrameData();
  EXPECT_EQ(f->Data(), nullptr);
  EXPECT_THROW(f->getByte(0), EAssertionFailed);
}

TEST(RawFrame, ChunksOfTheBytes) {
  const auto f = MakeFrame(Counting(60));
  struct Case {
    std::int32_t from, length, expectedLen;
  };
  // A length of 0 means up to the end, and a length past the end is cut to the 50 bytes left after
  // offset 10. A start at or after the end, a negative start or a negative length gives an empty
  // chunk.
  const Case cases[] = {{10, 0, 50}, {10, 100, 50}, {10, 5, 5}, {60, 0, 0}, {70, 0, 0}, {-5, 10, 0}, {0, -3, 0}};
  for (const auto &c : cases) {
    const tFrameChunk chunk = f->FrameDataAsChunk(c.from, c.length);
    ASSERT_EQ(chunk.Len, c.expectedLen) << c.from << "," << c.length;
    if (c.expectedLen > 0) {
      // Since each byte equals its offset, the chunk's first byte must equal its start offset.
      EXPECT_EQ(chunk.Data.front(), c.from);
    }
  }
}

TEST(RawFrame, DataEqualityAndCRC) {
  const auto bytes = Counting(64);
  const auto a = MakeFrame(bytes, EncodeDateTime(2021, 1, 1), 5);
  const auto b = MakeFrame(bytes, EncodeDateTime(2022, 2, 2), 99);
  const auto shorter = MakeFrame(Counting(63));
  // Frames with the same bytes compare equal even though their timestamps and ticks differ. A
  // frame one byte shorter does not.
  EXPECT_TRUE(a->FrameDataIsEqualTo(*b));
  EXPECT_FALSE(a->FrameDataIsEqualTo(*shorter));
  // A three-byte frame is shorter than a four-byte check sequence, and it is expected to give 0.
  EXPECT_EQ(MakeFrame(Counting(3))->CRC32(), 0u);

  // An Ethernet frame ending in a correct frame check sequence (sent least significant byte
  // first): CRC32 equals the last four bytes read big-endian.
  std::vector<std::uint8_t> eth = Counting(60);
  const std::uint32_t fcs = CalcCRC32(eth.data(), 60);
  // Appends the check value least significant byte first, the order in which a frame check
  // sequence is sent.
  for (int i = 0; i < 4; ++i) eth.push_back(static_cast<std::uint8_t>(fcs >> (8 * i)));
  const auto f = MakeFrame(eth);
  const std::uint32_t lastFourBigEndian =
      (std::uint32_t{eth[60]} << 24) | (std::uint32_t{eth[61]} << 16) | (std::uint32_t{eth[62]} << 8) | eth[63];
  EXPECT_EQ(f->CRC32(), lastFourBigEndian);
  eth[10] ^= 1; // a damaged frame no longer matches its check sequence
  EXPECT_NE(MakeFrame(eth)->CRC32(), lastFourBigEndian);
}
