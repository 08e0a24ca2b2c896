// What a run found, as every output reads it, whichever arrangement of the stages ran (the
// threads of one process, the partitions and their merge): the finished rows of the connections,
// the totals of the reading, the summary counts with the worst connections, and the second
// reading of those connections that the page draws. The writers of the outputs read only this.
#pragma once

#include "analysis/class_conversationstore_tcpcheck.h"
#include "pipeline/pipeline_reading.h"
#include "pipeline/pipeline_runsummary.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

class tRetransmissionCounts;
class tTCPFlow;

// The text a row of a connection holds.
enum class tRowKind : std::uint8_t {
  rkReport,                // the report line
  rkReportRetransmissions, // the report line with the retransmission columns
  rkJSON,                  // the JSON object's members after its connection number (",...}")
  rkTable,                 // the line of the terminal view, with its number
};

// One finished connection: its number in the run (from 1, the order in which the connections
// were created) and its text of one row kind, without a line end. The text is valid only while
// the row is handed over.
struct tRow {
  std::int32_t Number = 0;
  std::string_view Text;
};
using tRowSink = std::function<void(const tRow &Row)>;

// Renders the rows of Kind of connections First to Last (inclusive) as GetFlow yields them,
// appended to Text one after the other, with the end of each row in Ends; Retransmissions (may be
// null) gives the retransmission columns and members, Files the file names of the JSON objects.
// The outputs own the text of a row; an arrangement that renders rows where its connections are
// (the analyse tasks of a run in partitions) is given this.
using tRowRenderer = void (*)(tRowKind Kind, std::int32_t First, std::int32_t Last, const tGetFlow &GetFlow,
                              const tRetransmissionCounts *Retransmissions, const std::vector<std::string> &Files,
                              std::string &Text, std::vector<std::size_t> &Ends);

// Hands every segment of the connections Flows (of a finalised analysis) to Observer, in capture
// order: a second reading of what the analysis read.
using tReadSegmentsAgain = std::function<void(const std::vector<const tTCPFlow *> &Flows,
                                              const tConversationTCPChecker::tSegmentObserver &Observer)>;

class tRunResult {
public:
  virtual ~tRunResult() = default;

  // What the reading found: the files read, their frames, the files not read to their end.
  virtual const tRunTotals &Totals() const = 0;
  // The connections of the run.
  virtual std::int32_t FlowCount() const = 0;
  // Hands every connection's row of Kind to Sink, each once. Rows may come in any order; a writer
  // that needs them in the order of their numbers restores it (tRowsInOrder).
  virtual void Rows(tRowKind Kind, const tRowSink &Sink) = 0;
  // The run summary with the WorstCount worst connections, and their extras.
  virtual tRunSummary Summary(std::size_t WorstCount) = 0;
  // A connection of the run by its number: at least every connection the latest Summary names
  // (nullptr for one the result does not hold).
  virtual const tTCPFlow *Flow(std::int32_t Number) const = 0;
  // The second reading of connections that Flow gave.
  virtual void ReadAgain(const std::vector<const tTCPFlow *> &Flows,
                         const tConversationTCPChecker::tSegmentObserver &Observer) = 0;
  // The retransmissions of every connection when the result holds every connection and they were
  // followed (nullptr otherwise).
  virtual const tRetransmissionCounts *Retransmissions() const = 0;
  // Whether Flow gives every connection of the run (what the annotated capture needs).
  virtual bool HoldsEveryConnection() const = 0;

  // Flow as a function, for the writers that take one.
  tGetFlow GetFlow() const {
    return [this](std::int32_t Number) { return Flow(Number); };
  }
};

// Restores the order of rows that come in any order: hands them to Sink by their numbers, from 1
// without a gap, holding those that come early.
class tRowsInOrder {
public:
  explicit tRowsInOrder(tRowSink Sink) : priv_Sink(std::move(Sink)) {}
  void Take(const tRow &Row);
  // Rows held when the last row has come: their numbers have a gap (an error of the arrangement).
  std::size_t Held() const { return priv_Held.size(); }

private:
  tRowSink priv_Sink;
  std::int32_t priv_Next = 1;
  std::map<std::int32_t, std::string> priv_Held;
};

// Which outputs a run writes. Made once from the command line; the arrangements and the writers
// read it.
struct tOutputPlan {
  enum tMain : std::uint8_t { omReport, omJSON, omSummary, omTable } Main = omReport;
  bool CSV = false;                   // the report goes to a CSV file
  bool OmitHeader = false;            // the report has no header line
  bool RetransmissionColumns = false; // the report lines have the retransmission columns
  std::string HTMLFile;               // the page ("" none)
  std::string AnnotateFile;           // the annotated capture ("" none)

  // What the rows of a run must hold: the report line (with or without the retransmission
  // columns) or the JSON object; none is needed for a summary.
  tRowKind Rows() const;
  bool WantsRows() const { return Main != omSummary; }
  // The summary is made for the summary's text and for the page.
  bool WantsSummary() const { return Main == omSummary || !HTMLFile.empty(); }
  // The worst connections a summary keeps: as many as the summary's text or the page's timeline
  // shows (the partitions keep as many candidates each).
  std::size_t WorstCount = 0;
};
