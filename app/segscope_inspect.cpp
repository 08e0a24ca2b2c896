// --inspect: each capture file described from its loader, before any analysis.
#include "app/segscope_inspect.h"

#include "base/base_exceptions.h"
#include "base/base_structures.h"
#include "base/class_rawframe.h"
#include "loader/class_loader_cap.h"
#include "loader/class_loader_enc.h"
#include "loader/class_loader_pcap.h"
#include "loader/class_loader_pcapng.h"
#include "loader/class_loader_snoop.h"
#include "loader/class_captureinput.h"
#include "loader/platform_filemapping.h"
#include "loader/tracefile_utils.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

namespace {

// Loader messages printed per file; the rest are counted.
constexpr std::size_t kMessagesShown = 20;

// The line of an error that ended a reading. The loaders' messages mostly begin with "Error: "
// already; the line says it once.
std::string ErrorLine(const char *Indent, std::string_view Message) {
  constexpr std::string_view kPrefix = "Error: ";
  // Only one leading "Error: " is removed before the prefix is added again, so both "Error: bad
  // block" and "bad block" come out as Indent + "Error: bad block" plus a newline.
  if (Message.substr(0, kPrefix.size()) == kPrefix) Message.remove_prefix(kPrefix.size());
  return std::string(Indent) + std::string(kPrefix) + std::string(Message) + '\n';
}

// Any severity value not listed here, including out-of-range ones, prints as "none".
const char *SeverityText(tMsgSeverity s) {
  switch (s) {
  case msDebug: return "debug";
  case msVerbose: return "verbose";
  case msInfo: return "info";
  case msWarning: return "warning";
  case msMajor: return "major";
  case msCritical: return "critical";
  default: return "none";
  }
}

// "%.6g" keeps six significant digits, so 0.8382 prints as "0.8382" and 1234567 as "1.23457e+06";
// 32 bytes hold any such result.
std::string Decimal(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

// The number always comes first; the name is added in parentheses only when LinkTypeName returns a
// non-empty string, so an unnamed type prints as the bare number.
std::string LinkTypeText(std::uint32_t LinkType) {
  const std::string name = LinkTypeName(LinkType);
  return std::to_string(LinkType) + (name.empty() ? "" : " (" + name + ")");
}

// The format line, and the variant when the header could be read.
void PrintFormat(const tTraceLoader &Loader, std::ostream &out) {
  // Without a header only the format chosen at open time is known; the default branch covers ENC
  // and any other format value.
  if (!Loader.HeaderRead()) {
    switch (Loader.FileFormat()) {
    case cfPCAP: out << "  Format: pcap\n"; break;
    case cfPCAPng: out << "  Format: pcapng\n"; break;
    case cfCAP: out << "  Format: Sniffer CAP\n"; break;
    case cfSnoop: out << "  Format: snoop\n"; break;
    default: out << "  Format: ENC (DOS Sniffer)\n"; break;
    }
    return;
  }
  // The concrete loader class picks the variant line; pcapng prints none here, since for plain
  // files PrintBlockChain lists each section's version and byte order.
  if (const auto *pcap = dynamic_cast<const tPCAPLoader *>(&Loader)) {
    out << "  Format: pcap\n  Variant: version " << pcap->MajorVersion() << '.' << pcap->MinorVersion() << ", "
        << (pcap->ByteSwappedFile() ? "big-endian" : "little-endian") << ", "
        << (pcap->NanoSecondTimeStamps() ? "nanosecond" : "microsecond") << " time stamps"
        << (pcap->ModifiedFileFormat() ? ", modified record headers" : "") << (pcap->AIXFile() ? ", AIX" : "")
        << ", snapshot length " << pcap->SnapLength() << '\n';
  } else if (dynamic_cast<const tPCAPNGLoader *>(&Loader) != nullptr) {
    out << "  Format: pcapng\n";
  } else if (const auto *cap = dynamic_cast<const tCAPLoader *>(&Loader)) {
    // The int() casts print the versions as numbers even if they are byte-sized; zero ticks per
    // second reads "no time unit", and a first record away from the end of the file header is
    // reported as a ring buffer.
    out << "  Format: Sniffer CAP\n  Variant: version " << int(cap->MajorVersion()) << '.' << int(cap->MinorVersion())
        << ", capture module " << cap->CaptureModule() << ", "
        << (cap->TicksPerSecond() ? std::to_string(cap->TicksPerSecond()) + " ticks per second"
                                  : std::string("no time unit"))
        << (cap->FirstRecordOffset() != tCAPLoader::kFileHeaderSize
                ? ", ring buffer from offset " + std::to_string(cap->FirstRecordOffset())
                : std::string())
        << ", " << cap->TotalFramesInFile() << " frames announced\n";
  } else if (const auto *snoop = dynamic_cast<const tSnoopLoader *>(&Loader)) {
    out << "  Format: snoop\n  Variant: version " << snoop->Version() << ", data link type " << snoop->DataLinkType()
        << '\n';
  } else if (const auto *enc = dynamic_cast<const tENCLoader *>(&Loader)) {
    out << "  Format: ENC (DOS Sniffer)\n  Variant: " << Decimal(enc->TimeUnit()) << " microseconds per tick\n";
  }
}

void PrintInterfaces(const tTraceLoader &Loader, std::ostream &out) {
  const tCaptureInterfaceList &list = Loader.CaptureInterfaces();
  out << "  Interfaces: " << list.Count() << '\n';
  // Interfaces are addressed by position 0 to Count()-1; the printed ID is the interface's own
  // InterfaceID.
  for (std::int32_t i = 0; i < list.Count(); ++i) {
    const tCaptureInterface &iface = list.Item(i);
    out << "    " << iface.InterfaceID() << ": link type " << LinkTypeText(iface.LinkType());
    if (!iface.Name().empty()) out << ", name \"" << iface.Name() << '"';
    if (!iface.Description().empty()) out << ", description \"" << iface.Description() << '"';
    out << '\n';
  }
}

// A second loader reads the file again by name, so callers use this only for uncompressed files
// that are not standard input. Section lines are written first, then "  Block chain:" and its
// entries; InspectFile splits the output at that heading.
void PrintBlockChain(const std::string &Name, std::int32_t FileIndex, std::int64_t &Sections, std::ostream &out) {
  tPCAPNGLoader loader(Name, FileIndex);
  // When the file cannot be opened, nothing is written and Sections keeps the caller's value.
  if (!loader.openFile()) return;
  tPCAPNGStatistic statistic;
  std::string error;
  try {
    // An exception does not stop the printout: whatever chain was built before it is still listed,
    // and its text is printed last.
    statistic = loader.readFileStatistics(true);
  } catch (const Exception &e) {
    error = e.what();
  }
  // A chain that could not be built leaves the count the batches made.
  if (statistic.BlockChain) Sections = statistic.SectionCount;
  for (const tBlockChainEntry *e = statistic.BlockChain.get(); e; e = e->NextBlockType.get()) {
    // The first pass lists only section header blocks; a byte-order magic equal to kByteOrderMagic
    // is shown as little-endian, any other value as big-endian.
    if (e->BlockTypeID != static_cast<std::int32_t>(tPCAPNGLoader::kSectionHeaderBlock)) continue;
    out << "    offsets " << e->SectionStartOffset << '-' << e->SectionEndOffset << ", version " << e->SHBMajorVersion
        << '.' << e->SHBMinorVersion << ", "
        << (e->SHBByteOrderMagic == tPCAPNGLoader::kByteOrderMagic ? "little-endian" : "big-endian");
    if (!e->SHBUserAppl.empty()) out << ", application " << e->SHBUserAppl;
    out << '\n';
  }
  out << "  Block chain:\n";
  for (const tBlockChainEntry *e = statistic.BlockChain.get(); e; e = e->NextBlockType.get())
    out << "    " << e->BlockTypeName << " (type " << static_cast<std::uint32_t>(e->BlockTypeID) << "): offsets "
        << e->FirstBlockStartOffset << '-' << e->LastBlockEndOffset << ", length " << e->BlockLength << ", count "
        << e->Count << '\n';
  // An exception's text takes precedence over the statistic's own error text, and at most one of
  // the two is printed.
  if (!error.empty()) out << ErrorLine("    ", error);
  else if (statistic.ErrorCode != 0) out << "    " << statistic.ErrorText << '\n';
}

} // namespace

std::string FrameTimeText(double DateTime, std::int32_t NanoSeconds) {
  const tDateTimeParts p = DecodeDateTime(DateTime);
  char buf[48];
  // The nine-digit fraction is milliseconds times one million plus NanoSeconds, e.g. MilliSecond
  // 123 and NanoSeconds 456789 give ".123456789".
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%09d", p.Year, p.Month, p.Day, p.Hour, p.Minute,
                p.Second, p.MilliSecond * 1'000'000 + NanoSeconds);
  return buf;
}

bool InspectFile(const std::string &Name, std::int32_t FileIndex, std::ostream &out) {
  out << "File \"" << Name << "\"\n";
  // Standard input and gzip or zstd files are read through a temporary file.
  tCaptureInput input = OpenCaptureInput(Name);
  // The compression line comes before any error, so a failed decompression is still labelled with
  // its method.
  if (input.Compression != czNone) out << "  Compression: " << CompressionName(input.Compression) << '\n';
  if (!input.Error.empty()) out << ErrorLine("  ", input.Error);
  const bool inputComplete = input.Error.empty();
  // Only such files may be reopened by name for the pcapng block chain.
  const bool plainFile = input.Compression == czNone && Name != kStandardInputName;
  std::shared_ptr<tFileMapping> file = std::move(input.File);
  // With an input error the error has already been printed and the file counts as unreadable;
  // otherwise the open failure is printed, and the result is true only when no system error number
  // was given.
  if (!file) {
    if (!inputComplete) return false;
    out << "  Error: cannot open the file for reading"
        << (input.OpenError != 0 ? std::string(": ") + std::strerror(input.OpenError) : std::string()) << '\n';
    return input.OpenError == 0;
  }
  std::uint8_t head[kCaptureFileHeadSize] = {};
  // readHead returns the number of bytes read, so a file shorter than the head buffer is detected
  // from that shorter view.
  const tCaptureFileType type = DetectCaptureFileType(tByteView(head, file->readHead(head, sizeof head)));
  std::unique_ptr<tTraceLoader> loader = type == cfUnknown ? nullptr : CreateLoaderForFile(Name, FileIndex, type);
  if (!loader) {
    out << "  Format: not a capture file of a known format\n";
    return false;
  }
  // A failed open is shown as an empty file and counts as complete only when the loader logged no
  // messages.
  if (!loader->openFile(std::move(file))) {
    out << "  Format: not a capture file of a known format (empty file)\n";
    return loader->MessageCount() == 0;
  }

  bool complete = inputComplete;
  std::string error;
  std::int64_t frames = 0;
  bool haveTimes = false;
  tFrameTimeStamp first, last;
  try {
    loader->readTraceFileheader();
    // Frames are read batch by batch until a batch yields none or fails. An error from
    // readBatchFromDisk is kept rather than thrown, so the frames that batch made available are
    // still counted and timed before the loop stops.
    for (;;) {
      try {
        loader->readBatchFromDisk();
      } catch (const Exception &e) {
        error = e.what();
      }
      const std::int64_t n = loader->FramesAvailable();
      // Frame numbers within a batch run from 1 to FramesAvailable().
      for (std::int64_t i = 1; i <= n; ++i) {
        const std::unique_ptr<tRawFrame> frame = loader->getRawFrame(i);
        if (!haveTimes) first = frame->Timestamp();
        last = frame->Timestamp();
        haveTimes = true;
      }
      frames += n;
      if (n == 0 || !error.empty()) break;
    }
  } catch (const Exception &e) {
    // This catches failures of the header read and of getRawFrame; frames counted so far stay
    // counted.
    error = e.what();
  }
  if (!error.empty() || loader->ReadFailed()) complete = false;

  PrintFormat(*loader, out);
  std::int64_t sections = loader->HeaderRead() ? 1 : 0;
  // pcapng overrides the 0-or-1 default with its own section count; the block chain may then
  // replace it again.
  if (const auto *ng = dynamic_cast<const tPCAPNGLoader *>(loader.get())) sections = ng->SectionCount();
  std::ostringstream chain;
  if (loader->FileFormat() == cfPCAPng && plainFile) PrintBlockChain(Name, FileIndex, sections, chain);
  // Section lines go right after the count. When the chain heading is missing, find gives npos and
  // substr prints the whole buffer, which is empty when PrintBlockChain returned early.
  out << "  Sections: " << sections << '\n' << chain.str().substr(0, chain.str().find("  Block chain:\n"));
  PrintInterfaces(*loader, out);
  out << "  Frames: " << frames << '\n';
  if (haveTimes) {
    out << "  First frame time: " << FrameTimeText(first.datetime, first.nanoseconds) << '\n';
    out << "  Last frame time: " << FrameTimeText(last.datetime, last.nanoseconds) << '\n';
  }
  const std::string blocks = chain.str();
  // The block chain itself comes after the frame times, apart from the section lines printed
  // above.
  if (const std::size_t at = blocks.find("  Block chain:\n"); at != std::string::npos) out << blocks.substr(at);
  const auto &messages = loader->MessageList();
  if (!messages.empty()) {
    // The total includes messages the loader did not store, while at most kMessagesShown stored
    // ones are listed.
    out << "  Loader messages: " << loader->MessageCount() + loader->MessagesNotStored() << '\n';
    for (std::size_t i = 0; i < messages.size() && i < kMessagesShown; ++i)
      out << "    " << SeverityText(messages[i].Severity) << ": " << messages[i].MessageText << '\n';
    if (messages.size() > kMessagesShown) out << "    ...\n";
  }
  if (!error.empty()) out << ErrorLine("  ", error);
  // An exception from closing is ignored, so the result reflects only the reading.
  try {
    loader->closeFile();
  } catch (const Exception &) {
  }
  return complete;
}

int RunInspect(const std::vector<std::string> &FileList, const tRunSettings &, std::ostream &out, std::ostream &) {
  bool complete = true;
  // File indexes start at 1, and every file is inspected even after one fails.
  for (std::size_t i = 0; i < FileList.size(); ++i)
    if (!InspectFile(FileList[i], static_cast<std::int32_t>(i + 1), out)) complete = false;
  return complete ? esSuccess : esFailure;
}
