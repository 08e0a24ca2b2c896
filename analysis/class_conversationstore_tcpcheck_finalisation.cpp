// tConversationTCPChecker's finalisation: the conclusions of every state once pass 1 has ended
// (one-sided FINs, gap ratio, refined capture location, symptom totals), on a second thread for
// many connections, and the socket and address-pair statistics, filled for their first reader.
#include "analysis/class_conversationstore_tcpcheck.h"

#include "base/base_exceptions.h"
#include "base/definition_tcp_symptoms.h"
#include "analysis/class_extendedsymptoms.h"
#include "analysis/class_retransmissions.h"
#include "segment/segment_decoding.h"

#include <bit>
#include <exception>
#include <thread>

// ---------------------------------------------------------------------------------------------
// Finalisation and statistics.

void tConversationTCPChecker::FinalizeState(tConclusionFields &S) {
  if (S.ClientFINCount == 0 && S.ServerFINCount > 0) S.Symptoms.include(tsOneSidedServerFIN);
  if (S.ClientFINCount != 0 && S.ServerFINCount == 0) S.Symptoms.include(tsOneSidedClientFIN);

  const std::int32_t gaps = S.ClientSequenceGap + S.ServerSequenceGap;
  const std::int64_t total =
      static_cast<std::int64_t>(gaps) + S.ClientSequenceMatch + S.ServerSequenceMatch;
  double ratio = 100.0;
  if (total > 0)
    ratio = 100.0 - static_cast<double>(static_cast<std::int64_t>(gaps) * 100) /
                        static_cast<double>(total);
  S.GapRatio = static_cast<double>(static_cast<std::int64_t>(ratio + 0.5));

  if (S.Location != slClientLocal && S.Location != slServerLocal) {
    const bool fromSPAN = S.Location == slUnknown || S.Location == slSPAN;
    const bool fromTAP = S.Location == slFDXTAP;
    if (fromSPAN || fromTAP) {
      const std::int32_t hc = HopsFromInitialTTL(S.ClientTTL);
      const std::int32_t hs = HopsFromInitialTTL(S.ServerTTL);
      const std::int64_t cs = S.CaptureToServerns / 1000;
      const std::int64_t cc = S.CaptureToClientns / 1000;
      tStateLocation spanValue = S.Location, tapValue = S.Location;
      if (hc == 0 && hs == 0) {
        spanValue = slSPANClientServer;
        tapValue = slFDXTAPClientServer;
      } else if (hc == 0) {
        spanValue = slSPANClient;
        tapValue = slFDXTAPClient;
      } else if (hs == 0) {
        spanValue = slSPANServer;
        tapValue = slFDXTAPServer;
      } else if (S.Handshake == hsComplete && cs > 1000 && cc > 0 && cc < 100) {
        spanValue = slSPANClientLocation;
        tapValue = slFDXTAPClientLocation;
      } else if (S.Handshake == hsComplete && cs > 0 && cs < 100 && cc > 1000) {
        spanValue = slSPANServerLocation;
        tapValue = slFDXTAPServerLocation;
      }
      S.Location = fromSPAN ? spanValue : tapValue;
    }
  }

  // Only the members of the set are visited, word by word: most connections have few symptoms.
  for (std::size_t w = 0; w * 64 < tTCPSymptomSet::kBits; ++w) {
    for (std::uint64_t bits = S.Symptoms.word(w); bits != 0; bits &= bits - 1) {
      const auto symptom = static_cast<tTCPSymptom>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
      const tTCPSymptomWeight row = GetTCPSymptomWeight(symptom);
      S.SymptomGroups.include(row.Group);
      S.SymptomCriticalities.include(row.Criticality);
      S.SymptomScore += row.Score;
    }
  }
  S.WasFinalized = true;
}

void tConversationTCPChecker::FinalizeState(tTCPBasicConversationState &State) {
  tConclusionFields conclusions = tConclusionFields::Of(State);
  FinalizeState(conclusions);
  conclusions.WriteInto(State);
}

void tConversationTCPChecker::ConcludeList(tTCPFlowList &List,
                                           const std::function<void(const tTCPFlow &Flow)> &Each) {
  for (std::int32_t i = 1; i <= List.count(); ++i) {
    tTCPFlow &F = List.getEntry(i);
    tConclusionFields S = F.Conclusions();
    FinalizeState(S);
    F.SetConclusions(S);
    Each(F);
  }
  for (const tTCPFlow *F = List.LastOrNull(); F != nullptr; F = F->PreviousIncarnation()) {
    if (priv_Retransmissions) priv_Retransmissions->Forget(F->GlobalFlowIndex());
    if (priv_Extended) priv_Extended->Forget(F->GlobalFlowIndex());
    if (priv_LastFlow == F) priv_LastFlow = nullptr;
  }
  priv_TCPFlowManager->ReleaseList(List);
}

tTCPFlowList *tConversationTCPChecker::ListOf(const tTCPSegment &Segment) const {
  // The key AddSegment files the segment under.
  if (Segment.HasLookup && !priv_Options.AnchorWithoutMACPair)
    return priv_TCPFlowManager->FindAnchoredFlowList(Segment.Lookup);
  tTCPSegment keyed = Segment;
  if (priv_Options.AnchorWithoutMACPair) keyed.Anchor.MACPairN = tMACAddressPair{};
  SetSegmentLookup(keyed);
  return priv_TCPFlowManager->FindAnchoredFlowList(keyed.Lookup);
}

bool tConversationTCPChecker::GetSocketInfo(const tIPSocket &Socket, tSocketInfo &Info) const {
  const tSocketInfo *found = priv_TCPFlowManager->Store().FindSocketInfo(Socket.BinaryKey());
  if (found == nullptr) return false;
  Info = *found;
  return true;
}

bool tConversationTCPChecker::GetIPPairInfo(const tIPAddressPair &Pair, tIPPairFlowInfo &Info) const {
  const tIPPairFlowInfo *found = priv_TCPFlowManager->Store().FindIPPairInfo(Pair.BinaryKey());
  if (found == nullptr) return false;
  Info = *found;
  return true;
}

std::int32_t tConversationTCPChecker::SocketCount() const {
  return static_cast<std::int32_t>(priv_TCPFlowManager->Store().SocketInfoCount());
}

std::int32_t tConversationTCPChecker::SocketPairCount() const {
  return static_cast<std::int32_t>(priv_TCPFlowManager->Store().IPPairInfoCount());
}

namespace {

// Runs First on this thread and Second on another when Parallel holds (one after the other
// otherwise); an exception of either is raised here once both have ended.
template <typename tFirst, typename tSecond> void RunBoth(bool Parallel, tFirst &&First, tSecond &&Second) {
  if (!Parallel) {
    First();
    Second();
    return;
  }
  std::exception_ptr secondError;
  std::thread worker([&] {
    try {
      Second();
    } catch (...) {
      secondError = std::current_exception();
    }
  });
  try {
    First();
  } catch (...) {
    worker.join();
    throw;
  }
  worker.join();
  if (secondError) std::rethrow_exception(secondError);
}

// The loops over every flow read the flows one after the other from memory: each is fetched a
// few flows ahead of the current one, I (up to Last).
void PrefetchAhead(const tTCPConversationManager &Manager, std::int32_t I, std::int32_t Last) {
  constexpr std::int32_t kAhead = 4;
  if (I + kAhead <= Last) Manager.GetFlowByAbsoluteIndex(I + kAhead)->Prefetch();
}

// Whether those loops take a second thread: it pays off only for many connections.
bool TwoThreadsFor(bool WorkerThread, std::int32_t Flows) { return WorkerThread && Flows >= 4096; }

} // namespace

void tConversationTCPChecker::FinalizeAllStates() {
  tTCPFlowStore &Store = priv_TCPFlowManager->Store();
  Store.PackWorkingSet();
  Store.ClearStatistics();
  const std::int32_t N = priv_TCPFlowManager->TotalFlowCount();
  tTCPConversationManager &Manager = *priv_TCPFlowManager;

  // Each state's own conclusions: they depend on nothing else.
  const auto finalizeStates = [&Manager](std::int32_t First, std::int32_t Last) {
    for (std::int32_t i = First; i <= Last; ++i) {
      PrefetchAhead(Manager, i, Last);
      tTCPFlow *F = Manager.GetFlowByAbsoluteIndex(i);
      tConclusionFields S = F->Conclusions();
      FinalizeState(S);
      F->SetConclusions(S);
    }
  };
  RunBoth(TwoThreadsFor(priv_WorkerThread, N), [&] { finalizeStates(1, N / 2); },
          [&] { finalizeStates(N / 2 + 1, N); });

  // The socket and address-pair statistics wait for their first reader.
  Store.FillStatisticsOnFirstRead([this] { FillStatistics(); });
  if (N > 0) priv_laststate = Manager.GetFlowByAbsoluteIndex(N)->BasicState();
}

void tConversationTCPChecker::FillStatistics() {
  tTCPFlowStore &Store = priv_TCPFlowManager->Store();
  const std::int32_t N = priv_TCPFlowManager->TotalFlowCount();
  tTCPConversationManager &Manager = *priv_TCPFlowManager;

  // The socket records and the address-pair records, filled in place in the store; every
  // flow points at its three records, whose totals are complete once every flow was seen. The
  // two kinds are independent of each other: each is filled in the order of the flows.
  const auto socketRecords = [&] {
    for (std::int32_t i = 1; i <= N; ++i) {
      PrefetchAhead(Manager, i, N);
      tTCPFlow *F = Manager.GetFlowByAbsoluteIndex(i);
      const tStatisticsFields S = F->StatisticsFields();
      const tIPSocketPair &Pair = F->SocketPair();
      const std::uint32_t source = Store.SocketInfoFor(Pair.Source);
      Store.MutableSocketInfo(source).update(S);
      const std::uint32_t destination = Store.SocketInfoFor(Pair.Destination);
      Store.MutableSocketInfo(destination).update(S);
      F->SetSocketInfoPositions(source, destination);
    }
  };
  const auto pairRecords = [&] {
    for (std::int32_t i = 1; i <= N; ++i) {
      PrefetchAhead(Manager, i, N);
      tTCPFlow *F = Manager.GetFlowByAbsoluteIndex(i);
      const tStatisticsFields S = F->StatisticsFields();
      const tIPAddressPair P = F->SocketPair().IPAddressPair();
      bool inserted = false;
      const std::uint32_t pair = Store.IPPairInfoFor(P, inserted);
      tIPPairFlowInfo &R = Store.MutableIPPairInfo(pair);
      if (!inserted) {
        if (S.InitialRTTns > 0) R.RTTStats.addValue(S.InitialRTTns);
      } else {
        R.initialize(P, S.InitialRTTns, 0, 0);
        R.HopDistance = static_cast<std::uint8_t>(HopsFromInitialTTL(S.ClientTTL) +
                                                  HopsFromInitialTTL(S.ServerTTL));
      }
      if (R.IPAddressPair.Source == S.ClientIPAddress)
        R.SourceSYNPacketSent += S.SynPacketsSeen;
      else if (R.IPAddressPair.Destination == S.ClientIPAddress)
        R.DestinationSYNPacketSent += S.SynPacketsSeen;
      else
        SEG_ASSERT(false, "Client IP Address incorrect (tConversationTCPChecker.FillStatistics)");
      F->SetIPPairInfoPosition(pair);
    }
  };
  RunBoth(TwoThreadsFor(priv_WorkerThread, N), socketRecords, pairRecords);
}
