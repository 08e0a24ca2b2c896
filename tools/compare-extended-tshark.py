#!/usr/bin/env python3
"""Compares SegScope's extended symptoms with tshark's TCP analysis flags, per socket pair.

For every pcap or pcapng file given (directories are searched recursively; other files are
skipped by their magic number), it runs

    segscope --extended-symptoms /o /q FILE
    tshark -r FILE -Y "tcp && !icmp && !icmpv6" -T fields ... tcp.analysis.duplicate_ack,
           tcp.analysis.out_of_order, tcp.analysis.lost_segment, tcp.analysis.keep_alive

and, for each unordered pair of sockets, compares whether each tool saw the finding:

    tshark flag                    SegScope symptom
    tcp.analysis.duplicate_ack     tsDuplicateACK
    tcp.analysis.out_of_order      tsOutOfOrderArrival
    tcp.analysis.lost_segment      tsPreviousSegmentNotCaptured
    tcp.analysis.keep_alive        tsClientKeepAliveSeen or tsServerKeepAliveSeen

A pair counts as having the finding when any of its connections (SegScope's incarnations, tshark's
streams) has it, because the two tools split reused socket pairs into connections differently.

Prints one line per file with the differing pairs, then a table per finding over all files (pairs
where both, only SegScope, only tshark, or neither saw it). With --frames, the frames tshark
flagged are listed for each differing pair. Exit status 1 when any pair differs.

Usage: compare-extended-tshark.py [--segscope PATH] [--frames] FILE_OR_DIR ...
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

FINDINGS = [
    ("duplicate_ack", ("tsDuplicateACK",)),
    ("out_of_order", ("tsOutOfOrderArrival",)),
    ("lost_segment", ("tsPreviousSegmentNotCaptured",)),
    ("keep_alive", ("tsClientKeepAliveSeen", "tsServerKeepAliveSeen")),
]
COL_SYMPTOMS = ct.STATE + 4


def segscope_findings(binary, path):
    proc = subprocess.run([binary, "--extended-symptoms", "/o", "/q", path], capture_output=True,
                          text=True, errors="replace")
    result = defaultdict(set)
    for line in proc.stdout.splitlines():
        cols = line.split(";")
        if len(cols) != ct.REPORT_COLUMNS:
            continue
        pair = ct.pair_key(ct.sock(cols[ct.COL_A], cols[ct.COL_PA]), ct.sock(cols[ct.COL_B], cols[ct.COL_PB]))
        symptoms = set(cols[COL_SYMPTOMS].split("|")) if cols[COL_SYMPTOMS] else set()
        result[pair]  # every reported pair is present, findings or not
        for name, ours in FINDINGS:
            if symptoms & set(ours):
                result[pair].add(name)
    return result, proc.returncode


def tshark_findings(path):
    fields = ["frame.number", "ip.src", "ipv6.src", "tcp.srcport", "ip.dst", "ipv6.dst",
              "tcp.dstport", "frame.protocols"] + ["tcp.analysis." + n for n, _ in FINDINGS] + [
              "tcp.stream", "tcp.seq", "tcp.nxtseq", "tcp.ack"]
    cmd = ["tshark", "-n", "-r", path, "-o", "tcp.desegment_tcp_streams:FALSE",
           "-Y", "tcp && !icmp && !icmpv6", "-T", "fields"]
    for f in fields:
        cmd += ["-e", f]
    proc = subprocess.run(cmd, capture_output=True, text=True, errors="replace")
    result = defaultdict(set)
    frames = defaultdict(lambda: defaultdict(list))
    # Why tshark's duplicate ACKs of a pair may not be SegScope's: SegScope asks for data
    # outstanding from the other side (its highest sequence sent beyond the acknowledgement).
    dupack_outstanding = defaultdict(lambda: [0, 0])  # pair: [with data outstanding, without]
    highest = {}  # (stream, sender socket): highest next sequence (tshark's relative numbers)
    for line in proc.stdout.splitlines():
        f = line.split("\t")
        if len(f) < len(fields):
            continue
        sockets = ct.innermost_sockets(f, f[7])
        if sockets is None:
            continue
        src, dst = sockets
        pair = ct.pair_key(src, dst)
        result[pair]
        for i, (name, _) in enumerate(FINDINGS):
            if f[8 + i]:
                result[pair].add(name)
                frames[pair][name].append(int(f[0]))
        stream = ct.last_field(f[12])
        me, other = (stream, src), (stream, dst)
        nxt, ack = ct.last_field(f[14]), ct.last_field(f[15])
        if f[8] and ack:
            out = other in highest and highest[other] > int(ack)
            dupack_outstanding[pair][0 if out else 1] += 1
        if nxt:
            highest[me] = max(highest.get(me, 0), int(nxt))
    return result, frames, dupack_outstanding


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--segscope", default=os.path.join(_here, "..", "build", "release", "segscope"))
    ap.add_argument("--frames", action="store_true", help="list tshark's flagged frames of differing pairs")
    ap.add_argument("paths", nargs="+")
    args = ap.parse_args()

    table = {name: defaultdict(int) for name, _ in FINDINGS}
    any_diff = False
    for path in ct.capture_files(args.paths):
        ours, status = segscope_findings(args.segscope, path)
        theirs, frames, outstanding = tshark_findings(path)
        diffs = []
        for pair in sorted(set(ours) | set(theirs)):
            o, t = ours.get(pair, set()), theirs.get(pair, set())
            for name, _ in FINDINGS:
                key = ("both" if name in o and name in t else "segscope only" if name in o
                       else "tshark only" if name in t else "neither")
                table[name][key] += 1
                if key in ("segscope only", "tshark only"):
                    diffs.append((pair, name, key))
        any_diff = any_diff or bool(diffs)
        print("%-4s %s: %d socket pairs, %d differences%s" % (
            "OK" if not diffs else "DIFF", path, len(set(ours) | set(theirs)), len(diffs),
            "" if status == 0 else " [segscope exit %d]" % status))
        for pair, name, key in diffs:
            (a, b) = pair
            extra = ""
            if pair not in ours:
                extra = " (pair not in SegScope's report)"
            elif name == "duplicate_ack" and key == "tshark only":
                extra = " (tshark's duplicate ACKs: %d with data outstanding, %d without)" % tuple(outstanding[pair])
            if args.frames and frames[pair][name]:
                extra = " frames " + ",".join(str(n) for n in frames[pair][name][:20])
            print("      %-13s %-14s %s:%d - %s:%d%s" % (key, name, a[0], a[1], b[0], b[1], extra))
    print()
    print("%-14s %8s %14s %12s %8s" % ("finding", "both", "segscope only", "tshark only", "neither"))
    for name, _ in FINDINGS:
        t = table[name]
        print("%-14s %8d %14d %12d %8d" % (name, t["both"], t["segscope only"], t["tshark only"], t["neither"]))
    return 1 if any_diff else 0


if __name__ == "__main__":
    sys.exit(main())
