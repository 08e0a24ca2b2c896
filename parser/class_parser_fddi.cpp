/*
 * Parsing reads the frame control byte and both 6-byte addresses of the 13-byte header, reversing
 * the bits of each address byte. It then hands on LLC or the remaining payload.
 */
#include "parser/class_parser_fddi.h"

#include "parser/definition_parser_ids.h"

namespace {
constexpr std::int32_t kHeaderSize = 13;

// Swaps nibbles, then bit pairs, then single bits; e.g. 0x01 becomes 0x80.
std::uint8_t ReverseBits(std::uint8_t b) {
  b = static_cast<std::uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = static_cast<std::uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return static_cast<std::uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}
} // namespace

tParseResult tFDDIParser::parse() {
  const std::int32_t off = FrameOffset();
  setOSILayer(2);
  const std::uint8_t *h = BytesAt(off, kHeaderSize);
  if (!h) return prFailUndersize;
  priv_framecontrol = h[0];
  for (int i = 0; i < 6; ++i) {
    priv_destination.RangeBytes[static_cast<std::size_t>(i)] = ReverseBits(h[1 + i]);
    priv_source.RangeBytes[static_cast<std::size_t>(i)] = ReverseBits(h[7 + i]);
  }
  prot_layersize = kHeaderSize;
  // IsLLCFrame masks with 0x78, so both 0x50-0x57 and 0xD0-0xD7 take the LLC branch.
  setNextAnchor(IsLLCFrame() ? ptLLC : ptRemainingPayload, off + kHeaderSize);
  return prSuccess;
}
