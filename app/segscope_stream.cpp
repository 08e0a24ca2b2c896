// The run as a stream.
#include "app/segscope_stream.h"

#include "app/output/segscope_json.h"
#include "app/output/segscope_report.h"
#include "app/output/segscope_table.h"
#include "app/output/segscope_html.h"
#include "app/segscope_settings.h"

#include "base/base_exceptions.h"
#include "base/platform_terminal.h"
#include "loader/class_captureinput.h"
#include "pipeline/pipeline_progress.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

// A setting of zero or below keeps the default of tStreamTimes; the seconds are widened to 64 bits
// before the multiplication, so 3000 s gives 3,000,000,000,000 ns without overflowing 32 bits.
tStreamTimes StreamTimes(const tRunSettings &Settings) {
  tStreamTimes times;
  if (Settings.CloseDelaySeconds > 0) times.CloseDelayNs = std::int64_t{Settings.CloseDelaySeconds} * 1'000'000'000;
  if (Settings.IdleTimeoutSeconds > 0) times.IdleTimeoutNs = std::int64_t{Settings.IdleTimeoutSeconds} * 1'000'000'000;
  return times;
}

// With interfaces and --html, this is false: the page needs the whole capture read again, so that
// run is not a stream.
bool RunsAsStream(const tRunSettings &Settings) {
  if (Settings.boStream) return true;
  return !Settings.Interfaces.empty() && Settings.HTMLFile.empty() && Settings.AnnotateFile.empty();
}

tStreamWriter::tStreamWriter(const tRunSettings &Settings, std::ostream &Out) : priv_Settings(Settings), priv_Out(&Out) {
  // A reader at the other end of a pipe (segscope -i eth0 --json | jq) or a terminal sees each
  // connection as it ends; a file is written in the stream's own buffered steps.
  struct stat st {};
  // Lines are flushed one by one only when Out is standard output and that is a pipe, a socket or
  // a terminal; if fstat fails, or any other stream is given, they are not flushed one by one.
  if (&Out == &std::cout && ::fstat(STDOUT_FILENO, &st) == 0)
    priv_FlushLines = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || ::isatty(STDOUT_FILENO) != 0;
  // The width is read only for standard output; a negative answer from TerminalColumns becomes 0,
  // which leaves lines uncut.
  if (Settings.boTable && &Out == &std::cout)
    priv_Columns = static_cast<std::size_t>(std::max(0, TerminalColumns(STDOUT_FILENO)));
}

tStreamWriter::~tStreamWriter() = default;

bool tStreamWriter::Open(const std::vector<std::string> &Files, std::ostream &err) {
  priv_Files = Files;
  // The files are kept for the JSON objects; a CSV file is made only with /c and without JSON, so
  // JSON wins when both are asked for.
  if (!priv_Settings.boCSV || priv_Settings.boJSON) return true;
  priv_Name = CSVFileName(Files);
  if (!priv_Settings.boQuiet) err << "Storing results to \"" << priv_Name << "\"" << '\n';
  // CheckOutputFiles refused what may not be replaced; a forced file is replaced by a new one.
  if (priv_Settings.boForce) ::unlink(priv_Name.c_str());
  // O_EXCL refuses a file that still exists after the unlink, and O_NOFOLLOW refuses a link as the
  // last part of the name; on failure RunStream returns esNoInput before reading anything.
  const int fd = ::open(priv_Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    err << "EInOutError: Cannot create file \"" << priv_Name << "\": " << std::strerror(errno) << '\n';
    return false;
  }
  // priv_FileBuffer is declared before priv_File, so the ostream is destroyed before the buffer it
  // writes into.
  priv_FileBuffer = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::out | std::ios::binary);
  priv_File = std::make_unique<std::ostream>(priv_FileBuffer.get());
  priv_Out = priv_File.get();
  // Only the report branch of Write uses this line end; the table branch always writes '\n'.
  priv_LineEnd = "\r\n";
  priv_FlushLines = true;
  return true;
}

// Reads no mutable state of the writer, so shards may call it concurrently; the counts reach the
// report only with extended symptoms.
std::string tStreamWriter::Render(const tTCPFlow &Flow, const tRetransmissionCounts *Counts) const {
  std::string text;
  if (priv_Settings.boJSON)
    AppendJSONConnectionMembers(text, Flow, Counts, priv_Files);
  else if (priv_Settings.boTable)
    AppendTableRow(text, Flow, Counts);
  else
    AppendReportLine(text, Flow, priv_Settings.boExtendedSymptoms ? Counts : nullptr);
  return text;
}

// priv_Line is reused on every call, so its capacity is kept between lines. JSON has no header;
// the table always writes its header before the first row, and the report does so unless the
// header is omitted.
void tStreamWriter::Write(std::int64_t Number, const std::string &Rendered) {
  priv_Line.clear();
  if (priv_Settings.boJSON) {
    priv_Line = "{\"connection\":";
    priv_Line += std::to_string(Number);
    priv_Line += Rendered;
    priv_Line += '\n';
  } else if (priv_Settings.boTable) {
    if (priv_Written == 0) {
      // The header is cut to the same width as the rows, through the shared cut buffer.
      priv_Line.append(CutToColumns(TableHeader(), priv_Columns, priv_Cut));
      priv_Line += '\n';
    }
    std::string line;
    AppendTableNumber(line, Number);
    line += Rendered;
    priv_Line.append(CutToColumns(line, priv_Columns, priv_Cut));
    priv_Line += '\n';
  } else {
    if (priv_Written == 0 && !priv_Settings.boOmitHeader)
      priv_Line = ReportHeader(priv_Settings.boExtendedSymptoms) + priv_LineEnd;
    priv_Line += Rendered;
    priv_Line += priv_LineEnd;
  }
  priv_Out->write(priv_Line.data(), static_cast<std::streamsize>(priv_Line.size()));
  ++priv_Written;
  // Flush later calls Finish only when a line is still waiting in the buffer.
  priv_Unflushed = !priv_FlushLines;
  if (priv_FlushLines) priv_Out->flush();
  // The stream's error state is sticky, so a failed write or flush is caught here and ends the run
  // with EInOutError.
  if (!*priv_Out)
    throw EInOutError(priv_File ? "Error: cannot write the CSV file \"" + priv_Name + "\"."
                                : std::string("Error: cannot write to standard output."));
}

void tStreamWriter::Finish() {
  priv_Out->flush();
  if (!*priv_Out)
    throw EInOutError(priv_File ? "Error: cannot write the CSV file \"" + priv_Name + "\"."
                                : std::string("Error: cannot write to standard output."));
}

// priv_Worst is ordered by WorseThan, so its first entry is the worst and its last entry is the
// least bad that is kept.
tStreamSummary::tStreamSummary(std::size_t WorstCount)
    : priv_Builder(tRunTotals{}, WorstCount), priv_WorstCount(WorstCount), priv_Worst(WorseThan) {}

tStreamSummary::tEntry tStreamSummary::EntryOf(const tTCPFlow &Flow, const tRetransmissionCounts *Counts) {
  tEntry entry;
  entry.Extras = ConnectionExtras(Flow, Counts);
  entry.Tally = ConnectionTally(Flow, entry.Extras);
  entry.Score = Flow.BasicState().SymptomScore;
  entry.Worst = WorstConnectionOf(Flow);
  return entry;
}

// Every connection is counted by the builder. The kept set never grows past WorstCount: with 3
// kept, a worse key is inserted to make 4 and the last is erased. Entry.Worst is moved out.
void tStreamSummary::Add(std::int64_t Number, tEntry &Entry) {
  const auto number = static_cast<std::int32_t>(Number);
  priv_Builder.Add(number, Entry.Tally);
  if (priv_WorstCount == 0) return;
  const tWorstKey key = WorstKeyOf(number, Entry.Tally);
  if (priv_Worst.size() == priv_WorstCount && !WorseThan(key, std::prev(priv_Worst.end())->first)) return;
  priv_Worst.emplace(key, tKept{std::move(Entry.Worst), Entry.Extras});
  if (priv_Worst.size() > priv_WorstCount) priv_Worst.erase(std::prev(priv_Worst.end()));
}

// A number in the builder's worst list that is not in the kept set gets empty extras, and the
// callback returns false for it.
std::string tStreamSummary::Text(const tRunTotals &Totals) const {
  tRunSummary summary = priv_Builder.Result();
  summary.Totals = Totals;
  std::map<std::int32_t, const tKept *> byNumber;
  for (const auto &[key, kept] : priv_Worst) byNumber[key.Number] = &kept;
  for (std::int32_t n : summary.Worst) {
    const auto found = byNumber.find(n);
    summary.WorstExtras.push_back(found != byNumber.end() ? found->second->Extras : tConnectionExtras{});
  }
  return RenderSummaryText(summary, [&](std::int32_t Number, tWorstConnection &Worst) {
    const auto found = byNumber.find(Number);
    if (found == byNumber.end()) return false;
    Worst = found->second->Worst;
    return true;
  });
}

// What is kept of a concluded connection until it is written: on several threads a time that
// jumps ends every open connection in one job, and their records are held until every shard has
// read it, so they are kept small.
struct tStreamOutputs::tRecord final : tConcludedRecord {
  // Empty when only the summary is printed.
  std::string Text;
  std::unique_ptr<tStreamSummary::tEntry> Entry; // when a summary is printed
};

tStreamOutputs::tStreamOutputs(const tRunSettings &Settings, std::ostream &out, std::ostream &err,
                               std::vector<std::pair<std::int32_t, std::string>> Sources)
    : priv_Settings(Settings), priv_Out(out), priv_Err(err), priv_Sources(std::move(Sources)),
      priv_Writer(Settings, out), priv_Summary(kGraphConnections) {}

// The lambda captures this and runs on the shard threads; it touches only Render (const) and
// EntryOf (static). shrink_to_fit trims the held text.
tShardedStream::tPrepare tStreamOutputs::Prepare() const {
  return [this](const tTCPFlow &Flow, const tRetransmissionCounts *Counts) -> std::unique_ptr<tConcludedRecord> {
    auto record = std::make_unique<tRecord>();
    if (priv_Settings.boSummary || priv_Settings.SummaryEverySeconds > 0)
      record->Entry = std::make_unique<tStreamSummary::tEntry>(tStreamSummary::EntryOf(Flow, Counts));
    if (!priv_Settings.boSummary) {
      record->Text = priv_Writer.Render(Flow, Counts);
      record->Text.shrink_to_fit();
    }
    return record;
  };
}

void tStreamOutputs::HandRecord(std::int64_t Number, tRecord &Record) {
  // Counted even when only the summary is printed, so Finish reports "No TCP connection found"
  // correctly in every mode.
  ++priv_Concluded;
  if (Record.Entry) priv_Summary.Add(Number, *Record.Entry);
  if (!priv_Settings.boSummary) priv_Writer.Write(Number, Record.Text);
}

tShardedStream::tHand tStreamOutputs::Hand() {
  // The cast holds because every record the sharded stream hands on was made by Prepare, which
  // builds tRecord.
  return [this](std::int64_t Number, tConcludedRecord &Record) { HandRecord(Number, static_cast<tRecord &>(Record)); };
}

tStreamAnalysis::tConcluded tStreamOutputs::Concluded() {
  // With one thread, each connection is prepared and handed at once, and its record is freed at
  // the end of the call.
  return [this, prepare = Prepare()](std::int64_t Number, const tTCPFlow &Flow, const tRetransmissionCounts *Counts) {
    const std::unique_ptr<tConcludedRecord> record = prepare(Flow, Counts);
    HandRecord(Number, static_cast<tRecord &>(*record));
  };
}

void tStreamOutputs::Tick(const tStreamTickPoint &At) {
  // Lines written before the tick reach their file before the summary is printed.
  priv_Writer.Flush();
  // The totals so far: the inputs begun and the frames up to the one that moved the time on.
  tRunTotals soFar;
  // Inputs numbered up to At.FileIndex count as begun: with sources {1:a, 3:c} and FileIndex 2,
  // only a is counted.
  for (const auto &[index, name] : priv_Sources)
    if (index <= At.FileIndex) soFar.Files.push_back(name);
  soFar.Frames = At.Frames;
  // Integer division drops the fraction: 59.9 s prints as 59 s.
  std::string text = "Summary after " + std::to_string(At.NowNs / 1'000'000'000) + " s of capture time:\n" +
                     priv_Summary.Text(soFar) + '\n';
  // On several threads, Tick runs on the worker that hands records on, while WriteDeferred runs on
  // the reader, so the text is passed under the mutex.
  if (priv_DeferTicks) {
    std::lock_guard lock(priv_DeferredMutex);
    priv_Deferred += text;
    return;
  }
  priv_Err << text;
  priv_Err.flush();
}

void tStreamOutputs::WriteDeferred() {
  std::string text;
  {
    std::lock_guard lock(priv_DeferredMutex);
    // The text is swapped out under the lock and written after it, so the worker never waits on
    // the error stream.
    text.swap(priv_Deferred);
  }
  if (text.empty()) return;
  priv_Err << text;
  priv_Err.flush();
}

void tStreamOutputs::Finish(const tRunTotals &Totals) {
  priv_Writer.Finish();
  if (priv_Concluded == 0 && !priv_Settings.boQuiet) priv_Err << "No TCP connection found" << '\n';
  // The final summary goes to out, after the writer's flush has confirmed the lines.
  if (priv_Settings.boSummary) priv_Out << priv_Summary.Text(Totals);
}

std::vector<std::pair<std::int32_t, std::string>> StreamSources(const std::vector<std::string> &FileList) {
  std::vector<std::pair<std::int32_t, std::string>> sources;
  // Numbers are 1-based positions in FileList, and skipped entries leave gaps: {a, missing, c}
  // gives {1,a} and {3,c}.
  for (std::size_t i = 0; i < FileList.size(); ++i)
    if (FileList[i] == kStandardInputName || CaptureFileExists(FileList[i]))
      sources.emplace_back(static_cast<std::int32_t>(i + 1), FileList[i]);
  return sources;
}

int RunStream(const std::vector<std::string> &FileList, const tRunSettings &Settings, std::ostream &out,
              std::ostream &err) {
  tStreamOutputs outputs(Settings, out, err, StreamSources(FileList));
  if (!outputs.Writer().Open(FileList, err)) return esNoInput;
  std::ostream *progress = ProgressWanted(err, Settings.boQuiet) ? &err : nullptr;
  tRunTotals totals;
  // Attach must come before AnalyseFiles, so the tick and the reader task are in place before any
  // frame is read.
  const auto run = [&](auto &Stream) {
    outputs.Attach(Stream);
    Stream.AnalyseFiles(FileList, Settings.boQuiet, err, progress, totals);
    Stream.Finish();
  };
  if (const std::int32_t threads = RunThreads(Settings); threads > 1) {
    tShardedStream stream(threads, RunAnalysisOptions(Settings), StreamTimes(Settings), outputs.Prepare(),
                          outputs.Hand());
    run(stream);
  } else {
    tStreamAnalysis stream(RunAnalysisOptions(Settings), StreamTimes(Settings), outputs.Concluded());
    run(stream);
  }
  // Called only after Stream.Finish has handed on every connection; any incomplete file makes the
  // exit status a failure.
  outputs.Finish(totals);
  return totals.IncompleteFiles == 0 ? esSuccess : esFailure;
}
