#!/usr/bin/env bash
# A publish interrupted by kill -9 of the daemon at a random point, ROUNDS
# times. An app of the end-to-end tests is published once by the real client
# as the user nobody to the real quorvane-daemon (sandbox on, a network
# namespace, containerd and gVisor of this script's own): the Node.js server
# (cmd/e2e/testdata/node-server, KIND=node, the default) or the npm site
# (cmd/e2e/testdata/npm-site, KIND=site), both built in the sandbox. Each
# round starts a publish of a new release, kills the daemon with SIGKILL 0 to
# 15 s later (20 s for the server), starts it again and checks: the app is
# listed, exactly one whole release is live (its current link names a release
# folder with its release.json) and its preview serves it, no build container
# of the interrupted job runs, a server runs exactly one copy and it is of the
# live release, and no staging folder or build work folder is left.
#
#   bench/crash/run.sh <quorvane-daemon binary> <quorvane client binary>
# Environment: QV_IMAGES_DIR (default /var/cache/quorvane-images; made by
# scripts/images), ROUNDS (default 5), KIND (node or site), KILL_MS (the
# latest kill in ms after the publish starts). Not run by the tests.
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=bench/sandbox.sh
source bench/sandbox.sh

DAEMON=$(realpath "${1:?usage: run.sh <quorvane-daemon binary> <quorvane client binary>}")
CLIENT=$(realpath "${2:?usage: run.sh <quorvane-daemon binary> <quorvane client binary>}")
ROUNDS=${ROUNDS:-5}
KIND=${KIND:-node}
case "$KIND" in node | site) ;; *) echo "run.sh: KIND is node or site" >&2; exit 2 ;; esac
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

SITE="$DIR/app"
netns() { echo "/proc/$DAEMON_PID/ns/net"; }
get() { nsenter --net="$(netns)" curl -sS --max-time 5 "$URL" 2>/dev/null || true; }
if [ "$KIND" = node ]; then
  cp -r cmd/e2e/testdata/node-server "$SITE"
  # A server's release says its word; the site's page has it as its title.
  title() { echo "$1" >"$SITE/release.txt"; chown nobody:nogroup "$SITE/release.txt"; }
  says() { [ "$(get)" = "release $1" ]; }
  serves_any() { get | grep -q '^release '; }
  KILL_WITHIN=20000
else
  cp -r cmd/e2e/testdata/npm-site "$SITE"
  title() { echo "$1" >"$SITE/src/title.txt"; chown nobody:nogroup "$SITE/src/title.txt"; }
  says() { get | grep -q "<h1>$1</h1>"; }
  serves_any() { get | grep -q '<h1>'; }
  KILL_WITHIN=15000
fi
chown -R nobody:nogroup "$SITE"
# Waits (at most 300 s) until the preview serves release $1.
served() {
  for _ in $(seq 3000); do says "$1" && return 0; sleep 0.1; done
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
  wait_ms=$(( (RANDOM * 32768 + RANDOM) % ${KILL_MS:-$KILL_WITHIN} ))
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
  # Its preview serves it (this round's or an earlier release); a server's
  # copy is started again after the restart first.
  for _ in $(seq 600); do serves_any && break; sleep 0.1; done
  serves_any || problems+=("the preview serves nothing")
  # Nothing of the interrupted job runs or stays.
  left=$(ctr --address "$DIR/ctd.sock" -n quorvane container ls -q 2>/dev/null | grep -c '^quorvane-build-' || true)
  [ "$left" = 0 ] || problems+=("$left build containers left")
  if [ "$KIND" = node ]; then
    # One copy, of the live release (copy ids end with the release id, in
    # lower case).
    copies=$(ctr --address "$DIR/ctd.sock" -n quorvane task ls 2>/dev/null | awk '$1 ~ /^quorvane-app-/ && $3 == "RUNNING" {print $1}')
    n=$(grep -c . <<<"$copies" || true)
    [ "$n" = 1 ] || problems+=("$n app copies run: $(tr '\n' ' ' <<<"$copies")")
    want=$(tr 'A-Z_' 'a-z-' <<<"$(basename "$live")")
    grep -v -- "-$want\$" <<<"$copies" | grep -q . && problems+=("a copy of another release than $live runs")
    containers=$(ctr --address "$DIR/ctd.sock" -n quorvane container ls -q 2>/dev/null | grep -c '^quorvane-app-' || true)
    [ "$containers" = "$n" ] || problems+=("$containers app containers for $n running copies")
  fi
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
