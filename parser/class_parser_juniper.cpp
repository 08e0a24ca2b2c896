#include "parser/class_parser_juniper.h"
#include "parser/definition_parser_ids.h"

#include <exception>

namespace {
constexpr std::uint32_t kMagic = 0x4D4743; // "MGC"
constexpr std::uint8_t kExtIfIndex = 4;
} // namespace

bool tJuniperParser::checkIsPlausible() {
  const std::int32_t off = FrameOffset();
  return HasBytes(off, 6) && (ReadU32(off) >> 8) == kMagic;
}

tParseResult tJuniperParser::parse() {
  const std::int32_t off = FrameOffset();
  setOSILayer(1);
  if (!HasBytes(off, 6)) {
    prot_lasterrorstatus = prFailUndersize;
    return prFailUndersize;
  }
  try {
    const std::uint32_t w = ReadU32(off);
    const std::uint8_t flags = static_cast<std::uint8_t>(w & 0xFF);
    priv_MagicNumber = w >> 8;
    priv_Direction = (flags & 0x01) ? pdInbound : pdOutbound;
    priv_L2HeaderStripped = (flags & 0x02) != 0;
    priv_ExtensionsPresent = (flags & 0x80) != 0;
    priv_ExtensionList.clear();

    if (!priv_ExtensionsPresent) {
      priv_ExtensionTotalLen = 0;
      prot_layersize = 6;
    } else {
      priv_ExtensionTotalLen = ReadU16(off + 4);
      prot_layersize = priv_ExtensionTotalLen + (priv_L2HeaderStripped ? 10 : 6);
      // Walk the extensions inside their announced length and inside the captured bytes; an
      // extension whose header or value is not all there ends the walk and is not kept.
      const std::int64_t areaEnd = std::int64_t{off} + 6 + priv_ExtensionTotalLen;
      std::int64_t p = std::int64_t{off} + 6;
      while (p + 2 <= areaEnd && HasBytes(p, 2)) {
        const std::uint8_t type = ReadU8(p);
        const std::uint8_t len = ReadU8(p + 1);
        if (!HasBytes(p + 2, len)) break;
        tJuniperExtension e;
        e.ExtType = type;
        e.ExtLen = len;
        if (type == kExtIfIndex) {
          // Stored least significant byte first; a shorter value gives its bytes only.
          for (int i = 0; i < 4 && i < len; ++i) e.ExtValue32 |= std::uint32_t{ReadU8(p + 2 + i)} << (8 * i);
        }
        if (type != 0) priv_ExtensionList.push_back(e);
        p += 2 + len;
      }
    }
    setNextAnchor(priv_L2HeaderStripped ? ptIPv4 : ptEthernet, off + prot_layersize);
    return prSuccess;
  } catch (const std::exception &) {
    return prFailInvalidValues;
  }
}
