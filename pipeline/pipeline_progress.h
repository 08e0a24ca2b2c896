// The progress line on a terminal: while a large file is read, one line with the bytes read, the
// percentage and the frames per second, redrawn in place at most a few times a second and erased
// when the file is done.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

// Files below this size are read without a progress line.
inline constexpr std::int64_t kProgressMinFileSize = 4 * 1024 * 1024;

class tProgressLine {
public:
  using tClock = std::function<std::chrono::steady_clock::time_point()>;

  // A line for file Name of FileSize bytes written to Out. Without a clock the steady clock is
  // used.
  tProgressLine(std::ostream &Out, std::string Name, std::int64_t FileSize, tClock Clock = nullptr);
  ~tProgressLine();
  tProgressLine(const tProgressLine &) = delete;
  tProgressLine &operator=(const tProgressLine &) = delete;

  // BytesRead and Frames so far; redraws when at least kRedrawInterval passed since the last
  // drawing (the first drawing waits the same interval, so quick files show nothing).
  void update(std::int64_t BytesRead, std::int64_t Frames);
  // Erases the line if it was drawn; later updates draw nothing.
  void finish();

  static constexpr std::chrono::milliseconds kRedrawInterval{250};

private:
  std::ostream &priv_Out;
  std::string priv_Name;
  std::int64_t priv_FileSize;
  tClock priv_Clock;
  std::chrono::steady_clock::time_point priv_Start, priv_LastDraw;
  bool priv_Drawn = false;
  bool priv_Finished = false;
};

// The text of one progress line (without the carriage return and the erase sequence).
std::string ProgressText(const std::string &Name, std::int64_t BytesRead, std::int64_t FileSize,
                         std::int64_t Frames, double Seconds);

// True when progress lines are wanted: Err is the process's standard error, that is a terminal,
// and quiet mode is off.
bool ProgressWanted(const std::ostream &Err, bool Quiet);
