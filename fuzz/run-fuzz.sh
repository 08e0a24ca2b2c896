#!/usr/bin/env bash
# Builds the parse master fuzz target with clang (libFuzzer, AddressSanitizer, UBSan) directly
# from the sources, outside the CMake build, and runs it.
#
#   fuzz/run-fuzz.sh [seconds] [extra libFuzzer arguments...]
#
# Seconds defaults to 300. The corpus lives in build/fuzz/corpus and grows between runs; on the
# first run it is seeded with frames taken from the pcap files of the shared capture corpus
# (when present) and with a few hand-made frames. Crashes are written to build/fuzz/.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
out="$here/build/fuzz"
seconds="${1:-300}"
shift || true
CXX="${CXX:-clang++}"
captures="${SEGSCOPE_CORPUS_DIR:-$here/../shared/captures}"

mkdir -p "$out/obj" "$out/corpus"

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

# Seed corpus: one file per frame, prefixed with the link-type selector and a control byte.
if [[ -z "$(ls -A "$out/corpus")" ]]; then
  python3 - "$captures" "$out/corpus" <<'PY'
import os, struct, sys, hashlib
src, dst = sys.argv[1], sys.argv[2]
selector = {1: 0, 101: 1, 228: 2, 113: 3, 127: 4, 178: 5, 105: 6}
def put(link, frame, mode=5):
    if link not in selector: return
    data = bytes([selector[link], mode]) + frame   # mode 5 ppmUpToLayer4, 0 ppmParseAll; whole frame captured
    name = hashlib.sha1(data).hexdigest()
    with open(os.path.join(dst, name), "wb") as f: f.write(data)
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
            magic = d[:4]
            if magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1"): e = "<"
            elif magic in (b"\xa1\xb2\xc3\xd4", b"\xa1\xb2\x3c\x4d"): e = ">"
            else: continue
            link = struct.unpack(e + "I", d[20:24])[0] & 0x0FFFFFFF
            at, n = 24, 0
            while at + 16 <= len(d) and n < 40:
                incl = struct.unpack(e + "I", d[at + 8:at + 12])[0]
                if incl > 65535 or at + 16 + incl > len(d): break
                put(link, d[at + 16:at + 16 + incl])
                put(link, d[at + 16:at + 16 + incl], 0)
                at += 16 + incl
                n += 1
                count += 1
# A few hand-made frames: Ethernet/IPv4/TCP, VLAN, MPLS, Linux cooked.
eth = bytes(6) + bytes([0, 1, 2, 3, 4, 5])
ip = bytes([0x45, 0, 0, 40, 0, 1, 0x40, 0, 64, 6, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2])
tcp = bytes([0x04, 0x01, 0, 80, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x02, 0xff, 0xff, 0, 0, 0, 0])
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
print(f"seeded {len(os.listdir(dst))} inputs ({count} from captures)")
PY
fi

exec "$out/fuzz_parsemaster" "$out/corpus" -max_total_time="$seconds" -max_len=12000 \
  -artifact_prefix="$out/" -print_final_stats=1 "$@"
