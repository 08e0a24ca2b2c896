// A capture filter in libpcap's filter language, applied to frames read from files (and given to
// the kernel for live capture): the expression is compiled by libpcap, once per link type met,
// and each frame is run through the compiled program with its captured bytes and wire length.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class tRawFrame;

class tFrameFilter {
public:
  // The filter for Expression, checked against Ethernet (the expression's syntax and names;
  // a primitive that does not apply to another link type is found when its frames come).
  // nullptr with Error set to libpcap's message when it does not compile.
  static std::unique_ptr<tFrameFilter> Compile(const std::string &Expression, std::string &Error);
  ~tFrameFilter();
  tFrameFilter(const tFrameFilter &) = delete;
  tFrameFilter &operator=(const tFrameFilter &) = delete;

  const std::string &Expression() const { return priv_Expression; }
  // Whether the filter accepts Frame. A link type the expression cannot be compiled for (a
  // primitive that does not exist on it) accepts no frame. Any number of threads at once.
  bool Matches(const tRawFrame &Frame) const;
  // Whether the expression compiles for LinkType (a capture file's LINKTYPE_ value); Error gets
  // libpcap's message when not.
  bool CompilesFor(std::uint32_t LinkType, std::string &Error) const;

  // The filter of the run, which every loader made while it is set applies to the frames it
  // reads (nullptr: none). Set once by the run before its threads start, with tUse.
  static const tFrameFilter *RunFilter() { return priv_RunFilter.load(std::memory_order_acquire); }
  class tUse {
  public:
    explicit tUse(const tFrameFilter *Filter);
    ~tUse();
    tUse(const tUse &) = delete;
    tUse &operator=(const tUse &) = delete;

  private:
    const tFrameFilter *priv_Previous;
  };

private:
  explicit tFrameFilter(std::string Expression) : priv_Expression(std::move(Expression)) {}
  struct tProgram;
  // The program for LinkType: compiled at its first frame and kept. Programs are prepended to a
  // list that readers walk without a lock; the lock serialises compilation only.
  const tProgram &ProgramFor(std::uint32_t LinkType) const;

  std::string priv_Expression;
  mutable std::atomic<const tProgram *> priv_Programs{nullptr};
  mutable std::mutex priv_CompileLock;
  static std::atomic<const tFrameFilter *> priv_RunFilter;
};

// libpcap's DLT_ value for a capture file's LINKTYPE_ value (they differ for a few).
int DataLinkTypeOf(std::uint32_t LinkType);
