#!/usr/bin/env bash
# bench/compare.sh -- velmora beside Debian's nginx under the same wrk load.
#
# Builds a fixture in a temporary directory, starts nginx and velmora on
# loopback ports (pinned apart from wrk when there are CPUs enough), runs the
# wrk scenarios interleaved (per repeat, per scenario: nginx, then velmora) and
# prints per scenario the median req/s (MB/s for the 1 MiB file), p99 latency,
# server CPU per request and the ratio velmora/nginx. It builds nothing: the
# server binary must exist (cmake --preset release && cmake --build --preset release).
#
# Settings (environment; defaults in brackets):
#   VELMORA_BIN   the server binary [build/release/velmora]
#   W             worker CPUs per server [1 with fewer than 4 CPUs, else 4]
#   DURATION      seconds per measured wrk run [10]
#   WARMUP        seconds of discarded load before each measured run [1]
#   REPEATS       rounds over all scenarios; the table shows medians [3]
#   SCENARIOS     subset and order [all: small64 small512 js64 1m16 404 page
#                 range pipeline dirlist signup]
#   BASE_PORT     nginx listens on BASE_PORT+1, velmora on BASE_PORT+2 [19180]
#   RESULTS       directory to keep raw.csv, table.md and the logs in [none]
#   KEEP=1        keep the temporary fixture and logs, and print where
set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$BENCH_DIR/.." && pwd)
export VELMORA_BENCH_LUA="$BENCH_DIR/lib"   # the wrk scripts load report.lua from here

NPROC=$(nproc)
VELMORA_BIN=${VELMORA_BIN:-$ROOT/build/release/velmora}
W=${W:-$(( NPROC < 4 ? 1 : 4 ))}
DURATION=${DURATION:-10}
WARMUP=${WARMUP:-1}
REPEATS=${REPEATS:-3}
SCENARIOS=${SCENARIOS:-"small64 small512 js64 1m16 404 page range pipeline dirlist signup"}
BASE_PORT=${BASE_PORT:-19180}
RESULTS=${RESULTS:-}
KEEP=${KEEP:-}

# ---- scenarios ---------------------------------------------------------------
# name | velmora path | nginx path (- = velmora only) | connections | wrk script
#      | script argument | extra request header | unit (rps|mbps) | expected status
SCENARIO_TABLE='
small64  | /static/small.css   | /static/small.css   | 64  | report.lua   |    |                   | rps  | 200
small512 | /static/small.css   | /static/small.css   | 512 | report.lua   |    |                   | rps  | 200
js64     | /static/app.js      | /static/app.js      | 64  | report.lua   |    |                   | rps  | 200
1m16     | /static/1m.bin      | /static/1m.bin      | 16  | report.lua   |    |                   | mbps | 200
404      | /static/missing.css | /static/missing.css | 64  | report.lua   |    |                   | rps  | 404
page     | /                   | /static/page.html   | 64  | report.lua   |    |                   | rps  | 200
range    | /static/1m.bin      | /static/1m.bin      | 64  | report.lua   |    | Range: bytes=0-99 | rps  | 206
pipeline | /static/small.css   | /static/small.css   | 64  | pipeline.lua | 16 |                   | rps  | 200
dirlist  | /static/list/       | /static/list/       | 64  | report.lua   |    |                   | rps  | 200
signup   | /partials/waitlist  | -                   | 64  | signup.lua   |    |                   | rps  | 200
'
trim() { local s=$1; s=${s#"${s%%[![:space:]]*}"}; s=${s%"${s##*[![:space:]]}"}; printf '%s' "$s"; }
declare -A S_VPATH S_NPATH S_CONNS S_SCRIPT S_ARG S_HDR S_UNIT S_EXPECT
while IFS='|' read -r n vp np c s a h u e; do
  n=$(trim "$n"); [[ -z $n ]] && continue
  S_VPATH[$n]=$(trim "$vp"); S_NPATH[$n]=$(trim "$np"); S_CONNS[$n]=$(trim "$c")
  S_SCRIPT[$n]=$(trim "$s"); S_ARG[$n]=$(trim "$a"); S_HDR[$n]=$(trim "$h")
  S_UNIT[$n]=$(trim "$u"); S_EXPECT[$n]=$(trim "$e")
done <<< "$SCENARIO_TABLE"
for sc in $SCENARIOS; do
  [[ -n ${S_VPATH[$sc]:-} ]] || { echo "unknown scenario: $sc" >&2; exit 2; }
done

# ---- tools ---------------------------------------------------------------------
# Debian keeps nginx in /usr/sbin, which an ordinary user's PATH may lack.
PATH="$PATH:/usr/sbin:/sbin"
missing=()
command -v nginx >/dev/null || missing+=(nginx)
command -v wrk >/dev/null || missing+=(wrk)
command -v curl >/dev/null || missing+=(curl)
if (( ${#missing[@]} > 0 )); then
  echo "== installing ${missing[*]}"
  SUDO=(); (( $(id -u) != 0 )) && SUDO=(sudo)
  "${SUDO[@]}" apt-get update -qq
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi
for c in python3 taskset setsid pgrep; do
  command -v "$c" >/dev/null || { echo "missing: $c" >&2; exit 2; }
done
[[ -x $VELMORA_BIN ]] || {
  echo "no server binary at $VELMORA_BIN: build it (cmake --preset release &&" \
       "cmake --build --preset release) or set VELMORA_BIN" >&2
  exit 2
}

# 512 connections per server, plus the servers' own descriptors.
ulimit -n "$(ulimit -Hn)"

# ---- CPU placement ----------------------------------------------------------------
if (( NPROC >= 2 * W )); then
  n=$(( 2 * W )); (( n > NPROC - W )) && n=$(( NPROC - W ))
  SRV_PIN=(taskset -c "0-$((W - 1))")
  WRK_PIN=(taskset -c "$W-$((W + n - 1))")
  WRK_THREADS=$n
  PIN_NOTE="servers on CPUs 0-$((W - 1)), wrk on CPUs $W-$((W + n - 1)) with $n threads"
else
  SRV_PIN=(); WRK_PIN=()
  WRK_THREADS=$(( NPROC > 1 ? NPROC / 2 : 1 ))
  PIN_NOTE="NOT PINNED: $NPROC CPUs are too few for W=$W; servers and wrk share them"
fi

NGINX_PORT=$((BASE_PORT + 1))
VELMORA_PORT=$((BASE_PORT + 2))
for p in $NGINX_PORT $VELMORA_PORT; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
    echo "port $p is in use; set BASE_PORT" >&2; exit 2
  fi
done

# ---- cleanup on every way out ------------------------------------------------------
TMP=$(mktemp -d -t velmora-compare.XXXXXX)
FIX=$TMP/site
RUN=$TMP/run
declare -A PID=()
WRK_PID=

stop_server() {  # name
  local pid=${PID[$1]:-}
  [[ -z $pid ]] && return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  # The server is its process group's leader (setsid): take what is left of it.
  kill -KILL -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  for _ in $(seq 50); do pgrep -g "$pid" >/dev/null || break; sleep 0.1; done
  unset "PID[$1]"
}

cleanup() {
  local rc=$?
  trap - EXIT ERR INT TERM
  if [[ -n $WRK_PID ]]; then kill -TERM "$WRK_PID" 2>/dev/null || true; wait "$WRK_PID" 2>/dev/null || true; fi
  for s in "${!PID[@]}"; do stop_server "$s"; done
  if [[ -n $RESULTS && -d $RUN ]]; then
    mkdir -p "$RESULTS"
    cp -r "$RUN/." "$RESULTS/" 2>/dev/null || true
    echo "results kept in $RESULTS"
  fi
  if [[ -n $KEEP ]]; then echo "fixture and logs kept in $TMP"; else rm -rf "$TMP"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'echo "!! compare.sh: command failed on line $LINENO" >&2' ERR
trap 'echo "interrupted"; exit 130' INT
trap 'exit 143' TERM

# ---- fixture -----------------------------------------------------------------------
# nginx's workers drop to an unprivileged user when started as root, so the
# tree must be readable by others.
umask 022
chmod 755 "$TMP"
mkdir -p "$FIX/static/list" "$RUN/nginx/tmp"
python3 - "$FIX/static" <<'EOF'
import sys, os
root = sys.argv[1]

def fill(path, size, unit):
    data = (unit * (size // len(unit) + 1))[:size]
    with open(os.path.join(root, path), "wb") as f:
        f.write(data)

fill("small.css", 1024, b"body { margin: 0; padding: 0; color: #222; }\n")
fill("app.js", 65536, b"function step(n) { return n * 2 + 1; }\n")
fill("1m.bin", 1 << 20, bytes(range(256)))
for i in range(100):
    with open(os.path.join(root, "list", f"file-{i:03d}.txt"), "wb") as f:
        f.write(b"entry %d\n" % i)
EOF
cp -R "$ROOT/templates" "$FIX/templates"

# ---- servers ------------------------------------------------------------------------
cat > "$RUN/nginx/nginx.conf" <<EOF
worker_processes $W;
pid $RUN/nginx/nginx.pid;
error_log $RUN/nginx/error.log warn;
events { worker_connections 8192; }
http {
  access_log off;
  log_not_found off;
  sendfile on;
  open_file_cache off;
  keepalive_timeout 3600s;
  keepalive_requests 1000000000;
  client_body_temp_path $RUN/nginx/tmp/body;
  proxy_temp_path $RUN/nginx/tmp/proxy;
  fastcgi_temp_path $RUN/nginx/tmp/fastcgi;
  uwsgi_temp_path $RUN/nginx/tmp/uwsgi;
  scgi_temp_path $RUN/nginx/tmp/scgi;
  types {
    text/html html;
    text/css css;
    text/javascript js;
    text/plain txt;
  }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $FIX;
    location /static/ { }
    location /static/list/ { autoindex on; }
  }
}
EOF

wait_for_port() {  # name port
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$2") 2>/dev/null; then return 0; fi
    kill -0 "${PID[$1]}" 2>/dev/null || break
    sleep 0.1
  done
  echo "!! $1 did not start; its log:" >&2
  tail -20 "$RUN/$1.log" >&2
  exit 1
}

# Each server runs in a session of its own (setsid keeps the PID, as the
# background subshell is no group leader), so its PID is its process group.
start_velmora() {
  ( cd "$FIX" && PORT=$VELMORA_PORT exec setsid "${SRV_PIN[@]}" "$VELMORA_BIN" ) \
    > "$RUN/velmora.log" 2>&1 &
  PID[velmora]=$!
  wait_for_port velmora "$VELMORA_PORT"
}
start_nginx() {
  ( cd "$FIX" && exec setsid "${SRV_PIN[@]}" nginx -p "$RUN/nginx/" -c "$RUN/nginx/nginx.conf" \
      -e "$RUN/nginx/error.log" -g 'daemon off;' ) > "$RUN/nginx.log" 2>&1 &
  PID[nginx]=$!
  wait_for_port nginx "$NGINX_PORT"
}

echo "== velmora/nginx: W=$W DURATION=${DURATION}s WARMUP=${WARMUP}s REPEATS=$REPEATS; $PIN_NOTE"
echo "   $VELMORA_BIN; $(nginx -v 2>&1); $(wrk -v 2>&1 | head -1 | cut -d' ' -f1-2)"
start_velmora
# The page nginx serves is exactly what velmora renders for "/".
curl -sf -o "$FIX/static/page.html" "http://127.0.0.1:$VELMORA_PORT/" || {
  echo "!! velmora did not answer GET /" >&2; exit 1; }
start_nginx
echo "   fixture $FIX (page.html $(stat -c %s "$FIX/static/page.html") bytes); nginx pid ${PID[nginx]}, velmora pid ${PID[velmora]}"

# ---- behaviour check ---------------------------------------------------------------
# Both must answer each scenario's request as expected before any load, or the
# figures would compare different work.
check_failed=0
for sc in $SCENARIOS; do
  for s in nginx velmora; do
    if [[ $s == nginx ]]; then path=${S_NPATH[$sc]}; port=$NGINX_PORT; else path=${S_VPATH[$sc]}; port=$VELMORA_PORT; fi
    [[ $path == - ]] && continue
    args=(-s -o /dev/null -w '%{http_code} %{size_download}\n')
    [[ -n ${S_HDR[$sc]} ]] && args+=(-H "${S_HDR[$sc]}")
    [[ $sc == signup ]] && args+=(--data 'email=visitor%40example.com')
    read -r code size < <(curl "${args[@]}" "http://127.0.0.1:$port$path" || echo "000 0")
    if [[ $code != "${S_EXPECT[$sc]}" ]]; then
      echo "!! $sc: $s answered $code to $path (expected ${S_EXPECT[$sc]})" >&2
      check_failed=1
    fi
    printf '%s\t%s\t%s\t%s\n' "$sc" "$s" "$code" "$size" >> "$RUN/check.tsv"
  done
done
(( check_failed == 0 )) || { echo "!! behaviour check failed; not measuring" >&2; exit 1; }

# ---- load --------------------------------------------------------------------------
CLK_TCK=$(getconf CLK_TCK)
# User plus system CPU ticks of every live process in the server's group.
group_ticks() {
  local total=0 p s f
  for p in $(pgrep -g "$1"); do
    s=$(cat "/proc/$p/stat" 2>/dev/null) || continue
    s=${s##*) }          # the fields after the command name
    read -r -a f <<< "$s"
    total=$(( total + f[11] + f[12] ))
  done
  echo "$total"
}

run_wrk() {  # out-file duration server scenario
  local sc=$4 s=$3 path port conns=${S_CONNS[$4]} threads=$WRK_THREADS extra=()
  if [[ $s == nginx ]]; then path=${S_NPATH[$sc]}; port=$NGINX_PORT; else path=${S_VPATH[$sc]}; port=$VELMORA_PORT; fi
  (( threads > conns )) && threads=$conns
  [[ -n ${S_HDR[$sc]} ]] && extra+=(-H "${S_HDR[$sc]}")
  local cmd=("${WRK_PIN[@]}" wrk -t "$threads" -c "$conns" -d "${2}s" --latency
             -s "$BENCH_DIR/lib/${S_SCRIPT[$sc]}" "${extra[@]}" "http://127.0.0.1:$port$path")
  [[ -n ${S_ARG[$sc]} ]] && cmd+=(-- "${S_ARG[$sc]}")
  echo "\$ ${cmd[*]}" >> "$RUN/wrk.log"
  "${cmd[@]}" > "$1" 2>&1 &
  WRK_PID=$!
  wait "$WRK_PID" || true
  WRK_PID=
  cat "$1" >> "$RUN/wrk.log"
}

echo "rep,scenario,server,unit,requests,duration_us,bytes,sock_errors,status_errors,timeouts,p50_us,p99_us,cpu_us,expect" \
  > "$RUN/raw.csv"
for rep in $(seq "$REPEATS"); do
  echo "== repeat $rep/$REPEATS"
  for sc in $SCENARIOS; do
    for s in nginx velmora; do
      [[ $s == nginx && ${S_NPATH[$sc]} == - ]] && continue
      (( WARMUP > 0 )) && run_wrk "$RUN/last.out" "$WARMUP" "$s" "$sc"
      t0=$(group_ticks "${PID[$s]}")
      run_wrk "$RUN/last.out" "$DURATION" "$s" "$sc"
      t1=$(group_ticks "${PID[$s]}")
      kill -0 "${PID[$s]}" 2>/dev/null || { echo "!! $s died during $sc" >&2; exit 1; }
      line=$(grep '^RESULT ' "$RUN/last.out" || true)
      if [[ -z $line ]]; then echo "   !! $sc on $s: wrk gave no result (see wrk.log)"; continue; fi
      declare -A r=()
      for kv in ${line#RESULT }; do r[${kv%%=*}]=${kv#*=}; done
      cpu_us=$(( (t1 - t0) * 1000000 / CLK_TCK ))
      echo "$rep,$sc,$s,${S_UNIT[$sc]},${r[requests]},${r[duration_us]},${r[bytes]},${r[sock_errors]},${r[status_errors]},${r[timeouts]},${r[p50_us]},${r[p99_us]},$cpu_us,${S_EXPECT[$sc]}" \
        >> "$RUN/raw.csv"
      awk -v n="${r[requests]}" -v d="${r[duration_us]}" -v b="${r[bytes]}" -v p="${r[p99_us]}" \
          -v sc="$sc" -v s="$s" 'BEGIN { printf "   %-9s %-8s %10.0f req/s %9.1f MB/s  p99 %7.2f ms\n",
          sc, s, n / (d / 1e6), b / (d / 1e6) / 1e6, p / 1000 }'
      unset r
      sleep 0.5
    done
  done
done

echo "== results: median of $REPEATS; ratio = velmora / nginx (signup: velmora / velmora's own page rate)"
python3 "$BENCH_DIR/lib/table.py" "$RUN/raw.csv" | tee "$RUN/table.md"
for l in "$RUN/nginx/error.log" "$RUN/velmora.log"; do
  if [[ -s $l ]] && grep -qiE 'emerg|alert|crit|\[error\]|fatal|panic' "$l"; then echo "note: errors logged in $l"; fi
done
