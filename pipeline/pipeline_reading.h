// Reading capture files: each file is opened, its format detected and its frames read by the
// loader of that format; the frames are handed to a consumer as they are read, in file order, or
// decoded into batches of TCP segments. Loader errors become one line on the error stream and end
// the file's reading; what was read before them is kept.
#pragma once

#include "base/base_structures.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class tConversationTCPChecker;
class tFileMapping;
class tRawFrame;
class tTraceLoader;
struct tDecodeNote;
struct tTCPSegment;

// Frames of a run that could not be taken in full, over all its files: frames of a link type or
// EtherType no parser decodes (per value, as first met), TCP headers cut short by the snap
// length, and frames whose time runs backwards.
struct tFramesNotTaken {
  std::vector<std::pair<std::uint32_t, std::int64_t>> LinkTypes;
  std::vector<std::pair<std::uint32_t, std::int64_t>> EtherTypes;
  std::int64_t CutIPHeaders = 0;
  std::int64_t CutTCPHeaders = 0;
  std::int64_t Backwards = 0;
  std::int64_t LeftOut = 0; // by the capture filter (--filter)
  bool Empty() const {
    return LinkTypes.empty() && EtherTypes.empty() && CutIPHeaders == 0 && CutTCPHeaders == 0 && Backwards == 0 &&
           LeftOut == 0;
  }
  void Add(const tFramesNotTaken &Other);
};
// "0x8909".
std::string EtherTypeText(std::uint32_t EtherType);
// Adds Frames to the count of Value in Counts (a list in the order values were first met).
void AddCount(std::vector<std::pair<std::uint32_t, std::int64_t>> &Counts, std::uint32_t Value, std::int64_t Frames);

// What the run read, as counted while reading.
struct tRunTotals {
  std::vector<std::string> Files; // the files analysed, in order
  std::int32_t IncompleteFiles = 0; // files that could not be read to their end
  std::int64_t Frames = 0;          // frames read from all files
  tFramesNotTaken NotTaken;
  // A live capture: the frames libpcap says the kernel and the interfaces dropped.
  bool Live = false;
  std::uint64_t DroppedByKernel = 0, DroppedByInterface = 0;
};

// Feeds every frame of one capture file to Engine (in pass 1). Returns false when the file could
// not be read to its end: a loader error is then one line on err, and the frames read before it
// stay analysed. A file in a format that is not read, or that cannot be opened, returns true
// without a message when it is not a capture, false when it cannot be opened. Errors of the
// analysis itself propagate.
bool AnalyseFile(tConversationTCPChecker &Engine, const std::string &Name, std::int32_t FileIndex,
                 std::ostream &err);

// What the decoding of a file's frames noted, frame after frame in file order: frames of a link
// type no parser decodes (such a file would otherwise look like a capture without TCP), frames
// that stopped at an EtherType no parser decodes, IP and TCP headers cut short, and frames whose
// time is earlier than that of the frame before them. The notes of consecutive runs of frames (the
// parts of a file decoded apart) are joined in order.
struct tFrameNotes {
  std::vector<std::pair<std::uint32_t, std::int64_t>> LinkTypes;  // link type and frames, as first met
  std::vector<std::pair<std::uint32_t, std::int64_t>> EtherTypes; // EtherType and frames, as first met
  std::int64_t CutIPHeaders = 0;
  std::int64_t CutTCPHeaders = 0;
  std::int64_t Backwards = 0;
  std::int64_t FirstBackwardsFrame = 0; // the first such frame's number in the file
  std::int64_t FirstBackwardsNs = 0;    // and how much earlier than the frame before it
  std::int64_t LeftOut = 0;             // frames the capture filter did not accept
  // The first and last frame noted, to join the notes of the frames that follow.
  bool HasFrames = false;
  tFrameTimeStamp FirstTime, LastTime;
  std::int64_t FirstFrame = 0;

  // Notes Frame (the next one in file order) and what its decoding noted.
  void Take(const tRawFrame &Frame, const tDecodeNote &Note);
  // Appends the notes of the frames that follow those noted here; their frame numbers are
  // FrameOffset less than in the file (the frames of a part are numbered from 1).
  void Join(const tFrameNotes &Later, std::int64_t FrameOffset);
  void Clear() { *this = tFrameNotes{}; }

private:
  // The link type of the frame noted last and whether a parser decodes it: frames of one link type
  // come in long runs.
  std::uint32_t priv_LastLinkType = 0xFFFFFFFFu;
  bool priv_LastDecoded = true;
};

// What the reading of a file tells while it goes on: the frames read, and after every batch of
// frames the bytes read so far and the file's size. BeforeMessage runs before a line is written
// to err.
struct tFileReading {
  std::int64_t Frames = 0;
  tFrameNotes Notes;          // of the file being read
  tFramesNotTaken NotTaken;   // of the file, once its reading is over and they were reported
  std::function<void(std::int64_t BytesRead, std::int64_t FileSize, std::int64_t Frames)> OnBatch;
  std::function<void()> BeforeMessage;
  // Called with the file's loader once it is made, before the file is opened and its header read
  // (to set how the loader reads); the loader lives until the reading of the file ends.
  std::function<void(tTraceLoader &Loader)> OnLoader;
};
bool AnalyseFile(tConversationTCPChecker &Engine, const std::string &Name, std::int32_t FileIndex,
                 std::ostream &err, tFileReading &Reading);

// Analyses the segments of Batch with Engine, in order, and empties it.
void AnalyseBatch(tConversationTCPChecker &Engine, std::vector<tTCPSegment> &Batch);

// AnalyseFile with a progress line on Progress (when not null) for files of at least
// kProgressMinFileSize; adds the frames read, and those not taken in full, to Totals.
bool AnalyseFileWithProgress(tConversationTCPChecker &Engine, const std::string &Name,
                             std::int32_t FileIndex, std::ostream &err, std::ostream *Progress,
                             tRunTotals &Totals);

// Segments are decoded and handed over in batches of this many (a frame's segments are never
// split over two batches, so a batch may hold a few more).
inline constexpr std::size_t kSegmentBatchSize = 4096;
// The analysis of a batch starts loading the table slot of the segment this many ahead.
inline constexpr std::size_t kPrefetchDistance = 8;
// Takes a batch of decoded segments; it must leave Batch empty (or replace it by an empty vector)
// before it returns. Bytes keeps the frame bytes readable for as long as a copy of it is held.
using tSegmentBatchSink =
    std::function<void(std::vector<tTCPSegment> &Batch, const std::shared_ptr<const void> &Bytes)>;

// Reads one capture file and decodes its frames, appending their TCP segments to Batch and
// handing Batch to Flush whenever it is full and at the end of the file. Returns, and reports on
// err and through Reading, as AnalyseFile does; AnalyseFile is this with a sink that analyses
// every segment at once. Exceptions thrown by Flush propagate.
bool ReadFileSegments(const std::string &Name, std::int32_t FileIndex, std::ostream &err,
                      tFileReading &Reading, std::vector<tTCPSegment> &Batch,
                      const tSegmentBatchSink &Flush);

// ReadFileSegments with a progress line on Progress (when not null), as AnalyseFileWithProgress;
// OnFrames, when set, is told the frames of the file read so far after each batch of the loader.
bool ReadFileSegmentsWithProgress(const std::string &Name, std::int32_t FileIndex, std::ostream &err,
                                  std::ostream *Progress, tRunTotals &Totals, std::vector<tTCPSegment> &Batch,
                                  const tSegmentBatchSink &Flush,
                                  const std::function<void(std::int64_t Frames)> &OnFrames = {});

// Takes the frames of a file as the loader reads them and hands them on in batches.
class tFrameConsumer {
public:
  virtual ~tFrameConsumer() = default;
  // Takes one frame, valid during the call only (its bytes stay readable while a share of the
  // loader's mapping is held); false once the batch is due to be handed over.
  virtual bool Take(const tRawFrame &Frame) = 0;
  // Whether the batch is due to be handed over.
  virtual bool Full() const = 0;
  // Whether the batch holds anything.
  virtual bool Pending() const = 0;
  // Hands the batch over; Bytes keeps the bytes of its frames readable for as long as a copy of
  // it is held.
  virtual void Flush(const std::shared_ptr<const void> &Bytes) = 0;
  // For a file whose format can be read in parts (tTraceLoader::readsInParts), right after its
  // header was read by Loader: the consumer may have the records from Offset on read in parts by
  // loaders of their own (on File, the file's mapping), numbered from Frames + 1. It leaves Offset
  // and Frames after the last record the parts took and counts them in Reading (with its
  // OnBatch); the records from Offset on are then read by Loader and taken frame by frame.
  virtual void TakeParts(tTraceLoader &Loader, const std::shared_ptr<tFileMapping> &File, std::int64_t &Offset,
                         std::int64_t &Frames, tFileReading &Reading) {
    (void)Loader, (void)File, (void)Offset, (void)Frames, (void)Reading;
  }
  // At the end of a file, once every frame was taken and the last batch handed over: adds what
  // the decoding of the file's frames noted to Reading.Notes (waiting for the decoding when it
  // runs elsewhere).
  virtual void EndOfFile(tFileReading &Reading) { (void)Reading; }
};

// Reads one capture file and hands every frame to Consumer, in file order, with a Flush whenever
// the consumer's batch is full (checked after each of the loader's batches, and after each frame
// of formats that deliver frames in batches) and at the end of the file. Returns, and reports on
// err and through Reading, as AnalyseFile does. Exceptions thrown by the consumer propagate.
bool ReadFileFrames(const std::string &Name, std::int32_t FileIndex, std::ostream &err, tFileReading &Reading,
                    tFrameConsumer &Consumer);

// ReadFileFrames with a progress line on Progress (when not null), as AnalyseFileWithProgress.
bool ReadFileFramesWithProgress(const std::string &Name, std::int32_t FileIndex, std::ostream &err,
                                std::ostream *Progress, tRunTotals &Totals, tFrameConsumer &Consumer);

// Hands every frame of a source that is not a file (a live capture) to a consumer, as
// ReadFileFrames hands those of a file, and tells through Reading what ReadFileFrames tells:
// false when the source ended in an error.
using tFrameSourceReader = std::function<bool(tFrameConsumer &Consumer, tFileReading &Reading)>;

// The consumer ReadFileSegments reads a file with: it decodes the frames it takes into Batch and
// hands Batch to Sink when full (and at the end of each file).
std::unique_ptr<tFrameConsumer> MakeSegmentDecoder(std::vector<tTCPSegment> &Batch, const tSegmentBatchSink &Sink);

class tLiveCapture;
// The reader of a live capture: every frame Capture reads until it ends goes to Consumer (and to
// OnFrame first, when set), each batch of the capture handed over when the consumer's is full and
// at least every FlushMs of the clock; at the end what was not taken in full is named on err under
// Name, and a capture error is one line on err (the reading is then incomplete).
// With AfterRead, the consumer's batch is handed over after every read of the capture that
// brought frames (a stream concludes connections as they end), and AfterRead is then called with
// the frames that read brought (0 after a wait in which none came).
tFrameSourceReader LiveCaptureReader(tLiveCapture &Capture, const std::string &Name, std::ostream &err,
                                     std::function<void(const tRawFrame &Frame)> OnFrame,
                                     std::function<void(std::int64_t Frames)> AfterRead = {});

// Whether a file is there to be read: it exists and is no directory.
bool CaptureFileExists(const std::string &Name);
