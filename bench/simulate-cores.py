#!/usr/bin/env python3
"""Projects the speed-up of SegScope on machines with more cores than this one.

The run's work is recorded task by task (bench/task_log: the CPU time of every task of a run with
a given number of analysis shards), then replayed on P simulated cores by a list scheduler that
keeps the run's real dependencies:

  R(k)   reading job k          after R(k-1), and once job k - J has left (every A of it ended),
                                J = 2 * shards + 2 jobs in flight, as the program allows
  D(k)   decoding job k         after R(k)
  A(s,k) shard s analysing k    after D(k) and A(s,k-1)
  G(k)   giving pages back      after D(k)
  F(s)   finalising shard s     after the shard's last A
  M      merging                after every F (a run of one shard has none)
  S(i)   rendering slice i      after M (the report writer renders a slice per thread at a time)
  O      writing the report     after every S
  other  the CPU time of the process outside the tasks (start, mapping, freeing at the end):
         counted as serial, before everything else

A free core takes the ready task of the highest priority: reading (it feeds everything), then the
analysis of the oldest job, then decoding of the oldest job, then the rest. The speed-up is the CPU
time of a run on one thread (task_log --threads 1, measured the same way) divided by the
projected wall time.

Only what the program can run is projected: --threads N runs N shards on N worker threads and the
reading thread, so a run of N shards is replayed on N cores (N + 1 threads may be busy at once, the
reading one among them); the run of one thread records its batches as jobs (R: reading and
decoding, A: analysis), and its replay on one core is the sum of its tasks. Each shard count is
recorded --runs times and the run of the median CPU time is replayed. The replay of 1 and 2 shards
is checked against the wall time the same runs measured (on this machine, 2 cores).

  bench/simulate-cores.py [--runs 3] [--task-log BIN] [--shards 1,2,4,8,16,32,64] CAPTURE...

Prints per capture and shard count: the recorded CPU time by kind of task (and against one thread),
the serial part (R, M, O and other: what no number of cores shortens), the projected wall time on
as many cores as shards and its speed-up; for 1 and 2 shards also the measured wall time and the
replay's error.
"""
import argparse
import collections
import heapq
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def record(task_log, capture, shards):
    """Runs task_log; returns (tasks, process cpu ns, wall ns)."""
    out = subprocess.run([task_log, "--threads", str(shards), capture], check=True, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True).stdout
    tasks, cpu, wall = [], 0, 0
    for line in out.splitlines()[1:]:
        kind, job, shard, ns, items = line.split(",")
        if kind == "T":
            cpu = int(ns)
        elif kind == "W":
            wall = int(ns)
        else:
            tasks.append((kind, int(job), int(shard), int(ns)))
    return tasks, cpu, wall


def simulate(tasks, other_ns, shards, cores):
    """Projected wall time (ns) of the tasks on the given number of cores."""
    # Task ids and durations.
    ids = {}
    dur = []
    kinds = []
    for kind, job, shard, ns in tasks:
        key = (kind, job, shard)
        ids[key] = len(dur)
        dur.append(ns)
        kinds.append(key)
    jobs = sorted({job for kind, job, _, _ in tasks if kind == "R"})
    last_job = jobs[-1] if jobs else -1
    slices = sorted({job for kind, job, _, _ in tasks if kind == "S"})
    in_flight = 2 * shards + 2
    deps = [[] for _ in dur]
    for t, (kind, job, shard) in enumerate(kinds):
        if kind == "R":
            if job > 0:
                deps[t].append(ids[("R", job - 1, -1)])
            if job - in_flight >= 0:
                deps[t] += [ids[("A", job - in_flight, s)] for s in range(shards) if ("A", job - in_flight, s) in ids]
        elif kind in ("D", "G"):
            deps[t].append(ids[("R" if kind == "D" else "D", job, -1)])
        elif kind == "A":
            deps[t].append(ids[("D", job, -1)])
            if job > 0:
                deps[t].append(ids[("A", job - 1, shard)])
        elif kind == "F":
            if ("A", last_job, shard) in ids:
                deps[t].append(ids[("A", last_job, shard)])
        elif kind == "M":
            deps[t] += [ids[k] for k in ids if k[0] == "F"]
        elif kind == "S":
            # After the merge; a run of one shard has none, and renders after its finalisation.
            if ("M", -1, -1) in ids:
                deps[t].append(ids[("M", -1, -1)])
            else:
                deps[t] += [ids[k] for k in ids if k[0] == "F"]
        elif kind == "O":
            deps[t] += [ids[("S", s, -1)] for s in slices]
    waiting = [len(d) for d in deps]
    users = [[] for _ in dur]
    for t, d in enumerate(deps):
        for u in d:
            users[u].append(t)
    rank = {"R": 0, "A": 1, "D": 2, "G": 3, "F": 4, "M": 5, "S": 6, "O": 7}

    def priority(t):
        kind, job, shard = kinds[t]
        return (rank[kind], job, shard)

    ready = [(priority(t), t) for t in range(len(dur)) if waiting[t] == 0]
    heapq.heapify(ready)
    running = []  # (end time, task)
    now = other_ns
    free = cores
    done = 0
    while done < len(dur):
        # Start what fits.
        while free > 0 and ready:
            _, t = heapq.heappop(ready)
            free -= 1
            heapq.heappush(running, (now + dur[t], t))
        if not running:
            sys.exit("simulation stuck: a dependency is missing from the task log")
        now, t = heapq.heappop(running)
        free += 1
        done += 1
        for u in users[t]:
            waiting[u] -= 1
            if waiting[u] == 0:
                heapq.heappush(ready, (priority(u), u))
    return now


def recorded(task_log, capture, shards, runs):
    """The run of the median CPU time among runs recordings: (tasks, cpu ns, wall ns)."""
    records = sorted((record(task_log, capture, shards) for _ in range(runs)), key=lambda r: r[1])
    return records[len(records) // 2]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("captures", nargs="+")
    ap.add_argument("--shards", default="1,2,4,8,16,32,64")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--task-log", default=os.path.join(ROOT, "build", "release", "bench", "task_log"))
    args = ap.parse_args()
    shard_counts = [int(s) for s in args.shards.split(",")]
    for capture in args.captures:
        with open(capture, "rb") as f:  # warm the page cache
            while f.read(1 << 24):
                pass
        # The run on one thread: its median CPU time is what the speed-ups divide.
        one_tasks, one_cpu, one_wall = recorded(args.task_log, capture, 1, args.runs)
        print(f"{os.path.basename(capture)}: one thread {one_cpu / 1e9:.3f} s CPU, {one_wall / 1e9:.3f} s wall "
              f"(median of {args.runs})")
        header = f"{'shards':>6} {'CPU s':>6} {'x1':>5} " + " ".join(f"{k:>6}" for k in "RDAGFMSO")
        header += f" {'other':>6} {'serial':>7} {'cores':>5} {'wall s':>7} {'speed-up':>8} {'real s':>7} {'error':>6}"
        print(header)
        for shards in shard_counts:
            tasks, cpu, wall_real = (one_tasks, one_cpu, one_wall) if shards == 1 else \
                recorded(args.task_log, capture, shards, args.runs)
            by_kind = collections.Counter()
            for kind, _, _, ns in tasks:
                by_kind[kind] += ns
            other = max(0, cpu - sum(by_kind.values()))
            serial = by_kind["R"] + by_kind["M"] + by_kind["O"] + other
            line = f"{shards:>6} {cpu / 1e9:>6.3f} {cpu / one_cpu:>5.2f} "
            line += " ".join(f"{by_kind[k] / 1e9:>6.3f}" for k in "RDAGFMSO")
            line += f" {other / 1e9:>6.3f} {serial / cpu:>6.1%}"
            cores = shards
            wall = simulate(tasks, other, shards, cores)
            line += f" {cores:>5} {wall / 1e9:>7.3f} {one_cpu / wall:>8.2f}"
            # This machine has 2 cores: the runs of 1 and 2 shards are the ones its wall time checks.
            if shards <= (os.cpu_count() or 1):
                line += f" {wall_real / 1e9:>7.3f} {(wall - wall_real) / wall_real:>+6.1%}"
            print(line, flush=True)


if __name__ == "__main__":
    main()
