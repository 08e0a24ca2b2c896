#include "parser/class_parser_802dot11_radiotap.h"

#include <iterator>

#include "parser/definition_parser_ids.h"

namespace {

constexpr std::int32_t kFixedHeader = 8; // version, pad, length, first presence word
constexpr std::uint32_t kExtBit = 0x80000000u;

// Size and alignment of the fields of presence bits 0..13.
struct tFieldShape {
  std::uint8_t size;
  std::uint8_t align;
};
constexpr tFieldShape kFields[] = {
    {8, 8}, // 0 TSFT
    {1, 1}, // 1 flags
    {1, 1}, // 2 rate
    {4, 2}, // 3 channel: frequency, flags
    {2, 1}, // 4 FHSS: hop set, hop pattern
    {1, 1}, // 5 dBm antenna signal
    {1, 1}, // 6 dBm antenna noise
    {2, 2}, // 7 lock quality
    {2, 2}, // 8 TX attenuation
    {2, 2}, // 9 dB TX attenuation
    {1, 1}, // 10 dBm TX power
    {1, 1}, // 11 antenna
    {1, 1}, // 12 dB antenna signal
    {1, 1}, // 13 dB antenna noise
};
constexpr int kDecodedFields = static_cast<int>(std::size(kFields));

t802dot11HeaderFlagSet PresenceToFlags(std::uint32_t Word) {
  t802dot11HeaderFlagSet s;
  for (int bit = 0; bit <= 14; ++bit)
    if (Word & (1u << bit)) s.include(static_cast<t802dot11HeaderFlag>(bit));
  for (int bit = 18; bit <= 21; ++bit)
    if (Word & (1u << bit)) s.include(static_cast<t802dot11HeaderFlag>(rtChannelPlus + (bit - 18)));
  for (int bit = 29; bit <= 31; ++bit)
    if (Word & (1u << bit)) s.include(static_cast<t802dot11HeaderFlag>(rtRadioNSTapNext + (bit - 29)));
  return s;
}

} // namespace

tParseResult t802dot11RadioTapParser::parse() {
  const std::int32_t off = FrameOffset();
  setOSILayer(1);
  prot_layersize = kFixedHeader;
  if (!HasBytes(off, kFixedHeader)) {
    prot_lasterrorstatus = prFailUndersize;
    return prFailUndersize;
  }
  priv_Version = ReadU8(off);
  priv_HeaderLen = ReadU16LE(off + 2);
  const std::uint32_t first = ReadU32LE(off + 4);
  priv_HeaderFlags = PresenceToFlags(first);

  // A length shorter than the fixed part would put the 802.11 frame inside this header.
  if (priv_HeaderLen < kFixedHeader) return prFailInvalidValues;
  const std::int64_t headerEnd = std::int64_t{off} + priv_HeaderLen;

  // Walk the chain of presence words; each step moves on by one word and stays inside the
  // header's length, so the walk ends.
  std::int64_t word = off + 4;
  std::uint32_t value = first;
  bool fieldsCaptured = true;
  while (value & kExtBit) {
    word += 4;
    if (word + 4 > headerEnd) return prFailInvalidValues; // the chain runs past the header
    if (!HasBytes(word, 4)) {
      fieldsCaptured = false; // cut inside the chain: no field can be located
      break;
    }
    value = ReadU32LE(word);
  }

  if (fieldsCaptured) {
    const std::int64_t captured = FrameLength();
    const std::int64_t end = headerEnd < captured ? headerEnd : captured;
    decodeFields(static_cast<std::int32_t>(word + 4), static_cast<std::int32_t>(end));
  }

  prot_layersize = priv_HeaderLen;
  setNextAnchor(pt802dot11Header, static_cast<std::int32_t>(headerEnd));
  return prSuccess;
}

void t802dot11RadioTapParser::decodeFields(std::int32_t FieldStart, std::int32_t End) {
  const std::int32_t off = FrameOffset();
  const std::uint32_t present = static_cast<std::uint32_t>(priv_HeaderFlags.word(0)) & 0x3FFFu;
  std::int64_t at = FieldStart;
  for (int bit = 0; bit < kDecodedFields; ++bit) {
    if (!(present & (1u << bit))) continue;
    const tFieldShape shape = kFields[bit];
    // Alignment counts from the header's start.
    const std::int64_t rel = at - off;
    at = off + ((rel + shape.align - 1) / shape.align) * shape.align;
    if (at + shape.size > End) return; // not wholly there: this and later fields stay 0
    switch (bit) {
    case 0: priv_optTSFT = ReadU64LE(at); break;
    case 1: priv_optFlags.setWord(0, ReadU8(at)); break;
    case 2: priv_optDataRateMbps = ReadU8(at) * 500 / 1000.0; break;
    case 3:
      priv_optChannelFrequency = ReadU16LE(at);
      priv_optChannelFlags.setWord(0, static_cast<std::uint64_t>(ReadU16LE(at + 2) >> 4));
      break;
    case 4: priv_FHSS = ReadU8(at); break;
    case 5: priv_optdbmAntennaSignal = static_cast<std::int8_t>(ReadU8(at)); break;
    case 6: priv_optdbmAntennaNoise = static_cast<std::int8_t>(ReadU8(at)); break;
    case 7: priv_optSignalQuality = ReadU16LE(at); break;
    case 11: priv_optAntennaIndex = ReadU8(at); break;
    case 12: priv_optdbAntennaSignal = static_cast<std::int8_t>(ReadU8(at)); break;
    case 13: priv_optdbAntennaNoise = static_cast<std::int8_t>(ReadU8(at)); break;
    default: break; // transmit attenuation and power: stepped over
    }
    at += shape.size;
  }
}
