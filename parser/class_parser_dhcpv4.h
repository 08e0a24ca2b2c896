// DHCPv4 (and BOOTP) messages: the 240-byte fixed part and the options after the magic cookie.
// The options the program knows are decoded into their own fields and kept in OptionList; the
// walk stops at the end option, at the end of the section or at an option that does not fit.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/definition_ip_addresses.h"
#include "parser/class_parser_baseclass.h"

// Any op byte other than 2 is decoded as docBootRequest.
enum tDHCPv4MessageOpCode : std::uint8_t { docBootRequest, docBootReply };
enum tDHCPv4Flag : std::uint8_t { dfUnicast, dfBroadcast };
// The enum's order differs from the option 53 values. MessageTypeFromNumber maps between them, and
// dmtNone means the option was absent or held another value.
enum tDHCPv4MessageType : std::uint8_t {
  dmtNone,
  dmtDiscover,
  dmtOffer,
  dmtRequest,
  dmtAcknowledge,
  dmtNACK,
  dmtDecline,
  dmtRelease,
  dmtInform
};
// Set from option 52; parse clears the server host name, the boot file name or both to match.
enum tDHCPOptionOverload : std::uint8_t { dooNone, dooBootFile, dooServername, dooBoth };
// Taken from the first byte of option 120: 0 for a list of names, 1 for a list of addresses.
enum tDHCPOptionSIPServerEncoding : std::uint8_t { dssFQDNList, dssIPList };

using tDHCPv4AddressList = std::array<tIPv4Address, 10>;
using tDHCPv4FQDNList = std::array<tFQDN, 10>;
using tDHCPv4MACPAdding = std::array<std::uint8_t, 10>;
using tDHCPParamReqList = std::vector<std::uint8_t>;

// One recorded option; each option fills only the fields its code uses.
struct tDHCPv4OptionHdr {
  std::uint8_t Code = 0;
  // The option's length byte as sent, not the amount decoded from it.
  std::uint8_t Length = 0;
  // The number of whole 4-byte addresses in the option, which can exceed the 10 slots of
  // addresslist.
  std::uint8_t addresscount = 0;
  tDHCPv4AddressList addresslist{};
  // Filled from option 61 when that option has at least 7 bytes.
  tMACAddress MACAddress;
  std::uint64_t number64 = 0;
  std::uint16_t numberword = 0;
  std::uint32_t numberlongword = 0;
  std::int32_t numberint = 0;
  std::uint8_t numberbyte = 0;
  // The text of options 56 and 60.
  std::string text;
  // 1 for options that carry a single name; for option 120, one past the last non-empty name.
  std::uint8_t FQDNCount = 0;
  tDHCPv4FQDNList FQDNList{};
  // For option 81: its flag byte and two result codes, or fewer bytes when the option is shorter.
  std::vector<std::uint8_t> Value;
  // The raw bytes of option 55.
  tDHCPParamReqList ParamReqList;
  tDHCPOptionSIPServerEncoding SIPSrvEncoding = dssFQDNList;
};
using tDHCPv4OptionList = std::vector<tDHCPv4OptionHdr>;

// Each parse overwrites the fixed-part fields and resets the option results, so the getters
// reflect the last message parsed.
class tDHCPv4Parser : public tFrameParser {
public:
  // DHCPSectionLength: the UDP payload length; the section ends there or at the captured bytes.
  tDHCPv4Parser(const std::uint8_t *FrameData, std::int32_t FrameOffset, std::int32_t DataLength,
                std::int32_t WireLength, std::int32_t DHCPSectionLength, std::int64_t FrameIndex) noexcept
      : tFrameParser(FrameData, FrameOffset, DataLength, WireLength, FrameIndex),
        priv_sectionlength(DHCPSectionLength) {}

  // Always true: any payload handed to this parser is tried.
  bool checkIsPlausible() override { return true; }
  tParseResult parse() override;

  tDHCPv4MessageOpCode MessageOpCode() const noexcept { return priv_MessageOpCode; }
  std::uint8_t HardwareAddressType() const noexcept { return priv_HardwareAddressType; }
  std::uint8_t HardwareAddressLength() const noexcept { return priv_HardwareAddressLength; }
  std::uint8_t Hops() const noexcept { return priv_Hops; }
  std::uint32_t TransactionID() const noexcept { return priv_TransactionID; }
  // Byte-swapped when the value, read as stored, was 256 or more.
  std::uint16_t Seconds() const noexcept { return priv_Seconds; }
  tDHCPv4Flag Flags() const noexcept { return priv_Flags; }
  const tIPv4Address &ClientIPAddress() const noexcept { return priv_ClientIPAddress; }
  const tIPv4Address &YourClientIPAddress() const noexcept { return priv_YourClientIPAddress; }
  const tIPv4Address &ServerIPAddress() const noexcept { return priv_ServerIPAddress; }
  const tIPv4Address &RelayIPAddress() const noexcept { return priv_RelayIPAddress; }
  const tMACAddress &ClientHWAddress() const noexcept { return priv_ClientHWAddress; }
  // The 10 bytes of the client hardware field that follow the first six.
  const tDHCPv4MACPAdding &ClientHWPadding() const noexcept { return priv_ClientHWPadding; }
  // This field and the boot file name are cleared when option 52 says they carry options.
  const std::string &ServerHostName() const noexcept { return priv_ServerHostName; }
  const std::string &BootFileName() const noexcept { return priv_BootFileName; }
  std::uint32_t MagicCookie() const noexcept { return priv_MagicCookie; }
  tDHCPv4MessageType DHCPMessageType() const noexcept { return priv_DHCPMessageType; }
  // The MAC from option 61, or the default address when that option was shorter than 7 bytes.
  const tMACAddress &DHCPClientIdentifier() const noexcept { return priv_DHCPClientIdentifier; }
  const tIPv4Address &DHCPServerIdentifier() const noexcept { return priv_DHCPServerIdentifier; }
  const tIPv4Address &DHCPSubnetMask() const noexcept { return priv_DHCPSubnetMask; }
  const tFQDN &DHCPHostName() const noexcept { return priv_DHCPHostName; }
  const tFQDN &DHCPDomainName() const noexcept { return priv_DHCPDomainName; }
  const tIPv4Address &DHCPRequestedIPAddress() const noexcept { return priv_DHCPRequestedIPAddress; }
  std::uint32_t DHCPLeaseTime() const noexcept { return priv_DHCPLeaseTime; }
  const tIPv4Address &DHCPRouter() const noexcept { return priv_DHCPRouter; }
  // From option 5 or option 6, whichever came later.
  const tDHCPv4AddressList &DHCPNameServers() const noexcept { return priv_DHCPNameServers; }
  const tDHCPv4AddressList &DHCPNTPServers() const noexcept { return priv_DHCPNTPServers; }
  tDHCPOptionOverload DHCPOptionOverload() const noexcept { return priv_DHCPOptionOverload; }
  const std::string &DHCPOptionalMessage() const noexcept { return priv_DHCPOptionalMessage; }
  std::uint16_t DHCPMaxMessageSize() const noexcept { return priv_DHCPMaxMessageSize; }
  // Every option walked, in message order: pad and end entries with only their code, plus each
  // code that decodeOption handles.
  const tDHCPv4OptionList &OptionList() const noexcept { return priv_OptionList; }
  // The section bytes after the options, less 4 when the section reaches the end of the capture
  // and its last four bytes are not all zero.
  std::int32_t PaddingSize() const noexcept { return priv_PaddingSize; }

private:
  void resetOptionResults();
  // Decodes the option at At (code, length, data inside the section) into O; false when the code
  // is not one the program keeps.
  bool decodeOption(tDHCPv4OptionHdr &O, std::int32_t Data, std::int32_t Length);
  void readAddressList(tDHCPv4OptionHdr &O, std::int32_t Data, std::int32_t Length);
  std::string optionText(std::int32_t Data, std::int32_t Length);

  // The UDP payload length from the constructor; 0 or less makes parse see an empty section.
  std::int32_t priv_sectionlength;
  tDHCPv4MessageOpCode priv_MessageOpCode = docBootRequest;
  std::uint8_t priv_HardwareAddressType = 0;
  std::uint8_t priv_HardwareAddressLength = 0;
  std::uint8_t priv_Hops = 0;
  std::uint32_t priv_TransactionID = 0;
  std::uint16_t priv_Seconds = 0;
  tDHCPv4Flag priv_Flags = dfUnicast;
  tIPv4Address priv_ClientIPAddress;
  tIPv4Address priv_YourClientIPAddress;
  tIPv4Address priv_ServerIPAddress;
  tIPv4Address priv_RelayIPAddress;
  tMACAddress priv_ClientHWAddress;
  tDHCPv4MACPAdding priv_ClientHWPadding{};
  std::string priv_ServerHostName;
  std::string priv_BootFileName;
  std::uint32_t priv_MagicCookie = 0;
  tDHCPv4MessageType priv_DHCPMessageType = dmtNone;
  tMACAddress priv_DHCPClientIdentifier;
  tIPv4Address priv_DHCPServerIdentifier;
  tIPv4Address priv_DHCPSubnetMask;
  tFQDN priv_DHCPHostName;
  tFQDN priv_DHCPDomainName;
  tIPv4Address priv_DHCPRequestedIPAddress;
  std::uint32_t priv_DHCPLeaseTime = 0;
  tIPv4Address priv_DHCPRouter;
  tDHCPv4AddressList priv_DHCPNameServers{};
  tDHCPv4AddressList priv_DHCPNTPServers{};
  tDHCPOptionOverload priv_DHCPOptionOverload = dooNone;
  std::string priv_DHCPOptionalMessage;
  std::uint16_t priv_DHCPMaxMessageSize = 0;
  tDHCPv4OptionList priv_OptionList;
  std::int32_t priv_PaddingSize = 0;
};
