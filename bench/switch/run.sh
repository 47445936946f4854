#!/usr/bin/env bash
# Zero-downtime switches, measured. A Node.js server (the end-to-end
# tests' fixture, cmd/e2e/testdata/node-server) is published by the real
# client as the user nobody to the real quorvane-daemon, which runs with the
# sandbox on in a network namespace of this script's own, against a
# containerd of its own, and runs the server as a gVisor copy on its app
# network. Then a bounded load (wrk, 2 threads, 8 connections, at most 15
# minutes) runs against the app's preview port while the app is published
# five more times, each a new release whose copy takes over from the live
# one. The figures: requests sent, requests that failed (socket errors and
# answers other than 2xx), the daemon's dropped-request count of each
# switch and the switch time (promotion start to the old copy stopped).
# The requests must all succeed and every count be 0.
#
# Last, one more switch with a WebSocket held open through the preview:
# the old copy still holds it when its drain grace (5 s) ends, so the stop
# cuts it and that switch counts 1.
#
#   bench/switch/run.sh <quorvane-daemon binary> <quorvane client binary>
# Environment: QV_IMAGES_DIR (default /var/cache/quorvane-images; made by
# scripts/images). Not run by the tests.
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=bench/sandbox.sh
source bench/sandbox.sh

DAEMON=$(realpath "${1:?usage: run.sh <quorvane-daemon binary> <quorvane client binary>}")
CLIENT=$(realpath "${2:?usage: run.sh <quorvane-daemon binary> <quorvane client binary>}")
SWITCHES=5
IMAGES=${QV_IMAGES_DIR:-/var/cache/quorvane-images}
check_sandbox_bench wrk /usr/bin/python3

DIR=$(mktemp -d /tmp/qv-switch-bench.XXXXXX)
chmod 755 "$DIR"
CTD_PID="" DAEMON_PID="" LOAD_PID="" WS_PID=""
cleanup() {
  for p in "$WS_PID" "$LOAD_PID"; do [ -n "$p" ] && { kill -TERM "$p" 2>/dev/null; wait "$p" 2>/dev/null || true; }; done
  stop_sandbox_daemon
}
trap cleanup EXIT INT TERM

start_sandbox_daemon
NETNS="/proc/$DAEMON_PID/ns/net"
accept_notice

APP="$DIR/app"
cp -r cmd/e2e/testdata/node-server "$APP"
chown -R nobody:nogroup "$APP"
notes() { grep -c "Dropped requests during the switch" "$DIR/daemon.log" || true; }
# Publishes release $1 and waits (at most 60 s after the publish) until the
# daemon has noted what the switch cost.
switch() {
  local before
  before=$(notes)
  echo "$1" >"$APP/release.txt"
  chown nobody:nogroup "$APP/release.txt"
  as_nobody publish "$APP" --app bench-switch >"$DIR/publish.out" 2>&1 || true
  for _ in $(seq 600); do [ "$(notes)" -gt "$before" ] && return 0; sleep 0.1; done
  echo "run.sh: release $1 was not switched to; the publish said:" >&2
  cat "$DIR/publish.out" >&2
  tail -20 "$DIR/daemon.log" >&2
  exit 1
}

# Not measured: the first publish makes the app, unpacks the image and
# starts the first copy.
echo 0 >"$APP/release.txt"
out=$(as_nobody publish "$APP" --name bench-switch 2>&1 || true)
URL=$(grep -o 'http://127\.0\.0\.1:[0-9]*/' <<<"$out" | head -1)
[ -n "$URL" ] || { echo "run.sh: the first publish printed no address:" >&2; echo "$out" >&2; tail -20 "$DIR/daemon.log" >&2; exit 1; }
nsenter --net="$NETNS" curl -sS --max-time 10 "$URL" | grep -q "release 0" ||
  { echo "run.sh: the preview does not serve the app" >&2; tail -20 "$DIR/daemon.log" >&2; exit 1; }
PORT=$(sed -E 's|.*:([0-9]+)/$|\1|' <<<"$URL")

# The load, through the preview port, for as long as the switches take.
nsenter --net="$NETNS" wrk -t2 -c8 -d900s --timeout 10s "$URL" >"$DIR/wrk.out" 2>&1 &
LOAD_PID=$!
sleep 2
for i in $(seq "$SWITCHES"); do switch "$i"; done
sleep 2
kill -INT "$LOAD_PID"
wait "$LOAD_PID" || true
LOAD_PID=""
last=$(nsenter --net="$NETNS" curl -sS --max-time 10 "$URL")

# One more switch with a WebSocket held open past the drain grace.
nsenter --net="$NETNS" /usr/bin/python3 bench/switch/ws_hold.py 127.0.0.1 "$PORT" /ws 60 >"$DIR/ws.out" 2>&1 &
WS_PID=$!
for _ in $(seq 100); do grep -q open "$DIR/ws.out" && break; sleep 0.1; done
grep -q open "$DIR/ws.out" || { echo "run.sh: the WebSocket did not open:" >&2; cat "$DIR/ws.out" >&2; exit 1; }
switch ws
wait "$WS_PID" || true
WS_PID=""

requests=$(grep -Eo '^ *[0-9]+ requests in' "$DIR/wrk.out" | grep -Eo '[0-9]+' || echo 0)
socket_errors=$(grep -Eo 'Socket errors: connect [0-9]+, read [0-9]+, write [0-9]+, timeout [0-9]+' "$DIR/wrk.out" |
  grep -Eo '[0-9]+' | paste -sd+ | bc || true)
non2xx=$(grep -Eo 'Non-2xx or 3xx responses: [0-9]+' "$DIR/wrk.out" | grep -Eo '[0-9]+$' || true)
errors=$(( ${socket_errors:-0} + ${non2xx:-0} ))
mapfile -t counted < <(grep -o 'Dropped requests during the switch: [0-9]* (old copies stopped [0-9]* ms' "$DIR/daemon.log")

echo "load through the preview during $SWITCHES switches (wrk -t2 -c8):"
echo "  requests sent:   $requests"
echo "  requests failed: $errors (socket errors ${socket_errors:-0}, answers not 2xx ${non2xx:-0})"
echo "  served after the last switch: $last"
total=0
for i in $(seq 0 $((SWITCHES - 1))); do
  n=$(grep -Eo 'switch: [0-9]+' <<<"${counted[$i]}" | grep -Eo '[0-9]+')
  ms=$(grep -Eo 'stopped [0-9]+' <<<"${counted[$i]}" | grep -Eo '[0-9]+')
  total=$((total + n))
  echo "  switch $((i + 1)): dropped requests $n, switch time $ms ms (promotion start to old copy stopped)"
done
ws_n=$(grep -Eo 'switch: [0-9]+' <<<"${counted[$SWITCHES]}" | grep -Eo '[0-9]+')
ws_ms=$(grep -Eo 'stopped [0-9]+' <<<"${counted[$SWITCHES]}" | grep -Eo '[0-9]+')
echo "switch with a WebSocket held open: dropped requests $ws_n, switch time $ws_ms ms; the WebSocket was $(tail -1 "$DIR/ws.out")"
status=0
[ "$errors" = 0 ] || { echo "FAIL: $errors requests failed" >&2; status=1; }
[ "$total" = 0 ] || { echo "FAIL: the switches counted $total dropped requests" >&2; status=1; }
[ "$ws_n" = 1 ] || { echo "FAIL: the WebSocket switch counted $ws_n, not 1" >&2; status=1; }
exit $status
