#!/usr/bin/env bash
# How long an app's image takes from its source to its first right answer,
# through Quorvane's image road next to the bare tools, and how long a
# Postgres takes to its first login. One run prints the whole table, each
# figure the median of ROUNDS runs (default 3) in wall-clock seconds.
#
# Apps: the Dockerfile app (cmd/e2e/testdata/node-image: FROM the Node
# stand-in, `npm ci` of a package inside the project), the Python app and
# the Go app (their Dockerfiles are the ones Quorvane writes for them).
# Each round starts from nothing (a new containerd and new build storage):
# the first build, then a build after a one-line change of the answer, each
# followed by a start of the image to its first answer.
#
#   Quorvane: qv-image-bench build (the image builder: bases pinned and
#   pulled from the mirror, buildah overlay with its layer cache, RUN steps
#   in gVisor without network, the image read into containerd by its
#   blobs' digests and copied under the name the app runs by).
#   Bare: buildah pull of the same bases from the mirror, buildah build
#   --layers on overlay, buildah push to an OCI archive, ctr image import.
#   Both start the image with the same `ctr run` (runc, containerd's network
#   namespace, which is this script's own) and poll it until it answers the
#   expected text; a round whose answer is wrong fails the script.
#
# Postgres: the pinned stand-in, present (already in containerd) and the
# first time (pulled from the mirror by its digest): Quorvane's pull
# (qv-image-bench pull) or bare `ctr image pull`, then the same `ctr run`
# until psql signs in with the password and reads SELECT 1.
#
# Not timed: the daemon's job queue, the app's release and proxy, gVisor at
# run time (both roads run runc here). Not run by the tests.
#
#   bench/image/run.sh <qv-image-bench binary>
# Environment: TMPDIR (where its folder goes: a tmpfs keeps the disk's deletes
# out of the figures), QV_IMAGES_DIR (default /var/cache/quorvane-images; made by
# scripts/images, with its registry running), ROUNDS, ONLY (a list of rows
# to run: node python go postgres), LOG (where the builder's own split of
# each build goes; a new file by default, named at the end).
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=bench/sandbox.sh
source bench/sandbox.sh
BENCH=$(realpath "${1:?usage: bench/image/run.sh <qv-image-bench binary>}")
IMAGES=${QV_IMAGES_DIR:-/var/cache/quorvane-images}
ROUNDS=${ROUNDS:-3}
ONLY=${ONLY:-node python go postgres}
[ "$(id -u)" = 0 ] || { echo "run.sh: containerd and buildah run as root: run this as root" >&2; exit 1; }
for tool in containerd ctr buildah runsc jq curl psql unshare nsenter; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done
PINS="$IMAGES/pins.json" CA="$IMAGES/tls/ca.pem"
[ -f "$PINS" ] && [ -f "$CA" ] || { echo "run.sh: no pins.json or tls/ca.pem in $IMAGES (run scripts/images)" >&2; exit 1; }
pin() { jq -r --arg k "$1" '.[$k] // empty' "$PINS"; }

DIR=$(mktemp -d "${TMPDIR:-/tmp}/qv-imgbench-XXXXXX")
# Where the builder's own times go; kept after the run.
LOG=${LOG:-$(mktemp "${TMPDIR:-/tmp}/qv-imgbench-log-XXXXXX")}
CTD_PID=
stop_ctd() {
  if [ -n "$CTD_PID" ]; then
    for ns in quorvane bare; do
      for id in $(ctr --address "$DIR/ctd.sock" -n "$ns" task ls -q 2>/dev/null); do
        ctr --address "$DIR/ctd.sock" -n "$ns" task kill -s SIGKILL "$id" >/dev/null 2>&1 || true
        ctr --address "$DIR/ctd.sock" -n "$ns" task rm -f "$id" >/dev/null 2>&1 || true
      done
    done
    kill "$CTD_PID" 2>/dev/null && wait "$CTD_PID" 2>/dev/null || true
    CTD_PID=
  fi
  grep -o " $DIR/[^ ]*" /proc/mounts | sort -r | xargs -r -n1 umount -l 2>/dev/null || true
  rm -rf "$DIR/ctd" "$DIR/work" "$DIR/bare" 2>/dev/null || true
}
cleanup() {
  stop_ctd
  sleep 1  # gVisor's deletes finish in the background
  grep -o " $DIR/[^ ]*" /proc/mounts | sort -r | xargs -r -n1 umount -l 2>/dev/null || true
  rm -rf "$DIR"
}
trap cleanup EXIT INT TERM

# A new containerd of this script's own, in a network namespace of its own
# (loopback only), which the containers it starts with --net-host share.
start_ctd() {
  mkdir -p "$DIR/ctd"
  CTD_OWN_NET=1 start_private_containerd
}
in_ctd_net() { nsenter --net="/proc/$CTD_PID/ns/net" "$@"; }
C() { ctr --address "$DIR/ctd.sock" -n "$1" "${@:2}"; }

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN {printf "%.2f\n", b - a}'; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# Starts image (namespace ns) as container id, with ctr's options and,
# after "--", a command of its own, and waits, 120 s at most, for `check`
# to pass; the container is removed after.
run_until() {
  local ns=$1 image=$2 id=$3 check=$4 opts=()
  shift 4
  while [ $# -gt 0 ] && [ "$1" != -- ]; do opts+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  C "$ns" run -d --net-host "${opts[@]}" "$image" "$id" "$@" >/dev/null
  local ok=
  for _ in $(seq 1200); do
    if "$check"; then ok=1; break; fi
    sleep 0.1
  done
  C "$ns" task kill -s SIGKILL "$id" >/dev/null 2>&1 || true
  for _ in $(seq 50); do C "$ns" task rm "$id" >/dev/null 2>&1 && break; sleep 0.1; done
  C "$ns" container rm "$id" >/dev/null 2>&1 || true
  [ -n "$ok" ] || { echo "run.sh: $image ($ns) never gave the expected answer" >&2; return 1; }
}
WANT=
answers() { [ "$(in_ctd_net curl -s --max-time 2 http://127.0.0.1:8080/)" = "$WANT" ]; }

# The bare road's bases: each one the Dockerfile names pulled from the
# mirror by its pinned digest and handed to the build under the name the
# Dockerfile gives it, as the builder does.
mkdir -p "$DIR/certs" "$DIR/hosts/$(jq -r 'first(.[]) | split("/")[0]' "$PINS")"
cp "$CA" "$DIR/certs/ca.crt"
# ctr speaks plain HTTP to a registry on 127.0.0.1 unless told otherwise.
MIRROR=$(jq -r 'first(.[]) | split("/")[0]' "$PINS")
printf 'server = "https://%s"\n[host."https://%s"]\n  capabilities = ["pull", "resolve"]\n  ca = "%s"\n' \
  "$MIRROR" "$MIRROR" "$CA" >"$DIR/hosts/$MIRROR/hosts.toml"
BB() { buildah --root "$DIR/bare/storage" --runroot "$DIR/bare/state" --storage-driver overlay "$@"; }
CONTEXTS=()
bare_bases() {
  CONTEXTS=()
  local ref pulled
  for ref in $(grep -o '^FROM [^ ]*' "$DIR/src/Dockerfile" | awk '{print $2}' | sort -u); do
    pulled=$ref
    [ "$ref" = node:22 ] && pulled=$(pin node:22)
    pulled=$(sed -E 's#:([^/:@]+)@#@#' <<<"$pulled")  # buildah pulls by a digest without a tag
    BB pull --quiet --cert-dir "$DIR/certs" "$pulled" >/dev/null
    CONTEXTS+=(--build-context "$ref=container-image://$pulled")
  done
}
bare_build() {
  BB build --pull=never --network none --layers --format oci "${CONTEXTS[@]}" --file "$DIR/src/Dockerfile" \
    --tag "localhost/bench-$1:$2" "$DIR/src" >/dev/null
  rm -f "$DIR/bare/image.tar"
  BB push --quiet "localhost/bench-$1:$2" "oci-archive:$DIR/bare/image.tar:localhost/bench-$1:$2"
  C bare image import "$DIR/bare/image.tar" >/dev/null
}

fixture() {
  case $1 in
    node) echo cmd/e2e/testdata/node-image ;;
    python) echo cmd/e2e/testdata/python-app ;;
    go) echo cmd/e2e/testdata/go-app ;;
  esac
}
# The one-line change: the text the app answers.
change() {
  case $1 in
    node) sed -i 's/greeting("the image")/greeting("the change")/' "$DIR/src/app/server.js" ;;
    python) sed -i 's/hello from python/hello from changed python/' "$DIR/src/app.py" ;;
    go) sed -i 's/hello from go/hello from changed go/' "$DIR/src/main.go" ;;
  esac
}
answer() {
  case $1/$2 in
    node/first) echo "hello from the image" ;;
    node/changed) echo "hello from the change" ;;
    python/first) echo "hello from python" ;;
    python/changed) echo "hello from changed python" ;;
    go/first) echo "hello from go" ;;
    go/changed) echo "hello from changed go" ;;
  esac
}
fresh_source() {
  rm -rf "$DIR/src"
  cp -r "$(fixture "$1")" "$DIR/src"
  if [ "$1" != node ]; then "$BENCH" dockerfile "$DIR/src" "$PINS" >"$DIR/Dockerfile.gen"; fi
}

declare -A T
note() { T[$1]+="$2 "; }

one_app_round() {
  local app=$1 r=$2 t0 image project="bench${app}"
  [ "$app" = go ] && project=benchgoapp
  # Quorvane.
  start_ctd
  mkdir -p "$DIR/work"
  fresh_source "$app"
  for step in first changed; do
    [ "$step" = changed ] && change "$app"
    WANT=$(answer "$app" $step)
    t0=$(now)
    image=$("$BENCH" build "$DIR/src" "$DIR/ctd.sock" "$DIR/work" "$PINS" "$CA" "$project" 2>>"$LOG")
    run_until quorvane "$image" "q-$app-$r-$step" answers --env PORT=8080
    note "q/$app/$step" "$(since "$t0")"
  done
  stop_ctd
  # Bare.
  start_ctd
  mkdir -p "$DIR/bare"
  fresh_source "$app"
  [ "$app" = node ] || cp "$DIR/Dockerfile.gen" "$DIR/src/Dockerfile"
  for step in first changed; do
    [ "$step" = changed ] && change "$app"
    WANT=$(answer "$app" $step)
    t0=$(now)
    [ "$step" = first ] && bare_bases "$app"
    bare_build "$app" $step
    run_until bare "localhost/bench-$app:$step" "b-$app-$r-$step" answers --env PORT=8080
    note "b/$app/$step" "$(since "$t0")"
  done
  stop_ctd
}

PG=$(pin postgres)
pg_login() {
  [ "$(in_ctd_net env PGPASSWORD=bench-secret-pw psql -h 127.0.0.1 -U postgres -d postgres -tAc 'SELECT 1' 2>/dev/null)" = 1 ]
}
# Postgres refuses to start as root, which is what ctr runs as: the stand-in
# starts as a user of its own, as the daemon starts it.
PG_ENV=(--env POSTGRES_PASSWORD=bench-secret-pw --env PGDATA=/tmp/pgdata)
PG_CMD=(sh -c 'chown 70000:70000 /var/run/postgresql && exec setpriv --reuid=70000 --regid=70000 --clear-groups /usr/local/bin/postgres-start')
one_pg_round() {
  local r=$1 t0
  start_ctd
  mkdir -p "$DIR/work"
  t0=$(now)
  "$BENCH" pull "$DIR/ctd.sock" "$DIR/work" "$PINS" "$CA" "$PG"
  run_until quorvane "$PG" "q-pg-$r-first" pg_login "${PG_ENV[@]}" -- "${PG_CMD[@]}"
  note q/pg/first "$(since "$t0")"
  t0=$(now)
  "$BENCH" pull "$DIR/ctd.sock" "$DIR/work" "$PINS" "$CA" "$PG"
  run_until quorvane "$PG" "q-pg-$r-present" pg_login "${PG_ENV[@]}" -- "${PG_CMD[@]}"
  note q/pg/present "$(since "$t0")"
  stop_ctd
  start_ctd
  t0=$(now)
  C bare image pull --hosts-dir "$DIR/hosts" "$PG" >/dev/null
  run_until bare "$PG" "b-pg-$r-first" pg_login "${PG_ENV[@]}" -- "${PG_CMD[@]}"
  note b/pg/first "$(since "$t0")"
  t0=$(now)
  run_until bare "$PG" "b-pg-$r-present" pg_login "${PG_ENV[@]}" -- "${PG_CMD[@]}"
  note b/pg/present "$(since "$t0")"
  stop_ctd
}

for r in $(seq "$ROUNDS"); do
  for app in node python go; do
    [[ " $ONLY " == *" $app "* ]] && one_app_round "$app" "$r"
  done
  [[ " $ONLY " == *" postgres "* ]] && [ -n "$PG" ] && one_pg_round "$r"
done

row() {
  local label=$1 key=$2 q b
  [ -n "${T[q/$key]:-}" ] || return 0
  q=$(tr ' ' '\n' <<<"${T[q/$key]}" | grep . | median)
  b=$(tr ' ' '\n' <<<"${T[b/$key]}" | grep . | median)
  printf '| %s | %s | %s | %s | %s / %s |\n' "$label" "$b" "$q" "$(awk -v q="$q" -v b="$b" 'BEGIN {printf "%.2f", q / b}')" \
    "${T[b/$key]% }" "${T[q/$key]% }"
}
echo "image road to the first right answer, median of $ROUNDS (s), $(date -u +%Y-%m-%d):"
echo "| case | bare | Quorvane | ratio | runs (bare / Quorvane) |"
echo "|---|---|---|---|---|"
row "Dockerfile app, first build" node/first
row "Dockerfile app, after a one-line change" node/changed
row "Python app, first build" python/first
row "Python app, after a one-line change" python/changed
row "Go app, first build" go/first
row "Go app, after a one-line change" go/changed
row "Postgres, image present, to first login" pg/present
row "Postgres, first time (pull), to first login" pg/first
echo "the builder's split of each build: $LOG"
