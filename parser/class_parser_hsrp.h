// Cisco Hot Standby Router Protocol, version 0/1 messages: hello, coup and resign (20 bytes with
// state, timers, priority, group, authentication data and the virtual address) and advertise
// (16 bytes with one interface-state TLV).
#pragma once

#include <array>
#include <cstdint>

#include "base/definition_ip_addresses.h"
#include "parser/class_parser_baseclass.h"

enum tHSRPOpCode : std::uint8_t { hoHello, hoCoup, hoResign, hoAdvertise, hoUnknown };
enum tHSRPState : std::uint8_t { hsInitial, hsLearn, hsListen, hsSpeak, hsStandby, hsActive, hsUnknown };
using tHSRPAuthData = std::array<std::uint8_t, 8>;

class tHSRPParser : public tFrameParser {
public:
  using tFrameParser::tFrameParser;

  // Version byte 0 and an opcode below 4.
  bool checkIsPlausible() override;
  tParseResult parse() override;

  std::uint8_t Version() const noexcept { return priv_Version; }
  std::uint8_t HelloTime() const noexcept { return priv_HelloTime; }
  std::uint8_t HoldTime() const noexcept { return priv_HoldTime; }
  std::uint8_t Priority() const noexcept { return priv_Priority; }
  std::uint8_t Group() const noexcept { return priv_Group; }
  tHSRPOpCode OpCode() const noexcept { return priv_OpCode; }
  tHSRPState State() const noexcept { return priv_State; }
  const tHSRPAuthData &AuthData() const noexcept { return priv_AuthData; }
  const tIPv4Address &VirtualIP() const noexcept { return priv_VirtualIP; }
  std::uint16_t AdvTLVType() const noexcept { return priv_AdvTLVType; }
  std::uint16_t AdvTLVLength() const noexcept { return priv_AdvTLVLength; }
  std::uint16_t AdvActiveGroupCount() const noexcept { return priv_AdvActiveGroupCount; }
  std::uint16_t AdvPassiveGroupCount() const noexcept { return priv_AdvPassiveGroupCount; }

  // State byte to state: 0, 1, 2, 4, 8, 16 in order, anything else hsUnknown.
  static tHSRPState StateFromByte(std::uint8_t Value) noexcept;

private:
  std::uint8_t priv_Version = 0;
  std::uint8_t priv_HelloTime = 0;
  std::uint8_t priv_HoldTime = 0;
  std::uint8_t priv_Priority = 0;
  std::uint8_t priv_Group = 0;
  tHSRPOpCode priv_OpCode = hoUnknown;
  tHSRPState priv_State = hsUnknown;
  tHSRPAuthData priv_AuthData{};
  tIPv4Address priv_VirtualIP;
  std::uint16_t priv_AdvTLVType = 0;
  std::uint16_t priv_AdvTLVLength = 0;
  std::uint16_t priv_AdvActiveGroupCount = 0;
  std::uint16_t priv_AdvPassiveGroupCount = 0;
};
