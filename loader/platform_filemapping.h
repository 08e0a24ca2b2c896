// POSIX file access behind the trace loaders: existence test, opening a file read-only, its size
// and last-write time, reading its first bytes, and a read-only memory mapping of the whole file
// with a sequential-access hint. A mapped file is one contiguous byte range [data(), data() +
// size()). A file is opened once: format detection reads its head through the same descriptor
// that is later mapped.
#pragma once

#include "base/base_byteview.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

// True when name is an existing regular file (directories, devices and pipes do not count).
bool PlatformFileExists(const std::string &name);

class tFileMapping {
public:
  tFileMapping() = default;
  ~tFileMapping();
  tFileMapping(const tFileMapping &) = delete;
  tFileMapping &operator=(const tFileMapping &) = delete;

  // Opens the file read-only; false when it cannot be opened (openError() tells why) or is not a
  // regular file (openError() is 0). Takes its size and last-write time. An open file is closed
  // first. Opening never blocks, not even on a FIFO.
  bool open(const std::string &name);
  // Takes over Fd, an open descriptor of a regular file (a temporary file, or standard input
  // redirected from a file), as if open had opened it; LastWrite replaces its modification time
  // when not 0. False (and Fd closed) when it is not a regular file.
  bool adopt(int Fd, double LastWrite = 0.0);
  // The errno of the last failed open; 0 after a successful one or when the file was opened but is
  // not a regular file.
  int openError() const { return priv_OpenError; }
  // Reads up to Count bytes from the start of the open file into Dest without moving any file
  // position; returns how many were read (fewer at the end of the file or on a read error).
  std::size_t readHead(std::uint8_t *Dest, std::size_t Count) const { return readAt(0, Dest, Count); }
  // The same from byte Offset on.
  std::size_t readAt(std::int64_t Offset, std::uint8_t *Dest, std::size_t Count) const;
  // Maps the whole open file read-only and advises the kernel that it will be read sequentially.
  // False when nothing is open, the file is empty or the mapping fails.
  bool map();
  // Releases the mapping (if any) and closes the file (if open).
  void close();
  // Gives the memory of the mapped pages before byte Offset back to the system. The bytes stay
  // readable: a later access reads them from the file again. A reader that walks the file once
  // calls this behind itself, so a capture of many gigabytes is not held in memory at once. Safe
  // to call from several threads.
  void releaseBefore(std::int64_t Offset);

  bool isOpen() const { return priv_Fd >= 0; }
  bool isMapped() const { return priv_Data != nullptr; }
  // Size of the file in bytes when it was opened.
  std::int64_t size() const { return priv_Size; }
  // Last modification of the file as a local calendar date-time (days since 1899-12-30).
  double lastWriteTime() const { return priv_LastWrite; }
  // Start of the mapped bytes; none while not mapped.
  const std::uint8_t *data() const { return priv_Data; }
  // The mapped bytes; empty while not mapped.
  tByteView view() const { return tByteView(priv_Data, priv_Data ? priv_MappedLength : 0); }

private:
  void unmap();

  int priv_Fd = -1;
  int priv_OpenError = 0;
  std::int64_t priv_Size = 0;
  double priv_LastWrite = 0.0;
  const std::uint8_t *priv_Data = nullptr;
  std::size_t priv_MappedLength = 0;
  std::mutex priv_ReleaseMutex;
  std::size_t priv_ReleasedLength = 0; // pages before this offset were given back
};
