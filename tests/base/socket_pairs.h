// Socket pairs from their texts ("10.0.0.1:80", "[2001:db8::1]:443"), for tests.
#pragma once

#include "base/definition_ip_addresses.h"

// Each socket text is parsed into its own endpoint by initialize, and the pair keeps the order
// given, source first.
inline tIPv4SocketPair V4Pair(const char *Source, const char *Destination) {
  tIPv4SocketPair p;
  p.Source.initialize(Source);
  p.Destination.initialize(Destination);
  return p;
}

// The same for IPv6, whose texts bracket the address, as in "[::1]:5".
inline tIPv6SocketPair V6Pair(const char *Source, const char *Destination) {
  tIPv6SocketPair p;
  p.Source.initialize(Source);
  p.Destination.initialize(Destination);
  return p;
}
