/*
 * Decodes a DNS message carried over UDP within a section bounded by the given payload length and
 * by the captured bytes. parse reads the 12-byte header, using decodeFlags to split the flags
 * word, then the query records. Through readSection it then reads the answer, authority,
 * update-only and additional sections. readQuery and readAnswer step a shared position through
 * each record, readName decodes names, and readAnswerData turns the data of known record types
 * into addresses, names, numbers or strings. priv_sectionend, set at the start of parse, bounds
 * the reads, and the layer size is where the position stopped, clipped to that end.
 */
#include "parser/class_parser_dns.h"

#include <algorithm>
#include <iterator>

#include "base/class_logging.h"
#include "parser/common_parse_helpers.h"
#include "parser/definition_parser_ids.h"

namespace {

constexpr std::int32_t kHeader = 12;
constexpr std::int32_t kRecordFixed = 10; // type, class, TTL, data length

// Indexed by tDNSRecordType, so the order must follow that enum; the static_assert below checks
// only the count.
const char *const kTypeTexts[] = {
    "A",     "NS",    "CNAME", "SOA",    "PTR",    "MX",       "TXT",   "AAAA",       "SRV",  "IXFR",
    "AFXR",  "OPT",   "DS",    "NSEC3",  "RRSIG",  "SPF",      "AFSDB", "APL",        "CERT", "DHCID",
    "DLV",   "DNAME", "DNSKEY", "IPSECKEY", "KEY", "KX",       "LOC",   "NAPTR",      "NSEC", "SIC",
    "TKEY",  "TLSA",  "SSHFP", "NSEC3PARAM", "HIP", "TSIG",    "ANY",   "Unknown"};
static_assert(std::size(kTypeTexts) == dnsrtUnknown + 1);

} // namespace

const char *DNSRecordTypeText(tDNSRecordType Type) noexcept {
  return Type <= dnsrtUnknown ? kTypeTexts[Type] : kTypeTexts[dnsrtUnknown];
}

bool tDNSParser::checkIsPlausible() {
  if (ParentAnchor().HeaderType == ptTCP) return false; // DNS over TCP is not decoded
  const std::int32_t off = FrameOffset();
  // decodeFlags runs here too, so a plausibility check leaves the flag fields set. Beyond the size
  // checks, a known opcode is the only test of the content.
  if (priv_sectionlength < 4 || !HasBytes(off + 2, 2)) return false;
  decodeFlags(ReadU16(off + 2));
  return priv_OpCode != dnsocUnknown;
}

// Example: 0x8180 gives a response with opcode value 0, recursion desired and available, and reply
// code 0.
void tDNSParser::decodeFlags(std::uint16_t Flags) noexcept {
  priv_isResponse = Flags & 0x8000;
  priv_OpCode = DNSOpCodeFromNumber((Flags >> 11) & 0x0F);
  priv_IsAuthoritative = Flags & 0x0400;
  priv_isTruncated = Flags & 0x0200;
  priv_RecursionDesired = Flags & 0x0100;
  priv_RecursionAvailable = Flags & 0x0080;
  priv_ZFlag = Flags & 0x0040;
  priv_AnswerAuthenticated = Flags & 0x0020;
  priv_AcceptNonAuthenticated = Flags & 0x0010;
  priv_ReplyCode = DNSReturnCodeFromNumber(Flags & 0x0F);
}

bool tDNSParser::readName(std::int32_t At, tFQDN &Name, std::int32_t &Used) {
  const std::int32_t off = FrameOffset();
  // DecodeFQDN gets the message start and the bytes from there to the section end.
  tFQDNResult r = DecodeFQDN(FrameData(), priv_sectionend - off, off, At, 0);
  // Used is set even on failure, so callers can step past whatever was consumed.
  Used = r.OffsetIncrement;
  if (r.ParseResult != prSuccess) {
    if (r.Msg.id != 0) addDiagnosticMsg(r.Msg);
    Name.initialize();
    return false;
  }
  Name = std::move(r.Name);
  return true;
}

tDNSQueryRecord tDNSParser::readQuery(std::int32_t &Pos) {
  tDNSQueryRecord q;
  std::int32_t used = 0;
  // A bad name still moves Pos by what was consumed; a short type and class leave Pos just after
  // the name.
  if (!readName(Pos, q.Name, used)) {
    q.ParseStatus = prFailUnknown;
    Pos += used;
    return q;
  }
  Pos += used;
  if (Pos + 4 > priv_sectionend) {
    q.ParseStatus = prFailUnknown;
    return q;
  }
  q.RecordType = DNSRecordTypeFromNumber(ReadU16(Pos));
  q.RecordClass = DNSRecordClassFromNumber(ReadU16(Pos + 2));
  Pos += 4;
  q.ParseStatus = prSuccess;
  return q;
}

tDNSAnswerRecord tDNSParser::readAnswer(std::int32_t &Pos) {
  tDNSAnswerRecord a;
  std::int32_t used = 0;
  if (!readName(Pos, a.Name, used)) {
    a.ParseStatus = prFailOutOfBounds;
    Pos += used;
    return a;
  }
  Pos += used;
  if (Pos + kRecordFixed > priv_sectionend) {
    // The fixed fields are cut off: nothing after them can be located.
    addDiagnosticMsg(msCritical, MSG_DNS_ANSWER_PARSE_ERROR, std::to_string(Pos + kRecordFixed),
                     std::to_string(priv_sectionend - 1));
    a.ParseStatus = prFailTruncated;
    Pos = priv_sectionend;
    return a;
  }
  a.RecordType = DNSRecordTypeFromNumber(ReadU16(Pos));
  a.RecordClass = DNSRecordClassFromNumber(ReadU16(Pos + 2));
  a.TTL = ReadU32(Pos + 4);
  a.Length = ReadU16(Pos + 8);
  Pos += kRecordFixed;
  const std::int32_t data = Pos;
  const std::int32_t dataEnd = data + a.Length;
  // An overrun is reported but does not end the record: the data is read only up to the section
  // end, and Pos still moves to the declared end. Example: data at 100 with length 50 and section
  // end 120 reads 20 bytes and leaves Pos at 150, which a following record then finds past the
  // end.
  if (dataEnd > priv_sectionend) {
    SEG_LOG_FATAL("Answer length exceeds available frame payload size for frame #" + std::to_string(FrameIndex()) +
                  ": " + std::to_string(data) + ", probably caused by IP fragmentation (DNSParser.parseAnswerRecordFromOffset)");
    addDiagnosticMsg(msCritical, MSG_DNS_ANSWER_PARSE_ERROR, std::to_string(dataEnd), std::to_string(priv_sectionend - 1));
  }
  if (a.Length > 0) readAnswerData(a, data, std::min(dataEnd, priv_sectionend));
  // The record's data occupies exactly its length, whatever its type made of it.
  Pos = dataEnd;
  a.ParseStatus = prSuccess;
  return a;
}

void tDNSParser::readAnswerData(tDNSAnswerRecord &R, std::int32_t Data, std::int32_t DataEnd) {
  // DataEnd is already clipped to the section, so fits bounds the fixed-width reads; names go
  // through readName, which is bounded by the section rather than by DataEnd.
  auto fits = [&](std::int32_t At, std::int32_t Count) { return At + Count <= DataEnd; };
  std::int32_t used = 0;
  switch (R.RecordType) {
  case dnsrtA:
    // A wrong length only warns; the first 4 bytes are still used when they fit.
    if (R.Length != 4) addDiagnosticMsg(msWarning, MSG_DNS_BROKEN_IPV4_RECORD);
    if (fits(Data, 4)) {
      tIPv4Address v4;
      v4.ValueAsLong = ReadU32(Data);
      v4.MaskBitCount = 32;
      R.Answer.initialize(v4);
    }
    break;
  case dnsrtAAAA:
    if (R.Length != 16) addDiagnosticMsg(msWarning, MSG_DNS_BROKEN_IPV6_RECORD);
    if (fits(Data, 16)) {
      tIPv6Address v6;
      v6.initialize();
      for (int i = 0; i < 8; ++i) v6.ValueAsWordStruct[static_cast<std::size_t>(i)] = ReadU16(Data + 2 * i);
      v6.MaskBitCount = 128;
      R.Answer.initialize(v6);
    }
    break;
  case dnsrtNS:
  case dnsrtCNAME:
  case dnsrtPTR: {
    tFQDN n;
    if (Data < DataEnd && readName(Data, n, used)) R.Answer.initialize(n);
    break;
  }
  case dnsrtSOA: {
    std::int32_t at = Data;
    if (at < DataEnd && readName(at, R.NameServer, used)) {
      R.Answer.initialize(R.NameServer);
      at += used;
      if (at < DataEnd && readName(at, R.Mailbox, used)) {
        at += used;
        std::uint32_t *values[] = {&R.SerialNumber, &R.RefreshInterval, &R.RetryInterval, &R.ExpirationLimit,
                                   &R.MinimumTTL};
        // The five numbers are filled in order, stopping at the first one that does not fit.
        for (std::uint32_t *v : values) {
          if (!fits(at, 4)) break;
          *v = ReadU32(at);
          at += 4;
        }
      }
    }
    break;
  }
  case dnsrtMX:
    if (fits(Data, 2)) {
      R.Preference = ReadU16(Data);
      tFQDN n;
      if (Data + 2 < DataEnd && readName(Data + 2, n, used)) R.Answer.initialize(n);
    }
    break;
  case dnsrtTXT: {
    const std::int32_t end = Data + R.Length; // the strings fill the data length
    std::int32_t at = Data;
    // Each string moves on by its length byte at least.
    while (at < end && at < DataEnd) {
      const std::int32_t len = ReadU8(at);
      ++at;
      std::int32_t take = len;
      // Example: length 6 with bytes 03 a b c 05 x gives "abc". The second length byte then
      // overruns, so "x" is kept, a warning is added and the walk stops.
      if (at + len > end) {
        addDiagnosticMsg(msCritical, MSG_DNS_TXT_RECORD_LENGTH_INVALID);
        take = end - at;
      }
      if (at + take > DataEnd) take = DataEnd - at;
      if (const std::uint8_t *p = take > 0 ? BytesAt(at, take) : nullptr)
        R.Txt.push_back(BytesAsText(p, take));
      else
        R.Txt.emplace_back();
      if (take < len) break;
      at += len;
    }
    break;
  }
  case dnsrtSRV:
    if (fits(Data, 6)) {
      R.ServicePriority = ReadU16(Data);
      R.ServiceWeight = ReadU16(Data + 2);
      R.ServicePort = ReadU16(Data + 4);
      // The target name is read only when bytes follow the three numbers.
      if (Data + 6 < DataEnd) readName(Data + 6, R.ServiceTarget, used);
    }
    break;
  default:
    // Unknown types are skipped without a warning when priv_SkipWarningAboutUnknownRecTypes is
    // set.
    if (!priv_SkipWarningAboutUnknownRecTypes)
      addDiagnosticMsg(msWarning, MSG_DNS_RECORD_TYPE_SKIPPED, DNSRecordTypeText(R.RecordType));
    break;
  }
}

bool tDNSParser::readSection(tDNSAnswerRecordSet &Set, std::uint16_t Count, const char *Text, bool EndOnBadRecord,
                             bool QueryShaped, std::int32_t &Pos, tParseResult &Result) {
  // Returns false, with Result set to prFailUndersize, only when the count claims more records
  // than the section holds; a bad record returns true.
  for (std::uint32_t i = 0; i < Count; ++i) {
    if (Pos >= priv_sectionend) {
      addDiagnosticMsg(msCritical, MSG_DNS_PARSE_ERROR, Text);
      Result = prFailUndersize;
      return false;
    }
    const std::int32_t before = Pos;
    tDNSAnswerRecord r;
    if (QueryShaped) {
      // Name, type and class only, like a query.
      tDNSQueryRecord q = readQuery(Pos);
      r.Name = std::move(q.Name);
      r.RecordType = q.RecordType;
      r.RecordClass = q.RecordClass;
      r.ParseStatus = static_cast<tParseResult>(q.ParseStatus);
    } else {
      r = readAnswer(Pos);
    }
    if (r.ParseStatus != prSuccess) {
      // A bad answer ends the answers; in the other sections the next record is tried, as long
      // as the bad one let the position move on.
      if (EndOnBadRecord || Pos <= before) return true;
      continue;
    }
    Set.push_back(std::move(r));
  }
  return true;
}

tParseResult tDNSParser::parse() {
  const std::int32_t off = FrameOffset();
  setOSILayer(5);
  const std::int64_t end64 =
      std::min<std::int64_t>(FrameLength(), std::int64_t{off} + (priv_sectionlength > 0 ? priv_sectionlength : 0));
  // Clamped so it never lies before off; a section length of 0 or less gives an empty section.
  priv_sectionend = static_cast<std::int32_t>(end64 > off ? end64 : off);
  // The next anchor is set before any check, so even a failed parse marks the section end.
  setNextAnchor(ptNoNextHeader, priv_sectionend);
  if (priv_sectionend - off < kHeader) {
    prot_lasterrorstatus = prFailUndersize;
    return prFailUndersize;
  }
  priv_QueryCount = priv_AnswerCount = priv_AuthorityCount = priv_AdditionalInfoCount = 0;
  priv_ZoneCount = priv_PrerequisiteCount = priv_UpdateCount = 0;
  priv_QueryRecordSet.clear();
  priv_AnswerRecordSet.clear();
  priv_NSRecordSet.clear();
  priv_AdditionalRecordSet.clear();
  priv_ZoneRecordSet.clear();
  priv_PrerequisitesRecordSet.clear();
  priv_UpdateRecordSet.clear();

  priv_TransactionID = ReadU16(off);
  decodeFlags(ReadU16(off + 2));
  // An update reuses the three count fields as zone, prerequisite and update counts, while the
  // query, answer and authority counts stay 0.
  if (priv_OpCode == dnsocUpdate) {
    priv_ZoneCount = ReadU16(off + 4);
    priv_PrerequisiteCount = ReadU16(off + 6);
    priv_UpdateCount = ReadU16(off + 8);
  } else {
    priv_QueryCount = ReadU16(off + 4);
    priv_AnswerCount = ReadU16(off + 6);
    priv_AuthorityCount = ReadU16(off + 8);
  }
  priv_AdditionalInfoCount = ReadU16(off + 10);
  // A header with nothing after it returns prFailTruncated, with the counts and flags already
  // read.
  if (priv_sectionend - off == kHeader) return prFailTruncated;

  tParseResult result = prSuccess;
  std::int32_t pos = off + kHeader;
  auto finish = [&](tParseResult R) {
    // pos can run past the section end after an overlong record, so the layer size is clipped.
    prot_layersize = std::min(pos, priv_sectionend) - off;
    return R;
  };
  for (std::uint32_t i = 0; i < priv_QueryCount; ++i) {
    const bool atEnd = pos >= priv_sectionend;
    tDNSQueryRecord q;
    if (!atEnd) q = readQuery(pos);
    // Any missing or bad query ends the whole parse, and the later sections are not read.
    if (atEnd || q.ParseStatus != prSuccess) {
      addDiagnosticMsg(msCritical, MSG_DNS_PARSE_ERROR, "Query Records");
      return finish(prFailUndersize);
    }
    priv_QueryRecordSet.push_back(std::move(q));
  }
  if (!readSection(priv_AnswerRecordSet, priv_AnswerCount, "Answer Records", true, false, pos, result)) return finish(result);
  if (!readSection(priv_NSRecordSet, priv_AuthorityCount, "Authority Records", false, false, pos, result)) return finish(result);
  if (priv_OpCode == dnsocUpdate) {
    if (!readSection(priv_ZoneRecordSet, priv_ZoneCount, "Zone Records", false, true, pos, result)) return finish(result);
    if (!readSection(priv_PrerequisitesRecordSet, priv_PrerequisiteCount, "Prerequisite Records", false, false, pos, result))
      return finish(result);
    if (!readSection(priv_UpdateRecordSet, priv_UpdateCount, "Update Records", false, false, pos, result)) return finish(result);
  }
  // Any failure here is already recorded in result, so the return value is not needed.
  readSection(priv_AdditionalRecordSet, priv_AdditionalInfoCount, "Additional Info", false, false, pos, result);
  return finish(result);
}
