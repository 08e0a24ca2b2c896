#include "loader/class_loader_pcap.h"

#include "base/base_exceptions.h"
#include "base/class_logging.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr const char *kHeaderLocation = "tPCAPLoader.readTraceFileheader";
constexpr const char *kParseLocation = "tPCAPLoader.ParseFrameFromOffset";
constexpr const char *kBatchLocation = "tPCAPLoader.readBatchFromDisk";
constexpr std::int64_t kFileHeaderSize = 24;
// A record whose time lies further than this from the first record's does not look real to the
// search for a record start.
constexpr std::uint32_t kPlausibleSpan = 366u * 24 * 3600;

} // namespace

tPCAPLoader::tPCAPLoader(std::string Filename, std::int32_t FileIndex)
    : tTraceLoader(std::move(Filename), FileIndex) {}

std::uint32_t tPCAPLoader::MapLinkType(std::uint32_t HeaderValue, bool AIXFile) {
  if (AIXFile) {
    switch (HeaderValue) {
    case 6: return 1;
    case 7: return 101;
    case 9: return 6;
    case 15: return 10;
    default: return 0;
    }
  }
  // Header value 9 is PPP (LINKTYPE_PPP) and stays 9; it is not 51, which numbers PPPoE frames
  // that begin with the PPPoE header.
  switch (HeaderValue) {
  case 8: return 102;
  case 12: return 101;
  default:
    // Every other value is already in the pcap link-type numbering; the upper bits of the field
    // carry frame check sequence details and are not part of the link type.
    return HeaderValue & 0x03FFFFFFu;
  }
}

void tPCAPLoader::raiseUnexpectedEnd() {
  throw EInOutError("Error: unexpected end of PCAP file (PCAPLoader.readBatchFromDisk).");
}

void tPCAPLoader::readTraceFileheader() {
  iBatchFileOffset = 0;
  priv_ReadEnd = -1;
  pBatchPosition = pData;
  bChannelCount = 1;
  boHeaderRead = false;
  const std::int64_t size = mappedSize();
  if (size < 4) throw EInOutError("Error: PCAP file too short (PCAPLoader.readTraceFileheader).");
  const tByteView file = fileView();
  // The magic number is written in the writer's byte order: read little-endian, the byte-swapped
  // values mean a big-endian file.
  const std::uint32_t magic = file.u32le(0);
  const char *variant = nullptr;
  switch (magic) {
  case 0xA1B2C3D4: variant = "Standard"; break;
  case 0xD4C3B2A1: variant = "Standard Byte Swapped"; break;
  case 0xA1B2CD34: variant = "Modified Standard"; break;
  case 0x34CDB2A1: variant = "Modified Byte Swapped"; break;
  case 0xA1B23C4D: variant = "NanoSecond Standard"; break;
  case 0x4D3CB2A1: variant = "NanoSecond Byte Swapped"; break;
  default: throw EInOutError("Error: PCAP file format unknown (PCAPLoader.readTraceFileheader).");
  }
  // "Byte swapped" names the big-endian variants; every field is then read big-endian.
  boByteSwappedFile = magic == 0xD4C3B2A1 || magic == 0x34CDB2A1 || magic == 0x4D3CB2A1;
  boModifiedFileFormat = magic == 0xA1B2CD34 || magic == 0x34CDB2A1;
  priv_NanoSeconds = magic == 0xA1B23C4D || magic == 0x4D3CB2A1;
  priv_RecordHeaderSize = boModifiedFileFormat ? 24 : 16;
  addLoaderMessage(msInfo, std::string("PCAP Format found: ") + variant, kHeaderLocation, 0);
  pBatchPosition = pData + 4;

  if (size < kFileHeaderSize) throw EInOutError("Error: PCAP file too short (PCAPLoader.readTraceFileheader).");
  wMajorVersion = file.u16(4, boByteSwappedFile);
  wMinorVersion = file.u16(6, boByteSwappedFile);
  lSnapLength = file.u32(16, boByteSwappedFile);
  lNetworkType = file.u32(20, boByteSwappedFile);
  pBatchPosition = pData + kFileHeaderSize;
  if (wMajorVersion < 2) throw EInOutError("Error: Unsupported PCAP version (PCAPLoader.readTraceFileheader).");

  // AIX's tcpdump writes version 2.2 with its own interface type numbers and nanosecond
  // fractions. Other writers of version 2.2 use the usual numbers, so a 2.2 file counts as AIX
  // only when its link type is one of the AIX interface types.
  boAIXFile = wMajorVersion == 2 && wMinorVersion == 2 &&
              (lNetworkType == 6 || lNetworkType == 7 || lNetworkType == 9 || lNetworkType == 15);
  if (boAIXFile) priv_NanoSeconds = true;
  priv_ExchangedLengths = (wMajorVersion == 2 && wMinorVersion <= 3) || wMajorVersion == 543;
  prot_LinkType = MapLinkType(lNetworkType, boAIXFile);

  iBatchFileOffset = kFileHeaderSize;
  if (size <= kFileHeaderSize) boEOF = true;
  dTraceTimeUnit = 1.0;

  priv_PacketLinkID = addSingleFileInterface("Generic Interface from PCAP File");
  forgetVisitedFrame();
  boHeaderRead = true;
}

bool tPCAPLoader::readRecordHeader(std::int64_t Offset, tRecordHeader &Header) const {
  const tByteView record = fileView().sub(Offset, priv_RecordHeaderSize);
  if (record.empty()) return false;
  const bool big = boByteSwappedFile;
  Header.Seconds = record.u32(0, big);
  Header.Fraction = record.u32(4, big);
  Header.CaptureLength = record.u32(8, big);
  Header.WireLength = record.u32(12, big);
  // Writers of the old versions stored the wire length first; a captured length above the wire
  // length is that exchange, not a damaged record.
  if (priv_ExchangedLengths && Header.CaptureLength > Header.WireLength)
    std::swap(Header.CaptureLength, Header.WireLength);
  return true;
}

tTimingDetails tPCAPLoader::recordTiming(const tRecordHeader &Header) {
  const std::int64_t seconds = std::int64_t{Header.Seconds} + LocalTimeShift(Header.Seconds);
  return priv_NanoSeconds ? timingAt(seconds, Header.Fraction / 1000, static_cast<std::uint16_t>(Header.Fraction % 1000))
                          : timingAt(seconds, Header.Fraction, 0);
}

void tPCAPLoader::recordDetails(std::int64_t FrameIndex, const tRecordHeader &Header, tWireDetails &Wire,
                                tTimingDetails &Timing) {
  Wire.initialize();
  Wire.LinkType = prot_LinkType;
  Wire.CaptureSize = Header.CaptureLength;
  Wire.WireSize = Header.WireLength;
  Timing = recordTiming(Header);
  Wire.FrameType = tftPCAP;
  Wire.LinkID = priv_PacketLinkID;
  checkRecordSizes(Wire, FrameIndex, kParseLocation);
}

std::unique_ptr<tRawFrame> tPCAPLoader::frameFromRecord(std::int64_t FrameIndex, std::int64_t RecordOffset,
                                                        const tRecordHeader &Header) {
  tWireDetails wire;
  tTimingDetails timing;
  recordDetails(FrameIndex, Header, wire, timing);
  return makeMappedFrame(timing, wire, recordLocation(RecordOffset, FrameIndex), RecordOffset + priv_RecordHeaderSize);
}

std::unique_ptr<tRawFrame> tPCAPLoader::ParseFrameFromOffset(std::int64_t FrameIndex, std::int64_t &FileOffset,
                                                             const std::uint8_t *&Position) {
  const std::int64_t recordOffset = FileOffset;
  SEG_ASSERT(pData != nullptr && Position == pData + recordOffset, "Read position and file offset disagree");
  tRecordHeader header;
  if (!readRecordHeader(recordOffset, header)) raiseUnexpectedEnd();
  FileOffset += priv_RecordHeaderSize;
  Position += priv_RecordHeaderSize;
  if (!fitsInFile(FileOffset, header.CaptureLength)) return nullptr;
  return frameFromRecord(FrameIndex, recordOffset, header);
}

template <typename tTake> void tPCAPLoader::readBatchRecords(tTake &&Take) {
  if (!boHeaderRead)
    throw EInOutError("Error: PCAP file header not read before batch load! (PCAPLoader.readBatchFromDisk).");
  beginBatch();
  if (takeEndError()) raiseUnexpectedEnd();
  if (boEOF) return;
  if (iBatchFileOffset == 0)
    throw EInOutError("Error: invalid file offset - PCAP file header not read? (PCAPLoader.readBatchFromDisk).");
  const std::int64_t end = readEnd();
  if (pData == nullptr || iBatchFileOffset >= end) {
    boEOF = true;
    return;
  }
  const std::int64_t headerSize = priv_RecordHeaderSize;
  for (;;) {
    const std::int64_t recordOffset = iBatchFileOffset;
    const std::int64_t frameIndex = iTotalFramesRead + 1;
    tRecordHeader header;
    if (!readRecordHeader(recordOffset, header) || !fitsInFile(recordOffset + headerSize, header.CaptureLength)) {
      noteRecordCutOff(frameIndex, recordOffset, "PCAP", kBatchLocation);
      break;
    }
    ++iFramesAvailable;
    ++iTotalFramesRead;
    iBatchFileOffset = recordOffset + headerSize + header.CaptureLength;
    pBatchPosition = pData + iBatchFileOffset;
    if (iBatchFileOffset >= end) boEOF = true;
    const bool more = Take(frameIndex, recordOffset, header);
    if (boEOF || !more) break;
    if (boFrameMemLimited && iFramesAvailable >= iMaxFramesInMem) break;
  }
}

void tPCAPLoader::readBatchFromDisk() {
  readBatchRecords([this](std::int64_t FrameIndex, std::int64_t RecordOffset, const tRecordHeader &Header) {
    addRawFrame(frameFromRecord(FrameIndex, RecordOffset, Header));
    return true;
  });
  finishBatch();
  // A cut-off record at the very start of a batch has no frames to deliver first.
  if (takeEndError(iFramesAvailable == 0 && FramesAvailable() == 0)) raiseUnexpectedEnd();
}

bool tPCAPLoader::readBatchVisiting(const tFrameVisitor &Visit, std::int64_t &Visited) {
  Visited = 0;
  if (DupeCheckMode != dcNone) return false;
  readBatchRecords([&](std::int64_t FrameIndex, std::int64_t RecordOffset, const tRecordHeader &Header) {
    ++Visited;
    const tFileFrameLocation position = recordLocation(RecordOffset, FrameIndex);
    const std::int64_t bytesOffset = RecordOffset + priv_RecordHeaderSize;
    // Every record of the file has the same interface and kind: once the frame holds one, a
    // record whose sizes need no repair only changes what differs.
    if (visitFrameReady() && Header.CaptureLength <= Header.WireLength &&
        Header.CaptureLength <= tRawFrame::kMaxCaptureSize)
      return Visit(visitedNextRecord(recordTiming(Header), Header.CaptureLength, Header.WireLength, position,
                                     bytesOffset));
    tWireDetails wire;
    tTimingDetails timing;
    recordDetails(FrameIndex, Header, wire, timing);
    return Visit(visitedMappedFrame(timing, wire, position, bytesOffset));
  });
  finishVisitedBatch();
  if (takeEndError(Visited == 0)) raiseUnexpectedEnd();
  return true;
}

std::int64_t tPCAPLoader::RecordEnd(std::int64_t Offset) const {
  tRecordHeader header;
  if (!boHeaderRead || Offset < kFileHeaderSize || !readRecordHeader(Offset, header) ||
      !fitsInFile(Offset + priv_RecordHeaderSize, header.CaptureLength))
    return -1;
  return Offset + priv_RecordHeaderSize + header.CaptureLength;
}

std::int64_t tPCAPLoader::plausibleRecordEnd(std::int64_t Offset, std::uint32_t FirstSeconds) const {
  tRecordHeader h;
  if (!readRecordHeader(Offset, h) || !fitsInFile(Offset + priv_RecordHeaderSize, h.CaptureLength)) return -1;
  const std::uint32_t limit = std::max<std::uint32_t>(lSnapLength, tRawFrame::kMaxCaptureSize);
  const std::uint32_t distance = h.Seconds > FirstSeconds ? h.Seconds - FirstSeconds : FirstSeconds - h.Seconds;
  const bool plausible = h.Fraction < (priv_NanoSeconds ? 1'000'000'000u : 1'000'000u) &&
                         h.CaptureLength <= h.WireLength && h.CaptureLength <= limit && distance <= kPlausibleSpan;
  return plausible ? Offset + priv_RecordHeaderSize + h.CaptureLength : -1;
}

std::int64_t tPCAPLoader::FindRecordStart(std::int64_t From, std::int64_t To) const {
  // A start is taken when it and the records after it, up to kRun of them or the end of the
  // file, all look real.
  constexpr int kRun = 4;
  tRecordHeader first;
  if (!boHeaderRead || !readRecordHeader(kFileHeaderSize, first)) return -1;
  const tByteView file = fileView();
  const auto size = static_cast<std::int64_t>(file.size());
  From = std::max<std::int64_t>(From, kFileHeaderSize);
  To = std::min(To, size - priv_RecordHeaderSize + 1);
  // Only where the seconds field's most significant byte is one a time within the plausible span
  // of the first record's can have is a header checked: the byte is found with memchr, so the
  // bytes of a long frame are passed over quickly.
  const std::int64_t topAt = boByteSwappedFile ? 0 : 3;
  const auto topOf = [](std::int64_t Seconds) {
    return static_cast<int>((std::clamp<std::int64_t>(Seconds, 0, 0xFFFFFFFF) >> 24) & 0xFF);
  };
  const int lowTop = topOf(std::int64_t{first.Seconds} - kPlausibleSpan);
  const int highTop = topOf(std::int64_t{first.Seconds} + kPlausibleSpan);
  for (std::int64_t p = From; p < To; ++p) {
    // The next offset from p whose top byte is in [lowTop, highTop].
    std::int64_t next = To;
    for (int top = lowTop; top <= highTop; ++top) {
      const std::uint8_t *area = file.bytes(p + topAt, next - p);
      if (area == nullptr) continue;
      if (const void *hit = std::memchr(area, top, static_cast<std::size_t>(next - p)))
        next = static_cast<const std::uint8_t *>(hit) - file.data() - topAt;
    }
    if (next >= To) return -1;
    p = next;
    std::int64_t q = p;
    int run = 0;
    for (std::int64_t end; run < kRun && q < size && (end = plausibleRecordEnd(q, first.Seconds)) >= 0; ++run) q = end;
    if (run == kRun || (run > 0 && q == size)) return p;
  }
  return -1;
}

bool tPCAPLoader::setReadRange(std::int64_t Start, std::int64_t End, std::int64_t FramesBefore) {
  if (!boHeaderRead || Start < kFileHeaderSize || Start > iFileSize || FramesBefore < 0) return false;
  iBatchFileOffset = Start;
  pBatchPosition = pData + Start;
  iTotalFramesRead = FramesBefore;
  priv_ReadEnd = End;
  deferEndError(false); // a cut-off record of an earlier range is no concern of this one
  boEOF = Start >= readEnd();
  return true;
}

std::unique_ptr<tRawFrame> tPCAPLoader::readSingleFrameFromDisk(std::uint64_t FrameIndex) {
  if (!boHeaderRead)
    throw EInOutError("Error: PCAP file header not read before load! (PCAPLoader.readSingleFrameByOffset).");
  if (FrameIndex == 0) throw EInOutError("Error: invalid frame index of 0 (PCAPLoader.readSingleFrameFromDisk).");
  if (mappedSize() <= kFileHeaderSize) return nullptr;
  std::int64_t offset = kFileHeaderSize;
  for (std::uint64_t index = 1; offset < iFileSize; ++index) {
    tRecordHeader header;
    if (!readRecordHeader(offset, header)) raiseUnexpectedEnd();
    if (index == FrameIndex) return readSingleFrameByOffset(offset, FrameIndex);
    offset += priv_RecordHeaderSize + header.CaptureLength;
  }
  return nullptr;
}

std::unique_ptr<tRawFrame> tPCAPLoader::readSingleFrameByOffset(std::int64_t Offset, std::uint64_t FrameIndex) {
  if (!boHeaderRead)
    throw EInOutError("Error: PCAP file header not read before load! (PCAPLoader.readSingleFrameByOffset).");
  tRecordHeader header;
  if (!readRecordHeader(Offset, header) || !fitsInFile(Offset + priv_RecordHeaderSize, header.CaptureLength))
    raiseUnexpectedEnd();
  return frameFromRecord(static_cast<std::int64_t>(FrameIndex), Offset, header);
}
