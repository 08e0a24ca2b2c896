// The little-endian values of work-file records: writing them to a buffer and reading them back,
// bounded by the block they are read from.
#include "segment/segment_recordbytes.h"

#include "base/base_exceptions.h"

#include <cstring>

void tRecordWriter::U16(std::uint16_t v) {
  // Low byte first: 0x1234 is written as 0x34 then 0x12.
  const char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
  priv_Out.append(b, 2);
}

void tRecordWriter::U32(std::uint32_t v) {
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
  priv_Out.append(b, 4);
}

void tRecordWriter::U64(std::uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
  priv_Out.append(b, 8);
}

void tRecordWriter::Text(std::string_view s) {
  U32(static_cast<std::uint32_t>(s.size()));
  priv_Out.append(s.data(), s.size());
}

void tRecordWriter::Varint(std::uint64_t v) {
  // Example: 300 (0x12C) becomes 0xAC (low seven bits with the continuation bit) then 0x02; the
  // char cast keeps only the low eight bits.
  while (v >= 0x80) {
    priv_Out += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  priv_Out += static_cast<char>(v);
}

const std::uint8_t *tRecordReader::Take(std::size_t n) {
  // The check subtracts rather than adding, so a huge n cannot wrap around; priv_Pos never passes
  // priv_Size because every advance goes through here, and Damaged throws first.
  if (priv_Size - priv_Pos < n) Damaged("a record runs past its block");
  const std::uint8_t *p = priv_Data + priv_Pos;
  priv_Pos += n;
  return p;
}

std::uint16_t tRecordReader::U16() {
  const std::uint8_t *p = Take(2);
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

std::uint32_t tRecordReader::U32() {
  const std::uint8_t *p = Take(4);
  std::uint32_t v = 0;
  // Bytes are folded in from the highest down, so p[0] ends as the low byte.
  for (int i = 3; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

std::uint64_t tRecordReader::U64() {
  const std::uint8_t *p = Take(8);
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

void tRecordReader::Bytes(void *Data, std::size_t Size) { std::memcpy(Data, Take(Size), Size); }

std::string_view tRecordReader::Text() {
  const std::uint32_t n = U32();
  // The view points into the block and lives only as long as its bytes do.
  const std::uint8_t *p = Take(n);
  return {reinterpret_cast<const char *>(p), n};
}

std::uint64_t tRecordReader::Varint() {
  std::uint64_t v = 0;
  // At most ten bytes are read (shifts 0 to 63); in the tenth only the lowest bit survives the
  // shift, and a continuation bit there ends in Damaged.
  for (int shift = 0; shift < 64; shift += 7) {
    const std::uint8_t b = *Take(1);
    v |= std::uint64_t{b & 0x7Fu} << shift;
    if ((b & 0x80) == 0) return v;
  }
  Damaged("a number is too long");
}

void tRecordReader::Damaged(std::string_view What) const {
  // priv_Name refers to the caller's string, which must outlive the reader.
  throw EInOutError("Damaged work file \"" + *priv_Name + "\": " + std::string(What) + ".");
}
