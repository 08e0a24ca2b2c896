#!/usr/bin/env python3
"""Writes a capture of a SYN scan: one host sends single SYNs to PROBES distinct address/port
pairs, and every second target answers with a RST/ACK. Every probe is a connection of its own,
one or two segments long, so the capture measures what a connection costs the analysis when
connections come faster than segments: memory per connection and time per new connection.

  bench/gen-synscan.py PROBES OUTPUT.pcap

Ethernet, IPv4 and TCP with correct checksums; 10 microseconds between frames; the targets are
10.128.0.0/9 addresses, 64 ports each (1-64). A 1,000,000-probe capture is about 105 MB.
"""
import struct
import sys


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def frame(src, dst, sport, dport, seq, ack, flags, ident):
    tcp = struct.pack("!HHIIBBHHH", sport, dport, seq, ack, 5 << 4, flags, 1024 if flags == 0x02 else 0, 0, 0)
    pseudo = struct.pack("!4s4sBBH", src, dst, 0, 6, len(tcp))
    tcp = tcp[:16] + struct.pack("!H", checksum(pseudo + tcp)) + tcp[18:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), ident, 0, 64, 6, 0, src, dst)
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    eth = b"\x02\x00\x00\x00\x00\x01" + b"\x02\x00\x00\x00\x00\x02" + b"\x08\x00"
    return eth + ip + tcp


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    probes = int(sys.argv[1])
    scanner = bytes([192, 0, 2, 1])
    t = 1_700_000_000 * 1_000_000
    with open(sys.argv[2], "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        buf = []
        for i in range(probes):
            host, port = divmod(i, 64)
            target = struct.pack("!I", (10 << 24) | (1 << 23) | (host & 0x7FFFFF))
            sport = 40000 + (i % 20000)
            isn = (i * 2654435761) & 0xFFFFFFFF
            frames = [frame(scanner, target, sport, port + 1, isn, 0, 0x02, i & 0xFFFF)]
            if i % 2:
                frames.append(frame(target, scanner, port + 1, sport, 0, (isn + 1) & 0xFFFFFFFF, 0x14, 0))
            for f in frames:
                buf.append(struct.pack("<IIII", t // 1_000_000, t % 1_000_000, len(f), len(f)) + f)
                t += 10
            if len(buf) >= 65536:
                out.write(b"".join(buf))
                buf.clear()
        out.write(b"".join(buf))


if __name__ == "__main__":
    main()
