#!/usr/bin/env bash
# Installs the build and test dependencies that are missing (Debian packages). Does nothing when
# everything is present, so it is safe to run before every build. nlohmann-json3-dev is the JSON
# parser the tests read the program's JSON output with; chromium opens its HTML report in the tests
# (they skip when it is missing).
set -euo pipefail
need=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
for p in cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev chromium; do
  have_pkg "$p" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "Installing: ${need[*]}" >&2
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"
fi
