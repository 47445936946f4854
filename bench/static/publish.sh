#!/usr/bin/env bash
# How long a changed website takes to be served after `quorvane publish`,
# beside the floor: the same folder copied with `cp -a` into a new folder
# and the link nginx serves moved onto it with `mv -T`. The release daemon
# runs on a configuration of its own with the sandbox off; the publisher is
# the unprivileged user nobody, as in bench/static/run.sh, and the floor's
# commands run as the same user. For each size the site is published once
# untimed, then ROUNDS rounds, each with one file changed, an undo, and (for
# the large site) every file changed; in each round both roads do each step,
# which of them goes first alternating from round to round. A figure is the
# time from the command's start until its server answers the new content,
# polled the same way for both: a kept connection, every answer's whole body
# checked, so a wrong or partial page never counts. Quorvane's server is the
# site's preview; the floor's is nginx with its stock open-file handling
# (none kept), so the next request after the rename reads the new folder.
# The floor's undo is `mv -T` of a link to the copy before.
#
#   bench/static/publish.sh <quorvane-daemon binary> <quorvane client binary>
# Environment: SIZES (file counts, default "20 10000"), ROUNDS (default 10),
# CPUS (a taskset list for the daemon, nginx and both roads' commands;
# default 0-3 on a machine of 8 processors or more, none below).
# Figures are medians in milliseconds, with the lowest and highest, and the
# ratio of the medians. Not run by the tests.
set -euo pipefail

DAEMON=$(realpath "${1:?usage: publish.sh <quorvane-daemon binary> <quorvane client binary>}")
CLIENT=$(realpath "${2:?usage: publish.sh <quorvane-daemon binary> <quorvane client binary>}")
SIZES=${SIZES:-20 10000}
ROUNDS=${ROUNDS:-10}
for tool in python3 setpriv cp mv nginx taskset; do
  command -v "$tool" >/dev/null || { echo "publish.sh: $tool is missing" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "publish.sh: the daemon runs as root: run this as root" >&2; exit 1; }
PUB_UID=$(id -u nobody) PUB_GID=$(id -g nobody)
if [ -z "${CPUS+x}" ]; then
  CPUS=""
  [ "$(nproc)" -ge 8 ] && CPUS=0-3
fi
ON=()
[ -n "$CPUS" ] && ON=(taskset -c "$CPUS")

DIR=$(mktemp -d /tmp/qv-publish-bench.XXXXXX)
chmod 755 "$DIR"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$DIR"
}
trap cleanup EXIT

mkdir -p "$DIR/d/data" "$DIR/d/run"
cat >"$DIR/d/config.json" <<CONF
{"data_root": "$DIR/d/data", "run_dir": "$DIR/d/run", "group_gid": $PUB_GID, "keep_awake": false,
 "site_file": "$DIR/d/site-state", "sandbox": {"disabled": true}}
CONF
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DBUS_SYSTEM_BUS_ADDRESS="unix:path=$DIR/d/no-bus" \
  "${ON[@]}" "$DAEMON" --config "$DIR/d/config.json" >"$DIR/d/daemon.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 1 600); do [ -S "$DIR/d/run/daemon.sock" ] && break; sleep 0.1; done
[ -S "$DIR/d/run/daemon.sock" ] || { echo "publish.sh: the daemon made no socket:" >&2; cat "$DIR/d/daemon.log" >&2; exit 1; }

# Each site: index.html and files in folders of 100, as a generated site
# has; beside it the floor's folder, whose "current" link nginx serves.
SITES=()
NG_SERVERS=""
# Loopback ports that are free now, one for each size.
read -r -a PORTS <<<"$(python3 -c '
import socket, sys
held = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in held: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in held))' "$(wc -w <<<"$SIZES")")"
k=0
for n in $SIZES; do
  site="$DIR/site-$n"
  mkdir -p "$site" "$DIR/floor-$n"
  for ((i = 1; i < n; i++)); do
    d="$site/d$((i / 100))"
    [ -d "$d" ] || mkdir "$d"
    echo "file $i" >"$d/f$i.txt"
  done
  echo "<p>site</p>" >"$site/index.html"
  chown -R "$PUB_UID:$PUB_GID" "$site" "$DIR/floor-$n"
  port=${PORTS[$k]}
  k=$((k + 1))
  NG_SERVERS+="  server { listen 127.0.0.1:$port; root $DIR/floor-$n/current; }
"
  SITES+=("$site=$port")
done

mkdir -p "$DIR/ng"
cat >"$DIR/ng.conf" <<CONF
daemon off;
pid $DIR/ng/nginx.pid;
error_log $DIR/ng/error.log warn;
worker_processes 1;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  client_body_temp_path $DIR/ng;
  types { text/html html; }
  default_type application/octet-stream;
$NG_SERVERS}
CONF
"${ON[@]}" nginx -c "$DIR/ng.conf" &
PIDS+=($!)
# nginx answers (404: no folder yet) on every port before anything is timed.
for arg in "${SITES[@]}"; do
  for _ in $(seq 1 100); do
    python3 -c 'import http.client, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=1); c.request("GET", "/")
sys.exit(0 if c.getresponse().getheader("Server", "").startswith("nginx") else 1)' "${arg##*=}" 2>/dev/null && continue 2
    sleep 0.1
  done
  echo "publish.sh: nginx does not answer on port ${arg##*=}:" >&2; cat "$DIR/ng/error.log" >&2; exit 1
done

cat >"$DIR/timer.py" <<'PY'
import glob, http.client, os, statistics, subprocess, sys, time

client, sock, data, uid, gid, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])

# As the publisher, without a preexec function: the child starts as a vfork
# for both roads, so neither pays a fork of this interpreter.
AS = {"user": uid, "group": gid, "extra_groups": [], "stdin": subprocess.DEVNULL}

def run(args, cwd):
    env = {"PATH": "/usr/bin:/bin", "HOME": "/nonexistent", "QV_SOCKET": sock}
    return subprocess.run([client] + args, cwd=cwd, env=env, capture_output=True, text=True, **AS)

def sh(*args):
    subprocess.run(list(args), env={"PATH": "/usr/bin:/bin"}, check=True, **AS)

class Poll:
    """Asks for /index.html on a kept connection until the whole body is the one wanted."""
    def __init__(self, url):
        self.host, port = url.split("//")[1].rstrip("/").split(":")
        self.port, self.conn = int(port), None

    def until(self, want, deadline=120):
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            try:
                if self.conn is None:
                    self.conn = http.client.HTTPConnection(self.host, self.port, timeout=5)
                self.conn.request("GET", "/index.html")
                r = self.conn.getresponse()
                body = r.read()
                if r.status == 200 and body == want:
                    return
            except (OSError, http.client.HTTPException):
                self.conn = None
                time.sleep(0.002)
        sys.exit("publish.sh: %s:%d never served the new page" % (self.host, self.port))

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

class Floor:
    """cp -a into a new folder, then mv -T of a link to it over the one nginx serves."""
    def __init__(self, site, root, port):
        self.site, self.root, self.poll = site, root, Poll("http://127.0.0.1:%d/" % port)
        self.n, self.live, self.kept = 0, None, []

    def publish(self):
        self.n += 1
        new = os.path.join(self.root, "r%d" % self.n)
        sh("cp", "-a", self.site, new)
        self.switch(new)
        self.kept.append(new)

    def switch(self, to):
        link = os.path.join(self.root, ".next")
        os.symlink(to, link)
        sh("mv", "-T", link, os.path.join(self.root, "current"))
        self.live = to

    def undo(self):
        self.switch(self.kept[-2])

    def tidy(self):
        # Untimed: only the live copy and the one before it stay.
        while len(self.kept) > 2:
            sh("rm", "-rf", self.kept.pop(0))

def settle():
    # Untimed, before every timed step: what an earlier step left for later
    # (the daemon's removal of a release it pruned, the floor's rm -rf of an
    # old copy) is done and on the disk, so no step pays for another's.
    end = time.monotonic() + 120
    while glob.glob(os.path.join(data, "projects", "*", "releases", ".old-*")) and time.monotonic() < end:
        time.sleep(0.01)
    os.sync()

def timed(rows, key, do, poll, want):
    settle()
    t = time.monotonic()
    do()
    poll.until(want)
    rows.setdefault(key, []).append((time.monotonic() - t) * 1000)

def main():
    for arg in sys.argv[7:]:
        site, port = arg.rsplit("=", 1)
        name = os.path.basename(site)
        floor = Floor(site, os.path.join(os.path.dirname(site), "floor-" + name.split("-")[1]), int(port))
        want = page(site, "<p>%s 0</p>" % name)
        first = run(["publish", site], site)
        url = next((w.rstrip(",.") for w in first.stdout.split() + first.stderr.split()
                    if w.startswith("http://127.0.0.1:")), None)
        if url is None:
            sys.exit("publish.sh: the first publish printed no preview address:\n" + first.stdout + first.stderr)
        preview = Poll(url)
        preview.until(want)
        floor.publish()
        floor.poll.until(want)
        count = sum(len(f) for _, _, f in os.walk(site))
        steps = ["one file changed", "undo"] + (["every file changed"] if count > 1000 else [])
        rows = {}
        for i in range(1, rounds + 1):
            # Both roads take each step from the same folder; the order of
            # the two alternates.
            order = [("quorvane", preview), ("floor", floor.poll)]
            if i % 2 == 0:
                order.reverse()
            road = {
                "quorvane": {"publish": lambda: run(["publish", site], site), "undo": lambda: run(["undo"], site)},
                "floor": {"publish": floor.publish, "undo": floor.undo},
            }
            for step in steps:
                if step == "one file changed":
                    want = page(site, "<p>%s %d</p>" % (name, i))
                elif step == "every file changed":
                    touch_all(site, i)
                    want = page(site, "<p>%s all %d</p>" % (name, i))
                else:
                    want = ("<p>%s %d</p>" % (name, i - 1)).encode()
                for who, poll in order:
                    timed(rows, (step, who), road[who]["undo" if step == "undo" else "publish"], poll, want)
                floor.tidy()
            # The next round starts from a live release of the current
            # folder, the one its undo goes back to.
            want = page(site, "<p>%s %d</p>" % (name, i))
            run(["publish", site], site)
            preview.until(want)
            floor.publish()
            floor.poll.until(want)
            floor.tidy()
        for step in steps:
            q, f = rows[(step, "quorvane")], rows[(step, "floor")]
            print("%6d files  %-20s quorvane %8.1f ms (%.1f-%.1f)  floor %8.1f ms (%.1f-%.1f)  ratio %.2f" %
                  (count, step, statistics.median(q), min(q), max(q), statistics.median(f), min(f), max(f),
                   statistics.median(q) / statistics.median(f)), flush=True)

main()
PY

printf "load average before: %s\n" "$(cut -d' ' -f1-3 /proc/loadavg)"
[ -n "$CPUS" ] && printf "pinned to processors %s\n" "$CPUS"
"${ON[@]}" python3 "$DIR/timer.py" "$CLIENT" "$DIR/d/run/daemon.sock" "$DIR/d/data" "$PUB_UID" "$PUB_GID" "$ROUNDS" "${SITES[@]}"
printf "load average after: %s\n" "$(cut -d' ' -f1-3 /proc/loadavg)"
