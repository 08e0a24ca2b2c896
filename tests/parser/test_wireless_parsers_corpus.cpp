// 802.11 frames of the shared capture corpus: the radiotap capture decodes completely, with its
// check sequences found and correct, and the 802.11 frames carried in Aruba GRE and in CAPWAP
// (QoS data, swapped frame control) lead to TCP as often as tshark finds it. The tunnel headers
// themselves are stepped over here by their fixed layout, so the test does not depend on the
// tunnel parsers.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "base/base_exceptions.h"
#include "loader/tracefile_utils.h"
#include "parser/class_parsemaster.h"
#include "parser/class_parser_802dot11header.h"
#include "parser/class_parser_llc.h"

namespace {

// Calls Visit for every frame of a corpus file; false when the file is not in the corpus.
bool ForEachFrame(const std::string &Relative, const std::function<void(const tRawFrame &)> &Visit) {
  const std::filesystem::path path = std::filesystem::path(SEGSCOPE_CORPUS_DIR) / Relative;
  if (!std::filesystem::exists(path)) return false;
  auto loader = CreateLoaderForFile(path.string(), 1, cfUnknown);
  if (!loader || !loader->openFile()) return false;
  loader->readTraceFileheader();
  for (;;) {
    loader->readBatchFromDisk();
    const std::int64_t n = loader->FramesAvailable();
    if (n == 0) break;
    for (std::int64_t i = 1; i <= n; ++i) Visit(*loader->getRawFrame(i));
  }
  loader->closeFile();
  return true;
}

// Offset just past the first UDP header, or of the first GRE header, as the master found them.
std::int32_t AfterLayer(const tRawFrame &F, tParsedProtocols Protocol) {
  const tParseMaster m(F, ppmUpToLayer4);
  const tFrameParser *p = m.getParserByProtocol(Protocol, 1);
  return p ? p->NextAnchor().Offset : -1;
}

tParseFrameView View(const tRawFrame &F, std::int32_t Offset, std::uint32_t LinkType) {
  tParseFrameView v;
  v.Data = F.Data() + Offset;
  v.CaptureSize = static_cast<std::int32_t>(F.FrameSize()) - Offset;
  v.WireSize = static_cast<std::int32_t>(F.WireSize()) - Offset;
  v.LinkType = LinkType;
  v.FileFrameID = static_cast<std::uint64_t>(F.FileFrameID());
  return v;
}

} // namespace

TEST(WirelessCorpus, RadioTapCaptureDecodesCompletely) {
  std::int64_t frames = 0, dns = 0;
  const bool found = ForEachFrame("zeek/radiotap.pcap", [&](const tRawFrame &f) {
    ++frames;
    const tParseMaster m(f, ppmUpToLayer4);
    EXPECT_EQ(m.ParserErrorCount(), 0);
    ASSERT_GE(m.ParserCount(), 5);
    EXPECT_EQ(m.getParserTypeByIndex(1), ptRadioTap);
    EXPECT_EQ(m.getParserTypeByIndex(2), pt802dot11Header);
    EXPECT_EQ(m.getParserTypeByIndex(3), ptLLC);
    EXPECT_TRUE(m.ParsedProtocols().contains(ppUDP));
    EXPECT_TRUE(m.HasEthernetFCS());
    EXPECT_TRUE(m.EthernetFSCCorrect());
    const tParseMaster all(f, ppmParseAll);
    EXPECT_EQ(all.ParserErrorCount(), 0);
    if (all.ParsedProtocols().contains(ppDNS)) ++dns;
  });
  if (!found) GTEST_SKIP() << "corpus file missing";
  EXPECT_EQ(frames, 3);
  EXPECT_EQ(dns, 2); // tshark: two DNS frames and one mDNS frame
}

TEST(WirelessCorpus, ArubaGREFramesReachTCP) {
  // GRE with protocol 0x8200 and no optional fields: the 802.11 frame follows its 4 bytes.
  std::int64_t frames = 0, tcp = 0, qos = 0;
  const bool found = ForEachFrame("zeek/gre-aruba.pcap", [&](const tRawFrame &f) {
    ++frames;
    const std::int32_t gre = AfterLayer(f, ppIPv4);
    ASSERT_GT(gre, 0);
    ASSERT_EQ(f.Data()[gre], 0);
    ASSERT_EQ(f.Data()[gre + 2], 0x82);
    const tParseMaster m(View(f, gre + 4, 105), ppmUpToLayer4);
    EXPECT_EQ(m.ParserErrorCount(), 0);
    if (m.ParsedProtocols().contains(ppTCP)) ++tcp;
    const auto *h = static_cast<const t802dot11HeaderParser *>(m.getParserByIndex(1));
    if (h && h->FrameSubType() == dftQoSData) ++qos;
  });
  if (!found) GTEST_SKIP() << "corpus file missing";
  EXPECT_EQ(frames, 2407);
  EXPECT_EQ(qos, 2407);
  EXPECT_EQ(tcp, 2407); // tshark -Y tcp
}

TEST(WirelessCorpus, CAPWAPFramesWithSwappedFrameControl) {
  std::int64_t frames = 0, snapIPv4 = 0;
  const bool found = ForEachFrame("ndpi/capwap_data.pcapng", [&](const tRawFrame &f) {
    ++frames;
    const std::int32_t capwap = AfterLayer(f, ppUDP);
    ASSERT_GT(capwap, 0);
    const std::int32_t headerLength = (f.Data()[capwap + 1] >> 3) * 4;
    const std::int32_t at = capwap + headerLength;
    const std::int32_t cap = static_cast<std::int32_t>(f.FrameSize());
    t802dot11HeaderParser h(f.Data(), at, cap, cap, 1);
    h.setParentAnchor({ptCAPWAP, capwap});
    ASSERT_EQ(h.parse(), prSuccess);
    EXPECT_TRUE(h.isOverCAPWAP());
    EXPECT_EQ(h.FrameType(), ft802Data);
    ASSERT_EQ(h.NextAnchor().HeaderType, ptLLC);
    tLLCParser llc(f.Data(), h.NextAnchor().Offset, cap, cap, 1);
    ASSERT_EQ(llc.parse(), prSuccess);
    if (llc.ProtocolType() == 0x0800) ++snapIPv4;
  });
  if (!found) GTEST_SKIP() << "corpus file missing";
  EXPECT_EQ(frames, 14);
  EXPECT_EQ(snapIPv4, 14); // tshark: every frame is wlan:llc:ip:tcp
}
