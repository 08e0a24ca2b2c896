#!/usr/bin/env bash
# Builds the work-file fuzz target with the "fuzz" preset (clang, libFuzzer, AddressSanitizer,
# UBSan) and runs it.
#
#   fuzz/run-workfile-fuzz.sh [seconds] [extra libFuzzer arguments...]
#
# Seconds defaults to 300. The corpus lives in build/fuzz-targets/corpus/workfiles and grows
# between runs; every run also reads the inputs kept in fuzz/regressions/workfiles/ (work files of
# real runs and earlier findings) and, when the release build is there, the work files of fresh
# runs of it in partitions over samples/http-loopback.pcap (--summary, --json and /o, and the
# file list of a split-task count). An
# allocation above 256 MB (a block may decompress to 64 MiB) or a process above 2 GB is a finding.
# Findings are written to build/fuzz-targets/findings/workfiles/; keep each one, once fixed, in
# fuzz/regressions/workfiles/.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-300}"
shift || true
build="$here/build/fuzz-targets"
corpus="$build/corpus/workfiles"
findings="$build/findings/workfiles"
seeds="$build/seeds/workfiles"

cmake --preset fuzz >/dev/null
cmake --build "$build" --target fuzz_workfiles -j2
mkdir -p "$corpus" "$findings"
rm -rf "$seeds"
mkdir -p "$seeds"

program="$here/build/release/segscope"
if [[ -x "$program" ]]; then
  for switches in --summary --json /o; do
    work="$seeds/run${switches//[\/-]/}"
    "$program" --partitions 3 --work-dir "$work" "$switches" "$here/samples/http-loopback.pcap" >/dev/null 2>&1 || true
    for f in "$work"/*; do [[ -f "$f" ]] && mv "$f" "$seeds/${work##*/}-${f##*/}"; done
    rm -rf "$work"
  done
  # The list of files the split-task count writes.
  "$program" --split-tasks --partitions 3 --work-dir "$seeds/list" "$here/samples/http-loopback.pcap" \
    "$here/samples/missing.pcap" >/dev/null 2>&1 || true
  [[ -f "$seeds/list/inputs.list" ]] && mv "$seeds/list/inputs.list" "$seeds/list-inputs.list"
  rm -rf "$seeds/list"
fi

exec "$build/fuzz/fuzz_workfiles" "$corpus" "$here/fuzz/regressions/workfiles" "$seeds" \
  -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=256 -timeout=10 \
  -artifact_prefix="$findings/" -print_final_stats=1 "$@"
