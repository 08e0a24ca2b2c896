#include "app/segscope_commandline.h"

#include "app/class_dirparser.h"
#include "app/segscope_version.h"
#include "base/base_exceptions.h"
#include "loader/class_captureinput.h"

#include <algorithm>
#include <filesystem>
#include <cstddef>
#include <limits>
#include <string_view>
#include <new>
#include <ostream>

const char *const cVersionLine = "SegScope Version " SEGSCOPE_VERSION;

namespace {

char UpCase(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameText(const std::string &a, const char *b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i)
    if (UpCase(a[i]) != UpCase(b[i]))
      return false;
  return i == a.size() && b[i] == '\0';
}

struct tLongSwitch {
  const char *Name;
  char Letter;
};

const tLongSwitch cLongSwitches[] = {
    {"csv", 'c'},       {"force", 'f'},   {"quiet", 'q'}, {"omit-header", 'o'},
    {"recursive", 'r'}, {"verbose", 'v'}, {"help", 'h'},
};

bool IsLongSwitch(const std::string &Arg, const char *Name) {
  return Arg.size() > 2 && Arg[0] == '-' && Arg[1] == '-' && SameText(Arg.substr(2), Name);
}

bool NamesSwitch(const std::string &Arg, char Letter) {
  if (!IsSwitchArgument(Arg))
    return false;
  if (Arg.size() == 2 && UpCase(Arg[1]) == UpCase(Letter))
    return true;
  for (const tLongSwitch &s : cLongSwitches)
    if (s.Letter == Letter && IsLongSwitch(Arg, s.Name))
      return true;
  return false;
}

// Whether Arg is one of the switches of one letter, in either of its forms.
bool NamesLetterSwitch(const std::string &Arg) {
  for (const char letter : {'c', 'f', 'q', 'o', 'r', 'v', 'h'})
    if (NamesSwitch(Arg, letter))
      return true;
  return false;
}

const char *const cUsageLines[] = {
    "SegScope Version " SEGSCOPE_VERSION,
    "",
    "Usage: segscope [options] <capturefile|filemask|->",
    "",
    "A file name of - reads a capture from standard input. Captures compressed with",
    "gzip or zstd are decompressed first.",
    "",
    "Options:",
    "/c          write results to CSV file",
    "/f          force overwrite",
    "/q          quiet mode",
    "/o          omit CSV header line",
    "/r          recursive",
    "/v          verbose mode",
    "--csv, --force, --quiet, --omit-header, --recursive, --verbose",
    "            the same as /c, /f, /q, /o, /r and /v",
    "--help      print this text and stop (also /h)",
    "--version   print the version line and stop",
    "--inspect   print format, sections, interfaces, frames and times of each file, then stop",
    "--json      one JSON object per connection (JSON Lines) instead of the report",
    "--summary   a summary of the run for the terminal instead of the report",
    "--html FILE also write a report page with graphs to FILE",
    "--annotate FILE  also write the analysed frames, with the findings as frame comments,",
    "            to the pcapng file FILE",
    "--threads N read, decode and analyse on N threads (default: one per processor); each",
    "            of the N analysis shards holds only its own connections, so memory does",
    "            not grow with N; the output is the same for every N",
    "--partitions P --work-dir DIR  split the connections into P partitions, analysed one",
    "            after the other with their segments in files in DIR: the memory of a run",
    "            is about 1/P; the output is the same",
    "--split-tasks, --split I, --analyse K, --merge  (with --partitions and --work-dir) one",
    "            stage of that run, for a cluster engine: print the number of split tasks;",
    "            split file I into the partitions; analyse partition K; write the output",
    "--extended-symptoms  also set the symptoms of the sequence streams (duplicate ACKs, out-of-order and missed segments, keep-alives, gaps) and of the IP layer, and add the retransmission columns",
    "--ignore-mac-pair  do not tell connections apart by their MAC addresses (for directions",
    "            routed through different routers: router pairs, HSRP/VRRP, asymmetric routes)",
};

// --threads takes a whole number from 1 to kMaxThreads, in decimal digits only.
bool ParseThreads(const std::string &Text, std::int32_t &Threads) {
  if (Text.empty() || Text.size() > 4 || !std::all_of(Text.begin(), Text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const int n = std::stoi(Text);
  if (n < 1 || n > kMaxThreads) return false;
  Threads = n;
  return true;
}

const std::string kThreadsError = "--threads needs a number of threads from 1 to " + std::to_string(kMaxThreads);

// A whole number from 1 to Most, in decimal digits only.
bool ParseCount(const std::string &Text, std::int32_t Most, std::int32_t &Value) {
  if (Text.empty() || Text.size() > 9 || !std::all_of(Text.begin(), Text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const long n = std::stol(Text);
  if (n < 1 || n > Most) return false;
  Value = static_cast<std::int32_t>(n);
  return true;
}

// The long switches that take a value, as "--name VALUE" or "--name=VALUE".
constexpr const char *kValueSwitches[] = {"html", "annotate", "threads", "partitions", "work-dir", "split", "analyse"};

// Whether Arg is "--Name=..." (any letter case); Value then holds what follows the "=".
bool IsSwitchWithValue(const std::string &Arg, const char *Name, std::string &Value) {
  const std::size_t n = std::string_view(Name).size() + 3;
  if (Arg.size() < n || !SameText(Arg.substr(0, 2), "--") || !SameText(Arg.substr(2, n - 3), Name) ||
      Arg[n - 1] != '=')
    return false;
  Value = Arg.substr(n);
  return true;
}

int ProcessCommandLine(const std::vector<std::string> &Args, std::ostream &out,
                       std::ostream &err, const tRunHook &Run, const tRunHook &Inspect) {
  const tCommandLine cl = ParseCommandLine(Args);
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
  // Unknown switches change nothing, but a mistyped one must not pass unnoticed: each is named,
  // in quiet mode too.
  for (const std::string &arg : cl.UnknownSwitches)
    err << "Unknown switch \"" << arg << "\" ignored" << '\n';
  if (!cl.Error.empty()) {
    err << cl.Error << '\n';
    return esNoInput;
  }
  // A file named (not a mask) that is not there is a mistake the user must see: it is named, the
  // other files are still analysed, and the run ends with exit status 1.
  std::vector<std::string> missing;
  const std::vector<std::string> fileList = ExpandFileArguments(cl.FileArguments, cl.boRecursive, &missing);
  for (const std::string &name : missing) err << "File \"" << name << "\" not found" << '\n';
  if (fileList.empty()) {
    err << "no file(s) specified" << '\n';
    return esNoInput;
  }
  // The page is written by the run in one process or the merge: it must not replace a capture or,
  // without /f, any other file, and that is known before anything is read.
  const tRunSettings::tStage stage = cl.Settings.Stage;
  if (!cl.boInspect && !cl.Settings.HTMLFile.empty() && (stage == tRunSettings::stAll || stage == tRunSettings::stMerge))
    if (const int refused = CheckOutputFile(cl.Settings.HTMLFile, fileList, cl.Settings.boForce, err);
        refused != esSuccess)
      return refused;
  int status = esSuccess;
  if (cl.boInspect)
    status = Inspect ? Inspect(fileList, cl.Settings, out, err) : esSuccess;
  else
    status = Run ? Run(fileList, cl.Settings, out, err) : esSuccess;
  return status == esSuccess && !missing.empty() ? esFailure : status;
}

} // namespace

bool IsSwitchArgument(const std::string &Arg) {
  if (Arg.empty() || Arg == kStandardInputName)
    return false;
  if (Arg[0] == '-')
    return true;
  return Arg[0] == '/' && Arg.size() == 2;
}

bool SwitchPresent(const std::vector<std::string> &Args, char Letter) {
  for (const std::string &arg : Args)
    if (NamesSwitch(arg, Letter))
      return true;
  return false;
}

tCommandLine ParseCommandLine(const std::vector<std::string> &Args) {
  tCommandLine cl;
  int stages = 0; // stage commands given
  // The argument after --html names the page, the one after --threads the number: neither is a
  // switch nor a file argument.
  std::vector<std::string> others;
  for (std::size_t i = 0; i < Args.size(); ++i) {
    others.push_back(Args[i]);
    for (const char *name : kValueSwitches)
      if (IsLongSwitch(Args[i], name)) {
        ++i;
        break;
      }
  }
  cl.Settings.boQuiet = SwitchPresent(others, 'q');
  cl.Settings.boVerbose = SwitchPresent(others, 'v');
  cl.Settings.boCSV = SwitchPresent(others, 'c');
  cl.Settings.boForce = SwitchPresent(others, 'f');
  cl.Settings.boOmitHeader = SwitchPresent(others, 'o');
  cl.boHelp = SwitchPresent(others, 'h');
  cl.boRecursive = SwitchPresent(others, 'r');
  for (std::size_t i = 0; i < Args.size(); ++i) {
    const std::string &arg = Args[i];
    if (IsLongSwitch(arg, "version"))
      cl.boVersion = true;
    else if (IsLongSwitch(arg, "inspect"))
      cl.boInspect = true;
    else if (IsLongSwitch(arg, "json"))
      cl.Settings.boJSON = true;
    else if (IsLongSwitch(arg, "summary"))
      cl.Settings.boSummary = true;
    else if (IsLongSwitch(arg, "html")) {
      // The next argument is the page's file, whatever it looks like.
      if (i + 1 < Args.size() && !Args[i + 1].empty())
        cl.Settings.HTMLFile = Args[++i];
      else
        cl.Error = "--html needs the name of the file to write";
    } else if (arg.size() >= 7 && SameText(arg.substr(0, 7), "--html=")) {
      cl.Settings.HTMLFile = arg.substr(7);
      if (cl.Settings.HTMLFile.empty()) cl.Error = "--html needs the name of the file to write";
    } else if (std::string file; IsLongSwitch(arg, "annotate") || IsSwitchWithValue(arg, "annotate", file)) {
      // The next argument is the file to write, whatever it looks like.
      if (IsLongSwitch(arg, "annotate")) file = i + 1 < Args.size() ? Args[++i] : std::string();
      cl.Settings.AnnotateFile = file;
      if (file.empty()) cl.Error = "--annotate needs the name of the file to write";
    } else if (IsLongSwitch(arg, "threads")) {
      const std::string value = i + 1 < Args.size() ? Args[++i] : std::string();
      if (!ParseThreads(value, cl.Settings.Threads)) cl.Error = kThreadsError;
    } else if (arg.size() >= 10 && SameText(arg.substr(0, 10), "--threads=")) {
      if (!ParseThreads(arg.substr(10), cl.Settings.Threads)) cl.Error = kThreadsError;
    } else if (IsLongSwitch(arg, "extended-symptoms")) {
      cl.Settings.boExtendedSymptoms = true;
    } else if (IsLongSwitch(arg, "ignore-mac-pair")) {
      cl.Settings.boIgnoreMACPair = true;
    } else if (std::string value; IsLongSwitch(arg, "partitions") || IsSwitchWithValue(arg, "partitions", value)) {
      if (IsLongSwitch(arg, "partitions")) value = i + 1 < Args.size() ? Args[++i] : std::string();
      if (!ParseCount(value, kMaxPartitions, cl.Settings.Partitions))
        cl.Error = "--partitions needs a number of partitions from 1 to " + std::to_string(kMaxPartitions);
    } else if (IsLongSwitch(arg, "work-dir") || IsSwitchWithValue(arg, "work-dir", value)) {
      if (IsLongSwitch(arg, "work-dir")) value = i + 1 < Args.size() ? Args[++i] : std::string();
      cl.Settings.WorkDir = value;
      if (value.empty()) cl.Error = "--work-dir needs the name of a folder";
    } else if (IsLongSwitch(arg, "split") || IsSwitchWithValue(arg, "split", value) ||
               IsLongSwitch(arg, "analyse") || IsSwitchWithValue(arg, "analyse", value)) {
      const bool split = IsLongSwitch(arg, "split") || SameText(arg.substr(0, 8), "--split=");
      if (IsLongSwitch(arg, "split") || IsLongSwitch(arg, "analyse")) value = i + 1 < Args.size() ? Args[++i] : std::string();
      ++stages;
      cl.Settings.Stage = split ? tRunSettings::stSplit : tRunSettings::stAnalyse;
      if (!ParseCount(value, split ? std::numeric_limits<std::int32_t>::max() : kMaxPartitions, cl.Settings.StageTask))
        cl.Error = split ? "--split needs the number of a split task from 1" : "--analyse needs the number of a partition from 1";
    } else if (IsLongSwitch(arg, "split-tasks")) {
      ++stages;
      cl.Settings.Stage = tRunSettings::stSplitTasks;
    } else if (IsLongSwitch(arg, "merge")) {
      ++stages;
      cl.Settings.Stage = tRunSettings::stMerge;
    } else if (!IsSwitchArgument(arg))
      cl.FileArguments.push_back(arg);
    else if (!NamesLetterSwitch(arg))
      cl.UnknownSwitches.push_back(arg);
  }
  if (cl.Settings.boJSON && cl.Settings.boSummary) cl.Error = "--json and --summary cannot be combined";
  if (cl.Error.empty()) {
    const tRunSettings &st = cl.Settings;
    if (stages > 1)
      cl.Error = "only one of --split-tasks, --split, --analyse and --merge can be given";
    else if (st.Stage != tRunSettings::stAll && st.Stage != tRunSettings::stSplitTasks &&
             (st.Partitions == 0 || st.WorkDir.empty()))
      cl.Error = "--split, --analyse and --merge need --partitions and --work-dir";
    else if (st.Stage == tRunSettings::stAll && (st.Partitions > 0) != !st.WorkDir.empty())
      cl.Error = "--partitions and --work-dir go together";
    else if (st.Stage == tRunSettings::stAnalyse && st.StageTask > st.Partitions)
      cl.Error = "--analyse needs the number of a partition from 1 to " + std::to_string(st.Partitions);
  }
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
  for (const std::string &arg : FileArguments) {
    if (arg == kStandardInputName) {
      fileList.push_back(arg); // standard input: no file to look for
      continue;
    }
    std::string dir, mask;
    SplitFileArgument(arg, dir, mask);
    tDirParser parser;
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
  std::error_code ec;
  if (!std::filesystem::exists(Output, ec)) return esSuccess;
  const std::size_t slash = Output.rfind('/');
  const std::string name = slash == std::string::npos ? Output : Output.substr(slash + 1);
  for (const std::string &input : FileList) {
    std::error_code same;
    if (input != kStandardInputName && std::filesystem::equivalent(input, Output, same) && !same) {
      err << "Output file \"" << name << "\" is one of the capture files read, cannot write it" << '\n';
      return esNoInput;
    }
  }
  if (!Force) {
    err << "Output file \"" << name << "\" exists, cannot write (use /f to force)" << '\n';
    return esNoInput;
  }
  return esSuccess;
}

void PrintUsage(std::ostream &out) {
  for (const char *line : cUsageLines)
    out << line << '\n';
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
