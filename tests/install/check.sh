#!/usr/bin/env bash
# Installs a build into scratch places, as an operator would, and checks what
# the service gets: the unit's ExecStart and WorkingDirectory point at what was
# installed, the site there is readable by a user who owns nothing, systemd
# accepts the unit, and the installed server serves the site from there.
# Usage: tests/install/check.sh BUILD_DIR
set -euo pipefail
build=$1

fail() {
  echo "install check: $*" >&2
  exit 1
}

command -v systemd-analyze >/dev/null ||
  fail "systemd-analyze not found (Debian package systemd; scripts/setup.sh test installs it)"

scratch=$(mktemp -d)
server=""
cleanup() {
  local rc=$?
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$scratch"
  exit "$rc"
}
trap cleanup EXIT
# Traversable by the unprivileged user the server is run as below.
chmod 0755 "$scratch"

unit_value() { sed -n "s/^$1=//p" "$2"; }

# check_layout ROOT UNIT: the unit's paths, taken below ROOT, hold the server
# and the whole site, readable by everyone.
check_layout() {
  local root=$1 unit=$2 exec_start workdir f
  [ -f "$unit" ] || fail "no unit at $unit"
  exec_start=$(unit_value ExecStart "$unit")
  workdir=$(unit_value WorkingDirectory "$unit")
  [ -x "$root$exec_start" ] || fail "ExecStart=$exec_start is not an installed program"
  for f in templates/base.html templates/index.html templates/partials/waitlist_confirmation.html \
    static/css/site.css static/js/waitlist.js; do
    [ -f "$root$workdir/$f" ] || fail "WorkingDirectory=$workdir lacks $f"
  done
  f=$(find "$root$workdir" \( -type f ! -perm -o=r \) -o \( -type d ! -perm -o=rx \) | head -1)
  [ -z "$f" ] || fail "$f is not open to everyone"
}

# 1. Any prefix: the unit follows it.
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
unit=$prefix/lib/systemd/system/velmora.service
check_layout "" "$unit"
[ "$(unit_value ExecStart "$unit")" = "$prefix/bin/velmora" ] || fail "ExecStart does not follow --prefix"
[ "$(unit_value WorkingDirectory "$unit")" = "$prefix/share/velmora" ] ||
  fail "WorkingDirectory does not follow --prefix"
systemd-analyze verify "$unit" || fail "systemd-analyze verify refused $unit"

# 2. A staged install (DESTDIR), as a package build does: the unit names the
# final paths, not the staging ones. systemd-analyze looks at it as the root
# of a machine, which needs the system's own targets there too.
stage=$scratch/stage
DESTDIR=$stage cmake --install "$build" --prefix /usr/local >/dev/null
unit=$stage/usr/local/lib/systemd/system/velmora.service
check_layout "$stage" "$unit"
[ "$(unit_value ExecStart "$unit")" = /usr/local/bin/velmora ] || fail "ExecStart carries DESTDIR"
mkdir -p "$stage/usr/lib/systemd"
cp -r /usr/lib/systemd/system "$stage/usr/lib/systemd/"
systemd-analyze verify --root="$stage" velmora.service || fail "systemd-analyze verify --root refused the staged unit"

# 3. The server as the unit starts it, run by a user who owns nothing (when
# root can arrange that), serves the installed site.
unit=$prefix/lib/systemd/system/velmora.service
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
as_nobody=()
[ "$(id -u)" -eq 0 ] && as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
(cd "$(unit_value WorkingDirectory "$unit")" &&
  exec env PORT="$port" ASAN_OPTIONS=detect_leaks=0 "${as_nobody[@]}" "$(unit_value ExecStart "$unit")") \
  2>"$scratch/server.log" &
server=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/static/favicon.svg" && break
  sleep 0.05
done
for path in / /static/css/site.css; do
  code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port$path")
  [ "$code" = 200 ] || fail "GET $path from the installed site: $code; log: $(cat "$scratch/server.log")"
done
code=$(curl -s -o /dev/null -w '%{http_code}' --data-urlencode email=ada@example.com \
  "http://127.0.0.1:$port/partials/waitlist")
[ "$code" = 200 ] || fail "POST /partials/waitlist: $code; log: $(cat "$scratch/server.log")"
echo "install check: prefix and staged installs give a unit systemd accepts and a site that serves"
