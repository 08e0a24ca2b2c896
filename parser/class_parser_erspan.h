// ERSPAN header of type II (GRE protocol type 0x88BE with a sequence number, header version 1) and
// type III (GRE protocol type 0x22EB, header version 2). Type II is followed by the mirrored
// Ethernet frame after 8 bytes; type III after 12 bytes, or 20 with the platform-specific
// subheader (O flag), and its frame type field says whether an Ethernet frame (0) or an IP packet
// (2) follows. Type I has no header at all: the GRE parser names the Ethernet frame directly.
#pragma once

#include <cstdint>

#include "parser/class_parser_baseclass.h"

enum tTrunkEncapsulationType : std::uint8_t { tetWithoutVLAN, tetISLEncapsulated, tet8021qEncapsulated, tetTagPreserved };

class tERSPANParser : public tFrameParser {
public:
  static constexpr std::int32_t kTypeIIHeader = 8;
  static constexpr std::int32_t kTypeIIIHeader = 12;
  static constexpr std::int32_t kPlatformSubHeader = 8;

  using tFrameParser::tFrameParser;

  // At least 8 bytes with header version 1 (type II), or at least 12 with version 2 (type III).
  bool checkIsPlausible() override;
  tParseResult parse() override;

  // The ERSPAN type: 2 for a type II header (version field 1), 3 for type III (version field 2).
  std::uint8_t Version() const noexcept { return priv_version; }
  std::int32_t VLAN() const noexcept { return priv_VLAN; }
  std::uint8_t ClassOfService() const noexcept { return priv_ClassOfSvc; }
  // Type II: the trunk encapsulation; type III: the BSO bits (bad, short or oversized frame).
  tTrunkEncapsulationType EncapsulationType() const noexcept { return priv_EncType; }
  bool Truncated() const noexcept { return priv_truncated; }
  std::uint16_t ERSPANID() const noexcept { return priv_ERSPANID; }
  // Type II: the reserved bits and the port index as one 32-bit value.
  std::uint32_t PortIndex() const noexcept { return priv_portindex; }
  // Type III only.
  std::uint32_t Timestamp() const noexcept { return priv_timestamp; }
  std::uint16_t SecurityGroupTag() const noexcept { return priv_sgt; }
  std::uint8_t FrameType() const noexcept { return priv_frametype; }
  std::uint8_t HardwareID() const noexcept { return priv_hwid; }
  bool PlatformSubHeaderPresent() const noexcept { return priv_optional; }

private:
  std::uint8_t priv_version = 0;
  std::int32_t priv_VLAN = 0;
  std::uint8_t priv_ClassOfSvc = 0;
  tTrunkEncapsulationType priv_EncType = tetWithoutVLAN;
  bool priv_truncated = false;
  std::uint16_t priv_ERSPANID = 0;
  std::uint32_t priv_portindex = 0;
  std::uint32_t priv_timestamp = 0;
  std::uint16_t priv_sgt = 0;
  std::uint8_t priv_frametype = 0;
  std::uint8_t priv_hwid = 0;
  bool priv_optional = false;
};
