#!/usr/bin/env python3
"""Soak load for the Velmora server: many requests over many keep-alive
connections, mixing the page, static assets, byte ranges and sign-ups, while
idle connections sit open. Checks every answer against what it must be, counts
the sign-up lines in the server's log, and samples the server's resident set.

Starts the server itself (the binary named by --binary) in a scratch copy of
the site (--site: a directory with templates/ and static/) on a free port, and
stops it at the end. Python 3 standard library only. Exit status 0 when every
check held, 1 when one failed, 2 on bad usage.
"""

import argparse
import multiprocessing
import os
import queue
import random
import re
import resource
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

HEAD_END = b"\r\n\r\n"
# What a server in trouble writes to its log: a contained handler fault, a
# sanitizer report, or the end of serving.
BAD_LOG_WORDS = ("http: panic", "AddressSanitizer", "LeakSanitizer", "ThreadSanitizer",
                 "runtime error:", "server failed")
SIGNUP_LINE = re.compile(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Waitlist signup: (.*)$", re.M)


class Site:
    """What the answers must hold: the page as first served, every static file."""

    def __init__(self, root, page):
        self.page = page
        self.assets = []  # (url path, bytes)
        static = os.path.join(root, "static")
        for base, dirs, files in os.walk(static):
            dirs.sort()
            for name in sorted(files):
                if name == "index.html":
                    continue  # asked for by name, it is answered with a redirect to its directory
                path = os.path.join(base, name)
                with open(path, "rb") as f:
                    data = f.read()
                if data:
                    url = "/static/" + urllib.parse.quote(os.path.relpath(path, static).replace(os.sep, "/"))
                    self.assets.append((url, data))
        if not self.assets:
            raise SystemExit("soak: no static files under " + static)
        self.smallest = min(self.assets, key=lambda a: len(a[1]))


class Expect:
    """One request and the check its answer must pass."""

    __slots__ = ("data", "status", "body", "contains", "content_range", "email", "what")

    def __init__(self, what, data, status, body=None, contains=None, content_range=None, email=None):
        self.what, self.data, self.status = what, data, status
        self.body, self.contains, self.content_range, self.email = body, contains, content_range, email

    def problem(self, status, headers, body):
        """None when the answer is right, else what is wrong with it."""
        if status != self.status:
            return "%s: status %d, want %d" % (self.what, status, self.status)
        if headers.get(b"connection", b"").lower() == b"close":
            return "%s: the server asked to close a keep-alive connection" % self.what
        if self.body is not None and body != self.body:
            return "%s: body of %d bytes differs from the expected %d" % (self.what, len(body), len(self.body))
        if self.contains is not None and self.contains not in body:
            return "%s: body lacks %r" % (self.what, self.contains)
        if self.content_range is not None and headers.get(b"content-range") != self.content_range:
            return "%s: Content-Range %r, want %r" % (self.what, headers.get(b"content-range"), self.content_range)
        return None


def get(path, extra=b""):
    return b"GET " + path.encode() + b" HTTP/1.1\r\nHost: soak\r\n" + extra + b"\r\n"


class Mix:
    """Chooses requests: the page, whole assets, byte ranges and sign-ups."""

    def __init__(self, site, worker, seed):
        self.site, self.worker = site, worker
        self.rng = random.Random(seed)
        self.sent_emails = []

    def next(self, conn):
        roll = self.rng.random()
        if roll < 0.25:
            return Expect("page /", get("/"), 200, body=self.site.page)
        if roll < 0.60:
            url, data = self.rng.choice(self.site.assets)
            return Expect("asset " + url, get(url), 200, body=data)
        if roll < 0.80:
            url, data = self.rng.choice(self.site.assets)
            size = len(data)
            if self.rng.random() < 0.2:
                n = self.rng.randint(1, min(size, 512))
                first, last, span = size - n, size - 1, "-%d" % n
            else:
                first = self.rng.randrange(size)
                last = min(size - 1, first + self.rng.randrange(4096))
                span = "%d-%d" % (first, last)
            return Expect("range %s %s" % (url, span), get(url, b"Range: bytes=" + span.encode() + b"\r\n"), 206,
                          body=data[first:last + 1],
                          content_range=("bytes %d-%d/%d" % (first, last, size)).encode())
        conn.signups += 1
        email = "soak.w%d.c%d.n%d@example.com" % (self.worker, conn.index, conn.signups)
        form = b"email=" + email.encode()
        data = (b"POST /partials/waitlist HTTP/1.1\r\nHost: soak\r\n"
                b"Content-Type: application/x-www-form-urlencoded\r\n"
                b"Content-Length: " + str(len(form)).encode() + b"\r\n\r\n" + form)
        return Expect("sign-up " + email, data, 200, contains=email.encode(), email=email)


class OneAsset:
    """The same small asset on every connection (the check of idle connections)."""

    def __init__(self, site):
        self.url, self.data = site.smallest
        self.sent_emails = []

    def next(self, conn):
        return Expect("idle " + self.url, get(self.url), 200, body=self.data)


def parse_response(buf):
    """(status, headers, body, consumed) for a whole response at the start of
    buf, None when more bytes are needed; raises ValueError on a bad answer."""
    end = buf.find(HEAD_END)
    if end < 0:
        if len(buf) > 65536:
            raise ValueError("response head longer than 64 KiB")
        return None
    lines = bytes(buf[:end]).split(b"\r\n")
    parts = lines[0].split(b" ", 2)
    if len(parts) < 2 or not parts[0].startswith(b"HTTP/1.") or not parts[1].isdigit():
        raise ValueError("bad status line %r" % lines[0][:80])
    status = int(parts[1])
    headers = {}
    for line in lines[1:]:
        name, sep, value = line.partition(b":")
        if not sep:
            raise ValueError("bad header line %r" % line[:80])
        headers[name.strip().lower()] = value.strip()
    pos = end + 4
    if headers.get(b"transfer-encoding", b"").lower() == b"chunked":
        body = bytearray()
        while True:
            eol = buf.find(b"\r\n", pos)
            if eol < 0:
                return None
            size = int(bytes(buf[pos:eol]).split(b";")[0], 16)
            pos = eol + 2
            if size == 0:
                if len(buf) < pos + 2:
                    return None
                if buf[pos:pos + 2] != b"\r\n":
                    raise ValueError("trailer fields after a chunked body")
                return status, headers, bytes(body), pos + 2
            if len(buf) < pos + size + 2:
                return None
            body += buf[pos:pos + size]
            if buf[pos + size:pos + size + 2] != b"\r\n":
                raise ValueError("chunk not followed by CRLF")
            pos += size + 2
    if b"content-length" not in headers:
        raise ValueError("answer without Content-Length or chunked framing (status %d)" % status)
    length = int(headers[b"content-length"])
    if len(buf) < pos + length:
        return None
    return status, headers, bytes(buf[pos:pos + length]), pos + length


class Conn:
    __slots__ = ("index", "sock", "buf", "out", "expect", "signups")

    def __init__(self, index, sock):
        self.index, self.sock = index, sock
        self.buf, self.out, self.expect, self.signups = bytearray(), b"", None, 0


class Stats:
    def __init__(self):
        self.answered = 0
        self.errors = 0
        self.samples = []  # the first few error texts
        self.emails = []   # addresses of the sign-ups sent

    def error(self, text):
        self.errors += 1
        if len(self.samples) < 10:
            self.samples.append(text)


def connect(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def drive(port, socks, quota, mix, stall_seconds, deadline, progress=None):
    """Runs `quota` requests over the connections in `socks`, one at a time on
    each, checking every answer. A connection that fails is counted and
    replaced. Stops when the quota is done, when no answer came for
    `stall_seconds`, or at `deadline` (time.monotonic()). Returns the Stats
    and the connections as they are at the end (replacements included)."""
    stats = Stats()
    sel = selectors.DefaultSelector()
    remaining = quota
    in_flight = 0
    reconnects = 0

    def start(c):
        nonlocal remaining, in_flight
        if remaining <= 0:
            c.expect = None
            return
        remaining -= 1
        in_flight += 1
        c.expect = mix.next(c)
        if c.expect.email:
            stats.emails.append(c.expect.email)
        c.out = c.expect.data
        push(c)

    def push(c):
        try:
            n = c.sock.send(c.out)
        except BlockingIOError:
            n = 0
        except OSError:
            # The server has gone from this connection; the read that follows
            # sees it and counts the failure.
            n = len(c.out)
        c.out = c.out[n:]
        sel.modify(c.sock, selectors.EVENT_READ | (selectors.EVENT_WRITE if c.out else 0), c)

    def fail(c, text):
        nonlocal in_flight, reconnects
        stats.error(text)
        if c.expect is not None:
            in_flight -= 1
            c.expect = None
        sel.unregister(c.sock)
        c.sock.close()
        c.buf = bytearray()
        c.out = b""
        reconnects += 1
        if remaining > 0 and reconnects <= 1000:
            c.sock = connect(port)
            c.sock.setblocking(False)
            sel.register(c.sock, selectors.EVENT_READ, c)
            start(c)

    conns = []
    for i, s in enumerate(socks):
        s.setblocking(False)
        c = Conn(i, s)
        conns.append(c)
        sel.register(s, selectors.EVENT_READ, c)
    for c in conns:
        start(c)

    last_answer = time.monotonic()
    while in_flight > 0:
        now = time.monotonic()
        if now > deadline or now - last_answer > stall_seconds:
            why = "deadline passed" if now > deadline else "no answer for %g s" % stall_seconds
            for c in conns:
                if c.expect is not None:
                    stats.error("%s: %s" % (c.expect.what, why))
                    c.expect = None
            break
        for key, events in sel.select(timeout=0.5):
            c = key.data
            if events & selectors.EVENT_WRITE and c.out:
                push(c)
            if not events & selectors.EVENT_READ:
                continue
            try:
                data = c.sock.recv(262144)
            except BlockingIOError:
                continue
            except OSError as e:
                fail(c, "%s: %s" % (c.expect.what if c.expect else "idle connection", e))
                continue
            if not data:
                fail(c, "%s: connection closed by the server" % (c.expect.what if c.expect else "idle connection"))
                continue
            if c.expect is None:
                fail(c, "bytes from the server with no request outstanding")
                continue
            c.buf += data
            try:
                parsed = parse_response(c.buf)
            except ValueError as e:
                fail(c, "%s: %s" % (c.expect.what, e))
                continue
            if parsed is None:
                continue
            status, headers, body, used = parsed
            del c.buf[:used]
            last_answer = time.monotonic()
            stats.answered += 1
            in_flight -= 1
            problem = c.expect.problem(status, headers, body)
            c.expect = None
            if problem:
                stats.error(problem)
            if c.buf:
                fail(c, "bytes after the answer: %r" % bytes(c.buf[:60]))
                continue
            start(c)
            if progress is not None and stats.answered % 256 == 0:
                progress.value = stats.answered
    if progress is not None:
        progress.value = stats.answered
    stats.unsent = remaining
    for c in conns:
        try:
            sel.unregister(c.sock)
        except (KeyError, ValueError):
            pass
    return stats, [c.sock for c in conns]


def worker(index, port, connections, quota, site, seed, stall, deadline, go, progress, results):
    try:
        socks = [connect(port) for _ in range(connections)]
        go.wait()
        stats, socks = drive(port, socks, quota, Mix(site, index, seed), stall, deadline, progress)
        for s in socks:
            s.close()
        results.put((index, stats.answered, stats.errors, stats.samples, stats.emails, stats.unsent))
    except Exception as e:  # reported, never swallowed: the soak fails
        results.put((index, 0, quota, ["worker %d failed: %r" % (index, e)], [], quota))


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fetch_page(port):
    """The page as the server renders it now: the reference for every later one."""
    s = connect(port)
    s.settimeout(10)
    s.sendall(get("/"))
    buf = bytearray()
    while True:
        parsed = parse_response(buf)
        if parsed:
            break
        data = s.recv(65536)
        if not data:
            raise SystemExit("soak: the server closed the connection before answering /")
        buf += data
    s.close()
    status, headers, body, _ = parsed
    if status != 200:
        raise SystemExit("soak: / answered %d: %r" % (status, body[:200]))
    return body


def start_server(binary, workdir, port, log_path):
    env = dict(os.environ, PORT=str(port))
    log = open(log_path, "wb")
    proc = subprocess.Popen([binary], cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=log)
    log.close()
    for _ in range(1000):
        if proc.poll() is not None:
            raise SystemExit("soak: the server exited at start; log:\n" + open(log_path, errors="replace").read())
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc
        except OSError:
            time.sleep(0.01)
    proc.kill()
    raise SystemExit("soak: the server did not start listening")


def mib(kib):
    return "n/a" if kib is None else "%.1f MiB" % (kib / 1024)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--binary", default=os.environ.get("VELMORA_BIN", "build/release/velmora"))
    ap.add_argument("--site", default=os.path.dirname(here), help="directory holding templates/ and static/")
    ap.add_argument("--requests", type=int, default=1000000)
    ap.add_argument("--connections", type=int, default=1000, help="keep-alive connections carrying the load")
    ap.add_argument("--idle", type=int, default=10000, help="connections held open and silent meanwhile")
    ap.add_argument("--workers", type=int, default=max(1, min(8, (os.cpu_count() or 2) // 2)))
    ap.add_argument("--warmup", type=float, default=0.1, help="share of requests before the resident-set reference")
    ap.add_argument("--rss-interval", type=float, default=2.0, help="seconds between resident-set samples")
    ap.add_argument("--max-rss-growth-mib", type=float, default=16.0,
                    help="allowed growth of the resident set from warm-up to the end")
    ap.add_argument("--timeout", type=float, default=0, help="seconds for the whole load (default: from --requests)")
    ap.add_argument("--stall", type=float, default=15.0, help="seconds without any answer that count as a hang")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--keep-log", help="copy the server's log to this file")
    args = ap.parse_args()
    if args.requests < 1 or args.connections < 1 or args.workers < 1 or args.idle < 0:
        ap.error("--requests, --connections and --workers must be positive, --idle not negative")
    args.workers = min(args.workers, args.connections)
    if not os.access(args.binary, os.X_OK):
        print("soak: no server binary at %s (build it first, or set VELMORA_BIN)" % args.binary, file=sys.stderr)
        return 2

    # Every connection is a descriptor here and one in the server.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = args.idle + args.connections + 256
    if hard != resource.RLIM_INFINITY and hard < need:
        print("soak: %d descriptors needed, the hard limit is %d" % (need, hard), file=sys.stderr)
        return 2
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    scratch = tempfile.mkdtemp(prefix="velmora-soak-")
    proc = None
    idle = []
    try:
        for d in ("templates", "static"):
            shutil.copytree(os.path.join(args.site, d), os.path.join(scratch, "site", d), symlinks=True)
        workdir = os.path.join(scratch, "site")
        log_path = os.path.join(scratch, "server.log")
        port = free_port()
        proc = start_server(os.path.abspath(args.binary), workdir, port, log_path)
        site = Site(workdir, fetch_page(port))

        timeout = args.timeout or max(60.0, args.requests / 1000.0)
        ctx = multiprocessing.get_context("fork")
        go = ctx.Event()
        results = ctx.Queue()
        progress = [ctx.Value("q", 0, lock=False) for _ in range(args.workers)]
        procs = []
        deadline = time.monotonic() + timeout + 30
        for w in range(args.workers):
            conns = args.connections // args.workers + (1 if w < args.connections % args.workers else 0)
            quota = args.requests // args.workers + (1 if w < args.requests % args.workers else 0)
            p = ctx.Process(target=worker, args=(w, port, conns, quota, site, args.seed * 1000 + w,
                                                 args.stall, deadline, go, progress[w], results))
            p.start()
            procs.append(p)

        # The idle connections open after the workers started, so only this
        # process holds them; each makes the server accept and keep a connection.
        at_start = rss_kib(proc.pid)
        for _ in range(args.idle):
            idle.append(connect(port))

        samples = []  # (seconds, answered, rss KiB)
        t0 = time.monotonic()
        samples.append((0.0, 0, rss_kib(proc.pid)))
        go.set()
        got = {}
        next_sample = t0 + args.rss_interval
        while len(got) < args.workers and time.monotonic() < deadline + 10:
            try:
                r = results.get(timeout=0.2)
                got[r[0]] = r
            except queue.Empty:
                pass
            if time.monotonic() >= next_sample:
                next_sample += args.rss_interval
                samples.append((time.monotonic() - t0, sum(p.value for p in progress), rss_kib(proc.pid)))
        elapsed = time.monotonic() - t0
        samples.append((elapsed, sum(p.value for p in progress), rss_kib(proc.pid)))
        for p in procs:
            p.join(timeout=10)
            if p.is_alive():
                p.kill()

        answered = sum(r[1] for r in got.values())
        errors = sum(r[2] for r in got.values()) + args.requests * (args.workers - len(got)) // args.workers
        unsent = sum(r[5] for r in got.values())
        error_samples = [s for r in got.values() for s in r[3]]
        sent_emails = [e for r in got.values() for e in r[4]]
        if len(got) < args.workers:
            error_samples.append("%d worker(s) never reported" % (args.workers - len(got)))

        # Every idle connection is still open and still answers.
        idle_stats = None
        if idle:
            idle_stats, idle = drive(port, idle, len(idle), OneAsset(site), args.stall, time.monotonic() + 120)

        alive = proc.poll() is None
        log = open(log_path, "rb").read()
        logged = [m.decode(errors="replace") for m in SIGNUP_LINE.findall(log)]
        logged_set = set(logged)
        missing = len(set(sent_emails) - logged_set)
        duplicated = len(logged) - len(logged_set)
        unexpected = len(logged_set - set(sent_emails))
        bad_words = [w for w in BAD_LOG_WORDS if w.encode() in log]

        warm_at = args.warmup * args.requests
        warm = next((s for s in samples if s[1] >= warm_at and s[2] is not None), samples[-1])
        rss_values = [s[2] for s in samples if s[2] is not None]
        first, last = samples[0][2], samples[-1][2]
        peak = max(rss_values) if rss_values else None
        growth = None if last is None or warm[2] is None else (last - warm[2]) / 1024

        print("requests: %d sent over %d connections, %d answered, %d errors, %d not sent"
              % (args.requests - unsent, args.connections, answered, errors, unsent))
        print("elapsed: %.1f s, %.0f answers/s" % (elapsed, answered / elapsed if elapsed else 0))
        print("sign-ups: %d sent, %d lines in the log, %d missing, %d duplicated, %d unexpected"
              % (len(sent_emails), len(logged), missing, duplicated, unexpected))
        print("resident set: at start %s; with the idle connections open (first) %s, after warm-up %s (at %.1f s),"
              " peak %s, last %s; growth after warm-up %s"
              % (mib(at_start), mib(first), mib(warm[2]), warm[0], mib(peak), mib(last),
                 "n/a" if growth is None else "%+.1f MiB" % growth))
        if idle_stats is not None:
            print("idle connections: %d held, %d answered afterwards, %d errors"
                  % (args.idle, idle_stats.answered, idle_stats.errors))
            error_samples += idle_stats.samples
        print("server: %s, log %s" % ("running" if alive else "exited with %s" % proc.returncode,
                                      "clean" if not bad_words else "holds " + ", ".join(bad_words)))
        for s in error_samples[:10]:
            print("  error: " + s)
        if args.keep_log:
            shutil.copyfile(log_path, args.keep_log)

        failed = []
        if errors or unsent or answered != args.requests:
            failed.append("errors in the load")
        if idle_stats is not None and (idle_stats.errors or idle_stats.answered != args.idle):
            failed.append("idle connections lost")
        if missing or duplicated or unexpected or len(logged) != len(sent_emails):
            failed.append("sign-up lines do not match the sign-ups sent")
        if growth is None or growth > args.max_rss_growth_mib:
            failed.append("resident set grew after warm-up")
        if not alive:
            failed.append("server died")
        if bad_words:
            failed.append("faults in the server's log")
        print("soak: " + ("FAILED: " + "; ".join(failed) if failed else "ok"))
        return 1 if failed else 0
    finally:
        # The server goes first, so the connections' closing states stay on its side.
        if proc is not None and proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        for s in idle:
            s.close()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
