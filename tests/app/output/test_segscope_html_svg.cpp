// The drawing helpers of the HTML page: number and time text, round axis steps with their ticks
// and labels, tick label anchors, legend entries and the colours of criticalities and outcomes.
#include "app/output/segscope_html_svg.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

using namespace html_detail;

namespace {

std::vector<std::string> Labels(const tAxis &Axis) {
  std::vector<std::string> labels;
  for (double v : Axis.Values) labels.push_back(Axis.Label(v));
  return labels;
}

} // namespace

TEST(HTMLSvg, NumbersAsText) {
  EXPECT_EQ(Num(3.14159, 3), "3.142");
  EXPECT_EQ(Num(2.5), "2.5");
  EXPECT_EQ(Num(7.0, 0), "7");
  EXPECT_EQ(Num(-0.04), "-0.0");
  EXPECT_EQ(Int(-42), "-42");
  EXPECT_EQ(Int(std::numeric_limits<std::int64_t>::max()), "9223372036854775807");
}

// The unit follows the span (seconds below 5 minutes, minutes below 2 hours, hours below 2 days,
// days beyond), the decimals too in seconds.
TEST(HTMLSvg, TimeOffsetsTakeTheUnitOfTheirSpan) {
  EXPECT_EQ(SecondsText(5e6, 5e6), "0.005000 s");
  EXPECT_EQ(SecondsText(0.5e9, 0.5e9), "0.500 s");
  EXPECT_EQ(SecondsText(1.5e9, 1.5e9), "1.50 s");
  EXPECT_EQ(SecondsText(20e9, 20e9), "20.0 s");
  EXPECT_EQ(SecondsText(90e9, 600e9), "1.5 min");
  EXPECT_EQ(SecondsText(3 * 3600e9, 3 * 3600e9), "3.0 h");
  EXPECT_EQ(SecondsText(3 * 86400e9, 3 * 86400e9), "3.0 d");
  // An offset takes the unit of the span it belongs to, not its own.
  EXPECT_EQ(SecondsText(1e9, 3 * 86400e9), "0.0 d");
}

TEST(HTMLSvg, StepsAreOneTwoOrFiveTimesAPowerOfTen) {
  EXPECT_DOUBLE_EQ(NiceStep(1), 1);
  EXPECT_DOUBLE_EQ(NiceStep(1.2), 2);
  EXPECT_DOUBLE_EQ(NiceStep(0.3), 0.5);
  EXPECT_DOUBLE_EQ(NiceStep(7), 10);
  EXPECT_DOUBLE_EQ(NiceStep(200), 200);
  EXPECT_DOUBLE_EQ(NiceStep(3.4e6), 5e6);
  // A value a rounding error above a round one keeps it.
  EXPECT_DOUBLE_EQ(NiceStep(2 * (1 + 1e-12)), 2);
  // Anything that is not a positive number gives 1.
  EXPECT_DOUBLE_EQ(NiceStep(0), 1);
  EXPECT_DOUBLE_EQ(NiceStep(-3), 1);
  EXPECT_DOUBLE_EQ(NiceStep(std::nan("")), 1);
  EXPECT_DOUBLE_EQ(NiceStep(std::numeric_limits<double>::infinity()), 1);

  EXPECT_EQ(StepDecimals(5), 0);
  EXPECT_EQ(StepDecimals(1), 0);
  EXPECT_EQ(StepDecimals(0.5), 1);
  EXPECT_EQ(StepDecimals(0.2), 1);
  EXPECT_EQ(StepDecimals(0.05), 2);
  EXPECT_EQ(StepDecimals(0.001), 3);
}

TEST(HTMLSvg, TimeAxesStartAtZeroInTheUnitOfTheSpan) {
  const tAxis minute = TimeAxis(60e9, 6);
  EXPECT_DOUBLE_EQ(minute.Step, 10e9);
  EXPECT_EQ(Labels(minute), (std::vector<std::string>{"0 s", "10 s", "20 s", "30 s", "40 s", "50 s", "60 s"}));

  // A span under a microsecond (none at all here) is drawn as one.
  const tAxis tiny = TimeAxis(0, 6);
  EXPECT_DOUBLE_EQ(tiny.Step, 200);
  ASSERT_EQ(tiny.Values.size(), 6u);
  EXPECT_EQ(tiny.Values.front(), 0);
  EXPECT_DOUBLE_EQ(tiny.Values.back(), 1000);
  EXPECT_EQ(tiny.Label(200), "0.2 \u00b5s");
  EXPECT_EQ(tiny.Label(1000), "1.0 \u00b5s");
  // Zero reached from below has no sign, whatever the decimals.
  EXPECT_EQ(tiny.Label(-0.0), "0.0 \u00b5s");
  EXPECT_EQ(tiny.Label(-1e-3), "0.0 \u00b5s");
  EXPECT_EQ(tiny.Label(-200), "-0.2 \u00b5s");

  const tAxis days = TimeAxis(3 * 86400e9, 4);
  EXPECT_EQ(Labels(days), (std::vector<std::string>{"0 d", "1 d", "2 d", "3 d"}));

  // No intervals count as one; more ticks than 64 are not drawn.
  EXPECT_EQ(Labels(TimeAxis(50e9, 0)), (std::vector<std::string>{"0 s", "50 s"}));
  EXPECT_EQ(TimeAxis(1000e9, 1000).Values.size(), 64u);
}

TEST(HTMLSvg, ByteAxesStepInWholeBytes) {
  EXPECT_EQ(Labels(ByteAxis(0, 17e6, 5)), (std::vector<std::string>{"0 MB", "5 MB", "10 MB", "15 MB"}));
  EXPECT_EQ(Labels(ByteAxis(0, 3, 5)), (std::vector<std::string>{"0 B", "1 B", "2 B", "3 B"}));
  EXPECT_EQ(Labels(ByteAxis(-2e4, 2e4, 4)),
            (std::vector<std::string>{"-20 kB", "-10 kB", "0 kB", "10 kB", "20 kB"}));
  EXPECT_EQ(Labels(ByteAxis(0, 3e9, 3)), (std::vector<std::string>{"0 GB", "1 GB", "2 GB", "3 GB"}));
  // Less than a byte: the step stays a byte.
  const tAxis half = ByteAxis(0, 0.5, 5);
  EXPECT_DOUBLE_EQ(half.Step, 1);
  EXPECT_EQ(Labels(half), std::vector<std::string>{"0 B"});
}

TEST(HTMLSvg, LabelsShowNoNegativeZero) {
  tAxis axis;
  axis.UnitName = "B";
  EXPECT_EQ(axis.Label(-0.4), "0 B");
  EXPECT_EQ(axis.Label(-0.6), "-1 B");
}

TEST(HTMLSvg, TickLabelsNearAnEndStayInside) {
  EXPECT_STREQ(TickAnchor(85, 80, 908), "start");
  EXPECT_STREQ(TickAnchor(900, 80, 908), "end");
  EXPECT_STREQ(TickAnchor(500, 80, 908), "middle");
}

TEST(HTMLSvg, LegendEntryIsASquareOfItsColourAndTheText) {
  EXPECT_EQ(LegendEntry(kAckColour, "acknowledged"),
            "<span><i style=\"background:#117733\"></i>acknowledged</span>");
}

TEST(HTMLSvg, EachCriticalityAndOutcomeHasItsOwnColour) {
  std::set<std::string> colours;
  for (tSymptomCriticality c : {tscInfo, tscMinor, tscMajor, tscCritical}) colours.insert(CriticalityColour(c));
  EXPECT_EQ(colours.size(), 4u);
  EXPECT_EQ(colours.count(CriticalityColour(tscNone)), 0u);

  std::set<std::string> outcomes;
  for (const tOutcome &o : kOutcomes) outcomes.insert(o.Colour);
  EXPECT_EQ(outcomes.size(), std::size(kOutcomes));
}

// A failed handshake counts before a reset, a reset before the teardown.
TEST(HTMLSvg, OutcomeOfAConnection) {
  tTCPBasicConversationState s;
  EXPECT_STREQ(OutcomeOf(s).Name, "open at the end of the capture");
  s.TeardownClient = tdFINSeen;
  EXPECT_STREQ(OutcomeOf(s).Name, "closed by one side");
  s.TeardownServer = tdFINACked;
  EXPECT_STREQ(OutcomeOf(s).Name, "closed by both sides");
  s.Reset = rsServer;
  EXPECT_STREQ(OutcomeOf(s).Name, "reset");
  for (tTCPHandshakeState h : {hsSYNSent, hsSYNReset, hsHalfOpenReset}) {
    s.Handshake = h;
    EXPECT_STREQ(OutcomeOf(s).Name, "handshake failed") << TCPHandshakeStateText(h);
  }
  s.Handshake = hsComplete;
  EXPECT_STREQ(OutcomeOf(s).Name, "reset");
  EXPECT_EQ(&OutcomeOf(s), &kOutcomes[1]);
}
