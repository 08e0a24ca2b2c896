/*
 * Keeps TCP connections grouped by conversation. A store owns every flow in reusable positions, a
 * flow list chains the incarnations of one base tuple from the newest back, and the manager finds
 * lists through two open-addressed tables (by anchored base tuple and by 5-tuple) plus a map of
 * anchors joined later. A flow's basic state is held packed or, when a field does not fit, as a
 * whole record; the store's working set unpacks flows into slots and packs an evicted occupant
 * back. Per-socket and per-address-pair statistics are interned in shared arrays that flows
 * reference by position, and can be filled by a callback on first read under a lock. Released
 * lists and flows leave their numbers on free stacks for reuse.
 */
#include "storage/class_tcpconversation_manager.h"

#include "base/base_exceptions.h"
#include "base/class_logging.h"

#include <cstring>
#include <string>

// ---------------------------------------------------------------------------------------------
// tSocketInfo

void tSocketInfo::initialize() { *this = tSocketInfo{}; }

// Every counter and symptom is reset before the socket is taken, so a reused record carries no
// counts from an earlier socket.
void tSocketInfo::initialize(const tIPSocket &NewSocket) {
  *this = tSocketInfo{};
  Socket = NewSocket;
}

// The IPv4 and IPv6 forms are turned into the generic socket and then take the same reset path.
void tSocketInfo::initialize(const tIPv4Socket &NewSocket) {
  tIPSocket s;
  s.initialize(NewSocket);
  initialize(s);
}

void tSocketInfo::initialize(const tIPv6Socket &NewSocket) {
  tIPSocket s;
  s.initialize(NewSocket);
  initialize(s);
}

// Counts one connection seen at this socket. The role comes from comparing this socket's address
// with the client address: equal means this socket initiated; only the address is compared, not
// the port.
void tSocketInfo::update(const tStatisticsFields &State) {
  const bool isClient = Socket.IPAddress == State.ClientIPAddress;
  if (isClient)
    ++ConnectionsInitiated;
  else
    ++ConnectionsReceived;

  // Only the failure outcomes below end the current run of accepted connections.
  bool streakEnds = false;
  switch (State.Handshake) {
  // SYN without an answer. On the client side it counts as blocked by the remote socket only when
  // the SYN was sent again (more than one seen); a single unanswered SYN counts only as failed. On
  // the server side it counts as blocked locally.
  case hsSYNSent:
    ++ConnectionsFailed;
    if (isClient) {
      if (State.SynPacketsSeen > 1) ++ConnectionsBlockedByRemoteSocket;
    } else {
      ++ConnectionsBlockedByLocalSocket;
    }
    streakEnds = true;
    break;
  // A reset in answer to the SYN is a refusal by the side that did not initiate.
  case hsSYNReset:
    ++ConnectionsFailed;
    if (isClient)
      ++ConnectionsRefusedByRemoteSocket;
    else
      ++ConnectionsRefusedByLocalSocket;
    streakEnds = true;
    break;
  // Reset after the handshake was half open: the refusal is charged the opposite way from
  // hsSYNReset, so the client side records a local refusal.
  case hsHalfOpenReset:
    ++ConnectionsFailed;
    if (isClient)
      ++ConnectionsRefusedByLocalSocket;
    else
      ++ConnectionsRefusedByRemoteSocket;
    streakEnds = true;
    break;
  // Any handshake that reached at least the SYN-ACK counts as accepted and extends the current
  // streak.
  case hsSYNACKSent:
  case hsHalfOpen:
  case hsComplete:
    ++ConnectionsAccepted;
    ++SuccessStreak;
    break;
  // Other handshake states count only toward initiated or received.
  default:
    break;
  }
  // LongestStreak only changes when a streak ends, so a run still going is not in it. Example:
  // accepted, accepted, failed leaves LongestStreak 2 and SuccessStreak 0.
  if (streakEnds) {
    if (SuccessStreak > LongestStreak) LongestStreak = SuccessStreak;
    SuccessStreak = 0;
  }

  // Accepted is compared with the counter of the role in this call. Example: a client with 3
  // initiated and 2 accepted gets the symptom; nothing here removes it again.
  if (ConnectionsAccepted != (isClient ? ConnectionsInitiated : ConnectionsReceived))
    Symptoms.include(ssSomeConnectionsRefused);
}

// Addresses compare member by member (SameAddressFields), so that interning never hands back a
// record that differs from the one written in any field.
bool tSocketInfo::operator==(const tSocketInfo &o) const {
  return Socket.VLANID == o.Socket.VLANID && Socket.Port == o.Socket.Port &&
         SameAddressFields(Socket.IPAddress, o.Socket.IPAddress) &&
         ConnectionsInitiated == o.ConnectionsInitiated &&
         ConnectionsReceived == o.ConnectionsReceived &&
         ConnectionsAccepted == o.ConnectionsAccepted && ConnectionsFailed == o.ConnectionsFailed &&
         ConnectionsRefusedByRemoteSocket == o.ConnectionsRefusedByRemoteSocket &&
         ConnectionsBlockedByRemoteSocket == o.ConnectionsBlockedByRemoteSocket &&
         ConnectionsRefusedByLocalSocket == o.ConnectionsRefusedByLocalSocket &&
         ConnectionsBlockedByLocalSocket == o.ConnectionsBlockedByLocalSocket &&
         SuccessStreak == o.SuccessStreak && LongestStreak == o.LongestStreak &&
         Symptoms == o.Symptoms;
}

// ---------------------------------------------------------------------------------------------
// tIPPairFlowInfo

void tIPPairFlowInfo::initialize() {
  // RTTStats is restarted from zero and both SYN counters are cleared; the pair's addresses are
  // left empty.
  IPAddressPair.initialize();
  RTTStats.initialize(0);
  SourceSYNPacketSent = 0;
  DestinationSYNPacketSent = 0;
}

// AddressA becomes the source and AddressB the destination; RTTStats restarts from the initial RTT
// given in nanoseconds.
void tIPPairFlowInfo::initialize(const tIPAddress &AddressA, const tIPAddress &AddressB,
                                 std::int64_t iRTTns, std::int32_t SourceSYNPackets,
                                 std::int32_t DestinationSYNPackets) {
  IPAddressPair.Source = AddressA;
  IPAddressPair.Destination = AddressB;
  RTTStats.initialize(iRTTns);
  SourceSYNPacketSent = SourceSYNPackets;
  DestinationSYNPacketSent = DestinationSYNPackets;
}

void tIPPairFlowInfo::initialize(const tIPAddressPair &AddressPair, std::int64_t iRTTns,
                                 std::int32_t SourceSYNPackets,
                                 std::int32_t DestinationSYNPackets) {
  initialize(AddressPair.Source, AddressPair.Destination, iRTTns, SourceSYNPackets,
             DestinationSYNPackets);
}

// Addresses compare field by field and every RTT statistic separately, so interning only reuses a
// record equal in all of them, HopDistance included.
bool tIPPairFlowInfo::operator==(const tIPPairFlowInfo &o) const {
  return SameAddressFields(IPAddressPair.Source, o.IPAddressPair.Source) &&
         SameAddressFields(IPAddressPair.Destination, o.IPAddressPair.Destination) &&
         RTTStats.Min == o.RTTStats.Min && RTTStats.Max == o.RTTStats.Max &&
         RTTStats.Total == o.RTTStats.Total && RTTStats.NumValues == o.RTTStats.NumValues &&
         SourceSYNPacketSent == o.SourceSYNPacketSent &&
         DestinationSYNPacketSent == o.DestinationSYNPacketSent && HopDistance == o.HopDistance;
}

// ---------------------------------------------------------------------------------------------
// tTCPFlow

tTCPFlow::tTCPFlow(std::int32_t FlowIndex, std::uint32_t ISN, std::int32_t VLANID,
                   std::uint32_t InterfaceID, const t5Tuple &Tuple, tTCPFlowStore *Store)
    : priv_ISN(0, ISN), priv_Store(Store), priv_FlowIndex(FlowIndex), priv_VLANID(VLANID),
      priv_InterfaceID(InterfaceID) {
  // Any version other than 4 is treated as IPv6. The raw bytes of the matching socket pair go into
  // priv_Pair, and priv_PairVersion tells the readers below which layout to copy back out.
  priv_PairVersion = Tuple.IPVersion == 4 ? 4 : 6;
  if (priv_PairVersion == 4)
    std::memcpy(priv_Pair, &Tuple.IPv4SocketPair, sizeof Tuple.IPv4SocketPair);
  else
    std::memcpy(priv_Pair, &Tuple.IPv6SocketPair, sizeof Tuple.IPv6SocketPair);
}

// The raw bytes are copied into a typed local before they are read, restoring the layout the
// constructor stored.
void tTCPFlow::Addresses(tIPAddress &Source, tIPAddress &Destination) const {
  if (priv_PairVersion == 4) {
    tIPv4SocketPair v4;
    std::memcpy(&v4, priv_Pair, sizeof v4);
    Source.initialize(v4.Source.IPAddress);
    Destination.initialize(v4.Destination.IPAddress);
  } else {
    tIPv6SocketPair v6;
    std::memcpy(&v6, priv_Pair, sizeof v6);
    Source.initialize(v6.Source.IPAddress);
    Destination.initialize(v6.Destination.IPAddress);
  }
}

tIPSocketPair tTCPFlow::SocketPair() const {
  tIPSocketPair pair;
  if (priv_PairVersion == 4) {
    tIPv4SocketPair v4;
    std::memcpy(&v4, priv_Pair, sizeof v4);
    pair.initialize(v4);
  } else {
    tIPv6SocketPair v6;
    std::memcpy(&v6, priv_Pair, sizeof v6);
    pair.initialize(v6);
  }
  return pair;
}

// A flow with a full record answers from it; otherwise the fields come from the packed state, with
// the client address from ClientIP().
tStatisticsFields tTCPFlow::StatisticsFields() const {
  if (const tTCPBasicConversationState *full = Full()) return tStatisticsFields::Of(*full);
  return {ClientIP(), priv_State.InitialRTTns(), priv_State.SynPacketsSeen(), priv_State.Handshake(),
          priv_State.ClientTTL(), priv_State.ServerTTL()};
}

// The packed state does not hold the flow's addresses, so they are read from the socket pair and
// passed in for unpacking.
void tTCPFlow::LoadBasicState(tTCPBasicConversationState &Out) const {
  if (const tTCPBasicConversationState *full = Full()) {
    Out = *full;
    return;
  }
  tIPAddress source, destination;
  Addresses(source, destination);
  priv_State.Unpack(Out, source, destination);
}

// The GUID may be set only when none is held yet; after that, every state written must carry the
// same GUID.
void tTCPFlow::SetBasicState(const tTCPBasicConversationState &Value) {
  const tTCPBasicConversationState *full = Full();
  const tGUID &current = full != nullptr ? full->GUID : priv_State.GUID();
  SEG_ASSERT(Value.GUID == current || current.isEmpty(),
             "GUID mismatch, something went wrong (tTCPFlow.SetNewBasicState)");
  // The flow list finds its incarnations by their current ISN (FlowByISN), so taking the new
  // value is all the re-filing there is.
  if (Value.InitialSequenceNo != priv_ISN) priv_ISN = Value.InitialSequenceNo;
  // A flow that already holds a whole record takes the value in place; otherwise it is packed,
  // which may still end in a whole record.
  if (tTCPBasicConversationState *whole = WholeBasicState()) {
    *whole = Value;
    return;
  }
  Pack(Value);
}

tConclusionFields tTCPFlow::Conclusions() const {
  if (const tTCPBasicConversationState *full = Full()) return tConclusionFields::Of(*full);
  tConclusionFields c;
  priv_State.LoadConclusions(c);
  return c;
}

// Writes only the conclusion fields, leaving the rest of the state as it is.
void tTCPFlow::SetConclusions(const tConclusionFields &Value) {
  if (tTCPBasicConversationState *whole = WholeBasicState()) {
    Value.WriteInto(*whole);
    return;
  }
#ifdef SEGSCOPE_CHECK_STORED_STATE
  tTCPBasicConversationState expected = BasicState();
  Value.WriteInto(expected);
#endif
  // When the packed form cannot hold the totals, the full state is read, merged with the totals
  // and packed again as a whole, so the flow may end up with a whole record.
  if (!priv_State.StoreConclusions(Value)) {
    // Totals the packed form does not hold: the whole record takes them.
    tTCPBasicConversationState state = BasicState();
    Value.WriteInto(state);
    Pack(state);
    return;
  }
#ifdef SEGSCOPE_CHECK_STORED_STATE
  SEG_ASSERT(tTCPStoredConversationState::SameState(BasicState(), expected),
             "The packed connection state reads back differently (tTCPFlow.SetConclusions)");
#endif
}

// priv_Packed is set before packing, so the working set later loads this flow's state instead of
// starting from defaults, whether or not the packed form succeeds.
void tTCPFlow::Pack(const tTCPBasicConversationState &Value) {
  tIPAddress source, destination;
  Addresses(source, destination);
  priv_Packed = true;
  if (!priv_State.Pack(Value, source, destination)) {
    // A field beyond the packed form's range (a packed record left half written is not read).
    priv_Whole = std::make_unique<tTCPBasicConversationState>(Value);
    return;
  }
#ifdef SEGSCOPE_CHECK_STORED_STATE
  // In checking builds, the packed record is unpacked again and must equal the value that was
  // written.
  tTCPBasicConversationState back;
  priv_State.Unpack(back, source, destination);
  SEG_ASSERT(tTCPStoredConversationState::SameState(back, Value),
             "The packed connection state reads back differently (tTCPFlow.Pack)");
#endif
}

namespace {
// Marked noreturn, so a caller never goes on to index the frame counters with a bad pass.
[[noreturn]] void InvalidPass(std::uint8_t Pass, const char *file, int line) {
  const std::string text =
      "Invalid Pass count: " + std::to_string(Pass) + " (tTCPFlow.IncPassFrameCount)";
  RaiseAssertion(text.c_str(), file, line);
}
} // namespace

// Passes are 1-based: pass 1 counts in slot 0 and pass 2 in slot 1; any other value raises an
// assertion.
void tTCPFlow::IncFrameCount(std::uint8_t Pass) {
  if (Pass != 1 && Pass != 2) InvalidPass(Pass, __FILE__, __LINE__);
  ++priv_FrameCount[Pass - 1];
}

std::uint64_t tTCPFlow::FrameCount(std::uint8_t Pass) const {
  if (Pass != 1 && Pass != 2) InvalidPass(Pass, __FILE__, __LINE__);
  return priv_FrameCount[Pass - 1];
}

// True when Sequence falls in the client's range or the server's range. Example: ISN 1000, last
// client sequence 5000 and a server window of 2000 give a client range from 1000 to 7000. A flow
// without a full record asks its packed state.
bool tTCPFlow::DetermineSequenceMatch(const tTCPSequence &Sequence) const {
  if (Full() == nullptr) return priv_State.SequenceMatches(Sequence);
  const tTCPBasicConversationState &S = *Full();
  if (S.InitialSequenceNo <= Sequence &&
      Sequence <= S.LastSeenClientSeq + static_cast<std::uint32_t>(S.ServerWindow.CurrentSize))
    return true;
  return S.SYNACKSequenceNo <= Sequence &&
         Sequence <= S.LastSeenServerSeq + static_cast<std::uint32_t>(S.ClientWindow.CurrentSize);
}

// The value is interned, so equal records from different flows share one entry; the flow keeps
// only the entry's position.
void tTCPFlow::SetSourceSocketInfo(const tSocketInfo &Value) {
  SEG_ASSERT(priv_Store != nullptr, "Flow without store (tTCPFlow.SetSourceSocketInfo)");
  const std::uint32_t position = priv_Store->InternSocketInfo(Value);
  priv_Store->MutablePositions(priv_StorePosition).SourceSocket = position;
}

void tTCPFlow::SetDestinationSocketInfo(const tSocketInfo &Value) {
  SEG_ASSERT(priv_Store != nullptr, "Flow without store (tTCPFlow.SetDestinationSocketInfo)");
  const std::uint32_t position = priv_Store->InternSocketInfo(Value);
  priv_Store->MutablePositions(priv_StorePosition).DestinationSocket = position;
}

void tTCPFlow::SetIPPairInfo(const tIPPairFlowInfo &Value) {
  SEG_ASSERT(priv_Store != nullptr, "Flow without store (tTCPFlow.SetIPPairInfo)");
  const std::uint32_t position = priv_Store->InternIPPairInfo(Value);
  priv_Store->MutablePositions(priv_StorePosition).IPPair = position;
}

// The positions are stored as given, without interning; they must already index existing entries
// in the store's arrays.
void tTCPFlow::SetStatisticsPositions(std::uint32_t SourceSocket, std::uint32_t DestinationSocket,
                                      std::uint32_t IPPair) {
  SetSocketInfoPositions(SourceSocket, DestinationSocket);
  SetIPPairInfoPosition(IPPair);
}

void tTCPFlow::SetSocketInfoPositions(std::uint32_t SourceSocket, std::uint32_t DestinationSocket) {
  SEG_ASSERT(priv_Store != nullptr, "Flow without store (tTCPFlow.SetStatisticsPositions)");
  tTCPFlowStore::tStatisticsPositions &positions = priv_Store->MutablePositions(priv_StorePosition);
  positions.SourceSocket = SourceSocket;
  positions.DestinationSocket = DestinationSocket;
}

void tTCPFlow::SetIPPairInfoPosition(std::uint32_t IPPair) {
  SEG_ASSERT(priv_Store != nullptr, "Flow without store (tTCPFlow.SetStatisticsPositions)");
  priv_Store->MutablePositions(priv_StorePosition).IPPair = IPPair;
}

// Each reader waits for the store's records to be filled before it reads its position in them.
const tSocketInfo &tTCPFlow::SourceSocketInfo() const {
  // A flow without a store, such as a released placeholder, reads the shared default record.
  if (priv_Store == nullptr) return tTCPFlowStore::InitialSocketInfo();
  priv_Store->AwaitStatistics();
  return priv_Store->SocketInfo(priv_Store->Positions(priv_StorePosition).SourceSocket);
}

const tSocketInfo &tTCPFlow::DestinationSocketInfo() const {
  if (priv_Store == nullptr) return tTCPFlowStore::InitialSocketInfo();
  priv_Store->AwaitStatistics();
  return priv_Store->SocketInfo(priv_Store->Positions(priv_StorePosition).DestinationSocket);
}

const tIPPairFlowInfo &tTCPFlow::IPPairInfo() const {
  if (priv_Store == nullptr) return tTCPFlowStore::InitialIPPairInfo();
  priv_Store->AwaitStatistics();
  return priv_Store->IPPairInfo(priv_Store->Positions(priv_StorePosition).IPPair);
}

// ---------------------------------------------------------------------------------------------
// tTCPFlowStore

tTCPBasicConversationState &tTCPFlowStore::Unpacked(tTCPFlow &Flow) {
  // A flow with a whole record is returned directly and takes no working slot.
  if (tTCPBasicConversationState *whole = Flow.WholeBasicState()) return *whole;
  // The slots are made on first use.
  if (priv_WorkingSet.empty()) priv_WorkingSet.resize(kWorkingSetSlots);
  // Each flow maps to one slot; a different flow found there is evicted and packed back first.
  tWorkingSlot &slot = priv_WorkingSet[SlotOf(Flow)];
  if (slot.Flow != nullptr) {
    tTCPFlow *previous = slot.Flow;
    slot.Flow = nullptr; // out of the set before it packs, or it would write the slot again
    previous->Pack(slot.State);
  }
  // A flow never packed starts from the default state. The reference returned stays valid only
  // until another flow is unpacked into the same slot or the working set is packed.
  if (Flow.priv_Packed)
    Flow.LoadBasicState(slot.State);
  else
    slot.State = tTCPBasicConversationState{}; // what the packed record of a new flow holds
  slot.Flow = &Flow;
  return slot.State;
}

// Writes every occupied slot back and leaves them all empty, clearing each slot before its flow
// packs, as Unpacked does.
void tTCPFlowStore::PackWorkingSet() {
  for (tWorkingSlot &slot : priv_WorkingSet) {
    if (slot.Flow == nullptr) continue;
    tTCPFlow *flow = slot.Flow;
    slot.Flow = nullptr;
    flow->Pack(slot.State);
  }
}

// A function-local static gives one shared default record, built on first call.
const tSocketInfo &tTCPFlowStore::InitialSocketInfo() {
  static const tSocketInfo initial{};
  return initial;
}

const tIPPairFlowInfo &tTCPFlowStore::InitialIPPairInfo() {
  static const tIPPairFlowInfo initial = [] {
    tIPPairFlowInfo r;
    r.initialize();
    return r;
  }();
  return initial;
}

// Freed positions are reused last-freed first before the array grows. priv_Created counts every
// flow made, reused positions included; with priv_KeepNumbers each position records the creation
// number of its current flow.
tTCPFlow &tTCPFlowStore::NewFlow(std::int32_t FlowIndex, std::uint32_t ISN, std::int32_t VLANID,
                                 std::uint32_t InterfaceID, const t5Tuple &Tuple) {
  ++priv_Created;
  std::uint32_t position;
  tTCPFlow *flow;
  if (!priv_FreePositions.empty()) {
    position = priv_FreePositions.back();
    priv_FreePositions.pop_back();
    flow = &priv_Flows.replace(position, FlowIndex, ISN, VLANID, InterfaceID, Tuple, this);
  } else {
    position = static_cast<std::uint32_t>(priv_Flows.size());
    flow = &priv_Flows.emplace_back(FlowIndex, ISN, VLANID, InterfaceID, Tuple, this);
  }
  flow->priv_StorePosition = position;
  if (priv_KeepNumbers) {
    if (position >= priv_Numbers.size()) priv_Numbers.resize(position + 1);
    priv_Numbers[position] = priv_Created;
  }
  return *flow;
}

// The slot is cleared without packing, so the released flow's unpacked state is dropped.
void tTCPFlowStore::ReleaseFlow(tTCPFlow &Flow) {
  if (!priv_WorkingSet.empty()) {
    tWorkingSlot &slot = priv_WorkingSet[SlotOf(Flow)];
    if (slot.Flow == &Flow) slot.Flow = nullptr;
  }
  const std::uint32_t position = Flow.priv_StorePosition;
  if (position < priv_Numbers.size()) priv_Numbers[position] = 0;
  // The position keeps an empty placeholder flow with no store, which keeps its position number,
  // and the position joins the free stack.
  tTCPFlow &empty = priv_Flows.replace(position, 0, 0u, 0, 0u, t5Tuple{}, nullptr);
  empty.priv_StorePosition = position;
  priv_FreePositions.push_back(position);
}

// The table grows only to the flow count, so Position must be below it; new entries start at their
// defaults.
tTCPFlowStore::tStatisticsPositions &tTCPFlowStore::MutablePositions(std::uint32_t Position) {
  if (Position >= priv_StatisticsPositions.size()) priv_StatisticsPositions.resize(priv_Flows.size());
  return priv_StatisticsPositions[Position];
}

// Entry 0 holds the default record and answers for any value equal to it. A record whose key is
// already filed but whose counters differ is appended as another copy.
std::uint32_t tTCPFlowStore::InternSocketInfo(const tSocketInfo &Value) {
  if (Value == priv_SocketInfos[0]) return 0;
  auto [position, added] = priv_SocketInfoByKey.tryEmplace(Value.BinaryKey(), 0u);
  if (!added && priv_SocketInfos[position] == Value) return position;
  priv_SocketInfos.push_back(Value);
  position = static_cast<std::uint32_t>(priv_SocketInfos.size() - 1);
  return position;
}

std::uint32_t tTCPFlowStore::InternIPPairInfo(const tIPPairFlowInfo &Value) {
  if (Value == priv_IPPairInfos[0]) return 0;
  auto [position, added] = priv_IPPairInfoByKey.tryEmplace(Value.BinaryKey(), 0u);
  if (!added && priv_IPPairInfos[position] == Value) return position;
  priv_IPPairInfos.push_back(Value);
  position = static_cast<std::uint32_t>(priv_IPPairInfos.size() - 1);
  return position;
}

// The first request for a socket's key appends a record reset for that socket; later requests
// return the position filed for the key, whatever its counters hold.
std::uint32_t tTCPFlowStore::SocketInfoFor(const tIPSocket &Socket) {
  auto [position, added] = priv_SocketInfoByKey.tryEmplace(Socket.BinaryKey(), 0u);
  if (added) {
    position = static_cast<std::uint32_t>(priv_SocketInfos.size());
    priv_SocketInfos.emplace_back().initialize(Socket);
  }
  return position;
}

// Added tells the caller the record is new and blank, since initialize() leaves its addresses
// empty.
std::uint32_t tTCPFlowStore::IPPairInfoFor(const tIPAddressPair &Pair, bool &Added) {
  auto [position, added] = priv_IPPairInfoByKey.tryEmplace(Pair.BinaryKey(), 0u);
  Added = added;
  if (added) {
    position = static_cast<std::uint32_t>(priv_IPPairInfos.size());
    priv_IPPairInfos.emplace_back().initialize();
  }
  return position;
}

// Waits for any pending fill before looking up; an unknown key gives null.
const tSocketInfo *tTCPFlowStore::FindSocketInfo(const tIPSocketKey &Key) const {
  AwaitStatistics();
  const std::uint32_t *position = priv_SocketInfoByKey.find(Key);
  return position == nullptr ? nullptr : &priv_SocketInfos[*position];
}

const tIPPairFlowInfo *tTCPFlowStore::FindIPPairInfo(const tIPAddressPairKey &Key) const {
  AwaitStatistics();
  const std::uint32_t *position = priv_IPPairInfoByKey.find(Key);
  return position == nullptr ? nullptr : &priv_IPPairInfos[*position];
}

// The pending flag is set only for a callable Fill, so an empty function cancels a pending fill.
void tTCPFlowStore::FillStatisticsOnFirstRead(std::function<void()> Fill) {
  const std::lock_guard<std::mutex> lock(priv_StatisticsLock);
  priv_FillStatistics = std::move(Fill);
  priv_StatisticsPending.store(priv_FillStatistics != nullptr, std::memory_order_release);
}

void tTCPFlowStore::FillPendingStatistics() const {
  const std::lock_guard<std::mutex> lock(priv_StatisticsLock);
  // The flag is checked again under the lock: two readers may both have seen it set, and the
  // second must not run the fill again.
  if (!priv_StatisticsPending.load(std::memory_order_relaxed)) return; // another reader filled them
  // An entry for every flow first: the filling may set the positions from two threads.
  priv_StatisticsPositions.resize(priv_Flows.size());
  // The fill runs while the lock is held, so other readers wait until it is complete; the flag is
  // cleared only afterwards.
  priv_FillStatistics();
  priv_FillStatistics = nullptr;
  priv_StatisticsPending.store(false, std::memory_order_release);
}

void tTCPFlowStore::ClearStatistics() {
  {
    const std::lock_guard<std::mutex> lock(priv_StatisticsLock);
    priv_FillStatistics = nullptr;
    priv_StatisticsPending.store(false, std::memory_order_release);
  }
  // The arrays keep only their default entry at position 0, and every flow's positions are dropped
  // with the table.
  priv_SocketInfos.resize(1);
  priv_IPPairInfos.resize(1);
  priv_StatisticsPositions.clear();
  priv_StatisticsPositions.shrink_to_fit();
  priv_SocketInfoByKey.clear();
  priv_IPPairInfoByKey.clear();
}

// ---------------------------------------------------------------------------------------------
// tTCPFlowList

tTCPFlowList::tTCPFlowList(const tTCPBaseTuple &BaseTuple, std::uint32_t ISN, tTCPFlowStore &Store)
    : priv_Key(BaseTuple.BinaryKey()) {
  // The first incarnation of a list gets index 1.
  priv_Last = &Store.NewFlow(1, ISN, BaseTuple.Anchor.VLANId, BaseTuple.Anchor.InterfaceID, BaseTuple.Tuple);
}

tTCPFlow &tTCPFlowList::AddFlow(std::uint32_t ISN, std::int32_t VLANID, std::uint32_t InterfaceID,
                               const t5Tuple &Tuple) {
  // The store the list's flows are in, known to each of them.
  tTCPFlow &flow = priv_Last->priv_Store->NewFlow(count() + 1, ISN, VLANID, InterfaceID, Tuple);
  // The new flow becomes the newest and links back to the one before it; it takes the next index
  // after the list's current count.
  flow.priv_Previous = priv_Last;
  priv_Last = &flow;
  return flow;
}

// Index 1 is the oldest. The walk starts at the newest, so with 5 flows, Index 2 takes three steps
// back.
tTCPFlow &tTCPFlowList::getEntry(std::int32_t Index) const {
  SEG_ASSERT(Index >= 1 && Index <= count(), "");
  tTCPFlow *flow = priv_Last;
  for (std::int32_t i = count(); i > Index; --i) flow = flow->priv_Previous;
  return *flow;
}

// Searches from the newest, so the latest incarnation with that ISN wins.
tTCPFlow *tTCPFlowList::FlowByISN(std::uint32_t ISN) const {
  for (tTCPFlow *flow = priv_Last; flow != nullptr; flow = flow->priv_Previous)
    if (flow->priv_ISN.Value == ISN) return flow;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// tTCPConversationManager::tListTable

template <class tMatch>
std::uint32_t tTCPConversationManager::tListTable::Find(std::uint32_t Hash, tMatch &&Match) const {
  // ListNo 0 marks an empty slot and also means not found, since list numbers start at 1. The
  // table size is a power of two, so the mask wraps the probe, and the load limit in Insert keeps
  // an empty slot to end it.
  if (priv_Slots.empty()) return 0;
  const std::size_t mask = priv_Slots.size() - 1;
  for (std::size_t i = Hash & mask;; i = (i + 1) & mask) {
    const tSlot &slot = priv_Slots[i];
    if (slot.ListNo == 0) return 0;
    // The stored hash is compared first, so Match runs only on likely entries.
    if (slot.Hash == Hash && Match(slot.ListNo)) return slot.ListNo;
  }
}

// Duplicates are not checked. Example: with 64 slots, inserting at count 48 gives 196 > 192 and
// grows to 128, so at most 48 entries share 64 slots.
void tTCPConversationManager::tListTable::Insert(std::uint32_t Hash, std::uint32_t ListNo) {
  // Linear probing stays short below three quarters full.
  if ((priv_Count + 1) * 4 > priv_Slots.size() * 3) Grow();
  const std::size_t mask = priv_Slots.size() - 1;
  std::size_t i = Hash & mask;
  while (priv_Slots[i].ListNo != 0) i = (i + 1) & mask;
  priv_Slots[i] = {Hash, ListNo};
  ++priv_Count;
}

// The entry is found by list number along the probe chain of its hash; when it is absent, nothing
// changes.
void tTCPConversationManager::tListTable::Erase(std::uint32_t Hash, std::uint32_t ListNo) {
  if (priv_Slots.empty()) return;
  const std::size_t mask = priv_Slots.size() - 1;
  std::size_t i = Hash & mask;
  for (;; i = (i + 1) & mask) {
    if (priv_Slots[i].ListNo == 0) return;
    if (priv_Slots[i].ListNo == ListNo) break;
  }
  // Backward shift: an entry further on moves into the hole when its probe starts at or before
  // the hole (cyclically), so no probe meets an empty slot before its entry.
  for (std::size_t j = (i + 1) & mask; priv_Slots[j].ListNo != 0; j = (j + 1) & mask) {
    const std::size_t home = priv_Slots[j].Hash & mask;
    // When j has not wrapped past i, the entry moves if its home is at or before the hole or after
    // j; when it has wrapped, the home must be in between. Example with mask 7, hole 2 and j 4:
    // home 1 moves, home 3 stays.
    const bool movable = i <= j ? (home <= i || home > j) : (home <= i && home > j);
    if (movable) {
      priv_Slots[i] = priv_Slots[j];
      i = j;
    }
  }
  // The last hole left by the shifting is emptied.
  priv_Slots[i] = {};
  --priv_Count;
}

void tTCPConversationManager::tListTable::Grow() {
  // Starts at 64 slots and doubles after that, keeping the size a power of two; entries are placed
  // again by their stored hash.
  std::vector<tSlot> old(priv_Slots.empty() ? 64 : priv_Slots.size() * 2);
  old.swap(priv_Slots);
  const std::size_t mask = priv_Slots.size() - 1;
  for (const tSlot &slot : old) {
    if (slot.ListNo == 0) continue;
    std::size_t i = slot.Hash & mask;
    while (priv_Slots[i].ListNo != 0) i = (i + 1) & mask;
    priv_Slots[i] = slot;
  }
}

// ---------------------------------------------------------------------------------------------
// tTCPConversationManager

tTCPConversationManager::tTCPConversationManager() {
  tLogMethodScope trace(SiMain(), "tTCPConversationManager.create");
}

tTCPConversationManager::~tTCPConversationManager() {
  tLogMethodScope trace(SiMain(), "tTCPConversationManager.Destroy");
}

tTCPFlowList *tTCPConversationManager::FindAnchored(const tTCPBaseTupleKey &Key,
                                                    std::uint32_t Hash) const {
  // Segments often come in runs of one connection, and a key once filed keeps its list: the list
  // found last answers again for the same key.
  if (priv_LastFound != nullptr && Hash == priv_LastFoundHash && Key == priv_LastFoundKey) return priv_LastFound;
  // The anchored table is searched first, then the anchors joined later by GetLatestFlow.
  tTCPFlowList *list = nullptr;
  const std::uint32_t listNo = priv_AnchoredConversations.Find(Hash, [&](std::uint32_t No) {
    return priv_Conversations[No - 1].Key() == Key;
  });
  if (listNo != 0) {
    list = &priv_Conversations[listNo - 1];
  } else if (!priv_JoinedAnchors.empty()) {
    const auto it = priv_JoinedAnchors.find(Key);
    if (it != priv_JoinedAnchors.end()) list = it->second;
  }
  // Only hits are cached; a miss leaves the last answer in place.
  if (list != nullptr) {
    priv_LastFound = list;
    priv_LastFoundHash = Hash;
    priv_LastFoundKey = Key;
  }
  return list;
}

// Compares only the tuple part of each list's key. The table holds one list per tuple, the first
// one filed (see AddFlow).
tTCPFlowList *tTCPConversationManager::FindTuple(const t5TupleKey &Key, std::uint32_t Hash) const {
  const std::uint32_t listNo = priv_TupleConversations.Find(Hash, [&](std::uint32_t No) {
    return priv_Conversations[No - 1].Key().Tuple == Key;
  });
  return listNo == 0 ? nullptr : &priv_Conversations[listNo - 1];
}

tTCPFlowList *tTCPConversationManager::FindAnchoredFlowList(const tConversationAnchor &Anchor,
                                                            const t5Tuple &Tuple) const {
  return FindAnchoredFlowList(tTCPBaseTupleLookup::Of(Anchor, Tuple));
}

tTCPFlowList *tTCPConversationManager::FindTupleFlowList(const t5Tuple &Tuple) const {
  // Hashes the raw bytes of the key.
  const t5TupleKey key = Tuple.BinaryKey();
  return FindTuple(key, KeyHash32(&key, sizeof key));
}

tTCPFlow *tTCPConversationManager::AddFlow(const tConversationAnchor &Anchor, const t5Tuple &Tuple,
                                           std::uint32_t ISN) {
  return AddFlow(tTCPBaseTupleLookup::Of(Anchor, Tuple), Anchor, Tuple, ISN);
}

// A known base tuple gets a new incarnation. Otherwise a list number is reused from the free stack
// or appended (numbers are index + 1) and filed in the anchored table.
tTCPFlow *tTCPConversationManager::AddFlow(const tTCPBaseTupleLookup &Lookup, const tConversationAnchor &Anchor,
                                           const t5Tuple &Tuple, std::uint32_t ISN) {
  ++priv_TotalFlowCount;
  const tTCPBaseTupleKey &key = Lookup.Key;
  const std::uint32_t hash = Lookup.Hash;
  tTCPFlow *flow;
  if (tTCPFlowList *list = FindAnchored(key, hash)) {
    flow = &list->AddFlow(ISN, Anchor.VLANId, Anchor.InterfaceID, Tuple);
  } else {
    tTCPBaseTuple baseTuple;
    baseTuple.initialize(Anchor, Tuple);
    std::uint32_t listNo;
    tTCPFlowList *made;
    if (!priv_FreeLists.empty()) {
      listNo = priv_FreeLists.back();
      priv_FreeLists.pop_back();
      made = &priv_Conversations.replace(listNo - 1, baseTuple, ISN, priv_Store);
    } else {
      made = &priv_Conversations.emplace_back(baseTuple, ISN, priv_Store);
      listNo = static_cast<std::uint32_t>(priv_Conversations.size());
    }
    tTCPFlowList &newList = *made;
    newList.priv_No = listNo;
    priv_AnchoredConversations.Insert(hash, listNo);
    const std::uint32_t tupleHash = KeyHash32(&key.Tuple, sizeof key.Tuple);
    // The tuple table gets the new list only when no list has this tuple yet.
    if (FindTuple(key.Tuple, tupleHash) == nullptr) priv_TupleConversations.Insert(tupleHash, listNo);
    flow = &newList.Last();
  }
  // The flow's position, its creation number while nothing was released: the records kept beside
  // the flows by this number are taken again with the position.
  flow->SetGlobalFlowIndex(static_cast<std::int32_t>(flow->StorePosition()) + 1);
  // The count just incremented is replaced by the store's flow count.
  priv_TotalFlowCount = static_cast<std::int32_t>(priv_Store.FlowCount());
  return flow;
}

// The list leaves both tables, the joined anchors and both caches before its flows are released,
// so no lookup returns it afterwards.
void tTCPConversationManager::ReleaseList(tTCPFlowList &List) {
  const std::uint32_t listNo = List.priv_No;
  const tTCPBaseTupleKey key = List.Key();
  priv_AnchoredConversations.Erase(tTCPBaseTupleLookup::HashOf(key), listNo);
  const std::uint32_t tupleHash = KeyHash32(&key.Tuple, sizeof key.Tuple);
  // The tuple entry is erased only when it points at this list, since another list may own the
  // tuple.
  if (FindTuple(key.Tuple, tupleHash) == &List) priv_TupleConversations.Erase(tupleHash, listNo);
  for (auto it = priv_JoinedAnchors.begin(); it != priv_JoinedAnchors.end();)
    it = it->second == &List ? priv_JoinedAnchors.erase(it) : std::next(it);
  if (priv_LastFound == &List) priv_LastFound = nullptr;
  if (priv_FlowCacheList == &List) {
    priv_FlowCacheList = nullptr;
    priv_FlowCache = nullptr;
  }
  // The previous incarnation is read before each release, because releasing overwrites the flow
  // with a placeholder.
  for (tTCPFlow *flow = List.priv_Last; flow != nullptr;) {
    tTCPFlow *previous = flow->PreviousIncarnation();
    priv_Store.ReleaseFlow(*flow);
    flow = previous;
  }
  List.priv_Last = nullptr;
  priv_FreeLists.push_back(listNo);
}

tTCPFlow *tTCPConversationManager::GetLatestFlow(const tConversationAnchor &Anchor,
                                                 const t5Tuple &Tuple, const tTCPSequence &Sequence,
                                                 const tTCPSequence &Acknowledge) {
  return GetLatestFlow(tTCPBaseTupleLookup::Of(Anchor, Tuple), Anchor, Sequence, Acknowledge);
}

tTCPFlow *tTCPConversationManager::GetLatestFlow(const tTCPBaseTupleLookup &Lookup,
                                                 const tConversationAnchor &Anchor, const tTCPSequence &Sequence,
                                                 const tTCPSequence &Acknowledge) {
  const tTCPBaseTupleKey &key = Lookup.Key;
  // The newest incarnation of an anchored list is the answer.
  if (tTCPFlowList *list = FindAnchored(key, Lookup.Hash)) return &list->Last();

  // Otherwise a list filed under the same 5-tuple but another anchor may be the same connection
  // seen elsewhere.
  tTCPFlowList *list = FindTuple(key.Tuple, KeyHash32(&key.Tuple, sizeof key.Tuple));
  if (list == nullptr || list->count() <= 0) return nullptr;
  tTCPFlow &flow = list->Last();
  const tTCPBasicConversationState &S = flow.BasicState();

  // Same VLAN and interface: the segment joins only when Acknowledge equals the next sequence
  // expected from either side.
  if (flow.VLANID() == Anchor.VLANId && flow.InterfaceID() == Anchor.InterfaceID) {
    // Only the MAC pair differs: the same connection when the segment acknowledges what one side
    // is expected to send next.
    if (Acknowledge != S.NextExpectedClientSeq && Acknowledge != S.NextExpectedServerSeq)
      return nullptr;
  } else if (S.ServerPackets == 0) {
    // Another VLAN or interface. A sequence number inside the window of the only side seen so far
    // is taken as a connection of its own.
    if (SequenceIsInWindow(Sequence, S.ClientWindow)) return nullptr;
  } else if (S.ClientPackets == 0) {
    // Only the server side has been seen: a sequence inside its window counts as a connection of
    // its own.
    if (SequenceIsInWindow(Sequence, S.ServerWindow)) return nullptr;
  } else {
    // Both sides have already been seen under the other anchor, so the segment does not join.
    return nullptr;
  }

  // The anchor is filed against the list so FindAnchored finds it directly next time; an existing
  // entry for the key is kept.
  priv_JoinedAnchors.emplace(key, list);
  return &flow;
}

tTCPFlow *tTCPConversationManager::GetFlowForSequence(const tConversationAnchor &Anchor,
                                                      const t5Tuple &Tuple,
                                                      const tTCPSequence &Sequence,
                                                      const tTCPFlow *Except) {
  return GetFlowForSequence(tTCPBaseTupleLookup::Of(Anchor, Tuple), Sequence, Except);
}

tTCPFlow *tTCPConversationManager::GetFlowForSequence(const tTCPBaseTupleLookup &Lookup,
                                                      const tTCPSequence &Sequence,
                                                      const tTCPFlow *Except) {
  // The cache is checked before the list is asserted, so a hit answers even for an unknown list.
  tTCPFlowList *list = FindAnchoredFlowList(Lookup);
  // The flow found last answers again when it belongs to the same list and holds the sequence:
  // consecutive segments mostly continue the same incarnation.
  if (priv_FlowCache != nullptr && priv_FlowCacheList == list && priv_FlowCache != Except &&
      priv_FlowCache->DetermineSequenceMatch(Sequence))
    return priv_FlowCache;
  SEG_ASSERT(list != nullptr, "No flowlist found (tTCPConversationManager.GetFlowForSequence)");
  // Newest first; Except is skipped, letting a caller look for a different incarnation. A match is
  // cached for the next segment.
  for (tTCPFlow *flow = &list->Last(); flow != nullptr; flow = flow->PreviousIncarnation()) {
    if (flow != Except && flow->DetermineSequenceMatch(Sequence)) {
      priv_FlowCache = flow;
      priv_FlowCacheList = list;
      return flow;
    }
  }
  // No incarnation holds the sequence.
  return nullptr;
}

std::int32_t tTCPConversationManager::GetFlowCount(const tConversationAnchor &Anchor,
                                                   const t5Tuple &Tuple) const {
  return GetFlowCount(tTCPBaseTupleLookup::Of(Anchor, Tuple));
}

std::int32_t tTCPConversationManager::GetFlowCount(const tTCPBaseTupleLookup &Lookup) const {
  const tTCPFlowList *list = FindAnchoredFlowList(Lookup);
  // An unknown base tuple has 0 flows.
  return list == nullptr ? 0 : list->count();
}

tTCPFlow *tTCPConversationManager::GetFlowByAbsoluteIndex(std::int32_t Index) const {
  // Indexes are 1-based store positions; a released position gives its placeholder flow.
  if (Index < 1 || Index > priv_TotalFlowCount) return nullptr;
  return &priv_Store.Flow(static_cast<std::size_t>(Index - 1));
}
