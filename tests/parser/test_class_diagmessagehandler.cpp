#include "parser/class_diagmessagehandler.h"

#include <gtest/gtest.h>

TEST(DiagnosticMsg, InitializeFillsHandleNameAndStamp) {
  tDiagnosticMsg m;
  m.initialize(msWarning, 202, "FQDN Elements", "12", "7", "15");
  EXPECT_EQ(m.id, 202);
  EXPECT_EQ(m.severity, msWarning);
  EXPECT_EQ(m.messagehandle, "MSG_PARSER_OUT_OF_DATA_FOR_LENGTH");
  EXPECT_EQ(m.param4, "15");
  EXPECT_EQ(m.parsertype, 0);
  EXPECT_EQ(m.frameindex, 0);
  // A plausible local date-time: after 2020-01-01 (day 43831).
  EXPECT_GT(m.timestamp, 43831.0);

  // Re-initialising with fewer parameters empties the others; the empty form resets all.
  m.initialize(msMajor, 505, "FQDNs");
  EXPECT_EQ(m.param1, "FQDNs");
  EXPECT_TRUE(m.param2.empty() && m.param3.empty() && m.param4.empty());
  m.initialize();
  EXPECT_EQ(m.id, 0);
  EXPECT_EQ(m.timestamp, 0);
  EXPECT_EQ(m.severity, msNone);
  EXPECT_TRUE(m.messagehandle.empty() && m.param1.empty());
}

TEST(DiagnosticMsg, DisplayTextFormatsPlaceholdersInOrder) {
  struct tCase {
    std::int32_t id;
    std::vector<std::string> params;
    std::string expected;
  };
  const std::vector<tCase> cases = {
      {202, {"FQDN Elements", "12", "7", "15"},
       "Parser for FQDN Elements had to abort parsing at offset 12 due to lack of data, trying to read 7 "
       "more bytes. Last available offset was 15"},
      // Surplus parameters are ignored.
      {407, {"76", "extra"}, "Invalid TCP option code encountered: 76"},
      // Templates without placeholders keep their parameters in the record but not in the text.
      {505, {"FQDNs", "6", "5"}, "Error parsing FQDN - following too many pointers"},
      {600, {"x"}, "MSG_FLOWHNDLR_PARSEFAILED"},
      // Missing parameters format as empty text.
      {400, {"4"}, "Bad length for \"TCP MSS\" option encountered. Should be 4 bytes but was  instead"},
      // A handle outside the catalogue has no text.
      {411, {"2-18", "20"}, ""},
  };
  for (const auto &c : cases) {
    tDiagnosticMsg m;
    std::vector<std::string> p = c.params;
    p.resize(4);
    m.initialize(msWarning, c.id, p[0], p[1], p[2], p[3]);
    EXPECT_EQ(m.DisplayText(), c.expected) << c.id;
  }
}
