// The progress line of a large file on a terminal.
#include "pipeline/pipeline_progress.h"

#include <cstdio>
#include <iostream>
#include <ostream>

#include <unistd.h>

namespace {

// Decimal megabytes with one decimal, so 4194304 bytes gives "4.2 MB".
std::string MegaBytes(std::int64_t Bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(Bytes) / 1e6);
  return buf;
}

// "\r" back to the start of the line, then erase it (ANSI "erase in line").
constexpr const char *kEraseLine = "\r\x1b[K";

} // namespace

std::string ProgressText(const std::string &Name, std::int64_t BytesRead, std::int64_t FileSize,
                         std::int64_t Frames, double Seconds) {
  // A file size of zero or less gives 0 % instead of dividing by zero; no elapsed time likewise
  // gives a rate of 0.
  const double percent = FileSize > 0 ? 100.0 * static_cast<double>(BytesRead) / static_cast<double>(FileSize) : 0;
  const double rate = Seconds > 0 ? static_cast<double>(Frames) / Seconds : 0;
  // Only the name part of the file: the line has to fit a terminal.
  const std::size_t slash = Name.rfind('/');
  // "/data/run.pcap" becomes "run.pcap"; a name without a slash stays whole.
  const std::string base = slash == std::string::npos ? Name : Name.substr(slash + 1);
  char tail[96];
  std::snprintf(tail, sizeof tail, " (%.0f%%), %.0f frames/s", percent, rate);
  return base + ": " + MegaBytes(BytesRead) + " of " + MegaBytes(FileSize) + tail;
}

tProgressLine::tProgressLine(std::ostream &Out, std::string Name, std::int64_t FileSize, tClock Clock)
    : priv_Out(Out), priv_Name(std::move(Name)), priv_FileSize(FileSize),
      priv_Clock(Clock ? std::move(Clock) : tClock([] { return std::chrono::steady_clock::now(); })) {
  // The last drawing starts at construction time, so the first drawing waits a full
  // kRedrawInterval.
  priv_Start = priv_Clock();
  priv_LastDraw = priv_Start;
}

// Erases a drawn line even when finish was never called.
tProgressLine::~tProgressLine() { finish(); }

void tProgressLine::update(std::int64_t BytesRead, std::int64_t Frames) {
  if (priv_Finished) return;
  const auto now = priv_Clock();
  if (now - priv_LastDraw < kRedrawInterval) return;
  priv_LastDraw = now;
  const double seconds = std::chrono::duration<double>(now - priv_Start).count();
  priv_Out << kEraseLine << ProgressText(priv_Name, BytesRead, priv_FileSize, Frames, seconds) << std::flush;
  priv_Drawn = true;
}

void tProgressLine::finish() {
  if (priv_Finished) return;
  priv_Finished = true;
  // Nothing is written for a line never drawn, so quick files leave the terminal untouched.
  if (priv_Drawn) priv_Out << kEraseLine << std::flush;
}

bool ProgressWanted(const std::ostream &Err, bool Quiet) {
  // Comparing addresses accepts only the std::cerr object itself, and isatty checks that
  // descriptor 2 really is a terminal.
  return !Quiet && &Err == &std::cerr && isatty(STDERR_FILENO) == 1;
}
