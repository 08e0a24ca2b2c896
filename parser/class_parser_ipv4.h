// IPv4 header with its options. Notices fragments (only a first fragment is decoded further),
// copes with a total length of 0 (written by capture points before segmentation offloading: the
// length is then taken from the captured bytes) and with headers quoted inside ICMP error
// messages, which are neither fragments nor measured against the frame.
#pragma once

#include <cstdint>
#include <vector>

#include "base/base_checksums.h"
#include "base/base_enumset.h"
#include "base/base_smallvector.h"
#include "base/definition_ip_addresses.h"
#include "parser/class_parser_baseclass.h"

using tIPFlagSet = tEnumSet<tIPFlag, 4>;

enum tIPv4OptionClass : std::uint8_t { ocControl, ocReserved1, ocDebugging, ocReserved2 };

struct tIPv4Timestamp {
  tIPv4Address address;
  std::uint32_t timestamp = 0;
};

// Route and timestamp records of one option. The option area of at most 40 bytes bounds them:
// (40 - 3) / 4 = 9 addresses, (40 - 4) / 8 = 4 address/timestamp pairs.
using tIPv4RouteRecords = tBoundedArray<tIPv4Address, 9>;
using tIPv4TimestampRecords = tBoundedArray<tIPv4Timestamp, 4>;

struct tIPv4Option {
  bool CopyOnFragment = false;
  tIPv4OptionClass OptionClass = ocControl;
  std::uint8_t OptionNumber = 0;
  std::uint8_t OptionPointer = 0;
  std::uint8_t OptionOverflow = 0; // timestamp option: high nibble of its fourth byte
  std::uint8_t OptionFlag = 0;     // timestamp option: low nibble of its fourth byte
  std::uint8_t OptionLength = 0;
  std::uint16_t OptionWord = 0;    // router alert value, the two bytes in stored order
  tIPv4RouteRecords RouteRecords;
  tIPv4TimestampRecords TimestampRecords;

  // Splits a type byte into copy flag, class and number and empties both record arrays.
  void setOptionType(std::uint8_t Value);
  std::uint8_t getOptionType() const;
  void copyFrom(const tIPv4Option &Source) { *this = Source; }
};

// Decoded options. Most headers have none, and an empty list costs no allocation.
using tIPv4OptionList = std::vector<tIPv4Option>;

class tIPv4Parser : public tFrameParser {
public:
  tIPv4Parser(const std::uint8_t *FrameData, std::int32_t FrameOffset, std::int32_t DataLength,
              std::int32_t WireLength, bool isICMPQuote, std::int64_t FrameIndex) noexcept
      : tFrameParser(FrameData, FrameOffset, DataLength, WireLength, FrameIndex), priv_isICMPQuote(isICMPQuote) {}

  // At least 20 bytes, version 4, IHL at least 5, total length 0 or at least 20.
  bool checkIsPlausible() override;
  tParseResult parse() override;

  // The header as big-endian words: IHL / 2 words from Offset, fewer when the header runs past
  // BufferLength (the number of bytes in Buffer); the other words 0.
  static tIPv4HeaderWords getHeaderWordsFromOffset(const std::uint8_t *Buffer, std::int32_t Offset, std::int32_t IHL,
                                                   std::int32_t BufferLength);

  std::uint8_t Version() const { return priv_version; }
  std::uint8_t IHL() const { return priv_ihl; } // in bytes
  std::uint8_t TOS() const { return priv_tos; }
  // The total length field; when it is 0, the captured bytes from the header start (which may
  // exceed what the 16-bit field can hold: super-packets of segmentation offload).
  std::int32_t TotalLength() const { return priv_totallength; }
  std::uint16_t Identification() const { return priv_identification; }
  tIPFlagSet Flags() const { return priv_flags; }
  std::uint16_t Offset() const { return priv_offset; } // fragment offset in bytes
  bool IsFragment() const { return priv_isFragment; }
  bool IsLastFragment() const { return !priv_flags.contains(ipfMoreFragments) && priv_offset != 0; }
  std::uint8_t TTL() const { return priv_ttl; }
  std::uint8_t Protocol() const { return priv_protocol; }
  std::uint16_t Checksum() const { return priv_checksum; }
  const tIPv4Address &Source() const { return priv_source; }
  // With a source-route option, the route's last address.
  const tIPv4Address &Destination() const { return priv_destination; }
  // With a source-route option, the destination field of the header.
  const tIPv4Address &CurrentRoute() const { return priv_currentroute; }
  bool HasOptions() const { return priv_hasOptions; }
  bool isICMPQuote() const { return priv_isICMPQuote; }
  const tIPv4OptionList &OptionList() const { return priv_optionlist; }
  // Total length minus header length (negative for a total length below the header length).
  std::int32_t IPPayloadLength() const { return priv_totallength - priv_ihl; }
  // The header as 16-bit words for its checksum (all zero when parse did not get that far); made
  // on first use, as most readers of a decoded header never check it.
  const tIPv4HeaderWords &HeaderAsWordBuffer() const;
  tIPv4PseudoHeader PseudoHeader() const;
  bool SegmentOffloadLenZero() const { return priv_segmentlenzero; }
  // Captured bytes from the header start minus total length.
  std::int32_t FramePayloadLengthDelta() const { return priv_payloaddeltalen; }
  // Wire bytes from the header start minus total length.
  std::int32_t FrameTotalLengthDelta() const { return priv_totaldeltalen; }

private:
  void decodeOptions(std::int32_t areaStart, std::int32_t areaEnd);

  std::uint8_t priv_version = 0;
  std::uint8_t priv_ihl = 0;
  std::uint8_t priv_tos = 0;
  std::int32_t priv_totallength = 0;
  std::uint16_t priv_identification = 0;
  tIPFlagSet priv_flags;
  std::uint16_t priv_offset = 0;
  bool priv_isFragment = false;
  std::uint8_t priv_ttl = 0;
  std::uint8_t priv_protocol = 0;
  std::uint16_t priv_checksum = 0;
  tIPv4Address priv_source;
  tIPv4Address priv_destination;
  tIPv4Address priv_currentroute;
  bool priv_hasOptions = false;
  mutable tIPv4HeaderWords priv_headerwords{};
  mutable bool priv_headerwordsPending = false; // parse got to the header words; not made yet
  tIPv4OptionList priv_optionlist;
  bool priv_segmentlenzero = false;
  std::int32_t priv_payloaddeltalen = 0;
  std::int32_t priv_totaldeltalen = 0;
  bool priv_isICMPQuote = false;
};
