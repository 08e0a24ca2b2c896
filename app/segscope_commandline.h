// Command line of the program: switch recognition, usage text, expansion of the file arguments
// into the file list, and the top-level error handler around everything, including the run.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

// The run settings, each set once from the command line before any file is read.
struct tRunSettings {
  bool boQuiet = false;      // q: no progress messages, no "No TCP connection found"
  bool boVerbose = false;    // v: accepted and kept, changes no output
  bool boCSV = false;        // c: report to a CSV file instead of standard output
  bool boForce = false;      // f: overwrite an existing output file (never an input)
  bool boOmitHeader = false; // o: no header line in the report
  bool boJSON = false;       // --json: JSON Lines instead of the report
  bool boSummary = false;    // --summary: the run summary instead of the report
  bool boTable = false;      // --table: the aligned terminal view instead of the report
  std::string HTMLFile;      // --html FILE: also write the HTML report to FILE ("" none)
  // --graph N[,N...]: the connections the page draws graphs of instead of the worst (empty: the worst).
  std::vector<std::int32_t> GraphConnections;
  std::string AnnotateFile;  // --annotate FILE: also write the frames with comments to FILE ("" none)
  bool boExtendedSymptoms = false; // --extended-symptoms: also set the sequence-stream symptoms
  bool boIgnoreMACPair = false;    // --ignore-mac-pair: connections are not told apart by MAC pair
  std::int32_t Threads = 0;  // --threads N: threads and analysis shards (0: the default)
  // A run split into partitions: --partitions P --work-dir DIR, alone (every stage here) or with
  // one stage command (--split-tasks, --split I, --analyse K, --merge).
  std::int32_t Partitions = 0; // 0: not split
  std::string WorkDir;
  enum tStage : std::uint8_t { stAll, stSplitTasks, stSplit, stAnalyse, stMerge } Stage = stAll;
  std::int32_t StageTask = 0; // the split task (from 1) or the partition (from 1) of the stage
  // Names given that were not found (each already reported): the split-task count lists them
  // for the stage commands that take their files from its list.
  std::vector<std::string> MissingFiles;
  // --filter EXPR: only the frames this capture filter (libpcap's language) accepts are analysed.
  std::string Filter;
  // Live capture: -i IFACE (repeatable) instead of files, its snap length and kernel buffer,
  // where it stops (--count frames, --duration seconds; 0: on SIGINT or SIGTERM only), and
  // --write FILE, the pcapng file of the frames analysed.
  std::vector<std::string> Interfaces;
  std::int32_t SnapLength = 0;    // 0: the default, 262144
  std::int32_t BufferKiB = 0;     // 0: libpcap's default
  std::int32_t Count = 0;
  std::int32_t DurationSeconds = 0;
  std::string WriteFile;
  // --stream: each connection written as soon as it has ended (quiet for --close-delay seconds
  // after it closed, or for --idle-timeout seconds while open; 0: the defaults, 5 and 300).
  bool boStream = false;
  std::int32_t CloseDelaySeconds = 0;
  std::int32_t IdleTimeoutSeconds = 0;
  std::int32_t SummaryEverySeconds = 0; // --summary-every S: the summary on standard error as well
};

// The most partitions a run is split into.
inline constexpr std::int32_t kMaxPartitions = 65536;

// The most threads a run uses (--threads and SEGSCOPE_THREADS above it are refused).
inline constexpr std::int32_t kMaxThreads = 1024;

// The environment variable that gives the threads of a run without --threads.
inline constexpr const char *kThreadsVariable = "SEGSCOPE_THREADS";

// Exit statuses of the program.
enum tExitStatus : int {
  esSuccess = 0, // every file read and the report written; also after the usage text for /h
  esFailure = 1, // an error reached the top-level handler, or a file could not be read to its end
  esNoInput = 2  // no arguments at all, "no file(s) specified", or an output file refused
};

extern const char *const cVersionLine;

// The switches of the program, one row each in the table returned by CommandLineSwitches(). The
// table drives the recognition of the switches, the reading and checking of their values, and
// the usage text.
enum class tSwitchId : std::uint8_t {
  CSV, Force, Quiet, OmitHeader, Recursive, Verbose, Help, Version, Inspect, JSON, Summary, HTML,
  Annotate, Threads, Partitions, WorkDir, SplitTasks, Split, Analyse, Merge, ExtendedSymptoms,
  IgnoreMACPair, Filter, Interface, ListInterfaces, SnapLength, BufferSize, Count, Duration, Write, Stream, CloseDelay,
  IdleTimeout, SummaryEvery, Table, Graph
};

// What a switch takes: nothing, or a value as the next argument ("--threads 4") or after "="
// ("--threads=4"). A missing or invalid value is a command line error.
enum class tSwitchValue : std::uint8_t {
  None,
  File,    // the name of a file to write, not empty
  Folder,  // the name of a folder, not empty
  Count,   // a whole number from 1 to Most, which the error message names
  Ordinal, // a whole number from 1 to Most whose real upper bound is checked after all switches
  Text     // any text but the empty one; Counted says what it is, for the error message
};

// How the usage text lists a switch.
enum class tSwitchUsage : std::uint8_t {
  ByLetter,     // by its letter form ("/c"); its long form joins one line of all such long forms
  Entry,        // an entry of its own, headed by its long form and its value ("--html FILE")
  WithPrevious, // in the heading of the entry before it, used together with it
  OrPrevious    // in the heading of the entry before it, as an alternative to it
};

struct tSwitch {
  tSwitchId Id;
  char Letter = '\0';         // the one-letter form, "/x" or "-x" in either case; '\0': none
  const char *Long = "";      // the long form without its "--", in any letter case
  tSwitchValue Value = tSwitchValue::None;
  const char *ValueName = ""; // the value in the usage text and the manual page: "FILE", "N"
  const char *Counted = "";   // numbers: what the number counts, for the error message
  std::int32_t Most = 0;      // numbers: the largest accepted
  std::uint8_t Digits = 0;    // numbers: the most digits accepted, leading zeros included
  // An empty argument after "--name" is no value: it is left to be read as an argument of its
  // own, and the setting keeps what it had.
  bool boEmptyNextIsNoValue = false;
  tSwitchUsage Usage = tSwitchUsage::Entry;
  // The entry's text in the usage text, lines split at '\n'; "" for a switch listed in the
  // heading of the entry before it.
  const char *Help = "";
};

// Every switch, in the order of the usage text.
std::span<const tSwitch> CommandLineSwitches();

// What the arguments (without the program name) ask for.
struct tCommandLine {
  tRunSettings Settings;
  bool boHelp = false;
  bool boVersion = false;
  bool boRecursive = false;
  bool boInspect = false; // --inspect: describe each capture file instead of analysing
  bool boListInterfaces = false; // -D: list the interfaces libpcap can capture on
  std::string Error;      // a switch used wrongly (--html without a file, --json with --summary)
  std::vector<std::string> FileArguments; // in the order given
  std::vector<std::string> UnknownSwitches; // switches that name nothing: ignored, in the order given
};

// SEGSCOPE_THREADS read as --threads reads its value: Threads gets the number, or 0 when the
// variable is not set or its value is refused. Returns "", or for a value that --threads would
// refuse the switch's message, which names the variable instead.
std::string ThreadsFromEnvironment(std::int32_t &Threads);

// True for an argument that is a switch (known or not) and so never a file argument: anything
// that begins with "-", and "/" followed by exactly one character. Every other argument that
// begins with "/" is an absolute path.
bool IsSwitchArgument(const std::string &Arg);

// True when switch Letter is given anywhere: "/x", "-x" (any letter case), or its long form
// ("--csv", "--force", "--quiet", "--omit-header", "--recursive", "--verbose", "--help").
bool SwitchPresent(const std::vector<std::string> &Args, char Letter);

tCommandLine ParseCommandLine(const std::vector<std::string> &Args);

// Splits a file argument at its last "/": the directory part keeps the delimiter, the rest is the
// file name or mask.
void SplitFileArgument(const std::string &Arg, std::string &Directory, std::string &Mask);

// Expands every file argument through a tDirParser and appends the names found, in argument order;
// a file matched twice is listed twice. Missing (when not null) gets the arguments that name a
// file (no "*" or "?") and found none. A name found as it is reads no directory, and each
// directory is read at most once for all the arguments.
std::vector<std::string> ExpandFileArguments(const std::vector<std::string> &FileArguments,
                                             bool Recursive, std::vector<std::string> *Missing = nullptr);

// Whether the program may write the output file Output, found without opening it: never over one
// of the capture files of FileList by any path (not even with Force), never over a folder, named
// pipe, device or socket, over another existing file or through a symbolic link only with Force.
// Returns esSuccess, or esNoInput after a message on err.
int CheckOutputFile(const std::string &Output, const std::vector<std::string> &FileList, bool Force,
                    std::ostream &err);

void PrintUsage(std::ostream &out);

// The run over the file list; returns the exit status.
using tRunHook = std::function<int(const std::vector<std::string> &FileList,
                                   const tRunSettings &Settings, std::ostream &out,
                                   std::ostream &err)>;

// The whole program below main: reads Args (without the program name), prints the usage text,
// the version line, a command line error or "no file(s) specified", or hands the file list to Run (to Inspect when
// --inspect is given). An error that escapes is printed to err as its class name, ": " and its
// message. Returns the exit status.
int RunSegScope(const std::vector<std::string> &Args, std::ostream &out, std::ostream &err,
                const tRunHook &Run, const tRunHook &Inspect = nullptr);
