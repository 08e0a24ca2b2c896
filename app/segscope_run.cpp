#include "app/segscope_run.h"

#include "app/segscope_html.h"
#include "app/segscope_json.h"
#include "app/segscope_pipeline.h"
#include "app/segscope_progress.h"
#include "app/segscope_summary.h"

#include "analysis/class_conversationstore_tcpcheck.h"
#include "analysis/class_retransmissions.h"
#include "base/base_exceptions.h"
#include "base/class_rawframe.h"
#include "base/definition_tcp_conversationstate.h"
#include "loader/class_captureinput.h"
#include "loader/class_traceloader.h"
#include "loader/platform_filemapping.h"
#include "loader/tracefile_utils.h"
#include "storage/class_tcpconversation_manager.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

namespace {

constexpr std::int64_t kFramesPerBatch = 1024;

bool FileExists(const std::string &Name) {
  std::error_code ec;
  return std::filesystem::exists(Name, ec) && !std::filesystem::is_directory(Name, ec);
}

} // namespace

bool ReadFileSegments(const std::string &Name, std::int32_t FileIndex, std::ostream &err,
                      tFileReading &Reading, std::vector<tTCPSegment> &Batch,
                      const tSegmentBatchSink &Flush) {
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
  const tCaptureFileType type = DetectCaptureFileType(tByteView(head, file->readHead(head, sizeof head)));
  std::unique_ptr<tTraceLoader> loader = type == cfUnknown ? nullptr : CreateLoaderForFile(Name, FileIndex, type);
  if (!loader) return inputComplete; // not a capture format we read: skipped silently

  bool complete = inputComplete;
  auto loaderStep = [&](auto &&Step) {
    try {
      Step();
      return true;
    } catch (const Exception &e) {
      if (Reading.BeforeMessage) Reading.BeforeMessage();
      err << e.ClassName() << ": " << e.what() << '\n';
      complete = false;
      return false;
    }
  };

  // Small batches: each frame is decoded soon after its record was read, while both are still in
  // the cache, and the frames go back to the loader for the next batch.
  loader->setMaxFramesInMem(kFramesPerBatch);
  bool opened = false;
  if (!loaderStep([&] { opened = loader->openFile(std::move(file)); })) return false;
  // An empty file (detected as the start of an ENC signature) is no capture: skipped like one.
  // Any other refusal is reported by the loader and the file was not read.
  if (!opened) return inputComplete && loader->MessageCount() == 0;

  std::int64_t batchBytes = 0; // frame bytes behind the batch's pending checksums
  const auto flush = [&] {
    Flush(Batch, loader->mappingShare());
    batchBytes = 0;
    if (Reading.DeferNextBatch) Reading.DeferChecksums = Reading.DeferNextBatch();
  };
  if (Reading.DeferNextBatch) Reading.DeferChecksums = Reading.DeferNextBatch();
  const auto batchFull = [&] { return batchBytes >= kDeferredBatchBytes || Batch.size() >= kSegmentBatchSize; };
  // Decodes one frame into the batch; false once the batch is due to go to the analysis.
  const auto decode = [&](const tRawFrame &Frame) {
    tConversationTCPChecker::DecodeSegments(Frame, Batch, Reading.DeferChecksums);
    if (Reading.DeferChecksums) batchBytes += Frame.FrameSize();
    return !batchFull();
  };
  if (loaderStep([&] { loader->readTraceFileheader(); })) {
    for (bool more = true; more;) {
      // Formats that can hand each frame over as it is read are decoded that way, without a
      // batch of frames in between. The batch ends when the segment batch is full; an error of
      // the decoding itself is raised here, not taken for a loader error.
      std::int64_t visited = 0;
      bool visiting = false;
      std::exception_ptr decodeError;
      more = loaderStep([&] {
        visiting = loader->readBatchVisiting(
            [&](const tRawFrame &Frame) {
              try {
                return decode(Frame);
              } catch (...) {
                decodeError = std::current_exception();
                return false;
              }
            },
            visited);
      });
      if (decodeError) std::rethrow_exception(decodeError);
      if (visiting) {
        if (visited == 0) break;
        if (batchFull()) flush();
        Reading.Frames += visited;
        if (Reading.OnBatch) Reading.OnBatch(loader->Position(), loader->Filesize(), Reading.Frames);
        continue;
      }
      // A batch that ends in an error still holds the frames read before it: they are analysed,
      // then the file ends.
      more = loaderStep([&] { loader->readBatchFromDisk(); });
      std::int64_t available = 0;
      if (!loaderStep([&] { available = loader->FramesAvailable(); })) break;
      if (available == 0) break;
      for (std::int64_t k = 1; k <= available; ++k) {
        std::unique_ptr<tRawFrame> frame;
        if (!loaderStep([&] { frame = loader->getRawFrame(k); })) {
          more = false;
          break;
        }
        const bool room = !frame || decode(*frame);
        if (frame) loader->recycleRawFrame(std::move(frame));
        if (!room) flush();
      }
      Reading.Frames += available;
      if (Reading.OnBatch) Reading.OnBatch(loader->Position(), loader->Filesize(), Reading.Frames);
    }
  }
  if (!Batch.empty()) flush();
  // A record cut short by the end of the file ends the reading without an error; the file was
  // still not read to its end.
  if (loader->ReadFailed()) complete = false;
  loaderStep([&] { loader->closeFile(); });
  return complete;
}

bool AnalyseFile(tConversationTCPChecker &Engine, const std::string &Name, std::int32_t FileIndex,
                 std::ostream &err, tFileReading &Reading) {
  std::vector<tTCPSegment> batch;
  batch.reserve(kSegmentBatchSize);
  return ReadFileSegments(Name, FileIndex, err, Reading, batch,
                          [&Engine](std::vector<tTCPSegment> &Full, const std::shared_ptr<const void> &) {
    for (std::size_t i = 0; i < Full.size(); ++i) {
      if (i + kPrefetchDistance < Full.size()) Engine.Prefetch(Full[i + kPrefetchDistance]);
      Engine.AddSegment(Full[i]);
    }
    Full.clear();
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
                                  std::ostream *Progress, std::int64_t &Frames,
                                  const std::function<bool()> &DeferNextBatch, std::vector<tTCPSegment> &Batch,
                                  const tSegmentBatchSink &Flush) {
  return WithProgress(Name, Progress, Frames, [&](tFileReading &Reading) {
    Reading.DeferNextBatch = DeferNextBatch;
    return ReadFileSegments(Name, FileIndex, err, Reading, Batch, Flush);
  });
}

namespace {

std::string DirectoryPart(const std::string &Name) {
  const std::size_t slash = Name.rfind('/');
  return slash == std::string::npos ? std::string() : Name.substr(0, slash + 1);
}

std::string NamePart(const std::string &Name) {
  const std::size_t slash = Name.rfind('/');
  return slash == std::string::npos ? Name : Name.substr(slash + 1);
}

} // namespace

std::string ReportHeader(bool Retransmissions) {
  std::string header = "Address A;Port A;Address B;PortB;" + ConversationStateCSVHeader(";") +
                       ";Display Filter;Capture Filter";
  if (Retransmissions)
    for (const char *column : kRetransmissionColumns) (header += ';') += column;
  return header;
}

std::string ReportLine(const tTCPFlow &Flow, const tRetransmissions *Retransmissions) {
  std::string line;
  AppendReportLine(line, Flow, Retransmissions);
  return line;
}

void AppendReportLine(std::string &Out, const tTCPFlow &Flow, const tRetransmissions *Retransmissions) {
  const tIPSocketPair &pair = Flow.SocketPair();
  pair.AppendCSV(Out, ";");
  Out += ';';
  Flow.BasicState().AppendCSV(Out, ";");
  Out += ';';
  pair.AppendFilter(Out, true);
  Out += ';';
  pair.AppendFilter(Out, false);
  if (Retransmissions != nullptr) {
    const tConnectionRetransmissions r = Retransmissions->Counts(Flow);
    for (const tDirectionRetransmissions *d : {&r.Client, &r.Server})
      for (std::int64_t v : {d->Segments, d->Bytes, d->Fast, d->Spurious, d->NeverSeenBytes}) {
        Out += ';';
        Out += std::to_string(v);
      }
  }
}

namespace {

// Report lines of connections First to Last (inclusive), each followed by LineEnd.
std::string RenderLines(std::int32_t First, std::int32_t Last,
                        const std::function<const tTCPFlow *(std::int32_t)> &GetFlow, const char *LineEnd,
                        const tRetransmissions *Retransmissions) {
  // Flows are read from memory one after the other: each is fetched a few lines ahead.
  constexpr std::int32_t kPrefetchAhead = 4;
  for (std::int32_t n = First; n < First + kPrefetchAhead && n <= Last; ++n)
    if (const tTCPFlow *flow = GetFlow(n)) flow->Prefetch();
  std::string text;
  for (std::int32_t n = First; n <= Last; ++n) {
    if (n + kPrefetchAhead <= Last)
      if (const tTCPFlow *ahead = GetFlow(n + kPrefetchAhead)) ahead->Prefetch();
    if (const tTCPFlow *flow = GetFlow(n))
      AppendReportLine(text, *flow, Retransmissions);
    else
      text += "Error: cannot retrieve connection #" + std::to_string(n);
    text += LineEnd;
    // Size the slice once from its first line instead of letting it grow by repeated copies.
    if (n == First && Last > First) text.reserve((text.size() + 16) * static_cast<std::size_t>(Last - First + 1));
  }
  return text;
}

} // namespace

std::string RenderReport(std::int32_t FlowCount,
                         const std::function<const tTCPFlow *(std::int32_t)> &GetFlow,
                         bool OmitHeader, const char *LineEnd, const tRetransmissions *Retransmissions) {
  std::string report;
  if (!OmitHeader) {
    report += ReportHeader(Retransmissions != nullptr);
    report += LineEnd;
  }
  report += RenderLines(1, FlowCount, GetFlow, LineEnd, Retransmissions);
  return report;
}

void WriteReport(std::ostream &Out, std::int32_t FlowCount,
                 const std::function<const tTCPFlow *(std::int32_t)> &GetFlow, bool OmitHeader,
                 const char *LineEnd, bool Threaded, const tRetransmissions *Retransmissions) {
  if (!OmitHeader) Out << ReportHeader(Retransmissions != nullptr) << LineEnd;
  // Slices of lines are written as they are rendered, so the whole text never exists at once;
  // with two threads the second renders the next slice while this one renders and writes its own.
  constexpr std::int32_t kSlice = 2048;
  for (std::int32_t first = 1; first <= FlowCount; first += 2 * kSlice) {
    const std::int32_t last = std::min(FlowCount, first + kSlice - 1);
    const std::int32_t nextFirst = last + 1;
    const std::int32_t nextLast = std::min(FlowCount, last + kSlice);
    std::string next;
    std::thread helper;
    if (nextFirst <= nextLast) {
      if (Threaded)
        helper = std::thread([&] { next = RenderLines(nextFirst, nextLast, GetFlow, LineEnd, Retransmissions); });
      else
        next = RenderLines(nextFirst, nextLast, GetFlow, LineEnd, Retransmissions);
    }
    std::string text;
    try {
      text = RenderLines(first, last, GetFlow, LineEnd, Retransmissions);
    } catch (...) {
      if (helper.joinable()) helper.join();
      throw;
    }
    if (helper.joinable()) helper.join();
    Out << text << next;
  }
}

std::string CSVFileName(const std::vector<std::string> &FileList) {
  if (FileList.size() != 1) {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    return ec ? std::string("segscope.csv") : (cwd / "segscope.csv").string();
  }
  const std::string &name = FileList.front();
  if (name == kStandardInputName) return CSVFileName({});
  const std::string dir = DirectoryPart(name);
  std::string base = NamePart(name);
  // The extension starts at the last "." of the name part; a leading "." (a hidden file) is part
  // of the name.
  const std::size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) base.erase(dot);
  return dir + base + ".csv";
}

namespace {

// The ;-separated report to standard output or to the CSV file.
int WriteSemicolonReport(const std::vector<std::string> &FileList, const tRunSettings &Settings,
                         std::int32_t flowCount, const tGetFlow &getFlow, int status, std::ostream &out,
                         std::ostream &err, const tRetransmissions *Retransmissions) {
  if (!Settings.boCSV) {
    WriteReport(out, flowCount, getFlow, Settings.boOmitHeader, "\n", UseReaderThread(), Retransmissions);
    return status;
  }

  const std::string csvName = CSVFileName(FileList);
  if (FileExists(csvName) && !Settings.boForce) {
    err << "Output file \"" << NamePart(csvName) << "\" exists, cannot write (use /f to force)"
        << '\n';
    return esNoInput;
  }
  if (!Settings.boQuiet) err << "Storing results to \"" << csvName << "\"" << '\n';
  std::ofstream csv(csvName, std::ios::binary | std::ios::trunc);
  if (!csv) throw EInOutError("Cannot create file \"" + csvName + "\".");
  WriteReport(csv, flowCount, getFlow, Settings.boOmitHeader, "\r\n", UseReaderThread(), Retransmissions);
  csv.close();
  if (!csv) throw EInOutError("Cannot write file \"" + csvName + "\".");
  return status;
}

} // namespace

int RunReport(const std::vector<std::string> &FileList, const tRunSettings &Settings,
              std::ostream &out, std::ostream &err) {
  tConversationTCPChecker engine;
  engine.SetExtendedSymptoms(Settings.boExtendedSymptoms);
  // Retransmissions are followed only for the outputs that show them.
  engine.SetRetransmissions(Settings.boExtendedSymptoms || Settings.boJSON || Settings.boSummary ||
                            !Settings.HTMLFile.empty());
  engine.SetWorkerThread(UseReaderThread());
  engine.PrepareNextPass();
  std::ostream *progress = ProgressWanted(err, Settings.boQuiet) ? &err : nullptr;

  tRunTotals totals;
  AnalyseFiles(engine, FileList, Settings.boQuiet, UseReaderThread(), err, progress, totals);
  const int status = totals.IncompleteFiles == 0 ? esSuccess : esFailure;

  engine.PrepareNextPass();
  const std::int32_t flowCount = engine.FlowCount();
  if (flowCount == 0 && !Settings.boQuiet) err << "No TCP connection found" << '\n';

  const tGetFlow getFlow = [&](std::int32_t n) -> const tTCPFlow * {
    return engine.GetFlowByAbsoluteIndex(n);
  };

  int result = status;
  const tRetransmissions *retransmissions = engine.Retransmissions();
  if (Settings.boJSON)
    WriteJSONLines(out, flowCount, getFlow, retransmissions);
  else if (Settings.boSummary)
    out << RenderSummaryText(BuildRunSummary(totals, flowCount, getFlow, kGraphConnections, retransmissions),
                             getFlow);
  else if (flowCount > 0)
    result = WriteSemicolonReport(FileList, Settings, flowCount, getFlow, status, out, err,
                                  Settings.boExtendedSymptoms ? retransmissions : nullptr);
  if (!Settings.HTMLFile.empty()) WriteHTMLReport(FileList, engine, totals, Settings.HTMLFile, progress);
  return result;
}
