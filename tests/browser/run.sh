#!/usr/bin/env bash
# The browser test: starts the server from the repository root (so the shipped
# templates/ and static/ are served) on a free loopback port, runs site_test.py
# in headless Chromium against it through chromedriver, and stops the server on
# every way out. Needs only Debian packages: chromium, chromium-driver and
# python3-selenium (run by Debian's own /usr/bin/python3, whatever python3 is
# first on PATH), and chromium-sandbox where the kernel refuses a normal user
# the user namespaces Chromium sandboxes itself with. First checks that
# Chromium starts, and says in one line why not when it does not.
# Usage: bash tests/browser/run.sh   (VELMORA_BIN: server binary, default build/debug/velmora;
#        CHROMIUM_PATH: the browser, default chromium on PATH;
#        CHROMEDRIVER_PATH: its driver, of the same version, default chromedriver on PATH)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
python=/usr/bin/python3
# The debug preset puts the binary in build/debug/src; build/debug/velmora
# is taken first when it exists.
bin=${VELMORA_BIN:-}
if [ -z "$bin" ]; then
  bin=$root/build/debug/velmora
  [ -x "$bin" ] || bin=$root/build/debug/src/velmora
fi
[ -x "$bin" ] || { echo "browser test: no server binary at $bin (set VELMORA_BIN)" >&2; exit 1; }
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")
"$python" -c 'import selenium' 2>/dev/null ||
  { echo "browser test: $python cannot import selenium (install python3-selenium)" >&2; exit 1; }

# Selenium waits for chromedriver at the name localhost: where it does not
# resolve (a minimal root without /etc/hosts), every browser would time out
# with no more than "Can not connect to the Service".
getent hosts localhost >/dev/null ||
  { echo "browser test: the name localhost does not resolve (no /etc/hosts; install netbase)" >&2; exit 1; }

# Whether Chromium starts at all, said in one line when it does not (a sandbox
# it cannot set up, a missing library) before any test runs.
timeout 300 "$python" -I "$here/site_test.py" --check-browser || exit 1

log=$(mktemp "${TMPDIR:-/tmp}/velmora-browser.XXXXXX")
server_pid=""
cleanup() {
  status=$?
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  if [ "$status" -ne 0 ]; then
    echo "--- server log"
    cat "$log"
  fi
  rm -f "$log"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

port=$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
(cd "$root" && PORT=$port exec "$bin") 2>"$log" &
server_pid=$!

ready=""
for _ in $(seq 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    ready=yes
    break
  fi
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$ready" ] || { echo "browser test: the server did not start on port $port" >&2; exit 1; }

# Bounded in time: a hung browser must not hang the test command. -I keeps
# the environment's PYTHONPATH and user packages out of Debian's python.
VELMORA_URL="http://127.0.0.1:$port" timeout 600 "$python" -I "$here/site_test.py"
