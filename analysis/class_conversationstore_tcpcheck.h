// The TCP analysis engine: takes every captured frame, decodes it up to the transport layer and,
// for TCP segments, finds or creates the connection incarnation in the conversation manager and
// advances its state record through the segment state machine (handshake, FIN and RST segments,
// acknowledgements, per-direction accounting and the capture location). Moving from pass 1 to
// pass 2 finalises every connection (one-sided FINs, gap ratio, refined capture location,
// symptom totals); the per-socket and per-address-pair statistics follow when first read.
//
// The state machine works on a tTCPSegment (segment/segment_record.h): the values of one segment
// gathered from the decoded frame. AddFrame decodes frames into segments with DecodeSegments
// (segment/segment_decoding.h); tests and other callers can build segments directly and hand
// them to AddSegment.
#pragma once

#include "base/base_structures.h"
#include "base/definition_ip_addresses.h"
#include "base/base_5tuple.h"
#include "base/definition_tcp_conversationstate.h"
#include "base/definition_tcp_structures.h"
#include "segment/segment_record.h"
#include "storage/class_tcpconversation_manager.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class tRawFrame;
class tParseMaster;
class tExtendedSymptoms;
class tRetransmissions;
enum class tRetransmissionKind : std::uint8_t;

// What the analysis follows beyond the state records, and how it tells connections apart. An
// engine takes it when it is made and only reads it afterwards: every engine of a run (its shards,
// its partitions, the second readings of the page and the annotated capture, the analysis of the
// worst connections again) is made from the one value of the run.
struct tAnalysisOptions {
  // The extended symptoms (duplicate ACKs, out-of-order arrivals, segments the capture missed,
  // keep-alives and the other symptoms of tExtendedSymptoms). Off: the analysis keeps nothing and
  // does nothing extra for them.
  bool ExtendedSymptoms = false;
  // The following of retransmissions per direction (tRetransmissions). Off: nothing is kept for it.
  bool Retransmissions = false;
  // Leaves the MAC pair out of what tells connections apart: for networks whose two directions
  // use different MAC pairs (a pair of routers, HSRP or VRRP, asymmetric routing), where the two
  // directions would otherwise be two connections.
  bool AnchorWithoutMACPair = false;

  friend bool operator==(const tAnalysisOptions &, const tAnalysisOptions &) = default;
};

class tConversationTCPChecker {
public:
  // With a conversation manager of its own.
  explicit tConversationTCPChecker(const tAnalysisOptions &Options = {});
  // With a manager that stays the caller's; a null manager raises EAssertionFailed.
  explicit tConversationTCPChecker(tTCPConversationManager *FlowManager, const tAnalysisOptions &Options = {});
  ~tConversationTCPChecker();
  tConversationTCPChecker(const tConversationTCPChecker &) = delete;
  tConversationTCPChecker &operator=(const tConversationTCPChecker &) = delete;

  // The options the engine was made with.
  const tAnalysisOptions &Options() const { return priv_Options; }
  // The extended analysis, or nullptr when it is off.
  const tExtendedSymptoms *ExtendedSymptoms() const { return priv_Extended.get(); }
  // The retransmission tracker, or nullptr when it is off.
  const tRetransmissions *Retransmissions() const { return priv_Retransmissions.get(); }

  // Lets the finalisation use a second thread (off by default). The results are the same either
  // way.
  void SetWorkerThread(bool On) { priv_WorkerThread = On; }

  // Moves to the next pass; leaving pass 1 finalises every connection.
  void PrepareNextPass();
  // A stream's end of one connection: every incarnation of List is finalised on its own (as the
  // end of pass 1 finalises every connection, without the socket and address-pair statistics),
  // handed to Each oldest first, and then forgotten with its list and its records beside the
  // flows; a later segment of the list's anchor and 5-tuple begins a new connection.
  void ConcludeList(tTCPFlowList &List, const std::function<void(const tTCPFlow &Flow)> &Each);
  // The list of the segment analysed last (nullptr when it was filed under none).
  tTCPFlowList *ListOf(const tTCPSegment &Segment) const;
  // Decodes one frame up to layer 4 and analyses its TCP segments; the frame stays the caller's.
  void AddFrame(const tRawFrame &Frame);
  // Analyses an already decoded frame.
  void AddFrame(const tParseMaster &Master, const tFileFrameLocation &FrameLocation);
  // Analyses one segment: pass 1 runs the state machine, pass 2 only counts the frame.
  void AddSegment(const tTCPSegment &Segment);
  // Starts loading what the lookup of a segment a few ahead of the current one will touch.
  void Prefetch(const tTCPSegment &Segment) const;
  // The later steps for segments nearer the current one (kPrefetchListAhead and
  // kPrefetchFlowAhead before it): the connection list, then its newest connection.
  void PrefetchList(const tTCPSegment &Segment) const;
  void PrefetchFlow(const tTCPSegment &Segment) const;
  static constexpr std::size_t kPrefetchListAhead = 4;
  static constexpr std::size_t kPrefetchFlowAhead = 2;

  // Called in pass 2 with a segment of one of the observed connections and the connection.
  using tSegmentObserver = std::function<void(const tTCPSegment &Segment, const tTCPFlow &Flow)>;
  // From now on, pass 2 hands every segment that belongs to one of Flows to Observer (a second
  // reading of the captures for a few connections, without keeping the segments of all). A
  // segment belongs to the incarnation whose first to last frame (file order) includes its
  // frame. An empty list or observer ends the observation. Pass 1 is not affected.
  void ObserveSegments(const std::vector<const tTCPFlow *> &Flows, tSegmentObserver Observer);

  // The connection with creation number Index (from 1), or nullptr.
  tTCPFlow *GetFlowByAbsoluteIndex(std::int32_t Index) const;

  // The incarnation the most recent segment of this pass was accounted to (nullptr before the
  // first segment and after a pass ends).
  const tTCPFlow *LastFlow() const { return priv_LastFlow; }
  // What the retransmission tracker found the most recent segment of pass 1 to be (None while
  // retransmissions are not followed).
  tRetransmissionKind LastRetransmissionKind() const { return priv_LastRetransmissionKind; }

  std::int32_t CurrentPass() const { return priv_currentpass; }
  // The state written by the most recent segment (after finalisation: of the last connection).
  tTCPBasicConversationState LastState() const {
    return priv_LastFlow != nullptr ? priv_LastFlow->BasicState() : priv_laststate;
  }
  std::int32_t FlowCount() const;
  std::int32_t SocketCount() const;
  std::int32_t SocketPairCount() const;
  const tTCPConversationManager &FlowManager() const { return *priv_TCPFlowManager; }
  tTCPConversationManager &FlowManager() { return *priv_TCPFlowManager; }

  // Statistics of the finalisation (filed under the binary forms of the sockets' and address
  // pairs' dictionary keys); false when there is no entry for the socket or pair. They are
  // built when first read, by this or by a flow's statistics readers.
  bool GetSocketInfo(const tIPSocket &Socket, tSocketInfo &Info) const;
  bool GetIPPairInfo(const tIPAddressPair &Pair, tIPPairFlowInfo &Info) const;

  // Completes one state record once all its segments are known: one-sided FINs, GapRatio,
  // refined capture location, symptom groups, criticalities and score.
  static void FinalizeState(tTCPBasicConversationState &State);
  static void FinalizeState(tConclusionFields &State);

private:
  // Working values of the segment being analysed.
  struct tSegmentContext {
    const tTCPSegment &Seg;
    tIPAddress Source;      // the segment's addresses, in the family of the client address
    tIPAddress Destination;
    bool C = false;         // the segment comes from the client
    std::int32_t ClientPort = -1;   // port of the client side; -1 when not known
    bool ClientPortChanged = false; // the roles were exchanged
  };

  // Makes what the options ask for (the extended analysis, the retransmission tracker).
  void TakeOptions();
  void ProcessInitialTCPDetails(const tTCPSegment &Segment);
  void ProcessPass2Segment(const tTCPSegment &Segment);
  void ObserveSegment(const tTCPSegment &Segment);
  void FinalizeAllStates();
  // The socket and address-pair records of every flow (the store runs it for their first
  // reader).
  void FillStatistics();

  // The state machine for a segment that continues the incarnation F, applied to S (F's state
  // or a copy of it); F may be replaced by another incarnation of the same list, whose state S
  // then is. S with TotalPackets 0 afterwards is a new incarnation. True when the rules took the
  // segment as the client's.
  bool ProcessSegment(tTCPBasicConversationState &S, tTCPFlow *&F, const tTCPSegment &Segment);
  // True when the segment can neither start a new incarnation nor move to another one: unless
  // something watches the state change segment by segment, the rules may then work on F's own
  // state instead of a copy.
  static bool UpdatesInPlace(const tTCPFlow &F, const tTCPSegment &Segment);
  // What every segment sets after the rules: the last frame and the location (FromClient: the
  // segment comes from the client of S).
  void TakeFrame(tTCPBasicConversationState &S, const tTCPSegment &Segment, bool FromClient);
  // The state of a connection whose first segment this is.
  tTCPBasicConversationState NewState(const tTCPSegment &Segment);
  // The same made in S (a state as default construction makes it).
  void FillNewState(tTCPBasicConversationState &S, const tTCPSegment &Segment);
  // What every segment analysed in its flow's own state ends with.
  void FinishSegment(tTCPFlow &F);
  // A segment whose TCP header the capture cut short: counted for its connection, read by no rule.
  void TakeCutSegment(const tTCPSegment &Segment);
  // The newest incarnation of the segment's 4-tuple under its anchor, or nullptr.
  tTCPFlow *NewestIncarnation(const tTCPSegment &Segment) const;
  // Handshake rules; true when S was replaced by a new incarnation. One handler per group of
  // handshake states.
  bool HandshakeRules(tTCPBasicConversationState &S, tSegmentContext &Ctx);
  bool SYNBeforeHandshake(tTCPBasicConversationState &S, tSegmentContext &Ctx);
  bool SYNAfterClientSYN(tTCPBasicConversationState &S, tSegmentContext &Ctx);
  void SYNAfterSYNACK(tTCPBasicConversationState &S, tSegmentContext &Ctx);
  bool SYNAfterHandshake(tTCPBasicConversationState &S, tSegmentContext &Ctx);
  // S becomes the state of a new incarnation that Seg opens.
  void NewIncarnation(tTCPBasicConversationState &S, const tTCPSegment &Seg, bool Reused, bool Premature);
  void FINRules(tTCPBasicConversationState &S, tSegmentContext &Ctx);
  void RSTRules(tTCPBasicConversationState &S, tTCPFlow *&F, tSegmentContext &Ctx);
  // The reset rules of each side, by the reset state so far.
  void ClientResetRules(tTCPBasicConversationState &S, const tTCPSegment &Seg);
  void ServerResetRules(tTCPBasicConversationState &S, const tTCPSegment &Seg);
  void ACKRules(tTCPBasicConversationState &S, tTCPFlow *&F, tSegmentContext &Ctx);
  // Another incarnation than Current that the manager's sequence search finds for Sequence (the
  // one found last, then newest first), or nullptr.
  tTCPFlow *OtherIncarnationFor(const tTCPSegment &Segment, const tTCPSequence &Sequence,
                                const tTCPFlow *Current);


  tTCPConversationManager *priv_TCPFlowManager = nullptr;
  std::unique_ptr<tTCPConversationManager> priv_OwnFlowManager;
  bool priv_ExternalFlowManager = false;
  std::unique_ptr<tExtendedSymptoms> priv_Extended; // null unless the extended symptoms are on
  std::unique_ptr<tRetransmissions> priv_Retransmissions; // null unless retransmissions are followed
  const tAnalysisOptions priv_Options;
  tRetransmissionKind priv_LastRetransmissionKind{}; // see LastRetransmissionKind
  std::int32_t priv_currentpass = 0;
  // The incarnation written by the most recent segment of this pass. Its state is the last
  // state; priv_laststate takes a copy only when the pass ends, not for every segment.
  tTCPFlow *priv_LastFlow = nullptr;
  tTCPBasicConversationState priv_laststate;
  bool priv_Pass1Finalized = false;
  bool priv_WorkerThread = false;
  // Pass 2 observation (ObserveSegments); empty unless a caller asked for it.
  std::unordered_set<const tTCPFlow *> priv_ObservedFlows;
  tSegmentObserver priv_SegmentObserver;
  bool priv_ISNUpdated = false;
  std::vector<tTCPSegment> priv_FrameSegments; // the segments of the frame being added
};
