// Helpers shared by the frame parsers: the decoder of DNS-style compressed domain names, the
// guess of the client side of a 5-tuple from its ports, and small byte helpers.
#pragma once

#include <cstdint>
#include <string>

#include "base/base_5tuple.h"
#include "base/definition_ip_addresses.h"
#include "parser/class_diagmessagehandler.h"
#include "parser/class_parser_baseclass.h"
#include "parser/definition_parser_ids.h"

// A protocol field of 1536 (0x0600) or more holds an EtherType; a smaller value is a length or a
// number of another protocol's.
inline constexpr std::uint16_t kFirstEtherType = 0x0600;
// The layer a link header's EtherType field names: the EtherType itself, or for a value below
// kFirstEtherType (which as an id would name another layer) the rest of the frame as payload.
inline std::int32_t LayerOfEtherTypeField(std::uint16_t Value) {
  return Value >= kFirstEtherType ? std::int32_t{Value} : ptRemainingPayload;
}

// Contents of a VLAN tag found by a parser other than the 802.1Q parser (Linux cooked capture).
struct t802dot1qData {
  std::uint8_t priority = 0;
  bool cfi = false;
  std::int32_t vlanid = 0;

  void initialize() {
    priority = 0;
    cfi = false;
    vlanid = 0;
  }
};

// Result of the name decoder.
struct tFQDNResult {
  tFQDN Name;
  std::int32_t OffsetIncrement = 0; // bytes the name occupies where decoding began
  tParseResult ParseResult = prSuccess;
  tDiagnosticMsg Msg;               // describes a failure; empty when there is none

  void initialize() {
    Name.initialize();
    OffsetIncrement = 0;
    ParseResult = prSuccess;
    Msg.initialize();
  }
};

// Decodes a DNS-style name (length-prefixed labels, compression pointers) that begins at Offset.
// The message holding the name occupies Data[BaseOffset .. BaseOffset + Length - 1]; compression
// pointers count from BaseOffset. Every byte of that range must be readable: callers pass a
// Length cut to the captured bytes. Callers pass Depth 0; nested pointers are followed to depth 5.
// Never raises; failures are reported through ParseResult and Msg.
tFQDNResult DecodeFQDN(const std::uint8_t *Data, std::int32_t Length, std::int32_t BaseOffset,
                       std::int32_t Offset, std::int32_t Depth);

// Which side of a TCP or UDP 5-tuple is probably the client, judged from the ports alone:
// 0 undecided, 1 the source, 2 the destination. A well-known port (up to 1024) against a higher
// one marks the server; otherwise an ephemeral port (from 49152) against a lower one marks the
// client. A tuple that is neither IPv4 nor IPv6 gives 0.
std::uint8_t GuessClientSide(const t5Tuple &Tuple);
// The same judgement from the two ports.
std::uint8_t GuessClientSideByPorts(std::uint16_t SourcePort, std::uint16_t DestinationPort);

// The unsigned byte at Source.
inline std::uint8_t ByteAt(const std::uint8_t *Source) { return *Source; }

// The bytes from Source up to the first zero byte as 8-bit characters, at most Count of them.
// Reads no more than Count bytes, so the caller only has to guarantee that Count bytes exist.
std::string BytesAsText(const std::uint8_t *Source, std::int32_t Count);
