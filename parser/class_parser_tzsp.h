// TZSP (TaZmen Sniffer Protocol) header: version, type, encapsulated protocol and a list of tagged
// fields ended by the end tag; the encapsulated frame (Ethernet or 802.11) follows the end tag.
// A tag list that is not captured up to its end tag leaves no frame to decode.
#pragma once

#include <cstdint>
#include <span>

#include "base/base_enumset.h"
#include "parser/class_parser_baseclass.h"

enum tTZSPType : std::uint8_t {
  tzspReceivedTagList,
  tzspPacketForTransmit,
  tzspReserved,
  tzspConfiguration,
  tzspKeepalive,
  tzspPortOpener
};

enum tTZSPTaggedField : std::uint8_t {
  tzfPadding,
  tzfEnd,
  tzfRawRSSI,
  tzfSNR,
  tzfDataRate,
  tzfTimestamp,
  tzfContentionFree,
  tzfDecrypted,
  tzfFCSError,
  tzfRXChannel,
  tzfPacketCount,
  tzfRXFrameLength,
  tzfWLANRadioHDRSerial
};
using tTZSPTaggedFieldSet = tEnumSet<tTZSPTaggedField, 13>;

// How the tag walk ended.
enum tTZSPTagWalkEnd : std::uint8_t {
  tzwEndTag,        // the end tag was found: the frame follows it
  tzwNotCaptured,   // the captured bytes ended before the end tag (inside a tag or between tags)
};

class tTZSPParser : public tFrameParser {
public:
  static constexpr std::int32_t kFixedHeader = 4;

  using tFrameParser::tFrameParser;

  // At least 4 bytes, version 1, type at most 5, encapsulated protocol 1 (Ethernet) or 18 (802.11).
  bool checkIsPlausible() override;
  tParseResult parse() override;

  std::uint8_t Version() const noexcept { return priv_Version; }
  tTZSPType TZSPType() const noexcept { return priv_TZSPType; }
  // The parser type id of the encapsulated frame (Ethernet, 802.11, or none).
  std::uint32_t EncapsulatedProtocol() const noexcept { return priv_EncapsulatedProtocol; }
  // Bytes of the tag list, the end tag included.
  std::int32_t TaggedFieldTotalLength() const noexcept { return priv_TaggedFieldTotalLength; }
  tTZSPTaggedFieldSet TaggedFields() const noexcept { return priv_TaggedFields; }
  tTZSPTagWalkEnd TagWalkEnd() const noexcept { return priv_walkend; }
  // A known tag had a length its value cannot have; it was skipped by its length.
  bool InvalidTagSeen() const noexcept { return priv_invalidtag; }
  std::int16_t RawRSSI() const noexcept { return priv_RawRSSI; }
  std::int16_t SNR() const noexcept { return priv_SNR; }
  double DataRateMBps() const noexcept { return priv_DataRate; }
  std::uint32_t Timestamp() const noexcept { return priv_Timestamp; }
  bool ContentionFree() const noexcept { return priv_ContentionFree; }
  bool Decrypted() const noexcept { return priv_Decrypted; }
  bool FCSError() const noexcept { return priv_FCSError; }
  std::int8_t RXChannel() const noexcept { return priv_RXChannel; }
  std::uint32_t PacketCount() const noexcept { return priv_PacketCount; }
  std::uint16_t RXFrameLength() const noexcept { return priv_RXFrameLength; }
  // The value bytes of the radio header serial tag, in the frame.
  std::span<const std::uint8_t> WLANRadioHdrSerial() const noexcept;

  // Rate in Mbit/s of a data-rate code (tag 12); 0 for unknown codes.
  static double DataRateOfCode(std::uint8_t Code) noexcept;

private:
  // Walks the tags from Start; returns the offset just after the end tag, or where the walk ran
  // out of captured bytes.
  std::int64_t ParseTaggedFields(std::int64_t Start);

  std::uint8_t priv_Version = 0;
  tTZSPType priv_TZSPType = tzspReceivedTagList;
  std::uint32_t priv_EncapsulatedProtocol = 0;
  std::int32_t priv_TaggedFieldTotalLength = 0;
  tTZSPTaggedFieldSet priv_TaggedFields;
  tTZSPTagWalkEnd priv_walkend = tzwNotCaptured;
  bool priv_invalidtag = false;
  std::int16_t priv_RawRSSI = 0;
  std::int16_t priv_SNR = 0;
  double priv_DataRate = 0;
  std::uint32_t priv_Timestamp = 0;
  bool priv_ContentionFree = false;
  bool priv_Decrypted = false;
  bool priv_FCSError = false;
  std::int8_t priv_RXChannel = 0;
  std::uint32_t priv_PacketCount = 0;
  std::uint16_t priv_RXFrameLength = 0;
  std::int64_t priv_serialoffset = 0;
  std::int32_t priv_seriallength = 0;
};
