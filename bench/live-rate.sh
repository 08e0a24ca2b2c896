#!/usr/bin/env bash
# Live capture at line rate, against tcpdump at the same rate: in a network namespace of its own
# (unshare -n), a veth pair; tcpreplay --topspeed sends the first FRAMES frames of a loopback
# capture (every address in it 127.0.0.1) into one end, and segscope -i or tcpdump -w /dev/null
# captures on the other, in alternating pairs. Prints, per run, the frames the capturer got and
# those the kernel dropped, the replay's packet rate, and segscope's processor time (user and
# system), to set against a reading of the same frames from the file.
#
#   bench/live-rate.sh SEGSCOPE CAPTURE.pcap [FRAMES [PAIRS]]
#
# Needs root (or the capabilities to make the namespace), tcpreplay, tcpdump, editcap and ip.
set -euo pipefail
segscope=$(realpath "$1")
capture=$2
frames=${3:-300000}
pairs=${4:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
editcap -r "$capture" "$work/replay.pcap" "1-$frames" >/dev/null

cat >"$work/inside.sh" <<'INSIDE'
set -euo pipefail
segscope=$1 work=$2 pairs=$3
ip link add veth0 type veth peer name veth1
ip link set veth0 up
ip link set veth1 up
ip link set lo up
one() { # one run of capturer $1: start it, replay, stop it
  local who=$1 err="$work/$1.err" pid
  if [ "$who" = segscope ]; then
    /usr/bin/time -f "cpu %U %S" -o "$work/cpu" "$segscope" -i veth1 /q ${SEGSCOPE_ARGS:-} >/dev/null 2>"$err" & pid=$!
  else
    tcpdump -Z root -i veth1 -w /dev/null 2>"$err" & pid=$!
  fi
  sleep 1
  local rate
  rate=$(tcpreplay -i veth0 --topspeed "$work/replay.pcap" 2>&1 | sed -n 's/.*Rated: [0-9.]* Bps, [0-9.]* Mbps, \([0-9.]*\) pps.*/\1/p')
  sleep 1
  if [ "$who" = segscope ]; then pkill -INT -f "^$segscope -i veth1" || true; else kill -INT "$pid"; fi
  wait "$pid" || true
  if [ "$who" = segscope ]; then
    local dropped; dropped=$(sed -n 's/^\([0-9]*\) frames dropped by the kernel.*/\1/p' "$err")
    local cpu; cpu=$(awk '/^cpu/ {printf "%.2f", $2 + $3}' "$work/cpu")
    echo "segscope  replay ${rate} pps  dropped by the kernel ${dropped}  cpu ${cpu} s"
  else
    local got dropped
    got=$(sed -n 's/^\([0-9]*\) packets captured.*/\1/p' "$err")
    dropped=$(sed -n 's/^\([0-9]*\) packets dropped by kernel.*/\1/p' "$err")
    echo "tcpdump   replay ${rate} pps  captured ${got}  dropped by the kernel ${dropped}"
  fi
}
for ((i = 0; i < pairs; ++i)); do one segscope; one tcpdump; done
INSIDE
unshare -n bash "$work/inside.sh" "$segscope" "$work" "$pairs"
