#!/usr/bin/env bash
# How long a warm image build of a Dockerfile app takes through the image
# builder, next to the same buildah command typed by hand. The app is the
# end-to-end walk's fixture (cmd/e2e/testdata/node-image: FROM the Node
# stand-in, `npm ci` of a package inside the project, `node server.js`).
#
# Through the builder (qv-image-bench): the base pinned by the mirror's
# digest and pulled into the build's own store, loaded into buildah's
# storage when it isn't there yet, the build with RUN steps in gVisor
# (ptrace, no network), the image written as an OCI archive and read into
# the build namespace of a containerd of this script's own, the work folder
# removed.
# By hand: the same `buildah build` flags on the same storage, with the base
# already named there, and the same `buildah push` to an OCI archive; no
# pin, no pull, no import.
#
# Both run warm: buildah's layer cache holds every step, the first build of
# each road is not counted. Figures are the median of ROUNDS (default 5) in
# wall-clock seconds. Not run by the tests.
#
#   bench/image/run.sh <qv-image-bench binary>
# Environment: QV_IMAGES_DIR (default /var/cache/quorvane-images; made by
# scripts/images, with its registry running), ROUNDS.
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=bench/sandbox.sh
source bench/sandbox.sh
BENCH=${1:?usage: bench/image/run.sh <qv-image-bench binary>}
IMAGES=${QV_IMAGES_DIR:-/var/cache/quorvane-images}
ROUNDS=${ROUNDS:-5}
[ "$(id -u)" = 0 ] || { echo "run.sh: containerd and buildah run as root: run this as root" >&2; exit 1; }
for tool in containerd buildah runsc jq; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done
PIN=$(jq -r '."node:22" // empty' "$IMAGES/pins.json" 2>/dev/null || true)
[ -n "$PIN" ] || { echo "run.sh: no node:22 in $IMAGES/pins.json (run scripts/images node)" >&2; exit 1; }
HEX=${PIN##*@sha256:}

DIR=$(mktemp -d /tmp/qv-imgbench-XXXXXX)
CTD_PID=
cleanup() {
  [ -n "$CTD_PID" ] && kill "$CTD_PID" 2>/dev/null && wait "$CTD_PID" 2>/dev/null || true
  sleep 1  # gVisor's deletes finish in the background
  rm -rf "$DIR"
}
trap cleanup EXIT

start_private_containerd

cp -r cmd/e2e/testdata/node-image "$DIR/app"
WORK="$DIR/work"
"$BENCH" "$DIR/app" "$DIR/ctd.sock" "$WORK" "$IMAGES/pins.json" "$IMAGES/tls/ca.pem" $((ROUNDS + 1)) >"$DIR/builder.txt"

# By hand, on the storage the builder left warm.
B=(buildah --root "$WORK/storage" --runroot "$WORK/buildah/state" --storage-driver vfs)
hand() {
  "${B[@]}" build --pull=never --network none --isolation oci --runtime "$WORK/buildah/wrapper" --layers --format oci \
    --build-arg BUILDKIT_CACHE_MOUNT_NS=benchapp --build-context "node:22=container-image://quorvane.local/base:$HEX" \
    --file "$DIR/app/Dockerfile" --tag "quorvane.local/build/hand-$1" "$DIR/app" >/dev/null
  "${B[@]}" push --quiet --digestfile "$DIR/digest" "quorvane.local/build/hand-$1" \
    "oci-archive:$DIR/hand.tar:quorvane.local/build/hand-$1"
  "${B[@]}" rmi "quorvane.local/build/hand-$1" >/dev/null
  rm -f "$DIR/hand.tar"
}
: >"$DIR/hand.txt"
for i in $(seq 0 "$ROUNDS"); do
  t0=$(date +%s.%N)
  hand "$i"
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f\n", b - a}' >>"$DIR/hand.txt"
done

median() { tail -n +2 "$1" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
echo "warm image build of cmd/e2e/testdata/node-image, median of $ROUNDS (s):"
echo "  through the image builder (pin, pull, buildah, import): $(median "$DIR/builder.txt")"
echo "  the same buildah build and push by hand:                $(median "$DIR/hand.txt")"
echo "  first builds (cold layer cache; not counted): builder $(head -1 "$DIR/builder.txt"), by hand $(head -1 "$DIR/hand.txt")"
