#!/usr/bin/env bash
# How long a changed website takes to be served after `quorvane publish`,
# next to a bare copy of the same folder. The release daemon runs on a
# configuration of its own with the sandbox off; the publisher is the
# unprivileged user nobody, as in bench/static/run.sh. For each size the
# site is published once untimed, then ROUNDS times with one file changed
# (and, for the large site, ROUNDS times with every file changed); a figure
# is the time from the client's start until the preview answers the new
# content, polled on a kept connection. Then `quorvane undo` is timed the
# same way, until the earlier content is served.
#
# The bare figure is `cp -a` of the same folder into a new name beside the
# old copy, then a rename over a link to it: what a hand-made deploy of a
# folder does.
#
#   bench/static/publish.sh <quorvane-daemon binary> <quorvane client binary>
# Environment: SIZES (file counts, default "20 10000"), ROUNDS (default 10).
# Figures are medians in milliseconds. Not run by the tests.
set -euo pipefail

DAEMON=$(realpath "${1:?usage: publish.sh <quorvane-daemon binary> <quorvane client binary>}")
CLIENT=$(realpath "${2:?usage: publish.sh <quorvane-daemon binary> <quorvane client binary>}")
SIZES=${SIZES:-20 10000}
ROUNDS=${ROUNDS:-10}
for tool in python3 setpriv cp; do
  command -v "$tool" >/dev/null || { echo "publish.sh: $tool is missing" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "publish.sh: the daemon runs as root: run this as root" >&2; exit 1; }
PUB_UID=$(id -u nobody) PUB_GID=$(id -g nobody)

DIR=$(mktemp -d /tmp/qv-publish-bench.XXXXXX)
chmod 755 "$DIR"
DAEMON_PID=""
cleanup() {
  [ -n "$DAEMON_PID" ] && kill -TERM "$DAEMON_PID" 2>/dev/null && wait "$DAEMON_PID" 2>/dev/null
  rm -rf "$DIR"
}
trap cleanup EXIT

mkdir -p "$DIR/d/data" "$DIR/d/run"
cat >"$DIR/d/config.json" <<CONF
{"data_root": "$DIR/d/data", "run_dir": "$DIR/d/run", "group_gid": $PUB_GID, "keep_awake": false,
 "site_file": "$DIR/d/site-state", "sandbox": {"disabled": true}}
CONF
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DBUS_SYSTEM_BUS_ADDRESS="unix:path=$DIR/d/no-bus" \
  "$DAEMON" --config "$DIR/d/config.json" >"$DIR/d/daemon.log" 2>&1 &
DAEMON_PID=$!
for _ in $(seq 1 600); do [ -S "$DIR/d/run/daemon.sock" ] && break; sleep 0.1; done
[ -S "$DIR/d/run/daemon.sock" ] || { echo "publish.sh: the daemon made no socket:" >&2; cat "$DIR/d/daemon.log" >&2; exit 1; }

# The timing loop: the client runs as the publisher, the clock starts just
# before it and stops at the first answer whose whole body is the expected
# one. Every answer is checked, so a wrong or partial page never counts.
# Without the notice accepted a publish is a preview and the client says so
# with a failing status; the page served is what is measured.
cat >"$DIR/timer.py" <<'PY'
import http.client, json, os, statistics, subprocess, sys, time

client, sock, uid, gid, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])

def run(args, cwd):
    env = {"PATH": "/usr/bin:/bin", "HOME": "/nonexistent", "QV_SOCKET": sock}
    def drop():
        os.setgroups([]); os.setresgid(gid, gid, gid); os.setresuid(uid, uid, uid)
    return subprocess.run([client] + args, cwd=cwd, env=env, preexec_fn=drop, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True)

def served(url, want, deadline=120):
    host, port = url.split("//")[1].rstrip("/").split(":")
    end = time.monotonic() + deadline
    conn = None
    while time.monotonic() < end:
        try:
            if conn is None:
                conn = http.client.HTTPConnection(host, int(port), timeout=5)
            conn.request("GET", "/index.html")
            r = conn.getresponse()
            body = r.read()
            if r.status == 200 and body == want:
                return
        except (OSError, http.client.HTTPException):
            conn = None
            time.sleep(0.002)
    sys.exit("publish.sh: %s never served the new page" % url)

def page(site, text):
    with open(os.path.join(site, "index.html"), "w") as f:
        f.write(text)
    return text.encode()

def touch_all(site, mark):
    for d, _, files in os.walk(site):
        for n in files:
            if n != "index.html":
                with open(os.path.join(d, n), "w") as f:
                    f.write("%s %s\n" % (n, mark))

def main():
    for site in sys.argv[6:]:
        name = os.path.basename(site)
        want = page(site, "<p>%s 0</p>" % name)
        first = run(["publish", site], site)
        url = next((w.rstrip(",.") for w in first.stdout.split() + first.stderr.split()
                    if w.startswith("http://127.0.0.1:")), None)
        if url is None:
            sys.exit("publish.sh: the first publish printed no preview address:\n" + first.stdout + first.stderr)
        served(url, want)
        rows = {"one file changed": [], "undo": []}
        count = sum(len(f) for _, _, f in os.walk(site))
        if count > 1000:
            rows["every file changed"] = []
        for i in range(1, rounds + 1):
            want = page(site, "<p>%s %d</p>" % (name, i))
            t = time.monotonic()
            run(["publish", site], site)
            served(url, want)
            rows["one file changed"].append((time.monotonic() - t) * 1000)
            t = time.monotonic()
            run(["undo"], site)
            served(url, ("<p>%s %d</p>" % (name, i - 1)).encode())
            rows["undo"].append((time.monotonic() - t) * 1000)
            if "every file changed" in rows:
                touch_all(site, i)
                want = page(site, "<p>%s all %d</p>" % (name, i))
                t = time.monotonic()
                run(["publish", site], site)
                served(url, want)
                rows["every file changed"].append((time.monotonic() - t) * 1000)
            # The next round starts from a live release of the current folder.
            want = page(site, "<p>%s %d</p>" % (name, i))
            run(["publish", site], site)
            served(url, want)
        for what, ms in rows.items():
            print("%-8s %6d files  %-20s median %8.1f ms  (min %.1f, max %.1f)" %
                  ("quorvane", count, what, statistics.median(ms), min(ms), max(ms)))

main()
PY

# Each site: index.html and files in folders of 100, as a generated site has.
SITES=()
for n in $SIZES; do
  site="$DIR/site-$n"
  mkdir -p "$site"
  for ((i = 1; i < n; i++)); do
    d="$site/d$((i / 100))"
    [ -d "$d" ] || mkdir "$d"
    echo "file $i" >"$d/f$i.txt"
  done
  echo "<p>site</p>" >"$site/index.html"
  chown -R "$PUB_UID:$PUB_GID" "$site"
  SITES+=("$site")
done

python3 "$DIR/timer.py" "$CLIENT" "$DIR/d/run/daemon.sock" "$PUB_UID" "$PUB_GID" "$ROUNDS" "${SITES[@]}"

# The bare copy: cp -a into a new name, a link to it renamed over the live
# one, the old copy removed after.
for site in "${SITES[@]}"; do
  n=$(find "$site" -type f | wc -l)
  python3 - "$site" "$DIR/bare" "$ROUNDS" "$n" <<'PY'
import os, shutil, statistics, subprocess, sys, time
site, root, rounds, n = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
os.makedirs(root, exist_ok=True)
ms, old = [], None
for i in range(rounds):
    new = os.path.join(root, "r%d" % i)
    t = time.monotonic()
    subprocess.run(["cp", "-a", site, new], check=True)
    os.symlink(new, os.path.join(root, ".cur"))
    os.rename(os.path.join(root, ".cur"), os.path.join(root, "current"))
    ms.append((time.monotonic() - t) * 1000)
    if old:
        shutil.rmtree(old)
    old = new
print("%-8s %6d files  %-20s median %8.1f ms  (min %.1f, max %.1f)" %
      ("cp -a", n, "copy and rename", statistics.median(ms), min(ms), max(ms)))
PY
done
