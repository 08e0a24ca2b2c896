// The abstract reader of one capture file. The whole file is mapped read-only into memory and a
// format-specific subclass walks the mapped bytes record by record, turning each packet record
// into a tRawFrame. Frames are delivered in batches: each readBatchFromDisk replaces the previous
// batch with up to MaxFramesInMem new frames, which the caller takes one by one with getRawFrame.
//
// Use: openFile, readTraceFileheader, then readBatchFromDisk and getRawFrame(1 .. FramesAvailable)
// until a batch delivers no frame, then closeFile and release the loader.
//
// Frames refer to their bytes inside the mapping and hold a share of it, so a frame stays
// readable for as long as it lives, also after closeFile; the mapping is released with the last
// frame that refers to it. Offsets, sizes and counters are 64-bit, so files of any size are read.
#pragma once

#include "base/base_exceptions.h"
#include "base/base_guid.h"
#include "base/base_messages.h"
#include "base/base_structures.h"
#include "base/class_rawframe.h"
#include "base/definition_ip_addresses.h"
#include "loader/class_dupechecker.h"
#include "loader/class_framefilter.h"
#include "loader/class_interfacelist.h"
#include "loader/class_timezonedetails.h"
#include "loader/platform_filemapping.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

enum tLoaderStatus : std::uint8_t {
  lsSuccess,
  lsUnknown,
  lsGeneralWarning,
  lsWrongHeader,
  lsGeneralError,
  lsIncompleteFile,
  lsReadFailed,
  lsAbort
};

// A problem the loader recorded instead of raising it.
struct tTraceLoaderMessage {
  tMsgSeverity Severity = msNone;
  std::int64_t FrameIndex = 0; // the frame the message is about, 0 for file-level messages
  std::string MessageText;
  std::string CodeLocation; // the raising operation, such as "tPCAPLoader.readTraceFileheader"
};

class tTraceLoader;
// Called synchronously for every loader message.
using tOnFrameLoaderMessage = std::function<void(tTraceLoader &Sender, const tTraceLoaderMessage &Msg)>;

// Address-to-name entries found in a capture file (pcapng name resolution blocks).
struct tSimpleIPv4NameResolutionEntry {
  tIPv4Address IPv4Address;
  std::string FQDN;
};
struct tSimpleIPv6NameResolutionEntry {
  tIPv6Address IPv6Address;
  std::string FQDN;
};

template <typename Entry, typename Address> struct tSimpleNameResolutionList {
  std::vector<Entry> list;

  void initialize() { list.clear(); }
  void AddEntry(const Entry &entry) { list.push_back(entry); }
  void AddIPandFQDN(const Address &address, std::string name) {
    list.push_back(Entry{address, std::move(name)});
  }
  std::int32_t count() const { return static_cast<std::int32_t>(list.size()); }
  // 1-based; an index outside 1..count gives an entry with an empty name and a zero address.
  Entry GetEntry(std::int32_t index) const {
    if (index < 1 || index > count()) {
      Entry e{};
      e.FQDN.clear();
      return e;
    }
    return list[static_cast<std::size_t>(index - 1)];
  }
};
using tSimpleIPv4NameResolutionList = tSimpleNameResolutionList<tSimpleIPv4NameResolutionEntry, tIPv4Address>;
using tSimpleIPv6NameResolutionList = tSimpleNameResolutionList<tSimpleIPv6NameResolutionEntry, tIPv6Address>;

class tTraceLoader {
public:
  static constexpr std::int64_t kDefaultMaxFramesInMem = 10'000;
  static constexpr std::int64_t kMaxMaxFramesInMem = 10'000'000;
  // Messages kept in the message list; later ones still reach the onLoadMessage handler and are
  // counted in MessagesNotStored, so a damaged file cannot exhaust memory with messages.
  static constexpr std::size_t kMaxStoredMessages = 100'000;

  // A loader for the file, not yet opened. FileIndex becomes every frame's FileIndex.
  tTraceLoader(std::string Filename, std::int32_t FileIndex);
  virtual ~tTraceLoader();
  tTraceLoader(const tTraceLoader &) = delete;
  tTraceLoader &operator=(const tTraceLoader &) = delete;

  // --- Format-specific operations ------------------------------------------------------------
  virtual tCaptureFileType FileFormat() const = 0;
  // Reads the packet record at Position (file offset FileOffset), advances both past the record
  // header (not past the packet bytes) and returns the new frame, or none when the record cannot
  // be turned into a frame. Formats whose records carry their own length need not use it; the
  // default returns none.
  virtual std::unique_ptr<tRawFrame> ParseFrameFromOffset(std::int64_t FrameIndex, std::int64_t &FileOffset,
                                                          const std::uint8_t *&Position);
  // Checks and reads the file header, sets the link type, creates the declared interfaces,
  // leaves the read position at the first record and sets the header-read flag.
  virtual void readTraceFileheader() = 0;
  // Replaces the current batch with the next frames of the file.
  virtual void readBatchFromDisk() = 0;
  // Called with each frame of a batch as it is read; false ends the batch after that frame.
  using tFrameVisitor = std::function<bool(const tRawFrame &Frame)>;
  // Reads the next batch like readBatchFromDisk, but hands each frame to Visit as soon as it is
  // read instead of keeping it for getRawFrame: the frame is one object the loader reuses and is
  // valid during the call only (its bytes stay readable as mappingShare says). Visited counts the
  // frames handed over; the batch keeps none. Errors are raised as readBatchFromDisk raises them,
  // after the frames read before them were visited. False, with nothing read, when the format has
  // no such path or the duplicate check is on: readBatchFromDisk then reads the batch.
  virtual bool readBatchVisiting(const tFrameVisitor &Visit, std::int64_t &Visited);
  // --- Reading a file in parts: several loaders on one mapping, each on a range of records ----
  // Whether the format can be read in parts (readsInParts) at all.
  virtual bool readsInParts() const { return false; }
  // The end of the record at file offset Offset (the offset of the next record) when the whole
  // record lies inside the file and would be read as a frame; -1 otherwise (a record cut off by
  // the end of the file, or a format not read in parts). Needs the file header read.
  virtual std::int64_t RecordEnd(std::int64_t Offset) const;
  // The first file offset in [From, To) where a run of records that look real begins (a guess:
  // the caller must confirm it, as a record boundary can only be known by walking from the first
  // record); -1 when there is none, or for a format not read in parts.
  virtual std::int64_t FindRecordStart(std::int64_t From, std::int64_t To) const;
  // Restricts the reading to the records that start from file offset Start (a record boundary)
  // up to, not including, End (or to the end of the file), numbered from FramesBefore + 1. Needs
  // the file header read; false for a format not read in parts.
  virtual bool setReadRange(std::int64_t Start, std::int64_t End, std::int64_t FramesBefore);
  // Whether the pages far behind the newest frame are given back as the reading goes on (on by
  // default). A loader that reads one part of a file beside others leaves that to the reader of
  // the whole.
  void setReleaseBehind(bool On) { priv_ReleaseBehind = On; }
  // Timing of a frame at Seconds (since 1970-01-01, already shifted) plus a sub-second part.
  static tTimingDetails TimingFromUnixSeconds(std::int64_t Seconds, std::int64_t MicroSeconds,
                                              std::uint16_t NanoTicks);
  // The capture filter ForEachFrame applies to the frames read (nullptr: every frame is taken):
  // the run's filter (tFrameFilter::RunFilter) when the loader was made.
  const tFrameFilter *frameFilter() const { return priv_Filter; }
  void setFrameFilter(const tFrameFilter *Filter) { priv_Filter = Filter; }
  // Random access: the FrameIndex-th (1-based) packet record as a new frame owned by the caller.
  virtual std::unique_ptr<tRawFrame> readSingleFrameFromDisk(std::uint64_t FrameIndex) = 0;
  // Random access: a frame from the record at file offset Offset, numbered FrameIndex.
  virtual std::unique_ptr<tRawFrame> readSingleFrameByOffset(std::int64_t Offset, std::uint64_t FrameIndex) = 0;

  // What keeps the bytes of the open file alive (frames hold a share of it); empty while nothing
  // is open. A holder of a share can read frame bytes after the file was closed.
  std::shared_ptr<const void> mappingShare() const { return priv_MappingShare; }

  // --- Common operations ---------------------------------------------------------------------
  // Maps the file. False when it does not exist ("file not found" message), cannot be opened, or
  // is empty (no message). A failed mapping raises EInOutError.
  bool openFile();
  // The same for a file the caller has already opened (format detection read its head through
  // it), so the file is opened only once.
  bool openFile(std::shared_ptr<tFileMapping> File);
  // Reads a capture held in memory instead of a file (Size bytes at Data, kept alive by Owner,
  // which frames share). False when the buffer is empty. The file time stamp is 0.
  bool openMemory(const std::uint8_t *Data, std::size_t Size, std::shared_ptr<const void> Owner);
  // Releases the current batch's untaken frames and the loader's hold on the mapping.
  void closeFile();
  // The Index-th (1-based) frame of the current batch; the caller takes it over. Each frame can
  // be taken once. A bad index raises EInOutError.
  std::unique_ptr<tRawFrame> getRawFrame(std::int64_t Index);
  // Gives a frame the caller has finished with back to the loader, which reuses the object for a
  // later record instead of allocating a new one (optional; the frame may come from any loader).
  void recycleRawFrame(std::unique_ptr<tRawFrame> Frame);
  // Number of frames in the current batch (EInOutError when the count and the list disagree).
  std::int64_t FramesAvailable() const;
  // The capture interface of the FrameIndex-th (1-based) frame of the current batch; none for an
  // index outside the batch or an interface not in the list.
  tCaptureInterface *getInterfaceForFrameByFrameIndex(std::int64_t FrameIndex) const;
  // A copy of the Index-th (1-based) secrets record; EAssertionFailed for any other index.
  tSecretsRecord getSecretsRecord(std::int64_t Index) const;
  // Empties the current batch (frames not taken are released).
  void clearFramelist();

  // --- Properties ----------------------------------------------------------------------------
  const tOnFrameLoaderMessage &onLoadMessage() const { return EventLoaderMessage; }
  void setOnLoadMessage(tOnFrameLoaderMessage handler) { EventLoaderMessage = std::move(handler); }
  const std::string &Filename() const { return sTracefilename; }
  // The file number every frame gets as its FileIndex.
  std::int32_t FileNumber() const { return iFileNumber; }
  double StartDateTime() const { return TraceDateTime; }
  std::int64_t Filesize() const { return iFileSize; }
  std::int64_t Position() const { return iBatchFileOffset; }
  bool FramesInMemLimited() const { return boFrameMemLimited; }
  void setFramesInMemLimited(bool v) { boFrameMemLimited = v; }
  std::int64_t MaxFramesInMem() const { return iMaxFramesInMem; }
  // Clamped to 1 .. 10,000,000.
  void setMaxFramesInMem(std::int64_t v);
  std::int64_t FrameDuplicatesFound() const { return iFramesTossed; }
  std::int64_t TotalFramesRead() const { return iTotalFramesRead; }
  std::int64_t TotalFramesSkipped() const { return iFramesSkipped; }
  std::int64_t TotalFramesUnknown() const { return iFramesUnknown; }
  std::int64_t TotalFrameDuplicatesFound() const { return iTotalFramesTossed; }
  std::int64_t FramesDropped() const { return iFramesDropped; }
  std::int64_t TotalFramesDropped() const { return iTotalFramesDropped; }
  std::uint32_t LineSpeed() const { return lwLineSpeed; }
  std::uint8_t Channels() const { return bChannelCount; }
  bool isEOF() const { return boEOF; }
  bool ReadFailed() const { return boReadFailed; }
  bool HeaderRead() const { return boHeaderRead; }
  std::int64_t FPS() const { return iFPS; }
  std::int32_t UTCDelta() const { return iUTCDelta; }
  void setUTCDelta(std::int32_t v) { iUTCDelta = v; }
  // Frame times in UTC, without the local time zone shift (a UTCDelta still applies). Set it
  // before the file header is read.
  bool KeepUTCTime() const { return priv_KeepUTCTime; }
  void setKeepUTCTime(bool v) { priv_KeepUTCTime = v; }
  tLoaderStatus Status() const { return LoaderStatus; }
  std::uint32_t LinkType() const { return prot_LinkType; }
  bool FrameSlicing() const { return boFrameSlicing; }
  bool LocalFramesCaptured() const { return boLocalFramesCaptured; }
  // "NDIS", "GigPod", "OtherPod", "OtherPod2", "GE10/GE20", "Unknown" or "Unknown (<n>)".
  std::string CaptureModule() const;
  const std::vector<tTraceLoaderMessage> &MessageList() const { return LoaderMessageList; }
  std::int64_t MessageCount() const { return static_cast<std::int64_t>(LoaderMessageList.size()); }
  std::int64_t MessagesNotStored() const { return priv_MessagesNotStored; }
  double FileTimeStamp() const { return dtTimestamp; }
  tDupeCheckMethod DupeCheckMethod() const { return DupeCheckMode; }
  void setDupeCheckMethod(tDupeCheckMethod v);
  std::int32_t DupeHistoryTimeLimit() const { return DupeHandler.MaxTimeDelta(); }
  void setDupeHistoryTimeLimit(std::int32_t v) { DupeHandler.setMaxTimeDelta(v); }
  std::int32_t DupeHistoryFrameLimit() const { return DupeHandler.MaxHistorySize(); }
  void setDupeHistoryFrameLimit(std::int32_t v) { DupeHandler.setMaxHistorySize(v); }
  tCaptureInterfaceList &CaptureInterfaces() { return InterfaceList; }
  const tCaptureInterfaceList &CaptureInterfaces() const { return InterfaceList; }
  const tSimpleIPv4NameResolutionList &NameResolutionManagerIPv4() const { return IPv4NameResolutionMgr; }
  const tSimpleIPv6NameResolutionList &NameResolutionManagerIPv6() const { return IPv6NameResolutionMgr; }
  const std::vector<std::string> &HeaderComments() const { return HeaderCommentList; }
  void setHeaderComments(std::vector<std::string> v) { HeaderCommentList = std::move(v); }
  const std::vector<std::string> &Hardware() const { return HardwareInfoList; }
  const std::vector<std::string> &OperatingSystem() const { return OperatingSystemList; }
  const std::vector<std::string> &Userapplication() const { return UserApplicationList; }
  bool FixLoadErrors() const { return prot_FixLoadErrors; }
  void setFixLoadErrors(bool v) { prot_FixLoadErrors = v; }
  std::int64_t SecretsCount() const { return static_cast<std::int64_t>(SecretsRecords.size()); }
  const tGUID &CaptureSystemGUID() const { return prot_CaptureSystemGUID; }
  tTimeZoneHandler &TimeZone() { return TimeZoneHandler; }

protected:
  // --- For the format loaders ----------------------------------------------------------------
  // Records a message and passes it to the onLoadMessage handler.
  // A record's captured length above its wire length is set to the wire length when load errors
  // are fixed, and one above what a frame holds is cut to that; each is a loader message at
  // Location.
  void checkRecordSizes(tWireDetails &Wire, std::int64_t FrameIndex, const char *Location);
  // A record cut off by the end of the file at RecordOffset: "unexpected end of <FileKind> file"
  // as a critical loader message at Location; the reading ends, reported as incomplete, with the
  // end-of-data error raised once the frames before it were delivered.
  void noteRecordCutOff(std::int64_t FrameIndex, std::int64_t RecordOffset, const char *FileKind,
                        const char *Location);
  // The one capture interface of a format without interface records (pcap, snoop, ENC):
  // interface 0, named "Unknown", with the file's link type, 100 Mbit/s and Description; returns
  // its packet link id.
  tGUID addSingleFileInterface(const std::string &Description);
  void addLoaderMessage(tMsgSeverity Severity, std::string MessageText, std::string CodeLocation,
                        std::int64_t FrameIndex);
  // Puts a new frame into the current batch, unless the duplicate check drops it (then it is
  // released, counted as tossed and taken back out of iFramesAvailable).
  void addRawFrame(std::unique_ptr<tRawFrame> newFrame);
  // Start of every batch: empties the batch, notes the time and zeroes the batch counters.
  void beginBatch();
  // End of every batch: frames per second of the batch.
  void finishBatch();
  // Seconds to add to a UTC time (seconds since 1970-01-01) for local time: UTCDelta hours when
  // set, otherwise the whole hours of the time zone bias at that time.
  std::int64_t LocalTimeShift(std::int64_t UTCSeconds);
  // The same, with the date part kept from the previous call for the same Seconds: consecutive
  // records mostly fall into the same second.
  tTimingDetails timingAt(std::int64_t Seconds, std::int64_t MicroSeconds, std::uint16_t NanoTicks);
  // The mapped file as a checked view (empty while nothing is mapped): every field of a header or
  // record is read through it.
  tByteView fileView() const { return tByteView(pData, static_cast<std::size_t>(mappedSize())); }
  // True when Length bytes starting at file offset Offset lie inside the mapped file (never
  // while nothing is mapped).
  bool fitsInFile(std::int64_t Offset, std::int64_t Length) const { return fileView().has(Offset, Length); }
  // A record cut off by the end of the readable data ends the batch: the frames read before it
  // are delivered first, and the error is raised at the start of the next batch, or at the end of
  // this one when it has no frame to deliver. deferEndError(true) notes the error (false drops
  // it); takeEndError(When) is true once for a noted error when When holds, and the caller
  // raises it.
  void deferEndError(bool Pending = true) { priv_EndErrorPending = Pending; }
  bool takeEndError(bool When = true) {
    if (!priv_EndErrorPending || !When) return false;
    priv_EndErrorPending = false;
    return true;
  }
  // Where the record of frame FrameIndex (1-based) starts: this file, that frame, file offset Offset.
  tFileFrameLocation recordLocation(std::int64_t Offset, std::int64_t FrameIndex) const {
    tFileFrameLocation position;
    position.FileIndex = iFileNumber;
    position.FileFrameIndex = FrameIndex;
    position.FileOffset = Offset;
    return position;
  }
  // Size of the mapped file; 0 while nothing is mapped.
  std::int64_t mappedSize() const { return pData ? iFileSize : 0; }
  // A frame that refers to its captured bytes at file offset BytesOffset inside the mapping
  // (checked) and keeps the mapping alive.
  std::unique_ptr<tRawFrame> makeMappedFrame(const tTimingDetails &TimeDetails, const tWireDetails &WireDetails,
                                             const tFileFrameLocation &FilePosition, std::int64_t BytesOffset);
  // The same frame in the one object readBatchVisiting hands over, reused from record to record.
  const tRawFrame &visitedMappedFrame(const tTimingDetails &TimeDetails, const tWireDetails &WireDetails,
                                      const tFileFrameLocation &FilePosition, std::int64_t BytesOffset);
  // The same for a record of the interface and kind of the record the visited frame holds, whose
  // captured length needs no repair: only what differs is set. Only when visitFrameReady.
  const tRawFrame &visitedNextRecord(const tTimingDetails &TimeDetails, std::uint32_t CaptureSize,
                                     std::uint32_t WireSize, const tFileFrameLocation &FilePosition,
                                     std::int64_t BytesOffset);
  // The visited frame holds a record of the open file, read after its file header.
  bool visitFrameReady() const { return priv_VisitFrame != nullptr; }
  // What a new file or file header does: the next visited frame is made afresh.
  void forgetVisitedFrame() { priv_VisitFrame.reset(); }
  // End of a batch whose frames were all visited: none waits in the batch.
  void finishVisitedBatch() {
    finishBatch();
    iFramesAvailable = 0;
  }
  const std::uint8_t *viewEnd() const { return pData ? pData + iFileSize : nullptr; }

  tOnFrameLoaderMessage EventLoaderMessage;
  const std::uint8_t *pData = nullptr;         // start of the mapped file; none while closed
  const std::uint8_t *pBatchPosition = nullptr; // read position inside the mapping
  std::string sTracefilename;
  std::int32_t iFileNumber;
  double TraceDateTime = 0.0;
  std::int64_t iFileSize = 0;
  std::uint32_t lwFramesInFile = 0;
  std::int64_t iBatchFileOffset = 0; // 0 means "header not read"
  bool boEOF = false;
  bool boReadFailed = false;
  bool boFrameMemLimited = true;
  std::int64_t iMaxFramesInMem = kDefaultMaxFramesInMem;
  tLoaderStatus LoaderStatus = lsSuccess;
  std::int32_t iUTCDelta = 0;
  std::uint32_t lwLineSpeed = 0;
  std::int64_t iFramesAvailable = 0;
  std::int64_t iTotalFramesRead = 0;
  std::int64_t iFramesSkipped = 0;
  std::int64_t iFramesUnknown = 0;
  std::int64_t iFPS = 0;
  std::vector<tTraceLoaderMessage> LoaderMessageList;
  double dTraceTimeUnit = 0.0;
  bool boFrameSlicing = false;
  bool boLocalFramesCaptured = false;
  std::uint8_t bBladeCount = 1;
  std::array<bool, 5> bS6000BladeActive{}; // indexed 1 to 4
  std::uint8_t bChannelCount = 0;
  std::int8_t iCaptureModule = -1;
  bool boHeaderRead = false;
  double dtTimestamp = 0.0;
  tDupeCheckMethod DupeCheckMode = dcNone;
  std::int64_t iFramesDropped = 0;
  std::int64_t iTotalFramesDropped = 0;
  std::int64_t iFramesTossed = 0;
  std::int64_t iTotalFramesTossed = 0;
  std::uint32_t prot_LinkType = 0;
  tDupeChecker DupeHandler{dcNone, 20, 1000};
  bool prot_FixLoadErrors = true;
  std::int32_t InterfaceCount = -1; // index of the last interface the file declared
  tCaptureInterfaceList InterfaceList;
  std::vector<std::string> HeaderCommentList;
  std::vector<std::string> HardwareInfoList;
  std::vector<std::string> OperatingSystemList;
  std::vector<std::string> UserApplicationList;
  std::vector<tSecretsRecord> SecretsRecords;
  tGUID prot_CaptureSystemGUID;
  tSimpleIPv4NameResolutionList IPv4NameResolutionMgr;
  tSimpleIPv6NameResolutionList IPv6NameResolutionMgr;
  tTimeZoneHandler TimeZoneHandler;

private:
  // What every open does first: clears the flags and messages of an earlier file.
  void resetForOpen();
  // Takes over an opened file and maps it (the common part of both openFile forms).
  bool adoptFile(std::shared_ptr<tFileMapping> File);

  struct tBatchEntry {
    std::unique_ptr<tRawFrame> Frame; // empty once taken
    std::uint32_t InterfaceID = 0;
  };
  std::vector<tBatchEntry> FrameList_ValidFrames; // the current batch
  std::shared_ptr<tFileMapping> priv_Mapping;
  std::shared_ptr<const void> priv_MappingShare; // the same object, as frames hold it
  std::chrono::steady_clock::time_point priv_BatchStart;
  std::int64_t priv_MessagesNotStored = 0;
  bool priv_EndErrorPending = false; // see deferEndError
  bool priv_KeepUTCTime = false;     // see setKeepUTCTime
  // The time zone shift of the last lookup and the UTC seconds [from, until) it holds for.
  std::int64_t priv_ShiftFrom = 0;
  std::int64_t priv_ShiftUntil = 0;
  std::int64_t priv_Shift = 0;
  // Frames given back by the caller, reused by makeMappedFrame: enough for a batch of the size a
  // streaming reader uses.
  static constexpr std::size_t kFramePoolSize = 4096;
  std::vector<std::unique_ptr<tRawFrame>> priv_FramePool;
  // The pages of a mapped file that lie this far behind the newest frame are given back, in steps
  // of kReleaseStep: the frames handed out since then are decoded long before the reader gets
  // that far ahead, and a late access would only read the bytes from the file again.
  static constexpr std::int64_t kReleaseLag = std::int64_t{64} << 20;
  static constexpr std::int64_t kReleaseStep = std::int64_t{16} << 20;
  std::int64_t priv_NextRelease = kReleaseLag + kReleaseStep;
  bool priv_ReleaseBehind = true;
  const tFrameFilter *priv_Filter = tFrameFilter::RunFilter();
  // The frame readBatchVisiting hands over.
  std::unique_ptr<tRawFrame> priv_VisitFrame;
  // timingAt's last second and its timing at sub-second 0.
  std::int64_t priv_TimingSeconds = 0;
  tTimingDetails priv_TimingBase;
  bool priv_TimingKnown = false;
  // The CaptureSize bytes of a record (checked against the mapping; cut to what a frame holds) and
  // the release of pages far behind them.
  const std::uint8_t *mappedRecordBytes(std::uint32_t CaptureSize, std::int64_t BytesOffset);
};

// The one walk over the frames of an open loader whose file header was read, from its read
// position to the end of the file (or of the range it reads): batch after batch, each frame
// handed over as it is read where the format can (readBatchVisiting), else each frame of a batch
// read whole (readBatchFromDisk and getRawFrame; the frames of a batch that ends in an error are
// walked as well). Walk provides:
//   bool Take(const tRawFrame &Frame)  false when the caller's own batch is full: a batch read
//                                      whole goes on after Full(), a visited batch ends there
//   void Full()
//   void EndOfBatch(std::int64_t Frames) after each batch, with the frames read in it
//   void Failed(const Exception &Error) an error the loader raised, which ends the walk after the
//                                      frames read before it
//   void LeftOut(const tRawFrame &Frame) a frame the loader's capture filter does not accept,
//                                      instead of Take (it still counts as read)
// An error of Take propagates as it is. Returns false when the walk ended in a loader error.
template <class tWalk> bool ForEachFrame(tTraceLoader &Loader, tWalk &Walk) {
  const tFrameFilter *const filter = Loader.frameFilter();
  bool failed = false;
  const auto step = [&](auto &&Step) {
    try {
      Step();
      return true;
    } catch (const Exception &Error) {
      Walk.Failed(Error);
      failed = true;
      return false;
    }
  };
  for (bool more = true; more;) {
    std::int64_t visited = 0;
    bool visiting = false;
    std::exception_ptr takeError;
    more = step([&] {
      visiting = Loader.readBatchVisiting(
          [&](const tRawFrame &Frame) {
            // The error of the caller's own work is not the loader's: raised below.
            try {
              if (filter != nullptr && !filter->Matches(Frame)) {
                Walk.LeftOut(Frame);
                return true;
              }
              return Walk.Take(Frame);
            } catch (...) {
              takeError = std::current_exception();
              return false;
            }
          },
          visited);
    });
    if (takeError) std::rethrow_exception(takeError);
    if (visiting || !more) {
      if (visited == 0) break;
      Walk.EndOfBatch(visited);
      continue;
    }
    more = step([&] { Loader.readBatchFromDisk(); });
    std::int64_t available = 0;
    if (!step([&] { available = Loader.FramesAvailable(); }) || available == 0) break;
    for (std::int64_t k = 1; k <= available; ++k) {
      std::unique_ptr<tRawFrame> frame;
      if (!step([&] { frame = Loader.getRawFrame(k); })) {
        more = false;
        break;
      }
      if (!frame) continue;
      if (filter != nullptr && !filter->Matches(*frame)) {
        Walk.LeftOut(*frame);
        Loader.recycleRawFrame(std::move(frame));
        continue;
      }
      const bool room = Walk.Take(*frame);
      Loader.recycleRawFrame(std::move(frame));
      if (!room) Walk.Full();
    }
    Walk.EndOfBatch(available);
  }
  return !failed;
}
