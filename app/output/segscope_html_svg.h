// The drawing helpers the pictures of the HTML page share, internal to the page's units: numbers
// and time offsets as text, axes with round ticks and their labels, legend entries, and the
// colours of the marks, the criticalities and the ways a connection ends.
#pragma once

#include "base/definition_tcp_conversationstate.h"
#include "base/definition_tcp_symptoms.h"

#include <cstdint>
#include <string>
#include <vector>

namespace html_detail {

// ---------------------------------------------------------------------------------------------
// Text

// Value with Decimals decimals ("%.*f").
std::string Num(double Value, int Decimals = 1);

std::string Int(std::int64_t Value);

// A time offset with a unit and a precision that suit the span it belongs to.
std::string SecondsText(double Ns, double SpanNs);

// ---------------------------------------------------------------------------------------------
// Axes: ticks at the multiples of a 1-2-5 step (1, 2, 5, 10, 20, 50 ... times a power of ten),
// labelled in one unit with the decimals the step needs.

// The smallest 1-2-5 value that is at least Raw (1 for a Raw that is not a positive number).
double NiceStep(double Raw);

// Decimals that show every multiple of a 1-2-5 Step exactly.
int StepDecimals(double Step);

struct tAxis {
  double Step = 1;            // between ticks, in the values' own units (nanoseconds, bytes)
  double Unit = 1;            // values per display unit
  const char *UnitName = "";
  int Decimals = 0;
  std::vector<double> Values; // the ticks: the multiples of Step in the axis's range

  std::string Label(double Value) const;
};

// Time from 0 to SpanNs (at least a microsecond) in at most Intervals steps, in the unit that
// suits the span: 0, 20, 40 s; 0, 0.5, 1 h; 0, 500, 1000 d.
tAxis TimeAxis(double SpanNs, int Intervals);

// Bytes from Lo to Hi in at most Intervals steps of whole bytes, in B, kB, MB or GB by the
// larger end.
tAxis ByteAxis(double Lo, double Hi, int Intervals);

// Anchor of a tick label at X on an axis from Left to Right: labels near an end stay inside.
const char *TickAnchor(double X, double Left, double Right);

// ---------------------------------------------------------------------------------------------
// Colours and legends

// The colours of the marks, one meaning each across the page, from Paul Tol's colour-blind-safe
// "muted" scheme (black for resets); the timeline's ways of ending and the histogram's
// criticalities take colours no mark uses.
inline constexpr const char *kDataColour = "#332288";
inline constexpr const char *kRetransmissionColour = "#CC6677";
inline constexpr const char *kFastColour = "#882255";
inline constexpr const char *kSpuriousColour = "#AA4499";
inline constexpr const char *kProbeColour = "#88CCEE";
inline constexpr const char *kAckColour = "#117733";
inline constexpr const char *kWindowColour = "#999933";
inline constexpr const char *kSACKColour = "#44AA99";
inline constexpr const char *kGapColour = "#DDCC77";
inline constexpr const char *kZeroWindowColour = "#EE8866";
inline constexpr const char *kResetColour = "#000000";

// One entry of a legend: a square of Colour and Text (HTML, not escaped here).
std::string LegendEntry(const char *Colour, const std::string &Text);

const char *CriticalityColour(tSymptomCriticality C);

// How a connection ended, for the timeline's colours.
struct tOutcome {
  const char *Name;
  const char *Colour;
};
inline constexpr tOutcome kOutcomes[] = {
    {"handshake failed", "#FFAABB"},   {"reset", "#000000"}, {"closed by both sides", "#DDDDDD"},
    {"closed by one side", "#BBCC33"}, {"open at the end of the capture", "#77AADD"},
};

// One of kOutcomes.
const tOutcome &OutcomeOf(const tTCPBasicConversationState &S);

} // namespace html_detail
