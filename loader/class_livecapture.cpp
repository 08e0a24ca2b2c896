// Live capture through libpcap.
#include "loader/class_livecapture.h"

#include "loader/class_framefilter.h"
#include "loader/class_traceloader.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>

// Set by RequestStop and read by every capture through StopRequested. Open does not clear it, so a
// stop left over from earlier makes the next ReadFrames begin draining at once, until ClearStop is
// called.
std::atomic<bool> tLiveCapture::priv_StopRequested{false};

namespace {

// The kernel's read timeout (the longest a captured packet waits in an open block), and how long
// the capture reads on after it was asked to stop.
constexpr int kReadTimeoutMs = 100;
// Three read timeouts, 3 × 100 ms = 300 ms, or 300,000,000 ns. The block the kernel holds open
// when the stop comes is closed and handed over within this time.
constexpr std::int64_t kDrainNs = std::int64_t{3} * kReadTimeoutMs * 1'000'000;

// Bytes of one arena: many frames of any size (a frame holds at most kMaxCaptureSize).
constexpr std::size_t kArenaBytes = std::size_t{4} << 20;

// The LINKTYPE_ value of a DLT_ value (the inverse of DataLinkTypeOf for the few that differ).
std::uint32_t LinkTypeOfDataLink(int DataLinkType) {
  // Tries each listed LINKTYPE_ value in turn and returns the first one whose DataLinkTypeOf
  // equals the given DLT_ value. Any other DLT_ value is returned unchanged, as its LINKTYPE_
  // value.
  for (std::uint32_t linkType : {101u, 100u, 102u, 103u, 106u, 50u, 51u})
    if (DataLinkTypeOf(linkType) == DataLinkType) return linkType;
  return static_cast<std::uint32_t>(DataLinkType);
}

} // namespace

// CLOCK_MONOTONIC does not move when the wall clock is set, so setting the clock cannot shorten or
// stretch the duration or the drain.
std::int64_t tLiveCapture::ClockNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Names and flags are copied out of libpcap's list before it is freed. On failure the list is
// empty and Error holds libpcap's message. On success Error is left untouched, even if no
// interface is found.
std::vector<tInterfaceListing> ListCaptureInterfaces(std::string &Error) {
  std::vector<tInterfaceListing> list;
  char error[PCAP_ERRBUF_SIZE] = {};
  pcap_if_t *all = nullptr;
  if (pcap_findalldevs(&all, error) != 0) {
    Error = error;
    return list;
  }
  for (const pcap_if_t *d = all; d != nullptr; d = d->next) {
    tInterfaceListing entry;
    entry.Name = d->name != nullptr ? d->name : "";
    entry.Description = d->description != nullptr ? d->description : "";
    entry.Up = (d->flags & PCAP_IF_UP) != 0;
    entry.Running = (d->flags & PCAP_IF_RUNNING) != 0;
    entry.Loopback = (d->flags & PCAP_IF_LOOPBACK) != 0;
    list.push_back(std::move(entry));
  }
  pcap_freealldevs(all);
  return list;
}

tLiveCapture::tLiveCapture() = default;

tLiveCapture::~tLiveCapture() { Close(); }

// The descriptors belong to the handles and are only forgotten here. The interfaces, counters and
// arena are kept, so statistics, the error and the bytes of frames already handed over stay
// readable after the close.
void tLiveCapture::Close() {
  for (pcap *handle : priv_Handles) pcap_close(handle);
  priv_Handles.clear();
  priv_Descriptors.clear();
}

// Each interface is created, configured, activated, filtered, set to non-blocking and given a
// descriptor, in that order. The pcap_set_* options must come before pcap_activate, and the
// datalink type and filter only after it. The first failure ends the whole open.
tLiveCapture::tOpenResult tLiveCapture::Open(const tLiveSettings &Settings, std::string &Error) {
  Close();
  priv_Settings = Settings;
  priv_Interfaces.clear();
  priv_Frames = 0;
  priv_Ended = false;
  priv_Draining = false;
  priv_Error.clear();
  // Close inside fail also closes the handle of the interface that failed, because each handle is
  // in priv_Handles from the moment it is created.
  const auto fail = [&](tOpenResult Result, std::string Message) {
    Close();
    Error = std::move(Message);
    return Result;
  };
  for (const std::string &name : Settings.Interfaces) {
    char error[PCAP_ERRBUF_SIZE] = {};
    pcap *handle = pcap_create(name.c_str(), error);
    if (handle == nullptr) return fail(tOpenResult::Failed, "cannot capture on " + name + ": " + error);
    priv_Handles.push_back(handle);
    pcap_set_snaplen(handle, Settings.SnapLength);
    // The interface is not put into promiscuous mode.
    pcap_set_promisc(handle, 0);
    pcap_set_timeout(handle, kReadTimeoutMs);
    if (Settings.BufferBytes > 0) pcap_set_buffer_size(handle, Settings.BufferBytes);
    pcap_set_immediate_mode(handle, Settings.Immediate ? 1 : 0);
    // Take reads tv_usec as nanoseconds because of this request.
    pcap_set_tstamp_precision(handle, PCAP_TSTAMP_PRECISION_NANO);
    // Positive status values are warnings, and capturing goes on despite them. Only negative
    // values stop the open.
    const int status = pcap_activate(handle);
    if (status < 0) {
      // The message is taken before any further libpcap call on the handle can overwrite it.
      const std::string detail = pcap_geterr(handle);
      switch (status) {
      case PCAP_ERROR_PERM_DENIED:
        return fail(tOpenResult::NoPermission, "capturing on " + name +
                                                   " needs root or the CAP_NET_RAW and CAP_NET_ADMIN capabilities");
      case PCAP_ERROR_NO_SUCH_DEVICE: {
        std::string listError, names;
        // Lists the interfaces that do exist in the message. If the listing itself fails, names
        // stays empty and the parenthesis is left out.
        for (const tInterfaceListing &i : ListCaptureInterfaces(listError)) names += (names.empty() ? "" : ", ") + i.Name;
        return fail(tOpenResult::NoSuchInterface, "there is no interface " + name +
                                                      (names.empty() ? std::string() : " (the interfaces: " + names + ")"));
      }
      case PCAP_ERROR_IFACE_NOT_UP:
        return fail(tOpenResult::InterfaceDown, "interface " + name + " is down");
      default:
        return fail(tOpenResult::Failed, "cannot capture on " + name + ": " + detail);
      }
    }
    tLiveInterface iface;
    iface.Name = name;
    // Frames carry the LINKTYPE_ value, as a capture file would record it, rather than libpcap's
    // DLT_ value.
    iface.LinkType = LinkTypeOfDataLink(pcap_datalink(handle));
    if (!Settings.Filter.empty()) {
      bpf_program program{};
      // Compiled with optimisation and an unknown netmask.
      if (pcap_compile(handle, &program, Settings.Filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0)
        return fail(tOpenResult::BadFilter, "--filter \"" + Settings.Filter + "\" on " + name + ": " + pcap_geterr(handle));
      const int set = pcap_setfilter(handle, &program);
      // The compiled program is freed right after pcap_setfilter, whether or not setting it
      // succeeded.
      pcap_freecode(&program);
      if (set != 0)
        return fail(tOpenResult::Failed, "cannot give the filter to the kernel on " + name + ": " + pcap_geterr(handle));
    }
    // In non-blocking mode, pcap_dispatch in ReadFrames returns what is already buffered instead
    // of waiting. The waiting is done by one poll over all interfaces.
    if (pcap_setnonblock(handle, 1, error) != 0) return fail(tOpenResult::Failed, "cannot capture on " + name + ": " + error);
    const int fd = pcap_get_selectable_fd(handle);
    if (fd < 0) return fail(tOpenResult::Failed, "cannot wait for packets on " + name);
    // Descriptors, handles and interfaces share one index, and that index becomes a frame's
    // InterfaceID.
    priv_Descriptors.push_back(fd);
    priv_Interfaces.push_back(std::move(iface));
  }
  priv_StartNs = ClockNs();
  return tOpenResult::Opened;
}

// Runs inside pcap_dispatch for each packet. The bytes are copied into the arena because libpcap's
// buffer is reused by its next read. Anything beyond kMaxCaptureSize is dropped, and WireSize
// still records the full length.
void tLiveCapture::Take(std::uint32_t Interface, const pcap_pkthdr &Header, const std::uint8_t *Bytes) {
  const std::uint32_t held = std::min<std::uint32_t>(Header.caplen, tRawFrame::kMaxCaptureSize);
  // The arena holds kArenaBytes = 4 << 20 = 4,194,304 bytes. Example: with 4,194,300 bytes used
  // and a 100-byte packet, 4,194,400 > 4,194,304, so a new arena is started. The old one lives on
  // in earlier frames and shares.
  if (!priv_Arena || priv_ArenaUsed + held > kArenaBytes) {
    priv_Arena = std::shared_ptr<std::uint8_t[]>(new std::uint8_t[kArenaBytes]);
    priv_ArenaUsed = 0;
  }
  std::uint8_t *copy = priv_Arena.get() + priv_ArenaUsed;
  std::memcpy(copy, Bytes, held);
  priv_ArenaUsed += held;

  // With nanosecond precision, tv_usec holds nanoseconds.
  const std::int64_t ns = Header.ts.tv_usec;
  // Example: tv_usec = 123,456,789 gives 123,456 µs and 789 ns.
  tTimingDetails timing = tTraceLoader::TimingFromUnixSeconds(Header.ts.tv_sec, ns / 1000,
                                                              static_cast<std::uint16_t>(ns % 1000));
  tWireDetails wire;
  wire.initialize();
  wire.LinkType = priv_Interfaces[Interface].LinkType;
  wire.CaptureSize = held;
  wire.WireSize = std::max(Header.len, held);
  wire.InterfaceID = Interface;
  wire.FrameType = tftPCAPngEnhanced;
  tFileFrameLocation where;
  where.initialize();
  where.FileIndex = 1;
  where.FileFrameIndex = ++priv_Frames;
  // Aliasing constructor: the pointer shares ownership of the arena, so each frame keeps the arena
  // it points into alive.
  const std::shared_ptr<const void> owner(priv_Arena, priv_Arena.get());
  // One frame object is reused for every packet. Visit must copy anything it keeps beyond the
  // call, and the bytes stay readable only through BytesShare.
  if (!priv_Frame)
    priv_Frame = std::make_unique<tRawFrame>(timing, wire, where, copy, owner);
  else
    priv_Frame->reassign(timing, wire, where, copy, owner);
  (*priv_Visit)(*priv_Frame);
}

// Checks in this order: the count, then stop or duration (which starts a drain), then waiting in
// poll, then dispatching from each ready interface until MaxFrames or the count is reached.
bool tLiveCapture::ReadFrames(const tVisit &Visit, std::size_t MaxFrames, int WaitMs) {
  if (priv_Ended || priv_Handles.empty()) return false;
  const auto end = [&](std::string Error) {
    priv_Ended = true;
    priv_Error = std::move(Error);
    return false;
  };
  // The count is checked before any waiting, so the call that follows the last counted frame ends
  // the capture.
  if (priv_Settings.Count > 0 && priv_Frames >= priv_Settings.Count) return end({});
  int wait = WaitMs;
  const std::int64_t now = ClockNs();
  // Asked to stop, or the duration is over: what the kernel captured until then is still read.
  // It hands packets over in blocks that it closes at the latest after the read timeout, so the
  // reading goes on for a little longer than that.
  if (!priv_Draining && (StopRequested() || (priv_Settings.DurationSeconds > 0 &&
                                             now >= priv_StartNs + priv_Settings.DurationSeconds * 1'000'000'000))) {
    // The drain starts only once. After that, stop requests and the duration are no longer
    // checked.
    priv_Draining = true;
    priv_DrainEndNs = now + kDrainNs;
  }
  if (priv_Draining) {
    if (now >= priv_DrainEndNs) return end({});
    // The + 1 rounds up the truncated division. Example: 250.4 ms left gives 250 + 1 = 251 ms, so
    // poll does not wake just before the drain ends.
    wait = static_cast<int>(std::min<std::int64_t>(wait, (priv_DrainEndNs - now) / 1'000'000 + 1));
  } else if (priv_Settings.DurationSeconds > 0) {
    const std::int64_t left = priv_StartNs + priv_Settings.DurationSeconds * 1'000'000'000 - now;
    // Here left is always positive, because an elapsed duration has already started the drain.
    // Example: 1.5 ms left gives 1 + 1 = 2 ms.
    wait = static_cast<int>(std::min<std::int64_t>(wait, left / 1'000'000 + 1));
  }
  // The vector is reused from call to call. Each entry's revents is reset when it is rebuilt here.
  std::vector<pollfd> &fds = priv_Polled;
  fds.resize(priv_Descriptors.size());
  for (std::size_t i = 0; i < fds.size(); ++i) fds[i] = {priv_Descriptors[i], POLLIN, 0};
  const int ready = ::poll(fds.data(), fds.size(), wait);
  if (ready < 0) {
    // Returns true with nothing handed over. A stop asked for by that signal is seen at the next
    // call, which then starts the drain.
    if (errno == EINTR) return true; // a signal: the stop is seen at the next call
    return end(std::string("cannot wait for packets: ") + std::strerror(errno));
  }
  // Take reaches Visit through this pointer. It is cleared before every return that follows a
  // dispatch.
  priv_Visit = &Visit;
  std::size_t handed = 0;
  // Interfaces are served in index order, so an earlier interface can use up MaxFrames and leave
  // the later ones for the next call.
  for (std::size_t i = 0; i < fds.size() && handed < MaxFrames; ++i) {
    // POLLERR and POLLHUP also lead to a dispatch, so an interface's failure surfaces as
    // PCAP_ERROR from pcap_dispatch.
    if ((fds[i].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
    // The count stops the capture at its frame exactly.
    std::int64_t most = static_cast<std::int64_t>(MaxFrames - handed);
    // Example: Count 10, 8 frames read, MaxFrames 100: most = 2, so this dispatch takes at most 2
    // packets.
    if (priv_Settings.Count > 0) most = std::min(most, priv_Settings.Count - priv_Frames);
    // pcap_dispatch is never given a count of 0 or less.
    if (most <= 0) break;
    struct tContext {
      tLiveCapture *Self;
      std::uint32_t Interface;
    } context{this, static_cast<std::uint32_t>(i)};
    // The count is capped at 1 << 30 to fit pcap_dispatch's int. The context on the stack only has
    // to live for this call.
    const int n = pcap_dispatch(
        priv_Handles[i], static_cast<int>(std::min<std::int64_t>(most, 1 << 30)),
        [](u_char *User, const pcap_pkthdr *Header, const u_char *Bytes) {
          const auto *c = reinterpret_cast<const tContext *>(User);
          c->Self->Take(c->Interface, *Header, Bytes);
        },
        reinterpret_cast<u_char *>(&context));
    if (n == PCAP_ERROR) {
      priv_Visit = nullptr;
      return end("capture on " + priv_Interfaces[i].Name + " failed: " + pcap_geterr(priv_Handles[i]));
    }
    // Negative results other than PCAP_ERROR add nothing to the total.
    if (n > 0) handed += static_cast<std::size_t>(n);
  }
  priv_Visit = nullptr;
  return true;
}

// Interface i gets the statistics of handle i. An interface whose pcap_stats call fails keeps its
// previous values.
void tLiveCapture::ReadStatistics() {
  for (std::size_t i = 0; i < priv_Handles.size(); ++i) {
    pcap_stat stats{};
    if (pcap_stats(priv_Handles[i], &stats) != 0) continue;
    priv_Interfaces[i].Received = stats.ps_recv;
    priv_Interfaces[i].DroppedByKernel = stats.ps_drop;
    priv_Interfaces[i].DroppedByInterface = stats.ps_ifdrop;
  }
}
