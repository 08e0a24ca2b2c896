#include "base/base_5tuple.h"

#include <cstring>

void t5Tuple::initialize(const tIPv4SocketPair &SocketPair, tLayer4Protocol Layer4) {
  initialize();
  IPVersion = 4;
  Layer4Protocol = Layer4;
  IPv4SocketPair = SocketPair;
}

void t5Tuple::initialize(const tIPv6SocketPair &SocketPair, tLayer4Protocol Layer4) {
  initialize();
  IPVersion = 6;
  Layer4Protocol = Layer4;
  IPv6SocketPair = SocketPair;
}

void t5Tuple::initialize(const tIPv4SocketPair &SocketPair, std::uint8_t Layer4) {
  initialize(SocketPair, Layer4ProtocolFromIPProtocol(Layer4));
}

void t5Tuple::initialize(const tIPv6SocketPair &SocketPair, std::uint8_t Layer4) {
  initialize(SocketPair, Layer4ProtocolFromIPProtocol(Layer4));
}

void t5Tuple::initialize(const tIPSocketPair &SocketPair, tLayer4Protocol Layer4) {
  if (SocketPair.Source.IPAddress.IPVersion == 4)
    initialize(tIPv4SocketPair{SocketPair.Source.getIPv4Socket(), SocketPair.Destination.getIPv4Socket()}, Layer4);
  else
    initialize(tIPv6SocketPair{SocketPair.Source.getIPv6Socket(), SocketPair.Destination.getIPv6Socket()}, Layer4);
}

std::string t5Tuple::DictionaryKey() const {
  if (IPVersion == 0) return "undefined";
  return Layer4ProtocolToText(Layer4Protocol) +
         (IPVersion == 4 ? IPv4SocketPair.DictionaryKey() : IPv6SocketPair.DictionaryKey());
}

namespace {

void SetIPv4SocketKey(tIPSocketKey &Key, const tIPv4Socket &Socket) {
  Key.Address.IPVersion = 4;
  Key.Address.Words[6] = static_cast<std::uint16_t>(Socket.IPAddress.ValueAsLong >> 16);
  Key.Address.Words[7] = static_cast<std::uint16_t>(Socket.IPAddress.ValueAsLong & 0xFFFF);
  Key.Port = Socket.Port;
}

// Writes the key of Tuple into Key, which is all zero, field by field: a key read back at once
// (hashed) must not have been copied out of a temporary, or its wide loads would stall on the
// narrow stores. An IPv4 pair whose sockets have the same VLAN and mask, which is every pair a
// decoder makes, is ordered by address and port taken as one number, as its normalisation
// orders it; any other pair takes its own BinaryKey.
void WriteTupleKey(t5TupleKey &Key, const t5Tuple &Tuple) {
  if (Tuple.IPVersion == 0) return;
  const tIPv4Socket &s = Tuple.IPv4SocketPair.Source, &d = Tuple.IPv4SocketPair.Destination;
  if (Tuple.IPVersion == 4 && s.VLANID == d.VLANID && s.IPAddress.MaskBitCount == d.IPAddress.MaskBitCount) {
    const std::uint64_t source = std::uint64_t{s.IPAddress.ValueAsLong} << 16 | s.Port;
    const std::uint64_t destination = std::uint64_t{d.IPAddress.ValueAsLong} << 16 | d.Port;
    const bool swap = destination < source;
    SetIPv4SocketKey(Key.Pair.Source, swap ? d : s);
    SetIPv4SocketKey(Key.Pair.Destination, swap ? s : d);
  } else {
    Key.Pair = Tuple.IPVersion == 4 ? Tuple.IPv4SocketPair.BinaryKey() : Tuple.IPv6SocketPair.BinaryKey();
  }
  // Every value outside the enumeration prints as "unknown", as l4unknown does.
  Key.Layer4Protocol = Tuple.Layer4Protocol <= l4TCPUDP ? Tuple.Layer4Protocol : l4unknown;
  Key.IPVersion = Tuple.IPVersion == 4 ? 4 : 6;
}

} // namespace

t5TupleKey t5Tuple::BinaryKey() const {
  t5TupleKey k;
  WriteTupleKey(k, *this);
  return k;
}

namespace {

inline std::uint64_t MixWord(std::uint64_t h, std::uint64_t v) {
  h = (h ^ v) * 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 32);
}

template <typename T> inline T LoadAt(const std::uint8_t *p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline std::uint64_t WordsValue(const tIPv6AddressWordStruct &W, std::size_t First) {
  return std::uint64_t{W[First]} << 48 | std::uint64_t{W[First + 1]} << 32 | std::uint64_t{W[First + 2]} << 16 |
         W[First + 3];
}

// The hash of a key, a function of its fields alone. Each field is read at the width it is
// written with: a key made a moment ago and read back in wider words would stall on every word
// that spans several of its stores.
std::uint32_t FieldHash(const tTCPBaseTupleKey &K) {
  std::uint64_t h = 0x243F6A8885A308D3ull;
  h = MixWord(h, std::uint64_t{static_cast<std::uint32_t>(K.Anchor.VLANId)} << 32 | K.Anchor.InterfaceID);
  for (const tMACBytes *mac : {&K.Anchor.Source, &K.Anchor.Destination})
    h = MixWord(h, std::uint64_t{LoadAt<std::uint32_t>(mac->data())} << 16 | LoadAt<std::uint16_t>(mac->data() + 4));
  for (const tIPSocketKey *socket : {&K.Tuple.Pair.Source, &K.Tuple.Pair.Destination}) {
    const tIPAddressKey &a = socket->Address;
    h = MixWord(h, WordsValue(a.Words, 0));
    h = MixWord(h, WordsValue(a.Words, 4));
    h = MixWord(h, std::uint64_t{a.IPVersion} << 24 | std::uint64_t{a.Reserved} << 16 | socket->Port);
  }
  h = MixWord(h, std::uint64_t{K.Tuple.IPVersion} << 32 | std::uint64_t{K.Tuple.Layer4Protocol} << 16 | K.Tuple.Reserved);
  return static_cast<std::uint32_t>(h ^ (h >> 29));
}

} // namespace

tTCPBaseTupleLookup tTCPBaseTupleLookup::Of(const tConversationAnchor &Anchor, const t5Tuple &Tuple) {
  // Written field by field into the zeroed key: the same key as {Anchor.BinaryKey(),
  // Tuple.BinaryKey()}, without copies out of temporaries (see WriteTupleKey).
  tTCPBaseTupleLookup l;
  Anchor.WriteBinaryKey(l.Key.Anchor);

  WriteTupleKey(l.Key.Tuple, Tuple);
  l.Hash = FieldHash(l.Key);
  return l;
}

std::uint32_t tTCPBaseTupleLookup::HashOf(const tTCPBaseTupleKey &Key) { return FieldHash(Key); }

// Version, then protocol, then the family pair; tuples of version 0 are equal in the ordering.
#define SEG_TUPLE_ORDERING(OP, STRICT, EQUAL_RESULT)                                                 \
  bool t5Tuple::operator OP(const t5Tuple &o) const {                                               \
    if (IPVersion != o.IPVersion) return IPVersion STRICT o.IPVersion;                              \
    if (Layer4Protocol != o.Layer4Protocol) return Layer4Protocol STRICT o.Layer4Protocol;          \
    if (IPVersion == 0) return EQUAL_RESULT;                                                        \
    return IPVersion == 4 ? IPv4SocketPair OP o.IPv4SocketPair : IPv6SocketPair OP o.IPv6SocketPair; \
  }

SEG_TUPLE_ORDERING(<, <, false)
SEG_TUPLE_ORDERING(<=, <, true)
SEG_TUPLE_ORDERING(>, >, false)
SEG_TUPLE_ORDERING(>=, >, true)
#undef SEG_TUPLE_ORDERING

void tTCPBaseTuple::initialize(const t5Tuple &Value) {
  Anchor.initialize();
  Tuple = Value;
}

void tTCPBaseTuple::initialize(const tConversationAnchor &ConAnchor, const t5Tuple &Value) {
  Anchor = ConAnchor;
  Tuple = Value;
}

std::string tTCPBaseTuple::DictionaryKey() const { return Anchor.DictionaryKey() + "-" + Tuple.DictionaryKey(); }
