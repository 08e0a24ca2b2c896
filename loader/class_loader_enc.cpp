/*
 * Reads ENC captures by walking type-and-length records that start right after the signature.
 * readTraceFileheader checks the signature and the version record, takes the link type, time unit
 * and capture start from it, and sets the batch offset to the first record after it.
 * readBatchFromDisk and readSingleFrameFromDisk then step from record to record, while
 * ParseFrameFromOffset and readSingleFrameByOffset start directly at a frame header. Every path
 * builds its frame through frameAt, which reads the 14-byte frame header and keeps the frame's
 * bytes inside its record. Damage found during a batch goes through stopAtDamage, so the end error
 * is raised at the end of that batch only if it delivered no frames, and otherwise on the next
 * call.
 */
#include "loader/class_loader_enc.h"

#include "base/base_exceptions.h"
#include "base/class_logging.h"

#include <cmath>
#include <cstring>

namespace {

constexpr const char *kParseLocation = "tENCLoader.ParseFrameFromOffset";
constexpr const char *kBatchLocation = "tENCLoader.readBatchFromDisk";

// The signature is 17 bytes and includes the trailing 0x1A but not the array's terminating NUL;
// kSignatureSize compares exactly those 17 bytes.
constexpr char kSignature[] = "TRSNIFF data    \x1A";
constexpr double kDefaultTimeUnit = 0.838096;
// This is the number of microseconds in a day: the day count is added to ticks times the time
// unit, and the time unit is in microseconds per tick.
constexpr double kMicroSecondsPerDay = 86'400'000'000.0;

// Fields of the version record's body.
constexpr std::int64_t kVersionTime = 4;
constexpr std::int64_t kVersionDate = 6;
constexpr std::int64_t kVersionNetwork = 9;
constexpr std::int64_t kVersionTimeUnit = 11;
constexpr std::int64_t kVersionCompressionVersion = 12;
constexpr std::int64_t kVersionCompressionLevel = 13;
// The compression level at body offset 13 is the last field read, so a body shorter than 14 bytes
// cannot hold all of the fields.
constexpr std::int64_t kVersionFieldsSize = 14;

} // namespace

tENCLoader::tENCLoader(std::string Filename, std::int32_t FileIndex) : tTraceLoader(std::move(Filename), FileIndex) {
  dTraceTimeUnit = kDefaultTimeUnit;
}

// Status values are matched as whole values, not as bits: 136 maps like 8 and 132 like 128. Any
// value not listed, including 0, leaves the set empty.
tErrorFlagsSet tENCLoader::ErrorsOfStatus(std::uint8_t Status) {
  tErrorFlagsSet errors;
  switch (Status) {
  case 2: errors.include(efCollision); break;
  case 8:
  case 136: errors.include(efPacketTooShort); break;
  case 16: errors.include(efPacketTooLong); break;
  case 32: errors.include(efUnknown); break;
  case 64: errors.include(efAlignment); break;
  case 128:
  case 132: errors.include(efBadCRC); break;
  case 144: errors.include(efBadPreamble); break;
  default: break;
  }
  return errors;
}

// Only network types 0 and 1 give a link type that readTraceFileheader accepts (6 and 1). Any
// other network type, listed or not, gets the file refused.
std::uint32_t tENCLoader::MapNetworkType(std::uint8_t Network) {
  switch (Network) {
  case 0: return 6;
  case 1: return 1;
  case 2: return 7;
  case 9: return 10;
  case 10: return 100;
  default: return 0;
  }
}

// Codes 0 and 2 give the same unit. The value 0.0 marks an unknown code, and readTraceFileheader
// refuses the file on it.
double tENCLoader::TimeUnitFor(std::uint8_t Code) {
  switch (Code) {
  case 0: return 15.0;
  case 1: return 0.838096;
  case 2: return 15.0;
  case 3: return 0.5;
  case 4: return 2.0;
  case 5: return 1.0;
  case 6: return 0.1;
  default: return 0.0;
  }
}

void tENCLoader::raiseUnexpectedEnd() {
  throw EInOutError("Error: unexpected end of file (ENCLoader.readbatchfromdisk).");
}

void tENCLoader::readTraceFileheader() {
  // The state is reset first so that a header that fails to read leaves boHeaderRead false and the
  // batch offset at 0, which readBatchFromDisk refuses.
  dTraceTimeUnit = kDefaultTimeUnit;
  iBatchFileOffset = 0;
  bChannelCount = 1;
  pBatchPosition = pData;
  boHeaderRead = false;
  const tByteView file = fileView();
  // A file of 16 bytes or fewer cannot hold the 17-byte signature, so it is reported as too short
  // before the signature comparison runs.
  if (mappedSize() <= 16) throw EInOutError("Error: ENC file too short (traceloader).");
  if (!file.has(0, kSignatureSize) || std::memcmp(file.data(), kSignature, kSignatureSize) != 0)
    throw EInOutError("Error: Not an ENC file (ENCLoader.readTraceFileheader).");
  if (!file.has(kSignatureSize, kRecordHeaderSize)) throw EInOutError("Error: ENC file too short (traceloader).");
  if (file.u16le(kSignatureSize) != kVersionRecord)
    throw EInOutError("Error: first record is not a version record (ENCLoader.readTraceFileheader).");
  // The version record's fields are read inside its body, and the body must lie in the file.
  const std::uint16_t bodyLength = file.u16le(kSignatureSize + 2);
  const std::int64_t bodyOffset = kSignatureSize + kRecordHeaderSize;
  const tByteView body = file.sub(bodyOffset, bodyLength);
  // The emptiness check refuses a body whose declared length the view could not take from the
  // file.
  if (bodyLength < kVersionFieldsSize || body.empty())
    throw EInOutError("Error: version record of " + std::to_string(bodyLength) +
                      " bytes is cut short (ENCLoader.readTraceFileheader).");

  prot_LinkType = MapNetworkType(body.u8(kVersionNetwork));
  if (prot_LinkType != 1 && prot_LinkType != 6)
    throw EInOutError("Error: capture file link type not supported (ENCLoader.readTraceFileheader).");
  if (body.u8(kVersionCompressionVersion) != 0 || body.u8(kVersionCompressionLevel) != 0)
    throw EInOutError("Error: cannot read ENC file containing compressed data (ENCLoader.readTraceFileheader).");
  const double unit = TimeUnitFor(body.u8(kVersionTimeUnit));
  if (unit == 0.0) throw EInOutError("Error: Unknown timeunit encountered (ENCLoader.readTraceFileheader).");
  dTraceTimeUnit = unit;

  // MS-DOS time and date: hours, minutes, seconds / 2; years since 1980, month, day.
  const std::uint16_t dosTime = body.u16le(kVersionTime);
  const std::uint16_t dosDate = body.u16le(kVersionDate);
  double start = 0.0;
  // A time of 0x6A4F decodes to 13 hours, 18 minutes and 15 * 2 = 30 seconds. Seconds are stored
  // halved, so only even seconds occur. A field out of range makes TryEncodeDateTime fail, and the
  // file is refused.
  if (!TryEncodeDateTime((dosDate >> 9) + 1980, (dosDate >> 5) & 0x0F, dosDate & 0x1F, dosTime >> 11,
                         (dosTime >> 5) & 0x3F, (dosTime & 0x1F) * 2, 0, start))
    throw EInOutError("Error: invalid capture start date or time in ENC file (ENCLoader.readTraceFileheader).");
  TraceDateTime = start;

  priv_PacketLinkID = addSingleFileInterface("Generic Interface from ENC File");
  InterfaceCount = 0;

  // Records begin after the body's declared length, so a version body longer than its 14 field
  // bytes is passed over.
  priv_FirstRecordOffset = bodyOffset + bodyLength;
  iBatchFileOffset = priv_FirstRecordOffset;
  pBatchPosition = pData + iBatchFileOffset;
  // This clears any end error still pending from an earlier read of this loader.
  deferEndError(false);
  boHeaderRead = true;
}

std::unique_ptr<tRawFrame> tENCLoader::frameAt(std::int64_t FrameIndex, std::int64_t FrameHeaderOffset,
                                               std::int64_t BodyEnd) {
  const tByteView header = fileView().sub(FrameHeaderOffset, kFrameHeaderSize);
  SEG_ASSERT(!header.empty() && FrameHeaderOffset + kFrameHeaderSize <= BodyEnd, "Frame header outside its record");
  // The 40-bit tick count is two 16-bit words followed by a top byte. For example, bytes 01 00 02
  // 00 03 give 0x0300020001.
  const std::uint64_t ticks = std::uint64_t{header.u16le(0)} | std::uint64_t{header.u16le(2)} << 16 |
                              std::uint64_t{header.u8(4)} << 32;
  const std::uint8_t days = header.u8(5);
  const std::uint16_t captured = header.u16le(6);
  const std::uint8_t status = header.u8(8);
  const std::uint16_t trueSize = header.u16le(10);

  tWireDetails wire;
  wire.initialize();
  wire.LinkType = prot_LinkType;
  wire.CaptureSize = captured;
  wire.WireSize = trueSize != 0 ? trueSize : captured;
  // A nonzero true size marks a frame that was cut at capture: the wire size is taken from it and
  // boFrameSlicing is set. A true size of 0 means the captured bytes are the whole frame.
  if (trueSize != 0) boFrameSlicing = true;
  const std::int64_t available = BodyEnd - (FrameHeaderOffset + kFrameHeaderSize);
  // For example, a record body of 74 bytes has 60 bytes after its frame header, so a captured
  // count of 64 is cut to 60 and a major message is added.
  if (captured > available) {
    addLoaderMessage(msMajor,
                     "frame #" + std::to_string(FrameIndex) + " announces " + std::to_string(captured) +
                         " captured bytes, its record holds " + std::to_string(available) + "; frame cut",
                     kParseLocation, FrameIndex);
    wire.CaptureSize = static_cast<std::uint32_t>(available);
  }
  wire.FrameFlags.SetErrorFlags(ErrorsOfStatus(status));
  wire.FrameType = tftENC;
  wire.LinkID = priv_PacketLinkID;

  const tFileFrameLocation position = recordLocation(FrameHeaderOffset, FrameIndex);

  tTimingDetails timing;
  timing.AbsoluteTime = TraceDateTime;
  // Ticks from midnight of the capture date; halves round to even (the default rounding mode).
  timing.TraceTicks = static_cast<std::int64_t>(
      std::nearbyint(static_cast<double>(ticks) * dTraceTimeUnit + days * kMicroSecondsPerDay));
  // Rounding to whole microseconds discards any finer fraction, so the nanosecond part is always
  // 0.
  timing.NanoTicks = 0;
  return makeMappedFrame(timing, wire, position, FrameHeaderOffset + kFrameHeaderSize);
}

std::unique_ptr<tRawFrame> tENCLoader::ParseFrameFromOffset(std::int64_t FrameIndex, std::int64_t &FileOffset,
                                                            const std::uint8_t *&Position) {
  const std::int64_t headerOffset = FileOffset;
  SEG_ASSERT(pData != nullptr && Position == pData + headerOffset, "Read position and file offset disagree");
  // The 14-byte frame header must lie in the file before its captured-bytes field at +6 is read.
  if (!fitsInFile(headerOffset, kFrameHeaderSize))
    throw EInOutError("Error: unexpected end of file (ENCLoader.parseframefromoffset).");
  // The record header just before names the record's length when it is a frame record's.
  std::int64_t bodyEnd = headerOffset + kFrameHeaderSize + fileView().u16le(headerOffset + 6);
  // The condition headerOffset >= 6 keeps the look-back at the preceding record header inside the
  // file.
  if (headerOffset >= kRecordHeaderSize && fileView().u16le(headerOffset - kRecordHeaderSize) == kFrameRecord)
    bodyEnd = headerOffset + fileView().u16le(headerOffset - kRecordHeaderSize + 2);
  // A record length below 14 puts bodyEnd before the end of the frame header, and is refused the
  // same way as a body that runs past the file.
  if (bodyEnd < headerOffset + kFrameHeaderSize || bodyEnd > mappedSize())
    throw EInOutError("Error: unexpected end of file (ENCLoader.parseframefromoffset).");
  // Both offsets move only past the frame header; the frame's bytes are left where they are.
  FileOffset += kFrameHeaderSize;
  Position += kFrameHeaderSize;
  return frameAt(FrameIndex, headerOffset, bodyEnd);
}

// The error is deferred rather than thrown, so the frames already collected in this batch are
// still delivered.
void tENCLoader::stopAtDamage(const std::string &Text, std::int64_t FrameIndex) {
  addLoaderMessage(msCritical, Text, kBatchLocation, FrameIndex);
  boEOF = true;
  boReadFailed = true;
  LoaderStatus = lsIncompleteFile;
  deferEndError();
}

void tENCLoader::readBatchFromDisk() {
  beginBatch();
  // An end error left pending by the previous batch is raised before any further reading.
  if (takeEndError()) raiseUnexpectedEnd();
  if (boEOF) return;
  // An offset of 0 means readTraceFileheader never completed.
  if (iBatchFileOffset == 0 || !boHeaderRead)
    throw EInOutError("Error: invalid file offset - file header not read? (ENCLoader.readbatchfromdisk).");
  const tByteView file = fileView();
  for (;;) {
    const std::int64_t offset = iBatchFileOffset;
    if (!file.has(offset, kRecordHeaderSize)) {
      stopAtDamage("unexpected end of ENC file at offset " + std::to_string(offset) + ", no end-of-file record",
                   iTotalFramesRead + 1);
      break;
    }
    const std::uint16_t type = file.u16le(offset);
    const std::uint16_t length = file.u16le(offset + 2);
    const std::int64_t body = offset + kRecordHeaderSize;
    // The end-of-file record's body length is ignored; the offset stops just after its header.
    if (type == kEndOfFileRecord) {
      iBatchFileOffset = body;
      pBatchPosition = pData + iBatchFileOffset;
      boEOF = true;
      break;
    }
    if (!file.has(body, length)) {
      stopAtDamage("unexpected end of ENC file in the record at offset " + std::to_string(offset),
                   iTotalFramesRead + 1);
      break;
    }
    // Every record is passed by its own length, whatever its fields say.
    iBatchFileOffset = body + length;
    pBatchPosition = pData + iBatchFileOffset;
    if (type == kFrameRecord) {
      // A frame record that is too short is counted as unknown and gets no frame number, so the
      // numbering matches readSingleFrameFromDisk.
      if (length < kFrameHeaderSize) {
        addLoaderMessage(msMajor,
                         "frame record at offset " + std::to_string(offset) + " holds " + std::to_string(length) +
                             " bytes, too few for its frame header; record passed over",
                         kBatchLocation, iTotalFramesRead + 1);
        ++iFramesUnknown;
        continue;
      }
      auto frame = frameAt(iTotalFramesRead + 1, body, body + length);
      ++iFramesAvailable;
      ++iTotalFramesRead;
      addRawFrame(std::move(frame));
      // The offset already points past this record, so the next batch resumes at the following
      // record.
      if (boFrameMemLimited && iFramesAvailable >= iMaxFramesInMem) break;
    } else if (type == kSkipRecord) {
      ++iFramesSkipped;
    } else {
      ++iFramesUnknown;
    }
  }
  finishBatch();
  // The error is raised now only if this batch delivered nothing; otherwise it stays pending for
  // the next call.
  if (takeEndError(FramesAvailable() == 0)) raiseUnexpectedEnd();
}

// The walk always starts at the first record, whatever the batch offset is. Only frame records of
// at least 14 bytes are counted, so with the records frame, skip, frame, FrameIndex 2 is the third
// record.
std::unique_ptr<tRawFrame> tENCLoader::readSingleFrameFromDisk(std::uint64_t FrameIndex) {
  if (FrameIndex == 0) throw EInOutError("Error: invalid frame index of 0 (ENCLoader.readSingleFrame).");
  if (!boHeaderRead) throw EInOutError("Error: invalid file offset - file header not read? (ENCLoader.readSingleFrame).");
  const tByteView file = fileView();
  std::uint64_t frames = 0;
  for (std::int64_t offset = priv_FirstRecordOffset;;) {
    if (!file.has(offset, kRecordHeaderSize)) throw EInOutError("Error: unexpected end of file (ENCLoader.readSingleFrame).");
    const std::uint16_t type = file.u16le(offset);
    const std::uint16_t length = file.u16le(offset + 2);
    const std::int64_t body = offset + kRecordHeaderSize;
    // The end-of-file record ends the search with no frame.
    if (type == kEndOfFileRecord) return nullptr;
    if (!file.has(body, length)) throw EInOutError("Error: unexpected end of file (ENCLoader.readSingleFrame).");
    if (type == kFrameRecord && length >= kFrameHeaderSize && ++frames == FrameIndex)
      return frameAt(static_cast<std::int64_t>(FrameIndex), body, body + length);
    offset = body + length;
  }
}

std::unique_ptr<tRawFrame> tENCLoader::readSingleFrameByOffset(std::int64_t Offset, std::uint64_t FrameIndex) {
  if (!boHeaderRead || !fitsInFile(Offset, kFrameHeaderSize))
    throw EInOutError("Error: unexpected end of file (ENCLoader.readSingleFrameByOffset).");
  // Local copies are passed, so ParseFrameFromOffset advances them and not the caller's Offset.
  std::int64_t position = Offset;
  const std::uint8_t *pointer = pData + Offset;
  return ParseFrameFromOffset(static_cast<std::int64_t>(FrameIndex), position, pointer);
}
