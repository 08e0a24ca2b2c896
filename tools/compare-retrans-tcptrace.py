#!/usr/bin/env python3
"""Compares SegScope's retransmitted segments and bytes with what `tcptrace -l` prints, per
socket pair and direction.

For every capture file given (directories are searched recursively; other files are skipped by
their magic number), it runs `segscope --json /q FILE` and `tcptrace -l -n FILE`, and compares per
socket pair and sending side SegScope's *_retransmissions and *_retransmitted_bytes with
tcptrace's "rexmt data pkts" and "rexmt data bytes" (sums over the connections of a pair).
tcptrace counts a retransmitted SYN or FIN as one byte of data, so SegScope's side of the
bytes is *_retransmitted_bytes plus *_retransmitted_syn_fin. A direction agrees when the
packets and the bytes are equal.

Usage: compare-retrans-tcptrace.py [--segscope PATH] FILE_OR_DIR ...
"""
import argparse
import importlib.util
import os
import re
import subprocess
import sys
from collections import defaultdict

_here = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("compare_tshark", os.path.join(_here, "compare-tshark.py"))
ct = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(ct)


def segscope_counts(binary, path):
    result = defaultdict(lambda: defaultdict(lambda: [0, 0, 0]))  # pair: sock: [segments, bytes, SYN/FIN]
    for pair, client, server, o in ct.segscope_json_connections(binary, path)[0]:
        for side, s in (("client", client), ("server", server)):
            r = result[pair][s]
            r[0] += o[side + "_retransmissions"]
            r[1] += o[side + "_retransmitted_bytes"]
            r[2] += o[side + "_retransmitted_syn_fin"]
    return result


def split_host(text):
    # "132.235.3.145:1024" or "fe80::1:1024" (tcptrace -n)
    host, _, port = text.strip().rpartition(":")
    return ct.sock(host, port)


def tcptrace_counts(path):
    proc = subprocess.run(["tcptrace", "-l", "-n", path], capture_output=True, text=True, errors="replace")
    result = defaultdict(lambda: defaultdict(lambda: [0, 0]))
    a = b = None
    for line in proc.stdout.splitlines():
        # The hosts of a connection are named by two letters in turn (a and b, c and d, ...).
        if re.match(r"TCP connection \d+:", line):
            a = b = None
            continue
        m = re.match(r"\s*host \w+:\s+(\S+)", line)
        if m:
            if a is None:
                a = split_host(m.group(1))
            else:
                b = split_host(m.group(1))
            continue
        m = re.match(r"\s*rexmt data (pkts|bytes):\s+(\d+)\s+rexmt data \w+:\s+(\d+)", line)
        if m and a and b:
            i = 0 if m.group(1) == "pkts" else 1
            pair = ct.pair_key(a, b)
            result[pair][a][i] += int(m.group(2))
            result[pair][b][i] += int(m.group(3))
    return result, proc.returncode


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--segscope", default=os.path.join(_here, "..", "build", "release", "segscope"))
    ap.add_argument("paths", nargs="+")
    args = ap.parse_args()
    total = agree = 0
    for path in ct.capture_files(args.paths):
        ours = segscope_counts(args.segscope, path)
        theirs, status = tcptrace_counts(path)
        if status != 0 and not theirs:
            print("SKIP %s: tcptrace could not read it" % path)
            continue
        lines = []
        for pair in sorted(set(ours) | set(theirs)):
            for s in pair:
                o = ours.get(pair, {}).get(s, [0, 0, 0])
                t = theirs.get(pair, {}).get(s, [0, 0])
                total += 1
                same = o[0] == t[0] and o[1] + o[2] == t[1]
                agree += same
                if not same or t[0]:
                    lines.append("      %s %s:%s segscope %d segments, %d bytes + %d SYN/FIN; "
                                 "tcptrace %d packets, %d bytes" % ("same" if same else "DIFF", s[0], s[1],
                                                                    o[0], o[1], o[2], t[0], t[1]))
        print("%s %s" % ("OK  " if all(l.startswith("      same") for l in lines) else "DIFF", path))
        for l in lines:
            print(l)
    print("\n%d of %d directions agree" % (agree, total))
    return 0 if agree == total else 1


if __name__ == "__main__":
    sys.exit(main())
