#!/usr/bin/env bash
# The full soak: a million requests over a thousand keep-alive connections
# while ten thousand idle connections stay open, against a server built
# beforehand (this script builds nothing). See docs/robustness.md.
# Usage: scripts/soak.sh [soak.py options...]   e.g. --requests 200000
#   VELMORA_BIN  the server binary (default build/release/velmora)
set -euo pipefail
cd "$(dirname "$0")/.."

bin=${VELMORA_BIN:-build/release/velmora}
if [ ! -x "$bin" ]; then
  echo "soak: no server binary at $bin; build it first (make release) or set VELMORA_BIN" >&2
  exit 2
fi
# A sanitizer build holds freed memory in quarantine, which would read as
# growth of the resident set; a small quarantine keeps the figure meaningful.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:quarantine_size_mb=4}

exec python3 scripts/soak.py --binary "$bin" --site . \
  --requests 1000000 --connections 1000 --idle 10000 "$@"
