#!/usr/bin/env bash
# A publish, measured from the command to the new page served. The real
# client, as the user nobody, publishes four kinds of app to the real
# quorvane-daemon (sandbox on: a network namespace, containerd, gVisor and
# build storage of this script's own): the end-to-end tests' Node.js server
# without dependencies (cmd/e2e/testdata/node-server), their Python and Go
# apps (generated Dockerfiles), and a Dockerfile app (that Node.js server's
# files but package.json, with `FROM node:22`, COPY and no RUN). Each kind is published once
# (its first build), then changed by one line ROUNDS times (the text the app
# answers), each change published. A Node.js server is also published
# ROUNDS times more under a new name: the first publish of an app, with the
# Node.js base already at hand, as on a host that ran a publish before.
#
# The figure: the time from the command's start until the app's preview
# answers the new text (status 200 and the whole body), polled every 20 ms;
# a publish that never serves it fails the script. One line per publish,
# then a median and the spread (least-most) per row. The daemon's log, with its timestamps, is kept when
# KEEP_LOG names a file, and the client's output of each publish beside it
# (KEEP_LOG.clients), each line after the milliseconds since the command.
#
#   bench/publish/run.sh <quorvane-daemon binary> <quorvane client binary>
# Environment: QV_IMAGES_DIR (default /var/cache/quorvane-images; made by
# scripts/images; its registry is served inside the daemon's network),
# ROUNDS (default 3), ONLY (kinds to run: node python go dockerfile),
# KEEP_LOG, RUNSC and RUNSC_PLATFORM (bench/sandbox.sh). Not run by the
# tests.
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=bench/sandbox.sh
source bench/sandbox.sh

DAEMON=$(realpath "${1:?usage: run.sh <quorvane-daemon binary> <quorvane client binary>}")
CLIENT=$(realpath "${2:?usage: run.sh <quorvane-daemon binary> <quorvane client binary>}")
ROUNDS=${ROUNDS:-3}
ONLY=${ONLY:-node python go dockerfile}
IMAGES=${QV_IMAGES_DIR:-/var/cache/quorvane-images}
check_sandbox_bench docker-registry

DIR=$(mktemp -d /tmp/qv-served-bench.XXXXXX)
chmod 755 "$DIR"
CTD_PID="" DAEMON_PID="" REGISTRY_PID=""
cleanup() {
  [ -n "$REGISTRY_PID" ] && { kill "$REGISTRY_PID" 2>/dev/null; wait "$REGISTRY_PID" 2>/dev/null || true; }
  if [ -n "${KEEP_LOG:-}" ]; then
    cp "$DIR/daemon.log" "$KEEP_LOG" 2>/dev/null || true
    cp "$DIR/clients.log" "$KEEP_LOG.clients" 2>/dev/null || true
  fi
  stop_sandbox_daemon
}
trap cleanup EXIT
trap 'exit 1' INT TERM

start_sandbox_daemon
# A resolver that answers, as a host has: without it an app that looks up
# its own host name at its start (Python's http.server does) waits 10 s.
start_standin_resolver
NETNS="/proc/$DAEMON_PID/ns/net"
# The mirror the pins name, inside the daemon's network, reading the cache.
nsenter --net="$NETNS" docker-registry serve "$IMAGES/registry.yml" >"$DIR/registry.log" 2>&1 &
REGISTRY_PID=$!
# The notice accepted, as on a host its owner set up: a publish goes the
# whole way instead of stopping at it.
env -i PATH=/usr/bin:/bin HOME=/root QV_SOCKET="$SOCK" "$CLIENT" notice accept --accept-terms </dev/null >/dev/null

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
# The preview's status and its whole body as one text, the body's last
# newline kept: a page counts as served only as "200 <text>" and a newline,
# which is what each of the apps answers.
got() {
  rm -f "$DIR/body"
  nsenter --net="$NETNS" curl -sS --max-time 2 -o "$DIR/body" -w '%{http_code}' "$1" 2>/dev/null || true
  printf ' '
  cat "$DIR/body" 2>/dev/null || true
  printf '.'
}
served() { [ "$(got "$1")" = "200 $2"$'\n.' ]; }

# The app's source, as nobody's own.
source_of() {
  local kind=$1 app="$DIR/apps/$1"
  mkdir -p "$DIR/apps"
  case $kind in
    node) cp -r cmd/e2e/testdata/node-server "$app" ;;
    python) cp -r cmd/e2e/testdata/python-app "$app" ;;
    go) cp -r cmd/e2e/testdata/go-app "$app" ;;
    dockerfile)
      # Without package.json, which would make it a Node.js app.
      cp -r cmd/e2e/testdata/node-server "$app"
      rm "$app/package.json"
      printf 'FROM node:22\nWORKDIR /app\nCOPY . .\nCMD ["node", "server.js"]\n' >"$app/Dockerfile"
      ;;
  esac
  chown -R nobody:nogroup "$app"
  echo "$app"
}
# The one-line change of round $2, and the text the app answers after it.
change() {
  local kind=$1 n=$2 app="$DIR/apps/$1"
  case $kind in
    node | dockerfile) echo "change $n" >"$app/release.txt" ;;
    python) sed -i "s/hello from python[^\"\\\\]*/hello from python $n/" "$app/app.py" ;;
    go) sed -i "s/hello from go[^\"\\\\]*/hello from go $n/" "$app/main.go" ;;
  esac
}
answer() {
  case $1 in
    node | dockerfile) [ "$2" = 0 ] && echo "release one" || echo "release change $2" ;;
    python) [ "$2" = 0 ] && echo "hello from python" || echo "hello from python $2" ;;
    go) [ "$2" = 0 ] && echo "hello from go" || echo "hello from go $2" ;;
  esac
}

# Runs one publish (client arguments after the expected text) and prints
# the milliseconds from its start until the app's preview serves want. The
# first publish of an app takes the preview's address from the client's
# output and leaves it in $DIR/url, where the app's later publishes find it
# (each runs in a subshell of its own, which no variable outlives), so that
# they are polled from their start, not from the client's last lines.
timed_publish() {
  local want=$1 start took out="$DIR/publish.out" url
  shift
  url=$(cat "$DIR/url" 2>/dev/null || true)
  start=$(now_ms)
  # Each line of the client's output with the milliseconds since the
  # command's start, for KEEP_LOG's clients file.
  as_nobody publish "$@" 2>&1 | while IFS= read -r line; do
    printf '%6d %s\n' $(( $(date +%s%N) / 1000000 - start )) "$line"
  done >"$out" &
  local pid=$!
  for _ in $(seq 30000); do
    [ -z "$url" ] && url=$(grep -o 'http://127\.0\.0\.1:[0-9]*/' "$out" 2>/dev/null | head -1 || true)
    [ -n "$url" ] && served "$url" "$want" && break
    if [ -z "$url" ] && ! kill -0 "$pid" 2>/dev/null; then
      url=$(grep -o 'http://127\.0\.0\.1:[0-9]*/' "$out" | head -1 || true)
      [ -n "$url" ] || break
    fi
    sleep 0.02
  done
  took=$(( $(now_ms) - start ))
  wait "$pid" || true
  { echo "== publish $* ($took ms to \"$want\")"; cat "$out"; } >>"$DIR/clients.log"
  if [ -z "$url" ] || ! served "$url" "$want"; then
    echo "run.sh: \"$want\" was never served (the last answer: $([ -n "$url" ] && got "$url" | head -c 200)); the client said:" >&2
    cat "$out" >&2
    tail -30 "$DIR/daemon.log" >&2
    exit 1
  fi
  echo "$url" >"$DIR/url"
  echo "$took"
}

stats() {  # milliseconds on stdin: "median s (least-most s)"
  sort -n | awk '{a[NR]=$1} END {printf "%.2f s (%.2f-%.2f)", a[int((NR+1)/2)]/1000, a[1]/1000, a[NR]/1000}'
}
declare -A ROWS
row() { ROWS[$1]+="$2"$'\n'; echo "$1: $(awk -v t="$2" 'BEGIN {printf "%.2f", t/1000}') s" >&2; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
for kind in $ONLY; do
  app=$(source_of "$kind")
  rm -f "$DIR/url"
  row "$kind, first publish" "$(timed_publish "$(answer "$kind" 0)" "$app" --name "bench-$kind")"
  for n in $(seq "$ROUNDS"); do
    change "$kind" "$n"
    row "$kind, one-line change" "$(timed_publish "$(answer "$kind" "$n")" "$app" --app "bench-$kind")"
  done
  if [ "$kind" = node ]; then
    for n in $(seq "$ROUNDS"); do
      cp -r cmd/e2e/testdata/node-server "$DIR/apps/node-$n" && chown -R nobody:nogroup "$DIR/apps/node-$n"
      rm -f "$DIR/url"
      row "node, first publish of a new app" "$(timed_publish "release one" "$DIR/apps/node-$n" --name "bench-node-$n")"
    done
  fi
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
for r in "node, first publish" "node, first publish of a new app" "node, one-line change" \
  "python, first publish" "python, one-line change" "go, first publish" "go, one-line change" \
  "dockerfile, first publish" "dockerfile, one-line change"; do
  [ -n "${ROWS[$r]:-}" ] || continue
  echo "$r: $(printf '%s' "${ROWS[$r]}" | stats)"
done
