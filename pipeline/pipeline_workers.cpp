// Threads for the stages of a run: bodies run on several threads and loops shared between them.
#include "pipeline/pipeline_workers.h"

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

std::int64_t ThreadCpuNs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  // The seconds are widened to 64 bits before scaling, so 2 s and 5 ns give 2000000005.
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

std::int32_t AvailableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 asks for the calling thread's affinity mask; if that fails or is empty,
  // hardware_concurrency is used, and since it may report 0 the result is raised to 1.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  return static_cast<std::int32_t>(std::max(1u, std::thread::hardware_concurrency()));
}

void RunOnThreads(std::int32_t Threads, const std::function<void(std::int32_t Thread)> &Body,
                  const std::function<void()> &OnError) {
  // A count of zero or less still runs Body(0) on the calling thread.
  Threads = std::max(Threads, 1);
  std::vector<std::exception_ptr> errors(static_cast<std::size_t>(Threads));
  const auto run = [&](std::int32_t t) {
    try {
      Body(t);
    } catch (...) {
      // Each thread writes only its own slot, so no lock is needed.
      errors[static_cast<std::size_t>(t)] = std::current_exception();
      if (OnError) OnError();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(Threads - 1));
  for (std::int32_t t = 1; t < Threads; ++t) threads.emplace_back(run, t);
  run(0);
  // Every thread is joined before any rethrow, so none outlives the captured locals.
  for (std::thread &thread : threads) thread.join();
  for (const std::exception_ptr &e : errors)
    if (e) std::rethrow_exception(e);
}

void ParallelFor(std::int32_t Count, std::int32_t Threads, const std::function<void(std::int32_t Index)> &Item) {
  if (Count <= 0) return;
  std::atomic<std::int32_t> next{0};
  std::atomic<bool> failed{false};
  // Fewer threads than requested when items are few: Count 3 with Threads 8 starts 3.
  RunOnThreads(
      std::min(Threads, Count),
      [&](std::int32_t) {
        // Each atomic increment hands out one index; once any Item throws, no thread starts a new
        // item.
        for (std::int32_t i = next++; i < Count && !failed; i = next++) Item(i);
      },
      [&] { failed = true; });
}
