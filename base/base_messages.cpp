/*
 * Maps the numeric message handles declared in the header to their names and text templates
 * through one constant table sorted by handle. Both lookups binary-search that table with
 * FindEntry, and a number that is absent gives an empty view rather than an error. A row without
 * its own text falls back to the handle name as its template, so a handle in the table never
 * yields an empty template. A new handle must be inserted in ascending order, because lower_bound
 * relies on the sort.
 */
#include "base/base_messages.h"

#include <algorithm>
#include <iterator>

namespace {

// One row per handle. Name and text are views of string literals, so the lookups can hand them out
// without copying and they stay valid for the whole run.
struct tCatalogueEntry {
  std::int32_t id;
  std::string_view name;
  std::string_view text; // empty: the template is the name itself
};

// Sorted by handle.
constexpr tCatalogueEntry kCatalogue[] = {
    {100, "MSG_LOADER_PREMATURE_EOF", {}},
    {101, "MSG_WRITER_INTERFACE_UNDEFINED", {}},
    {102, "MSG_WRITER_LINKID_MISMATCH", {}},
    {103, "MSG_WRITER_ERROR_WRITING_FRAME", {}},
    {200, "MSG_PARSER_PARSING_ABORTED", {}},
    {201, "MSG_PARSER_OUT_OF_DATA",
     "Parser for %s had to abort parsing at offset %s due to lack of data. Last available offset "
     "was %s"},
    {202, "MSG_PARSER_OUT_OF_DATA_FOR_LENGTH",
     "Parser for %s had to abort parsing at offset %s due to lack of data, trying to read %s more "
     "bytes. Last available offset was %s"},
    {300, "MSG_IP_TOTAL_LENGTH_ZERO",
     "IP total length is zero, which was probably caused by segment offloading"},
    {400, "MSG_TCP_BAD_MSS_OPTION_LEN",
     "Bad length for \"TCP MSS\" option encountered. Should be %s bytes but was %s instead"},
    {401, "MSG_TCP_BAD_SACK_OPTION_LEN",
     "Bad length for \"TCP SACK permitted\" option encountered. Should be %s bytes but was %s "
     "instead"},
    {402, "MSG_TCP_MULTIPLE_EOL_OPTION_SPECIFIED", "Multiple TCP EOL options found"},
    {403, "MSG_TCP_MULTIPLE_MSS_OPTIONS_SPECIFIED", "Multiple TCP MSS options found"},
    {404, "MSG_TCP_MULTIPLE_SACK_OPTIONS_SPECIFIED", "Multiple TCP SACK allowed options found"},
    {405, "MSG_TCP_MULTIPLE_SCALE_OPTIONS_SPECIFIED",
     "Multiple TCP Window scaling factor options found"},
    {406, "MSG_TCP_MULTIPLE_TS_OPTIONS_SPECIFIED", "Multiple TCP timestamp options found"},
    {407, "MSG_TCP_OPTION_CODE_INVALID", "Invalid TCP option code encountered: %s"},
    {408, "MSG_TCP_OPTION_DATA_AFTER_EOL", "TCP option following EOL option"},
    {409, "MSG_TCP_OPTION_NOT_IMPLEMENTED",
     "TCP option parsing not yet implemented for option code %s"},
    {410, "MSG_TCP_OPTION_SIZE_EXCEEDS_HEADER_LENGTH", "TCP option size of %s exceeds header length %s"},
    {500, "MSG_DNS_ANSWER_PARSE_ERROR",
     "Error while parsing DNS answer: trying to read from offset %s exceeding available range of "
     "%s bytes"},
    {501, "MSG_DNS_BROKEN_IPV4_RECORD", {}},
    {502, "MSG_DNS_BROKEN_IPV6_RECORD", {}},
    {503, "MSG_DNS_FQDN_OFFSET_OUT_OF_BOUNDS", {}},
    {504, "MSG_DNS_PARSE_ERROR", "Error while parsing DNS %s"},
    {505, "MSG_DNS_POINTER_LOOP_EXCEEDED", "Error parsing FQDN - following too many pointers"},
    {506, "MSG_DNS_RECORD_TYPE_SKIPPED", "Skipping DNS record type %s"},
    {507, "MSG_DNS_TXT_RECORD_LENGTH_INVALID", {}},
    {600, "MSG_FLOWHNDLR_PARSEFAILED", {}},
};

// Binary search by id: lower_bound returns the first row whose id is not below the wanted one. For
// example, 405 lands on the 405 row, while 411 lands on the 500 row and is rejected by the id
// check.
const tCatalogueEntry *FindEntry(std::int32_t id) {
  auto it = std::lower_bound(std::begin(kCatalogue), std::end(kCatalogue), id,
                             [](const tCatalogueEntry &e, std::int32_t v) { return e.id < v; });
  // This covers both a number above every handle (past the end) and a gap inside a group.
  if (it == std::end(kCatalogue) || it->id != id) return nullptr;
  return &*it;
}

} // namespace

// An unknown number gives an empty view, never a null pointer.
std::string_view MessageHandleName(std::int32_t MsgID) {
  const tCatalogueEntry *e = FindEntry(MsgID);
  return e ? e->name : std::string_view{};
}

std::string_view MessageTemplate(std::int32_t MsgID) {
  const tCatalogueEntry *e = FindEntry(MsgID);
  if (!e) return {};
  // Rows with no text, such as 501, return their name, here "MSG_DNS_BROKEN_IPV4_RECORD", as the
  // template.
  return e->text.empty() ? e->name : e->text;
}
