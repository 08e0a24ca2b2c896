/*
 * Builds each pcapng block in one reusable string buffer, in little-endian byte order, and writes
 * the block to the stream in one piece once it is complete. The constructor emits the section
 * header, AddInterface emits the interface descriptions and WritePacket emits the enhanced packet
 * blocks. Each block goes through BeginBlock, the field and option writers, and then Flush, which
 * patches the total length into the header and appends it again as the trailer. Interface numbers
 * are handed out in the order of AddInterface calls. TimestampUnits converts a time into a
 * resolution's units in 128-bit arithmetic and saturates at the largest 64-bit value.
 */
#include "loader/pcapng_writer.h"

#include "base/base_structures.h"

#include <algorithm>
#include <ostream>

namespace {

constexpr std::uint32_t kSectionHeaderBlock = 0x0A0D0D0A;
constexpr std::uint32_t kInterfaceDescriptionBlock = 1;
constexpr std::uint32_t kEnhancedPacketBlock = 6;
constexpr std::uint32_t kByteOrderMagic = 0x1A2B3C4D;

constexpr std::uint16_t kOptEndOfOptions = 0;
constexpr std::uint16_t kOptComment = 1;
constexpr std::uint16_t kShbUserApplication = 4;
constexpr std::uint16_t kIfName = 2;
constexpr std::uint16_t kIfDescription = 3;
constexpr std::uint16_t kIfTimeStampResolution = 9;

// Writes the low byte first, so 0x1234 appends 0x34 and then 0x12; every multi-byte field,
// including the byte-order magic, goes through these helpers, which makes the whole section
// little-endian.
void PutU16(std::string &Out, std::uint16_t v) {
  Out += static_cast<char>(v & 0xFF);
  Out += static_cast<char>(v >> 8);
}

void PutU32(std::string &Out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) Out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void PutU64(std::string &Out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) Out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Pads the whole buffer, not the last field, to a multiple of 4 with zero bytes; this aligns
// fields only because BeginBlock clears the buffer, so every block starts at position 0.
void Pad(std::string &Out) {
  while (Out.size() % 4 != 0) Out += '\0';
}

// Cuts the value to 65535 bytes so its length fits the 16-bit length field; the value is then
// followed by zero padding up to the next 4-byte boundary.
void PutOption(std::string &Out, std::uint16_t Code, std::string_view Value) {
  Value = Value.substr(0, tPCAPNGWriter::kMaxOptionLength);
  PutU16(Out, Code);
  PutU16(Out, static_cast<std::uint16_t>(Value.size()));
  Out.append(Value.data(), Value.size());
  Pad(Out);
}

// Option code 0 with length 0 closes an option list; callers write it only when at least one
// option came before it.
void EndOptions(std::string &Out) {
  PutU16(Out, kOptEndOfOptions);
  PutU16(Out, 0);
}

// Starts a block of type Type; its length is filled in by FinishBlock.
void BeginBlock(std::string &Out, std::uint32_t Type) {
  // Clearing makes each block start at buffer offset 0, which Pad and FinishBlock depend on; the
  // zero written at bytes 4 to 7 is a placeholder for the total length.
  Out.clear();
  PutU32(Out, Type);
  PutU32(Out, 0);
}

void FinishBlock(std::string &Out) {
  // The total counts the body so far plus the 4-byte trailing copy. For example, an enhanced
  // packet block with no data and no options has 28 bytes of header and fields, so its total is
  // 32.
  const auto total = static_cast<std::uint32_t>(Out.size() + 4);
  for (int i = 0; i < 4; ++i) Out[4 + static_cast<std::size_t>(i)] = static_cast<char>((total >> (8 * i)) & 0xFF);
  PutU32(Out, total);
}

} // namespace

tPCAPNGWriter::tPCAPNGWriter(std::ostream &Out, std::string_view UserApplication) : priv_Out(Out) {
  BeginBlock(priv_Block, kSectionHeaderBlock);
  PutU32(priv_Block, kByteOrderMagic);
  PutU16(priv_Block, 1); // version 1.0
  PutU16(priv_Block, 0);
  PutU64(priv_Block, ~std::uint64_t{0}); // section length not given
  // Without a user application the section header has no options and no end marker, giving a block
  // of 24 + 4 = 28 bytes.
  if (!UserApplication.empty()) {
    PutOption(priv_Block, kShbUserApplication, UserApplication);
    EndOptions(priv_Block);
  }
  Flush();
}

std::uint32_t tPCAPNGWriter::AddInterface(const tPCAPNGWriterInterface &Interface) {
  BeginBlock(priv_Block, kInterfaceDescriptionBlock);
  PutU16(priv_Block, Interface.LinkType);
  // Reserved field, written as 0.
  PutU16(priv_Block, 0);
  PutU32(priv_Block, Interface.SnapLength);
  bool options = false;
  if (!Interface.Name.empty()) {
    PutOption(priv_Block, kIfName, Interface.Name);
    options = true;
  }
  if (!Interface.Description.empty()) {
    PutOption(priv_Block, kIfDescription, Interface.Description);
    options = true;
  }
  // Code 6 (10^-6 s) is the pcapng default and is left out; any other code becomes a one-byte
  // if_tsresol value, padded to 4 bytes.
  if (Interface.TimeStampResolution != 6) {
    const char resolution = static_cast<char>(Interface.TimeStampResolution);
    PutOption(priv_Block, kIfTimeStampResolution, std::string_view(&resolution, 1));
    options = true;
  }
  if (options) EndOptions(priv_Block);
  Flush();
  // Post-increment, so the first interface gets number 0 and each later one the next number in
  // call order.
  return priv_Interfaces++;
}

void tPCAPNGWriter::WritePacket(std::uint32_t Interface, std::uint64_t Timestamp, const std::uint8_t *Data,
                                std::uint32_t CapturedLength, std::uint32_t OriginalLength,
                                const std::vector<std::string> &Comments) {
  // A null Data pointer writes no packet bytes, while OriginalLength is still written as given.
  if (Data == nullptr) CapturedLength = 0;
  BeginBlock(priv_Block, kEnhancedPacketBlock);
  PutU32(priv_Block, Interface);
  // The 64-bit time stamp is stored as two 32-bit words with the high word first, each word
  // little-endian.
  PutU32(priv_Block, static_cast<std::uint32_t>(Timestamp >> 32));
  PutU32(priv_Block, static_cast<std::uint32_t>(Timestamp & 0xFFFFFFFFu));
  PutU32(priv_Block, CapturedLength);
  PutU32(priv_Block, OriginalLength);
  if (CapturedLength > 0) priv_Block.append(reinterpret_cast<const char *>(Data), CapturedLength);
  // Packet bytes are padded to 4 before the options; for example, 61 captured bytes get 3 zero
  // bytes.
  Pad(priv_Block);
  for (const std::string &comment : Comments) PutOption(priv_Block, kOptComment, comment);
  if (!Comments.empty()) EndOptions(priv_Block);
  Flush();
}

std::uint64_t tPCAPNGWriter::TimestampUnits(std::int64_t UnixNs, std::uint8_t Resolution) {
  // Splits the time into whole seconds and a remainder of 0 to 999999999 ns; for example,
  // 1500000000 ns gives 1 s and 500000000 ns. Zero and negative input return 0 at once.
  if (UnixNs <= 0) return 0;
  return TimestampUnits(UnixNs / 1'000'000'000, static_cast<std::uint32_t>(UnixNs % 1'000'000'000), Resolution);
}

std::uint64_t tPCAPNGWriter::TimestampUnits(std::int64_t UnixSeconds, std::uint32_t Nanoseconds,
                                            std::uint8_t Resolution) {
  using u128 = unsigned __int128;
  constexpr u128 kMost = ~std::uint64_t{0};
  if (UnixSeconds < 0) return 0;
  // An out-of-range nanosecond count is clamped and not carried into the seconds.
  if (Nanoseconds >= 1'000'000'000u) Nanoseconds = 999'999'999u;
  // Bit 7 of the code chooses base 2 or base 10, and the low 7 bits give the exponent.
  const unsigned exponent = Resolution & 0x7F;
  const auto seconds = static_cast<u128>(UnixSeconds); // below 2^63
  u128 units = 0;
  if (Resolution & 0x80) {
    // 2^-n seconds: the whole seconds shift exactly, the fraction rounds down on its own.
    if (exponent >= 64) return UnixSeconds == 0 && Nanoseconds == 0 ? 0 : ~std::uint64_t{0};
    // For example, code 0x88 (2^-8 s) with 3 s and 500000000 ns gives 3*256 + (500000000*256)/10^9
    // = 768 + 128 = 896.
    units = (seconds << exponent) + ((u128{Nanoseconds} << exponent) / 1'000'000'000u);
  } else if (exponent <= 9) {
    std::uint64_t divisor = 1;
    for (unsigned i = exponent; i < 9; ++i) divisor *= 10;
    units = (seconds * 1'000'000'000u + Nanoseconds) / divisor; // below 2^93
  } else {
    units = seconds * 1'000'000'000u + Nanoseconds;
    // Finer than nanoseconds multiplies by 10 for each extra digit, for example by 1000 for
    // exponent 12. The loop stops as soon as the value passes 2^64-1, so the 128-bit value cannot
    // overflow before the saturation below.
    for (unsigned i = 9; i < exponent && units <= kMost; ++i) units *= 10;
  }
  return units > kMost ? ~std::uint64_t{0} : static_cast<std::uint64_t>(units);
}

void tPCAPNGWriter::Flush() {
  // The finished block, trailer included, is written in one call; the stream's state is left for
  // the caller to check.
  FinishBlock(priv_Block);
  priv_Out.write(priv_Block.data(), static_cast<std::streamsize>(priv_Block.size()));
}

// A frame time in the units of a pcapng interface's resolution code, counted from 1970-01-01
// (the loaders were told to keep UTC). Nanoseconds since then leave 64 bits after 2262, while a
// time stamp of coarser units does not: the time is handed on as seconds and nanoseconds.
std::uint64_t tPCAPNGWriter::FrameTimestampUnits(const tFrameTimeStamp &Time, std::uint8_t Resolution) {
  // Milliseconds from the origin of the date-time scale to 1970-01-01; subtracting them makes the
  // count start at the Unix epoch.
  constexpr std::int64_t kEpochMs = static_cast<std::int64_t>(kUnixDateDelta) * kMSecsPerDay;
  const std::int64_t ms = DateTimeToMilliSeconds(Time.datetime) - kEpochMs; // within +-2^49
  std::int64_t seconds = ms / 1000;
  // Adds the frame's extra nanoseconds to the millisecond remainder and then normalises. Division
  // truncates toward zero, so a time before 1970 can leave a negative remainder, which the next
  // step borrows from the seconds: -1500 ms gives -1 s and -500000000 ns, then -2 s and 500000000
  // ns, which TimestampUnits turns into 0.
  std::int64_t nanoseconds = (ms % 1000) * 1'000'000 + Time.nanoseconds;
  seconds += nanoseconds / 1'000'000'000;
  nanoseconds %= 1'000'000'000;
  if (nanoseconds < 0) {
    nanoseconds += 1'000'000'000;
    --seconds;
  }
  return TimestampUnits(seconds, static_cast<std::uint32_t>(nanoseconds), Resolution);
}
