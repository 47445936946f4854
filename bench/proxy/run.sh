#!/usr/bin/env bash
# Runs the proxy, nginx and HAProxy side by side in front of one upstream
# (nginx serving fixed files) on loopback, with the same features: the
# forwarded headers set, kept-alive upstream connections, no buffering and
# no access log. For 1 KiB and 100 KiB answers over HTTP/1.1 keep-alive,
# TLS 1.3 and HTTP/2 it prints requests/s, p50 and p99, and the ratio to
# nginx. Every run is bounded by DURATION seconds.
#
# The machine is shared with the load generators (and often with other
# work), so a server seldom gets its threads' full cores: next to the
# requests/s the script prints the CPU seconds the server used during the
# run and the requests per CPU second, the per-core figure, with its own
# ratio to nginx.
#
# Kept-alive app connections: the proxy keeps at most 32 idle connections
# per app address in all (its fixed cap); nginx is given the same cap
# (keepalive, per worker, THREADS of them) and HAProxy too (pool-max-conn),
# so that no server is spared the redials the others make.
#
#   bench/proxy/run.sh <qv-proxy-bench binary>
# Environment: THREADS (worker threads of each proxy, default 2),
# CONNS (default 64), DURATION (seconds per run, default 5), SIZES
# (default "1k 100k") and PROTOS (default "http1 tls h2") to run a subset,
# ROUNDS (default 3): the servers take turns this many times and each
# figure printed is the median of the rounds; PAIRED=0 leaves out the
# paired runs at the end; PIN=0 leaves the scheduler to place everything;
# GATED=0 leaves out "qv-gated", the same proxy with the app behind the
# password gate (a valid cookie sent with every request) and the bot
# shield on, over HTTP/1.1 and TLS; BASELINE=<another qv-proxy-bench
# binary> adds "gated-base", that binary set up as "qv-gated", to the
# turns and to the paired runs, for comparing two builds in one run.
#
# With enough processors (2 x THREADS + 4) the proxies are pinned to the
# same THREADS processors, the upstream to the next three and the load
# generators to the rest: every proxy then runs on the same cores, the
# generators don't take turns with it, and the figures move far less
# from run to run.
set -euo pipefail
# shellcheck source=bench/measure.sh
source "$(dirname "$0")/../measure.sh"

BIN=${1:?usage: run.sh <qv-proxy-bench binary>}
THREADS=${THREADS:-2}
CONNS=${CONNS:-64}
IDLE=32
NG_IDLE=$(( IDLE / THREADS > 0 ? IDLE / THREADS : 1 ))
DURATION=${DURATION:-5}
SIZES=${SIZES:-1k 100k}
PROTOS=${PROTOS:-http1 tls h2}
ROUNDS=${ROUNDS:-3}
PAIRED=${PAIRED:-1}
PIN=${PIN:-1}
GATED=${GATED:-1}
BASELINE=${BASELINE:-}
for tool in wrk h2load nginx haproxy openssl curl; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done

ON_PROXY="" ON_UP="" ON_LOAD=""
CPUS=$(nproc)
if [ "$PIN" = 1 ] && [ "$CPUS" -ge $(( 2 * THREADS + 4 )) ]; then
  ON_PROXY="taskset -c 0-$(( THREADS - 1 ))"
  ON_UP="taskset -c $THREADS-$(( THREADS + 2 ))"
  ON_LOAD="taskset -c $(( THREADS + 3 ))-$(( CPUS - 1 ))"
fi

DIR=$(mktemp -d /tmp/qv-proxy-bench.XXXXXX)
# nginx started as root serves files as an unprivileged user: the folder
# mktemp makes (0700) would turn every answer into a 403.
chmod 755 "$DIR"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$DIR"
}
trap cleanup EXIT

UP=18080
QV_PLAIN=18081 QV_TLS=18082
QG_PLAIN=18083 QG_TLS=18084
QB_PLAIN=18085 QB_TLS=18086
NG_PLAIN=18091 NG_TLS=18092
HA_PLAIN=18101 HA_TLS=18102

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=app.test \
  -keyout "$DIR/key.pem" -out "$DIR/cert.pem" 2>/dev/null
cat "$DIR/cert.pem" "$DIR/key.pem" >"$DIR/both.pem"
mkdir -p "$DIR/www" "$DIR/up" "$DIR/ng"
head -c 1024 /dev/zero | tr '\0' a >"$DIR/www/1k"
head -c 102400 /dev/zero | tr '\0' b >"$DIR/www/100k"

common_nginx() {
  cat <<CONF
daemon off;
pid $1/nginx.pid;
error_log $1/error.log warn;
events { worker_connections 4096; }
CONF
}

# The upstream: one nginx serving the files, with more workers than the
# proxies so that it is never what limits them.
{
  common_nginx "$DIR/up"
  echo "worker_processes 4;"
  cat <<CONF
http {
  access_log off;
  client_body_temp_path $DIR/up;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$UP; root $DIR/www; }
}
CONF
} >"$DIR/up.conf"

{
  common_nginx "$DIR/ng"
  echo "worker_processes $THREADS;"
  cat <<CONF
http {
  access_log off;
  client_body_temp_path $DIR/ng; proxy_temp_path $DIR/ng;
  keepalive_requests 1000000;
  upstream app { server 127.0.0.1:$UP; keepalive $NG_IDLE; }
  server {
    listen 127.0.0.1:$NG_PLAIN;
    listen 127.0.0.1:$NG_TLS ssl http2;
    ssl_certificate $DIR/cert.pem; ssl_certificate_key $DIR/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    location / {
      proxy_pass http://app;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$host;
      proxy_set_header X-Forwarded-For \$remote_addr;
      proxy_set_header X-Forwarded-Proto https;
      proxy_set_header X-Forwarded-Host \$host;
      proxy_buffering off;
      proxy_request_buffering off;
    }
  }
}
CONF
} >"$DIR/ng.conf"

cat >"$DIR/ha.cfg" <<CONF
global
  nbthread $THREADS
  tune.ssl.default-dh-param 2048
defaults
  mode http
  timeout connect 10s
  timeout client 120s
  timeout server 100s
  http-reuse always
frontend fe
  bind 127.0.0.1:$HA_PLAIN
  bind 127.0.0.1:$HA_TLS ssl crt $DIR/both.pem alpn h2,http/1.1
  option forwardfor
  http-request set-header X-Forwarded-Proto https
  http-request set-header X-Forwarded-Host %[req.hdr(host)]
  default_backend be
backend be
  server up 127.0.0.1:$UP pool-max-conn $IDLE
CONF

$ON_UP nginx -c "$DIR/up.conf" & PIDS+=($!)
$ON_PROXY nginx -c "$DIR/ng.conf" & PIDS+=($!); NG_PID=$!
$ON_PROXY haproxy -f "$DIR/ha.cfg" -q & PIDS+=($!); HA_PID=$!
$ON_PROXY "$BIN" $QV_PLAIN "http://127.0.0.1:$UP" "$THREADS" & PIDS+=($!); QV_PLAIN_PID=$!
$ON_PROXY "$BIN" $QV_TLS "http://127.0.0.1:$UP" "$THREADS" "$DIR/cert.pem" "$DIR/key.pem" & PIDS+=($!); QV_TLS_PID=$!
SERVERS="nginx haproxy quorvane"
if [ "$GATED" = 1 ]; then
  QV_BENCH_GATED="$DIR/cookie" $ON_PROXY "$BIN" $QG_PLAIN "http://127.0.0.1:$UP" "$THREADS" & PIDS+=($!); QG_PLAIN_PID=$!
  QV_BENCH_GATED="$DIR/cookie-tls" $ON_PROXY "$BIN" $QG_TLS "http://127.0.0.1:$UP" "$THREADS" "$DIR/cert.pem" "$DIR/key.pem" & PIDS+=($!); QG_TLS_PID=$!
  SERVERS="$SERVERS qv-gated"
  if [ -n "$BASELINE" ]; then
    QV_BENCH_GATED="$DIR/cookie-base" $ON_PROXY "$BASELINE" $QB_PLAIN "http://127.0.0.1:$UP" "$THREADS" & PIDS+=($!); QB_PLAIN_PID=$!
    QV_BENCH_GATED="$DIR/cookie-base-tls" $ON_PROXY "$BASELINE" $QB_TLS "http://127.0.0.1:$UP" "$THREADS" "$DIR/cert.pem" "$DIR/key.pem" & PIDS+=($!); QB_TLS_PID=$!
    SERVERS="$SERVERS gated-base"
  fi
fi
sleep 1

# Every server must give the whole file before anything is measured; the
# runs then count answers other than 2xx as a failure.
for port in $NG_PLAIN $HA_PLAIN $QV_PLAIN; do
  for size in 1k 100k; do
    want=$(stat -c %s "$DIR/www/$size")
    got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' -H "Host: app.test" "http://127.0.0.1:$port/$size" || true)
    [ "$got" = "200 $want" ] || { echo "run.sh: 127.0.0.1:$port/$size answered \"$got\", not \"200 $want\"" >&2; exit 1; }
  done
done
# The gated one too, with its cookie: without it the answer is the password page.
if [ "$GATED" = 1 ]; then
  want=$(stat -c %s "$DIR/www/1k")
  for pc in "$QG_PLAIN cookie" ${BASELINE:+"$QB_PLAIN cookie-base"}; do
    read -r port cookie <<<"$pc"
    got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' -H "Host: app.test" -H "$(cat "$DIR/$cookie")" "http://127.0.0.1:$port/1k" || true)
    [ "$got" = "200 $want" ] || { echo "run.sh: the gated proxy on $port answered \"$got\" with its cookie" >&2; exit 1; }
  done
fi



run_wrk() {  # url [header] -> "rps p50 p99"
  local out extra=()
  [ -n "${2:-}" ] && extra=(-H "$2")
  out=$($ON_LOAD wrk -t 2 -c "$CONNS" -d "${DURATION}s" --latency -H "Host: app.test" "${extra[@]}" "$1" 2>&1)
  if grep -q "Non-2xx" <<<"$out"; then echo "run.sh: $1: $(grep Non-2xx <<<"$out")" >&2; fi
  local rps p50 p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out" | to_ms)
  p99=$(awk '$1=="99%" {print $2}' <<<"$out" | to_ms)
  echo "$rps $p50 $p99"
}

run_h2() {  # url [log name] -> "rps p50 p99"
  local log="$DIR/${2:-h2}.log" out
  rm -f "$log"
  out=$($ON_LOAD h2load -t 2 -c "$CONNS" -m 10 -D "$DURATION" --log-file="$log" "$1" 2>&1)
  local bad
  bad=$(awk '$2 < 200 || $2 >= 300' "$log" | wc -l)
  if [ "$bad" -gt 0 ]; then echo "run.sh: $1: $bad answers other than 2xx" >&2; fi
  local rps p50 p99
  rps=$(awk '/^finished in/ {print $4}' <<<"$out")
  read -r p50 p99 < <(awk '{print $3}' "$log" | sort -n | awk '{a[NR]=$1} END {if (NR==0) {print "0 0"; exit}; i50=int(NR*0.50); i99=int(NR*0.99); if (i50<1) i50=1; if (i99<1) i99=1; printf "%.3f %.3f\n", a[i50]/1000, a[i99]/1000}')
  echo "$rps $p50 $p99"
}


printf "threads=%s connections=%s duration=%ss rounds=%s (h2: 10 streams per connection)\n" "$THREADS" "$CONNS" "$DURATION" "$ROUNDS"
if [ -n "$ON_PROXY" ]; then
  printf "pinned: proxies on processors %s, upstream on %s, load generators on %s\n" "${ON_PROXY#taskset -c }" "${ON_UP#taskset -c }" "${ON_LOAD#taskset -c }"
fi
printf "%-6s %-5s %-10s %10s %8s %8s %8s %7s %10s %8s  %s\n" proto size server "req/s" "p50 ms" "p99 ms" "x nginx" "cpu s" "req/cpu-s" "x nginx" "req/cpu-s of each round"
for size in $SIZES; do
  for proto in $PROTOS; do
    declare -A all_q all_p50 all_p99 all_cpu all_pc
    # The servers take turns round by round, so that a slow spell of the
    # machine falls on all of them rather than on one.
    for ((round = 1; round <= ROUNDS; round++)); do
      for server in $SERVERS; do
        case $server in qv-gated | gated-base) [ "$proto" = h2 ] && continue ;; esac
        hdr=""
        case $server in
          nginx) plain=$NG_PLAIN tls=$NG_TLS; pids=$(pgrep -P "$NG_PID" | tr '\n' ' ') ;;
          haproxy) plain=$HA_PLAIN tls=$HA_TLS; pids=$HA_PID ;;
          quorvane) plain=$QV_PLAIN tls=$QV_TLS; pids=$([ "$proto" = http1 ] && echo $QV_PLAIN_PID || echo $QV_TLS_PID) ;;
          qv-gated) plain=$QG_PLAIN tls=$QG_TLS; pids=$([ "$proto" = http1 ] && echo $QG_PLAIN_PID || echo $QG_TLS_PID)
                    hdr=$(cat "$DIR/$([ "$proto" = http1 ] && echo cookie || echo cookie-tls)") ;;
          gated-base) plain=$QB_PLAIN tls=$QB_TLS; pids=$([ "$proto" = http1 ] && echo $QB_PLAIN_PID || echo $QB_TLS_PID)
                      hdr=$(cat "$DIR/$([ "$proto" = http1 ] && echo cookie-base || echo cookie-base-tls)") ;;
        esac
        # shellcheck disable=SC2086
        t0=$(ticks $pids)
        case $proto in
          http1) r=$(run_wrk "http://127.0.0.1:$plain/$size" "$hdr") ;;
          tls) r=$(run_wrk "https://127.0.0.1:$tls/$size" "$hdr") ;;
          h2) r=$(run_h2 "https://127.0.0.1:$tls/$size") ;;
        esac
        # shellcheck disable=SC2086
        t1=$(ticks $pids)
        tally "$server" "$t0" "$t1" "$r"
      done
    done
    # Each column is the median of the rounds on its own.
    for server in $SERVERS; do
      case $server in qv-gated | gated-base) [ "$proto" = h2 ] && continue ;; esac
      q=$(median <<<"${all_q[$server]}"); pc=$(median <<<"${all_pc[$server]}")
      [ "$server" = nginx ] && { ng_q=$q; ng_pc=$pc; }
      ratio=$(awk -v a="$q" -v b="$ng_q" 'BEGIN {if (b>0) printf "%.2f", a/b; else print "-"}')
      pratio=$(awk -v a="$pc" -v b="$ng_pc" 'BEGIN {if (b>0) printf "%.2f", a/b; else print "-"}')
      printf "%-6s %-5s %-10s %10.0f %8s %8s %8s %7s %10s %8s %s\n" "$proto" "$size" "$server" "$q" \
        "$(median <<<"${all_p50[$server]}")" "$(median <<<"${all_p99[$server]}")" "$ratio" \
        "$(median <<<"${all_cpu[$server]}")" "$pc" "$pratio" "${all_pc[$server]}"
    done
    unset all_q all_p50 all_p99 all_cpu all_pc
  done
done

# Paired runs: nginx and the proxy are loaded at the same time, each by its
# own generator, so that whatever else the machine does in that moment
# falls on both alike. Only the requests per CPU second are compared: the
# two share the machine, so their requests/s and latencies say less here.
# The ratio is taken within each round, then the median of the rounds.
# "qv-gated" (and "gated-base") are paired with nginx the same way, over
# HTTP/1.1 and TLS.
if [ "$PAIRED" = 1 ]; then
  printf "\npaired runs (nginx and one proxy loaded at the same time), median of %s rounds\n" "$ROUNDS"
  printf "%-6s %-5s %-10s %16s %16s %8s\n" proto size server "nginx req/cpu-s" "proxy req/cpu-s" "x nginx"
  for size in $SIZES; do
    for proto in $PROTOS; do
      for server in $SERVERS; do
        hdr=""
        case $server in
          nginx | haproxy) continue ;;
          quorvane) plain=$QV_PLAIN tls=$QV_TLS; qv_pid=$([ "$proto" = http1 ] && echo $QV_PLAIN_PID || echo $QV_TLS_PID) ;;
          qv-gated) [ "$proto" = h2 ] && continue
                    plain=$QG_PLAIN tls=$QG_TLS; qv_pid=$([ "$proto" = http1 ] && echo $QG_PLAIN_PID || echo $QG_TLS_PID)
                    hdr=$(cat "$DIR/$([ "$proto" = http1 ] && echo cookie || echo cookie-tls)") ;;
          gated-base) [ "$proto" = h2 ] && continue
                      plain=$QB_PLAIN tls=$QB_TLS; qv_pid=$([ "$proto" = http1 ] && echo $QB_PLAIN_PID || echo $QB_TLS_PID)
                      hdr=$(cat "$DIR/$([ "$proto" = http1 ] && echo cookie-base || echo cookie-base-tls)") ;;
        esac
        ng_all="" qv_all="" ratio_all=""
        ng_pids=$(pgrep -P "$NG_PID" | tr '\n' ' ')
        for ((round = 1; round <= ROUNDS; round++)); do
          # shellcheck disable=SC2086
          n0=$(ticks $ng_pids); q0=$(ticks $qv_pid)
          case $proto in
            http1) run_wrk "http://127.0.0.1:$NG_PLAIN/$size" >"$DIR/pair-ng" &
                   run_wrk "http://127.0.0.1:$plain/$size" "$hdr" >"$DIR/pair-qv" ;;
            tls) run_wrk "https://127.0.0.1:$NG_TLS/$size" >"$DIR/pair-ng" &
                 run_wrk "https://127.0.0.1:$tls/$size" "$hdr" >"$DIR/pair-qv" ;;
            h2) run_h2 "https://127.0.0.1:$NG_TLS/$size" h2-ng >"$DIR/pair-ng" &
                run_h2 "https://127.0.0.1:$tls/$size" h2-qv >"$DIR/pair-qv" ;;
          esac
          wait $!
          # shellcheck disable=SC2086
          n1=$(ticks $ng_pids); q1=$(ticks $qv_pid)
          read -r nq _ <"$DIR/pair-ng"; read -r qq _ <"$DIR/pair-qv"
          npc=$(awk -v q="$nq" -v a="$n0" -v b="$n1" -v hz="$HZ" -v d="$DURATION" 'BEGIN {c=(b-a)/hz; if (c > 0) printf "%.0f", q*d/c; else print 0}')
          qpc=$(awk -v q="$qq" -v a="$q0" -v b="$q1" -v hz="$HZ" -v d="$DURATION" 'BEGIN {c=(b-a)/hz; if (c > 0) printf "%.0f", q*d/c; else print 0}')
          ng_all+=" $npc"; qv_all+=" $qpc"
          ratio_all+=" $(awk -v a="$qpc" -v b="$npc" 'BEGIN {if (b>0) printf "%.3f", a/b; else print 0}')"
        done
        printf "%-6s %-5s %-10s %16s %16s %8.2f   (ratios:%s)\n" "$proto" "$size" "$server" "$(median <<<"$ng_all")" \
          "$(median <<<"$qv_all")" "$(median <<<"$ratio_all")" "$ratio_all"
      done
    done
  done
fi
