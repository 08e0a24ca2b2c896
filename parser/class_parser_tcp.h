// TCP header with all its options.
//
// The parser reads the fixed header and walks the option area, keeping the values the analysis
// needs (MSS, window scale, SACK permitted and blocks, timestamps), the multipath and fast-open
// options, the exact order of the options and the padding after an end-of-list option. Malformed
// options are reported as diagnostic messages (handles 400..411).
//
// Reading limits. The TCP section is the IP payload (header and data); the parser never reads
// past the end of the section nor past the captured bytes, whichever comes first. A header of
// which fewer than 20 bytes are available is decoded as far as it goes (HeaderWasTruncated).
// Option values are taken from the option's own bytes only: a field that lies beyond the option's
// length reads as 0.
//
// Nothing is copied or allocated on the normal path: the checksum words, the SACK blocks and the
// padding bytes are views of the frame's bytes, which outlive the parser; the first multipath and
// fast-open option of a segment are kept inside the parser, further ones (rare) on the heap.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/base_checksums.h"
#include "base/base_smallvector.h"
#include "base/definition_ip_addresses.h"
#include "base/definition_tcp_structures.h"
#include "parser/class_parser_baseclass.h"

// One multipath TCP option (kind 30).
struct tTCPMultiPathOption {
  std::int32_t optionlength = 0; // the option's length byte
  tTCPMPathSubType subType = mtcpNone;
  std::uint8_t TCPVersion = 0; // capable option: version nibble
  std::uint8_t IPVersion = 0;  // add-address option: IP version nibble
  tTCPMPathFlagSet MPathFlags;
  std::uint64_t SendersKey = 0;
  std::uint64_t ReceiversKey = 0;
  std::uint8_t AddressID = 0;
  std::uint32_t ReceiversToken = 0;
  std::uint32_t SendersRndNr = 0;
  std::uint64_t ACKNumber = 0; // data acknowledgement
  std::uint64_t SEQNumber = 0; // data sequence number
  tIPv4Address IPv4Address;
  tIPv6Address IPv6Address;
  std::uint16_t TCPPort = 0;
  std::uint64_t DataSequenceNr = 0; // fail option's data sequence number

  void initialize() { *this = tTCPMultiPathOption{}; }
};
// A multipath segment usually carries one option; more go to the heap.
using tTCPMPathOptionList = tSmallVector<tTCPMultiPathOption, 1>;

using tFastOpenCookie = std::array<std::uint8_t, 16>;
// One TCP Fast Open option (kind 34): a cookie of 0..16 bytes.
struct tTCPFastOpenOption {
  std::uint8_t CookieLength = 0;
  tFastOpenCookie Cookie{};
};
using tTCPFastOpenOptionList = tSmallVector<tTCPFastOpenOption, 1>;

class tTCPParser : public tFrameParser {
public:
  static constexpr std::int32_t kMinHeaderLength = 20;
  // The option area of the largest header (data offset 15) holds 40 bytes; every decoded option
  // takes at least one, so the exact list never holds more entries.
  static constexpr std::size_t kMaxOptionEntries = 40;
  // Handle of the fast-open length message; it has no catalogue entry.
  static constexpr std::int32_t kMsgFastOpenLength = 411;

  // TCPSectionLength: bytes of the TCP section (header and payload) as the IP header gives them.
  tTCPParser(const std::uint8_t *FrameData, std::int32_t FrameOffset, std::int32_t DataLength,
             std::int32_t WireLength, std::int32_t TCPSectionLength, std::int64_t FrameIndex) noexcept;

  bool checkIsPlausible() override { return true; }
  tParseResult parse() override;

  // ---- Header fields ----
  std::uint16_t SourcePort() const noexcept { return priv_sourceport; }
  std::uint16_t DestinationPort() const noexcept { return priv_destinationport; }
  const tTCPSequence &SequenceNumber() const noexcept { return priv_sequence; }
  const tTCPSequence &AcknowledgeNumber() const noexcept { return priv_acknowledgement; }
  // Sequence + payload length, + 1 with SYN or FIN.
  const tTCPSequence &NextExpectedSequenceNumber() const noexcept { return priv_nextexpectedsequence; }
  // Data offset x 4, in bytes (may be below 20 in a bogus header).
  std::uint8_t HeaderLength() const noexcept { return priv_headerlength; }
  const tTCPFlagSet &Flags() const noexcept { return priv_flags; }
  std::uint16_t WindowSize() const noexcept { return priv_windowsize; }
  std::uint16_t Checksum() const noexcept { return priv_checksum; }
  std::uint16_t UrgentPointer() const noexcept { return priv_urgentpointer; }
  // Section length - header length, never below 0; 0 after a truncated header.
  std::int32_t PayloadLength() const noexcept { return priv_payloadlen; }
  bool HeaderWasTruncated() const noexcept { return priv_headertruncated; }
  // Number of header fields filled from a truncated header (0..7).
  std::uint8_t ValuesAvailable() const noexcept { return priv_valuesavailable; }
  // SYN and no other flag than ECN, CWR and NS.
  bool isSYNPacket() const noexcept;
  // SYN and ACK, and no other flag than PSH, ECN, CWR and NS.
  bool isSYNACKPacket() const noexcept;
  tWordPair PortPair() const noexcept { return tWordPair{priv_sourceport, priv_destinationport}; }

  // ---- Options ----
  // Kinds of options present, plus tcpOptionsTruncated when the option area runs past the
  // available bytes.
  const tTCPOptionSet &TCPOptionsSet() const noexcept { return priv_optionset; }
  // Decoded options in header order, one entry each.
  std::span<const tTCPOption> ExactOptionList() const noexcept {
    return {priv_exactoptionlist.data(), priv_exactoptioncount};
  }
  std::uint16_t MSS() const noexcept { return priv_mss; }
  // Shift count and multiplier; (0, 1) without the option.
  const tTCPScaleFactorOption &Scalefactor() const noexcept { return priv_scalefactor; }
  const tTCPTimeStampOption &Timestamp() const noexcept { return priv_timestamp; }
  // Blocks of the last SACK option: count, one block (0-based; edges with wrap count 0 and Index
  // = the frame index), or all of them as a list (allocates).
  std::int32_t SACKRangeCount() const noexcept { return priv_sackcount; }
  tTCPSequenceEdges SACKRange(std::int32_t Index) const noexcept;
  tTCPSACKRanges SACKRanges() const;
  const tTCPMPathOptionList &MultiPathOptionList() const noexcept { return priv_mpathoptionlist; }
  const tTCPFastOpenOptionList &FastOpenOptionList() const noexcept { return priv_fastopenoptionlist; }
  // Bytes after an end-of-list option up to the end of the header (those that were captured).
  std::int32_t PaddingLength() const noexcept { return priv_paddinglen; }
  std::span<const std::uint8_t> PaddingBytes() const noexcept;
  // Sum of the lengths of the decoded options.
  std::int32_t TotalOptionLength() const noexcept { return priv_totaloptionlen; }

  // ---- Checksum ----
  // The section (TCPSectionLength bytes from the layer start, as far as they were captured) as
  // big-endian words, for TCPChecksumIPv4 / TCPChecksumIPv6.
  const tBufferWords &TCPSectionAsWordBuffer() const noexcept { return priv_tcpsectionwords; }
  // True when the whole section was captured, so that its checksum can be verified.
  bool SectionComplete() const noexcept { return priv_sectioncomplete; }
  std::int32_t SectionLength() const noexcept { return priv_sectionlen; }

  // The segment as a flow summary: sequence, payload length, window and flags, with the scale
  // multiplier and the MSS when their options are present, and the SACK blocks.
  tTCPFlowState GetFlowStateRecord() const;

private:
  // Reads of option fields: Rel bytes into the option at P of length L. A field not completely
  // inside the option (or the available bytes) reads as 0.
  std::uint8_t OptU8(std::int32_t P, std::int32_t L, std::int32_t Rel) noexcept;
  std::uint16_t OptU16(std::int32_t P, std::int32_t L, std::int32_t Rel) noexcept;
  std::uint32_t OptU32(std::int32_t P, std::int32_t L, std::int32_t Rel) noexcept;
  std::uint64_t OptU64(std::int32_t P, std::int32_t L, std::int32_t Rel) noexcept;
  bool OptHas(std::int32_t P, std::int32_t L, std::int32_t Rel, std::int32_t Width) const noexcept {
    return Rel >= 0 && Rel + Width <= L && static_cast<std::int64_t>(P) + Rel + Width - 1 <= priv_readlimit;
  }

  void parseTruncatedHeader(std::int32_t Available);
  tParseResult walkOptions(std::int32_t HeaderEnd);
  void addExactOption(tTCPOption Option) noexcept;
  void decodeMultiPath(std::int32_t P, std::int32_t L);
  void decodeFastOpen(std::int32_t P, std::int32_t L);

  std::uint16_t priv_sourceport = 0;
  std::uint16_t priv_destinationport = 0;
  tTCPSequence priv_sequence;
  tTCPSequence priv_acknowledgement;
  tTCPSequence priv_nextexpectedsequence;
  std::uint8_t priv_headerlength = 0;
  tTCPFlagSet priv_flags;
  std::uint16_t priv_windowsize = 0;
  std::uint16_t priv_checksum = 0;
  std::uint16_t priv_urgentpointer = 0;
  tTCPOptionSet priv_optionset;
  std::array<tTCPOption, kMaxOptionEntries> priv_exactoptionlist{};
  std::uint8_t priv_exactoptioncount = 0;
  std::uint16_t priv_mss = 0;
  tTCPScaleFactorOption priv_scalefactor;
  tTCPTimeStampOption priv_timestamp;
  std::int32_t priv_sectionlen;
  // Last offset of the section, or the captured size when the section runs past the capture.
  std::int32_t priv_lastoffset;
  // Last offset that may be read: the smaller of the section's last byte and the last captured
  // byte.
  std::int32_t priv_readlimit;
  std::int32_t priv_payloadlen = 0;
  tBufferWords priv_tcpsectionwords;
  bool priv_sectioncomplete = false;
  tTCPMPathOptionList priv_mpathoptionlist;
  tTCPFastOpenOptionList priv_fastopenoptionlist;
  // The blocks of the last SACK option stay in the frame: offset of the first block and count.
  std::int32_t priv_sackoffset = 0;
  std::int32_t priv_sackcount = 0;
  // The padding stays in the frame as well.
  std::int32_t priv_paddingoffset = 0;
  std::int32_t priv_paddinglen = 0;
  std::int32_t priv_totaloptionlen = 0;
  bool priv_headertruncated = false;
  std::uint8_t priv_valuesavailable = 0;
};
