#!/usr/bin/env bash
# How long publishing a website that needs a build takes, next to a bare
# runsc run of the same build. The example examples/built-site (npm, one
# local dependency, nothing fetched) is published by the real client as the
# unprivileged user nobody to the real quorvane-daemon, which runs with the
# sandbox on in a network namespace of this script's own, against a
# containerd of its own (private config, root and socket in a temporary
# folder), and builds it under gVisor on the build network. The image cache
# is warm: the Node stand-in image of the pin table is imported into that
# containerd from the cache's OCI layout before anything is timed, and one
# publish that is not timed unpacks it.
#
# The bare run is runsc itself (started the same way as the daemon's
# wrapper starts it: ptrace, gVisor's own network stack, in a fresh network
# namespace) on the same image's root file system, unpacked by umoci, with
# the same build script the builder writes for this plan and the same three
# mounts, user and environment; no containerd, no CNI network, no copy of
# the source as its owner, no release.
#
# Each figure is the median of ROUNDS runs (default 3) in wall-clock
# seconds. Not run by the tests: the figures depend on the machine and on
# what else runs on it.
#
#   bench/build/run.sh <quorvane-daemon binary> <quorvane client binary>
# Environment: QV_IMAGES_DIR (default /var/cache/quorvane-images; made by
# scripts/images), ROUNDS.
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=bench/sandbox.sh
source bench/sandbox.sh

DAEMON=$(realpath "${1:?usage: run.sh <quorvane-daemon binary> <quorvane client binary>}")
CLIENT=$(realpath "${2:?usage: run.sh <quorvane-daemon binary> <quorvane client binary>}")
ROUNDS=${ROUNDS:-3}
IMAGES=${QV_IMAGES_DIR:-/var/cache/quorvane-images}
check_sandbox_bench

DIR=$(mktemp -d /tmp/qv-build-bench.XXXXXX)
chmod 755 "$DIR"
CTD_PID="" DAEMON_PID=""
trap stop_sandbox_daemon EXIT INT TERM

start_sandbox_daemon

cp -r examples/built-site "$DIR/site"
chown -R nobody:nogroup "$DIR/site"
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
now() { date +%s.%N; }

# Not timed: the first publish makes the app and unpacks the image.
out=$(as_nobody publish "$DIR/site" --name bench-site 2>&1 || true)
URL=$(grep -o 'http://127\.0\.0\.1:[0-9]*/' <<<"$out" | head -1)
[ -n "$URL" ] || { echo "run.sh: the first publish printed no address:" >&2; echo "$out" >&2; tail -20 "$DIR/daemon.log" >&2; exit 1; }
served() { nsenter --net="/proc/$DAEMON_PID/ns/net" curl -sS --max-time 10 "$URL"; }
served | grep -q "A site that needs a build" || { echo "run.sh: the preview does not serve the build's output" >&2; exit 1; }

publish_times=()
for _ in $(seq "$ROUNDS"); do
  t0=$(now)
  as_nobody publish "$DIR/site" --app bench-site >/dev/null 2>&1 || true
  t1=$(now)
  served | grep -q "A site that needs a build" || { echo "run.sh: a timed publish served no build output" >&2; exit 1; }
  publish_times+=("$(echo "$t1 - $t0" | bc -l)")
done

# The bare run: the same image's root file system, the same script.
umoci unpack --image "$IMAGES/layouts/library_node_22:img" "$DIR/bundle" >/dev/null
SCRIPT=$'set -eu\nmkdir -p "$HOME/app"\ncp -R /src/. "$HOME/app/"\ncd "$HOME/app"\necho \'qv-step: installing\'\n\'npm\' \'install\' \'--no-audit\' \'--no-fund\'\necho \'qv-step: building\'\n\'npm\' \'run\' \'build\'\necho \'qv-step: building\'\ntest -d \'dist\'\ncp -R \'dist\'/. /out/\n'
BUID=210999
bare_times=()
for i in $(seq "$ROUNDS"); do
  w="$DIR/bare$i"
  mkdir -p "$w/out" "$w/home"
  cp -r examples/built-site "$w/src"
  chown -R "$BUID:$BUID" "$w/out" "$w/home"
  jq --arg s "$SCRIPT" --arg w "$w" --argjson u "$BUID" '
    .process.args = ["sh", "-c", $s] | .process.cwd = "/home/quorvane" | .process.terminal = false |
    .process.user = {uid: $u, gid: $u} |
    .process.env = ["HOME=/home/quorvane", "USER=quorvane", "CI=true", "COREPACK_ENABLE_DOWNLOAD_PROMPT=0",
                    "NPM_CONFIG_UPDATE_NOTIFIER=false", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"] |
    .mounts += [{destination: "/src", type: "bind", source: ($w + "/src"), options: ["rbind", "ro"]},
                {destination: "/out", type: "bind", source: ($w + "/out"), options: ["rbind", "rw"]},
                {destination: "/home/quorvane", type: "bind", source: ($w + "/home"), options: ["rbind", "rw"]}] |
    .linux.namespaces = [{type: "pid"}, {type: "ipc"}, {type: "uts"}, {type: "mount"}]' \
    "$DIR/bundle/config.json" >"$DIR/bundle/config.run.json"
  mv "$DIR/bundle/config.run.json" "$DIR/bundle/config.json"
  t0=$(now)
  unshare --net -- "$HOST/opt/quorvane/bin/runsc-quorvane" --root "$DIR/runsc-state" run --bundle "$DIR/bundle" \
    "qv-bench-$$-$i" >"$w/log" 2>&1 </dev/null || { echo "run.sh: the bare run failed:" >&2; tail -20 "$w/log" >&2; exit 1; }
  t1=$(now)
  [ -f "$w/out/index.html" ] || { echo "run.sh: the bare run made no output" >&2; exit 1; }
  bare_times+=("$(echo "$t1 - $t0" | bc -l)")
done

p=$(printf '%s\n' "${publish_times[@]}" | median)
b=$(printf '%s\n' "${bare_times[@]}" | median)
printf 'publish of examples/built-site, warm image (median of %d): %.2f s   [%s]\n' "$ROUNDS" "$p" "${publish_times[*]}"
printf 'bare runsc run of its build (median of %d):             %.2f s   [%s]\n' "$ROUNDS" "$b" "${bare_times[*]}"
printf 'what the publish adds around the build:                 %.2f s\n' "$(echo "$p - $b" | bc -l)"
