// Reader of pcapng capture files: section headers, interface descriptions with their options,
// enhanced, simple and obsolete packet blocks, name resolution, interface statistics and
// decryption secrets.
//
// Reading has two phases. readTraceFileheader reads the leading "master" blocks (section header,
// interface descriptions, name resolution and rare block types) up to the first block that
// carries packets, statistics or secrets. readBatchFromDisk walks the remaining blocks, turning
// packet blocks into frames and still accepting interface descriptions, statistics, secrets,
// name resolution blocks, unknown blocks and further sections as they come. Each packet's link
// type, time stamp resolution and time stamp offset come from its capture interface.
//
// Every section is read in its own byte order (the byte-order magic of its header), so files
// whose sections were written on machines of different byte order are read whole. Interfaces of
// a later section are numbered after those of the earlier ones, and every frame carries the list
// position of its interface.
//
// Blocks are walked in place in the mapped file and every block is checked against the file
// before anything in it is read: its total length must be a multiple of 4, hold the block's
// fixed part and lie inside the file, and every field, option and packet must lie inside its
// block. A block that runs past the end of the file ends the reading (status lsIncompleteFile,
// with a loader message); a block whose length cannot be walked over ends it with status
// lsGeneralError; the frames before either are delivered. Frames refer to their bytes in the
// mapping; packets longer than tRawFrame::kMaxCaptureSize bytes are cut to it with a message.
#pragma once

#include "loader/class_traceloader.h"
#include "loader/pcapng_structures.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>

// Time stamp resolutions of the interfaces of the current section, by section-local index.
struct tNGInterfaceResolutionList {
  std::int32_t count = -1;            // index of the last entry, -1 when empty
  std::array<std::uint8_t, 256> items{}; // resolution codes, 6 (microseconds) where not given

  void initialize() {
    count = -1;
    items.fill(6);
  }
};

// The entries of one name resolution block.
struct tNGNRBParsedValues {
  tSimpleIPv4NameResolutionList IPv4AddressList;
  tSimpleIPv6NameResolutionList IPv6AddressList;
};

class tPCAPNGLoader : public tTraceLoader {
public:
  // Block types.
  static constexpr std::uint32_t kSectionHeaderBlock = 0x0A0D0D0A;
  static constexpr std::uint32_t kInterfaceDescriptionBlock = 1;
  static constexpr std::uint32_t kPacketBlock = 2;
  static constexpr std::uint32_t kSimplePacketBlock = 3;
  static constexpr std::uint32_t kNameResolutionBlock = 4;
  static constexpr std::uint32_t kInterfaceStatisticsBlock = 5;
  static constexpr std::uint32_t kEnhancedPacketBlock = 6;
  static constexpr std::uint32_t kDecryptionSecretsBlock = 10;
  static constexpr std::uint32_t kByteOrderMagic = 0x1A2B3C4D;

  tPCAPNGLoader(std::string Filename, std::int32_t FileIndex);

  tCaptureFileType FileFormat() const override { return cfPCAPng; }
  void readTraceFileheader() override;
  void readBatchFromDisk() override;
  // The FrameIndex-th packet block of the file (1-based, counting enhanced, simple and obsolete
  // packet blocks) as a new frame; none for index 0 or when the file holds fewer packets. The
  // batch position and counters are left alone.
  std::unique_ptr<tRawFrame> readSingleFrameFromDisk(std::uint64_t FrameIndex) override;
  // A frame from the packet block at file offset Offset, numbered FrameIndex, read in the
  // context (byte order, interface numbering) of the section the block belongs to. EInOutError
  // when fewer than 4 bytes remain at Offset or the block there is no packet block.
  std::unique_ptr<tRawFrame> readSingleFrameByOffset(std::int64_t Offset, std::uint64_t FrameIndex) override;
  // The file's last enhanced packet block as frame number 1, found by walking backwards over the
  // blocks' trailing lengths; none when there is none or it cannot be read.
  std::unique_ptr<tRawFrame> readLastFrameFromDisk();
  // Reading in parts: a part starts at a packet block and reads packet blocks only. Any other
  // block (a new section, an interface description, statistics, name resolution, secrets, an
  // unknown block) and any block that cannot be read end the part before it, so that the
  // loader that reads the whole file reads it from there, with the state of the whole reading.
  bool readsInParts() const override { return true; }
  // The end of the block at Offset when it lies whole inside the file, its length a multiple of
  // 4 and the same at both ends; -1 otherwise.
  std::int64_t RecordEnd(std::int64_t Offset) const override;
  // The first offset in [From, To) (a multiple of 4: blocks follow the 4-byte aligned section
  // header) where a packet block begins a run of blocks whose lengths agree at both ends.
  std::int64_t FindRecordStart(std::int64_t From, std::int64_t To) const override;
  // With End at -1 the reading goes on to the end of the file and reads every block; with an End
  // it reads the packet blocks that start before End, as a part.
  bool setReadRange(std::int64_t Start, std::int64_t End, std::int64_t FramesBefore) override;

  // The file's blocks as a chain of summary entries (runs of packet blocks of one type share an
  // entry), with the details of each entry's first block; none for a file without a whole block.
  // A block that cannot be walked over ends the chain with a message ("incomplete pcapng file,
  // aborting BlockChain tracking" for one cut off by the end of the file); the entries before it
  // are kept. A block type without a reader raises EInOutError. The loader's reading state
  // (position, end of file, status, interfaces, name lists, secrets) is not touched.
  std::unique_ptr<tBlockChainEntry> GetBlockChain();
  // Sections, interfaces and packets counted from the block chain, which the result holds. An
  // incomplete chain gives ErrorCode 1 and its message as ErrorText.
  tPCAPNGStatistic readFileStatistics(bool ReadFullStatistics = false);

  std::uint16_t MajorVersion() const { return priv_majorversion; }
  std::uint16_t MinorVersion() const { return priv_minorversion; }
  // The byte-order magic of the last section header as it lies in the file, read little-endian
  // (0x1A2B3C4D for a little-endian section, 0x4D3C2B1A for a big-endian one).
  std::uint32_t ByteOrderMagic() const { return priv_byteordermagic; }
  std::uint64_t SectionLength() const { return priv_sectionlength; }
  // The last section header was written in big-endian byte order.
  bool ByteSwappedFile() const { return priv_ByteSwappedFile; }
  std::int32_t SectionCount() const { return priv_SecHdrCount; }
  // Keep UTC times: no time zone shift (a UTCDelta still applies).
  bool DoNotAdjustUTCTimeStamps() const { return priv_keepUTCTime; }
  void setDoNotAdjustUTCTimeStamps(bool v) { priv_keepUTCTime = v; }
  const tNGInterfaceResolutionList &InterfaceResolutions() const { return priv_interfaceResList; }

  // Timing of a pcapng time stamp T (units given by the resolution code: bit 7 clear means
  // 10^-n seconds, set means 2^-n seconds, n in the low 7 bits) plus OffsetSeconds, shifted to
  // local time unless DoNotAdjustUTCTimeStamps (a UTCDelta always applies). A time outside the
  // years 1 to 9999 raises EInOutError "Error: cannot convert UnixToDateTime for <T> units
  // (PCAPNGLoader.getPCAPNGTiming).".
  tTimingDetails getPCAPNGTiming(std::uint64_t T, std::uint8_t Resolution, std::int64_t OffsetSeconds = 0);

private:
  // Where the reading ends (setReadRange); -1: at the end of the file, reading every block.
  std::int64_t priv_ReadEnd = -1;
  std::int64_t readEnd() const { return priv_ReadEnd >= 0 && priv_ReadEnd < mappedSize() ? priv_ReadEnd : mappedSize(); }

  // How the blocks of one section are read.
  struct tSectionContext {
    bool BigEndian = false;
    std::int32_t InterfaceModifier = 0; // list position of the section's interface 0
    bool Skip = false;                  // unknown version or byte order: blocks are passed over
  };
  // Outcome of checking a block's length against its fixed part and the file.
  enum class tBlockCheck : std::uint8_t { Ok, Incomplete, Damaged };

  // --- Block structure (fields are read through fileView() in the section's byte order) -----
  // Total length of the block at Offset in the given byte order; 0 when its length field is not
  // inside the file.
  std::uint32_t blockLength(std::int64_t Offset, bool BigEndian) const;
  // Checks the block at Offset: its length field inside the file, a length that is a multiple
  // of 4 and not below max(12, MinSize), and the whole block inside the file.
  tBlockCheck checkBlock(std::int64_t Offset, std::uint32_t MinSize, bool BigEndian, std::uint32_t &Length) const;
  // As checkBlock, and records the outcome: an incomplete block sets lsIncompleteFile with
  // IncompleteText (ShortText when not even MinSize bytes remain; a text naming the offset when
  // none is given), a damaged one sets lsGeneralError. True when the block can be read.
  bool acceptBlock(std::int64_t Offset, std::uint32_t MinSize, bool BigEndian, std::uint32_t &Length,
                   const char *ShortText, const char *IncompleteText, const char *Location,
                   std::int64_t FrameIndex = 0);

  // Walks the options from Start to AreaEnd (the end of the block before its trailing length)
  // and calls Handle(Code, ValueOffset, Length) for each one up to the end-of-options code. An
  // option that claims more bytes than the area holds is cut to the area, reported with Severity
  // at Location (naming the frame when FrameIndex is above 0), handled, and ends the walk.
  template <typename tHandler>
  void walkOptions(std::int64_t Start, std::int64_t AreaEnd, bool BigEndian, tMsgSeverity Severity,
                   const char *Location, std::int64_t FrameIndex, tHandler &&Handle);

  // --- Block readers -------------------------------------------------------------------------
  // The master blocks from the current position up to the first block carrying packets,
  // statistics or secrets (or the end of the file, or a stop).
  void ReadMasterBlocks();
  // The section header at the current position; sets the current section and advances.
  void readSectionBlockHeader();
  // The interface description at the current position, added to the interface list; advances.
  void readInterfaceDescriptionHeader();
  // Passes over the block at the current position; false (with a recorded stop) when it cannot.
  bool passOverBlock(const char *Location);
  // Warning for an uncommon or unknown block type, then passes the block over.
  bool passOverUnhandledBlock(std::uint32_t BlockType, const char *Location);
  // The name resolution block at the current position; its entries go to the loader's lists.
  void readNameResolutionBlockHeader();
  // The interface statistics block at the current position, attached to its interface.
  void readInterfaceStatisticsBlock();
  // The decryption secrets block at the current position, appended to the secrets records.
  void readDecryptionSecretsBock();
  // Packet blocks at Offset (of a checked length) in the section Context; none when the block
  // yields no frame. They do not move the read position.
  std::unique_ptr<tRawFrame> readEnhancedPacketBlock(std::int64_t Offset, std::uint32_t Length,
                                                     std::int64_t FrameIndex, const tSectionContext &Context);
  std::unique_ptr<tRawFrame> readPacketBlock(std::int64_t Offset, std::uint32_t Length, std::int64_t FrameIndex,
                                             const tSectionContext &Context);
  std::unique_ptr<tRawFrame> readSimplePacketBlock(std::int64_t Offset, std::uint32_t Length,
                                                   std::int64_t FrameIndex, const tSectionContext &Context);
  // A packet block of type BlockType at Offset, its length checked first (with the block's
  // messages); none when it yields no frame. Length receives the checked length (0 when the
  // block cannot be walked over).
  std::unique_ptr<tRawFrame> readPacketBlockAt(std::uint32_t BlockType, std::int64_t Offset, std::int64_t FrameIndex,
                                               const tSectionContext &Context, std::uint32_t &Length);
  // The interface a packet of section-local interface id Id belongs to: its list position, or
  // the first interface (with a message) when there is none; false when the list is empty.
  bool packetInterface(std::uint32_t Id, std::int64_t FrameIndex, const tSectionContext &Context,
                       const char *BlockName, const char *Location, tCaptureInterface *&Interface);
  // Warnings about implausible sizes; repairs a capture size above the wire size when
  // FixLoadErrors is set.
  void DoSanityCheck(tWireDetails &Wire, std::int64_t FrameIndex);
  // Cuts a capture size above tRawFrame::kMaxCaptureSize, with a message.
  void limitCaptureSize(tWireDetails &Wire, std::int64_t FrameIndex, const char *Location);
  // Timing of a packet's time stamp on Interface; zero timing (and a logged error) when it
  // cannot be converted.
  tTimingDetails packetTiming(std::uint64_t T, const tCaptureInterface &Interface, std::int64_t FrameIndex);
  // A loader over the same mapped bytes, with this one's time settings, that reads blocks for
  // random access and the block chain so that this loader's state stays as it is.
  std::unique_ptr<tPCAPNGLoader> makeSideReader(bool KeepUTC) const;
  enum class tWalkEnd : std::uint8_t { Stopped, EndOfFile, Incomplete, Damaged };
  // Walks the blocks from the start of the file in Reader (a side reader): section headers and
  // interface descriptions are read into it first, so at every block Reader holds the section
  // context and interfaces that batch reading would have. Visit(Offset, BlockType, Length) is
  // then called with Reader positioned at the block; true stops the walk.
  template <typename tVisit> tWalkEnd walkBlocks(tPCAPNGLoader &Reader, tVisit &&Visit);
  // The packet block at Offset read by Reader in its current section; Reader's messages about it
  // are passed on to this loader and the frame gets this loader's interface link id.
  std::unique_ptr<tRawFrame> readPacketBySideReader(tPCAPNGLoader &Reader, std::uint32_t BlockType,
                                                    std::int64_t Offset, std::int64_t FrameIndex);
  // The interface an interface statistics block of the current section with id Id reports on.
  tCaptureInterface *statisticsInterface(std::uint32_t Id) const;
  // Ends the reading: the status, end of file, and the failed-read flag.
  void stopReading(tLoaderStatus Status);
  // Byte order, interface numbering and skip state of the section being read.
  tSectionContext currentSection() const {
    return tSectionContext{priv_ByteSwappedFile, priv_interfacemodifier, priv_skipsection};
  }
  void setPosition(std::int64_t Offset) {
    iBatchFileOffset = Offset;
    pBatchPosition = pData ? pData + Offset : nullptr;
  }
  bool statusAllowsMasterBlocks() const {
    return LoaderStatus == lsSuccess || LoaderStatus == lsUnknown || LoaderStatus == lsGeneralWarning ||
           LoaderStatus == lsWrongHeader;
  }
  [[noreturn]] static void raiseBatchEnd();

  bool priv_ByteSwappedFile = false;
  std::int32_t priv_SecHdrCount = 0;
  std::int32_t priv_interfacemodifier = 0;
  bool priv_skipsection = false;
  std::uint16_t priv_majorversion = 0;
  std::uint16_t priv_minorversion = 0;
  std::uint32_t priv_byteordermagic = 0;
  std::uint64_t priv_sectionlength = 0;
  bool priv_keepUTCTime = false;
  tNGInterfaceResolutionList priv_interfaceResList;
  bool priv_FirstBlockSeen = false; // the master-block reading has looked at the first block
};
