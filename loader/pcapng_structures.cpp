/*
 * Turns pcapng block type codes and capture filter types into display names, tells which block
 * types are counted, joins several option texts into one comma-separated line, and resets block
 * chain entries and file statistics to their empty state. Block chain entries form a singly linked
 * list through NextBlockType, which FreeSubChain releases one entry at a time.
 */
#include "loader/pcapng_structures.h"

// Any code not listed, such as 9 or 11, gives "Unknown".
std::string BlockTypeName(std::uint32_t BlockType) {
  switch (BlockType) {
  case 1: return "Interface Description";
  case 2: return "Packet (Deprecated)";
  case 3: return "Simple Packet";
  case 4: return "Name Resolution";
  case 5: return "Interface Statistics";
  case 6: return "Enhanced Packet";
  case 7: return "IRIG Timestamp";
  case 8: return "ARICN 429 in AFDX";
  case 10: return "Descryption Secrets";
  case 257: return "HoneProject Process Event";
  case 258: return "HoneProject Connection Event";
  case 513: return "SysDig Machine Info";
  case 514: return "SysDig Process List";
  case 515: return "SysDig FD List";
  case 516: return "SysDig Event";
  case 517: return "SysDig Interface List";
  case 518: return "SysDig User List";
  case 0x0A0D0D0A: return "Section Header";
  default: return "Unknown";
  }
}

// True for block types 2, 3 and 6 and for 515 and 516; every other type, including the section
// header, interface and statistics blocks, is not counted.
bool BlockTypeIsCountable(std::uint32_t BlockType) {
  return BlockType == 2 || BlockType == 3 || BlockType == 6 || BlockType == 515 || BlockType == 516;
}

std::string FilterTypeName(tPCAPNGCaptureFilterType FilterType) {
  switch (FilterType) {
  case cftLibPCAP: return "LibPCAP";
  case cftBPFByteCode: return "BPFByteCode";
  default: return "Unknown";
  }
}

// A value holding a control character, space, comma, double quote or DEL is put in double quotes
// with each inner quote doubled, so {"eth0", "a b\"c"} becomes eth0,"a b""c"; an empty list gives
// an empty string.
std::string JoinOptionTexts(const std::vector<std::string> &Values) {
  std::string out;
  for (const std::string &v : Values) {
    if (!out.empty()) out += ',';
    bool quote = false;
    for (unsigned char c : v)
      if (c <= ' ' || c == ',' || c == '"' || c == 0x7F) quote = true;
    if (!quote) {
      out += v;
      continue;
    }
    out += '"';
    for (char c : v) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

// NextBlockType is left as it is, so a reset entry keeps its successors.
void tBlockChainEntry::initialize() {
  BlockTypeID = 0;
  BlockTypeName.clear();
  SectionStartOffset = SectionEndOffset = FirstBlockStartOffset = LastBlockEndOffset = 0;
  FirstBlockStartPointer = nullptr;
  BlockLength = 0;
  Count = 0;
  SHBMajorVersion = SHBMinorVersion = 0;
  SHBByteOrderMagic = 0;
  SHBSectionLength = 0;
  SHBComment.clear();
  SHBHardware.clear();
  SHBOS.clear();
  SHBUserAppl.clear();
  SHBGUID = tGUID();
  IDBIndex = 0;
  IDBLinkType = 0;
  IDBSnapLen = 0;
  IDBFCSLen = 0;
  IDBName.clear();
  IDBDescription.clear();
  IDBMACAddress.initialize();
  IDBIPv4AddressList.list.clear();
  IDBIPv6AddressList.list.clear();
  IDBTSResolution = 0;
  IDBFilter.initialize();
  ISBInterfaceID = 0;
  ISBTimestamp = ISBStartTime = ISBEndTime = 0.0;
  ISBReceived = ISBDropped = 0;
  NRBIPv4RecordCount = NRBIPv6RecordCount = 0;
  NRBIPv4AddressList.initialize();
  NRBIPv6AddressList.initialize();
  DSBType = pngstUnknown;
  DSBLength = 0;
}

void tBlockChainEntry::FreeSubChain() {
  // Detaching each successor before its predecessor goes frees the chain in a loop instead of
  // through nested destructors, so a long chain does not deepen the stack.
  std::unique_ptr<tBlockChainEntry> rest = std::move(NextBlockType);
  while (rest) rest = std::move(rest->NextBlockType); // each entry goes once its successor is detached
}

void tPCAPNGStatistic::initialize() {
  SectionCount = FilePacketCount = FileInterfaceCount = StatisticBlocKCount = 0;
  StatPacketCount = StatDropCount = StatFilterAcceptCount = StatOsDropCount = StatUsrDeliveredCount = 0;
  // Drops the held block chain; ErrorCode 0 goes with the text "Success".
  BlockChain.reset();
  ErrorCode = 0;
  ErrorText = "Success";
  FirstFrameTime = LastFrameTime = 0.0;
}
