// The run as a stream (--stream, and the default for live interfaces): each connection's line or
// JSON object is written as soon as the connection has ended, and the connection is then
// forgotten, so the run's memory is bounded by the connections open at once.
#pragma once

#include "app/segscope_commandline.h"
#include "pipeline/pipeline_stream.h"

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

class tTCPFlow;
class tRetransmissionCounts;

// The close delay and idle timeout of the settings.
tStreamTimes StreamTimes(const tRunSettings &Settings);

// Whether the run is a stream: --stream, or live interfaces without an output that needs the
// whole capture (--html, --annotate, --summary).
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

// The run over the file list as a stream.
int RunStream(const std::vector<std::string> &FileList, const tRunSettings &Settings, std::ostream &out,
              std::ostream &err);
