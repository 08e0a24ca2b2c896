// JSON Lines output (--json): one object per connection with the information of the report line,
// typed. The object's members come from one field table (key, JSON type, value), so a new member
// is one row; the README lists the keys.
#pragma once

#include "app/output/segscope_summary.h"
#include "base/base_structures.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

class tTCPFlow;

// The JSON types a connection field takes.
enum tJSONFieldKind : std::uint8_t { jfString, jfInteger, jfNumber, jfBoolean, jfStringArray, jfTime };

// The names of the input files as the file list gives them; a frame location's FileIndex is the
// position in it, from 1.
using tFileNames = std::vector<std::string>;

// One member of a connection object: its key, its type and the function that appends its value
// (already in JSON form) to Out.
struct tJSONField {
  const char *Key;
  tJSONFieldKind Kind;
  // State is the flow's state record, unpacked once for the whole object.
  void (*Append)(std::string &Out, std::int32_t Number, const tTCPFlow &Flow, const tTCPBasicConversationState &State,
                 const tConnectionExtras &Extras, const tFileNames &Files);
};

// The members of a connection object, in output order.
const std::vector<tJSONField> &JSONConnectionFields();

// Appends Text as a JSON string (with its quotes). Control characters, the quote and the backslash
// are escaped; bytes that do not form valid UTF-8 become U+FFFD, so the result is valid JSON
// whatever bytes Text holds.
void AppendJSONString(std::string &Out, std::string_view Text);

// Text with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string ValidUTF8(std::string_view Text);

// A frame time in ISO 8601 without a zone designator (the local time the loaders give frame
// times), to the nanosecond: "2023-11-14T22:13:20.000001000".
std::string ISO8601Time(const tFrameTimeStamp &Time);
// The same text appended to Out.
void AppendISO8601Time(std::string &Out, const tFrameTimeStamp &Time);

// A display filter that selects exactly the frames of the connection in its file, also when its
// socket pair was used again: the socket-pair filter and the numbers of its first and last frame.
// Empty when its first and last segments are in different files.
std::string ExactDisplayFilter(const tTCPFlow &Flow);

// The JSON object of connection Number (creation number, from 1), without a line end. The
// retransmission members are zero when Retransmissions is null; Files names the files of the
// first and last segment ("" for a file index it does not hold).
std::string JSONConnectionLine(std::int32_t Number, const tTCPFlow &Flow,
                               const tRetransmissionCounts *Retransmissions = nullptr,
                               const tFileNames &Files = {});

// The members of the object of Flow after its connection number, from the comma before the second
// member to the closing brace: the object is "{\"connection\":" N and these.
void AppendJSONConnectionMembers(std::string &Out, const tTCPFlow &Flow,
                                 const tRetransmissionCounts *Retransmissions = nullptr, const tFileNames &Files = {});

// JSON Lines for connections 1 to FlowCount as GetFlow yields them; a connection that cannot be
// retrieved gives {"connection":N,"error":"cannot retrieve connection"}.
std::string RenderJSONLines(std::int32_t FlowCount,
                            const std::function<const tTCPFlow *(std::int32_t)> &GetFlow,
                            const tRetransmissionCounts *Retransmissions = nullptr,
                            const tFileNames &Files = {});
// The same lines written to Out as they are made, in blocks of about a megabyte.
void WriteJSONLines(std::ostream &Out, std::int32_t FlowCount,
                    const std::function<const tTCPFlow *(std::int32_t)> &GetFlow,
                    const tRetransmissionCounts *Retransmissions = nullptr,
                    const tFileNames &Files = {});
