#include "base/base_5tuple.h"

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

// The key of an IPv4 pair, as tIPv4SocketPair::BinaryKey gives it. When both sockets have the
// same VLAN and mask, which is every pair a decoder makes, the normalising order is that of
// address and port taken as one number.
tIPSocketPairKey IPv4PairKey(const tIPv4SocketPair &Pair) {
  const tIPv4Socket &s = Pair.Source, &d = Pair.Destination;
  if (s.VLANID != d.VLANID || s.IPAddress.MaskBitCount != d.IPAddress.MaskBitCount) return Pair.BinaryKey();
  const std::uint64_t source = std::uint64_t{s.IPAddress.ValueAsLong} << 16 | s.Port;
  const std::uint64_t destination = std::uint64_t{d.IPAddress.ValueAsLong} << 16 | d.Port;
  const bool swap = destination < source;
  return {(swap ? d : s).BinaryKey(), (swap ? s : d).BinaryKey()};
}

} // namespace

t5TupleKey t5Tuple::BinaryKey() const {
  t5TupleKey k;
  if (IPVersion == 0) return k;
  k.Pair = IPVersion == 4 ? IPv4PairKey(IPv4SocketPair) : IPv6SocketPair.BinaryKey();
  // Every value outside the enumeration prints as "unknown", as l4unknown does.
  k.Layer4Protocol = Layer4Protocol <= l4TCPUDP ? Layer4Protocol : l4unknown;
  k.IPVersion = IPVersion == 4 ? 4 : 6;
  return k;
}

tTCPBaseTupleLookup tTCPBaseTupleLookup::Of(const tConversationAnchor &Anchor, const t5Tuple &Tuple) {
  tTCPBaseTupleLookup l;
  l.Key = {Anchor.BinaryKey(), Tuple.BinaryKey()};
  l.Hash = KeyHash32(&l.Key, sizeof l.Key);
  return l;
}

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
