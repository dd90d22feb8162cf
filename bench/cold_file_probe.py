#!/usr/bin/env python3
"""How long an innocent client waits while others read files that are not in
memory, all on one event loop of the server.

Makes (once, in --fixture) two files of --size MiB of random bytes and a
1 KiB static/small.css, starts the server binary (--binary) there on one CPU
(--cpu: with an affinity of one CPU the server runs one loop), and then, for
each of --runs runs: drops both large files from the page cache
(posix_fadvise DONTNEED), starts two clients that each read one of them as
fast as they can, and meanwhile has a third client send one GET of the small
file every --interval ms on one keep-alive connection. Each run reports the
innocent's worst and median time to its whole answer, and how long the two
readers took. Every loop is bounded (--seconds per run at most) and the
server is stopped with SIGTERM at the end. Python 3 standard library only.
"""

import argparse
import os
import signal
import socket
import statistics
import subprocess
import threading
import time


def make_fixture(root, size_mib):
    static = os.path.join(root, "static")
    os.makedirs(static, exist_ok=True)
    with open(os.path.join(static, "small.css"), "wb") as f:
        f.write(b"a" * 1024)
    for name in ("cold1.bin", "cold2.bin"):
        path = os.path.join(static, name)
        if os.path.exists(path) and os.path.getsize(path) == size_mib << 20:
            continue
        with open(path, "wb") as f:
            for _ in range(size_mib):
                f.write(os.urandom(1 << 20))
            f.flush()
            os.fsync(f.fileno())


def drop_from_cache(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fdatasync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def read_response(sock, buf):
    """Reads one answer with a Content-Length; returns the bytes after it."""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        chunk = sock.recv(1 << 20)
        if not chunk:
            raise ConnectionError("closed")
        rest += chunk
    return rest[length:]


def reader(port, path, out, deadline):
    start = time.monotonic()
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    total = 0
    sock.settimeout(1.0)
    while time.monotonic() < deadline:
        try:
            chunk = sock.recv(1 << 20)
        except socket.timeout:
            continue
        if not chunk:
            break
        total += len(chunk)
    sock.close()
    out.append((time.monotonic() - start, total))


def resident_mib(paths):
    """What fincore(1) says is in memory of `paths`, in MiB; None without it."""
    try:
        out = subprocess.run(["fincore", "--bytes", "--noheadings", "--output", "RES"] + paths,
                             capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    return sum(int(x) for x in out.split()) >> 20


def one_run(port, args, fixture):
    paths = [os.path.join(fixture, "static", n) for n in ("cold1.bin", "cold2.bin")]
    for path in paths:
        drop_from_cache(path)
    left = resident_mib(paths)
    if left:
        print(f"  note: {left} MiB of the large files stayed in memory", flush=True)
    innocent = socket.create_connection(("127.0.0.1", port))
    innocent.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    request = b"GET /static/small.css HTTP/1.1\r\nHost: x\r\n\r\n"
    innocent.sendall(request)  # a first answer, so that the connection is set up
    buf = read_response(innocent, b"")
    deadline = time.monotonic() + args.seconds
    done = []
    readers = [threading.Thread(target=reader, args=(port, "/static/" + n, done, deadline))
               for n in ("cold1.bin", "cold2.bin")]
    for t in readers:
        t.start()
    waits = []
    next_at = time.monotonic()
    while any(t.is_alive() for t in readers) and time.monotonic() < deadline:
        next_at += args.interval / 1000.0
        start = time.monotonic()
        innocent.sendall(request)
        buf = read_response(innocent, buf)
        waits.append((time.monotonic() - start) * 1000.0)
        pause = next_at - time.monotonic()
        if pause > 0:
            time.sleep(pause)
    for t in readers:
        t.join()
    innocent.close()
    return waits, done


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--binary", default="build/release/velmora")
    ap.add_argument("--fixture", default="/tmp/cold-file-probe")
    ap.add_argument("--size", type=int, default=1024, help="MiB per large file")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--interval", type=float, default=10.0, help="ms between innocent requests")
    ap.add_argument("--seconds", type=float, default=30.0, help="the most one run may last")
    ap.add_argument("--cpu", default="1", help="the one CPU the server runs on")
    args = ap.parse_args()

    binary = os.path.abspath(args.binary)
    make_fixture(args.fixture, args.size)
    with socket.socket() as probe:  # a port that was free a moment ago
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    env = dict(os.environ, PORT=str(port))
    server = subprocess.Popen(["taskset", "-c", args.cpu, binary], cwd=args.fixture, env=env,
                              stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port)).close()
                break
            except OSError:
                time.sleep(0.05)
        for run in range(1, args.runs + 1):
            waits, done = one_run(port, args, args.fixture)
            took = ", ".join(f"{t:.2f} s for {n >> 20} MiB" for t, n in done)
            print(f"run {run}: innocent worst {max(waits):.1f} ms, median "
                  f"{statistics.median(waits):.2f} ms over {len(waits)} requests; readers {took}",
                  flush=True)
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=10)


if __name__ == "__main__":
    main()
