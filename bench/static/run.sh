#!/usr/bin/env bash
# A published static site served through the daemon's real serving path,
# next to nginx serving the same folder. The real quorvane-daemon runs on a
# configuration of its own in a temporary folder; the real client publishes
# the folder as an unprivileged user (nobody), which, with the publishing
# notice not accepted, makes the site this computer's own preview on
# 127.0.0.1:47000-47999. nginx serves the same folder with 1 and with 2
# workers (the daemon serves previews on one loop), sendfile and
# tcp_nopush on, no access log, and its listener deferred as the daemon's
# is (a connection is handed over once its request came). For files of 1 KiB and 100 KiB, wrk
# over loopback with kept-alive connections and with a new connection per
# request ("Connection: close") prints requests/s, p50 and p99, the CPU
# seconds the serving processes used (the daemon's include its static-site
# server, which is the same process) and the requests per CPU second, the
# per-core figure, with its ratios to nginx with one and with two workers.
#
# Every server must give each file whole (status and body) before anything
# is measured, and a run that sees answers other than 2xx says so. Not run
# by the tests: the figures depend on the machine and on what else runs.
# Where a profile is wanted rather than figures, qv-preview-bench serves a
# folder through a preview alone (under callgrind, for one).
#
#   bench/static/run.sh <quorvane-daemon binary> <quorvane client binary>
# Environment: CONNS (default 64), DURATION (seconds per run, default 5),
# SIZES (default "1k 100k"), MODES (default "keep close"), ROUNDS (default
# 3): the servers take turns this many times and each figure printed is the
# median of the rounds; PIN=0 leaves the scheduler to place everything;
# BASELINE=<another quorvane-daemon binary> runs that one too, on a
# configuration and a publish of its own, in the same rounds (as
# "baseline"), to compare two builds side by side; OPEN_FILE_CACHE=1 lets
# nginx keep the files open between requests (open_file_cache), as a
# server of a folder that seldom changes may be set up; COUNTS=1 adds,
# for each run, the serving processes' system calls and context switches
# per request (perf's software counters, which the load of the rest of the
# machine moves far less than it moves throughput) and their CPU time per
# request in microseconds, in user space and in the kernel apart.
#
# With enough processors (6 or more) every server is pinned to processors
# 0-1 and wrk to the rest (or to LOAD_CPUS, a taskset list, when other work
# holds some of them), as bench/proxy does, so that the servers run on the
# same cores and the generator does not take turns with them.
set -euo pipefail
# shellcheck source=bench/measure.sh
source "$(dirname "$0")/../measure.sh"

DAEMON=${1:?usage: run.sh <quorvane-daemon binary> <quorvane client binary>}
CLIENT=${2:?usage: run.sh <quorvane-daemon binary> <quorvane client binary>}
CONNS=${CONNS:-64}
DURATION=${DURATION:-5}
SIZES=${SIZES:-1k 100k}
MODES=${MODES:-keep close}
ROUNDS=${ROUNDS:-3}
BASELINE=${BASELINE:-}
OPEN_FILE_CACHE=${OPEN_FILE_CACHE:-0}
COUNTS=${COUNTS:-0}
PIN=${PIN:-1}
TOOLS="wrk nginx curl setpriv cmp"
[ "$COUNTS" = 1 ] && TOOLS+=" perf"
for tool in $TOOLS; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "run.sh: the daemon runs as root: run this as root" >&2; exit 1; }
DAEMON=$(realpath "$DAEMON")
[ -n "$BASELINE" ] && BASELINE=$(realpath "$BASELINE")
CLIENT=$(realpath "$CLIENT")
# The unprivileged user who publishes.
PUB_UID=$(id -u nobody) PUB_GID=$(id -g nobody)

ON_SERVER="" ON_LOAD=""
CPUS=$(nproc)
if [ "$PIN" = 1 ] && [ "$CPUS" -ge 6 ]; then
  ON_SERVER="taskset -c 0-1"
  ON_LOAD="taskset -c ${LOAD_CPUS:-2-$(( CPUS - 1 ))}"
fi

DIR=$(mktemp -d /tmp/qv-static-bench.XXXXXX)
# nginx's workers and the publishing user read the folder.
chmod 755 "$DIR"
PIDS=()
DAEMON_PIDS=()
cleanup() {
  for pid in "${DAEMON_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$DIR"
}
trap cleanup EXIT

NG1=18201 NG2=18202
mkdir -p "$DIR/site" "$DIR/ng1" "$DIR/ng2"
echo '<!doctype html><title>bench</title><p>bench</p>' >"$DIR/site/index.html"
head -c 1024 /dev/urandom >"$DIR/site/1k"
head -c 102400 /dev/urandom >"$DIR/site/100k"
chown -R "$PUB_UID:$PUB_GID" "$DIR/site"
chmod 755 "$DIR/site"
chmod 644 "$DIR/site/"*

# A daemon on a configuration of its own (in its own folder under DIR), its
# socket's group the publisher's, so the publisher may call it; the folder
# published without the notice: a preview on this computer, whose address
# the client prints. start_daemon NAME BINARY sets DAEMON_PID_<NAME> and
# PREVIEW_<NAME>.
start_daemon() {
  local name=$1 bin=$2 d="$DIR/d-$1" pid out preview
  mkdir -p "$d/data" "$d/run"
  cat >"$d/config.json" <<CONF
{"data_root": "$d/data", "run_dir": "$d/run", "group_gid": $PUB_GID, "keep_awake": false,
 "site_file": "$d/site-state", "sandbox": {"disabled": true}}
CONF
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DBUS_SYSTEM_BUS_ADDRESS="unix:path=$d/no-bus" ${GLIBC_TUNABLES:+GLIBC_TUNABLES=$GLIBC_TUNABLES} \
    $ON_SERVER "$bin" --config "$d/config.json" >"$d/daemon.log" 2>&1 &
  pid=$!
  DAEMON_PIDS+=("$pid")
  for _ in $(seq 1 600); do [ -S "$d/run/daemon.sock" ] && break; sleep 0.1; done
  [ -S "$d/run/daemon.sock" ] || { echo "run.sh: the daemon $bin made no socket:" >&2; cat "$d/daemon.log" >&2; exit 1; }
  out=$(cd "$DIR/site" && env -i PATH=/usr/bin:/bin HOME=/nonexistent QV_SOCKET="$d/run/daemon.sock" \
    setpriv --reuid="$PUB_UID" --regid="$PUB_GID" --clear-groups "$CLIENT" publish "$DIR/site" 2>&1 </dev/null || true)
  preview=$(grep -o 'http://127\.0\.0\.1:[0-9]*/' <<<"$out" | head -n 1 || true)
  [ -n "$preview" ] || { echo "run.sh: the publish printed no preview address:" >&2; echo "$out" >&2; exit 1; }
  eval "DAEMON_PID_$name=$pid PREVIEW_$name=$preview"
}
start_daemon new "$DAEMON"
[ -n "$BASELINE" ] && start_daemon old "$BASELINE"

NG_CACHE=""
[ "$OPEN_FILE_CACHE" = 1 ] && NG_CACHE="open_file_cache max=1000 inactive=60s; open_file_cache_valid 60s;"
for n in 1 2; do
  cat >"$DIR/ng$n.conf" <<CONF
daemon off;
pid $DIR/ng$n/nginx.pid;
error_log $DIR/ng$n/error.log warn;
worker_processes $n;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  $NG_CACHE
  client_body_temp_path $DIR/ng$n;
  types { text/html html; }
  default_type application/octet-stream;
  server { listen 127.0.0.1:$(eval echo \$NG$n) deferred; root $DIR/site; }
}
CONF
  $ON_SERVER nginx -c "$DIR/ng$n.conf" & PIDS+=($!)
  eval "NG${n}_PID=$!"
done
sleep 1

url_of() {  # server size -> URL
  case $1 in
    quorvane) echo "${PREVIEW_new}$2" ;;
    baseline) echo "${PREVIEW_old}$2" ;;
    nginx-1) echo "http://127.0.0.1:$NG1/$2" ;;
    nginx-2) echo "http://127.0.0.1:$NG2/$2" ;;
  esac
}
SERVERS="nginx-1 nginx-2 quorvane"
[ -n "$BASELINE" ] && SERVERS+=" baseline"

# Every server must give every file whole before anything is measured.
for server in $SERVERS; do
  for size in 1k 100k; do
    url=$(url_of "$server" "$size")
    code=$(curl -s -o "$DIR/got" -w '%{http_code}' "$url" || true)
    [ "$code" = 200 ] && cmp -s "$DIR/got" "$DIR/site/$size" ||
      { echo "run.sh: $url answered $code or not the whole file" >&2; exit 1; }
  done
done

# The processes whose CPU time a server's figures count (ticks, from
# bench/measure.sh, adds up all their threads).
pids_of() {
  case $1 in
    quorvane) echo "$DAEMON_PID_new" ;;
    baseline) echo "$DAEMON_PID_old" ;;
    nginx-1) pgrep -P "$NG1_PID" | tr '\n' ' ' ;;
    nginx-2) pgrep -P "$NG2_PID" | tr '\n' ' ' ;;
  esac
}


run_wrk() {  # url mode [pids] -> "rps p50 p99 [syscalls/req switches/req]"
  local out extra=() perf_pid="" counted="$DIR/counted"
  [ "$2" = close ] && extra=(-H "Connection: close")
  if [ "$COUNTS" = 1 ]; then
    # Counted over the whole run, every thread of the serving processes.
    perf stat -x, -o "$counted" -e raw_syscalls:sys_enter,context-switches -p "$(tr ' ' ',' <<<"$3" | sed 's/,*$//')" &
    perf_pid=$!
    sleep 0.3
    # shellcheck disable=SC2086
    read -r u0 k0 <<<"$(split_ticks $3)"
  fi
  out=$($ON_LOAD wrk -t 2 -c "$CONNS" -d "${DURATION}s" --latency "${extra[@]}" "$1" 2>&1)
  if [ -n "$perf_pid" ]; then
    # shellcheck disable=SC2086
    read -r u1 k1 <<<"$(split_ticks $3)"
    kill -INT "$perf_pid"; wait "$perf_pid" || true
  fi
  if grep -q "Non-2xx" <<<"$out"; then echo "run.sh: $1: $(grep Non-2xx <<<"$out")" >&2; fi
  local rps p50 p99 n
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out" | to_ms)
  p99=$(awk '$1=="99%" {print $2}' <<<"$out" | to_ms)
  if [ "$COUNTS" = 1 ]; then
    n=$(awk '/requests in/ {print $1}' <<<"$out")
    awk -F, -v n="$n" -v r="$rps $p50 $p99" -v u=$((u1 - u0)) -v k=$((k1 - k0)) -v hz="$HZ" '
      $3 == "raw_syscalls:sys_enter" {s = $1} $3 == "context-switches" {c = $1}
      END {if (n > 0) printf "%s %.2f %.2f %.2f %.2f\n", r, s / n, c / n, u / hz * 1e6 / n, k / hz * 1e6 / n
           else print r " 0 0 0 0"}' "$counted"
  else
    echo "$rps $p50 $p99"
  fi
}


printf "preview %s, connections=%s duration=%ss rounds=%s\n" "$PREVIEW_new" "$CONNS" "$DURATION" "$ROUNDS"
[ -n "$BASELINE" ] && printf "baseline %s: preview %s\n" "$BASELINE" "$PREVIEW_old"
[ "$OPEN_FILE_CACHE" = 1 ] && echo "nginx keeps files open (open_file_cache)"
if [ -n "$ON_SERVER" ]; then
  printf "pinned: servers on processors %s, wrk on %s\n" "${ON_SERVER#taskset -c }" "${ON_LOAD#taskset -c }"
fi
COUNT_HEAD=""
[ "$COUNTS" = 1 ] && COUNT_HEAD=$(printf " %8s %8s %8s %8s" "sys/req" "csw/req" "us-user" "us-kern")
printf "%-5s %-5s %-9s %10s %8s %8s %7s %10s %8s %8s%s\n" mode size server "req/s" "p50 ms" "p99 ms" "cpu s" "req/cpu-s" "x ng-1" "x ng-2" "$COUNT_HEAD"
for size in $SIZES; do
  for mode in $MODES; do
    declare -A all_q all_p50 all_p99 all_cpu all_pc all_sys all_csw all_us all_ks
    # The servers take turns round by round, so that a slow spell of the
    # machine falls on all of them rather than on one.
    for ((round = 1; round <= ROUNDS; round++)); do
      for server in $SERVERS; do
        pids=$(pids_of "$server")
        # shellcheck disable=SC2086
        t0=$(ticks $pids)
        r=$(run_wrk "$(url_of "$server" "$size")" "$mode" "$pids")
        # shellcheck disable=SC2086
        t1=$(ticks $pids)
        read -r rq rp50 rp99 rsys rcsw rus rks <<<"$r"
        tally "$server" "$t0" "$t1" "$rq $rp50 $rp99"
        all_sys[$server]+=" ${rsys:-}"; all_csw[$server]+=" ${rcsw:-}"
        all_us[$server]+=" ${rus:-}"; all_ks[$server]+=" ${rks:-}"
      done
    done
    declare -A med_pc
    for server in $SERVERS; do med_pc[$server]=$(median <<<"${all_pc[$server]}"); done
    for server in $SERVERS; do
      pc=${med_pc[$server]}
      r1=$(awk -v a="$pc" -v b="${med_pc[nginx-1]}" 'BEGIN {if (b>0) printf "%.2f", a/b; else print "-"}')
      r2=$(awk -v a="$pc" -v b="${med_pc[nginx-2]}" 'BEGIN {if (b>0) printf "%.2f", a/b; else print "-"}')
      counts=""
      [ "$COUNTS" = 1 ] && counts=$(printf " %8s %8s %8s %8s" "$(median <<<"${all_sys[$server]}")" \
        "$(median <<<"${all_csw[$server]}")" "$(median <<<"${all_us[$server]}")" "$(median <<<"${all_ks[$server]}")")
      printf "%-5s %-5s %-9s %10.0f %8s %8s %7s %10s %8s %8s%s\n" "$mode" "$size" "$server" \
        "$(median <<<"${all_q[$server]}")" "$(median <<<"${all_p50[$server]}")" "$(median <<<"${all_p99[$server]}")" \
        "$(median <<<"${all_cpu[$server]}")" "$pc" "$r1" "$r2" "$counts"
    done
    unset all_q all_p50 all_p99 all_cpu all_pc all_sys all_csw all_us all_ks med_pc
  done
done
