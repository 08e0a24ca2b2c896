/*
 * Maps the 4-byte address family in front of the packet to the next parser.
 */
#include "parser/class_parser_null.h"

#include "parser/definition_parser_ids.h"

tParseResult tNullLoopbackParser::parse() {
  const std::int32_t off = FrameOffset();
  setOSILayer(2);
  if (!HasBytes(off, 4)) {
    prot_lasterrorstatus = prFailUndersize;
    return prFailUndersize;
  }
  std::uint32_t family = ReadU32LE(off);
  // Example: bytes 00 00 00 02 read little-endian give 0x02000000, which has high bits set, so the
  // big-endian read yields 2.
  if ((family & 0xFFFF0000u) != 0) family = ReadU32(off);
  priv_family = family;
  prot_layersize = 4;
  std::int32_t next = ptRemainingPayload;
  switch (family) {
  case 2: next = ptIPv4; break;
  case 24:
  case 28:
  case 30: next = ptIPv6; break;
  default: break;
  }
  setNextAnchor(next, off + 4);
  return prSuccess;
}
