/*
 * Checks the message catalogue lookups. Each number maps to a handle name and to a text template
 * with %s placeholders, and numbers outside the catalogue give empty strings for both.
 */
#include "base/base_messages.h"

#include <gtest/gtest.h>

TEST(BaseMessages, CatalogueNamesAndTemplates) {
  struct tCase {
    std::int32_t id;
    const char *name;
    const char *text;
  };
  // For 100, 507 and 600 the expected template is the handle name itself, so a template lookup can
  // return the name instead of a text.
  const tCase cases[] = {
      {100, "MSG_LOADER_PREMATURE_EOF", "MSG_LOADER_PREMATURE_EOF"},
      {201, "MSG_PARSER_OUT_OF_DATA",
       "Parser for %s had to abort parsing at offset %s due to lack of data. Last available offset was %s"},
      {202, "MSG_PARSER_OUT_OF_DATA_FOR_LENGTH",
       "Parser for %s had to abort parsing at offset %s due to lack of data, trying to read %s more bytes. "
       "Last available offset was %s"},
      {300, "MSG_IP_TOTAL_LENGTH_ZERO",
       "IP total length is zero, which was probably caused by segment offloading"},
      {400, "MSG_TCP_BAD_MSS_OPTION_LEN",
       "Bad length for \"TCP MSS\" option encountered. Should be %s bytes but was %s instead"},
      {410, "MSG_TCP_OPTION_SIZE_EXCEEDS_HEADER_LENGTH", "TCP option size of %s exceeds header length %s"},
      {505, "MSG_DNS_POINTER_LOOP_EXCEEDED", "Error parsing FQDN - following too many pointers"},
      {507, "MSG_DNS_TXT_RECORD_LENGTH_INVALID", "MSG_DNS_TXT_RECORD_LENGTH_INVALID"},
      {600, "MSG_FLOWHNDLR_PARSEFAILED", "MSG_FLOWHNDLR_PARSEFAILED"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(MessageHandleName(c.id), c.name) << c.id;
    EXPECT_EQ(MessageTemplate(c.id), c.text) << c.id;
  }
}

TEST(BaseMessages, NumbersOutsideTheCatalogueAreEmpty) {
  // Zero, a negative number and numbers just past listed entries, such as 203 after 202 or 601
  // after 600, must all give empty results.
  for (std::int32_t id : {0, 99, 104, 203, 411, 508, 601, -1}) {
    EXPECT_TRUE(MessageHandleName(id).empty()) << id;
    EXPECT_TRUE(MessageTemplate(id).empty()) << id;
  }
}
