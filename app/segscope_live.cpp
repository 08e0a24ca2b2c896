// The run on live interfaces.
#include "app/segscope_live.h"

#include "app/segscope_outputs.h"
#include "app/segscope_run.h"
#include "app/segscope_settings.h"
#include "app/output/segscope_html.h"
#include "app/segscope_stream.h"
#include "app/segscope_version.h"

#include "base/base_exceptions.h"
#include "base/class_rawframe.h"
#include "base/platform_files.h"
#include "loader/class_livecapture.h"
#include "loader/pcapng_writer.h"
#include "pipeline/pipeline_progress.h"
#include "pipeline/pipeline_reading.h"
#include "pipeline/pipeline_shards.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <memory>
#include <ostream>
#include <unistd.h>

namespace {

extern "C" void StopCapture(int) { tLiveCapture::RequestStop(); }

// SIGINT and SIGTERM end the capture (its frames are still analysed and reported) while an
// object lives; the handlers before it come back after it.
class tStopOnSignals {
public:
  tStopOnSignals() {
    tLiveCapture::ClearStop();
    struct sigaction action {};
    action.sa_handler = StopCapture;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: the wait for packets returns at once
    sigaction(SIGINT, &action, &priv_Interrupt);
    sigaction(SIGTERM, &action, &priv_Terminate);
  }
  ~tStopOnSignals() {
    sigaction(SIGINT, &priv_Interrupt, nullptr);
    sigaction(SIGTERM, &priv_Terminate, nullptr);
  }
  tStopOnSignals(const tStopOnSignals &) = delete;
  tStopOnSignals &operator=(const tStopOnSignals &) = delete;

private:
  struct sigaction priv_Interrupt {}, priv_Terminate {};
};

// The pcapng file --write makes: created new (never through a link, never over a file unless
// forced, and never over an input: there is none), written as the frames come and flushed after
// each read of the capture, so that a capture stopped in any way keeps what it saved.
class tSavedCapture {
public:
  // False after a message on err when the file cannot be made.
  bool Create(const std::string &Name, bool Force, const tLiveCapture &Capture, std::int32_t SnapLength,
              std::ostream &err) {
    if (CheckOutputFile(Name, {}, Force, err) != esSuccess) return false;
    if (Force) ::unlink(Name.c_str());
    const int fd = ::open(Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      err << "EInOutError: Cannot create file \"" << Name << "\": " << std::strerror(errno) << '\n';
      return false;
    }
    priv_Buffer = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::out | std::ios::binary);
    priv_Stream = std::make_unique<std::ostream>(priv_Buffer.get());
    priv_Writer = std::make_unique<tPCAPNGWriter>(*priv_Stream, std::string("SegScope ") + SEGSCOPE_VERSION);
    for (const tLiveInterface &i : Capture.Interfaces()) {
      tPCAPNGWriterInterface iface;
      iface.LinkType = static_cast<std::uint16_t>(i.LinkType);
      iface.SnapLength = static_cast<std::uint32_t>(SnapLength);
      iface.TimeStampResolution = 9;
      iface.Name = i.Name;
      priv_Writer->AddInterface(iface);
    }
    priv_Name = Name;
    return Check();
  }
  bool Open() const { return priv_Writer != nullptr; }
  void Save(const tRawFrame &Frame) {
    priv_Writer->WritePacket(Frame.InterfaceID(), tPCAPNGWriter::FrameTimestampUnits(Frame.Timestamp(), 9), Frame.Data(),
                             Frame.FrameSize(), Frame.WireSize());
    if (++priv_Unflushed >= 256) Flush();
  }
  void Flush() {
    priv_Unflushed = 0;
    priv_Stream->flush();
    if (!Check()) throw EInOutError("Error: cannot write the capture file \"" + priv_Name + "\".");
  }
  const std::string &Name() const { return priv_Name; }

private:
  bool Check() const { return priv_Stream && priv_Stream->good(); }
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> priv_Buffer;
  std::unique_ptr<std::ostream> priv_Stream;
  std::unique_ptr<tPCAPNGWriter> priv_Writer;
  std::string priv_Name;
  int priv_Unflushed = 0;
};

} // namespace

int RunLive(const tRunSettings &Settings, std::ostream &out, std::ostream &err) {
  tLiveSettings live;
  live.Interfaces = Settings.Interfaces;
  if (Settings.SnapLength > 0) live.SnapLength = Settings.SnapLength;
  if (Settings.BufferKiB > 0)
    live.BufferBytes = static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{Settings.BufferKiB} * 1024, 0x7FFFFFFF));
  live.Filter = Settings.Filter;
  live.Count = Settings.Count;
  live.DurationSeconds = Settings.DurationSeconds;

  // The run's name for its outputs: the interfaces, or the saved file the page and the annotated
  // capture read again.
  std::string name;
  for (const std::string &i : Settings.Interfaces) name += (name.empty() ? "" : ",") + i;
  const std::vector<std::string> outputsOf{Settings.WriteFile.empty() ? name : Settings.WriteFile};
  if (const int refused = CheckOutputFiles(outputsOf, Settings, err); refused != esSuccess) return refused;

  tLiveCapture capture;
  std::string error;
  if (capture.Open(live, error) != tLiveCapture::tOpenResult::Opened) {
    err << error << '\n';
    return esNoInput;
  }
  tSavedCapture saved;
  if (!Settings.WriteFile.empty() && !saved.Create(Settings.WriteFile, Settings.boForce, capture, live.SnapLength, err))
    return esNoInput;

  const auto reportDrops = [&](tRunTotals &Totals) {
    capture.ReadStatistics();
    Totals.Live = true;
    for (const tLiveInterface &i : capture.Interfaces()) {
      Totals.DroppedByKernel += i.DroppedByKernel;
      Totals.DroppedByInterface += i.DroppedByInterface;
    }
    // As tcpdump does, whatever the quiet mode: a capture that lost frames must say so.
    err << Totals.DroppedByKernel << " frames dropped by the kernel, " << Totals.DroppedByInterface
        << " by the interface" << '\n';
  };
  const auto saveFrame = [&](const tRawFrame &Frame) {
    if (saved.Open()) saved.Save(Frame);
  };

  if (RunsAsStream(Settings)) {
    tStreamOutputs outputs(Settings, out, err, {{1, name}});
    tStreamWriter &writer = outputs.Writer();
    if (!writer.Open(outputsOf, err)) return esNoInput;
    tRunTotals totals;
    const auto runStream = [&](auto &Stream, bool WriterOnThisThread) {
      outputs.Attach(Stream);
      const tStopOnSignals stopOnSignals;
      // While no frame comes, capture time moves on with the clock, so that a quiet link still
      // concludes its connections on time.
      std::int64_t lastClock = tLiveCapture::ClockNs();
      const auto afterRead = [&](std::int64_t Frames) {
        const std::int64_t clock = tLiveCapture::ClockNs();
        if (Frames == 0) Stream.AdvanceBy(clock - lastClock);
        lastClock = clock;
        if (saved.Open()) saved.Flush();
        if (WriterOnThisThread) writer.Flush();
      };
      Stream.AnalyseSource(name, LiveCaptureReader(capture, name, err, saveFrame, afterRead), Settings.boQuiet, err,
                           totals);
      Stream.Finish();
    };
    if (const std::int32_t threads = RunThreads(Settings); threads > 1) {
      // The lines are written by the workers as the shards conclude them: each reaches its file
      // at once.
      writer.FlushEachLine();
      tShardedStream stream(threads, RunAnalysisOptions(Settings), StreamTimes(Settings), outputs.Prepare(),
                            outputs.Hand());
      runStream(stream, false);
    } else {
      tStreamAnalysis stream(RunAnalysisOptions(Settings), StreamTimes(Settings), outputs.Concluded());
      runStream(stream, true);
    }
    if (saved.Open()) saved.Flush();
    reportDrops(totals);
    outputs.Finish(totals);
    return totals.IncompleteFiles == 0 ? esSuccess : esFailure;
  }

  const tOutputPlan plan = RunOutputPlan(Settings);
  const tAnalysisOptions options = RunAnalysisOptions(Settings);
  const std::int32_t threads = RunThreads(Settings);
  tShardedAnalysis analysis(threads, options);
  std::ostream *progress = ProgressWanted(err, Settings.boQuiet) ? &err : nullptr;
  tRunTotals totals;
  {
    const tStopOnSignals stopOnSignals;
    analysis.AnalyseSource(name, LiveCaptureReader(capture, name, err, saveFrame), Settings.boQuiet, err, totals);
  }
  if (saved.Open()) saved.Flush();
  reportDrops(totals);
  const int status = totals.IncompleteFiles == 0 ? esSuccess : esFailure;
  analysis.Finalize();
  tThreadsResult result(analysis, totals, outputsOf, threads, progress);
  return WriteRunOutputs(outputsOf, Settings, plan, options, result, status, out, err, progress);
}
