/*
 * Decodes a DHCPv4 or BOOTP message within a section bounded by the given UDP payload length and
 * by the captured bytes. parse resets the option results, reads the 240-byte fixed part, then
 * walks the options one code and length at a time. For the codes it knows, decodeOption fills the
 * option record and the parser's summary fields, with readAddressList and optionText doing the
 * reading. Bytes between the last option and the section end count as padding, less a trailing
 * check sequence, and no layer follows.
 */
#include "parser/class_parser_dhcpv4.h"

#include <algorithm>
#include <exception>

#include "parser/common_parse_helpers.h"
#include "parser/definition_parser_ids.h"

namespace {

// 236 bytes of BOOTP fields plus the 4-byte magic cookie; the options start right after it.
constexpr std::int32_t kFixedPart = 240;
// Matches the 10 slots of the address and name arrays.
constexpr std::int32_t kMaxAddresses = 10;
const char *const kOptionsText = "DHCP Options";

enum : std::uint8_t { optPad = 0, optEnd = 255 };

tIPv4Address Address(std::uint32_t Value) {
  tIPv4Address a;
  a.ValueAsLong = Value;
  a.MaskBitCount = 32;
  return a;
}

// The option values 1 to 8 do not follow the enum's order (4 is Decline, 5 Acknowledge), so each
// is mapped by hand; any other value gives dmtNone.
tDHCPv4MessageType MessageTypeFromNumber(std::uint8_t Value) {
  switch (Value) {
  case 1: return dmtDiscover;
  case 2: return dmtOffer;
  case 3: return dmtRequest;
  case 4: return dmtDecline;
  case 5: return dmtAcknowledge;
  case 6: return dmtNACK;
  case 7: return dmtRelease;
  case 8: return dmtInform;
  default: return dmtNone;
  }
}

} // namespace

// Called at the start of each parse so that summary fields set by an earlier message's options do
// not carry over into a message that lacks those options.
void tDHCPv4Parser::resetOptionResults() {
  priv_DHCPMessageType = dmtNone;
  priv_DHCPClientIdentifier.initialize();
  priv_DHCPServerIdentifier = tIPv4Address{};
  priv_DHCPSubnetMask = tIPv4Address{};
  priv_DHCPHostName.initialize();
  priv_DHCPDomainName.initialize();
  priv_DHCPRequestedIPAddress = tIPv4Address{};
  priv_DHCPLeaseTime = 0;
  priv_DHCPRouter = tIPv4Address{};
  priv_DHCPNameServers = tDHCPv4AddressList{};
  priv_DHCPNTPServers = tDHCPv4AddressList{};
  priv_DHCPOptionOverload = dooNone;
  priv_DHCPOptionalMessage.clear();
  priv_DHCPMaxMessageSize = 0;
  priv_OptionList.clear();
  priv_PaddingSize = 0;
}

// The option's bytes up to the first zero byte (or its end).
std::string tDHCPv4Parser::optionText(std::int32_t Data, std::int32_t Length) {
  const std::uint8_t *p = BytesAt(Data, Length);
  return p ? BytesAsText(p, Length) : std::string();
}

void tDHCPv4Parser::readAddressList(tDHCPv4OptionHdr &O, std::int32_t Data, std::int32_t Length) {
  // Bytes past a multiple of 4 are ignored, so 9 bytes give 2 addresses. addresscount keeps the
  // full count while only 10 slots are filled, so 48 bytes record 12.
  const std::int32_t count = Length / 4;
  O.addresscount = static_cast<std::uint8_t>(count);
  for (std::int32_t i = 0; i < count && i < kMaxAddresses; ++i)
    O.addresslist[static_cast<std::size_t>(i)] = Address(ReadU32(Data + 4 * i));
}

bool tDHCPv4Parser::decodeOption(tDHCPv4OptionHdr &O, std::int32_t Data, std::int32_t Length) {
  // Fixed-width values are read only when the option is long enough to hold them.
  auto u8 = [&]() -> std::uint8_t { return Length >= 1 ? ReadU8(Data) : 0; };
  auto u16 = [&]() -> std::uint16_t { return Length >= 2 ? ReadU16(Data) : 0; };
  auto u32 = [&]() -> std::uint32_t { return Length >= 4 ? ReadU32(Data) : 0; };
  auto name = [&](std::int32_t At, std::int32_t Len) {
    tFQDN n;
    n.setFQDN(optionText(At, Len));
    return n;
  };
  switch (O.Code) {
  case 1:
    readAddressList(O, Data, Length);
    priv_DHCPSubnetMask = O.addresslist[0];
    break;
  case 2:
  case 38:
  case 58:
  case 59:
    O.numberlongword = u32();
    break;
  case 3:
    readAddressList(O, Data, Length);
    priv_DHCPRouter = O.addresslist[0];
    break;
  case 4:
  case 28:
  case 44:
    readAddressList(O, Data, Length);
    break;
  case 5:
  case 6:
    readAddressList(O, Data, Length);
    // Options 5 and 6 both write this field, so whichever comes later in the message wins.
    priv_DHCPNameServers = O.addresslist;
    break;
  case 12:
    O.FQDNList[0] = name(Data, Length);
    O.FQDNCount = 1;
    priv_DHCPHostName = O.FQDNList[0];
    break;
  case 15:
    O.FQDNList[0] = name(Data, Length);
    O.FQDNCount = 1;
    priv_DHCPDomainName = O.FQDNList[0];
    break;
  case 42:
    readAddressList(O, Data, Length);
    priv_DHCPNTPServers = O.addresslist;
    break;
  case 46:
  case 116:
    O.numberbyte = u8();
    break;
  case 50:
    readAddressList(O, Data, Length);
    priv_DHCPRequestedIPAddress = O.addresslist[0];
    break;
  case 51:
    O.numberlongword = u32();
    priv_DHCPLeaseTime = O.numberlongword;
    break;
  // An overload value of 1, 2 or 3 clears the fixed-part strings that then carry options instead
  // of text; any other value changes nothing.
  case 52:
    O.numberbyte = u8();
    switch (O.numberbyte) {
    case 1:
      priv_DHCPOptionOverload = dooBootFile;
      priv_BootFileName.clear();
      break;
    case 2:
      priv_DHCPOptionOverload = dooServername;
      priv_ServerHostName.clear();
      break;
    case 3:
      priv_DHCPOptionOverload = dooBoth;
      priv_BootFileName.clear();
      priv_ServerHostName.clear();
      break;
    default:
      break;
    }
    break;
  case 53:
    O.numberbyte = u8();
    priv_DHCPMessageType = MessageTypeFromNumber(O.numberbyte);
    break;
  case 54:
    readAddressList(O, Data, Length);
    priv_DHCPServerIdentifier = O.addresslist[0];
    break;
  case 55:
    if (const std::uint8_t *p = BytesAt(Data, Length)) O.ParamReqList.assign(p, p + Length);
    break;
  case 56:
    O.text = optionText(Data, Length);
    priv_DHCPOptionalMessage = O.text;
    break;
  case 57:
    O.numberword = u16();
    priv_DHCPMaxMessageSize = O.numberword;
    break;
  case 60:
    O.text = optionText(Data, Length);
    break;
  case 61:
    O.numberbyte = u8();
    // The first byte is the identifier type. The 6 bytes after it are copied only when the option
    // has at least 7 bytes; otherwise the default address is stored.
    if (Length >= 7) CopyBytes(Data + 1, O.MACAddress.RangeBytes.data(), 6);
    priv_DHCPClientIdentifier = O.MACAddress;
    break;
  case 81: {
    // Client FQDN: flags and two result codes, then the name; flag bit 2 (E) says the name is in
    // the DNS wire form, otherwise it is plain text.
    const std::int32_t head = Length < 3 ? Length : 3;
    if (const std::uint8_t *p = BytesAt(Data, head)) O.Value.assign(p, p + head);
    // rest is positive only when head is 3, so the name always starts at Data + 3. Example: Length
    // 2 keeps 2 flag bytes and no name.
    const std::int32_t rest = Length - head;
    if (rest > 0) {
      if (O.Value[0] & 0x04) {
        const tFQDNResult r = DecodeFQDN(FrameData(), rest, Data + 3, Data + 3, 0);
        if (r.ParseResult == prSuccess) O.FQDNList[0] = r.Name;
      } else {
        O.FQDNList[0] = name(Data + head, rest);
      }
    }
    O.FQDNCount = 1;
    break;
  }
  case 120: {
    if (Length < 1) break;
    const std::uint8_t encoding = ReadU8(Data);
    if (encoding == 0) {
      O.SIPSrvEncoding = dssFQDNList;
      std::int32_t at = Data + 1;
      const std::int32_t end = Data + Length;
      std::int32_t last = 0;
      // Every name that decodes takes at least one byte, so the walk moves on.
      for (std::int32_t i = 0; i < kMaxAddresses && at < end; ++i) {
        const tFQDNResult r = DecodeFQDN(FrameData(), end - at, at, at, 0);
        if (r.ParseResult != prSuccess || r.OffsetIncrement <= 0) break;
        O.FQDNList[static_cast<std::size_t>(i)] = r.Name;
        // FQDNCount ends just after the last non-empty name: names a, empty, b give 3, and
        // trailing empty names are not counted.
        if (!r.Name.FullFQDN.empty()) last = i + 1;
        at += r.OffsetIncrement;
      }
      O.FQDNCount = static_cast<std::uint8_t>(last);
    } else if (encoding == 1) {
      O.SIPSrvEncoding = dssIPList;
      readAddressList(O, Data + 1, Length - 1);
    }
    break;
  }
  default:
    // Codes not handled here are left out of OptionList.
    return false;
  }
  return true;
}

tParseResult tDHCPv4Parser::parse() {
  const std::int32_t off = FrameOffset();
  setOSILayer(5);
  resetOptionResults();
  // The section ends at the UDP payload length or at the end of the captured bytes, whichever
  // comes first, and never before off; a length of 0 or less gives an empty section.
  const std::int64_t sectionEnd64 =
      std::min<std::int64_t>(FrameLength(), std::int64_t{off} + (priv_sectionlength > 0 ? priv_sectionlength : 0));
  const std::int32_t end = static_cast<std::int32_t>(sectionEnd64 > off ? sectionEnd64 : off);
  if (end - off < kFixedPart || !HasBytes(off, kFixedPart)) {
    prot_lasterrorstatus = prFailUndersize;
    return prFailUndersize;
  }
  try {
    const std::uint8_t op = ReadU8(off);
    priv_MessageOpCode = op == 2 ? docBootReply : docBootRequest;
    priv_HardwareAddressType = ReadU8(off + 1);
    priv_HardwareAddressLength = ReadU8(off + 2);
    priv_Hops = ReadU8(off + 3);
    priv_TransactionID = ReadU32(off + 4);
    // Some clients write the seconds in their own byte order: a value read as stored that is
    // 256 or more is taken swapped.
    std::uint16_t secs = ReadU16LE(off + 8);
    // Example: stored bytes 00 05 read as 0x0500, which is 256 or more, so the value becomes 5.
    if (secs >= 256) secs = static_cast<std::uint16_t>((secs >> 8) | (secs << 8));
    priv_Seconds = secs;
    // Only the top bit, the broadcast flag, is kept.
    priv_Flags = (ReadU16(off + 10) & 0x8000) ? dfBroadcast : dfUnicast;
    priv_ClientIPAddress = Address(ReadU32(off + 12));
    priv_YourClientIPAddress = Address(ReadU32(off + 16));
    priv_ServerIPAddress = Address(ReadU32(off + 20));
    priv_RelayIPAddress = Address(ReadU32(off + 24));
    // The 16-byte client hardware field is split into a 6-byte MAC and 10 bytes of padding,
    // whatever the hardware address length says.
    CopyBytes(off + 28, priv_ClientHWAddress.RangeBytes.data(), 6);
    CopyBytes(off + 34, priv_ClientHWPadding.data(), 10);
    // At most 63 of the 64 server name bytes and 127 of the 128 boot file bytes are taken as text.
    priv_ServerHostName = BytesAsText(BytesAt(off + 44, 64), 63);
    priv_BootFileName = BytesAsText(BytesAt(off + 108, 128), 127);
    // The cookie is stored but not checked; the options are walked whatever it holds.
    priv_MagicCookie = ReadU32(off + 236);

    std::int32_t pos = off + kFixedPart;
    if (pos < end) {
      // Each option moves on by at least one byte.
      for (;;) {
        if (pos >= end) {
          addDiagnosticMsg(msWarning, MSG_PARSER_OUT_OF_DATA, kOptionsText, std::to_string(pos),
                           std::to_string(end - 1));
          break;
        }
        const std::uint8_t code = ReadU8(pos);
        if (code == optPad || code == optEnd) {
          priv_OptionList.emplace_back().Code = code;
          ++pos;
          if (code == optEnd) break;
          continue;
        }
        if (pos + 1 >= end) {
          addDiagnosticMsg(msWarning, MSG_PARSER_OUT_OF_DATA, kOptionsText, std::to_string(pos + 1),
                           std::to_string(end - 1));
          // Setting pos to the end makes the rest of the section count as this layer, leaving no
          // padding.
          pos = end;
          break;
        }
        const std::uint8_t len = ReadU8(pos + 1);
        if (pos + 2 + len > end) {
          addDiagnosticMsg(msWarning, MSG_PARSER_OUT_OF_DATA_FOR_LENGTH, kOptionsText, std::to_string(pos + 2),
                           std::to_string(len), std::to_string(end - 1));
          pos = end;
          break;
        }
        tDHCPv4OptionHdr option;
        option.Code = code;
        option.Length = len;
        // pos still moves on by the option's full size when decodeOption does not keep the code.
        if (decodeOption(option, pos + 2, len)) priv_OptionList.push_back(std::move(option));
        pos += 2 + len;
      }
    }
    prot_layersize = pos - off;
    priv_PaddingSize = end - pos;
    // When the section runs to the end of the capture, four last bytes that are not all zero
    // are the link's check sequence rather than padding.
    if (priv_PaddingSize > 3 && end == FrameLength()) {
      const std::uint8_t *fcs = BytesAt(end - 4, 4);
      if (fcs && (fcs[0] | fcs[1] | fcs[2] | fcs[3]) != 0) priv_PaddingSize -= 4;
    }
    prot_layersize += priv_PaddingSize;
    setNextAnchor(ptNoNextHeader, off + prot_layersize);
    return prSuccess;
  } catch (const std::exception &) {
    // A std::exception thrown while decoding gives prFailInvalidValues; fields already read keep
    // their values.
    return prFailInvalidValues;
  }
}
