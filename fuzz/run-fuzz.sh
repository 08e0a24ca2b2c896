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
selector = {1: 0, 101: 1, 228: 2, 113: 3, 127: 4, 178: 5}
def put(link, frame):
    if link not in selector: return
    data = bytes([selector[link], 5]) + frame   # ppmUpToLayer4, whole frame captured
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
print(f"seeded {len(os.listdir(dst))} inputs ({count} from captures)")
PY
fi

exec "$out/fuzz_parsemaster" "$out/corpus" -max_total_time="$seconds" -max_len=12000 \
  -artifact_prefix="$out/" -print_final_stats=1 "$@"
