#!/usr/bin/env python3
"""Compares SegScope's retransmission counts with tshark's, per socket pair and direction.

For every pcap or pcapng file given (directories are searched recursively; other files are
skipped by their magic number), it runs

    segscope --json /q FILE
    tshark -r FILE -Y "tcp && !icmp && !icmpv6" -T fields ... tcp.analysis.retransmission,
           tcp.analysis.fast_retransmission, tcp.analysis.spurious_retransmission

and, for each unordered pair of sockets and each sending side, compares

    retransmissions   SegScope's *_retransmissions with tshark's frames that carry any of the
                      three flags
    fast              *_fast_retransmissions with frames flagged fast_retransmission
    spurious          *_spurious_retransmissions with frames flagged spurious_retransmission

A pair's counts are the sums over its connections (SegScope's incarnations, tshark's streams),
because the two tools split reused socket pairs differently. A pair "has any" when either tool
counts a retransmission in it; it agrees when the counts of both directions are equal.

Prints the differing pairs per file (with tshark's flagged frames when --frames is given), then,
per kind, the pairs that have any and how many of them agree. Exit status 1 when the
retransmission counts agree on fewer than 95% of the pairs that have any.

Usage: compare-retrans-tshark.py [--segscope PATH] [--frames] FILE_OR_DIR ...
"""
import argparse
import importlib.util
import os
import subprocess
import sys
from collections import defaultdict

_here = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("compare_tshark", os.path.join(_here, "compare-tshark.py"))
ct = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(ct)

KINDS = ["retransmissions", "fast", "spurious"]
JSON_KEYS = {"retransmissions": "_retransmissions", "fast": "_fast_retransmissions",
             "spurious": "_spurious_retransmissions"}


def zero():
    return {k: 0 for k in KINDS}


def segscope_counts(binary, path):
    """{pair: {sender socket: {kind: count}}} from SegScope's JSON lines."""
    connections, status = ct.segscope_json_connections(binary, path)
    result = defaultdict(lambda: defaultdict(zero))
    for pair, client, server, o in connections:
        result[pair]
        for side, s in (("client", client), ("server", server)):
            for k in KINDS:
                result[pair][s][k] += o[side + JSON_KEYS[k]]
    return result, status


def tshark_counts(path):
    fields = ["frame.number", "ip.src", "ipv6.src", "tcp.srcport", "ip.dst", "ipv6.dst", "tcp.dstport",
              "frame.protocols", "tcp.analysis.retransmission", "tcp.analysis.fast_retransmission",
              "tcp.analysis.spurious_retransmission"]
    cmd = ["tshark", "-n", "-r", path, "-o", "tcp.desegment_tcp_streams:FALSE",
           "-Y", "tcp && !icmp && !icmpv6", "-T", "fields"]
    for f in fields:
        cmd += ["-e", f]
    proc = subprocess.run(cmd, capture_output=True, text=True, errors="replace")
    result = defaultdict(lambda: defaultdict(zero))
    frames = defaultdict(list)
    for line in proc.stdout.splitlines():
        f = line.split("\t")
        if len(f) < len(fields):
            continue
        sockets = ct.innermost_sockets(f, f[7])
        if sockets is None:
            continue
        s, d = sockets
        pair = ct.pair_key(s, d)
        result[pair]
        retrans, fast, spurious = bool(f[8]), bool(f[9]), bool(f[10])
        if retrans or fast or spurious:
            result[pair][s]["retransmissions"] += 1
            frames[pair].append(f[0])
        if fast:
            result[pair][s]["fast"] += 1
        if spurious:
            result[pair][s]["spurious"] += 1
    return result, frames


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--segscope", default=os.path.join(_here, "..", "build", "release", "segscope"))
    ap.add_argument("--frames", action="store_true", help="list tshark's flagged frames of differing pairs")
    ap.add_argument("paths", nargs="+")
    args = ap.parse_args()

    table = {k: defaultdict(int) for k in KINDS}
    for path in ct.capture_files(args.paths):
        ours, status = segscope_counts(args.segscope, path)
        theirs, frames = tshark_counts(path)
        lines = []
        for pair in sorted(set(ours) | set(theirs)):
            o, t = ours.get(pair, {}), theirs.get(pair, {})
            for k in KINDS:
                sides = [(s, o.get(s, zero())[k], t.get(s, zero())[k]) for s in pair]
                if all(a == 0 and b == 0 for _, a, b in sides):
                    continue
                agree = all(a == b for _, a, b in sides)
                table[k]["any"] += 1
                table[k]["agree"] += agree
                if not agree:
                    text = ", ".join("%s:%s segscope %d tshark %d" % (s[0], s[1], a, b) for s, a, b in sides)
                    extra = " (pair not in SegScope's report)" if pair not in ours else ""
                    if args.frames and k == "retransmissions":
                        extra += " frames " + ",".join(frames[pair][:30])
                    lines.append("      %-15s %s%s" % (k, text, extra))
        print("%-4s %s: %d socket pairs, %d differences%s" % (
            "OK" if not lines else "DIFF", path, len(set(ours) | set(theirs)), len(lines),
            "" if status == 0 else " [segscope exit %d]" % status))
        for l in lines:
            print(l)
    print()
    print("%-16s %10s %8s %8s" % ("kind", "with any", "agree", "share"))
    for k in KINDS:
        t = table[k]
        share = 100.0 * t["agree"] / t["any"] if t["any"] else 100.0
        print("%-16s %10d %8d %7.1f%%" % (k, t["any"], t["agree"], share))
    t = table["retransmissions"]
    return 0 if not t["any"] or t["agree"] >= 0.95 * t["any"] else 1


if __name__ == "__main__":
    sys.exit(main())
