#!/usr/bin/env bash
# Builds the loader fuzz targets with the "fuzz" preset (clang, libFuzzer, AddressSanitizer,
# UBSan) and runs one of them.
#
#   fuzz/run-loader-fuzz.sh FORMAT [seconds] [extra libFuzzer arguments...]
#
# FORMAT is pcap, pcapng, cap, enc, snoop or compressed (gzip and zstd input, decompressed and then read
# by the loader of its format); seconds defaults to 300. The corpus lives in
# build/fuzz-targets/corpus/FORMAT and grows between runs; on the first run it is seeded with the
# capture files of that format from the shared capture corpus (up to 256 KiB each) and with the
# regression inputs in fuzz/regressions/FORMAT. Findings are written to
# build/fuzz-targets/findings/FORMAT/; keep each one, once fixed, in fuzz/regressions/FORMAT/.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
format="${1:?format: pcap, pcapng, cap, enc, snoop or compressed}"
shift
seconds="${1:-300}"
shift || true
captures="${SEGSCOPE_CORPUS_DIR:-$here/../shared/captures}"
build="$here/build/fuzz-targets"
corpus="$build/corpus/$format"
findings="$build/findings/$format"

cmake --preset fuzz >/dev/null
cmake --build "$build" --target "fuzz_loader_$format" -j2
mkdir -p "$corpus" "$findings"

if [[ -z "$(ls -A "$corpus")" ]]; then
  cp "$here/fuzz/regressions/$format/"* "$corpus/" 2>/dev/null || true
  python3 - "$captures" "$corpus" "$format" <<'PY'
import hashlib, os, sys
src, dst, fmt = sys.argv[1], sys.argv[2], sys.argv[3]
def kind(head):
    if head.startswith(b"TRSNIFF data"): return "enc"
    if head[:4] == b"XCP\0": return "cap"
    if head[:4] == b"\x0a\x0d\x0d\x0a": return "pcapng"
    if head[:8] == b"snoop\0\0\0": return "snoop"
    if head[:4] in (b"\xd4\xc3\xb2\xa1", b"\xa1\xb2\xc3\xd4", b"\x34\xcd\xb2\xa1", b"\xa1\xb2\xcd\x34",
                    b"\x4d\x3c\xb2\xa1", b"\xa1\xb2\x3c\x4d"): return "pcap"
    return None
n = 0
if os.path.isdir(src):
    for root, _, files in os.walk(src):
        for fn in sorted(files):
            p = os.path.join(root, fn)
            try:
                if os.path.getsize(p) > 262144: continue
                d = open(p, "rb").read()
            except OSError:
                continue
            if fmt == "compressed":
                # Compressed copies of the small pcap and pcapng files: gzip, and zstd when the
                # zstd program is there.
                if kind(d[:16]) not in ("pcap", "pcapng") or len(d) > 65536: continue
                import gzip, shutil, subprocess
                copies = [gzip.compress(d)]
                if shutil.which("zstd"):
                    copies.append(subprocess.run(["zstd", "-q", "-c"], input=d, capture_output=True).stdout)
                for c in copies:
                    with open(os.path.join(dst, hashlib.sha1(c).hexdigest()), "wb") as f: f.write(c)
                    n += 1
                continue
            if kind(d[:16]) != fmt: continue
            with open(os.path.join(dst, hashlib.sha1(d).hexdigest()), "wb") as f: f.write(d)
            n += 1
print(f"seeded {n} {fmt} files")
PY
fi

exec "$build/fuzz/fuzz_loader_$format" "$corpus" -max_total_time="$seconds" -max_len=262144 -timeout=20 \
  -rss_limit_mb=2048 -artifact_prefix="$findings/" -print_final_stats=1 "$@"
