#include "parser/class_parser_nflog.h"

#include "parser/definition_parser_ids.h"

namespace {
constexpr std::int32_t kHeaderSize = 4;
constexpr std::uint16_t kPayloadType = 9; // NFULA_PAYLOAD
constexpr std::uint16_t kTypeMask = 0x7FFF; // the top bit marks nested records
constexpr std::uint16_t kHighestKnownType = 0x00FF; // far above the kernel's last NFULA_ value
constexpr std::uint8_t kAFInet = 2;
constexpr std::uint8_t kAFInet6 = 10;
} // namespace

bool tNFLOGParser::walk(bool LittleEndian) {
  const std::int32_t end = FrameOffset() + BytesFrom(FrameOffset());
  std::int32_t at = FrameOffset() + kHeaderSize;
  std::int32_t count = 0;
  std::int32_t payloadAt = -1, payloadLength = 0;
  while (at < end) {
    if (end - at < 4) return false;
    const std::uint16_t length = LittleEndian ? ReadU16LE(at) : ReadU16(at);
    const std::uint16_t type = (LittleEndian ? ReadU16LE(at + 2) : ReadU16(at + 2)) & kTypeMask;
    if (length < 4 || type > kHighestKnownType) return false;
    // A record longer than the captured rest is the last one of a frame cut by the snapshot
    // length; in a frame captured in full it means the byte order is wrong.
    const bool cut = length > end - at;
    if (cut && WireLength() <= FrameLength()) return false;
    ++count;
    if (type == kPayloadType && payloadAt < 0) {
      payloadAt = at + 4;
      payloadLength = length - 4;
    }
    if (cut) break;
    const std::int32_t padded = (static_cast<std::int32_t>(length) + 3) & ~3;
    // The padding of the last record may be cut off.
    if (padded >= end - at) {
      at = end;
      break;
    }
    at += padded;
  }
  priv_recordcount = count;
  priv_payloadoffset = payloadAt;
  priv_payloadlength = payloadLength;
  return true;
}

tParseResult tNFLOGParser::parse() {
  const std::int32_t off = FrameOffset();
  setOSILayer(2);
  const std::uint8_t *h = BytesAt(off, kHeaderSize);
  if (!h) return prFailUndersize;
  priv_family = h[0];
  priv_version = h[1];
  priv_resourceid = ReadU16(off + 2);
  prot_layersize = kHeaderSize;
  priv_littleendian = true;
  if (!walk(true)) {
    priv_littleendian = false;
    if (!walk(false)) {
      // Neither order gives a consistent record list: nothing after the header is decoded.
      priv_recordcount = 0;
      priv_payloadoffset = -1;
      priv_payloadlength = 0;
      setNextAnchor(ptRemainingPayload, off + kHeaderSize);
      return prSuccess;
    }
  }
  if (priv_payloadoffset < 0) {
    setNextAnchor(ptRemainingPayload, off + kHeaderSize);
    return prSuccess;
  }
  std::int32_t next = ptRemainingPayload;
  if (priv_family == kAFInet) next = ptIPv4;
  else if (priv_family == kAFInet6) next = ptIPv6;
  prot_layersize = priv_payloadoffset - off;
  setNextAnchor(next, priv_payloadoffset);
  return prSuccess;
}
