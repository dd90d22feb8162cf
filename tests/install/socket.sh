#!/usr/bin/env bash
# Socket activation through systemd's own tool: systemd-socket-activate holds
# a listening socket on every local address and hands it to the server, which
# serves on it over IPv4 and IPv6 and names its port at start-up. The server is
# then restarted with a pause while the socket stays open: a connection made
# while no server runs waits in the queue and is answered by the next one,
# where a server that opened its own listener would have it refused.
# Usage: tests/install/socket.sh SERVER_BINARY
set -euo pipefail
bin=$(realpath "$1")

name="socket activation check"
# shellcheck source=tests/install/common.sh
. "$(dirname "$0")/common.sh"
need systemd-socket-activate
# The holder of the socket runs the server as its child: both end.
stop_servers() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    [ -s "$scratch/server.pid" ] && kill "$(cat "$scratch/server.pid")" 2>/dev/null
    wait "$server" 2>/dev/null || true
  fi
}

mkdir -p "$scratch/site/static"
echo hello >"$scratch/site/static/hello.txt"
# The socket's holder: runs the server again a second after each end. Each run
# is a process of its own, so LISTEN_PID is set to that process's id (what
# systemd does for the service it starts).
cat >"$scratch/restarting.sh" <<'SH'
while :; do
  sh -c 'echo $$ >"$1"; LISTEN_PID=$$ exec "$0"' "$VELMORA_BIN" "$PID_FILE"
  sleep 1
done
SH
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# The tool passes on only the variables named with -E. A server that opened a
# listener of its own would fail at once on this PORT.
(cd "$scratch/site" && exec systemd-socket-activate -l "$port" -E VELMORA_BIN="$bin" \
  -E PID_FILE="$scratch/server.pid" -E ASAN_OPTIONS=detect_leaks=0 -E PORT=70000 \
  sh "$scratch/restarting.sh") 2>"$scratch/log" &
server=$!

get() { curl -s -o /dev/null -w '%{http_code}' --max-time 20 "http://$1:$port/static/hello.txt" || true; }
for _ in $(seq 100); do
  grep -q "Velmora server starting" "$scratch/log" 2>/dev/null && break
  sleep 0.05
done
for host in 127.0.0.1 '[::1]'; do
  code=$(get "$host")
  [ "$code" = 200 ] || fail "GET from $host through the passed socket: $code; log: $(cat "$scratch/log")"
done
grep -q "Velmora server starting on :$port\$" "$scratch/log" || fail "no start-up line with :$port: $(cat "$scratch/log")"

first=$(cat "$scratch/server.pid")
kill -TERM "$first"
while kill -0 "$first" 2>/dev/null; do sleep 0.01; done
# No server runs now, for about a second.
code=$(get 127.0.0.1)
[ "$code" = 200 ] || fail "GET during the restart: $code (refused connections show as 000); log: $(cat "$scratch/log")"
[ "$(cat "$scratch/server.pid")" != "$first" ] || fail "answered, but not by a restarted server"
echo "socket activation check: served on the passed socket, and across a restart without a refusal"
