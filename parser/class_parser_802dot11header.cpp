/*
 * Decodes an 802.11 MAC header. parse reads the two frame-control bytes, swapped when the parent
 * layer is CAPWAP, maps type and subtype through three 16-entry tables and spreads the flag byte
 * into a flag set. It then sizes the header by frame class, checks that many bytes are captured
 * and picks the next layer from the protection bit, the subtype and the QoS aggregation bit.
 * assignAddresses reads priv_FrameType and priv_HeaderFlags, so parse sets both before calling it.
 * The padding flag given to the constructor affects only data frames.
 */
#include "parser/class_parser_802dot11header.h"

#include "parser/definition_parser_ids.h"

namespace {

constexpr std::int32_t kBaseHeader = 24;   // frame control .. sequence control
constexpr std::int32_t kControlHeader = 10; // frame control, duration, receiver address
constexpr std::int32_t kAddress4 = 6;
constexpr std::int32_t kQoSControl = 2;
constexpr std::int32_t kHTControl = 4;
// Bit 7 of the QoS control field; when set, the body holds aggregated subframes and is not handed
// to LLC.
constexpr std::uint16_t kQoSAMSDUPresent = 0x0080;

// Indexed by the 4-bit subtype, so each table needs all 16 entries; reserved subtypes map to a
// None value.
constexpr t802dot11FrameSubType kManagementSubTypes[16] = {
    mgmtftAssocReq, mgmtftAssocResp, mgmtftReassocReq, mgmtftReassocResp,
    mgmtftProbeReq, mgmtftProbeResp, mgmtftNone,       mgmtftNone,
    mgmtftBeacon,   mgmtftATIM,      mgmtftDisassoc,   mgmtftAuth,
    mgmtftDeAuth,   mgmtftAction,    mgmtftActionNoAck, mgmtftNone};
constexpr t802dot11FrameSubType kControlSubTypes[16] = {
    ctrlftNone,        ctrlftNone,     ctrlftNone,   ctrlftNone,  ctrlftNone, ctrlftNone,
    ctrlftNone,        ctrlWrapper,    ctrlftBlockAckReq, ctrlftBlockAck, ctrlftPSPoll, ctrlftRTS,
    ctrlftCTS,         ctrlftACK,      ctrlftCFend,  ctrlftCFEndAck};
constexpr t802dot11FrameSubType kDataSubTypes[16] = {
    dftData,    dftDataCFAck,    dftDataCFPoll,    dftDataCFAckCFPoll,
    dftNull,    dftCFAck,        dftCFPoll,        dftCFAckCFPoll,
    dftQoSData, dftQoSDataCFAck, dftQoSDataCFPoll, dftQoSCFAckCFPoll,
    dftQoSNull, dftNone,         dftQoSCFPollNoData, dftQoSCFAckNoData};

} // namespace

tMACAddress t802dot11HeaderParser::readAddress(std::int32_t Offset) noexcept {
  tMACAddress a;
  CopyBytes(Offset, a.RangeBytes.data(), 6);
  return a;
}

// Address roles by the distribution-system bits. Address 1 is always the receiver and address 2
// the transmitter; which of them is the destination, source or BSS id depends on the direction.
void t802dot11HeaderParser::assignAddresses(std::int32_t Off) noexcept {
  const tMACAddress a1 = readAddress(Off + 4), a2 = readAddress(Off + 10), a3 = readAddress(Off + 16);
  priv_receiveraddr = a1;
  priv_transmitteraddr = a2;
  // Only data frames use the distribution-system bits; management frames always take the last
  // branch. parse puts exactly one of fcfIBSS..fcfWDS in the set, so at most one data branch
  // matches.
  const bool data = priv_FrameType == ft802Data;
  if (data && priv_HeaderFlags.contains(fcfToAP)) {
    priv_BSSId = a1;
    priv_sourceaddr = a2;
    priv_destinationaddr = a3;
  } else if (data && priv_HeaderFlags.contains(fcfFromAP)) {
    priv_destinationaddr = a1;
    priv_BSSId = a2;
    priv_sourceaddr = a3;
  } else if (data && priv_HeaderFlags.contains(fcfWDS)) {
    // Between two access points: the end stations are addresses 3 and 4; no BSS id.
    priv_destinationaddr = a3;
    // Address 4 follows sequence control at byte 24; parse has already counted its 6 bytes into
    // the checked length.
    priv_sourceaddr = readAddress(Off + kBaseHeader);
  } else {
    priv_destinationaddr = a1;
    priv_sourceaddr = a2;
    priv_BSSId = a3;
  }
}

tParseResult t802dot11HeaderParser::parse() {
  const std::int32_t off = FrameOffset();
  setOSILayer(1);
  priv_isOverCAPWAP = ParentAnchor().HeaderType == ptCAPWAP;
  const std::uint8_t *fc = BytesAt(off, 2);
  if (!fc) return prFailUndersize;
  const std::uint8_t typeByte = priv_isOverCAPWAP ? fc[1] : fc[0];
  const std::uint8_t flagsByte = priv_isOverCAPWAP ? fc[0] : fc[1];

  // Example: type byte 0x88 gives version 0, type (0x88 >> 2) & 3 = 2 (data) and subtype 8, which
  // maps to dftQoSData.
  priv_Version = typeByte & 0x03;
  const std::uint8_t type = (typeByte >> 2) & 0x03;
  const std::uint8_t subtype = typeByte >> 4;
  switch (type) {
  case 0:
    priv_FrameType = ft802Management;
    priv_FrameSubType = kManagementSubTypes[subtype];
    break;
  case 1:
    priv_FrameType = ft802Control;
    priv_FrameSubType = kControlSubTypes[subtype];
    break;
  case 2:
    priv_FrameType = ft802Data;
    priv_FrameSubType = kDataSubTypes[subtype];
    break;
  default:
    priv_FrameType = ft802None;
    priv_FrameSubType = mgmtftNone;
    break;
  }

  priv_HeaderFlags.clear();
  // The two distribution-system bits, read as a number 0..3, are the enum values fcfIBSS..fcfWDS.
  // Example: flags byte 0x41 gives 1 (fcfToAP), and bit 6 gives fcfMoreFragments + 4 =
  // fcfProtected.
  priv_HeaderFlags.include(static_cast<t802dot11HeaderFCFFlag>(flagsByte & 0x03));
  for (int bit = 2; bit < 8; ++bit)
    if (flagsByte & (1u << bit)) priv_HeaderFlags.include(static_cast<t802dot11HeaderFCFFlag>(fcfMoreFragments + bit - 2));
  const bool isProtected = priv_HeaderFlags.contains(fcfProtected);
  const bool ordered = priv_HeaderFlags.contains(fcfOrdered);

  if (priv_FrameType == ft802None) {
    // Extension frames: only the frame control is understood; the rest stays payload.
    prot_layersize = 2;
    setNextAnchor(ptRemainingPayload, off + 2);
    return prSuccess;
  }

  if (priv_FrameType == ft802Control) {
    prot_layersize = kControlHeader;
    if (!HasBytes(off, kControlHeader)) {
      prot_lasterrorstatus = prFailUndersize;
      return prFailUndersize;
    }
    priv_Duration = ReadU16LE(off + 2);
    priv_receiveraddr = readAddress(off + 4);
    setNextAnchor(ptNoNextHeader, off + kControlHeader);
    return prSuccess;
  }

  // Set before the size check, so on prFailUndersize it holds the length the header needed.
  prot_layersize = kBaseHeader;
  if (!HasBytes(off, kBaseHeader)) {
    prot_lasterrorstatus = prFailUndersize;
    return prFailUndersize;
  }
  priv_Duration = ReadU16LE(off + 2);
  const std::uint16_t seq = ReadU16LE(off + 22);
  // High 12 bits are the sequence number and low 4 bits the fragment number; 0x1234 gives sequence
  // 0x123 and fragment 4.
  priv_SequenceNumber = seq >> 4;
  priv_FragmentNumber = seq & 0x0F;

  if (priv_FrameType == ft802Management) {
    assignAddresses(off);
    std::int32_t len = kBaseHeader;
    if (ordered) {
      priv_HTControl = ReadU32LE(off + len); // stays 0 when not captured
      len += kHTControl;
    }
    prot_layersize = len;
    setNextAnchor(isProtected ? ptRemainingPayload : pt802dot11Management, off + len);
    return prSuccess;
  }

  // Data frames: the header grows with the frame's fields.
  const bool fourAddresses = priv_HeaderFlags.contains(fcfWDS);
  // Subtype bit 3 marks the QoS subtypes 8..15; bit 2 marks those without a body, e.g. 4 null
  // function and 12 QoS null.
  const bool qos = (subtype & 0x08) != 0;
  const bool hasBody = (subtype & 0x04) == 0;
  std::int32_t len = kBaseHeader + (fourAddresses ? kAddress4 : 0);
  std::int32_t qosAt = -1, htAt = -1;
  if (qos) {
    qosAt = len;
    len += kQoSControl;
    if (ordered) {
      htAt = len;
      len += kHTControl;
    }
  }
  // Rounds up to a multiple of four: a three-address QoS header of 26 bytes becomes 28, while a
  // four-address QoS header with HT control stays at 36.
  if (priv_dataPadding) len = (len + 3) & ~3;
  prot_layersize = len;
  if (!HasBytes(off, len)) {
    prot_lasterrorstatus = prFailUndersize;
    return prFailUndersize;
  }
  assignAddresses(off);
  if (qosAt >= 0) priv_QoSControl = ReadU16LE(off + qosAt);
  if (htAt >= 0) priv_HTControl = ReadU32LE(off + htAt);

  // The checks run in priority order: protection first, then a missing body, then A-MSDU
  // aggregation; only what is left goes to LLC.
  std::int32_t next = ptLLC;
  if (isProtected) next = ptRemainingPayload;                              // encrypted body
  else if (!hasBody) next = ptNoNextHeader;                                 // null function, polls, acks
  else if (qos && (priv_QoSControl & kQoSAMSDUPresent)) next = ptRemainingPayload; // aggregated subframes
  setNextAnchor(next, off + len);
  return prSuccess;
}
