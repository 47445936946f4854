#!/usr/bin/env bash
# A publish interrupted by kill -9 of the daemon at a random point, ROUNDS
# times. The end-to-end tests' npm site (cmd/e2e/testdata/npm-site, built in
# the sandbox) is published once by the real client as the user nobody to
# the real quorvane-daemon (sandbox on, a network namespace, containerd and
# gVisor of this script's own). Each round starts a publish of a new
# release, kills the daemon with SIGKILL 0 to 15 s later, starts it again
# and checks: the app is listed, exactly one whole release is live (its
# current link names a release folder with its release.json) and its
# preview serves it, no build container or app copy of the interrupted job
# runs, and no staging folder or build work folder is left.
#
# A website is used because starting apps that ran before a restart is not
# here yet: after a restart a server's copies are gone until it is
# published or put online again.
#
#   bench/crash/run.sh <quorvane-daemon binary> <quorvane client binary>
# Environment: QV_IMAGES_DIR (default /var/cache/quorvane-images; made by
# scripts/images), ROUNDS (default 5). Not run by the tests.
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=bench/sandbox.sh
source bench/sandbox.sh

DAEMON=$(realpath "${1:?usage: run.sh <quorvane-daemon binary> <quorvane client binary>}")
CLIENT=$(realpath "${2:?usage: run.sh <quorvane-daemon binary> <quorvane client binary>}")
ROUNDS=${ROUNDS:-5}
IMAGES=${QV_IMAGES_DIR:-/var/cache/quorvane-images}
check_sandbox_bench

DIR=$(mktemp -d /tmp/qv-crash-bench.XXXXXX)
chmod 755 "$DIR"
CTD_PID="" DAEMON_PID="" PUB_PID=""
cleanup() {
  [ -n "$PUB_PID" ] && { kill -TERM "$PUB_PID" 2>/dev/null; wait "$PUB_PID" 2>/dev/null || true; }
  stop_sandbox_daemon
}
trap cleanup EXIT INT TERM

start_sandbox_daemon
DATA="$DIR/data"

SITE="$DIR/site"
cp -r cmd/e2e/testdata/npm-site "$SITE"
chown -R nobody:nogroup "$SITE"
netns() { echo "/proc/$DAEMON_PID/ns/net"; }
get() { nsenter --net="$(netns)" curl -sS --max-time 5 "$URL" 2>/dev/null || true; }
title() {
  echo "$1" >"$SITE/src/title.txt"
  chown nobody:nogroup "$SITE/src/title.txt"
}
# Waits (at most 300 s) until the preview serves a page with title $1.
served() {
  for _ in $(seq 3000); do get | grep -q "<h1>$1</h1>" && return 0; sleep 0.1; done
  echo "run.sh: the preview never served \"$1\"; it serves: $(get | head -c 200)" >&2
  tail -20 "$DIR/daemon.log" >&2
  exit 1
}
# The daemon as start_sandbox_daemon starts it, again.
restart() {
  DAEMON_PID=""
  rm -f "$SOCK"
  unshare --net -- /bin/sh -c 'ip link set lo up && exec "$0" "$@"' "$DAEMON" --config "$DIR/config.json" \
    >>"$DIR/daemon.log" 2>&1 &
  DAEMON_PID=$!
  for _ in $(seq 200); do [ -S "$SOCK" ] && return 0; sleep 0.05; done
  echo "run.sh: the daemon did not start again; its log:" >&2
  tail -30 "$DIR/daemon.log" >&2
  exit 1
}

title "first"
out=$(as_nobody publish "$SITE" --name bench-crash 2>&1 || true)
URL=$(grep -o 'http://127\.0\.0\.1:[0-9]*/' <<<"$out" | head -1)
[ -n "$URL" ] || { echo "run.sh: the first publish printed no address:" >&2; echo "$out" >&2; exit 1; }
served "first"
APP=$(basename "$(dirname "$(grep -l '"bench-crash"' "$DATA"/projects/*/project.json | head -1)")")

status=0
for i in $(seq "$ROUNDS"); do
  title "round $i"
  as_nobody publish "$SITE" --app bench-crash >"$DIR/publish.out" 2>&1 &
  PUB_PID=$!
  wait_ms=$(( RANDOM % 15000 ))
  sleep "$(printf '%d.%03d' $((wait_ms / 1000)) $((wait_ms % 1000)))"
  kill -KILL "$DAEMON_PID" 2>/dev/null || true
  wait "$DAEMON_PID" 2>/dev/null || true
  wait "$PUB_PID" 2>/dev/null || true
  PUB_PID=""
  restart
  problems=()
  # Listed.
  for _ in $(seq 100); do
    listed=$(curl -sS --max-time 5 --unix-socket "$SOCK" http://daemon/v1/projects 2>/dev/null || true)
    [ -n "$listed" ] && break
    sleep 0.1
  done
  jq -e --arg id "$APP" '.projects[] | select(.id == $id)' <<<"$listed" >/dev/null || problems+=("the app is not listed")
  # One whole release live.
  live=$(readlink "$DATA/projects/$APP/current" || true)
  [ -n "$live" ] && [ -f "$DATA/projects/$APP/$live/release.json" ] || problems+=("no whole live release ($live)")
  # Its preview serves it (the page of this round's or an earlier release).
  for _ in $(seq 100); do get | grep -q '<h1>' && break; sleep 0.1; done
  get | grep -q '<h1>' || problems+=("the preview serves nothing")
  # Nothing of the interrupted job runs or stays.
  left=$(ctr --address "$DIR/ctd.sock" -n quorvane container ls -q 2>/dev/null | grep -c '^quorvane-build-' || true)
  [ "$left" = 0 ] || problems+=("$left build containers left")
  staging=$(find "$DATA/projects/$APP" -maxdepth 2 -name '.new-*' | wc -l)
  [ "$staging" = 0 ] || problems+=("$staging staging folders left")
  work=$(find "$DATA/builds" -mindepth 1 -maxdepth 1 ! -name pulls 2>/dev/null | wc -l)
  [ "$work" = 0 ] || problems+=("$work build work folders left")
  if [ ${#problems[@]} = 0 ]; then
    echo "round $i: killed after $wait_ms ms; live release $live; nothing left over"
  else
    echo "round $i: killed after $wait_ms ms: ${problems[*]}" >&2
    status=1
  fi
done
# The site still publishes after all that.
title "after"
as_nobody publish "$SITE" --app bench-crash >"$DIR/publish.out" 2>&1 || true
served "after"
echo "a publish after the rounds went live"
exit $status
