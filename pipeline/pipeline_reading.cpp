// Reading capture files: opening, format detection, the walk over the frames and its messages.
#include "pipeline/pipeline_reading.h"

#include "analysis/class_conversationstore_tcpcheck.h"
#include "base/base_exceptions.h"
#include "base/class_rawframe.h"
#include "loader/class_captureinput.h"
#include "loader/class_livecapture.h"
#include "loader/class_traceloader.h"
#include "loader/platform_filemapping.h"
#include "loader/tracefile_utils.h"
#include "parser/definition_parser_ids.h"
#include "pipeline/pipeline_progress.h"
#include "segment/segment_decoding.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <exception>
#include <filesystem>
#include <memory>
#include <ostream>

namespace {

constexpr std::int64_t kFramesPerBatch = 1024;

} // namespace

bool CaptureFileExists(const std::string &Name) {
  std::error_code ec;
  return std::filesystem::exists(Name, ec) && !std::filesystem::is_directory(Name, ec);
}

namespace {

// Frames a live capture hands over between two looks at the consumer's batch.
constexpr std::size_t kLiveFramesPerRead = 1024;

// The walk over the frames of one file for ReadFileFrames: every frame to the consumer, its batch
// handed on when full, the frames counted and the progress told after each batch of the loader.
template <class tFlush, class tFailed> struct tFileWalk {
  tFrameConsumer &Consumer;
  tFileReading &Reading;
  tTraceLoader &Loader;
  const tFlush &Flush;
  const tFailed &Failed;

  bool Take(const tRawFrame &Frame) { return Consumer.Take(Frame); }
  void LeftOut(const tRawFrame &) { ++Reading.Notes.LeftOut; }
  void Full() { Flush(); }
  void EndOfBatch(std::int64_t Frames) {
    if (Consumer.Full()) Flush();
    Reading.Frames += Frames;
    if (Reading.OnBatch) Reading.OnBatch(Loader.Position(), Loader.Filesize(), Reading.Frames);
  }
};

std::string FramesText(std::int64_t Frames) { return std::to_string(Frames) + (Frames == 1 ? " frame" : " frames"); }

// A span of time for a message: "8.36 s", "12.50 ms", "40 us".
std::string SpanText(std::int64_t Ns) {
  char text[48];
  if (Ns >= 1'000'000'000)
    std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(Ns) / 1e9);
  else if (Ns >= 1'000'000)
    std::snprintf(text, sizeof text, "%.2f ms", static_cast<double>(Ns) / 1e6);
  else
    std::snprintf(text, sizeof text, "%lld us", static_cast<long long>(Ns / 1000));
  return text;
}

// One line per reason the file's frames were not taken in full: per link type and per EtherType
// no parser decodes, TCP headers cut short, times that run backwards. The counts move to
// Reading.NotTaken.
void ReportFramesNotTaken(const std::string &Name, std::ostream &err, tFileReading &Reading) {
  const auto line = [&]() -> std::ostream & {
    if (Reading.BeforeMessage) Reading.BeforeMessage();
    return err << "File \"" << Name << "\": ";
  };
  const tFrameNotes &notes = Reading.Notes;
  for (const auto &[type, frames] : notes.LinkTypes) {
    const std::string name = LinkTypeName(type);
    line() << "link type " << type << (name.empty() ? "" : " (" + name + ")") << " is not decoded, "
           << FramesText(frames) << " passed over" << '\n';
  }
  for (const auto &[type, frames] : notes.EtherTypes)
    line() << FramesText(frames) << " with EtherType " << EtherTypeText(type) << " not decoded" << '\n';
  if (notes.CutIPHeaders > 0)
    line() << FramesText(notes.CutIPHeaders) << " with an IP header cut short by the snap length" << '\n';
  if (notes.CutTCPHeaders > 0)
    line() << FramesText(notes.CutTCPHeaders) << " with a TCP header cut short by the snap length" << '\n';
  if (notes.LeftOut > 0) {
    const tFrameFilter *filter = tFrameFilter::RunFilter();
    line() << FramesText(notes.LeftOut) << " left out by the filter"
           << (filter != nullptr ? " \"" + filter->Expression() + "\"" : std::string()) << '\n';
  }
  if (notes.Backwards > 0)
    line() << FramesText(notes.Backwards) << (notes.Backwards == 1 ? " whose time runs" : " whose times run")
           << " backwards (first: frame " << notes.FirstBackwardsFrame << ", by " << SpanText(notes.FirstBackwardsNs)
           << ")" << '\n';
  Reading.NotTaken = {notes.LinkTypes, notes.EtherTypes, notes.CutIPHeaders, notes.CutTCPHeaders, notes.Backwards,
                      notes.LeftOut};
  Reading.Notes.Clear();
}

// A loader that records the damage that ended the reading as a message instead of raising it
// (pcapng) must not leave the file's failure unexplained: its last critical message says what
// stopped it.
void ReportReadFailure(const std::string &Name, const tTraceLoader &Loader, std::ostream &err, tFileReading &Reading) {
  const std::vector<tTraceLoaderMessage> &messages = Loader.MessageList();
  const auto last = std::find_if(messages.rbegin(), messages.rend(),
                                 [](const tTraceLoaderMessage &M) { return M.Severity == msCritical; });
  if (Reading.BeforeMessage) Reading.BeforeMessage();
  err << "EInOutError: Error reading \"" << Name << "\": "
      << (last != messages.rend() ? last->MessageText : std::string("the file ends inside a record")) << '\n';
}

} // namespace

bool ReadFileFrames(const std::string &Name, std::int32_t FileIndex, std::ostream &err, tFileReading &Reading,
                    tFrameConsumer &Consumer) {
  // The file is opened once: detection reads its head through the descriptor the loader then
  // maps. A file that exists but cannot be read (no permission, an I/O error) would otherwise
  // look like a file of an unknown format and be passed over in silence; a directory, device or
  // pipe is not a capture file and is passed over.
  // Standard input ("-") and gzip or zstd files are read through a temporary file
  // (loader/class_captureinput). A damaged compressed file is reported here; the frames
  // decompressed before the damage are analysed all the same.
  tCaptureInput input = OpenCaptureInput(Name);
  if (!input.Error.empty()) err << "EInOutError: Error reading \"" << Name << "\": " << input.Error << '\n';
  const bool inputComplete = input.Error.empty();
  std::shared_ptr<tFileMapping> file = std::move(input.File);
  if (!file) {
    if (input.OpenError == 0) return inputComplete;
    err << "EInOutError: Cannot open file \"" << Name << "\" for reading: " << std::strerror(input.OpenError)
        << '\n';
    return false;
  }
  std::uint8_t head[kCaptureFileHeadSize] = {};
  const std::size_t headSize = file->readHead(head, sizeof head);
  const tCaptureFileType type = DetectCaptureFileType(tByteView(head, headSize));
  std::unique_ptr<tTraceLoader> loader = type == cfUnknown ? nullptr : CreateLoaderForFile(Name, FileIndex, type);
  if (!loader) {
    // Not a capture format we read: passed over, named, and the run does not end as if every file
    // had been read (an empty file says nothing and is passed over in silence).
    if (headSize > 0) {
      if (Reading.BeforeMessage) Reading.BeforeMessage();
      err << "File \"" << Name << "\" is not a capture file of a known format" << '\n';
      return false;
    }
    return inputComplete;
  }
  if (Reading.OnLoader) Reading.OnLoader(*loader);

  bool complete = inputComplete;
  bool reported = false; // an error line names what ended the reading
  // An error the loader raises ends the reading of the file; its line names the file (several may
  // be read, and in quiet mode no line before it does) and says what ended it.
  const auto loaderFailed = [&](const Exception &e) {
    if (Reading.BeforeMessage) Reading.BeforeMessage();
    err << e.ClassName() << ": Error reading \"" << Name << "\": " << e.what() << '\n';
    complete = false;
    reported = true;
  };
  auto loaderStep = [&](auto &&Step) {
    try {
      Step();
      return true;
    } catch (const Exception &e) {
      loaderFailed(e);
      return false;
    }
  };

  // Small batches: each frame is decoded soon after its record was read, while both are still in
  // the cache, and the frames go back to the loader for the next batch.
  loader->setMaxFramesInMem(kFramesPerBatch);
  bool opened = false;
  const std::shared_ptr<tFileMapping> mapping = file;
  if (!loaderStep([&] { opened = loader->openFile(std::move(file)); })) return false;
  // An empty file (detected as the start of an ENC signature) is no capture: skipped like one.
  // Any other refusal is reported by the loader and the file was not read.
  if (!opened) return inputComplete && loader->MessageCount() == 0;

  const auto flush = [&] { Consumer.Flush(loader->mappingShare()); };
  if (loaderStep([&] { loader->readTraceFileheader(); })) {
    // A header the loader could not read in full ends the reading: there are no records to share.
    if (loader->readsInParts() && !loader->ReadFailed()) {
      // The records the consumer took in parts are not read here; the loader reads on after them.
      std::int64_t offset = loader->Position(), frames = 0;
      const std::int64_t start = offset;
      Consumer.TakeParts(*loader, mapping, offset, frames, Reading);
      if (offset != start) SEG_ASSERT(loader->setReadRange(offset, -1, frames), "Rest of a file read in parts");
    }
    // Formats that can hand each frame over as it is read are read that way, without a batch of
    // frames in between: such a batch ends when the consumer's batch is full.
    tFileWalk<decltype(flush), decltype(loaderFailed)> walk{Consumer, Reading, *loader, flush, loaderFailed};
    ForEachFrame(*loader, walk);
  }
  if (Consumer.Pending()) flush();
  Consumer.EndOfFile(Reading);
  ReportFramesNotTaken(Name, err, Reading);
  // A record cut short by the end of the file ends the reading without an error; the file was
  // still not read to its end.
  if (loader->ReadFailed()) {
    complete = false;
    if (!reported) ReportReadFailure(Name, *loader, err, Reading);
  }
  loaderStep([&] { loader->closeFile(); });
  return complete;
}

std::string EtherTypeText(std::uint32_t EtherType) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%04x", static_cast<unsigned>(EtherType));
  return hex;
}

void AddCount(std::vector<std::pair<std::uint32_t, std::int64_t>> &Counts, std::uint32_t Value, std::int64_t Frames) {
  for (auto &[value, frames] : Counts)
    if (value == Value) {
      frames += Frames;
      return;
    }
  Counts.emplace_back(Value, Frames);
}

void tFramesNotTaken::Add(const tFramesNotTaken &Other) {
  for (const auto &[type, frames] : Other.LinkTypes) AddCount(LinkTypes, type, frames);
  for (const auto &[type, frames] : Other.EtherTypes) AddCount(EtherTypes, type, frames);
  CutIPHeaders += Other.CutIPHeaders;
  CutTCPHeaders += Other.CutTCPHeaders;
  Backwards += Other.Backwards;
  LeftOut += Other.LeftOut;
}

namespace {

// How much earlier Later is than Earlier, in nanoseconds, or 0 when it is not. Frame after frame:
// the plain comparison first, the difference only for a frame that may be earlier.
std::int64_t EarlierBy(const tFrameTimeStamp &Earlier, const tFrameTimeStamp &Later) {
  if (Later.datetime > Earlier.datetime || (Later.datetime == Earlier.datetime && Later.nanoseconds >= Earlier.nanoseconds))
    return 0;
  const std::int64_t step = NanoSecondsBetween(Earlier, Later);
  if (step >= 0) return 0;
  return step == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max() : -step;
}

} // namespace

void tFrameNotes::Take(const tRawFrame &Frame, const tDecodeNote &Note) {
  if (const std::uint32_t type = Frame.LinkType(); type != priv_LastLinkType) {
    priv_LastLinkType = type;
    priv_LastDecoded = ParserTypeOfLinkType(type) != ptRemainingPayload;
  }
  if (!priv_LastDecoded) AddCount(LinkTypes, priv_LastLinkType, 1);
  if (Note.UndecodedEtherType != 0) AddCount(EtherTypes, Note.UndecodedEtherType, 1);
  if (Note.IPHeaderCut) ++CutIPHeaders;
  if (Note.TCPHeaderCut) ++CutTCPHeaders;
  const tFrameTimeStamp time = Frame.Timestamp();
  if (!HasFrames) {
    HasFrames = true;
    FirstTime = time;
    FirstFrame = Frame.FilePosition().FileFrameIndex;
  } else if (const std::int64_t by = EarlierBy(LastTime, time); by > 0) {
    if (Backwards++ == 0) {
      FirstBackwardsFrame = Frame.FilePosition().FileFrameIndex;
      FirstBackwardsNs = by;
    }
  }
  LastTime = time;
}

void tFrameNotes::Join(const tFrameNotes &Later, std::int64_t FrameOffset) {
  for (const auto &[type, frames] : Later.LinkTypes) AddCount(LinkTypes, type, frames);
  for (const auto &[type, frames] : Later.EtherTypes) AddCount(EtherTypes, type, frames);
  CutIPHeaders += Later.CutIPHeaders;
  CutTCPHeaders += Later.CutTCPHeaders;
  LeftOut += Later.LeftOut;
  if (!Later.HasFrames) return;
  // The first frame of the later ones follows the last noted here.
  if (HasFrames) {
    if (const std::int64_t by = EarlierBy(LastTime, Later.FirstTime); by > 0 && Backwards++ == 0) {
      FirstBackwardsFrame = Later.FirstFrame + FrameOffset;
      FirstBackwardsNs = by;
    }
  } else {
    HasFrames = true;
    FirstTime = Later.FirstTime;
    FirstFrame = Later.FirstFrame + FrameOffset;
  }
  if (Later.Backwards > 0 && Backwards == 0) {
    FirstBackwardsFrame = Later.FirstBackwardsFrame + FrameOffset;
    FirstBackwardsNs = Later.FirstBackwardsNs;
  }
  Backwards += Later.Backwards;
  LastTime = Later.LastTime;
}

namespace {

// Decodes the frames it takes into a batch of TCP segments.
class tSegmentDecoder final : public tFrameConsumer {
public:
  tSegmentDecoder(std::vector<tTCPSegment> &Batch, const tSegmentBatchSink &Sink) : priv_Batch(Batch), priv_Sink(Sink) {}
  bool Take(const tRawFrame &Frame) override {
    tDecodeNote note;
    DecodeSegments(Frame, priv_Batch, false, &note);
    priv_Notes.Take(Frame, note);
    return !Full();
  }
  bool Full() const override { return priv_Batch.size() >= kSegmentBatchSize; }
  bool Pending() const override { return !priv_Batch.empty(); }
  void Flush(const std::shared_ptr<const void> &Bytes) override { priv_Sink(priv_Batch, Bytes); }
  void EndOfFile(tFileReading &Reading) override {
    Reading.Notes.Join(priv_Notes, 0);
    priv_Notes.Clear();
  }

private:
  std::vector<tTCPSegment> &priv_Batch;
  const tSegmentBatchSink &priv_Sink;
  tFrameNotes priv_Notes;
};

} // namespace

std::unique_ptr<tFrameConsumer> MakeSegmentDecoder(std::vector<tTCPSegment> &Batch, const tSegmentBatchSink &Sink) {
  return std::make_unique<tSegmentDecoder>(Batch, Sink);
}

tFrameSourceReader LiveCaptureReader(tLiveCapture &Capture, const std::string &Name, std::ostream &err,
                                     std::function<void(const tRawFrame &Frame)> OnFrame,
                                     std::function<void(std::int64_t Frames)> AfterRead) {
  return [&Capture, Name, &err, OnFrame = std::move(OnFrame),
          AfterRead = std::move(AfterRead)](tFrameConsumer &Consumer, tFileReading &Reading) {
    const auto flush = [&] { Consumer.Flush(Capture.BytesShare()); };
    const tLiveCapture::tVisit visit = [&](const tRawFrame &Frame) {
      if (OnFrame) OnFrame(Frame);
      if (!Consumer.Take(Frame)) flush();
    };
    for (;;) {
      const std::int64_t before = Capture.FramesRead();
      if (!Capture.ReadFrames(visit, kLiveFramesPerRead)) break;
      const std::int64_t frames = Capture.FramesRead() - before;
      Reading.Frames += frames;
      if (frames > 0 && Reading.OnBatch) Reading.OnBatch(0, 0, Reading.Frames);
      if (Consumer.Full() || (AfterRead && Consumer.Pending())) flush();
      if (AfterRead) AfterRead(frames);
    }
    if (Consumer.Pending()) flush();
    Consumer.EndOfFile(Reading);
    ReportFramesNotTaken(Name, err, Reading);
    if (Capture.Error().empty()) return true;
    if (Reading.BeforeMessage) Reading.BeforeMessage();
    err << "EInOutError: " << Capture.Error() << '\n';
    return false;
  };
}

bool ReadFileSegments(const std::string &Name, std::int32_t FileIndex, std::ostream &err,
                      tFileReading &Reading, std::vector<tTCPSegment> &Batch,
                      const tSegmentBatchSink &Flush) {
  tSegmentDecoder decoder(Batch, Flush);
  return ReadFileFrames(Name, FileIndex, err, Reading, decoder);
}

void AnalyseBatch(tConversationTCPChecker &Engine, std::vector<tTCPSegment> &Batch) {
  for (std::size_t i = 0; i < Batch.size(); ++i) {
    if (i + kPrefetchDistance < Batch.size()) Engine.Prefetch(Batch[i + kPrefetchDistance]);
    if (i + tConversationTCPChecker::kPrefetchListAhead < Batch.size()) Engine.PrefetchList(Batch[i + tConversationTCPChecker::kPrefetchListAhead]);
    if (i + tConversationTCPChecker::kPrefetchFlowAhead < Batch.size()) Engine.PrefetchFlow(Batch[i + tConversationTCPChecker::kPrefetchFlowAhead]);
    Engine.AddSegment(Batch[i]);
  }
  Batch.clear();
}

bool AnalyseFile(tConversationTCPChecker &Engine, const std::string &Name, std::int32_t FileIndex,
                 std::ostream &err, tFileReading &Reading) {
  std::vector<tTCPSegment> batch;
  batch.reserve(kSegmentBatchSize);
  return ReadFileSegments(Name, FileIndex, err, Reading, batch,
                          [&Engine](std::vector<tTCPSegment> &Full, const std::shared_ptr<const void> &) {
    AnalyseBatch(Engine, Full);
  });
}

bool AnalyseFile(tConversationTCPChecker &Engine, const std::string &Name, std::int32_t FileIndex,
                 std::ostream &err) {
  tFileReading reading;
  return AnalyseFile(Engine, Name, FileIndex, err, reading);
}

namespace {

// Runs Read (a reading of file Name with the given tFileReading) with a progress line on
// Progress (when not null) for files of at least kProgressMinFileSize; adds the frames read, and
// those not taken in full, to Totals.
template <typename tRead>
bool WithProgress(const std::string &Name, std::ostream *Progress, tRunTotals &Totals, tRead &&Read,
                  const std::function<void(std::int64_t Frames)> &OnFrames = {}) {
  tFileReading reading;
  std::unique_ptr<tProgressLine> line;
  if (Progress != nullptr || OnFrames) {
    reading.OnBatch = [&](std::int64_t BytesRead, std::int64_t FileSize, std::int64_t FramesRead) {
      if (OnFrames) OnFrames(FramesRead);
      if (Progress == nullptr) return;
      if (!line && FileSize >= kProgressMinFileSize) line = std::make_unique<tProgressLine>(*Progress, Name, FileSize);
      if (line) line->update(BytesRead, FramesRead);
    };
    reading.BeforeMessage = [&] {
      if (line) line->finish();
    };
  }
  const bool complete = Read(reading);
  if (line) line->finish();
  Totals.Frames += reading.Frames;
  Totals.NotTaken.Add(reading.NotTaken);
  return complete;
}

} // namespace

bool AnalyseFileWithProgress(tConversationTCPChecker &Engine, const std::string &Name,
                             std::int32_t FileIndex, std::ostream &err, std::ostream *Progress,
                             tRunTotals &Totals) {
  return WithProgress(Name, Progress, Totals, [&](tFileReading &Reading) {
    return AnalyseFile(Engine, Name, FileIndex, err, Reading);
  });
}

bool ReadFileSegmentsWithProgress(const std::string &Name, std::int32_t FileIndex, std::ostream &err,
                                  std::ostream *Progress, tRunTotals &Totals, std::vector<tTCPSegment> &Batch,
                                  const tSegmentBatchSink &Flush,
                                  const std::function<void(std::int64_t Frames)> &OnFrames) {
  return WithProgress(
      Name, Progress, Totals,
      [&](tFileReading &Reading) { return ReadFileSegments(Name, FileIndex, err, Reading, Batch, Flush); }, OnFrames);
}

bool ReadFileFramesWithProgress(const std::string &Name, std::int32_t FileIndex, std::ostream &err,
                                std::ostream *Progress, tRunTotals &Totals, tFrameConsumer &Consumer) {
  return WithProgress(Name, Progress, Totals, [&](tFileReading &Reading) {
    return ReadFileFrames(Name, FileIndex, err, Reading, Consumer);
  });
}
