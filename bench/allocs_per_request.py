#!/usr/bin/env python3
"""Heap allocations per request of the server, on one keep-alive connection.

Builds alloc/alloc_count.c (a malloc counter) with the system's C compiler,
starts the server with it preloaded in a fixture of its own (static/small.css,
1 KiB, beside the site's templates), sends --warmup requests that are not
counted, then --requests counted ones, and prints the allocations per request
and the sizes of the first ones (the place to start when the figure moves).
The server runs on one event loop (--cpu), so each request's allocations are
its own.

    bench/allocs_per_request.py                    # GET /static/small.css
    bench/allocs_per_request.py --path /static/missing.css --requests 500
"""
import argparse
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent


def wait_for_port(port, proc):
    for _ in range(100):
        if proc.poll() is not None:
            sys.exit("the server exited at start")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit("the server never listened")


def get_many(port, path, n):
    """n GETs of `path` on one connection, each read whole before the next."""
    request = f"GET {path} HTTP/1.1\r\nHost: localhost\r\nAccept: */*\r\n\r\n".encode()
    with socket.create_connection(("127.0.0.1", port)) as s:
        buf = b""
        for _ in range(n):
            s.sendall(request)
            while True:
                end = buf.find(b"\r\n\r\n")
                if end >= 0:
                    m = re.search(rb"\r\ncontent-length: *(\d+)", buf[:end], re.I)
                    total = end + 4 + (int(m.group(1)) if m else 0)
                    if len(buf) >= total:
                        buf = buf[total:]
                        break
                data = s.recv(65536)
                if not data:
                    sys.exit("the server closed the connection")
                buf += data


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--binary", default=str(ROOT / "build/release/velmora"))
    ap.add_argument("--path", default="/static/small.css")
    ap.add_argument("--requests", type=int, default=2000)
    ap.add_argument("--warmup", type=int, default=200)
    ap.add_argument("--cpu", default="0", help="the one CPU the server runs on")
    ap.add_argument("--port", type=int, default=19390)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        counter = tmp / "alloc_count.so"
        subprocess.run([os.environ.get("CC", "cc"), "-O2", "-shared", "-fPIC", "-o", str(counter),
                        str(ROOT / "bench/alloc/alloc_count.c")], check=True)
        shutil.copytree(ROOT / "templates", tmp / "templates")
        (tmp / "static").mkdir()
        (tmp / "static/small.css").write_bytes((b"body { margin: 0 }\n" * 60)[:1024])
        log = open(tmp / "stderr", "w+")
        env = dict(os.environ, PORT=str(args.port), LD_PRELOAD=str(counter))
        proc = subprocess.Popen(["taskset", "-c", args.cpu, args.binary], cwd=tmp, env=env,
                                stdout=subprocess.DEVNULL, stderr=log, start_new_session=True)
        try:
            wait_for_port(args.port, proc)
            get_many(args.port, args.path, args.warmup)

            def count():
                time.sleep(0.2)
                proc.send_signal(signal.SIGUSR1)
                time.sleep(0.2)
                log.seek(0)
                return log.read()

            count()
            get_many(args.port, args.path, args.requests)
            out = count()
        finally:
            proc.terminate()
            proc.wait()
    counts = [int(v) for v in re.findall(r"^allocs (\d+)$", out, re.M)]
    sizes = re.findall(r"^sizes(.*)$", out, re.M)
    # The counted connection's own set-up (accept, its buffers) is part of the
    # difference; it fades with the number of requests.
    per = (counts[-1] - counts[-2]) / args.requests
    print(f"{args.path}: {per:.3f} allocations per request "
          f"({counts[-1] - counts[-2]} over {args.requests} and one connection)")
    if sizes:
        print("first sizes:" + sizes[-1])


if __name__ == "__main__":
    main()
