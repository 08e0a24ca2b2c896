// GTPv1-U header (3GPP TS 29.281). A G-PDU (message type 255) carries a user IP packet. The
// packet starts after the mandatory 8 bytes, after the 4 bytes of optional fields (sequence
// number, N-PDU number, next extension header type) when any of the E, S and PN flags is set, and
// after the chain of extension headers that the E flag announces: each extension header has a
// length byte in 4-byte units (covering the whole extension header) and ends with the type of the
// next one, 0 ending the chain.
#pragma once

#include <cstdint>

#include "base/base_enumset.h"
#include "parser/class_parser_baseclass.h"

enum tGTPProtocolType : std::uint8_t { gtpptGTP, gtpptGTP0 };
enum tGTPFlag : std::uint8_t { gtpReserved, gtpExtensionPresent, gtpSequencePresent, gtpNPDUPresent };
using TGTPFlagSet = tEnumSet<tGTPFlag, 4>;

class tGTPv1Parser : public tFrameParser {
public:
  static constexpr std::int32_t kFixedHeader = 8;
  static constexpr std::uint8_t kGPDU = 255;

  using tFrameParser::tFrameParser;

  // At least 8 bytes and message type 255 (G-PDU).
  bool checkIsPlausible() override;
  tParseResult parse() override;

  std::uint8_t Version() const noexcept { return priv_Version; }
  tGTPProtocolType ProtocolType() const noexcept { return priv_ProtocolType; }
  TGTPFlagSet Flags() const noexcept { return priv_flags; }
  std::uint8_t MessageType() const noexcept { return priv_MessageType; }
  std::uint16_t TotalLength() const noexcept { return priv_TotalLength; }
  std::uint32_t TEID() const noexcept { return priv_TEID; }
  std::uint16_t SequenceNo() const noexcept { return priv_SequenceNo; }
  std::uint8_t NPDUNumber() const noexcept { return priv_NPDUNumber; }
  // Type of the first extension header (0 without E).
  std::uint8_t NextExtHdr() const noexcept { return priv_NextExtHdr; }
  // Extension headers walked over.
  std::int32_t ExtensionHeaderCount() const noexcept { return priv_extcount; }
  // The extension header chain is broken (a length of 0) or runs past the captured bytes; no
  // inner packet is named then.
  bool ExtensionChainIncomplete() const noexcept { return priv_extincomplete; }

private:
  std::uint8_t priv_Version = 0;
  tGTPProtocolType priv_ProtocolType = gtpptGTP0;
  TGTPFlagSet priv_flags;
  std::uint8_t priv_MessageType = 0;
  std::uint16_t priv_TotalLength = 0;
  std::uint32_t priv_TEID = 0;
  std::uint16_t priv_SequenceNo = 0;
  std::uint8_t priv_NPDUNumber = 0;
  std::uint8_t priv_NextExtHdr = 0;
  std::int32_t priv_extcount = 0;
  bool priv_extincomplete = false;
};
