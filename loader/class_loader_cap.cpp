/*
 * Reads Sniffer CAP trace files from a mapped file. readTraceFileheader checks the magic and the
 * version, then sets up the link type, the tick rate, the interfaces, the start time and the
 * bounds of the record area, and places priv_Walk on the first record. Every reader requires this
 * to have run first. nextRecord walks the records, including ring-buffer files whose oldest record
 * lies after a shifted start and that wrap back to the end of the header. readBatchFromDisk
 * advances the shared priv_Walk batch by batch. readSingleFrameFromDisk walks a private copy from
 * the start, while ParseFrameFromOffset and readSingleFrameByOffset read one record at a given
 * offset. Every path maps a record to an interface with interfaceOf, skips the record if it has
 * none, and builds the frame with frameFromRecord.
 */
#include "loader/class_loader_cap.h"

#include "base/base_exceptions.h"
#include "base/class_logging.h"

namespace {

// Location names passed with loader messages.
constexpr const char *kHeaderLocation = "tCAPLoader.readTraceFileheader";
constexpr const char *kBatchLocation = "tCAPLoader.readBatchFromDisk";
constexpr const char *kTimeLocation = "tCAPLoader.CAPTimetoTicks";
constexpr const char *kSingleLocation = "tCAPLoader.readSingleFrameFromDisk";

// A record time more than this many microseconds after the capture start lies beyond the date
// range (10,000 years).
constexpr std::int64_t kMaxMicroSeconds = 315'537'897'600'000'000LL;

// A line speed above this is only reported as a warning, and the value is kept.
constexpr std::uint32_t kSuspiciousLineSpeed = 4'000'000'000u;

// S6000 blades: at most four, two channels each.
constexpr std::uint8_t kMaxBlades = 4;

// Only clears Valid and never sets it back. A series of calls therefore ends with Valid true only
// if every byte was a digit.
std::uint8_t DigitValue(std::uint8_t c, bool &Valid) {
  if (c < '0' || c > '9') {
    Valid = false;
    return 0;
  }
  return static_cast<std::uint8_t>(c - '0');
}

} // namespace

tCAPLoader::tCAPLoader(std::string Filename, std::int32_t FileIndex) : tTraceLoader(std::move(Filename), FileIndex) {}

// Returns -1 for an unknown enhancement and -2 for an unknown network under a known enhancement,
// otherwise a link type. The two enhancements number their networks differently; network 1, for
// example, maps to 6 under one and to 1 under the other.
std::int64_t tCAPLoader::MapNetworkType(std::uint8_t Network, std::uint8_t Enhancement) {
  if (Enhancement == 0) {
    switch (Network) {
    case 0: return 1;
    case 1: return 6;
    case 5: return 51;
    case 11: return 105;
    default: return -2;
    }
  }
  if (Enhancement == 2) {
    switch (Network) {
    case 0: return 0;
    case 1: return 1;
    case 2: return 6;
    case 4: return 51;
    case 10: return 105;
    default: return -2;
    }
  }
  return -1;
}

// Returns ticks per second for codes 0 to 2. A result of 0 means unknown: a code above 2, an
// unlisted module or a zero table entry. Example: module 6, code 2 gives 20,000,000.
std::uint64_t tCAPLoader::TimeUnitFor(std::int8_t Module, std::uint8_t Code) {
  static constexpr std::uint64_t kNDIS[3] = {1'000'000, 1'193'000, 1'193'182};
  static constexpr std::uint64_t kGigPod[3] = {1'000'000'000, 0, 31'250'000};
  static constexpr std::uint64_t kGE[3] = {1'000'000'000, 0, 20'000'000};
  static constexpr std::uint64_t kOtherPod[3] = {1'000'000, 0, 1'250'000};
  static constexpr std::uint64_t kOtherPod2[3] = {1'000'000, 0, 0};
  if (Code > 2) return 0;
  switch (Module) {
  case 0: return kNDIS[Code];
  case 2: return kGigPod[Code];
  case 3: return kOtherPod[Code];
  case 5: return kOtherPod2[Code];
  case 6: return kGE[Code];
  default: return 0;
  }
}

// The outputs are zeroed first, so on failure (rate 0 or beyond the range) they stay 0. Example: T
// = 3 at 20,000,000 ticks/s gives 3,000,000 / 20,000,000 = 0 µs, and 3,000,000,000 / 20,000,000 =
// 150 ns, so NanoSeconds is 150.
bool tCAPLoader::CAPTimetoTicks(std::uint64_t T, std::uint64_t TicksPerSecond, std::int64_t &MicroSeconds,
                                std::uint16_t &NanoSeconds) {
  MicroSeconds = 0;
  NanoSeconds = 0;
  if (TicksPerSecond == 0) return false;
  // Exact integer arithmetic: a quotient through floating point can land just below a whole
  // microsecond and lose it when truncated.
  using u128 = unsigned __int128;
  // The 128-bit product cannot overflow for any 64-bit T.
  const u128 micro = u128{T} * 1'000'000u / TicksPerSecond;
  if (micro > static_cast<u128>(kMaxMicroSeconds)) return false;
  MicroSeconds = static_cast<std::int64_t>(micro);
  // Sub-microsecond parts are kept for the two units finer than a microsecond that carry them.
  if (TicksPerSecond == 1'000'000'000 || TicksPerSecond == 20'000'000) {
    const u128 nano = u128{T} * 1'000'000'000u / TicksPerSecond;
    const u128 rest = nano - micro * 1000u;
    NanoSeconds = static_cast<std::uint16_t>(rest < 1000u ? rest : 999u);
  }
  return true;
}

// The reset comes before any check, so if a throw follows, boHeaderRead stays false and every
// reader refuses to run.
void tCAPLoader::readTraceFileheader() {
  iBatchFileOffset = 0;
  pBatchPosition = pData;
  boHeaderRead = false;
  if (pData == nullptr)
    throw EInOutError("Error: memory file mapping failed with pData=NIL (tCAPLoader.readTraceFileheader)");
  const tByteView file = fileView();
  if (!file.has(0, 4)) throw EInOutError("Error: Sniffer CAP file too short (tCAPLoader.readTraceFileheader).");
  if (file.u8(0) != 'X' || file.u8(1) != 'C' || file.u8(2) != 'P' || file.u8(3) != 0)
    throw EInOutError("Error: Not a Sniffer CAP file (tCAPLoader.readTraceFileheader).");
  if (!file.has(0, kFileHeaderSize))
    throw EInOutError("Error: Sniffer CAP file too short (tCAPLoader.readTraceFileheader).");

  // Treated as Unix seconds. The local-time shift is added once, and every frame's time is
  // measured from the resulting local start.
  lwStartTime = file.u32le(12);
  // The whole-hour offset of local time at the capture start serves every frame of the file. It
  // is kept by the loader: a UTCDelta the caller has set is neither replaced nor needed here.
  const std::int64_t localStart = std::int64_t{lwStartTime} + LocalTimeShift(lwStartTime);

  bool digits = true;
  // The version text begins at offset 4. Example: "001.100" puts the major digit at offset 6 and
  // the minor digit at offset 8, giving 1.1. Offsets 9 and 10 are only checked to be digits. For
  // any other major version, the minor digit is read at offset 10.
  iMajorVersion = DigitValue(file.u8(6), digits);
  if (iMajorVersion == 1) {
    // "001.000" and "001.100": the digit after the point tells 1.0 from 1.1.
    iMinorVersion = DigitValue(file.u8(8), digits);
    DigitValue(file.u8(9), digits);
    DigitValue(file.u8(10), digits);
  } else {
    iMinorVersion = DigitValue(file.u8(10), digits);
  }
  // 1.0 gives format 1, 1.x with any nonzero minor gives 2, and major 2 gives 3 whatever its
  // minor. Other majors, or any non-digit byte, give 0 and the file is rejected.
  iFileFormat = !digits ? 0 : iMajorVersion == 2 ? 3 : iMajorVersion == 1 ? (iMinorVersion == 0 ? 1 : 2) : 0;
  if (iFileFormat == 0)
    throw EInOutError("Error: Sniffer CAP file version not supported (tCAPLoader.readTraceFileheader).");
  const bool version1 = iMajorVersion == 1;
  // readRecordHeader reads the extra per-record fields only when this is the version 2 size.
  priv_RecordHeaderSize = version1 ? kRecordHeaderSizeV1 : kRecordHeaderSizeV2;

  const std::uint32_t frameCount = file.u32le(16);
  lwFramesInFile = frameCount;
  const std::int64_t linkType = MapNetworkType(file.u8(44), file.u8(45));
  if (linkType == -1)
    throw EInOutError("Error: Unknown network enhancement type in Sniffer CAP file (tCAPLoader.readTraceFileHeader).");
  if (linkType == -2)
    throw EInOutError("Error: Unknown network type in Sniffer CAP file (tCAPLoader.readTraceFileHeader).");
  // Only link types 1 and 6 pass this check, so everything after it deals with those two alone.
  if (linkType != 1 && linkType != 6)
    throw EInOutError("Error: Unsupported network topology in Sniffer CAP file (tCAPLoader.readTraceFileHeader).");
  prot_LinkType = static_cast<std::uint32_t>(linkType);

  // Version 1 headers name no capture module and no time unit code: the version gives the unit.
  iCaptureModule = version1 ? std::int8_t{-1} : static_cast<std::int8_t>(file.u8(84));
  const std::uint8_t timeUnitCode = file.u8(48);
  if (version1) {
    priv_TicksPerSecond = Version1TimeUnit(iMinorVersion);
  } else if (prot_LinkType == 1) {
    priv_TicksPerSecond = TimeUnitFor(iCaptureModule, timeUnitCode);
    if (priv_TicksPerSecond == 0) {
      std::string version;
      // Collects the version text from offset 4 up to a zero byte or offset 12, for the message
      // only.
      for (std::int64_t i = 4; i < 12 && file.u8(i) != 0; ++i) version += static_cast<char>(file.u8(i));
      throw EInOutError("Error: Unknown timeunit " + std::to_string(timeUnitCode) +
                        " for Ethernet/CAPTYPE_NDIS version " + version + " Sniffer CAP file (CAPLoader.readTraceFileHeader).");
    }
  } else {
    // With a rate of 0, CAPTimetoTicks fails for every record, and recordTiming reports this once.
    priv_TicksPerSecond = 0; // version 2 Token Ring files carry no usable time unit
  }
  dTraceTimeUnit = static_cast<double>(priv_TicksPerSecond);

  // Interfaces: S6000 blades with channels A and B each, or one interface per channel.
  const std::uint8_t units = file.u8(86);
  std::int32_t interfaces = 0;
  // Module 6 counts blades, with two channels each, so there are 2 × blades interfaces. A count of
  // 0 is read as 1. Example: 3 blades give 6 interfaces.
  if (iCaptureModule == 6) {
    if (units > kMaxBlades)
      throw EInOutError("Error: Sniffer CAP file names " + std::to_string(units) + " blades, at most " +
                        std::to_string(kMaxBlades) + " are possible (tCAPLoader.readTraceFileheader).");
    bBladeCount = units == 0 ? 1 : units;
    priv_HeaderBlade = file.u8(88);
    if (bBladeCount == 1)
      addLoaderMessage(msInfo, "GE10/GE20 Device detected, capturing on blade " + std::to_string(priv_HeaderBlade),
                       kHeaderLocation, 0);
    else
      addLoaderMessage(msInfo, "GE10/GE20 Device detected, capturing on " + std::to_string(bBladeCount) + " blades",
                       kHeaderLocation, 0);
    bChannelCount = 2;
    // Blades are numbered from 1. The check against kMaxBlades above bounds this loop.
    for (std::uint8_t b = 1; b <= bBladeCount; ++b) bS6000BladeActive[b] = true;
    interfaces = 2 * bBladeCount;
  } else {
    bChannelCount = units == 0 ? 1 : units;
    interfaces = bChannelCount;
  }
  // Interface index is i − 1. Example: i = 4 gives blade (3 / 2) + 1 = 2, and since i is even, the
  // name "2-B".
  for (std::int32_t i = 1; i <= interfaces; ++i) {
    auto iface = std::make_unique<tCaptureInterface>(i - 1, prot_LinkType, ioFromFile);
    // Every interface gets the same fixed speed. lwLineSpeed, read below, is not used for it.
    iface->setSpeedBPS(1'000'000'000);
    iface->setLinkType(prot_LinkType);
    if (iCaptureModule == 6) {
      const std::string blade = std::to_string((i - 1) / 2 + 1) + (i % 2 == 1 ? "-A" : "-B");
      iface->setTimeStampResolution(9);
      iface->setName(blade);
      iface->setDescription("Network General S6000 GE10/GE20 Interface " + blade);
    } else {
      iface->setName("Unknown");
      iface->setDescription("Generic Interface from NAI CAP File");
    }
    InterfaceList.Add(std::move(iface));
  }
  // InterfaceCount holds the highest index, which is one less than the number of interfaces.
  InterfaceCount = interfaces - 1;

  priv_StartTimeStamp = static_cast<std::int64_t>(file.u64le(52));
  // The day number is rounded down, including for negative times. i64StartTick is then the local
  // time of day at the start, in microseconds, and record offsets are added to it.
  std::int64_t day = localStart / kSecsPerDay;
  if (localStart % kSecsPerDay != 0 && localStart < 0) --day;
  TraceDateTime = DateTimeFromUnixSeconds(localStart);
  i64StartTick = (localStart - day * kSecsPerDay) * 1'000'000;

  lwLineSpeed = file.u32le(60);
  if (lwLineSpeed > kSuspiciousLineSpeed)
    addLoaderMessage(msWarning, "trace file has a suspicious linespeed value: " + std::to_string(lwLineSpeed),
                     kHeaderLocation, 0);

  iTotalFramesInFile = static_cast<std::int32_t>(frameCount);
  priv_FirstRecordOffset = kFileHeaderSize;
  // A first-record offset outside the file is replaced by the end of the header. Any other value
  // that differs from the header end marks a ring buffer, and the walk starts at that offset.
  const std::uint32_t first = file.u32le(24);
  if (first != kFileHeaderSize) {
    if (first < kFileHeaderSize || first > static_cast<std::uint64_t>(iFileSize)) {
      addLoaderMessage(msMajor,
                       "first record offset " + std::to_string(first) +
                           " lies outside the record area, reading from offset 128",
                       kHeaderLocation, 0);
    } else {
      addLoaderMessage(msWarning,
                       "shifted CAP File start offset detected (" + std::to_string(first) +
                           "). Probably a ring buffer trace.",
                       kHeaderLocation, 0);
      priv_FirstRecordOffset = first;
    }
  }
  // The end of the record data (in a ring buffer that has wrapped, the end of its newer part);
  // a value outside the record area is not used.
  const std::uint32_t dataEnd = file.u32le(28);
  // A value of 0 marks the data end as unknown. No valid data end can be 0, since it must lie at
  // or after the end of the header.
  priv_DataEndOffset =
      dataEnd >= kFileHeaderSize && dataEnd <= static_cast<std::uint64_t>(iFileSize) ? std::int64_t{dataEnd} : 0;
  priv_Walk = tWalk{priv_FirstRecordOffset, false, 0};
  iBatchFileOffset = priv_FirstRecordOffset;
  pBatchPosition = pData + iBatchFileOffset;
  priv_TimeErrorReported = false;
  deferEndError(false);
  boHeaderRead = true;
}

// Returns false when the header does not fit in the file. The reset leaves version 1 records with
// channel 0, blade 0 and no status.
bool tCAPLoader::readRecordHeader(std::int64_t Offset, tRecordHeader &Header) const {
  const tByteView record = fileView().sub(Offset, priv_RecordHeaderSize);
  if (record.empty()) return false;
  Header = tRecordHeader{};
  Header.TimeStamp = record.u64le(0);
  Header.WireLength = record.u16le(8);
  Header.StoredLength = record.u16le(10);
  // Version 1 records end with 16 bytes of unknown meaning: channel 0, no status.
  if (priv_RecordHeaderSize < kRecordHeaderSizeV2) return true;
  Header.ErrorStatus = record.u8(20);
  Header.Local = record.u8(23);
  Header.Channel = record.u8(24);
  Header.Blade = record.u8(25);
  Header.TrueSize = record.u16le(28);
  return true;
}

// For modules other than 6, the channel is the index. For module 6, index = channel + 2 × blade −
// 2; blade 2, channel 1 gives 3, which is "2-B". A blade 0 in a file with several blades gives a
// negative index, so -1 is returned.
std::int32_t tCAPLoader::interfaceOf(const tRecordHeader &Header) const {
  std::int64_t index = Header.Channel;
  if (iCaptureModule == 6) {
    if (Header.Channel > 1) return -1;
    // A one-blade file's records all come from its one blade, whatever number it has.
    const std::int64_t blade = bBladeCount == 1 ? 1 : Header.Blade;
    index = Header.Channel + 2 * blade - 2;
  }
  if (index < 0 || index >= InterfaceList.Count()) return -1;
  return InterfaceList.getInterfaceByIndex(static_cast<std::int32_t>(index)) ? static_cast<std::int32_t>(index) : -1;
}

// The walk has three cases. With no shift, it reads to the data end, or to the file end if the
// data end is unknown. In a ring whose data end lies after the first record, it reads from the
// first record to the data end and does not wrap. In any other ring, it reads to the file end,
// then wraps to the header end and reads to the data end, or to the first record, or until the
// announced count. Example: first 5000, data end 3000: it reads 5000 to the file end, then from
// the header end up to 3000.
tCAPLoader::tStep tCAPLoader::nextRecord(tWalk &Walk, std::int64_t &RecordOffset, tRecordHeader &Header,
                                         const char *Location, bool Report) {
  const std::int64_t size = mappedSize();
  const bool ring = priv_FirstRecordOffset != kFileHeaderSize;
  const bool endKnown = priv_DataEndOffset != 0;
  for (;;) {
    // Where the part being walked ends: the record data end of the header where it is known, else
    // the end of the file; a wrapped ring's newer part ends at its oldest record at the latest.
    std::int64_t partEnd = size;
    if (!Walk.Wrapped && endKnown && (!ring || priv_DataEndOffset > priv_FirstRecordOffset)) partEnd = priv_DataEndOffset;
    if (Walk.Wrapped) partEnd = endKnown ? priv_DataEndOffset : priv_FirstRecordOffset;
    // Without the data end, the announced count marks the end of a ring's newer part.
    if (Walk.Wrapped && !endKnown && iTotalFramesInFile > 0 && Walk.Records >= iTotalFramesInFile) return tStep::End;
    if (Walk.Offset >= partEnd) {
      const bool wraps = ring && !(endKnown && priv_DataEndOffset > priv_FirstRecordOffset);
      if (wraps && !Walk.Wrapped) {
        if (Report) addLoaderMessage(msInfo, "End of File reached, wrapping to read remaining frames.", Location, 0);
        Walk.Wrapped = true;
        Walk.Offset = kFileHeaderSize;
        continue;
      }
      return tStep::End;
    }
    RecordOffset = Walk.Offset;
    // The record fits only if its header can be read, the header ends within the part, and
    // StoredLength bytes follow it within the part.
    const bool fits = readRecordHeader(RecordOffset, Header) && partEnd - RecordOffset >= priv_RecordHeaderSize &&
                      partEnd - RecordOffset - priv_RecordHeaderSize >= Header.StoredLength;
    if (!fits) {
      // A record cut off by the end of the file, before any wrap (this includes a ring's older
      // part), means the file is truncated. readBatchFromDisk turns this into an error.
      if (!Walk.Wrapped && partEnd == size) return tStep::CutOff;
      // The bytes up to the part's end hold no whole record: in a ring's newer part the tail of
      // a record the writer overwrote, otherwise a header whose data end cuts a record.
      if (Report)
        addLoaderMessage(Walk.Wrapped ? msInfo : msMajor,
                         std::to_string(partEnd - RecordOffset) + " bytes at offset " + std::to_string(RecordOffset) +
                             " hold no complete record, passed over",
                         Location, 0);
      return tStep::End;
    }
    // Moves past the stored bytes. The next record follows directly after them.
    Walk.Offset = RecordOffset + priv_RecordHeaderSize + Header.StoredLength;
    ++Walk.Records;
    return tStep::Record;
  }
}

// Times count from the local time of day at the capture start. If a conversion fails, the frame
// gets the capture start itself.
tTimingDetails tCAPLoader::recordTiming(std::uint64_t T, std::int64_t FrameIndex) {
  tTimingDetails timing;
  timing.AbsoluteTime = TraceDateTime;
  timing.TraceTicks = i64StartTick;
  timing.NanoTicks = 0;
  std::int64_t micro = 0;
  std::uint16_t nano = 0;
  if (CAPTimetoTicks(T, priv_TicksPerSecond, micro, nano)) {
    timing.TraceTicks = i64StartTick + micro;
    timing.NanoTicks = nano;
  } else if (!priv_TimeErrorReported) {
    // Reported once: in files without a time unit (Token Ring) every frame is affected, and all
    // of them get the capture start as their time.
    priv_TimeErrorReported = true;
    addLoaderMessage(msMajor, "Error converting NAICAP timestame", kTimeLocation, FrameIndex);
  }
  return timing;
}

// Interface must be an index that interfaceOf returned, so the interface it names exists.
std::unique_ptr<tRawFrame> tCAPLoader::frameFromRecord(std::int64_t FrameIndex, std::int64_t RecordOffset,
                                                       const tRecordHeader &Header, std::int32_t Interface) {
  const tFileFrameLocation position = recordLocation(RecordOffset, FrameIndex);

  tWireDetails wire;
  wire.initialize();
  wire.LinkType = prot_LinkType;
  if (Header.Local == 1) boLocalFramesCaptured = true;
  wire.CaptureSize = Header.StoredLength;
  // GigPod records may store the frame check sequence and padding beyond the true frame.
  if (iCaptureModule == 2 && Header.TrueSize != 0 && Header.TrueSize >= 32 && Header.TrueSize < Header.StoredLength)
    wire.CaptureSize = Header.TrueSize - 4u;
  wire.WireSize = Header.WireLength;
  wire.FrameType = tftCAP;
  const tTimingDetails timing = recordTiming(Header.TimeStamp, FrameIndex);
  tCaptureInterface *iface = InterfaceList.getInterfaceByIndex(Interface);
  wire.InterfaceID = static_cast<std::uint32_t>(Interface);
  wire.LinkID = iface->PacketLinkID();
  if (wire.CaptureSize < wire.WireSize) boFrameSlicing = true;
  // The frame's bytes start right after the record header in the mapped file.
  return makeMappedFrame(timing, wire, position, RecordOffset + priv_RecordHeaderSize);
}

void tCAPLoader::noteSkippedRecord(std::int64_t RecordOffset, const tRecordHeader &Header, const char *Location) {
  // Every skipped record is counted and reported, each with its own message.
  ++iFramesSkipped;
  const std::string source = iCaptureModule == 6 ? "blade " + std::to_string(Header.Blade) + " channel " +
                                                       std::to_string(Header.Channel)
                                                 : "channel " + std::to_string(Header.Channel);
  addLoaderMessage(msMajor,
                   "record at offset " + std::to_string(RecordOffset) + " comes from " + source +
                       ", for which the file declares no interface; record skipped",
                   Location, 0);
}

void tCAPLoader::noteEndOfData() {
  boEOF = true;
  // Walk.Records also counts skipped records, so a mismatch means records are missing or extra,
  // not that some were skipped.
  if (priv_Walk.Records != iTotalFramesInFile)
    addLoaderMessage(msWarning,
                     "file header announces " + std::to_string(static_cast<std::uint32_t>(iTotalFramesInFile)) +
                         " frames, the file holds " + std::to_string(priv_Walk.Records),
                     kBatchLocation, 0);
}

void tCAPLoader::raiseCutOff() const {
  // Names the last frame read before the cut-off, which readBatchFromDisk saved.
  throw EInOutError("Error: unexpected end of Sniffer CAP file when trying to read after frame #" +
                    std::to_string(priv_CutOffAfterFrame) + " (CAPLoader.parseframefromoffset).");
}

// Position must point at FileOffset. On return, both stand at the record's data, not past it. A
// record without an interface gives nullptr.
std::unique_ptr<tRawFrame> tCAPLoader::ParseFrameFromOffset(std::int64_t FrameIndex, std::int64_t &FileOffset,
                                                            const std::uint8_t *&Position) {
  const std::int64_t recordOffset = FileOffset;
  SEG_ASSERT(pData != nullptr && Position == pData + recordOffset, "Read position and file offset disagree");
  tRecordHeader header;
  if (!readRecordHeader(recordOffset, header))
    throw EInOutError("Error: unexpected end of Sniffer CAP file when trying to read after frame #" +
                      std::to_string(iTotalFramesRead) + " (CAPLoader.parseframefromoffset).");
  FileOffset += priv_RecordHeaderSize;
  Position += priv_RecordHeaderSize;
  if (!fitsInFile(FileOffset, header.StoredLength))
    throw EInOutError("Error: unexpected end of file (CAPLoader.parseframefromoffset).");
  const std::int32_t iface = interfaceOf(header);
  if (iface < 0) {
    noteSkippedRecord(recordOffset, header, kBatchLocation);
    return nullptr;
  }
  return frameFromRecord(FrameIndex, recordOffset, header, iface);
}

void tCAPLoader::readBatchFromDisk() {
  beginBatch();
  // A cut-off from the previous batch, which still delivered frames, is raised here, before
  // anything more is read.
  if (takeEndError()) raiseCutOff();
  if (boEOF) return;
  if (iBatchFileOffset == 0 || !boHeaderRead)
    throw EInOutError("Error: invalid file offset - Sniffer CAP file header not read? (CAPLoader.readBatchFromDisk).");
  for (;;) {
    std::int64_t recordOffset = 0;
    tRecordHeader header;
    const tStep step = nextRecord(priv_Walk, recordOffset, header, kBatchLocation, true);
    // The batch position follows the walk even at the end or at a cut-off, so a later call resumes
    // where this one stopped.
    iBatchFileOffset = priv_Walk.Offset;
    pBatchPosition = pData + iBatchFileOffset;
    if (step == tStep::End) {
      noteEndOfData();
      break;
    }
    if (step == tStep::CutOff) {
      priv_CutOffAfterFrame = iTotalFramesRead;
      addLoaderMessage(msCritical,
                       "unexpected end of Sniffer CAP file in the record at offset " + std::to_string(recordOffset),
                       kBatchLocation, iTotalFramesRead + 1);
      boEOF = true;
      boReadFailed = true;
      LoaderStatus = lsIncompleteFile;
      // The error is deferred, so the frames read so far in this batch are still delivered.
      // takeEndError, after finishBatch and at the start of the next call, decides when
      // raiseCutOff throws.
      deferEndError();
      break;
    }
    const std::int32_t iface = interfaceOf(header);
    if (iface < 0) {
      noteSkippedRecord(recordOffset, header, kBatchLocation);
      continue;
    }
    // Skipped records take no frame number, so the numbers run on without gaps.
    auto frame = frameFromRecord(iTotalFramesRead + 1, recordOffset, header, iface);
    ++iFramesAvailable;
    ++iTotalFramesRead;
    addRawFrame(std::move(frame));
    // The walk keeps its position, so the next batch goes on from here.
    if (boFrameMemLimited && iFramesAvailable >= iMaxFramesInMem) break;
  }
  finishBatch();
  if (takeEndError(FramesAvailable() == 0)) raiseCutOff();
}

// Walks a private copy from the first record with reporting off, so no messages repeat. It counts
// only records that have an interface, so the numbering matches readBatchFromDisk. The cost grows
// with FrameIndex. Returns nullptr when the file holds fewer frames.
std::unique_ptr<tRawFrame> tCAPLoader::readSingleFrameFromDisk(std::uint64_t FrameIndex) {
  if (FrameIndex == 0) throw EInOutError("Error: invalid frame index of 0 (CAPLoader.readSingleFrame).");
  if (!fitsInFile(0, kFileHeaderSize)) throw EInOutError("Error: Sniffer CAP file too short (traceloader).");
  const tByteView file = fileView();
  if (file.u8(0) != 'X' || file.u8(1) != 'C' || file.u8(2) != 'P' || file.u8(3) != 0)
    throw EInOutError("Error: Not a Sniffer CAP file (traceloader).");
  if (!boHeaderRead)
    throw EInOutError("Error: invalid file offset - Sniffer CAP file header not read? (CAPLoader.readSingleFrame).");
  tWalk walk{priv_FirstRecordOffset, false, 0};
  std::uint64_t frames = 0;
  for (;;) {
    std::int64_t recordOffset = 0;
    tRecordHeader header;
    const tStep step = nextRecord(walk, recordOffset, header, kSingleLocation, false);
    if (step == tStep::End) return nullptr;
    if (step == tStep::CutOff) throw EInOutError("Error: unexpected end of file (CAPLoader.readSingleFrame).");
    const std::int32_t iface = interfaceOf(header);
    if (iface < 0) continue;
    if (++frames == FrameIndex) return frameFromRecord(static_cast<std::int64_t>(FrameIndex), recordOffset, header, iface);
  }
}

// Offset must be the start of a record, for example one kept from an earlier walk. Only the file
// bounds are checked.
std::unique_ptr<tRawFrame> tCAPLoader::readSingleFrameByOffset(std::int64_t Offset, std::uint64_t FrameIndex) {
  tRecordHeader header;
  if (!boHeaderRead || !readRecordHeader(Offset, header) ||
      !fitsInFile(Offset + priv_RecordHeaderSize, header.StoredLength))
    throw EInOutError("Error: unexpected end of file (CAPLoader.readSingleFrameByOffset).");
  const std::int32_t iface = interfaceOf(header);
  if (iface < 0) {
    noteSkippedRecord(Offset, header, "tCAPLoader.readSingleFrameByOffset");
    return nullptr;
  }
  return frameFromRecord(static_cast<std::int64_t>(FrameIndex), Offset, header, iface);
}
