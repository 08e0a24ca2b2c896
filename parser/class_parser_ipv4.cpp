/*
 * Decodes the IPv4 fixed header and its options. parse reads the fields, settles the total length
 * and the frame deltas, sets the next anchor and then decodes the options, which may replace the
 * destination with a source route's last address. parse only marks the checksum words as pending,
 * and HeaderAsWordBuffer fills them on first use. PseudoHeader is built from the decoded addresses
 * and the payload length.
 */
#include "parser/class_parser_ipv4.h"
#include "parser/definition_parser_ids.h"

#include <exception>

namespace {
constexpr std::int32_t kMinHeader = 20;
constexpr std::uint8_t kOptEnd = 0, kOptNop = 1;
constexpr std::uint8_t kOptLooseRoute = 3, kOptTimestamp = 4, kOptRecordRoute = 7, kOptStrictRoute = 9,
                       kOptRouterAlert = 20;
} // namespace

// Type byte layout: bit 7 is the copy flag, bits 6-5 the class and bits 4-0 the number; 0x83 gives
// copy set, class 0 and number 3.
void tIPv4Option::setOptionType(std::uint8_t Value) {
  CopyOnFragment = (Value & 0x80) != 0;
  OptionClass = static_cast<tIPv4OptionClass>((Value >> 5) & 0x3);
  OptionNumber = Value & 0x1F;
  RouteRecords.clear();
  TimestampRecords.clear();
}

// Rebuilds the byte from the three parts, the inverse of setOptionType.
std::uint8_t tIPv4Option::getOptionType() const {
  return static_cast<std::uint8_t>((CopyOnFragment ? 0x80 : 0) | (static_cast<std::uint8_t>(OptionClass) << 5) |
                                   (OptionNumber & 0x1F));
}

namespace {
void FillHeaderWords(tIPv4HeaderWords &w, const std::uint8_t *Buffer, std::int32_t Offset, std::int32_t IHL,
                     std::int32_t BufferLength) {
  // Zeroed first, so words past the header or the capture stay 0 and every early return leaves a
  // defined buffer.
  w.fill(0);
  if (!Buffer || Offset < 0 || Offset >= BufferLength || IHL <= 0) return;
  // IHL is in bytes here. IHL 24 gives 12 words; with only 18 bytes left from Offset, avail is 9
  // and caps it at 9. The array size caps it again.
  std::int32_t words = IHL / 2;
  const std::int32_t avail = (BufferLength - Offset) / 2;
  if (words > avail) words = avail;
  if (words > static_cast<std::int32_t>(w.size())) words = static_cast<std::int32_t>(w.size());
  const tByteView header = tByteView(Buffer, static_cast<std::size_t>(BufferLength)).from(Offset);
  for (std::int32_t i = 0; i < words; ++i) w[static_cast<std::size_t>(i)] = header.u16(2 * i);
}
} // namespace

tIPv4HeaderWords tIPv4Parser::getHeaderWordsFromOffset(const std::uint8_t *Buffer, std::int32_t Offset, std::int32_t IHL,
                                                       std::int32_t BufferLength) {
  tIPv4HeaderWords w;
  FillHeaderWords(w, Buffer, Offset, IHL, BufferLength);
  return w;
}

bool tIPv4Parser::checkIsPlausible() {
  const std::int32_t off = FrameOffset();
  if (!HasBytes(off, kMinHeader)) return false;
  const std::uint8_t b0 = ReadU8(off);
  const std::uint16_t total = ReadU16(off + 2);
  // A total of 0 passes because of segmentation offload; a nonzero total below 20 cannot hold the
  // fixed header.
  return (b0 >> 4) == 4 && (b0 & 0x0F) >= 5 && (total == 0 || total >= kMinHeader);
}

tParseResult tIPv4Parser::parse() {
  const std::int32_t off = FrameOffset();
  setOSILayer(3);
  if (!HasBytes(off, kMinHeader)) {
    prot_lasterrorstatus = prFailUndersize;
    return prFailUndersize;
  }
  try {
    const std::uint8_t b0 = ReadU8(off);
    priv_version = b0 >> 4;
    // The field counts 32-bit words: 5 gives 20 bytes and 15 gives 60.
    priv_ihl = static_cast<std::uint8_t>((b0 & 0x0F) * 4);
    priv_hasOptions = priv_ihl > kMinHeader;
    priv_tos = ReadU8(off + 1);
    priv_totallength = ReadU16(off + 2);

    if (priv_totallength == 0) {
      // Written before segmentation offloading: the packet is what was captured, however long
      // (a super-packet may hold more than the 16-bit field can say).
      const std::int32_t rest = FrameLength() - off;
      priv_totallength = rest > 0 ? rest : 0;
      priv_payloaddeltalen = 0;
      priv_totaldeltalen = 0;
      priv_segmentlenzero = true;
      addDiagnosticMsg(msWarning, MSG_IP_TOTAL_LENGTH_ZERO);
    } else {
      priv_segmentlenzero = false;
      // A quoted header is only the start of the packet inside an ICMP message, so it is not
      // measured against the frame and both deltas stay 0.
      if (priv_isICMPQuote) {
        priv_payloaddeltalen = 0;
        priv_totaldeltalen = 0;
      } else {
        // Wire 1514, offset 14 and total 1500 give delta 0. Ethernet padding makes both deltas
        // positive, and a cut-short capture makes the payload delta negative.
        priv_totaldeltalen = WireLength() - off - priv_totallength;
        priv_payloaddeltalen = FrameLength() - off - priv_totallength;
      }
    }

    priv_identification = ReadU16(off + 4);
    const std::uint16_t fw = ReadU16(off + 6);
    // The low 13 bits count 8-byte units, so 185 gives byte offset 1480.
    priv_offset = static_cast<std::uint16_t>((fw & 0x1FFF) * 8);
    priv_flags.clear();
    if (fw & 0x8000) priv_flags.include(ipfReserved);
    if (fw & 0x4000) priv_flags.include(ipfDontFragment);
    if (fw & 0x2000) priv_flags.include(ipfMoreFragments);
    // A quote may carry the fragment bits of the offending packet, but it is never itself treated
    // as a fragment.
    priv_isFragment = !priv_isICMPQuote && (priv_flags.contains(ipfMoreFragments) || priv_offset > 0);

    priv_ttl = ReadU8(off + 8);
    priv_protocol = ReadU8(off + 9);
    priv_checksum = ReadU16(off + 10);
    priv_source.ValueAsLong = ReadU32(off + 12);
    priv_source.MaskBitCount = 32;
    priv_destination.ValueAsLong = ReadU32(off + 16);
    priv_destination.MaskBitCount = 32;
    // Reset so that a header without a source route reports an empty current route.
    priv_currentroute = tIPv4Address{};

    // Only a first fragment carries the header of the next layer.
    setNextAnchor(priv_offset == 0 ? std::int32_t{priv_protocol} : ptRemainingPayload, off + priv_ihl);
    priv_headerwordsPending = true;

    priv_optionlist.clear();
    // Comes after the addresses are read, because a source route overwrites priv_destination.
    if (priv_hasOptions) decodeOptions(off + kMinHeader, off + priv_ihl);
    prot_layersize = priv_ihl;

    // A header length below the fixed header cannot be decoded (and would name the next layer
    // at or before this one's start); the plausibility check keeps such headers out.
    if (priv_ihl < kMinHeader) return prFailInvalidValues;
    return prSuccess;
  } catch (const std::exception &) {
    return prFailInvalidValues;
  }
}

void tIPv4Parser::decodeOptions(std::int32_t areaStart, std::int32_t areaEnd) {
  // Nothing is read past the option area or the captured bytes.
  const std::int32_t end = areaEnd < FrameLength() ? areaEnd : FrameLength();
  // A read at or past end gives 0, so the pointer and flag bytes of a cut-short option decode as
  // 0.
  auto byteAt = [&](std::int32_t p) -> std::uint8_t { return p < end ? ReadU8(p) : 0; };
  auto addressAt = [&](std::int32_t p) {
    tIPv4Address a;
    a.ValueAsLong = ReadU32(p);
    a.MaskBitCount = 32;
    return a;
  };
  // Whole records of Size bytes from First on, as many as the option claims and the area holds.
  auto recordCount = [&](std::int32_t first, std::int32_t claimed, std::int32_t size) {
    // Claimed 9 with 20 bytes left at first and size 4 gives min(9, 5) = 5.
    if (claimed <= 0 || first >= end) return 0;
    const std::int32_t fit = (end - first) / size;
    return claimed < fit ? claimed : fit;
  };
  // Kept before the walk, so that each source route records the header's own destination and not
  // one that an earlier route replaced.
  const tIPv4Address headerDestination = priv_destination;

  std::int32_t p = areaStart;
  while (p < end) {
    const std::uint8_t type = ReadU8(p);
    // End-of-list and no-op take one byte each, and the walk goes on past both.
    if (type == kOptEnd || type == kOptNop) {
      ++p;
      continue;
    }
    // A type byte without a length byte, or a length below 2, ends the walk because the next
    // option cannot be found.
    if (p + 1 >= end) break;
    const std::uint8_t len = ReadU8(p + 1);
    if (len < 2) break;
    tIPv4Option opt;
    opt.setOptionType(type);
    opt.OptionLength = len;
    bool record = true;
    switch (opt.OptionNumber) {
    // Number 0 with the class or copy bits set ends the decoding.
    case 0:
      return;
    case kOptLooseRoute:
    case kOptStrictRoute:
    case kOptRecordRoute: {
      opt.OptionPointer = byteAt(p + 2);
      // The data starts after the type, length and pointer bytes, so length 11 claims (11 - 3) / 4
      // = 2 addresses.
      const std::int32_t n = recordCount(p + 3, (len - 3) / 4, 4);
      for (std::int32_t i = 0; i < n; ++i) opt.RouteRecords.push_back(addressAt(p + 3 + 4 * i));
      if (opt.OptionNumber != kOptRecordRoute && !opt.RouteRecords.empty()) {
        priv_currentroute = headerDestination;
        priv_destination = opt.RouteRecords[opt.RouteRecords.size() - 1];
      }
      break;
    }
    case kOptTimestamp: {
      opt.OptionPointer = byteAt(p + 2);
      const std::uint8_t of = byteAt(p + 3);
      opt.OptionOverflow = of >> 4;
      opt.OptionFlag = of & 0x0F;
      // Address/timestamp pairs whatever the flag says.
      const std::int32_t n = recordCount(p + 4, (len - 4) / 8, 8);
      for (std::int32_t i = 0; i < n; ++i) {
        tIPv4Timestamp t;
        t.address = addressAt(p + 4 + 8 * i);
        t.timestamp = ReadU32(p + 8 + 8 * i);
        opt.TimestampRecords.push_back(t);
      }
      break;
    }
    case kOptRouterAlert:
      opt.OptionPointer = byteAt(p + 2);
      opt.OptionWord = static_cast<std::uint16_t>(byteAt(p + 2) | (byteAt(p + 3) << 8));
      break;
    default:
      record = false;
      break;
    }
    if (record) priv_optionlist.push_back(opt);
    // Advances by the claimed length, even past end, and the loop condition then stops the walk.
    p += len;
  }
}

// Fills on the first call only. Until parse sets the pending flag, the zero-initialised words are
// returned.
const tIPv4HeaderWords &tIPv4Parser::HeaderAsWordBuffer() const {
  if (priv_headerwordsPending) {
    FillHeaderWords(priv_headerwords, FrameData(), FrameOffset(), priv_ihl, FrameLength());
    priv_headerwordsPending = false;
  }
  return priv_headerwords;
}

tIPv4PseudoHeader tIPv4Parser::PseudoHeader() const {
  tIPv4PseudoHeader ph;
  ph.Source = priv_source.ValueAsLong;
  ph.Destination = priv_destination.ValueAsLong;
  ph.Protocol = priv_protocol;
  const std::int32_t payload = IPPayloadLength();
  // A total length below the header length gives a negative payload, which is clamped to 0.
  ph.L4Length = payload > 0 ? static_cast<std::uint32_t>(payload) : 0;
  return ph;
}
