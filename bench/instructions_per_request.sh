#!/usr/bin/env bash
# bench/instructions_per_request.sh -- user-space instructions per request.
#
# Runs the server under callgrind in a temporary fixture (the repository's
# templates/ and a 1 KiB static/small.css), loads it with keep-alive GETs of
# one path for a few seconds, and prints the instructions the server's own
# code and its libraries ran per request, with the functions that ran most.
# Instruction counts do not depend on what else the machine is doing, so a
# difference of a few percent between two builds is real; system calls are
# not counted (they run in the kernel). Under valgrind the server waits with
# its epoll loop (valgrind cannot run the io_uring one), so these are the
# epoll loop's counts.
#
# Usage: bench/instructions_per_request.sh [path] [binary]
#   path    the request path [/static/small.css]; "/" renders the home page
#   binary  the server [build/release/velmora]
# Settings: PORT [18590], SECONDS_MEASURED [8], CONNS [16], TOP [25],
#   SERVER_CPU [1] and WRK_CPUS [2,3] (pinning; empty to leave unpinned).
set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$BENCH_DIR/.." && pwd)
URL_PATH=${1:-/static/small.css}
BIN=$(realpath "${2:-$ROOT/build/release/velmora}")
PORT=${PORT:-18590}
SECONDS_MEASURED=${SECONDS_MEASURED:-8}
CONNS=${CONNS:-16}
TOP=${TOP:-25}
SERVER_CPU=${SERVER_CPU-1}
WRK_CPUS=${WRK_CPUS-2,3}

for tool in valgrind callgrind_control callgrind_annotate wrk; do
  command -v "$tool" >/dev/null || { echo "needs $tool (apt-get install valgrind wrk)" >&2; exit 1; }
done
[ -x "$BIN" ] || { echo "no server binary at $BIN" >&2; exit 1; }

WORK=$(mktemp -d)
SERVER_PID=
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/static"
cp -r "$ROOT/templates" "$WORK/"
head -c 1024 /dev/zero | tr '\0' 'a' > "$WORK/static/small.css"

pin() { if [ -n "$1" ]; then echo "taskset -c $1"; fi; }
cd "$WORK"
PORT=$PORT $(pin "$SERVER_CPU") valgrind --tool=callgrind --callgrind-out-file="$WORK/cg.out" \
  "$BIN" 2>"$WORK/server.log" &
SERVER_PID=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$PORT$URL_PATH" 2>/dev/null && break
  sleep 0.1
done

url="http://127.0.0.1:$PORT$URL_PATH"
$(pin "$WRK_CPUS") wrk -t2 -c"$CONNS" -d2s "$url" >/dev/null   # warm up, not counted
callgrind_control -z "$SERVER_PID" >/dev/null 2>&1
requests=$($(pin "$WRK_CPUS") wrk -t2 -c"$CONNS" -d"${SECONDS_MEASURED}s" "$url" |
  awk '/requests in/ {print $1}')
callgrind_control -d "$SERVER_PID" >/dev/null 2>&1
sleep 1

dump=$(ls "$WORK"/cg.out.* | head -1)
total=$(callgrind_annotate "$dump" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
echo "$URL_PATH: $requests requests, $((total / requests)) instructions per request"
echo
echo "instructions per request, by function (self):"
callgrind_annotate --threshold=100 "$dump" 2>/dev/null |
  awk -v n="$requests" '/^ *[0-9,]+ \(/ && !/PROGRAM TOTALS/ {
      line = $0; c = $1; gsub(",", "", c)
      sub(/^ *[0-9,]+ +\( *[0-9.]+%\) +/, "", line)
      if (c / n >= 1) printf "%8d  %s\n", c / n, substr(line, 1, 110) }' |
  grep -v -E "clone\.S|start_thread|_State_impl|:0x0000" | head -n "$TOP"
