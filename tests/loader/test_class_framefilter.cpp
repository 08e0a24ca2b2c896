/*
 * Tests tFrameFilter, which compiles a libpcap filter expression and matches tRawFrame objects by
 * their captured bytes and link type. FrameOf wraps builder-made packets with a link type and an
 * optional larger wire size, and Compiled compiles an expression or records libpcap's error. One
 * filter can be shared by threads and compiles a program per link type as frames of that type
 * arrive; RunFilter exposes the filter a tUse object sets for its lifetime.
 */
#include "loader/class_framefilter.h"

#include "app/capture_builder.h"
#include "base/class_rawframe.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

using namespace capture_builder;

namespace {

std::unique_ptr<tRawFrame> FrameOf(const std::vector<std::uint8_t> &Bytes, std::uint32_t LinkType = 1,
                                   std::uint32_t WireSize = 0) {
  tTimingDetails t;
  t.initialize();
  tWireDetails w;
  w.initialize();
  w.LinkType = LinkType;
  w.CaptureSize = static_cast<std::uint32_t>(Bytes.size());
  w.WireSize = WireSize != 0 ? WireSize : static_cast<std::uint32_t>(Bytes.size());
  tFileFrameLocation loc;
  loc.initialize();
  return std::make_unique<tRawFrame>(t, w, loc, Bytes.data());
}

const tEndpoint kClient{"10.1.2.3", 40000, 1};
const tEndpoint kWeb{"10.9.9.9", 80, 2};
const tEndpoint kTLS{"2001:db8::9", 443, 3};
const tEndpoint kClient6{"2001:db8::1", 40001, 4};

std::unique_ptr<tFrameFilter> Compiled(const std::string &Expression) {
  std::string error;
  std::unique_ptr<tFrameFilter> filter = tFrameFilter::Compile(Expression, error);
  EXPECT_NE(filter, nullptr) << error;
  return filter;
}

} // namespace

TEST(FrameFilter, AcceptsWhatTcpdumpWouldOnEthernetAndRawIP) {
  // An IPv4 SYN from kClient to port 80 and an IPv6 SYN-ACK to port 443, both behind an Ethernet
  // header.
  const std::vector<std::uint8_t> web = Frame({kClient, kWeb, 1, 0, SYN});
  const std::vector<std::uint8_t> tls = Frame({kClient6, kTLS, 1, 0, SYN | ACK});
  // The same IPv4 packet without its Ethernet header, as LINKTYPE_RAW (101, DLT_RAW 12) carries it.
  const std::vector<std::uint8_t> rawWeb(web.begin() + 14, web.end());
  struct tCase {
    const char *Expression;
    bool Web, TLS, RawWeb;
  };
  // The columns give the expected answer for the Ethernet IPv4 frame, the Ethernet IPv6 frame and
  // the raw IPv4 copy; Expression() must return the text as given.
  for (const tCase c : {tCase{"port 80", true, false, true}, {"host 10.1.2.3 and port 80", true, false, true},
                        {"ip6 and port 443", false, true, false}, {"tcp[tcpflags] & tcp-syn != 0", true, false, true},
                        {"not port 80", false, true, false}, {"tcp", true, true, true}}) {
    SCOPED_TRACE(c.Expression);
    const std::unique_ptr<tFrameFilter> filter = Compiled(c.Expression);
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(filter->Expression(), c.Expression);
    EXPECT_EQ(filter->Matches(*FrameOf(web)), c.Web);
    EXPECT_EQ(filter->Matches(*FrameOf(tls)), c.TLS);
    EXPECT_EQ(filter->Matches(*FrameOf(rawWeb, 101)), c.RawWeb);
  }
}

TEST(FrameFilter, ExpressionsThatDoNotCompileGiveLibpcapsMessage) {
  for (const char *bad : {"port 8a0", "host and", "tcp[", "portrange 9-"}) {
    SCOPED_TRACE(bad);
    std::string error;
    EXPECT_EQ(tFrameFilter::Compile(bad, error), nullptr);
    EXPECT_FALSE(error.empty());
  }
  std::string error;
  // The message names the token that failed, here 8a0.
  EXPECT_EQ(tFrameFilter::Compile("port 8a0", error), nullptr);
  EXPECT_NE(error.find("8a0"), std::string::npos) << error;
}

// A frame cut short by the snap length is matched on the bytes captured, as libpcap matches it:
// what lies beyond them fails the test. A link type the expression does not apply to takes no frame.
TEST(FrameFilter, CutFramesAndLinkTypesTheExpressionDoesNotFit) {
  const std::vector<std::uint8_t> web = Frame({kClient, kWeb, 1, 0, SYN});
  // Fourteen Ethernet bytes plus a 20-byte IPv4 header: the host test reads only those, while the
  // port test needs the TCP header beyond them and fails although the wire size is that of the
  // full frame.
  const std::vector<std::uint8_t> cut(web.begin(), web.begin() + 34); // Ethernet and IPv4 only
  const std::unique_ptr<tFrameFilter> host = Compiled("host 10.9.9.9");
  const std::unique_ptr<tFrameFilter> port = Compiled("port 80");
  EXPECT_TRUE(host->Matches(*FrameOf(cut, 1, static_cast<std::uint32_t>(web.size()))));
  EXPECT_FALSE(port->Matches(*FrameOf(cut, 1, static_cast<std::uint32_t>(web.size()))));

  const std::unique_ptr<tFrameFilter> ether = Compiled("ether host 02:00:00:00:00:02");
  EXPECT_TRUE(ether->Matches(*FrameOf(web)));
  const std::vector<std::uint8_t> rawWeb(web.begin() + 14, web.end());
  std::string error;
  // A raw IP link type has no Ethernet header, so the expression does not compile for it, and
  // Matches answers false instead of failing.
  EXPECT_FALSE(ether->CompilesFor(101, error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(ether->Matches(*FrameOf(rawWeb, 101)));
  EXPECT_TRUE(port->CompilesFor(101, error));
}

// Threads of a run share one filter and compile the programs of new link types as they meet them.
TEST(FrameFilter, SharedByThreadsThatMeetNewLinkTypes) {
  const std::unique_ptr<tFrameFilter> filter = Compiled("port 80");
  const std::vector<std::uint8_t> web = Frame({kClient, kWeb, 1, 0, SYN});
  const std::vector<std::uint8_t> rawWeb(web.begin() + 14, web.end());
  // Link types 1 (Ethernet), 101 (raw) and 228 (IPv4) each need their own program, which the
  // threads meet at the same time.
  const std::unique_ptr<tRawFrame> ethernet = FrameOf(web), raw = FrameOf(rawWeb, 101), ipv4 = FrameOf(rawWeb, 228);
  std::vector<std::thread> threads;
  std::vector<int> matched(4, 0);
  for (int k = 0; k < 4; ++k)
    threads.emplace_back([&, k] {
      for (int i = 0; i < 500; ++i)
        matched[static_cast<std::size_t>(k)] += filter->Matches(*ethernet) + filter->Matches(*raw) + filter->Matches(*ipv4);
    });
  for (std::thread &t : threads) t.join();
  // Each thread writes only its own counter; 500 rounds of three matches give 1500, so every frame
  // matched in every thread.
  for (int m : matched) EXPECT_EQ(m, 1500);
}

TEST(FrameFilter, TheRunFilterIsSetForAScope) {
  EXPECT_EQ(tFrameFilter::RunFilter(), nullptr);
  const std::unique_ptr<tFrameFilter> filter = Compiled("tcp");
  {
    const tFrameFilter::tUse use(filter.get());
    EXPECT_EQ(tFrameFilter::RunFilter(), filter.get());
  }
  // Leaving the scope of tUse restores the empty run filter.
  EXPECT_EQ(tFrameFilter::RunFilter(), nullptr);
}
