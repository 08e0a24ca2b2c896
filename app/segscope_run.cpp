#include "app/segscope_run.h"

#include "app/segscope_pipeline.h"

#include "analysis/class_conversationstore_tcpcheck.h"
#include "base/base_exceptions.h"
#include "base/class_rawframe.h"
#include "base/definition_tcp_conversationstate.h"
#include "loader/class_traceloader.h"
#include "loader/platform_filemapping.h"
#include "loader/tracefile_utils.h"
#include "storage/class_tcpconversation_manager.h"

#include <algorithm>
#include <cstring>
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
                      std::vector<tTCPSegment> &Batch, const tSegmentBatchSink &Flush) {
  // The file is opened once: detection reads its head through the descriptor the loader then
  // maps. A file that exists but cannot be read (no permission, an I/O error) would otherwise
  // look like a file of an unknown format and be passed over in silence; a directory, device or
  // pipe is not a capture file and is passed over.
  auto file = std::make_shared<tFileMapping>();
  if (!file->open(Name)) {
    if (file->openError() == 0) return true;
    err << "EInOutError: Cannot open file \"" << Name << "\" for reading: " << std::strerror(file->openError())
        << '\n';
    return false;
  }
  std::uint8_t head[kCaptureFileHeadSize] = {};
  const tCaptureFileType type = DetectCaptureFileType(tByteView(head, file->readHead(head, sizeof head)));
  std::unique_ptr<tTraceLoader> loader = type == cfUnknown ? nullptr : CreateLoaderForFile(Name, FileIndex, type);
  if (!loader) return true; // not a capture format we read: skipped silently

  bool complete = true;
  auto loaderStep = [&](auto &&Step) {
    try {
      Step();
      return true;
    } catch (const Exception &e) {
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
  if (!opened) return loader->MessageCount() == 0;

  if (loaderStep([&] { loader->readTraceFileheader(); })) {
    for (bool more = true; more;) {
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
        if (frame) {
          tConversationTCPChecker::DecodeSegments(*frame, Batch);
          loader->recycleRawFrame(std::move(frame));
        }
        if (Batch.size() >= kSegmentBatchSize) Flush(Batch);
      }
    }
  }
  if (!Batch.empty()) Flush(Batch);
  // A record cut short by the end of the file ends the reading without an error; the file was
  // still not read to its end.
  if (loader->ReadFailed()) complete = false;
  loaderStep([&] { loader->closeFile(); });
  return complete;
}

bool AnalyseFile(tConversationTCPChecker &Engine, const std::string &Name, std::int32_t FileIndex,
                 std::ostream &err) {
  std::vector<tTCPSegment> batch;
  batch.reserve(kSegmentBatchSize);
  return ReadFileSegments(Name, FileIndex, err, batch, [&Engine](std::vector<tTCPSegment> &Full) {
    for (const tTCPSegment &Seg : Full) Engine.AddSegment(Seg);
    Full.clear();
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

std::string ReportHeader() {
  return "Address A;Port A;Address B;PortB;" + ConversationStateCSVHeader(";") +
         ";Display Filter;Capture Filter";
}

std::string ReportLine(const tTCPFlow &Flow) {
  const tIPSocketPair &pair = Flow.SocketPair();
  std::string line = pair.toCSV(";");
  line += ';';
  line += Flow.BasicState().toCSV(";");
  line += ';';
  line += pair.toFilter(true);
  line += ';';
  line += pair.toFilter(false);
  return line;
}

namespace {

// Report lines of connections First to Last (inclusive), each followed by LineEnd.
std::string RenderLines(std::int32_t First, std::int32_t Last,
                        const std::function<const tTCPFlow *(std::int32_t)> &GetFlow, const char *LineEnd) {
  std::string text;
  for (std::int32_t n = First; n <= Last; ++n) {
    if (const tTCPFlow *flow = GetFlow(n))
      text += ReportLine(*flow);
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
                         bool OmitHeader, const char *LineEnd) {
  std::string report;
  if (!OmitHeader) {
    report += ReportHeader();
    report += LineEnd;
  }
  report += RenderLines(1, FlowCount, GetFlow, LineEnd);
  return report;
}

void WriteReport(std::ostream &Out, std::int32_t FlowCount,
                 const std::function<const tTCPFlow *(std::int32_t)> &GetFlow, bool OmitHeader,
                 const char *LineEnd, bool Threaded) {
  if (!OmitHeader) Out << ReportHeader() << LineEnd;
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
        helper = std::thread([&] { next = RenderLines(nextFirst, nextLast, GetFlow, LineEnd); });
      else
        next = RenderLines(nextFirst, nextLast, GetFlow, LineEnd);
    }
    std::string text;
    try {
      text = RenderLines(first, last, GetFlow, LineEnd);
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
  const std::string dir = DirectoryPart(name);
  std::string base = NamePart(name);
  // The extension starts at the last "." of the name part; a leading "." (a hidden file) is part
  // of the name.
  const std::size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) base.erase(dot);
  return dir + base + ".csv";
}

int RunReport(const std::vector<std::string> &FileList, const tRunSettings &Settings,
              std::ostream &out, std::ostream &err) {
  tConversationTCPChecker engine;
  engine.SetExtendedSymptoms(Settings.boExtendedSymptoms);
  engine.PrepareNextPass();

  const bool allFilesComplete = AnalyseFiles(engine, FileList, Settings.boQuiet, UseReaderThread(), err);
  const int status = allFilesComplete ? esSuccess : esFailure;

  engine.PrepareNextPass();
  const std::int32_t flowCount = engine.FlowCount();
  if (flowCount == 0) {
    if (!Settings.boQuiet) err << "No TCP connection found" << '\n';
    return status;
  }

  const auto getFlow = [&](std::int32_t n) -> const tTCPFlow * {
    return engine.GetFlowByAbsoluteIndex(n);
  };

  if (!Settings.boCSV) {
    WriteReport(out, flowCount, getFlow, Settings.boOmitHeader, "\n", UseReaderThread());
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
  WriteReport(csv, flowCount, getFlow, Settings.boOmitHeader, "\r\n", UseReaderThread());
  csv.close();
  if (!csv) throw EInOutError("Cannot write file \"" + csvName + "\".");
  return status;
}
