/*
 * Decodes one HSRP message: checkIsPlausible screens the version and opcode bytes, and parse takes
 * the message size from the opcode, checks that many bytes are captured, then reads either the
 * advertise layout or the hello, coup and resign layout. StateFromByte serves both layouts.
 * Nothing follows the message, so the anchor is ptNoNextHeader just past it.
 */
#include "parser/class_parser_hsrp.h"

#include "parser/definition_parser_ids.h"

namespace {
constexpr std::int32_t kHelloSize = 20;
constexpr std::int32_t kAdvertiseSize = 16;
} // namespace

// Every state except initial is a single-bit value, so a byte such as 3 or 32 gives hsUnknown.
tHSRPState tHSRPParser::StateFromByte(std::uint8_t Value) noexcept {
  switch (Value) {
  case 0: return hsInitial;
  case 1: return hsLearn;
  case 2: return hsListen;
  case 4: return hsSpeak;
  case 8: return hsStandby;
  case 16: return hsActive;
  default: return hsUnknown;
  }
}

bool tHSRPParser::checkIsPlausible() {
  const std::int32_t off = FrameOffset();
  return HasBytes(off, 2) && ReadU8(off) == 0 && ReadU8(off + 1) < 4;
}

tParseResult tHSRPParser::parse() {
  const std::int32_t off = FrameOffset();
  setOSILayer(5);
  if (!HasBytes(off, 2)) {
    prot_lasterrorstatus = prFailUndersize;
    return prFailUndersize;
  }
  const std::uint8_t op = ReadU8(off + 1);
  if (op > 3) return prFailInvalidValues;
  priv_OpCode = static_cast<tHSRPOpCode>(op);
  const std::int32_t need = priv_OpCode == hoAdvertise ? kAdvertiseSize : kHelloSize;
  // Set before the size check, so an undersized frame still reports the size its opcode needs.
  prot_layersize = need;
  if (!HasBytes(off, need)) {
    prot_lasterrorstatus = prFailUndersize;
    return prFailUndersize;
  }
  priv_Version = ReadU8(off);
  if (priv_OpCode == hoAdvertise) {
    priv_AdvTLVType = ReadU16(off + 2);
    priv_AdvTLVLength = ReadU16(off + 4);
    priv_State = StateFromByte(ReadU8(off + 6));
    priv_AdvActiveGroupCount = ReadU16(off + 8);
    priv_AdvPassiveGroupCount = ReadU16(off + 10);
  } else {
    priv_State = StateFromByte(ReadU8(off + 2));
    priv_HelloTime = ReadU8(off + 3);
    priv_HoldTime = ReadU8(off + 4);
    priv_Priority = ReadU8(off + 5);
    priv_Group = ReadU8(off + 6);
    // Authentication data fills bytes 8 to 15 and the virtual address bytes 16 to 19; byte 7 is
    // not read.
    CopyBytes(off + 8, priv_AuthData.data(), 8);
    priv_VirtualIP.ValueAsLong = ReadU32(off + 16);
    priv_VirtualIP.MaskBitCount = 32;
  }
  setNextAnchor(ptNoNextHeader, off + prot_layersize);
  return prSuccess;
}
