/*
 * Builds diagnostic messages. Every initialize overload that takes parameters ends in the
 * six-argument one, which stamps the current local date-time, stores the catalogue name of the id,
 * and leaves parsertype and frameindex at 0 for the parse master to fill. DisplayText substitutes
 * the parameters into the id's template only when it is called.
 */
#include "parser/class_diagmessagehandler.h"

#include <chrono>
#include <ctime>

double CurrentLocalDateTime() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t secs = system_clock::to_time_t(now);
  std::tm local{};
  // localtime_r fills tm_gmtoff with the offset in effect now, daylight saving included.
  localtime_r(&secs, &local);
  // Seconds east of UTC of the local zone at this moment.
  const long offset = local.tm_gmtoff;
  // Milliseconds keep the fraction of the day; for example, noon UTC with offset 0 adds 0.5 to the
  // day number.
  const auto sinceEpoch = duration_cast<milliseconds>(now.time_since_epoch()).count();
  // 1970-01-01 is day 25569 of the date-time scale.
  return 25569.0 + (static_cast<double>(sinceEpoch) / 1000.0 + static_cast<double>(offset)) / 86400.0;
}

void tDiagnosticMsg::initialize() {
  id = 0;
  parsertype = 0;
  timestamp = 0;
  severity = msNone;
  messagehandle.clear();
  frameindex = 0;
  param1.clear();
  param2.clear();
  param3.clear();
  param4.clear();
}

void tDiagnosticMsg::initialize(tMsgSeverity MsgSeverity, std::int32_t MsgID) {
  initialize(MsgSeverity, MsgID, {}, {}, {}, {});
}

void tDiagnosticMsg::initialize(tMsgSeverity MsgSeverity, std::int32_t MsgID, std::string MsgParam1) {
  initialize(MsgSeverity, MsgID, std::move(MsgParam1), {}, {}, {});
}

void tDiagnosticMsg::initialize(tMsgSeverity MsgSeverity, std::int32_t MsgID, std::string MsgParam1,
                                std::string MsgParam2) {
  initialize(MsgSeverity, MsgID, std::move(MsgParam1), std::move(MsgParam2), {}, {});
}

void tDiagnosticMsg::initialize(tMsgSeverity MsgSeverity, std::int32_t MsgID, std::string MsgParam1,
                                std::string MsgParam2, std::string MsgParam3) {
  initialize(MsgSeverity, MsgID, std::move(MsgParam1), std::move(MsgParam2), std::move(MsgParam3), {});
}

void tDiagnosticMsg::initialize(tMsgSeverity MsgSeverity, std::int32_t MsgID, std::string MsgParam1,
                                std::string MsgParam2, std::string MsgParam3, std::string MsgParam4) {
  id = MsgID;
  parsertype = 0;
  timestamp = CurrentLocalDateTime();
  severity = MsgSeverity;
  // The handle name is copied into the message's own string.
  messagehandle = std::string(MessageHandleName(MsgID));
  frameindex = 0;
  param1 = std::move(MsgParam1);
  param2 = std::move(MsgParam2);
  param3 = std::move(MsgParam3);
  param4 = std::move(MsgParam4);
}

std::string tDiagnosticMsg::DisplayText() const {
  const std::string_view tmpl = MessageTemplate(id);
  const std::string *params[4] = {&param1, &param2, &param3, &param4};
  std::string out;
  out.reserve(tmpl.size() + param1.size() + param2.size() + param3.size() + param4.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    // Only the exact two-character sequence %s is a placeholder; a lone %, a trailing %, or %d is
    // copied as it stands.
    if (tmpl[i] == '%' && i + 1 < tmpl.size() && tmpl[i + 1] == 's') {
      if (next < 4) out += *params[next];
      // next keeps counting past four, so a fifth or later %s expands to nothing.
      ++next;
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}
