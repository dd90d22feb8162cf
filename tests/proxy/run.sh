#!/usr/bin/env bash
# The server behind a real nginx on loopback, configured from the shipped
# example (deploy/nginx-velmora.conf, upstream keep-alive on): the page, a
# sign-up, a byte range and a large file must pass through intact.
# Usage: bash tests/proxy/run.sh   (VELMORA_BIN: server binary, default build/debug/velmora;
#        NGINX_BIN: nginx binary, default the one on PATH or /usr/sbin/nginx)
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
# The debug preset puts the binary in build/debug/src; build/debug/velmora
# is taken first when it exists.
bin=${VELMORA_BIN:-}
if [ -z "$bin" ]; then
  bin=$root/build/debug/velmora
  [ -x "$bin" ] || bin=$root/build/debug/src/velmora
fi
nginx_bin=${NGINX_BIN:-$(command -v nginx || echo /usr/sbin/nginx)}

for tool in curl python3 sha256sum; do
  command -v "$tool" >/dev/null || { echo "proxy test: $tool is missing" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "proxy test: no server binary at $bin (set VELMORA_BIN)" >&2; exit 1; }
[ -x "$nginx_bin" ] || { echo "proxy test: no nginx at $nginx_bin (install the nginx package)" >&2; exit 1; }
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")

tmp=$(mktemp -d "${TMPDIR:-/tmp}/velmora-proxy.XXXXXX")
server_pid=""
nginx_pid=""
cleanup() {
  # Only the two processes this script started.
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
pass() { echo "ok:   $*"; }

# Two loopback ports that were free a moment ago, taken while both are held so
# they differ.
read -r server_port nginx_port < <(python3 - <<'PY'
import socket
socks = [socket.socket() for _ in range(2)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in socks))
PY
)

# The site: the shipped templates and assets, plus files for the range and
# large-file checks.
site=$tmp/site
mkdir -p "$site"
cp -r "$root/templates" "$root/static" "$site/"
head -c 5242880 /dev/urandom >"$site/static/big.bin"

(cd "$site" && PORT=$server_port exec "$bin") 2>"$tmp/server.log" &
server_pid=$!

# nginx, with every path it writes under the temporary directory.
ngx=$tmp/nginx
mkdir -p "$ngx"
sed -e "s/server 127\.0\.0\.1:8080;/server 127.0.0.1:$server_port;/" \
    -e "s/listen 80;/listen 127.0.0.1:$nginx_port;/" \
    -e '/listen \[::\]:80;/d' \
    "$root/deploy/nginx-velmora.conf" >"$ngx/velmora.conf"
if ! grep -q "server 127.0.0.1:$server_port;" "$ngx/velmora.conf" ||
   ! grep -q "listen 127.0.0.1:$nginx_port;" "$ngx/velmora.conf"; then
  echo "proxy test: deploy/nginx-velmora.conf no longer has the upstream and listen lines this test rewrites" >&2
  exit 1
fi
{
  # Workers started by root drop to "nobody", who cannot enter the private
  # temporary directory where large responses are buffered.
  [ "$(id -u)" -eq 0 ] && echo "user root;"
  cat <<EOF
worker_processes 1;
pid $ngx/nginx.pid;
error_log $ngx/error.log warn;
events { worker_connections 64; }
http {
  access_log $ngx/access.log;
  client_body_temp_path $ngx/body;
  proxy_temp_path $ngx/proxy;
  fastcgi_temp_path $ngx/fastcgi;
  uwsgi_temp_path $ngx/uwsgi;
  scgi_temp_path $ngx/scgi;
  include $ngx/velmora.conf;
}
EOF
} >"$ngx/nginx.conf"

if ! "$nginx_bin" -p "$ngx" -c "$ngx/nginx.conf" -e "$ngx/error.log" -t -q; then
  echo "proxy test: nginx refuses the configuration:" >&2
  cat "$ngx/error.log" >&2
  exit 1
fi
"$nginx_bin" -p "$ngx" -c "$ngx/nginx.conf" -e "$ngx/error.log" -g 'daemon off;' &
nginx_pid=$!

wait_http() {  # name port pid
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$2/" && return 0
    kill -0 "$3" 2>/dev/null || { echo "proxy test: $1 exited at start-up" >&2; return 1; }
    sleep 0.1
  done
  echo "proxy test: $1 did not answer on port $2" >&2
  return 1
}
if ! wait_http velmora "$server_port" "$server_pid" || ! wait_http nginx "$nginx_port" "$nginx_pid"; then
  echo "--- server log"; cat "$tmp/server.log"
  echo "--- nginx error log"; cat "$ngx/error.log"
  exit 1
fi

direct=http://127.0.0.1:$server_port
proxy=http://127.0.0.1:$nginx_port

# The home page: the same bytes through nginx as straight from the server.
got=$(curl -sS -o "$tmp/direct.html" -w '%{http_code}' "$direct/")
[ "$got" = 200 ] || fail "GET / direct: status $got"
got=$(curl -sS -o "$tmp/proxy.html" -w '%{http_code} %{content_type}' "$proxy/")
if [ "$got" != "200 text/html; charset=utf-8" ]; then
  fail "GET / through nginx: status and type '$got'"
elif ! cmp -s "$tmp/direct.html" "$tmp/proxy.html"; then
  fail "GET / through nginx: body differs from the direct answer"
else
  pass "home page through nginx"
fi

# A sign-up: the confirmation comes back and the server logs the address once.
address=via-proxy.$$@example.com
got=$(curl -sS -o "$tmp/signup.html" -w '%{http_code}' --data-urlencode "email=$address" "$proxy/partials/waitlist")
if [ "$got" != 200 ]; then
  fail "sign-up through nginx: status $got"
elif ! grep -qF "$address" "$tmp/signup.html"; then
  fail "sign-up through nginx: the confirmation does not show $address"
else
  pass "sign-up confirmation through nginx"
fi
logged=$(grep -cE "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Waitlist signup: ${address//./\\.}\$" "$tmp/server.log")
[ "$logged" = 1 ] && pass "sign-up logged once" || fail "sign-up: logged $logged times, want once"

# A byte range of a static file: 206, its Content-Range, exactly its bytes.
got=$(curl -sS -D "$tmp/range.head" -o "$tmp/range.body" -w '%{http_code}' \
          -H 'Range: bytes=1000000-1000999' "$proxy/static/big.bin")
content_range=$(tr -d '\r' <"$tmp/range.head" | sed -n 's/^[Cc]ontent-[Rr]ange: //p')
if [ "$got" != 206 ]; then
  fail "range through nginx: status $got"
elif [ "$content_range" != "bytes 1000000-1000999/5242880" ]; then
  fail "range through nginx: Content-Range '$content_range'"
elif [ "$(stat -c %s "$tmp/range.body")" != 1000 ] ||
     ! cmp -s -i 1000000:0 -n 1000 "$site/static/big.bin" "$tmp/range.body"; then
  fail "range through nginx: wrong bytes"
else
  pass "byte range through nginx"
fi

# A large file, whole.
got=$(curl -sS -o "$tmp/big.out" -w '%{http_code}' "$proxy/static/big.bin")
want_sum=$(sha256sum <"$site/static/big.bin")
got_sum=$(sha256sum <"$tmp/big.out")
if [ "$got" != 200 ]; then
  fail "large file through nginx: status $got"
elif [ "$got_sum" != "$want_sum" ]; then
  fail "large file through nginx: sha256 differs ($(stat -c %s "$tmp/big.out") bytes received)"
else
  pass "5 MiB file through nginx"
fi

# Upstream keep-alive: after the answers, nginx still holds an idle connection
# to the server. (Established client sockets whose peer is the server's port.)
port_hex=$(printf '%04X' "$server_port")
idle=$(awk -v p="$port_hex" 'FNR > 1 { split($3, a, ":"); if (a[2] == p && $4 == "01") n++ } END { print n + 0 }' \
           /proc/net/tcp /proc/net/tcp6)
[ "$idle" -ge 1 ] && pass "upstream connection kept alive" || fail "no idle upstream connection: keep-alive is off"

if [ "$failures" -ne 0 ]; then
  echo "--- server log"; cat "$tmp/server.log"
  echo "--- nginx error log"; cat "$ngx/error.log"
  echo "proxy test: $failures check(s) failed"
  exit 1
fi
echo "proxy test: all checks passed"
