#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# Usage: scripts/setup.sh [build|test|fuzz]
#   test adds what the tests need: Chromium, its WebDriver and Debian's
#        Selenium for the browser test, nginx and curl for the reverse-proxy
#        test, python3 for the soak, systemd-analyze for the install test and
#        setpriv to run the server as nobody, clang-format for the source check;
#   fuzz adds clang 14 with its sanitizer and libFuzzer runtimes.
set -euo pipefail
want=(g++ cmake ninja-build libgtest-dev libgmock-dev)
case "${1:-build}" in
  build) ;;
  test)
    want+=(chromium chromium-driver python3-selenium nginx curl python3 clang-format)
    command -v systemd-analyze >/dev/null || want+=(systemd)
    command -v setpriv >/dev/null || want+=(util-linux)
    ;;
  fuzz) want+=(clang-14 libclang-rt-14-dev) ;;
  *) echo "usage: $0 [build|test|fuzz]" >&2; exit 2 ;;
esac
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
