#!/usr/bin/env bash
# The Backend gateway's cost per request: one app served through the proxy,
# a plain path ("/1k", proxy -> app) against a Backend path ("/rest/v1/1k",
# proxy -> gateway over its Unix socket, as the daemon's front reaches it ->
# the app's Data API, here the same upstream), over
# HTTP/1.1 keep-alive with wrk. The upstream is nginx serving a 1 KiB file.
# For each it prints requests/s, p50 and p99, the CPU seconds the bench
# process (proxy and gateway together) used and the requests per CPU
# second, the median of ROUNDS turns, and the Backend path's ratio to the
# plain one: what the gateway adds to a request.
#
#   bench/gateway/run.sh <qv-gateway-bench binary>
# Environment: THREADS (proxy loops, default 2), CONNS (default 64),
# DURATION (seconds per run, default 5), ROUNDS (default 3), PIN=0 leaves
# the scheduler to place everything. Pinned, the bench process runs on
# processors 0-1, the upstream on 2-4 and wrk on 5-7 (the processors kept
# for benchmarks). Run it under the shared lock:
#   flock /tmp/qv-bench.lock bench/gateway/run.sh build/release/bin/qv-gateway-bench
set -euo pipefail
# shellcheck source=bench/measure.sh
source "$(dirname "$0")/../measure.sh"

BIN=${1:?usage: run.sh <qv-gateway-bench binary>}
THREADS=${THREADS:-2}
CONNS=${CONNS:-64}
DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-3}
PIN=${PIN:-1}
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done
ON_BENCH="" ON_UP="" ON_LOAD=""
if [ "$PIN" = 1 ] && [ "$(nproc)" -ge 8 ]; then
  ON_BENCH="taskset -c 0-1" ON_UP="taskset -c 2-4" ON_LOAD="taskset -c 5-7"
fi

DIR=$(mktemp -d /tmp/qv-gateway-bench.XXXXXX)
chmod 755 "$DIR"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$DIR"
}
trap cleanup EXIT

UP=18180 QV=18181
mkdir -p "$DIR/www" "$DIR/up"
head -c 1024 /dev/zero | tr '\0' a >"$DIR/www/1k"
cat >"$DIR/up.conf" <<CONF
daemon off;
pid $DIR/up/nginx.pid;
error_log $DIR/up/error.log warn;
events { worker_connections 4096; }
worker_processes 3;
http {
  access_log off;
  client_body_temp_path $DIR/up;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$UP; root $DIR/www; }
}
CONF
$ON_UP nginx -c "$DIR/up.conf" & PIDS+=($!)
$ON_BENCH "$BIN" $QV $UP "$THREADS" "$DIR/key" & PIDS+=($!); BENCH_PID=$!
# Making the app's keys takes a while on a busy machine: wait for the key
# and the proxy's port (ten seconds at most) rather than a fixed second.
for ((i = 0; i < 100; i++)); do
  [ -s "$DIR/key" ] && curl -s -o /dev/null "http://127.0.0.1:$QV/" && break
  sleep 0.1
done

# Both paths must give the whole file, the Backend one only with its key.
for path in /1k /rest/v1/1k; do
  got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' -H "Host: app.test" -H "$(cat "$DIR/key")" \
    "http://127.0.0.1:$QV$path" || true)
  [ "$got" = "200 1024" ] || { echo "run.sh: $path answered \"$got\", not \"200 1024\"" >&2; exit 1; }
done
got=$(curl -s -o /dev/null -w '%{http_code}' -H "Host: app.test" "http://127.0.0.1:$QV/rest/v1/1k" || true)
[ "$got" = 401 ] || { echo "run.sh: /rest/v1/1k without a key answered $got, not 401" >&2; exit 1; }

declare -A all_q all_p50 all_p99 all_cpu all_pc
run() {
  local name=$1 path=$2 out t0 t1 non2xx q p50 p99
  t0=$(ticks "$BENCH_PID")
  out=$($ON_LOAD wrk -t2 -c"$CONNS" -d"${DURATION}s" --latency -H "Host: app.test" -H "$(cat "$DIR/key")" \
    "http://127.0.0.1:$QV$path")
  t1=$(ticks "$BENCH_PID")
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  [ -z "$non2xx" ] || { echo "run.sh: $name: $non2xx answers were not 2xx" >&2; exit 1; }
  q=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out" | to_ms)
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out" | to_ms)
  tally "$name" "$t0" "$t1" "$q $p50 $p99"
}
for ((r = 0; r < ROUNDS; r++)); do
  run plain /1k
  run backend /rest/v1/1k
done

printf "%-8s %10s %9s %9s %8s %12s\n" path "req/s" "p50 ms" "p99 ms" "cpu s" "req/cpu-s"
for name in plain backend; do
  printf "%-8s %10s %9s %9s %8s %12s\n" "$name" "$(median <<<"${all_q[$name]}")" "$(median <<<"${all_p50[$name]}")" \
    "$(median <<<"${all_p99[$name]}")" "$(median <<<"${all_cpu[$name]}")" "$(median <<<"${all_pc[$name]}")"
done
awk -v a="$(median <<<"${all_pc[plain]}")" -v b="$(median <<<"${all_pc[backend]}")" \
  'BEGIN {if (b > 0) printf "a Backend request costs %.2f plain requests of CPU (%.0f us against %.0f us)\n", a / b, 1e6 / b, 1e6 / a}'
