/*
 * Provides the base of the capture file loaders: it holds the file bytes, the current batch of
 * parsed frames, the loader messages, the interface list and the cached local time shift. Opening
 * goes through resetForOpen and then adoptFile for a mapped file, or openMemory for a caller's
 * buffer; both set pData and pBatchPosition. A format subclass fills a batch between beginBatch
 * and finishBatch, passing each frame through addRawFrame for the duplicate check. Frames point
 * into the mapped bytes and hold priv_MappingShare, so the bytes outlive closeFile while frames
 * exist. The virtual defaults below return -1, false or nullptr for formats without random access
 * or visiting.
 */
#include "loader/class_traceloader.h"

#include "base/base_exceptions.h"
#include "base/class_logging.h"

#include <algorithm>
#include <limits>

tTraceLoader::tTraceLoader(std::string Filename, std::int32_t FileIndex)
    : sTracefilename(std::move(Filename)), iFileNumber(FileIndex) {
  LoaderMessageList.reserve(100);
}

// The batch frames are dropped before the loader's own shares of the mapping.
tTraceLoader::~tTraceLoader() {
  FrameList_ValidFrames.clear();
  priv_MappingShare.reset();
  priv_Mapping.reset();
}

// -1 means the record end is unknown.
std::int64_t tTraceLoader::RecordEnd(std::int64_t) const { return -1; }

// false means a read range cannot be set.
bool tTraceLoader::setReadRange(std::int64_t, std::int64_t, std::int64_t) { return false; }

// -1 means no record start was found.
std::int64_t tTraceLoader::FindRecordStart(std::int64_t, std::int64_t) const { return -1; }

// nullptr means the format cannot parse a frame at an offset.
std::unique_ptr<tRawFrame> tTraceLoader::ParseFrameFromOffset(std::int64_t, std::int64_t &, const std::uint8_t *&) {
  return nullptr;
}

bool tTraceLoader::openFile() {
  SEG_LOG_METHOD("tTraceLoader.openFile");
  resetForOpen();
  // A missing file is reported as critical, and nothing is mapped.
  if (!PlatformFileExists(sTracefilename)) {
    addLoaderMessage(msCritical, "file not found", "tTraceLoader.OpenFile", 0);
    return false;
  }
  auto mapping = std::make_shared<tFileMapping>();
  (void)mapping->open(sTracefilename); // a failure is reported by adoptFile
  return adoptFile(std::move(mapping));
}

void tTraceLoader::resetForOpen() {
  if (pData != nullptr)
    SEG_LOG_WARNING("Warning: file seems to be already mapped and reopened for a second time");
  boEOF = false;
  boReadFailed = false;
  boHeaderRead = false;
  LoaderMessageList.clear();
  priv_MessagesNotStored = 0;
  priv_EndErrorPending = false;
  // The visited frame from an earlier file is forgotten, so it is not reused for this one.
  forgetVisitedFrame();
}

bool tTraceLoader::openFile(std::shared_ptr<tFileMapping> File) {
  SEG_LOG_METHOD("tTraceLoader.openFile");
  resetForOpen();
  return adoptFile(std::move(File));
}

bool tTraceLoader::adoptFile(std::shared_ptr<tFileMapping> File) {
  if (!File || !File->isOpen()) {
    addLoaderMessage(msCritical, "file cannot be opened for reading", "tTraceLoader.OpenFile", 0);
    return false;
  }
  iFileSize = File->size();
  // An empty file is closed and rejected without a loader message.
  if (iFileSize == 0) {
    File->close();
    return false;
  }
  dtTimestamp = File->lastWriteTime();
  // A file that is already mapped is used as it is; otherwise mapping is attempted, and failure is
  // raised rather than returned.
  if (!File->isMapped() && !File->map()) {
    SEG_LOG_FATAL("Error: Memory file mapping failed, pData is NIL (traceloader.openFile).");
    throw EInOutError("Error: File mapping failed (traceloader.openFile).");
  }
  // A remapped file replaces the earlier mapping; frames still holding it keep it alive.
  FrameList_ValidFrames.clear();
  priv_Mapping = std::move(File);
  priv_MappingShare = priv_Mapping;
  // The first release of mapped pages happens once reading passes kReleaseLag + kReleaseStep.
  priv_NextRelease = kReleaseLag + kReleaseStep;
  pData = priv_Mapping->data();
  pBatchPosition = pData;
  return true;
}

bool tTraceLoader::openMemory(const std::uint8_t *Data, std::size_t Size, std::shared_ptr<const void> Owner) {
  SEG_LOG_METHOD("tTraceLoader.openMemory");
  resetForOpen();
  // The size must fit the signed iFileSize.
  if (Data == nullptr || Size == 0 || Size > static_cast<std::size_t>(INT64_MAX)) return false;
  FrameList_ValidFrames.clear();
  priv_Mapping.reset();
  // No mapping is kept here, so mappedRecordBytes never releases pages of this buffer. Owner is
  // handed to each frame to keep the buffer alive.
  priv_MappingShare = std::move(Owner);
  iFileSize = static_cast<std::int64_t>(Size);
  dtTimestamp = 0.0;
  pData = Data;
  pBatchPosition = pData;
  return true;
}

void tTraceLoader::closeFile() {
  SEG_LOG_METHOD("tTraceLoader.closeFile");
  FrameList_ValidFrames.clear();
  // Frames already handed out keep their own shares, so their bytes stay valid after this.
  priv_FramePool.clear(); // recycled frames still hold shares of the mapping
  priv_VisitFrame.reset();
  priv_MappingShare.reset();
  priv_Mapping.reset();
  // Clearing pData stops the next resetForOpen from warning about a second mapping.
  pData = nullptr;
  pBatchPosition = nullptr;
}

std::unique_ptr<tRawFrame> tTraceLoader::getRawFrame(std::int64_t Index) {
  const auto count = static_cast<std::int64_t>(FrameList_ValidFrames.size());
  // Indexes are 1-based.
  if (Index <= 0 || Index > count)
    throw EInOutError("Error: frame index out of bounds: " + std::to_string(Index) + " (max: " +
                      std::to_string(count) + ") (traceloader.getRawFrame).");
  auto &entry = FrameList_ValidFrames[static_cast<std::size_t>(Index - 1)];
  if (!entry.Frame)
    throw EInOutError("Error: frame #" + std::to_string(Index) +
                      " was already taken from the batch (traceloader.getRawFrame).");
  // The frame is moved out, so each frame can be taken once; the entry keeps its interface ID.
  return std::move(entry.Frame);
}

std::int64_t tTraceLoader::FramesAvailable() const {
  const auto count = static_cast<std::int64_t>(FrameList_ValidFrames.size());
  // The counter must equal the list length. addRawFrame lowers the counter for each duplicate it
  // drops, and that frame never enters the list.
  if (iFramesAvailable != count)
    throw EInOutError("Error: Frame count mismatch: " + std::to_string(iFramesAvailable) + " count <> " +
                      std::to_string(count) + " in the frame list (traceloader.getNumOfFrameAvailable).");
  return iFramesAvailable;
}

tCaptureInterface *tTraceLoader::getInterfaceForFrameByFrameIndex(std::int64_t FrameIndex) const {
  if (FrameIndex < 1 || FrameIndex > static_cast<std::int64_t>(FrameList_ValidFrames.size())) return nullptr;
  // The interface ID comes from the batch entry, so this works even after getRawFrame has taken
  // the frame.
  const std::uint32_t id = FrameList_ValidFrames[static_cast<std::size_t>(FrameIndex - 1)].InterfaceID;
  return id < static_cast<std::uint32_t>(tCaptureInterfaceList::kMaxInterfaces)
             ? InterfaceList.getInterfaceByIndex(static_cast<std::int32_t>(id))
             : nullptr;
}

tSecretsRecord tTraceLoader::getSecretsRecord(std::int64_t Index) const {
  if (Index < 1 || Index > SecretsCount())
    RaiseAssertion("Invalid Index (tTraceLoader.getSecretsRecord)", __FILE__, __LINE__);
  return SecretsRecords[static_cast<std::size_t>(Index - 1)];
}

void tTraceLoader::clearFramelist() { FrameList_ValidFrames.clear(); }

// Values are pinned to 1..kMaxMaxFramesInMem, so zero and negative values become 1.
void tTraceLoader::setMaxFramesInMem(std::int64_t v) { iMaxFramesInMem = std::clamp<std::int64_t>(v, 1, kMaxMaxFramesInMem); }

void tTraceLoader::setDupeCheckMethod(tDupeCheckMethod v) {
  DupeCheckMode = v;
  // The loader's mode and the handler's method are set together, because addRawFrame checks the
  // mode before calling the handler.
  DupeHandler.setDupeCheckMethod(v);
}

std::string tTraceLoader::CaptureModule() const {
  switch (iCaptureModule) {
  case 0: return "NDIS";
  case 2: return "GigPod";
  case 3: return "OtherPod";
  case 5: return "OtherPod2";
  case 6: return "GE10/GE20";
  case -1: return "Unknown";
  // Codes not listed, such as 1 and 4, show the number in the text.
  default: return "Unknown (" + std::to_string(iCaptureModule) + ")";
  }
}

void tTraceLoader::addLoaderMessage(tMsgSeverity Severity, std::string MessageText, std::string CodeLocation,
                                    std::int64_t FrameIndex) {
  tTraceLoaderMessage msg;
  msg.Severity = Severity;
  msg.FrameIndex = FrameIndex;
  msg.MessageText = std::move(MessageText);
  msg.CodeLocation = std::move(CodeLocation);
  // The event sees every message, including the ones not stored once the list is full.
  if (EventLoaderMessage) EventLoaderMessage(*this, msg);
  // The stored list stops at kMaxStoredMessages; further messages are only counted.
  if (LoaderMessageList.size() >= kMaxStoredMessages) {
    ++priv_MessagesNotStored;
    return;
  }
  LoaderMessageList.push_back(std::move(msg));
}

void tTraceLoader::addRawFrame(std::unique_ptr<tRawFrame> newFrame) {
  SEG_ASSERT(newFrame != nullptr, "");
  if (DupeCheckMode != dcNone && DupeHandler.FrameIsDuplicate(*newFrame)) {
    ++iFramesTossed;
    ++iTotalFramesTossed;
    --iFramesAvailable;
    return; // the frame is released here
  }
  const std::uint32_t iface = newFrame->InterfaceID();
  // The interface ID is copied before the frame is moved into the entry.
  FrameList_ValidFrames.push_back(tBatchEntry{std::move(newFrame), iface});
}

void tTraceLoader::beginBatch() {
  FrameList_ValidFrames.clear();
  priv_BatchStart = std::chrono::steady_clock::now();
  iFramesAvailable = 0;
  iFramesTossed = 0;
  iFramesDropped = 0;
}

void tTraceLoader::finishBatch() {
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - priv_BatchStart);
  // Frames per whole second, where a batch under one second counts as one. For example, 5000
  // frames in 2.7 s gives elapsed 2 and iFPS 2500.
  iFPS = elapsed.count() >= 1 ? iFramesAvailable / elapsed.count() : iFramesAvailable;
}

std::int64_t tTraceLoader::LocalTimeShift(std::int64_t UTCSeconds) {
  // A nonzero iUTCDelta is a fixed shift in hours and overrides the zone.
  if (iUTCDelta != 0) return std::int64_t{iUTCDelta} * 3600;
  // The cached shift answers every time inside the span the zone handler reported.
  if (UTCSeconds >= priv_ShiftFrom && UTCSeconds < priv_ShiftUntil) return priv_Shift;
  if (priv_KeepUTCTime) {
    // No shift, for every time: the lookup above answers from now on.
    priv_Shift = 0;
    priv_ShiftFrom = std::numeric_limits<std::int64_t>::min();
    priv_ShiftUntil = std::numeric_limits<std::int64_t>::max();
    return 0;
  }
  std::int64_t from = 0, until = 0;
  const std::int32_t bias = TimeZoneHandler.GetBiasForUnixTime(UTCSeconds, from, until);
  // The bias is cut to whole hours before negating. For example, bias -60 gives +3600, and bias
  // -330 gives -5 hours, so +18000.
  priv_Shift = -std::int64_t{bias / 60} * 3600;
  priv_ShiftFrom = from;
  priv_ShiftUntil = until;
  return priv_Shift;
}

tTimingDetails tTraceLoader::TimingFromUnixSeconds(std::int64_t Seconds, std::int64_t MicroSeconds,
                                                   std::uint16_t NanoTicks) {
  // The day is floored for negative times. For example, Seconds = -1 gives day -1 and TraceTicks
  // (86400 - 1) * 1,000,000 + MicroSeconds.
  std::int64_t day = Seconds / kSecsPerDay;
  if (Seconds % kSecsPerDay != 0 && Seconds < 0) --day;
  tTimingDetails t;
  t.AbsoluteTime = DateTimeFromUnixSeconds(Seconds);
  t.TraceTicks = (Seconds - day * kSecsPerDay) * 1'000'000 + MicroSeconds;
  t.NanoTicks = NanoTicks;
  return t;
}

tTimingDetails tTraceLoader::timingAt(std::int64_t Seconds, std::int64_t MicroSeconds, std::uint16_t NanoTicks) {
  // The base timing is rebuilt only when the second changes; frames within one second only add
  // their microseconds.
  if (!priv_TimingKnown || Seconds != priv_TimingSeconds) {
    priv_TimingBase = TimingFromUnixSeconds(Seconds, 0, 0);
    priv_TimingSeconds = Seconds;
    priv_TimingKnown = true;
  }
  tTimingDetails t = priv_TimingBase;
  t.TraceTicks += MicroSeconds;
  t.NanoTicks = NanoTicks;
  return t;
}

const std::uint8_t *tTraceLoader::mappedRecordBytes(std::uint32_t CaptureSize, std::int64_t BytesOffset) {
  // At most kMaxCaptureSize bytes are taken from the file, the same cap checkRecordSizes applies.
  const std::uint32_t held = std::min(CaptureSize, tRawFrame::kMaxCaptureSize);
  const std::uint8_t *bytes = fileView().bytes(BytesOffset, held);
  SEG_ASSERT(bytes != nullptr, "Frame bytes outside the mapped file");
  // Reading is assumed to go forward: once it passes priv_NextRelease, mapped pages more than
  // kReleaseLag behind are released. The next check comes kReleaseStep later, and only for a real
  // mapping with priv_ReleaseBehind set.
  if (BytesOffset >= priv_NextRelease && priv_Mapping && priv_ReleaseBehind) {
    priv_Mapping->releaseBefore(BytesOffset - kReleaseLag);
    priv_NextRelease = BytesOffset + kReleaseStep;
  }
  return bytes;
}

std::unique_ptr<tRawFrame> tTraceLoader::makeMappedFrame(const tTimingDetails &TimeDetails, const tWireDetails &WireDetails,
                                                         const tFileFrameLocation &FilePosition,
                                                         std::int64_t BytesOffset) {
  const std::uint8_t *bytes = mappedRecordBytes(WireDetails.CaptureSize, BytesOffset);
  // A recycled frame is reused when one is pooled, otherwise a new one is made.
  if (priv_FramePool.empty())
    return std::make_unique<tRawFrame>(TimeDetails, WireDetails, FilePosition, bytes, priv_MappingShare);
  std::unique_ptr<tRawFrame> frame = std::move(priv_FramePool.back());
  priv_FramePool.pop_back();
  frame->reassign(TimeDetails, WireDetails, FilePosition, bytes, priv_MappingShare);
  return frame;
}

const tRawFrame &tTraceLoader::visitedMappedFrame(const tTimingDetails &TimeDetails, const tWireDetails &WireDetails,
                                                  const tFileFrameLocation &FilePosition, std::int64_t BytesOffset) {
  const std::uint8_t *bytes = mappedRecordBytes(WireDetails.CaptureSize, BytesOffset);
  // One frame is reused for each visit. The returned reference changes with the next visit call.
  if (!priv_VisitFrame)
    priv_VisitFrame = std::make_unique<tRawFrame>(TimeDetails, WireDetails, FilePosition, bytes, priv_MappingShare);
  else
    priv_VisitFrame->reassign(TimeDetails, WireDetails, FilePosition, bytes, priv_MappingShare);
  return *priv_VisitFrame;
}

const tRawFrame &tTraceLoader::visitedNextRecord(const tTimingDetails &TimeDetails, std::uint32_t CaptureSize,
                                                 std::uint32_t WireSize, const tFileFrameLocation &FilePosition,
                                                 std::int64_t BytesOffset) {
  SEG_ASSERT(priv_VisitFrame != nullptr, "No visited frame to continue");
  // nextRecord reuses the frame set up by visitedMappedFrame, so that call must come first.
  priv_VisitFrame->nextRecord(TimeDetails, CaptureSize, WireSize, FilePosition, mappedRecordBytes(CaptureSize, BytesOffset));
  return *priv_VisitFrame;
}

bool tTraceLoader::readBatchVisiting(const tFrameVisitor &, std::int64_t &Visited) {
  // false with zero visited means the format has no visiting reader.
  Visited = 0;
  return false;
}

void tTraceLoader::recycleRawFrame(std::unique_ptr<tRawFrame> Frame) {
  // The pool holds at most kFramePoolSize frames; further frames are destroyed here, releasing
  // their mapping share.
  if (Frame && priv_FramePool.size() < kFramePoolSize) priv_FramePool.push_back(std::move(Frame));
}

tGUID tTraceLoader::addSingleFileInterface(const std::string &Description) {
  // The one interface has index 0 and uses the format's link type; its PacketLinkID is returned
  // for the frames to carry.
  auto iface = std::make_unique<tCaptureInterface>(0, prot_LinkType, ioFromFile);
  iface->setName("Unknown");
  iface->setDescription(Description);
  iface->setSpeedBPS(100'000'000);
  iface->setLinkType(prot_LinkType);
  const tGUID link = iface->PacketLinkID();
  InterfaceList.Add(std::move(iface));
  return link;
}

void tTraceLoader::checkRecordSizes(tWireDetails &Wire, std::int64_t FrameIndex, const char *Location) {
  // The wire-size fix runs first and only when prot_FixLoadErrors is set; the cap to
  // kMaxCaptureSize always applies. For example, capture 70000 with wire 60 and fixing on becomes
  // 60.
  if (prot_FixLoadErrors && Wire.CaptureSize > Wire.WireSize) {
    addLoaderMessage(msMajor,
                     "Fixing bad Capture size of " + std::to_string(Wire.CaptureSize) +
                         " bytes larger than wire size (" + std::to_string(Wire.WireSize) +
                         " bytes) detected for frame #" + std::to_string(FrameIndex),
                     Location, FrameIndex);
    Wire.CaptureSize = Wire.WireSize;
  }
  if (Wire.CaptureSize > tRawFrame::kMaxCaptureSize) {
    addLoaderMessage(msMajor,
                     "capture size exceeds maximum in frame #" + std::to_string(FrameIndex) + ", cut to " +
                         std::to_string(tRawFrame::kMaxCaptureSize) + " bytes",
                     Location, FrameIndex);
    Wire.CaptureSize = tRawFrame::kMaxCaptureSize;
  }
}

void tTraceLoader::noteRecordCutOff(std::int64_t FrameIndex, std::int64_t RecordOffset, const char *FileKind,
                                    const char *Location) {
  SEG_LOG_ERROR("Error while reading frame #" + std::to_string(FrameIndex) + " from " + FileKind +
                " file at offset " + std::to_string(RecordOffset));
  addLoaderMessage(msCritical,
                   std::string("unexpected end of ") + FileKind + " file in frame #" + std::to_string(FrameIndex) +
                       " at offset " + std::to_string(RecordOffset),
                   Location, FrameIndex);
  // The loader is marked at end of file, failed and incomplete, and the end error is then deferred
  // through deferEndError.
  boEOF = true;
  boReadFailed = true;
  LoaderStatus = lsIncompleteFile;
  deferEndError();
}
