// TCP inside the first fragment of an IP datagram: its checksum covers bytes that travel in the
// other fragments, so it cannot be verified from the frame. Every decoding path (the straight-line
// decoder, the layer parsers, the parse master, and a checksum left pending for a second thread)
// leaves it unverified, while the same segment unfragmented with a wrong checksum stays wrong.
#include "segment/segment_decoding.h"

#include "base/class_rawframe.h"
#include "parser/class_parsemaster.h"
#include "segment/segment_fastdecoder.h"
#include "tests/segment/fragment_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace fragtest;

// The verdict of one decoding path; -1 when the path leaves the frame to another.
using tPath = int (*)(const tRawFrame &);
int Verdict(bool Taken, const std::vector<tTCPSegment> &Out) { return Taken && Out.size() == 1 ? Out[0].CRCState : -1; }
int StraightLine(const tRawFrame &F) {
  std::vector<tTCPSegment> out;
  const bool taken = DecodeStraightLine(F, out);
  return Verdict(taken, out);
}
int LayerParsers(const tRawFrame &F) {
  std::vector<tTCPSegment> out;
  const bool taken = DecodeWithLayerParsers(F, out);
  return Verdict(taken, out);
}
int Deferred(const tRawFrame &F) {
  std::vector<tTCPSegment> out;
  const bool taken = DecodeCommonFrame(F, out, true);
  if (taken && out.size() == 1) ResolveSegmentChecksum(out[0]);
  return Verdict(taken, out);
}
int ParseMaster(const tRawFrame &F) {
  const tParseMaster master(F, ppmUpToLayer4);
  std::vector<tTCPSegment> out;
  DecodeSegments(master, F.FilePosition(), out);
  return Verdict(true, out);
}

struct tVerdictCase {
  const char *Name;
  tBytes (*Make)();
  int Expected;     // the verdict on every path that takes the frame
  bool CommonFrame; // the common-frame paths take it (else only the parse master)
};

class FragmentChecksum : public ::testing::TestWithParam<tVerdictCase> {};

TEST_P(FragmentChecksum, EveryPathGivesTheSameVerdict) {
  const tVerdictCase &c = GetParam();
  const tFrame frame(c.Make());
  const tRawFrame raw = frame.Raw();
  const struct {
    const char *Name;
    tPath Path;
    bool Common;
  } paths[] = {{"straight-line", StraightLine, true},
               {"layer parsers", LayerParsers, true},
               {"deferred checksum", Deferred, true},
               {"parse master", ParseMaster, false}};
  for (const auto &p : paths) {
    const int expected = p.Common && !c.CommonFrame ? -1 : c.Expected;
    EXPECT_EQ(p.Path(raw), expected) << p.Name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    SegmentDecoding, FragmentChecksum,
    ::testing::Values(
        tVerdictCase{"IPv4FirstFragment", FirstIPv4Fragment, crcUnverified, true},
        tVerdictCase{"IPv6FirstFragment", FirstIPv6Fragment, crcUnverified, false},
        tVerdictCase{"WholeSegmentWrongChecksum", [] { return WholeSegment(true); }, crcWrong, true},
        tVerdictCase{"WholeSegmentRightChecksum", [] { return WholeSegment(false); }, crcCorrect, true}),
    [](const ::testing::TestParamInfo<tVerdictCase> &I) { return std::string(I.param.Name); });

} // namespace
