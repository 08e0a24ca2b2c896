// Builds Sniffer CAP (versions 1 and 2) and ENC files for the loader tests: headers with every
// field the loaders read, records placed where a test wants them (ring buffers, damaged lengths).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sniffertest {

using Bytes = std::vector<std::uint8_t>;

inline void Put(Bytes &b, std::size_t at, std::uint64_t v, int n) {
  if (b.size() < at + static_cast<std::size_t>(n)) b.resize(at + static_cast<std::size_t>(n), 0);
  for (int i = 0; i < n; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// n bytes counting up from seed.
inline Bytes Packet(std::size_t n, std::uint8_t seed = 0) {
  Bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i);
  return v;
}

// Header fields and records of a Sniffer CAP file.
struct CapHeader {
  // The characters at offsets 4 to 11: the major version digit at 6 ("001.100" is version 1.1,
  // whose records have 28-byte headers; "002.001" version 2, with 40-byte record headers).
  std::string Version = "002.001";
  std::uint32_t StartSeconds = 1'600'000'000;
  std::uint32_t FrameCount = 0;
  std::uint32_t FirstRecord = 128;
  std::uint8_t Network = 0;
  std::uint8_t Enhancement = 0;
  std::uint8_t TimeUnit = 0;
  std::uint64_t StartTimeStamp = 0;
  std::uint32_t LineSpeed = 100'000'000;
  std::uint8_t Module = 0;
  std::uint8_t Units = 0; // blades (module 6) or channels
  std::uint8_t Blade = 0; // blade number of a one-blade S6000 file
};
struct CapRecord {
  std::uint64_t Ticks = 0;
  Bytes Data;
  std::int64_t WireLength = -1;   // default: the data size
  std::int64_t StoredLength = -1; // default: the data size
  // Version 2 only: version 1 record headers have no place for these.
  std::uint8_t Status = 0;
  std::uint8_t Local = 0;
  std::uint8_t Channel = 0;
  std::uint8_t Blade = 0;
  std::uint16_t TrueSize = 0;
};

// A Sniffer CAP file: the 128-byte header, then whatever records are appended.
struct CapFile {
  using Header = CapHeader;
  using Record = CapRecord;

  explicit CapFile(const Header &h = Header())
      : RecordHeaderSize(h.Version.size() > 2 && h.Version[2] == '1' ? 28 : 40) {
    Data.assign(128, 0);
    const char magic[4] = {'X', 'C', 'P', 0};
    for (int i = 0; i < 4; ++i) Data[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(magic[i]);
    for (std::size_t i = 0; i < 8 && i < h.Version.size(); ++i) Data[4 + i] = static_cast<std::uint8_t>(h.Version[i]);
    Put(Data, 12, h.StartSeconds, 4);
    Put(Data, 16, h.FrameCount, 4);
    Put(Data, 24, h.FirstRecord, 4);
    Data[44] = h.Network;
    Data[45] = h.Enhancement;
    Data[48] = h.TimeUnit;
    Put(Data, 52, h.StartTimeStamp, 8);
    Put(Data, 60, h.LineSpeed, 4);
    Data[84] = h.Module;
    Data[86] = h.Units;
    Data[88] = h.Blade;
  }
  // Appends a record with the record header of the file's version; returns its offset.
  std::size_t add(const Record &r) {
    const std::size_t at = Data.size();
    Put(Data, at, r.Ticks, 8);
    Put(Data, at + 8, r.WireLength < 0 ? r.Data.size() : static_cast<std::uint64_t>(r.WireLength), 2);
    Put(Data, at + 10, r.StoredLength < 0 ? r.Data.size() : static_cast<std::uint64_t>(r.StoredLength), 2);
    Data.resize(at + RecordHeaderSize, 0);
    if (RecordHeaderSize == 40) {
      Put(Data, at + 28, r.TrueSize, 2);
      Data[at + 20] = r.Status;
      Data[at + 23] = r.Local;
      Data[at + 24] = r.Channel;
      Data[at + 25] = r.Blade;
    }
    Data.insert(Data.end(), r.Data.begin(), r.Data.end());
    Put(Data, 28, Data.size(), 4); // end of the record data, as writers keep it
    return at;
  }
  void setFrameCount(std::uint32_t n) { Put(Data, 16, n, 4); }
  void setFirstRecord(std::uint32_t offset) { Put(Data, 24, offset, 4); }
  void setDataEnd(std::uint32_t offset) { Put(Data, 28, offset, 4); }

  std::size_t RecordHeaderSize; // 28 in version 1, 40 in version 2
  Bytes Data;
};

// The version record and frame records of an ENC file.
struct EncVersion {
  std::uint16_t DosTime = 0;                           // hours << 11 | minutes << 5 | seconds / 2
  std::uint16_t DosDate = (39 << 9) | (6 << 5) | 1;    // 2019-06-01
  std::uint8_t Network = 1;                            // Ethernet
  std::uint8_t TimeUnit = 5;                           // 1 µs per tick
  std::uint8_t CompressionVersion = 0;
  std::uint8_t CompressionLevel = 0;
  std::uint16_t BodyLength = 18;
};
struct EncFrame {
  std::uint64_t Ticks = 0; // 40 bits
  std::uint8_t Days = 0;
  Bytes Data;
  std::int64_t Captured = -1; // default: the data size
  std::uint8_t Status = 0;
  std::uint16_t TrueSize = 0;
  std::size_t Padding = 0; // bytes after the captured bytes inside the record
};

// An ENC file: signature, version record, then records; end() appends the end-of-file record.
struct EncFile {
  using Version = EncVersion;
  using Frame = EncFrame;

  explicit EncFile(const Version &v = Version()) {
    const std::string signature = "TRSNIFF data    \x1A";
    Data.assign(signature.begin(), signature.end());
    Bytes body(v.BodyLength, 0);
    auto set = [&](std::size_t at, std::uint64_t value, int n) {
      for (int i = 0; i < n && at + static_cast<std::size_t>(i) < body.size(); ++i)
        body[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    set(0, 4, 2); // major version
    set(4, v.DosTime, 2);
    set(6, v.DosDate, 2);
    set(8, 4, 1); // record type of the frames
    set(9, v.Network, 1);
    set(10, 1, 1); // format
    set(11, v.TimeUnit, 1);
    set(12, v.CompressionVersion, 1);
    set(13, v.CompressionLevel, 1);
    record(1, body);
  }
  // Appends a record; returns the offset of its body.
  std::size_t record(std::uint16_t type, const Bytes &body, std::int64_t length = -1) {
    const std::size_t at = Data.size();
    Put(Data, at, type, 2);
    Put(Data, at + 2, length < 0 ? body.size() : static_cast<std::uint64_t>(length), 2);
    Put(Data, at + 4, 0, 2);
    Data.insert(Data.end(), body.begin(), body.end());
    return at + 6;
  }
  // Appends a frame record; returns the offset of its frame header.
  std::size_t frame(const Frame &f) {
    Bytes body(14, 0);
    Put(body, 0, f.Ticks & 0xFFFF, 2);
    Put(body, 2, (f.Ticks >> 16) & 0xFFFF, 2);
    body[4] = static_cast<std::uint8_t>(f.Ticks >> 32);
    body[5] = f.Days;
    Put(body, 6, f.Captured < 0 ? f.Data.size() : static_cast<std::uint64_t>(f.Captured), 2);
    body[8] = f.Status;
    Put(body, 10, f.TrueSize, 2);
    body.insert(body.end(), f.Data.begin(), f.Data.end());
    body.insert(body.end(), f.Padding, 0xEE);
    return record(4, body);
  }
  EncFile &end() {
    record(3, {});
    return *this;
  }

  Bytes Data;
};

} // namespace sniffertest
