#!/usr/bin/env bash
# bench/uring_probe/run.sh -- the probe's modes beside lighttpd and velmora,
# one 1 KiB file per keep-alive request, every server on one CPU.
#
# Per repeat, per server (interleaved): 1 s of warm-up load, then a measured
# wrk run; the server's utime+stime from /proc/PID/stat before and after give
# its CPU per request. After the repeats, one shorter run per server under
# `perf stat -e raw_syscalls:sys_enter` counts its system calls per request.
# Prints one line per run and a table of medians.
#
# Settings (environment; defaults in brackets):
#   PROBE_BIN     the probe binary [built from uring_probe.cc into the temp dir]
#   VELMORA_BIN   the server binary [build/release/velmora; skipped if missing]
#   SERVERS       subset and order [all, see the table below]
#   DURATION      seconds per measured run [5]
#   REPEATS       [5]
#   SYSCALL_SECS  seconds of the syscall-counting run [3]
#   SERVER_CPU    [0]
#   WRK_CPUS      [4-7]
#   BASE_PORT     servers listen on BASE_PORT+1... [19280]
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
DURATION=${DURATION:-5}
REPEATS=${REPEATS:-5}
SYSCALL_SECS=${SYSCALL_SECS:-3}
SERVER_CPU=${SERVER_CPU:-0}
WRK_CPUS=${WRK_CPUS:-4-7}
BASE_PORT=${BASE_PORT:-19280}
VELMORA_BIN=${VELMORA_BIN:-$ROOT/build/release/velmora}
PATH="$PATH:/usr/sbin:/sbin"

FIX=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$FIX"
}
trap cleanup EXIT

mkdir -p "$FIX/static"
head -c 768 /dev/urandom | base64 -w 64 | head -c 1024 > "$FIX/static/f.txt"

PROBE_BIN=${PROBE_BIN:-}
if [[ -z $PROBE_BIN ]]; then
  g++ -O2 -std=c++20 -o "$FIX/uring_probe" "$HERE/uring_probe.cc" -luring
  PROBE_BIN=$FIX/uring_probe
fi

# name | url path | how to start it (run in the fixture directory, port in $PORT)
SERVER_TABLE='
epoll          | /f.txt        | probe epoll
sync-file      | /f.txt        | probe uring-sync-file
chain-statx    | /f.txt        | probe uring-chain-statx --iowq-cpu SERVER_CPU
chain-presync  | /f.txt        | probe uring-chain-presync
presync-fixsk  | /f.txt        | probe uring-chain-presync --fixed-socket
sync-file-fixsk| /f.txt        | probe uring-sync-file --fixed-socket
sync-file-coop | /f.txt        | probe uring-sync-file --ring coop
sync-file-plain| /f.txt        | probe uring-sync-file --ring plain --no-regring
lighttpd       | /f.txt        | lighttpd
velmora        | /static/f.txt | velmora
'
trim() { local s=$1; s=${s#"${s%%[![:space:]]*}"}; s=${s%"${s##*[![:space:]]}"}; printf '%s' "$s"; }
declare -A URL CMD PORTS SPID
ORDER=()
while IFS='|' read -r n u c; do
  n=$(trim "$n"); [[ -z $n ]] && continue
  URL[$n]=$(trim "$u"); CMD[$n]=$(trim "$c"); ORDER+=("$n")
done <<< "$SERVER_TABLE"
SERVERS=${SERVERS:-${ORDER[*]}}
if [[ " $SERVERS " == *" velmora "* && ! -x $VELMORA_BIN ]]; then
  echo "no $VELMORA_BIN: velmora skipped (cmake --preset release && cmake --build --preset release)" >&2
  SERVERS=${SERVERS/velmora/}
fi

wait_for_port() {
  for _ in $(seq 100); do
    curl -sf -o /dev/null "http://127.0.0.1:$1$2" && return 0
    sleep 0.05
  done
  echo "server on port $1 did not answer $2" >&2; exit 1
}

start() {
  local n=$1 port=$2
  local -a cmd=(${CMD[$n]//SERVER_CPU/$SERVER_CPU})
  case ${cmd[0]} in
    probe)
      taskset -c "$SERVER_CPU" "$PROBE_BIN" "${cmd[1]}" --port "$port" --root "$FIX/static" \
        "${cmd[@]:2}" 2> "$FIX/$n.log" &
      SPID[$n]=$! ;;
    lighttpd)
      cat > "$FIX/lighttpd.conf" <<EOF
server.document-root = "$FIX/static"
server.port = $port
server.bind = "127.0.0.1"
server.errorlog = "$FIX/lighttpd.err"
mimetype.assign = (".txt" => "text/plain")
EOF
      taskset -c "$SERVER_CPU" lighttpd -D -f "$FIX/lighttpd.conf" 2> "$FIX/$n.log" &
      SPID[$n]=$! ;;
    velmora)
      ( cd "$FIX" && PORT=$port exec taskset -c "$SERVER_CPU" "$VELMORA_BIN" ) 2> "$FIX/$n.log" &
      SPID[$n]=$! ;;
  esac
  PIDS+=("${SPID[$n]}")
  wait_for_port "$port" "${URL[$n]}"
  body=$(curl -sf "http://127.0.0.1:$port${URL[$n]}" | cmp - "$FIX/static/f.txt" && echo same) || true
  [[ $body == same ]] || { echo "$n does not serve the file's bytes" >&2; exit 1; }
}

# utime and stime of every thread of the process, in clock ticks
cpu_ticks() { awk '{print $14 + $15, $14}' "/proc/$1/stat"; }
TICK=$(getconf CLK_TCK)
REF=${SERVERS%% *}   # the ratios are to the first server

run_wrk() {  # port path seconds -> "requests"
  taskset -c "$WRK_CPUS" wrk -t4 -c64 -d"$3"s "http://127.0.0.1:$1$2" |
    awk '/requests in/ {print $1} /Non-2xx/ {print "bad" > "/dev/stderr"}'
}

i=1
for n in $SERVERS; do PORTS[$n]=$((BASE_PORT + i)); i=$((i + 1)); start "$n" "${PORTS[$n]}"; done

RAW=$FIX/raw.txt
: > "$RAW"
for r in $(seq "$REPEATS"); do
  for n in $SERVERS; do
    p=${PORTS[$n]} pid=${SPID[$n]}
    run_wrk "$p" "${URL[$n]}" 1 > /dev/null
    [[ ${CMD[$n]} == probe* ]] && kill -USR1 "$pid"   # zero its counters
    sleep 0.1
    read -r c0 u0 < <(cpu_ticks "$pid")
    reqs=$(run_wrk "$p" "${URL[$n]}" "$DURATION")
    read -r c1 u1 < <(cpu_ticks "$pid")
    rpe=-
    if [[ ${CMD[$n]} == probe* ]]; then
      kill -USR1 "$pid"; sleep 0.1
      rpe=$(grep -o 'req_per_enter=[0-9.]*' "$FIX/$n.log" | tail -1 | cut -d= -f2)
    fi
    awk -v n="$n" -v r="$r" -v q="$reqs" -v c="$((c1 - c0))" -v u="$((u1 - u0))" -v t="$TICK" \
      -v d="$DURATION" -v e="$rpe" \
      'BEGIN { printf "%-16s run %d  %9.0f req/s  %6.2f us/req (user %5.2f)  %s req/enter\n", n, r, q / d, c / t * 1e6 / q, u / t * 1e6 / q, e;
               printf "%s %d %f %f %s %f\n", n, r, q / d, c / t * 1e6 / q, e, u / t * 1e6 / q >> "'"$RAW"'" }'
  done
done

# system calls per request (io_uring_enter counts as one), in a separate run
declare -A SYS
for n in $SERVERS; do
  p=${PORTS[$n]} pid=${SPID[$n]}
  run_wrk "$p" "${URL[$n]}" 1 > /dev/null
  perf stat -x, -e raw_syscalls:sys_enter -p "$pid" -o "$FIX/$n.perf" &
  perf_pid=$!
  sleep 0.3
  reqs=$(run_wrk "$p" "${URL[$n]}" "$SYSCALL_SECS")
  kill -INT "$perf_pid"; wait "$perf_pid" || true
  calls=$(awk -F, '/raw_syscalls/ {print $1}' "$FIX/$n.perf")
  SYS[$n]=$(awk -v c="$calls" -v q="$reqs" 'BEGIN { printf "%.2f", c / q }')
done

# Medians over the rounds; the ratios are taken within each round (the
# servers of one round run back to back) before the median, which keeps a
# machine whose speed drifts from blurring them.
echo
echo "| server | req/s | CPU us/req | of it user | CPU vs $REF | CPU vs lighttpd | syscalls/req | requests/enter |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|"
for n in $SERVERS; do
  awk -v n="$n" -v s="${SYS[$n]}" -v ref="$REF" '
    { cpu[$1, $2] = $4 }
    $1 == n { k++; q[k] = $3; c[k] = $4; e[k] = $5; u[k] = $6; round[k] = $2 }
    function med(a, k,   i, j, t) { for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
      return a[int((k + 1) / 2)] }
    function ratio(to,   i, x, m) { m = 0; for (i = 1; i <= k; i++) if ((to, round[i]) in cpu) x[++m] = c[i] / cpu[to, round[i]]
      return m ? sprintf("%.2f", med(x, m)) : "-" }
    END { rv = ratio(ref); rl = ratio("lighttpd")
      printf "| %s | %.0f | %.2f | %.2f | %s | %s | %s | %s |\n", n, med(q, k), med(c, k), med(u, k), rv, rl, s,
        (e[1] == "-" ? "-" : sprintf("%.1f", med(e, k))) }' "$RAW"
done
