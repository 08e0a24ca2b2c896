#!/usr/bin/env python3
"""Measures runs split into partitions and projects them onto a cluster.

For each capture (release build, a quiet machine):

1. Work files: one split of the capture into P partitions; the size of its segment files against
   the capture's, and per segment.
2. Out of core on this machine: the run with --partitions P --work-dir against the run in one
   process, in turns (RUNS pairs): median wall time, the ratio, and peak memory; then every stage
   as its own process (split, each analyse task, merge): the peak memory of each analyse task
   against the one-process run's, and the CPU time of each task on one thread (--threads 1).
3. Projection: a set of FILES captures like this one, split into as many partitions as workers
   (at least P), replayed on W workers by a list scheduler with the stages' dependencies (every
   split before any analysis, every analysis before the merge). A split task costs what the
   measured split cost; an analyse task of the set costs its fixed part (an analysis of an empty
   partition) plus FILES / partitions times the variable part of all measured analyses; the merge
   costs its fixed part plus its variable part for each file whose rows it reads: every file for
   a report or JSON Lines, at most 10 (50 with --html) for --summary. Efficiency is the CPU time of the
   whole set on one worker divided by W times the projected wall time, printed with the merge and
   without it (where the merge becomes the limit).

  bench/cluster.py [--partitions 8] [--runs 5] [--files 1000] [--workers 8,64,512] [--switch S]... CAPTURE...
"""
import argparse
import heapq
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PROGRAM = os.path.join(ROOT, "build", "release", "segscope")


def run(args, cwd=None):
    """Runs the program; returns (wall s, cpu s, peak KiB). Output is thrown away."""
    start = time.monotonic()
    with open(os.devnull, "wb") as null:
        proc = subprocess.Popen([PROGRAM] + args, stdout=null, stderr=subprocess.PIPE, cwd=cwd)
        _, status, usage = os.wait4(proc.pid, 0)
        err = proc.stderr.read().decode(errors="replace")
        proc.stderr.close()
    wall = time.monotonic() - start
    code = os.waitstatus_to_exitcode(status)
    if code not in (0, 1):
        sys.exit(f"{' '.join(args)} failed with {code}: {err}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def records(path):
    with open(path, "rb") as f:
        header = f.read(32)
    return struct.unpack_from("<Q", header, 24)[0]


def simulate(durations_by_stage, workers):
    """Wall time of stages run one after the other, each a list of task times, on workers."""
    total = 0.0
    for tasks in durations_by_stage:
        free = [0.0] * workers
        heapq.heapify(free)
        end = 0.0
        for t in sorted(tasks, reverse=True):  # longest first
            start = heapq.heappop(free)
            heapq.heappush(free, start + t)
            end = max(end, start + t)
        total += end
    return total


def measure(capture, args):
    p = args.partitions
    size = os.path.getsize(capture)
    work = tempfile.mkdtemp(prefix="segscope-cluster-")
    common = ["/q"] + args.switches + ["--partitions", str(p), "--work-dir", work]
    try:
        print(f"== {capture} ({size / 1e6:.0f} MB), {p} partitions, switches {' '.join(args.switches) or '(none)'}")
        # 1. Work files.
        run(common + ["--split", "1", capture])
        seg = [os.path.join(work, f) for f in os.listdir(work) if f.endswith(".seg")]
        seg_bytes = sum(os.path.getsize(f) for f in seg)
        segments = sum(records(f) for f in seg)
        print(f"work files: {seg_bytes / 1e6:.1f} MB = {100 * seg_bytes / size:.1f}% of the capture; "
              f"{segments} segments, {seg_bytes / max(segments, 1):.1f} bytes per segment")

        # 2. Out of core, against one process, in turns.
        one, split = [], []
        for _ in range(args.runs):
            one.append(run(["/q"] + args.switches + [capture]))
            shutil.rmtree(work)
            split.append(run(common + [capture]))
        wall1 = statistics.median(r[0] for r in one)
        wallp = statistics.median(r[0] for r in split)
        peak1 = statistics.median(r[2] for r in one)
        peakp = statistics.median(r[2] for r in split)
        ratios = statistics.median(b[0] / a[0] for a, b in zip(one, split))
        print(f"one process: {wall1:.2f} s, peak {peak1 / 1024:.0f} MiB; in {p} partitions: {wallp:.2f} s, "
              f"peak {peakp / 1024:.0f} MiB; wall ratio (median of pairs) {ratios:.2f}")

        # Each stage on its own, one thread: CPU per task and each analysis's peak.
        single = ["--threads", "1"] + common
        shutil.rmtree(work)
        _, split_cpu, split_peak = run(single + ["--split", "1", capture])
        analyses = [run(single + ["--analyse", str(k), capture]) for k in range(1, p + 1)]
        _, merge_cpu, merge_peak = run(single + ["--merge", capture])
        worst = max(a[2] for a in analyses)
        print(f"split: {split_cpu:.2f} s CPU, peak {split_peak / 1024:.0f} MiB; analyses: "
              f"{sum(a[1] for a in analyses):.2f} s CPU in all, peaks {min(a[2] for a in analyses) / 1024:.0f}-"
              f"{worst / 1024:.0f} MiB = at most {worst / peak1:.2f} of the one-process peak; merge: "
              f"{merge_cpu:.2f} s CPU, peak {merge_peak / 1024:.0f} MiB")

        # Fixed parts: the same stages over an empty capture set (a file with no frames).
        empty = os.path.join(work, "empty.pcap")
        with open(empty, "wb") as f:
            f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        ework = os.path.join(work, "empty")
        ecommon = ["--threads", "1", "/q"] + args.switches + ["--partitions", "1", "--work-dir", ework]
        _, split0, _ = run(ecommon + ["--split", "1", empty])
        _, analyse0, _ = run(ecommon + ["--analyse", "1", empty])
        _, merge0, _ = run(ecommon + ["--merge", empty])
        variable_analysis = max(sum(a[1] for a in analyses) - p * analyse0, 0.0)
        variable_merge = max(merge_cpu - merge0, 0.0)

        # 3. Projection. The merge of a report or JSON Lines reads every row; that of a summary (or
        # a page) reads each partition's counts and the rows of only the files that hold its worst
        # connections (at most 10, 50 with the page).
        n = args.files
        text = "--summary" not in args.switches
        merge_files = n if text else min(n, 50 if any(a.startswith("--html") for a in args.switches) else 10)
        print(f"projection: {n} files like this one (split {split_cpu:.2f} s each; analysis {variable_analysis:.2f} s "
              f"a file plus {analyse0:.3f} s a task; merge {variable_merge:.3f} s a file plus {merge0:.3f} s)")
        print("  workers  partitions  wall s   efficiency  without merge  merge share")
        for w in args.workers:
            parts = max(w, p)
            stages = [[split_cpu] * n, [analyse0 + n * variable_analysis / parts] * parts]
            merge = merge0 + merge_files * variable_merge
            wall_no_merge = simulate(stages, w)
            wall = wall_no_merge + merge
            cpu = sum(sum(s) for s in stages)
            print(f"  {w:7d}  {parts:10d}  {wall:7.1f}  {(cpu + merge) / (w * wall) if wall else 0:10.2f}  "
                  f"{cpu / (w * wall_no_merge) if wall_no_merge else 0:13.2f}  {merge / wall:11.2f}")
        merge = merge0 + merge_files * variable_merge
        limit = (n * (split_cpu + variable_analysis)) / merge if merge > 0 else float("inf")
        print(f"  the merge ({merge:.1f} s) takes as long as the rest from about {limit:.0f} workers on")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--partitions", type=int, default=8)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--files", type=int, default=1000)
    ap.add_argument("--workers", type=lambda s: [int(x) for x in s.split(",")], default=[8, 64, 512])
    ap.add_argument("--switch", dest="switches", action="append", default=[],
                    help="a switch of segscope for every run (--summary, --json, ...); may be repeated")
    ap.add_argument("captures", nargs="+")
    args = ap.parse_args()
    if not os.access(PROGRAM, os.X_OK):
        sys.exit(f"no release build at {PROGRAM}: cmake --workflow --preset release")
    for capture in args.captures:
        measure(capture, args)


if __name__ == "__main__":
    main()
