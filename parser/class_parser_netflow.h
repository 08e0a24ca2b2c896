// Cisco NetFlow export packets. Version 5 is decoded: the 24-byte header and its fixed 48-byte
// flow records; other versions report only their version number.
#pragma once

#include <cstdint>
#include <vector>

#include "base/definition_ip_addresses.h"
#include "base/definition_tcp_structures.h"
#include "parser/class_parser_baseclass.h"

enum tNetFlowSamplingMode : std::uint8_t { nfsmNone, nfsmPacketInterval, nfsmRandom };

struct tNetFlowV5Header {
  std::uint16_t Version = 0;
  std::uint16_t RecordCount = 0;
  std::uint32_t SystemUptime = 0;
  std::uint32_t UnixSeconds = 0;
  std::uint32_t UnixNanoSeconds = 0;
  std::uint32_t FlowSequence = 0;
  std::uint8_t EngineType = 0;
  std::uint8_t EngineID = 0;
  tNetFlowSamplingMode SamplingMode = nfsmNone;
  std::uint16_t SamplingInterval = 0;
};

struct tNetFlowV5Record {
  tIPv4Address SourceAddress;
  tIPv4Address DestinationAddress;
  tIPv4Address NextHop;
  std::uint16_t SNMPInputInterfaceId = 0;
  std::uint16_t SNMPOutputInterfaceId = 0;
  std::uint32_t FlowPacketCount = 0;
  std::uint32_t FlowPacketOctets = 0;
  std::uint32_t FlowFirstSysUptime = 0;
  std::uint32_t FlowLastSysUptime = 0;
  std::uint16_t SourcePort = 0;
  std::uint16_t DestinationPort = 0;
  tTCPFlagSet TCPFlags;
  std::uint8_t IPProtocolType = 0;
  std::uint8_t IPToS = 0;
  std::uint16_t SourceAS = 0;
  std::uint16_t DestinationAS = 0;
  std::uint8_t SourceMask = 0;
  std::uint8_t DestinationMask = 0;
};
using tNetFlowV5Array = std::vector<tNetFlowV5Record>;

class tNetFlowParser : public tFrameParser {
public:
  using tFrameParser::tFrameParser;

  // Version word 5.
  bool checkIsPlausible() override;
  // A version 5 export whose records are not all captured keeps its header, decodes no record
  // and leaves the records as payload (prFailPayloadTruncated).
  tParseResult parse() override;

  std::uint16_t NetFlowVersion() const noexcept { return priv_NetFlowVersion; }
  const tNetFlowV5Header &NetFlowV5Header() const noexcept { return priv_V5Header; }
  const tNetFlowV5Array &NetFlowV5Records() const noexcept { return priv_V5Records; }

private:
  std::uint16_t priv_NetFlowVersion = 0;
  tNetFlowV5Header priv_V5Header;
  tNetFlowV5Array priv_V5Records;
};
