/*
 * Decodes the 8-byte AYIYA fixed header, works out the lengths of the identity and signature that
 * follow it, and points the next layer at the tunnelled packet after them. Identity and Signature
 * later cut those areas from the frame using the lengths that parse stored.
 */
#include "parser/class_parser_ayiya.h"
#include "parser/common_tunnel_helpers.h"
#include "parser/definition_parser_ids.h"

namespace {
// The IP protocol numbers of packets AYIYA carries; other numbers name no layer here (the table's
// ids of other numbering spaces share some of their values).
std::int32_t LayerOfNextHeader(std::uint8_t NextHeader) noexcept {
  switch (NextHeader) {
  case 4: return ptIPv4inIP;
  case 41: return ptIPv6inIP;
  case 59: return ptNoNextHeader;
  default: return ptNone;
  }
}
} // namespace

bool tAYIYAParser::checkIsPlausible() {
  const std::int32_t off = FrameOffset();
  if (!HasBytes(off, kFixedHeader)) return false;
  const std::uint8_t b0 = ReadU8(off), b1 = ReadU8(off + 1), b2 = ReadU8(off + 2);
  // Byte 2 below 48 keeps the authentication nibble at most 2, and a clear bit 3 keeps the
  // operation code at most 7: 0x21 passes, while 0x30 and 0x08 fail.
  return (b0 & 0x0F) <= 2 && (b1 & 0x0F) <= 2 && b2 < 48 && (b2 & 0x08) == 0;
}

tParseResult tAYIYAParser::parse() {
  const std::int32_t off = FrameOffset();
  setOSILayer(3);
  // Set before the length check, so a failed parse still reports the fixed header size.
  prot_layersize = kFixedHeader;
  if (!HasBytes(off, kFixedHeader)) {
    prot_lasterrorstatus = prFailUndersize;
    return prFailUndersize;
  }
  const std::uint8_t b0 = ReadU8(off), b1 = ReadU8(off + 1), b2 = ReadU8(off + 2);
  // The identity length is a power of two taken from the high nibble: nibble 4 gives 16 bytes.
  priv_IDLen = std::int32_t{1} << (b0 >> 4); // at most 32768
  const std::uint8_t idType = b0 & 0x0F;
  priv_IDType = idType <= 2 ? static_cast<tAYIYAIDType>(idType) : aitNone;
  // The signature length counts 4-byte words: nibble 5 gives 20 bytes.
  priv_SigLen = (b1 >> 4) * 4;
  const std::uint8_t hash = b1 & 0x0F;
  priv_HshMeth = hash <= 2 ? static_cast<tAYIYAHashMethod>(hash) : ahmNoHash;
  const std::uint8_t auth = b2 >> 4;
  priv_AuthMeth = auth <= 2 ? static_cast<tAYIYAAuthenticationMethod>(auth) : aamNoAuth;
  const std::uint8_t op = b2 & 0x0F;
  priv_OpCode = op <= 7 ? static_cast<tAYIYAOperationCode>(op) : aocNOP;
  priv_NextHeader = ReadU8(off + 3);
  priv_EpochTime = ReadU32(off + 4);

  prot_layersize = kFixedHeader + priv_IDLen + priv_SigLen;
  setNextAnchor(LayerOfNextHeader(priv_NextHeader), TunnelAnchorOffset(std::int64_t{off} + prot_layersize));
  return prSuccess;
}

std::span<const std::uint8_t> tAYIYAParser::Identity() const noexcept {
  const tByteView v = FrameBytes().from(std::int64_t{FrameOffset()} + kFixedHeader).first(static_cast<std::size_t>(priv_IDLen));
  return {v.data(), v.size()};
}

std::span<const std::uint8_t> tAYIYAParser::Signature() const noexcept {
  const tByteView v = FrameBytes()
                          .from(std::int64_t{FrameOffset()} + kFixedHeader + priv_IDLen)
                          .first(static_cast<std::size_t>(priv_SigLen));
  return {v.data(), v.size()};
}
