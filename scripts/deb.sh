#!/usr/bin/env bash
# Builds the Debian package of the release build (packaging/deb.cmake) into
# build/deb and prints its path. Needs dpkg-dev and file (scripts/setup.sh deb).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
rm -f build/deb/*.deb
(cd build/release && cpack -B ../deb) >build/cpack.log 2>&1 || {
  cat build/cpack.log >&2
  exit 1
}
ls build/deb/*.deb
