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
#include <mutex>
#include <string>
#include <type_traits>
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
  // The text of a connection's line, or its JSON object after the number (made on any thread).
  std::string Render(const tTCPFlow &Flow, const tRetransmissionCounts *Counts) const;
  // Writes connection Number from the text Render made of it.
  void Write(std::int64_t Number, const std::string &Rendered);
  // Flushes what was written; raises EInOutError when it could not be written.
  void Finish();
  // Flushes what was written since the last flush (a live capture, after each read: what was
  // written reaches its file while the capture goes on).
  void Flush() {
    if (priv_Unflushed) Finish();
    priv_Unflushed = false;
  }
  // Flushes every line as it is written (the lines are written on other threads than the one
  // that would flush them).
  void FlushEachLine() { priv_FlushLines = true; }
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
  // The table view's width (0: lines not cut) and the buffer of a cut line.
  std::size_t priv_Columns = 0;
  std::string priv_Cut;
};

// The summary of a stream, counted as its connections are concluded: what the summary counts of
// each, and for the worst so far what it shows of them (their flows are forgotten).
class tStreamSummary {
public:
  // What the summary counts of a connection and shows of it (made on any thread).
  struct tEntry {
    tConnectionTally Tally;
    std::int32_t Score = 0;
    tWorstConnection Worst;
    tConnectionExtras Extras;
  };
  explicit tStreamSummary(std::size_t WorstCount);
  static tEntry EntryOf(const tTCPFlow &Flow, const tRetransmissionCounts *Counts);
  void Add(std::int64_t Number, tEntry &Entry);
  // The summary's text with the run's totals.
  std::string Text(const tRunTotals &Totals) const;

private:
  struct tKept {
    tWorstConnection Worst;
    tConnectionExtras Extras;
  };
  tRunSummaryBuilder priv_Builder;
  std::size_t priv_WorstCount;
  // The worst so far, worst first: the builder's order.
  std::map<tWorstKey, tKept, bool (*)(const tWorstKey &, const tWorstKey &)> priv_Worst;
};

// What a stream does with each connection that has ended: the line or JSON object (unless the
// run prints only the summary), and its count in the summary (when one is printed at the end or
// every --summary-every seconds, which Attach sets up). On several threads the shards prepare
// each connection's record (Prepare) and the stream hands them on in order (Hand).
class tStreamOutputs {
public:
  // Sources: the run's inputs, by their numbers in the run (files, or an interface), for the
  // files counted in the summaries printed as the stream goes.
  tStreamOutputs(const tRunSettings &Settings, std::ostream &out, std::ostream &err,
                 std::vector<std::pair<std::int32_t, std::string>> Sources);
  tStreamWriter &Writer() { return priv_Writer; }
  tStreamAnalysis::tConcluded Concluded();
  tShardedStream::tPrepare Prepare() const;
  tShardedStream::tHand Hand();
  // The summaries printed as the stream goes: on several threads they are made by the worker
  // that hands the connections on and written by the reading thread, the only one that writes
  // to the error stream.
  template <class tStream> void Attach(tStream &Stream) {
    if (priv_Settings.SummaryEverySeconds <= 0) return;
    if constexpr (std::is_same_v<tStream, tShardedStream>) {
      priv_DeferTicks = true;
      Stream.SetReaderTask([this] { WriteDeferred(); });
    }
    Stream.SetTick(std::int64_t{priv_Settings.SummaryEverySeconds} * 1'000'000'000,
                   [this](const tStreamTickPoint &At) { Tick(At); });
  }
  // Ends the outputs: "No TCP connection found" when there was none, the summary when asked.
  void Finish(const tRunTotals &Totals);

private:
  struct tRecord;
  void Tick(const tStreamTickPoint &At);
  void WriteDeferred();
  void HandRecord(std::int64_t Number, tRecord &Record);

  const tRunSettings &priv_Settings;
  std::ostream &priv_Out, &priv_Err;
  std::vector<std::pair<std::int32_t, std::string>> priv_Sources;
  tStreamWriter priv_Writer;
  tStreamSummary priv_Summary;
  std::int64_t priv_Concluded = 0;
  bool priv_DeferTicks = false;
  std::mutex priv_DeferredMutex;
  std::string priv_Deferred;
};

// The run's inputs that a stream reads, by their numbers in the run.
std::vector<std::pair<std::int32_t, std::string>> StreamSources(const std::vector<std::string> &FileList);

// The run over the file list as a stream.
int RunStream(const std::vector<std::string> &FileList, const tRunSettings &Settings, std::ostream &out,
              std::ostream &err);
