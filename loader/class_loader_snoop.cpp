/*
 * Reads snoop version 2 capture files: a 16-byte file header (magic, version, data link type),
 * then records made of a 24-byte header and the packet bytes. readTraceFileheader must run first;
 * it checks the header, sets the link type and a single interface, and places the read position
 * after the header. readBatchFromDisk then walks the records from that position, and the two
 * single-frame readers either walk from the first record or read the record at a given offset. All
 * paths check a record with readRecord before frameFromRecord builds a frame that points into the
 * mapping.
 */
#include "loader/class_loader_snoop.h"

#include "base/base_exceptions.h"
#include "base/class_logging.h"

#include <cstring>

namespace {

constexpr const char *kHeaderLocation = "tSnoopLoader.readTraceFileheader";
constexpr const char *kParseLocation = "tSnoopLoader.ParseFrameFromOffset";
constexpr const char *kBatchLocation = "tSnoopLoader.readBatchFromDisk";
// The file header is the 8-byte magic plus two 4-byte fields; a record header is six 4-byte
// fields.
constexpr std::int64_t kFileHeaderSize = 16;
constexpr std::int64_t kRecordHeaderSize = 24;
constexpr char kMagic[8] = {'s', 'n', 'o', 'o', 'p', 0, 0, 0};

} // namespace

tSnoopLoader::tSnoopLoader(std::string Filename, std::int32_t FileIndex)
    : tTraceLoader(std::move(Filename), FileIndex) {}

// Data link types not listed here give kUnknownLinkType instead of failing the load.
std::uint32_t tSnoopLoader::MapLinkType(std::uint32_t DataLinkType) {
  switch (DataLinkType) {
  case 0:
  case 4: return 1;
  case 2: return 6;
  case 8: return 10;
  default: return kUnknownLinkType;
  }
}

void tSnoopLoader::raiseUnexpectedEnd() {
  throw EInOutError("Error: unexpected end of snoop file (SnoopLoader.readBatchFromDisk).");
}

// boHeaderRead stays false until every check has passed, so the batch and single-frame readers
// refuse a file whose header was rejected.
void tSnoopLoader::readTraceFileheader() {
  iBatchFileOffset = 0;
  pBatchPosition = pData;
  bChannelCount = 1;
  boHeaderRead = false;
  const tByteView file = fileView();
  if (!file.has(0, kFileHeaderSize))
    throw EInOutError("Error: snoop file too short (SnoopLoader.readTraceFileheader).");
  if (std::memcmp(file.data(), kMagic, sizeof kMagic) != 0)
    throw EInOutError("Error: snoop file format unknown (SnoopLoader.readTraceFileheader).");
  priv_Version = file.u32(8, true);
  priv_DataLinkType = file.u32(12, true);
  if (priv_Version != 2)
    throw EInOutError("Error: Unsupported snoop version " + std::to_string(priv_Version) +
                      " (SnoopLoader.readTraceFileheader).");
  addLoaderMessage(msInfo, "snoop Format found: version 2, data link type " + std::to_string(priv_DataLinkType),
                   kHeaderLocation, 0);
  prot_LinkType = MapLinkType(priv_DataLinkType);
  iBatchFileOffset = kFileHeaderSize;
  pBatchPosition = pData + kFileHeaderSize;
  // A file holding only the header is at its end at once, so the first batch returns without
  // reading.
  if (mappedSize() <= kFileHeaderSize) boEOF = true;
  dTraceTimeUnit = 1.0;

  priv_PacketLinkID = addSingleFileInterface("Generic Interface from snoop File");
  boHeaderRead = true;
}

// Fails when fewer than 24 bytes remain at Offset, when RecordLength is below 24 plus
// IncludedLength (an included length of 60 needs a record length of at least 84), or when the
// packet bytes run past the file. So each accepted record advances the walk by at least 24 bytes.
bool tSnoopLoader::readRecord(std::int64_t Offset, tRecordHeader &Header) const {
  const tByteView record = fileView().sub(Offset, kRecordHeaderSize);
  if (record.empty()) return false;
  Header.OriginalLength = record.u32(0, true);
  Header.IncludedLength = record.u32(4, true);
  Header.RecordLength = record.u32(8, true);
  Header.Drops = record.u32(12, true);
  Header.Seconds = record.u32(16, true);
  Header.MicroSeconds = record.u32(20, true);
  // The sum is widened to 64 bits so that a large IncludedLength cannot wrap.
  if (Header.RecordLength < kRecordHeaderSize + std::int64_t{Header.IncludedLength}) return false;
  return fitsInFile(Offset + kRecordHeaderSize, Header.IncludedLength);
}

std::unique_ptr<tRawFrame> tSnoopLoader::frameFromRecord(std::int64_t FrameIndex, std::int64_t RecordOffset,
                                                         const tRecordHeader &Header) {
  const tFileFrameLocation position = recordLocation(RecordOffset, FrameIndex);
  tWireDetails wire;
  wire.initialize();
  wire.LinkType = prot_LinkType;
  // The local time shift is added to the whole seconds before they are converted, and the
  // microseconds are passed on unchanged.
  const std::int64_t seconds = std::int64_t{Header.Seconds} + LocalTimeShift(Header.Seconds);
  const tTimingDetails timing = TimingFromUnixSeconds(seconds, Header.MicroSeconds, 0);
  wire.CaptureSize = Header.IncludedLength;
  wire.WireSize = Header.OriginalLength;
  wire.FrameType = tftSnoop;
  wire.LinkID = priv_PacketLinkID;
  checkRecordSizes(wire, FrameIndex, kParseLocation);
  // The frame's bytes start just after the 24-byte record header.
  return makeMappedFrame(timing, wire, position, RecordOffset + kRecordHeaderSize);
}

std::unique_ptr<tRawFrame> tSnoopLoader::ParseFrameFromOffset(std::int64_t FrameIndex, std::int64_t &FileOffset,
                                                              const std::uint8_t *&Position) {
  const std::int64_t recordOffset = FileOffset;
  // The offset and the pointer are advanced together by the padded record length, so they must
  // agree on entry.
  SEG_ASSERT(pData != nullptr && Position == pData + recordOffset, "Read position and file offset disagree");
  tRecordHeader header;
  if (!readRecord(recordOffset, header)) raiseUnexpectedEnd();
  FileOffset += header.RecordLength;
  Position += header.RecordLength;
  return frameFromRecord(FrameIndex, recordOffset, header);
}

void tSnoopLoader::readBatchFromDisk() {
  if (!boHeaderRead)
    throw EInOutError("Error: snoop file header not read before batch load! (SnoopLoader.readBatchFromDisk).");
  beginBatch();
  if (takeEndError()) raiseUnexpectedEnd();
  if (boEOF) return;
  // An offset outside the record area ends the reading without an error.
  if (pData == nullptr || iBatchFileOffset < kFileHeaderSize || iBatchFileOffset >= iFileSize) {
    boEOF = true;
    return;
  }
  for (;;) {
    const std::int64_t recordOffset = iBatchFileOffset;
    // Frame numbers carry on across batches.
    const std::int64_t frameIndex = iTotalFramesRead + 1;
    tRecordHeader header;
    // A record that fails the checks ends the batch, and the frames read before it are still
    // delivered.
    if (!readRecord(recordOffset, header)) {
      noteRecordCutOff(frameIndex, recordOffset, "snoop", kBatchLocation);
      break;
    }
    auto frame = frameFromRecord(frameIndex, recordOffset, header);
    ++iFramesAvailable;
    ++iTotalFramesRead;
    addRawFrame(std::move(frame));
    // The padding after the last record may be cut off.
    iBatchFileOffset = recordOffset + header.RecordLength;
    // The offset is clamped to the file size so that trailing padding cannot leave the position
    // past the mapping.
    if (iBatchFileOffset >= iFileSize) {
      iBatchFileOffset = iFileSize;
      pBatchPosition = pData + iBatchFileOffset;
      boEOF = true;
      break;
    }
    pBatchPosition = pData + iBatchFileOffset;
    // At the memory limit the batch stops, and the next call resumes at iBatchFileOffset.
    if (boFrameMemLimited && iFramesAvailable >= iMaxFramesInMem) break;
  }
  finishBatch();
  if (takeEndError(iFramesAvailable == 0 && FramesAvailable() == 0)) raiseUnexpectedEnd();
}

std::unique_ptr<tRawFrame> tSnoopLoader::readSingleFrameFromDisk(std::uint64_t FrameIndex) {
  if (!boHeaderRead)
    throw EInOutError("Error: snoop file header not read before load! (SnoopLoader.readSingleFrameFromDisk).");
  if (FrameIndex == 0) throw EInOutError("Error: invalid frame index of 0 (SnoopLoader.readSingleFrameFromDisk).");
  // Counts records from 1 while walking from the first one. A record that fails the checks raises
  // an error, and a file that ends before FrameIndex is reached gives no frame.
  std::int64_t offset = kFileHeaderSize;
  for (std::uint64_t index = 1; offset < mappedSize(); ++index) {
    tRecordHeader header;
    if (!readRecord(offset, header)) raiseUnexpectedEnd();
    if (index == FrameIndex) return frameFromRecord(static_cast<std::int64_t>(FrameIndex), offset, header);
    offset += header.RecordLength;
  }
  return nullptr;
}

std::unique_ptr<tRawFrame> tSnoopLoader::readSingleFrameByOffset(std::int64_t Offset, std::uint64_t FrameIndex) {
  if (!boHeaderRead)
    throw EInOutError("Error: snoop file header not read before load! (SnoopLoader.readSingleFrameByOffset).");
  tRecordHeader header;
  // The record at Offset is read directly, without walking the records before it.
  if (!readRecord(Offset, header)) raiseUnexpectedEnd();
  return frameFromRecord(static_cast<std::int64_t>(FrameIndex), Offset, header);
}
