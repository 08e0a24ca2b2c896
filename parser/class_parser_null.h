// BSD loopback header (link type 0, DLT_NULL, and link type 108, OpenBSD's DLT_LOOP): a 32-bit
// address family. Link type 0 stores it in the byte order of the capturing host, link type 108 in
// network byte order; both are read in either order (a value with bits above the lower 16 set is
// taken byte-swapped). AF_INET (2) carries IPv4; the three values BSDs use for AF_INET6 (24 on
// NetBSD and OpenBSD, 28 on FreeBSD and DragonFly, 30 on macOS) carry IPv6; any other family is
// not decoded.
#pragma once

#include <cstdint>

#include "parser/class_parser_baseclass.h"

class tNullLoopbackParser : public tFrameParser {
public:
  using tFrameParser::tFrameParser;

  bool checkIsPlausible() override { return true; }
  tParseResult parse() override;

  // The address family in host order, whichever byte order the frame stored it in.
  std::uint32_t AddressFamily() const { return priv_family; }

private:
  std::uint32_t priv_family = 0;
};
