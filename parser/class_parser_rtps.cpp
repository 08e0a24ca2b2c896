#include "parser/class_parser_rtps.h"

#include <cstring>

#include "parser/definition_parser_ids.h"

namespace {

constexpr std::int32_t kHeader = 20;
constexpr std::int32_t kMinHeader = 8; // "RTPS", version, vendor
constexpr std::uint8_t kSubmessageData = 0x15;
constexpr std::uint16_t kPIDSentinel = 1;

// Reads a parameter list from At on: each parameter is a type and a length word, then its data.
// Stops after the sentinel when StopAtSentinel, or when a parameter header no longer lies in the
// view. Returns the position after the last parameter read.
std::int64_t ReadParameters(tByteView View, std::int64_t At, bool LittleEndian, bool StopAtSentinel,
                            tRTPSSerializedDataList &Out) {
  const bool big = !LittleEndian;
  // Each parameter moves on by at least its four header bytes.
  while (View.has(At, 4)) {
    tRTPSSerializedDataEntry &e = Out.emplace_back();
    e.DataType = View.u16(At, big);
    e.DataLength = View.u16(At + 2, big);
    At += 4;
    const std::size_t available = View.remaining(At) < e.DataLength ? View.remaining(At) : e.DataLength;
    e.Available = static_cast<std::uint16_t>(available);
    if (available > 0) {
      const std::uint8_t *p = View.bytes(At, static_cast<std::int64_t>(available));
      e.Data.assign(p, p + available);
    }
    At += e.DataLength;
    if (StopAtSentinel && e.DataType == kPIDSentinel) break;
  }
  return At;
}

} // namespace

tParseResult tRTPSParser::parse() {
  const std::int32_t off = FrameOffset();
  setOSILayer(7);
  prot_layersize = kHeader;
  priv_IsPing = false;
  priv_SubMessages.clear();
  const std::int64_t sectionLen = priv_sectionlength > 0 ? priv_sectionlength : 0;
  const tByteView section = FrameBytes().from(off).first(static_cast<std::size_t>(sectionLen));
  const std::int32_t end = off + static_cast<std::int32_t>(section.size());
  setNextAnchor(ptNoNextHeader, end);
  if (section.size() < static_cast<std::size_t>(kMinHeader)) {
    prot_lasterrorstatus = prFailUndersize;
    return prFailUndersize;
  }
  const std::uint16_t version = section.u16(4);
  priv_MajorVersion = static_cast<std::uint8_t>(version >> 8);
  priv_MinorVersion = static_cast<std::uint8_t>(version);
  priv_VendorID = section.u16(6);
  if (section.size() == 16) {
    const std::uint8_t *p = section.bytes(8, 8);
    priv_IsPing = p && std::memcmp(p, "NDDSPING", 8) == 0;
  }
  if (!priv_IsPing && section.size() > static_cast<std::size_t>(kHeader)) {
    priv_GUIDHostID = section.u32(8);
    priv_GUIDAppID = section.u32(12);
    priv_GUIDCounter = section.u32(16);
    std::int64_t pos = kHeader;
    // Each submessage moves on by at least its four header bytes.
    while (section.has(pos, 4)) {
      const std::uint8_t id = section.u8(pos);
      const std::uint8_t flags = section.u8(pos + 1) & 0x03;
      const bool little = (flags & 0x01) != 0;
      const std::uint16_t len = section.u16(pos + 2, !little);
      pos += 4;
      const std::size_t available = section.remaining(pos) < len ? section.remaining(pos) : len;
      if (available == len) {
        tRTPSSubMessage &m = priv_SubMessages.emplace_back();
        m.MessageID = id;
        m.Flags.setWord(0, flags);
        m.Len = len;
        m.Available = static_cast<std::uint16_t>(available);
        const tByteView sub = section.sub(pos, static_cast<std::int64_t>(available));
        if (available > 0) m.data.assign(sub.data(), sub.data() + available);
        if (id == kSubmessageData) decodeData(m.DataMessage, sub, little, (flags & 0x02) != 0);
      }
      pos += len;
    }
  }
  prot_layersize = static_cast<std::int32_t>(section.size());
  return prSuccess;
}

void tRTPSParser::decodeData(tRTPSDataMessage &M, tByteView Sub, bool LittleEndian, bool InlineQoS) {
  const bool big = !LittleEndian;
  M.ExtraFlags = Sub.u16(0, big);
  M.LenQoS = Sub.u16(2, big);
  M.ReaderEntity = Sub.u32(4);
  M.WriterEntity = Sub.u32(8);
  M.WriterSeq = (std::uint64_t{Sub.u32(12, big)} << 32) | Sub.u32(16, big);
  // The inline QoS (or the serialized data) starts where octetsToInlineQos points, counted from
  // the end of that field.
  std::int64_t at = 4 + std::int64_t{M.LenQoS};
  if (InlineQoS) at = ReadParameters(Sub, at, LittleEndian, true, M.InlineQoSList);
  if (!Sub.has(at, 4)) return;
  M.EncapsulationKind = Sub.u16(at);
  M.EncapsulationOpts = Sub.u16(at + 2);
  at += 4;
  if (IsDiscoveryWriter(M.WriterEntity)) {
    // Discovery data is a parameter list in the byte order of its encapsulation (odd kinds are
    // little-endian).
    ReadParameters(Sub, at, (M.EncapsulationKind & 0x0001) != 0, false, M.DataList);
  } else if (Sub.has(at, 0)) {
    const tByteView rest = Sub.from(at);
    M.Data.assign(rest.data(), rest.data() + rest.size());
  }
}
