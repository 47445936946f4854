#!/usr/bin/env bash
# Going back, measured. The end-to-end tests' Node.js server
# (cmd/e2e/testdata/node-server) is published twice by the real client as the
# user nobody to the real quorvane-daemon (sandbox on, a network namespace,
# containerd and gVisor of this script's own), then `quorvane undo` goes back
# to the first release. The figure: the time from the undo's start until the
# app's preview serves the first release's answer, polled every 20 ms, over
# ROUNDS undos (each followed by a publish of the second release again).
#
#   bench/undo/run.sh <quorvane-daemon binary> <quorvane client binary>
# Environment: QV_IMAGES_DIR (default /var/cache/quorvane-images; made by
# scripts/images), ROUNDS (default 3). Not run by the tests.
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=bench/sandbox.sh
source bench/sandbox.sh

DAEMON=$(realpath "${1:?usage: run.sh <quorvane-daemon binary> <quorvane client binary>}")
CLIENT=$(realpath "${2:?usage: run.sh <quorvane-daemon binary> <quorvane client binary>}")
ROUNDS=${ROUNDS:-3}
IMAGES=${QV_IMAGES_DIR:-/var/cache/quorvane-images}
check_sandbox_bench

DIR=$(mktemp -d /tmp/qv-undo-bench.XXXXXX)
chmod 755 "$DIR"
CTD_PID="" DAEMON_PID=""
cleanup() {
  stop_sandbox_daemon
}
trap cleanup EXIT INT TERM

start_sandbox_daemon
NETNS="/proc/$DAEMON_PID/ns/net"
accept_notice

APP="$DIR/app"
cp -r cmd/e2e/testdata/node-server "$APP"
chown -R nobody:nogroup "$APP"
get() { nsenter --net="$NETNS" curl -sS --max-time 5 "$URL" 2>/dev/null || true; }
# Waits (at most 300 s) until the preview serves $1.
served() {
  for _ in $(seq 3000); do [ "$(get)" = "$1" ] && return 0; sleep 0.1; done
  echo "run.sh: the preview never served \"$1\"; it serves \"$(get)\"" >&2
  [ -f "$DIR/publish.out" ] && cat "$DIR/publish.out" >&2
  tail -20 "$DIR/daemon.log" >&2
  exit 1
}
publish() {
  echo "$1" >"$APP/release.txt"
  chown nobody:nogroup "$APP/release.txt"
  as_nobody publish "$APP" --app bench-undo >"$DIR/publish.out" 2>&1 || true
  served "release $1"
}

echo one >"$APP/release.txt"
out=$(as_nobody publish "$APP" --name bench-undo 2>&1 || true)
URL=$(grep -o 'http://127\.0\.0\.1:[0-9]*/' <<<"$out" | head -1)
[ -n "$URL" ] || { echo "run.sh: the first publish printed no address:" >&2; echo "$out" >&2; exit 1; }
served "release one"
publish two

status=0
for i in $(seq "$ROUNDS"); do
  start=$(date +%s%N)
  as_nobody undo bench-undo >"$DIR/undo.out" 2>&1 &
  UNDO=$!
  # Polled every 20 ms (at most 300 s): the figure must not be the poll's.
  for _ in $(seq 15000); do [ "$(get)" = "release one" ] && break; sleep 0.02; done
  took=$(( ($(date +%s%N) - start) / 1000000 ))
  served "release one"
  wait "$UNDO" || { echo "run.sh: the undo failed:" >&2; cat "$DIR/undo.out" >&2; status=1; }
  echo "undo $i: old content served after $took ms"
  [ "$took" -lt 2000 ] || status=1
  [ "$i" = "$ROUNDS" ] || publish two
done
[ "$status" = 0 ] || echo "FAIL: an undo took 2 s or more to serve the old content (or failed)" >&2
exit $status
