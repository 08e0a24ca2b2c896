// libFuzzer target: arbitrary bytes read as a pcapng file, also through the block chain, the file
// statistics and the search for the last frame, and in parts as a run on several threads reads it.
#include "fuzz_loader.h"
#include "loader/class_loader_pcapng.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, std::size_t Size) {
  fuzzloader::FuzzOneInput<tPCAPNGLoader>(Data, Size, [](tPCAPNGLoader &Loader, std::uint64_t &Sink) {
    fuzzloader::Try([&] {
      const tPCAPNGStatistic statistic = Loader.readFileStatistics(true);
      Sink += static_cast<std::uint64_t>(statistic.FilePacketCount + statistic.SectionCount);
      for (const tBlockChainEntry *e = statistic.BlockChain.get(); e != nullptr; e = e->NextBlockType.get())
        Sink += static_cast<std::uint64_t>(e->Count) + e->BlockTypeName.size() + e->SHBComment.size() +
                e->IDBName.size() + static_cast<std::uint64_t>(e->NRBIPv4RecordCount);
    });
    fuzzloader::Try([&] {
      if (auto f = Loader.readLastFrameFromDisk()) Sink += fuzzloader::TouchFrame(*f);
    });
    // The batches after the chain still read the file.
    Sink += fuzzloader::ReadAllBatches(Loader, Sink);
  });
  std::uint64_t sink = 0;
  {
    std::shared_ptr<std::uint8_t[]> copy = fuzzloader::CopyInput(Data, Size);
    tPCAPNGLoader loader("fuzz", 1);
    loader.setUTCDelta(1);
    if (Size > 0 && loader.openMemory(copy.get(), Size, copy)) fuzzloader::ReadInParts(loader, Size, sink);
  }
  fuzzloader::gSink = sink;
  return 0;
}
