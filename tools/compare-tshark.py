#!/usr/bin/env python3
"""Compares SegScope's per-connection packet and payload byte counts with tshark's.

For every pcap, pcapng or snoop file given (directories are searched recursively; other files are
skipped by their magic number), it runs

    segscope /o /q FILE
    tshark -r FILE -Y "tcp && !icmp && !icmpv6" -T fields -e tcp.stream -e ip.src -e ipv6.src
           -e tcp.srcport -e ip.dst -e ipv6.dst -e tcp.dstport -e tcp.len

and groups both results by the unordered pair of sockets (address and port of each side). SegScope
may report several connections for one socket pair (incarnations when ports are reused, separate
connections per VLAN, interface or MAC pair), and tshark may number several streams for it; the
comparison therefore adds up the packets and payload bytes each side sent over all connections of
the pair and then compares those totals, and separately reports pairs whose number of connections
differs. Tunnelled frames are attributed to their innermost IP addresses.

Per file it prints one line (OK, DIFF, ERROR) and, for differing pairs, both tools' figures. The exit
status is 1 when any difference was found.

Usage: compare-tshark.py [--segscope PATH] [--verbose] FILE_OR_DIR ...
"""
import argparse
import json
import os
import subprocess
import sys
from collections import defaultdict

PCAP_MAGICS = {
    bytes.fromhex("d4c3b2a1"), bytes.fromhex("a1b2c3d4"), bytes.fromhex("4d3cb2a1"),
    bytes.fromhex("a1b23c4d"), bytes.fromhex("34cdb2a1"), bytes.fromhex("a1b2cd34"),
    bytes.fromhex("0a0d0d0a"),
    b"snoo",  # Solaris snoop ("snoop\0\0\0")
}

# Report columns: 4 endpoint columns, 31 state columns, 2 filters.
COL_A, COL_PA, COL_B, COL_PB = 0, 1, 2, 3
STATE = 4
COL_HANDSHAKE = STATE + 0
COL_CLIENT_IP = STATE + 6
COL_CLIENT_PACKETS = STATE + 19
COL_SERVER_PACKETS = STATE + 20
COL_CLIENT_BYTES = STATE + 23
COL_SERVER_BYTES = STATE + 24
REPORT_COLUMNS = 4 + 31 + 2


def capture_files(paths):
    for p in paths:
        if os.path.isdir(p):
            for root, dirs, files in os.walk(p):
                dirs.sort()
                for f in sorted(files):
                    yield from capture_files([os.path.join(root, f)])
        elif os.path.isfile(p):
            try:
                with open(p, "rb") as fh:
                    magic = fh.read(4)
            except OSError:
                continue
            if magic in PCAP_MAGICS:
                yield p


def sock(addr, port):
    return (addr, int(port))


def pair_key(a, b):
    return (a, b) if a <= b else (b, a)


def segscope_counts(binary, path):
    """{pair: {"conns": n, "sent": {socket: [packets, bytes]}}}, plus status and messages."""
    proc = subprocess.run([binary, "/o", "/q", path], capture_output=True, text=True,
                          errors="replace")
    result = defaultdict(lambda: {"conns": 0, "sent": defaultdict(lambda: [0, 0]), "ambiguous": False})
    bad_lines = 0
    for line in proc.stdout.splitlines():
        cols = line.split(";")
        if len(cols) != REPORT_COLUMNS:
            bad_lines += 1
            continue
        a = sock(cols[COL_A], cols[COL_PA])
        b = sock(cols[COL_B], cols[COL_PB])
        entry = result[pair_key(a, b)]
        entry["conns"] += 1
        client_ip = cols[COL_CLIENT_IP]
        cp, sp = int(cols[COL_CLIENT_PACKETS]), int(cols[COL_SERVER_PACKETS])
        cb, sb = int(cols[COL_CLIENT_BYTES]), int(cols[COL_SERVER_BYTES])
        if a[0] == b[0]:
            # Both sides share the address: the report does not say which port is the client's.
            # Take the side that sent the connection's first segment (A) as the client when the
            # counts allow no better choice; the comparison then accepts either orientation.
            entry["ambiguous"] = True
            client, server = a, b
        elif client_ip == a[0]:
            client, server = a, b
        else:
            client, server = b, a
        entry["sent"][client][0] += cp
        entry["sent"][client][1] += cb
        entry["sent"][server][0] += sp
        entry["sent"][server][1] += sb
    return result, proc.returncode, proc.stderr.strip(), bad_lines


def last_field(value):
    # Nested headers (tunnels) give comma-separated lists; the innermost comes last.
    return value.split(",")[-1] if value else ""


def innermost_is_ipv6(protocols):
    # The protocol stack, outermost first ("eth:ethertype:ipv6:ip:tcp"): the IP layer nearest to
    # the TCP header decides which address fields hold the innermost addresses.
    layers = protocols.split(":")
    if "tcp" in layers:
        layers = layers[:len(layers) - layers[::-1].index("tcp")]
    for layer in reversed(layers):
        if layer in ("ip", "ipv6"):
            return layer == "ipv6"
    return False


def innermost_sockets(f, protocols):
    """The innermost (source, destination) sockets of a tshark fields line whose fields 1 to 6
    are ip.src, ipv6.src, tcp.srcport, ip.dst, ipv6.dst, tcp.dstport; None when one is empty."""
    if innermost_is_ipv6(protocols):
        src, dst = last_field(f[2]), last_field(f[5])
    else:
        src, dst = last_field(f[1]), last_field(f[4])
    sport, dport = last_field(f[3]), last_field(f[6])
    if not (src and dst and sport and dport):
        return None
    return sock(src, sport), sock(dst, dport)


def segscope_json_connections(binary, path):
    """SegScope's --json connection lines as (pair, client socket, server socket, object), and
    its exit status. The client is the socket with the client's address (socket A when both
    have it)."""
    proc = subprocess.run([binary, "--json", "/q", path], capture_output=True, text=True, errors="replace")
    connections = []
    for line in proc.stdout.splitlines():
        try:
            o = json.loads(line)
        except ValueError:
            continue
        if "address_a" not in o:
            continue
        a = sock(o["address_a"], str(o["port_a"]))
        b = sock(o["address_b"], str(o["port_b"]))
        client, server = (a, b) if o["address_a"] == o["client_ip"] else (b, a)
        connections.append((pair_key(a, b), client, server, o))
    return connections, proc.returncode


def tshark_counts(path):
    cmd = ["tshark", "-n", "-r", path, "-o", "tcp.desegment_tcp_streams:FALSE",
           "-Y", "tcp && !icmp && !icmpv6", "-T", "fields",
           "-e", "tcp.stream", "-e", "ip.src", "-e", "ipv6.src", "-e", "tcp.srcport",
           "-e", "ip.dst", "-e", "ipv6.dst", "-e", "tcp.dstport", "-e", "tcp.len",
           "-e", "frame.protocols"]
    proc = subprocess.run(cmd, capture_output=True, text=True, errors="replace")
    result = defaultdict(lambda: {"streams": set(), "sent": defaultdict(lambda: [0, 0])})
    for line in proc.stdout.splitlines():
        f = line.split("\t")
        if len(f) < 9 or not f[0]:
            continue
        stream = last_field(f[0])
        sockets = innermost_sockets(f, f[8])
        if sockets is None:
            continue
        s, d = sockets
        length = last_field(f[7])
        entry = result[pair_key(s, d)]
        entry["streams"].add(stream)
        entry["sent"][s][0] += 1
        entry["sent"][s][1] += int(length or 0)
    stderr = "\n".join(l for l in proc.stderr.splitlines() if "Running as user" not in l)
    return result, proc.returncode, stderr.strip()


def fmt(sent, pair):
    a, b = pair
    return "%s:%d %d pkts %d B / %s:%d %d pkts %d B" % (
        a[0], a[1], sent[a][0], sent[a][1], b[0], b[1], sent[b][0], sent[b][1])


def compare(binary, path, verbose):
    ours, status, err, bad_lines = segscope_counts(binary, path)
    theirs, tstatus, terr = tshark_counts(path)
    diffs = []
    split = []
    for pair in sorted(set(ours) | set(theirs)):
        o = ours.get(pair)
        t = theirs.get(pair)
        if o is None:
            diffs.append(("only tshark", pair, None, t))
            continue
        if t is None:
            diffs.append(("only segscope", pair, o, None))
            continue
        a, b = pair
        same = (o["sent"][a] == t["sent"][a] and o["sent"][b] == t["sent"][b])
        if not same and o["ambiguous"]:
            same = (o["sent"][a] == t["sent"][b] and o["sent"][b] == t["sent"][a])
        if not same:
            diffs.append(("counts", pair, o, t))
        if o["conns"] != len(t["streams"]):
            split.append((pair, o["conns"], len(t["streams"])))
    label = "OK" if not diffs else "DIFF"
    if status not in (0, 1) or bad_lines:
        label = "ERROR"
    print("%-5s %s: %d socket pairs (segscope %d connections, tshark %d streams), %d differ, "
          "%d split differently%s" % (
              label, path, len(set(ours) | set(theirs)), sum(e["conns"] for e in ours.values()),
              sum(len(e["streams"]) for e in theirs.values()), len(diffs), len(split),
              "" if status == 0 else " [segscope exit %d: %s]" % (status, err.splitlines()[-1] if err else "")))
    if bad_lines:
        print("      %d report lines without %d columns" % (bad_lines, REPORT_COLUMNS))
    shown = diffs if verbose else diffs[:10]
    for kind, pair, o, t in shown:
        print("      %s:" % kind)
        if o is not None:
            print("        segscope %s (%d connections)" % (fmt(o["sent"], pair), o["conns"]))
        if t is not None:
            print("        tshark   %s (%d streams)" % (fmt(t["sent"], pair), len(t["streams"])))
    if len(shown) < len(diffs):
        print("      ... %d more" % (len(diffs) - len(shown)))
    for pair, n, m in (split if verbose else split[:5]):
        print("      connections: %s:%d - %s:%d segscope %d, tshark %d" % (pair[0][0], pair[0][1], pair[1][0], pair[1][1], n, m))
    return label == "OK"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--segscope", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                       "..", "build", "release", "segscope"))
    ap.add_argument("--verbose", action="store_true", help="list every difference")
    ap.add_argument("paths", nargs="+")
    args = ap.parse_args()
    ok = True
    for path in capture_files(args.paths):
        ok = compare(args.segscope, path, args.verbose) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
