// The run as a stream (--stream, and the default for live interfaces): each connection's line or
// JSON object is written as soon as the connection has ended, and the connection is then
// forgotten, so the run's memory is bounded by the connections open at once.
#pragma once

#include "app/output/segscope_summary.h"
#include "app/segscope_commandline.h"
#include "pipeline/pipeline_runsummary.h"
#include "pipeline/pipeline_stream.h"

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

class tTCPFlow;
class tRetransmissionCounts;

// The close delay and idle timeout of the settings.
tStreamTimes StreamTimes(const tRunSettings &Settings);

// Whether the run is a stream: --stream, or live interfaces without an output that reads the
// whole capture again (--html, --annotate).
bool RunsAsStream(const tRunSettings &Settings);

// Writes the connections of a stream as they come: the report's header before the first line
// (unless /o), each line or JSON object whole, to standard output or, with /c, to the CSV file,
// which is made once (never through a link, never over an existing file unless forced) and
// written as it grows, never renamed, so that a stopped run keeps what it wrote. Every line is
// flushed when standard output is a pipe or a terminal.
class tStreamWriter {
public:
  tStreamWriter(const tRunSettings &Settings, std::ostream &Out);
  ~tStreamWriter();
  // Makes the CSV file (with /c) named after Files; false after a message on err when it cannot.
  bool Open(const std::vector<std::string> &Files, std::ostream &err);
  void Write(std::int64_t Number, const tTCPFlow &Flow, const tRetransmissionCounts *Counts);
  // Flushes what was written; raises EInOutError when it could not be written.
  void Finish();
  // Flushes what was written since the last flush (a live capture, after each read: what was
  // written reaches its file while the capture goes on).
  void Flush() {
    if (priv_Unflushed) Finish();
    priv_Unflushed = false;
  }
  std::int64_t Written() const { return priv_Written; }

private:
  const tRunSettings &priv_Settings;
  std::ostream *priv_Out;
  std::unique_ptr<std::streambuf> priv_FileBuffer;
  std::unique_ptr<std::ostream> priv_File;
  std::string priv_Name;
  std::vector<std::string> priv_Files;
  const char *priv_LineEnd = "\n";
  bool priv_FlushLines = false;
  std::int64_t priv_Written = 0;
  bool priv_Unflushed = false;
  std::string priv_Line;
};

// The summary of a stream, counted as its connections are concluded: what the summary counts of
// each, and for the worst so far what it shows of them (their flows are forgotten).
class tStreamSummary {
public:
  explicit tStreamSummary(std::size_t WorstCount);
  void Add(std::int64_t Number, const tTCPFlow &Flow, const tRetransmissionCounts *Counts);
  // The summary's text with the run's totals.
  std::string Text(const tRunTotals &Totals) const;

private:
  struct tKept {
    tWorstConnection Worst;
    tConnectionExtras Extras;
  };
  tRunSummaryBuilder priv_Builder;
  std::size_t priv_WorstCount;
  // The worst so far by (score, number), worst first: the builder's order.
  std::map<std::pair<std::int32_t, std::int32_t>, tKept, bool (*)(const std::pair<std::int32_t, std::int32_t> &,
                                                                   const std::pair<std::int32_t, std::int32_t> &)>
      priv_Worst;
};

// What a stream does with each connection that has ended: the line or JSON object (unless the
// run prints only the summary), and its count in the summary (when one is printed at the end or
// every --summary-every seconds, which Attach sets up).
class tStreamOutputs {
public:
  tStreamOutputs(const tRunSettings &Settings, std::ostream &out, std::ostream &err);
  tStreamWriter &Writer() { return priv_Writer; }
  tStreamAnalysis::tConcluded Concluded();
  void Attach(tStreamAnalysis &Stream);
  // Ends the outputs: "No TCP connection found" when there was none, the summary when asked.
  void Finish(const tRunTotals &Totals);

private:
  const tRunSettings &priv_Settings;
  std::ostream &priv_Out, &priv_Err;
  tStreamWriter priv_Writer;
  tStreamSummary priv_Summary;
  std::int64_t priv_Concluded = 0;
};

// The run over the file list as a stream.
int RunStream(const std::vector<std::string> &FileList, const tRunSettings &Settings, std::ostream &out,
              std::ostream &err);
