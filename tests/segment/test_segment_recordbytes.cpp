// The byte-level values of work-file records: every kind comes back as written, in little-endian
// order and with varints of the expected length, and a read past the block or an overlong varint
// raises the damaged-file error naming the file.
#include "segment/segment_recordbytes.h"

#include "base/base_exceptions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

const std::uint8_t *BytesOf(const std::string &s) { return reinterpret_cast<const std::uint8_t *>(s.data()); }

} // namespace

TEST(SegmentRecordBytes, ValuesComeBackAsWritten) {
  std::string out;
  tRecordWriter w(out);
  w.U8(0xAB);
  w.U16(0xBEEF);
  w.U32(0xDEADBEEFu);
  w.U64(0x0123456789ABCDEFull);
  w.I32(std::numeric_limits<std::int32_t>::min());
  w.I64(-2);
  w.Text("segment");
  w.Text("");
  w.Varint(0);
  w.Varint(std::numeric_limits<std::uint64_t>::max());
  w.Signed(std::numeric_limits<std::int64_t>::min());
  w.Signed(std::numeric_limits<std::int64_t>::max());
  w.Signed(-1);
  const std::string name = "values";
  tRecordReader r(BytesOf(out), out.size(), name);
  EXPECT_EQ(r.U8(), 0xAB);
  EXPECT_EQ(r.U16(), 0xBEEF);
  EXPECT_EQ(r.U32(), 0xDEADBEEFu);
  EXPECT_EQ(r.U64(), 0x0123456789ABCDEFull);
  EXPECT_EQ(r.I32(), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(r.I64(), -2);
  EXPECT_EQ(r.Text(), "segment");
  EXPECT_EQ(r.Text(), "");
  EXPECT_EQ(r.Varint(), 0u);
  EXPECT_EQ(r.Varint(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(r.Signed(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(r.Signed(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(r.Signed(), -1);
  EXPECT_TRUE(r.AtEnd());
}

TEST(SegmentRecordBytes, LittleEndianAndShortVarints) {
  std::string out;
  tRecordWriter w(out);
  w.U32(0x04030201u);
  EXPECT_EQ(out, std::string("\x01\x02\x03\x04", 4));
  out.clear();
  w.Varint(127);
  EXPECT_EQ(out.size(), 1u);
  w.Varint(128);
  EXPECT_EQ(out, std::string("\x7F\x80\x01", 3));
  out.clear();
  w.Signed(-1); // zigzag: small negative numbers stay one byte
  w.Signed(1);
  EXPECT_EQ(out, std::string("\x01\x02", 2));
}

TEST(SegmentRecordBytes, DamagedBlocksRaiseTheErrorNamingTheFile) {
  const std::string name = "damaged.seg";
  const std::string shortValue("\x01\x02\x03", 3);
  tRecordReader cut(BytesOf(shortValue), shortValue.size(), name);
  try {
    cut.U32();
    ADD_FAILURE() << "a value past the block was read";
  } catch (const EInOutError &e) {
    EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
  }
  const std::string text("\x05\x00\x00\x00" "abc", 7); // says 5 bytes, holds 3
  tRecordReader shortText(BytesOf(text), text.size(), name);
  EXPECT_THROW(shortText.Text(), EInOutError);
  const std::string overlong(11, '\x80'); // a varint that never ends within 64 bits
  tRecordReader varint(BytesOf(overlong), overlong.size(), name);
  try {
    varint.Varint();
    ADD_FAILURE() << "an overlong number was read";
  } catch (const EInOutError &e) {
    EXPECT_NE(std::string(e.what()).find("a number is too long"), std::string::npos) << e.what();
  }
}
