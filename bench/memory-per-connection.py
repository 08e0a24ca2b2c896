#!/usr/bin/env python3
"""Marginal memory per connection: SegScope's peak resident memory on two captures, divided by
the difference in their connections. The smaller capture carries the fixed costs (the program,
the buffers, the statistics of the addresses both share), so the quotient is what one more
connection costs, with the options given.

  bench/memory-per-connection.py [--segscope BIN] [--args="SWITCHES"] [--runs N] SMALL.pcap LARGE.pcap

Each capture is run N times (default 5) and the median peak and time are taken: the peak moves
by a few megabytes from run to run (the pages of the file and the jobs in flight at that moment).

Typical pairs:
- a capture and the same capture followed by a time-shifted copy of itself
  (editcap -t 3600 a.pcap b.pcap; mergecap -a -F pcap -w twice.pcap a.pcap b.pcap): the copy's
  connections repeat the 4-tuples, so they come as later incarnations of connections already
  filed, or as the same connections seen again;
- two SYN scans of bench/gen-synscan.py, say 1,000,000 and 4,000,000 probes: every probe is a
  connection of its own; the time per packet of the two shows what the larger working set costs.

Printed: per capture the packets, connections, median wall time, time per packet and peak
memory; then
the marginal bytes per connection.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def run(binary, switches, capture):
    """Wall seconds, peak resident bytes and report lines (connections) of one run."""
    start = time.perf_counter()
    proc = subprocess.Popen([binary, *switches, capture], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    lines = 0
    for chunk in iter(lambda: proc.stdout.read(1 << 20), b""):
        lines += chunk.count(b"\n")
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.perf_counter() - start
    if status != 0:
        sys.exit(f"{binary} failed on {capture} (wait status {status})")
    return seconds, usage.ru_maxrss * 1024, lines - 1  # less the header line


def packets(capture):
    out = subprocess.run(["capinfos", "-c", "-M", capture], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if "Number of packets" in line:
            return int(line.split(":")[1].strip())
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("small")
    ap.add_argument("large")
    ap.add_argument("--segscope", default=os.path.join(ROOT, "build", "release", "segscope"))
    ap.add_argument("--args", default="", help="switches for both runs, as one string")
    ap.add_argument("--runs", type=int, default=5)
    opts = ap.parse_args()
    switches = opts.args.split()
    results = []
    for capture in (opts.small, opts.large):
        n = packets(capture)
        runs = [run(opts.segscope, switches, capture) for _ in range(max(opts.runs, 1))]
        seconds = statistics.median(r[0] for r in runs)
        peak = statistics.median(r[1] for r in runs)
        connections = runs[0][2]
        results.append((peak, connections))
        per_packet = f"{seconds / n * 1e6:.2f} us/packet" if n else "-"
        print(f"{os.path.basename(capture)}: {n} packets, {connections} connections, {seconds:.2f} s, "
              f"{per_packet}, peak {peak / 2**20:.1f} MiB")
    (peak_a, conn_a), (peak_b, conn_b) = results
    if conn_b == conn_a:
        sys.exit("both captures hold as many connections")
    print(f"marginal: {(peak_b - peak_a) / (conn_b - conn_a):.0f} bytes per connection "
          f"({conn_b - conn_a} connections more)")


if __name__ == "__main__":
    main()
