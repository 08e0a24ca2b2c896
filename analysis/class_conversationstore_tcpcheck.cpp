// tConversationTCPChecker's intake and passes: the engine's making, frames and segments taken in
// pass 1 (the connection found or made, the state updated in place or on a copy) and counted in
// pass 2, the prefetches of the lookups, the observation of chosen connections in pass 2, the
// state of a connection's first segment, the entry to the state machine that hands each segment
// to the rules of its flags, and what ends every segment: the per-direction accounting and the
// capture location (here, beside their one caller, so that they are compiled into it).
#include "analysis/class_conversationstore_tcpcheck.h"

#include "analysis/class_conversationstore_tcpcheck_helpers.h"
#include "analysis/class_extendedsymptoms.h"
#include "analysis/class_retransmissions.h"
#include "base/base_exceptions.h"
#include "base/class_logging.h"
#include "base/class_rawframe.h"
#include "base/definition_tcp_symptoms.h"
#include "parser/common_parse_helpers.h"
#include "segment/segment_decoding.h"

#include <algorithm>
#include <string>

using namespace tcpcheck;

// ---------------------------------------------------------------------------------------------
// Accounting and capture location.

namespace {

// The per-direction accounting that ends every segment which did not start a new incarnation.
// The client and server sides differ only in the fields they touch.
struct tSideFields {
  std::int32_t &Packets, &PayloadSegments, &CRCUnknown, &CRCErrors, &IPIDIncrements,
      &IPIDZeroCount, &ZeroWindowCount, &SequenceMatch, &SequenceGap;
  std::uint16_t &LastIPID;
  std::uint8_t &TTL;
  tTCPSequence &NextExpectedSeq;
  std::uint32_t &HighestNextSeq;
  tTCPTimeStampOption &LastTimestampValue, &OtherLastTimestampValue;
  std::int64_t &LastTimestampRTT, &PayloadBytes;
  tFrameTimeStamp &LastTimestamp;
  tTCPWindow &OwnWindow;
  const tTCPWindow &ReceiverWindow;
  tTCPSymptom ZeroWindowSymptom, MultiTTLSymptom;
};

tSideFields ClientSide(tTCPBasicConversationState &S) {
  return {S.ClientPackets,        S.ClientPayloadSegments, S.ClientCRCUnknown,
          S.ClientCRCErrors,      S.ClientIPIDIncrements,  S.ClientIPIDZeroCount,
          S.ClientZeroWindowCount, S.ClientSequenceMatch,  S.ClientSequenceGap,
          S.LastClientIPID,       S.ClientTTL,             S.NextExpectedClientSeq,
          S.HighestClientNextSeq,
          S.LastClientTimestampValue, S.LastServerTimestampValue, S.LastClientTimestampRTT,
          S.ClientPayloadBytes,   S.LastClientTimestamp,   S.ClientWindow,
          S.ServerWindow,         tsZeroClientWindow,      tsMultiClientTTL};
}

tSideFields ServerSide(tTCPBasicConversationState &S) {
  return {S.ServerPackets,        S.ServerPayloadSegments, S.ServerCRCUnknown,
          S.ServerCRCErrors,      S.ServerIPIDIncrements,  S.ServerIPIDZeroCount,
          S.ServerZeroWindowCount, S.ServerSequenceMatch,  S.ServerSequenceGap,
          S.LastServerIPID,       S.ServerTTL,             S.NextExpectedServerSeq,
          S.HighestServerNextSeq,
          S.LastServerTimestampValue, S.LastClientTimestampValue, S.LastServerTimestampRTT,
          S.ServerPayloadBytes,   S.LastServerTimestamp,   S.ServerWindow,
          S.ClientWindow,         tsZeroServerWindow,      tsMultiServerTTL};
}


void Accounting(tTCPBasicConversationState &S, const tTCPSegment &Seg, bool C) {
  const tSideFields F = C ? ClientSide(S) : ServerSide(S);
  const tTCPSegmentValues &V = Seg.TCP;
  const std::uint16_t IPID = Seg.IPDetails.Identification;
  const std::uint8_t TTL = Seg.IPDetails.TTL;
  const bool isRST = V.Flags.contains(tcpRST);

  F.Packets += 1;
  if (V.PayloadLength > 0) F.PayloadSegments += 1;
  if (Seg.CRCState == crcUnverified) F.CRCUnknown += 1;
  else if (Seg.CRCState == crcWrong) F.CRCErrors += 1;

  if (F.LastIPID > 0 && IPID > F.LastIPID) F.IPIDIncrements += 1;
  if (IPID == 0) F.IPIDZeroCount += 1;
  if (V.WindowSize == 0 && !isRST) {
    Add(S, F.ZeroWindowSymptom);
    F.ZeroWindowCount += 1;
  }
  F.LastIPID = IPID;
  if (F.TTL == 0)
    F.TTL = TTL;
  else if (TTL != F.TTL)
    Add(S, F.MultiTTLSymptom);

  // Sequence continuity.
  if (V.SequenceNumber.Value == F.NextExpectedSeq.Value || F.Packets == 1) {
    if (V.SequenceNumber == 0u) {
      if (isRST) F.SequenceGap += 1;
      else F.SequenceMatch += 1;
    } else {
      F.SequenceMatch += 1;
      if (V.TCPOptionsSet.contains(tcpTimestamp)) {
        if (F.LastTimestampValue.tsval > 0)
          F.LastTimestampRTT = static_cast<std::int64_t>(
              static_cast<std::uint32_t>(F.LastTimestampValue.tsval - V.Timestamp.tsval));
        F.LastTimestampValue = V.Timestamp;
        if (S.Handshake != hsComplete && F.OtherLastTimestampValue.tsval > 0 &&
            F.OtherLastTimestampValue.tsval != F.LastTimestampValue.tsecho)
          Add(S, tsTimestampValueMismatch);
      } else if (F.LastTimestampValue.tsval > 0 && !isRST) {
        Add(S, tsTimestampValueMissing);
      }
    }
  } else {
    F.SequenceGap += 1;
  }

  // Next expected sequence: forward within the receiver's window, or back for a retransmission.
  // The window's end L is the first sequence number the receiver did not offer: a segment may
  // fill the window exactly (a sender held back by the receiver sends just what was offered).
  const tTCPSequence &NEXT = V.NextExpectedSequenceNumber;
  if (NEXT.Value != F.NextExpectedSeq.Value) {
    const tTCPSequence L = V.SequenceNumber + static_cast<std::uint32_t>(F.ReceiverWindow.CurrentSize);
    if (NEXT.Value > F.NextExpectedSeq.Value &&
        (F.NextExpectedSeq.Value == 0 || NEXT.Value <= L.Value))
      F.NextExpectedSeq = NEXT;
    else if (F.NextExpectedSeq.Value > 0 && NEXT <= L)
      F.NextExpectedSeq = NEXT;
  }
  // The highest next sequence sent. A reset's sequence number says nothing about the data sent,
  // and a SYN's starts a sequence space (a side's first packet and a restart by a SYN set it); a
  // segment further beyond it than the receiver's window (at least the largest unscaled window,
  // for a receiver not seen) allows was never sent in this sequence space.
  if (F.Packets == 1) {
    F.HighestNextSeq = NEXT.Value;
  } else if (!isRST && !V.Flags.contains(tcpSYN) && SequenceAfter(NEXT.Value, F.HighestNextSeq)) {
    const std::uint32_t reach = std::max<std::uint32_t>(static_cast<std::uint32_t>(F.ReceiverWindow.CurrentSize), 65535u);
    if (NEXT.Value - F.HighestNextSeq <= reach) F.HighestNextSeq = NEXT.Value;
  }

  F.PayloadBytes += V.PayloadLength;
  F.LastTimestamp = Seg.FrameTimestamp;
  F.OwnWindow.UpdateWindow(V.SequenceNumber, V.WindowSize);
  S.MostRecentFromClient = C;

  if (V.TCPOptionsSet.contains(tcpSACK)) Add(S, tsSACKEdgesSeen);
  if (V.UrgentPointer != 0 && !V.Flags.contains(tcpURG)) Add(S, tsUrgentPointerWithoutFlag);
  if (S.CommonMSS > 0 && V.PayloadLength > S.CommonMSS) Add(S, tsSegmentExceedsMSS);
}

// Whether the segment comes from the client of S, whose client port is ClientPort.
bool SegmentFromClient(const tTCPBasicConversationState &S, const tTCPSegment &Seg, std::int32_t ClientPort) {
  tIPAddress Source, Destination;
  SegmentAddresses(Seg.Tuple, S.ClientIPAddress.IPVersion, Source, Destination);
  return FromClient(Source, Destination, S.ClientIPAddress, Seg.TCP.SourcePort, ClientPort);
}

// Where the capture point lies: checksum errors of one side point at a capture on that host
// (checksum offloading); otherwise the interfaces of the two directions tell a SPAN port from a
// full-duplex tap. C: the segment comes from the client.
void UpdateLocation(tTCPBasicConversationState &S, const tTCPSegment &Seg, bool C) {
  // More than 90% of the verifiable checksums wrong: 100 * errors > 90 * verifiable, in integers
  // (the quotient of two counts below 2^31 is never within rounding distance of 90 without being
  // 90, so this decides as the division in floating point would).
  const std::int64_t clientVerifiable = std::int64_t{S.ClientPackets} - S.ClientCRCUnknown;
  if (clientVerifiable > 0 && std::int64_t{S.ClientCRCErrors} * 100 > clientVerifiable * 90)
    S.Location = slClientLocal;
  const std::int64_t serverVerifiable = std::int64_t{S.ServerPackets} - S.ServerCRCUnknown;
  if (serverVerifiable > 0 && std::int64_t{S.ServerCRCErrors} * 100 > serverVerifiable * 90)
    S.Location = slServerLocal;
  if (S.Location != slUnknown && S.Location != slSPAN) return;

  S.Location = slSPAN;
  const auto interfaceID = static_cast<std::int32_t>(Seg.Anchor.InterfaceID);
  std::int32_t &last = C ? S.LastClientInterfaceID : S.LastServerInterfaceID;
  if (last == -1)
    last = interfaceID;
  else if (last != interfaceID)
    Add(S, tsDuplicateInterface);
  if (S.LastClientInterfaceID > -1 && S.LastServerInterfaceID > -1 &&
      S.LastClientInterfaceID != S.LastServerInterfaceID)
    S.Location = slFDXTAP;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Helpers of the intake: the sides of a connection's first segment.

namespace {

// The side a new state takes as client is the sender of the segment (true) or its receiver.
bool NewStateClientIsSource(const tTCPSegmentValues &V) {
  if (IsPureSYN(V.Flags)) return true;
  if (IsPureSYNACK(V.Flags)) return false;
  if (V.Flags.contains(tcpFIN) || V.Flags.contains(tcpRST)) return true;
  return GuessClientSideByPorts(V.SourcePort, V.DestinationPort) != 2;
}

std::int32_t NewStateClientPort(const tTCPSegmentValues &V) {
  return NewStateClientIsSource(V) ? V.SourcePort : V.DestinationPort;
}

void MarkClientCRC(tTCPBasicConversationState &S, std::uint8_t CRC) {
  if (CRC == crcUnverified) S.ClientCRCUnknown = 1;
  else if (CRC == crcWrong) S.ClientCRCErrors = 1;
}
void MarkServerCRC(tTCPBasicConversationState &S, std::uint8_t CRC) {
  if (CRC == crcUnverified) S.ServerCRCUnknown = 1;
  else if (CRC == crcWrong) S.ServerCRCErrors = 1;
}

// What the first segment of each side sets: counts, checksum verdict, sequence and
// acknowledgement numbers, TTL, time, identification and payload.
void FirstClientSegment(tTCPBasicConversationState &S, const tTCPSegment &Seg) {
  const tTCPSegmentValues &V = Seg.TCP;
  S.ClientPackets = 1;
  if (V.PayloadLength > 0) S.ClientPayloadSegments = 1;
  MarkClientCRC(S, Seg.CRCState);
  S.LastSeenClientSeq = V.SequenceNumber;
  S.NextExpectedClientSeq = V.NextExpectedSequenceNumber;
  S.HighestClientNextSeq = V.NextExpectedSequenceNumber.Value;
  S.LastSeenClientAck = V.AcknowledgeNumber;
  S.ClientTTL = Seg.IPDetails.TTL;
  S.LastClientTimestamp = Seg.FrameTimestamp;
  if (Seg.IPDetails.Identification == 0) S.ClientIPIDZeroCount = 1;
  S.LastClientIPID = Seg.IPDetails.Identification;
  S.ClientPayloadBytes = V.PayloadLength;
}
void FirstServerSegment(tTCPBasicConversationState &S, const tTCPSegment &Seg) {
  const tTCPSegmentValues &V = Seg.TCP;
  S.ServerPackets = 1;
  if (V.PayloadLength > 0) S.ServerPayloadSegments = 1;
  MarkServerCRC(S, Seg.CRCState);
  S.LastSeenServerSeq = V.SequenceNumber;
  S.NextExpectedServerSeq = V.NextExpectedSequenceNumber;
  S.HighestServerNextSeq = V.NextExpectedSequenceNumber.Value;
  S.LastSeenServerAck = V.AcknowledgeNumber;
  S.ServerTTL = Seg.IPDetails.TTL;
  S.LastServerTimestamp = Seg.FrameTimestamp;
  if (Seg.IPDetails.Identification == 0) S.ServerIPIDZeroCount = 1;
  S.LastServerIPID = Seg.IPDetails.Identification;
  S.ServerPayloadBytes = V.PayloadLength;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Engine.

tConversationTCPChecker::tConversationTCPChecker(const tAnalysisOptions &Options)
    : priv_OwnFlowManager(std::make_unique<tTCPConversationManager>()), priv_Options(Options) {
  priv_TCPFlowManager = priv_OwnFlowManager.get();
  priv_ExternalFlowManager = false;
  TakeOptions();
}

tConversationTCPChecker::tConversationTCPChecker(tTCPConversationManager *FlowManager, const tAnalysisOptions &Options)
    : priv_Options(Options) {
  SEG_ASSERT(FlowManager != nullptr,
             "Error: FlowManager not assigned (tConversationTCPChecker.create)");
  priv_TCPFlowManager = FlowManager;
  priv_ExternalFlowManager = true;
  TakeOptions();
}

void tConversationTCPChecker::TakeOptions() {
  if (priv_Options.ExtendedSymptoms) priv_Extended = std::make_unique<tExtendedSymptoms>();
  if (priv_Options.Retransmissions) priv_Retransmissions = std::make_unique<tRetransmissions>();
}

tConversationTCPChecker::~tConversationTCPChecker() {
  // An engine that is released without finalisation (a run that ended with an error) must not
  // raise from its destructor; the check is only logged.
  if (!priv_Pass1Finalized)
    SEG_LOG_WARNING("Warning: analysis was never finalized (tConversationTCPChecker.Destroy)");
}

std::int32_t tConversationTCPChecker::FlowCount() const {
  return priv_TCPFlowManager->TotalFlowCount();
}

tTCPFlow *tConversationTCPChecker::GetFlowByAbsoluteIndex(std::int32_t Index) const {
  return priv_TCPFlowManager->GetFlowByAbsoluteIndex(Index);
}

void tConversationTCPChecker::PrepareNextPass() {
  if (priv_LastFlow != nullptr) priv_laststate = priv_LastFlow->BasicState();
  priv_LastFlow = nullptr;
  if (priv_currentpass == 1) {
    FinalizeAllStates();
    priv_Pass1Finalized = true;
  }
  ++priv_currentpass;
  SEG_LOG_VERBOSE("Current pass: " + std::to_string(priv_currentpass));
}

void tConversationTCPChecker::AddFrame(const tRawFrame &Frame) {
  SEG_ASSERT(priv_currentpass >= 1, "Invalid pass count (tConversationTCPChecker.AddFrame)");
  priv_FrameSegments.clear();
  DecodeSegments(Frame, priv_FrameSegments);
  for (const tTCPSegment &Seg : priv_FrameSegments) AddSegment(Seg);
}

void tConversationTCPChecker::AddFrame(const tParseMaster &Master,
                                       const tFileFrameLocation &FrameLocation) {
  SEG_ASSERT(priv_currentpass >= 1, "Invalid pass count (tConversationTCPChecker.AddFrame)");
  priv_FrameSegments.clear();
  DecodeSegments(Master, FrameLocation, priv_FrameSegments);
  for (const tTCPSegment &Seg : priv_FrameSegments) AddSegment(Seg);
}

void tConversationTCPChecker::Prefetch(const tTCPSegment &Seg) const {
  if (Seg.HasLookup && priv_currentpass == 1) priv_TCPFlowManager->Prefetch(Seg.Lookup);
}

void tConversationTCPChecker::PrefetchList(const tTCPSegment &Seg) const {
  if (Seg.HasLookup && priv_currentpass == 1) priv_TCPFlowManager->PrefetchList(Seg.Lookup);
}

void tConversationTCPChecker::PrefetchFlow(const tTCPSegment &Seg) const {
  if (Seg.HasLookup && priv_currentpass == 1) priv_TCPFlowManager->PrefetchFlow(Seg.Lookup);
}

void tConversationTCPChecker::AddSegment(const tTCPSegment &Segment) {
  SEG_ASSERT(priv_currentpass >= 1, "Invalid pass count (tConversationTCPChecker.AddFrame)");
  if (priv_Options.AnchorWithoutMACPair && !(Segment.Anchor.MACPairN == tMACAddressPair{})) {
    // Connections told apart without their MAC pair: the segment is taken as if its frame had
    // none, and keyed again.
    tTCPSegment keyed = Segment;
    keyed.Anchor.MACPairN = tMACAddressPair{};
    SetSegmentLookup(keyed);
    AddSegment(keyed);
    return;
  }
  if (!Segment.HasLookup) {
    // A segment made elsewhere than by DecodeSegments: its key is made here.
    tTCPSegment keyed = Segment;
    SetSegmentLookup(keyed);
    AddSegment(keyed);
    return;
  }
  switch (priv_currentpass) {
  case 1:
    ProcessInitialTCPDetails(Segment);
    break;
  case 2:
    ProcessPass2Segment(Segment);
    break;
  default:
    SEG_LOG_ERROR("Pass " + std::to_string(priv_currentpass) + " not implemented");
    break;
  }
}

void tConversationTCPChecker::ProcessPass2Segment(const tTCPSegment &Segment) {
  // A segment of a connection that pass 1 never saw has nothing to be counted for.
  if (priv_TCPFlowManager->GetFlowCount(Segment.Lookup) == 0) return;
  // A segment cut short has no sequence number to place it by: pass 1 counted it for the newest
  // incarnation.
  tTCPFlow *F = Segment.TCP.HeaderCut ? NewestIncarnation(Segment)
                                      : priv_TCPFlowManager->GetFlowForSequence(Segment.Lookup, Segment.TCP.SequenceNumber);
  if (F != nullptr) F->IncFrameCount(2);
  if (priv_SegmentObserver) ObserveSegment(Segment);
}

void tConversationTCPChecker::ObserveSegment(const tTCPSegment &Segment) {
  // The segment belongs to the incarnation whose frames, first to last in file order, include
  // its frame: the same frames are read again with the same locations. (The sequence lookup
  // above judges by the final state's windows and misses, for example, a reset sent after a
  // zero window.) Where incarnations overlap, the newest one takes it.
  const auto before = [](const tFileFrameLocation &a, const tFileFrameLocation &b) {
    return a.FileIndex != b.FileIndex ? a.FileIndex < b.FileIndex : a.FileFrameIndex < b.FileFrameIndex;
  };
  const tTCPFlowList *list = priv_TCPFlowManager->FindAnchoredFlowList(Segment.Lookup);
  if (list == nullptr) return;
  for (const tTCPFlow *flow = &list->Last(); flow != nullptr; flow = flow->PreviousIncarnation()) {
    if (before(Segment.FrameLocation, flow->FirstFrameLocation()) || before(flow->LastFrameLocation(), Segment.FrameLocation))
      continue;
    if (priv_ObservedFlows.contains(flow)) priv_SegmentObserver(Segment, *flow);
    return;
  }
}

void tConversationTCPChecker::ObserveSegments(const std::vector<const tTCPFlow *> &Flows,
                                              tSegmentObserver Observer) {
  priv_ObservedFlows.clear();
  priv_SegmentObserver = nullptr;
  if (Flows.empty() || !Observer) return;
  priv_ObservedFlows.insert(Flows.begin(), Flows.end());
  priv_SegmentObserver = std::move(Observer);
}

void tConversationTCPChecker::ProcessInitialTCPDetails(const tTCPSegment &Segment) {
  priv_ISNUpdated = false;
  if (Segment.TCP.HeaderCut) return TakeCutSegment(Segment);
  tTCPFlow *F = priv_TCPFlowManager->GetLatestFlow(Segment.Lookup, Segment.Anchor,
                                                   Segment.TCP.SequenceNumber,
                                                   Segment.TCP.AcknowledgeNumber);
  const bool first = F == nullptr;
  if (first) {
    F = priv_TCPFlowManager->AddFlow(Segment.Lookup, Segment.Anchor, Segment.Tuple, Segment.TCP.SequenceNumber.Value);
    F->SetClientPort(NewStateClientPort(Segment.TCP));
  }
  // Most segments: the flow's state is updated where it lies, in the store's working set of
  // unpacked states (or in the whole record the flow keeps), without the copies of the general
  // path below. The extended symptoms and the retransmission tracker compare the flow's state
  // before the segment with the new one, so while they watch, every segment takes that path.
  const bool watched = priv_Extended || priv_Retransmissions;
  if (first && !watched) {
    tTCPBasicConversationState &S = priv_TCPFlowManager->Store().Unpacked(*F); // as made with the flow: all zero
    FillNewState(S, Segment);
    S.TotalPackets = 1;
    S.FirstFrameTimestamp = Segment.FrameTimestamp;
    S.FirstFrameFileLocation = Segment.FrameLocation;
    TakeFrame(S, Segment, SegmentFromClient(S, Segment, F->ClientPort()));
    return FinishSegment(*F);
  }
  if (!first && !watched && UpdatesInPlace(*F, Segment)) {
    tTCPBasicConversationState &S = priv_TCPFlowManager->Store().Unpacked(*F);
    // Neither the client nor its port change without a SYN: the rules' side is the side.
    const bool fromClient = ProcessSegment(S, F, Segment);
    S.TotalPackets += 1;
    S.WasFinalized = false;
    TakeFrame(S, Segment, fromClient);
    return FinishSegment(*F);
  }

  // A segment that may replace the state (a new incarnation) or move to another incarnation
  // works on a copy: the flow it started from keeps its state as it was.
  tTCPBasicConversationState S = first ? NewState(Segment) : F->BasicState();
  if (first) {
    S.TotalPackets = 1;
    S.FirstFrameTimestamp = Segment.FrameTimestamp;
    S.FirstFrameFileLocation = Segment.FrameLocation;
  } else {
    ProcessSegment(S, F, Segment);
    S.TotalPackets += 1;
    S.WasFinalized = false;
    if (S.TotalPackets == 1) {
      S.FirstFrameTimestamp = Segment.FrameTimestamp;
      S.FirstFrameFileLocation = Segment.FrameLocation;
      F = priv_TCPFlowManager->AddFlow(Segment.Lookup, Segment.Anchor, Segment.Tuple, S.InitialSequenceNo.Value);
      F->SetClientPort(NewStateClientPort(Segment.TCP));
    }
  }
  TakeFrame(S, Segment, SegmentFromClient(S, Segment, F->ClientPort()));
  if (priv_Extended) priv_Extended->Segment(*F, S, Segment);
  if (priv_Retransmissions) priv_LastRetransmissionKind = priv_Retransmissions->Segment(*F, Segment);
  F->SetBasicState(S);
  F->IncFrameCount(1);
  priv_LastFlow = F;
}

// A segment whose TCP header the capture cut short proves no more than its addresses and ports
// (and whatever fields before the cut were captured): one more packet of its connection, from its
// side. It is counted for the newest incarnation of its 4-tuple, or makes the connection with the
// sides its ports suggest, and counted as discarded as well as unverified: no rule reads its
// flags, numbers, window or options, which were not captured, and no symptom rests on them.
tTCPFlow *tConversationTCPChecker::NewestIncarnation(const tTCPSegment &Segment) const {
  const tTCPFlowList *list = priv_TCPFlowManager->FindAnchoredFlowList(Segment.Lookup);
  return list != nullptr && list->LastOrNull() != nullptr ? &list->Last() : nullptr;
}

void tConversationTCPChecker::TakeCutSegment(const tTCPSegment &Segment) {
  tTCPFlow *F = NewestIncarnation(Segment);
  tTCPBasicConversationState S;
  if (F == nullptr) {
    F = priv_TCPFlowManager->AddFlow(Segment.Lookup, Segment.Anchor, Segment.Tuple, 0);
    F->SetClientPort(NewStateClientPort(Segment.TCP));
    S.initialize();
    tIPAddress Source, Destination;
    SegmentAddresses(Segment.Tuple, Segment.Tuple.IPVersion == 4 ? 4 : 6, Source, Destination);
    const bool sourceIsClient = NewStateClientIsSource(Segment.TCP);
    S.ClientIPAddress = sourceIsClient ? Source : Destination;
    S.FirstSourceIPAddress = Source;
    S.MostRecentFromClient = sourceIsClient;
    S.FirstFrameTimestamp = Segment.FrameTimestamp;
    S.FirstFrameFileLocation = Segment.FrameLocation;
    // The IP header was captured whole: what a first segment's IP header tells holds.
    if (Segment.IPDetails.Flags != tEnumSet<tIPFlag, 4>{ipfDontFragment}) Add(S, tsIPAllowsFragmentation);
    if (Segment.IPDetails.TTL < 8) Add(S, tsIPLowTTL);
  } else {
    S = F->BasicState();
    S.WasFinalized = false;
  }
  S.TotalPackets += 1;
  const bool fromClient = SegmentFromClient(S, Segment, F->ClientPort());
  if (fromClient) {
    if (S.ClientPackets++ == 0) S.ClientTTL = Segment.IPDetails.TTL;
    ++S.ClientDiscardedPackets;
    ++S.ClientCRCUnknown;
  } else {
    if (S.ServerPackets++ == 0) S.ServerTTL = Segment.IPDetails.TTL;
    ++S.ServerDiscardedPackets;
    ++S.ServerCRCUnknown;
  }
  TakeFrame(S, Segment, fromClient);
  F->SetBasicState(S);
  F->IncFrameCount(1);
  priv_LastFlow = F;
}

void tConversationTCPChecker::FinishSegment(tTCPFlow &F) {
  F.UpdatedInPlace();
  F.IncFrameCount(1);
  priv_LastFlow = &F;
}

bool tConversationTCPChecker::UpdatesInPlace(const tTCPFlow &F, const tTCPSegment &Segment) {
  // A SYN may start a new incarnation (handshake rules); a RST outside the window and a server
  // acknowledgement while only the client's SYN was seen may belong to another incarnation.
  const tTCPFlagSet &flags = Segment.TCP.Flags;
  if (flags.contains(tcpSYN)) return false;
  if (flags.contains(tcpRST) && !flags.contains(tcpFIN)) return false;
  return F.Handshake() != hsSYNSent;
}

void tConversationTCPChecker::TakeFrame(tTCPBasicConversationState &S, const tTCPSegment &Segment,
                                        bool FromClient) {
  S.LastFrameTimestamp = Segment.FrameTimestamp;
  S.LastFrameFileLocation = Segment.FrameLocation;
  UpdateLocation(S, Segment, FromClient);
}

// ---------------------------------------------------------------------------------------------
// New state from the first segment of a connection (or of a new incarnation).

tTCPBasicConversationState tConversationTCPChecker::NewState(const tTCPSegment &Seg) {
  tTCPBasicConversationState S;
  FillNewState(S, Seg);
  return S;
}

void tConversationTCPChecker::FillNewState(tTCPBasicConversationState &S, const tTCPSegment &Seg) {
  const tTCPSegmentValues &V = Seg.TCP;
  const std::uint16_t IPID = Seg.IPDetails.Identification;
  const tFrameTimeStamp &T = Seg.FrameTimestamp;

  S.initialize();
  S.MostRecentFromClient = true;
  tIPAddress Source, Destination;
  SegmentAddresses(Seg.Tuple, Seg.Tuple.IPVersion == 4 ? 4 : 6, Source, Destination);
  S.ClientIPAddress = Source;
  S.FirstSourceIPAddress = Source;

  if (Seg.IPDetails.Flags != tEnumSet<tIPFlag, 4>{ipfDontFragment}) Add(S, tsIPAllowsFragmentation);
  if (Seg.IPDetails.TTL < 8) Add(S, tsIPLowTTL);

  if (IsPureSYN(V.Flags)) {
    FirstClientSegment(S, Seg);
    S.Handshake = hsSYNSent;
    S.Reset = rsNone;
    S.SynPacketsSeen = 1;
    S.ClientTCPSYNOptions = V.TCPOptionsSet;
    S.ClientConfirmed = true;
    S.InitialSequenceNo = V.SequenceNumber;
    MarkSYNNumbers(S, V);
    S.HandshakeThird = V.NextExpectedSequenceNumber;
    S.SynTimestamp = T;
    S.SynIPID = IPID;
    if (V.PayloadLength > 0) Add(S, tsSYNFlagWithPayload);
    SetClientWindow(S, Seg);
    EvaluateClientSYNOptions(S, Seg);
    priv_ISNUpdated = true;
    if (V.TCPOptionsSet.contains(tcpTimestamp)) S.LastClientTimestampValue = V.Timestamp;
  } else if (IsPureSYNACK(V.Flags)) {
    FirstServerSegment(S, Seg);
    S.MostRecentFromClient = false;
    S.Handshake = hsSYNACKSent;
    S.ServerTCPSYNOptions = V.TCPOptionsSet;
    S.ClientIPAddress = Destination;
    S.ClientConfirmed = true;
    S.InitialSequenceNo = V.AcknowledgeNumber - 1u;
    S.HandshakeThird = V.AcknowledgeNumber;
    // The server's initial sequence number is known from its SYN/ACK, so a repeated SYN/ACK can
    // be recognised as such later on.
    S.SYNACKSequenceNo = V.SequenceNumber;
    S.SynAckTimestamp = T;
    S.SynAckIPID = IPID;
    SetServerWindow(S, Seg);
    EvaluateServerSYNOptions(S, Seg);
    priv_ISNUpdated = true;
    if (V.TCPOptionsSet.contains(tcpTimestamp)) S.LastServerTimestampValue = V.Timestamp;
  } else if (V.Flags.contains(tcpFIN) && !V.Flags.contains(tcpSYN)) {
    FirstClientSegment(S, Seg);
    S.TeardownClient = tdFINSeen;
    S.ACKforClientFIN = V.SequenceNumber + 1u;
    S.ClientFINCount = 1;
    S.ClientWindow.UpdateWindow(V.SequenceNumber, V.WindowSize);
    if (V.TCPOptionsSet.contains(tcpTimestamp)) S.LastClientTimestampValue = V.Timestamp;
  } else if (V.Flags.contains(tcpRST) && !V.Flags.contains(tcpSYN) && !V.Flags.contains(tcpFIN)) {
    FirstClientSegment(S, Seg);
    S.Reset = rsClient;
    S.ClientRSTCount = 1;
    S.ClientWindow.UpdateWindow(V.SequenceNumber, V.WindowSize);
    if (V.TCPOptionsSet.contains(tcpTimestamp)) S.LastClientTimestampValue = V.Timestamp;
  } else if (GuessClientSideByPorts(V.SourcePort, V.DestinationPort) == 2) {
    // Any other first segment: its ports tell which side sent it.
    S.ClientIPAddress = Destination;
    FirstServerSegment(S, Seg);
    S.ServerWindow.UpdateWindow(V.SequenceNumber, V.WindowSize);
  } else {
    FirstClientSegment(S, Seg);
    S.ClientWindow.UpdateWindow(V.SequenceNumber, V.WindowSize);
  }
}

// ---------------------------------------------------------------------------------------------
// State machine entry and dispatch.

bool tConversationTCPChecker::ProcessSegment(tTCPBasicConversationState &S, tTCPFlow *&F,
                                             const tTCPSegment &Seg) {
  tTCPFlow *const Matched = F;
  tSegmentContext Ctx{Seg, {}, {}, false, F->ClientPort(), false};
  SegmentAddresses(Seg.Tuple, S.ClientIPAddress.IPVersion, Ctx.Source, Ctx.Destination);
  Ctx.C = FromClient(Ctx.Source, Ctx.Destination, S.ClientIPAddress, Seg.TCP.SourcePort,
                     Ctx.ClientPort);
  SEG_ASSERT(Ctx.C || Ctx.Destination == S.ClientIPAddress, "");

  const tTCPSegmentValues &V = Seg.TCP;
  if (V.NextExpectedSequenceNumber.WrapCount == V.SequenceNumber.WrapCount + 1)
    Add(S, tstcpSequenceWrapped);

  if (V.Flags.contains(tcpSYN)) {
    if (HandshakeRules(S, Ctx)) return Ctx.C;
  } else if (V.Flags.contains(tcpFIN)) {
    FINRules(S, Ctx);
  } else if (V.Flags.contains(tcpRST)) {
    RSTRules(S, F, Ctx);
  } else if (V.Flags.contains(tcpACK)) {
    ACKRules(S, F, Ctx);
  } else {
    Add(S, tsInvalidFlagSet);
    Add(S, tsInvalidConnectionState);
  }
  Accounting(S, Seg, Ctx.C);
  if (Ctx.ClientPortChanged) Matched->SetClientPort(Ctx.ClientPort);
  return Ctx.C;
}

tTCPFlow *tConversationTCPChecker::OtherIncarnationFor(const tTCPSegment &Seg,
                                                      const tTCPSequence &Sequence,
                                                      const tTCPFlow *Current) {
  if (priv_TCPFlowManager->GetFlowCount(Seg.Lookup) <= 1) return nullptr;
  // The segment's own incarnation is left out: its test has failed already, and before its
  // SYN/ACK its server range starts at 0 and would claim every small number.
  return priv_TCPFlowManager->GetFlowForSequence(Seg.Lookup, Sequence, Current);
}
