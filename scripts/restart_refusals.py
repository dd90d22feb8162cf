#!/usr/bin/env python3
"""Counts the connections refused while the server restarts, with and without
socket activation.

A client makes one request per connection, one after another, on loopback,
while the server is killed (SIGTERM) and started again a number of times:
  own       the server opens its own listener on PORT each time it starts;
  activated systemd-socket-activate holds the listening socket, and the server
            takes it over each time it starts (LISTEN_FDS).
A restart is immediate in both (as `systemctl restart` does). Prints, for each,
the connections made, answered, refused and cut (reset or closed without an
answer, as the old process died under them).

Usage: scripts/restart_refusals.py [--restarts N] [--interval SECONDS] BINARY
"""
import argparse
import os
import pathlib
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

REQUEST = b"GET /static/hello.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def client(port, stop, counts):
    while not stop.is_set():
        counts["made"] += 1
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
                c.sendall(REQUEST)
                data = b""
                while True:
                    chunk = c.recv(65536)
                    if not chunk:
                        break
                    data += chunk
            counts["answered" if data.startswith(b"HTTP/1.1 200") else "cut"] += 1
        except ConnectionRefusedError:
            counts["refused"] += 1
        except OSError:
            counts["cut"] += 1


def measure(mode, binary, restarts, interval, site):
    port = free_port()
    pid_file = site / f"{mode}.pid"
    loop = site / f"{mode}.sh"
    # Each run is a process of its own; with a passed socket LISTEN_PID names it.
    run = 'echo $$ >"$1"; LISTEN_PID=$$ exec "$0"' if mode == "activated" else 'echo $$ >"$1"; exec "$0"'
    loop.write_text(f"while :; do sh -c '{run}' \"$VELMORA_BIN\" \"$PID_FILE\"; done\n")
    env = {"VELMORA_BIN": binary, "PID_FILE": str(pid_file), "PORT": str(port),
           "ASAN_OPTIONS": "detect_leaks=0", "PATH": os.environ["PATH"]}
    if mode == "activated":
        # A PORT the server refuses: it must serve on the passed socket.
        cmd = ["systemd-socket-activate", "-l", str(port), "-E", "VELMORA_BIN", "-E", "PID_FILE",
               "-E", "PORT=70000", "-E", "ASAN_OPTIONS", "sh", str(loop)]
    else:
        cmd = ["sh", str(loop)]
    holder = subprocess.Popen(cmd, cwd=site, env=env, stderr=subprocess.DEVNULL,
                              start_new_session=True)
    try:
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.01)
        counts = {"made": 0, "answered": 0, "refused": 0, "cut": 0}
        stop = threading.Event()
        t = threading.Thread(target=client, args=(port, stop, counts))
        t.start()
        for _ in range(restarts):
            time.sleep(interval)
            pid = int(pid_file.read_text())
            os.kill(pid, signal.SIGTERM)
            # Until the next server runs (its pid written).
            while pid_file.read_text().strip() in ("", str(pid)):
                time.sleep(0.001)
        time.sleep(interval)
        stop.set()
        t.join()
        return counts
    finally:
        os.killpg(holder.pid, signal.SIGKILL)
        holder.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("binary")
    ap.add_argument("--restarts", type=int, default=20)
    ap.add_argument("--interval", type=float, default=0.25)
    args = ap.parse_args()
    binary = str(pathlib.Path(args.binary).resolve())
    with tempfile.TemporaryDirectory() as d:
        site = pathlib.Path(d)
        (site / "static").mkdir()
        (site / "static" / "hello.txt").write_text("hello\n")
        print(f"{'listener':10} {'restarts':>8} {'made':>7} {'answered':>8} {'refused':>7} {'cut':>5}")
        for mode in ("own", "activated"):
            c = measure(mode, binary, args.restarts, args.interval, site)
            print(f"{mode:10} {args.restarts:8} {c['made']:7} {c['answered']:8} {c['refused']:7} {c['cut']:5}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
