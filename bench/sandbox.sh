# shellcheck shell=bash
# What the benchmarks that run apps in the sandbox share: a containerd of
# their own, the pinned Node.js image imported under its pin, the sandbox's
# host paths under a root of their own, and the real daemon in a network
# namespace of its own on a configuration that points at all of it.
#
# start_sandbox_daemon: call after check_sandbox_bench, with DIR (a folder
# of the benchmark's own, removed by its clean-up), DAEMON (the daemon
# binary) and IMAGES (the stand-in image cache) set. It sets CTD_PID, HOST,
# DAEMON_PID and SOCK, and exits the script when containerd or the daemon
# does not start.
#
# start_private_containerd: a containerd of the benchmark's own under DIR,
# its socket DIR/ctd.sock; sets CTD_PID, exits the script when it does not
# start. With CTD_OWN_NET set it runs in a network namespace of its own
# (loopback only), which containers it starts with --net-host share.
#
# start_standin_resolver: call after start_sandbox_daemon. The resolvers
# the daemon gives its sandboxes (the IPv4 ones of this host's resolver
# files, and the two public ones it falls back to) answer from a network
# namespace of their own, joined to the daemon's by a veth pair:
# bench/nxdomain.py answers "no such name" at once, as a host's resolver
# answers a lookup of a name it doesn't know (an app's own host name),
# where without it every lookup waits for the time-out. Sets RESOLVER_PID.
#
# stop_sandbox_daemon: the end of every such benchmark: the daemon, every
# container it left in containerd, containerd, the mounts under DIR, and DIR.
#
# as_nobody <client arguments>: the real client as the user nobody, on the
# daemon's socket.
#
# accept_notice: the notice accepted by root, as on a host its owner set
# up, so that an app's later publishes go live instead of stopping at it.
#
# check_sandbox_bench [extra tool ...]: exits the script unless it runs as
# root with every tool here and the Node image in IMAGES; sets PIN and LAYOUT.
#
# RUNSC (default /usr/bin/runsc) and RUNSC_PLATFORM (systrap or ptrace,
# default systrap) choose the gVisor every sandbox of the run starts on,
# the image builds' RUN steps too, so that two runsc builds or platforms can
# be set side by side with the product as it is: say an older runsc
# unpacked into a folder, on ptrace.
check_sandbox_bench() {
  [ "$(id -u)" = 0 ] || { echo "run.sh: containerd and the daemon run as root: run this as root" >&2; exit 1; }
  for tool in containerd ctr runsc umoci unshare nsenter curl jq tar ip setpriv "$@"; do
    command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
  done
  RUNSC=${RUNSC:-/usr/bin/runsc} RUNSC_PLATFORM=${RUNSC_PLATFORM:-systrap}
  "$RUNSC" --version >/dev/null 2>&1 || { echo "run.sh: $RUNSC does not run" >&2; exit 1; }
  case $RUNSC_PLATFORM in systrap | ptrace) ;; *) echo "run.sh: no platform \"$RUNSC_PLATFORM\"" >&2; exit 1 ;; esac
  PIN=$(jq -r '."node:22" // empty' "$IMAGES/pins.json" 2>/dev/null || true)
  LAYOUT="$IMAGES/layouts/library_node_22"
  [ -n "$PIN" ] && [ -f "$LAYOUT/index.json" ] ||
    { echo "run.sh: no Node image in $IMAGES (run scripts/images first)" >&2; exit 1; }
}

start_private_containerd() {
  cat >"$DIR/containerd.toml" <<EOF
version = 2
root = "$DIR/ctd/root"
state = "$DIR/ctd/state"
disabled_plugins = ["io.containerd.grpc.v1.cri", "io.containerd.snapshotter.v1.aufs", "io.containerd.snapshotter.v1.btrfs", "io.containerd.snapshotter.v1.zfs", "io.containerd.snapshotter.v1.devmapper"]
[grpc]
  address = "$DIR/ctd.sock"
[ttrpc]
  address = "$DIR/ctd.sock.ttrpc"
[plugins."io.containerd.internal.v1.opt"]
  path = "$DIR/ctd/opt"
EOF
  rm -f "$DIR/ctd.sock"
  if [ -n "${CTD_OWN_NET:-}" ]; then
    unshare --net -- /bin/sh -c 'ip link set lo up && exec containerd --config "$0"' "$DIR/containerd.toml" \
      >"$DIR/containerd.log" 2>&1 &
  else
    containerd --config "$DIR/containerd.toml" >"$DIR/containerd.log" 2>&1 &
  fi
  CTD_PID=$!
  for _ in $(seq 100); do [ -S "$DIR/ctd.sock" ] && break; sleep 0.05; done
  [ -S "$DIR/ctd.sock" ] || { echo "run.sh: containerd did not start; its log:" >&2; cat "$DIR/containerd.log" >&2; exit 1; }
}

start_sandbox_daemon() {
  start_private_containerd

  # The warm cache: the pinned image in the engine's namespace under its pin.
  mkdir -p "$DIR/layout"
  cp -r "$LAYOUT/." "$DIR/layout/"
  jq --arg name "$PIN" '.manifests[0].annotations["io.containerd.image.name"] = $name' \
    "$LAYOUT/index.json" >"$DIR/layout/index.json"
  tar -C "$DIR/layout" -cf "$DIR/layout.tar" .
  ctr --address "$DIR/ctd.sock" -n quorvane image import --no-unpack "$DIR/layout.tar" >/dev/null
  rm -rf "$DIR/layout" "$DIR/layout.tar"

  # The sandbox's host paths under a root of our own: the wrapper (runsc with
  # /proc/sys/net hidden, as this kernel needs) and the CNI plugins.
  HOST="$DIR/host"
  mkdir -p "$HOST/opt/quorvane/bin" "$HOST/opt/quorvane/cni/bin" "$HOST/run/quorvane"
  cat >"$HOST/opt/quorvane/bin/runsc-quorvane" <<EOF
#!/bin/sh
exec /usr/bin/unshare --mount --propagation slave /bin/sh -c '/bin/mount -t tmpfs -o ro,size=4k none /proc/sys/net && exec "\$@"' runsc $RUNSC --platform=$RUNSC_PLATFORM --network=sandbox "\$@"
EOF
  chmod 755 "$HOST/opt/quorvane/bin/runsc-quorvane"
  # The daemon's image builds take the runsc at this path under the host
  # root when there is one, and always name systrap: another runsc or
  # platform reaches them here.
  if [ "$RUNSC" != /usr/bin/runsc ] || [ "$RUNSC_PLATFORM" != systrap ]; then
    cat >"$HOST/opt/quorvane/bin/runsc" <<EOF
#!/bin/sh
for a do
  shift
  case \$a in --platform=*) a=--platform=$RUNSC_PLATFORM ;; esac
  set -- "\$@" "\$a"
done
exec $RUNSC "\$@"
EOF
    chmod 755 "$HOST/opt/quorvane/bin/runsc"
  fi
  for p in loopback bridge host-local firewall portmap tuning; do ln -s "/usr/lib/cni/$p" "$HOST/opt/quorvane/cni/bin/$p"; done

  # The Tailscale door is on by default with the sandbox; nothing here can
  # sign in or reach the vendor, so every publish would wait at going-online.
  jq -n --arg d "$DIR" --arg h "$HOST" --arg pins "$IMAGES/pins.json" --arg ca "$IMAGES/tls/ca.pem" \
    --argjson gid "$(id -g nobody)" '{
      data_root: ($d + "/data"), run_dir: ($h + "/run/quorvane"), group_gid: $gid, keep_awake: false,
      site_file: ($d + "/site"), frontdoor: {tailscale: {disabled: true}},
      sandbox: {require_selftest: false, containerd_socket: ($d + "/ctd.sock"), image_pins: $pins, image_ca: $ca,
                host_root: $h}}' >"$DIR/config.json"
  unshare --net -- /bin/sh -c 'ip link set lo up && exec "$0" "$@"' "$DAEMON" --config "$DIR/config.json" \
    >"$DIR/daemon.log" 2>&1 &
  DAEMON_PID=$!
  SOCK="$HOST/run/quorvane/daemon.sock"
  for _ in $(seq 600); do [ -S "$SOCK" ] && break; sleep 0.1; done
  [ -S "$SOCK" ] || { echo "run.sh: the daemon made no socket; its log:" >&2; tail -20 "$DIR/daemon.log" >&2; exit 1; }
}

start_standin_resolver() {
  local addrs a daemon_net="/proc/$DAEMON_PID/ns/net" own_net
  addrs=$(awk '$1 == "nameserver" && $2 ~ /^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$/ && $2 !~ /^127\./ {print $2}' \
    /etc/resolv.conf /run/systemd/resolve/resolv.conf 2>/dev/null | sort -u || true)
  addrs="$addrs 1.1.1.1 9.9.9.9"
  # shellcheck disable=SC2086 # one argument per address
  unshare --net -- python3 bench/nxdomain.py $addrs >"$DIR/resolver.log" 2>&1 &
  RESOLVER_PID=$!
  for _ in $(seq 100); do
    own_net=$(readlink "/proc/$RESOLVER_PID/ns/net" 2>/dev/null || true)
    [ -n "$own_net" ] && [ "$own_net" != "$(readlink /proc/self/ns/net)" ] && break
    sleep 0.02
  done
  local far="/proc/$RESOLVER_PID/ns/net"
  nsenter --net="$daemon_net" ip link add qvbench-dns type veth peer name eth0 netns "$RESOLVER_PID"
  nsenter --net="$daemon_net" ip addr add 169.254.53.1/30 dev qvbench-dns
  nsenter --net="$daemon_net" ip link set qvbench-dns up
  nsenter --net="$far" ip link set lo up
  nsenter --net="$far" ip addr add 169.254.53.2/30 dev eth0
  nsenter --net="$far" ip link set eth0 up
  nsenter --net="$far" ip route add default via 169.254.53.1
  for a in $addrs; do
    nsenter --net="$far" ip addr add "$a/32" dev lo
    nsenter --net="$daemon_net" ip route add "$a/32" via 169.254.53.2
  done
}

stop_sandbox_daemon() {
  [ -n "${RESOLVER_PID:-}" ] && { kill "$RESOLVER_PID" 2>/dev/null; wait "$RESOLVER_PID" 2>/dev/null || true; }
  [ -n "$DAEMON_PID" ] && { kill -TERM "$DAEMON_PID" 2>/dev/null; wait "$DAEMON_PID" 2>/dev/null || true; }
  if [ -S "$DIR/ctd.sock" ]; then
    for id in $(ctr --address "$DIR/ctd.sock" -n quorvane container ls -q 2>/dev/null); do
      ctr --address "$DIR/ctd.sock" -n quorvane task kill -s SIGKILL "$id" >/dev/null 2>&1 || true
      ctr --address "$DIR/ctd.sock" -n quorvane task rm -f "$id" >/dev/null 2>&1 || true
      ctr --address "$DIR/ctd.sock" -n quorvane container rm "$id" >/dev/null 2>&1 || true
    done
  fi
  [ -n "$CTD_PID" ] && { kill -TERM "$CTD_PID" 2>/dev/null; wait "$CTD_PID" 2>/dev/null || true; }
  grep -o " $DIR[^ ]*" /proc/mounts | sort -r | xargs -r -n1 umount -l 2>/dev/null || true
  rm -rf "$DIR"
}

as_nobody() {
  setpriv --reuid=nobody --regid=nogroup --clear-groups \
    env -i PATH=/usr/bin:/bin HOME=/nonexistent QV_SOCKET="$SOCK" "$CLIENT" "$@" </dev/null
}

accept_notice() {
  env -i PATH=/usr/bin:/bin HOME=/root QV_SOCKET="$SOCK" "$CLIENT" notice accept --accept-terms </dev/null >/dev/null
}
