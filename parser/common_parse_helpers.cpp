/*
 * Shared parser helpers: bounded text extraction, a DNS-style name decoder that follows
 * compression pointers recursively up to a fixed depth, and a port-based guess of a flow's client
 * side. FailName and Append serve only the decoder.
 */
#include "parser/common_parse_helpers.h"

std::string BytesAsText(const std::uint8_t *Source, std::int32_t Count) {
  std::string out;
  if (!Source || Count <= 0) return out;
  std::int32_t n = 0;
  while (n < Count && Source[n] != 0) ++n;
  out.assign(reinterpret_cast<const char *>(Source), static_cast<std::size_t>(n));
  return out;
}

namespace {

constexpr std::int32_t kMaxFQDNDepth = 5;

// A name that cannot be completed inside the message: empty name, out of bounds.
void FailName(tFQDNResult &r, const char *what, std::int64_t at, std::int64_t need, std::int64_t last) {
  // The caller returns right after this, so the text gathered so far is dropped and the name is
  // left empty.
  r.Msg.initialize(msWarning, MSG_PARSER_OUT_OF_DATA_FOR_LENGTH, what, std::to_string(at),
                   std::to_string(need), std::to_string(last));
  r.ParseResult = prFailOutOfBounds;
  r.Name.initialize();
}

void Append(std::string &t, const std::string &part) {
  // An empty nested name adds nothing, not even a dot.
  if (part.empty()) return;
  if (!t.empty()) t += '.';
  t += part;
}

} // namespace

tFQDNResult DecodeFQDN(const std::uint8_t *Data, std::int32_t Length, std::int32_t BaseOffset,
                       std::int32_t Offset, std::int32_t Depth) {
  tFQDNResult r;
  const std::int64_t base = BaseOffset;
  const std::int64_t last = base + static_cast<std::int64_t>(Length) - 1;
  if (!Data || Offset < base || Offset > last) {
    r.ParseResult = prFailOutOfBounds;
    return r;
  }
  // A pointer aimed at itself recurses until Depth reaches 6 and then yields prFailParsingLoop
  // instead of looping forever.
  if (Depth > kMaxFQDNDepth) {
    r.ParseResult = prFailParsingLoop;
    r.Msg.initialize(msMajor, MSG_DNS_POINTER_LOOP_EXCEEDED, "FQDNs", std::to_string(Depth),
                     std::to_string(kMaxFQDNDepth));
    return r;
  }

  std::string text;
  std::int64_t p = Offset;
  for (;;) {
    if (p > last) {
      // The labels ran to the end of the message without the closing zero byte.
      FailName(r, "FQDN Elements", p, 1, last);
      return r;
    }
    const std::uint8_t len = Data[p];
    if (len == 0) {
      // OffsetIncrement counts only the bytes at the original position, including this closing
      // zero.
      r.OffsetIncrement += 1;
      break;
    }
    // Any length byte up to 191 is read as a label length; larger values are read as the first
    // byte of a pointer.
    if (len <= 191) {
      // The label occupies p+1 through p+len, so p+len must not pass last.
      if (p + len > last) {
        FailName(r, "FQDN Elements", p, len, last);
        return r;
      }
      const char *label = reinterpret_cast<const char *>(Data + p + 1);
      std::size_t n = 0;
      while (n < len && label[n] != 0) ++n;
      if (!text.empty()) text += '.';
      text.append(label, n);
      r.OffsetIncrement += 1 + len;
      p += 1 + len;
      continue;
    }
    // A compression pointer: two bytes, the low 14 bits an offset from the message start.
    if (p + 1 > last) {
      FailName(r, "FQDN Pointers", p, 2, last);
      return r;
    }
    // Example: the bytes C0 0C give (0xC00C & 0x3FFF) = 12, so the target is base + 12.
    const std::int64_t target = base + (((static_cast<std::int64_t>(len) << 8) | Data[p + 1]) & 0x3FFF);
    if (target < base || target >= last) {
      r.ParseResult = prFailOutOfBounds;
      r.Msg.initialize(msWarning, MSG_PARSER_OUT_OF_DATA, "FQDN Pointers", std::to_string(target),
                       std::to_string(last));
      // Unlike FailName, this keeps the labels read so far as the name and still reports the
      // failure.
      break;
    }
    tFQDNResult nested =
        DecodeFQDN(Data, Length, BaseOffset, static_cast<std::int32_t>(target), Depth + 1);
    Append(text, nested.Name.FullFQDN);
    // A pointer always ends the name here and takes 2 bytes, however long the name it points to.
    r.OffsetIncrement += 2;
    if (nested.ParseResult != prSuccess) {
      r.ParseResult = nested.ParseResult;
      r.Msg = std::move(nested.Msg);
    }
    break;
  }
  r.Name.setFQDN(text);
  return r;
}

std::uint8_t GuessClientSide(const t5Tuple &Tuple) {
  if (Tuple.IPVersion == 4)
    return GuessClientSideByPorts(Tuple.IPv4SocketPair.Source.Port, Tuple.IPv4SocketPair.Destination.Port);
  if (Tuple.IPVersion == 6)
    return GuessClientSideByPorts(Tuple.IPv6SocketPair.Source.Port, Tuple.IPv6SocketPair.Destination.Port);
  return 0;
}

std::uint8_t GuessClientSideByPorts(std::uint16_t SourcePort, std::uint16_t DestinationPort) {
  const std::uint32_t s = SourcePort, d = DestinationPort;
  constexpr std::uint32_t kWellKnown = 1024, kEphemeral = 49152;
  // Examples: ports 53 to 50000 give 2; 50000 to 1500 gives 1 by the ephemeral rule; 2000 to 3000
  // gives 0.
  if (s <= kWellKnown && d > kWellKnown) return 2;
  if (d <= kWellKnown && s > kWellKnown) return 1;
  if (s >= kEphemeral && d < kEphemeral) return 1;
  if (s < kEphemeral && d >= kEphemeral) return 2;
  return 0;
}
