// Capture from network interfaces through libpcap: each interface is opened with the snap length,
// kernel buffer and immediate mode asked for, the capture filter is compiled by libpcap and given
// to the kernel, and the packets of all interfaces are handed over as frames numbered in the
// order they are read, each with the interface it came from. Reading stops when asked (a signal
// handler may ask), after a number of frames or after a span of time.
#pragma once

#include "base/class_rawframe.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <poll.h>

struct pcap;

// What the capture is asked for.
struct tLiveSettings {
  std::vector<std::string> Interfaces; // names as libpcap knows them ("eth0", "any")
  std::int32_t SnapLength = 262'144;
  // The kernel's buffer: larger than libpcap's 2 MiB, as the analysis of a packet takes longer than
  // its copy to a file, and a burst must wait in the buffer meanwhile.
  std::int32_t BufferBytes = 32 << 20;
  // Packets handed over as each arrives, rather than in the kernel's blocks (at least every
  // 100 ms): more wake-ups per packet, so off by default.
  bool Immediate = false;
  std::string Filter;           // a capture filter in libpcap's language, "" for none
  std::int64_t Count = 0;       // stop after this many frames (0: no limit)
  std::int64_t DurationSeconds = 0; // stop after this many seconds (0: no limit)
};

// One interface of the capture.
struct tLiveInterface {
  std::string Name;
  std::uint32_t LinkType = 1; // the LINKTYPE_ value, as a capture file records it
  // libpcap's statistics, read when the capture ends.
  std::uint64_t Received = 0;
  std::uint64_t DroppedByKernel = 0;
  std::uint64_t DroppedByInterface = 0;
};

// An interface libpcap can capture on.
struct tInterfaceListing {
  std::string Name, Description;
  bool Up = false, Running = false, Loopback = false;
};
// Every interface libpcap can capture on; Error is set when it cannot list them.
std::vector<tInterfaceListing> ListCaptureInterfaces(std::string &Error);

class tLiveCapture {
public:
  enum class tOpenResult : std::uint8_t { Opened, NoPermission, NoSuchInterface, InterfaceDown, BadFilter, Failed };

  tLiveCapture();
  ~tLiveCapture();
  tLiveCapture(const tLiveCapture &) = delete;
  tLiveCapture &operator=(const tLiveCapture &) = delete;

  // Opens every interface of Settings; on any failure closes them again and sets Error to a
  // message that names the interface.
  tOpenResult Open(const tLiveSettings &Settings, std::string &Error);

  // Waits for packets and hands each to Visit as a frame (valid during the call; its bytes stay
  // readable while a share of BytesShare() taken after the call is held), at most MaxFrames of
  // them. Returns false, having handed over nothing, once the capture has ended: stopped, the
  // count or the duration reached, or an error (then Error() says what). Waits for at most
  // WaitMs without a packet before returning true with nothing handed over, so that the caller
  // can move on with the clock.
  using tVisit = std::function<void(const tRawFrame &Frame)>;
  bool ReadFrames(const tVisit &Visit, std::size_t MaxFrames, int WaitMs = 100);
  // What keeps the bytes of the frames handed over so far readable.
  std::shared_ptr<const void> BytesShare() const { return priv_Arena; }

  // The interfaces as opened (index = a frame's InterfaceID), with their statistics once
  // ReadStatistics ran.
  const std::vector<tLiveInterface> &Interfaces() const { return priv_Interfaces; }
  void ReadStatistics();
  std::int64_t FramesRead() const { return priv_Frames; }
  // The error that ended the capture, "" when it ended as asked.
  const std::string &Error() const { return priv_Error; }

  // Ends the reading of every capture at its next wait: safe in a signal handler.
  static void RequestStop() { priv_StopRequested.store(true, std::memory_order_relaxed); }
  static bool StopRequested() { return priv_StopRequested.load(std::memory_order_relaxed); }
  // The monotonic clock the capture measures its duration with, in nanoseconds.
  static std::int64_t ClockNs();
  static void ClearStop() { priv_StopRequested.store(false, std::memory_order_relaxed); }

private:
  void Close();
  void Take(std::uint32_t Interface, const struct pcap_pkthdr &Header, const std::uint8_t *Bytes);

  std::vector<pcap *> priv_Handles;
  std::vector<int> priv_Descriptors;
  std::vector<pollfd> priv_Polled; // the descriptors as poll takes them, made once
  std::vector<tLiveInterface> priv_Interfaces;
  tLiveSettings priv_Settings;
  std::int64_t priv_Frames = 0;
  std::int64_t priv_StartNs = 0; // the clock (monotonic) when the capture was opened
  std::string priv_Error;
  bool priv_Ended = false;
  bool priv_Draining = false; // stopping: what the kernel holds is read until priv_DrainEndNs
  std::int64_t priv_DrainEndNs = 0;
  // Packets are copied into an arena one after the other; a new arena is begun when one is full,
  // and an old one lives as long as a frame or a share refers to it.
  std::shared_ptr<std::uint8_t[]> priv_Arena;
  std::size_t priv_ArenaUsed = 0;
  std::unique_ptr<tRawFrame> priv_Frame;
  const tVisit *priv_Visit = nullptr;
  static std::atomic<bool> priv_StopRequested;
};
