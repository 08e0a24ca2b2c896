#!/usr/bin/env bash
# Installs the build dependencies that are missing (Debian packages); with the argument "test" also
# those of the test build: nlohmann-json3-dev, the JSON parser the tests read the program's JSON
# output with, chromium, which opens its HTML report in the tests, python3-distributed, the Dask
# the test of tools/segscope-dask starts a local cluster with, and python3-cryptography, which
# makes that cluster's TLS certificate (those tests skip when one of them is missing), and what
# the tests of the installation use: groff-base and man-db (the manual page is rendered and
# checked for warnings), dpkg-dev and file (dpkg-shlibdeps computes the Debian package's Depends),
# lintian, which checks the package, and python3, which runs those tests; tcpdump and iproute2
# for the live-capture tests, which capture in a network namespace of their own beside tcpdump.
# libpcap-dev is a build dependency: capture filters and live capture go through libpcap.
# libjs-dygraphs is one too: the build embeds its charting library (and its copyright file) in
# the HTML page. Does nothing when everything is present, so it is safe to run before every build.
set -euo pipefail
need=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
pkgs=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev libzstd-dev libpcap-dev libjs-dygraphs)
[ "${1:-}" = "test" ] && pkgs+=(nlohmann-json3-dev chromium python3-distributed python3-cryptography tshark python3 groff-base man-db dpkg-dev file tcpdump iproute2 lintian)
for p in "${pkgs[@]}"; do
  have_pkg "$p" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "Installing: ${need[*]}" >&2
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"
fi
