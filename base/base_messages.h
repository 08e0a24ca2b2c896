// Severity scale and numbered catalogue of the diagnostic messages that loaders and frame parsers
// record. Messages are kept unformatted (a handle plus parameters); the catalogue gives each
// handle its name and its text template with "%s" placeholders.
#pragma once

#include <cstdint>
#include <string_view>

enum tMsgSeverity : std::uint8_t { msNone, msDebug, msVerbose, msInfo, msWarning, msMajor, msCritical };

// Handles of the catalogue, grouped by area: 1xx loaders and writers, 2xx generic parser, 3xx IP,
// 4xx TCP options, 5xx DNS, 6xx flow handling.
enum : std::int32_t {
  MSG_LOADER_PREMATURE_EOF = 100,
  MSG_WRITER_INTERFACE_UNDEFINED = 101,
  MSG_WRITER_LINKID_MISMATCH = 102,
  MSG_WRITER_ERROR_WRITING_FRAME = 103,
  MSG_PARSER_PARSING_ABORTED = 200,
  MSG_PARSER_OUT_OF_DATA = 201,
  MSG_PARSER_OUT_OF_DATA_FOR_LENGTH = 202,
  MSG_IP_TOTAL_LENGTH_ZERO = 300,
  MSG_TCP_BAD_MSS_OPTION_LEN = 400,
  MSG_TCP_BAD_SACK_OPTION_LEN = 401,
  MSG_TCP_MULTIPLE_EOL_OPTION_SPECIFIED = 402,
  MSG_TCP_MULTIPLE_MSS_OPTIONS_SPECIFIED = 403,
  MSG_TCP_MULTIPLE_SACK_OPTIONS_SPECIFIED = 404,
  MSG_TCP_MULTIPLE_SCALE_OPTIONS_SPECIFIED = 405,
  MSG_TCP_MULTIPLE_TS_OPTIONS_SPECIFIED = 406,
  MSG_TCP_OPTION_CODE_INVALID = 407,
  MSG_TCP_OPTION_DATA_AFTER_EOL = 408,
  MSG_TCP_OPTION_NOT_IMPLEMENTED = 409,
  MSG_TCP_OPTION_SIZE_EXCEEDS_HEADER_LENGTH = 410,
  MSG_DNS_ANSWER_PARSE_ERROR = 500,
  MSG_DNS_BROKEN_IPV4_RECORD = 501,
  MSG_DNS_BROKEN_IPV6_RECORD = 502,
  MSG_DNS_FQDN_OFFSET_OUT_OF_BOUNDS = 503,
  MSG_DNS_PARSE_ERROR = 504,
  MSG_DNS_POINTER_LOOP_EXCEEDED = 505,
  MSG_DNS_RECORD_TYPE_SKIPPED = 506,
  MSG_DNS_TXT_RECORD_LENGTH_INVALID = 507,
  MSG_FLOWHNDLR_PARSEFAILED = 600,
};

// Name of a handle ("MSG_PARSER_OUT_OF_DATA"); empty for a number that is not in the catalogue.
// The views refer to static text.
std::string_view MessageHandleName(std::int32_t MsgID);
// Text template of a handle, with "%s" where parameters go; empty for an unknown number.
std::string_view MessageTemplate(std::int32_t MsgID);
