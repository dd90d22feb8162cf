#!/usr/bin/env bash
# The browser test: installs the pinned playwright-core when it is missing,
# starts the server from the repository root (so the shipped templates/ and
# static/ are served) on a free loopback port, runs site_test.mjs in headless
# Chromium against it, and stops the server on every way out.
# Usage: bash tests/browser/run.sh   (VELMORA_BIN: server binary, default build/debug/velmora;
#        CHROMIUM_PATH: the browser, default chromium on PATH)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
# The debug preset puts the binary in build/debug/src; build/debug/velmora
# is taken first when it exists.
bin=${VELMORA_BIN:-}
if [ -z "$bin" ]; then
  bin=$root/build/debug/velmora
  [ -x "$bin" ] || bin=$root/build/debug/src/velmora
fi
[ -x "$bin" ] || { echo "browser test: no server binary at $bin (set VELMORA_BIN)" >&2; exit 1; }
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")
command -v node >/dev/null || { echo "browser test: node is missing (install nodejs)" >&2; exit 1; }

if [ ! -d "$here/node_modules/playwright-core" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
fi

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

port=$(node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); });')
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

# Bounded in time: a hung browser must not hang the test command.
VELMORA_URL="http://127.0.0.1:$port" timeout 600 node "$here/site_test.mjs"
