/*
 * Reads pcapng capture files in place in the mapped file. A header phase walks the section header
 * and the interface and name-resolution blocks up to the first packet-like block. Batch reads then
 * walk the remaining blocks in order: enhanced, simple and obsolete packet blocks become mapped
 * frames, while statistics, secrets, further sections and interfaces update the loader's state.
 * Every block passes checkBlock/acceptBlock before its fields are read; a block cut off by the
 * file end stops reading with lsIncompleteFile, and a bad length stops it with lsGeneralError.
 * Single frames, the last frame and the block chain are read through a side reader that walks the
 * same mapping from offset 0.
 */
#include "loader/class_loader_pcapng.h"

#include "base/base_exceptions.h"
#include "base/class_logging.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

namespace {

// Each loader message carries one of these location texts, so a message names the reading step it
// came from.
constexpr const char *kMasterLocation = "tPCAPNGLoader.ReadMasterBlocks";
constexpr const char *kSHBLocation = "tPCAPNGLoader.readSectionBlockHeader";
constexpr const char *kSHBOptionsLocation = "tPCAPNGLoader.readSectionBlockHeaderOptions";
constexpr const char *kIDBLocation = "tPCAPNGLoader.readInterfaceDescriptionHeader";
constexpr const char *kNRBLocation = "tPCAPNGLoader.readNameResolutionBlockHeader";
constexpr const char *kPBLocation = "tPCAPNGLoader.readPacketBlock";
constexpr const char *kSPBLocation = "tPCAPNGLoader.readSimplePacketBlock";
constexpr const char *kEPBLocation = "tPCAPNGLoader.readEnhancedPacketBlock";
constexpr const char *kISBLocation = "tPCAPNGLoader.readInterfaceStatisticsBlock";
constexpr const char *kDSBLocation = "tPCAPNGLoader.readDecryptionSecretsBock";
constexpr const char *kSanityLocation = "tPCAPNGLoader.DoSanityCheck";
constexpr const char *kBatchLocation = "tPCAPNGLoader.readBatchFromDisk";

// Fixed parts of the blocks: header, fixed fields and the trailing length.
constexpr std::uint32_t kMinBlockSize = 12;
// Each size is the 8-byte type and length header, plus the block's fixed fields, plus the 4-byte
// trailing length. Packet data or options therefore begin at the size minus 4. For example, an
// Enhanced Packet Block's packet starts at block offset 28 = 32 - 4, and a section header's
// options start at 24.
constexpr std::uint32_t kSHBFixedSize = 28;
constexpr std::uint32_t kIDBFixedSize = 20;
constexpr std::uint32_t kEPBFixedSize = 32;
constexpr std::uint32_t kPBFixedSize = 32;
constexpr std::uint32_t kSPBFixedSize = 16;
constexpr std::uint32_t kNRBFixedSize = 12;
constexpr std::uint32_t kISBFixedSize = 24;
constexpr std::uint32_t kDSBFixedSize = 20;

// Seconds since 1970-01-01 of 0001-01-01 00:00:00 and of 9999-12-31 23:59:59: the range of
// date-times.
constexpr std::int64_t kMinUnixSeconds = -62'135'596'800LL;
// getPCAPNGTiming rejects any second count outside these bounds, both before and after the local
// time shift is added.
constexpr std::int64_t kMaxUnixSeconds = 253'402'300'799LL;

// Powers 10^0 to 10^19, the largest that fit in 64 bits; SplitTimeStamp indexes them by the
// decimal resolution exponent.
constexpr std::uint64_t kPow10[20] = {1ULL,
                                      10ULL,
                                      100ULL,
                                      1'000ULL,
                                      10'000ULL,
                                      100'000ULL,
                                      1'000'000ULL,
                                      10'000'000ULL,
                                      100'000'000ULL,
                                      1'000'000'000ULL,
                                      10'000'000'000ULL,
                                      100'000'000'000ULL,
                                      1'000'000'000'000ULL,
                                      10'000'000'000'000ULL,
                                      100'000'000'000'000ULL,
                                      1'000'000'000'000'000ULL,
                                      10'000'000'000'000'000ULL,
                                      100'000'000'000'000'000ULL,
                                      1'000'000'000'000'000'000ULL,
                                      10'000'000'000'000'000'000ULL};

// Rounds up to a multiple of 4, as option values, records and packet data are padded: 5 gives 8, 8
// stays 8, 0 stays 0.
std::uint64_t Pad4(std::uint64_t n) { return (n + 3) & ~std::uint64_t{3}; }

// Option and record texts: the bytes as single-byte characters, up to the length or the first
// zero byte.
std::string OptionText(tByteView v) {
  // An empty view gives an empty string without its data pointer being used.
  if (v.empty()) return std::string();
  const void *zero = std::memchr(v.data(), 0, v.size());
  // n is the offset of the first zero byte, or the whole length when there is none: the bytes
  // "eth0" followed by four zero bytes give "eth0".
  const std::size_t n = zero ? static_cast<std::size_t>(static_cast<const std::uint8_t *>(zero) - v.data()) : v.size();
  return std::string(reinterpret_cast<const char *>(v.data()), n);
}

// All bytes of v as single-byte characters (zero bytes included).
std::string RawText(tByteView v) {
  // Used for byte-code capture filters, whose zero bytes are part of the value.
  return v.empty() ? std::string() : std::string(reinterpret_cast<const char *>(v.data()), v.size());
}

// Whole seconds and nanoseconds of a time stamp T counted in units of the resolution code.
void SplitTimeStamp(std::uint64_t T, std::uint8_t Resolution, std::uint64_t &Seconds, std::uint32_t &Nanos) {
  // The low 7 bits are the exponent; the high bit selects powers of 2 instead of powers of 10.
  const unsigned n = Resolution & 0x7Fu;
  if (Resolution & 0x80u) { // 2^-n seconds
    using u128 = unsigned __int128;
    // Exponent 0 means one unit is one second, so there is no fraction.
    if (n == 0) {
      Seconds = T;
      Nanos = 0;
    } else if (n < 64) {
      // Example with n = 10 (1/1024 s) and T = 3000: Seconds = 2 and fraction = 952, so Nanos =
      // 952 * 10^9 >> 10 = 929687500. The 128-bit product keeps the multiplication from
      // overflowing for large fractions.
      Seconds = T >> n;
      const std::uint64_t fraction = T & ((std::uint64_t{1} << n) - 1);
      Nanos = static_cast<std::uint32_t>((u128{fraction} * 1'000'000'000u) >> n);
    } else {
      // From n = 64 on, a 64-bit shift by n would be undefined; since T < 2^64 <= 2^n, the whole
      // stamp is below one second and is scaled as a fraction.
      Seconds = 0;
      Nanos = static_cast<std::uint32_t>((u128{T} * 1'000'000'000u) >> n);
    }
    return;
  }
  // Example with n = 6 and T = 1500000123: Seconds = 1500 and fraction = 123, so Nanos = 123 *
  // 1000 = 123000. With n = 12 the fraction is divided by 1000 instead.
  if (n <= 19) { // 10^-n seconds
    const std::uint64_t unit = kPow10[n];
    Seconds = T / unit;
    const std::uint64_t fraction = T % unit;
    Nanos = static_cast<std::uint32_t>(n <= 9 ? fraction * kPow10[9 - n] : fraction / kPow10[n - 9]);
  } else {
    // From n = 20 on, one unit exceeds any 64-bit T, so Seconds is 0. Nanos is T / 10^(n-9) while
    // n - 9 is still inside the table (n up to 28), and 0 beyond that.
    Seconds = 0;
    Nanos = n - 9 <= 19 ? static_cast<std::uint32_t>(T / kPow10[n - 9]) : 0;
  }
}

// Names for block types that are passed over with an "Uncommon BlockType" warning; any other type
// gets null and is reported by its hex number instead.
const char *UncommonBlockName(std::uint32_t BlockType) {
  switch (BlockType) {
  case 7: return "IRIG_TIMESTAMP";
  case 8: return "ARINC_429_IN_AFDX";
  case 257: return "HONE_PROCESS_EVENT";
  case 258: return "HONE_CONNECTION_EVENT";
  case 513: return "BLOCKTYPE_SYSDIG_MACHINE_INFO";
  case 514: return "BLOCKTYPE_SYSDIG_PROCESS_LIST";
  case 515: return "BLOCKTYPE_SYSDIG_FD_LIST";
  case 516: return "BLOCKTYPE_SYSDIG_EVENT";
  case 517: return "BLOCKTYPE_SYSDIG_INTERFACE_LIST";
  case 518: return "BLOCKTYPE_SYSDIG_USER_LIST";
  default: return nullptr;
  }
}

// Eight upper-case hex digits with leading zeros: 0x1A2B gives "00001A2B".
std::string Hex8(std::uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

// Frame numbers in messages are plain decimal.
std::string FrameText(std::int64_t FrameIndex) { return std::to_string(FrameIndex); }

// The wire details a packet block starts from: the packet's length on the wire and in the block.
tWireDetails PacketWire(std::uint32_t WireSize, std::uint32_t CaptureSize) {
  // The details are initialized first, so every field not set here or by the block reader keeps
  // its initial value.
  tWireDetails wire;
  wire.initialize();
  wire.WireSize = WireSize;
  wire.CaptureSize = CaptureSize;
  return wire;
}

} // namespace

// With priv_keepUTCTime false, time stamps get the local time shift in getPCAPNGTiming. The
// interface modifier starts at 0 and grows with each section header.
tPCAPNGLoader::tPCAPNGLoader(std::string Filename, std::int32_t FileIndex)
    : tTraceLoader(std::move(Filename), FileIndex) {
  priv_interfacemodifier = 0;
  priv_keepUTCTime = false;
  prot_LinkType = 0;
  priv_interfaceResList.initialize();
}

// ---------------------------------------------------------------------------------------------
// Field access

std::uint32_t tPCAPNGLoader::blockLength(std::int64_t Offset, bool BigEndian) const {
  // Returns 0 when the 8-byte header does not fit; otherwise it returns the leading total length
  // unchecked.
  return fitsInFile(Offset, 8) ? fileView().u32(Offset + 4, BigEndian) : 0;
}

// Checks in this order. Incomplete means the header, the fixed part or the announced length does
// not fit in the mapping. Damaged means the length is below the block's minimum or not a multiple
// of 4. For example, with 100 bytes left and MinSize 32, a length of 120 is Incomplete and a
// length of 30 is Damaged. Because of the order, a garbage length larger than the rest of the file
// counts as Incomplete.
tPCAPNGLoader::tBlockCheck tPCAPNGLoader::checkBlock(std::int64_t Offset, std::uint32_t MinSize, bool BigEndian,
                                                     std::uint32_t &Length) const {
  Length = 0;
  const std::int64_t remaining = mappedSize() - Offset;
  if (Offset < 0 || remaining < 8) return tBlockCheck::Incomplete;
  Length = fileView().u32(Offset + 4, BigEndian);
  if (remaining < MinSize || Length > remaining) return tBlockCheck::Incomplete;
  if (Length < std::max(kMinBlockSize, MinSize) || Length % 4 != 0) return tBlockCheck::Damaged;
  return tBlockCheck::Ok;
}

// Turns the check into a critical message and a stop. ShortText is used when even the fixed part
// is missing, IncompleteText when the fixed part is present but the block runs past the end, and a
// null text falls back to a generic one with the offset.
bool tPCAPNGLoader::acceptBlock(std::int64_t Offset, std::uint32_t MinSize, bool BigEndian, std::uint32_t &Length,
                                const char *ShortText, const char *IncompleteText, const char *Location,
                                std::int64_t FrameIndex) {
  switch (checkBlock(Offset, MinSize, BigEndian, Length)) {
  case tBlockCheck::Ok: return true;
  case tBlockCheck::Incomplete: {
    const char *text = mappedSize() - Offset < MinSize ? ShortText : IncompleteText;
    addLoaderMessage(msCritical,
                     text ? std::string(text)
                          : "incomplete pcapng file, block at offset " + std::to_string(Offset) +
                                " runs past the end of the file",
                     Location, FrameIndex);
    stopReading(lsIncompleteFile);
    break;
  }
  case tBlockCheck::Damaged:
    addLoaderMessage(msCritical,
                     "damaged pcapng file, invalid block total length of " + std::to_string(Length) +
                         " bytes at offset " + std::to_string(Offset) + ", cannot read further",
                     Location, FrameIndex);
    stopReading(lsGeneralError);
    break;
  }
  // Length is cleared only after the Damaged message has quoted it. Callers take 0 to mean there
  // is no block to step over.
  Length = 0;
  return false;
}

// Setting EOF and the failure flag together lets the master walk and the batch loop both see the
// stop.
void tPCAPNGLoader::stopReading(tLoaderStatus Status) {
  LoaderStatus = Status;
  boEOF = true;
  boReadFailed = true;
}

void tPCAPNGLoader::raiseBatchEnd() {
  throw EInOutError("Error: unexpected end of file (PCAPNGLoader.readbatchfromdisk).");
}

// ---------------------------------------------------------------------------------------------
// Time stamps

tTimingDetails tPCAPNGLoader::getPCAPNGTiming(std::uint64_t T, std::uint8_t Resolution, std::int64_t OffsetSeconds) {
  std::uint64_t wholeSeconds = 0;
  std::uint32_t nanos = 0;
  SplitTimeStamp(T, Resolution, wholeSeconds, nanos);
  std::int64_t seconds = 0;
  // Testing the seconds against the maximum first keeps the cast to a signed value in range; the
  // built-in then catches overflow of the offset addition.
  bool valid = wholeSeconds <= static_cast<std::uint64_t>(kMaxUnixSeconds) &&
               !__builtin_add_overflow(static_cast<std::int64_t>(wholeSeconds), OffsetSeconds, &seconds) &&
               seconds >= kMinUnixSeconds && seconds <= kMaxUnixSeconds;
  if (valid) {
    const std::int64_t shift = (iUTCDelta != 0 || !priv_keepUTCTime) ? LocalTimeShift(seconds) : 0;
    seconds += shift;
    valid = seconds >= kMinUnixSeconds && seconds <= kMaxUnixSeconds;
  }
  // Any failure throws, so callers must catch; packetTiming and the statistics reader do.
  if (!valid)
    throw EInOutError("Error: cannot convert UnixToDateTime for " + std::to_string(T) +
                      " units  (PCAPNGLoader.getPCAPNGTiming).");
  return TimingFromUnixSeconds(seconds, nanos / 1000, static_cast<std::uint16_t>(nanos % 1000));
}

tTimingDetails tPCAPNGLoader::packetTiming(std::uint64_t T, const tCaptureInterface &Interface,
                                           std::int64_t FrameIndex) {
  // A bad time stamp does not drop the packet: it is logged, and the frame gets an initialized
  // timing instead.
  try {
    return getPCAPNGTiming(T, Interface.TimeStampResolution(), Interface.TimestampOffset());
  } catch (const Exception &) {
    SEG_LOG_ERROR("Calculation of timings failed for frame #" + FrameText(FrameIndex));
    tTimingDetails zero;
    zero.initialize();
    return zero;
  }
}

// ---------------------------------------------------------------------------------------------
// Header phase

void tPCAPNGLoader::readTraceFileheader() {
  // Resets the section count, the channel count, the read range and the first-block flag, so a
  // repeated call walks the header again from offset 0.
  setPosition(0);
  priv_ReadEnd = -1;
  priv_SecHdrCount = 0;
  bChannelCount = 1;
  boHeaderRead = false;
  priv_FirstBlockSeen = false;
  ReadMasterBlocks();
  // The header counts as read only when the walk moved past offset 0 and its status still allows
  // master blocks.
  boHeaderRead = iBatchFileOffset > 0 && statusAllowsMasterBlocks();
}

void tPCAPNGLoader::ReadMasterBlocks() {
  // Fewer than 24 bytes cannot hold a section header's fields up to its section length.
  if (mappedSize() < 24) {
    addLoaderMessage(msCritical, "incomplete pcapng file, cannot read Section Block Header", kMasterLocation, 0);
    stopReading(lsIncompleteFile);
    return;
  }
  while (statusAllowsMasterBlocks()) {
    const std::int64_t offset = iBatchFileOffset;
    // With under 8 bytes left, no block header fits and the walk ends without a message.
    if (mappedSize() - offset < 8) return;
    // The section header's type reads the same in either byte order.
    const std::uint32_t blockType = fileView().u32(offset, priv_ByteSwappedFile);
    // Only the very first block is checked. A wrong first block gets a critical message, but the
    // walk still goes on with that block.
    if (!priv_FirstBlockSeen) {
      priv_FirstBlockSeen = true;
      if (blockType != kSectionHeaderBlock)
        addLoaderMessage(msCritical, "first block is not a Section Block Header", kMasterLocation, 0);
    }
    if (blockType == kSectionHeaderBlock) {
      readSectionBlockHeader();
    } else if (priv_skipsection) {
      passOverBlock(kMasterLocation);
    } else {
      switch (blockType) {
      case kInterfaceDescriptionBlock: readInterfaceDescriptionHeader(); break;
      case kNameResolutionBlock: readNameResolutionBlockHeader(); break;
      case kPacketBlock:
      case kSimplePacketBlock:
      case kInterfaceStatisticsBlock:
      case kEnhancedPacketBlock:
      // Returns with iBatchFileOffset at the first packet, statistics or secrets block, which is
      // where readBatchFromDisk begins.
      case kDecryptionSecretsBlock: return; // the packets begin here
      default: passOverUnhandledBlock(blockType, kMasterLocation); break;
      }
    }
    // Each handler either moves the position forward or stops the status; otherwise this loop
    // would never end.
    SEG_ASSERT(iBatchFileOffset > offset || !statusAllowsMasterBlocks(), "pcapng block walk made no progress");
  }
}

bool tPCAPNGLoader::passOverBlock(const char *Location) {
  const std::int64_t offset = iBatchFileOffset;
  std::uint32_t length = 0;
  // When the block fails the generic check, acceptBlock has already reported it and stopped
  // reading.
  if (!acceptBlock(offset, kMinBlockSize, priv_ByteSwappedFile, length, nullptr, nullptr, Location)) return false;
  setPosition(offset + length);
  return true;
}

bool tPCAPNGLoader::passOverUnhandledBlock(std::uint32_t BlockType, const char *Location) {
  // The offset is taken before passOverBlock moves the position.
  const std::string where = " found at offset " + std::to_string(iBatchFileOffset);
  if (const char *name = UncommonBlockName(BlockType))
    addLoaderMessage(msWarning, std::string("Uncommon BlockType \"") + name + "\"" + where, Location, 0);
  else
    addLoaderMessage(msWarning, "Unknown BlockType $" + Hex8(BlockType) + where, Location, 0);
  return passOverBlock(Location);
}

// Each option is a 2-byte code and a 2-byte length, followed by the value padded to 4 bytes; code
// 0 ends the list. An option running past AreaEnd is reported with the given severity, handed to
// Handle cut to what remains, and ends the walk. For example, with 6 bytes left and a length of
// 10, Handle gets 6 bytes.
template <typename tHandler>
void tPCAPNGLoader::walkOptions(std::int64_t Start, std::int64_t AreaEnd, bool BigEndian,
                                tMsgSeverity Severity, const char *Location, std::int64_t FrameIndex,
                                tHandler &&Handle) {
  std::int64_t pos = Start;
  // The loop runs only while both the code and the length lie before the trailing block length.
  while (pos + 4 <= AreaEnd) {
    const std::uint16_t code = fileView().u16(pos, BigEndian);
    std::uint32_t len = fileView().u16(pos + 2, BigEndian);
    if (code == 0) break;
    const std::int64_t value = pos + 4;
    const bool overlong = len > AreaEnd - value;
    if (overlong) {
      std::string text = "Damaged pcapng file, option size is longer than the option block (Option Code #" +
                         std::to_string(code) + ")";
      if (FrameIndex > 0) text += " for enhanced frame #" + FrameText(FrameIndex);
      addLoaderMessage(Severity, std::move(text), Location, FrameIndex);
      len = static_cast<std::uint32_t>(AreaEnd - value);
    }
    Handle(code, fileView().sub(value, len));
    if (overlong) break;
    // A 5-byte value moves pos on by 4 + 8 bytes.
    pos = value + static_cast<std::int64_t>(Pad4(len));
  }
}

void tPCAPNGLoader::readSectionBlockHeader() {
  // Interface resolutions are reset for each section, because interface numbering restarts in
  // every section.
  priv_interfaceResList.initialize();
  const std::int64_t offset = iBatchFileOffset;
  const std::int64_t remaining = mappedSize() - offset;
  const char *incomplete = "incomplete pcapng file, cannot read Section Block Header";
  if (remaining < kSHBFixedSize) {
    addLoaderMessage(msCritical, incomplete, kSHBLocation, 0);
    stopReading(lsIncompleteFile);
    return;
  }
  // The byte-order magic tells in which order the section, its own length included, is written.
  const std::uint32_t magic = fileView().u32(offset + 8, false);
  // An unknown magic reads the block as little-endian, and the section is marked as skipped below.
  const bool knownOrder = magic == kByteOrderMagic || magic == __builtin_bswap32(kByteOrderMagic);
  const bool bigEndian = knownOrder && magic != kByteOrderMagic;
  std::uint32_t length = 0;
  if (!acceptBlock(offset, kSHBFixedSize, bigEndian, length, incomplete, incomplete, kSHBLocation)) return;

  ++priv_SecHdrCount;
  priv_skipsection = false;
  // Moves the id base past this file's previous section: if it declared interfaces 0 to 2
  // (InterfaceCount 2), the base grows by 3. Resetting InterfaceCount to -1 gives the new
  // section's first interface the local number 0.
  priv_interfacemodifier += InterfaceCount + 1;
  InterfaceCount = -1;

  const std::uint16_t major = fileView().u16(offset + 12, bigEndian);
  const std::uint16_t minor = fileView().u16(offset + 14, bigEndian);
  // Only version 1.0 with a known magic is read; any other section is walked over block by block
  // until the next section header.
  if (major != 1 || minor != 0) {
    priv_skipsection = true;
    addLoaderMessage(msWarning,
                     "Unknown PCAP-ng SHB version encoutered: " + std::to_string(major) + "." + std::to_string(minor) +
                         ", skipping section",
                     kSHBLocation, 0);
  } else if (!knownOrder) {
    priv_skipsection = true;
    addLoaderMessage(msWarning,
                     "Unknown PCAP-ng ByteOrderMagic value encountered: " + std::to_string(magic) + ", skipping section",
                     kSHBLocation, 0);
  }
  // The byte order is kept even for a skipped section, so its block lengths can still be read to
  // pass over them.
  priv_ByteSwappedFile = bigEndian;

  std::vector<std::string> comments, hardware, os, application;
  tGUID systemGUID;
  // Options are read only for a read section whose block is longer than the fixed part, from
  // offset 24 up to the trailing length.
  if (!priv_skipsection && length > kSHBFixedSize) {
    walkOptions(offset + 24, offset + length - 4, bigEndian, msWarning, kSHBOptionsLocation, 0,
                [&](std::uint16_t code, tByteView v) {
                  switch (code) {
                  case 1: comments.push_back(OptionText(v)); break;
                  case 2: hardware.push_back(OptionText(v)); break;
                  case 3: os.push_back(OptionText(v)); break;
                  case 4: application.push_back(OptionText(v)); break;
                  case 257:
                    // The system GUID is taken only when the option holds at least 16 bytes.
                    if (v.has(0, 16)) systemGUID = tGUID::FromBytes(v.data());
                    break;
                  default: break;
                  }
                });
  }
  // These assignments run for skipped sections too, so a skipped section replaces the previous
  // section's text lists with empty ones.
  priv_majorversion = major;
  priv_minorversion = minor;
  priv_byteordermagic = magic;
  priv_sectionlength = fileView().u64(offset + 16, bigEndian);
  HeaderCommentList = std::move(comments);
  HardwareInfoList = std::move(hardware);
  OperatingSystemList = std::move(os);
  UserApplicationList = std::move(application);
  prot_CaptureSystemGUID = systemGUID;
  setPosition(offset + length);
}

void tPCAPNGLoader::readInterfaceDescriptionHeader() {
  const std::int64_t offset = iBatchFileOffset;
  const bool big = priv_ByteSwappedFile;
  const char *incomplete = "incomplete pcapng file, cannot read Interface Description Header";
  std::uint32_t length = 0;
  if (!acceptBlock(offset, kIDBFixedSize, big, length, incomplete, incomplete, kIDBLocation)) return;

  // InterfaceCount becomes this block's section-local number: 0 for the first block after a
  // section header.
  ++InterfaceCount;
  if (std::int64_t{InterfaceCount} + priv_interfacemodifier >= tCaptureInterfaceList::kMaxInterfaces) {
    // The section-local numbering goes on, so later interfaces and packets keep their ids.
    addLoaderMessage(msMajor,
                     "more than " + std::to_string(tCaptureInterfaceList::kMaxInterfaces) +
                         " capture interfaces, the Interface Description Block at offset " + std::to_string(offset) +
                         " is not read",
                     kIDBLocation, 0);
    setPosition(offset + length);
    return;
  }
  // The link type is the 16-bit field at offset 8; the snapshot length follows at offset 12.
  const std::uint16_t linkType = fileView().u16(offset + 8, big);
  auto iface = std::make_unique<tCaptureInterface>(InterfaceCount, linkType, ioFromFile);
  // The default is 10^-6 seconds per unit (code 6 in SplitTimeStamp), until option 9 gives another
  // resolution.
  iface->setTimeStampResolution(6);
  iface->setInterfaceID(InterfaceCount + priv_interfacemodifier);
  iface->setCaptureFilter(tPCAPNGCaptureFilter{});

  const auto option = [&](std::uint16_t code, tByteView v) {
    const std::size_t len = v.size();
    switch (code) {
    case 2: iface->setName(OptionText(v)); break;
    case 3: iface->setDescription(OptionText(v)); break;
    case 4:
      if (len >= 8) {
        tIPv4Address address;
        address.ValueAsLong = v.u32(0);
        const std::uint32_t mask = v.u32(4);
        address.MaskBitCount = static_cast<std::uint8_t>(std::popcount(mask));
        iface->IPv4Addresses().Add(address);
      }
      break;
    case 5:
      // 17 bytes are needed: a 16-byte address plus a prefix length byte.
      if (len >= 17) {
        tIPv6AddressByteStruct bytes;
        v.copy(0, bytes.data(), bytes.size());
        tIPv6Address address;
        address.SetValueFromByteStruct(bytes);
        address.MaskBitCount = v.u8(16);
        iface->IPv6Addresses().Add(address);
      }
      break;
    case 6:
      if (len >= 6) {
        tMACAddress mac;
        v.copy(0, mac.RangeBytes.data(), mac.RangeBytes.size());
        iface->setMACAddress(mac);
      }
      break;
    case 7:
      if (len >= 8) {
        tEUIAddress eui;
        v.copy(0, eui.RangeBytes.data(), eui.RangeBytes.size());
        iface->setEUIAddress(eui);
      }
      break;
    case 8:
      if (len >= 8) iface->setSpeedBPS(v.u64(0, big));
      break;
    case 9:
      if (len >= 1) iface->setTimeStampResolution(v.u8(0));
      break;
    case 10:
      if (len >= 4) iface->setTimeZone(v.u32(0, big));
      break;
    case 11:
      if (len >= 1) {
        tPCAPNGCaptureFilter filter;
        // A first byte of 0 gives a libpcap filter text ending at the first zero byte. A 1 gives
        // byte code kept with all its bytes, and any other value gives an unknown filter with the
        // raw bytes.
        filter.FilterType = v.u8(0) == 0 ? cftLibPCAP : v.u8(0) == 1 ? cftBPFByteCode : cftUnknown;
        filter.FilterString = v.u8(0) == 0 ? OptionText(v.from(1))
                                        : RawText(v.from(1));
        iface->setCaptureFilter(std::move(filter));
      }
      break;
    case 12: iface->setOperatingSystem(OptionText(v)); break;
    case 13:
      if (len >= 1) iface->setFCSLength(v.u8(0));
      break;
    case 14:
      // The signed seconds become the OffsetSeconds that getPCAPNGTiming adds to every time stamp
      // of this interface.
      if (len >= 8) iface->setTimestampOffset(static_cast<std::int64_t>(v.u64(0, big)));
      break;
    default: break;
    }
  };
  // Options are walked before the link type and snapshot length are set from the fixed fields.
  walkOptions(offset + 16, offset + length - 4, big, msWarning, kIDBLocation, 0, option);
  iface->setLinkType(linkType);
  iface->setSnapLength(fileView().u32(offset + 12, big));
  // The resolution list records only as many interfaces as it has items; later interfaces keep
  // their resolution only on the interface itself.
  if (InterfaceCount < static_cast<std::int32_t>(priv_interfaceResList.items.size())) {
    priv_interfaceResList.count = InterfaceCount;
    priv_interfaceResList.items[static_cast<std::size_t>(InterfaceCount)] = iface->TimeStampResolution();
  }
  // The first interface added to the file-wide list sets the loader's link type.
  if (InterfaceList.Count() == 0) prot_LinkType = linkType;
  // The position moves before the interface is handed to the list, which takes ownership of it.
  setPosition(offset + length);
  InterfaceList.Add(std::move(iface));
}

// Reads name records: type 1 is a 4-byte IPv4 address followed by names, and type 2 is a 16-byte
// IPv6 address followed by names. Only the first name (up to its zero byte) is kept, and records
// too short for their address are skipped. Options after the end record are not read.
void tPCAPNGLoader::readNameResolutionBlockHeader() {
  const std::int64_t offset = iBatchFileOffset;
  const bool big = priv_ByteSwappedFile;
  const char *incomplete = "incomplete pcapng file, cannot read Name Resolution Block Header";
  std::uint32_t length = 0;
  if (!acceptBlock(offset, kNRBFixedSize, big, length, incomplete, incomplete, kNRBLocation)) return;

  const std::int64_t areaEnd = offset + length - 4;
  std::int64_t pos = offset + 8;
  while (pos + 4 <= areaEnd) {
    const std::uint16_t recordType = fileView().u16(pos, big);
    const std::uint32_t len = fileView().u16(pos + 2, big);
    if (recordType == 0) break; // end of records; options may follow
    const std::int64_t value = pos + 4;
    // An overlong record ends the record walk with a warning, but the block is still stepped over
    // by its full length.
    if (len > areaEnd - value) {
      addLoaderMessage(msWarning, "incomplete pcapng file, cannot read Name Resolution Block Options", kNRBLocation, 0);
      break;
    }
    const tByteView v = fileView().sub(value, len);
    if (recordType == 1 && len >= 4) {
      tIPv4Address address;
      address.ValueAsLong = v.u32(0);
      address.MaskBitCount = 32;
      IPv4NameResolutionMgr.AddIPandFQDN(address, OptionText(v.from(4)));
    } else if (recordType == 2 && len >= 16) {
      tIPv6AddressByteStruct bytes;
      v.copy(0, bytes.data(), bytes.size());
      tIPv6Address address;
      address.SetValueFromByteStruct(bytes);
      address.MaskBitCount = 128;
      IPv6NameResolutionMgr.AddIPandFQDN(address, OptionText(v.from(16)));
    }
    pos = value + static_cast<std::int64_t>(Pad4(len));
  }
  setPosition(offset + length);
}

// Only ids declared so far in the current section are accepted. For example, with InterfaceCount 1
// and a modifier of 3, id 1 gives position 4, and id 2 gives null.
tCaptureInterface *tPCAPNGLoader::statisticsInterface(std::uint32_t Id) const {
  const std::int64_t position = std::int64_t{Id} + priv_interfacemodifier;
  // Only an interface of the current section can be meant.
  const bool declared = InterfaceCount >= 0 && Id <= static_cast<std::uint32_t>(InterfaceCount);
  return declared && position < tCaptureInterfaceList::kMaxInterfaces
             ? InterfaceList.getInterfaceByIndex(static_cast<std::int32_t>(position))
             : nullptr;
}

void tPCAPNGLoader::readInterfaceStatisticsBlock() {
  const std::int64_t offset = iBatchFileOffset;
  const bool big = priv_ByteSwappedFile;
  const char *incomplete = "incomplete pcapng file, cannot read Interface Statistics Block";
  std::uint32_t length = 0;
  if (!acceptBlock(offset, kISBFixedSize, big, length, incomplete, incomplete, kISBLocation)) return;

  const std::uint32_t id = fileView().u32(offset + 8, big);
  tCaptureInterface *iface = statisticsInterface(id);
  // Without a known interface the times are still parsed, with microseconds and no offset, before
  // the record is dropped.
  const std::uint8_t resolution = iface ? iface->TimeStampResolution() : 6;
  const std::int64_t tsOffset = iface ? iface->TimestampOffset() : 0;

  auto record = std::make_unique<tStatisticsRecord>(id);
  // The 64-bit time stamp is the high word at offset 12 and the low word at offset 16.
  const std::uint64_t stamp = std::uint64_t{fileView().u32(offset + 12, big)} << 32 | fileView().u32(offset + 16, big);
  try {
    record->ReferenceTime = getPCAPNGTiming(stamp, resolution, tsOffset);
  } catch (const Exception &) {
    SEG_LOG_ERROR("Reading interface statistics time stamp failed");
  }

  // Start and end times: high half first; writers that exchanged the halves are read back.
  auto readTime = [&](tByteView v, tTimingDetails &target, const char *failed, const char *failedSwapped) {
    // When both word orders fail, the target keeps its previous value.
    const std::uint32_t high = v.u32(0, big);
    const std::uint32_t low = v.u32(4, big);
    try {
      target = getPCAPNGTiming(std::uint64_t{high} << 32 | low, resolution, tsOffset);
      return;
    } catch (const Exception &) {
      SEG_LOG_ERROR(failed);
    }
    try {
      target = getPCAPNGTiming(std::uint64_t{low} << 32 | high, resolution, tsOffset);
    } catch (const Exception &) {
      SEG_LOG_ERROR(failedSwapped);
    }
  };

  const auto option = [&](std::uint16_t code, tByteView v) {
    const std::size_t len = v.size();
    switch (code) {
    case 1: record->Comment = OptionText(v); break;
    case 2:
      if (len >= 8)
        readTime(v, record->StartTime, "Reading interface statistics start time failed",
                 "Reading interface statistics start time in swapped mode failed, too");
      break;
    case 3:
      if (len >= 8)
        readTime(v, record->EndTime, "Reading interface statistics end time failed",
                 "Reading interface statistics end time in swapped mode failed, too");
      break;
    case 4:
      if (len >= 8) record->PacketsReceived = v.u64(0, big);
      break;
    case 5:
      if (len >= 8) record->PacketsDropped = v.u64(0, big);
      break;
    case 6:
      if (len >= 8) record->FilterAccepted = v.u64(0, big);
      break;
    case 7:
      if (len >= 8) record->OSDropped = v.u64(0, big);
      break;
    case 8:
      if (len >= 8) record->UserDelivered = v.u64(0, big);
      break;
    default: break;
    }
  };
  // Overlong options are critical here, unlike the warnings the other blocks give.
  walkOptions(offset + 20, offset + length - 4, big, msCritical, kISBLocation, 0, option);
  if (iface)
    iface->InterfaceStatistics().addEntry(std::move(record));
  else
    addLoaderMessage(msWarning,
                     "Interface Statistics Block at offset " + std::to_string(offset) + " refers to unknown interface " +
                         std::to_string(id) + ", statistics dropped",
                     kISBLocation, 0);
  setPosition(offset + length);
}

void tPCAPNGLoader::readDecryptionSecretsBock() {
  const std::int64_t offset = iBatchFileOffset;
  const bool big = priv_ByteSwappedFile;
  tSecretsRecord record;
  std::uint32_t length = 0;
  const bool accepted = acceptBlock(offset, kDSBFixedSize, big, length,
                                    "incomplete pcapng file, cannot read Decryption Secrets Block",
                                    "incomplete pcapng file, cannot read Decrytpion Secrets Block", kDSBLocation);
  if (accepted) {
    record.SecretsType = SecretsTypeFromCode(fileView().u32(offset + 8, big));
    std::uint32_t secretsLength = fileView().u32(offset + 12, big);
    // acceptBlock guarantees Length >= 20, so this cannot wrap. For example, with a block length
    // of 120 there are 100 bytes available, and a stated secrets length of 120 is cut to 100.
    const std::uint32_t available = length - kDSBFixedSize;
    if (secretsLength > available) {
      addLoaderMessage(msWarning,
                       "Damaged pcapng file, secrets length of " + std::to_string(secretsLength) +
                           " bytes is longer than the Decryption Secrets Block at offset " + std::to_string(offset),
                       kDSBLocation, 0);
      secretsLength = available;
    }
    // The key log text ends at the first zero byte within the secrets area.
    record.KeyLogFile = OptionText(fileView().sub(offset + 16, secretsLength));
  }
  SecretsRecords.push_back(std::move(record));
  if (accepted) setPosition(offset + length);
}

// ---------------------------------------------------------------------------------------------
// Packet blocks

bool tPCAPNGLoader::packetInterface(std::uint32_t Id, std::int64_t FrameIndex, const tSectionContext &Context,
                                    const char *BlockName, const char *Location, tCaptureInterface *&Interface) {
  // Section-local ids are shifted by the section's interface modifier to find the interface in the
  // file-wide list.
  const std::int64_t position = std::int64_t{Id} + Context.InterfaceModifier;
  Interface = position < tCaptureInterfaceList::kMaxInterfaces
                  ? InterfaceList.getInterfaceByIndex(static_cast<std::int32_t>(position))
                  : nullptr;
  if (Interface) return true;
  const std::string prefix =
      "Index " + std::to_string(Id) + " points to unknown interface in frame #" + FrameText(FrameIndex);
  // With no interfaces at all the packet cannot be read. Otherwise an unknown id falls back to the
  // first interface, with a critical message.
  if (InterfaceList.Count() == 0) {
    addLoaderMessage(msCritical, prefix + ", cannot read " + BlockName, Location, FrameIndex);
    return false;
  }
  addLoaderMessage(msCritical, prefix + ", using first interface instead", Location, FrameIndex);
  Interface = &InterfaceList.Item(0);
  return true;
}

void tPCAPNGLoader::DoSanityCheck(tWireDetails &Wire, std::int64_t FrameIndex) {
  // A wire size below 54 bytes only gets a warning; the frame is kept as it is.
  if (Wire.WireSize < 54)
    addLoaderMessage(msWarning,
                     "Bad Wiresize of " + std::to_string(Wire.WireSize) + " bytes detected for frame #" +
                         FrameText(FrameIndex),
                     kSanityLocation, FrameIndex);
  if (Wire.CaptureSize > Wire.WireSize) {
    const std::string sizes = " Capture size of " + std::to_string(Wire.CaptureSize) +
                              " bytes larger than wire size (" + std::to_string(Wire.WireSize) +
                              " bytes) detected for frame #" + FrameText(FrameIndex);
    // With prot_FixLoadErrors set, the capture size is cut to the wire size; otherwise the
    // mismatch is only reported.
    if (prot_FixLoadErrors) {
      addLoaderMessage(msMajor, "Fixing bad" + sizes, kSanityLocation, FrameIndex);
      Wire.CaptureSize = Wire.WireSize;
    } else {
      addLoaderMessage(msCritical, "Bad" + sizes, kSanityLocation, FrameIndex);
    }
  }
}

void tPCAPNGLoader::limitCaptureSize(tWireDetails &Wire, std::int64_t FrameIndex, const char *Location) {
  // Frames larger than the frame limit are cut to it and get a critical message; reading goes on.
  if (Wire.CaptureSize <= tRawFrame::kMaxCaptureSize) return;
  addLoaderMessage(msCritical, "oversized frame encountered in frame #" + FrameText(FrameIndex), Location, FrameIndex);
  Wire.CaptureSize = tRawFrame::kMaxCaptureSize;
}

std::unique_ptr<tRawFrame> tPCAPNGLoader::readEnhancedPacketBlock(std::int64_t Offset, std::uint32_t Length,
                                                                  std::int64_t FrameIndex,
                                                                  const tSectionContext &Context) {
  const bool big = Context.BigEndian;
  const std::uint32_t id = fileView().u32(Offset + 8, big);
  const std::uint64_t stamp = std::uint64_t{fileView().u32(Offset + 12, big)} << 32 | fileView().u32(Offset + 16, big);
  const std::uint32_t storedCapture = fileView().u32(Offset + 20, big);
  const std::uint32_t original = fileView().u32(Offset + 24, big);
  // acceptBlock has ensured Length >= 32, so the bytes left for the packet and options cannot
  // wrap.
  const std::uint32_t available = Length - kEPBFixedSize; // packet bytes and options

  // The frame's file location is taken before any check can return null.
  const tFileFrameLocation position = recordLocation(Offset, FrameIndex);
  tWireDetails wire = PacketWire(original, storedCapture);
  if (storedCapture > available) {
    // The block cannot hold the packet it announces: only what it holds is taken.
    addLoaderMessage(msCritical,
                     "invalid header values found in frame #" + FrameText(FrameIndex) +
                         " - total length shorter than packet length",
                     kEPBLocation, FrameIndex);
    wire.CaptureSize = available;
  }

  tCaptureInterface *iface = nullptr;
  if (!packetInterface(id, FrameIndex, Context, "Enhanced Packet Block", kEPBLocation, iface)) return nullptr;
  wire.InterfaceID = static_cast<std::uint32_t>(iface->InterfaceID());
  wire.LinkID = iface->PacketLinkID();
  wire.FrameType = tftPCAPngEnhanced;
  // The sanity check runs after the interface is known and before the capture size limit, so its
  // message compares the block's own sizes.
  DoSanityCheck(wire, FrameIndex);
  const tTimingDetails timing = packetTiming(stamp, *iface, FrameIndex);
  wire.LinkType = iface->LinkType();
  limitCaptureSize(wire, FrameIndex, kEPBLocation);

  std::vector<std::string> comments;
  // Options are read only when the packet fits, since their start is computed past the padded
  // packet. For example, a captured length of 61 pads to 64, so options begin at Offset + 28 + 64.
  if (storedCapture <= available) {
    const auto option = [&](std::uint16_t code, tByteView v) {
      const std::size_t len = v.size();
      switch (code) {
      case 1: comments.push_back(OptionText(v)); break;
      case 2:
        if (len >= 4) {
          wire.FrameFlags.Value = v.u32(0, big);
          wire.FrameFlags.Present = true;
        }
        break;
      case 3:
        addLoaderMessage(msWarning,
                         "enhanced packet hash option found in frame #" + FrameText(FrameIndex) +
                             " - cannot parse option",
                         kEPBLocation, FrameIndex);
        break;
      case 4:
        if (len >= 8) wire.Dropped = v.u64(0, big);
        break;
      default: break;
      }
    };
    walkOptions(Offset + kEPBFixedSize - 4 + static_cast<std::int64_t>(Pad4(storedCapture)),
                Offset + Length - 4, big, msWarning, kEPBLocation, FrameIndex, option);
  }
  // The frame refers to the packet bytes in the mapping at block offset 28.
  auto frame = makeMappedFrame(timing, wire, position, Offset + (kEPBFixedSize - 4));
  if (!comments.empty()) frame->setCommentlist(std::move(comments));
  return frame;
}

std::unique_ptr<tRawFrame> tPCAPNGLoader::readPacketBlock(std::int64_t Offset, std::uint32_t Length,
                                                          std::int64_t FrameIndex, const tSectionContext &Context) {
  const bool big = Context.BigEndian;
  // The obsolete block has a 16-bit interface id, followed by a 16-bit drop count.
  const std::uint16_t id = fileView().u16(Offset + 8, big);
  const std::uint16_t drops = fileView().u16(Offset + 10, big);
  const std::uint64_t stamp = std::uint64_t{fileView().u32(Offset + 12, big)} << 32 | fileView().u32(Offset + 16, big);
  const std::uint32_t storedCapture = fileView().u32(Offset + 20, big);
  const std::uint32_t original = fileView().u32(Offset + 24, big);
  const std::uint32_t available = Length - kPBFixedSize;

  const tFileFrameLocation position = recordLocation(Offset, FrameIndex);
  tWireDetails wire = PacketWire(original, storedCapture);
  if (storedCapture > available) {
    addLoaderMessage(msWarning,
                     "invalid packet header length found in frame #" + FrameText(FrameIndex) + ": was " +
                         std::to_string(Length) + " but should be " +
                         std::to_string(Pad4(storedCapture) + kPBFixedSize),
                     kPBLocation, FrameIndex);
    wire.CaptureSize = available;
  } else if (Length > Pad4(storedCapture) + kPBFixedSize) {
    addLoaderMessage(msWarning, "options encountered but not parsed in frame #" + FrameText(FrameIndex), kPBLocation,
                     FrameIndex);
  }

  tCaptureInterface *iface = nullptr;
  if (!packetInterface(id, FrameIndex, Context, "Packet Block", kPBLocation, iface)) return nullptr;
  wire.InterfaceID = static_cast<std::uint32_t>(iface->InterfaceID());
  wire.LinkID = iface->PacketLinkID();
  wire.FrameType = tftPCAPngDeprecated;
  // A drop count of 0xFFFF is taken as 0. The count is added to both the batch and the total drop
  // counters.
  wire.Dropped = drops == 0xFFFF ? 0 : drops;
  iFramesDropped += static_cast<std::int64_t>(wire.Dropped);
  iTotalFramesDropped += static_cast<std::int64_t>(wire.Dropped);
  const tTimingDetails timing = packetTiming(stamp, *iface, FrameIndex);
  wire.LinkType = iface->LinkType();
  limitCaptureSize(wire, FrameIndex, kPBLocation);
  return makeMappedFrame(timing, wire, position, Offset + (kPBFixedSize - 4));
}

std::unique_ptr<tRawFrame> tPCAPNGLoader::readSimplePacketBlock(std::int64_t Offset, std::uint32_t Length,
                                                                std::int64_t FrameIndex,
                                                                const tSectionContext &Context) {
  // This block stores only the original length and has no time stamp or interface field, so it
  // always belongs to the section's interface 0 and gets an initialized timing.
  const std::uint32_t original = fileView().u32(Offset + 8, Context.BigEndian);
  const std::uint32_t available = Length - kSPBFixedSize;

  tCaptureInterface *iface = nullptr;
  if (!packetInterface(0, FrameIndex, Context, "Simple Packet Block", kSPBLocation, iface)) return nullptr;

  const tFileFrameLocation position = recordLocation(Offset, FrameIndex);
  tWireDetails wire = PacketWire(original, 0);
  // The block holds the packet up to the interface's snapshot length (0: no limit).
  std::uint32_t stored = original;
  // For example, with a snapshot length of 96, an original length of 1514 and 100 bytes available,
  // 96 bytes are stored.
  if (iface->SnapLength() != 0 && iface->SnapLength() < stored) stored = iface->SnapLength();
  if (stored > available) {
    addLoaderMessage(msCritical,
                     "invalid header values found in frame #" + FrameText(FrameIndex) +
                         " - total length shorter than packet length",
                     kSPBLocation, FrameIndex);
    stored = available;
  }
  wire.CaptureSize = stored;
  wire.InterfaceID = static_cast<std::uint32_t>(iface->InterfaceID());
  wire.LinkID = iface->PacketLinkID();
  wire.FrameType = tftPCAPngSimple;
  wire.LinkType = iface->LinkType();
  limitCaptureSize(wire, FrameIndex, kSPBLocation);
  tTimingDetails timing;
  timing.initialize();
  return makeMappedFrame(timing, wire, position, Offset + (kSPBFixedSize - 4));
}

// Length is non-zero only when the block passed its check. The caller steps over the block by
// Length even when no frame results, such as for an unknown interface.
std::unique_ptr<tRawFrame> tPCAPNGLoader::readPacketBlockAt(std::uint32_t BlockType, std::int64_t Offset,
                                                            std::int64_t FrameIndex, const tSectionContext &Context,
                                                            std::uint32_t &Length) {
  const char *incompleteEPB = "incomplete pcapng file, cannot read Enhanced Packet Block";
  switch (BlockType) {
  case kEnhancedPacketBlock:
    if (!acceptBlock(Offset, kEPBFixedSize, Context.BigEndian, Length, incompleteEPB, incompleteEPB, kEPBLocation,
                     FrameIndex))
      return nullptr;
    // An exception inside the enhanced block reader is logged as fatal and yields no frame.
    try {
      return readEnhancedPacketBlock(Offset, Length, FrameIndex, Context);
    } catch (const Exception &) {
      SEG_LOG_FATAL("Error reading EHB from disk for frame #" + std::to_string(iFramesAvailable));
      return nullptr;
    }
  case kPacketBlock:
    if (!acceptBlock(Offset, kPBFixedSize, Context.BigEndian, Length,
                     "incomplete pcapng file, cannot read Packet Block", incompleteEPB, kPBLocation, FrameIndex))
      return nullptr;
    return readPacketBlock(Offset, Length, FrameIndex, Context);
  case kSimplePacketBlock:
    if (!acceptBlock(Offset, kSPBFixedSize, Context.BigEndian, Length,
                     "incomplete pcapng file, cannot read Simple Packet Block", incompleteEPB, kSPBLocation,
                     FrameIndex))
      return nullptr;
    return readSimplePacketBlock(Offset, Length, FrameIndex, Context);
  // Any other type gives no frame and a Length of 0.
  default: Length = 0; return nullptr;
  }
}

// ---------------------------------------------------------------------------------------------
// Batches

void tPCAPNGLoader::readBatchFromDisk() {
  // A batch starts by raising any end error that an earlier batch deferred.
  beginBatch();
  if (takeEndError()) raiseBatchEnd();
  if (boEOF) return;
  // An offset of 0 means the header phase never moved past the section header.
  if (iBatchFileOffset == 0)
    throw EInOutError("Error: invalid file offset - file header not read? (PCAPNGLoader.readbatchfromdisk).");
  if (iBatchFileOffset >= readEnd()) {
    boEOF = true;
    finishBatch();
    return;
  }
  // In a range set by setReadRange, only packet blocks of a read section are taken. Any other
  // block ends the part before it, without being read.
  const bool part = priv_ReadEnd >= 0;
  for (;;) {
    const std::int64_t offset = iBatchFileOffset;
    if (mappedSize() - offset < 4) {
      // A block header cut off by the end of the file: the error follows the frames before it.
      LoaderStatus = lsIncompleteFile;
      boEOF = true;
      boReadFailed = true;
      deferEndError();
      break;
    }
    const tSectionContext section = currentSection();
    // The block type is read in the current section's byte order, which a section header read
    // earlier set.
    const std::uint32_t blockType = fileView().u32(offset, section.BigEndian);
    if (part && (section.Skip || (blockType != kEnhancedPacketBlock && blockType != kSimplePacketBlock &&
                                  blockType != kPacketBlock))) {
      boEOF = true; // the part ends before a block that is not a packet
      break;
    }
    if (blockType == kSectionHeaderBlock) {
      addLoaderMessage(msWarning, "found additional Section Block Header at offset " + std::to_string(offset),
                       kBatchLocation, 0);
      // A later section header is read, followed by its interface and name blocks up to its first
      // packets, while the walk is still at success.
      readSectionBlockHeader();
      if (LoaderStatus == lsSuccess) ReadMasterBlocks();
    } else if (section.Skip) {
      passOverBlock(kBatchLocation);
    } else {
      switch (blockType) {
      case kInterfaceDescriptionBlock: readInterfaceDescriptionHeader(); break;
      case kNameResolutionBlock: readNameResolutionBlockHeader(); break;
      case kInterfaceStatisticsBlock: readInterfaceStatisticsBlock(); break;
      case kDecryptionSecretsBlock: readDecryptionSecretsBock(); break;
      case kPacketBlock:
      case kSimplePacketBlock:
      case kEnhancedPacketBlock: {
        // The counters are raised first so the frame gets the 1-based total as its index; they are
        // rolled back when no frame results.
        ++iFramesAvailable;
        ++iTotalFramesRead;
        std::uint32_t length = 0;
        auto frame = readPacketBlockAt(blockType, offset, iTotalFramesRead, section, length);
        if (frame) {
          addRawFrame(std::move(frame));
        } else {
          --iFramesAvailable;
          --iTotalFramesRead;
        }
        // A Length of 0 means the block was rejected and reading has stopped, so the position
        // stays on that block.
        if (length != 0) setPosition(offset + length);
        break;
      }
      default: passOverUnhandledBlock(blockType, kBatchLocation); break;
      }
    }
    SEG_ASSERT(iBatchFileOffset > offset || LoaderStatus != lsSuccess, "pcapng block walk made no progress");
    // Any status other than success, or reaching the read end, ends the reading for good.
    if (LoaderStatus != lsSuccess || iBatchFileOffset >= readEnd()) {
      boEOF = true;
      break;
    }
    // With a memory limit, the batch ends once it holds the maximum number of frames; the next
    // batch goes on from here.
    if (boFrameMemLimited && iFramesAvailable >= iMaxFramesInMem) break;
  }
  finishBatch();
  // takeEndError is told whether the batch is empty. When the error is not raised here, the check
  // at the start of the next batch raises it.
  if (takeEndError(FramesAvailable() == 0)) raiseBatchEnd();
}

// ---------------------------------------------------------------------------------------------
// Random access and the block chain

std::int64_t tPCAPNGLoader::RecordEnd(std::int64_t Offset) const {
  // A block can start only on a multiple of 4 after the header has been read.
  if (!boHeaderRead || Offset < 0 || Offset % 4 != 0) return -1;
  std::uint32_t length = 0;
  if (checkBlock(Offset, kMinBlockSize, currentSection().BigEndian, length) != tBlockCheck::Ok) return -1;
  const tByteView file = fileView();
  // The trailing length must repeat the leading one. For example, a block at 1000 with length 96
  // needs 96 at 1092, and then 1096 is returned.
  if (!file.has(Offset + length - 4, 4) || file.u32(Offset + length - 4, currentSection().BigEndian) != length)
    return -1;
  return Offset + length;
}

// Scans aligned offsets from From for a packet block type. A candidate counts only when four
// blocks chain through RecordEnd from it, or when a shorter chain ends exactly at the file end.
// For example, a From of 1001 starts the scan at 1004.
std::int64_t tPCAPNGLoader::FindRecordStart(std::int64_t From, std::int64_t To) const {
  constexpr int kRun = 4;
  if (!boHeaderRead) return -1;
  const bool big = currentSection().BigEndian;
  const tByteView file = fileView();
  // To is clipped so every type read in the scan lies inside the mapping.
  To = std::min(To, mappedSize() - 8);
  // Blocks start on multiples of 4 (the section header is at 0, every length a multiple of 4).
  for (std::int64_t p = (std::max<std::int64_t>(From, 0) + 3) / 4 * 4; p < To; p += 4) {
    const std::uint32_t type = file.u32(p, big);
    if (type != kEnhancedPacketBlock && type != kSimplePacketBlock && type != kPacketBlock) continue;
    std::int64_t q = p;
    int run = 0;
    for (std::int64_t end; run < kRun && q < mappedSize() && (end = RecordEnd(q)) >= 0; ++run) q = end;
    if (run == kRun || (run > 0 && q == mappedSize())) return p;
  }
  return -1;
}

bool tPCAPNGLoader::setReadRange(std::int64_t Start, std::int64_t End, std::int64_t FramesBefore) {
  // Offset 0 is refused, as it holds the section header; the start must lie within the file.
  if (!boHeaderRead || Start <= 0 || Start > mappedSize() || FramesBefore < 0) return false;
  setPosition(Start);
  // FramesBefore is the number of frames before Start, so the first frame of the range gets
  // FramesBefore + 1.
  iTotalFramesRead = FramesBefore;
  priv_ReadEnd = End;
  LoaderStatus = lsSuccess;
  boReadFailed = false;
  // Clearing the status, the failure flag and the deferred error lets a range be read after an
  // earlier range ended in an error.
  deferEndError(false); // the end of an earlier range is no concern of this one
  boEOF = Start >= readEnd();
  return true;
}

// Builds a second loader on this loader's mapping, with the same UTC delta and fix setting. Its
// header is not read, so its section state comes only from walkBlocks. Returns null when there is
// no data or the mapping cannot be opened.
std::unique_ptr<tPCAPNGLoader> tPCAPNGLoader::makeSideReader(bool KeepUTC) const {
  if (pData == nullptr || iFileSize <= 0) return nullptr;
  auto reader = std::make_unique<tPCAPNGLoader>(sTracefilename, iFileNumber);
  if (!reader->openMemory(pData, static_cast<std::size_t>(iFileSize), mappingShare())) return nullptr;
  reader->iUTCDelta = iUTCDelta;
  reader->priv_keepUTCTime = KeepUTC;
  reader->prot_FixLoadErrors = prot_FixLoadErrors;
  return reader;
}

// Walks every block from offset 0 for Visit(offset, type, length), which returns true to stop.
// Before each visit the reader reads section headers, and interface blocks of read sections, so
// its byte order, numbering and interfaces are those of the visited block. An incomplete or
// damaged block ends the walk with that result.
template <typename tVisit> tPCAPNGLoader::tWalkEnd tPCAPNGLoader::walkBlocks(tPCAPNGLoader &Reader, tVisit &&Visit) {
  const std::int64_t size = Reader.mappedSize();
  const tByteView file = Reader.fileView();
  std::int64_t offset = 0;
  while (offset < size) {
    if (size - offset < 8) return tWalkEnd::Incomplete;
    bool big = Reader.priv_ByteSwappedFile;
    const std::uint32_t blockType = file.u32(offset, big);
    if (blockType == kSectionHeaderBlock) {
      // A section header is written in the byte order of its own magic.
      const std::uint32_t magic = file.u32(offset + 8, false);
      // An unknown magic reads the section header as little-endian.
      big = magic == __builtin_bswap32(kByteOrderMagic);
    }
    std::uint32_t length = 0;
    switch (Reader.checkBlock(offset, kMinBlockSize, big, length)) {
    case tBlockCheck::Ok: break;
    case tBlockCheck::Incomplete: return tWalkEnd::Incomplete;
    case tBlockCheck::Damaged: return tWalkEnd::Damaged;
    }
    // The status is cleared because an earlier read may have stopped the reader, which would leave
    // the section and interface readers without effect.
    Reader.LoaderStatus = lsSuccess;
    Reader.setPosition(offset);
    if (blockType == kSectionHeaderBlock) {
      Reader.readSectionBlockHeader();
    } else if (blockType == kInterfaceDescriptionBlock && !Reader.priv_skipsection) {
      Reader.readInterfaceDescriptionHeader();
    }
    // The status and position are reset again so Visit can read the block itself from its start,
    // whatever the header reads did.
    Reader.LoaderStatus = lsSuccess;
    Reader.setPosition(offset);
    if (Visit(offset, blockType, length)) return tWalkEnd::Stopped;
    offset += length;
  }
  return tWalkEnd::EndOfFile;
}

std::unique_ptr<tRawFrame> tPCAPNGLoader::readPacketBySideReader(tPCAPNGLoader &Reader, std::uint32_t BlockType,
                                                                 std::int64_t Offset, std::int64_t FrameIndex) {
  // Messages from the side reader are copied into this loader's list, starting from the count
  // before the read.
  const std::size_t before = Reader.LoaderMessageList.size();
  std::uint32_t length = 0;
  auto frame = Reader.readPacketBlockAt(BlockType, Offset, FrameIndex, Reader.currentSection(), length);
  for (std::size_t i = before; i < Reader.LoaderMessageList.size(); ++i) {
    const tTraceLoaderMessage &m = Reader.LoaderMessageList[i];
    addLoaderMessage(m.Severity, m.MessageText, m.CodeLocation, m.FrameIndex);
  }
  // The same interface position in this loader's list is the same interface of the file.
  if (frame) {
    if (const tCaptureInterface *own = InterfaceList.getInterfaceByIndex(static_cast<std::int32_t>(frame->InterfaceID())))
      frame->setInterfaceLinkID(own->PacketLinkID());
  }
  return frame;
}

namespace {

// The three block types that readPacketBlockAt reads.
bool IsPacketBlock(std::uint32_t BlockType) { return BlockType == 2 || BlockType == 3 || BlockType == 6; }

} // namespace

std::unique_ptr<tRawFrame> tPCAPNGLoader::readSingleFrameFromDisk(std::uint64_t FrameIndex) {
  // Frame indexes are 1-based counts of packet blocks in read sections from the start of the file,
  // so 0 finds nothing.
  if (FrameIndex == 0) return nullptr;
  if (!boHeaderRead && iBatchFileOffset == 0) readTraceFileheader();
  if (iBatchFileOffset == 0)
    throw EInOutError("Error: invalid file offset - file header not read? (PCAPNGLoader.readSingleFrameFromDisk).");
  auto reader = makeSideReader(priv_keepUTCTime);
  if (!reader) return nullptr;
  std::uint64_t packets = 0;
  std::unique_ptr<tRawFrame> frame;
  const tWalkEnd end = walkBlocks(*reader, [&](std::int64_t Offset, std::uint32_t BlockType, std::uint32_t) {
    // Returning true stops the walk at the wanted packet.
    if (reader->priv_skipsection || !IsPacketBlock(BlockType) || ++packets != FrameIndex) return false;
    frame = readPacketBySideReader(*reader, BlockType, Offset, static_cast<std::int64_t>(FrameIndex));
    return true;
  });
  // Reaching an incomplete block without finding the frame throws; a damaged block or the end of
  // the walk without the frame gives null.
  if (end == tWalkEnd::Incomplete && !frame)
    throw EInOutError("Error: unexpected end of file (PCAPNGLoader.readSingleFrameFromDisk).");
  return frame;
}

std::unique_ptr<tRawFrame> tPCAPNGLoader::readSingleFrameByOffset(std::int64_t Offset, std::uint64_t FrameIndex) {
  if (Offset < 0 || mappedSize() - Offset < 4)
    throw EInOutError("Error: unexpected end of file (PCAPNGLoader.readSingleFrameByOffset).");
  auto reader = makeSideReader(priv_keepUTCTime);
  if (!reader) return nullptr;
  // The section the block belongs to: the walk up to the block gives its byte order, interface
  // numbering and interfaces. An offset that is no block start of the walk is read in the
  // context of the section it lies in.
  std::uint32_t blockType = 0;
  bool reached = false;
  walkBlocks(*reader, [&](std::int64_t BlockOffset, std::uint32_t Type, std::uint32_t Length) {
    if (BlockOffset == Offset) {
      blockType = Type;
      reached = true;
      return true;
    }
    // The walk also stops inside the block that contains Offset, so the reader then holds that
    // block's section state.
    return BlockOffset + Length > Offset; // the offset lies inside this block
  });
  // When Offset was not reached, the type is read at Offset in the byte order of the section the
  // walk stopped in.
  if (!reached) blockType = fileView().u32(Offset, reader->priv_ByteSwappedFile);
  if (!IsPacketBlock(blockType))
    throw EInOutError("Warning: found unhandled blocktype " + std::to_string(blockType) +
                      ", cannot process (PCAPNGLoader.readSingleFrameByOffset).");
  return readPacketBySideReader(*reader, blockType, Offset, static_cast<std::int64_t>(FrameIndex));
}

// Walks backwards from the file end by trailing lengths. Each block is skipped until the first
// enhanced packet block, which is read through readSingleFrameByOffset with index 1. Simple and
// obsolete packet blocks are passed over like any other block.
std::unique_ptr<tRawFrame> tPCAPNGLoader::readLastFrameFromDisk() {
  const std::int64_t size = mappedSize();
  if (size < kMinBlockSize) return nullptr;
  const tByteView file = fileView();
  // The trailing length ends every block; it is read in either byte order, and a candidate is a
  // block only when its leading length agrees and it lies inside the file.
  auto blockStart = [&](std::int64_t TrailerOffset, bool Big, std::int64_t &Start) {
    const std::uint32_t length = file.u32(TrailerOffset, Big);
    // A length larger than TrailerOffset + 4 would put the block's start before the file start.
    // Example: with a file size of 1000 and 64 read at 996, the start is 936, and 940 must also
    // hold 64.
    if (length < kMinBlockSize || length % 4 != 0 || length > TrailerOffset + 4) return false;
    Start = TrailerOffset + 4 - length;
    return file.u32(Start + 4, Big) == length;
  };
  std::int64_t trailer = size - 4;
  // The smallest trailer offset is 8: that of a 12-byte block at offset 0.
  while (trailer >= kMinBlockSize - 4) {
    std::int64_t start = 0;
    bool big = priv_ByteSwappedFile;
    if (!blockStart(trailer, big, start)) {
      big = !big;
      // The other byte order is tried when the current one finds no block, which covers sections
      // written in another order.
      if (!blockStart(trailer, big, start)) return nullptr; // no block ends here: the walk cannot go on
    }
    if (file.u32(start, big) == kEnhancedPacketBlock) {
      // Read in the context of its section; a packet that yields no frame ends the search.
      try {
        return readSingleFrameByOffset(start, 1);
      } catch (const EInOutError &) {
        return nullptr;
      }
    }
    // The next trailer lies just before this block's start.
    trailer = start - 4;
  }
  return nullptr;
}

// Builds a doubly linked chain of runs: consecutive blocks of the same countable type merge into
// one entry with a count. Section entries track where their section ends. Any block type not
// handled below throws an EInOutError out of this method; an incomplete or damaged walk adds a
// message and returns the chain built so far.
std::unique_ptr<tBlockChainEntry> tPCAPNGLoader::GetBlockChain() {
  // Block details are read without time zone shift (a UTCDelta still applies).
  auto reader = makeSideReader(true);
  if (!reader) return nullptr;
  std::unique_ptr<tBlockChainEntry> first;
  tBlockChainEntry *last = nullptr;
  tBlockChainEntry *section = nullptr;
  const tByteView file = fileView();

  const tWalkEnd end = walkBlocks(*reader, [&](std::int64_t Offset, std::uint32_t BlockType, std::uint32_t Length) {
    // The end offset is inclusive: a block at 100 with length 32 ends at 131.
    const std::int64_t blockEnd = Offset + Length - 1;
    // A repeat of the previous countable type only extends that entry and its section's end.
    if (last != nullptr && last->BlockTypeID == static_cast<std::int32_t>(BlockType) &&
        BlockTypeIsCountable(BlockType)) {
      ++last->Count;
      last->LastBlockEndOffset = blockEnd;
      if (section) section->SectionEndOffset = blockEnd;
      return false;
    }
    auto entry = std::make_unique<tBlockChainEntry>();
    entry->BlockTypeID = static_cast<std::int32_t>(BlockType);
    entry->BlockTypeName = BlockTypeName(BlockType);
    entry->BlockLength = static_cast<std::int32_t>(Length);
    entry->FirstBlockStartOffset = Offset;
    // The entry refers to the block's bytes in the mapping.
    entry->FirstBlockStartPointer = file.bytes(Offset, Length);
    entry->LastBlockEndOffset = blockEnd;
    entry->Count = 1;
    // The reference is taken before the entry is moved into the chain, which owns it through first
    // or the previous entry's next pointer.
    tBlockChainEntry &e = *entry;
    entry->PreviousBlockType = last;
    if (last)
      last->NextBlockType = std::move(entry);
    else
      first = std::move(entry);
    last = &e;

    tPCAPNGLoader &r = *reader;
    const bool big = r.priv_ByteSwappedFile;
    switch (BlockType) {
    case kSectionHeaderBlock:
      section = &e;
      e.SectionStartOffset = Offset;
      e.SectionEndOffset = blockEnd;
      e.SHBMajorVersion = r.priv_majorversion;
      e.SHBMinorVersion = r.priv_minorversion;
      e.SHBByteOrderMagic = r.priv_byteordermagic;
      e.SHBSectionLength = r.priv_sectionlength;
      e.SHBComment = JoinOptionTexts(r.HeaderCommentList);
      e.SHBHardware = JoinOptionTexts(r.HardwareInfoList);
      e.SHBOS = JoinOptionTexts(r.OperatingSystemList);
      e.SHBUserAppl = JoinOptionTexts(r.UserApplicationList);
      return false;
    case kInterfaceDescriptionBlock: {
      // The walk has just read it: the newest interface of the side reader is this block's.
      const std::int32_t position = r.InterfaceCount + r.priv_interfacemodifier;
      const tCaptureInterface *iface =
          r.InterfaceList.Count() > 0 && &r.InterfaceList.Item(r.InterfaceList.Count() - 1) ==
                                             r.InterfaceList.getInterfaceByIndex(position)
              ? r.InterfaceList.getInterfaceByIndex(position)
              : nullptr;
      if (iface && !r.priv_skipsection) {
        e.IDBIndex = static_cast<std::uint32_t>(iface->OriginalID());
        e.IDBLinkType = static_cast<std::uint16_t>(iface->LinkType());
        e.IDBSnapLen = iface->SnapLength();
        e.IDBFCSLen = iface->FCSLength();
        e.IDBName = iface->Name();
        e.IDBDescription = iface->Description();
        e.IDBTSResolution = iface->TimeStampResolution();
        e.IDBFilter = iface->CaptureFilter();
        e.IDBMACAddress = iface->MACAddress();
        e.IDBIPv4AddressList = iface->IPv4Addresses();
        e.IDBIPv6AddressList = iface->IPv6Addresses();
      }
      break;
    }
    default: break;
    }
    // Blocks of a skipped section get only their type, length and offsets.
    if (r.priv_skipsection) {
      if (section) section->SectionEndOffset = blockEnd;
      return false;
    }
    switch (BlockType) {
    case kInterfaceDescriptionBlock: break;
    case kNameResolutionBlock:
      // The name managers are emptied so the entry holds only this block's records.
      r.IPv4NameResolutionMgr.initialize();
      r.IPv6NameResolutionMgr.initialize();
      r.readNameResolutionBlockHeader();
      e.NRBIPv4AddressList = r.IPv4NameResolutionMgr;
      e.NRBIPv6AddressList = r.IPv6NameResolutionMgr;
      e.NRBIPv4RecordCount = r.IPv4NameResolutionMgr.count();
      e.NRBIPv6RecordCount = r.IPv6NameResolutionMgr.count();
      break;
    case kInterfaceStatisticsBlock: {
      const std::uint32_t id = file.u32(Offset + 8, big);
      // The interface is looked up before reading, so the statistics count can show whether this
      // block added an entry; blocks shorter than 24 bytes get none.
      tCaptureInterface *iface = Length >= kISBFixedSize ? r.statisticsInterface(id) : nullptr;
      const std::int32_t before = iface ? iface->InterfaceStatistics().Count() : 0;
      r.readInterfaceStatisticsBlock();
      if (iface && iface->InterfaceStatistics().Count() > before) {
        const tStatisticsRecord &record = iface->InterfaceStatistics().getEntry(iface->InterfaceStatistics().Count());
        e.ISBInterfaceID = record.InterfaceIndex;
        e.ISBTimestamp = record.ReferenceTime.AbsoluteTime;
        e.ISBStartTime = record.StartTime.AbsoluteTime;
        e.ISBEndTime = record.EndTime.AbsoluteTime;
        e.ISBReceived = static_cast<std::uint32_t>(record.PacketsReceived);
        e.ISBDropped = static_cast<std::uint32_t>(record.PacketsDropped);
      }
      break;
    }
    case kDecryptionSecretsBlock: {
      const std::size_t before = r.SecretsRecords.size();
      r.readDecryptionSecretsBock();
      // Secrets details are filled in only when this block added a record of a known type.
      if (r.SecretsRecords.size() > before && r.SecretsRecords.back().SecretsType != pngstUnknown) {
        e.DSBType = r.SecretsRecords.back().SecretsType;
        e.DSBLength = static_cast<std::uint32_t>(r.SecretsRecords.back().KeyLogFile.size());
      }
      break;
    }
    case kPacketBlock:
    case kSimplePacketBlock:
    case kEnhancedPacketBlock:
    case 7:
    case 8:
    case 257:
    case 258:
    case 513:
    case 514:
    case 515:
    case 516:
    case 517:
    case 518: break;
    default:
      // This exception leaves the walk and GetBlockChain.
      throw EInOutError("Warning: found unhandled blocktype " + std::to_string(BlockType) + ", cannot process.");
    }
    if (section) section->SectionEndOffset = blockEnd;
    return false;
  });
  // Both messages are added after the walk; the chain up to the stopping block is still returned.
  if (end == tWalkEnd::Incomplete)
    addLoaderMessage(msCritical, "incomplete pcapng file, aborting BlockChain tracking", "tPCAPNGLoader.GetBlockChain", 0);
  else if (end == tWalkEnd::Damaged)
    addLoaderMessage(msCritical, "damaged pcapng file, a block cannot be walked over, aborting BlockChain tracking",
                     "tPCAPNGLoader.GetBlockChain", 0);
  return first;
}

// Any message added by GetBlockChain sets error code 1, with the newest message's text. Packets
// are summed over the counts of countable entries; sections and interfaces are counted as chain
// entries of their block types.
tPCAPNGStatistic tPCAPNGLoader::readFileStatistics(bool) {
  tPCAPNGStatistic statistic;
  statistic.initialize();
  const std::int64_t messages = MessageCount();
  statistic.BlockChain = GetBlockChain();
  if (MessageCount() > messages) {
    statistic.ErrorCode = 1;
    statistic.ErrorText = MessageList().back().MessageText;
  }
  for (const tBlockChainEntry *e = statistic.BlockChain.get(); e != nullptr; e = e->NextBlockType.get()) {
    const auto type = static_cast<std::uint32_t>(e->BlockTypeID);
    if (BlockTypeIsCountable(type)) statistic.FilePacketCount += static_cast<std::int32_t>(e->Count);
    if (type == kSectionHeaderBlock) ++statistic.SectionCount;
    if (type == kInterfaceDescriptionBlock) ++statistic.FileInterfaceCount;
  }
  return statistic;
}
