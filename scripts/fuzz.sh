#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 19 and runs each for a given time,
# then prints the executions per target. Inputs found are kept in the build
# directory, never in the seed corpora; crashes are written there too.
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]   (default 60, all)
#   FUZZ_BUILD_DIR  build directory (default build/fuzz)
#   FUZZ_JOBS       targets run at once (default 1)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
if [ $# -gt 0 ]; then shift; fi
build=${FUZZ_BUILD_DIR:-build/fuzz}
jobs=${FUZZ_JOBS:-1}
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
  echo "usage: $0 [SECONDS_PER_TARGET] [TARGET...]" >&2
  exit 2
fi

# The usual build packages, then clang 19 with its sanitizer and libFuzzer runtimes.
bash scripts/setup.sh fuzz

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for f in fuzz/fuzz_*.cc; do
    n=${f#fuzz/fuzz_}
    targets+=("${n%.cc}")
  done
fi

# -O1 keeps the fuzzers fast; Debug keeps the assertions, which are invariants too.
CC=clang-19 CXX=clang++-19 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DBUILD_FUZZERS=ON -DVELMORA_SANITIZE=OFF \
  -DVELMORA_WERROR=OFF >/dev/null
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

# Each run keeps its crashes apart, so earlier finds are never counted again.
stamp=$(date +%Y%m%d-%H%M%S)
run_one() {
  local name=$1
  local work="$build/fuzz-work/$name"
  mkdir -p "$work/corpus" "$work/crashes/$stamp"
  # New inputs go to the first corpus directory; the seeds are only read.
  "$build/fuzz_$name" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 \
    -dict=fuzz/http.dict -print_final_stats=1 -artifact_prefix="$work/crashes/$stamp/" \
    "$work/corpus" "fuzz/corpus/$name" >"$work/log" 2>&1
}

pids=()
names=()
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  echo "fuzzing $name for ${seconds}s"
  run_one "$name" &
  pids+=($!)
  names+=("$name")
done

for pid in "${pids[@]}"; do
  wait "$pid" || true
done
failed=0
printf '\n%-14s %8s %14s %10s  %s\n' target seconds executions exec/s result
for name in "${names[@]}"; do
  work="$build/fuzz-work/$name"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/log" | tail -n 1)
  crashes=$(find "$work/crashes/$stamp" -type f | wc -l)
  result=ok
  if [ "$crashes" -gt 0 ]; then
    result="FAILED: $crashes input(s) in $work/crashes/$stamp (log: $work/log)"
    failed=1
  elif [ -z "$execs" ]; then
    result="FAILED: no statistics (log: $work/log)"
    failed=1
  fi
  printf '%-14s %8s %14s %10s  %s\n' "$name" "$seconds" "${execs:-?}" "${rate:-?}" "$result"
done
exit $failed
