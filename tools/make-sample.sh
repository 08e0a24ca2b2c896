#!/usr/bin/env bash
# Regenerates samples/http-loopback.pcap from real TCP on the loopback interface: a few HTTP
# requests to a local server (one with keep-alive reuse), a connection to a closed port (refused
# with a reset) and a client that resets its connection. Needs root, tcpdump, python3 and curl.
set -euo pipefail
out=${1:-samples/http-loopback.pcap}
mkdir -p "$(dirname "$out")"
port=18080
dir=$(mktemp -d)
trap 'kill $srv $cap 2>/dev/null || true; rm -rf "$dir"' EXIT
printf 'hello from the sample server\n' > "$dir/index.html"
head -c 20000 /dev/urandom | base64 > "$dir/big.txt"
(cd "$dir" && exec python3 -m http.server $port --bind 127.0.0.1 >/dev/null 2>&1) & srv=$!
sleep 1
tcpdump -i lo -s 0 -U -w "$out" "tcp and (port $port or port 18081)" >/dev/null 2>&1 & cap=$!
sleep 1
curl -s -o /dev/null http://127.0.0.1:$port/index.html
curl -s -o /dev/null -o /dev/null http://127.0.0.1:$port/big.txt http://127.0.0.1:$port/index.html
curl -s -o /dev/null http://127.0.0.1:18081/ || true      # closed port: refused
python3 - "$port" <<'PY'
import socket, struct, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"GET /big.txt HTTP/1.0\r\n\r\n")
s.recv(100)
s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
s.close()                                                   # abortive close: reset
PY
sleep 1
kill $cap; wait $cap 2>/dev/null || true
