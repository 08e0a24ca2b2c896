// DNS messages over UDP: the 12-byte header and the query, answer, authority, additional (and,
// for updates, zone, prerequisite and update) records. Names are decoded with compression;
// record data is decoded for A, AAAA, NS, CNAME, PTR, SOA, MX, TXT and SRV records. In an update
// the zone records are shaped like queries, the prerequisite and update records like answers.
//
// Everything is read inside the section: the UDP payload as far as it was captured. A record's
// data occupies exactly its (unsigned 16-bit) data length; data that runs past the section is
// decoded as far as it lies inside it and ends the records there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/base_structures.h"
#include "base/definition_ip_addresses.h"
#include "parser/class_parser_baseclass.h"

struct tDNSQueryRecord {
  tFQDN Name;
  tDNSRecordType RecordType = dnsrtUnknown;
  tDNSRecordClass RecordClass = dnsrcUnknown;
  std::int32_t ParseStatus = 0; // ordinal of a tParseResult
};

struct tDNSAnswerRecord {
  tFQDN Name;
  tDNSRecordType RecordType = dnsrtUnknown;
  tDNSRecordClass RecordClass = dnsrcUnknown;
  std::uint32_t TTL = 0;
  std::uint16_t Length = 0; // data length
  std::uint16_t Preference = 0;
  tNameResolutionAnswer Answer;
  std::vector<std::string> Txt;
  tFQDN NameServer;
  tFQDN Mailbox;
  std::uint32_t SerialNumber = 0;
  std::uint32_t RefreshInterval = 0;
  std::uint32_t RetryInterval = 0;
  std::uint32_t ExpirationLimit = 0;
  std::uint32_t MinimumTTL = 0;
  std::uint16_t ServicePriority = 0;
  std::uint16_t ServiceWeight = 0;
  std::uint16_t ServicePort = 0;
  tFQDN ServiceTarget;
  tParseResult ParseStatus = prNotParsed;
};

using tDNSQueryRecordSet = std::vector<tDNSQueryRecord>;
using tDNSAnswerRecordSet = std::vector<tDNSAnswerRecord>;

// Text of a record type for messages ("A", "NS", ..., "Unknown").
const char *DNSRecordTypeText(tDNSRecordType Type) noexcept;

class tDNSParser : public tFrameParser {
public:
  // DNSSectionLength: the UDP payload length; the section ends there or at the captured bytes.
  tDNSParser(const std::uint8_t *FrameData, std::int32_t FrameOffset, std::int32_t DataLength,
             std::int32_t WireLength, std::int32_t DNSSectionLength, std::int64_t FrameIndex) noexcept
      : tFrameParser(FrameData, FrameOffset, DataLength, WireLength, FrameIndex),
        priv_sectionlength(DNSSectionLength) {}

  // Not over TCP; the flags word is captured and names a known opcode.
  bool checkIsPlausible() override;
  tParseResult parse() override;

  std::uint16_t TransactionID() const noexcept { return priv_TransactionID; }
  bool isResponse() const noexcept { return priv_isResponse; }
  tDNSOpCode OpCode() const noexcept { return priv_OpCode; }
  bool IsAuthoritative() const noexcept { return priv_IsAuthoritative; }
  bool IsTruncated() const noexcept { return priv_isTruncated; }
  bool RecursionDesired() const noexcept { return priv_RecursionDesired; }
  bool RecursionAvailable() const noexcept { return priv_RecursionAvailable; }
  bool ZFlag() const noexcept { return priv_ZFlag; }
  bool AnswerAuthenticated() const noexcept { return priv_AnswerAuthenticated; }
  tDNSReturnCode ReplyCode() const noexcept { return priv_ReplyCode; }
  std::uint16_t QueryCount() const noexcept { return priv_QueryCount; }
  std::uint16_t AnswerCount() const noexcept { return priv_AnswerCount; }
  std::uint16_t AuthorityCount() const noexcept { return priv_AuthorityCount; }
  std::uint16_t AdditionalInfoCount() const noexcept { return priv_AdditionalInfoCount; }
  const tDNSQueryRecordSet &QueryRecordSet() const noexcept { return priv_QueryRecordSet; }
  const tDNSAnswerRecordSet &AnswerRecordSet() const noexcept { return priv_AnswerRecordSet; }
  const tDNSAnswerRecordSet &NSRecordSet() const noexcept { return priv_NSRecordSet; }
  const tDNSAnswerRecordSet &AdditionalRecordSet() const noexcept { return priv_AdditionalRecordSet; }
  const tDNSAnswerRecordSet &ZoneRecordSet() const noexcept { return priv_ZoneRecordSet; }
  const tDNSAnswerRecordSet &PrerequisitesRecordSet() const noexcept { return priv_PrerequisitesRecordSet; }
  const tDNSAnswerRecordSet &UpdateRecordSet() const noexcept { return priv_UpdateRecordSet; }
  bool SkipWarningAboutUnknownRecTypes() const noexcept { return priv_SkipWarningAboutUnknownRecTypes; }
  void setSkipWarningAboutUnknownRecTypes(bool Value) noexcept { priv_SkipWarningAboutUnknownRecTypes = Value; }

private:
  void decodeFlags(std::uint16_t Flags) noexcept;
  // Reads one record at Pos (moved past it); ParseStatus tells whether it decoded.
  tDNSQueryRecord readQuery(std::int32_t &Pos);
  tDNSAnswerRecord readAnswer(std::int32_t &Pos);
  void readAnswerData(tDNSAnswerRecord &R, std::int32_t Data, std::int32_t DataEnd);
  // A name at At inside the section; messages of a failed decoding are added. Returns false on
  // failure; Used is the number of bytes the name occupies at At.
  bool readName(std::int32_t At, tFQDN &Name, std::int32_t &Used);
  // Reads Count records of one section into Set; false when decoding must end. The zone section
  // of an update holds records shaped like queries (QueryShaped).
  bool readSection(tDNSAnswerRecordSet &Set, std::uint16_t Count, const char *Text, bool EndOnBadRecord,
                   bool QueryShaped, std::int32_t &Pos, tParseResult &Result);

  std::int32_t priv_sectionlength;
  std::int32_t priv_sectionend = 0;
  std::uint16_t priv_TransactionID = 0;
  bool priv_isResponse = false;
  tDNSOpCode priv_OpCode = dnsocQuery;
  bool priv_IsAuthoritative = false;
  bool priv_isTruncated = false;
  bool priv_RecursionDesired = false;
  bool priv_RecursionAvailable = false;
  bool priv_ZFlag = false;
  bool priv_AnswerAuthenticated = false;
  bool priv_AcceptNonAuthenticated = false;
  tDNSReturnCode priv_ReplyCode = dnsrcNoError;
  std::uint16_t priv_QueryCount = 0;
  std::uint16_t priv_AnswerCount = 0;
  std::uint16_t priv_AuthorityCount = 0;
  std::uint16_t priv_AdditionalInfoCount = 0;
  std::uint16_t priv_ZoneCount = 0;
  std::uint16_t priv_PrerequisiteCount = 0;
  std::uint16_t priv_UpdateCount = 0;
  tDNSQueryRecordSet priv_QueryRecordSet;
  tDNSAnswerRecordSet priv_AnswerRecordSet;
  tDNSAnswerRecordSet priv_NSRecordSet;
  tDNSAnswerRecordSet priv_AdditionalRecordSet;
  tDNSAnswerRecordSet priv_ZoneRecordSet;
  tDNSAnswerRecordSet priv_PrerequisitesRecordSet;
  tDNSAnswerRecordSet priv_UpdateRecordSet;
  bool priv_SkipWarningAboutUnknownRecTypes = false;
};
