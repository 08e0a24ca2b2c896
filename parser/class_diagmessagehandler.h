// Diagnostic messages raised while decoding a frame. A message is stored unformatted: the handle
// of the catalogue (base/base_messages.h), the severity and up to four parameter texts; the text
// is built only when DisplayText is called. Messages are rare, so they may own strings; no
// message is made on the normal decoding path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/base_messages.h"

struct tDiagnosticMsg {
  std::int32_t id = 0;
  std::int32_t parsertype = 0;  // parser type id of the layer; filled by the parse master
  double timestamp = 0;         // local date-time (days since 1899-12-30) of creation
  tMsgSeverity severity = msNone;
  std::string messagehandle;    // catalogue name of id
  std::int64_t frameindex = 0;  // filled by the parse master
  std::string param1, param2, param3, param4;

  // The empty message.
  void initialize();
  // A new message stamped with the current local time; parameters not given are emptied.
  void initialize(tMsgSeverity MsgSeverity, std::int32_t MsgID);
  void initialize(tMsgSeverity MsgSeverity, std::int32_t MsgID, std::string MsgParam1);
  void initialize(tMsgSeverity MsgSeverity, std::int32_t MsgID, std::string MsgParam1,
                  std::string MsgParam2);
  void initialize(tMsgSeverity MsgSeverity, std::int32_t MsgID, std::string MsgParam1,
                  std::string MsgParam2, std::string MsgParam3);
  void initialize(tMsgSeverity MsgSeverity, std::int32_t MsgID, std::string MsgParam1,
                  std::string MsgParam2, std::string MsgParam3, std::string MsgParam4);

  // The catalogue template of id with its "%s" placeholders replaced by param1..param4 in order;
  // surplus parameters are ignored, placeholders beyond the fourth stay empty.
  std::string DisplayText() const;
};

// Growable list of messages. The accessors of parsers and the parse master index it from 1.
using tDiagnosticMsgList = std::vector<tDiagnosticMsg>;

// Current local date-time as days since 1899-12-30 with the time of day as the fraction.
double CurrentLocalDateTime();
