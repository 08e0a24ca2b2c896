// Writes a pcapng capture file: one section (little-endian), interface descriptions and enhanced
// packet blocks, each packet with any number of comments (opt_comment). The blocks are written to
// a stream as they are made; the caller checks the stream's state.
#pragma once

#include <cstdint>

struct tFrameTimeStamp;
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

// What an interface description declares.
struct tPCAPNGWriterInterface {
  std::uint16_t LinkType = 1;
  std::uint32_t SnapLength = 0;       // 0: no limit given
  std::uint8_t TimeStampResolution = 6; // if_tsresol: bit 7 clear 10^-n s, set 2^-n s
  std::string Name;                   // if_name, left out when empty
  std::string Description;            // if_description, left out when empty
};

class tPCAPNGWriter {
public:
  // An option value is at most this long; longer comments and names are cut.
  static constexpr std::size_t kMaxOptionLength = 65535;

  // Writes the section header block, with UserApplication as shb_userappl (left out when empty).
  tPCAPNGWriter(std::ostream &Out, std::string_view UserApplication);

  // Writes an interface description; returns its number in the section (from 0).
  std::uint32_t AddInterface(const tPCAPNGWriterInterface &Interface);
  std::uint32_t InterfaceCount() const { return priv_Interfaces; }

  // Writes one enhanced packet block: CapturedLength bytes at Data, the original length and the
  // time stamp in units of the interface's resolution, and one opt_comment per comment.
  void WritePacket(std::uint32_t Interface, std::uint64_t Timestamp, const std::uint8_t *Data,
                   std::uint32_t CapturedLength, std::uint32_t OriginalLength,
                   const std::vector<std::string> &Comments = {});

  // A time in nanoseconds since 1970-01-01 in units of the resolution code Resolution (rounded
  // down; negative times give 0).
  static std::uint64_t TimestampUnits(std::int64_t UnixNs, std::uint8_t Resolution);
  // The same for the time UnixSeconds + Nanoseconds / 10^9 (Nanoseconds below 10^9), which
  // reaches beyond 2262; a time whose units do not fit 64 bits gives the largest value.
  static std::uint64_t TimestampUnits(std::int64_t UnixSeconds, std::uint32_t Nanoseconds, std::uint8_t Resolution);
  // The same for a frame's time (kept as UTC), counted from 1970-01-01.
  static std::uint64_t FrameTimestampUnits(const tFrameTimeStamp &Time, std::uint8_t Resolution);

private:
  void Flush();

  std::ostream &priv_Out;
  std::uint32_t priv_Interfaces = 0;
  std::string priv_Block; // the block being made
};
