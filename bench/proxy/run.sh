#!/usr/bin/env bash
# Runs the proxy, nginx and HAProxy side by side in front of one upstream
# (nginx serving fixed files with sendfile) on loopback, with the same
# features: the forwarded headers set, kept-alive upstream connections and
# no access log (VISITS=1: a log for all). For 1 KiB and 100 KiB answers
# over HTTP/1.1 keep-alive, TLS 1.3 and HTTP/2 it prints requests/s, p50 and
# p99, the CPU seconds the server used, requests per CPU second (the
# per-core figure) and how many upstream connections it opened per 1,000
# requests, and how busy the upstream's processors were (up %: it must stay
# below 100 to be no limit). Every run is bounded by DURATION seconds.
#
# Each peer is set as its experts would set it, and the proxy is compared
# with the better of them:
# - nginx twice: with proxy_buffering on (its default; buffers that hold a
#   whole 100 KiB answer in memory) and with it off (a proxy_buffer_size
#   that holds the whole answer, so that it is not moved in 4-8 KiB pieces);
#   keepalive to the upstream, workers bound to their processors.
# - HAProxy twice, with http-reuse always and its threads bound to the
#   processors: stock, and at its best for large answers ("haproxy-big":
#   tune.bufsize 65536, so that an answer moves in 64 KiB pieces, and
#   option splice-auto, so that the kernel moves plain bytes between the
#   sockets when it can).
# Table "best" leaves the peers' idle upstream connections uncapped (as they
# are usually run); table "caps" holds nginx and HAProxy to the proxy's own
# fixed caps, 32 idle connections per app address in all (nginx: keepalive
# 32/THREADS per worker; HAProxy: pool-max-conn 32), for comparison
# with its redials.
#
#   bench/proxy/run.sh <qv-proxy-bench binary>
# Environment:
#   THREADS (worker threads of each proxy, default 2), CONNS (default 64),
#   DURATION (seconds per run, default 5), SIZES (default "1k 100k"),
#   PROTOS (default "http1 tls h2"), TABLES (default "best caps"),
#   ROUNDS (default 3): the servers take turns this many times and each
#   figure printed is the median of the rounds (the rounds' own figures of
#   requests per CPU second are printed too).
#   PAIRED=0 leaves out the paired runs at the end (each proxy and the
#   better peer of the case loaded at the same time).
#   GATED=0 leaves out "qv-gated", the same proxy with the app behind the
#   password gate (a valid cookie sent with every request) and the bot
#   shield on, over HTTP/1.1 and TLS.
#   VISITS=1 has every server log each request: the project's proxies
#   write each visit's visitor-log line as the daemon does for every app,
#   nginx an access log with a 64 KiB buffer flushed every second, HAProxy
#   its HTTP log line to its standard output, a file of the run (as it is
#   run without a syslog). By default none keeps a log.
#   BASELINE=<another qv-proxy-bench binary> adds "base" (that binary,
#   ungated) and "gated-base" to the turns and the paired runs, for
#   comparing two builds in one run.
#   UP_KEEPALIVE (seconds, default 300): how long the upstream keeps an
#   idle connection open; 75 is nginx's own default, for a proxy's
#   handling of app connections that close while idle in its pool.
#   PROXY_CPUS, UP_CPUS, LOAD_CPUS: processor lists (taskset -c) for the
#   proxies, the upstream and the load generators. By default, with enough
#   processors (2 x THREADS + 4), the proxies get the first THREADS, the
#   upstream the next three and the generators the rest (UP_CPUS or
#   LOAD_CPUS given alone replace their own default only, say LOAD_CPUS=5-7
#   to keep the generators off processors a build uses); PIN=0 leaves the
#   scheduler to place everything.
set -euo pipefail
# shellcheck source=bench/measure.sh
source "$(dirname "$0")/../measure.sh"

BIN=${1:?usage: run.sh <qv-proxy-bench binary>}
THREADS=${THREADS:-2}
CONNS=${CONNS:-64}
IDLE=32
NG_CAP=$(( IDLE / THREADS > 0 ? IDLE / THREADS : 1 ))
DURATION=${DURATION:-5}
SIZES=${SIZES:-1k 100k}
PROTOS=${PROTOS:-http1 tls h2}
TABLES=${TABLES:-best caps}
ROUNDS=${ROUNDS:-3}
PAIRED=${PAIRED:-1}
PIN=${PIN:-1}
GATED=${GATED:-1}
VISITS=${VISITS:-0}
BASELINE=${BASELINE:-}
UP_KEEPALIVE=${UP_KEEPALIVE:-300}
for tool in wrk h2load nginx haproxy openssl curl; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done

CPUS=$(nproc)
if [ -z "${PROXY_CPUS:-}" ] && [ "$PIN" = 1 ] && [ "$CPUS" -ge $(( 2 * THREADS + 4 )) ]; then
  PROXY_CPUS="0-$(( THREADS - 1 ))"
  UP_CPUS="${UP_CPUS:-$THREADS-$(( THREADS + 2 ))}"
  LOAD_CPUS="${LOAD_CPUS:-$(( THREADS + 3 ))-$(( CPUS - 1 ))}"
fi
ON_PROXY="" ON_UP="" ON_LOAD="" LOAD_THREADS=2
if [ -n "${PROXY_CPUS:-}" ]; then
  : "${UP_CPUS:?UP_CPUS is needed with PROXY_CPUS}" "${LOAD_CPUS:?LOAD_CPUS is needed with PROXY_CPUS}"
  ON_PROXY="taskset -c $PROXY_CPUS" ON_UP="taskset -c $UP_CPUS" ON_LOAD="taskset -c $LOAD_CPUS"
  LOAD_THREADS=$(taskset -c "$LOAD_CPUS" nproc)
fi
# One bit per processor of a list, for nginx's worker_cpu_affinity: each
# of the workers gets one processor of the list (by default the proxies'
# list, THREADS workers), in turn. Not "auto", which counts from processor
# 0 whatever taskset allowed: the upstream's workers would share the
# proxies' processors.
cpu_list() { taskset -c "$1" sh -c 'grep Cpus_allowed_list /proc/self/status' | awk '{print $2}' |
  tr ',' '\n' | awk -F- '{e = ($2 == "") ? $1 : $2; for (i = $1; i <= e; i++) print i}'; }
affinity() {  # [list workers]
  local list=${1:-${PROXY_CPUS:-}} workers=${2:-$THREADS}
  [ -n "$list" ] || { echo "auto"; return; }
  local cpus out="" i=0 c
  mapfile -t cpus < <(cpu_list "$list")
  for ((i = 0; i < workers; i++)); do
    c=${cpus[$(( i % ${#cpus[@]} ))]}
    out+=" $(awk -v c="$c" 'BEGIN {s = ""; for (j = 0; j <= c; j++) s = ((j == c) ? "1" : "0") s; print s}')"
  done
  echo "$out"
}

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

UP=18080 UP_STATUS=18079
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=app.test \
  -keyout "$DIR/key.pem" -out "$DIR/cert.pem" 2>/dev/null
cat "$DIR/cert.pem" "$DIR/key.pem" >"$DIR/both.pem"
mkdir -p "$DIR/www" "$DIR/up"
head -c 1024 /dev/zero | tr '\0' a >"$DIR/www/1k"
head -c 102400 /dev/zero | tr '\0' b >"$DIR/www/100k"

common_nginx() {  # folder
  mkdir -p "$1"
  cat <<CONF
daemon off;
pid $1/nginx.pid;
error_log $1/error.log warn;
events { worker_connections 4096; }
CONF
}

# The upstream: one nginx serving the files with sendfile, one worker a
# processor of its own, so that it is never what limits the proxies. Its
# status port counts the connections the proxies open to it. No
# tcp_nopush: on a kept-alive connection its cork holds the last piece of a
# 100 KiB answer for the proxy's delayed acknowledgement, and every proxy
# that keeps its connections shows a p99 of 40 ms for it (one that redials
# often hides it).
UP_WORKERS=3
[ -n "${UP_CPUS:-}" ] && UP_WORKERS=$(taskset -c "$UP_CPUS" nproc)
{
  common_nginx "$DIR/up"
  echo "worker_processes $UP_WORKERS;"
  [ -n "${UP_CPUS:-}" ] && echo "worker_cpu_affinity $(affinity "$UP_CPUS" "$UP_WORKERS");"
  cat <<CONF
http {
  access_log off;
  sendfile on;
  client_body_temp_path $DIR/up;
  keepalive_requests 1000000;
  keepalive_timeout ${UP_KEEPALIVE}s;
  server {
    listen 127.0.0.1:$UP backlog=4096; root $DIR/www;
    # What a proxy forwarded: each must send the same headers.
    location = /forwarded { return 200 "\$http_x_forwarded_for \$http_x_forwarded_proto \$http_x_forwarded_host"; }
  }
  server { listen 127.0.0.1:$UP_STATUS; location / { stub_status; } }
}
CONF
} >"$DIR/up.conf"
up_accepts() { curl -s "http://127.0.0.1:$UP_STATUS/" | awk 'NR == 3 {print $1}'; }

# nginx as a proxy: name, plain port, TLS port, buffering (on|off),
# keepalive per worker.
nginx_conf() {
  local name=$1 plain=$2 tls=$3 buffering=$4 keep=$5 buffers
  if [ "$buffering" = on ]; then
    buffers="proxy_buffering on; proxy_buffer_size 16k; proxy_buffers 8 16k; proxy_busy_buffers_size 32k;"
  else
    buffers="proxy_buffering off; proxy_buffer_size 128k; proxy_buffers 4 128k; proxy_busy_buffers_size 128k;"
  fi
  local log="access_log off;"
  [ "$VISITS" = 1 ] && log="access_log $DIR/$name.access combined buffer=64k flush=1s;"
  common_nginx "$DIR/$name"
  cat <<CONF
worker_processes $THREADS;
worker_cpu_affinity $(affinity);
http {
  $log
  client_body_temp_path $DIR/$name; proxy_temp_path $DIR/$name;
  keepalive_requests 1000000;
  keepalive_timeout 300s;
  upstream app { server 127.0.0.1:$UP; keepalive $keep; keepalive_requests 1000000; keepalive_timeout 300s; }
  server {
    listen 127.0.0.1:$plain backlog=4096;
    listen 127.0.0.1:$tls ssl http2 backlog=4096;
    ssl_certificate $DIR/cert.pem; ssl_certificate_key $DIR/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_cache shared:SSL:1m;
    http2_max_concurrent_streams 250;
    location / {
      proxy_pass http://app;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$host;
      proxy_set_header X-Forwarded-For \$remote_addr;
      proxy_set_header X-Forwarded-Proto https;
      proxy_set_header X-Forwarded-Host \$host;
      $buffers
      proxy_request_buffering off;
    }
  }
}
CONF
}

# HAProxy: plain port, TLS port, the server line's idle cap (empty: none),
# big (1: 64 KiB buffers and splicing).
haproxy_conf() {
  local plain=$1 tls=$2 cap=$3 big=${4:-0}
  cat <<CONF
global
  nbthread $THREADS
  $([ "$big" = 1 ] && echo "tune.bufsize 65536")
  $([ -n "${PROXY_CPUS:-}" ] && echo "cpu-map auto:1/1-$THREADS $(cpu_list "$PROXY_CPUS" | head -n "$THREADS" | tr '\n' ' ')")
  tune.ssl.default-dh-param 2048
  tune.h2.max-concurrent-streams 250
  $([ "$VISITS" = 1 ] && echo "log stdout format raw local0")
defaults
  mode http
  $([ "$VISITS" = 1 ] && printf 'log global\n  option httplog')
  timeout connect 10s
  timeout client 120s
  timeout server 100s
  http-reuse always
  $([ "$big" = 1 ] && echo "option splice-auto")
frontend fe
  bind 127.0.0.1:$plain
  bind 127.0.0.1:$tls ssl crt $DIR/both.pem alpn h2,http/1.1
  option forwardfor
  http-request set-header X-Forwarded-Proto https
  http-request set-header X-Forwarded-Host %[req.hdr(host)]
  default_backend be
backend be
  server up 127.0.0.1:$UP ${cap:+pool-max-conn $cap}
CONF
}

# Every server: its plain and TLS ports, and how to find its processes for
# each protocol (nginx: its workers; the proxy: one process a port).
declare -A PLAIN TLSP PID_PLAIN PID_TLS HDR_PLAIN HDR_TLS MASTER
port=18100
add_nginx() {  # name buffering keepalive
  PLAIN[$1]=$port TLSP[$1]=$(( port + 1 ))
  nginx_conf "$1" "${PLAIN[$1]}" "${TLSP[$1]}" "$2" "$3" >"$DIR/$1.conf"
  $ON_PROXY nginx -c "$DIR/$1.conf" & PIDS+=($!); MASTER[$1]=$!
  port=$(( port + 2 ))
}
add_haproxy() {  # name cap [big]
  PLAIN[$1]=$port TLSP[$1]=$(( port + 1 ))
  haproxy_conf "${PLAIN[$1]}" "${TLSP[$1]}" "$2" "${3:-0}" >"$DIR/$1.cfg"
  # Quiet (-q) would silence its log lines too.
  local quiet=-q
  [ "$VISITS" = 1 ] && quiet=
  $ON_PROXY haproxy -f "$DIR/$1.cfg" $quiet >"$DIR/$1.access" & PIDS+=($!); PID_PLAIN[$1]=$! PID_TLS[$1]=$!
  port=$(( port + 2 ))
}
add_proxy() {  # name binary [gated]
  PLAIN[$1]=$port TLSP[$1]=$(( port + 1 ))
  local side env
  for side in plain tls; do
    env=()
    [ -n "${3:-}" ] && env+=("QV_BENCH_GATED=$DIR/$1-$side.cookie")
    [ "$VISITS" = 1 ] && env+=("QV_BENCH_VISITS=$DIR/$1-$side.visits")
    if [ $side = plain ]; then
      env "${env[@]}" $ON_PROXY "$2" "${PLAIN[$1]}" "http://127.0.0.1:$UP" "$THREADS" & PIDS+=($!); PID_PLAIN[$1]=$!
    else
      env "${env[@]}" $ON_PROXY "$2" "${TLSP[$1]}" "http://127.0.0.1:$UP" "$THREADS" "$DIR/cert.pem" "$DIR/key.pem" & PIDS+=($!); PID_TLS[$1]=$!
    fi
  done
  [ -n "${3:-}" ] && HDR_PLAIN[$1]="$DIR/$1-plain.cookie" HDR_TLS[$1]="$DIR/$1-tls.cookie"
  port=$(( port + 2 ))
}
pids_of() {  # server proto
  if [ -n "${MASTER[$1]:-}" ]; then pgrep -P "${MASTER[$1]}" | tr '\n' ' '
  elif [ "$2" = http1 ]; then echo "${PID_PLAIN[$1]}"
  else echo "${PID_TLS[$1]}"; fi
}
header_of() {  # server proto
  local f
  if [ "$2" = http1 ]; then f=${HDR_PLAIN[$1]:-}; else f=${HDR_TLS[$1]:-}; fi
  [ -n "$f" ] && cat "$f"
  return 0
}
gated() { case $1 in qv-gated | gated-base) return 0 ;; esac; return 1; }

$ON_UP nginx -c "$DIR/up.conf" & PIDS+=($!); UP_MASTER=$!
PEERS_BEST="nginx-buf nginx-unbuf haproxy haproxy-big" PEERS_CAPS="nginx-buf-cap nginx-unbuf-cap haproxy-cap"
OURS="quorvane"
add_nginx nginx-buf on 1024
add_nginx nginx-unbuf off 1024
add_haproxy haproxy ""
add_haproxy haproxy-big "" 1
add_nginx nginx-buf-cap on "$NG_CAP"
add_nginx nginx-unbuf-cap off "$NG_CAP"
add_haproxy haproxy-cap "$IDLE"
add_proxy quorvane "$BIN"
[ -n "$BASELINE" ] && { add_proxy base "$BASELINE"; OURS+=" base"; }
if [ "$GATED" = 1 ]; then
  add_proxy qv-gated "$BIN" gated; OURS+=" qv-gated"
  [ -n "$BASELINE" ] && { add_proxy gated-base "$BASELINE" gated; OURS+=" gated-base"; }
fi
sleep 1
# The upstream must keep off the proxies' processors.
if [ -n "${UP_CPUS:-}" ]; then
  for pid in $(pgrep -P "$UP_MASTER"); do
    for c in $(cpu_list "$(awk '/Cpus_allowed_list/ {print $2}' "/proc/$pid/status")"); do
      cpu_list "$UP_CPUS" | grep -qx "$c" || { echo "run.sh: an upstream worker may run on processor $c, outside $UP_CPUS" >&2; exit 1; }
    done
  done
fi

# Every server must give the whole file over each protocol before anything
# is measured, and forward the same headers (the visitor's address, the
# scheme and the host asked for); the runs then count answers other than
# 2xx as a failure.
check() {  # server
  local size want got hdr proto url extra
  for proto in http1 tls h2; do
    gated "$1" && [ "$proto" = h2 ] && continue
    hdr=$(header_of "$1" "$proto")
    for size in 1k 100k forwarded; do
      want=0; [ "$size" = forwarded ] || want=$(stat -c %s "$DIR/www/$size")
      case $proto in
        http1) url="http://127.0.0.1:${PLAIN[$1]}/$size" extra=(--http1.1) ;;
        tls) url="https://127.0.0.1:${TLSP[$1]}/$size" extra=(-k --http1.1 --tlsv1.3) ;;
        h2) url="https://127.0.0.1:${TLSP[$1]}/$size" extra=(-k --http2) ;;
      esac
      got=$(curl -s -o "$DIR/got" -w '%{http_code} %{size_download} %{http_version}' "${extra[@]}" \
        -H "Host: app.test" ${hdr:+-H "$hdr"} "$url" || true)
      local v=1.1; [ "$proto" = h2 ] && v=2
      if [ "$size" = forwarded ]; then
        if [ "${got%% *}" != 200 ] || [ "$(cat "$DIR/got")" != "127.0.0.1 https app.test" ]; then
          echo "run.sh: $1 ($proto) forwarded \"$(cat "$DIR/got")\", not \"127.0.0.1 https app.test\"" >&2; exit 1
        fi
        continue
      fi
      if [ "$got" != "200 $want $v" ] || ! cmp -s "$DIR/got" "$DIR/www/$size"; then
        echo "run.sh: $1 ($proto) $url answered \"$got\", not \"200 $want $v\" with the file" >&2; exit 1
      fi
    done
  done
}
for server in $PEERS_BEST $PEERS_CAPS $OURS; do check "$server"; done
UP_PIDS=$(pgrep -P "$UP_MASTER" | tr '\n' ' ')

run_wrk() {  # url [header] -> "rps p50 p99"
  local out extra=()
  [ -n "${2:-}" ] && extra=(-H "$2")
  out=$($ON_LOAD timeout -k 5 "$BOUND" wrk -t "$LOAD_THREADS" -c "$CONNS" -d "${DURATION}s" --latency -H "Host: app.test" "${extra[@]}" "$1" 2>&1) ||
    echo "run.sh: $1: wrk failed: $(tail -n 3 <<<"$out")" >&2
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then echo "run.sh: $1: $(grep 'Non-2xx\|Socket errors' <<<"$out")" >&2; fi
  local rps p50 p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out" | to_ms)
  p99=$(awk '$1=="99%" {print $2}' <<<"$out" | to_ms)
  echo "${rps:-0} ${p50:-0} ${p99:-0}"
}

run_h2() {  # url [log name] -> "rps p50 p99"
  local log="$DIR/${2:-h2}.log" out
  rm -f "$log"
  out=$($ON_LOAD timeout -k 5 "$BOUND" h2load -t "$LOAD_THREADS" -c "$CONNS" -m 10 -D "$DURATION" --log-file="$log" "$1" 2>&1) ||
    echo "run.sh: $1: h2load failed: $(tail -n 3 <<<"$out")" >&2
  touch "$log"
  local bad
  bad=$(awk '$2 < 200 || $2 >= 300' "$log" | wc -l)
  if [ "$bad" -gt 0 ]; then echo "run.sh: $1: $bad answers other than 2xx" >&2; fi
  local rps p50 p99
  rps=$(awk '/^finished in/ {print $4}' <<<"$out")
  read -r p50 p99 < <(awk '{print $3}' "$log" | sort -n | awk '{a[NR]=$1} END {if (NR==0) {print "0 0"; exit}; i50=int(NR*0.50); i99=int(NR*0.99); if (i50<1) i50=1; if (i99<1) i99=1; printf "%.3f %.3f\n", a[i50]/1000, a[i99]/1000}')
  echo "${rps:-0} ${p50:-0} ${p99:-0}"
}

run_one() {  # server proto size [log name] -> "rps p50 p99"
  local hdr
  hdr=$(header_of "$1" "$2")
  case $2 in
    http1) run_wrk "http://127.0.0.1:${PLAIN[$1]}/$3" "$hdr" ;;
    tls) run_wrk "https://127.0.0.1:${TLSP[$1]}/$3" "$hdr" ;;
    h2) run_h2 "https://127.0.0.1:${TLSP[$1]}/$3" "${4:-h2}" ;;
  esac
}

# A generator whose run outlives its duration by far is stopped: h2load
# once kept waiting on a stream that never ended, 3 minutes past its 5 s,
# in a paired run at 100 KiB. The run then counts as failed (the paired
# rounds run it again).
BOUND=$(( DURATION * 2 + 20 ))

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "-"}'; }

printf "threads=%s connections=%s duration=%ss rounds=%s (h2: 10 streams per connection), upstream keep-alive %ss\n" \
  "$THREADS" "$CONNS" "$DURATION" "$ROUNDS" "$UP_KEEPALIVE"
if [ -n "$ON_PROXY" ]; then
  printf "pinned: proxies on processors %s, upstream on %s, load generators on %s\n" "$PROXY_CPUS" "$UP_CPUS" "$LOAD_CPUS"
fi
# The better peer of each case in table "best", by requests per CPU second,
# for the paired runs.
declare -A BEST_PEER
for table in $TABLES; do
  case $table in
    best) peers=$PEERS_BEST; printf "\ntable best: the peers at their best (idle upstream connections uncapped)\n" ;;
    caps) peers=$PEERS_CAPS; printf "\ntable caps: every peer held to the proxy's idle caps (32 per app address in all)\n" ;;
    *) echo "run.sh: no table \"$table\"" >&2; exit 2 ;;
  esac
  printf "%-6s %-5s %-15s %9s %7s %7s %6s %9s %7s %7s %6s %5s  %s\n" proto size server "req/s" "p50 ms" "p99 ms" "cpu s" \
    "req/cpu-s" "x nginx" "x hapr" "up/1k" "up %" "req/cpu-s of each round"
  for size in $SIZES; do
    for proto in $PROTOS; do
      declare -A all_q all_p50 all_p99 all_cpu all_pc all_up all_busy
      servers=""
      for server in $peers $OURS; do gated "$server" && [ "$proto" = h2 ] && continue; servers+=" $server"; done
      # The servers take turns round by round, so that a slow spell of the
      # machine falls on all of them rather than on one.
      for ((round = 1; round <= ROUNDS; round++)); do
        for server in $servers; do
          # shellcheck disable=SC2086
          pids=$(pids_of "$server" "$proto"); t0=$(ticks $pids); a0=$(up_accepts); u0=$(ticks $UP_PIDS)
          r=$(run_one "$server" "$proto" "$size")
          # shellcheck disable=SC2086
          t1=$(ticks $pids); a1=$(up_accepts); u1=$(ticks $UP_PIDS)
          all_busy[$server]+=" $(awk -v a="$u0" -v b="$u1" -v hz="$HZ" -v d="$DURATION" -v w="$UP_WORKERS" \
            'BEGIN {printf "%.0f", (b - a) / hz * 100 / (d * w)}')"
          tally "$server" "$t0" "$t1" "$r"
          all_up[$server]+=" $(awk -v a="$a0" -v b="$a1" -v q="${r%% *}" -v d="$DURATION" \
            'BEGIN {n = q * d; if (n > 0) printf "%.1f", (b - a - 1) * 1000 / n; else print 0}')"
        done
      done
      # Each column is the median of the rounds on its own; the ratios are
      # to the better nginx and to HAProxy, per CPU second.
      best_ng=0 ha=0 best_name="" best_pc=0
      for server in $peers; do
        pc=$(median <<<"${all_pc[$server]}")
        case $server in
          haproxy*) awk -v a="$pc" -v b="$ha" 'BEGIN {exit !(a > b)}' && ha=$pc ;;
          *) awk -v a="$pc" -v b="$best_ng" 'BEGIN {exit !(a > b)}' && best_ng=$pc ;;
        esac
        awk -v a="$pc" -v b="$best_pc" 'BEGIN {exit !(a > b)}' && { best_pc=$pc; best_name=$server; }
      done
      [ "$table" = best ] && BEST_PEER[$proto-$size]=$best_name
      for server in $servers; do
        q=$(median <<<"${all_q[$server]}"); pc=$(median <<<"${all_pc[$server]}")
        printf "%-6s %-5s %-15s %9.0f %7s %7s %6s %9s %7s %7s %6s %5s  %s\n" "$proto" "$size" "$server" "$q" \
          "$(median <<<"${all_p50[$server]}")" "$(median <<<"${all_p99[$server]}")" "$(median <<<"${all_cpu[$server]}")" \
          "$pc" "$(ratio "$pc" "$best_ng")" "$(ratio "$pc" "$ha")" "$(median <<<"${all_up[$server]}")" \
          "$(median <<<"${all_busy[$server]}")" "${all_pc[$server]}"
      done
      unset all_q all_p50 all_p99 all_cpu all_pc all_up all_busy
    done
  done
done

# Paired runs: the better peer of the case (from table "best") and one of
# ours are loaded at the same time, each by its own generator, so that
# whatever else the machine does in that moment falls on both alike. Only
# the requests per CPU second are compared: the two share the processors,
# so their requests/s and latencies say less here. The ratio is taken
# within each round, then the median of the rounds.
if [ "$PAIRED" = 1 ] && [[ " $TABLES " == *" best "* ]]; then
  printf "\npaired runs (the better peer of the case and one of ours loaded at the same time), median of %s rounds\n" "$ROUNDS"
  printf "%-6s %-5s %-11s %-11s %14s %14s %7s\n" proto size server peer "peer req/cpu-s" "ours req/cpu-s" "x peer"
  per_cpu() { awk -v q="$1" -v a="$2" -v b="$3" -v hz="$HZ" -v d="$DURATION" 'BEGIN {c = (b - a) / hz; if (c > 0) printf "%.0f", q * d / c; else print 0}'; }
  # One line of paired rounds: ours against peer, in $proto and $size.
  pair() {  # server peer
    local server=$1 peer=$2 peer_all="" ours_all="" ratio_all="" tries=0 round peer_run pp op n0 q0 n1 q1 nq qq npc qpc
    for ((round = 1; round <= ROUNDS; round++)); do
      # shellcheck disable=SC2086
      pp=$(pids_of "$peer" "$proto"); op=$(pids_of "$server" "$proto")
      # shellcheck disable=SC2086
      n0=$(ticks $pp); q0=$(ticks $op)
      run_one "$peer" "$proto" "$size" h2-peer >"$DIR/pair-peer" &
      # Taken at once: the process substitutions of the run in the
      # foreground set $! too, and waiting on one of those would read the
      # peer's side before it ended and let it run into the next round.
      peer_run=$!
      run_one "$server" "$proto" "$size" h2-ours >"$DIR/pair-ours"
      wait "$peer_run" || true
      # shellcheck disable=SC2086
      n1=$(ticks $pp); q1=$(ticks $op)
      nq=$(awk '{print $1 + 0}' "$DIR/pair-peer"); qq=$(awk '{print $1 + 0}' "$DIR/pair-ours")
      npc=$(per_cpu "$nq" "$n0" "$n1"); qpc=$(per_cpu "$qq" "$q0" "$q1")
      # A round with nothing measured on one side (no answers, or no CPU
      # time counted) is run again, twice at most for the pair.
      if [ "$npc" = 0 ] || [ "$qpc" = 0 ]; then
        if [ $(( tries += 1 )) -le 2 ]; then
          echo "run.sh: paired $proto $size $server and $peer: nothing measured on one side; the round is run again" >&2
          round=$(( round - 1 ))
        else
          # Left out, not counted as a ratio of 0.
          echo "run.sh: paired $proto $size $server and $peer: nothing measured on one side again; the round is left out" >&2
        fi
        continue
      fi
      peer_all+=" $npc"; ours_all+=" $qpc"
      ratio_all+=" $(awk -v a="$qpc" -v b="$npc" 'BEGIN {if (b > 0) printf "%.3f", a / b; else print 0}')"
    done
    printf "%-6s %-5s %-11s %-11s %14s %14s %7.2f   (ratios:%s)\n" "$proto" "$size" "$server" "$peer" \
      "$(median <<<"$peer_all")" "$(median <<<"$ours_all")" "$(median <<<"$ratio_all")" "$ratio_all"
  }
  for size in $SIZES; do
    for proto in $PROTOS; do
      for server in $OURS; do
        gated "$server" && [ "$proto" = h2 ] && continue
        pair "$server" "${BEST_PEER[$proto-$size]}"
      done
      # The two builds against each other too: the finest comparison of
      # them, as whatever else the machine does falls on both alike.
      if [ -n "$BASELINE" ]; then
        pair quorvane base
        if [ "$GATED" = 1 ] && [ "$proto" != h2 ]; then pair qv-gated gated-base; fi
      fi
    done
  done
fi
