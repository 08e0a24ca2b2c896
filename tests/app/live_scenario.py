#!/usr/bin/env python3
"""Runs SegScope's live capture on the loopback interface of a network namespace of its own.

Called as: unshare -n python3 live_scenario.py SEGSCOPE WORKDIR SCENARIO [SEGSCOPE ARGS...]
It brings lo up, starts SegScope on it (and tcpdump beside it for the "traffic" scenario), waits
until both capture, makes TCP traffic of known behaviour between sockets on 127.0.0.1 only, and
stops SegScope with SIGINT (or lets --count or --duration stop it). SegScope's standard output,
standard error and exit status go to WORKDIR/out, err and status; tcpdump's file is WORKDIR/td.pcap.

Scenarios:
  traffic  a clean transfer, a connection refused (a reset), a transfer over a lossy link when the
           kernel has netem (WORKDIR/netem says whether it had), and a connection left open when
           SIGINT comes
  count    a clean transfer; SegScope is expected to stop by itself (--count)
  delay    a clean transfer, then 2.5 s without traffic before SIGINT; what SegScope had written
           by then is WORKDIR/early
  idle     no traffic; SegScope is expected to stop by itself (--duration)
"""
import os
import signal
import socket
import subprocess
import sys
import threading
import time

segscope, work, scenario = sys.argv[1], sys.argv[2], sys.argv[3]
args = sys.argv[4:]
DEADLINE = time.monotonic() + 60


def wait_for(predicate, what):
    while not predicate():
        if time.monotonic() > DEADLINE:
            raise SystemExit("timed out waiting for " + what)
        time.sleep(0.02)


def read(name):
    try:
        with open(os.path.join(work, name), "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


def transfer(port, request=b"GET / HTTP/1.0\r\n\r\n", response=20000, close=True):
    """A server on 127.0.0.1:port answering one request; the client's socket is returned open
    when close is False."""
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(1)

    def serve():
        conn, _ = server.accept()
        conn.recv(65536)
        conn.sendall(b"x" * response)
        if close:
            conn.close()
        else:
            kept.append(conn)

    kept = []
    t = threading.Thread(target=serve)
    t.start()
    client = socket.create_connection(("127.0.0.1", port), timeout=20)
    client.sendall(request)
    got = 0
    while got < response:
        data = client.recv(65536)
        if not data:
            break
        got += len(data)
    t.join()
    server.close()
    if close:
        client.close()
        return None
    return client, kept


subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
out = open(os.path.join(work, "out"), "wb")
err = open(os.path.join(work, "err"), "wb")
program = subprocess.Popen([segscope] + args, stdout=out, stderr=err)
dump = None
if scenario == "traffic":
    dump = subprocess.Popen(["tcpdump", "-Z", "root", "--immediate-mode", "-i", "lo", "-U", "-w", os.path.join(work, "td.pcap")],
                            stderr=open(os.path.join(work, "td.err"), "wb"))
    wait_for(lambda: b"listening on" in read("td.err"), "tcpdump")
wait_for(lambda: b"Capturing on" in read("err") or program.poll() is not None, "segscope")

held = None
if scenario in ("traffic", "count", "delay"):
    transfer(18080)
if scenario == "delay":
    time.sleep(2.5)
    with open(os.path.join(work, "early"), "wb") as f:
        f.write(read("out"))
if scenario == "traffic":
    try:
        socket.create_connection(("127.0.0.1", 18081), timeout=5)
    except ConnectionRefusedError:
        pass
    netem = subprocess.run(["tc", "qdisc", "add", "dev", "lo", "root", "netem", "loss", "10%"],
                           stderr=subprocess.DEVNULL).returncode == 0
    with open(os.path.join(work, "netem"), "w") as f:
        f.write("yes" if netem else "no")
    if netem:
        transfer(18082, response=400000)
        subprocess.run(["tc", "qdisc", "del", "dev", "lo", "root"], check=True)
    held = transfer(18083, close=False)
    time.sleep(0.3)

if scenario in ("traffic", "delay"):
    program.send_signal(signal.SIGINT)
try:
    status = program.wait(timeout=max(1, DEADLINE - time.monotonic()))
except subprocess.TimeoutExpired:
    program.kill()
    status = "timeout"
if dump is not None:
    time.sleep(0.3)
    dump.send_signal(signal.SIGINT)
    dump.wait(timeout=20)
with open(os.path.join(work, "status"), "w") as f:
    f.write(str(status))
