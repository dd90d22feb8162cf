#!/usr/bin/env python3
"""Memory the server keeps after an attack of large request heads that never
complete, and what an idle keep-alive connection costs.

Starts the server binary (--binary) on a free loopback port in a scratch
directory, then, in this order:

1. idle: opens --idle connections, makes one request on every tenth (the
   rest never send a byte), waits, and reports the resident set per idle
   connection; then closes them and lets the server settle;
2. attack: opens --connections connections and sends on each a head of
   --head-bytes bytes with no blank line at its end (all at once, or with
   --trickle in --chunk-sized pieces round-robin across the connections with
   --pause seconds between rounds), holds them --hold seconds, closes them
   all, and samples VmRSS and VmHWM of the server every half second for
   --after seconds. With --fields N the heads are complete instead: N fields
   "a:b" of five bytes each, answered (404) before the connections are held
   idle and closed.

Prints one line per sample and a summary; --json writes the figures to a
file. Python 3 standard library only; every loop is bounded and the server
is stopped with SIGTERM at the end.
"""

import argparse
import json
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from soak import free_port, start_server  # noqa: E402  (the soak's way of starting the server)


def status_kib(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key = line.split(":", 1)[0]
            if key in ("VmRSS", "VmHWM"):
                out[key] = int(line.split()[1])
    return out


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def many_fields_head(fields):
    return b"GET /nothing-here HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"a:b\r\n" * fields + b"\r\n"


def read_head(s):
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = s.recv(65536)
        if not chunk:
            raise SystemExit("slow_heads: a connection closed before its answer")
        got += chunk


def partial_head(size):
    start = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: "
    if size < len(start):
        raise SystemExit("slow_heads: --head-bytes too small")
    return start + b"a" * (size - len(start))


def mib(kib):
    return kib / 1024.0


def measure_idle(pid, port, count, settle):
    base = status_kib(pid)["VmRSS"]
    socks = []
    for i in range(count):
        socks.append(connect(port))
    request = b"GET /nothing-here HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    for s in socks[::10]:
        s.sendall(request)
    for s in socks[::10]:
        read_head(s)
    time.sleep(settle)
    held = status_kib(pid)["VmRSS"]
    for s in socks:
        s.close()
    per_conn = (held - base) * 1024.0 / count
    print("idle: %d connections, RSS %.1f -> %.1f MiB, %.0f B per connection"
          % (count, mib(base), mib(held), per_conn))
    return {"idle_connections": count, "idle_rss_before_kib": base, "idle_rss_held_kib": held,
            "idle_bytes_per_connection": per_conn}


def attack(pid, port, args):
    head = many_fields_head(args.fields) if args.fields else partial_head(args.head_bytes)
    before = status_kib(pid)
    print("attack: before  RSS %.1f MiB  HWM %.1f MiB" % (mib(before["VmRSS"]), mib(before["VmHWM"])))
    socks = [connect(port) for _ in range(args.connections)]
    t0 = time.monotonic()
    if args.trickle:
        for off in range(0, len(head), args.chunk):
            piece = head[off:off + args.chunk]
            for s in socks:
                s.sendall(piece)
            time.sleep(args.pause)
    else:
        for s in socks:
            s.sendall(head)
    if args.fields:
        for s in socks:
            read_head(s)
    sent = time.monotonic() - t0
    time.sleep(args.hold)
    during = status_kib(pid)
    print("attack: held    RSS %.1f MiB  HWM %.1f MiB  (%d x %d bytes sent in %.1f s)"
          % (mib(during["VmRSS"]), mib(during["VmHWM"]), len(socks), len(head), sent))
    for s in socks:
        s.close()
    samples = []
    steps = int(args.after / 0.5)
    for i in range(steps):
        time.sleep(0.5)
        st = status_kib(pid)
        samples.append(st["VmRSS"])
        print("attack: +%.1fs   RSS %.1f MiB" % ((i + 1) * 0.5, mib(st["VmRSS"])))
    after = samples[-1] if samples else status_kib(pid)["VmRSS"]
    print("attack: before %.1f / held %.1f / after %.1f MiB (peak %.1f MiB)"
          % (mib(before["VmRSS"]), mib(during["VmRSS"]), mib(after), mib(during["VmHWM"])))
    return {"rss_before_kib": before["VmRSS"], "rss_held_kib": during["VmRSS"],
            "rss_after_kib": after, "hwm_kib": during["VmHWM"], "after_samples_kib": samples}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--binary", default="build/release/velmora")
    p.add_argument("--connections", type=int, default=1000)
    p.add_argument("--head-bytes", type=int, default=1048576)
    p.add_argument("--fields", type=int, default=0, help="complete heads of this many small fields")
    p.add_argument("--trickle", action="store_true", help="send each head in pieces")
    p.add_argument("--chunk", type=int, default=65536)
    p.add_argument("--pause", type=float, default=0.05)
    p.add_argument("--hold", type=float, default=2.0)
    p.add_argument("--after", type=float, default=5.0)
    p.add_argument("--rounds", type=int, default=2, help="attacks one after the other")
    p.add_argument("--idle", type=int, default=0, help="idle connections to measure first (0: skip)")
    p.add_argument("--env", action="append", default=[], help="NAME=VALUE for the server")
    p.add_argument("--json", help="write the figures to this file")
    args = p.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = max(args.idle, args.connections) + 64
    if soft < need:
        if hard < need:
            raise SystemExit("slow_heads: the open-files limit %d is below %d" % (hard, need))
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    os.environ.update(kv.split("=", 1) for kv in args.env)
    workdir = tempfile.mkdtemp(prefix="velmora-heads-")
    port = free_port()
    proc = start_server(os.path.abspath(args.binary), workdir, port, os.path.join(workdir, "server.log"))
    figures = {}
    try:
        time.sleep(0.5)
        if args.idle:
            figures.update(measure_idle(proc.pid, port, args.idle, 2.0))
            time.sleep(2.0)
        for r in range(args.rounds):
            if args.connections:
                print("round %d" % (r + 1))
                figures["round%d" % (r + 1)] = attack(proc.pid, port, args)
        if proc.poll() is not None:
            raise SystemExit("slow_heads: the server died")
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
        shutil.rmtree(workdir, ignore_errors=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
