// The run over the file list: analyses every capture file and writes the report.
#pragma once

#include "app/segscope_commandline.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

class tConversationTCPChecker;
class tRetransmissions;
struct tTCPSegment;
class tTCPFlow;

// Runs the analysis over FileList (names with their directories, in command-line order) with the
// settings of the command line. Report lines go to out (or to the CSV file), progress and other
// messages to err. A file whose reading fails part-way is reported on err with the loader's error
// line and what was analysed of it is kept. Returns the exit status (tExitStatus); errors of the
// analysis propagate to the caller's top-level handler.
int RunReport(const std::vector<std::string> &FileList, const tRunSettings &Settings,
              std::ostream &out, std::ostream &err);

// Feeds every frame of one capture file to Engine (in pass 1). Returns false when the file could
// not be read to its end: a loader error is then one line on err, and the frames read before it
// stay analysed. A file in a format that is not read, or that cannot be opened, returns true
// without a message when it is not a capture, false when it cannot be opened. Errors of the
// analysis itself propagate.
bool AnalyseFile(tConversationTCPChecker &Engine, const std::string &Name, std::int32_t FileIndex,
                 std::ostream &err);

// What the reading of a file tells while it goes on: the frames read, and after every batch of
// frames the bytes read so far and the file's size. BeforeMessage runs before a line is written
// to err.
struct tFileReading {
  std::int64_t Frames = 0;
  // Leave the TCP checksums of common frames pending in the segments (ResolveSegmentChecksum),
  // for a consumer on another thread; batches then also end after kDeferredBatchBytes of frames.
  bool DeferChecksums = false;
  // When set, decides DeferChecksums anew before the first batch and after every hand-over: a
  // consumer that falls behind can have the reader verify the checksums itself.
  std::function<bool()> DeferNextBatch;
  std::function<void(std::int64_t BytesRead, std::int64_t FileSize, std::int64_t Frames)> OnBatch;
  std::function<void()> BeforeMessage;
};
bool AnalyseFile(tConversationTCPChecker &Engine, const std::string &Name, std::int32_t FileIndex,
                 std::ostream &err, tFileReading &Reading);

// AnalyseFile with a progress line on Progress (when not null) for files of at least
// kProgressMinFileSize; adds the frames read to Frames.
bool AnalyseFileWithProgress(tConversationTCPChecker &Engine, const std::string &Name,
                             std::int32_t FileIndex, std::ostream &err, std::ostream *Progress,
                             std::int64_t &Frames);

// Segments are decoded and handed over in batches of this many (a frame's segments are never
// split over two batches, so a batch may hold a few more).
inline constexpr std::size_t kSegmentBatchSize = 4096;
// The analysis of a batch starts loading the table slot of the segment this many ahead.
inline constexpr std::size_t kPrefetchDistance = 8;
// With pending checksums a batch refers to at most about this many bytes of frames, so the
// consumer stays well within the part of the file the loader keeps resident behind itself.
inline constexpr std::int64_t kDeferredBatchBytes = std::int64_t{8} << 20;
// Takes a batch of decoded segments; it must leave Batch empty (or replace it by an empty vector)
// before it returns. Bytes keeps the frame bytes that pending checksums refer to readable for as
// long as a copy of it is held.
using tSegmentBatchSink =
    std::function<void(std::vector<tTCPSegment> &Batch, const std::shared_ptr<const void> &Bytes)>;

// Reads one capture file and decodes its frames, appending their TCP segments to Batch and
// handing Batch to Flush whenever it is full and at the end of the file. Returns, and reports on
// err and through Reading, as AnalyseFile does; AnalyseFile is this with a sink that analyses
// every segment at once. Exceptions thrown by Flush propagate.
bool ReadFileSegments(const std::string &Name, std::int32_t FileIndex, std::ostream &err,
                      tFileReading &Reading, std::vector<tTCPSegment> &Batch,
                      const tSegmentBatchSink &Flush);

// ReadFileSegments with a progress line on Progress (when not null), as AnalyseFileWithProgress.
// DeferNextBatch becomes the reading's tFileReading::DeferNextBatch.
bool ReadFileSegmentsWithProgress(const std::string &Name, std::int32_t FileIndex, std::ostream &err,
                                  std::ostream *Progress, std::int64_t &Frames,
                                  const std::function<bool()> &DeferNextBatch, std::vector<tTCPSegment> &Batch,
                                  const tSegmentBatchSink &Flush);

// The retransmission columns that --extended-symptoms adds at the end of the report, client side
// first, each with its header text.
inline constexpr const char *kRetransmissionColumns[] = {
    "Client Retransmissions",  "Client Retransmitted Bytes",  "Client Fast Retransmissions",
    "Client Spurious Retransmissions", "Client Bytes Not Captured",
    "Server Retransmissions",  "Server Retransmitted Bytes",  "Server Fast Retransmissions",
    "Server Spurious Retransmissions", "Server Bytes Not Captured"};

// The report's header line, without a line end; with the retransmission columns when
// Retransmissions is set.
std::string ReportHeader(bool Retransmissions = false);

// The report line of one connection (endpoints, state columns, display and capture filter),
// without a line end; with Retransmissions, the retransmission columns follow.
std::string ReportLine(const tTCPFlow &Flow, const tRetransmissions *Retransmissions = nullptr);
// The same line appended to Out.
void AppendReportLine(std::string &Out, const tTCPFlow &Flow, const tRetransmissions *Retransmissions = nullptr);

// The report for connections 1 to FlowCount as GetFlow yields them (nullptr for a connection that
// cannot be retrieved), each line followed by LineEnd; the header first unless OmitHeader. With
// Retransmissions, every line and the header have the retransmission columns.
std::string RenderReport(std::int32_t FlowCount,
                         const std::function<const tTCPFlow *(std::int32_t)> &GetFlow,
                         bool OmitHeader, const char *LineEnd,
                         const tRetransmissions *Retransmissions = nullptr);

// Writes the text RenderReport gives to Out, rendered and written in slices (the whole text never
// exists at once); with Threaded, the next slice is rendered on a second thread meanwhile.
void WriteReport(std::ostream &Out, std::int32_t FlowCount,
                 const std::function<const tTCPFlow *(std::int32_t)> &GetFlow, bool OmitHeader,
                 const char *LineEnd, bool Threaded, const tRetransmissions *Retransmissions = nullptr);

// The name of the CSV file: for a single input file its name with the extension replaced by
// ".csv" (added when it has none), otherwise "segscope.csv" in the current directory.
std::string CSVFileName(const std::vector<std::string> &FileList);
