#!/usr/bin/env bash
# `make test` after its setup: builds with ASan and UBSan, then runs each stage
# and ends with one line naming every stage and how it went. A failed stage
# does not stop the ones after it (except the build, which they all need); the
# exit status is 1 when any stage failed.
#   JOBS  parallel build and test jobs (default: the number of CPUs)
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}

results=()
failed=0
# stage NAME COMMAND...: runs one stage, records "NAME ok (Ns)" or "NAME FAILED (Ns)".
stage() {
  local name=$1 t0=$SECONDS
  shift
  echo "=== $name"
  if "$@"; then
    results+=("$name ok ($((SECONDS - t0))s)")
    return 0
  fi
  results+=("$name FAILED ($((SECONDS - t0))s)")
  failed=1
  return 1
}
skip() { results+=("$1 skipped"); }

build() { cmake --preset debug && cmake --build --preset debug -j "$jobs"; }
unit_and_e2e() { ctest --preset debug -j "$jobs"; }
proxy() { VELMORA_BIN=build/debug/velmora bash tests/proxy/run.sh; }
browser() { VELMORA_BIN=build/debug/velmora bash tests/browser/run.sh; }
package() {
  local deb
  deb=$(JOBS=$jobs bash scripts/deb.sh | tail -n 1) && bash tests/install/deb.sh "$deb"
}
# The transport's and the end-to-end tests run on both event loops: the one
# the machine offers (io_uring where it can), then epoll.
tsan() {
  cmake --preset tsan && cmake --build --preset tsan -j "$jobs" &&
    TSAN_OPTIONS=halt_on_error=1 build/tsan/e2e_tests &&
    TSAN_OPTIONS=halt_on_error=1 VELMORA_LOOP=epoll build/tsan/e2e_tests &&
    TSAN_OPTIONS=halt_on_error=1 build/tsan/assets_tests &&
    TSAN_OPTIONS=halt_on_error=1 build/tsan/logging_tests &&
    TSAN_OPTIONS=halt_on_error=1 build/tsan/net_tests &&
    TSAN_OPTIONS=halt_on_error=1 VELMORA_LOOP=epoll build/tsan/net_tests &&
    TSAN_OPTIONS=halt_on_error=1 build/tsan/http_tests
}

stage "source check" bash scripts/check-source.sh
if stage build build; then
  stage "unit and e2e tests" unit_and_e2e
  stage proxy proxy
  stage browser browser
else
  for s in "unit and e2e tests" proxy browser; do skip "$s"; done
fi
stage package package
stage tsan tsan

summary=$(printf '%s, ' "${results[@]}")
echo "make test: ${summary%, }; $((SECONDS))s in all"
exit $failed
