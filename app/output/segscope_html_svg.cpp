// The drawing helpers of the HTML page: number and time text, axes, legends and colours.
#include "app/output/segscope_html_svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

namespace html_detail {

namespace {

// Fills Values with every multiple of Step from Lo to Hi, stopping at 64 ticks; the 1e-9 slack, in
// steps, keeps an end that is a multiple up to rounding. Example: Lo 0, Hi 100, Step 20 gives 0,
// 20, 40, 60, 80, 100.
void FillTicks(tAxis &A, double Lo, double Hi) {
  const double first = std::ceil(Lo / A.Step - 1e-9), last = std::floor(Hi / A.Step + 1e-9);
  for (double k = first; k <= last && A.Values.size() < 64; ++k) A.Values.push_back(k * A.Step);
}

} // namespace

std::string Num(double Value, int Decimals) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.*f", Decimals, Value);
  return buf;
}

std::string Int(std::int64_t Value) { return std::to_string(Value); }

// The unit and decimals follow the span, not the value: within a 3 h span, 5400 s reads "1.5 h",
// and within a 0.5 s span seconds get 3 decimals.
std::string SecondsText(double Ns, double SpanNs) {
  const double s = Ns / 1e9, span = SpanNs / 1e9;
  if (span >= 2 * 86400.0) return Num(s / 86400.0, 1) + " d";
  if (span >= 2 * 3600.0) return Num(s / 3600.0, 1) + " h";
  if (span >= 300.0) return Num(s / 60.0, 1) + " min";
  const int decimals = span >= 10 ? 1 : span >= 1 ? 2 : span >= 0.01 ? 3 : 6;
  return Num(s, decimals) + " s";
}

double NiceStep(double Raw) {
  if (!(Raw > 0) || !std::isfinite(Raw)) return 1;
  const double power = std::pow(10.0, std::floor(std::log10(Raw)));
  for (const double m : {1.0, 2.0, 5.0})
    if (m * power >= Raw * (1 - 1e-9)) return m * power;
  return 10 * power;
}

// Example: a step of 0.05 gives ceil(1.30), so 2 decimals; a step of 0.1 gives 1.
int StepDecimals(double Step) {
  return Step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(Step) - 1e-9));
}

std::string tAxis::Label(double Value) const {
  std::string text = Num(Value / Unit, Decimals);
  // A tick that rounds to zero from below (the first tick, rounded up to a step, is often -0.0)
  // is zero: "-0", "-0.0" and the like lose their sign.
  if (text.size() > 1 && text[0] == '-' && text.find_first_not_of("0.", 1) == std::string::npos) text.erase(0, 1);
  return text + " " + UnitName;
}

// Takes the first unit whose Below bound exceeds the span, and days past them all. Example: a span
// of 90 s with 4 intervals uses seconds, and NiceStep(22.5) is 50, so the ticks are 0 and 50 s.
tAxis TimeAxis(double SpanNs, int Intervals) {
  struct tUnit {
    double Ns, Below;
    const char *Name;
  };
  static constexpr tUnit kUnits[] = {{1e3, 1e6, "\u00b5s"}, {1e6, 1e9, "ms"},         {1e9, 300e9, "s"},
                                     {60e9, 7200e9, "min"},  {3600e9, 172800e9, "h"}, {86400e9, 0, "d"}};
  // At least a microsecond, so the smallest unit applies and the step stays positive.
  SpanNs = std::max(SpanNs, 1e3);
  const tUnit *unit = &kUnits[std::size(kUnits) - 1];
  for (const tUnit &u : kUnits)
    if (SpanNs < u.Below) {
      unit = &u;
      break;
    }
  tAxis a;
  const double step = NiceStep(SpanNs / unit->Ns / std::max(Intervals, 1));
  a.Step = step * unit->Ns;
  a.Unit = unit->Ns;
  a.UnitName = unit->Name;
  a.Decimals = StepDecimals(step);
  FillTicks(a, 0, SpanNs);
  return a;
}

tAxis ByteAxis(double Lo, double Hi, int Intervals) {
  tAxis a;
  // The step stays at least one byte, however narrow the range.
  a.Step = std::max(1.0, NiceStep((Hi - Lo) / std::max(Intervals, 1)));
  const double top = std::max(std::fabs(Lo), std::fabs(Hi));
  // Kilobytes only from 10000, so smaller values keep whole bytes.
  a.Unit = top >= 1e9 ? 1e9 : top >= 1e6 ? 1e6 : top >= 1e4 ? 1e3 : 1;
  a.UnitName = top >= 1e9 ? "GB" : top >= 1e6 ? "MB" : top >= 1e4 ? "kB" : "B";
  a.Decimals = StepDecimals(a.Step / a.Unit);
  FillTicks(a, Lo, Hi);
  return a;
}

const char *TickAnchor(double X, double Left, double Right) {
  // Labels within 20 units of either end anchor inward.
  return X - Left < 20 ? "start" : Right - X < 20 ? "end" : "middle";
}

std::string LegendEntry(const char *Colour, const std::string &Text) {
  return "<span><i style=\"background:" + std::string(Colour) + "\"></i>" + Text + "</span>";
}

const char *CriticalityColour(tSymptomCriticality C) {
  switch (C) {
  // A sequential scale of one hue (ColorBrewer's YlOrBr), readable with any colour vision.
  case tscInfo: return "#FEE391";
  case tscMinor: return "#FEC44F";
  case tscMajor: return "#EC7014";
  case tscCritical: return "#8C2D04";
  default: return "#F7F7F7";
  }
}

const tOutcome &OutcomeOf(const tTCPBasicConversationState &S) {
  // Checked in order, so a failed handshake wins over a reset, and a reset over any teardown.
  if (S.Handshake == hsSYNSent || S.Handshake == hsSYNReset || S.Handshake == hsHalfOpenReset) return kOutcomes[0];
  if (S.Reset != rsNone) return kOutcomes[1];
  if (S.TeardownClient != tdNone && S.TeardownServer != tdNone) return kOutcomes[2];
  if (S.TeardownClient != tdNone || S.TeardownServer != tdNone) return kOutcomes[3];
  return kOutcomes[4];
}

} // namespace html_detail
