// What a look at a pcapng file as a whole yields: the block chain, one summary entry per block
// (or per run of consecutive packet blocks of one type), and the file statistics counted from it.
#pragma once

#include "base/base_guid.h"
#include "base/base_structures.h"
#include "base/definition_ip_addresses.h"
#include "loader/class_interfacelist.h"
#include "loader/class_traceloader.h"

#include <cstdint>
#include <memory>
#include <string>

// Name of a pcapng block type ("Enhanced Packet", "Section Header", ..., "Unknown").
std::string BlockTypeName(std::uint32_t BlockType);
// True for the block types whose consecutive blocks share one chain entry: packets (obsolete,
// simple, enhanced) and the sysdig file-descriptor lists and events.
bool BlockTypeIsCountable(std::uint32_t BlockType);
// "Unknown", "LibPCAP" or "BPFByteCode".
std::string FilterTypeName(tPCAPNGCaptureFilterType FilterType);
// Option values of one kind joined by commas; a value holding a blank, a control character, a
// comma or a double quote is enclosed in double quotes, its own double quotes doubled.
std::string JoinOptionTexts(const std::vector<std::string> &Values);

// One entry of a block chain. Only the fields of the entry's own block type are filled.
struct tBlockChainEntry {
  std::int32_t BlockTypeID = 0;
  std::string BlockTypeName;
  std::int64_t SectionStartOffset = 0; // section header entries: offset of the section header
  std::int64_t SectionEndOffset = 0;   // section header entries: last byte of the section seen so far
  std::int64_t FirstBlockStartOffset = 0;
  const std::uint8_t *FirstBlockStartPointer = nullptr; // valid while the file stays open
  std::int64_t LastBlockEndOffset = 0; // last byte of the entry's last block
  std::int32_t BlockLength = 0;        // total length of the entry's first block
  std::int64_t Count = 0;              // consecutive blocks the entry stands for
  // Section header.
  std::uint16_t SHBMajorVersion = 0;
  std::uint16_t SHBMinorVersion = 0;
  std::uint32_t SHBByteOrderMagic = 0;
  std::uint64_t SHBSectionLength = 0;
  std::string SHBComment, SHBHardware, SHBOS, SHBUserAppl;
  tGUID SHBGUID;
  // Interface description.
  std::uint32_t IDBIndex = 0;
  std::uint16_t IDBLinkType = 0;
  std::uint32_t IDBSnapLen = 0;
  std::uint8_t IDBFCSLen = 0;
  std::string IDBName, IDBDescription;
  tMACAddress IDBMACAddress;
  tIPv4SimpleAddressList IDBIPv4AddressList;
  tIPv6SimpleAddressList IDBIPv6AddressList;
  std::uint8_t IDBTSResolution = 0;
  tPCAPNGCaptureFilter IDBFilter;
  // Interface statistics (date-times to the whole second, without time zone shift).
  std::uint32_t ISBInterfaceID = 0;
  double ISBTimestamp = 0.0, ISBStartTime = 0.0, ISBEndTime = 0.0;
  std::uint32_t ISBReceived = 0, ISBDropped = 0;
  // Name resolution.
  std::int32_t NRBIPv4RecordCount = 0, NRBIPv6RecordCount = 0;
  tSimpleIPv4NameResolutionList NRBIPv4AddressList;
  tSimpleIPv6NameResolutionList NRBIPv6AddressList;
  // Decryption secrets.
  tSecretsType DSBType = pngstUnknown;
  std::uint32_t DSBLength = 0;
  // Neighbours: the entry owns the rest of the chain through NextBlockType.
  tBlockChainEntry *PreviousBlockType = nullptr;
  std::unique_ptr<tBlockChainEntry> NextBlockType;

  tBlockChainEntry() { initialize(); }
  // Releases the rest of the chain one entry after the other (no recursion, however long).
  ~tBlockChainEntry() { FreeSubChain(); }
  tBlockChainEntry(const tBlockChainEntry &) = delete;
  tBlockChainEntry &operator=(const tBlockChainEntry &) = delete;

  // Numbers 0, texts empty, lists empty, capture filter initialised; the links are not touched.
  void initialize();
  // Releases every entry after this one; this one stays.
  void FreeSubChain();
};

// Summary of a pcapng file.
struct tPCAPNGStatistic {
  std::int32_t SectionCount = 0;
  std::int32_t FilePacketCount = 0;
  std::int32_t FileInterfaceCount = 0;
  std::int32_t StatisticBlocKCount = 0;
  std::uint64_t StatPacketCount = 0, StatDropCount = 0, StatFilterAcceptCount = 0, StatOsDropCount = 0,
                StatUsrDeliveredCount = 0;
  std::unique_ptr<tBlockChainEntry> BlockChain;
  std::int32_t ErrorCode = 0;
  std::string ErrorText = "Success";
  double FirstFrameTime = 0.0, LastFrameTime = 0.0;

  void initialize();
};
