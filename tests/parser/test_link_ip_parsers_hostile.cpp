// Every link-layer and IP parser over arbitrary bytes: no read outside the captured bytes (the
// sanitizers watch), and a decoded layer always names a next layer after its own start, so the
// parse master's chain cannot stand still.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "parser/class_parser_802dot1q.h"
#include "parser/class_parser_arp.h"
#include "parser/class_parser_ethernet.h"
#include "parser/class_parser_fabricpath.h"
#include "parser/class_parser_ipv4.h"
#include "parser/class_parser_ipv6.h"
#include "parser/class_parser_ipv6_fragmentationheader.h"
#include "parser/class_parser_juniper.h"
#include "parser/class_parser_linux_sll.h"
#include "parser/class_parser_llc.h"
#include "parser/class_parser_mpls.h"

namespace {
using Factory = std::function<std::unique_ptr<tFrameParser>(const std::uint8_t *, std::int32_t, std::int32_t)>;

template <typename T> Factory Make() {
  return [](const std::uint8_t *d, std::int32_t off, std::int32_t len) {
    return std::make_unique<T>(d, off, len, len + 10, 1);
  };
}

struct Named {
  const char *name;
  Factory make;
  std::uint8_t lead[4]; // bytes put at the layer start on some rounds so the parser goes deep
  std::size_t leadLen;
};
} // namespace

TEST(LinkAndIPParsers, ArbitraryBytesNeverReadOutsideAndAlwaysAdvance) {
  const Named parsers[] = {
      {"Ethernet", Make<tEthernetParser>(), {}, 0},
      {"LLC", Make<tLLCParser>(), {0xAA}, 1},
      {"802.1Q", Make<t802dot1qParser>(), {}, 0},
      {"MPLS", Make<tMPLSParser>(), {0, 0, 1}, 3},
      {"ARP", Make<tARPParser>(), {}, 0},
      {"Linux SLL", Make<tLinuxSLLParser>(), {}, 0},
      {"Juniper", Make<tJuniperParser>(), {'M', 'G', 'C', 0x80}, 4},
      {"FabricPath", Make<tFabricPathParser>(), {}, 0},
      {"IPv4",
       [](const std::uint8_t *d, std::int32_t off, std::int32_t len) {
         return std::make_unique<tIPv4Parser>(d, off, len, len, false, 1);
       },
       {0x4F},
       1},
      {"IPv4 quote",
       [](const std::uint8_t *d, std::int32_t off, std::int32_t len) {
         return std::make_unique<tIPv4Parser>(d, off, len, len, true, 1);
       },
       {0x46},
       1},
      {"IPv6", Make<tIPv6Parser>(), {}, 0},
      {"IPv6 fragment", Make<tIPv6FragmentationParser>(), {}, 0},
  };
  std::mt19937 rng(4711);
  for (const auto &np : parsers) {
    SCOPED_TRACE(np.name);
    for (int round = 0; round < 300; ++round) {
      const std::int32_t len = static_cast<std::int32_t>(rng() % 90);
      // Exactly len bytes on the heap, so that any read past them is caught.
      std::vector<std::uint8_t> buf(static_cast<std::size_t>(len));
      for (auto &b : buf) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() % 3 : rng());
      const std::int32_t off = len ? static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(len + 3)) - 1 : 0;
      if (round % 2 && off >= 0)
        for (std::size_t i = 0; i < np.leadLen && off + static_cast<std::int32_t>(i) < len; ++i)
          buf[static_cast<std::size_t>(off) + i] = np.lead[i];
      // Juniper: sometimes a small extension length so the walk runs inside the bytes.
      if (round % 4 == 1 && off >= 0 && off + 6 <= len && np.leadLen == 4 && np.lead[0] == 'M') {
        buf[static_cast<std::size_t>(off) + 4] = 0;
        buf[static_cast<std::size_t>(off) + 5] = static_cast<std::uint8_t>(rng() % 40);
      }
      auto p = np.make(len ? buf.data() : nullptr, off, len);
      const bool plausible = p->checkIsPlausible();
      const tParseResult r = p->parse();
      if (r == prSuccess) {
        EXPECT_GT(p->NextAnchor().Offset, off) << "round " << round << " plausible " << plausible;
        EXPECT_GE(p->LayerSize(), 0);
      }
    }
  }
}
