#!/usr/bin/env python3
"""Writes a large pcap of many short TCP connections for throughput measurements.

Each connection is an HTTP-like exchange over Ethernet/IPv4 (or IPv6): a three-way handshake with
MSS, SACK-permitted, timestamp and window-scale options, a request from the client, a response of
one to many full-size segments from the server acknowledged every second segment, and a FIN
teardown from the client. A number of connections run at the same time, so their segments
interleave; a share of new connections reuses the 4-tuple of one that has just closed (with a new
initial sequence number). All checksums are correct.

Usage: gen-tcp-capture.py OUTPUT [--connections N] [--concurrency K] [--reuse FRACTION]
                                 [--ipv6 FRACTION] [--seed S] [--response-segments LIST]
"""
import argparse
import heapq
import random
import struct
import sys

PAYLOAD = bytes((i * 7 + 13) & 0xFF for i in range(1448))
_payload_sums = {}


def ones_sum(data):
    if len(data) % 2:
        data += b"\0"
    return sum(struct.unpack("!%dH" % (len(data) // 2), data))


def payload_sum(length):
    s = _payload_sums.get(length)
    if s is None:
        s = ones_sum(PAYLOAD[:length])
        _payload_sums[length] = s
    return s


def fold(s):
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return s


FIN, SYN, RST, PSH, ACK = 0x01, 0x02, 0x04, 0x08, 0x10


class Endpoint:
    __slots__ = ("mac", "addr", "port", "v6")

    def __init__(self, mac, addr, port, v6):
        self.mac, self.addr, self.port, self.v6 = mac, addr, port, v6


def tcp_options(syn, tsval, tsecr):
    ts = struct.pack("!BBII", 8, 10, tsval, tsecr)
    if syn:
        # MSS 1460, SACK permitted, timestamps, NOP, window scale 7
        return struct.pack("!BBH", 2, 4, 1460) + b"\x04\x02" + ts + b"\x01\x03\x03\x07"
    return b"\x01\x01" + ts


def frame(src, dst, seq, ack, flags, window, length, tsval, tsecr, ipid):
    opts = tcp_options(flags & SYN, tsval, tsecr)
    hlen = 20 + len(opts)
    tcp = struct.pack("!HHIIBBHHH", src.port, dst.port, seq, ack, (hlen // 4) << 4, flags, window, 0, 0) + opts
    tcp_len = hlen + length
    if src.v6:
        pseudo = ones_sum(src.addr + dst.addr) + tcp_len + 6
    else:
        pseudo = ones_sum(src.addr + dst.addr) + 6 + tcp_len
    csum = 0xFFFF - fold(pseudo + ones_sum(tcp) + payload_sum(length))
    tcp = tcp[:16] + struct.pack("!H", csum) + tcp[18:]
    if src.v6:
        ip = struct.pack("!IHBB", 0x60000000, tcp_len, 6, 64) + src.addr + dst.addr
        eth = dst.mac + src.mac + b"\x86\xdd"
    else:
        hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + tcp_len, ipid, 0x4000, 64, 6, 0, src.addr, dst.addr)
        hsum = 0xFFFF - fold(ones_sum(hdr))
        ip = hdr[:10] + struct.pack("!H", hsum) + hdr[12:]
        eth = dst.mac + src.mac + b"\x08\x00"
    return eth + ip + tcp + PAYLOAD[:length]


def connection(start, client, server, rng, response_segments):
    """Yields (time, frame) of one connection, in time order."""
    t = start
    rtt = rng.uniform(0.0002, 0.02)
    cseq = rng.getrandbits(32)
    sseq = rng.getrandbits(32)
    cts = rng.getrandbits(31)
    sts = rng.getrandbits(31)
    cid = rng.getrandbits(16)
    sid = rng.getrandbits(16)

    def c(seq, ack, flags, length=0):
        nonlocal cid
        cid = (cid + 1) & 0xFFFF
        return frame(client, server, seq & 0xFFFFFFFF, ack & 0xFFFFFFFF, flags, 502, length, cts, sts, cid)

    def s(seq, ack, flags, length=0):
        nonlocal sid
        sid = (sid + 1) & 0xFFFF
        return frame(server, client, seq & 0xFFFFFFFF, ack & 0xFFFFFFFF, flags, 509, length, sts, cts, sid)

    yield t, c(cseq, 0, SYN)
    t += rtt / 2
    yield t, s(sseq, cseq + 1, SYN | ACK)
    t += rtt / 2
    cseq += 1
    sseq += 1
    yield t, c(cseq, sseq, ACK)
    req = rng.randint(80, 600)
    t += 0.00002
    yield t, c(cseq, sseq, PSH | ACK, req)
    cseq += req
    t += rtt / 2 + rng.uniform(0.0001, 0.002)
    segments = rng.choice(response_segments)
    for i in range(segments):
        length = 1448 if i < segments - 1 else rng.randint(100, 1448)
        yield t, s(sseq, cseq, ACK | (PSH if i == segments - 1 else 0), length)
        sseq += length
        t += 0.00001
        if i % 2 == 1 or i == segments - 1:
            yield t + rtt / 2, c(cseq, sseq, ACK)
    t += rtt / 2 + 0.0001
    yield t, c(cseq, sseq, FIN | ACK)
    t += rtt / 2
    yield t, s(sseq, cseq + 1, FIN | ACK)
    t += rtt / 2
    yield t, c(cseq + 1, sseq + 1, ACK)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("output")
    ap.add_argument("--connections", type=int, default=200000)
    ap.add_argument("--concurrency", type=int, default=200)
    ap.add_argument("--reuse", type=float, default=0.2)
    ap.add_argument("--ipv6", type=float, default=0.1)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--response-segments", default="1,1,1,2,2,3,4,6,12",
                    help="choices for the number of response segments, comma-separated")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    response_segments = tuple(int(x) for x in args.response_segments.split(","))

    server_mac = b"\x02\x00\x00\x00\x00\x01"
    servers4 = [Endpoint(server_mac, bytes([192, 168, 1, 10 + i]), 80, False) for i in range(4)]
    servers6 = [Endpoint(server_mac, bytes.fromhex("20010db8000000000000000000000%03x" % (0x100 + i)), 443, True)
                for i in range(4)]

    def new_client(v6):
        mac = b"\x02\x00" + rng.getrandbits(32).to_bytes(4, "big")
        port = rng.randint(32768, 60999)
        if v6:
            return Endpoint(mac, bytes.fromhex("20010db8000100000000") + rng.getrandbits(48).to_bytes(6, "big"), port, True)
        return Endpoint(mac, bytes([10, rng.randint(0, 3), rng.randint(0, 255), rng.randint(1, 254)]), port, False)

    recently_closed = []
    heap = []
    started = 0
    seq = 0
    now = 0.0

    def start(at):
        nonlocal started, seq
        if recently_closed and rng.random() < args.reuse:
            client, server = recently_closed.pop(rng.randrange(len(recently_closed)))
        else:
            v6 = rng.random() < args.ipv6
            client = new_client(v6)
            server = rng.choice(servers6 if v6 else servers4)
        gen = connection(at, client, server, rng, response_segments)
        first = next(gen)
        seq += 1
        heapq.heappush(heap, (first[0], seq, first[1], gen, client, server))
        started += 1

    for i in range(min(args.concurrency, args.connections)):
        start(i * 0.0001)

    base = 1700000000
    frames = 0
    with open(args.output, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, 1))
        write = out.write
        while heap:
            t, _, data, gen, client, server = heapq.heappop(heap)
            now = t
            sec = int(t)
            write(struct.pack("<IIII", base + sec, int((t - sec) * 1e6), len(data), len(data)))
            write(data)
            frames += 1
            nxt = next(gen, None)
            if nxt is None:
                recently_closed.append((client, server))
                if len(recently_closed) > 1000:
                    recently_closed.pop(0)
                if started < args.connections:
                    start(now + rng.uniform(0.00001, 0.0005))
            else:
                seq += 1
                heapq.heappush(heap, (nxt[0], seq, nxt[1], gen, client, server))
    print("%s: %d frames, %d connections" % (args.output, frames, started), file=sys.stderr)


if __name__ == "__main__":
    main()
