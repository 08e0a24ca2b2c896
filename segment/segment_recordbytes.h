// The byte-level values of work-file records: tRecordWriter appends numbers, varints and texts
// in little-endian order to a buffer, tRecordReader reads them back from a block and raises the
// damaged-file error for a read past its end or a number that does not fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Appends values in little-endian order.
class tRecordWriter {
public:
  explicit tRecordWriter(std::string &Out) : priv_Out(Out) {}
  void U8(std::uint8_t v) { priv_Out += static_cast<char>(v); }
  void U16(std::uint16_t v);
  void U32(std::uint32_t v);
  void U64(std::uint64_t v);
  void I32(std::int32_t v) { U32(static_cast<std::uint32_t>(v)); }
  void I64(std::int64_t v) { U64(static_cast<std::uint64_t>(v)); }
  // A length (u32) and the text.
  void Text(std::string_view s);
  // Seven bits a byte, the low ones first (LEB128); Signed zigzag-encodes first.
  void Varint(std::uint64_t v);
  void Signed(std::int64_t v) { Varint((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63)); }

private:
  std::string &priv_Out;
};

// Reads values written by tRecordWriter; a read past the end raises EInOutError naming Name.
class tRecordReader {
public:
  tRecordReader(const std::uint8_t *Data, std::size_t Size, const std::string &Name)
      : priv_Data(Data), priv_Size(Size), priv_Name(&Name) {}
  bool AtEnd() const { return priv_Pos == priv_Size; }
  std::uint8_t U8() { return *Take(1); }
  std::uint16_t U16();
  std::uint32_t U32();
  std::uint64_t U64();
  std::int32_t I32() { return static_cast<std::int32_t>(U32()); }
  std::int64_t I64() { return static_cast<std::int64_t>(U64()); }
  void Bytes(void *Data, std::size_t Size);
  std::string_view Text();
  // A number written by tRecordWriter::Varint or Signed.
  std::uint64_t Varint();
  std::int64_t Signed() {
    const std::uint64_t v = Varint();
    return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
  }
  // Raises the damaged-file error for this file.
  [[noreturn]] void Damaged(std::string_view What) const;

private:
  const std::uint8_t *Take(std::size_t n);
  const std::uint8_t *priv_Data;
  std::size_t priv_Size;
  std::size_t priv_Pos = 0;
  const std::string *priv_Name;
};
