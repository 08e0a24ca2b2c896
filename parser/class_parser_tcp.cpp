/*
 * Decodes a TCP header from the frame bytes starting at FrameOffset. The constructor fixes a read
 * limit from the IP-given section length and the captured bytes. parse reads the fixed header, or
 * hands a header shorter than 20 readable bytes to parseTruncatedHeader. Otherwise it walks the
 * option area through walkOptions, which fills the option set, the exact option list, and the
 * SACK, padding, multipath and fast-open state. It then derives the payload length and the next
 * expected sequence number. The SACK and padding accessors later re-read the frame at offsets that
 * walkOptions stored.
 */
#include "parser/class_parser_tcp.h"
#include "parser/definition_parser_ids.h"

#include <algorithm>
#include <string>

namespace {

std::string Dec(std::int64_t v) { return std::to_string(v); }

} // namespace

tTCPParser::tTCPParser(const std::uint8_t *FrameData, std::int32_t FrameOffset, std::int32_t DataLength,
                       std::int32_t WireLength, std::int32_t TCPSectionLength, std::int64_t FrameIndex) noexcept
    : tFrameParser(FrameData, FrameOffset, DataLength, WireLength, FrameIndex), priv_sectionlen(TCPSectionLength) {
  priv_scalefactor.initialize(0);
  // The sum is widened to 64 bits. For example, offset 34 with section 40 and 60 captured bytes
  // gives last 73, which is not below 60, so lastoffset is 60 and readlimit is 59. With section 20
  // the last offset is 53 and readlimit is 53. An empty or negative section clamps lastoffset to
  // -1.
  const std::int64_t sectionLast = std::int64_t{FrameOffset} + TCPSectionLength - 1;
  const std::int32_t captured = FrameLength();
  priv_lastoffset = (sectionLast < captured) ? static_cast<std::int32_t>(std::max<std::int64_t>(sectionLast, -1))
                                             : captured;
  priv_readlimit = std::min(priv_lastoffset, captured - 1);
}

bool tTCPParser::isSYNPacket() const noexcept { return IsSYNPacket(priv_flags); }

bool tTCPParser::isSYNACKPacket() const noexcept {
  static const tTCPFlagSet kAllowed{tcpSYN, tcpACK, tcpPSH, tcpECN, tcpCWR, tcpNON};
  // Subtracting kAllowed must leave nothing, so any flag outside that set makes the segment no
  // SYN-ACK, even when SYN and ACK are both set.
  return priv_flags.contains(tcpSYN) && priv_flags.contains(tcpACK) && (priv_flags - kAllowed).empty();
}

tTCPSequenceEdges tTCPParser::SACKRange(std::int32_t Index) const noexcept {
  tTCPSequenceEdges e;
  // An index outside 0..count-1 yields default-constructed edges rather than reading the frame.
  if (Index < 0 || Index >= priv_sackcount) return e;
  // Each block is two big 32-bit edges, 8 bytes apart. With a SACK option at P = 54,
  // priv_sackoffset is 56 and block 1 occupies bytes 64..71.
  const tByteView block = FrameBytes().sub(std::int64_t{priv_sackoffset} + 8 * Index, 8);
  e.leftEdge = tTCPSequence(block.u32(0));
  e.rightEdge = tTCPSequence(block.u32(4));
  e.Index = FrameIndex();
  return e;
}

tTCPSACKRanges tTCPParser::SACKRanges() const {
  tTCPSACKRanges r;
  r.reserve(static_cast<std::size_t>(priv_sackcount));
  for (std::int32_t i = 0; i < priv_sackcount; ++i) r.push_back(SACKRange(i));
  return r;
}

std::span<const std::uint8_t> tTCPParser::PaddingBytes() const noexcept {
  const tByteView padding = FrameBytes().sub(priv_paddingoffset, priv_paddinglen);
  return {padding.data(), padding.size()};
}

tTCPFlowState tTCPParser::GetFlowStateRecord() const {
  tTCPFlowState s;
  // The flag-derived state comes from initialize; the scale multiplier and MSS are overwritten
  // only when their options were actually seen.
  s.initialize(priv_sequence, static_cast<std::uint32_t>(priv_payloadlen), priv_windowsize, priv_flags, 0);
  if (priv_optionset.contains(tcpScalefactor)) s.WindowMultiplier = priv_scalefactor.Multiplier;
  if (priv_optionset.contains(tcpMSS)) s.MaxSegmentSize = priv_mss;
  s.SackRanges = SACKRanges();
  return s;
}

// ---- Option field readers ----

std::uint8_t tTCPParser::OptU8(std::int32_t P, std::int32_t L, std::int32_t Rel) noexcept {
  // OptHas rejects a field that pokes past the option's length or the read limit. For example,
  // OptU32(P, 6, 6) on a short 6-byte timestamp option returns 0.
  return OptHas(P, L, Rel, 1) ? ReadU8(std::int64_t{P} + Rel) : 0;
}
std::uint16_t tTCPParser::OptU16(std::int32_t P, std::int32_t L, std::int32_t Rel) noexcept {
  return OptHas(P, L, Rel, 2) ? ReadU16(std::int64_t{P} + Rel) : 0;
}
std::uint32_t tTCPParser::OptU32(std::int32_t P, std::int32_t L, std::int32_t Rel) noexcept {
  return OptHas(P, L, Rel, 4) ? ReadU32(std::int64_t{P} + Rel) : 0;
}
std::uint64_t tTCPParser::OptU64(std::int32_t P, std::int32_t L, std::int32_t Rel) noexcept {
  return OptHas(P, L, Rel, 8) ? ReadU64(std::int64_t{P} + Rel) : 0;
}

void tTCPParser::addExactOption(tTCPOption Option) noexcept {
  // Entries beyond kMaxOptionEntries are dropped silently; the option set still records the kind.
  if (priv_exactoptioncount < kMaxOptionEntries) priv_exactoptionlist[priv_exactoptioncount++] = Option;
}

// ---- Decoding ----

tParseResult tTCPParser::parse() {
  // Any exception escaping the decoding below is reported as prFailInvalidValues instead of
  // propagating.
  try {
    setOSILayer(4);
    const std::int32_t off = FrameOffset();
    // Offset 34 with readlimit 53 gives 20 available bytes; a read limit before the offset clamps
    // to 0.
    const std::int64_t available = std::max<std::int64_t>(0, std::int64_t{priv_readlimit} - off + 1);
    if (off < 0 || available < kMinHeaderLength) {
      // A short header is still a success: its fields are filled as far as they go and
      // HeaderWasTruncated reports the rest.
      parseTruncatedHeader(off < 0 ? 0 : static_cast<std::int32_t>(available));
      return prSuccess;
    }

    priv_sourceport = ReadU16(off);
    priv_destinationport = ReadU16(off + 2);
    priv_sequence = tTCPSequence(ReadU32(off + 4));
    priv_acknowledgement = tTCPSequence(ReadU32(off + 8));
    const std::uint16_t word12 = ReadU16(off + 12);
    // The top nibble is the data offset in 32-bit words. Word 0x5018 gives 5 x 4 = 20 bytes, and
    // its low 12 bits 0x018 hold the flags.
    priv_headerlength = static_cast<std::uint8_t>((word12 >> 12) * 4);
    priv_flags = TCPFlagsFromHeaderBits(static_cast<std::uint16_t>(word12 & 0x0FFF));
    priv_windowsize = ReadU16(off + 14);
    priv_checksum = ReadU16(off + 16);
    priv_urgentpointer = ReadU16(off + 18);
    // The layer size is the header length the header claims, even when the option area runs past
    // the readable bytes.
    prot_layersize = priv_headerlength;

    if (priv_headerlength > kMinHeaderLength) {
      const tParseResult walk = walkOptions(off + priv_headerlength);
      // Truncated options keep the decoded fields and only mark the set. A parsing loop fails the
      // whole parse.
      if (walk == prOptionsTruncated)
        priv_optionset.include(tcpOptionsTruncated);
      else if (walk == prFailTruncated || walk == prFailParsingLoop)
        return walk;
    }

    // A header longer than the section (bogus data offset or IP length) leaves no payload; it
    // must not count as a negative number of bytes.
    priv_payloadlen = std::max(0, priv_sectionlen - std::int32_t{priv_headerlength});
    priv_nextexpectedsequence =
        NextSequenceAfterSegment(priv_sequence, static_cast<std::uint32_t>(priv_payloadlen), priv_flags);

    priv_tcpsectionwords = tBufferWords::FromRange(FrameData(), FrameLength(), off, priv_sectionlen);
    priv_sectioncomplete = priv_sectionlen > 0 && HasBytes(off, priv_sectionlen);

    // The payload anchor lies at the header end; with no payload there is nothing to hand on.
    setNextAnchor(priv_payloadlen <= 0 ? ptNoNextHeader : ptChooseByPort, off + priv_headerlength);
    return prSuccess;
  } catch (...) {
    return prFailInvalidValues;
  }
}

void tTCPParser::parseTruncatedHeader(std::int32_t Available) {
  const std::int32_t off = FrameOffset();
  priv_headertruncated = true;
  prot_layersize = Available;
  priv_valuesavailable = 0;
  // Counts each field whose last byte lies below Available. Available 10 fills both ports and the
  // sequence number (3 values) and stops before the acknowledgement, whose last byte is 11.
  auto has = [&](std::int32_t lastByte) {
    if (Available > lastByte) {
      ++priv_valuesavailable;
      return true;
    }
    return false;
  };
  priv_sourceport = has(1) ? ReadU16(off) : 0;
  priv_destinationport = has(3) ? ReadU16(off + 2) : 0;
  priv_sequence = tTCPSequence(has(7) ? ReadU32(off + 4) : 0);
  priv_acknowledgement = tTCPSequence(has(11) ? ReadU32(off + 8) : 0);
  // Without byte 13, header length and flags keep their earlier values.
  if (has(13)) {
    const std::uint16_t word12 = ReadU16(off + 12);
    priv_headerlength = static_cast<std::uint8_t>((word12 >> 12) * 4);
    priv_flags = TCPFlagsFromHeaderBits(static_cast<std::uint16_t>(word12 & 0x0FFF));
  }
  priv_windowsize = has(15) ? ReadU16(off + 14) : 0;
  priv_checksum = has(17) ? ReadU16(off + 16) : 0;
  priv_payloadlen = 0;
  // A SYN or FIN still advances the expected sequence by one even though no payload is counted.
  priv_nextexpectedsequence = NextSequenceAfterSegment(priv_sequence, 0, priv_flags);
  setNextAnchor(ptNoNextHeader, off + Available);
}

tParseResult tTCPParser::walkOptions(std::int32_t HeaderEnd) {
  // All option state is reset first, so a repeated walk never mixes options from an earlier call.
  priv_optionset.clear();
  priv_exactoptioncount = 0;
  priv_sackcount = 0;
  priv_scalefactor.initialize(0);
  priv_timestamp.initialize();
  priv_totaloptionlen = 0;

  const std::int32_t off = FrameOffset();
  std::int32_t P = off + kMinHeaderLength;
  // The option area of most data segments, captured in full: NOP, NOP, time stamps. The walk
  // below would find the same.
  if (HeaderEnd - P == 12 && P + 11 <= priv_readlimit && ReadU32(P) == 0x0101080Au) {
    priv_optionset.include(tcpNOP);
    priv_optionset.include(tcpTimestamp);
    addExactOption(tcpNOP);
    addExactOption(tcpNOP);
    addExactOption(tcpTimestamp);
    priv_timestamp.tsval = ReadU32(P + 4);
    priv_timestamp.tsecho = ReadU32(P + 8);
    priv_totaloptionlen = 12;
    return prSuccess;
  }
  bool endOfList = false;
  while (true) {
    // The option area goes on past the bytes we may read.
    if (P > priv_readlimit) return prOptionsTruncated;
    const std::uint8_t K = ReadU8(P);
    std::int32_t L = 1;
    // Kinds 0 and 1 are single bytes without a length byte; every other kind needs its length byte
    // and its whole extent inside the read limit.
    if (K > 1) {
      if (P + 1 > priv_readlimit) return prOptionsTruncated;
      L = ReadU8(P + 1);
      if (std::int64_t{P} + L - 1 > priv_readlimit) return prOptionsTruncated;
    }

    switch (K) {
    case 0: { // end of option list; what follows up to the header end is padding
      priv_optionset.include(tcpEOL);
      addExactOption(tcpEOL);
      endOfList = true;
      priv_paddingoffset = P + 1;
      // The padding runs from the byte after EOL to the header end or read limit. EOL at off+24
      // with HeaderEnd off+32 gives padding length 7, bytes off+25..off+31.
      const std::int32_t padEnd = std::min(HeaderEnd - 1, priv_readlimit);
      priv_paddinglen = std::max(0, padEnd - P);
      // One warning suffices however many padding bytes are nonzero.
      for (std::int32_t i = 0; i < priv_paddinglen; ++i)
        if (ReadU8(std::int64_t{priv_paddingoffset} + i) != 0) {
          addDiagnosticMsg(msWarning, MSG_TCP_OPTION_DATA_AFTER_EOL);
          break;
        }
      break;
    }
    case 1:
      priv_optionset.include(tcpNOP);
      addExactOption(tcpNOP);
      break;
    case 2:
      if (priv_optionset.contains(tcpMSS)) addDiagnosticMsg(msWarning, MSG_TCP_MULTIPLE_MSS_OPTIONS_SPECIFIED);
      if (L == 4) {
        priv_optionset.include(tcpMSS);
        priv_mss = OptU16(P, L, 2);
        addExactOption(tcpMSS);
      } else {
        addDiagnosticMsg(msWarning, MSG_TCP_BAD_MSS_OPTION_LEN, "4", Dec(L));
      }
      break;
    case 3:
      if (priv_optionset.contains(tcpScalefactor))
        addDiagnosticMsg(msWarning, MSG_TCP_MULTIPLE_SCALE_OPTIONS_SPECIFIED);
      if (L == 3) {
        priv_optionset.include(tcpScalefactor);
        priv_scalefactor.initialize(OptU8(P, L, 2));
        addExactOption(tcpScalefactor);
      } else {
        addDiagnosticMsg(msWarning, MSG_TCP_BAD_MSS_OPTION_LEN, "3", Dec(L));
      }
      break;
    case 4:
      if (L == 2) {
        if (priv_optionset.contains(tcpSACKPermitted))
          addDiagnosticMsg(msWarning, MSG_TCP_MULTIPLE_SACK_OPTIONS_SPECIFIED);
        priv_optionset.include(tcpSACKPermitted);
        addExactOption(tcpSACKPermitted);
      } else {
        addDiagnosticMsg(msWarning, MSG_TCP_BAD_SACK_OPTION_LEN, "2", Dec(L));
      }
      break;
    case 5: // SACK blocks; a later SACK option replaces the blocks of an earlier one
      priv_optionset.include(tcpSACK);
      addExactOption(tcpSACK);
      priv_sackoffset = P + 2;
      // Only whole 8-byte blocks count. L = 18 gives 2 blocks, L = 10 gives 1, and any remainder
      // is ignored.
      priv_sackcount = L >= 2 ? (L - 2) / 8 : 0;
      break;
    case 8:
      if (priv_optionset.contains(tcpTimestamp)) addDiagnosticMsg(msWarning, MSG_TCP_MULTIPLE_TS_OPTIONS_SPECIFIED);
      priv_optionset.include(tcpTimestamp);
      // No length check here: a timestamp option too short for either field reads that field as 0
      // through OptU32.
      priv_timestamp.tsval = OptU32(P, L, 2);
      priv_timestamp.tsecho = OptU32(P, L, 6);
      addExactOption(tcpTimestamp);
      break;
    case 11:
      priv_optionset.include(tcpCC);
      addExactOption(tcpCC);
      break;
    case 12:
      priv_optionset.include(tcpCCNEW);
      addExactOption(tcpCCNEW);
      break;
    case 13:
      priv_optionset.include(tcpCCECHO);
      addExactOption(tcpCCECHO);
      break;
    case 30:
      decodeMultiPath(P, L);
      priv_optionset.include(tcpMPath);
      addExactOption(tcpMPath);
      break;
    case 34:
      if (L >= 2 && L <= 18) {
        decodeFastOpen(P, L);
        priv_optionset.include(tcpFastOpen);
        addExactOption(tcpFastOpen);
      } else {
        addDiagnosticMsg(msWarning, kMsgFastOpenLength, "2-18", Dec(L));
      }
      break;
    default: // skipped by its length
      // The length read above still advances P past the unknown option.
      addDiagnosticMsg(msWarning, K <= 18 ? MSG_TCP_OPTION_NOT_IMPLEMENTED : MSG_TCP_OPTION_CODE_INVALID, Dec(K));
      break;
    }

    // A zero length would never move on.
    if (L == 0) return prFailParsingLoop;
    priv_totaloptionlen += L;
    P += L;
    if (endOfList || P >= HeaderEnd) break;
  }
  // The report gives the walk's end relative to the layer start. A 24-byte header whose last
  // option at off+20 has length 8 reports 28 against 24.
  if (P > HeaderEnd)
    addDiagnosticMsg(msMajor, MSG_TCP_OPTION_SIZE_EXCEEDS_HEADER_LENGTH, Dec(P - off), Dec(priv_headerlength));
  return prSuccess;
}

void tTCPParser::decodeMultiPath(std::int32_t P, std::int32_t L) {
  tTCPMultiPathOption o;
  o.optionlength = L;
  const std::uint8_t S = OptU8(P, L, 2);
  const std::uint8_t V = S & 0x0F;
  // The high nibble of byte 2 selects the subtype; the low nibble V serves as version or IP
  // version depending on subtype.
  switch (S >> 4) {
  case 0: {
    o.subType = mtcpCapable;
    o.TCPVersion = V;
    const std::uint8_t f = OptU8(P, L, 3);
    if (f & 0x80) o.MPathFlags.include(tmpChecksumReq);
    if (f & 0x40) o.MPathFlags.include(tmpExtensibility);
    if (f & 0x01) o.MPathFlags.include(tmpCryptoUseHMAC);
    o.SendersKey = OptU64(P, L, 4);
    // Both keys from length 20 on; version 1 adds a data-level length (22) and a checksum (24).
    if (L >= 20) o.ReceiversKey = OptU64(P, L, 12);
    break;
  }
  case 1:
    o.subType = mtcpJoinConnection;
    if (S & 0x01) o.MPathFlags.include(tmpBackup);
    o.AddressID = OptU8(P, L, 3);
    o.ReceiversToken = OptU32(P, L, 4);
    o.SendersRndNr = OptU32(P, L, 8);
    break;
  case 2: {
    o.subType = mtcpDataSequenceSignal;
    const std::uint8_t f = OptU8(P, L, 3);
    if (f & 0x10) o.MPathFlags.include(tmpDataFin);
    if (f & 0x08) o.MPathFlags.include(tmpDataSeq8Octets);
    if (f & 0x04) o.MPathFlags.include(tmpDNSetcPresent);
    if (f & 0x02) o.MPathFlags.include(tmpDataACK8Octets);
    if (f & 0x01) o.MPathFlags.include(tmpDataACKpresent);
    // When present, the data acknowledgement comes first, in 4 or 8 bytes; the data sequence
    // number follows at the next offset.
    std::int32_t rel = 4;
    if (f & 0x01) {
      if (f & 0x02) {
        o.ACKNumber = OptU64(P, L, rel);
        rel += 8;
      } else {
        o.ACKNumber = OptU32(P, L, rel);
        rel += 4;
      }
    }
    if (f & 0x04) o.SEQNumber = (f & 0x08) ? OptU64(P, L, rel) : OptU32(P, L, rel);
    break;
  }
  case 3:
    o.subType = mtcpAddAddress;
    o.IPVersion = V;
    o.AddressID = OptU8(P, L, 3);
    // The port is read only when the length is exactly that of the address plus a 2-byte port: 10
    // for IPv4, 22 for IPv6.
    if (V == 4) {
      o.IPv4Address.ValueAsLong = OptU32(P, L, 4);
      o.IPv4Address.MaskBitCount = 32;
      if (L == 10) o.TCPPort = OptU16(P, L, 8);
    } else if (V == 6) {
      tIPv6AddressByteStruct bytes{};
      // An IPv6 address not wholly inside the option stays all zero.
      if (OptHas(P, L, 4, 16)) CopyBytes(std::int64_t{P} + 4, bytes.data(), 16);
      o.IPv6Address.SetValueFromByteStruct(bytes);
      if (L == 22) o.TCPPort = OptU16(P, L, 20);
    }
    break;
  case 4:
    o.subType = mtcpRemovAddress;
    o.AddressID = OptU8(P, L, 3);
    break;
  case 5:
    o.subType = mtcpSubflowPrio;
    if (S & 0x01) o.MPathFlags.include(tmpBackup);
    break;
  case 6:
    o.subType = mtcpFallback;
    o.DataSequenceNr = OptU64(P, L, 4);
    break;
  case 7:
    o.subType = mtcpFastClose;
    o.ReceiversKey = OptU64(P, L, 4);
    break;
  default:
    o.subType = mtcpNone;
    break;
  }
  // Options of unknown subtype are kept too, as mtcpNone.
  priv_mpathoptionlist.push_back(o);
}

void tTCPParser::decodeFastOpen(std::int32_t P, std::int32_t L) {
  tTCPFastOpenOption o;
  // walkOptions admits only L from 2 to 18, so the cookie length stays within 0..16, the size of
  // the cookie array.
  o.CookieLength = static_cast<std::uint8_t>(L - 2);
  if (o.CookieLength > 0) CopyBytes(std::int64_t{P} + 2, o.Cookie.data(), o.CookieLength);
  priv_fastopenoptionlist.push_back(o);
}
