#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# Usage: scripts/setup.sh [build|test]   (test adds what the tests need:
# Chromium for the browser test, nginx for the reverse-proxy test,
# systemd-analyze for the install test)
set -euo pipefail
want=(g++ cmake ninja-build libasio-dev libgtest-dev libgmock-dev)
if [ "${1:-build}" = test ]; then
  want+=(chromium nginx curl python3 clang-14 libclang-rt-14-dev)
  # systemd-analyze checks the installed unit; setpriv runs the server as nobody.
  command -v systemd-analyze >/dev/null || want+=(systemd)
  command -v setpriv >/dev/null || want+=(util-linux)
  # The browser test's playwright-core needs Node.js 20 or newer; use the
  # machine's own when it has one, else Debian's.
  command -v node >/dev/null || want+=(nodejs)
  command -v npm >/dev/null || want+=(npm)
fi
missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
