// Geneve header (RFC 8926): version, option length, flags, protocol type (an EtherType) and
// 24-bit virtual network identifier; the options are walked over, not decoded.
#pragma once

#include <cstdint>

#include "base/base_enumset.h"
#include "parser/class_parser_baseclass.h"

enum tGenevaFlag : std::uint8_t { gfOAMFrame, gfCriticalOptions };
using tGenevaFlagSet = tEnumSet<tGenevaFlag, 2>;

class tGeneveParser : public tFrameParser {
public:
  static constexpr std::int32_t kFixedHeader = 8;

  using tFrameParser::tFrameParser;

  // At least 8 bytes and version 0.
  bool checkIsPlausible() override;
  tParseResult parse() override;

  std::uint8_t Version() const noexcept { return priv_Version; }
  // Bytes of options after the fixed header.
  std::uint16_t OptionLength() const noexcept { return priv_OptionLength; }
  tGenevaFlagSet Flags() const noexcept { return priv_Flags; }
  std::uint16_t ProtocolType() const noexcept { return priv_ProtocolType; }
  std::uint32_t VirtualNetworkIndicator() const noexcept { return priv_VNI; }

private:
  std::uint8_t priv_Version = 0;
  std::uint16_t priv_OptionLength = 0;
  tGenevaFlagSet priv_Flags;
  std::uint16_t priv_ProtocolType = 0;
  std::uint32_t priv_VNI = 0;
};
