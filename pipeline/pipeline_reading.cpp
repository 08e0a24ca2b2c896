// Reading capture files: opening, format detection, the walk over the frames and its messages.
#include "pipeline/pipeline_reading.h"

#include "analysis/class_conversationstore_tcpcheck.h"
#include "base/base_exceptions.h"
#include "base/class_rawframe.h"
#include "loader/class_captureinput.h"
#include "loader/class_traceloader.h"
#include "loader/platform_filemapping.h"
#include "loader/tracefile_utils.h"
#include "parser/definition_parser_ids.h"
#include "pipeline/pipeline_progress.h"
#include "segment/segment_decoding.h"

#include <cstring>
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

// The walk over the frames of one file for ReadFileFrames: every frame to the consumer, its batch
// handed on when full, the frames counted and the progress told after each batch of the loader.
template <class tFlush, class tFailed> struct tFileWalk {
  tFrameConsumer &Consumer;
  tFileReading &Reading;
  tTraceLoader &Loader;
  const tFlush &Flush;
  const tFailed &Failed;

  bool Take(const tRawFrame &Frame) {
    Reading.Undecoded.Count(Frame.LinkType());
    return Consumer.Take(Frame);
  }
  void Full() { Flush(); }
  void EndOfBatch(std::int64_t Frames) {
    if (Consumer.Full()) Flush();
    Reading.Frames += Frames;
    if (Reading.OnBatch) Reading.OnBatch(Loader.Position(), Loader.Filesize(), Reading.Frames);
  }
};

// One line per link type the file's frames had and no parser decodes; the counts start anew.
void ReportUndecodedFrames(const std::string &Name, std::ostream &err, tFileReading &Reading) {
  for (const auto &[type, frames] : Reading.Undecoded.Counts) {
    const std::string name = LinkTypeName(type);
    if (Reading.BeforeMessage) Reading.BeforeMessage();
    err << "File \"" << Name << "\": link type " << type << (name.empty() ? "" : " (" + name + ")")
        << " is not decoded, " << frames << (frames == 1 ? " frame" : " frames") << " passed over" << '\n';
  }
  Reading.Undecoded = {};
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
    // Not a capture format we read: passed over, but a file the user named must not vanish
    // without a word (an empty file says nothing and is passed over in silence).
    if (headSize > 0) {
      if (Reading.BeforeMessage) Reading.BeforeMessage();
      err << "File \"" << Name << "\" is not a capture file of a known format" << '\n';
    }
    return inputComplete;
  }
  if (Reading.OnLoader) Reading.OnLoader(*loader);

  bool complete = inputComplete;
  bool reported = false; // an error line names what ended the reading
  // An error the loader raises ends the reading of the file; its line says what ended it.
  const auto loaderFailed = [&](const Exception &e) {
    if (Reading.BeforeMessage) Reading.BeforeMessage();
    err << e.ClassName() << ": " << e.what() << '\n';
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
  ReportUndecodedFrames(Name, err, Reading);
  // A record cut short by the end of the file ends the reading without an error; the file was
  // still not read to its end.
  if (loader->ReadFailed()) {
    complete = false;
    if (!reported) ReportReadFailure(Name, *loader, err, Reading);
  }
  loaderStep([&] { loader->closeFile(); });
  return complete;
}

bool tUndecodedFrames::LinkTypeDecoded(std::uint32_t LinkType) {
  return ParserTypeOfLinkType(LinkType) != ptRemainingPayload;
}

void tUndecodedFrames::Add(std::uint32_t LinkType, std::int64_t Frames) {
  for (auto &[type, frames] : Counts)
    if (type == LinkType) {
      frames += Frames;
      return;
    }
  Counts.emplace_back(LinkType, Frames);
}

namespace {

// Decodes the frames it takes into a batch of TCP segments.
class tSegmentDecoder final : public tFrameConsumer {
public:
  tSegmentDecoder(std::vector<tTCPSegment> &Batch, const tSegmentBatchSink &Sink) : priv_Batch(Batch), priv_Sink(Sink) {}
  bool Take(const tRawFrame &Frame) override {
    DecodeSegments(Frame, priv_Batch);
    return !Full();
  }
  bool Full() const override { return priv_Batch.size() >= kSegmentBatchSize; }
  bool Pending() const override { return !priv_Batch.empty(); }
  void Flush(const std::shared_ptr<const void> &Bytes) override { priv_Sink(priv_Batch, Bytes); }

private:
  std::vector<tTCPSegment> &priv_Batch;
  const tSegmentBatchSink &priv_Sink;
};

} // namespace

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
// Progress (when not null) for files of at least kProgressMinFileSize; adds the frames read to
// Frames.
template <typename tRead>
bool WithProgress(const std::string &Name, std::ostream *Progress, std::int64_t &Frames, tRead &&Read) {
  tFileReading reading;
  std::unique_ptr<tProgressLine> line;
  if (Progress != nullptr) {
    reading.OnBatch = [&](std::int64_t BytesRead, std::int64_t FileSize, std::int64_t FramesRead) {
      if (!line && FileSize >= kProgressMinFileSize) line = std::make_unique<tProgressLine>(*Progress, Name, FileSize);
      if (line) line->update(BytesRead, FramesRead);
    };
    reading.BeforeMessage = [&] {
      if (line) line->finish();
    };
  }
  const bool complete = Read(reading);
  if (line) line->finish();
  Frames += reading.Frames;
  return complete;
}

} // namespace

bool AnalyseFileWithProgress(tConversationTCPChecker &Engine, const std::string &Name,
                             std::int32_t FileIndex, std::ostream &err, std::ostream *Progress,
                             std::int64_t &Frames) {
  return WithProgress(Name, Progress, Frames, [&](tFileReading &Reading) {
    return AnalyseFile(Engine, Name, FileIndex, err, Reading);
  });
}

bool ReadFileSegmentsWithProgress(const std::string &Name, std::int32_t FileIndex, std::ostream &err,
                                  std::ostream *Progress, std::int64_t &Frames, std::vector<tTCPSegment> &Batch,
                                  const tSegmentBatchSink &Flush) {
  return WithProgress(Name, Progress, Frames, [&](tFileReading &Reading) {
    return ReadFileSegments(Name, FileIndex, err, Reading, Batch, Flush);
  });
}

bool ReadFileFramesWithProgress(const std::string &Name, std::int32_t FileIndex, std::ostream &err,
                                std::ostream *Progress, std::int64_t &Frames, tFrameConsumer &Consumer) {
  return WithProgress(Name, Progress, Frames, [&](tFileReading &Reading) {
    return ReadFileFrames(Name, FileIndex, err, Reading, Consumer);
  });
}
