// Records the cost of every task of a run for the scaling simulation (bench/simulate-cores.py):
// reads the captures with the given number of threads (and as many analysis shards), finalises,
// merges and renders the report, and prints one CSV line per task:
//
//   kind,job,shard,cpu_ns,items
//
// Kinds: R reading a job of frames (serial, in job order), D decoding it, A analysing its segments
// in one shard (after D of the job and A of the shard's previous job), G giving the pages of a
// file before a confirmed part back (after its D), F finalising a shard (after
// the shard's last A), M merging (after every F), S rendering a slice of 2,048 report lines (after
// M) and O writing the rendered report (after every S, serial). A last line "T,-1,-1,<ns>,0"
// gives the process's CPU time in all (user and system) and "W,-1,-1,<ns>,0" its wall time.
//
//   task_log [--threads N] CAPTURE... > tasks.csv
#include "analysis/class_conversationstore_tcpcheck.h"
#include "app/output/segscope_report.h"
#include "app/segscope_run.h"
#include "app/segscope_settings.h"
#include "pipeline/pipeline_shards.h"
#include "pipeline/pipeline_workers.h"

#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::int64_t ProcessCpuNs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto ns = [](const timeval &t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + std::int64_t{t.tv_usec} * 1000; };
  return ns(u.ru_utime) + ns(u.ru_stime);
}

} // namespace

int main(int argc, char **argv) {
  const auto wallStart = std::chrono::steady_clock::now();
  std::int32_t threads = 2;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc)
      threads = std::stoi(argv[++i]);
    else
      files.emplace_back(argv[i]);
  }
  if (files.empty()) {
    std::cerr << "usage: task_log [--threads N] CAPTURE...\n";
    return 2;
  }
  std::vector<tTaskRecord> log;
  tShardedAnalysis analysis(threads, {});
  analysis.SetTaskLog(&log);
  tRunTotals totals;
  std::ostringstream err;
  analysis.AnalyseFiles(files, true, err, nullptr, totals);
  analysis.Finalize();

  // The report in slices, as the writer renders it; the text is only measured, not printed.
  constexpr std::int32_t kSlice = 2048;
  const std::int32_t count = analysis.FlowCount();
  std::vector<std::string> slices;
  for (std::int32_t first = 1; first <= count; first += kSlice) {
    const std::int64_t start = ThreadCpuNs();
    const std::int32_t n = std::min(kSlice, count - first + 1);
    slices.push_back(RenderReport(n, [&](std::int32_t k) { return analysis.GetFlow(first + k - 1); }, true, "\n"));
    log.push_back({'S', (first - 1) / kSlice, -1, ThreadCpuNs() - start, n});
  }
  const std::int64_t start = ThreadCpuNs();
  std::FILE *null = std::fopen("/dev/null", "wb");
  std::size_t bytes = 0;
  for (const std::string &s : slices) bytes += std::fwrite(s.data(), 1, s.size(), null);
  std::fclose(null);
  log.push_back({'O', -1, -1, ThreadCpuNs() - start, static_cast<std::int64_t>(bytes)});

  std::printf("kind,job,shard,cpu_ns,items\n");
  for (const tTaskRecord &t : log)
    std::printf("%c,%lld,%d,%lld,%lld\n", t.Kind, static_cast<long long>(t.Job), t.Shard,
                static_cast<long long>(t.CpuNs), static_cast<long long>(t.Items));
  const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - wallStart);
  std::printf("T,-1,-1,%lld,0\nW,-1,-1,%lld,0\n", static_cast<long long>(ProcessCpuNs()),
              static_cast<long long>(wall.count()));
  return 0;
}
