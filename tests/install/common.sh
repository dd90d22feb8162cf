# Shared by the install checks (check.sh, deb.sh, socket.sh); sourced, not run. Each
# caller sets `name` (the prefix of its messages) first. Provides a scratch
# directory removed on exit, and the checks of an installed tree: the unit's
# paths hold the server and the site, systemd accepts the units, and the
# installed server serves the installed site as the unit starts it.

fail() {
  echo "$name: $*" >&2
  exit 1
}

# need TOOL: one of systemd's tools, or fail saying where it comes from.
need() {
  command -v "$1" >/dev/null || fail "$1 not found (Debian package systemd; scripts/setup.sh test installs it)"
}

scratch=$(mktemp -d)
server=""
# Ends the server started last; a caller whose server runs under another
# process redefines it.
stop_servers() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
}
cleanup() {
  local rc=$?
  stop_servers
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

# verify_root ROOT UNIT...: systemd-analyze accepts the units as installed in
# ROOT, looked at as the root of a machine, which needs the system's own
# targets there too.
verify_root() {
  local root=$1
  shift
  mkdir -p "$root/usr/lib/systemd"
  cp -r /usr/lib/systemd/system "$root/usr/lib/systemd/"
  systemd-analyze verify --root="$root" "$@" || fail "systemd-analyze verify --root refused $*"
}

# serve_installed ROOT UNIT: the server as the unit starts it (ExecStart in
# WorkingDirectory, both taken below ROOT), run by a user who owns nothing
# when root can arrange that, serves the installed site.
serve_installed() {
  local root=$1 unit=$2 port path code
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  local as_nobody=()
  [ "$(id -u)" -eq 0 ] && as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  (cd "$root$(unit_value WorkingDirectory "$unit")" &&
    exec env PORT="$port" ASAN_OPTIONS=detect_leaks=0 "${as_nobody[@]}" "$root$(unit_value ExecStart "$unit")") \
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
  kill "$server"
  wait "$server" 2>/dev/null || true
  server=""
}
