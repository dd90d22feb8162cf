#!/usr/bin/env bash
# The server behind Debian's nginx and Debian's HAProxy on loopback, each
# loading the shipped site file (deploy/nginx-velmora.conf,
# deploy/haproxy-velmora.cfg) into a copy of the stock Debian layout of
# /etc/nginx and /etc/haproxy, set up the way docs/deploying.md tells the
# operator: the page (with its Cache-Control), a sign-up, a byte range and a
# large file pass through intact, connections to the server are kept alive,
# HAProxy's health check passes, and requests with large bodies the server
# does not read all get their answer.
#
# What the test changes, and nothing else:
# - in the shipped files, the ports: "listen 80" / "bind :80" become a free
#   loopback port (the IPv6 listen line goes), and the upstream's
#   127.0.0.1:8080 becomes the test server's port; for the unread-body case
#   through nginx, a second nginx also raises client_max_body_size so that
#   the bodies reach the server instead of nginx's own 413;
# - in Debian's own files (nginx.conf, haproxy.cfg, the default site), the
#   absolute paths, which point into the copy, the pid and log files, which go
#   to the scratch directory, the port of the default site (the same free
#   port, so that its conflict with the site shows), and what only root may
#   do (switching user, HAProxy's chroot and stats socket; nginx's workers run
#   as root when the test does, since they cannot enter the scratch directory
#   otherwise). A conf.d file points nginx's temporary files there too.
# Usage: bash tests/proxy/run.sh   (VELMORA_BIN: server binary, default build/debug/velmora;
#        NGINX_BIN, HAPROXY_BIN: the proxies, default the ones on PATH or in /usr/sbin;
#        UNREAD_REQUESTS: requests per proxy in the unread-body case, default 400)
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
haproxy_bin=${HAPROXY_BIN:-$(command -v haproxy || echo /usr/sbin/haproxy)}
unread_requests=${UNREAD_REQUESTS:-400}

for tool in curl python3 sha256sum md5sum; do
  command -v "$tool" >/dev/null || { echo "proxy test: $tool is missing" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "proxy test: no server binary at $bin (set VELMORA_BIN)" >&2; exit 1; }
[ -x "$nginx_bin" ] || { echo "proxy test: no nginx at $nginx_bin (install the nginx package)" >&2; exit 1; }
[ -x "$haproxy_bin" ] || { echo "proxy test: no haproxy at $haproxy_bin (install the haproxy package)" >&2; exit 1; }
for f in /etc/nginx/nginx.conf /etc/nginx/sites-available/default /etc/haproxy/haproxy.cfg; do
  [ -r "$f" ] || { echo "proxy test: no $f (install the nginx and haproxy packages)" >&2; exit 1; }
done
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")

tmp=$(mktemp -d "${TMPDIR:-/tmp}/velmora-proxy.XXXXXX")
pids=()
cleanup() {
  # Only the processes this script started (the proxies' masters end their
  # workers).
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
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

# Loopback ports that were free a moment ago, taken while all are held so
# they differ: the server, nginx, nginx with the body cap raised, HAProxy.
read -r server_port nginx_port open_port haproxy_port < <(python3 - <<'PY'
import socket
socks = [socket.socket() for _ in range(4)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in socks))
PY
)

# A Debian file that is not as the package shipped it (an edited
# /etc/nginx/nginx.conf, say) is tested as it is, and said so.
note_changed_conffiles() {  # package file...
  local package=$1 f want
  shift
  for f in "$@"; do
    want=$(dpkg-query -W -f='${Conffiles}\n' "$package" 2>/dev/null | awk -v f="$f" '$1 == f { print $2 }')
    [ -z "$want" ] || [ "$(md5sum <"$f" | cut -d' ' -f1)" = "$want" ] ||
      echo "note: $f differs from what $package shipped; the test runs it as it is"
  done
}
note_changed_conffiles nginx-common /etc/nginx/nginx.conf /etc/nginx/sites-available/default
note_changed_conffiles haproxy /etc/haproxy/haproxy.cfg

# The site: the shipped templates and assets, plus a file for the range and
# large-file checks.
site=$tmp/site
mkdir -p "$site"
cp -r "$root/templates" "$root/static" "$site/"
head -c 5242880 /dev/urandom >"$site/static/big.bin"

(cd "$site" && PORT=$server_port exec "$bin") 2>"$tmp/server.log" &
server_pid=$!
pids+=("$server_pid")

# The documented minimal substitution of the shipped files: the listen and
# upstream ports. Fails the test when a line it rewrites is gone.
nginx_ports() {  # file port
  sed -i -e "s/^\(\s*listen\) 80\( \|;\)/\1 127.0.0.1:$2\2/" -e '/^\s*listen \[::\]:80[ ;]/d' \
    -e "s/^\(\s*server\) 127\.0\.0\.1:8080;/\1 127.0.0.1:$server_port;/" "$1"
}

# nginx_layout DIR PORT [SED...]: a copy of /etc/nginx in DIR, set up as the
# docs say: the site file in sites-available, linked into sites-enabled, and
# Debian's default site removed from sites-enabled; checked with nginx -t
# before and after that removal. SED: more expressions for the site file.
nginx_layout() {
  local dir=$1 port=$2 conf
  shift 2
  mkdir -p "$dir/log" "$dir/temp"
  cp -a /etc/nginx "$dir/etc"
  conf=$dir/etc
  # Enabled as Debian ships it: the default site alone, and nothing in
  # conf.d, whatever this machine has enabled besides.
  rm -rf "$conf"/sites-enabled/* "$conf"/conf.d/*
  ln -s "$conf/sites-available/default" "$conf/sites-enabled/default"
  sed -i -e "s#/etc/nginx/#$conf/#g" -e "s#^\(\s*pid\) [^;]*;#\1 $dir/nginx.pid;#" \
    -e "s#/var/log/nginx/#$dir/log/#g" -e '/^\s*user\s/d' "$conf/nginx.conf"
  [ "$(id -u)" -eq 0 ] && sed -i '1i user root;' "$conf/nginx.conf"
  cat >"$conf/conf.d/zz-scratch-temp.conf" <<EOF
client_body_temp_path $dir/temp/body;
proxy_temp_path $dir/temp/proxy;
fastcgi_temp_path $dir/temp/fastcgi;
uwsgi_temp_path $dir/temp/uwsgi;
scgi_temp_path $dir/temp/scgi;
EOF
  nginx_ports "$conf/sites-available/default" "$port"

  # The docs' steps.
  cp "$root/deploy/nginx-velmora.conf" "$conf/sites-available/velmora"
  ln -s ../sites-available/velmora "$conf/sites-enabled/velmora"
  nginx_ports "$conf/sites-available/velmora" "$port"
  if [ $# -gt 0 ]; then sed -i "$@" "$conf/sites-available/velmora"; fi
  if ! grep -q "listen 127.0.0.1:$port default_server;" "$conf/sites-available/velmora" ||
     ! grep -q "server 127.0.0.1:$server_port;" "$conf/sites-available/velmora"; then
    echo "proxy test: deploy/nginx-velmora.conf no longer has the listen and upstream lines this test rewrites" >&2
    return 1
  fi
  # With Debian's default site still enabled, nginx refuses the pair: both
  # claim to be the default server of the port.
  if "$nginx_bin" -c "$conf/nginx.conf" -e "$dir/log/error.log" -t -q 2>/dev/null; then
    fail "nginx accepts the site beside Debian's default site: one of them would never be seen"
  elif ! grep -q "duplicate default server" "$dir/log/error.log"; then
    fail "nginx refuses the site beside Debian's default site, but not for their conflict: $(cat "$dir/log/error.log")"
  fi
  rm "$conf/sites-enabled/default"
  : >"$dir/log/error.log"
  if ! "$nginx_bin" -c "$conf/nginx.conf" -e "$dir/log/error.log" -t -q; then
    echo "proxy test: nginx refuses the configuration:" >&2
    cat "$dir/log/error.log" >&2
    return 1
  fi
}

# start_nginx DIR: nginx in the foreground on the layout in DIR.
start_nginx() {
  "$nginx_bin" -c "$1/etc/nginx.conf" -e "$1/log/error.log" -g 'daemon off;' &
  pids+=($!)
}

ngx=$tmp/nginx
open=$tmp/nginx-open
hap=$tmp/haproxy
nginx_layout "$ngx" "$nginx_port" || exit 1
nginx_layout "$open" "$open_port" -e 's/^\(\s*client_max_body_size\) 64k;/\1 16m;/' || exit 1
grep -q "client_max_body_size 16m;" "$open/etc/sites-available/velmora" ||
  { echo "proxy test: deploy/nginx-velmora.conf no longer has client_max_body_size 64k" >&2; exit 1; }
start_nginx "$ngx"
nginx_pid=${pids[-1]}
start_nginx "$open"
open_pid=${pids[-1]}

# HAProxy: Debian's haproxy.cfg, then the site's file, as the docs'
# EXTRAOPTS line loads them. Its log goes to standard error.
mkdir -p "$hap"
sed -e '/^\s*\(chroot\|user\|group\|daemon\|stats socket\)\b/d' \
    -e '/^\s*log \/dev\/log/d' -e 's/^global$/global\n\tlog stderr format raw local0 info/' \
    /etc/haproxy/haproxy.cfg >"$hap/haproxy.cfg"
sed -e "s/^\(\s*bind\) :80$/\1 127.0.0.1:$haproxy_port/" -e '/^\s*bind :::80 v6only$/d' \
    -e "s/^\(\s*server velmora1\) 127\.0\.0\.1:8080$/\1 127.0.0.1:$server_port/" \
    "$root/deploy/haproxy-velmora.cfg" >"$hap/velmora.cfg"
if ! grep -q "bind 127.0.0.1:$haproxy_port\$" "$hap/velmora.cfg" ||
   ! grep -q "server velmora1 127.0.0.1:$server_port\$" "$hap/velmora.cfg"; then
  echo "proxy test: deploy/haproxy-velmora.cfg no longer has the bind and server lines this test rewrites" >&2
  exit 1
fi
if ! "$haproxy_bin" -c -q -f "$hap/haproxy.cfg" -f "$hap/velmora.cfg"; then
  echo "proxy test: haproxy refuses the configuration" >&2
  exit 1
fi
"$haproxy_bin" -db -f "$hap/haproxy.cfg" -f "$hap/velmora.cfg" 2>"$hap/haproxy.log" &
haproxy_pid=$!
pids+=("$haproxy_pid")

show_logs() {
  echo "--- server log"; cat "$tmp/server.log"
  echo "--- nginx error log"; cat "$ngx/log/error.log" "$open/log/error.log"
  echo "--- haproxy log"; tail -n 50 "$hap/haproxy.log"
}
wait_http() {  # name port pid
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$2/" && return 0
    kill -0 "$3" 2>/dev/null || { echo "proxy test: $1 exited at start-up" >&2; return 1; }
    sleep 0.1
  done
  echo "proxy test: $1 did not answer on port $2" >&2
  return 1
}
if ! wait_http velmora "$server_port" "$server_pid" || ! wait_http nginx "$nginx_port" "$nginx_pid" ||
   ! wait_http nginx "$open_port" "$open_pid" || ! wait_http haproxy "$haproxy_port" "$haproxy_pid"; then
  show_logs
  exit 1
fi

direct=http://127.0.0.1:$server_port
curl -sS -o "$tmp/direct.html" "$direct/"

# idle_upstream PID...: established connections from these processes (and
# their children: nginx's workers) to the server's port.
idle_upstream() {
  python3 - "$server_port" "$@" <<'PY'
import os, sys
port = int(sys.argv[1])
pids, inodes = set(sys.argv[2:]), set()
for p in os.listdir("/proc"):
    try:
        if p.isdigit() and (p in pids or open(f"/proc/{p}/stat").read().rsplit(")", 1)[1].split()[1] in pids):
            for fd in os.listdir(f"/proc/{p}/fd"):
                link = os.readlink(f"/proc/{p}/fd/{fd}")
                if link.startswith("socket:["):
                    inodes.add(link[8:-1])
    except OSError:
        pass
n = 0
for table in ("/proc/net/tcp", "/proc/net/tcp6"):
    for line in open(table).readlines()[1:]:
        f = line.split()
        if int(f[2].rsplit(":", 1)[1], 16) == port and f[3] == "01" and f[9] in inodes:
            n += 1
print(n)
PY
}

# through NAME PORT PID: the checks of one proxy in front of the server.
through() {
  local name=$1 proxy=http://127.0.0.1:$2 pid=$3 got address logged content_range want_sum got_sum cc

  # The home page: the same bytes as straight from the server, for the
  # site's name and for any other (the site is the only one); no-cache on
  # it, none on a static file.
  for host in www.example.com other.example.net; do
    got=$(curl -sS -o "$tmp/proxy.html" -D "$tmp/proxy.head" -w '%{http_code} %{content_type}' \
            -H "Host: $host" "$proxy/")
    cc=$(tr -d '\r' <"$tmp/proxy.head" | sed -n 's/^[Cc]ache-[Cc]ontrol: //p')
    if [ "$got" != "200 text/html; charset=utf-8" ]; then
      fail "GET / for $host through $name: status and type '$got'"
    elif ! cmp -s "$tmp/direct.html" "$tmp/proxy.html"; then
      fail "GET / for $host through $name: body differs from the direct answer ($(grep -o '<title>[^<]*' "$tmp/proxy.html"))"
    elif [ "$cc" != no-cache ]; then
      fail "GET / for $host through $name: Cache-Control '$cc', want no-cache"
    else
      pass "home page for $host through $name, Cache-Control: no-cache"
    fi
  done
  cc=$(curl -sS -o /dev/null -D - "$proxy/static/favicon.svg" | tr -d '\r' | sed -n 's/^[Cc]ache-[Cc]ontrol: //p')
  [ -z "$cc" ] && pass "no Cache-Control on a static file through $name" ||
    fail "Cache-Control '$cc' on a static file through $name"

  # A sign-up: the confirmation comes back and the server logs the address once.
  address=via-$name.$$@example.com
  got=$(curl -sS -o "$tmp/signup.html" -w '%{http_code}' --data-urlencode "email=$address" "$proxy/partials/waitlist")
  if [ "$got" != 200 ]; then
    fail "sign-up through $name: status $got"
  elif ! grep -qF "$address" "$tmp/signup.html"; then
    fail "sign-up through $name: the confirmation does not show $address"
  else
    pass "sign-up confirmation through $name"
  fi
  logged=$(grep -cE "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Waitlist signup: ${address//./\\.}\$" "$tmp/server.log")
  [ "$logged" = 1 ] && pass "sign-up through $name logged once" || fail "sign-up through $name: logged $logged times, want once"

  # A byte range of a static file: 206, its Content-Range, exactly its bytes.
  got=$(curl -sS -D "$tmp/range.head" -o "$tmp/range.body" -w '%{http_code}' \
            -H 'Range: bytes=1000000-1000999' "$proxy/static/big.bin")
  content_range=$(tr -d '\r' <"$tmp/range.head" | sed -n 's/^[Cc]ontent-[Rr]ange: //p')
  if [ "$got" != 206 ]; then
    fail "range through $name: status $got"
  elif [ "$content_range" != "bytes 1000000-1000999/5242880" ]; then
    fail "range through $name: Content-Range '$content_range'"
  elif [ "$(stat -c %s "$tmp/range.body")" != 1000 ] ||
       ! cmp -s -i 1000000:0 -n 1000 "$site/static/big.bin" "$tmp/range.body"; then
    fail "range through $name: wrong bytes"
  else
    pass "byte range through $name"
  fi

  # A large file, whole.
  got=$(curl -sS -o "$tmp/big.out" -w '%{http_code}' "$proxy/static/big.bin")
  want_sum=$(sha256sum <"$site/static/big.bin")
  got_sum=$(sha256sum <"$tmp/big.out")
  if [ "$got" != 200 ]; then
    fail "large file through $name: status $got"
  elif [ "$got_sum" != "$want_sum" ]; then
    fail "large file through $name: sha256 differs ($(stat -c %s "$tmp/big.out") bytes received)"
  else
    pass "5 MiB file through $name"
  fi

  # Keep-alive to the server: after the answers, the proxy still holds an
  # idle connection to it.
  got=$(idle_upstream "$pid")
  [ "$got" -ge 1 ] && pass "$name keeps $got connection(s) to the server alive" ||
    fail "$name holds no idle connection to the server: keep-alive is off"
}

through nginx "$nginx_port" "$nginx_pid"
through haproxy "$haproxy_port" "$haproxy_pid"

# HAProxy's health check of the static file passed (its first check comes
# within one interval, 5 s, of the start).
for _ in $(seq 150); do
  grep -q "Health check for server velmora/velmora1 succeeded" "$hap/haproxy.log" && break
  sleep 0.1
done
grep -q "Health check for server velmora/velmora1 succeeded" "$hap/haproxy.log" &&
  pass "haproxy's health check of the static file passes" ||
  fail "no passed health check in the haproxy log"

# Large bodies the server does not read: every client gets its answer, and
# no connection to the server breaks. The shipped nginx answers them 413
# itself (its 64 KiB cap); through the nginx with the cap raised and through
# HAProxy, which passes bodies on as they come, they reach the server, which
# answers and must then read the rest until the proxy is done sending: a
# server that resets the connection instead throws away whatever of its
# answer the proxy has not read yet, and HAProxy logs the session as SD (the
# server's side broke during the data).
unread() {  # name port
  if python3 "$root/tests/proxy/unread_bodies.py" "http://127.0.0.1:$2" "$unread_requests" 5242880 16 "$1"; then
    pass "unread bodies through $1 all answered"
  else
    fail "unread bodies through $1: client errors"
  fi
}
unread nginx "$nginx_port"
unread "nginx (16m body cap)" "$open_port"
sessions_before=$(grep -c ' "[A-Z]* /' "$hap/haproxy.log")
unread haproxy "$haproxy_port"
broken=$(tail -n +"$((sessions_before + 1))" "$hap/haproxy.log" | grep -cE ' S[DHC]-- ')
[ "$broken" = 0 ] && pass "haproxy: no connection to the server broke during the unread bodies" ||
  fail "haproxy: $broken of $unread_requests sessions ended by the server's side breaking (SD/SH/SC in its log)"

if [ "$failures" -ne 0 ]; then
  show_logs
  echo "proxy test: $failures check(s) failed"
  exit 1
fi
echo "proxy test: all checks passed"
