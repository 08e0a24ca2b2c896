#!/usr/bin/env bash
# Builds the parse master fuzz target with clang (libFuzzer, AddressSanitizer, UBSan) directly
# from the sources, outside the CMake build, and runs it.
#
#   fuzz/run-fuzz.sh [seconds] [extra libFuzzer arguments...]
#
# Seconds defaults to 300. The corpus lives in build/fuzz/corpus and grows between runs. Every
# run also reads the seeds in build/fuzz/seeds, made anew each run: frames taken from the pcap and
# pcapng files of the shared capture corpus (when present; every frame of the tunnel captures, the
# first 40 of the others), the inputs kept in fuzz/regressions/parsemaster/, and a few hand-made
# frames of each encapsulation, of 802.11 and of the services. Findings are written to
# build/fuzz/; once fixed, keep each one in fuzz/regressions/parsemaster/, which a CTest test
# replays.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
out="$here/build/fuzz"
seconds="${1:-300}"
shift || true
CXX="${CXX:-clang++}"
captures="${SEGSCOPE_CORPUS_DIR:-$here/../shared/captures}"

mkdir -p "$out/obj" "$out/corpus"
rm -rf "$out/seeds"
mkdir -p "$out/seeds"

# Product sources the target needs: the base types and the frame decoders.
sources=("$here"/base/*.cpp "$here"/parser/*.cpp)
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -I"$here" -DSEGSCOPE_SOURCE_ROOT="\"$here/\"")

objs=()
for src in "${sources[@]}"; do
  obj="$out/obj/$(basename "${src%.cpp}").o"
  if [[ ! -f "$obj" || "$src" -nt "$obj" || -n "$(find "$here/base" "$here/parser" -name '*.h' -newer "$obj" -print -quit)" ]]; then
    # Product objects get the sanitizers and coverage, but no libFuzzer main.
    "$CXX" "${flags[@]/-fsanitize=fuzzer,address,undefined/-fsanitize=fuzzer-no-link,address,undefined}" \
      -c "$src" -o "$obj"
  fi
  objs+=("$obj")
done
"$CXX" "${flags[@]}" "$here/fuzz/fuzz_parsemaster.cpp" "${objs[@]}" -o "$out/fuzz_parsemaster"

# Seeds: one file per frame, prefixed with the link-type selector and a control byte.
python3 - "$captures" "$out/seeds" "$here/fuzz/regressions/parsemaster" <<'PY'
import os, shutil, struct, sys, hashlib
src, dst, kept = sys.argv[1], sys.argv[2], sys.argv[3]
selector = {1: 0, 101: 1, 228: 2, 113: 3, 127: 4, 178: 5, 105: 6}
# Captures whose frames are tunnelled: all their frames are taken.
TUNNELS = ("gre", "erspan", "vxlan", "geneve", "gtp", "ayiya", "capwap", "tzsp", "teredo", "4in6", "mpls")
def put(link, frame, mode=5):
    if link not in selector: return
    data = bytes([selector[link], mode]) + frame   # mode 5 ppmUpToLayer4, 0 ppmParseAll; whole frame captured
    name = hashlib.sha1(data).hexdigest()
    with open(os.path.join(dst, name), "wb") as f: f.write(data)
def pcap_frames(d):
    magic = d[:4]
    if magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1"): e = "<"
    elif magic in (b"\xa1\xb2\xc3\xd4", b"\xa1\xb2\x3c\x4d"): e = ">"
    else: return
    link = struct.unpack(e + "I", d[20:24])[0] & 0x0FFFFFFF
    at = 24
    while at + 16 <= len(d):
        incl = struct.unpack(e + "I", d[at + 8:at + 12])[0]
        if incl > 262144 or at + 16 + incl > len(d): return
        yield link, d[at + 16:at + 16 + incl]
        at += 16 + incl
def pcapng_frames(d):
    at, e, links = 0, "<", []
    while at + 12 <= len(d):
        btype = struct.unpack(e + "I", d[at:at + 4])[0]
        if btype == 0x0A0D0D0A:
            e = "<" if d[at + 8:at + 12] == b"\x4d\x3c\x2b\x1a" else ">"
            links = []
        blen = struct.unpack(e + "I", d[at + 4:at + 8])[0]
        if blen < 12 or at + blen > len(d): return
        body = d[at + 8:at + blen - 4]
        if btype == 1 and len(body) >= 2:
            links.append(struct.unpack(e + "H", body[:2])[0])
        elif btype == 6 and len(body) >= 20:
            iface, incl = struct.unpack(e + "I", body[:4])[0], struct.unpack(e + "I", body[12:16])[0]
            if iface < len(links) and 20 + incl <= len(body): yield links[iface], body[20:20 + incl]
        elif btype == 3 and len(body) >= 4 and links:
            yield links[0], body[4:]
        at += blen
count = 0
if os.path.isdir(src):
    for root, _, files in os.walk(src):
        for fn in sorted(files):
            p = os.path.join(root, fn)
            try:
                d = open(p, "rb").read()
            except OSError:
                continue
            if len(d) < 24: continue
            limit = 100000 if any(t in fn.lower() for t in TUNNELS) else 40
            frames = pcapng_frames(d) if d[:4] == b"\x0a\x0d\x0d\x0a" else pcap_frames(d)
            for n, (link, frame) in enumerate(frames or ()):
                if n >= limit: break
                if len(frame) > 12000: continue
                put(link, frame)
                put(link, frame, 0)  # every layer, so the service parsers are reached
                count += 1
# Inputs kept from earlier findings and the hostile corners of the tunnel parsers.
if os.path.isdir(kept):
    for fn in sorted(os.listdir(kept)):
        if not fn.endswith(".md"): shutil.copy(os.path.join(kept, fn), os.path.join(dst, "kept-" + fn))
# Hand-made frames: Ethernet/IPv4/TCP, VLAN, MPLS, Linux cooked, Juniper, and each tunnel.
eth = bytes(6) + bytes([0, 1, 2, 3, 4, 5])
def ip4(proto, n): return bytes([0x45, 0, 0, 20 + n, 0, 1, 0x40, 0, 64, proto, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2])
ip = ip4(6, 20)
tcp = bytes([0x04, 0x01, 0, 80, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x02, 0xff, 0xff, 0, 0, 0, 0])
inner = eth + b"\x08\x00" + ip + tcp
def udp(dport, payload): return struct.pack(">HHHH", 40000, dport, 8 + len(payload), 0) + payload
def over_udp(dport, payload):
    u = udp(dport, payload)
    return eth + b"\x08\x00" + ip4(17, len(u)) + u
def over_gre(gre):
    return eth + b"\x08\x00" + ip4(47, len(gre)) + gre
put(1, eth + b"\x08\x00" + ip + tcp)
put(1, eth + b"\x81\x00\x00\x64\x08\x00" + ip + tcp)
put(1, eth + b"\x88\x47\x00\x01\x01\x40" + ip + tcp)
put(113, bytes([0, 0, 0, 1, 0, 6]) + bytes(8) + b"\x08\x00" + ip + tcp)
put(178, b"MGC\x03\x00\x00" + ip + tcp)
# 802.11: radiotap (flags with FCS, rate, channel, an extended presence word) before QoS data,
# a four-address frame on link type 105, a beacon, a protected frame; LLC/SNAP carries the TCP.
import struct as st
llc = bytes([0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00])
def rtap(flags, ext=False):
    words = [0x8000000E | (0x1 if ext else 0), 0x00000000] if ext else [0x0000000E]
    body = b"".join(st.pack("<I", w) for w in words)
    fields = bytes([flags, 108]) + st.pack("<HH", 2437, 0x00A0)
    if ext:
        fields = b"\0" * ((8 - (4 + len(body)) % 8) % 8) + st.pack("<Q", 123456789) + fields
    hdr = bytes([0, 0]) + st.pack("<H", 4 + len(body) + len(fields)) + body + fields
    return hdr
addr = bytes([2, 0, 0, 0, 0, 1]) + bytes([2, 0, 0, 0, 0, 2]) + bytes([2, 0, 0, 0, 0, 3])
qos = bytes([0x88, 0x01, 0x2c, 0x00]) + addr + b"\x10\x00" + b"\x00\x00"
fourAddr = bytes([0x88, 0x03, 0, 0]) + addr + b"\x10\x00" + bytes([2, 0, 0, 0, 0, 4]) + b"\x00\x00"
htc = bytes([0x88, 0x81, 0, 0]) + addr + b"\x10\x00" + b"\x00\x00" + b"\x0c\x00\x00\x00"
put(127, rtap(0x10) + qos + llc + ip + tcp + b"\x12\x34\x56\x78")
put(127, rtap(0x00, True) + htc + llc + ip + tcp)
put(105, fourAddr + llc + ip + tcp)
put(105, bytes([0x08, 0x42, 0, 0]) + addr + b"\x10\x00" + bytes(8) + b"payload!")
beacon = bytes([0x80, 0, 0, 0]) + addr + b"\x00\x00" + bytes(8) + b"\x64\x00\x01\x04" + \
    b"\x00\x04wifi\x01\x04\x82\x84\x8b\x96\x03\x01\x06\x05\x04\x00\x01\x00\x00\x07\x06DE\x20\x01\x0d\x14"
put(127, rtap(0x10) + beacon + b"\xde\xad\xbe\xef")
put(105, bytes([0xd4, 0, 0, 0]) + bytes(6))
# Services over UDP in ppmParseAll: DNS, DHCPv4, NTP, NetFlow, HSRP, RTPS.
def udp4(sport, dport, payload):
    u = st.pack(">HHHH", sport, dport, 8 + len(payload), 0) + payload
    i = bytes([0x45, 0]) + st.pack(">H", 20 + len(u)) + bytes([0, 1, 0x40, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2])
    return eth + b"\x08\x00" + i + u
dnsq = bytes([0x12, 0x34, 0x81, 0x80, 0, 1, 0, 2, 0, 0, 0, 0]) + b"\x03www\x07example\x03com\x00\x00\x01\x00\x01" + \
    b"\xc0\x0c\x00\x05\x00\x01\x00\x00\x00\x3c\x00\x02\xc0\x10" + b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x5d\xb8\xd8\x22"
put(1, udp4(53, 40000, dnsq), 0)
dhcp = bytes([1, 1, 6, 0]) + bytes(4) + bytes(4) + bytes(16) + bytes(16) + bytes(192) + b"\x63\x82\x53\x63" + \
    b"\x35\x01\x01\x0c\x04host\x37\x03\x01\x03\x06\x33\x04\x00\x00\x0e\x10\x52\x03\x00\x00\x00\xff"
put(1, udp4(68, 67, dhcp), 0)
put(1, udp4(123, 123, bytes([0x23, 2, 6, 0xEC]) + bytes(44)), 0)
put(1, udp4(4000, 2055, st.pack(">HHIIIIBBH", 5, 1, 1, 2, 3, 4, 0, 0, 0x4064) + bytes(48)), 0)
put(1, udp4(1985, 1985, bytes([0, 0, 16, 3, 10, 100, 1, 0]) + b"cisco\0\0\0" + bytes([10, 0, 0, 254])), 0)
rtps = b"RTPS\x02\x01\x01\x01" + bytes(12) + b"\x15\x05\x20\x00" + bytes(4) + st.pack(">I", 0x100C2) + \
    bytes(8) + b"\x00\x03\x00\x00" + b"\x15\x00\x04\x00abcd\x01\x00\x00\x00"
put(1, udp4(7400, 7410, rtps), 0)
put(1, over_udp(4789, bytes([8, 0, 0, 0, 0, 0, 1, 0]) + inner))
put(1, over_udp(6081, bytes([2, 0, 0x65, 0x58, 0, 0, 1, 0, 1, 2, 3, 1, 0, 0, 0, 0]) + inner))
put(1, over_udp(2152, bytes([0x36, 0xff, 0, 40, 0, 0, 0, 1, 0, 1, 0, 0x85, 1, 0x10, 9, 0]) + ip + tcp))
put(1, over_udp(5072, bytes([0x11, 0x11, 0x11, 4, 0, 0, 0, 0]) + bytes(6) + ip + tcp))
put(1, over_udp(5247, bytes([0, 0x20, 0x02, 0x30, 0, 1, 0, 0, 6, 1, 2, 3, 4, 5, 6, 0]) + inner))
put(1, over_udp(5247, bytes([0, 0x10, 0x03, 0x00, 0, 1, 0, 0]) + bytes([8, 1, 0, 0]) + bytes(20)))
put(1, over_udp(37008, bytes([1, 0, 0, 1, 0x0a, 1, 0xc8, 0x0c, 1, 0x6c, 0x50, 2, 0, 0, 1]) + inner))
put(1, over_udp(37008, bytes([1, 0, 0, 18, 0x12, 1, 6, 1]) + bytes([8, 1, 0, 0]) + bytes(20)))
put(1, over_gre(bytes([0xb0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2]) + ip + tcp))
put(1, over_gre(bytes([0x10, 0, 0x88, 0xbe, 0, 0, 0, 1, 0x10, 0x64, 0, 1, 0, 0, 0, 0]) + inner))
put(1, over_gre(bytes([0, 0, 0x88, 0xbe]) + inner))
put(1, over_gre(bytes([0x10, 0, 0x22, 0xeb, 0, 0, 0, 1, 0x20, 0x64, 0, 1, 0, 0, 0, 0, 0, 0, 0x08, 1]) + bytes(8) + ip + tcp))
put(1, over_gre(bytes([0x30, 0x81, 0x88, 0x0b, 0, 16, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2]) + bytes(16)))
put(1, over_gre(bytes([0, 0, 0x82, 0]) + bytes([8, 1, 0, 0]) + bytes(20)))
print(f"seeded {len(os.listdir(dst))} inputs ({count} frames from captures)")
PY

exec "$out/fuzz_parsemaster" "$out/corpus" "$out/seeds" -max_total_time="$seconds" -max_len=12000 \
  -artifact_prefix="$out/" -print_final_stats=1 "$@"
