// The annotated capture: the frames read again, analysed again and written with their comments.
#include "app/output/segscope_annotate.h"

#include "app/segscope_version.h"
#include "analysis/class_conversationstore_tcpcheck.h"
#include "analysis/class_retransmissions.h"
#include "analysis/class_verdict.h"
#include "base/base_exceptions.h"
#include "base/platform_files.h"
#include "base/base_structures.h"
#include "base/class_rawframe.h"
#include "base/definition_tcp_conversationstate.h"
#include "base/definition_tcp_symptoms.h"
#include "loader/class_captureinput.h"
#include "loader/class_interfacelist.h"
#include "loader/class_loader_pcap.h"
#include "loader/class_traceloader.h"
#include "loader/pcapng_writer.h"
#include "pipeline/pipeline_progress.h"
#include "pipeline/pipeline_reading.h"
#include "segment/segment_decoding.h"
#include "storage/class_tcpconversation_manager.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <unordered_map>

namespace {


bool SameLocation(const tFileFrameLocation &a, const tFileFrameLocation &b) {
  return a.FileIndex == b.FileIndex && a.FileFrameIndex == b.FileFrameIndex;
}

// The verdict rules of a handshake that failed.
bool HandshakeFailed(std::string_view Rule) {
  return Rule == "refused" || Rule == "syn-unanswered" || Rule == "handshake-reset" || Rule == "handshake-incomplete";
}

// Reads the frames of the files, analyses their segments again and writes them with their
// comments.
class tAnnotator final : public tFrameConsumer {
public:
  tAnnotator(tPCAPNGWriter &Writer, const tAnalysisOptions &Options, std::int32_t FlowCount, const tGetFlow &GetFlow,
             const tRetransmissionCounts *Retransmissions)
      : priv_Writer(Writer), priv_Engine(Options), priv_FlowCount(FlowCount), priv_GetFlow(GetFlow),
        priv_RunRetransmissions(Retransmissions) {
    // The comments name each retransmission: a run that writes them follows retransmissions.
    if (!Options.Retransmissions) throw EAssertionFailed("The annotated capture needs the retransmissions followed.");
    priv_Engine.PrepareNextPass();
  }

  // Before each file: its loader keeps frame times in UTC, and its interfaces are declared anew.
  void StartFile(tTraceLoader &Loader) {
    Loader.setKeepUTCTime(true);
    priv_Loader = &Loader;
    priv_Declared = 0;
    priv_Interfaces.clear();
    priv_ByLinkType.clear();
  }
  void EndFile() { priv_Loader = nullptr; }

  bool Take(const tRawFrame &Frame) override {
    ++priv_Frame;
    priv_Comments.clear();
    priv_Segments.clear();
    DecodeSegments(Frame, priv_Segments);
    for (const tTCPSegment &segment : priv_Segments) {
      priv_Engine.AddSegment(segment);
      Annotate(segment);
    }
    std::uint8_t resolution = 6;
    const std::uint32_t id = InterfaceOf(Frame, resolution);
    priv_Writer.WritePacket(id, tPCAPNGWriter::FrameTimestampUnits(Frame.Timestamp(), resolution), Frame.Data(),
                            Frame.Data() != nullptr ? Frame.FrameSize() : 0, Frame.WireSize(), priv_Comments);
    return true;
  }
  bool Full() const override { return false; }
  bool Pending() const override { return false; }
  void Flush(const std::shared_ptr<const void> &) override {}

private:
  // What is kept per connection of the second analysis.
  struct tConnectionNotes {
    tTCPSymptomSet Seen;       // symptoms already named
    bool Started = false;      // its first frame was seen
    bool Ended = false;        // its last frame was seen
    bool Zero[2] = {false, false}; // the window of each direction is zero
    tFrameTimeStamp ZeroSince[2];
  };
  // Per connection with a retransmission: the spurious ones counted so far and the frame of the
  // last retransmission, per direction.
  struct tRetransmissionNotes {
    std::int64_t Spurious[2] = {0, 0};
    std::int64_t Frame[2] = {0, 0};
  };
  struct tVerdictNote {
    std::string Sentence;
    bool HandshakeFailed = false;
  };

  void Add(std::int32_t Connection, const std::string &Text) {
    std::string comment = kAnnotationPrefix;
    comment += "connection ";
    comment += std::to_string(Connection);
    comment += ": ";
    comment += Text;
    for (const std::string &c : priv_Comments)
      if (c == comment) return;
    priv_Comments.push_back(std::move(comment));
  }

  // The run's connection of number Index when it is the same connection as Flow.
  const tTCPFlow *RunFlow(std::int32_t Index, const tTCPFlow &Flow) const {
    if (Index < 1 || Index > priv_FlowCount) return nullptr;
    const tTCPFlow *run = priv_GetFlow(Index);
    return run != nullptr && run->SocketPair() == Flow.SocketPair() ? run : nullptr;
  }

  const tVerdictNote &Verdict(std::int32_t Index, const tTCPFlow *Run) {
    auto found = priv_Verdicts.find(Index);
    if (found != priv_Verdicts.end()) return found->second;
    tVerdictNote note;
    if (Run != nullptr) {
      const tConnectionRetransmissions counts =
          priv_RunRetransmissions != nullptr ? priv_RunRetransmissions->Counts(*Run) : tConnectionRetransmissions{};
      const tVerdict verdict = ConnectionVerdict(Run->BasicState(), counts);
      note.Sentence = verdict.Sentence;
      note.HandshakeFailed = HandshakeFailed(verdict.Rule);
    }
    return priv_Verdicts.emplace(Index, std::move(note)).first->second;
  }

  void Annotate(const tTCPSegment &Seg) {
    const tTCPFlow *flow = priv_Engine.LastFlow();
    if (flow == nullptr) return;
    const std::int32_t index = flow->GlobalFlowIndex();
    if (index < 1) return;
    if (static_cast<std::size_t>(index) > priv_Notes.size()) priv_Notes.resize(static_cast<std::size_t>(index));
    tConnectionNotes &notes = priv_Notes[static_cast<std::size_t>(index) - 1];
    const tTCPFlow *run = RunFlow(index, *flow);
    // Roles as the run finally named them.
    const tTCPFlow &roles = run != nullptr ? *run : *flow;
    const int dir = SentByPairSource(flow->SocketPair(), Seg) ? 0 : 1;
    const bool clientSends = (dir == 0) == tRetransmissions::PairSourceIsClient(roles);
    const char *sender = clientSends ? "the client" : "the server";
    const char *senders = clientSends ? "the client's" : "the server's";
    const tTCPSegmentValues &tcp = Seg.TCP;
    const bool reset = tcp.Flags.contains(tcpRST);

    if (!notes.Started) {
      notes.Started = true;
      const tVerdictNote &verdict = Verdict(index, run);
      Add(index, verdict.Sentence.empty() ? std::string("first frame") : "first frame; " + verdict.Sentence);
    }

    // Symptoms this segment set.
    const tTCPSymptomSet &now = flow->BasicState().Symptoms;
    const tTCPSymptomSet added = now - notes.Seen;
    if (!added.empty()) {
      for (std::size_t s = 0; s < kTCPSymptomCount; ++s)
        if (added.contains(static_cast<tTCPSymptom>(s)))
          Add(index, "symptom " + std::string(TCPSymptomName(static_cast<tTCPSymptom>(s))));
      notes.Seen |= added;
    }

    // Retransmissions, and earlier ones a D-SACK block of this segment shows to be spurious.
    const tRetransmissionKind kind = priv_Engine.LastRetransmissionKind();
    const tRetransmissions *tracker = priv_Engine.Retransmissions();
    if (kind == tRetransmissionKind::CaptureDuplicate) {
      Add(index, std::string("captured twice: the same packet as ") + sender + "'s previous segment");
    } else if (kind != tRetransmissionKind::None) {
      const char *what = kind == tRetransmissionKind::Fast       ? "fast retransmission"
                         : kind == tRetransmissionKind::Spurious ? "spurious retransmission"
                                                                 : "retransmission";
      Add(index, std::string(what) + " by " + sender);
      tRetransmissionNotes &r = priv_Retransmissions[index];
      r.Frame[dir] = priv_Frame;
      if (tracker != nullptr) r.Spurious[dir] = tracker->Direction(index, dir, {}).Spurious;
    }
    if (tcp.HasDSACK && tracker != nullptr) {
      const auto found = priv_Retransmissions.find(index);
      if (found != priv_Retransmissions.end()) {
        const int peer = 1 - dir;
        const std::int64_t spurious = tracker->Direction(index, peer, {}).Spurious;
        if (spurious > found->second.Spurious[peer]) {
          found->second.Spurious[peer] = spurious;
          Add(index, std::string("D-SACK: ") + (clientSends ? "the server's" : "the client's") +
                         " retransmission in frame " + std::to_string(found->second.Frame[peer]) + " was spurious");
        }
      }
    }

    // Zero windows, as the retransmission tracker times them: from the first segment of a side
    // with a zero window to its next segment with a window above zero (resets do not count).
    if (!reset) {
      const bool zero = tcp.WindowSize == 0;
      if (zero && !notes.Zero[dir]) {
        notes.Zero[dir] = true;
        notes.ZeroSince[dir] = Seg.FrameTimestamp;
        Add(index, std::string("zero window: ") + senders + " window is closed");
      } else if (!zero && notes.Zero[dir]) {
        notes.Zero[dir] = false;
        Add(index, std::string("zero window ends: ") + senders + " window opens again after " +
                       DurationText(NanoSecondsBetween(notes.ZeroSince[dir], Seg.FrameTimestamp)));
      }
    }

    if (reset) Add(index, std::string("reset by ") + sender);

    if ((tcp.Flags.contains(tcpSYN) || reset) && run != nullptr) {
      const tVerdictNote &verdict = Verdict(index, run);
      if (verdict.HandshakeFailed) Add(index, "handshake failed: " + verdict.Sentence);
    }

    // The connection's last frame: the symptoms its finalisation added.
    if (run != nullptr && !notes.Ended && SameLocation(Seg.FrameLocation, run->BasicState().LastFrameFileLocation)) {
      notes.Ended = true;
      const tTCPSymptomSet late = run->BasicState().Symptoms - notes.Seen - SwapClientServerSymptoms(notes.Seen);
      for (std::size_t s = 0; s < kTCPSymptomCount; ++s)
        if (late.contains(static_cast<tTCPSymptom>(s)))
          Add(index, "symptom " + std::string(TCPSymptomName(static_cast<tTCPSymptom>(s))) +
                         " (found when the connection was completed)");
    }
  }

  // The output interface of a frame (declared on first use of each of the file's interfaces) and
  // its time stamp resolution.
  std::uint32_t InterfaceOf(const tRawFrame &Frame, std::uint8_t &Resolution) {
    if (priv_Loader != nullptr) {
      const tCaptureInterfaceList &list = priv_Loader->CaptureInterfaces();
      // Every interface the file has declared so far, in its order.
      for (; priv_Declared < list.Count(); ++priv_Declared) {
        const tCaptureInterface &iface = list.Item(priv_Declared);
        const std::uint8_t resolution = ResolutionOf(iface);
        tPCAPNGWriterInterface out;
        out.LinkType = static_cast<std::uint16_t>(iface.LinkType());
        out.SnapLength = SnapLengthOf(iface);
        out.TimeStampResolution = resolution;
        if (priv_Loader->FileFormat() == cfPCAPng) {
          out.Name = iface.Name();
          out.Description = iface.Description();
        }
        priv_Interfaces[&iface] = {priv_Writer.AddInterface(out), resolution};
      }
      const tCaptureInterface *iface = list.getInterfaceByIndex(static_cast<std::int32_t>(Frame.InterfaceID()));
      if (iface != nullptr && iface->LinkType() == Frame.LinkType()) {
        const auto found = priv_Interfaces.find(iface);
        if (found != priv_Interfaces.end()) {
          Resolution = found->second.second;
          return found->second.first;
        }
      }
    }
    // A frame whose interface is unknown or of another link type: an interface of its link type.
    const auto found = priv_ByLinkType.find(Frame.LinkType());
    Resolution = 9;
    if (found != priv_ByLinkType.end()) return found->second;
    tPCAPNGWriterInterface out;
    out.LinkType = static_cast<std::uint16_t>(Frame.LinkType());
    out.TimeStampResolution = 9;
    const std::uint32_t id = priv_Writer.AddInterface(out);
    priv_ByLinkType.emplace(Frame.LinkType(), id);
    return id;
  }

  // The resolution the file gives its time stamps in: as declared (pcapng), by the file's variant
  // (pcap), microseconds (snoop), otherwise nanoseconds, which hold whatever the loader makes of
  // the file's own time unit.
  std::uint8_t ResolutionOf(const tCaptureInterface &Interface) const {
    switch (priv_Loader->FileFormat()) {
    case cfPCAPng:
      return Interface.TimeStampResolution();
    case cfPCAP:
      if (const auto *pcap = dynamic_cast<const tPCAPLoader *>(priv_Loader)) return pcap->NanoSecondTimeStamps() ? 9 : 6;
      return 9;
    case cfSnoop:
      return 6;
    default:
      return 9;
    }
  }

  std::uint32_t SnapLengthOf(const tCaptureInterface &Interface) const {
    if (priv_Loader->FileFormat() == cfPCAP)
      if (const auto *pcap = dynamic_cast<const tPCAPLoader *>(priv_Loader)) return pcap->SnapLength();
    if (priv_Loader->FileFormat() == cfPCAPng) return Interface.SnapLength();
    return 0;
  }

  tPCAPNGWriter &priv_Writer;
  tConversationTCPChecker priv_Engine;
  std::int32_t priv_FlowCount;
  const tGetFlow &priv_GetFlow;
  const tRetransmissionCounts *priv_RunRetransmissions;
  tTraceLoader *priv_Loader = nullptr;
  std::int32_t priv_Declared = 0; // interfaces of the file's list declared in the output
  std::unordered_map<const tCaptureInterface *, std::pair<std::uint32_t, std::uint8_t>> priv_Interfaces;
  std::map<std::uint32_t, std::uint32_t> priv_ByLinkType;
  std::int64_t priv_Frame = 0; // frames written
  std::vector<tTCPSegment> priv_Segments;
  std::vector<std::string> priv_Comments;
  std::vector<tConnectionNotes> priv_Notes; // [connection number - 1]
  std::unordered_map<std::int32_t, tRetransmissionNotes> priv_Retransmissions;
  std::unordered_map<std::int32_t, tVerdictNote> priv_Verdicts;
};

} // namespace

bool WriteAnnotatedCapture(const std::vector<std::string> &FileList, const tAnalysisOptions &Options, std::int32_t FlowCount,
                           const tGetFlow &GetFlow, const tRetransmissionCounts *Retransmissions,
                           const std::string &FileName, bool Replace, bool Quiet, std::ostream &err,
                           std::ostream *Progress) {
  tAtomicOutputFile output(FileName, Replace);
  if (!output.Created()) {
    err << "EInOutError: " << output.Error() << '\n';
    return false;
  }
  if (!Quiet) err << "Storing annotated frames to \"" << FileName << "\"" << '\n';
  std::ostream &file = output.Stream();
  tPCAPNGWriter writer(file, std::string("SegScope ") + SEGSCOPE_VERSION);
  tAnnotator annotator(writer, Options, FlowCount, GetFlow, Retransmissions);
  std::ostringstream repeated; // the analysis reported the errors of the reading already
  for (std::size_t i = 0; i < FileList.size() && file; ++i) {
    const std::string &name = FileList[i];
    if (!CaptureFileExists(name)) continue;
    tFileReading reading;
    std::unique_ptr<tProgressLine> line;
    if (Progress != nullptr) {
      reading.OnBatch = [&](std::int64_t BytesRead, std::int64_t FileSize, std::int64_t Frames) {
        if (!line && FileSize >= kProgressMinFileSize) line = std::make_unique<tProgressLine>(*Progress, name, FileSize);
        if (line) line->update(BytesRead, Frames);
      };
    }
    reading.OnLoader = [&](tTraceLoader &Loader) { annotator.StartFile(Loader); };
    ReadFileFrames(name, static_cast<std::int32_t>(i + 1), repeated, reading, annotator);
    annotator.EndFile();
    if (line) line->finish();
  }
  if (!output.Commit()) {
    err << "EInOutError: " << output.Error() << '\n';
    return false;
  }
  return true;
}
