#!/usr/bin/env bash
# Socket activation through systemd's own tool: systemd-socket-activate holds
# a listening socket on every local address and hands it to the server, which
# serves on it over IPv4 and IPv6 and names its port at start-up. The server is
# then restarted with a pause while the socket stays open: a connection made
# while no server runs waits in the queue and is answered by the next one,
# where a server that opened its own listener would have it refused. Last,
# the loopback-only socket of deploy/velmora.socket.d/loopback.conf: served
# on 127.0.0.1, bound to nothing else.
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
stop_servers

# The drop-in's one address, on a free port: the server serves on it, and the
# listening socket is bound to 127.0.0.1 alone (/proc/net/tcp: 0100007F).
dropin=$(dirname "$0")/../../deploy/velmora.socket.d/loopback.conf
address=$(sed -n 's/^ListenStream=\(.\+\)$/\1/p' "$dropin" | tail -n 1)
[ "$address" = 127.0.0.1:8080 ] || fail "$dropin listens on '$address', not 127.0.0.1:8080"
# Without the empty line first, the unit's own ListenStream=8080 stays, and
# the server, handed two sockets, refuses to start.
sed -n '/^ListenStream=/p' "$dropin" | head -n 1 | grep -qx 'ListenStream=' ||
  fail "$dropin does not clear the unit's ListenStream= before its own"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
(cd "$scratch/site" && exec systemd-socket-activate -l "127.0.0.1:$port" -E VELMORA_BIN="$bin" \
  -E PID_FILE="$scratch/server.pid" -E ASAN_OPTIONS=detect_leaks=0 sh "$scratch/restarting.sh") \
  2>"$scratch/log" &
server=$!
for _ in $(seq 100); do
  grep -q "Velmora server starting" "$scratch/log" 2>/dev/null && break
  sleep 0.05
done
code=$(get 127.0.0.1)
[ "$code" = 200 ] || fail "GET through the loopback socket: $code; log: $(cat "$scratch/log")"
listening=$(awk -v p="$(printf '%04X' "$port")" 'FNR > 1 && $4 == "0A" { split($2, a, ":"); if (a[2] == p) print a[1] }' \
  /proc/net/tcp /proc/net/tcp6)
[ "$listening" = 0100007F ] || fail "the loopback socket listens on '$listening' (hex), not 127.0.0.1 alone"
echo "socket activation check: served on the passed socket, across a restart without a refusal, and on loopback alone"
