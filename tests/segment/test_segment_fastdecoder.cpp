// The common-frame decoding path against the parse master: for every frame it accepts, it must
// give exactly the segments the master's results give. Checked on synthesized frames (which
// frames it takes and which it leaves to the master) and on every frame of every capture of the
// corpus and the samples.
#include "segment/segment_fastdecoder.h"

#include "base/base_exceptions.h"
#include "base/class_rawframe.h"
#include "loader/class_traceloader.h"
#include "loader/tracefile_utils.h"
#include "parser/class_parsemaster.h"
#include "segment/segment_decoding.h"
#include "tests/parser/frame_stack_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace fb;

// Lists the indices of the set's members, each followed by a comma, so a set holding members 1 and
// 4 gives "1,4," and an empty set gives "". Comparing two such strings compares the sets, and a
// failed comparison shows which members differ.
template <typename E, std::size_t N> std::string Members(const tEnumSet<E, N> &Set) {
  std::string out;
  for (std::size_t i = 0; i < N; ++i)
    if (Set.contains(static_cast<E>(i))) out += std::to_string(i) + ',';
  return out;
}

// Every field of a segment, as text: a difference shows which field differs.
std::string Describe(const tTCPSegment &S) {
  // Every field goes into one string, so two segments compare equal only when all printed fields
  // match. A failed EXPECT_EQ on the strings then prints the line where they part.
  std::ostringstream o;
  const auto &m = S.Anchor.MACPairN;
  o << "anchor if=" << S.Anchor.InterfaceID << " vlan=" << S.Anchor.VLANId << " mac=";
  // Each byte is cast to int so it prints as a number rather than as a character.
  for (auto b : m.Source.RangeBytes) o << int(b) << '.';
  o << '/';
  for (auto b : m.Destination.RangeBytes) o << int(b) << '.';
  o << " macvlan=" << m.VLANID;
  const auto &t = S.Tuple;
  // Both the IPv4 and the IPv6 socket pair are printed whatever the IP version, so the fields of
  // the unused family must agree as well.
  o << "\ntuple v" << int(t.IPVersion) << " l4=" << int(t.Layer4Protocol) << " v4=" << t.IPv4SocketPair.Source.IPAddress.ValueAsLong
    << '/' << int(t.IPv4SocketPair.Source.IPAddress.MaskBitCount) << ':' << t.IPv4SocketPair.Source.Port << '>'
    << t.IPv4SocketPair.Destination.IPAddress.ValueAsLong << '/' << int(t.IPv4SocketPair.Destination.IPAddress.MaskBitCount)
    << ':' << t.IPv4SocketPair.Destination.Port << " v6=";
  for (auto w : t.IPv6SocketPair.Source.IPAddress.ValueAsWordStruct) o << w << '.';
  o << '/' << int(t.IPv6SocketPair.Source.IPAddress.MaskBitCount) << ':' << t.IPv6SocketPair.Source.Port << '>';
  for (auto w : t.IPv6SocketPair.Destination.IPAddress.ValueAsWordStruct) o << w << '.';
  o << '/' << int(t.IPv6SocketPair.Destination.IPAddress.MaskBitCount) << ':' << t.IPv6SocketPair.Destination.Port
    << " vlanids=" << t.IPv4SocketPair.Source.VLANID << ',' << t.IPv6SocketPair.Source.VLANID;
  const auto &v = S.TCP;
  o << "\ntcp seq=" << v.SequenceNumber.Value << " ack=" << v.AcknowledgeNumber.Value
    << " next=" << v.NextExpectedSequenceNumber.Value << " flags=" << Members(v.Flags)
    << " opts=" << Members(v.TCPOptionsSet) << " scale=" << int(v.Scalefactor.ShiftCount) << ','
    << v.Scalefactor.Multiplier << " ts=" << v.Timestamp.tsval << ',' << v.Timestamp.tsecho
    << " len=" << v.PayloadLength << " ports=" << v.SourcePort << '>' << v.DestinationPort
    << " win=" << v.WindowSize << " urg=" << v.UrgentPointer << " mss=" << v.MSS << " syn=" << v.isSYNPacket
    << " dsack=" << v.HasDSACK << ',' << v.DSACKLeft << ',' << v.DSACKRight << " sack=" << int(v.SACKBlocks) << ','
    << v.SACKLeft << ',' << v.SACKRight;
  const auto &ip = S.IPDetails;
  o << "\nip id=" << ip.Identification << " ttl=" << int(ip.TTL) << " sum=" << ip.Checksum
    << " flags=" << Members(ip.Flags) << " frag=" << ip.FragmentOffset << " icmp=" << ip.HasICMP << ','
    << int(ip.ICMPType) << ',' << int(ip.ICMPCode);
  // The time and file location come from the raw frame. FrameOf fixes them to known values, so
  // both paths must carry them through unchanged.
  o << "\ntime=" << S.FrameTimestamp.datetime << ',' << S.FrameTimestamp.nanoseconds
    << " at=" << S.FrameLocation.FileIndex << ',' << S.FrameLocation.FileFrameIndex << ','
    << S.FrameLocation.FileOffset << " crc=" << int(S.CRCState);
  return o.str();
}

// Segments are joined with "\n--\n", and an empty vector gives "". This is why a refused frame's
// strings stay empty in Check.
std::string Describe(const std::vector<tTCPSegment> &Segments) {
  std::string all;
  for (const auto &s : Segments) all += Describe(s) + "\n--\n";
  return all;
}

// The segments the parse master's results give for the frame.
std::vector<tTCPSegment> MasterSegments(const tRawFrame &Frame) {
  std::vector<tTCPSegment> out;
  const tParseMaster Master(Frame, ppmUpToLayer4);
  // DecodeSegments runs only when the master found TCP. A frame without TCP therefore yields no
  // segments and describes as "".
  if (Master.ParsedProtocols().contains(ppTCP))
    DecodeSegments(Master, Frame.FilePosition(), out);
  return out;
}

// The tests expect Stages to be "", Fast to equal Master, and Deferred to equal Fast when the
// frame was accepted and "" when it was refused. Any disagreement Check finds is written into one
// of these strings as a message, so it breaks one of those equalities.
struct tFrameCheck {
  bool Accepted = false;
  bool Straight = false; // taken by the straight-line decoder
  // Whatever the straight-line decoder takes, the layer parsers take with the same segment, and
  // the two stages together take what the layer parsers take: "" when that holds.
  std::string Stages;
  std::string Fast, Master;
  // The segments decoded with the checksum left pending, once it was resolved: they must be the
  // same, and only a complete frame may leave its checksum pending.
  std::string Deferred;
};

// Decodes the frame four ways: the common-frame path, the same path with the checksum left
// pending, the straight-line decoder and the layer parsers. The master is consulted only when the
// common-frame path accepts.
tFrameCheck Check(const tRawFrame &Frame) {
  tFrameCheck c;
  std::vector<tTCPSegment> fast;
  c.Accepted = DecodeCommonFrame(Frame, fast);
  // A refused frame never gets a Master string. A message here therefore makes Fast differ from
  // Master, which stays "".
  if (!c.Accepted && !fast.empty()) c.Fast = "segments appended although the frame was refused";
  std::vector<tTCPSegment> deferred;
  // A different decision makes Deferred non-empty. For a refused frame it is then not "". For an
  // accepted frame the check at the end keeps the message instead of the described segments.
  if (DecodeCommonFrame(Frame, deferred, true) != c.Accepted) c.Deferred = "accepted differently";
  std::vector<tTCPSegment> straight, layers;
  c.Straight = DecodeStraightLine(Frame, straight);
  const bool layered = DecodeWithLayerParsers(Frame, layers);
  // The layer parsers must decide exactly as the common-frame path does, since that path is made
  // of the two stages.
  if (layered != c.Accepted) c.Stages = "the layer parsers decide differently; ";
  // The straight-line result is compared only when it takes the frame. When it refuses, the layer
  // parsers are free to take the frame on their own.
  if (c.Straight && (!layered || Describe(straight) != Describe(layers)))
    c.Stages += "straight line:\n" + Describe(straight) + "layer parsers:\n" + Describe(layers);
  if (!c.Straight && !straight.empty()) c.Stages += "segments appended although the straight line refused";
  if (c.Accepted) {
    c.Fast = Describe(fast);
    c.Master = Describe(MasterSegments(Frame));
    for (tTCPSegment &Seg : deferred) {
      // A pending checksum is compared with the verdict of the first segment decoded normally. A
      // checksum must be pending exactly when that verdict is not crcUnverified, so a first
      // fragment, whose checksum cannot be checked, is never left pending.
      if (Seg.ChecksumPending != (fast[0].CRCState != crcUnverified)) c.Deferred += "pending when it should not be; ";
      // Once resolved, no segment may stay pending. After that its verdict must equal the one
      // decoded directly.
      ResolveSegmentChecksum(Seg);
      if (Seg.ChecksumPending) c.Deferred += "still pending; ";
    }
    // The segments are described only when no message was recorded, so a problem is never covered
    // over by equal text.
    if (c.Deferred.empty()) c.Deferred = Describe(deferred);
  }
  return c;
}

// Builds a raw frame with fixed timing, interface 3 and file location 2/7/4096, so Describe checks
// that these values pass through. A CaptureSize of 0 captures the whole wire size, while a smaller
// value cuts the capture short. LinkType 1 is Ethernet in the pcap link-type numbering.
std::unique_ptr<tRawFrame> FrameOf(const tBytes &Bytes, std::uint32_t CaptureSize = 0,
                                   std::uint16_t LinkType = 1) {
  tTimingDetails T;
  T.AbsoluteTime = EncodeDateTime(2024, 3, 1);
  T.TraceTicks = 1234567;
  T.NanoTicks = 89;
  tWireDetails W;
  W.LinkType = LinkType;
  W.WireSize = static_cast<std::uint32_t>(Bytes.size());
  W.CaptureSize = CaptureSize ? CaptureSize : W.WireSize;
  W.InterfaceID = 3;
  tFileFrameLocation L;
  L.FileIndex = 2;
  L.FileFrameIndex = 7;
  L.FileOffset = 4096;
  return std::make_unique<tRawFrame>(T, W, L, Bytes.data());
}

const tBytes kOptions = {2, 4, 0x05, 0xB4, 1, 3, 3, 7, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2, 1, 1};

} // namespace

// Each case states whether the common-frame path accepts the frame and whether the straight-line
// decoder alone takes it. Every case must also satisfy the agreement checks in Check.
TEST(FastSegmentDecoder, TakesPlainFramesAndLeavesTheRestToTheMaster) {
  struct tCase {
    const char *Name;
    tBytes Bytes;
    bool Accepted;
    bool Straight; // taken without the layer parsers
    // The case "capture cut short in the payload" sets this to 80, so only the first 80 bytes of
    // the frame are captured.
    std::uint32_t CaptureSize = 0; // 0: the whole frame
    std::uint16_t LinkType = 1;
  };
  const std::vector<tCase> Cases = {
      {"IPv4 TCP with options and payload",
       tFrameBuilder().Ethernet().IPv4().TCP(40000, 80, 1000, 77, SYN | ACK, tBytes(10, 'a'), kOptions).Build(), true, true},
      {"IPv4 TCP padded to the Ethernet minimum with an FCS",
       tFrameBuilder().Ethernet().IPv4().TCP(40000, 80, 1000, 77, ACK).Build(60, true), true, true},
      {"IPv6 TCP", tFrameBuilder().Ethernet().IPv6().TCP(40000, 443, 5, 6, ACK, tBytes(3, 'b')).Build(), true, true},
      {"one VLAN tag", tFrameBuilder().Ethernet().VLAN(42).IPv4().TCP(1, 2, 3, 4, PSH | ACK, tBytes(5, 'c')).Build(), true, true},
      {"two tags (802.1ad outside)",
       tFrameBuilder().Ethernet().VLAN(7, 0x88A8).VLAN(42).IPv6().TCP(1, 2, 3, 4, FIN | ACK).Build(), true, true},
      {"bad TCP checksum", tFrameBuilder().Ethernet().IPv4().TCP(40000, 80).BadChecksum().Build(), true, true},
      {"bad IPv4 header checksum", tFrameBuilder().Ethernet().IPv4().BadChecksum().TCP(40000, 80).Build(), true, true},
      {"capture cut short in the payload",
       tFrameBuilder().Ethernet().IPv4().TCP(40000, 80, 1, 1, ACK, tBytes(100, 'd')).Build(), true, true, 80},
      {"IPv4 options", tFrameBuilder().Ethernet().IPv4().IPv4Options({7, 7, 4, 0, 0, 0, 0, 1}).TCP(1, 2).Build(), true, false},
      {"first fragment", tFrameBuilder().Ethernet().IPv4(kIPA, kIPB, 9, 0x2000).TCP(1, 2, 3, 4, ACK, tBytes(8, 'e')).Build(), true, true},
      {"three VLAN tags", tFrameBuilder().Ethernet().VLAN(1).VLAN(2).VLAN(3).IPv4().TCP(1, 2).Build(), false, false},
      {"later fragment", tFrameBuilder().Ethernet().IPv4(kIPA, kIPB, 9, 0x0010).Raw(tBytes(20, 0)).Build(), false, false},
      {"IPv4 total length 0", tFrameBuilder().Ethernet().IPv4().ZeroTotalLength().TCP(1, 2).Build(), false, false},
      {"UDP", tFrameBuilder().Ethernet().IPv4().UDP(53, 53, tBytes(12, 0)).Build(), false, false},
      {"IPv6 fragment header", tFrameBuilder().Ethernet().IPv6().IPv6Fragment(0x0001).TCP(1, 2).Build(), false, false},
      {"ICMP quoting TCP",
       tFrameBuilder().Ethernet().IPv4().ICMPv4(3, 3, 0).IPv4(kIPB, kIPA).TCP(80, 40000).Build(), false, false},
      {"MPLS", tFrameBuilder().Ethernet().MPLS(16).IPv4().TCP(1, 2).Build(), false, false},
      {"GTP port (a tunnel may follow)", tFrameBuilder().Ethernet().IPv4().TCP(2152, 80, 1, 1, ACK, tBytes(8, 0)).Build(), false, false},
      {"AYIYA port", tFrameBuilder().Ethernet().IPv4().TCP(80, 5072, 1, 1, ACK, tBytes(8, 0)).Build(), false, false},
      {"TCP options with a remark (two MSS options)",
       tFrameBuilder().Ethernet().IPv4().TCP(1, 2, 3, 0, SYN, {}, {2, 4, 5, 0xB4, 2, 4, 5, 0xB4}).Build(), false, false},
      {"Ethernet header cut short", tBytes(10, 0xFF), false, false},
      {"Linux cooked link", tFrameBuilder().LinuxSLL(0).IPv4().TCP(1, 2).Build(), false, false, 0, 113},
      {"raw IPv4 link", tFrameBuilder().IPv4().TCP(1, 2).Build(), false, false, 0, 101},
  };
  // SCOPED_TRACE attaches the case name to any failure inside this iteration.
  for (const tCase &c : Cases) {
    SCOPED_TRACE(c.Name);
    const auto frame = FrameOf(c.Bytes, c.CaptureSize, c.LinkType);
    const tFrameCheck r = Check(*frame);
    EXPECT_EQ(r.Accepted, c.Accepted);
    EXPECT_EQ(r.Straight, c.Straight);
    EXPECT_EQ(r.Stages, "");
    // For refused frames both strings stay "", so this line checks agreement only on accepted
    // frames, plus the refusal message.
    EXPECT_EQ(r.Fast, r.Master);
    EXPECT_EQ(r.Deferred, r.Accepted ? r.Fast : "");
  }
}

TEST(FastSegmentDecoder, AgreesWithTheMasterOnEveryCorpusFrame) {
  std::vector<std::filesystem::path> files;
  // Either directory may be missing; a missing one is skipped.
  for (const char *dir : {SEGSCOPE_SAMPLES_DIR, SEGSCOPE_CORPUS_DIR}) {
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir))
      if (e.is_regular_file()) files.push_back(e.path());
  }
  // Sorting gives a fixed file order, so the first failing frame is the same on every run.
  std::sort(files.begin(), files.end());
  // The test is skipped when the corpus is missing, even if samples were found.
  if (!std::filesystem::is_directory(SEGSCOPE_CORPUS_DIR))
    GTEST_SKIP() << "no capture corpus at " << SEGSCOPE_CORPUS_DIR;

  std::int64_t frames = 0, accepted = 0, straight = 0;
  for (const auto &path : files) {
    const tCaptureFileType type = DetectCaptureFileType(path.string());
    // Files of unknown type, and files the loader cannot open, are passed over.
    if (type == cfUnknown) continue;
    auto loader = CreateLoaderForFile(path.string(), 1, type);
    if (!loader || !loader->openFile()) continue;
    try {
      loader->readTraceFileheader();
      // The batch count is capped so that a loader which never runs dry cannot loop forever. An
      // empty batch ends the file.
      for (int batch = 0; batch < 1'000'000; ++batch) {
        loader->readBatchFromDisk();
        const std::int64_t n = loader->FramesAvailable();
        if (n == 0) break;
        // Frames of a batch are numbered from 1 to n inclusive.
        for (std::int64_t i = 1; i <= n; ++i) {
          const auto frame = loader->getRawFrame(i);
          if (!frame) continue;
          ++frames;
          const tFrameCheck r = Check(*frame);
          // ASSERT stops the test at the first disagreement and names the file and the frame.
          ASSERT_EQ(r.Deferred, r.Accepted ? r.Fast : "") << path << " frame " << frame->FileFrameID();
          ASSERT_EQ(r.Stages, "") << path << " frame " << frame->FileFrameID();
          // Straight-line takes are counted over all frames, while accepted counts only frames the
          // common-frame path took.
          straight += r.Straight;
          if (!r.Accepted) continue;
          ++accepted;
          ASSERT_EQ(r.Fast, r.Master) << path << " frame " << frame->FileFrameID();
        }
      }
    } catch (const Exception &) {
      // A damaged file ends here; the frames before were checked.
    }
    loader->closeFile();
  }
  // Most corpus frames are plain Ethernet TCP: the path must actually be taken.
  EXPECT_GT(accepted, frames / 4) << accepted << " of " << frames << " frames";
  EXPECT_GT(straight, accepted * 3 / 4) << straight << " of " << accepted << " frames";
}

// Option areas of every kind, proper and damaged, each in a frame captured in full and cut short
// at every byte: the straight-line decoder takes the plain ones and leaves the rest to the layer
// parsers, which decide as they would alone.
TEST(FastSegmentDecoder, StraightLineOptionWalk) {
  struct tCase {
    const char *Name;
    tBytes Options;
    bool Straight; // taken by the straight-line decoder when captured in full
    std::uint8_t Flags = SYN;
  };
  const std::vector<tCase> Cases = {
      {"none", {}, true},
      {"SYN options", {2, 4, 0x05, 0xB4, 1, 3, 3, 7, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2, 1, 1, 1, 1}, true},
      {"NOP, NOP, time stamps", {1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 8}, true, ACK},
      {"time stamps, EOL, zero padding", {8, 10, 0, 0, 0, 9, 0, 0, 0, 8, 0, 0}, true, ACK},
      {"SACK, one block", {1, 1, 5, 10, 0, 0, 0, 9, 0, 0, 0, 20}, true, ACK},
      {"SACK, two blocks", {1, 1, 5, 18, 0, 0, 0, 9, 0, 0, 0, 20, 0, 0, 0, 30, 0, 0, 0, 40}, true, ACK},
      {"SACK, four blocks",
       {1, 1, 5, 34, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 7, 0, 0, 0, 8},
       true, ACK},
      {"EOL first, all zero", {0, 0, 0, 0}, true},
      {"data after EOL", {0, 0, 7, 0}, false},
      {"MSS of length 3", {2, 3, 5, 1}, false},
      {"window scale of length 4", {3, 4, 7, 0}, false},
      {"SACK permitted of length 3", {4, 3, 0, 1}, false},
      {"time stamps of length 8", {8, 8, 0, 0, 0, 1, 0, 0}, false},
      {"SACK without a block", {1, 1, 5, 2}, false, ACK},
      {"SACK of an odd length", {5, 7, 0, 0, 0, 1, 0, 0}, false, ACK},
      {"option length 0", {1, 1, 8, 0}, false},
      {"option length 1", {8, 1, 1, 1}, false},
      {"option past the header", {1, 1, 8, 10, 0, 0, 0, 1}, false},
      {"length byte past the header", {1, 1, 1, 2}, false},
      {"two MSS options", {2, 4, 5, 0xB4, 2, 4, 5, 0xB4}, false},
      {"two SACK options", {5, 10, 0, 0, 0, 1, 0, 0, 0, 2, 5, 10, 0, 0, 0, 3, 0, 0, 0, 4, 1, 1, 1, 1}, false, ACK},
      {"multipath", {30, 4, 0x10, 0x01}, false},
      {"fast open cookie", {34, 6, 1, 2, 3, 4, 1, 1}, false},
      {"unknown kind", {254, 4, 0, 0}, false},
      {"window scale above 14", {3, 3, 40, 1}, true},
  };
  for (const tCase &c : Cases) {
    SCOPED_TRACE(c.Name);
    // TCP header length is counted in 4-byte words, so each option area must fill whole words.
    ASSERT_EQ(c.Options.size() % 4, 0u);
    const tBytes bytes =
        tFrameBuilder().Ethernet().IPv4().TCP(40000, 80, 1000, 5000, c.Flags, tBytes(6, 'p'), c.Options).Build();
    // Each cut from the full size down to 14 bytes, an Ethernet header alone, is decoded. A cut in
    // the options must be refused or decoded the same way by every path.
    for (std::size_t cut = bytes.size(); cut >= 14; --cut) {
      SCOPED_TRACE("captured " + std::to_string(cut) + " of " + std::to_string(bytes.size()));
      const auto frame = FrameOf(bytes, static_cast<std::uint32_t>(cut));
      const tFrameCheck r = Check(*frame);
      // The straight-line expectation holds only for the full capture. Shorter cuts need only
      // agree with the layer parsers and the master.
      if (cut == bytes.size()) {
        EXPECT_EQ(r.Straight, c.Straight);
      }
      EXPECT_EQ(r.Stages, "");
      EXPECT_EQ(r.Fast, r.Master);
    }
  }
}

// A first SACK block reports data received twice (D-SACK) when it lies below the acknowledgement
// number or inside the second block, in serial number arithmetic.
TEST(FastSegmentDecoder, DuplicateSACKBlocks) {
  // Encodes a value in network byte order, most significant byte first.
  const auto be32 = [](std::uint32_t v) {
    return tBytes{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                  static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  };
  const auto sack = [&](std::vector<std::pair<std::uint32_t, std::uint32_t>> Blocks) {
    // Two NOPs, then kind 5, with a length of 2 plus 8 bytes per block. Two blocks give 18, and
    // the option area is 4 + 16 = 20 bytes.
    tBytes o = {1, 1, 5, static_cast<std::uint8_t>(2 + 8 * Blocks.size())};
    for (const auto &[l, r] : Blocks) {
      const tBytes a = be32(l), b = be32(r);
      o.insert(o.end(), a.begin(), a.end());
      o.insert(o.end(), b.begin(), b.end());
    }
    return o;
  };
  struct tCase {
    const char *Name;
    std::uint32_t Ack;
    std::uint8_t Flags;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> Blocks;
    bool DSACK;
  };
  // In the wrap case, 0x10 minus 0xFFFFFF80 is 0x90 modulo 2^32. That is a positive distance, so
  // the block lies below the acknowledgement number. A block ending exactly at the acknowledgement
  // counts as a D-SACK, while an empty block does not.
  const std::vector<tCase> Cases = {
      {"below the acknowledgement", 5000, ACK, {{4000, 4100}}, true},
      {"ending at the acknowledgement", 5000, ACK, {{4900, 5000}}, true},
      {"above the acknowledgement", 5000, ACK, {{6000, 6100}}, false},
      {"inside the second block", 5000, ACK, {{6010, 6020}, {6000, 6100}}, true},
      {"beside the second block", 5000, ACK, {{6000, 6100}, {7000, 7100}}, false},
      {"without the ACK flag", 5000, PSH, {{4000, 4100}}, false},
      {"below the acknowledgement across the wrap", 0x10, ACK, {{0xFFFFFF00u, 0xFFFFFF80u}}, true},
      {"an empty block", 5000, ACK, {{4000, 4000}}, false},
  };
  for (const tCase &c : Cases) {
    SCOPED_TRACE(c.Name);
    const auto frame = FrameOf(tFrameBuilder().Ethernet().IPv4().TCP(80, 40000, 1000, c.Ack, c.Flags, {}, sack(c.Blocks)).Build());
    std::vector<tTCPSegment> out;
    // Each of these frames is plain, so the common-frame path must take it with exactly one
    // segment.
    ASSERT_TRUE(DecodeCommonFrame(*frame, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].TCP.HasDSACK, c.DSACK);
    // When the block is not a D-SACK, both edges stay 0.
    EXPECT_EQ(out[0].TCP.DSACKLeft, c.DSACK ? c.Blocks[0].first : 0u);
    EXPECT_EQ(out[0].TCP.DSACKRight, c.DSACK ? c.Blocks[0].second : 0u);
    // The first block is kept for the graphs whether it is a D-SACK or not (with the ACK flag).
    const bool ack = (c.Flags & ACK) != 0;
    // Without the ACK flag no SACK block is kept: the count and both edges are 0.
    EXPECT_EQ(out[0].TCP.SACKBlocks, ack ? c.Blocks.size() : 0u);
    EXPECT_EQ(out[0].TCP.SACKLeft, ack ? c.Blocks[0].first : 0u);
    EXPECT_EQ(out[0].TCP.SACKRight, ack ? c.Blocks[0].second : 0u);
    // The same frame is checked against the master as well, so the D-SACK fields printed by
    // Describe must match there too.
    const tFrameCheck r = Check(*frame);
    EXPECT_EQ(r.Fast, r.Master);
  }
}
