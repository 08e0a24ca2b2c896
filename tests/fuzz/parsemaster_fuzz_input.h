// One fuzz input through the parse master: shared by the libFuzzer target (fuzz/fuzz_parsemaster.cpp)
// and the test that replays the inputs kept under fuzz/regressions/parsemaster/.
//
// Input layout: byte 0 selects the link type, byte 1 the processing mode (all six, so the modes
// beyond layer 4 reach the service parsers) and how the wire size relates to the captured size;
// the rest is the captured frame. The frame is copied into a heap block of exactly its size so
// that AddressSanitizer reports any read past its end.
#pragma once

#include <cstddef>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "parser/class_parsemaster.h"
#include "parser/class_parser_802dot11management.h"
#include "parser/class_parser_dns.h"
#include "parser/class_parser_rtps.h"

namespace segscope_fuzz {

inline constexpr std::uint32_t kLinkTypes[] = {1, 101, 228, 113, 127, 178, 105, 0};

inline volatile std::uint64_t gSink;

// Reads every result of the master, so that a bad value or a read outside the frame shows.
inline void Exercise(const tParseMaster &m) {
  std::uint64_t s = 0;
  for (std::int32_t i = 0; i <= m.ParserCount() + 1; ++i) {
    s += static_cast<std::uint32_t>(m.getParserTypeByIndex(i));
    s += m.getParserCRCOkayByIndex(i);
    if (const tFrameParser *p = m.getParserByIndex(i)) s += static_cast<std::uint32_t>(p->LayerSize());
    s += m.getParserParseInfoByIndex(i).TunnelFlags.word(0);
    // Values decoded on demand, and record lists, are walked as a reader would.
    const tFrameParser *p = m.getParserByIndex(i);
    if (!p) continue;
    switch (LayerKindOfParserType(m.getParserTypeByIndex(i))) {
    case lk802dot11Management:
      for (const t802dot11TaggedParam &e : static_cast<const t802dot11ManagementParser *>(p)->TaggedParameters())
        s += e.ParamType + e.SSID.size() + e.UnknownParam.size() + e.CountryInformation.CountryCode;
      break;
    case lkDNS: {
      const auto *dns = static_cast<const tDNSParser *>(p);
      for (const tDNSAnswerRecord &r : dns->AnswerRecordSet()) s += r.Answer.asString().size() + r.Txt.size();
      s += dns->QueryRecordSet().size() + dns->AdditionalRecordSet().size();
      break;
    }
    case lkRTPS:
      for (const tRTPSSubMessage &sm : static_cast<const tRTPSParser *>(p)->SubMessages())
        s += sm.Available + sm.DataMessage.DataList.size() + sm.DataMessage.Data.size();
      break;
    default:
      break;
    }
  }
  for (int p = ppEthernet; p <= ppRTPS; ++p) {
    if (p == ppMPLS) continue;
    for (std::uint8_t occ = 0; occ < 3; ++occ)
      s += m.getParserByProtocol(static_cast<tParsedProtocols>(p), occ) != nullptr;
  }
  const tFrameChunk payload = m.RemainingPayloadCopy();
  for (std::uint8_t b : payload.Data) s += b;
  const tFrameChunk padding = m.PaddingByteCopy();
  for (std::uint8_t b : padding.Data) s += b;
  s += m.VLANIDsAsString().size();
  s += static_cast<std::uint32_t>(m.ComplexityRating());
  for (std::int32_t i = 1; i <= m.getDiagnosticMsgCount(); ++i) s += m.getDiagnosticMsg(i).DisplayText().size();
  for (const tSocketLayerEntry &e : m.IPLayers()) s += e.IPVersion;
  for (const t5Tuple &t : m.Tuples()) s += t.DictionaryKey().size();
  s += m.IPv4SocketPair().Source.Port + m.TCPSequenceNo().Value + m.EthernetFCS();
  gSink = s;
}

// What must hold for any decoded frame of CaptureSize bytes; a violation aborts (a finding).
inline void CheckInvariants(const tParseMaster &m, std::int32_t CaptureSize) {
  std::int32_t last = -1;
  for (std::int32_t i = 1; i <= m.ParserCount(); ++i) {
    const tFrameParser *p = m.getParserByIndex(i);
    if (p == nullptr || p->FrameOffset() < last) std::abort(); // layers never go backwards
    last = p->FrameOffset();
  }
  if (m.HasRemainingPayload() &&
      (m.RemainingPayloadOffset() < 0 || m.RemainingPayloadOffset() + m.RemainingPayloadLen() > CaptureSize))
    std::abort();
  if (m.PaddingByteCount() < 0 || m.PaddingByteCount() > CaptureSize) std::abort();
}


// Decodes one input; returns 0 like a libFuzzer entry point.
inline int RunParseMasterInput(const std::uint8_t *Data, std::size_t Size) {
  if (Size < 2) return 0;
  const std::uint32_t linkType = kLinkTypes[Data[0] % (sizeof(kLinkTypes) / sizeof(kLinkTypes[0]))];
  const std::uint8_t control = Data[1];
  const tParseProcessMode mode = static_cast<tParseProcessMode>((control & 0x0F) % 6);
  const std::size_t captured = Size - 2;
  std::unique_ptr<std::uint8_t[]> frame(new std::uint8_t[captured ? captured : 1]);
  if (captured) std::memcpy(frame.get(), Data + 2, captured);

  tParseFrameView v;
  v.Data = captured ? frame.get() : nullptr;
  v.CaptureSize = static_cast<std::int32_t>(captured);
  switch (control >> 4) {
  case 0: v.WireSize = v.CaptureSize; break;           // whole frame captured
  case 1: v.WireSize = v.CaptureSize + 4; break;       // the check sequence was cut
  case 2: v.WireSize = v.CaptureSize + 1460; break;    // snap length
  case 3: v.WireSize = v.CaptureSize / 2; break;       // wire size below the capture
  case 4: v.WireSize = 0; break;
  case 5: v.WireSize = INT32_MAX; break;
  default: v.WireSize = v.CaptureSize + (control >> 4); break;
  }
  v.LinkType = linkType;
  v.FileFrameID = 1;
  v.TracefileID = 1;
  tParseMaster m(v, mode);
  Exercise(m);
  CheckInvariants(m, v.CaptureSize);
  return 0;
}

} // namespace segscope_fuzz
