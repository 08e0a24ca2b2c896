// Command line of the program: the table of its switches and the parser and usage text made
// from it, the expansion of the file arguments, and the top-level handler around the run.
#include "app/segscope_commandline.h"

#include "app/class_dirparser.h"
#include "app/segscope_version.h"
#include "base/base_exceptions.h"
#include "base/platform_files.h"
#include "loader/class_captureinput.h"
#include "loader/class_livecapture.h"

#include <algorithm>
#include <cstdlib>
#include <cstddef>
#include <iterator>
#include <limits>
#include <string_view>
#include <new>
#include <optional>
#include <filesystem>
#include <ostream>

const char *const cVersionLine = "SegScope Version " SEGSCOPE_VERSION;

namespace {

using enum tSwitchUsage;

// Every switch of the program, in the order of the usage text.
constexpr tSwitch cSwitches[] = {
    {.Id = tSwitchId::CSV, .Letter = 'c', .Long = "csv", .Usage = ByLetter, .Help = "write results to CSV file"},
    {.Id = tSwitchId::Force, .Letter = 'f', .Long = "force", .Usage = ByLetter, .Help = "force overwrite"},
    {.Id = tSwitchId::Quiet, .Letter = 'q', .Long = "quiet", .Usage = ByLetter, .Help = "quiet mode"},
    {.Id = tSwitchId::OmitHeader, .Letter = 'o', .Long = "omit-header", .Usage = ByLetter,
     .Help = "omit CSV header line"},
    {.Id = tSwitchId::Recursive, .Letter = 'r', .Long = "recursive", .Usage = ByLetter, .Help = "recursive"},
    {.Id = tSwitchId::Verbose, .Letter = 'v', .Long = "verbose", .Usage = ByLetter, .Help = "verbose mode"},
    {.Id = tSwitchId::Help, .Letter = 'h', .Long = "help", .Help = "print this text and stop"},
    {.Id = tSwitchId::Version, .Long = "version", .Help = "print the version line and stop"},
    {.Id = tSwitchId::Inspect, .Long = "inspect",
     .Help = "print format, sections, interfaces, frames and times of each file, then stop"},
    {.Id = tSwitchId::JSON, .Long = "json",
     .Help = "one JSON object per connection (JSON Lines) instead of the report"},
    {.Id = tSwitchId::Summary, .Long = "summary",
     .Help = "a summary of the run for the terminal instead of the report"},
    {.Id = tSwitchId::Table, .Long = "table",
     .Help = "an aligned view for the terminal instead of the report: number, client\n"
             "-> server, handshake, teardown, packets, bytes, retransmissions, RTT,\n"
             "score and verdict, each line cut to the terminal's width"},
    {.Id = tSwitchId::HTML, .Long = "html", .Value = tSwitchValue::File, .ValueName = "FILE",
     .boEmptyNextIsNoValue = true, .Help = "also write a report page with graphs to FILE"},
    {.Id = tSwitchId::Graph, .Long = "graph", .Value = tSwitchValue::Text, .ValueName = "N[,N...]",
     .Counted = "connection numbers",
     .Help = "(with --html) draw the graphs of these connections instead of those of the\n"
             "worst"},
    {.Id = tSwitchId::Annotate, .Long = "annotate", .Value = tSwitchValue::File, .ValueName = "FILE",
     .Help = "also write the analysed frames, with the findings as frame comments,\n"
             "to the pcapng file FILE"},
    {.Id = tSwitchId::Threads, .Long = "threads", .Value = tSwitchValue::Count, .ValueName = "N",
     .Counted = "threads", .Most = kMaxThreads, .Digits = 4,
     .Help = "read, decode and analyse on N threads (default: one per processor); each\n"
             "of the analysis shards (N, at most 64) holds only its own connections, so\n"
             "memory does not grow with N; the output is the same for every N"},
    {.Id = tSwitchId::Partitions, .Long = "partitions", .Value = tSwitchValue::Count, .ValueName = "P",
     .Counted = "partitions", .Most = kMaxPartitions, .Digits = 9,
     .Help = "split the connections into P partitions, analysed one\n"
             "after the other with their segments in files in DIR: the memory of a run\n"
             "is about 1/P; the output is the same"},
    {.Id = tSwitchId::WorkDir, .Long = "work-dir", .Value = tSwitchValue::Folder, .ValueName = "DIR",
     .Usage = WithPrevious},
    {.Id = tSwitchId::SplitTasks, .Long = "split-tasks",
     .Help = "(with --partitions and --work-dir) one\n"
             "stage of that run, for a cluster engine: print the number of split tasks;\n"
             "split file I into the partitions; analyse partition K; write the output"},
    {.Id = tSwitchId::Split, .Long = "split", .Value = tSwitchValue::Ordinal, .ValueName = "I",
     .Counted = "split task", .Most = std::numeric_limits<std::int32_t>::max(), .Digits = 9,
     .Usage = OrPrevious},
    {.Id = tSwitchId::Analyse, .Long = "analyse", .Value = tSwitchValue::Ordinal, .ValueName = "K",
     .Counted = "partition", .Most = kMaxPartitions, .Digits = 9, .Usage = OrPrevious},
    {.Id = tSwitchId::Merge, .Long = "merge", .Usage = OrPrevious},
    {.Id = tSwitchId::ExtendedSymptoms, .Long = "extended-symptoms",
     .Help = "also set the symptoms of the sequence streams (duplicate ACKs, out-of-order and missed "
             "segments, keep-alives, gaps) and of the IP layer, and add the retransmission columns"},
    {.Id = tSwitchId::IgnoreMACPair, .Long = "ignore-mac-pair",
     .Help = "do not tell connections apart by their MAC addresses (for directions\n"
             "routed through different routers: router pairs, HSRP/VRRP, asymmetric routes)"},
    {.Id = tSwitchId::Filter, .Long = "filter", .Value = tSwitchValue::Text, .ValueName = "EXPR",
     .Counted = "a capture filter expression",
     .Help = "analyse only the frames the capture filter EXPR accepts (libpcap's filter\n"
             "language, as tcpdump takes it: 'host 10.1.2.3 and port 443'); the frames\n"
             "left out are counted"},
    {.Id = tSwitchId::Interface, .Letter = 'i', .Long = "interface", .Value = tSwitchValue::Text, .ValueName = "IFACE",
     .Counted = "the name of a network interface",
     .Help = "capture from the network interface IFACE instead of reading files\n"
             "(again for more, \"any\" for all) until SIGINT or SIGTERM, --count or\n"
             "--duration, and then report every connection and the frames dropped"},
    {.Id = tSwitchId::ListInterfaces, .Letter = 'D', .Long = "list-interfaces",
     .Help = "list the interfaces that can be captured on and stop"},
    {.Id = tSwitchId::SnapLength, .Long = "snap-length", .Value = tSwitchValue::Count, .ValueName = "N",
     .Counted = "bytes", .Most = 262144, .Digits = 6,
     .Help = "capture at most N bytes of each packet (default 262144)"},
    {.Id = tSwitchId::BufferSize, .Long = "buffer-size", .Value = tSwitchValue::Count, .ValueName = "KIB",
     .Counted = "KiB", .Most = 4194304, .Digits = 7, .Help = "the kernel's capture buffer, in KiB (default 32768)"},
    {.Id = tSwitchId::Count, .Long = "count", .Value = tSwitchValue::Count, .ValueName = "N", .Counted = "frames",
     .Most = std::numeric_limits<std::int32_t>::max(), .Digits = 9, .Help = "stop the capture after N frames"},
    {.Id = tSwitchId::Duration, .Long = "duration", .Value = tSwitchValue::Count, .ValueName = "S",
     .Counted = "seconds", .Most = 31'622'400, .Digits = 8, .Help = "stop the capture after S seconds"},
    {.Id = tSwitchId::Write, .Long = "write", .Value = tSwitchValue::File, .ValueName = "FILE",
     .Help = "also save the captured frames to the pcapng file FILE, numbered as\n"
             "the report numbers them (needed for --html and --annotate)"},
    {.Id = tSwitchId::Stream, .Long = "stream",
     .Help = "write each connection as soon as it has ended and forget it (the default\n"
             "for interfaces): memory is bounded by the connections open at once"},
    {.Id = tSwitchId::CloseDelay, .Long = "close-delay", .Value = tSwitchValue::Count, .ValueName = "S",
     .Counted = "seconds", .Most = 31'622'400, .Digits = 8,
     .Help = "a stream's connection has ended when quiet for S seconds of capture\n"
             "time after both FINs or a reset (default 5)"},
    {.Id = tSwitchId::IdleTimeout, .Long = "idle-timeout", .Value = tSwitchValue::Count, .ValueName = "S",
     .Counted = "seconds", .Most = 31'622'400, .Digits = 8,
     .Help = "a stream's connection has also ended when quiet for S seconds while\n"
             "open (default 300)"},
    {.Id = tSwitchId::SummaryEvery, .Long = "summary-every", .Value = tSwitchValue::Count, .ValueName = "S",
     .Counted = "seconds", .Most = 31'622'400, .Digits = 8,
     .Help = "in a stream, also print the summary of the connections that have ended\n"
             "to standard error every S seconds of capture time"},
};

// What the parser and the usage text rely on: a switch with a value names it, a number has 1 to 9
// digits to read (so that it fits a long), a switch listed by its letter has one, and the heading of an entry begins with a
// switch that has the entry's text.
constexpr bool TableIsConsistent() {
  for (std::size_t i = 0; i < std::size(cSwitches); ++i) {
    const tSwitch &s = cSwitches[i];
    const bool number = s.Value == tSwitchValue::Count || s.Value == tSwitchValue::Ordinal;
    const bool joined = s.Usage == WithPrevious || s.Usage == OrPrevious;
    if ((s.Value == tSwitchValue::None) != (*s.ValueName == '\0') || (number && (s.Digits == 0 || s.Digits > 9)) ||
        (s.Usage == ByLetter && s.Letter == '\0') || joined == (*s.Help != '\0') || (joined && i == 0))
      return false;
  }
  return true;
}
static_assert(TableIsConsistent());

// The usage text's lines before the switches.
const char *const cUsageHead[] = {
    "",
    "Usage: segscope [options] <capturefile|filemask|->",
    "",
    "A file name of - reads a capture from standard input. Captures compressed with",
    "gzip or zstd are decompressed first.",
    "",
    "Options:",
};

// The column where the usage text's descriptions begin.
constexpr std::size_t kHelpColumn = 12;

char UpCase(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return UpCase(x) == UpCase(y); });
}

// Whether Arg is "--Name" (any letter case).
bool IsLongForm(const std::string &Arg, const char *Name) {
  return Arg.size() > 2 && Arg.compare(0, 2, "--") == 0 && SameText(std::string_view(Arg).substr(2), Name);
}

// The switch Arg names, or null. A letter form is "/x" or "-x", a long form "--name", and a
// switch that takes a value also "--name=VALUE": Inline is then set and Value holds what follows
// the "=".
const tSwitch *FindSwitch(const std::string &Arg, std::string &Value, bool &Inline) {
  Inline = false;
  if (!IsSwitchArgument(Arg))
    return nullptr;
  if (Arg.size() == 2) {
    for (const tSwitch &s : cSwitches)
      if (s.Letter != '\0' && UpCase(Arg[1]) == UpCase(s.Letter))
        return &s;
    return nullptr;
  }
  if (Arg.compare(0, 2, "--") != 0)
    return nullptr;
  const std::size_t equals = Arg.find('=', 2);
  const std::string_view name = std::string_view(Arg).substr(0, equals).substr(2);
  for (const tSwitch &s : cSwitches) {
    if (!SameText(name, s.Long))
      continue;
    if (equals == std::string::npos)
      return &s;
    if (s.Value == tSwitchValue::None)
      return nullptr; // "--csv=1" names no switch
    Inline = true;
    Value = Arg.substr(equals + 1);
    return &s;
  }
  return nullptr;
}

// A whole number from 1 to Most, in at most Digits decimal digits.
bool ParseNumber(const std::string &Text, std::size_t Digits, std::int32_t Most, std::int32_t &Number) {
  if (Text.empty() || Text.size() > Digits ||
      !std::all_of(Text.begin(), Text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const long n = std::stol(Text);
  if (n < 1 || n > Most)
    return false;
  Number = static_cast<std::int32_t>(n);
  return true;
}

// The error for a missing or invalid value of switch S, given under Name (the switch's long
// form, or an environment variable that stands for the switch).
std::string ValueError(const tSwitch &S, const std::string &Name) {
  switch (S.Value) {
  case tSwitchValue::File:
    return Name + " needs the name of the file to write";
  case tSwitchValue::Folder:
    return Name + " needs the name of a folder";
  case tSwitchValue::Count:
    return Name + " needs a number of " + S.Counted + " from 1 to " + std::to_string(S.Most);
  case tSwitchValue::Ordinal:
    return Name + " needs the number of a " + S.Counted + " from 1";
  case tSwitchValue::Text:
    return Name + " needs " + S.Counted;
  case tSwitchValue::None:
    break;
  }
  return Name + " takes no value";
}

// The command line error for switch S with a missing or invalid value.
std::string ValueError(const tSwitch &S) { return ValueError(S, std::string("--") + S.Long); }

// Checks Value against what switch S takes; Number gets the value of a number.
bool ValidValue(const tSwitch &S, const std::string &Value, std::int32_t &Number) {
  switch (S.Value) {
  case tSwitchValue::None:
    return true;
  case tSwitchValue::File:
  case tSwitchValue::Folder:
  case tSwitchValue::Text:
    return !Value.empty();
  case tSwitchValue::Count:
  case tSwitchValue::Ordinal:
    return ParseNumber(Value, S.Digits, S.Most, Number);
  }
  return false;
}

// Sets what switch S asks for, with Value ("" for a switch that takes none). An invalid value is
// a command line error, and a number setting then keeps what it had. Stages counts the stage
// commands.
// The numbers of "N[,N...]", each from 1 to the largest connection number, added to Numbers in
// the order given without repeats; false for anything else (an empty item, a sign, a number too
// large).
bool ConnectionNumbers(std::string_view Text, std::vector<std::int32_t> &Numbers) {
  if (Text.empty()) return false;
  for (std::size_t at = 0; at <= Text.size();) {
    const std::size_t end = std::min(Text.find(',', at), Text.size());
    const std::string_view item = Text.substr(at, end - at);
    if (item.empty() || item.size() > 9) return false;
    std::int32_t value = 0;
    for (const char c : item) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value == 0) return false;
    if (std::find(Numbers.begin(), Numbers.end(), value) == Numbers.end()) Numbers.push_back(value);
    at = end + 1;
  }
  return true;
}

void ApplySwitch(const tSwitch &S, const std::string &Value, tCommandLine &Cl, int &Stages) {
  std::int32_t number = 0;
  const bool valid = ValidValue(S, Value, number);
  if (!valid)
    Cl.Error = ValueError(S);
  tRunSettings &st = Cl.Settings;
  switch (S.Id) {
  case tSwitchId::CSV: st.boCSV = true; break;
  case tSwitchId::Force: st.boForce = true; break;
  case tSwitchId::Quiet: st.boQuiet = true; break;
  case tSwitchId::OmitHeader: st.boOmitHeader = true; break;
  case tSwitchId::Recursive: Cl.boRecursive = true; break;
  case tSwitchId::Verbose: st.boVerbose = true; break;
  case tSwitchId::Help: Cl.boHelp = true; break;
  case tSwitchId::Version: Cl.boVersion = true; break;
  case tSwitchId::Inspect: Cl.boInspect = true; break;
  case tSwitchId::JSON: st.boJSON = true; break;
  case tSwitchId::Summary: st.boSummary = true; break;
  case tSwitchId::Table: st.boTable = true; break;
  case tSwitchId::Graph:
    if (!ConnectionNumbers(Value, st.GraphConnections))
      Cl.Error = "--graph needs connection numbers from 1, separated by commas: \"" + Value + "\"";
    break;
  case tSwitchId::HTML: st.HTMLFile = Value; break;
  case tSwitchId::Annotate: st.AnnotateFile = Value; break;
  case tSwitchId::Threads: if (valid) st.Threads = number; break;
  case tSwitchId::Partitions: if (valid) st.Partitions = number; break;
  case tSwitchId::WorkDir: st.WorkDir = Value; break;
  case tSwitchId::SplitTasks: ++Stages; st.Stage = tRunSettings::stSplitTasks; break;
  case tSwitchId::Split:
  case tSwitchId::Analyse:
    ++Stages;
    st.Stage = S.Id == tSwitchId::Split ? tRunSettings::stSplit : tRunSettings::stAnalyse;
    if (valid) st.StageTask = number;
    break;
  case tSwitchId::Merge: ++Stages; st.Stage = tRunSettings::stMerge; break;
  case tSwitchId::ExtendedSymptoms: st.boExtendedSymptoms = true; break;
  case tSwitchId::IgnoreMACPair: st.boIgnoreMACPair = true; break;
  case tSwitchId::Filter: st.Filter = Value; break;
  case tSwitchId::Interface: if (valid) st.Interfaces.push_back(Value); break;
  case tSwitchId::ListInterfaces: Cl.boListInterfaces = true; break;
  case tSwitchId::SnapLength: if (valid) st.SnapLength = number; break;
  case tSwitchId::BufferSize: if (valid) st.BufferKiB = number; break;
  case tSwitchId::Count: if (valid) st.Count = number; break;
  case tSwitchId::Duration: if (valid) st.DurationSeconds = number; break;
  case tSwitchId::Write: st.WriteFile = Value; break;
  case tSwitchId::Stream: st.boStream = true; break;
  case tSwitchId::CloseDelay: if (valid) st.CloseDelaySeconds = number; break;
  case tSwitchId::IdleTimeout: if (valid) st.IdleTimeoutSeconds = number; break;
  case tSwitchId::SummaryEvery: if (valid) st.SummaryEverySeconds = number; break;
  }
}

// The errors of switches that do not go together, once every switch is read. An error of a
// single switch comes first.
void CheckCombinations(tCommandLine &Cl, int Stages) {
  const tRunSettings &st = Cl.Settings;
  if (st.boJSON && st.boSummary)
    Cl.Error = "--json and --summary cannot be combined";
  else if (st.boTable && (st.boJSON || st.boSummary || st.boCSV))
    Cl.Error = "--table is a view of the report: it cannot be combined with --json, --summary or /c";
  else if (!st.GraphConnections.empty() && st.HTMLFile.empty())
    Cl.Error = "--graph chooses the connections the page draws: give --html FILE as well";
  if (!Cl.Error.empty())
    return;
  if (Stages > 1)
    Cl.Error = "only one of --split-tasks, --split, --analyse and --merge can be given";
  else if (st.Stage != tRunSettings::stAll && st.Stage != tRunSettings::stSplitTasks &&
           (st.Partitions == 0 || st.WorkDir.empty()))
    Cl.Error = "--split, --analyse and --merge need --partitions and --work-dir";
  else if (st.Stage == tRunSettings::stAll && (st.Partitions > 0) != !st.WorkDir.empty())
    Cl.Error = "--partitions and --work-dir go together";
  else if (st.Stage == tRunSettings::stAnalyse && st.StageTask > st.Partitions)
    Cl.Error = "--analyse needs the number of a partition from 1 to " + std::to_string(st.Partitions);
  else if (!st.Interfaces.empty() && !Cl.FileArguments.empty())
    Cl.Error = "--interface reads no capture files: give either interfaces or files";
  else if (!st.Interfaces.empty() && (st.Partitions > 0 || st.Stage != tRunSettings::stAll))
    Cl.Error = "--interface cannot be used in a run in partitions";
  else if ((st.boTable || !st.GraphConnections.empty()) && (st.Partitions > 0 || st.Stage != tRunSettings::stAll))
    Cl.Error = "--table and --graph cannot be used in a run in partitions";
  else if (st.Interfaces.empty() && (st.SnapLength > 0 || st.BufferKiB > 0 || st.Count > 0 || st.DurationSeconds > 0 ||
                                     !st.WriteFile.empty()))
    Cl.Error = "--snap-length, --buffer-size, --count, --duration and --write need --interface";
  else if (!st.Interfaces.empty() && (!st.HTMLFile.empty() || !st.AnnotateFile.empty()) && st.WriteFile.empty())
    Cl.Error = "--html and --annotate read the whole capture again: with --interface they need --write FILE";
  else if (st.boStream && (!st.HTMLFile.empty() || !st.AnnotateFile.empty()))
    Cl.Error = "--stream forgets each connection once written: it cannot make --html or --annotate";
  else if (st.boStream && (st.Partitions > 0 || st.Stage != tRunSettings::stAll))
    Cl.Error = "--stream cannot be used in a run in partitions";
  else if (st.SummaryEverySeconds > 0 && !st.boStream &&
           (st.Interfaces.empty() || !st.HTMLFile.empty() || !st.AnnotateFile.empty()))
    Cl.Error = "--summary-every is for streams: give --stream, or --interface without --html and --annotate";
}

// A usage entry's heading: the long form and the value it takes.
std::string UsageHeading(const tSwitch &S) {
  std::string heading = std::string("--") + S.Long;
  if (*S.ValueName != '\0')
    heading += std::string(" ") + S.ValueName;
  return heading;
}

// One usage entry: Heading, then the words of Help from the description column on (two blanks
// after a heading that reaches it), wrapped so that no line passes kUsageWidth columns.
void PrintUsageEntry(std::ostream &out, const std::string &Heading, std::string_view Help) {
  constexpr std::size_t kUsageWidth = 80;
  std::string line = Heading + std::string(Heading.size() < kHelpColumn ? kHelpColumn - Heading.size() : 2, ' ');
  bool empty = true; // no word on the line yet
  for (std::size_t at = 0; at < Help.size();) {
    const std::size_t start = Help.find_first_not_of(" \n", at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(Help.find_first_of(" \n", start), Help.size());
    const std::string_view word = Help.substr(start, end - start);
    if (!empty && line.size() + 1 + word.size() > kUsageWidth) {
      out << line << '\n';
      line = std::string(kHelpColumn, ' ');
      empty = true;
    }
    if (!empty) line += ' ';
    line += word;
    empty = false;
    at = end;
  }
  out << line << '\n';
}

// The switches listed by their letters: one entry each, then a line of their long forms.
void PrintLetterSwitches(std::ostream &out) {
  std::vector<const tSwitch *> listed;
  for (const tSwitch &s : cSwitches)
    if (s.Usage == ByLetter) {
      PrintUsageEntry(out, std::string{'/', s.Letter}, s.Help);
      listed.push_back(&s);
    }
  std::string longForms, letters;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    longForms += std::string(i == 0 ? "" : ", ") + "--" + listed[i]->Long;
    letters += std::string(i == 0 ? "" : i + 1 == listed.size() ? " and " : ", ") + '/' + listed[i]->Letter;
  }
  out << longForms << '\n' << std::string(kHelpColumn, ' ') << "the same as " << letters << '\n';
}

// -D: one line per interface, numbered as tcpdump -D numbers them, with its description and state.
int ListInterfaces(std::ostream &out, std::ostream &err) {
  std::string error;
  const std::vector<tInterfaceListing> list = ListCaptureInterfaces(error);
  if (!error.empty()) {
    err << "Cannot list the interfaces: " << error << '\n';
    return esFailure;
  }
  int number = 0;
  for (const tInterfaceListing &i : list) {
    out << ++number << '.' << i.Name;
    if (!i.Description.empty()) out << " (" << i.Description << ')';
    std::string state = i.Loopback ? "Loopback" : "";
    if (i.Up) state += std::string(state.empty() ? "" : ", ") + (i.Running ? "Up, Running" : "Up");
    if (!state.empty()) out << " [" << state << ']';
    out << '\n';
  }
  return esSuccess;
}

int ProcessCommandLine(const std::vector<std::string> &Args, std::ostream &out,
                       std::ostream &err, const tRunHook &Run, const tRunHook &Inspect) {
  tCommandLine cl = ParseCommandLine(Args);
  if (Args.empty()) {
    PrintUsage(out);
    return esNoInput;
  }
  if (cl.boHelp) {
    PrintUsage(out);
    return esSuccess;
  }
  if (cl.boVersion) {
    out << cVersionLine << '\n';
    return esSuccess;
  }
  if (cl.boListInterfaces && cl.Error.empty()) return ListInterfaces(out, err);
  // Unknown switches change nothing, but a mistyped one must not pass unnoticed: each is named,
  // in quiet mode too.
  for (const std::string &arg : cl.UnknownSwitches)
    err << "Unknown switch \"" << arg << "\" ignored" << '\n';
  if (!cl.Error.empty()) {
    err << cl.Error << '\n';
    return esNoInput;
  }
  // Without --threads, SEGSCOPE_THREADS gives the run's threads: a value the switch would refuse
  // is refused as the switch's is, before any file is looked for.
  if (!cl.boInspect && cl.Settings.Threads == 0) {
    std::int32_t threads = 0;
    if (const std::string error = ThreadsFromEnvironment(threads); !error.empty()) {
      err << error << '\n';
      return esNoInput;
    }
  }
  // A file named (not a mask) that is not there is a mistake the user must see: it is named, the
  // other files are still analysed, and the run ends with exit status 1.
  std::vector<std::string> missing;
  const std::vector<std::string> fileList = ExpandFileArguments(cl.FileArguments, cl.boRecursive, &missing);
  for (const std::string &name : missing) {
    err << "File \"" << name << "\" not found" << '\n';
    // A folder named without its separator is read as a file mask that matches nothing.
    std::error_code error;
    if (std::filesystem::is_directory(name, error))
      err << "\"" << name << "\" is a folder: name it \"" << name
          << "/\" to analyse the captures in it (with /r, those of its subfolders as well)" << '\n';
  }
  const tRunSettings::tStage stage = cl.Settings.Stage;
  // A split, analysis or merge given no files takes those the split-task count listed.
  const bool listed = cl.FileArguments.empty() && !cl.boInspect &&
                      (stage == tRunSettings::stSplit || stage == tRunSettings::stAnalyse || stage == tRunSettings::stMerge);
  if (!cl.Settings.Interfaces.empty()) return Run ? Run(fileList, cl.Settings, out, err) : esSuccess;
  if (fileList.empty() && !listed) {
    err << "no file(s) specified" << '\n';
    return esNoInput;
  }
  cl.Settings.MissingFiles = missing;
  int status = esSuccess;
  if (cl.boInspect)
    status = Inspect ? Inspect(fileList, cl.Settings, out, err) : esSuccess;
  else
    status = Run ? Run(fileList, cl.Settings, out, err) : esSuccess;
  // A stage command that only reads or sorts (the split tasks, a split, an analysis) has done its
  // part once its work files are written: the merge, which names the missing files again, gives the
  // run's status, as a run in one process does.
  const bool partOfRun = stage == tRunSettings::stSplitTasks || stage == tRunSettings::stSplit ||
                         stage == tRunSettings::stAnalyse;
  return status == esSuccess && !missing.empty() && !partOfRun ? esFailure : status;
}

} // namespace

bool IsSwitchArgument(const std::string &Arg) {
  if (Arg.empty() || Arg == kStandardInputName)
    return false;
  if (Arg[0] == '-')
    return true;
  return Arg[0] == '/' && Arg.size() == 2;
}

std::span<const tSwitch> CommandLineSwitches() { return cSwitches; }

std::string ThreadsFromEnvironment(std::int32_t &Threads) {
  Threads = 0;
  const char *value = std::getenv(kThreadsVariable);
  if (value == nullptr) return std::string();
  const auto threads = std::find_if(std::begin(cSwitches), std::end(cSwitches),
                                    [](const tSwitch &s) { return s.Id == tSwitchId::Threads; });
  if (!ValidValue(*threads, value, Threads)) {
    Threads = 0;
    return ValueError(*threads, kThreadsVariable);
  }
  return std::string();
}

bool SwitchPresent(const std::vector<std::string> &Args, char Letter) {
  for (const std::string &arg : Args) {
    if (!IsSwitchArgument(arg))
      continue;
    if (arg.size() == 2 && UpCase(arg[1]) == UpCase(Letter))
      return true;
    for (const tSwitch &s : cSwitches)
      if (s.Letter == Letter && IsLongForm(arg, s.Long))
        return true;
  }
  return false;
}

tCommandLine ParseCommandLine(const std::vector<std::string> &Args) {
  tCommandLine cl;
  int stages = 0; // stage commands given
  for (std::size_t i = 0; i < Args.size(); ++i) {
    const std::string &arg = Args[i];
    std::string value;
    bool inlineValue = false;
    const tSwitch *s = FindSwitch(arg, value, inlineValue);
    if (s == nullptr) {
      (IsSwitchArgument(arg) ? cl.UnknownSwitches : cl.FileArguments).push_back(arg);
      continue;
    }
    if (s->Value != tSwitchValue::None && !inlineValue) {
      // The next argument is the value, whatever it looks like: neither a switch nor a file.
      if (i + 1 < Args.size() && (!s->boEmptyNextIsNoValue || !Args[i + 1].empty())) {
        value = Args[++i];
      } else if (s->boEmptyNextIsNoValue) {
        cl.Error = ValueError(*s);
        continue;
      }
    }
    ApplySwitch(*s, value, cl, stages);
  }
  CheckCombinations(cl, stages);
  return cl;
}

void SplitFileArgument(const std::string &Arg, std::string &Directory, std::string &Mask) {
  const std::size_t pos = Arg.rfind('/');
  if (pos == std::string::npos) {
    Directory.clear();
    Mask = Arg;
  } else {
    Directory = Arg.substr(0, pos + 1);
    Mask = Arg.substr(pos + 1);
  }
}

std::vector<std::string> ExpandFileArguments(const std::vector<std::string> &FileArguments,
                                             bool Recursive, std::vector<std::string> *Missing) {
  std::vector<std::string> fileList;
  // Arguments in the same directories (a list the shell expanded, several masks) share its
  // reading: each directory is read at most once.
  tDirListings listings;
  for (const std::string &arg : FileArguments) {
    if (arg == kStandardInputName) {
      fileList.push_back(arg); // standard input: no file to look for
      continue;
    }
    std::string dir, mask;
    SplitFileArgument(arg, dir, mask);
    tDirParser parser;
    parser.setListings(&listings);
    parser.setBaseDirectory(dir);
    parser.setFileMask(mask);
    parser.setIncludeSubDirs(Recursive);
    parser.execute();
    for (int i = 1; i <= parser.FileCount(); ++i)
      fileList.push_back(parser.getFileName(i));
    if (Missing != nullptr && parser.FileCount() == 0 && !mask.empty() &&
        mask.find_first_of("*?") == std::string::npos)
      Missing->push_back(arg);
  }
  return fileList;
}

int CheckOutputFile(const std::string &Output, const std::vector<std::string> &FileList, bool Force,
                    std::ostream &err) {
  const std::size_t slash = Output.rfind('/');
  const std::string name = slash == std::string::npos ? Output : Output.substr(slash + 1);
  // Only an existing file can be one of the captures, whatever path names it.
  if (const std::optional<tFileIdentity> output = FileIdentity(Output); output && output->Exists)
    for (const std::string &input : FileList) {
      if (input == kStandardInputName) continue;
      if (FileIdentity(input) == output) {
        err << "Output file \"" << name << "\" is one of the capture files read, cannot write it" << '\n';
        return esNoInput;
      }
    }
  const char *refusal = nullptr;
  switch (CheckOutputTarget(Output, Force)) {
  case tTargetCheck::Writable: return esSuccess;
  case tTargetCheck::Exists: refusal = "exists, cannot write (use /f to force)"; break;
  case tTargetCheck::SymbolicLink: refusal = "is a symbolic link, cannot write through it (use /f to force)"; break;
  case tTargetCheck::Folder: refusal = "is a folder, cannot write it"; break;
  case tTargetCheck::NamedPipe: refusal = "is a named pipe, cannot write it"; break;
  case tTargetCheck::Device: refusal = "is a device, cannot write it"; break;
  case tTargetCheck::Socket: refusal = "is a socket, cannot write it"; break;
  }
  err << "Output file \"" << name << "\" " << refusal << '\n';
  return esNoInput;
}

void PrintUsage(std::ostream &out) {
  out << cVersionLine << '\n';
  for (const char *line : cUsageHead)
    out << line << '\n';
  PrintLetterSwitches(out);
  // Every other entry: its switches in one heading, the entry's text, and the letter form.
  const std::span<const tSwitch> all = cSwitches;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].Usage != Entry)
      continue;
    std::string heading = UsageHeading(all[i]);
    for (std::size_t k = i + 1; k < all.size() && all[k].Usage != Entry && all[k].Usage != ByLetter; ++k)
      heading += (all[k].Usage == WithPrevious ? " " : ", ") + UsageHeading(all[k]);
    std::string help = all[i].Help;
    if (all[i].Letter != '\0')
      help += std::string(" (also /") + all[i].Letter + ')';
    PrintUsageEntry(out, heading, help);
  }
}

int RunSegScope(const std::vector<std::string> &Args, std::ostream &out, std::ostream &err,
                const tRunHook &Run, const tRunHook &Inspect) {
  try {
    const int status = ProcessCommandLine(Args, out, err, Run, Inspect);
    out.flush();
    if (!out)
      throw EInOutError("Error: cannot write to standard output.");
    return status;
  } catch (const Exception &e) {
    err << e.ClassName() << ": " << e.what() << '\n';
  } catch (const std::bad_alloc &) {
    err << "EOutOfMemory: Out of memory" << '\n';
  } catch (const std::exception &e) {
    err << "Exception: " << e.what() << '\n';
  } catch (...) {
    err << "Exception: unknown error" << '\n';
  }
  err.flush();
  return esFailure;
}
