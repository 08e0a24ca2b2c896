// The result of a run as the outputs read it: the order of rows restored, and what the outputs
// plan asks the rows to hold.
#include "pipeline/pipeline_result.h"

void tRowsInOrder::Take(const tRow &Row) {
  if (Row.Number != priv_Next) {
    priv_Held.emplace(Row.Number, std::string(Row.Text));
    return;
  }
  priv_Sink(Row);
  ++priv_Next;
  // Rows that came early follow as soon as the gap before them is closed.
  for (auto held = priv_Held.begin(); held != priv_Held.end() && held->first == priv_Next;
       held = priv_Held.erase(held), ++priv_Next)
    priv_Sink(tRow{held->first, held->second});
}

tRowKind tOutputPlan::Rows() const {
  if (Main == omJSON) return tRowKind::rkJSON;
  if (Main == omTable) return tRowKind::rkTable;
  return RetransmissionColumns ? tRowKind::rkReportRetransmissions : tRowKind::rkReport;
}
