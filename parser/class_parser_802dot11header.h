// IEEE 802.11 MAC header: frame control, duration, addresses, sequence control and, where the
// frame has them, the fourth address, QoS control and HT control fields.
//
// The header's length depends on the frame:
//   management frames  24 bytes, + 4 HT control when the order bit is set;
//   data frames        24 bytes, + 6 for the fourth address (to and from the distribution
//                      system), + 2 QoS control in the QoS subtypes, + 4 HT control when the
//                      order bit is set on a QoS frame; padded to a multiple of four when the
//                      capture header says so;
//   control frames     10 bytes (frame control, duration, receiver address).
// What follows: a management body for unprotected management frames, LLC/SNAP for unprotected
// data frames that carry a body, nothing for data subtypes without a body (null function, polls
// and acknowledgements) and control frames; protected frames and aggregated (A-MSDU) bodies are
// left as payload.
//
// Inside CAPWAP the two frame-control bytes arrive swapped (flags byte first).
#pragma once

#include <cstdint>

#include "base/base_enumset.h"
#include "base/base_structures.h"
#include "base/definition_ip_addresses.h"
#include "parser/class_parser_baseclass.h"

enum t802dot11FrameType : std::uint8_t { ft802None, ft802Management, ft802Control, ft802Data };

// Frame-control flags. The first four stand for the two distribution-system bits taken as one
// number (exactly one of them is set); the others are flag bits 2..7 in order.
enum t802dot11HeaderFCFFlag : std::uint8_t {
  fcfIBSS,
  fcfToAP,
  fcfFromAP,
  fcfWDS,
  fcfMoreFragments,
  fcfRetry,
  fcfPwrMgmt,
  fcfMoreData,
  fcfProtected,
  fcfOrdered
};
using t802dot11HeaderFCFFlagSet = tEnumSet<t802dot11HeaderFCFFlag, 16>;

class t802dot11HeaderParser : public tFrameParser {
public:
  // DataPadding: the capture header says the header is padded to a multiple of four bytes.
  t802dot11HeaderParser(const std::uint8_t *FrameData, std::int32_t FrameOffset, std::int32_t DataLength,
                        std::int32_t WireLength, std::int64_t FrameIndex, bool DataPadding = false) noexcept
      : tFrameParser(FrameData, FrameOffset, DataLength, WireLength, FrameIndex), priv_dataPadding(DataPadding) {}

  bool checkIsPlausible() override { return true; }
  tParseResult parse() override;

  bool isOverCAPWAP() const noexcept { return priv_isOverCAPWAP; }
  std::uint8_t Version() const noexcept { return priv_Version; }
  t802dot11FrameType FrameType() const noexcept { return priv_FrameType; }
  t802dot11FrameSubType FrameSubType() const noexcept { return priv_FrameSubType; }
  t802dot11HeaderFCFFlagSet HeaderFlags() const noexcept { return priv_HeaderFlags; }
  std::uint16_t Duration() const noexcept { return priv_Duration; }
  void setDuration(std::uint16_t Value) noexcept { priv_Duration = Value; }
  const tMACAddress &ReceiverAddress() const noexcept { return priv_receiveraddr; }
  const tMACAddress &DestinationAddress() const noexcept { return priv_destinationaddr; }
  const tMACAddress &TransmitterAddress() const noexcept { return priv_transmitteraddr; }
  const tMACAddress &BSSId() const noexcept { return priv_BSSId; }
  const tMACAddress &SourceAddress() const noexcept { return priv_sourceaddr; }
  std::uint16_t FragmentNumber() const noexcept { return priv_FragmentNumber; }
  std::uint16_t SequenceNumber() const noexcept { return priv_SequenceNumber; }
  // HT Control field of a management or QoS data frame with the order bit set; 0 otherwise.
  std::uint32_t HTControl() const noexcept { return priv_HTControl; }
  // QoS Control field of a QoS data frame; 0 otherwise.
  std::uint16_t QoSControl() const noexcept { return priv_QoSControl; }

private:
  tMACAddress readAddress(std::int32_t Offset) noexcept;
  void assignAddresses(std::int32_t Off) noexcept;

  bool priv_isOverCAPWAP = false;
  std::uint8_t priv_Version = 0;
  t802dot11FrameType priv_FrameType = ft802None;
  t802dot11FrameSubType priv_FrameSubType = mgmtftNone;
  t802dot11HeaderFCFFlagSet priv_HeaderFlags;
  std::uint16_t priv_Duration = 0;
  tMACAddress priv_receiveraddr;
  tMACAddress priv_destinationaddr;
  tMACAddress priv_transmitteraddr;
  tMACAddress priv_BSSId;
  tMACAddress priv_sourceaddr;
  std::uint16_t priv_FragmentNumber = 0;
  std::uint16_t priv_SequenceNumber = 0;
  std::uint32_t priv_HTControl = 0;
  std::uint16_t priv_QoSControl = 0;
  bool priv_dataPadding = false;
};
