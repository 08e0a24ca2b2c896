/*
 * Checks how assertion messages are built. The source root and ".cpp" are removed from the path,
 * and an empty or null text becomes "Assertion failure". A failing SEG_ASSERT throws an Exception
 * whose class name is EAssertionFailed.
 */
#include "base/base_exceptions.h"

#include <gtest/gtest.h>

TEST(Assertion, MessageNamesTextUnitAndLine) {
  EXPECT_EQ(AssertionMessage("bad state", SEGSCOPE_SOURCE_ROOT "analysis/class_conversationstore_tcpcheck.cpp", 42),
            "bad state (analysis/class_conversationstore_tcpcheck, line 42)");
  EXPECT_EQ(AssertionMessage("", SEGSCOPE_SOURCE_ROOT "base/x.cpp", 7), "Assertion failure (base/x, line 7)");
  EXPECT_EQ(AssertionMessage(nullptr, SEGSCOPE_SOURCE_ROOT "base/x.cpp", 7), "Assertion failure (base/x, line 7)");
}

TEST(Assertion, FailedCheckRaisesEAssertionFailed) {
  try {
    SEG_ASSERT(1 + 1 == 3, "arithmetic");
    FAIL() << "no exception";
  } catch (const Exception &e) {
    EXPECT_STREQ(e.ClassName(), "EAssertionFailed");
    // The message names this test file, so the macro records the file where it is expanded.
    EXPECT_NE(std::string(e.what()).find("arithmetic (tests/base/test_base_exceptions, line "), std::string::npos) << e.what();
  }
  EXPECT_NO_THROW(SEG_ASSERT(true, "fine"));
}
