"""Requests whose bodies the server does not read, through a proxy: each
carries a large body (a DELETE and a PUT of "/", a POST on a static file),
sent at full speed, the next one on the same connection while the proxy keeps
it open, as a browser or an API client does. Each must get a whole answer
that the server, or the proxy itself by its own rule, gave. A client error is
a connection reset or closed before the answer was read to its end (a
connection kept open for the next request included), no answer in time, or a
5xx the proxy made up because the server's connection broke.

Usage: unread_bodies.py URL REQUESTS BODY_BYTES PARALLEL [NAME]
Prints one line: the count of answers per status and the client errors, and
exits 1 when there was any client error."""

import collections
import concurrent.futures
import http.client
import socket
import sys
import urllib.parse

SHAPES = [("DELETE", "/"), ("PUT", "/"), ("POST", "/static/favicon.svg")]
CHUNK = 256 * 1024
TIMEOUT = 60


class Client:
    """One connection at a time, opened again only after an answer that said
    it closes the connection, or after a client error."""

    def __init__(self, host, port):
        self.host, self.port, self.sock = host, port, None

    def close(self):
        if self.sock:
            self.sock.close()
            self.sock = None

    def send(self, method, path, body):
        """The status of the whole answer, or the client error as a string."""
        if self.sock is None:
            self.sock = socket.create_connection((self.host, self.port), timeout=TIMEOUT)
        head = (f"{method} {path} HTTP/1.1\r\nHost: {self.host}:{self.port}\r\n"
                f"Content-Type: application/octet-stream\r\nContent-Length: {len(body)}\r\n\r\n")
        try:
            self.sock.sendall(head.encode())
            view = memoryview(body)
            for at in range(0, len(body), CHUNK):
                self.sock.sendall(view[at:at + CHUNK])
        except (BrokenPipeError, ConnectionResetError):
            # The peer may have answered and stopped reading: what counts is
            # whether that answer can still be read.
            pass
        response = http.client.HTTPResponse(self.sock, method=method)
        try:
            response.begin()
            response.read()
        except (OSError, http.client.HTTPException) as e:
            self.close()
            return type(e).__name__
        if response.will_close:
            self.close()
        if response.status >= 500:
            return f"proxy {response.status}"
        return response.status


def worker(host, port, jobs, body):
    client = Client(host, port)
    got = []
    try:
        for i in jobs:
            try:
                got.append(client.send(*SHAPES[i % len(SHAPES)], body))
            except OSError as e:
                client.close()
                got.append(type(e).__name__)
    finally:
        client.close()
    return got


def main():
    url, requests, size, parallel = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    name = sys.argv[5] if len(sys.argv) > 5 else url
    parts = urllib.parse.urlsplit(url)
    body = bytes(size)
    answers = collections.Counter()
    errors = collections.Counter()
    with concurrent.futures.ThreadPoolExecutor(parallel) as pool:
        for got in pool.map(lambda k: worker(parts.hostname, parts.port, range(k, requests, parallel), body),
                            range(parallel)):
            for one in got:
                (answers if isinstance(one, int) else errors)[one] += 1
    statuses = ", ".join(f"{n} x {s}" for s, n in sorted(answers.items())) or "none"
    failed = sum(errors.values())
    detail = f" ({', '.join(f'{n} x {e}' for e, n in errors.most_common())})" if failed else ""
    print(f"{name}: {requests} requests with {size >> 20} MiB unread bodies: answers {statuses}; "
          f"{failed} client errors{detail}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
