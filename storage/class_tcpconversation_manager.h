// The conversation manager: every TCP connection the analysis finds, as incarnations (tTCPFlow)
// grouped by link-layer context and 5-tuple into flow lists (tTCPFlowList), found again by the
// anchored key (anchor and 5-tuple) or by the 5-tuple alone. Also declares the per-socket and
// per-address-pair statistics records that the finalisation copies into every connection.
//
// Memory layout, because captures hold hundreds of thousands of connections:
// - all flows live in one chunked store owned by the manager, in creation order, so a flow never
//   moves and the absolute index is a direct array access;
// - a flow holds its state packed (storage/definition_tcp_storedstate.h) and its two sockets as
//   the 5-tuple of their IP version gave them; the store's working set holds the unpacked states
//   of the flows analysed last, which the analysis updates in place;
// - a flow list holds its newest incarnation; the incarnations are chained newest to oldest
//   through each flow, so a list carries no container of its own;
// - the two dictionaries are open-addressing tables of list numbers filed under the hash of the
//   binary key; a list keeps its binary key (64 bytes, less than the base tuple it is made from),
//   which confirms a candidate in one comparison. Anchors that join an existing list (the same
//   connection seen through another interface, VLAN or MAC pair) go into a small side map;
// - the statistics copies that finalisation writes into each flow are interned in the store:
//   connections of one socket or address pair share one copy, a flow keeps three indices.
//
// Binary keys file and find exactly what the DictionaryKey texts would (they hold the same
// normalised values, see base/base_5tuple.h); the texts stay available on the records.
#pragma once

#include "base/base_5tuple.h"
#include "base/base_keyindex.h"
#include "base/base_structures.h"
#include "base/definition_ip_addresses.h"
#include "base/definition_tcp_conversationstate.h"
#include "base/definition_tcp_structures.h"
#include "base/definition_tcp_symptoms.h"
#include "base/platform_memory.h"
#include "storage/definition_tcp_storedstate.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class tTCPFlowList;
class tTCPFlowStore;

// Append-only storage in fixed chunks: elements never move, index access is two array reads,
// and there is no allocation per element. Chunks of 2^Shift elements; when those come to 1 MiB
// and more, a chunk is one huge page (base/platform_memory.h) filled with as many elements as it
// holds, so that no part of a page is left unused.
template <class T, std::size_t Shift = 8> class tChunkedStore {
public:
  tChunkedStore() = default;
  tChunkedStore(const tChunkedStore &) = delete;
  tChunkedStore &operator=(const tChunkedStore &) = delete;
  ~tChunkedStore() {
    for (std::size_t i = priv_Count; i > 0; --i) (&(*this)[i - 1])->~T();
    for (T *chunk : priv_Chunks) ReleaseChunk(chunk);
  }

  template <class... tArgs> T &emplace_back(tArgs &&...Args) {
    if (priv_Count % ChunkSize == 0 && priv_Count / ChunkSize == priv_Chunks.size()) {
      priv_Chunks.reserve(priv_Chunks.size() + 1);
      priv_Chunks.push_back(AllocateChunk());
    }
    T *slot = priv_Chunks[priv_Count / ChunkSize] + priv_Count % ChunkSize;
    ::new (static_cast<void *>(slot)) T(std::forward<tArgs>(Args)...);
    ++priv_Count;
    return *slot;
  }
  // Makes the element at Index (< size()) anew: the one there is destroyed first.
  template <class... tArgs> T &replace(std::size_t Index, tArgs &&...Args) {
    T *slot = &(*this)[Index];
    slot->~T();
    ::new (static_cast<void *>(slot)) T(std::forward<tArgs>(Args)...);
    return *slot;
  }
  T &operator[](std::size_t Index) const { return priv_Chunks[Index / ChunkSize][Index % ChunkSize]; }
  std::size_t size() const { return priv_Count; }

private:
  static constexpr bool HugeChunks = sizeof(T) * (std::size_t{1} << Shift) >= (std::size_t{1} << 20);
  static_assert(!HugeChunks || sizeof(T) <= kHugePageSize);
  // A constant, so that the division and remainder above compile to multiplications.
  static constexpr std::size_t ChunkSize = HugeChunks ? kHugePageSize / sizeof(T) : std::size_t{1} << Shift;
  static constexpr std::size_t ChunkBytes = sizeof(T) * ChunkSize;
  static_assert(alignof(T) <= kHugePageSize);
  static T *AllocateChunk() {
    if constexpr (HugeChunks) return static_cast<T *>(AllocateHugePages(ChunkBytes));
    return static_cast<T *>(::operator new(ChunkBytes, std::align_val_t{alignof(T)}));
  }
  static void ReleaseChunk(T *Chunk) {
    if constexpr (HugeChunks)
      ReleaseHugePages(Chunk, ChunkBytes);
    else
      ::operator delete(static_cast<void *>(Chunk), std::align_val_t{alignof(T)});
  }
  std::vector<T *> priv_Chunks;
  std::size_t priv_Count = 0;
};

// ---------------------------------------------------------------------------------------------
// What the statistics of sockets and address pairs read of a finished connection's state: a few
// fields, which a flow gives without unpacking the whole state.
struct tStatisticsFields {
  tIPAddress ClientIPAddress;
  std::int64_t InitialRTTns = 0;
  std::int32_t SynPacketsSeen = 0;
  tTCPHandshakeState Handshake = hsNone;
  std::uint8_t ClientTTL = 0;
  std::uint8_t ServerTTL = 0;

  static tStatisticsFields Of(const tTCPBasicConversationState &State) {
    return {State.ClientIPAddress, State.InitialRTTns, State.SynPacketsSeen, State.Handshake, State.ClientTTL,
            State.ServerTTL};
  }
};

// Statistics of one socket over all its connections, accumulated at finalisation.

struct tSocketInfo {
  tIPSocket Socket;
  std::int32_t ConnectionsInitiated = 0; // the socket's address is the client's
  std::int32_t ConnectionsReceived = 0;  // the socket is the server
  std::int32_t ConnectionsAccepted = 0;  // handshake ended in SYN/ACK sent, half open or complete
  std::int32_t ConnectionsFailed = 0;    // handshake ended in SYN sent, SYN reset or half-open reset
  std::int32_t ConnectionsRefusedByRemoteSocket = 0;
  std::int32_t ConnectionsBlockedByRemoteSocket = 0;
  std::int32_t ConnectionsRefusedByLocalSocket = 0;
  std::int32_t ConnectionsBlockedByLocalSocket = 0;
  std::int32_t SuccessStreak = 0; // accepted connections since the last failure
  std::int32_t LongestStreak = 0; // longest streak a failure has ended
  tSocketSymptomSet Symptoms;

  void initialize();
  void initialize(const tIPSocket &NewSocket);
  void initialize(const tIPv4Socket &NewSocket);
  void initialize(const tIPv6Socket &NewSocket);
  // Counts one finished connection in which this socket took part.
  void update(const tTCPBasicConversationState &State) { update(tStatisticsFields::Of(State)); }
  void update(const tStatisticsFields &State);
  std::string DictionaryKey() const { return Socket.DictionaryKey(); }
  tIPSocketKey BinaryKey() const { return Socket.BinaryKey(); }

  // Every field equal, addresses compared member by member (masks included).
  bool operator==(const tSocketInfo &o) const;
  bool operator!=(const tSocketInfo &o) const { return !(*this == o); }
};

// Statistics of one pair of addresses over all connections between them.
struct tIPPairFlowInfo {
  tIPAddressPair IPAddressPair; // Source and Destination as in the first connection filed
  tMMAInt64 RTTStats;           // handshake round-trip times in nanoseconds
  std::int32_t SourceSYNPacketSent = 0;
  std::int32_t DestinationSYNPacketSent = 0;
  std::uint8_t HopDistance = 0; // client hops plus server hops of the first connection

  // None of the three touches HopDistance.
  void initialize();
  void initialize(const tIPAddress &AddressA, const tIPAddress &AddressB, std::int64_t iRTTns,
                  std::int32_t SourceSYNPackets, std::int32_t DestinationSYNPackets);
  void initialize(const tIPAddressPair &AddressPair, std::int64_t iRTTns,
                  std::int32_t SourceSYNPackets, std::int32_t DestinationSYNPackets);
  std::string DictionaryKey() const { return IPAddressPair.DictionaryKey(); }
  tIPAddressPairKey BinaryKey() const { return IPAddressPair.BinaryKey(); }

  bool operator==(const tIPPairFlowInfo &o) const;
  bool operator!=(const tIPPairFlowInfo &o) const { return !(*this == o); }
};

// ---------------------------------------------------------------------------------------------
// One incarnation of a TCP connection.

class tTCPFlow {
public:
  // A flow without a store: everything works except the statistics writers, which need the
  // store of a manager (or one the caller passes).
  tTCPFlow(std::int32_t FlowIndex, std::uint32_t ISN, std::int32_t VLANID, std::uint32_t InterfaceID,
           const t5Tuple &Tuple, tTCPFlowStore *Store = nullptr);

  std::int32_t FlowIndex() const { return priv_FlowIndex; }
  // The ISN as last written through SetBasicState (the client's initial sequence number).
  const tTCPSequence &ISN() const { return priv_ISN; }
  // The two sockets in the direction of the segment that created the flow (Source = its sender).
  tIPSocketPair SocketPair() const;
  // The addresses of the two sockets, as SocketPair gives them.
  void Addresses(tIPAddress &Source, tIPAddress &Destination) const;
  // The state's ClientIPAddress, FirstFrameTimestamp and LastFrameTimestamp.
  tIPAddress ClientIP() const {
    if (const tTCPBasicConversationState *full = Full()) return full->ClientIPAddress;
    tIPAddress source, destination;
    Addresses(source, destination);
    return priv_State.ClientIPAddress(source, destination);
  }
  tFrameTimeStamp FirstFrameTime() const {
    return Full() ? Full()->FirstFrameTimestamp : priv_State.FirstFrameTimestamp();
  }
  tFrameTimeStamp LastFrameTime() const {
    return Full() ? Full()->LastFrameTimestamp : priv_State.LastFrameTimestamp();
  }
  // The fields the statistics of sockets and address pairs read.
  tStatisticsFields StatisticsFields() const;
  // The same for a few more fields that lookups read per segment.
  tFileFrameLocation FirstFrameLocation() const {
    return Full() ? Full()->FirstFrameFileLocation : priv_State.FirstFrameFileLocation();
  }
  tFileFrameLocation LastFrameLocation() const {
    return Full() ? Full()->LastFrameFileLocation : priv_State.LastFrameFileLocation();
  }
  tTCPHandshakeState Handshake() const { return Full() ? Full()->Handshake : priv_State.Handshake(); }
  // Whether both sides sent a FIN, or a reset was seen (without unpacking the state).
  bool Closed() const {
    if (const tTCPBasicConversationState *full = Full())
      return full->Reset != rsNone || (full->TeardownClient != tdNone && full->TeardownServer != tdNone);
    return priv_State.Closed();
  }
  std::int64_t InitialRTTns() const { return Full() ? Full()->InitialRTTns : priv_State.InitialRTTns(); }
  // VLAN and capture interface of the anchor the flow was created with.
  std::int32_t VLANID() const { return priv_VLANID; }
  std::uint32_t InterfaceID() const { return priv_InterfaceID; }
  std::int32_t GlobalFlowIndex() const { return priv_GlobalFlowIndex; }
  // The flow's position in its store (from 0).
  std::uint32_t StorePosition() const { return priv_StorePosition; }
  void SetGlobalFlowIndex(std::int32_t Value) { priv_GlobalFlowIndex = Value; }
  // DictionaryKey of the ISN: "<WrapCount>:<Value>".
  std::string DictionaryKey() const { return priv_ISN.DictionaryKey(); }

  // The analysis state. The flow stores it packed (tTCPStoredConversationState); a state that
  // does not fit the packed form, such as one of a connection of more than 255 segments, is kept
  // whole instead, and stays so.
  tTCPBasicConversationState BasicState() const {
    tTCPBasicConversationState s;
    LoadBasicState(s);
    return s;
  }
  void LoadBasicState(tTCPBasicConversationState &Out) const;
  // The whole record when the flow keeps it so or has it in its store's working set, for an
  // analysis that updates it in place (UpdatedInPlace then takes over a changed initial sequence
  // number); nullptr while the state is packed.
  tTCPBasicConversationState *WholeBasicState() { return const_cast<tTCPBasicConversationState *>(Full()); }
  void UpdatedInPlace() {
    const tTCPBasicConversationState *full = Full();
    if (full->InitialSequenceNo != priv_ISN) priv_ISN = full->InitialSequenceNo;
  }
  // Starts loading the flow into the cache, for a reader that will need it shortly (the report
  // renders flow after flow, each one read from memory).
  void Prefetch() const {
    const char *p = reinterpret_cast<const char *>(this);
    for (std::size_t offset = 0; offset < sizeof(tTCPFlow); offset += 64) __builtin_prefetch(p + offset);
  }
  // Replaces the analysis state. A flow only ever takes the state record (GUID) it was first
  // given; a state with another GUID raises EAssertionFailed. A different initial sequence number
  // re-files the flow under its new ISN.
  void SetBasicState(const tTCPBasicConversationState &Value);
  // The fields a connection's conclusions read and write (tConclusionFields), and the state with
  // the written ones replaced: the same as BasicState and SetBasicState of the whole record, but
  // a packed state is neither unpacked nor packed again.
  tConclusionFields Conclusions() const;
  void SetConclusions(const tConclusionFields &Value);
  // Whether the state is kept whole for good.
  bool KeepsWholeState() const { return priv_Whole != nullptr; }
  // Whether the state is in the store's working set (tTCPFlowStore::Unpacked).
  bool InWorkingSet() const;

  // Frames seen in analysis pass 1 or 2; any other pass raises EAssertionFailed.
  void IncFrameCount(std::uint8_t Pass);
  std::uint64_t FrameCount(std::uint8_t Pass) const;

  // True when Sequence lies in the client's range (from its ISN to its last sequence plus the
  // server's window) or in the server's range (from its ISN to its last sequence plus the
  // client's window).
  bool DetermineSequenceMatch(const tTCPSequence &Sequence) const;

  // Statistics copies, written when the store fills its statistics (see
  // tTCPFlowStore::FillStatisticsOnFirstRead; the readers wait for that). Until then they read
  // as freshly initialised records (the pair record reset, the socket records all zero).
  void SetSourceSocketInfo(const tSocketInfo &Value);
  void SetDestinationSocketInfo(const tSocketInfo &Value);
  void SetIPPairInfo(const tIPPairFlowInfo &Value);
  const tSocketInfo &SourceSocketInfo() const;
  const tSocketInfo &DestinationSocketInfo() const;
  const tIPPairFlowInfo &IPPairInfo() const;
  // Points the flow at statistics records that the finalisation fills in place in the store
  // (tTCPFlowStore::SocketInfoFor and IPPairInfoFor).
  void SetStatisticsPositions(std::uint32_t SourceSocket, std::uint32_t DestinationSocket,
                              std::uint32_t IPPair);
  // The same in two parts, which two threads may set at once: the socket records and the
  // address-pair record.
  void SetSocketInfoPositions(std::uint32_t SourceSocket, std::uint32_t DestinationSocket);
  void SetIPPairInfoPosition(std::uint32_t IPPair);

  // The previous (older) incarnation of the same list, or nullptr for the first.
  tTCPFlow *PreviousIncarnation() const { return priv_Previous; }

  // The client's port, -1 while the analysis has not named it. The state record names the client
  // by its address only, which cannot tell the two sides of a connection between two sockets of
  // one host apart.
  std::int32_t ClientPort() const { return priv_ClientPort; }
  void SetClientPort(std::int32_t Port) { priv_ClientPort = Port; }
  // Whether Socket is the client's: its address is the state's client address and, once the
  // analysis has named the client's port, its port is that one.
  bool IsClientSocket(const tIPSocket &Socket) const {
    return Socket.IPAddress == ClientIP() && (priv_ClientPort < 0 || Socket.Port == priv_ClientPort);
  }

private:
  friend class tTCPFlowList;
  friend class tTCPFlowStore;

  // The record the state lives in while it is not packed: the working-set slot, else the whole
  // record kept for good; nullptr when it is packed.
  const tTCPBasicConversationState *Full() const;
  // Packs Value into the flow, or keeps it whole when it does not fit (also the record of the
  // working-set slot the flow has just left).
  void Pack(const tTCPBasicConversationState &Value);

  tTCPStoredConversationState priv_State; // starts as the all-zero record with the empty GUID
  std::unique_ptr<tTCPBasicConversationState> priv_Whole; // the state when it does not pack
  // The two sockets of the segment that made the flow, as its 5-tuple held them: the bytes of a
  // tIPv4SocketPair (priv_PairVersion 4) or of a tIPv6SocketPair (any other version), a little
  // more than half of a tIPSocketPair, which holds both kinds of address for each side.
  alignas(4) unsigned char priv_Pair[sizeof(tIPv6SocketPair) > sizeof(tIPv4SocketPair) ? sizeof(tIPv6SocketPair)
                                                                                       : sizeof(tIPv4SocketPair)];
  std::uint8_t priv_PairVersion = 0;
  bool priv_Packed = false; // a state was packed into priv_State (until then it is the all-zero record)
  tTCPSequence priv_ISN;
  std::uint64_t priv_FrameCount[2] = {0, 0};
  tTCPFlowStore *priv_Store = nullptr;
  tTCPFlow *priv_Previous = nullptr;
  std::int32_t priv_FlowIndex = 0;
  std::int32_t priv_VLANID = 0;
  std::uint32_t priv_InterfaceID = 0;
  std::int32_t priv_GlobalFlowIndex = 0;
  // Where the flow lies in its store, which keeps the positions of its statistics records.
  std::uint32_t priv_StorePosition = 0;
  std::int32_t priv_ClientPort = -1;
};

// ---------------------------------------------------------------------------------------------
// Storage of flows and of the interned statistics copies. Flows never move once created.

class tTCPFlowStore {
public:
  tTCPFlowStore() = default;
  tTCPFlowStore(const tTCPFlowStore &) = delete;
  tTCPFlowStore &operator=(const tTCPFlowStore &) = delete;

  // Creates a flow: at a position a released flow left, else at the end of the store.
  tTCPFlow &NewFlow(std::int32_t FlowIndex, std::uint32_t ISN, std::int32_t VLANID,
                    std::uint32_t InterfaceID, const t5Tuple &Tuple);
  // Gives the flow's position back for a later flow (a stream concludes connections and forgets
  // them): its state (and the working-set slot it holds), whole record and pair go; the position
  // holds an empty flow until it is taken again.
  void ReleaseFlow(tTCPFlow &Flow);
  // Positions ever used, released ones included.
  std::size_t FlowCount() const { return priv_Flows.size(); }
  // Flows created so far (each counted once, whatever position it took): Flow's creation number
  // (from 1) when creation numbers are kept, else 0.
  std::int64_t FlowsCreated() const { return priv_Created; }
  void KeepCreationNumbers() { priv_KeepNumbers = true; }
  std::int64_t CreationNumber(const tTCPFlow &Flow) const {
    return Flow.priv_StorePosition < priv_Numbers.size() ? priv_Numbers[Flow.priv_StorePosition] : 0;
  }
  // The flow at the 0-based position Index (< FlowCount()).
  tTCPFlow &Flow(std::size_t Index) const { return priv_Flows[Index]; }

  // The state of Flow (a flow of this store), unpacked for an analysis that updates it in place:
  // the whole record when the flow keeps one, otherwise a slot of the working set, where the
  // state stays while the flow's segments keep coming. The slot's previous flow first gets its
  // state packed back. The working set holds the states of the most recently analysed flows, so
  // that a connection's consecutive segments do not unpack and pack its state each time; it is
  // small (about 100 KB) so that it leaves the processor's cache to the segments and the flows.
  // Not for use by two threads at once.
  tTCPBasicConversationState &Unpacked(tTCPFlow &Flow);
  // Packs every state of the working set back into its flow (before the finalisation, whose
  // threads read and write flows of one store at once).
  void PackWorkingSet();
  // The working-set record of Flow, or nullptr when the flow's state is not in the set.
  tTCPBasicConversationState *WorkingState(const tTCPFlow &Flow) const {
    if (priv_WorkingSet.empty()) return nullptr;
    tWorkingSlot &slot = priv_WorkingSet[SlotOf(Flow)];
    return slot.Flow == &Flow ? &slot.State : nullptr;
  }

  // Interning of statistics records: equal records share one position. Position 0 is the
  // initial record.
  std::uint32_t InternSocketInfo(const tSocketInfo &Value);
  std::uint32_t InternIPPairInfo(const tIPPairFlowInfo &Value);
  const tSocketInfo &SocketInfo(std::uint32_t Position) const {
    AwaitStatistics();
    return priv_SocketInfos[Position];
  }
  const tIPPairFlowInfo &IPPairInfo(std::uint32_t Position) const {
    AwaitStatistics();
    return priv_IPPairInfos[Position];
  }
  std::size_t SocketInfoCount() const {
    AwaitStatistics();
    return priv_SocketInfos.size() - 1;
  }
  std::size_t IPPairInfoCount() const {
    AwaitStatistics();
    return priv_IPPairInfos.size() - 1;
  }

  // Records filled in place, one per socket / address pair: the position of the record filed
  // for the key, a new one (initialised for the socket, or reset for the pair, with Added set)
  // when there is none. The finalisation accumulates into them through MutableSocketInfo and
  // MutableIPPairInfo, so each socket is held once rather than in a dictionary of its own and
  // again as an interned copy.
  std::uint32_t SocketInfoFor(const tIPSocket &Socket);
  std::uint32_t IPPairInfoFor(const tIPAddressPair &Pair, bool &Added);
  tSocketInfo &MutableSocketInfo(std::uint32_t Position) { return priv_SocketInfos[Position]; }
  tIPPairFlowInfo &MutableIPPairInfo(std::uint32_t Position) { return priv_IPPairInfos[Position]; }
  // The record last filed for the key, or nullptr.
  const tSocketInfo *FindSocketInfo(const tIPSocketKey &Key) const;
  const tIPPairFlowInfo *FindIPPairInfo(const tIPAddressPairKey &Key) const;
  // Drops every statistics record but the initial ones (and a filling that has not run).
  void ClearStatistics();
  // Leaves the records to be filled when they are first read: Fill runs once, on the thread of
  // the first reader of a record or of their counts (SocketInfo, IPPairInfo, their counts,
  // FindSocketInfo, FindIPPairInfo, and the flows' statistics readers), and every reader waits
  // for it. Most runs never read them, and a capture of millions of connections to as many
  // sockets then holds no record per socket. Fill itself fills the records through
  // SocketInfoFor, IPPairInfoFor and their Mutable* and must not read them through the readers.
  void FillStatisticsOnFirstRead(std::function<void()> Fill);
  // Waits for a pending filling (runs it when no other thread does): for a reader that reads a
  // flow's positions of its records first.
  void AwaitStatistics() const {
    if (priv_StatisticsPending.load(std::memory_order_acquire)) FillPendingStatistics();
  }

  // The initial records a flow reads before finalisation.
  static const tSocketInfo &InitialSocketInfo();
  static const tIPPairFlowInfo &InitialIPPairInfo();

private:
  friend class tTCPFlow;

  void FillPendingStatistics() const;
  // The positions of the statistics records of the flow at Position in the store; 0 for the
  // initial record. Kept beside the flows rather than in them: only runs that read the
  // statistics need them.
  struct tStatisticsPositions {
    std::uint32_t SourceSocket = 0;
    std::uint32_t DestinationSocket = 0;
    std::uint32_t IPPair = 0;
  };
  tStatisticsPositions Positions(std::uint32_t Position) const {
    return Position < priv_StatisticsPositions.size() ? priv_StatisticsPositions[Position] : tStatisticsPositions{};
  }
  // The entry of the flow at Position, made when it is the first (one thread at a time, or all
  // entries made before: see FillPendingStatistics).
  tStatisticsPositions &MutablePositions(std::uint32_t Position);

  static constexpr std::size_t kWorkingSetSlots = 128;
  struct tWorkingSlot {
    tTCPFlow *Flow = nullptr;
    tTCPBasicConversationState State;
  };
  // Flows lie one after the other in the store: their addresses spread them over the slots.
  static std::size_t SlotOf(const tTCPFlow &Flow) {
    return reinterpret_cast<std::uintptr_t>(&Flow) / sizeof(tTCPFlow) % kWorkingSetSlots;
  }
  mutable std::vector<tWorkingSlot> priv_WorkingSet; // made with the first unpacked state
  // Chunks of one huge page: two megabytes.
  tChunkedStore<tTCPFlow, 12> priv_Flows;
  std::vector<std::uint32_t> priv_FreePositions; // released, taken again last first
  std::int64_t priv_Created = 0;
  bool priv_KeepNumbers = false;
  std::vector<std::int64_t> priv_Numbers; // creation number by position, when kept
  static_assert(sizeof(tTCPFlow) * 4096 >= (std::size_t{1} << 20), "flow chunks are huge pages");
  // Deques: they grow without moving their records and without a vector's spare capacity.
  std::deque<tSocketInfo> priv_SocketInfos{InitialSocketInfo()};
  std::deque<tIPPairFlowInfo> priv_IPPairInfos{InitialIPPairInfo()};
  // Latest position filed for each socket / address pair.
  tKeyIndex<tIPSocketKey> priv_SocketInfoByKey;
  tKeyIndex<tIPAddressPairKey> priv_IPPairInfoByKey;
  // The filling FillStatisticsOnFirstRead left, while it has not run.
  mutable std::vector<tStatisticsPositions> priv_StatisticsPositions; // by position of the flow
  mutable std::function<void()> priv_FillStatistics;
  mutable std::atomic<bool> priv_StatisticsPending{false};
  mutable std::mutex priv_StatisticsLock;
};

// Inline: the analysis reads a field or two of a flow this way for most segments.
inline const tTCPBasicConversationState *tTCPFlow::Full() const {
  if (priv_Store != nullptr)
    if (const tTCPBasicConversationState *working = priv_Store->WorkingState(*this)) return working;
  return priv_Whole.get();
}

inline bool tTCPFlow::InWorkingSet() const {
  return priv_Store != nullptr && priv_Store->WorkingState(*this) != nullptr;
}

// ---------------------------------------------------------------------------------------------
// All incarnations of one connection (same anchor and 5-tuple), oldest first.

class tTCPFlowList {
public:
  // The list and its first incarnation (FlowIndex 1, created with the base tuple's anchor and
  // 5-tuple), in Store.
  tTCPFlowList(const tTCPBaseTuple &BaseTuple, std::uint32_t ISN, tTCPFlowStore &Store);
  tTCPFlowList(const tTCPFlowList &) = delete;
  tTCPFlowList &operator=(const tTCPFlowList &) = delete;

  // The binary key of the base tuple (anchor and 5-tuple) the list was made with.
  const tTCPBaseTupleKey &Key() const { return priv_Key; }
  // The list's number in its manager (from 1; a released list's number is taken again).
  std::uint32_t No() const { return priv_No; }
  // The number of incarnations: the incarnation number of the newest.
  std::int32_t count() const { return priv_Last != nullptr ? priv_Last->FlowIndex() : 0; }
  // The oldest incarnation: the end of the chain from the newest.
  tTCPFlow &First() const { return getEntry(1); }
  tTCPFlow &Last() const { return *priv_Last; }
  const tTCPFlow *LastOrNull() const { return priv_Last; }
  // The incarnation at the 1-based Index; outside 1..count raises EAssertionFailed.
  tTCPFlow &getEntry(std::int32_t Index) const;
  // Creates the next incarnation (FlowIndex count + 1) in the store and appends it.
  tTCPFlow &AddFlow(std::uint32_t ISN, std::int32_t VLANID, std::uint32_t InterfaceID,
                    const t5Tuple &Tuple);
  // The newest incarnation whose current ISN value is ISN, or nullptr.
  tTCPFlow *FlowByISN(std::uint32_t ISN) const;

private:
  friend class tTCPConversationManager;
  tTCPBaseTupleKey priv_Key;
  tTCPFlow *priv_Last = nullptr;
  std::uint32_t priv_No = 0;
};

// ---------------------------------------------------------------------------------------------

class tTCPConversationManager {
public:
  tTCPConversationManager();
  ~tTCPConversationManager();
  tTCPConversationManager(const tTCPConversationManager &) = delete;
  tTCPConversationManager &operator=(const tTCPConversationManager &) = delete;

  // Creates a new incarnation: in the list filed under the anchored key when there is one,
  // otherwise in a new list (filed under the 5-tuple key too when that key is still free).
  tTCPFlow *AddFlow(const tConversationAnchor &Anchor, const t5Tuple &Tuple, std::uint32_t ISN);
  // The same with the key of Anchor and Tuple already made (tTCPBaseTupleLookup::Of): every
  // function below that takes a lookup does what its variant with anchor and tuple does.
  tTCPFlow *AddFlow(const tTCPBaseTupleLookup &Lookup, const tConversationAnchor &Anchor, const t5Tuple &Tuple,
                    std::uint32_t ISN);
  // The incarnation a segment continues: the newest of its anchored list; otherwise the newest of
  // the list filed under the 5-tuple, when the segment can be the same connection seen through
  // another interface, VLAN or MAC pair (the anchor then joins that list); otherwise nullptr.
  tTCPFlow *GetLatestFlow(const tConversationAnchor &Anchor, const t5Tuple &Tuple,
                          const tTCPSequence &Sequence, const tTCPSequence &Acknowledge);
  tTCPFlow *GetLatestFlow(const tTCPBaseTupleLookup &Lookup, const tConversationAnchor &Anchor,
                          const tTCPSequence &Sequence, const tTCPSequence &Acknowledge);
  // Starts loading the table slot where a lookup of Lookup begins into the cache, for a segment a
  // few ahead of the current one.
  void Prefetch(const tTCPBaseTupleLookup &Lookup) const { priv_AnchoredConversations.Prefetch(Lookup.Hash); }
  // The next two steps, for segments nearer the current one, once the step before has brought
  // what it reads into the cache: the list the slot names, then that list's newest incarnation
  // (its stored state). They read only the first slot of the hash (a miss or a collision costs
  // nothing but the prefetch) and change nothing.
  void PrefetchList(const tTCPBaseTupleLookup &Lookup) const {
    if (const std::uint32_t no = priv_AnchoredConversations.Peek(Lookup.Hash)) __builtin_prefetch(&priv_Conversations[no - 1]);
  }
  void PrefetchFlow(const tTCPBaseTupleLookup &Lookup) const {
    if (const std::uint32_t no = priv_AnchoredConversations.Peek(Lookup.Hash))
      if (const tTCPFlow *flow = priv_Conversations[no - 1].LastOrNull()) flow->Prefetch();
  }
  // The incarnation of the anchored list whose sequence space holds Sequence: the one found last
  // when it still holds it, otherwise the newest that does; nullptr when none does. Except, when
  // given, is never returned (the caller's own incarnation). Raises EAssertionFailed when there
  // is no list for the anchor and tuple.
  tTCPFlow *GetFlowForSequence(const tConversationAnchor &Anchor, const t5Tuple &Tuple,
                               const tTCPSequence &Sequence, const tTCPFlow *Except = nullptr);
  tTCPFlow *GetFlowForSequence(const tTCPBaseTupleLookup &Lookup, const tTCPSequence &Sequence,
                               const tTCPFlow *Except = nullptr);
  // The number of incarnations of the anchored list; 0 when there is none.
  std::int32_t GetFlowCount(const tConversationAnchor &Anchor, const t5Tuple &Tuple) const;
  std::int32_t GetFlowCount(const tTCPBaseTupleLookup &Lookup) const;
  // The flow at position Index (from 1), or nullptr: the flow with creation number Index while no
  // list was released (ReleaseList).
  tTCPFlow *GetFlowByAbsoluteIndex(std::int32_t Index) const;
  // Forgets List and every incarnation in it, as if it had never been filed: a later segment of
  // its anchor and 5-tuple begins a new list. Its number and its flows' positions are taken again
  // by later ones, so a run that releases what it has concluded holds only what is open.
  void ReleaseList(tTCPFlowList &List);
  // Lists filed now (released ones not counted).
  std::size_t OpenListCount() const { return priv_Conversations.size() - priv_FreeLists.size(); }
  std::int32_t TotalFlowCount() const { return priv_TotalFlowCount; }

  // Number of flow lists, and the list at 1-based Index (creation order).
  std::int32_t FlowListCount() const { return static_cast<std::int32_t>(priv_Conversations.size()); }
  tTCPFlowList &FlowList(std::int32_t Index) const { return priv_Conversations[Index - 1]; }
  // The list filed under the anchored key or under the 5-tuple key, or nullptr.
  tTCPFlowList *FindAnchoredFlowList(const tConversationAnchor &Anchor, const t5Tuple &Tuple) const;
  tTCPFlowList *FindAnchoredFlowList(const tTCPBaseTupleLookup &Lookup) const {
    return FindAnchored(Lookup.Key, Lookup.Hash);
  }
  tTCPFlowList *FindTupleFlowList(const t5Tuple &Tuple) const;
  // Anchored keys filed in addition to the lists' own (anchors that joined a list).
  std::size_t JoinedAnchorCount() const { return priv_JoinedAnchors.size(); }

  const tTCPFlowStore &Store() const { return priv_Store; }
  tTCPFlowStore &Store() { return priv_Store; }

private:
  // Open-addressing table of 1-based list numbers under a 32-bit hash; the key is derived from
  // the list when a candidate is checked.
  class tListTable {
  public:
    template <class tMatch> std::uint32_t Find(std::uint32_t Hash, tMatch &&Match) const;
    void Insert(std::uint32_t Hash, std::uint32_t ListNo);
    // Removes the entry of ListNo filed under Hash (none: nothing), moving the entries after it
    // back so that every probe still finds its own.
    void Erase(std::uint32_t Hash, std::uint32_t ListNo);
    void Prefetch(std::uint32_t Hash) const {
      if (!priv_Slots.empty()) __builtin_prefetch(&priv_Slots[Hash & (priv_Slots.size() - 1)]);
    }
    // The list number of the first slot of Hash when that slot holds Hash, else 0.
    std::uint32_t Peek(std::uint32_t Hash) const {
      if (priv_Slots.empty()) return 0;
      const tSlot &slot = priv_Slots[Hash & (priv_Slots.size() - 1)];
      return slot.Hash == Hash ? slot.ListNo : 0;
    }
    std::size_t size() const { return priv_Count; }

  private:
    struct tSlot {
      std::uint32_t Hash = 0;
      std::uint32_t ListNo = 0; // 0: empty
    };
    void Grow();
    std::vector<tSlot> priv_Slots;
    std::size_t priv_Count = 0;
  };

  tTCPFlowList *FindAnchored(const tTCPBaseTupleKey &Key, std::uint32_t Hash) const;
  tTCPFlowList *FindTuple(const t5TupleKey &Key, std::uint32_t Hash) const;

  tTCPFlowStore priv_Store;
  tChunkedStore<tTCPFlowList> priv_Conversations;
  std::vector<std::uint32_t> priv_FreeLists; // numbers of released lists
  tListTable priv_AnchoredConversations; // each list under its own base tuple's key
  tListTable priv_TupleConversations;    // the first list of each 5-tuple
  std::unordered_map<tTCPBaseTupleKey, tTCPFlowList *> priv_JoinedAnchors;
  std::int32_t priv_TotalFlowCount = 0;
  // The list FindAnchored found last and its key (the lookups run on the analysis thread only).
  mutable tTCPFlowList *priv_LastFound = nullptr;
  mutable std::uint32_t priv_LastFoundHash = 0;
  mutable tTCPBaseTupleKey priv_LastFoundKey;
  tTCPFlow *priv_FlowCache = nullptr;
  tTCPFlowList *priv_FlowCacheList = nullptr;
};
