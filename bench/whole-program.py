#!/usr/bin/env python3
"""Whole-program benchmark: SegScope against the floor program on large captures.

For each capture the file is read once to warm the page cache, then the floor program
(`pcap_floor hash`: map the file, walk the records, decode Ethernet/IPv4/TCP, count packets per
4-tuple) and SegScope run alternately, PAIRS times each. Printed per capture: packets,
connections, the median wall time of each, the median of the paired ratios SegScope/floor,
frames per second, MB per second, SegScope's peak resident memory and that peak divided by the
number of connections. The peak includes whatever of the mapped file is resident at the time (the
loader gives back the pages behind it), so the quotient bounds what is held per connection.

  bench/whole-program.py [--pairs N] [--segscope BIN] [--floor-source FILE] [--threads N] CAPTURE...

The floor is built from its source with `g++ -O2 -march=native` into a temporary directory.
Run it on a quiet machine: other load changes both programs' times, though the ratio less.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def timed(cmd, env=None):
    """Runs cmd; returns its wall time in seconds, standard output and standard error."""
    start = time.perf_counter()
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    seconds = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit(f"{cmd[0]} failed with status {proc.returncode}: {proc.stderr.decode(errors='replace')[-500:]}")
    return seconds, proc.stdout, proc.stderr


def peak_rss(cmd, env=None):
    """Peak resident memory of one run of cmd, in bytes (from wait4's resource usage)."""
    pid = os.fork()
    if pid == 0:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.dup2(devnull, 2)
        try:
            os.execve(cmd[0], cmd, env if env is not None else os.environ)
        finally:
            os._exit(127)
    _, status, usage = os.wait4(pid, 0)
    if status != 0:
        sys.exit(f"{cmd[0]} failed (wait status {status})")
    return usage.ru_maxrss * 1024


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("captures", nargs="+")
    ap.add_argument("--pairs", type=int, default=5)
    ap.add_argument("--segscope", default=os.path.join(ROOT, "build", "release", "segscope"))
    ap.add_argument("--floor-source", default=os.path.join(ROOT, "..", "shared", "bench", "pcap_floor.cpp"))
    ap.add_argument("--threads", type=int, default=0,
                    help="SegScope's --threads (default: none given, one thread per processor)")
    args = ap.parse_args()
    if args.pairs < 1:
        sys.exit("--pairs must be at least 1")
    segscope = os.path.abspath(args.segscope)
    if not os.access(segscope, os.X_OK):
        sys.exit(f"no SegScope binary at {segscope} (build the release preset first)")
    if not os.path.isfile(args.floor_source):
        sys.exit(f"no floor program source at {args.floor_source}")

    env = dict(os.environ)
    env.pop("SEGSCOPE_THREADS", None)
    switches = ["/q"] + (["--threads", str(args.threads)] if args.threads > 0 else [])

    with tempfile.TemporaryDirectory(prefix="segscope-bench-") as tmp:
        floor = os.path.join(tmp, "pcap_floor")
        subprocess.run(["g++", "-O2", "-march=native", "-std=c++17", "-o", floor, args.floor_source], check=True)
        print(f"{'capture':<28} {'packets':>10} {'conns':>8} {'floor s':>8} {'segscope s':>10} {'ratio':>6} "
              f"{'Mfr/s':>6} {'MB/s':>7} {'peak MB':>8} {'B/conn':>7}")
        for capture in args.captures:
            size = os.path.getsize(capture)
            with open(capture, "rb") as f:  # warm the page cache
                while f.read(1 << 24):
                    pass
            floor_times, seg_times, ratios = [], [], []
            packets = connections = 0
            for _ in range(args.pairs):
                t_floor, _, err = timed([floor, "hash", capture])
                t_seg, out, _ = timed([segscope] + switches + [capture], env)
                floor_times.append(t_floor)
                seg_times.append(t_seg)
                ratios.append(t_seg / t_floor)
                m = re.search(rb"pkts=(\d+)", err)
                packets = int(m.group(1)) if m else 0
                connections = max(0, out.count(b"\n") - 1)
            rss = peak_rss([segscope] + switches + [capture], env)
            seg = statistics.median(seg_times)
            per_conn = rss / connections if connections else float("nan")
            print(f"{os.path.basename(capture):<28} {packets:>10} {connections:>8} {statistics.median(floor_times):>8.3f} "
                  f"{seg:>10.3f} {statistics.median(ratios):>6.2f} {packets / seg / 1e6:>6.2f} "
                  f"{size / seg / 1e6:>7.0f} {rss / 1e6:>8.0f} {per_conn:>7.0f}")


if __name__ == "__main__":
    main()
