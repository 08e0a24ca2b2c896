#include "app/segscope_pipeline.h"

#include "analysis/class_conversationstore_tcpcheck.h"
#include "analysis/fast_segment_decoder.h"
#include "app/segscope_run.h"
#include "app/segscope_summary.h"
#include "loader/class_captureinput.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <thread>
#include <utility>

namespace {

bool FileExists(const std::string &Name) {
  std::error_code ec;
  return std::filesystem::exists(Name, ec) && !std::filesystem::is_directory(Name, ec);
}

using tBatch = std::vector<tTCPSegment>;
// What keeps the frame bytes of a batch's pending checksums readable.
using tBytesOwner = std::shared_ptr<const void>;

// Thrown into the reading thread when the analysis has failed, to stop it early.
struct tReadingCancelled {};

// A bounded queue of full batches from the reader to the analysis, and the emptied batches on
// their way back (so their memory is reused instead of allocated per batch).
class tBatchQueue {
public:
  static constexpr std::size_t kDepth = 4;

  // Reader side: hands a full batch over (waits while the queue is full) and leaves an empty one
  // in its place.
  void Push(tBatch &Batch, const tBytesOwner &Bytes) {
    std::unique_lock lock(priv_mutex);
    priv_space.wait(lock, [this] { return priv_full.size() < kDepth || priv_cancelled; });
    if (priv_cancelled) throw tReadingCancelled{};
    priv_full.push_back({std::move(Batch), Bytes});
    if (!priv_empty.empty()) {
      Batch = std::move(priv_empty.back());
      priv_empty.pop_back();
    } else {
      Batch = tBatch();
      Batch.reserve(kSegmentBatchSize + 16);
    }
    priv_ready.notify_one();
  }
  // Reader side: no more batches; Error is what stopped the reader, if anything.
  void Finish(std::exception_ptr Error) {
    std::lock_guard lock(priv_mutex);
    priv_finished = true;
    priv_error = std::move(Error);
    priv_ready.notify_one();
  }
  // Analysis side: the next full batch into Batch (whose emptied storage goes back to the
  // reader) and the owner of its bytes into Bytes; false when the reader has finished and every
  // batch was taken.
  bool Pop(tBatch &Batch, tBytesOwner &Bytes) {
    Bytes.reset(); // the previous batch is done with
    std::unique_lock lock(priv_mutex);
    if (Batch.capacity() > 0) {
      Batch.clear();
      priv_empty.push_back(std::move(Batch));
    }
    priv_ready.wait(lock, [this] { return !priv_full.empty() || priv_finished; });
    if (priv_full.empty()) return false;
    Batch = std::move(priv_full.front().Segments);
    Bytes = std::move(priv_full.front().Bytes);
    priv_full.pop_front();
    priv_space.notify_one();
    return true;
  }
  // Reader side: whether full batches are waiting for the analysis beside the one it works on.
  bool Backlogged() {
    std::lock_guard lock(priv_mutex);
    return priv_full.size() >= 2;
  }
  // Analysis side: stop the reader at its next hand-over.
  void Cancel() {
    std::lock_guard lock(priv_mutex);
    priv_cancelled = true;
    priv_space.notify_one();
  }
  std::exception_ptr Error() {
    std::lock_guard lock(priv_mutex);
    return priv_error;
  }

private:
  std::mutex priv_mutex;
  std::condition_variable priv_ready; // a full batch or the end is there
  std::condition_variable priv_space; // the queue has room, or the reading was cancelled
  struct tFullBatch {
    tBatch Segments;
    tBytesOwner Bytes;
  };
  std::deque<tFullBatch> priv_full;
  std::vector<tBatch> priv_empty;
  bool priv_finished = false;
  bool priv_cancelled = false;
  std::exception_ptr priv_error;
};

// The file loop of both variants: Read(Name, Index) reads one file.
template <typename tReadFile>
void ForEachFile(const std::vector<std::string> &FileList, bool Quiet, std::ostream &err, tRunTotals &Totals,
                 tReadFile &&Read) {
  for (std::size_t i = 0; i < FileList.size(); ++i) {
    const std::string &name = FileList[i];
    if (name != kStandardInputName && !FileExists(name)) continue;
    Totals.Files.push_back(name);
    if (!Quiet) err << "Investigating file \"" << name << "\"" << '\n';
    if (!Read(name, static_cast<std::int32_t>(i + 1))) ++Totals.IncompleteFiles;
  }
}

} // namespace

bool UseReaderThread() {
  const char *setting = std::getenv("SEGSCOPE_THREADS");
  if (setting != nullptr && std::strcmp(setting, "1") == 0) return false;
  return std::thread::hardware_concurrency() != 1;
}

void AnalyseFiles(tConversationTCPChecker &Engine, const std::vector<std::string> &FileList, bool Quiet,
                  bool Threaded, std::ostream &err, std::ostream *Progress, tRunTotals &Totals) {
  if (!Threaded) {
    ForEachFile(FileList, Quiet, err, Totals, [&](const std::string &Name, std::int32_t Index) {
      return AnalyseFileWithProgress(Engine, Name, Index, err, Progress, Totals.Frames);
    });
    return;
  }

  // The reader thread writes every message of the reading (and the progress line) to err; this
  // thread writes nothing until the reader has stopped, so the messages come in the order of a
  // single-threaded run. The reader fills a copy of the totals, taken over once it has stopped.
  tBatchQueue queue;
  tRunTotals totals = Totals;
  std::thread reader([&] {
    try {
      tBatch batch;
      batch.reserve(kSegmentBatchSize + 16);
      ForEachFile(FileList, Quiet, err, totals, [&](const std::string &Name, std::int32_t Index) {
        // The TCP checksums of a batch are left to the analysis thread while it keeps up with the
        // reader; while batches wait for it, the reader verifies them itself.
        return ReadFileSegmentsWithProgress(
            Name, Index, err, Progress, totals.Frames, [&] { return !queue.Backlogged(); }, batch,
            [&](tBatch &Full, const tBytesOwner &Bytes) { queue.Push(Full, Bytes); });
      });
      queue.Finish(nullptr);
    } catch (const tReadingCancelled &) {
      queue.Finish(nullptr);
    } catch (...) {
      queue.Finish(std::current_exception());
    }
  });

  try {
    tBatch batch;
    tBytesOwner bytes;
    while (queue.Pop(batch, bytes))
      for (std::size_t i = 0; i < batch.size(); ++i) {
        // The connections of consecutive segments mostly differ; their table slots are loaded
        // ahead while this one is analysed.
        if (i + kPrefetchDistance < batch.size()) Engine.Prefetch(batch[i + kPrefetchDistance]);
        tTCPSegment &Seg = batch[i];
        ResolveSegmentChecksum(Seg);
        Engine.AddSegment(Seg);
      }
  } catch (...) {
    queue.Cancel();
    reader.join();
    throw;
  }
  reader.join();
  if (std::exception_ptr error = queue.Error()) std::rethrow_exception(error);
  Totals = std::move(totals);
}
