/*
 * Reads the version word and, for version 5, the 24-byte header followed by every flow record it
 * announces, anchoring the next layer after all bytes decoded. Other versions leave the layer size
 * 0 and anchor no next header at the frame offset. The record list is cleared first, so it never
 * keeps records from an earlier frame.
 */
#include "parser/class_parser_netflow.h"

#include "parser/definition_parser_ids.h"

namespace {
constexpr std::int32_t kV5Header = 24;
constexpr std::int32_t kV5Record = 48;
} // namespace

bool tNetFlowParser::checkIsPlausible() {
  const std::int32_t off = FrameOffset();
  // Only version 5 passes; frames of other versions still parse, but only their version word is
  // decoded.
  return HasBytes(off, 2) && ReadU16(off) == 5;
}

tParseResult tNetFlowParser::parse() {
  const std::int32_t off = FrameOffset();
  setOSILayer(5);
  prot_layersize = 0;
  priv_V5Records.clear();
  if (!HasBytes(off, 2)) {
    prot_lasterrorstatus = prFailUndersize;
    return prFailUndersize;
  }
  priv_NetFlowVersion = ReadU16(off);
  tParseResult result = prSuccess;
  std::int32_t next = ptNoNextHeader;
  if (priv_NetFlowVersion == 5) {
    if (!HasBytes(off, kV5Header)) {
      prot_lasterrorstatus = prFailUndersize;
      return prFailUndersize;
    }
    tNetFlowV5Header &h = priv_V5Header;
    h.Version = priv_NetFlowVersion;
    h.RecordCount = ReadU16(off + 2);
    h.SystemUptime = ReadU32(off + 4);
    h.UnixSeconds = ReadU32(off + 8);
    h.UnixNanoSeconds = ReadU32(off + 12);
    h.FlowSequence = ReadU32(off + 16);
    h.EngineType = ReadU8(off + 20);
    h.EngineID = ReadU8(off + 21);
    const std::uint16_t sampling = ReadU16(off + 22);
    // The top two bits select the sampling mode and the low 14 bits hold the interval; for
    // example, 0x4064 gives packet-interval sampling with interval 100.
    switch (sampling >> 14) {
    case 1: h.SamplingMode = nfsmPacketInterval; break;
    case 2: h.SamplingMode = nfsmRandom; break;
    default: h.SamplingMode = nfsmNone; break;
    }
    h.SamplingInterval = sampling & 0x3FFF;
    prot_layersize = kV5Header;
    // Example: 30 records need 1440 bytes after the header, 1464 bytes in all.
    const std::int64_t recordBytes = std::int64_t{kV5Record} * h.RecordCount;
    // The count is taken from the frame: records are read only when all of them are captured.
    if (HasBytes(off + kV5Header, recordBytes)) {
      priv_V5Records.resize(h.RecordCount);
      std::int32_t at = off + kV5Header;
      for (tNetFlowV5Record &r : priv_V5Records) {
        r.SourceAddress.ValueAsLong = ReadU32(at);
        r.DestinationAddress.ValueAsLong = ReadU32(at + 4);
        r.NextHop.ValueAsLong = ReadU32(at + 8);
        r.SNMPInputInterfaceId = ReadU16(at + 12);
        r.SNMPOutputInterfaceId = ReadU16(at + 14);
        r.FlowPacketCount = ReadU32(at + 16);
        r.FlowPacketOctets = ReadU32(at + 20);
        r.FlowFirstSysUptime = ReadU32(at + 24);
        r.FlowLastSysUptime = ReadU32(at + 28);
        r.SourcePort = ReadU16(at + 32);
        r.DestinationPort = ReadU16(at + 34);
        r.TCPFlags = TCPFlagsFromHeaderBits(ReadU8(at + 37));
        r.IPProtocolType = ReadU8(at + 38);
        r.IPToS = ReadU8(at + 39);
        r.SourceAS = ReadU16(at + 40);
        r.DestinationAS = ReadU16(at + 42);
        r.SourceMask = ReadU8(at + 44);
        r.DestinationMask = ReadU8(at + 45);
        at += kV5Record;
      }
      // The layer spans the header and every record, so the anchor lands right after the last
      // record.
      prot_layersize = static_cast<std::int32_t>(kV5Header + recordBytes);
    } else {
      // Here the layer size stays at 24, so the anchor points at the first record and all records
      // are left as remaining payload.
      next = ptRemainingPayload;
      result = prFailPayloadTruncated;
    }
  }
  setNextAnchor(next, off + prot_layersize);
  return result;
}
