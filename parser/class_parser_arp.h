// ARP and RARP in the 28-byte Ethernet/IPv4 form. Whatever follows the message is trailer.
#pragma once

#include <cstdint>

#include "base/definition_ip_addresses.h"
#include "parser/class_parser_baseclass.h"

// Each property is read from a fixed offset in parse and stays zero when parse fails for lack of
// 28 captured bytes.
class tARPParser : public tFrameParser {
public:
  using tFrameParser::tFrameParser;

  // Accepts any bytes; the 28-byte length check happens only in parse.
  bool checkIsPlausible() override { return true; }
  tParseResult parse() override;

  std::uint16_t HardwareType() const { return priv_HardwareType; }
  std::uint16_t ProtocolType() const { return priv_ProtocolType; }
  // HardwareSize and ProtocolSize are reported as read; they never change where the addresses are
  // taken from.
  std::uint8_t HardwareSize() const { return priv_HardwareSize; }
  std::uint8_t ProtocolSize() const { return priv_ProtocolSize; }
  std::uint16_t OpCode() const { return priv_OpCode; }
  const tMACAddress &SenderMAC() const { return priv_SenderMAC; }
  // Stored with 32 mask bits, as one host address.
  const tIPv4Address &SenderIP() const { return priv_SenderIP; }
  const tMACAddress &TargetMAC() const { return priv_TargetMAC; }
  const tIPv4Address &TargetIP() const { return priv_TargetIP; }

private:
  std::uint16_t priv_HardwareType = 0;
  std::uint16_t priv_ProtocolType = 0;
  std::uint8_t priv_HardwareSize = 0;
  std::uint8_t priv_ProtocolSize = 0;
  std::uint16_t priv_OpCode = 0;
  tMACAddress priv_SenderMAC;
  tIPv4Address priv_SenderIP;
  tMACAddress priv_TargetMAC;
  tIPv4Address priv_TargetIP;
};
