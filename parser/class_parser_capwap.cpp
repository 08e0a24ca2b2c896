/*
 * Decodes a CAPWAP data channel header starting at the frame's current offset. parse splits the
 * first 32-bit word into version, type, header length, radio and binding ids and six flags, then
 * reads the fragment id and offset. The header length, in 4-byte words, sets the layer size and
 * where the payload starts. Optional fields are read only where they lie inside that length and in
 * the captured bytes. The flags then choose what follows: an 802.11 or Ethernet frame, nothing for
 * a keep-alive, or raw payload for a later fragment.
 */
#include "parser/class_parser_capwap.h"
#include "parser/common_tunnel_helpers.h"
#include "parser/definition_parser_ids.h"

namespace {
// Rounds up to a multiple of 4: 7 gives 8, and 8 stays 8.
std::int64_t RoundUp4(std::int64_t n) { return (n + 3) & ~std::int64_t{3}; }
} // namespace

bool tCAPWAPParser::checkIsPlausible() {
  const std::int32_t off = FrameOffset();
  return HasBytes(off, kFixedHeader) && ReadU8(off) == 0;
}

tParseResult tCAPWAPParser::parse() {
  const std::int32_t off = FrameOffset();
  setOSILayer(3);
  prot_layersize = kFixedHeader;
  if (!HasBytes(off, kFixedHeader)) {
    prot_lasterrorstatus = prFailUndersize;
    return prFailUndersize;
  }
  const std::uint32_t w = ReadU32(off);
  // Example: w = 0x00100200 gives version 0, type 0, HLEN 2 (8 bytes), radio id 0 and binding id
  // 1.
  priv_Version = static_cast<std::uint8_t>(w >> 28);
  priv_Type = static_cast<std::uint8_t>((w >> 24) & 0x0F);
  priv_Headerlength = static_cast<std::uint8_t>((w >> 19) & 0x1F);
  priv_RadioID = static_cast<std::uint8_t>((w >> 14) & 0x1F);
  priv_WirelessBindingID = static_cast<std::uint8_t>((w >> 9) & 0x1F);
  priv_HeaderFlags.clear();
  if (w & 0x100) priv_HeaderFlags.include(cwhfPayloadTypeNative);
  if (w & 0x80) priv_HeaderFlags.include(cwhfFragment);
  if (w & 0x40) priv_HeaderFlags.include(cwhfLastFragment);
  if (w & 0x20) priv_HeaderFlags.include(cwhfWirelessHeader);
  if (w & 0x10) priv_HeaderFlags.include(cwhfRadioMACHeader);
  if (w & 0x08) priv_HeaderFlags.include(cwhfKeepAlive);
  priv_FragmentID = ReadU16(off + 4);
  // The low 3 bits of this word are dropped, so a word of 0x0010 gives offset 2.
  priv_FragmentOffset = static_cast<std::uint16_t>(ReadU16(off + 6) >> 3);

  // The header length says where the payload starts; the optional fields lie inside it and are
  // read only as far as they are both inside the header and captured.
  const std::int64_t headerEnd = std::int64_t{off} + std::int64_t{priv_Headerlength} * 4;
  prot_layersize = priv_Headerlength * 4;
  if (priv_Headerlength * 4 < kFixedHeader) return prFailInvalidValues;
  auto inHeader = [&](std::int64_t At, std::int64_t Count) { return At + Count <= headerEnd && HasBytes(At, Count); };
  std::int64_t p = std::int64_t{off} + kFixedHeader;
  // The radio MAC field is its length byte plus that many bytes, padded to 4, so a 6-byte MAC
  // takes 8 bytes.
  if (priv_HeaderFlags.contains(cwhfRadioMACHeader) && inHeader(p, 1)) p += RoundUp4(std::int64_t{ReadU8(p)} + 1);
  if (priv_HeaderFlags.contains(cwhfWirelessHeader) && inHeader(p, 1)) {
    const std::uint8_t n = ReadU8(p);
    if (n == 4 && inHeader(p, 4)) {
      priv_OptWirelessData.WirelessRSSI = static_cast<std::int8_t>(ReadU8(p + 1));
      priv_OptWirelessData.WirelessSNR = ReadU8(p + 2);
      priv_OptWirelessData.WirelessDataRateMbps = ReadU8(p + 3);
    }
  }

  // Keep-alive messages carry message elements, not a frame; a fragment other than the first
  // starts in the middle of one.
  std::int32_t next = priv_HeaderFlags.contains(cwhfPayloadTypeNative) ? pt802dot11Header : ptEthernet;
  if (priv_HeaderFlags.contains(cwhfKeepAlive)) next = ptNone;
  else if (priv_HeaderFlags.contains(cwhfFragment) && priv_FragmentOffset != 0) next = ptRemainingPayload;
  setNextAnchor(next, TunnelAnchorOffset(headerEnd));
  return prSuccess;
}
