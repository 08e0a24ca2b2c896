// RTPS (DDS interoperability wire protocol) messages: the 20-byte header (protocol, version,
// vendor, GUID prefix) and the submessages that follow it. DATA submessages are decoded into
// their entities, sequence number, inline QoS parameters, encapsulation and either the
// parameter list of the built-in discovery writers or the serialized payload.
//
// A submessage's multi-byte fields are in the byte order its endianness flag names; parameter
// lists follow the same order; the encapsulation identifier and options are big-endian. Nothing
// is read past the section (the UDP payload as far as it was captured).
#pragma once

#include <cstdint>
#include <vector>

#include "base/base_enumset.h"
#include "base/base_byteview.h"
#include "parser/class_parser_baseclass.h"

enum tRTPSSubMessageFlag : std::uint8_t { rtpsfEndianess, rtpsfTimestamp };
using tRTPSSubMessageFlagSet = tEnumSet<tRTPSSubMessageFlag, 8>;

struct tRTPSSerializedDataEntry {
  std::uint16_t DataType = 0;
  std::uint16_t DataLength = 0;
  std::uint16_t Available = 0; // bytes of Data that lay in the section
  std::vector<std::uint8_t> Data;
};
using tRTPSSerializedDataList = std::vector<tRTPSSerializedDataEntry>;

struct tRTPSDataMessage {
  std::uint16_t ExtraFlags = 0;
  std::uint16_t LenQoS = 0;
  std::uint32_t ReaderEntity = 0;
  std::uint32_t WriterEntity = 0;
  std::uint64_t WriterSeq = 0;
  std::uint16_t EncapsulationKind = 0;
  std::uint16_t EncapsulationOpts = 0;
  tRTPSSerializedDataList InlineQoSList;
  std::vector<std::uint8_t> Data;
  tRTPSSerializedDataList DataList;
};

struct tRTPSDataFragMessage {
  std::uint16_t ExtraFlags = 0;
  std::uint16_t LenQoS = 0;
  std::uint32_t ReaderEntity = 0;
  std::uint32_t WriterEntity = 0;
  std::uint64_t WriterSeq = 0;
  std::uint32_t FragmentStartNum = 0;
  std::uint16_t FragmentInSubMsg = 0;
  std::uint16_t FragmentSize = 0;
  std::uint32_t SampleSize = 0;
  tRTPSSerializedDataList InlineQoSList;
  std::vector<std::uint8_t> Data;
};

struct tRTPSDataBatchMessage {
  std::uint16_t ExtraFlags = 0;
  std::uint16_t LenQoS = 0;
  std::uint32_t ReaderEntity = 0;
  std::uint32_t WriterEntity = 0;
  std::uint64_t BatchSeq = 0;
  std::uint64_t FirstSample = 0;
  std::uint32_t OffsetLastSample = 0;
  std::uint32_t BatchSampleCount = 0;
  std::uint32_t OctetsToEncapID = 0;
};

struct tRTPSSubMessage {
  std::uint8_t MessageID = 0;
  tRTPSSubMessageFlagSet Flags;
  std::uint16_t Len = 0;       // length the submessage header gives
  std::uint16_t Available = 0; // bytes of it that lay in the section
  std::vector<std::uint8_t> data;
  tRTPSDataMessage DataMessage;
  tRTPSDataFragMessage DataFragMessage;       // not decoded
  tRTPSDataBatchMessage DataBatchMessage;     // not decoded
};
using tRTPSSubMessageList = std::vector<tRTPSSubMessage>;

class tRTPSParser : public tFrameParser {
public:
  // SectionLength: the UDP payload length; the section ends there or at the captured bytes.
  tRTPSParser(const std::uint8_t *FrameData, std::int32_t FrameOffset, std::int32_t DataLength,
              std::int32_t WireLength, std::int32_t SectionLength, std::int64_t FrameIndex) noexcept
      : tFrameParser(FrameData, FrameOffset, DataLength, WireLength, FrameIndex), priv_sectionlength(SectionLength) {}

  // The UDP parser names RTPS only for payloads that begin with "RTPS".
  bool checkIsPlausible() override { return true; }
  tParseResult parse() override;

  std::uint8_t MajorVersion() const noexcept { return priv_MajorVersion; }
  std::uint8_t MinorVersion() const noexcept { return priv_MinorVersion; }
  std::uint16_t VendorID() const noexcept { return priv_VendorID; }
  std::uint32_t GUIDHostID() const noexcept { return priv_GUIDHostID; }
  std::uint32_t GUIDAppID() const noexcept { return priv_GUIDAppID; }
  std::uint32_t GUIDCounter() const noexcept { return priv_GUIDCounter; }
  const tRTPSSubMessageList &SubMessages() const noexcept { return priv_SubMessages; }
  bool IsPing() const noexcept { return priv_IsPing; }

  // The built-in discovery writers whose DATA carries a parameter list.
  static bool IsDiscoveryWriter(std::uint32_t WriterEntity) noexcept {
    return WriterEntity == 962 || WriterEntity == 1218 || WriterEntity == 65730;
  }

private:
  void decodeData(tRTPSDataMessage &M, tByteView Sub, bool LittleEndian, bool InlineQoS);

  std::int32_t priv_sectionlength;
  std::uint8_t priv_MajorVersion = 0;
  std::uint8_t priv_MinorVersion = 0;
  std::uint16_t priv_VendorID = 0;
  std::uint32_t priv_GUIDHostID = 0;
  std::uint32_t priv_GUIDAppID = 0;
  std::uint32_t priv_GUIDCounter = 0;
  tRTPSSubMessageList priv_SubMessages;
  bool priv_IsPing = false;
};
