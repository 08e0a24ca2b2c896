// The writers of the report and JSON Lines over a run's result: rows that come in any order are
// written in the order of their connection numbers, and rows with a gap in their numbers are an
// error, never a shorter report.
#include "app/output/segscope_report.h"
#include "pipeline/pipeline_result.h"
#include "base/base_exceptions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

namespace {

// A result whose rows are "row N" for the numbers it is given, handed over in that order.
class tListedRows final : public tRunResult {
public:
  explicit tListedRows(std::vector<std::int32_t> Numbers) : priv_Numbers(std::move(Numbers)) {}
  const tRunTotals &Totals() const override { return priv_Totals; }
  std::int32_t FlowCount() const override { return static_cast<std::int32_t>(priv_Numbers.size()); }
  void Rows(tRowKind Kind, const tRowSink &Sink) override {
    for (std::int32_t n : priv_Numbers) {
      const std::string text = (Kind == tRowKind::rkJSON ? ",\"row\":" : "row ") + std::to_string(n) +
                               (Kind == tRowKind::rkJSON ? "}" : "");
      Sink(tRow{n, text});
    }
  }
  tRunSummary Summary(std::size_t) override { return {}; }
  const tTCPFlow *Flow(std::int32_t) const override { return nullptr; }
  void ReadAgain(const std::vector<const tTCPFlow *> &, const tConversationTCPChecker::tSegmentObserver &) override {}
  const tRetransmissionCounts *Retransmissions() const override { return nullptr; }
  bool HoldsEveryConnection() const override { return false; }

private:
  tRunTotals priv_Totals;
  std::vector<std::int32_t> priv_Numbers;
};

} // namespace

TEST(RunResult, RowsInAnyOrderAreWrittenInTheOrderOfTheirNumbers) {
  std::vector<std::int32_t> numbers(500);
  for (std::size_t i = 0; i < numbers.size(); ++i) numbers[i] = static_cast<std::int32_t>(i + 1);
  std::string report = "row 1\r\n", json = "{\"connection\":1,\"row\":1}\n";
  for (std::int32_t n = 2; n <= 500; ++n) {
    report += "row " + std::to_string(n) + "\r\n";
    json += "{\"connection\":" + std::to_string(n) + ",\"row\":" + std::to_string(n) + "}\n";
  }
  std::mt19937 random(7);
  // In order, reversed, shuffled.
  std::vector<std::vector<std::int32_t>> orders = {numbers, {numbers.rbegin(), numbers.rend()}, numbers};
  std::shuffle(orders[2].begin(), orders[2].end(), random);
  tOutputPlan plan;
  plan.OmitHeader = true;
  for (const auto &order : orders) {
    tListedRows result(order);
    std::ostringstream out, lines;
    WriteReportRows(out, result, plan, "\r\n");
    EXPECT_EQ(out.str(), report);
    WriteJSONRows(lines, result);
    EXPECT_EQ(lines.str(), json);
  }
}

TEST(RunResult, RowsWithAGapInTheirNumbersAreAnError) {
  tOutputPlan plan;
  for (const std::vector<std::int32_t> &numbers : {std::vector<std::int32_t>{1, 2, 4}, {2, 3}, {1, 1, 2}}) {
    SCOPED_TRACE(::testing::PrintToString(numbers));
    tListedRows result(numbers);
    std::ostringstream out;
    EXPECT_THROW(WriteReportRows(out, result, plan, "\n"), EAssertionFailed);
  }
}
